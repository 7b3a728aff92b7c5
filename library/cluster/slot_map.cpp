// The slot map: which node serves each of the 16384 slots, learned with
// CLUSTER SLOTS.
#include <talmoro/cluster.h>
#include <talmoro/mox.h>
#include <talmoro/talmoro.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "alloc.h"
#include "cluster/internal.h"

namespace talmoro::detail {
namespace {

constexpr int max_port = 65535;

bool is_integer(const tovraReply *r, long long low, long long high) noexcept {
    return r->type == TOVRA_REPLY_INTEGER && r->integer >= low && r->integer <= high;
}

// The replicas a map lists, gathered while it is read and kept only when
// the whole map is.
struct LinkList {
    ReplicaLink *links = nullptr;
    std::size_t count = 0;
    std::size_t capacity = 0;

    LinkList() = default;
    LinkList(const LinkList &) = delete;
    LinkList &operator=(const LinkList &) = delete;
    ~LinkList() { release(links); }

    [[nodiscard]] bool add(NodeIndex primary, NodeIndex replica) noexcept {
        if (count == capacity) {
            const std::size_t grown_capacity = capacity == 0 ? 8 : capacity * 2;
            void *grown = reallocate(links, grown_capacity * sizeof(ReplicaLink));
            if (grown == nullptr) return false;
            links = static_cast<ReplicaLink *>(grown);
            capacity = grown_capacity;
        }
        links[count++] = ReplicaLink{primary, replica};
        return true;
    }
};

// [host, port, ...] as a node; an empty host is the host that answered.
// False when it is not of that shape; no_node in `node` when out of memory
// (recorded).
[[nodiscard]] bool read_node(tovraClusterContext *cc, const tovraReply *entry, std::string_view asked_host,
                             NodeIndex &node) noexcept {
    if (entry->type != TOVRA_REPLY_ARRAY || entry->elements < 2) return false;
    const tovraReply *host = entry->element[0];
    const tovraReply *port = entry->element[1];
    if (host->type != TOVRA_REPLY_STRING || !is_integer(port, 0, max_port)) return false;
    const std::string_view name =
        host->len == 0 ? asked_host : std::string_view(host->str, static_cast<std::size_t>(host->len));
    node = find_or_add_node(cc, name, static_cast<int>(port->integer));
    return true;
}

// The replicas after an entry's primary. One the client could not reach
// (not of the primary's shape) is left out; the primary still serves.
[[nodiscard]] bool read_replicas(tovraClusterContext *cc, const tovraReply *entry,
                                 std::string_view asked_host, NodeIndex primary, LinkList &links) noexcept {
    for (std::size_t i = 3; i < entry->elements; ++i) {
        NodeIndex replica = no_node;
        if (!read_node(cc, entry->element[i], asked_host, replica)) continue;
        if (replica == no_node) return false;
        if (replica == primary) continue;
        if (!links.add(primary, replica)) {
            set_cluster_error(cc, TOVRA_ERR_OOM, "Out of memory");
            return false;
        }
    }
    return true;
}

// One entry: [first slot, last slot, [host, port, ...], replicas ...].
// The primary serves the range; its replicas are kept in `links` when
// reads go to replicas.
[[nodiscard]] bool read_range(tovraClusterContext *cc, const tovraReply *entry, std::string_view asked_host,
                              NodeIndex *owner, LinkList *links) noexcept {
    if (entry->type != TOVRA_REPLY_ARRAY || entry->elements < 3) return false;
    const tovraReply *first = entry->element[0];
    const tovraReply *last = entry->element[1];
    const tovraReply *primary = entry->element[2];
    if (!is_integer(first, 0, TOVRA_CLUSTER_SLOTS - 1) ||
        !is_integer(last, first->integer, TOVRA_CLUSTER_SLOTS - 1))
        return false;
    NodeIndex node = no_node;
    if (!read_node(cc, primary, asked_host, node) || node == no_node) return false;
    for (long long slot = first->integer; slot <= last->integer; ++slot) owner[slot] = node;
    return links == nullptr || read_replicas(cc, entry, asked_host, node, *links);
}

// The whole reply into `owner`; false with the error recorded when any
// entry is malformed.
[[nodiscard]] bool read_map(tovraClusterContext *cc, const tovraReply *reply, NodeIndex *owner,
                            LinkList *links) noexcept {
    if (reply->type == TOVRA_REPLY_ERROR) {
        set_cluster_error(cc, TOVRA_ERR_OTHER, "CLUSTER SLOTS failed: %s", reply->str);
        return false;
    }
    if (reply->type != TOVRA_REPLY_ARRAY) {
        set_cluster_error(cc, TOVRA_ERR_PROTOCOL, "Invalid CLUSTER SLOTS reply: not an array");
        return false;
    }
    // The host that answered. Its string stays where it is while the node
    // table grows; the table's own block may move.
    const mox host = cc->state->nodes[cc->state->control_node].host;
    const std::string_view asked_host(host, moxlength(host));
    for (std::size_t i = 0; i < reply->elements; ++i) {
        if (!read_range(cc, reply->element[i], asked_host, owner, links)) {
            if (cc->err != TOVRA_ERR_OOM) {
                set_cluster_error(cc, TOVRA_ERR_PROTOCOL, "Invalid CLUSTER SLOTS reply: entry %zu", i);
            }
            return false;
        }
    }
    return true;
}

// The runs of the table, when there are few enough of them.
void make_runs(tovraClusterState *state) noexcept {
    SlotRuns &runs = state->runs;
    runs.count = 0;
    for (std::size_t slot = 0; slot < TOVRA_CLUSTER_SLOTS; ++slot) {
        const NodeIndex node = state->owner[slot];
        if (runs.count > 0 && runs.node[runs.count - 1] == node) continue;
        if (runs.count == max_runs) {
            runs.count = 0;
            return;
        }
        runs.first[runs.count] = static_cast<std::uint16_t>(slot);
        runs.node[runs.count++] = node;
    }
    runs.first[runs.count] = TOVRA_CLUSTER_SLOTS;  // ends the search
}

// Every node's replicas from the links of the map just read, which the
// state takes over: sorted by primary, each pair once (a primary of several
// ranges lists its replicas with each).
void keep_replicas(tovraClusterState *state, LinkList &list) noexcept {
    ReplicaLink *links = list.links;
    std::sort(links, links + list.count, [](const ReplicaLink &a, const ReplicaLink &b) {
        return a.primary != b.primary ? a.primary < b.primary : a.replica < b.replica;
    });
    const std::size_t count =
        static_cast<std::size_t>(std::unique(links, links + list.count,
                                             [](const ReplicaLink &a, const ReplicaLink &b) {
                                                 return a.primary == b.primary && a.replica == b.replica;
                                             }) -
                                 links);
    release_replica_links(state);
    state->replica_links = links;
    state->replica_link_count = count;
    list.links = nullptr;
    for (std::size_t n = 0; n < state->node_count; ++n) {
        ClusterNode &node = state->nodes[n];
        node.replica_count = 0;
        node.replica_of = no_node;
    }
    for (std::size_t i = 0; i < count; ++i) {
        ClusterNode &primary = state->nodes[links[i].primary];
        if (primary.replica_count == 0) primary.replicas_first = static_cast<std::uint32_t>(i);
        ++primary.replica_count;
        state->nodes[links[i].replica].replica_of = links[i].primary;
    }
}

}  // namespace

void release_replica_links(tovraClusterState *state) noexcept {
    release(state->replica_links);
    state->replica_links = nullptr;
    state->replica_link_count = 0;
}

void set_owner(tovraClusterState *state, int slot, NodeIndex node) noexcept {
    state->owner[slot] = node;
    state->runs.count = 0;
}

bool refresh_slot_map(tovraClusterContext *cc, NodeIndex avoid) noexcept {
    const char *argv[] = {"CLUSTER", "SLOTS"};
    tovraReply *reply = control_request(cc, avoid, 2, argv, nullptr);
    if (reply == nullptr) return false;
    auto *owner = static_cast<NodeIndex *>(allocate(sizeof cc->state->owner));
    if (owner == nullptr) {
        freeReplyObject(reply);
        set_cluster_error(cc, TOVRA_ERR_OOM, "Out of memory");
        return false;
    }
    std::memset(owner, 0xFF, sizeof cc->state->owner);  // every slot: no_node
    LinkList links;
    const bool read =
        read_map(cc, reply, owner, cc->state->options.read_from_replicas != 0 ? &links : nullptr);
    freeReplyObject(reply);
    if (read) {
        if (cc->state->options.read_from_replicas != 0) keep_replicas(cc->state, links);
        std::memcpy(cc->state->owner, owner, sizeof cc->state->owner);
        make_runs(cc->state);
        cc->state->has_map = true;
        cc->state->refresh_due = false;
    }
    release(owner);
    return read;
}

}  // namespace talmoro::detail
