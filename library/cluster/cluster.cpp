// The public cluster functions: connecting, routing commands to the node
// of their keys, pipelines across nodes, and following redirects.
#include <talmoro/cluster.h>
#include <talmoro/mox.h>
#include <talmoro/talmoro.h>

#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <string_view>
#include <utility>

#include "alloc.h"
#include "cluster/internal.h"
#include "format.h"
#include "mox_internal.h"
#include "platform/winsock.h"

namespace talmoro::detail {
namespace {

// How long a TRYAGAIN waits before the command is sent again.
constexpr long tryagain_pause_nanoseconds = 50L * 1000 * 1000;
constexpr std::string_view asking_request = "*1\r\n$6\r\nASKING\r\n";
constexpr std::string_view cross_slot_message = "CROSSSLOT Keys in request don't hash to the same slot";

void clear_error(tovraClusterContext *cc) noexcept {
    cc->err = 0;
    cc->errmsg[0] = '\0';
}

[[nodiscard]] int out_of_memory(tovraClusterContext *cc) noexcept {
    set_cluster_error(cc, TOVRA_ERR_OOM, "Out of memory");
    return TOVRA_ERR;
}

// ---- Seeds

[[nodiscard]] bool add_seeds(tovraClusterContext *cc, const char *nodes) noexcept {
    if (nodes == nullptr || *nodes == '\0') {
        set_cluster_error(cc, TOVRA_ERR_OTHER, "Invalid node list: empty");
        return false;
    }
    std::string_view rest(nodes);
    while (true) {
        const std::size_t comma = rest.find(',');
        const std::string_view seed = slice(rest, 0, comma);
        std::string_view host;
        int port = 0;
        if (!parse_endpoint(seed, host, port)) {
            set_cluster_error(cc, TOVRA_ERR_OTHER, "Invalid node list: '%.*s' is not host:port",
                              static_cast<int>(seed.size()), seed.data());
            return false;
        }
        if (find_or_add_node(cc, host, port) == no_node) return false;
        if (comma == std::string_view::npos) return true;
        rest.remove_prefix(comma + 1);
    }
}

// ---- The map

// Learns the map (and, the first time, the key positions) from a node
// other than `avoid`.
[[nodiscard]] bool learn_cluster(tovraClusterContext *cc, NodeIndex avoid) noexcept {
    if (!refresh_slot_map(cc, avoid)) return false;
    // Without key positions every command still reaches its node through
    // redirects, so a failure here is not the caller's.
    if (cc->state->command_count == 0 && !learn_commands(cc)) clear_error(cc);
    return true;
}

// The map learned anew. A stale map still routes (redirects correct it);
// none at all fails.
[[nodiscard]] bool learn_map(tovraClusterContext *cc) noexcept {
    tovraClusterState *state = cc->state;
    if (learn_cluster(cc, no_node)) return true;
    if (state->has_map) {
        // Asked once per MOVED: a pipeline appended while no node answers
        // does not try every node again for each command.
        state->refresh_due = false;
        clear_error(cc);
        return true;
    }
    char cause[sizeof cc->errmsg];
    std::memcpy(cause, cc->errmsg, sizeof cause);
    set_cluster_error(cc, cc->err, "No node of the cluster answered: %s", cause);
    return false;
}

// A map to route by, learned again when a MOVED said it changed; small
// enough to be inlined into every command's path.
[[nodiscard]] inline bool ensure_map(tovraClusterContext *cc) noexcept {
    return (cc->state->has_map && !cc->state->refresh_due) || learn_map(cc);
}

// Any node but `avoid`: the one the map came from, else the first serving
// one. Never a replica: a command without keys may write.
NodeIndex any_node(const tovraClusterState *state, NodeIndex avoid) noexcept {
    const NodeIndex control = state->control_node;
    if (control != no_node && control != avoid && state->nodes[control].replica_of == no_node) return control;
    for (const NodeIndex owner : state->owner) {
        if (owner != no_node && owner != avoid) return owner;
    }
    return state->node_count > 0 && avoid != 0 ? 0 : no_node;
}

inline NodeIndex node_for(const tovraClusterState *state, int slot, NodeIndex avoid) noexcept {
    const NodeIndex owner = slot == no_slot ? no_node : owner_of(state, slot);
    return owner == no_node ? any_node(state, avoid) : owner;
}

// ---- Preparing commands

[[nodiscard]] bool reserve_scratch(tovraClusterContext *cc, std::size_t count) noexcept {
    tovraClusterState *state = cc->state;
    if (count <= state->scratch_capacity) return true;
    auto *values =
        static_cast<const char **>(reallocate(state->scratch_values, count * sizeof(const char *)));
    if (values != nullptr) state->scratch_values = values;
    auto *lengths =
        static_cast<std::size_t *>(reallocate(state->scratch_lengths, count * sizeof(std::size_t)));
    if (lengths != nullptr) state->scratch_lengths = lengths;
    if (values == nullptr || lengths == nullptr) {
        set_cluster_error(cc, TOVRA_ERR_OOM, "Out of memory");
        return false;
    }
    state->scratch_capacity = count;
    return true;
}

// Reads a decimal count up to the CR LF at `at`.
std::size_t read_count(const char *request, std::size_t &at) noexcept {
    std::size_t value = 0;
    while (request[at] != '\r') value = value * 10 + static_cast<std::size_t>(request[at++] - '0');
    at += 2;
    return value;
}

// The arguments of a request the formatter made (so well formed) as views.
[[nodiscard]] bool split_request(tovraClusterContext *cc, const char *request, Arguments &args) noexcept {
    std::size_t at = 1;  // after the '*'
    const std::size_t count = read_count(request, at);
    if (!reserve_scratch(cc, count)) return false;
    tovraClusterState *state = cc->state;
    for (std::size_t i = 0; i < count; ++i) {
        ++at;  // the '$'
        const std::size_t length = read_count(request, at);
        state->scratch_values[i] = request + at;
        state->scratch_lengths[i] = length;
        at += length + 2;
    }
    args = {static_cast<int>(count), state->scratch_values, state->scratch_lengths};
    return true;
}

// An encoding's outcome: true, or false with its failure recorded (a
// refused format given with its refusal names its conversion). A command
// of no arguments is refused too: the server never answers it, so queued it
// would take the reply of the command after it.
[[nodiscard]] bool record_format_result(tovraClusterContext *cc, FormatResult result,
                                        const char *format = nullptr,
                                        const FormatRefusal *refusal = nullptr) noexcept {
    if (result == FormatResult::ok) return true;
    char message[sizeof cc->errmsg];
    set_cluster_error(cc, describeFormatFailure(result, format, refusal, message, sizeof message), "%s",
                      message);
    return false;
}

// The caller's vector as views, for routing before it is encoded: the
// lengths counted when not given. A vector the formatter would refuse for
// want of a value is refused here, before anything reads it.
[[nodiscard]] bool read_vector(tovraClusterContext *cc, int argc, const char **argv, const size_t *argvlen,
                               Arguments &args) noexcept {
    if (argc < 0 || (argc > 0 && argv == nullptr)) return record_format_result(cc, FormatResult::refused);
    if (argc == 0) return record_format_result(cc, FormatResult::empty);
    for (int i = 0; i < argc; ++i) {
        if (!argumentUsable(argv, argvlen, i)) return record_format_result(cc, FormatResult::refused);
    }
    if (argvlen == nullptr) {
        if (!reserve_scratch(cc, static_cast<std::size_t>(argc))) return false;
        for (int i = 0; i < argc; ++i) cc->state->scratch_lengths[i] = std::strlen(argv[i]);
        argvlen = cc->state->scratch_lengths;
    }
    args = {argc, argv, argvlen};
    return true;
}

// The slot of the arguments' keys, or no_slot; false with the error
// recorded when the keys lie in different slots or the lookup failed.
[[nodiscard]] bool route(tovraClusterContext *cc, const Arguments &args, int &slot) noexcept {
    const KeySlot keys = slot_of_command(cc, args);
    if (keys.outcome == SlotOutcome::failed) return false;
    if (keys.outcome == SlotOutcome::cross_slot) {
        set_cluster_error(cc, TOVRA_ERR_OTHER, "%s", cross_slot_message.data());
        return false;
    }
    slot = keys.outcome == SlotOutcome::single ? keys.slot : no_slot;
    return true;
}

// ---- The queue

// Cuts a request buffer back to its first `length` bytes.
void truncate_requests(mox requests, std::size_t length) noexcept {
    if (requests == nullptr) return;
    // moxrange never reallocates; a start past the end empties the string.
    if (length == 0) {
        moxrange(requests, 1, 0);
    } else {
        moxrange(requests, 0, static_cast<std::int32_t>(length) - 1);
    }
}

// A node's request buffer, made when there is none; null when out of memory.
[[nodiscard]] mox *requests_of(tovraClusterContext *cc, NodeIndex node) noexcept {
    mox &requests = cc->state->nodes[node].requests;
    if (requests == nullptr) requests = moxempty();
    if (requests != nullptr) return &requests;
    set_cluster_error(cc, TOVRA_ERR_OOM, "Out of memory");
    return nullptr;
}

const char *request_of(const tovraClusterState *state, const PendingCommand &entry) noexcept {
    return state->nodes[entry.node].requests + entry.offset;
}

// Queues the request just encoded at `offset` of the node's buffer; on
// failure the buffer is cut back to what it was.
[[nodiscard]] inline int push(tovraClusterContext *cc, NodeIndex node, std::size_t offset, int slot,
                              bool on_replica) noexcept {
    tovraClusterState *state = cc->state;
    const mox requests = state->nodes[node].requests;
    if (state->tail == state->queue_capacity) {
        const std::size_t capacity = state->queue_capacity == 0 ? 16 : state->queue_capacity * 2;
        void *grown = reallocate(state->queue, capacity * sizeof(PendingCommand));
        if (grown == nullptr) {
            truncate_requests(requests, offset);
            return out_of_memory(cc);
        }
        state->queue = static_cast<PendingCommand *>(grown);
        state->queue_capacity = capacity;
    }
    state->queue[state->tail++] =
        PendingCommand{offset, mox_len(requests) - offset, nullptr, slot, no_failure, node, on_replica};
    return TOVRA_OK;
}

// The node a command of this slot goes to. Once a map is known there is
// always one: the map names at least the node it came from.
NodeIndex target_of(const tovraClusterState *state, int slot) noexcept {
    return node_for(state, slot, no_node);
}

// The replica the command just routed to this slot goes to: one of the
// slot's primary's that is not resting, when the command's flags say it
// only reads; else no_node. Out of line, off the path of a cluster without
// replica reads.
[[gnu::noinline]] NodeIndex read_target(tovraClusterState *state, int slot) noexcept {
    const CommandKeys *keys = state->routed_command;
    if (slot == no_slot || keys == nullptr || !keys->read_only) return no_node;
    const NodeIndex owner = owner_of(state, slot);
    return owner == no_node ? no_node : replica_for(state, owner);
}

// Encodes a command onto the end of its node's buffer with encode(mox *),
// which records its own failure and leaves the buffer as it was, then
// queues it. A command that only reads goes to a replica when reads go to
// replicas.
template <class Encode>
[[nodiscard]] int queue_on_node(tovraClusterContext *cc, int slot, Encode &&encode) noexcept {
    tovraClusterState *state = cc->state;
    NodeIndex node = target_of(state, slot);
    bool on_replica = false;
    if (state->options.read_from_replicas != 0) [[unlikely]] {
        const NodeIndex replica = read_target(state, slot);
        on_replica = replica != no_node;
        if (on_replica) node = replica;
    }
    mox *requests = requests_of(cc, node);
    if (requests == nullptr) return TOVRA_ERR;
    const std::size_t offset = mox_len(*requests);
    if (!encode(requests)) return TOVRA_ERR;
    return push(cc, node, offset, slot, on_replica);
}

bool failed(const PendingCommand &entry) noexcept { return entry.failure != no_failure; }

void fail_entry(tovraClusterState *state, PendingCommand &entry, int err, const char *message) noexcept {
    if (state->failure_count == state->failure_capacity) {
        const std::size_t capacity = state->failure_capacity == 0 ? 4 : state->failure_capacity * 2;
        void *grown = reallocate(state->failures, capacity * sizeof(Failure));
        if (grown == nullptr) {
            entry.failure = failed_without_record;
            return;
        }
        state->failures = static_cast<Failure *>(grown);
        state->failure_capacity = capacity;
    }
    Failure &failure = state->failures[state->failure_count];
    failure.err = err;
    std::memcpy(failure.errmsg, message, sizeof failure.errmsg);
    entry.failure = static_cast<std::int32_t>(state->failure_count++);
}

constexpr std::size_t kept_spare = std::size_t{1024} * 1024;

// Empties a request buffer, and lets it go when it has grown large.
void empty_requests(mox &requests) noexcept {
    truncate_requests(requests, 0);
    if (requests != nullptr && moxspare(requests) > kept_spare) {
        moxfree(requests);
        requests = nullptr;
    }
}

// Drops from every node's buffer the bytes no command left in the queue
// needs (an answered command's, or one moved to another node).
void compact_requests(tovraClusterState *state) noexcept {
    for (std::size_t n = 0; n < state->node_count; ++n) {
        ClusterNode &node = state->nodes[n];
        node.kept_from = node.requests == nullptr ? 0 : moxlength(node.requests);
    }
    for (std::size_t i = state->head; i < state->tail; ++i) {
        const PendingCommand &entry = state->queue[i];
        std::size_t &kept_from = state->nodes[entry.node].kept_from;
        if (entry.offset < kept_from) kept_from = entry.offset;
    }
    for (std::size_t n = 0; n < state->node_count; ++n) {
        ClusterNode &node = state->nodes[n];
        if (node.kept_from == 0) continue;
        node.requests = moxrange(node.requests, static_cast<std::int32_t>(node.kept_from), -1);
        node.written -= node.kept_from;
    }
    for (std::size_t i = state->head; i < state->tail; ++i) {
        PendingCommand &entry = state->queue[i];
        entry.offset -= state->nodes[entry.node].kept_from;
    }
}

// Takes the pipeline's storage back to empty once every reply is taken, and
// moves what is left to the front when most of it has been taken, so that a
// pipeline that never empties does not grow without bound.
void reclaim_queue(tovraClusterState *state) noexcept {
    constexpr std::size_t compact_after = 4096;
    if (state->head == state->tail) {
        state->head = state->tail = state->unsent = 0;
        state->failure_count = 0;
        for (std::size_t n = 0; n < state->node_count; ++n) {
            empty_requests(state->nodes[n].requests);
            state->nodes[n].written = 0;
        }
        return;
    }
    if (state->head < compact_after || state->head * 2 < state->tail) return;
    compact_requests(state);
    const std::size_t left = state->tail - state->head;
    std::memmove(state->queue, state->queue + state->head, left * sizeof(PendingCommand));
    state->unsent -= state->head;
    state->tail = left;
    state->head = 0;
}

// The node's connection broke: every command on it that still awaits its
// reply gets the error, and the connection is made again on next use. A
// read it served as a replica runs on the primary instead, at its turn,
// and the replica rests.
void fail_node(tovraClusterState *state, NodeIndex node) noexcept {
    const tovraContext *c = state->nodes[node].context;
    char message[sizeof c->errmsg];
    node_error_text(message, sizeof message, state->nodes[node], c->errmsg);
    bool served_reads = state->nodes[node].replica_of != no_node;
    for (std::size_t i = state->head; i < state->unsent; ++i) {
        PendingCommand &entry = state->queue[i];
        if (entry.node != node || failed(entry) || entry.reply != nullptr) continue;
        if (entry.on_replica) {
            entry.failure = replica_lost;
            served_reads = true;
        } else {
            fail_entry(state, entry, c->err, message);
        }
    }
    if (served_reads) rest_replica(state, node);
    drop_connection(state, node);
}

// The connection for a command of this slot, made when needed. A node that
// cannot be reached has the map learned again from another node and the
// command's node looked up once more.
tovraContext *connection_for(tovraClusterContext *cc, int slot, NodeIndex &node) noexcept {
    if (node == no_node) {
        set_cluster_error(cc, TOVRA_ERR_OTHER, "No node of the cluster to send to");
        return nullptr;
    }
    if (tovraContext *c = connection_of(cc, node)) return c;
    const int err = cc->err;
    char cause[sizeof cc->errmsg];
    std::memcpy(cause, cc->errmsg, sizeof cause);
    const NodeIndex unreachable = node;
    static_cast<void>(learn_cluster(cc, unreachable));
    node = node_for(cc->state, slot, unreachable);
    if (node != unreachable && node != no_node) {
        if (tovraContext *c = connection_of(cc, node)) {
            clear_error(cc);
            return c;
        }
    }
    set_cluster_error(cc, err, "%s", cause);
    return nullptr;
}

// True when every node with requests to hand over is connected, so that
// each node's requests go to it as they lie, in one piece.
bool all_connected(const tovraClusterState *state) noexcept {
    for (std::size_t n = 0; n < state->node_count; ++n) {
        const ClusterNode &node = state->nodes[n];
        if (node.requests != nullptr && node.written < moxlength(node.requests) && node.context == nullptr)
            return false;
    }
    return true;
}

void hand_over_by_node(tovraClusterState *state) noexcept {
    state->unsent = state->tail;
    for (std::size_t n = 0; n < state->node_count; ++n) {
        ClusterNode &node = state->nodes[n];
        if (node.requests == nullptr || node.written == moxlength(node.requests)) continue;
        const std::size_t from = node.written;
        node.written = moxlength(node.requests);
        if (__tovraAppendCommand(node.context, node.requests + from, node.written - from) != TOVRA_OK)
            fail_node(state, static_cast<NodeIndex>(n));
    }
}

// Moves a command's bytes to the buffer of the node it goes to instead.
[[nodiscard]] bool move_request(tovraClusterContext *cc, PendingCommand &entry, NodeIndex node) noexcept {
    mox *target = requests_of(cc, node);
    if (target == nullptr) return false;
    const std::size_t offset = moxlength(*target);
    if (!appendEncodedCommand(target, request_of(cc->state, entry), entry.length)) {
        set_cluster_error(cc, TOVRA_ERR_OOM, "Out of memory");
        return false;
    }
    entry.offset = offset;
    entry.node = node;
    return true;
}

// The connection of the replica a read was queued for; null, the replica
// resting and the read's turn given to the primary, when it cannot be had.
tovraContext *replica_connection(tovraClusterContext *cc, PendingCommand &entry) noexcept {
    tovraClusterState *state = cc->state;
    const ClusterNode &replica = state->nodes[entry.node];
    tovraContext *c = replica.context;
    if (c == nullptr && replica.resting_until == 0) {
        c = connection_of(cc, entry.node);
        clear_error(cc);  // the primary answers instead
    }
    if (c == nullptr) {
        if (replica.resting_until == 0) rest_replica(state, entry.node);
        entry.on_replica = false;
    }
    return c;
}

// With a node to connect first, command by command in queue order: a node
// that cannot be reached has its commands looked up again once the map
// is learned anew, and each goes where it then belongs.
void hand_over_by_command(tovraClusterContext *cc) noexcept {
    tovraClusterState *state = cc->state;
    while (state->unsent < state->tail) {
        PendingCommand &entry = state->queue[state->unsent++];
        NodeIndex node = entry.node;
        tovraContext *c = entry.on_replica ? replica_connection(cc, entry) : nullptr;
        if (c == nullptr) {
            node = target_of(state, entry.slot);
            c = connection_for(cc, entry.slot, node);
        }
        if (c == nullptr || (node != entry.node && !move_request(cc, entry, node))) {
            fail_entry(state, entry, cc->err, cc->errmsg);
            clear_error(cc);
            continue;
        }
        if (__tovraAppendCommand(c, request_of(state, entry), entry.length) != TOVRA_OK)
            fail_node(state, node);
    }
    for (std::size_t n = 0; n < state->node_count; ++n) {
        ClusterNode &node = state->nodes[n];
        node.written = node.requests == nullptr ? 0 : moxlength(node.requests);
    }
}

// Writes every command not yet sent, every node written before any reply
// is read.
void send_pending(tovraClusterContext *cc) noexcept {
    tovraClusterState *state = cc->state;
    if (all_connected(state)) {
        hand_over_by_node(state);
    } else {
        hand_over_by_command(cc);
    }
    for (std::size_t n = 0; n < state->node_count; ++n) {
        tovraContext *c = state->nodes[n].context;
        int done = (c == nullptr || moxlength(c->outbuf) == 0) ? 1 : 0;
        while (done == 0) {
            if (tovraBufferWrite(c, &done) != TOVRA_OK) {
                fail_node(state, static_cast<NodeIndex>(n));
                break;
            }
        }
    }
}

// The entry's reply, read from its node when not taken already; null with
// the error recorded, or without one when the entry's replica was lost.
tovraReply *take_reply(tovraClusterContext *cc, PendingCommand &entry) noexcept {
    if (entry.reply == nullptr && !failed(entry)) {
        tovraContext *c = cc->state->nodes[entry.node].context;
        void *reply = nullptr;
        if (tovraGetReply(c, &reply) == TOVRA_OK) {
            entry.reply = static_cast<tovraReply *>(reply);
        } else {
            fail_node(cc->state, entry.node);
        }
    }
    if (failed(entry)) {
        if (entry.failure == replica_lost) return nullptr;
        if (entry.failure == failed_without_record) {
            set_cluster_error(cc, TOVRA_ERR_OOM, "Out of memory");
            return nullptr;
        }
        const Failure &failure = cc->state->failures[entry.failure];
        cc->err = failure.err;
        std::memcpy(cc->errmsg, failure.errmsg, sizeof cc->errmsg);
        return nullptr;
    }
    return std::exchange(entry.reply, nullptr);
}

// Takes every reply still on the way, so that the connections are free for
// a redirected command.
void drain(tovraClusterContext *cc) noexcept {
    tovraClusterState *state = cc->state;
    for (std::size_t i = state->head; i < state->unsent; ++i) {
        PendingCommand &entry = state->queue[i];
        if (failed(entry) || entry.reply != nullptr) continue;
        tovraContext *c = state->nodes[entry.node].context;
        void *reply = nullptr;
        if (tovraGetReply(c, &reply) == TOVRA_OK) {
            entry.reply = static_cast<tovraReply *>(reply);
        } else {
            fail_node(state, entry.node);
        }
    }
}

// ---- Redirects

enum class Redirect { none, moved, ask, try_again };

struct RedirectTarget {
    Redirect kind;
    int slot;
    std::string_view host;  // empty: the host that answered
    int port;
};

// string_view::starts_with goes through substr, which may throw.
bool starts_with(const tovraReply *r, std::string_view prefix) noexcept {
    return static_cast<std::size_t>(r->len) >= prefix.size() &&
           std::memcmp(r->str, prefix.data(), prefix.size()) == 0;
}

// "MOVED <slot> <host>:<port>", "ASK ..." (an IPv6 host bare, its port
// after the last colon) or "TRYAGAIN ...". Anything else is no redirect.
RedirectTarget read_redirect(const tovraReply *r) noexcept {
    if (r == nullptr || r->type != TOVRA_REPLY_ERROR) return {Redirect::none, 0, {}, 0};
    if (starts_with(r, "TRYAGAIN")) return {Redirect::try_again, 0, {}, 0};
    const Redirect kind = starts_with(r, "MOVED ") ? Redirect::moved : Redirect::ask;
    if (kind == Redirect::ask && !starts_with(r, "ASK ")) return {Redirect::none, 0, {}, 0};
    std::string_view rest(r->str, static_cast<std::size_t>(r->len));
    rest.remove_prefix(rest.find(' ') + 1);
    const std::size_t space = rest.find(' ');
    const std::size_t colon = rest.rfind(':');
    if (space == std::string_view::npos || colon == std::string_view::npos || colon < space) {
        return {Redirect::none, 0, {}, 0};
    }
    int slot = 0;
    int port = 0;
    const std::string_view slot_text = slice(rest, 0, space);
    const std::string_view port_text = slice(rest, colon + 1);
    const auto slot_read = std::from_chars(slot_text.data(), slot_text.data() + slot_text.size(), slot);
    const auto port_read = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (slot_read.ec != std::errc() || slot_read.ptr != slot_text.data() + slot_text.size() ||
        port_read.ec != std::errc() || port_read.ptr != port_text.data() + port_text.size() || slot < 0 ||
        slot >= TOVRA_CLUSTER_SLOTS || port < 0 || port > 65535) {
        return {Redirect::none, 0, {}, 0};
    }
    return {kind, slot, slice(rest, space + 1, colon - space - 1), port};
}

void pause_before_retry() noexcept {
    talmoro::win32::Sleep(static_cast<std::uint32_t>(tryagain_pause_nanoseconds / 1000000));
}

// Sends one command on a node with nothing else on the way and takes its
// reply; after ASKING when `asking`. Null with the error recorded.
tovraReply *run_on(tovraClusterContext *cc, const PendingCommand &entry, NodeIndex &node,
                   bool asking) noexcept {
    const NodeIndex named = node;
    tovraContext *c = connection_for(cc, entry.slot, node);
    if (c == nullptr) return nullptr;
    asking = asking && node == named;  // a node found instead of the one named was not asked to import
    const bool queued =
        (!asking || __tovraAppendCommand(c, asking_request.data(), asking_request.size()) == TOVRA_OK) &&
        __tovraAppendCommand(c, request_of(cc->state, entry), entry.length) == TOVRA_OK;
    void *reply = nullptr;
    const bool answered =
        queued && (!asking || tovraGetReply(c, nullptr) == TOVRA_OK) && tovraGetReply(c, &reply) == TOVRA_OK;
    if (!answered) {
        copy_context_error(cc, c);
        drop_connection(cc->state, node);
        return nullptr;
    }
    return static_cast<tovraReply *>(reply);
}

// Follows the redirects of a reply from `node`, within the limit; the last
// reply is the command's. Null with the error recorded.
tovraReply *follow(tovraClusterContext *cc, const PendingCommand &entry, tovraReply *reply,
                   NodeIndex node) noexcept {
    tovraClusterState *state = cc->state;
    bool asking = false;  // a TRYAGAIN from a node asked to import is retried there the same way
    for (int redirects = 0; redirects < state->options.max_redirects; ++redirects) {
        const RedirectTarget target = read_redirect(reply);
        if (target.kind == Redirect::none) return reply;
        asking = target.kind == Redirect::ask || (target.kind == Redirect::try_again && asking);
        if (target.kind == Redirect::try_again) {
            pause_before_retry();
        } else {
            const mox from = state->nodes[node].host;
            const std::string_view host =
                target.host.empty() ? std::string_view(from, moxlength(from)) : target.host;
            node = find_or_add_node(cc, host, target.port);
            if (node == no_node) {
                clear_error(cc);  // nowhere to go: the redirect is the reply
                return reply;
            }
            if (target.kind == Redirect::moved) {
                set_owner(state, target.slot, node);
                state->refresh_due = true;
            }
        }
        tovraReply *next = run_on(cc, entry, node, asking);
        freeReplyObject(reply);
        if (next == nullptr) return nullptr;
        reply = next;
    }
    return reply;
}

bool is_redirect(const tovraReply *r) noexcept { return read_redirect(r).kind != Redirect::none; }

// Takes and releases every reply still owed, oldest first.
void discard_pending(tovraClusterContext *cc) noexcept {
    while (cc->state->head < cc->state->tail) {
        void *reply = nullptr;
        static_cast<void>(tovraClusterGetReply(cc, &reply));
        freeReplyObject(reply);
    }
    clear_error(cc);
}

void release_queue(tovraClusterState *state) noexcept {
    for (std::size_t i = state->head; i < state->tail; ++i) freeReplyObject(state->queue[i].reply);
    release(state->queue);
    release(state->failures);
}

// A command of the format form is encoded before its node is known, into
// the scratch request its keys are read from, then copied to its node.
[[nodiscard]] int queue_formatted(tovraClusterContext *cc, const char *format, va_list ap) noexcept {
    tovraClusterState *state = cc->state;
    if (state->formatted == nullptr) state->formatted = moxempty();
    if (state->formatted == nullptr) return out_of_memory(cc);
    Arguments args{};
    int slot = no_slot;
    FormatRefusal refusal{};
    const FormatResult result = appendFormattedCommand(&state->formatted, format, ap, &refusal);
    if (!record_format_result(cc, result, format, &refusal) || !split_request(cc, state->formatted, args))
        return TOVRA_ERR;
    if (!ensure_map(cc) || !route(cc, args, slot)) return TOVRA_ERR;
    return queue_on_node(cc, slot, [&](mox *requests) {
        return appendEncodedCommand(requests, state->formatted, moxlength(state->formatted)) ||
               record_format_result(cc, FormatResult::out_of_memory);
    });
}

[[nodiscard]] void *command_reply(tovraClusterContext *cc, int queued) noexcept {
    if (queued != TOVRA_OK) return nullptr;
    void *reply = nullptr;
    if (tovraClusterGetReply(cc, &reply) != TOVRA_OK) return nullptr;
    return reply;
}

}  // namespace
}  // namespace talmoro::detail

