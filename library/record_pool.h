// Reply records come and go by the thousand, each in a block of its own,
// and the C heap's allocation and release of such a small block cost more
// than building the record. Blocks of one size are therefore kept per
// thread for reuse: a pop and a push instead of malloc and free.
#pragma once

#include <cstddef>

namespace talmoro::detail {

// The size of a pooled block: a record with a short text behind it (up to
// 31 bytes on 64-bit platforms, as a 16-byte value or an item of a list).
constexpr std::size_t record_block_size = 80;

// A block of record_block_size bytes, from the calling thread's pool or
// from the heap; null when out of memory.
[[nodiscard]] void *allocate_record_block() noexcept;

// Releases a block of the heap whose usable size (malloc_usable_size) is
// `usable`: a block of about record_block_size bytes goes to the calling
// thread's pool while that has room, any other to the heap.
void release_record_block(void *block, std::size_t usable) noexcept;

}  // namespace talmoro::detail
