// The mox string core: creation, growth, appending, copying, printf-style
// appending, range cuts and the decimal text of an integer.
#include <charconv>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "alloc.h"
#include "mox_internal.h"
#include "platform/printf.h"

namespace talmoro::detail {

// Each string is one heap block: an 8-byte header holding the length and spare counts, then the
// characters and a terminating NUL. Callers hold a pointer to the first character, so it also
// reads as a C string, and the functions step back from it to find the counts. The appending and
// lengthening functions pass through moxMakeRoomFor, which may move the block; after a successful
// call only the returned pointer may be used.
static_assert(sizeof(moxheader) == 8, "the header is two 32-bit counts");

namespace {

constexpr std::size_t header_size = sizeof(moxheader);

char *contents_of(moxheader *header) noexcept { return reinterpret_cast<char *>(header + 1); }

// Characters the block can hold, not counting the terminator: the block is header_size + capacity
// + 1 bytes.
std::size_t capacity_of(const char *s) noexcept {
    const moxheader *header = mox_header(s);
    return std::size_t{header->len} + header->avail;
}

// Writes both counts and the terminator together; len must not exceed capacity, or the spare count
// would wrap.
void set_length(char *s, std::size_t len, std::size_t capacity) noexcept {
    moxheader *header = mox_header(s);
    header->len = static_cast<std::uint32_t>(len);
    header->avail = static_cast<std::uint32_t>(capacity - len);
    s[len] = '\0';
}

// A printf attempt of this size or more could not be appended anyway.
constexpr std::size_t max_scratch_size = std::size_t{1} << 31;

}  // namespace

// Only the spare count changes here; the caller writes the new characters, the length and the
// terminator. With length 5, no spare and addlen 3, needed is 8 and capacity 16, so 25 bytes are
// requested and the spare count becomes 11.
mox moxMakeRoomFor(mox s, std::size_t addlen) noexcept {
    moxheader *header = mox_header(s);
    if (addlen <= header->avail) return s;
    if (addlen > mox_max_length - header->len) return nullptr;
    // Twice the needed length (at most 2^32 - 2, which the counts can hold),
    // or just the needed length where a 32-bit size_t cannot hold twice it.
    const std::size_t needed = header->len + addlen;
    constexpr std::size_t largest_doubled = (SIZE_MAX - header_size - 1) / 2;
    const std::size_t capacity = needed <= largest_doubled ? 2 * needed : needed;
    void *moved = reallocate(header, header_size + capacity + 1);
    if (moved == nullptr) return nullptr;
    header = static_cast<moxheader *>(moved);
    header->avail = static_cast<std::uint32_t>(capacity - header->len);
    return contents_of(header);
}

}  // namespace talmoro::detail

using talmoro::detail::mox_header;
using talmoro::detail::moxMakeRoomFor;

