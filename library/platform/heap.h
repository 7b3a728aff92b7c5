// The usable size of a C heap block, in the platform's own call.
#pragma once

#include <cstddef>

#include <malloc.h>

namespace talmoro::platform {

// At least the size asked for when the block was allocated.
[[nodiscard]] inline std::size_t usable_size(void *block) noexcept {
#if defined(_WIN32)
    return _msize(block);
#else
    return malloc_usable_size(block);
#endif
}

}  // namespace talmoro::platform
