/*
 * Fails, counts and records the allocations the library makes through detail::allocation_hooks.
 * Constructing a tracker points that global at its own table, whose state pointer is the tracker,
 * so the static callbacks find their object through it; destroying the tracker clears the global.
 * Callbacks and accessors take one mutex, so a test can read the figures while other threads
 * allocate.
 */
#include "alloc_failure.h"

#include <algorithm>

namespace talmoro::testing {

AllocationTracker::AllocationTracker()
    : hooks_{&AllocationTracker::should_fail, &AllocationTracker::allocated, &AllocationTracker::released,
             this} {
    detail::allocation_hooks = &hooks_;
}

AllocationTracker::~AllocationTracker() { detail::allocation_hooks = nullptr; }

void AllocationTracker::fail_at(long n) {
    std::lock_guard lock(mutex_);
    fail_at_ = n;
    attempts_ = 0;
    largest_request_ = 0;
    injected_ = false;
}

void AllocationTracker::fail_from_size(std::size_t size) {
    std::lock_guard lock(mutex_);
    fail_from_size_ = size;
    injected_ = false;
}

bool AllocationTracker::failure_injected() const {
    std::lock_guard lock(mutex_);
    return injected_;
}

long AllocationTracker::attempts() const {
    std::lock_guard lock(mutex_);
    return attempts_;
}

std::size_t AllocationTracker::largest_request() const {
    std::lock_guard lock(mutex_);
    return largest_request_;
}

std::size_t AllocationTracker::live() const {
    std::lock_guard lock(mutex_);
    return live_.size();
}

bool AllocationTracker::should_fail(void *state, std::size_t size) {
    auto *self = static_cast<AllocationTracker *>(state);
    std::lock_guard lock(self->mutex_);
    ++self->attempts_;
    self->largest_request_ = std::max(self->largest_request_, size);
    // The size trigger disarms itself once it fires: after fail_from_size(100), requests of 40,
    // 100 and 200 bytes pass, fail and pass.
    if (self->fail_from_size_ != 0 && size >= self->fail_from_size_) {
        self->fail_from_size_ = 0;
        self->injected_ = true;
        return true;
    }
    // attempts_ already includes this request, so fail_at(3) passes two and fails the third; the
    // count then moves beyond it.
    if (self->fail_at_ != 0 && self->attempts_ == self->fail_at_) {
        self->injected_ = true;
        return true;
    }
    return false;
}

void AllocationTracker::allocated(void *state, void *block) {
    auto *self = static_cast<AllocationTracker *>(state);
    std::lock_guard lock(self->mutex_);
    self->live_.insert(block);
}

void AllocationTracker::released(void *state, void *block) {
    auto *self = static_cast<AllocationTracker *>(state);
    std::lock_guard lock(self->mutex_);
    self->live_.erase(block);
}

}  // namespace talmoro::testing
