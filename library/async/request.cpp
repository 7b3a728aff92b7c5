// Reading back the head of a request the context has just encoded (or been
// given encoded): its argument count and its command.
#include "request.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace {

using talmoro::detail::CommandKind;

// A decimal count after a type byte at `p`, up to its CR LF: the byte
// after the CR LF, or null. Read by hand: every queued command passes here.
const char *read_count(const char *p, const char *end, char type, std::uint64_t &count) noexcept {
    // The type byte, one digit at least, CR LF.
    if (end - p < 4 || *p != type) return nullptr;
    // Most counts have one digit or two: told at once.
    const unsigned first = static_cast<unsigned char>(p[1]) - unsigned{'0'};
    if (first > 9) return nullptr;
    if (p[2] == '\r' && p[3] == '\n') {
        count = first;
        return p + 4;
    }
    if (const unsigned second = static_cast<unsigned char>(p[2]) - unsigned{'0'};
        second <= 9 && end - p >= 5 && p[3] == '\r' && p[4] == '\n') {
        count = first * 10 + second;
        return p + 5;
    }
    const char *digits = ++p;
    std::uint64_t value = 0;
    for (unsigned digit = 0; p != end && (digit = static_cast<unsigned char>(*p) - unsigned{'0'}) <= 9; ++p)
        value = value * 10 + digit;
    // 18 digits never overflow.
    constexpr std::ptrdiff_t most_digits = 18;
    if (p == digits || p - digits > most_digits || end - p < 2 || p[0] != '\r' || p[1] != '\n')
        return nullptr;
    count = value;
    return p + 2;
}

char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_name(std::string_view name, std::string_view known) noexcept {
    if (name.size() != known.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i)
        if (lower(name[i]) != known[i]) return false;
    return true;
}

struct Known {
    std::string_view name;
    CommandKind kind;
};
constexpr std::array<Known, 8> known_commands = {{
    {"subscribe", CommandKind::subscribe},
    {"psubscribe", CommandKind::psubscribe},
    {"ssubscribe", CommandKind::ssubscribe},
    {"unsubscribe", CommandKind::unsubscribe},
    {"punsubscribe", CommandKind::punsubscribe},
    {"sunsubscribe", CommandKind::sunsubscribe},
    {"ping", CommandKind::ping},
    {"quit", CommandKind::quit},
}};

// Bit n set: some known name has n characters. Most commands are none of
// the known ones, and their names' lengths tell.
constexpr std::uint32_t known_lengths = [] {
    std::uint32_t lengths = 0;
    for (const Known &each : known_commands) lengths |= std::uint32_t{1} << each.name.size();
    return lengths;
}();

CommandKind classify(std::string_view name) noexcept {
    if (name.size() >= 32 || ((known_lengths >> name.size()) & 1) == 0) return CommandKind::plain;
    for (const Known &each : known_commands)
        if (same_name(name, each.name)) return each.kind;
    return CommandKind::plain;
}

}  // namespace

namespace talmoro::detail {

bool readRequestHead(std::string_view bytes, bool whole, RequestHead &head) noexcept {
    const char *p = bytes.data();
    const char *const end = p + bytes.size();
    std::uint64_t argc = 0;
    p = read_count(p, end, '*', argc);
    if (p == nullptr || argc < 1) return false;
    std::string_view name;
    const std::uint64_t checked = whole ? argc : 1;
    for (std::uint64_t i = 0; i < checked; ++i) {
        std::uint64_t length = 0;
        p = read_count(p, end, '$', length);
        if (p == nullptr || static_cast<std::uint64_t>(end - p) < length + 2 || p[length] != '\r' ||
            p[length + 1] != '\n')
            return false;
        if (i == 0) name = std::string_view(p, static_cast<std::size_t>(length));
        p += length + 2;
    }
    if (whole && p != end) return false;
    head.argc = static_cast<std::int64_t>(argc);
    head.kind = classify(name);
    return true;
}

}  // namespace talmoro::detail
