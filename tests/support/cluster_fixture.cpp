#include "cluster_fixture.h"

#include <array>
#include <utility>

namespace talmoro::testing {
namespace {

constexpr std::array<SlotRange, ClusterFixture::node_count> initial_ranges = {
    SlotRange{0, 5460}, SlotRange{5461, 10922}, SlotRange{10923, 16383}};

}  // namespace

ClusterFixture::ClusterFixture() : ClusterFixture(MemoryServerAccess{}) {}

ClusterFixture::ClusterFixture(MemoryServerAccess access) : ClusterFixture(0, std::move(access)) {}

ClusterFixture::ClusterFixture(int replicas_per_primary, MemoryServerAccess access)
    : replicas_per_primary_(replicas_per_primary), access_(std::move(access)) {
    const auto total = static_cast<std::size_t>(node_count * (1 + replicas_per_primary));
    for (std::size_t i = 0; i < total; ++i) {
        modes_.push_back(std::make_shared<ClusterMode>());
        servers_.push_back(std::make_unique<MemoryServer>(0, std::string(), modes_[i], access_));
        if (!servers_[i]->ok()) {
            error_ = servers_[i]->error();
            return;
        }
        ports_.push_back(servers_[i]->port());
    }
    std::vector<NodeLayout> layout;
    for (int p = 0; p < node_count; ++p) {
        NodeLayout primary{{"127.0.0.1", port(p)}, {initial_ranges[static_cast<std::size_t>(p)]}};
        for (int i = 0; i < replicas_per_primary; ++i)
            primary.replicas.push_back({"127.0.0.1", port(replica(p, i))});
        layout.push_back(std::move(primary));
    }
    for (std::size_t i = 0; i < total; ++i) modes_[i]->configure({"127.0.0.1", ports_[i]}, layout);
}

std::string ClusterFixture::address(int node) const { return "127.0.0.1:" + std::to_string(port(node)); }

std::string ClusterFixture::seeds() const { return address(0) + "," + address(1) + "," + address(2); }

// The ranges ascend without gaps, so the first whose end is not below the slot owns it: 5461 is
// past 5460 but within 10922, giving node 1. Slots above 16383 give -1.
int ClusterFixture::initial_owner(int slot) {
    for (int i = 0; i < node_count; ++i) {
        if (slot <= initial_ranges[static_cast<std::size_t>(i)].last) return i;
    }
    return -1;
}

ClusterMode::Counts ClusterFixture::total_counts() const {
    ClusterMode::Counts total;
    for (int i = 0; i < total_nodes(); ++i) {
        const ClusterMode::Counts one = counts(i);
        total.moved += one.moved;
        total.ask += one.ask;
        total.try_again += one.try_again;
        total.requests += one.requests;
        total.readonly += one.readonly;
        total.replica_reads += one.replica_reads;
    }
    return total;
}

void ClusterFixture::stop(int node) { servers_[static_cast<std::size_t>(node)].reset(); }

bool ClusterFixture::start(int node) {
    const auto i = static_cast<std::size_t>(node);
    servers_[i] = std::make_unique<MemoryServer>(ports_[i], std::string(), modes_[i], access_);
    return servers_[i]->ok();
}

ReplyPtr ClusterFixture::send(int node, std::initializer_list<std::string_view> args) const {
    std::vector<const char *> values;
    std::vector<std::size_t> lengths;
    for (const std::string_view arg : args) {
        values.push_back(arg.data());
        lengths.push_back(arg.size());
    }
    const ContextPtr c(tovraConnectWithTimeout("127.0.0.1", port(node), {5, 0}));
    if (c == nullptr || c->err != 0) return nullptr;
    if (tovraSetTimeout(c.get(), {5, 0}) != TOVRA_OK) return nullptr;
    if (!access_.password.empty()) {
        const char *auth[] = {"AUTH", access_.password.c_str()};
        const std::size_t auth_lengths[] = {4, access_.password.size()};
        const ReplyPtr authenticated = owned(tovraCommandArgv(c.get(), 2, auth, auth_lengths));
        if (authenticated == nullptr || authenticated->type != TOVRA_REPLY_STATUS) return nullptr;
    }
    return owned(tovraCommandArgv(c.get(), static_cast<int>(values.size()), values.data(), lengths.data()));
}

void ClusterFixture::send_to_all(std::initializer_list<std::string_view> args) const {
    for (int i = 0; i < total_nodes(); ++i) {
        const ReplyPtr reply = send(i, args);
        EXPECT_TRUE(reply != nullptr && reply->type == TOVRA_REPLY_STATUS) << "node " << i;
    }
}

bool ClusterFixture::put(int node, std::string_view key, std::string_view value) const {
    const ReplyPtr reply = send(node, {"CLUSTER", "TESTLOCAL", "SET", key, value});
    return reply != nullptr && reply->type == TOVRA_REPLY_STATUS && std::string_view(reply->str) == "OK";
}

}  // namespace talmoro::testing
