// The slicing both reader fuzzers use to check that where the input breaks
// does not change what the reader makes of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <talmoro/talmoro.h>

// Feeds `wire` to `r` in slices whose sizes cycle through `sizes` (an empty
// list feeds everything at once) and calls take() after each slice to take
// the replies that are complete. Stops at the first refused slice.
template <class Take>
void feed_in_slices(tovraReader *r, const std::uint8_t *wire, std::size_t size,
                    const std::vector<std::size_t> &sizes, Take take) {
    std::size_t from = 0;
    for (std::size_t turn = 0; from < size; ++turn) {
        const std::size_t want = sizes.empty() ? size : sizes[turn % sizes.size()];
        const std::size_t n = want < size - from ? want : size - from;
        // An exact-size copy, so that an over-read shows.
        auto slice = std::make_unique<char[]>(n);
        std::memcpy(slice.get(), wire + from, n);
        from += n;
        if (tovraReaderFeed(r, slice.get(), static_cast<std::uint32_t>(n)) != TOVRA_OK) return;
        take();
    }
}
