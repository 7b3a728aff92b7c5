// Allocation-failure injection through the library's allocation seam.
//
//   talmoro::testing::for_each_allocation_failure([](auto &tracker) {
//       mox s = moxnew("abc");
//       if (tracker.failure_injected()) { EXPECT_EQ(s, nullptr); return; }
//       ASSERT_NE(s, nullptr);
//       moxfree(s);
//   });
//
// Blocks that leave the library for the caller to free() (encoded
// requests) must be freed with talmoro::detail::release in such tests, so
// that the tracker sees them go.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <mutex>
#include <unordered_set>

#include "alloc.h"

namespace talmoro::testing {

// Observes every allocation of the library while it lives; one at a time.
class AllocationTracker {
public:
    AllocationTracker();
    ~AllocationTracker();
    AllocationTracker(const AllocationTracker &) = delete;
    AllocationTracker &operator=(const AllocationTracker &) = delete;

    // The n-th allocation from now on (counted from 1) fails; 0: none does.
    void fail_at(long n);
    // The first allocation from now on that asks for at least size bytes
    // fails (0: none does).
    void fail_from_size(std::size_t size);
    // Whether the failure set by fail_at or fail_from_size has happened.
    bool failure_injected() const;
    // Allocation attempts since the last fail_at.
    long attempts() const;
    // Blocks made through the seam and not yet released.
    std::size_t live() const;
    // The largest size asked for since the last fail_at.
    std::size_t largest_request() const;

private:
    static bool should_fail(void *state, std::size_t size);
    static void allocated(void *state, void *block);
    static void released(void *state, void *block);

    mutable std::mutex mutex_;
    long fail_at_ = 0;
    long attempts_ = 0;
    std::size_t largest_request_ = 0;
    std::size_t fail_from_size_ = 0;
    bool injected_ = false;
    std::unordered_set<void *> live_;
    detail::AllocationHooks hooks_;
};

// Runs attempt(tracker) with the k-th allocation failing, for k = 1, 2, ...
// until a run completes without reaching its k-th allocation (that last run
// is the successful one). After every run nothing made through the seam may
// still be alive: the attempt releases whatever it got.
template <class Attempt>
void for_each_allocation_failure(Attempt &&attempt, long limit = 100000) {
    AllocationTracker tracker;
    for (long k = 1; k <= limit; ++k) {
        SCOPED_TRACE(::testing::Message() << "allocation " << k << " fails");
        const std::size_t before = tracker.live();
        tracker.fail_at(k);
        attempt(tracker);
        const bool injected = tracker.failure_injected();
        tracker.fail_at(0);
        EXPECT_EQ(tracker.live(), before) << "blocks leaked";
        if (!injected) return;
    }
    ADD_FAILURE() << "the operation still allocated after " << limit << " runs";
}

}  // namespace talmoro::testing