using namespace talmoro::detail;

extern "C" tovraClusterContext *tovraClusterConnect(const char *nodes,
                                                    const tovraClusterOptions *options) noexcept {
    auto *cc = static_cast<tovraClusterContext *>(allocate_zeroed(1, sizeof(tovraClusterContext)));
    if (cc == nullptr) return nullptr;
    cc->state = static_cast<tovraClusterState *>(allocate_zeroed(1, sizeof(tovraClusterState)));
    if (cc->state == nullptr) {
        release(cc);
        return nullptr;
    }
    tovraClusterState *state = cc->state;
    std::memset(state->owner, 0xFF, sizeof state->owner);  // every slot: no_node
    state->control_node = no_node;
    if (!keep_options(cc, options)) return cc;
    if (add_seeds(cc, nodes)) static_cast<void>(ensure_map(cc));
    return cc;
}

extern "C" void tovraClusterFree(tovraClusterContext *cc) noexcept {
    if (cc == nullptr) return;
    tovraClusterState *state = cc->state;
    release_queue(state);
    release_nodes(state);
    release_replica_links(state);
    release_commands(state);
    release_node_options(state);
    moxfree(state->formatted);
    release(state->scratch_values);
    release(state->scratch_lengths);
    release(state);
    release(cc);
}

extern "C" int tovravClusterAppendCommand(tovraClusterContext *cc, const char *format, va_list ap) noexcept {
    clear_error(cc);
    const int result = queue_formatted(cc, format, ap);
    empty_requests(cc->state->formatted);
    return result;
}

