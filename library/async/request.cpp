// Reading back the head of a request the context has just encoded (or been
// given encoded): its argument count and its command.
#include "request.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace {

using talmoro::detail::CommandKind;

// A decimal count after a type byte at `at`, up to its CR LF; the offset
// after the CR LF, or npos. Read by hand: every queued command passes here.
std::size_t read_count(std::string_view bytes, std::size_t at, char type, std::int64_t &count) noexcept {
    if (at >= bytes.size() || bytes[at] != type) return std::string_view::npos;
    // 18 digits never overflow; a count with more is followed by a digit, not CR LF.
    constexpr std::size_t most_digits = 18;
    const std::size_t first = at + 1;
    const std::size_t stop = std::min(bytes.size(), first + most_digits);
    std::size_t end = first;
    std::int64_t value = 0;
    for (; end < stop && bytes[end] >= '0' && bytes[end] <= '9'; ++end)
        value = value * 10 + (bytes[end] - '0');
    if (end == first || bytes.size() - end < 2 || bytes[end] != '\r' || bytes[end + 1] != '\n')
        return std::string_view::npos;
    count = value;
    return end + 2;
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
    std::size_t at = read_count(bytes, 0, '*', head.argc);
    if (at == std::string_view::npos || head.argc < 1) return false;
    std::string_view name;
    const std::int64_t checked = whole ? head.argc : 1;
    for (std::int64_t i = 0; i < checked; ++i) {
        std::int64_t length = 0;
        at = read_count(bytes, at, '$', length);
        if (at == std::string_view::npos) return false;
        const auto size = static_cast<std::uint64_t>(length);
        if (bytes.size() - at < size + 2 || bytes[at + size] != '\r' || bytes[at + size + 1] != '\n')
            return false;
        if (i == 0) name = std::string_view(bytes.data() + at, static_cast<std::size_t>(size));
        at += static_cast<std::size_t>(size) + 2;
    }
    if (whole && at != bytes.size()) return false;
    head.kind = classify(name);
    return true;
}

}  // namespace talmoro::detail
