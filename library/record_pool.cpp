// Per-thread pools of record blocks, given back to the heap when their
// thread ends, and for the thread that ends the process, when the process
// exits or the library is unloaded.
#include "record_pool.h"

#include <cstdlib>

namespace talmoro::detail {

#if TALMORO_NATIVE_THREAD_LOCAL
constinit thread_local RecordPool record_pool{};
#endif
std::atomic<bool> record_pools_closed{false};

namespace {

// Gives a pool back at its thread's end.
constinit platform::ThreadSlot exit_slot;

void drain(RecordPool &pool) noexcept {
    while (pool.head != nullptr) {
        void *block = pool.head;
        show_pooled_block(block);
        pool.head = pool_link(block);
        release(block);
    }
    pool.count = 0;
}

#if TALMORO_NATIVE_THREAD_LOCAL
void TALMORO_THREAD_END_CALL give_back_at_thread_end(void *pool) noexcept {
    RecordPool &ending = *static_cast<RecordPool *>(pool);
    drain(ending);
    ending.registered = false;
}
#else
// The pool itself lives on the heap, so it goes with its blocks. It comes
// from the heap directly: a test counting the library's allocations
// counts those of its objects, not of a thread's first use.
void TALMORO_THREAD_END_CALL give_back_at_thread_end(void *pool) noexcept {
    drain(*static_cast<RecordPool *>(pool));
    std::free(pool);
}

// Full and empty: every block goes to the heap and none comes from it.
constinit RecordPool refusing_pool{nullptr, record_pool_capacity, true};
#endif

// Runs at exit, after the program's own destructors, and when the library
// is unloaded: no thread's end may call into it any more.
[[gnu::destructor]] void close_record_pools() noexcept {
    record_pools_closed.store(true, std::memory_order_relaxed);
#if TALMORO_NATIVE_THREAD_LOCAL
    drain(record_pool);
#else
    if (void *pool = exit_slot.get(); pool != nullptr && exit_slot.set(nullptr))
        give_back_at_thread_end(pool);
#endif
    exit_slot.release();
}

}  // namespace

#if TALMORO_NATIVE_THREAD_LOCAL
bool register_record_pool() noexcept {
    if (!exit_slot.make(give_back_at_thread_end) || !exit_slot.set(&record_pool)) return false;
    record_pool.registered = true;
    return true;
}
#else
RecordPool &thread_record_pool() noexcept {
    if (auto *pool = static_cast<RecordPool *>(exit_slot.get()); pool != nullptr) [[likely]]
        return *pool;
    if (record_pools_closed.load(std::memory_order_relaxed) || !exit_slot.make(give_back_at_thread_end))
        return refusing_pool;
    auto *pool = static_cast<RecordPool *>(std::malloc(sizeof(RecordPool)));
    if (pool == nullptr) return refusing_pool;
    *pool = RecordPool{nullptr, 0, true};
    if (!exit_slot.set(pool)) {
        std::free(pool);
        return refusing_pool;
    }
    return *pool;
}

// Made registered with the pool itself.
bool register_record_pool() noexcept { return false; }
#endif

}  // namespace talmoro::detail
