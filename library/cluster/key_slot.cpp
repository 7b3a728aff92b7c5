// The hash slot of a key: CRC16/XMODEM (polynomial 0x1021, initial value 0,
// no reflection) of the key or of its hash tag, modulo 16384.
#include <talmoro/cluster.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "cluster/internal.h"

namespace talmoro::detail {
namespace {

using CrcTable = std::array<std::uint16_t, 256>;

// lanes[k][b]: the CRC of byte b followed by k zero bytes. Eight bytes then
// take one lookup each and no dependency on one another, where the plain
// table chains every byte on the one before.
constexpr std::size_t lane_count = 8;
constexpr std::array<CrcTable, lane_count> lanes = [] {
    std::array<CrcTable, lane_count> table{};
    for (unsigned byte = 0; byte < 256; ++byte) {
        unsigned crc = byte << 8;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000U) != 0 ? (crc << 1) ^ 0x1021U : crc << 1;
        table[0][byte] = static_cast<std::uint16_t>(crc);
    }
    for (std::size_t k = 1; k < lane_count; ++k) {
        for (unsigned byte = 0; byte < 256; ++byte) {
            const unsigned before = table[k - 1][byte];
            table[k][byte] = static_cast<std::uint16_t>((before << 8) ^ table[0][before >> 8]);
        }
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

// The running CRC folds into the first two bytes of a block of n >= 2
// bytes, which then take the lanes n-1 down to 0: whole blocks of eight,
// and the rest as one shorter block.
inline unsigned crc16_of(std::string_view bytes) noexcept {
    const auto *at = reinterpret_cast<const unsigned char *>(bytes.data());
    std::size_t left = bytes.size();
    unsigned crc = 0;
    for (; left >= lane_count; left -= lane_count, at += lane_count) {
        crc = lanes[7][at[0] ^ (crc >> 8)] ^ lanes[6][at[1] ^ (crc & 0xFFU)] ^ lanes[5][at[2]] ^
              lanes[4][at[3]] ^ lanes[3][at[4]] ^ lanes[2][at[5]] ^ lanes[1][at[6]] ^ lanes[0][at[7]];
    }
    if (left == 1) return ((crc << 8) ^ lanes[0][(crc >> 8) ^ at[0]]) & 0xFFFFU;
    if (left == 0) return crc;
    unsigned folded = lanes[left - 1][at[0] ^ (crc >> 8)] ^ lanes[left - 2][at[1] ^ (crc & 0xFFU)];
    for (std::size_t i = 2; i < left; ++i) folded ^= lanes[left - 1 - i][at[i]];
    return folded;
}

}  // namespace

std::uint16_t crc16_xmodem(std::string_view bytes) noexcept {
    return static_cast<std::uint16_t>(crc16_of(bytes));
}

std::uint32_t key_slot(std::string_view key) noexcept {
    return crc16_of(hashed_part(key)) & (TOVRA_CLUSTER_SLOTS - 1);
}

}  // namespace talmoro::detail

extern "C" uint32_t tovraClusterKeySlot(const char *key, size_t len) noexcept {
    if (key == nullptr) return talmoro::detail::key_slot({});
    return talmoro::detail::key_slot(std::string_view(key, len));
}
