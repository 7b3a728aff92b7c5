// What both discoveries read and say: the time budget, the sentinels'
// connections and question, their answers and the nodes' roles, the
// failure texts.
#include <talmoro/sentinel.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "net.h"
#include "platform/winsock.h"
#include "sentinel/internal.h"
#include "text_slice.h"

namespace talmoro::detail {

namespace {

[[nodiscard]] long long now_milliseconds() noexcept {
    return static_cast<long long>(win32::GetTickCount64());
}

[[nodiscard]] long long milliseconds_of(const struct timeval &tv) noexcept {
    const struct timeval clamped = clampTimeout(tv);
    return static_cast<long long>(clamped.tv_sec) * 1000 + static_cast<long long>(clamped.tv_usec) / 1000;
}

[[nodiscard]] struct timeval from_milliseconds(long long ms) noexcept {
    struct timeval tv {};
    tv.tv_sec = static_cast<decltype(tv.tv_sec)>(ms / 1000);
    tv.tv_usec = static_cast<decltype(tv.tv_usec)>(ms % 1000 * 1000);
    return tv;
}

[[nodiscard]] std::string_view text_of(const tovraReply *r) noexcept {
    if (r == nullptr || (r->type != TOVRA_REPLY_STRING && r->type != TOVRA_REPLY_STATUS)) return {};
    return {r->str, static_cast<std::size_t>(r->len)};
}

// A port as a sentinel writes it: plain digits, 1 to 65535.
[[nodiscard]] bool parse_port(std::string_view digits, int &port) noexcept {
    const char *end = digits.data() + digits.size();
    int value = 0;
    const auto [stop, ec] = std::from_chars(digits.data(), end, value);
    if (digits.empty() || digits.front() == '-' || ec != std::errc() || stop != end || value < 1 ||
        value > 65535)
        return false;
    port = value;
    return true;
}

[[nodiscard]] bool is_pairs(const tovraReply *r) noexcept {
    return r != nullptr && (r->type == TOVRA_REPLY_ARRAY || r->type == TOVRA_REPLY_MAP) &&
           r->elements % 2 == 0;
}

// The value of `key` in a replica's fields (pairs in an array or a map).
[[nodiscard]] const tovraReply *field(const tovraReply &entry, std::string_view key) noexcept {
    for (std::uint32_t i = 0; i + 1 < entry.elements; i += 2)
        if (text_of(entry.element[i]) == key) return entry.element[i + 1];
    return nullptr;
}

[[nodiscard]] bool has_flag(std::string_view flags, std::string_view flag) noexcept {
    while (!flags.empty()) {
        const std::size_t comma = flags.find(',');
        if (slice(flags, 0, comma) == flag) return true;
        if (comma == std::string_view::npos) break;
        flags.remove_prefix(comma + 1);
    }
    return false;
}

// A replica that is up, connected and in sync with its primary, with an
// address that can be used.
[[nodiscard]] bool usable(const tovraReply *entry, const char *&host, int &port) noexcept {
    if (!is_pairs(entry)) return false;
    const std::string_view flags = text_of(field(*entry, "flags"));
    if (has_flag(flags, "s_down") || has_flag(flags, "o_down") || has_flag(flags, "disconnected"))
        return false;
    if (text_of(field(*entry, "master-link-status")) != "ok") return false;
    const tovraReply *ip = field(*entry, "ip");
    if (text_of(ip).empty() || !parse_port(text_of(field(*entry, "port")), port)) return false;
    host = ip->str;
    return true;
}

}  // namespace

DiscoveryBudget::DiscoveryBudget(const struct timeval *limit) noexcept
    : bounded_(limit != nullptr),
      deadline_(limit != nullptr ? now_milliseconds() + milliseconds_of(*limit) : 0) {}

bool DiscoveryBudget::expired() const noexcept { return bounded_ && now_milliseconds() >= deadline_; }

const struct timeval *DiscoveryBudget::left(struct timeval &storage) const noexcept {
    if (!bounded_) return nullptr;
    const long long rest = deadline_ - now_milliseconds();
    storage = from_milliseconds(rest > 1 ? rest : 1);
    return &storage;
}

const struct timeval *DiscoveryBudget::shorter(const struct timeval *wait,
                                               struct timeval &storage) const noexcept {
    const struct timeval *rest = left(storage);
    if (wait == nullptr) return rest;
    if (rest == nullptr || milliseconds_of(*wait) < milliseconds_of(*rest)) {
        storage = *wait;
        return &storage;
    }
    return rest;
}

tovraOptions sentinelOptions(const SentinelConfig &config, const SentinelEndpoint &sentinel,
                             const struct timeval *connect, const struct timeval *command) noexcept {
    tovraOptions o = TOVRA_OPTIONS_INIT;
    o.host = sentinel.host;
    o.port = sentinel.port;
    o.connect_timeout = connect;
    o.command_timeout = command;
    o.user = config.user;
    o.password = config.password;
    o.tls = config.node.tls;
    return o;
}

SentinelQuestion sentinelQuestion(const SentinelConfig &config) noexcept {
    return config.role == TOVRA_ROLE_REPLICA
               ? SentinelQuestion{{"SENTINEL", "replicas", config.service}}
               : SentinelQuestion{{"SENTINEL", "get-master-addr-by-name", config.service}};
}

void noteFailure(DiscoveryFailure &failure, const char *what, const char *host, int port,
                 const char *why) noexcept {
    const bool v6 = std::strchr(host, ':') != nullptr;
    // Cut to fit on purpose.
    if (std::snprintf(failure.text, sizeof failure.text, v6 ? "%s [%s]:%d: %s" : "%s %s:%d: %s", what, host,
                      port, why) < 0)
        failure.text[0] = '\0';
}

Answer primaryAddress(const tovraReply &reply, const char *&host, int &port, const char *&why) noexcept {
    if (reply.type == TOVRA_REPLY_ERROR) {
        why = reply.str;
        return Answer::refused;
    }
    if (reply.type == TOVRA_REPLY_NIL) {
        why = "does not know the service";
        return Answer::refused;
    }
    if (reply.type != TOVRA_REPLY_ARRAY || reply.elements != 2 || text_of(reply.element[0]).empty() ||
        !parse_port(text_of(reply.element[1]), port)) {
        why = "answered with no address";
        return Answer::refused;
    }
    host = reply.element[0]->str;
    return Answer::usable;
}

Answer usableReplicaCount(const tovraReply &reply, std::uint32_t &count, const char *&why) noexcept {
    if (reply.type == TOVRA_REPLY_ERROR) {
        why = reply.str;
        return Answer::refused;
    }
    if (reply.type != TOVRA_REPLY_ARRAY) {
        why = "answered with no list of replicas";
        return Answer::refused;
    }
    count = 0;
    for (std::uint32_t i = 0; i < reply.elements; ++i) {
        const char *host = nullptr;
        int port = 0;
        if (usable(reply.element[i], host, port)) ++count;
    }
    if (count > 0) return Answer::usable;
    why = "knows no replica that is up and in sync";
    return Answer::refused;
}

void usableReplica(const tovraReply &reply, std::uint32_t index, const char *&host, int &port) noexcept {
    for (std::uint32_t i = 0; i < reply.elements; ++i)
        if (usable(reply.element[i], host, port) && index-- == 0) return;
}

bool roleMatches(const tovraReply *reply, int role, char *why, std::size_t size) noexcept {
    const std::string_view wanted = role == TOVRA_ROLE_REPLICA ? "slave" : "master";
    if (reply != nullptr && reply->type == TOVRA_REPLY_ERROR) {
        std::snprintf(why, size, "ROLE failed: %s", reply->str);
        return false;
    }
    const std::string_view named =
        reply != nullptr && (reply->type == TOVRA_REPLY_ARRAY || reply->type == TOVRA_REPLY_PUSH) &&
                reply->elements > 0
            ? text_of(reply->element[0])
            : std::string_view{};
    if (named == wanted) return true;
    if (named.empty())
        std::snprintf(why, size, "ROLE gave no role");
    else
        std::snprintf(why, size, "ROLE is '%.*s', not '%.*s'",
                      static_cast<int>(named.size() < 32 ? named.size() : 32), named.data(),
                      static_cast<int>(wanted.size()), wanted.data());
    return false;
}

std::uint32_t randomStart(std::uint32_t count, SentinelConfig &config) noexcept {
    // splitmix64 over the clock, the settings' address and how often they
    // drew: no state shared between threads, and another start for every
    // discovery of a context.
    std::uint64_t x = win32::GetTickCount64() ^
                      (static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&config)) << 7) ^
                      (static_cast<std::uint64_t>(++config.draws) * 0x9E3779B97F4A7C15ULL);
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    x ^= x >> 31;
    return static_cast<std::uint32_t>(x % count);
}

void recordNoNode(tovraContext *c, const SentinelConfig &config, const DiscoveryFailure &last) noexcept {
    char message[sizeof(tovraContext::errmsg)];
    // The service is cut so that some of the reason always fits; the
    // reason is cut to what is left.
    if (std::snprintf(message, sizeof message, "No sentinel could name a %s for service '%.40s': %s",
                      config.role == TOVRA_ROLE_REPLICA ? "replica" : "primary", config.service,
                      last.text) < 0)
        message[0] = '\0';
    __tovraSetError(c, TOVRA_ERR_OTHER, message);
}

}  // namespace talmoro::detail
