// tovra-memory-server [--port N] [--unixsocket PATH] [--cluster LAYOUT]
// [--replicaof HOST:PORT] [--requirepass PASSWORD] [--user NAME PASSWORD]...
// [--sentinel [--sentinel-service NAME HOST:PORT]... [--sentinel-replica NAME
// HOST:PORT[:FLAGS]]...] [TLS options] | --help: serves the in-memory server
// on 127.0.0.1:N (6379 by default, 0 for a free port), and on a Unix-domain
// socket at PATH when given, until SIGINT or SIGTERM. With a layout
// ("0-8191@127.0.0.1:7000,8192-16383@127.0.0.1:7001", every node's slots) it
// is the cluster node at 127.0.0.1:N; with --replicaof a replica; with
// --sentinel a sentinel naming the services given. With a password or
// users, clients must AUTH first, on every port. --help lists every option.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "memory_server.h"
#ifdef TOVRA_MEMORY_SERVER_TLS
#  include "memory_server_tls.h"
#endif
#include "memory_server_cluster.h"
#include "memory_server_sentinel.h"

namespace {

constexpr std::uint16_t default_port = 6379;

#ifdef TOVRA_MEMORY_SERVER_TLS
#  define TOVRA_TLS_USAGE " [--tls-port N --tls-cert FILE --tls-key FILE [--tls-ca FILE]]"
#  define TOVRA_TLS_HELP                                                                   \
    "  --tls-port N            also serve TLS on 127.0.0.1:N, relayed to the plain port\n" \
    "  --tls-cert FILE         the server's PEM certificate (with --tls-port)\n"           \
    "  --tls-key FILE          its PEM key (with --tls-port)\n"                            \
    "  --tls-ca FILE           require client certificates signed by this PEM authority\n"
#else
#  define TOVRA_TLS_USAGE ""
#  define TOVRA_TLS_HELP "  (built without TLS: no --tls-* options)\n"
#endif

constexpr const char usage[] =
    "usage: tovra-memory-server [--port N] [--unixsocket PATH] [--cluster LAYOUT]"
    " [--replicaof HOST:PORT] [--requirepass PASSWORD] [--user NAME PASSWORD]..."
    " [--sentinel [--sentinel-service NAME HOST:PORT]... [--sentinel-replica NAME "
    "HOST:PORT[:FLAGS]]...]" TOVRA_TLS_USAGE "\n";

constexpr const char help[] =
    "  --port N                serve on 127.0.0.1:N (default 6379; 0 picks a free port,\n"
    "                          printed at start)\n"
    "  --unixsocket PATH       also serve the same data on a Unix-domain socket at PATH\n"
    "  --cluster LAYOUT        serve as a cluster node; LAYOUT gives every node's slots,\n"
    "                          e.g. 0-8191@127.0.0.1:7000,8192-16383@127.0.0.1:7001\n"
    "  --replicaof HOST:PORT   start as a replica of HOST:PORT (REPLICAOF: writes refused,\n"
    "                          no data copied)\n"
    "  --requirepass PASSWORD  clients must first AUTH PASSWORD (the default user's)\n"
    "  --user NAME PASSWORD    a further user, for AUTH NAME PASSWORD (repeatable)\n"
    "  --sentinel              serve as a sentinel (no data; SENTINEL get-master-addr-by-name,\n"
    "                          replicas, TESTSET-PRIMARY, TESTSET-REPLICAS, TESTFORGET, ROLE)\n"
    "  --sentinel-service NAME HOST:PORT\n"
    "                          the sentinel names HOST:PORT as service NAME's primary\n"
    "                          (repeatable, once per name)\n"
    "  --sentinel-replica NAME HOST:PORT[:FLAGS]\n"
    "                          and lists this replica of NAME (flags: slave when left\n"
    "                          out, e.g. slave,s_down; repeatable)\n" TOVRA_TLS_HELP
    "  --help                  print this and exit\n"
    "Each option at most once (--user once per name, not default), values not\n"
    "empty; --sentinel goes with neither --cluster nor --replicaof nor\n"
    "--unixsocket. Loopback only; stops on SIGINT or SIGTERM.\n"
    "Commands: PING ECHO SET GET DEL EXISTS INCR INCRBY DECR APPEND STRLEN LPUSH RPUSH\n"
    "LRANGE LLEN HSET HGET HMGET HGETALL HDEL SADD SREM SMEMBERS SISMEMBER DBSIZE KEYS\n"
    "FLUSHALL QUIT CONFIG GET, AUTH, SELECT (16 databases), HELLO 2|3 (protocol 3:\n"
    "maps, sets, pushes), CLIENT SETNAME GETNAME ID and TRACKING ON|OFF (invalidation\n"
    "pushes, protocol 3) and KILL ID|TYPE, TESTRESP3 <kind> (a sample of each\n"
    "protocol-3 type), publish/subscribe (classic, pattern and sharded), ROLE,\n"
    "REPLICAOF HOST PORT | NO ONE and DEBUG LOADING 0|1.\n";

#ifdef _WIN32
// Windows has no sigwait: the handler (run on a thread of its own) raises a
// flag that main polls.
std::atomic<bool> stop_requested{false};
extern "C" void request_stop(int) { stop_requested = true; }
#endif

std::optional<std::uint16_t> parse_port(std::string_view text) {
    std::uint16_t port = 0;
    const char *end = text.data() + text.size();
    const auto [stop, ec] = std::from_chars(text.data(), end, port);
    if (ec != std::errc() || stop != end) return std::nullopt;
    return port;
}

struct Arguments {
    std::uint16_t port = default_port;
    std::string unix_socket;
#ifdef TOVRA_MEMORY_SERVER_TLS
    talmoro::testing::TlsArguments tls;
#endif
    std::optional<std::vector<talmoro::testing::NodeLayout>> cluster;
    std::optional<talmoro::testing::NodeAddress> replica_of;
    talmoro::testing::MemoryServerAccess access;
    bool sentinel = false;
    // Each service's primary and replicas, in the order given.
    std::vector<std::pair<std::string, talmoro::testing::NodeAddress>> services;
    std::vector<std::pair<std::string, talmoro::testing::ReplicaInfo>> replicas;
};

// A service named once, not empty.
bool take_service(Arguments &arguments, std::string_view name, std::string_view address) {
    const auto primary = talmoro::testing::parse_address(address);
    if (name.empty() || !primary) return false;
    const auto same_name = [name](const auto &service) { return service.first == name; };
    if (std::ranges::any_of(arguments.services, same_name)) return false;
    arguments.services.emplace_back(name, *primary);
    return true;
}

bool take_replica(Arguments &arguments, std::string_view name, std::string_view text) {
    const auto replica = talmoro::testing::parse_replica(text);
    if (name.empty() || !replica) return false;
    arguments.replicas.emplace_back(name, *replica);
    return true;
}

// The sentinel's options go together, and its replicas with a service.
bool consistent(const Arguments &arguments) {
    if (!arguments.sentinel) return arguments.services.empty() && arguments.replicas.empty();
    if (arguments.cluster || arguments.replica_of || !arguments.unix_socket.empty()) return false;
    return std::ranges::all_of(arguments.replicas, [&](const auto &replica) {
        return std::ranges::any_of(arguments.services,
                                   [&](const auto &service) { return service.first == replica.first; });
    });
}

// A further user; "default" is --requirepass's, and a name comes once.
bool take_user(talmoro::testing::MemoryServerAccess &access, std::string_view name,
               std::string_view password) {
    if (name.empty() || password.empty() || name == "default") return false;
    const auto same_name = [name](const auto &user) { return user.first == name; };
    if (std::ranges::any_of(access.users, same_name)) return false;
    access.users.emplace_back(name, password);
    return true;
}

// Each option at most once (--user once per name), each with its values.
std::optional<Arguments> parse_arguments(int argc, char **argv) {
    Arguments arguments;
    bool port_seen = false;
    for (int i = 1; i < argc;) {
        const std::string_view option = argv[i];
        if (option == "--sentinel" && !arguments.sentinel) {
            arguments.sentinel = true;
            ++i;
            continue;
        }
        const bool two_values =
            option == "--user" || option == "--sentinel-service" || option == "--sentinel-replica";
        const int count = two_values ? 2 : 1;
        if (argc - i <= count) return std::nullopt;
        const char *value = argv[i + 1];
        const char *second = count == 2 ? argv[i + 2] : nullptr;
        i += 1 + count;
        if (option == "--port" && !port_seen) {
            const auto port = parse_port(value);
            if (!port) return std::nullopt;
            arguments.port = *port;
            port_seen = true;
        } else if (option == "--unixsocket" && arguments.unix_socket.empty() && *value != '\0') {
            arguments.unix_socket = value;
        } else if (option == "--cluster" && !arguments.cluster) {
            arguments.cluster = talmoro::testing::parse_layout(value);
            if (!arguments.cluster) return std::nullopt;
        } else if (option == "--requirepass" && arguments.access.password.empty() && *value != '\0') {
            arguments.access.password = value;
        } else if (option == "--replicaof" && !arguments.replica_of) {
            arguments.replica_of = talmoro::testing::parse_address(value);
            if (!arguments.replica_of) return std::nullopt;
        } else if (option == "--sentinel-service" && take_service(arguments, value, second)) {
        } else if (option == "--sentinel-replica" && take_replica(arguments, value, second)) {
        } else if (option == "--user" && take_user(arguments.access, value, second)) {
#ifdef TOVRA_MEMORY_SERVER_TLS
        } else if (arguments.tls.take(option, value)) {
#endif
        } else {
            return std::nullopt;
        }
    }
#ifdef TOVRA_MEMORY_SERVER_TLS
    if (!arguments.tls.complete()) return std::nullopt;
#endif
    if (!consistent(arguments)) return std::nullopt;
    return arguments;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 2 && std::string_view(argv[1]) == "--help") {
        std::fputs(usage, stdout);
        std::fputs(help, stdout);
        return 0;
    }
    const auto arguments = parse_arguments(argc, argv);
    if (!arguments) {
        std::fputs(usage, stderr);
        std::fputs("(tovra-memory-server --help lists what each option does)\n", stderr);
        return 2;
    }

#ifdef _WIN32
    signal(SIGINT, request_stop);
    signal(SIGTERM, request_stop);
#else
    // Blocked before the serving thread starts, so that it inherits the mask
    // and the signals reach only the sigwait below.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
#endif

