// The node table of a cluster context: addresses, one connection per node,
// and the control connection for map and key-position requests.
#include <talmoro/cluster.h>
#include <talmoro/mox.h>
#include <talmoro/talmoro.h>

#include <charconv>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "alloc.h"
#include "cluster/internal.h"
#include "platform/winsock.h"

namespace talmoro::detail {
namespace {

// Keeps the endpoints of a cluster in one growing array, where a node's index is its lasting name:
// entries are appended and stay in place until release_nodes empties the table. Each entry can
// hold its own connection, opened on first use by connection_of, while control_request works on a
// separate connection that it moves from node to node until one replies. Failures end up in the
// cluster context's err and errmsg, and the functions that can fail signal them by null, false or
// no_node.
constexpr int max_port = 65535;

bool same_host(mox host, std::string_view other) noexcept {
    return std::string_view(host, moxlength(host)) == other;
}

// Capacity runs 4, 8, 16 and so on. Growth may move the array, so a ClusterNode reference must not
// be held across it; the host strings are separate allocations and stay put. On failure the state
// is unchanged.
[[nodiscard]] bool grow_nodes(tovraClusterState *state) noexcept {
    if (state->node_count < state->node_capacity) return true;
    const std::size_t capacity = state->node_capacity == 0 ? 4 : state->node_capacity * 2;
    void *grown = reallocate(state->nodes, capacity * sizeof(ClusterNode));
    if (grown == nullptr) return false;
    state->nodes = static_cast<ClusterNode *>(grown);
    state->node_capacity = capacity;
    return true;
}

void drop_control(tovraClusterState *state) noexcept {
    tovraFree(state->control);
    state->control = nullptr;
    state->control_node = no_node;
}

// One request on the control connection; null with its error recorded,
// else the error of any node tried before is cleared.
tovraReply *ask_control(tovraClusterContext *cc, int argc, const char *const *argv,
                        const std::size_t *lengths) noexcept {
    // The connection is a blocking one, so this sends the request and waits. An error reply from
    // the server is still a non-null reply and counts as an answer here.
    void *reply = tovraCommandArgv(cc->state->control, argc, const_cast<const char **>(argv), lengths);
    if (reply == nullptr) {
        copy_context_error(cc, cc->state->control);
    } else {
        cc->err = 0;  // a node tried before may have failed
        cc->errmsg[0] = '\0';
    }
    return static_cast<tovraReply *>(reply);
}

// READONLY on a new node connection, so that a replica serves it reads of
// its primary's slots (a primary takes it and serves as before). False with
// the error, after the node's address, recorded.
[[nodiscard]] bool set_read_only(tovraClusterContext *cc, const ClusterNode &node, tovraContext *c) noexcept {
    const char *argv[] = {"READONLY"};
    const std::size_t lengths[] = {8};
    auto *reply = static_cast<tovraReply *>(tovraCommandArgv(c, 1, argv, lengths));
    if (reply == nullptr) {
        cc->err = c->err;
        node_error_text(cc->errmsg, sizeof cc->errmsg, node, c->errmsg);
        return false;
    }
    const bool accepted = reply->type == TOVRA_REPLY_STATUS;
    if (!accepted) {
        const bool error = reply->type == TOVRA_REPLY_ERROR;
        char message[sizeof cc->errmsg];
        std::snprintf(message, sizeof message, "READONLY failed: %.*s",
                      error ? static_cast<int>(reply->len) : 12, error ? reply->str : "not a status");
        cc->err = TOVRA_ERR_OTHER;
        node_error_text(cc->errmsg, sizeof cc->errmsg, node, message);
    }
    freeReplyObject(reply);
    return accepted;
}

// Where a node's turn among its replicas starts, different from context to
// context, so that clients started together do not all read from the same one.
std::uint16_t first_turn(const tovraClusterState *state, std::size_t node) noexcept {
    const auto mixed =
        (reinterpret_cast<std::uintptr_t>(state) >> 4) ^ talmoro::win32::GetTickCount64() ^ node;
    return static_cast<std::uint16_t>(mixed);
}

}  // namespace

void set_cluster_error(tovraClusterContext *cc, int type, const char *format, ...) noexcept {
    cc->err = type;
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(cc->errmsg, sizeof cc->errmsg, format, ap);
    va_end(ap);
}

void copy_context_error(tovraClusterContext *cc, const tovraContext *c) noexcept {
    cc->err = c->err;
    std::memcpy(cc->errmsg, c->errmsg, sizeof cc->errmsg);
}

void node_error_text(char *out, std::size_t size, const ClusterNode &node, const char *message) noexcept {
    // Cut to fit on purpose; only a failure to format at all leaves nothing.
    const int written = std::strchr(node.host, ':') != nullptr
                            ? std::snprintf(out, size, "[%s]:%d: %s", node.host, node.port, message)
                            : std::snprintf(out, size, "%s:%d: %s", node.host, node.port, message);
    if (written < 0 && size > 0) out[0] = '\0';
}

// The outputs are written only on success, and host is a view into text. "[::1]:7000" gives "::1"
// and 7000, while "::1:7000" is refused.
bool parse_endpoint(std::string_view text, std::string_view &host, int &port) noexcept {
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return false;
    std::string_view name = slice(text, 0, colon);
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
        name = slice(name, 1, name.size() - 2);
    } else if (name.find(':') != std::string_view::npos) {
        return false;  // an IPv6 address needs its brackets, or the port is ambiguous
    }
    const std::string_view digits = slice(text, colon + 1);
    const char *end = digits.data() + digits.size();
    int value = 0;
    const auto [stop, ec] = std::from_chars(digits.data(), end, value);
    // from_chars accepts a minus sign and stops at the first non-digit, hence the checks for a
    // negative value and for stop; "70x" fails on the latter. Port 0 passes.
    if (name.empty() || digits.empty() || ec != std::errc() || stop != end || value < 0 || value > max_port) {
        return false;
    }
    host = name;
    port = value;
    return true;
}

