// The slot map: which node serves each of the 16384 slots, learned with
// CLUSTER SLOTS.
#include <talmoro/cluster.h>
#include <talmoro/mox.h>
#include <talmoro/talmoro.h>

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

// One entry: [first slot, last slot, [host, port, ...], replicas ...].
// The primary serves the range; an empty host is the host that answered.
[[nodiscard]] bool read_range(tovraClusterContext *cc, const tovraReply *entry, std::string_view asked_host,
                              NodeIndex *owner) noexcept {
    if (entry->type != TOVRA_REPLY_ARRAY || entry->elements < 3) return false;
    const tovraReply *first = entry->element[0];
    const tovraReply *last = entry->element[1];
    const tovraReply *primary = entry->element[2];
    if (!is_integer(first, 0, TOVRA_CLUSTER_SLOTS - 1) ||
        !is_integer(last, first->integer, TOVRA_CLUSTER_SLOTS - 1))
        return false;
    if (primary->type != TOVRA_REPLY_ARRAY || primary->elements < 2) return false;
    const tovraReply *host = primary->element[0];
    const tovraReply *port = primary->element[1];
    if (host->type != TOVRA_REPLY_STRING || !is_integer(port, 0, max_port)) return false;
    const std::string_view name =
        host->len == 0 ? asked_host : std::string_view(host->str, static_cast<std::size_t>(host->len));
    const NodeIndex node = find_or_add_node(cc, name, static_cast<int>(port->integer));
    if (node == no_node) return false;
    for (long long slot = first->integer; slot <= last->integer; ++slot) owner[slot] = node;
    return true;
}

// The whole reply into `owner`; false with the error recorded when any
// entry is malformed.
[[nodiscard]] bool read_map(tovraClusterContext *cc, const tovraReply *reply, NodeIndex *owner) noexcept {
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
        if (!read_range(cc, reply->element[i], asked_host, owner)) {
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

}  // namespace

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
    const bool read = read_map(cc, reply, owner);
    freeReplyObject(reply);
    if (read) {
        std::memcpy(cc->state->owner, owner, sizeof cc->state->owner);
        make_runs(cc->state);
        cc->state->has_map = true;
        cc->state->refresh_due = false;
    }
    release(owner);
    return read;
}

}  // namespace talmoro::detail