extern "C" {

// A null init with a nonzero initlen gives that many zero bytes. The block is exactly sized, so
// the first append of anything has to grow it.
TALMORO_API mox moxnewlen(const void *init, size_t initlen) noexcept {
    if (initlen > talmoro::detail::mox_max_length) return nullptr;
    auto *header =
        static_cast<moxheader *>(talmoro::detail::allocate(talmoro::detail::header_size + initlen + 1));
    if (header == nullptr) return nullptr;
    header->len = static_cast<std::uint32_t>(initlen);
    header->avail = 0;
    char *s = talmoro::detail::contents_of(header);
    if (initlen != 0) {
        if (init != nullptr)
            std::memcpy(s, init, initlen);
        else
            std::memset(s, 0, initlen);
    }
    s[initlen] = '\0';
    return s;
}

TALMORO_API mox moxempty(void) noexcept { return moxnewlen("", 0); }

TALMORO_API mox moxnew(const char *init) noexcept {
    return moxnewlen(init, init == nullptr ? 0 : std::strlen(init));
}

// Takes the length from the header, so embedded NULs are copied too; the spare room is not.
TALMORO_API mox moxdup(const char *s) noexcept { return moxnewlen(s, mox_header(s)->len); }

TALMORO_API void moxfree(mox s) noexcept {
    if (s != nullptr) talmoro::detail::release(mox_header(s));
}

TALMORO_API size_t moxlength(const char *s) noexcept { return mox_header(s)->len; }

TALMORO_API size_t moxspare(const char *s) noexcept { return mox_header(s)->avail; }

// For use after the characters were edited in place: the length becomes the distance to the first
// NUL, and the rest of the capacity becomes spare.
TALMORO_API void moxupdatelen(mox s) noexcept {
    talmoro::detail::set_length(s, std::strlen(s), talmoro::detail::capacity_of(s));
}

TALMORO_API mox moxgrowzero(mox s, size_t len) noexcept {
    const std::size_t current = mox_header(s)->len;
    if (len <= current) return s;
    if (len > talmoro::detail::mox_max_length) return nullptr;
    mox grown = moxMakeRoomFor(s, len - current);
    if (grown == nullptr) return nullptr;
    // The extra byte is the terminator: growing from 5 to 8 clears indexes 5 to 8.
    std::memset(grown + current, 0, len - current + 1);
    talmoro::detail::set_length(grown, len, talmoro::detail::capacity_of(grown));
    return grown;
}

// t must not point into s, since growing may move the block before the copy. It may be null when
// len is 0.
TALMORO_API mox moxcatlen(mox s, const void *t, size_t len) noexcept {
    const std::size_t current = mox_header(s)->len;
    mox grown = moxMakeRoomFor(s, len);
    if (grown == nullptr) return nullptr;
    if (len != 0) std::memcpy(grown + current, t, len);
    moxheader *header = mox_header(grown);
    header->len = static_cast<std::uint32_t>(current + len);
    header->avail -= static_cast<std::uint32_t>(len);
    grown[current + len] = '\0';
    return grown;
}

TALMORO_API mox moxcat(mox s, const char *t) noexcept { return moxcatlen(s, t, std::strlen(t)); }

TALMORO_API mox moxcpylen(mox s, const char *t, size_t len) noexcept {
    // The capacity may hold more than a string may count.
    if (len > talmoro::detail::mox_max_length) return nullptr;
    if (talmoro::detail::capacity_of(s) < len) {
        // Capacity below len implies the current length is below it too, so the subtraction can't
        // wrap. With length 3, capacity 6 and len 10, it asks for 7 more and gets a capacity of
        // 20.
        mox grown = moxMakeRoomFor(s, len - mox_header(s)->len);
        if (grown == nullptr) return nullptr;
        s = grown;
    }
    if (len != 0) std::memcpy(s, t, len);
    talmoro::detail::set_length(s, len, talmoro::detail::capacity_of(s));
    return s;
}

TALMORO_API mox moxcpy(mox s, const char *t) noexcept { return moxcpylen(s, t, std::strlen(t)); }

TALMORO_API mox moxcatvprintf(mox s, const char *fmt, va_list ap) noexcept {
    // The size is found by trial: accepted once the sentinel before the
    // last byte survives, so a text of size - 2 characters at most.
    // The size stops doubling at the limit: with a 32-bit size_t one more
    // doubling would wrap to zero.
    for (std::size_t size = 16;; size *= 2) {
        auto *scratch = static_cast<char *>(talmoro::detail::allocate(size));
        if (scratch == nullptr) return nullptr;
        scratch[size - 2] = '\0';
        va_list attempt;
        va_copy(attempt, ap);
        const int written = talmoro::platform::vsnprintf(scratch, size, fmt, attempt);
        va_end(attempt);
        if (written < 0) {
            talmoro::detail::release(scratch);
            return nullptr;
        }
        if (scratch[size - 2] == '\0') {
            mox result = moxcat(s, scratch);
            talmoro::detail::release(scratch);
            return result;
        }
        talmoro::detail::release(scratch);
        if (size >= talmoro::detail::max_scratch_size) return nullptr;
    }
}

TALMORO_API mox moxcatprintf(mox s, const char *fmt, ...) noexcept {
    va_list ap;
    va_start(ap, fmt);
    mox result = moxcatvprintf(s, fmt, ap);
    va_end(ap);
    return result;
}

// Keeps the characters from start to end, both inclusive; negative indexes count from the end. For
// "hello", -3 and -1 become 2 and 4, leaving "llo". The block never shrinks: what is cut becomes
// spare room.
TALMORO_API mox moxrange(mox s, int32_t start, int32_t end) noexcept {
    // 64-bit arithmetic: the 32-bit indexes plus a length can't overflow.
    const std::int64_t len = mox_header(s)->len;
    if (len == 0) return s;
    std::int64_t first = start;
    std::int64_t last = end;
    if (first < 0) first = first + len < 0 ? 0 : first + len;
    if (last < 0) last = last + len < 0 ? 0 : last + len;
    std::int64_t newlen = first > last ? 0 : last - first + 1;
    if (newlen != 0) {
        // A start past the end empties the string, while an end past it is pulled back: 1 to 100
        // on "hello" gives "ello".
        if (first >= len) {
            newlen = 0;
        } else if (last >= len) {
            last = len - 1;
            newlen = first > last ? 0 : last - first + 1;
        }
    }
    // Source and destination can overlap, hence memmove.
    if (first != 0 && newlen != 0) std::memmove(s, s + first, static_cast<std::size_t>(newlen));
    talmoro::detail::set_length(s, static_cast<std::size_t>(newlen), talmoro::detail::capacity_of(s));
    return s;
}

TALMORO_API mox moxfromlonglong(long long value) noexcept {
    char digits[24];
    const auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
    (void)error;  // 24 characters always hold a 64-bit value
    // to_chars writes no terminator, so the length comes from the end pointer: -42 gives 3.
    return moxnewlen(digits, static_cast<std::size_t>(end - digits));
}

}  // extern "C"
