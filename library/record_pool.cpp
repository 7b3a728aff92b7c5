// Per-thread pools of record blocks: a bounded intrusive list per thread,
// given back to the heap when its thread ends, and for the thread that
// ends the process, when the process exits or the library is unloaded.
#include "record_pool.h"

#include <atomic>
#include <cstdint>

#include <pthread.h>

#include "alloc.h"

#if defined(__SANITIZE_ADDRESS__)
#  define TALMORO_POOL_UNDER_ASAN 1
#elif defined(__has_feature)
#  if __has_feature(address_sanitizer)
#    define TALMORO_POOL_UNDER_ASAN 1
#  endif
#endif
#if defined(TALMORO_POOL_UNDER_ASAN)
#  include <sanitizer/asan_interface.h>
#endif

namespace talmoro::detail {
namespace {

// At most this many blocks (80 KiB) wait in one thread's pool: enough for
// the records of an array reply of a thousand short elements.
constexpr std::uint32_t pool_capacity = 1024;

struct FreeBlock {
    FreeBlock *next;
};

struct Pool {
    FreeBlock *head;
    std::uint32_t count;
    bool registered;  // the thread's end gives the pool back
};

constinit thread_local Pool pool{};

// Set when the process ends or the library is unloaded: from then on every
// block goes back to the heap at once.
std::atomic<bool> closed{false};

pthread_once_t exit_key_once = PTHREAD_ONCE_INIT;
pthread_key_t exit_key;
bool exit_key_made = false;

// A sanitizer build still reports a use of a record after its release,
// while the block waits in a pool.
void hide(void *block) noexcept {
#if defined(TALMORO_POOL_UNDER_ASAN)
    ASAN_POISON_MEMORY_REGION(block, record_block_size);
#else
    (void)block;
#endif
}

void show(void *block) noexcept {
#if defined(TALMORO_POOL_UNDER_ASAN)
    ASAN_UNPOISON_MEMORY_REGION(block, record_block_size);
#else
    (void)block;
#endif
}

void drain(Pool &p) noexcept {
    while (p.head != nullptr) {
        FreeBlock *block = p.head;
        show(block);
        p.head = block->next;
        release(block);
    }
    p.count = 0;
}

void give_back_at_thread_end(void *p) noexcept {
    Pool &ending = *static_cast<Pool *>(p);
    drain(ending);
    ending.registered = false;
}

void make_exit_key() noexcept { exit_key_made = pthread_key_create(&exit_key, give_back_at_thread_end) == 0; }

// Whether the calling thread may keep blocks: only once its end is known
// to give them back.
[[nodiscard]] bool pool_open() noexcept {
    if (closed.load(std::memory_order_relaxed)) return false;
    if (pool.registered) return true;
    (void)pthread_once(&exit_key_once, make_exit_key);
    if (!exit_key_made || pthread_setspecific(exit_key, &pool) != 0) return false;
    pool.registered = true;
    return true;
}

// Runs at exit, after the program's own destructors, and when the library
// is unloaded: no thread end may call into it any more.
[[gnu::destructor]] void close_pools() noexcept {
    closed.store(true, std::memory_order_relaxed);
    drain(pool);
    if (exit_key_made) (void)pthread_key_delete(exit_key);
}

}  // namespace

void *allocate_record_block() noexcept {
    // A test observing allocations sees every record come from the heap.
    if (allocation_hooks != nullptr || pool.head == nullptr) return allocate(record_block_size);
    FreeBlock *block = pool.head;
    show(block);
    pool.head = block->next;
    --pool.count;
    return block;
}

void release_record_block(void *block, std::size_t usable) noexcept {
    const bool poolable = usable >= record_block_size && usable < 2 * record_block_size;
    if (!poolable || allocation_hooks != nullptr || pool.count == pool_capacity || !pool_open()) {
        release(block);
        return;
    }
    auto *free_block = static_cast<FreeBlock *>(block);
    free_block->next = pool.head;
    hide(free_block);
    pool.head = free_block;
    ++pool.count;
}

}  // namespace talmoro::detail
