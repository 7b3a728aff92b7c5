// Requests and replies are mostly short pieces: those are copied with a
// few fixed-size moves instead of a library call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace talmoro::detail {

// n bytes, sizeof(Word) <= n <= 2 * sizeof(Word): a word from each end,
// overlapping in the middle.
template <class Word>
inline void copy_ends(char *out, const char *in, std::size_t n) noexcept {
    Word head, tail;
    std::memcpy(&head, in, sizeof head);
    std::memcpy(&tail, in + n - sizeof tail, sizeof tail);
    std::memcpy(out, &head, sizeof head);
    std::memcpy(out + n - sizeof tail, &tail, sizeof tail);
}

inline void copy_bytes(char *out, const char *in, std::size_t n) noexcept {
    if (n > 16)
        std::memcpy(out, in, n);
    else if (n >= 8)
        copy_ends<std::uint64_t>(out, in, n);
    else if (n >= 4)
        copy_ends<std::uint32_t>(out, in, n);
    else if (n >= 2)
        copy_ends<std::uint16_t>(out, in, n);
    else if (n == 1)
        *out = *in;
}

}  // namespace talmoro::detail
