// Per-thread pools of record blocks, given back to the heap when their
// thread ends, and for the thread that ends the process, when the process
// exits or the library is unloaded.
#include "record_pool.h"

#include <pthread.h>

namespace talmoro::detail {

constinit thread_local RecordPool record_pool{};
std::atomic<bool> record_pools_closed{false};

namespace {

pthread_once_t exit_key_once = PTHREAD_ONCE_INIT;
pthread_key_t exit_key;
bool exit_key_made = false;

void drain(RecordPool &pool) noexcept {
    while (pool.head != nullptr) {
        void *block = pool.head;
        show_pooled_block(block);
        pool.head = pool_link(block);
        release(block);
    }
    pool.count = 0;
}

void give_back_at_thread_end(void *pool) noexcept {
    RecordPool &ending = *static_cast<RecordPool *>(pool);
    drain(ending);
    ending.registered = false;
}

void make_exit_key() noexcept { exit_key_made = pthread_key_create(&exit_key, give_back_at_thread_end) == 0; }

// Runs at exit, after the program's own destructors, and when the library
// is unloaded: no thread's end may call into it any more.
[[gnu::destructor]] void close_record_pools() noexcept {
    record_pools_closed.store(true, std::memory_order_relaxed);
    drain(record_pool);
    if (exit_key_made) (void)pthread_key_delete(exit_key);
}

}  // namespace

bool register_record_pool() noexcept {
    (void)pthread_once(&exit_key_once, make_exit_key);
    if (!exit_key_made || pthread_setspecific(exit_key, &record_pool) != 0) return false;
    record_pool.registered = true;
    return true;
}

}  // namespace talmoro::detail
