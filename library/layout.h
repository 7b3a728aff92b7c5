// Helpers for the compile-time checks of the public records' layouts: each
// field must sit where the natural alignment of the fields before it puts
// it, so that C callers and the library agree on every offset.
#pragma once

#include <cstddef>

namespace talmoro::detail {

constexpr std::size_t align_up(std::size_t offset, std::size_t alignment) {
    return (offset + alignment - 1) / alignment * alignment;
}

constexpr std::size_t pointer_size = sizeof(void *);

}  // namespace talmoro::detail
