// What a cluster context keeps behind its public record, and the pieces
// the cluster sources share: the node table, the slot map, the key
// positions of commands, the queue of pipelined commands.
#pragma once

#include <talmoro/cluster.h>
#include <talmoro/mox.h>
#include <talmoro/talmoro.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "text_slice.h"

namespace talmoro::detail {

[[nodiscard]] std::uint16_t crc16_xmodem(std::string_view bytes) noexcept;
[[nodiscard]] std::uint32_t key_slot(std::string_view key) noexcept;

using NodeIndex = std::uint16_t;
constexpr NodeIndex no_node = 0xFFFF;
constexpr int no_slot = -1;

struct ClusterNode {
    mox host;
    int port;
    tovraContext *context;  // null until first used, and again after an error
    // The node's encoded requests, each encoded here once and kept until its
    // reply is in (a redirect sends it again); a batch goes to the
    // connection in one piece.
    mox requests;
    std::size_t written;    // bytes of `requests` handed to the connection already
    std::size_t kept_from;  // while the queue is compacted: the first byte still needed
    // Reads from replicas: the node's replicas in the last map (at
    // replicas_first of the state's replica_links), the one whose turn is
    // next, the primary it replicates (no_node for none), and the tick
    // (milliseconds) until which a replica that failed is passed over.
    std::uint32_t replicas_first;
    std::uint16_t replica_count;
    std::uint16_t next_replica;
    NodeIndex replica_of;
    std::uint64_t resting_until;  // 0: not resting
};

// A primary and one of its replicas, as the map lists them.
struct ReplicaLink {
    NodeIndex primary;
    NodeIndex replica;
};

// Where a command's keys are, as the server's COMMAND reply gives them.
struct CommandKeys {
    mox name;       // lower case
    int arity;      // n: exactly n arguments, -n: at least n (the name counted)
    int first_key;  // 0: no keys
    int last_key;   // negative: counted from the end
    int step;
    bool movable;    // the positions depend on the arguments: ask COMMAND GETKEYS
    bool read_only;  // flagged readonly and not write: a replica may serve it
};

// A command's arguments as views, the name first.
struct Arguments {
    int count;
    const char *const *values;
    const std::size_t *lengths;

    std::string_view at(int i) const noexcept { return {values[i], lengths[i]}; }
};

// A command's failure, kept until its reply's turn.
struct Failure {
    int err;
    char errmsg[128];
};
constexpr std::int32_t no_failure = -1;
constexpr std::int32_t failed_without_record = -2;  // no memory to keep the error: out of memory
// Not failed: a read whose replica's connection failed, run on the primary
// at its turn. Counted as failed, so that nothing waits for its reply.
constexpr std::int32_t replica_lost = -3;

// The slot map as runs of slots with one owner each, for a lookup that stays
// in one cache line: the table of 16384 owners misses the cache for nearly
// every command of a pipeline.
constexpr std::size_t max_runs = 16;
struct SlotRuns {
    std::uint16_t first[max_runs + 1];  // of each run, ascending from 0, then 16384
    NodeIndex node[max_runs];
    std::size_t count;  // 0: more runs than fit, or not made yet; look in the table
};

struct PendingCommand {
    std::size_t offset;  // of its encoded request in its node's `requests`
    std::size_t length;
    tovraReply *reply;     // taken ahead of its turn, while another command was redirected
    std::int32_t slot;     // no_slot for a command without keys
    std::int32_t failure;  // no_failure, or its record in `failures`
    NodeIndex node;        // where its bytes are, and the connection its reply comes on
    bool on_replica;       // `node` is a replica of the slot's primary, which takes over if it fails
};

}  // namespace talmoro::detail

struct tovraClusterState {
    tovraClusterOptions options;  // its `node` unused: see below
    // How every node connection is made: the options' node record with its
    // strings copied (into node_strings) and its TLS configuration retained;
    // the endpoint and time-outs filled in per connection.
    tovraOptions node;
    char *node_strings;
    talmoro::detail::ClusterNode *nodes;
    std::size_t node_count;
    std::size_t node_capacity;
    talmoro::detail::NodeIndex owner[TOVRA_CLUSTER_SLOTS];
    talmoro::detail::SlotRuns runs;  // made from `owner` with every map learned
    // With reads from replicas: every primary's replicas in the last map,
    // grouped by primary (each node's replicas_first and replica_count).
    talmoro::detail::ReplicaLink *replica_links;
    std::size_t replica_link_count;
    bool has_map;
    bool refresh_due;  // a MOVED said the map changed: learn it before the next command

    // Map and key-position requests go over a connection of their own, so
    // that they never interleave with a node's pipelined replies.
    tovraContext *control;
    talmoro::detail::NodeIndex control_node;

    talmoro::detail::CommandKeys *commands;  // sorted by name
    std::size_t command_count;