extern "C" int tovraClusterAppendCommand(tovraClusterContext *cc, const char *format, ...) noexcept {
    va_list ap;
    va_start(ap, format);
    const int result = tovravClusterAppendCommand(cc, format, ap);
    va_end(ap);
    return result;
}

// Routed from the caller's vector, then encoded once, into its node's buffer.
extern "C" int tovraClusterAppendCommandArgv(tovraClusterContext *cc, int argc, const char **argv,
                                             const size_t *argvlen) noexcept {
    clear_error(cc);
    Arguments args{};
    int slot = no_slot;
    if (!read_vector(cc, argc, argv, argvlen, args) || !ensure_map(cc) || !route(cc, args, slot))
        return TOVRA_ERR;
    return queue_on_node(cc, slot, [&](mox *requests) {
        return record_format_result(cc, appendFormattedCommandArgv(requests, argc, argv, args.lengths));
    });
}

extern "C" int tovraClusterGetReply(tovraClusterContext *cc, void **reply) noexcept {
    clear_error(cc);
    tovraClusterState *state = cc->state;
    if (reply != nullptr) *reply = nullptr;
    if (state->head == state->tail) return TOVRA_OK;
    if (state->unsent < state->tail) send_pending(cc);

    // Taken in place, so that a failure of its node marks it too. Nothing
    // below moves the queue before it is reclaimed.
    const PendingCommand &entry = state->queue[state->head];
    tovraReply *answer = take_reply(cc, state->queue[state->head]);
    ++state->head;
    NodeIndex answered_by = entry.node;
    if (answer == nullptr && entry.failure == replica_lost) {
        // A read: sent again to the primary with nothing else on the way.
        drain(cc);
        answered_by = target_of(state, entry.slot);
        answer = run_on(cc, entry, answered_by, false);
    }
    if (answer != nullptr && is_redirect(answer)) {
        drain(cc);
        answer = follow(cc, entry, answer, answered_by);
    }
    reclaim_queue(state);
    if (answer == nullptr) return TOVRA_ERR;
    if (reply != nullptr) {
        *reply = answer;
    } else {
        freeReplyObject(answer);
    }
    return TOVRA_OK;
}

extern "C" void *tovravClusterCommand(tovraClusterContext *cc, const char *format, va_list ap) noexcept {
    discard_pending(cc);
    return command_reply(cc, tovravClusterAppendCommand(cc, format, ap));
}

extern "C" void *tovraClusterCommand(tovraClusterContext *cc, const char *format, ...) noexcept {
    va_list ap;
    va_start(ap, format);
    void *reply = tovravClusterCommand(cc, format, ap);
    va_end(ap);
    return reply;
}

extern "C" void *tovraClusterCommandArgv(tovraClusterContext *cc, int argc, const char **argv,
                                         const size_t *argvlen) noexcept {
    discard_pending(cc);
    return command_reply(cc, tovraClusterAppendCommandArgv(cc, argc, argv, argvlen));
}
