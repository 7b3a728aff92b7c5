// Reply records come and go by the thousand, each in a block of its own,
// and the C heap's allocation and release of such a small block cost more
// than building the record. Blocks of one size are therefore kept per
// thread for reuse: a pop and a push instead of malloc and free.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "alloc.h"
#include "platform/threads.h"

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

// The size of a pooled block: a record with a short text behind it (up to
// 31 bytes on 64-bit platforms, 55 on 32-bit x86: a 16-byte value, an item
// of a list).
constexpr std::size_t record_block_size = 96;

// At most this many blocks (96 KiB) wait in one thread's pool: enough for
// the records of an array reply of a thousand short elements.
constexpr std::uint32_t record_pool_capacity = 1024;

// A thread's pool: released blocks, each holding the address of the next
// in its last bytes.
struct RecordPool {
    void *head;
    std::uint32_t count;
    bool registered;  // the thread's end gives the pool back
};

// Where a pooled block keeps the address of the next: past the record, so
// that a sanitizer build can hide all of the record without hiding the
// link (a leak check does not follow addresses in hidden bytes).
constexpr std::size_t pool_link_offset = record_block_size - sizeof(void *);

[[nodiscard]] inline void *&pool_link(void *block) noexcept {
    return *reinterpret_cast<void **>(static_cast<char *>(block) + pool_link_offset);
}

#if TALMORO_NATIVE_THREAD_LOCAL
extern constinit thread_local RecordPool record_pool;

[[nodiscard]] inline RecordPool &thread_record_pool() noexcept { return record_pool; }
#else
// The calling thread's pool, made on its first use and kept in a thread
// slot; when it can't be made, a pool that takes no blocks.
[[nodiscard]] RecordPool &thread_record_pool() noexcept;
#endif

// Set when the process ends or the library is unloaded: from then on every
// block goes back to the heap at once.
extern std::atomic<bool> record_pools_closed;

// Arranges for the calling thread's pool to be given back when the thread
// ends; false when that cannot be arranged, and the thread keeps no blocks.
[[nodiscard]] bool register_record_pool() noexcept;

// A sanitizer build still reports a use of a record after its release,
// while its block waits in a pool.
inline void hide_pooled_block([[maybe_unused]] void *block) noexcept {
#if defined(TALMORO_POOL_UNDER_ASAN)
    ASAN_POISON_MEMORY_REGION(block, pool_link_offset);
#endif
}

inline void show_pooled_block([[maybe_unused]] void *block) noexcept {
#if defined(TALMORO_POOL_UNDER_ASAN)
    ASAN_UNPOISON_MEMORY_REGION(block, pool_link_offset);
#endif
}

// A block of record_block_size bytes, from the calling thread's pool or
// from the heap; null when out of memory.
[[nodiscard]] inline void *allocate_record_block() noexcept {
    RecordPool &pool = thread_record_pool();
    void *block = pool.head;
    // A test observing allocations sees every record come from the heap.
    if (block == nullptr || allocation_hooks != nullptr) return allocate(record_block_size);
    show_pooled_block(block);
    pool.head = pool_link(block);
    --pool.count;
    return block;
}

// Releases a block of the heap whose usable size (platform::usable_size) is
// `usable`: a block of about record_block_size bytes goes to the calling
// thread's pool while that has room, any other to the heap.
inline void release_record_block(void *block, std::size_t usable) noexcept {
    RecordPool &pool = thread_record_pool();
    const bool poolable = usable >= record_block_size && usable < 2 * record_block_size;
    if (!poolable || allocation_hooks != nullptr || pool.count == record_pool_capacity ||
        record_pools_closed.load(std::memory_order_relaxed) ||
        (!pool.registered && !register_record_pool())) {
        release(block);
        return;
    }
    pool_link(block) = pool.head;
    hide_pooled_block(block);
    pool.head = block;
    ++pool.count;
}

}  // namespace talmoro::detail