    talmoro::detail::PendingCommand *queue;  // [head, tail) waits for its reply
    std::size_t head;
    std::size_t tail;
    std::size_t unsent;  // [unsent, tail) is not yet handed to a connection
    std::size_t queue_capacity;
    talmoro::detail::Failure *failures;
    std::size_t failure_count;
    std::size_t failure_capacity;
    // The last command looked up (null: not listed), by its name as the
    // caller spelled it, for pipelines of one kind of command.
    const talmoro::detail::CommandKeys *last_command;
    // The command slot_of_command looked up last, whatever its name's
    // length (null: not listed), for what its flags allow.
    const talmoro::detail::CommandKeys *routed_command;
    char last_name[16];
    std::size_t last_name_length;  // 0: nothing looked up yet

    // A request of the format form, encoded before its node is known, and
    // views of its arguments; reused from command to command.
    mox formatted;
    const char **scratch_values;
    std::size_t *scratch_lengths;
    std::size_t scratch_capacity;
};

namespace talmoro::detail {

// Records an error in the cluster context; the message is cut to 127 characters.
TALMORO_PRINTF(3, 4)
void set_cluster_error(tovraClusterContext *cc, int type, const char *format, ...) noexcept;
// Copies a context's error into the cluster context.
void copy_context_error(tovraClusterContext *cc, const tovraContext *c) noexcept;

// A node connection's error as the cluster reports it: the node first
// ("127.0.0.1:7001: Connection refused", "[::1]:7001: ..."), cut to fit
// `size` bytes.
void node_error_text(char *out, std::size_t size, const ClusterNode &node, const char *message) noexcept;

// ---- How node connections are made (node_options.cpp)

// Keeps the options given to tovraClusterConnect: their node record
// checked and copied, its time-outs taking the place of the cluster's own.
// False with the refusal (or "Out of memory") recorded in cc.
[[nodiscard]] bool keep_options(tovraClusterContext *cc, const tovraClusterOptions *options) noexcept;
// A blocking connection to host:port, set up as the node record says.
[[nodiscard]] tovraContext *connect_node(const tovraClusterState *state, const char *host, int port) noexcept;
void release_node_options(tovraClusterState *state) noexcept;

// ---- Nodes (nodes.cpp)

// "host:port" or "[v6]:port" into its parts; false when malformed.
[[nodiscard]] bool parse_endpoint(std::string_view text, std::string_view &host, int &port) noexcept;
// The node of this address, added when new; no_node when out of memory
// (recorded) or the table is full.
[[nodiscard]] NodeIndex find_or_add_node(tovraClusterContext *cc, std::string_view host, int port) noexcept;
// A blocking connection to a new context at the node, with the options'
// time-outs; null with the error recorded in cc.
[[nodiscard]] tovraContext *connect_to(tovraClusterContext *cc, NodeIndex node) noexcept;
// The node's connection, made when there is none (followed by READONLY
// when reads go to replicas); null with the error recorded.
[[nodiscard]] tovraContext *connection_of(tovraClusterContext *cc, NodeIndex node) noexcept;
void drop_connection(tovraClusterState *state, NodeIndex node) noexcept;

// ---- Reads from replicas (nodes.cpp)

// A replica that failed is passed over this long before it is tried again.
constexpr std::uint64_t replica_rest_milliseconds = 1000;
// Passes the replica over for a while.
void rest_replica(tovraClusterState *state, NodeIndex node) noexcept;
// The replica of `primary` whose turn it is, among those not resting;
// no_node when it has none.
[[nodiscard]] NodeIndex replica_for(tovraClusterState *state, NodeIndex primary) noexcept;
// Sends one request over the control connection (made to the first node
// other than `avoid` that accepts) and returns its reply; null with the
// error recorded.
[[nodiscard]] tovraReply *control_request(tovraClusterContext *cc, NodeIndex avoid, int argc,
                                          const char *const *argv, const std::size_t *lengths) noexcept;
void release_nodes(tovraClusterState *state) noexcept;

// ---- The slot map (slot_map.cpp)

// Learns the map with CLUSTER SLOTS from the first node other than `avoid`
// that answers. On failure the old map stays and the error is recorded.
[[nodiscard]] bool refresh_slot_map(tovraClusterContext *cc, NodeIndex avoid) noexcept;
// One slot given to another node (a MOVED said so): the runs wait for the
// next map.
void set_owner(tovraClusterState *state, int slot, NodeIndex node) noexcept;
void release_replica_links(tovraClusterState *state) noexcept;

// The node serving a slot, or no_node.
inline NodeIndex owner_of(const tovraClusterState *state, int slot) noexcept {
    const SlotRuns &runs = state->runs;
    if (runs.count == 0) return state->owner[slot];
    std::size_t run = 1;
    while (runs.first[run] <= slot) ++run;
    return runs.node[run - 1];
}

// ---- Key positions (command_keys.cpp)

// Learns the key positions of every command from COMMAND. Entries it
// cannot read are skipped: their commands then go to any node and follow
// its redirect.
[[nodiscard]] bool learn_commands(tovraClusterContext *cc) noexcept;
void release_commands(tovraClusterState *state) noexcept;

enum class SlotOutcome { single, none, cross_slot, failed };

struct KeySlot {
    SlotOutcome outcome;
    int slot;
};
// The one slot of a command's keys.
[[nodiscard]] KeySlot slot_of_command(tovraClusterContext *cc, const Arguments &args) noexcept;

}  // namespace talmoro::detail
