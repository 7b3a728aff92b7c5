// A small in-memory server of the protocol, for integration tests, the demo
// and the benchmarks. It parses requests on its own (independently of the
// library's reader and formatter, so that the two sides check each other)
// and keeps strings, lists, hashes and sets in memory.
//
//   talmoro::testing::MemoryServer server;   // 127.0.0.1, a free port
//   ASSERT_TRUE(server.ok()) << server.error();
//   connect to 127.0.0.1:server.port() ...
//
// Given a path as well, it also listens on a Unix-domain socket there
// (replacing a stale socket file, removed again on stop()); both serve the
// same data.
//
// One thread serves every client with poll() over non-blocking sockets.
// Commands: PING ECHO SET GET DEL EXISTS INCR INCRBY DECR APPEND STRLEN
// LPUSH RPUSH LRANGE LLEN HSET HGET HMGET HGETALL HDEL SADD SREM SMEMBERS
// SISMEMBER DBSIZE KEYS FLUSHALL QUIT, CONFIG GET (appendonly databases
// maxmemory save timeout, fixed), AUTH, HELLO, SELECT (16 databases;
// FLUSHALL empties them all), CLIENT SETNAME GETNAME ID TRACKING KILL,
// ROLE, REPLICAOF (SLAVEOF), DEBUG LOADING, TESTRESP3,
// and SUBSCRIBE UNSUBSCRIBE PSUBSCRIBE PUNSUBSCRIBE PUBLISH and their shard
// forms across its clients (memory_server_pubsub.h; channels are not per
// database), names in any case. Requests are multi-bulk arrays or inline
// lines (words separated by spaces). Hash fields and set members come back
// in the order they were first added.
//
// Given a MemoryServerAccess with a password, a connection must AUTH (or
// HELLO with a right AUTH) before anything but AUTH, HELLO and QUIT is
// served (-NOAUTH otherwise).
//
// Protocols: every connection starts in protocol 2; HELLO [2|3] [AUTH user
// password] [SETNAME name] switches it (no version: stays) and answers a
// map (a flat array in protocol 2) of server, version, proto, id, mode,
// role and modules. In protocol 3 a nil is _, HGETALL and CONFIG GET answer
// maps, SMEMBERS a set, and publish/subscribe frames are pushes, a
// subscribed connection running any command. Protocol 2's bytes are those
// of a server without HELLO.
//
// Client tracking (protocol 3 only; HELLO 2 ends it): after CLIENT TRACKING
// ON, each key a connection reads (GET STRLEN EXISTS LRANGE LLEN HGET HMGET
// HGETALL SMEMBERS SISMEMBER, MGET in cluster mode) is remembered for it; the
// first change of that key by any connection then sends it
// >2 "invalidate" [key] and forgets the key, FLUSHALL >2 "invalidate" _ to
// every tracking connection. Keys are remembered by name alone, whatever the
// database. A connection's own invalidations follow its reply; another's go
// out as soon as the change is made. OFF forgets its keys.
//
// TESTRESP3 <kind> answers one sample of a protocol-3 type (refused in
// protocol 2; bulk strings quoted, CR LF left out):
//   double     ,3.14                     inf / -inf / nan   ,inf ,-inf ,nan
//   true       #t                        false              #f
//   null       _                         bignum  (3492890328409238509324850943850943825024385
//   verbatim   =15 txt:Some string       bloberror          !21 SYNTAX invalid syntax
//   map        %2 "first" :1 "second" :2
//   set        ~3 "apple" "banana" "cherry"
//   attribute  |1 "ttl" :3600, then the reply "value"
//   push       >2 "test" "hello", then the reply +OK
//   nested     *3 [ %1 {"keys": ~2 "a" "b"}, *2 [,-1.5 _], %2 {#t: (-12345678901234567890,
//              "text": =9 txt:inner} ]
//
// Replication roles (no data is copied: a server keeps what it holds):
//   ROLE                       a primary: *3 $6 master :0 *<n> [*3 $host
//                              $port $1 0 ...], its replicas being the servers
//                              of this process that named it in REPLICAOF; a
//                              replica: *5 $5 slave $host :port $9 connected :0
//   REPLICAOF <host> <port>    +OK: a replica of that address from now on
//   REPLICAOF NO ONE           +OK: a primary again (SLAVEOF: the same)
// On a replica the writers (SET DEL INCR INCRBY DECR APPEND LPUSH RPUSH HSET
// HDEL SADD SREM FLUSHALL, and MSET in cluster mode) answer
// "-READONLY You can't write against a read only replica."; reads are
// served. HELLO names the role (master or replica).
//
// Test-only: DEBUG LOADING 1 makes the server answer
// "-LOADING Tovra is loading the dataset in memory" to every command but
// the connection's own (PING ROLE QUIT DEBUG AUTH HELLO SELECT CLIENT), as
// a server does while it loads; DEBUG LOADING 0 ends that.
//
// CLIENT KILL ID <id> [SKIPME yes|no] and CLIENT KILL TYPE normal
// [SKIPME yes|no] (filters combine; SKIPME yes by default) close the
// matching connections and answer :<count>; the caller's own closes after
// that reply. Every connection is of TYPE normal (master, replica and slave
// match none; pubsub is not told apart and is refused).
//
// With a SentinelMode the server is a sentinel instead
// (memory_server_sentinel.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "memory_server_cluster.h"  // NodeAddress

