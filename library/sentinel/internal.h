// What the blocking and the asynchronous discovery share: the settings a
// discovery runs with (copied from the caller's, kept by a context for its
// reconnects), the time budget, and the reading of the sentinels' and the
// nodes' answers.
#pragma once

#include <talmoro/sentinel.h>

#include <cstddef>
#include <cstdint>

namespace talmoro::detail {

struct SentinelEndpoint {
    const char *host;  // without brackets
    int port;
};

// One heap block: this record, the sentinels, then every string. Its
// time-outs point into it; its TLS configuration holds a reference.
struct SentinelConfig {
    std::size_t size;  // of the whole block, overwritten before it goes
    SentinelEndpoint *sentinels;
    std::size_t sentinel_count;
    const char *service;
    tovraOptions node;  // no endpoint; `nonblock` 0 for an asynchronous context
    struct timeval connect_timeout;
    struct timeval command_timeout;
    const char *user;  // the sentinels'
    const char *password;
    int role;
    std::uint32_t draws;  // random starts taken, so that each differs
};

// The settings of a discovery, the arguments checked in the order the
// header gives. Null with the refusal, or "Out of memory", recorded in `c`.
[[nodiscard]] SentinelConfig *makeSentinelConfig(tovraContext *c, const char *sentinels, const char *service,
                                                 const tovraSentinelOptions *options,
                                                 bool asynchronous) noexcept;
void releaseSentinelConfig(SentinelConfig *config) noexcept;

// The discovery's one time-out, counted from its start.
class DiscoveryBudget {
public:
    explicit DiscoveryBudget(const struct timeval *limit) noexcept;
    [[nodiscard]] bool bounded() const noexcept { return bounded_; }
    [[nodiscard]] bool expired() const noexcept;
    // When it runs out, in the milliseconds of the monotonic clock; -1 when unbounded.
    [[nodiscard]] long long deadline() const noexcept { return bounded_ ? deadline_ : -1; }
    // What is left (at least a millisecond while not expired); null when
    // unbounded. `storage` holds the value pointed to.
    [[nodiscard]] const struct timeval *left(struct timeval &storage) const noexcept;
    // The shorter of what is left and `wait` (null for none); null when both
    // are unbounded.
    [[nodiscard]] const struct timeval *shorter(const struct timeval *wait,
                                                struct timeval &storage) const noexcept;

private:
    bool bounded_;
    long long deadline_;
};

// Where a sentinel connection goes and how it is set up: the sentinels'
// authentication, the node options' TLS, `connect` and `command` for the
// waits.
[[nodiscard]] tovraOptions sentinelOptions(const SentinelConfig &config, const SentinelEndpoint &sentinel,
                                           const struct timeval *connect,
                                           const struct timeval *command) noexcept;

// The question for the sentinels of the config's role: argc 3 and argv.
struct SentinelQuestion {
    const char *argv[3];
};
[[nodiscard]] SentinelQuestion sentinelQuestion(const SentinelConfig &config) noexcept;

// The last failure of a discovery, kept as text for the final message.
struct DiscoveryFailure {
    char text[sizeof(tovraContext::errmsg)];
};

// "sentinel <host:port>: <why>" or "node <host:port>: <why>" (IPv6 in brackets).
void noteFailure(DiscoveryFailure &failure, const char *what, const char *host, int port,
                 const char *why) noexcept;

// What a sentinel's reply says; on a refusal, `failure` says why.
enum class Answer { usable, refused };

// SENTINEL get-master-addr-by-name: the address in the reply (its strings).
[[nodiscard]] Answer primaryAddress(const tovraReply &reply, const char *&host, int &port,
                                    const char *&why) noexcept;

// SENTINEL replicas: how many of the replies' entries may be used.
[[nodiscard]] Answer usableReplicaCount(const tovraReply &reply, std::uint32_t &count,
                                        const char *&why) noexcept;
// The address of the `index`th usable entry (index < the count above).
void usableReplica(const tovraReply &reply, std::uint32_t index, const char *&host, int &port) noexcept;

// Whether a reply to ROLE names the config's role; `why` says what it named.
[[nodiscard]] bool roleMatches(const tovraReply *reply, int role, char *why, std::size_t size) noexcept;

// A start among `count` (at least 1) candidates, at random.
[[nodiscard]] std::uint32_t randomStart(std::uint32_t count, SentinelConfig &config) noexcept;

// The message of a discovery that found no node, into `c`:
// TOVRA_ERR_OTHER "No sentinel could name a <role> for service '<service>': <last failure>".
void recordNoNode(tovraContext *c, const SentinelConfig &config, const DiscoveryFailure &last) noexcept;

}  // namespace talmoro::detail
