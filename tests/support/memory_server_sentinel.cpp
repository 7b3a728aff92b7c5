#include "memory_server_sentinel.h"

#include <algorithm>
#include <charconv>
#include <utility>

namespace talmoro::testing {
namespace {

constexpr std::size_t quoted_word = 128;  // of a client's word quoted in an error

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_named(std::string_view name, std::string_view lower_name) {
    return std::ranges::equal(name, lower_name, {}, ascii_lower);
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
    unsigned value = 0;
    const char *end = text.data() + text.size();
    const auto [stop, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || stop != end || value == 0 || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// The few reply forms the sentinel writes, in protocol 2 or 3.
class Writer {
public:
    Writer(std::string &out, int protocol) : out_(out), resp3_(protocol == 3) {}
    void array(std::size_t count) { line('*', std::to_string(count)); }
    void map(std::size_t pairs) { line(resp3_ ? '%' : '*', std::to_string(resp3_ ? pairs : 2 * pairs)); }
    void null_array() { out_ += resp3_ ? "_\r\n" : "*-1\r\n"; }
    void bulk(std::string_view bytes) {
        line('$', std::to_string(bytes.size()));
        out_.append(bytes).append("\r\n");
    }
    void status(std::string_view text) { line('+', text); }
    void error(std::string_view text) {
        std::string clean(text);
        std::ranges::replace_if(
            clean, [](char c) { return c == '\r' || c == '\n'; }, ' ');
        line('-', clean);
    }
    void field(std::string_view name, std::string_view value) {
        bulk(name);
        bulk(value);
    }

private:
    void line(char type, std::string_view text) {
        out_ += type;
        out_.append(text).append("\r\n");
    }
    std::string &out_;
    bool resp3_;
};

std::string arity_error(std::string_view name) {
    return "ERR wrong number of arguments for '" + std::string(name) + "' command";
}

constexpr std::string_view no_such_master = "ERR No such master with that name";

}  // namespace

std::optional<NodeAddress> parse_address(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
    const auto port = parse_port(text.substr(colon + 1));
    if (!port) return std::nullopt;
    return NodeAddress{std::string(text.substr(0, colon)), *port};
}

std::optional<ReplicaInfo> parse_replica(std::string_view text) {
    const std::size_t first = text.find(':');
    if (first == std::string_view::npos) return std::nullopt;
    const std::size_t second = text.find(':', first + 1);
    const auto address = parse_address(text.substr(0, second));
    if (!address) return std::nullopt;
    ReplicaInfo replica{*address};
    if (second != std::string_view::npos) {
        const std::string_view flags = text.substr(second + 1);
        if (flags.empty()) return std::nullopt;
        replica.flags = flags;
    }
    // The flags a sentinel raises when it cannot reach the replica.
    for (const std::string_view down : {"s_down", "o_down", "disconnected"}) {
        if (replica.flags.find(down) != std::string::npos) replica.master_link_status = "err";
    }
    return replica;
}

void SentinelMode::set_primary(const std::string &service, NodeAddress primary) {
    const std::lock_guard lock(mutex_);
    services_[service].primary = std::move(primary);
}

void SentinelMode::set_replicas(const std::string &service, std::vector<ReplicaInfo> replicas) {
    const std::lock_guard lock(mutex_);
    services_[service].replicas = std::move(replicas);
}

void SentinelMode::forget(const std::string &service) {
    const std::lock_guard lock(mutex_);
    services_.erase(service);
}

std::optional<NodeAddress> SentinelMode::primary(const std::string &service) {
    const std::lock_guard lock(mutex_);
    const auto found = services_.find(service);
    if (found == services_.end()) return std::nullopt;
    return found->second.primary;
}

bool SentinelMode::serve(std::span<const std::string_view> request, int protocol, std::string &out) {
    const std::string_view name = request.front();
    const std::lock_guard lock(mutex_);
    if (is_named(name, "sentinel")) {
        serve_sentinel(request.subspan(1), protocol, out);
        return true;
    }
    if (is_named(name, "role")) {
        Writer reply(out, protocol);
        if (request.size() != 1) {
            reply.error(arity_error("role"));
            return true;
        }
        reply.array(2);
        reply.bulk("sentinel");
        reply.array(services_.size());
        for (const auto &entry : services_) reply.bulk(entry.first);
        return true;
    }
    return false;
}

void SentinelMode::serve_sentinel(Args args, int protocol, std::string &out) {
    Writer reply(out, protocol);
    if (args.empty()) return reply.error(arity_error("sentinel"));
    const std::string_view sub = args[0];
    const auto service_of = [&]() -> Service * {
        const auto found = services_.find(args[1]);
        return found == services_.end() ? nullptr : &found->second;
    };
    if (is_named(sub, "get-master-addr-by-name")) {
        if (args.size() != 2) return reply.error(arity_error("sentinel|get-master-addr-by-name"));
        const Service *service = service_of();
        if (service == nullptr) return reply.null_array();
        reply.array(2);
        reply.bulk(service->primary.host);
        return reply.bulk(std::to_string(service->primary.port));
    }
    if (is_named(sub, "replicas") || is_named(sub, "slaves")) {
        if (args.size() != 2) return reply.error(arity_error("sentinel|replicas"));
        const Service *service = service_of();
        if (service == nullptr) return reply.error(no_such_master);
        return replicas_reply(*service, protocol, out);
    }
    if (is_named(sub, "masters")) {
        if (args.size() != 1) return reply.error(arity_error("sentinel|masters"));
        reply.array(services_.size());
        for (const auto &entry : services_) reply.bulk(entry.first);
        return;
    }
    if (is_named(sub, "testset-primary")) {
        if (args.size() != 4) return reply.error(arity_error("sentinel|testset-primary"));
        const auto port = parse_port(args[3]);
        if (args[2].empty() || !port) return reply.error("ERR Invalid address for the primary");
        services_[std::string(args[1])].primary = {std::string(args[2]), *port};
        return reply.status("OK");
    }
    if (is_named(sub, "testset-replicas")) {
        if (args.size() < 2) return reply.error(arity_error("sentinel|testset-replicas"));
        std::vector<ReplicaInfo> replicas;
        for (const std::string_view text : args.subspan(2)) {
            auto replica = parse_replica(text);
            if (!replica) {
                return reply.error("ERR Invalid replica '" + std::string(text.substr(0, quoted_word)) +
                                   "': host:port[:flags] expected");
            }
            replicas.push_back(std::move(*replica));
        }
        services_[std::string(args[1])].replicas = std::move(replicas);
        return reply.status("OK");
    }
    if (is_named(sub, "testforget")) {
        if (args.size() != 2) return reply.error(arity_error("sentinel|testforget"));
        const auto found = services_.find(args[1]);
        if (found == services_.end()) return reply.error(no_such_master);
        services_.erase(found);
        return reply.status("OK");
    }
    reply.error("ERR Unknown sentinel subcommand '" + std::string(sub.substr(0, quoted_word)) + "'");
}

void SentinelMode::replicas_reply(const Service &service, int protocol, std::string &out) const {
    Writer reply(out, protocol);
    reply.array(service.replicas.size());
    for (const ReplicaInfo &replica : service.replicas) {
        const std::string port = std::to_string(replica.address.port);
        reply.map(11);
        reply.field("name", replica.address.host + ":" + port);
        reply.field("ip", replica.address.host);
        reply.field("port", port);
        reply.field("runid", "");
        reply.field("flags", replica.flags);
        reply.field("master-link-down-time", "0");
        reply.field("master-link-status", replica.master_link_status);
        reply.field("master-host", service.primary.host);
        reply.field("master-port", std::to_string(service.primary.port));
        reply.field("slave-priority", "100");
        reply.field("slave-repl-offset", "0");
    }
}

}  // namespace talmoro::testing
