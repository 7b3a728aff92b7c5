// The mox string utilities: trimming, case mapping, comparison, splitting at
// a separator, quoted representations and command-line splitting.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string_view>

#include "alloc.h"
#include "mox_internal.h"

namespace talmoro::detail {
namespace {

// Character classes of the default "C" locale, computed here so that a
// caller's setlocale can never change them.
constexpr bool is_space(unsigned char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }
constexpr bool is_print(unsigned char c) noexcept { return c >= 0x20 && c <= 0x7e; }

constexpr unsigned char to_lower(unsigned char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}
constexpr unsigned char to_upper(unsigned char c) noexcept {
    return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}

// Cuts the length down to `len`; the room given up becomes spare capacity.
void shorten_to(char *s, std::size_t len) noexcept {
    moxheader *header = mox_header(s);
    header->avail += header->len - static_cast<std::uint32_t>(len);
    header->len = static_cast<std::uint32_t>(len);
    s[len] = '\0';
}

template <unsigned char (*map)(unsigned char)>
void map_bytes(char *s) noexcept {
    const std::uint32_t len = mox_len(s);
    for (std::uint32_t i = 0; i < len; ++i) s[i] = static_cast<char>(map(static_cast<unsigned char>(s[i])));
}

// Resizes (or first allocates) an array of handles; on failure it is kept.
[[nodiscard]] bool resize_handles(mox *&tokens, std::size_t slots) noexcept {
    if (slots > SIZE_MAX / sizeof(mox)) return false;
    void *moved = reallocate(tokens, slots * sizeof(mox));
    if (moved == nullptr) return false;
    tokens = static_cast<mox *>(moved);
    return true;
}

// Elements made so far are released first to last, then the array.
mox *abandon_split(mox *tokens, std::size_t elements) noexcept {
    for (std::size_t i = 0; i < elements; ++i) moxfree(tokens[i]);
    release(tokens);
    return nullptr;
}

constexpr std::size_t initial_split_slots = 5;

// The representation of one byte: its escape letter after a backslash, the
// byte itself, or 0 for a hexadecimal escape.
constexpr char escape_letter(unsigned char c) noexcept {
    switch (c) {
        case '\n': return 'n';
        case '\r': return 'r';
        case '\t': return 't';
        case '\a': return 'a';
        case '\b': return 'b';
        case '"': return '"';
        case '\\': return '\\';
        default: return '\0';
    }
}

constexpr std::size_t repr_width(unsigned char c) noexcept {
    if (escape_letter(c) != '\0') return 2;
    return is_print(c) ? 1 : 4;
}

char *write_repr(char *out, unsigned char c) noexcept {
    constexpr char hex_digits[] = "0123456789abcdef";
    if (const char letter = escape_letter(c); letter != '\0') {
        *out++ = '\\';
        *out++ = letter;
    } else if (is_print(c)) {
        *out++ = static_cast<char>(c);
    } else {
        *out++ = '\\';
        *out++ = 'x';
        *out++ = hex_digits[c >> 4];
        *out++ = hex_digits[c & 0xf];
    }
    return out;
}

// Whether p points into the content bytes of s.
bool points_into(const char *s, const char *p) noexcept {
    const std::less_equal<const char *> not_after;
    return not_after(s, p) && !not_after(s + mox_len(s), p);
}

constexpr char unescape(char c) noexcept {
    switch (c) {
        case 'n': return '\n';
        case 'r': return '\r';
        case 't': return '\t';
        case 'b': return '\b';
        case 'a': return '\a';
        default: return c;
    }
}

// Ends an unquoted argument; the end of the line ends it as well.
constexpr bool ends_unquoted(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

[[nodiscard]] bool append_byte(mox &argument, char c) noexcept {
    mox grown = moxcatlen(argument, &c, 1);
    if (grown == nullptr) return false;
    argument = grown;
    return true;
}

// Reads one argument starting at p into `argument`; p is left on the byte
// after it (the end of the line is never passed over). False for unbalanced
// quotes, a closing quote followed by anything but white space, or no memory.
[[nodiscard]] bool read_argument(const char *&p, mox &argument) noexcept {
    bool quoted = false;
    for (;;) {
        char c = *p;
        if (!quoted) {
            if (c == '\0') return true;
            ++p;
            if (ends_unquoted(c)) return true;
            if (c == '"') {
                quoted = true;
                continue;
            }
        } else {
            if (c == '\0') return false;
            ++p;
            if (c == '"') return *p == '\0' || is_space(static_cast<unsigned char>(*p));
            if (c == '\\' && *p != '\0') c = unescape(*p++);
        }
        if (!append_byte(argument, c)) return false;
    }
}

// Stored arguments are released last to first, then the array and the
// argument under construction.
mox *abandon_arguments(mox *tokens, int count, mox argument, int *argc) noexcept {
    for (int i = count; i > 0; --i) moxfree(tokens[i - 1]);
    release(tokens);
    moxfree(argument);
    *argc = -1;
    return nullptr;
}

}  // namespace
}  // namespace talmoro::detail

using talmoro::detail::mox_header;
using talmoro::detail::mox_len;

extern "C" {

TALMORO_API mox moxtrim(mox s, const char *cset) noexcept {
    // The set's terminator belongs to it: zero bytes are always trimmed.
    const std::string_view set(cset == nullptr ? "" : cset);
    const auto member = [set](char c) { return c == '\0' || set.find(c) != set.npos; };
    const std::size_t len = mox_len(s);
    std::size_t first = 0;
    while (first < len && member(s[first])) ++first;
    std::size_t last = len;
    while (last > first && member(s[last - 1])) --last;
    const std::size_t kept = last - first;
    if (first != 0 && kept != 0) std::memmove(s, s + first, kept);
    talmoro::detail::shorten_to(s, kept);
    return s;
}

TALMORO_API void moxtolower(mox s) noexcept { talmoro::detail::map_bytes<talmoro::detail::to_lower>(s); }

TALMORO_API void moxtoupper(mox s) noexcept { talmoro::detail::map_bytes<talmoro::detail::to_upper>(s); }

TALMORO_API int moxcmp(const char *s1, const char *s2) noexcept {
    const std::uint32_t len1 = mox_len(s1);
    const std::uint32_t len2 = mox_len(s2);
    const std::uint32_t shorter = len1 < len2 ? len1 : len2;
    if (shorter != 0) {
        const int order = std::memcmp(s1, s2, shorter);
        if (order != 0) return order;
    }
    // Both lengths are at most 2^31 - 1, so the difference fits an int.
    return static_cast<int>(static_cast<std::int64_t>(len1) - static_cast<std::int64_t>(len2));
}

TALMORO_API mox *moxsplitlen(const char *s, int len, const char *sep, int seplen, int *count) noexcept {
    namespace detail = talmoro::detail;
    if (seplen < 1 || len < 0 || sep == nullptr || count == nullptr) return nullptr;
    if (s == nullptr && len != 0) return nullptr;
    mox *tokens = nullptr;
    std::size_t slots = detail::initial_split_slots;
    if (!detail::resize_handles(tokens, slots)) return nullptr;
    if (len == 0) {
        *count = 0;
        return tokens;
    }
    const std::string_view text(s, static_cast<std::size_t>(len));
    const std::string_view separator(sep, static_cast<std::size_t>(seplen));
    std::size_t elements = 0;
    std::size_t start = 0;
    std::size_t j = 0;
    while (j + separator.size() <= text.size()) {
        // Room for the next element and the final one.
        if (slots < elements + 2) {
            slots *= 2;
            if (!detail::resize_handles(tokens, slots)) return detail::abandon_split(tokens, elements);
        }
        const bool match = separator.size() == 1
                               ? text[j] == separator[0]
                               : std::memcmp(text.data() + j, separator.data(), separator.size()) == 0;
        if (!match) {
            ++j;
            continue;
        }
        mox element = moxnewlen(text.data() + start, j - start);
        if (element == nullptr) return detail::abandon_split(tokens, elements);
        tokens[elements++] = element;
        // Matches never overlap: the scan resumes after the separator.
        start = j + separator.size();
        j = start;
    }
    mox last = moxnewlen(text.data() + start, text.size() - start);
    if (last == nullptr) return detail::abandon_split(tokens, elements);
    tokens[elements++] = last;
    // At most len + 1 elements, and len is an int.
    *count = static_cast<int>(elements);
    return tokens;
}

TALMORO_API void moxfreesplitres(mox *tokens, int count) noexcept {
    if (tokens == nullptr) return;
    for (int i = count; i > 0; --i) moxfree(tokens[i - 1]);
    talmoro::detail::release(tokens);
}

TALMORO_API mox moxcatrepr(mox s, const char *p, size_t len) noexcept {
    namespace detail = talmoro::detail;
    // The exact length first, then one growth: a failure leaves s untouched.
    if (len > detail::mox_max_length) return nullptr;
    const auto *bytes = reinterpret_cast<const unsigned char *>(p);
    std::size_t repr_len = 2;
    for (std::size_t i = 0; i < len; ++i) {
        repr_len += detail::repr_width(bytes[i]);
        if (repr_len > detail::mox_max_length) return nullptr;
    }
    // The source may be the string itself, which the growth can move.
    const bool inside = len != 0 && detail::points_into(s, p);
    const std::size_t offset = inside ? static_cast<std::size_t>(p - s) : 0;
    mox grown = detail::moxMakeRoomFor(s, repr_len);
    if (grown == nullptr) return nullptr;
    if (inside) bytes = reinterpret_cast<const unsigned char *>(grown + offset);
    const std::size_t old_len = mox_len(grown);
    char *out = grown + old_len;
    *out++ = '"';
    for (std::size_t i = 0; i < len; ++i) out = detail::write_repr(out, bytes[i]);
    *out++ = '"';
    moxheader *header = mox_header(grown);
    header->len = static_cast<std::uint32_t>(old_len + repr_len);
    header->avail -= static_cast<std::uint32_t>(repr_len);
    *out = '\0';
    return grown;
}

TALMORO_API mox *moxsplitargs(const char *line, int *argc) noexcept {
    namespace detail = talmoro::detail;
    if (argc == nullptr) return nullptr;
    *argc = 0;
    if (line == nullptr) return nullptr;
    mox *tokens = nullptr;
    int count = 0;
    const char *p = line;
    for (;;) {
        while (detail::is_space(static_cast<unsigned char>(*p))) ++p;
        if (*p == '\0') {
            *argc = count;
            return tokens;
        }
        mox argument = moxempty();
        if (argument == nullptr) return detail::abandon_arguments(tokens, count, nullptr, argc);
        if (!detail::read_argument(p, argument) || count == INT_MAX ||
            !detail::resize_handles(tokens, static_cast<std::size_t>(count) + 1))
            return detail::abandon_arguments(tokens, count, argument, argc);
        tokens[count++] = argument;
    }
}

}  // extern "C"
