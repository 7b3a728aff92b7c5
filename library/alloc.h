// The one allocation seam of the library. Everything ends in the C heap
// (callers free encoded requests with free()), but a test can observe
// every allocation and make a chosen one fail.
#pragma once

#include <cstddef>
#include <cstdlib>

namespace talmoro::detail {

struct AllocationHooks {
    bool (*should_fail)(void *state, std::size_t size);  // true: the allocation returns null
    void (*allocated)(void *state, void *block);         // a block came into being
    void (*released)(void *state, void *block);          // a block went away
    void *state;
};

// Test-only; null in production. Not exported from the shared library.
extern const AllocationHooks *allocation_hooks;

[[nodiscard]] inline void *allocate(std::size_t size) noexcept {
    const AllocationHooks *hooks = allocation_hooks;
    if (hooks != nullptr && hooks->should_fail(hooks->state, size)) return nullptr;
    void *block = std::malloc(size);
    if (hooks != nullptr && block != nullptr) hooks->allocated(hooks->state, block);
    return block;
}

[[nodiscard]] inline void *allocate_zeroed(std::size_t count, std::size_t size) noexcept {
    const AllocationHooks *hooks = allocation_hooks;
    if (hooks != nullptr && hooks->should_fail(hooks->state, count * size)) return nullptr;
    void *block = std::calloc(count, size);
    if (hooks != nullptr && block != nullptr) hooks->allocated(hooks->state, block);
    return block;
}

// On failure the old block is untouched and still owned by the caller.
[[nodiscard]] inline void *reallocate(void *block, std::size_t size) noexcept {
    const AllocationHooks *hooks = allocation_hooks;
    if (hooks == nullptr) return std::realloc(block, size);
    if (hooks->should_fail(hooks->state, size)) return nullptr;
    // The observer forgets the old block first: its address means nothing
    // once realloc has moved it.
    if (block != nullptr) hooks->released(hooks->state, block);
    void *moved = std::realloc(block, size);
    if (moved == nullptr) {
        if (block != nullptr) hooks->allocated(hooks->state, block);
        return nullptr;
    }
    hooks->allocated(hooks->state, moved);
    return moved;
}

inline void release(void *block) noexcept {
    const AllocationHooks *hooks = allocation_hooks;
    if (hooks != nullptr && block != nullptr) hooks->released(hooks->state, block);
    std::free(block);
}

}  // namespace talmoro::detail
