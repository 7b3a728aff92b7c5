// Three in-memory cluster nodes on 127.0.0.1, free ports, owning the slots
// 0-5460, 5461-10922 and 10923-16383, and as many replicas of each as asked
// (none by default). A node can be stopped and started again on its port
// (its data gone, its layout kept), and any node can be sent a request
// directly, past the cluster client. Given access settings, every node
// requires them (a restarted one too).
//
// Nodes are numbered primaries first (0, 1, 2), then the replicas of
// primary 0, of 1, of 2; replica(p, i) gives the number of p's i-th.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "memory_server.h"
#include "memory_server_cluster.h"
#include "test_helpers.h"

namespace talmoro::testing {

class ClusterFixture {
public:
    static constexpr int node_count = 3;  // the primaries

    ClusterFixture();
    explicit ClusterFixture(MemoryServerAccess access);
    // With `replicas_per_primary` replicas of each primary, listed after it
    // by CLUSTER SLOTS.
    explicit ClusterFixture(int replicas_per_primary, MemoryServerAccess access = {});
    bool ok() const { return error_.empty(); }
    const std::string &error() const { return error_; }

    int total_nodes() const { return static_cast<int>(servers_.size()); }
    int replica(int primary, int i = 0) const { return node_count + primary * replicas_per_primary_ + i; }

    std::uint16_t port(int node) const { return ports_[static_cast<std::size_t>(node)]; }
    std::string address(int node) const;  // "127.0.0.1:<port>"
    std::string seeds() const;            // every primary's address, comma-separated
    // The node that owns a slot in the initial layout.
    static int initial_owner(int slot);
    ClusterMode::Counts counts(int node) const { return modes_[static_cast<std::size_t>(node)]->counts(); }
    ClusterMode::Counts total_counts() const;  // over every node, replicas included

    void stop(int node);
    bool start(int node);  // again, on its port

    // One request straight to a node, on a connection of its own (first
    // authenticated as the default user when the nodes have a password).
    ReplyPtr send(int node, std::initializer_list<std::string_view> args) const;
    // The same request to every node (layout changes are made everywhere).
    void send_to_all(std::initializer_list<std::string_view> args) const;
    // SET key value on that node alone, whatever its role (CLUSTER
    // TESTLOCAL), so that a read tells which node served it; false when the
    // node did not answer OK.
    bool put(int node, std::string_view key, std::string_view value) const;

private:
    int replicas_per_primary_ = 0;
    std::vector<std::shared_ptr<ClusterMode>> modes_;
    std::vector<std::unique_ptr<MemoryServer>> servers_;
    std::vector<std::uint16_t> ports_;
    MemoryServerAccess access_;
    std::string error_;
};

}  // namespace talmoro::testing