NodeIndex find_or_add_node(tovraClusterContext *cc, std::string_view host, int port) noexcept {
    tovraClusterState *state = cc->state;
    for (std::size_t i = 0; i < state->node_count; ++i) {
        if (state->nodes[i].port == port && same_host(state->nodes[i].host, host)) {
            return static_cast<NodeIndex>(i);
        }
    }
    if (state->node_count == no_node) {
        set_cluster_error(cc, TOVRA_ERR_OTHER, "Too many cluster nodes");
        return no_node;
    }
    mox copy = moxnewlen(host.data(), host.size());
    if (copy == nullptr || !grow_nodes(state)) {
        moxfree(copy);
        set_cluster_error(cc, TOVRA_ERR_OOM, "Out of memory");
        return no_node;
    }
    ClusterNode &added = state->nodes[state->node_count];
    added = ClusterNode{};
    added.host = copy;
    added.port = port;
    added.replica_of = no_node;
    added.next_replica = first_turn(state, state->node_count);
    return static_cast<NodeIndex>(state->node_count++);
}

tovraContext *connect_to(tovraClusterContext *cc, NodeIndex node) noexcept {
    const ClusterNode &target = cc->state->nodes[node];
    tovraContext *c = connect_node(cc->state, target.host, target.port);
    if (c == nullptr) {
        set_cluster_error(cc, TOVRA_ERR_OOM, "Out of memory");
        return nullptr;
    }
    if (c->err != 0) {
        cc->err = c->err;
        node_error_text(cc->errmsg, sizeof cc->errmsg, target, c->errmsg);
        tovraFree(c);
        return nullptr;
    }
    return c;
}

tovraContext *connection_of(tovraClusterContext *cc, NodeIndex node) noexcept {
    ClusterNode &target = cc->state->nodes[node];
    if (target.context != nullptr) return target.context;
    tovraContext *c = connect_to(cc, node);
    // Every node's, not only a replica's: a node the map names a primary
    // now may be a replica after a failover, its connection kept.
    if (c != nullptr && cc->state->options.read_from_replicas != 0 && !set_read_only(cc, target, c)) {
        tovraFree(c);
        c = nullptr;
    }
    target.context = c;
    return c;
}

void rest_replica(tovraClusterState *state, NodeIndex node) noexcept {
    // Never 0, which is "not resting".
    state->nodes[node].resting_until = talmoro::win32::GetTickCount64() + replica_rest_milliseconds;
}

NodeIndex replica_for(tovraClusterState *state, NodeIndex primary) noexcept {
    ClusterNode &owner = state->nodes[primary];
    const std::uint16_t count = owner.replica_count;
    std::uint64_t now = 0;  // read once, and only when a replica rests
    for (std::uint16_t tried = 0; tried < count; ++tried) {
        const std::uint16_t turn = static_cast<std::uint16_t>((owner.next_replica + tried) % count);
        const NodeIndex replica = state->replica_links[owner.replicas_first + turn].replica;
        ClusterNode &candidate = state->nodes[replica];
        if (candidate.resting_until != 0) {
            if (now == 0) now = talmoro::win32::GetTickCount64();
            if (now < candidate.resting_until) continue;
            candidate.resting_until = 0;
        }
        owner.next_replica = static_cast<std::uint16_t>((turn + 1) % count);
        return replica;
    }
    return no_node;
}

void drop_connection(tovraClusterState *state, NodeIndex node) noexcept {
    tovraFree(state->nodes[node].context);
    state->nodes[node].context = nullptr;
}

// With three nodes and a control connection to node 1 that fails, the order is 2, 0, then 1 again
// on a new connection. The connection that answered stays open, and control_node then names the
// node that replied.
tovraReply *control_request(tovraClusterContext *cc, NodeIndex avoid, int argc, const char *const *argv,
                            const std::size_t *lengths) noexcept {
    tovraClusterState *state = cc->state;
    if (state->control != nullptr && state->control_node == avoid) drop_control(state);
    std::size_t first = 0;
    if (state->control != nullptr) {
        if (tovraReply *reply = ask_control(cc, argc, argv, lengths)) return reply;
        // Read before drop_control, which resets control_node to no_node.
        first = static_cast<std::size_t>(state->control_node) + 1;
        drop_control(state);
    }
    for (std::size_t tried = 0; tried < state->node_count; ++tried) {
        const auto node = static_cast<NodeIndex>((first + tried) % state->node_count);
        if (node == avoid) continue;
        state->control = connect_to(cc, node);
        if (state->control == nullptr) continue;
        state->control_node = node;
        if (tovraReply *reply = ask_control(cc, argc, argv, lengths)) return reply;
        drop_control(state);
    }
    // Reached with no error when no node was tried, as with an empty table or one holding only the
    // avoided node. Otherwise the recorded error is kept.
    if (cc->err == 0) set_cluster_error(cc, TOVRA_ERR_OTHER, "No node of the cluster to ask");
    return nullptr;
}

void release_nodes(tovraClusterState *state) noexcept {
    drop_control(state);
    for (std::size_t i = 0; i < state->node_count; ++i) {
        tovraFree(state->nodes[i].context);
        moxfree(state->nodes[i].host);
        moxfree(state->nodes[i].requests);
    }
    release(state->nodes);
    state->nodes = nullptr;
    // Zero capacity goes with the null array: a later add starts again at four entries.
    state->node_count = state->node_capacity = 0;
}

}  // namespace talmoro::detail
