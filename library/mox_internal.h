// Inline access to a mox string's header, for the library's own hot paths.
#pragma once

#include <cstddef>
#include <cstdint>

#include <talmoro/mox.h>

namespace talmoro::detail {

// The largest content length a string may reach: the counts are 32-bit and
// the records built from strings carry signed 32-bit lengths.
inline constexpr std::size_t mox_max_length = 0x7fffffff;

inline moxheader *mox_header(const char *s) noexcept {
    return reinterpret_cast<moxheader *>(const_cast<char *>(s) - sizeof(moxheader));
}

inline std::uint32_t mox_len(const char *s) noexcept { return mox_header(s)->len; }
inline std::uint32_t mox_avail(const char *s) noexcept { return mox_header(s)->avail; }

// Counts `added` bytes written into the spare room as content.
inline void mox_extend(char *s, std::size_t added) noexcept {
    moxheader *header = mox_header(s);
    header->len += static_cast<std::uint32_t>(added);
    header->avail -= static_cast<std::uint32_t>(added);
    s[header->len] = '\0';
}

// The string, possibly moved, with avail >= addlen; null on failure (or
// when the result would pass mox_max_length), the string unchanged.
mox moxMakeRoomFor(mox s, std::size_t addlen) noexcept;

}  // namespace talmoro::detail
