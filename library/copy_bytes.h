// Requests and replies are mostly short pieces: those are copied with a
// few fixed-size moves instead of a library call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace talmoro::detail {

inline void copy_bytes(char *out, const char *in, std::size_t n) noexcept {
    if (n > 16) {
        std::memcpy(out, in, n);
    } else if (n >= 8) {
        std::uint64_t head, tail;
        std::memcpy(&head, in, 8);
        std::memcpy(&tail, in + n - 8, 8);
        std::memcpy(out, &head, 8);
        std::memcpy(out + n - 8, &tail, 8);
    } else if (n >= 4) {
        std::uint32_t head, tail;
        std::memcpy(&head, in, 4);
        std::memcpy(&tail, in + n - 4, 4);
        std::memcpy(out, &head, 4);
        std::memcpy(out + n - 4, &tail, 4);
    } else if (n >= 2) {
        std::uint16_t head, tail;
        std::memcpy(&head, in, 2);
        std::memcpy(&tail, in + n - 2, 2);
        std::memcpy(out, &head, 2);
        std::memcpy(out + n - 2, &tail, 2);
    } else if (n == 1) {
        *out = *in;
    }
}

}  // namespace talmoro::detail
