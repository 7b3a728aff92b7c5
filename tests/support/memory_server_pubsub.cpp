#include "memory_server_pubsub.h"

#include <algorithm>
#include <vector>

namespace talmoro::testing {
namespace {

// The length goes first, so the bytes may themselves hold CR or LF: "hello" is sent as $5, a line
// end, the five bytes and a line end.
void bulk(std::string &out, std::string_view bytes) {
    out.append("$").append(std::to_string(bytes.size())).append("\r\n").append(bytes).append("\r\n");
}

void array(std::string &out, std::size_t count) {
    out.append("*").append(std::to_string(count)).append("\r\n");
}

// What a subscriber receives: a push in protocol 3, an array before it.
void frame(std::string &out, std::size_t count, bool push) {
    out.append(push ? ">" : "*").append(std::to_string(count)).append("\r\n");
}

void integer(std::string &out, long long value) {
    out.append(":").append(std::to_string(value)).append("\r\n");
}

// [kind, name or nil, subscriptions left]
void confirmation(std::string &out, bool push, std::string_view kind, const std::string_view *name,
                  std::size_t count) {
    frame(out, 3, push);
    bulk(out, kind);
    if (name != nullptr)
        bulk(out, *name);
    else
        out.append(push ? "_\r\n" : "$-1\r\n");
    integer(out, static_cast<long long>(count));
}

// ASCII only and free of the locale; other bytes pass unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view name) {
    std::string text(name);
    std::transform(text.begin(), text.end(), text.begin(), lower);
    return text;
}

// Compared in place: most requests are no concern of publish/subscribe,
// and the server should not allocate to learn that.
bool is(std::string_view name, std::string_view known) { return std::ranges::equal(name, known, {}, lower); }

// One [...] class at the start of `pattern` (just after the '['): whether
// `c` is in it, and how many pattern bytes it took.
bool class_match(std::string_view pattern, char c, std::size_t &used) {
    // For "[a-c]x" the pattern here is "a-c]x": a 'b' falls in the range and `used` becomes 4, the
    // ']' included. The scan goes on after a hit, because `used` has to reach the end of the
    // class.
    std::size_t i = 0;
    const bool negated = i < pattern.size() && pattern[i] == '^';
    if (negated) ++i;
    bool found = false;
    while (i < pattern.size() && pattern[i] != ']') {
        if (pattern[i] == '\\' && i + 1 < pattern.size()) {
            found = found || pattern[i + 1] == c;
            i += 2;
        } else if (i + 2 < pattern.size() && pattern[i + 1] == '-' && pattern[i + 2] != ']') {
            // The ends may come in either order, so [z-a] equals [a-z]. A '-' just before the ']'
            // does not get here and counts as an ordinary byte.
            const auto [low, high] = std::minmax(pattern[i], pattern[i + 2]);
            found = found || (c >= low && c <= high);
            i += 3;
        } else {
            found = found || pattern[i] == c;
            ++i;
        }
    }
    // A class without its ']' ends with the pattern; not counting the absent bracket keeps the
    // caller's remove_prefix within the pattern.
    used = i < pattern.size() ? i + 1 : i;
    return found != negated;
}

}  // namespace

// The whole text has to match, not a part of it. Both views shrink from the front as bytes are
// matched.
bool glob_match(std::string_view pattern, std::string_view text) {
    while (!pattern.empty()) {
        switch (pattern.front()) {
            case '*': {
                pattern.remove_prefix(1);
                // Tries the rest of the pattern on every suffix, the empty one included. For "h*o"
                // on "hello" the rest "o" fails on "ello", "llo" and "lo", then matches "o".
                for (std::size_t skip = 0; skip <= text.size(); ++skip)
                    if (glob_match(pattern, text.substr(skip))) return true;
                return false;
            }
            case '?':
                if (text.empty()) return false;
                pattern.remove_prefix(1);
                text.remove_prefix(1);
                break;
            case '[': {
                if (text.empty()) return false;
                std::size_t used = 0;
                if (!class_match(pattern.substr(1), text.front(), used)) return false;
                pattern.remove_prefix(1 + used);
                text.remove_prefix(1);
                break;
            }
            default: {
                // An escaped byte is compared literally, so \* matches only a star; a backslash
                // that ends the pattern stands for itself.
                if (pattern.front() == '\\' && pattern.size() > 1) pattern.remove_prefix(1);
                if (text.empty() || text.front() != pattern.front()) return false;
                pattern.remove_prefix(1);
                text.remove_prefix(1);
                break;
            }
        }
    }
    return text.empty();
}