namespace talmoro::testing {

class ClusterMode;
class SentinelMode;

// Who may use a server. With no password, the default user needs none and
// every connection starts authenticated, as without access settings at all
// ("AUTH default <anything>" is then +OK, "AUTH <password>" an error).
struct MemoryServerAccess {
    std::string password;  // the default user's ("AUTH password", "AUTH default password")
    // Further users and their passwords ("AUTH name password"); a user
    // named "default" here is never consulted: the password above is that.
    std::vector<std::pair<std::string, std::string>> users;
};

class MemoryServer {
public:
    // Binds 127.0.0.1:port (0: a free port) and serves on its own thread
    // until stop() or destruction. ok() is false when the bind failed.
    explicit MemoryServer(std::uint16_t port = 0);
    // Also listens on the Unix-domain socket at unix_socket_path; with a
    // cluster mode, serves as a node of a cluster (memory_server_cluster.h).
    MemoryServer(std::uint16_t port, std::string unix_socket_path,
                 std::shared_ptr<ClusterMode> cluster = nullptr);
    MemoryServer(std::uint16_t port, std::shared_ptr<ClusterMode> cluster);
    // Any of the above with access settings (an empty path: no Unix socket;
    // a null cluster: a stand-alone server).
    MemoryServer(std::uint16_t port, MemoryServerAccess access);
    MemoryServer(std::uint16_t port, std::string unix_socket_path, std::shared_ptr<ClusterMode> cluster,
                 MemoryServerAccess access);
    // A sentinel (memory_server_sentinel.h), with its own access settings.
    MemoryServer(std::uint16_t port, std::shared_ptr<SentinelMode> sentinel, MemoryServerAccess access = {});
    ~MemoryServer();
    MemoryServer(const MemoryServer &) = delete;
    MemoryServer &operator=(const MemoryServer &) = delete;

    bool ok() const;
    std::uint16_t port() const;
    // The Unix-domain socket's path; empty when there is none.
    const std::string &unix_socket() const;
    // Why the server could not start ("bind: Address already in use"), or
    // empty when ok().
    const std::string &error() const;
    void stop();  // closes the listener and every client, joins the thread

    // The calls below may come from any thread while the server runs (after
    // stop() they do nothing and report nothing).

    // The role, as REPLICAOF sets it: a replica of `primary`, or a primary.
    void make_replica_of(NodeAddress primary);
    void make_primary();
    std::optional<NodeAddress> primary_of() const;  // nullopt on a primary
    // DEBUG LOADING 1 or 0.
    void set_loading(bool loading);

    // Closes every client connection (those still waiting to be accepted
    // too) and returns how many it closed, once their sockets are closed.
    // Calls made at once may share one round and its count.
    std::size_t kill_clients();
    // The client connections the server holds now. A client's close is
    // seen on the server's next turn, so a leak check waits for the count
    // with await_client_count(): true once it is `count`, false when it is
    // still another after `patience`.
    std::size_t client_count() const;
    bool await_client_count(std::size_t count,
                            std::chrono::milliseconds patience = std::chrono::seconds(10)) const;

private:
    class Loop;
    void start(std::uint16_t port, std::string unix_socket_path, std::shared_ptr<ClusterMode> cluster,
               std::shared_ptr<SentinelMode> sentinel, MemoryServerAccess access);

    std::unique_ptr<Loop> loop_;
    std::uint16_t port_ = 0;
    std::string unix_socket_;
    std::string error_;
};

}  // namespace talmoro::testing
