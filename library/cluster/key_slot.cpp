// The hash slot of a key: CRC16/XMODEM (polynomial 0x1021, initial value 0,
// no reflection) of the key or of its hash tag, modulo 16384.
#include <talmoro/cluster.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "cluster/internal.h"

namespace talmoro::detail {
namespace {

constexpr std::array<std::uint16_t, 256> crc16_table = [] {
    std::array<std::uint16_t, 256> table{};
    for (unsigned byte = 0; byte < 256; ++byte) {
        unsigned crc = byte << 8;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000U) != 0 ? (crc << 1) ^ 0x1021U : crc << 1;
        table[byte] = static_cast<std::uint16_t>(crc);
    }
    return table;
}();

// The bytes between the first '{' and the first '}' after it, when there is
// at least one; otherwise the whole key.
std::string_view hashed_part(std::string_view key) noexcept {
    const std::size_t open = key.find('{');
    if (open == std::string_view::npos) return key;
    const std::size_t close = key.find('}', open + 1);
    if (close == std::string_view::npos || close == open + 1) return key;
    return slice(key, open + 1, close - open - 1);
}

}  // namespace

std::uint16_t crc16_xmodem(std::string_view bytes) noexcept {
    unsigned crc = 0;
    for (const char c : bytes) {
        crc = (crc << 8) ^ crc16_table[((crc >> 8) ^ static_cast<unsigned char>(c)) & 0xFFU];
    }
    return static_cast<std::uint16_t>(crc);
}

std::uint32_t key_slot(std::string_view key) noexcept {
    return crc16_xmodem(hashed_part(key)) & (TOVRA_CLUSTER_SLOTS - 1);
}

}  // namespace talmoro::detail

extern "C" uint32_t tovraClusterKeySlot(const char *key, size_t len) noexcept {
    if (key == nullptr) return talmoro::detail::key_slot({});
    return talmoro::detail::key_slot(std::string_view(key, len));
}
