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
// FLUSHALL empties them all), CLIENT SETNAME GETNAME ID TRACKING, TESTRESP3,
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
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace talmoro::testing {

class ClusterMode;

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

private:
    class Loop;
    std::unique_ptr<Loop> loop_;
    std::uint16_t port_ = 0;
    std::string unix_socket_;
    std::string error_;
};

}  // namespace talmoro::testing
