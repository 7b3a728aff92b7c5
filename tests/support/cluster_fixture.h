// Three in-memory cluster nodes on 127.0.0.1, free ports, owning the slots
// 0-5460, 5461-10922 and 10923-16383. A node can be stopped and started
// again on its port (its data gone, its layout kept), and any node can be
// sent a request directly, past the cluster client. Given access settings,
// every node requires them (a restarted one too).
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "memory_server.h"
#include "memory_server_cluster.h"
#include "test_helpers.h"

namespace talmoro::testing {

class ClusterFixture {
public:
    static constexpr int node_count = 3;

    ClusterFixture();
    explicit ClusterFixture(MemoryServerAccess access);
    bool ok() const { return error_.empty(); }
    const std::string &error() const { return error_; }

    std::uint16_t port(int node) const { return ports_[static_cast<std::size_t>(node)]; }
    std::string address(int node) const;  // "127.0.0.1:<port>"
    std::string seeds() const;            // every node's address, comma-separated
    // The node that owns a slot in the initial layout.
    static int initial_owner(int slot);
    ClusterMode::Counts counts(int node) const { return modes_[static_cast<std::size_t>(node)]->counts(); }
    ClusterMode::Counts total_counts() const;

    void stop(int node);
    bool start(int node);  // again, on its port

    // One request straight to a node, on a connection of its own (first
    // authenticated as the default user when the nodes have a password).
    ReplyPtr send(int node, std::initializer_list<std::string_view> args) const;
    // The same request to every node (layout changes are made everywhere).
    void send_to_all(std::initializer_list<std::string_view> args) const;

private:
    std::array<std::shared_ptr<ClusterMode>, node_count> modes_;
    std::array<std::unique_ptr<MemoryServer>, node_count> servers_;
    std::array<std::uint16_t, node_count> ports_{};
    MemoryServerAccess access_;
    std::string error_;
};

}  // namespace talmoro::testing
