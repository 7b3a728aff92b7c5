#include "replication_fixture.h"

#include <stdexcept>
#include <utility>

namespace talmoro::testing {

ReplicationFixture::ReplicationFixture(ReplicationLayout layout) : layout_(std::move(layout)) {
    if (layout_.replicas < 0 || layout_.sentinels < 0) {
        error_ = "a layout needs zero or more replicas and sentinels";
        return;
    }
    const int node_count = 1 + layout_.replicas;
    for (int i = 0; i < node_count; ++i) {
        nodes_.push_back(std::make_unique<MemoryServer>(0, layout_.node_access));
        running_.push_back(true);
        order_.push_back(i);
        if (!nodes_.back()->ok()) {
            error_ = "node " + std::to_string(i) + ": " + nodes_.back()->error();
            return;
        }
    }
    for (int i = 1; i < node_count; ++i) node(i).make_replica_of(address_of(0));
    for (int i = 0; i < layout_.sentinels; ++i) {
        modes_.push_back(std::make_shared<SentinelMode>());
        sentinels_.push_back(std::make_unique<MemoryServer>(0, modes_.back(), layout_.sentinel_access));
        sentinel_running_.push_back(true);
        if (!sentinels_.back()->ok()) {
            error_ = "sentinel " + std::to_string(i) + ": " + sentinels_.back()->error();
            return;
        }
    }
    tell_sentinels();
}

MemoryServer &ReplicationFixture::primary() { return node(order_.at(0)); }

MemoryServer &ReplicationFixture::replica(int i) { return node(order_.at(1 + static_cast<std::size_t>(i))); }

MemoryServer &ReplicationFixture::sentinel(int i) { return *sentinels_.at(static_cast<std::size_t>(i)); }

SentinelMode &ReplicationFixture::sentinel_mode(int i) { return *modes_.at(static_cast<std::size_t>(i)); }

NodeAddress ReplicationFixture::address_of(int index) const {
    return {"127.0.0.1", nodes_.at(static_cast<std::size_t>(index))->port()};
}

NodeAddress ReplicationFixture::primary_address() const { return address_of(order_.at(0)); }

NodeAddress ReplicationFixture::replica_address(int i) const {
    return address_of(order_.at(1 + static_cast<std::size_t>(i)));
}

std::string ReplicationFixture::sentinel_list() const {
    std::string list;
    for (const auto &sentinel : sentinels_) {
        if (!list.empty()) list += ',';
        list += "127.0.0.1:" + std::to_string(sentinel->port());
    }
    return list;
}

void ReplicationFixture::failover(int replica_index) {
    if (replica_index < 0 || replica_index >= layout_.replicas) {
        throw std::out_of_range("failover: no replica " + std::to_string(replica_index));
    }
    std::swap(order_[0], order_[1 + static_cast<std::size_t>(replica_index)]);
    primary().make_primary();
    for (std::size_t i = 1; i < order_.size(); ++i) node(order_[i]).make_replica_of(primary_address());
    tell_sentinels();
}

void ReplicationFixture::stop_sentinel(int i) {
    sentinel(i).stop();
    sentinel_running_.at(static_cast<std::size_t>(i)) = false;
}

void ReplicationFixture::stop_primary() {
    primary().stop();
    running_[static_cast<std::size_t>(order_[0])] = false;
}

void ReplicationFixture::tell_sentinels() {
    std::vector<ReplicaInfo> replicas;
    for (std::size_t i = 1; i < order_.size(); ++i) {
        ReplicaInfo replica{address_of(order_[i])};
        if (!running(order_[i])) {
            replica.flags = "slave,s_down";
            replica.master_link_status = "err";
        }
        replicas.push_back(std::move(replica));
    }
    for (std::size_t i = 0; i < modes_.size(); ++i) {
        if (!sentinel_running_[i]) continue;
        modes_[i]->set_primary(layout_.service, primary_address());
        modes_[i]->set_replicas(layout_.service, replicas);
    }
}

}  // namespace talmoro::testing
