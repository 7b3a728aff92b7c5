// The sentinel mode of the in-memory server: given to a MemoryServer, it
// makes the server a sentinel that tells clients where each service's
// primary and replicas are, and serves no data.
//
//   SENTINEL get-master-addr-by-name <service>
//       *2 $<host> $<port> for a known service, *-1 for an unknown one
//   SENTINEL replicas <service>   (and the old name SENTINEL slaves)
//       an array with a map per replica (a flat array in protocol 2) of
//       name (host:port), ip, port, runid, flags (slave, slave,s_down,
//       slave,disconnected ...), master-link-down-time, master-link-status
//       (ok/err), master-host, master-port, slave-priority and
//       slave-repl-offset; an unknown service: -ERR No such master with
//       that name
//   SENTINEL masters              the names of the services, sorted (a
//       simplification: a real sentinel answers a map per service)
//   ROLE                          *2 $8 sentinel *<n> [the service names]
// The server itself answers PING, AUTH (the sentinel's own password, from
// its MemoryServerAccess), HELLO (mode "sentinel"), CLIENT (SETNAME GETNAME
// ID KILL) and QUIT; anything else is "-ERR unknown command '<name>'", as a
// sentinel knows no data commands.
//
// Test-only, to move a service while clients watch:
//   SENTINEL TESTSET-PRIMARY <service> <host> <port>
//       the service's primary is now there (a new service is added)
//   SENTINEL TESTSET-REPLICAS <service> [<host:port[:flags]> ...]
//       replaces the service's replicas (flags: slave when left out; a
//       replica flagged s_down, o_down or disconnected has link status err)
//   SENTINEL TESTFORGET <service>
//       the service is unknown from now on
// and the same as C++ calls below, callable from any thread while the
// server runs.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "memory_server_cluster.h"  // NodeAddress

namespace talmoro::testing {

// A replica as a sentinel reports it.
struct ReplicaInfo {
    NodeAddress address;
    std::string flags = "slave";
    std::string master_link_status = "ok";
    bool operator==(const ReplicaInfo &) const = default;
};

// "host:port" or "host:port:flags" (a host without colons, a port 1-65535)
// into a replica whose link status follows its flags; nullopt when malformed.
std::optional<ReplicaInfo> parse_replica(std::string_view text);
// "host:port" into an address; nullopt when malformed.
std::optional<NodeAddress> parse_address(std::string_view text);

class SentinelMode {
public:
    // Each is thread-safe, and seen by the next request any client sends.
    void set_primary(const std::string &service, NodeAddress primary);
    void set_replicas(const std::string &service, std::vector<ReplicaInfo> replicas);
    void forget(const std::string &service);
    // The primary named for a service, if it is known.
    std::optional<NodeAddress> primary(const std::string &service);

    // Answers SENTINEL and ROLE (the reply appended to `out`, in `protocol`
    // 2 or 3); false when the server is to answer the request itself.
    bool serve(std::span<const std::string_view> request, int protocol, std::string &out);

private:
    struct Service {
        NodeAddress primary;
        std::vector<ReplicaInfo> replicas;
    };
    using Args = std::span<const std::string_view>;

    void serve_sentinel(Args args, int protocol, std::string &out);
    void replicas_reply(const Service &service, int protocol, std::string &out) const;

    std::mutex mutex_;  // the C++ calls come from other threads than serve()
    std::map<std::string, Service, std::less<>> services_;
};

}  // namespace talmoro::testing
