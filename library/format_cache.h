// Parsed formats kept per thread, so that a format used again (a string
// literal at a call site, the common case) is encoded from its parse. An
// entry is found by the format's address and used only while the bytes
// there are still the ones parsed: a caller may reuse a buffer for another
// format. Each thread that formats has one block of format_cache_size
// bytes, taken on its first format and given back when it ends; nothing is
// shared between threads, so nothing is locked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "format_compiled.h"
#include "platform/threads.h"

namespace talmoro::detail {

struct CachedFormat {
    const char *address;                 // null while the entry is empty
    std::uint32_t length;                // of the format, NUL not counted
    char bytes[compiled_format_length];  // the format as parsed, NUL included
    CompiledFormat parsed;
};

// Sets of two entries: two formats whose addresses share a set both stay.
inline constexpr std::size_t format_cache_sets = 16;

struct FormatCache {
    CachedFormat entries[format_cache_sets][2];
    std::uint8_t next_out[format_cache_sets];  // the entry of each set to replace next
};

inline constexpr std::size_t format_cache_size = sizeof(FormatCache);

[[nodiscard]] inline std::size_t format_cache_set(const char *format) noexcept {
    const auto address = reinterpret_cast<std::uintptr_t>(format);
    return ((address >> 3) ^ (address >> 9)) & (format_cache_sets - 1);
}

// Whether an entry holds the parse of the format at `format` as it is now.
// The comparison stops at the first byte that differs, so that it never
// reads past a shorter format.
[[nodiscard]] inline bool holds_format(const CachedFormat &entry, const char *format) noexcept {
    return entry.address == format && std::strncmp(entry.bytes, format, entry.length + 1) == 0;
}

#if TALMORO_NATIVE_THREAD_LOCAL
extern constinit thread_local FormatCache *thread_format_cache;

[[nodiscard]] inline FormatCache *current_format_cache() noexcept { return thread_format_cache; }
#else
// The calling thread's cache, null until it keeps a format.
[[nodiscard]] FormatCache *current_format_cache() noexcept;
#endif

// The calling thread's parse of the format at `format`, when it keeps one
// and the bytes there are still those parsed; null otherwise.
[[nodiscard]] inline const CompiledFormat *findCompiledFormat(const char *format) noexcept {
    FormatCache *cache = current_format_cache();
    if (cache == nullptr) return nullptr;
    const std::size_t set = format_cache_set(format);
    CachedFormat(&ways)[2] = cache->entries[set];
    for (std::uint8_t way = 0; way < 2; ++way) {
        if (holds_format(ways[way], format)) {
            cache->next_out[set] = static_cast<std::uint8_t>(way ^ 1);
            return &ways[way].parsed;
        }
    }
    return nullptr;
}

// Keeps the parse of the format at `format`, `length` bytes before its NUL
// (less than compiled_format_length), for the calling thread, in place of
// the entry of its set used least recently. Returns the kept parse; null
// when the thread can keep none (no memory for its cache, or the process
// is ending), which the caller's own parse then serves.
[[nodiscard]] const CompiledFormat *keepCompiledFormat(const char *format, std::size_t length,
                                                       const CompiledFormat &parsed) noexcept;

// Forgets every format the calling thread keeps, as when it ends: for tests
// that must see a format parsed afresh.
void forgetCompiledFormats() noexcept;

}  // namespace talmoro::detail