bool PubSub::subscribed(std::uint64_t client) const {
    const auto found = clients_.find(client);
    return found != clients_.end() && found->second.any();
}

std::string_view PubSub::command_of(Kind kind, bool subscribing) {
    static constexpr std::string_view subscribes[] = {"subscribe", "psubscribe", "ssubscribe"};
    static constexpr std::string_view unsubscribes[] = {"unsubscribe", "punsubscribe", "sunsubscribe"};
    return (subscribing ? subscribes : unsubscribes)[static_cast<int>(kind)];
}

void PubSub::subscribe(std::uint64_t client, std::span<const std::string_view> names, Kind kind, bool push,
                       std::string &out) {
    Client &state = clients_[client];
    for (const std::string_view name : names) {
        state.of(kind).emplace(name);
        confirmation(out, push, command_of(kind, true), &name, state.count(kind));
    }
}

void PubSub::unsubscribe(std::uint64_t client, std::span<const std::string_view> names, Kind kind, bool push,
                         std::string &out) {
    Client &state = clients_[client];
    auto &set = state.of(kind);
    const std::string_view name_of_kind = command_of(kind, false);
    std::vector<std::string> all;
    std::vector<std::string_view> chosen(names.begin(), names.end());
    if (names.empty()) {
        all.assign(set.begin(), set.end());
        chosen.assign(all.begin(), all.end());
    }
    if (chosen.empty()) confirmation(out, push, name_of_kind, nullptr, state.count(kind));
    for (const std::string_view name : chosen) {
        if (const auto found = set.find(name); found != set.end()) set.erase(found);
        confirmation(out, push, name_of_kind, &name, state.count(kind));
    }
    if (!state.any()) clients_.erase(client);
}

long long PubSub::publish(std::string_view channel, std::string_view message, bool shard,
                          const OutputOf &output_of) {
    long long receivers = 0;
    for (const auto &[client, state] : clients_) {
        const Subscriber subscriber = output_of(client);
        std::string *out = subscriber.output;
        if (out == nullptr) continue;
        const bool push = subscriber.protocol == 3;
        if ((shard ? state.shards : state.channels).contains(channel)) {
            frame(*out, 3, push);
            bulk(*out, shard ? "smessage" : "message");
            bulk(*out, channel);
            bulk(*out, message);
            ++receivers;
        }
        if (shard) continue;
        for (const std::string &pattern : state.patterns) {
            if (!glob_match(pattern, channel)) continue;
            frame(*out, 4, push);
            bulk(*out, "pmessage");
            bulk(*out, pattern);
            bulk(*out, channel);
            bulk(*out, message);
            ++receivers;
        }
    }
    return receivers;
}

bool PubSub::serve(std::uint64_t client, int protocol, std::span<const std::string_view> request,
                   std::string &out, const OutputOf &output_of) {
    const bool push = protocol == 3;
    const std::string_view name = request.front();
    const auto names = request.subspan(1);
    const auto arity_error = [&] {
        out.append("-ERR wrong number of arguments for '").append(lowered(name)).append("' command\r\n");
    };
    for (const Kind kind : {Kind::channel, Kind::pattern, Kind::shard}) {
        if (is(name, command_of(kind, true))) {
            if (names.empty()) {
                arity_error();
            } else {
                subscribe(client, names, kind, push, out);
            }
            return true;
        }
        if (is(name, command_of(kind, false))) {
            unsubscribe(client, names, kind, push, out);
            return true;
        }
    }
    const bool shard = is(name, "spublish");
    if (shard || is(name, "publish")) {
        if (names.size() != 2) {
            arity_error();
        } else {
            integer(out, publish(names[0], names[1], shard, output_of));
        }
        return true;
    }
    // In protocol 3 replies and pushes cannot be confused: anything may run.
    if (push || !subscribed(client) || is(name, "quit")) return false;
    if (is(name, "ping")) {
        array(out, 2);
        bulk(out, "pong");
        bulk(out, names.empty() ? std::string_view() : names[0]);
        return true;
    }
    // The client's bytes must not break the line.
    std::string quoted = lowered(name.substr(0, 128));
    std::replace_if(
        quoted.begin(), quoted.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    out.append("-ERR Can't execute '")
        .append(quoted)
        .append("': only (P)SUBSCRIBE / (P)UNSUBSCRIBE / PING / QUIT are allowed in this context\r\n");
    return true;
}

void PubSub::forget(std::uint64_t client) { clients_.erase(client); }

}  // namespace talmoro::testing
