// A primary, its replicas and the sentinels that watch them, all in-memory
// servers on 127.0.0.1 at free ports, for the failover and replica tests:
//
//   talmoro::testing::ReplicationFixture set;  // 1 primary, 2 replicas, 3 sentinels
//   ASSERT_TRUE(set.ok()) << set.error();
//   connect through set.sentinel_list() to service "mymaster" ...
//   set.failover();                            // replica 0 is the primary now
//
// The replicas are replicas of the primary (REPLICAOF: they refuse writes;
// no data is copied between them). Every sentinel names the primary for the
// service and lists the replicas, in order, with flags "slave" and link
// "ok". Servers stop on destruction. The calls are made from the test's
// thread (the servers themselves may be used from any).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "memory_server.h"
#include "memory_server_cluster.h"
#include "memory_server_sentinel.h"

namespace talmoro::testing {

struct ReplicationLayout {
    int replicas = 2;
    int sentinels = 3;
    std::string service = "mymaster";
    MemoryServerAccess node_access{};      // of the primary and the replicas
    MemoryServerAccess sentinel_access{};  // of every sentinel
};

class ReplicationFixture {
public:
    explicit ReplicationFixture(ReplicationLayout layout = {});
    bool ok() const { return error_.empty(); }
    const std::string &error() const { return error_; }

    const ReplicationLayout &layout() const { return layout_; }

    // The current primary and i-th replica (failover() changes which
    // server each is). A stopped server keeps its port.
    MemoryServer &primary();
    MemoryServer &replica(int i);
    MemoryServer &sentinel(int i);
    NodeAddress primary_address() const;
    NodeAddress replica_address(int i) const;
    // "127.0.0.1:p1,127.0.0.1:p2,..." in the sentinels' order.
    std::string sentinel_list() const;

    // Promotes replica i: it becomes primary (REPLICAOF NO ONE), the old
    // primary takes its place as replica i, replicating the new primary as
    // the other replicas do, and every running sentinel names the new
    // primary and lists the replicas (a stopped one flagged
    // "slave,s_down", link "err").
    void failover(int replica_index = 0);
    // That sentinel no longer answers (its port closed); the others do.
    void stop_sentinel(int i);
    // The primary's port closes; the sentinels still name it.
    void stop_primary();
    // To script one sentinel (name a replica as primary, forget the service).
    SentinelMode &sentinel_mode(int i);

private:
    MemoryServer &node(int index) { return *nodes_[static_cast<std::size_t>(index)]; }
    NodeAddress address_of(int index) const;
    bool running(int index) const { return running_[static_cast<std::size_t>(index)]; }
    // Every running sentinel, told the current primary and replicas.
    void tell_sentinels();

    ReplicationLayout layout_;
    std::vector<std::unique_ptr<MemoryServer>> nodes_;  // the primary first at the start
    std::vector<bool> running_;                         // of each node
    // order_[0] is the current primary's node, order_[1 + i] replica i's.
    std::vector<int> order_;
    std::vector<std::shared_ptr<SentinelMode>> modes_;
    std::vector<std::unique_ptr<MemoryServer>> sentinels_;
    std::vector<bool> sentinel_running_;
    std::string error_;
};

}  // namespace talmoro::testing