    const auto cluster = arguments->cluster ? std::make_shared<talmoro::testing::ClusterMode>() : nullptr;
    const auto sentinel = arguments->sentinel ? std::make_shared<talmoro::testing::SentinelMode>() : nullptr;
    if (sentinel) {
        for (const auto &[name, primary] : arguments->services) sentinel->set_primary(name, primary);
        for (const auto &[name, address] : arguments->services) {
            std::vector<talmoro::testing::ReplicaInfo> replicas;
            for (const auto &[of, replica] : arguments->replicas)
                if (of == name) replicas.push_back(replica);
            sentinel->set_replicas(name, std::move(replicas));
        }
    }
    auto server = sentinel ? std::make_unique<talmoro::testing::MemoryServer>(arguments->port, sentinel,
                                                                              arguments->access)
                           : std::make_unique<talmoro::testing::MemoryServer>(
                                 arguments->port, arguments->unix_socket, cluster, arguments->access);
    if (!server->ok()) {
        std::fprintf(stderr, "tovra-memory-server: cannot listen on 127.0.0.1:%u%s%s: %s\n",
                     static_cast<unsigned>(arguments->port), arguments->unix_socket.empty() ? "" : " and ",
                     arguments->unix_socket.c_str(), server->error().c_str());
        return 1;
    }
    if (cluster) cluster->configure({"127.0.0.1", server->port()}, *arguments->cluster);
    if (arguments->replica_of) server->make_replica_of(*arguments->replica_of);
    std::printf("listening on 127.0.0.1:%u\n", static_cast<unsigned>(server->port()));
    if (!server->unix_socket().empty()) std::printf("listening on %s\n", server->unix_socket().c_str());
#ifdef TOVRA_MEMORY_SERVER_TLS
    const auto tls = arguments->tls.start(server->port());
    if (tls && !tls->ok()) {
        std::fprintf(stderr, "tovra-memory-server: cannot serve TLS: %s\n", tls->error().c_str());
        return 1;
    }
    if (tls) std::printf("listening with TLS on 127.0.0.1:%u\n", static_cast<unsigned>(tls->port()));
#endif
    std::fflush(stdout);

#ifdef _WIN32
    while (!stop_requested) std::this_thread::sleep_for(std::chrono::milliseconds(100));
#else
    int received = 0;
    sigwait(&stop_signals, &received);
#endif
    server->stop();
    return 0;
}
