// Sentinel discovery against in-memory primaries, replicas and sentinels:
// the order in which sentinels and nodes are tried, the one time budget,
// the replica role, failover through tovraReconnect, the asynchronous
// discovery on every loop built, the refusals of the arguments and every
// allocation failure.
#include <talmoro/sentinel.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <set>
#include <thread>
#include <string>
#include <string_view>
#include <vector>

#include "alloc_failure.h"
#include "async_loops.h"
#include "hanging_port.h"
#include "memory_server.h"
#include "memory_server_sentinel.h"
#include "replication_fixture.h"
#include "test_helpers.h"

namespace {

using talmoro::testing::closed_port;
using talmoro::testing::ContextPtr;
using talmoro::testing::HangingPort;
using talmoro::testing::Loop;
using talmoro::testing::MemoryServer;
using talmoro::testing::MemoryServerAccess;
using talmoro::testing::NodeAddress;
using talmoro::testing::owned;
using talmoro::testing::ReplicaInfo;
using talmoro::testing::ReplicationFixture;
using talmoro::testing::ReplicationLayout;
using talmoro::testing::ReplyPtr;
using talmoro::testing::system_text;

constexpr timeval five_seconds{5, 0};
constexpr int primary_node = -1;
constexpr int no_node = -2;
constexpr int no_single_node = -3;

std::string endpoint(const NodeAddress &a) { return a.host + ":" + std::to_string(a.port); }
std::string sentinel_endpoint(ReplicationFixture &set, int i) {
    return "127.0.0.1:" + std::to_string(set.sentinel(i).port());
}

std::string text_of(const tovraReply *r) {
    if (r == nullptr) return "(no reply)";
    if (r->type == TOVRA_REPLY_ARRAY) {
        std::string joined;
        for (std::uint32_t i = 0; i < r->elements; ++i) joined += (i ? " " : "") + text_of(r->element[i]);
        return "[" + joined + "]";
    }
    if (r->type == TOVRA_REPLY_INTEGER) return std::to_string(r->integer);
    if (r->type == TOVRA_REPLY_NIL) return "nil";
    return std::string(r->str, static_cast<std::size_t>(r->len));
}

std::string run(tovraContext *c, std::vector<const char *> argv) {
    return text_of(owned(tovraCommandArgv(c, static_cast<int>(argv.size()), argv.data(), nullptr)).get());
}

// Options bounded so that no test can wait for long.
tovraSentinelOptions bounded_options() {
    static const timeval bound = five_seconds;
    tovraSentinelOptions o = TOVRA_SENTINEL_OPTIONS_INIT;
    o.node.connect_timeout = &bound;
    o.node.command_timeout = &bound;
    return o;
}

ContextPtr connect(ReplicationFixture &set, const tovraSentinelOptions &o, const std::string &list = {}) {
    const std::string sentinels = list.empty() ? set.sentinel_list() : list;
    return ContextPtr(tovraSentinelConnect(sentinels.c_str(), set.layout().service.c_str(), &o));
}

// Which node holds the clients' connections: primary_node, a replica's
// index, no_node when none has one, no_single_node when several do. The
// servers see a close a little later, so this waits (a few seconds at
// most) until `settled` says yes, and gives what it saw last.
int serving_node(ReplicationFixture &set, bool (*settled)(int found)) {
    int found = no_single_node;
    for (int attempt = 0; attempt < 500; ++attempt) {
        std::size_t total = 0;
        found = no_node;
        for (int i = primary_node; i < set.layout().replicas; ++i) {
            const std::size_t count = (i == primary_node ? set.primary() : set.replica(i)).client_count();
            total += count;
            if (count > 0) found = i;
        }
        if (total > 1) found = no_single_node;
        if (settled(found)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return found;
}

int serving_node(ReplicationFixture &set, int expected) {
    static thread_local int wanted;
    wanted = expected;
    return serving_node(set, [](int found) { return found == wanted; });
}

// Once exactly one node has the connection.
int serving_node(ReplicationFixture &set) {
    return serving_node(set, [](int found) { return found != no_node && found != no_single_node; });
}

// A message as the context keeps it: cut to 127 characters.
std::string fitted(const std::string &message) { return message.substr(0, sizeof(tovraContext::errmsg) - 1); }

// ---- Discovery order

struct OrderCase {
    const char *name;
    // What makes the first sentinel useless (or, for the last case, the
    // first answer the one that must win).
    void (*arrange)(ReplicationFixture &set);
    // Whose connection it must be: primary_node, or that replica.
    int served_by_replica;
};

const OrderCase order_cases[] = {
    {"DeadFirstSentinel", [](ReplicationFixture &set) { set.stop_sentinel(0); }, primary_node},
    {"FirstNamesAReplica",
     [](ReplicationFixture &set) { set.sentinel_mode(0).set_primary("mymaster", set.replica_address(0)); },
     primary_node},
    {"FirstDoesNotKnowTheService", [](ReplicationFixture &set) { set.sentinel_mode(0).forget("mymaster"); },
     primary_node},
    {"FirstNamesADeadNode",
     [](ReplicationFixture &set) {
         set.sentinel_mode(0).set_primary("mymaster", {"127.0.0.1", closed_port()});
     },
     primary_node},
    // Two nodes say they are primaries: the first sentinel's answer wins,
    // so the sentinels are asked in the order given.
    {"FirstAnswerWins",
     [](ReplicationFixture &set) {
         set.replica(1).make_primary();
         set.sentinel_mode(0).set_primary("mymaster", set.replica_address(1));
     },
     1},
};

class SentinelOrder : public ::testing::TestWithParam<OrderCase> {};

INSTANTIATE_TEST_SUITE_P(Cases, SentinelOrder, ::testing::ValuesIn(order_cases),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

TEST_P(SentinelOrder, TheFirstUsableAnswerGivesTheConnection) {
    ReplicationFixture set;
    ASSERT_TRUE(set.ok()) << set.error();
    GetParam().arrange(set);
    const ContextPtr c = connect(set, bounded_options());
    ASSERT_CONNECTED(c);
    EXPECT_EQ(serving_node(set, GetParam().served_by_replica), GetParam().served_by_replica);
    EXPECT_EQ(run(c.get(), {"SET", "k", "v"}), "OK");
}

// Null options are the defaults: the primary, no authentication.
TEST(SentinelConnect, NullOptionsAreTheDefaults) {
    ReplicationFixture set;
    ASSERT_TRUE(set.ok()) << set.error();
    const ContextPtr c(tovraSentinelConnect(set.sentinel_list().c_str(), "mymaster", nullptr));
    ASSERT_CONNECTED(c);
    EXPECT_EQ(c->flags & TOVRA_BLOCK, TOVRA_BLOCK);
    EXPECT_EQ(serving_node(set, primary_node), primary_node);
}

// Sentinels and nodes with passwords of their own: each connection gets its
// own, and a wrong one is reported without the password in the text.
TEST(SentinelConnect, SentinelsAndNodesAuthenticateWithTheirOwnPasswords) {
    ReplicationLayout layout;
    layout.sentinel_access = MemoryServerAccess{"watch-secret", {}};
    layout.node_access = MemoryServerAccess{"node-secret", {}};
    ReplicationFixture set(layout);
    ASSERT_TRUE(set.ok()) << set.error();
    tovraSentinelOptions o = bounded_options();
    o.password = "watch-secret";
    o.node.password = "node-secret";
    {
        const ContextPtr c = connect(set, o);
        ASSERT_CONNECTED(c);
        EXPECT_EQ(serving_node(set, primary_node), primary_node);
    }
    // Only the last sentinel is asked, so that its failure is the last.
    const std::string last = sentinel_endpoint(set, 2);
    o.password = "not-the-watchword";
    const ContextPtr wrong = connect(set, o, last);
    ASSERT_NE(wrong, nullptr);
    EXPECT_CTX_ERROR(wrong, TOVRA_ERR_OTHER,
                     fitted("No sentinel could name a primary for service 'mymaster': sentinel " + last +
                            ": AUTH failed: WRONGPASS invalid username-password pair or user is disabled"));
    EXPECT_EQ(std::string(wrong->errmsg).find("not-the-watchword"), std::string::npos);
    o.password = nullptr;
    const ContextPtr without = connect(set, o, last);
    ASSERT_NE(without, nullptr);
    EXPECT_CTX_ERROR(without, TOVRA_ERR_OTHER,
                     "No sentinel could name a primary for service 'mymaster': sentinel " + last +
                         ": NOAUTH Authentication required.");
    // The node's password is the node's: the sentinels' is no use there.
    o.password = "watch-secret";
    o.node.password = "watch-secret";
    const ContextPtr node_refused = connect(set, o, last);
    ASSERT_NE(node_refused, nullptr);
    EXPECT_CTX_ERROR(node_refused, TOVRA_ERR_OTHER,
                     fitted("No sentinel could name a primary for service 'mymaster': node " +
                            endpoint(set.primary_address()) +
                            ": AUTH failed: WRONGPASS invalid username-password pair or user is disabled"));
}

// Every sentinel fails in its own way: the message names the service and
// ends with the last failure.
TEST(SentinelConnect, WhenNoSentinelHelpsTheLastFailureIsReported) {
    ReplicationFixture set;
    ASSERT_TRUE(set.ok()) << set.error();
    set.stop_sentinel(0);
    set.sentinel_mode(1).set_primary("mymaster", set.replica_address(0));
    set.sentinel_mode(2).forget("mymaster");
    const ContextPtr c = connect(set, bounded_options());
    ASSERT_NE(c, nullptr);
    EXPECT_CTX_ERROR(c, TOVRA_ERR_OTHER,
                     "No sentinel could name a primary for service 'mymaster': sentinel " +
                         sentinel_endpoint(set, 2) + ": does not know the service");
    EXPECT_EQ(c->sock, 0);
    // The replica's connection was not kept.
    EXPECT_EQ(serving_node(set, no_node), no_node);

    for (const auto &[arrange, tail] : std::vector<std::pair<void (*)(ReplicationFixture &), std::string>>{
             {[](ReplicationFixture &s) { s.sentinel_mode(2).set_primary("mymaster", s.replica_address(0)); },
              "node " + endpoint(set.replica_address(0)) + ": ROLE is 'slave', not 'master'"},
             {[](ReplicationFixture &s) { s.stop_sentinel(2); },
              "sentinel " + sentinel_endpoint(set, 2) + ": " + "Connection refused"},
         }) {
        arrange(set);
        const ContextPtr again = connect(set, bounded_options());
        ASSERT_NE(again, nullptr);
        EXPECT_CTX_ERROR(again, TOVRA_ERR_OTHER,
                         "No sentinel could name a primary for service 'mymaster': " + tail);
    }
}

// The message stays within the context's 127 characters with a long
// service name, and still says why.
TEST(SentinelConnect, TheMessageFitsWithALongServiceName) {
    const std::string service(200, 's');
    const std::string list = "127.0.0.1:" + std::to_string(closed_port());
    const tovraSentinelOptions o = bounded_options();
    const ContextPtr c(tovraSentinelConnect(list.c_str(), service.c_str(), &o));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->err, TOVRA_ERR_OTHER);
    const std::string whole = "No sentinel could name a primary for service '" + std::string(40, 's') +
                              "': sentinel " + list + ": " + "Connection refused";
    ASSERT_GT(whole.size(), 127u);
    EXPECT_EQ(std::string(c->errmsg), whole.substr(0, 127));
}

// ---- The one time budget

// A sentinel that never answers the connect takes the whole budget: the
// sentinel after it is not asked, even though it would have answered.
TEST(SentinelConnect, OneConnectTimeOutBoundsTheWholeDiscovery) {
    HangingPort hanging;
    if (!hanging.hangs()) GTEST_SKIP() << "this kernel completes every connect to a full listener";
    ReplicationFixture set;
    ASSERT_TRUE(set.ok()) << set.error();
    static const timeval budget{1, 0};
    tovraSentinelOptions o = TOVRA_SENTINEL_OPTIONS_INIT;
    o.node.connect_timeout = &budget;
    const std::string list = "127.0.0.1:" + std::to_string(hanging.port()) + "," + sentinel_endpoint(set, 0);
    const ContextPtr c = connect(set, o, list);
    ASSERT_NE(c, nullptr);
    EXPECT_CTX_ERROR(c, TOVRA_ERR_OTHER,
                     "No sentinel could name a primary for service 'mymaster': sentinel " +
                         sentinel_endpoint(set, 0) + ": not asked: the connect time-out ran out");
    // The same budget is enough for the sentinel that answers.
    const ContextPtr second_first =
        connect(set, o, sentinel_endpoint(set, 0) + ",127.0.0.1:" + std::to_string(hanging.port()));
    ASSERT_CONNECTED(second_first);
}

// ---- The replica role

tovraSentinelOptions replica_options() {
    tovraSentinelOptions o = bounded_options();
    o.role = TOVRA_ROLE_REPLICA;
    return o;
}

TEST(SentinelReplicas, AConnectedReplicaIsChosenAtRandom) {
    ReplicationFixture set;
    ASSERT_TRUE(set.ok()) << set.error();
    const ContextPtr c = connect(set, replica_options());
    ASSERT_CONNECTED(c);
    std::set<int> chosen;
    for (int round = 0; round < 24 && chosen.size() < 2; ++round) {
        if (round > 0) {
            ASSERT_EQ(tovraReconnect(c.get()), TOVRA_OK) << c->errmsg;
        }
        EXPECT_EQ(run(c.get(), {"ROLE"}).substr(0, 7), "[slave ");
        // A write is refused there, as on every replica.
        EXPECT_EQ(run(c.get(), {"SET", "k", "v"}).substr(0, 8), "READONLY");
        chosen.insert(serving_node(set));
    }
    // The chance that 24 draws all pick the same of two is 2^-23.
    EXPECT_EQ(chosen, (std::set<int>{0, 1}));
}

struct UnusableCase {
    const char *name;
    const char *flags;
    const char *link;
};

const UnusableCase unusable_cases[] = {
    {"SubjectivelyDown", "slave,s_down", "ok"},
    {"ObjectivelyDown", "slave,o_down", "ok"},
    {"Disconnected", "slave,disconnected", "ok"},
    {"LinkDown", "slave", "err"},
};

class SentinelUnusableReplica : public ::testing::TestWithParam<UnusableCase> {};

INSTANTIATE_TEST_SUITE_P(Cases, SentinelUnusableReplica, ::testing::ValuesIn(unusable_cases),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

TEST_P(SentinelUnusableReplica, IsNeverChosen) {
    ReplicationFixture set;
    ASSERT_TRUE(set.ok()) << set.error();
    for (int i = 0; i < 3; ++i)
        set.sentinel_mode(i).set_replicas(
            "mymaster", {ReplicaInfo{set.replica_address(0), GetParam().flags, GetParam().link},
                         ReplicaInfo{set.replica_address(1)}});
    const ContextPtr c = connect(set, replica_options());
    ASSERT_CONNECTED(c);
    for (int round = 0; round < 8; ++round) {
        if (round > 0) {
            ASSERT_EQ(tovraReconnect(c.get()), TOVRA_OK) << c->errmsg;
        }
        EXPECT_EQ(serving_node(set, 1), 1);
    }
}

// A replica the sentinels still list but which says it is a primary is
// skipped for the next; with none left the message says why.
TEST(SentinelReplicas, AListedReplicaMustSayItIsOne) {
    ReplicationFixture set;
    ASSERT_TRUE(set.ok()) << set.error();
    set.replica(0).make_primary();
    const ContextPtr c = connect(set, replica_options());
    ASSERT_CONNECTED(c);
    for (int round = 0; round < 8; ++round) {
        if (round > 0) {
            ASSERT_EQ(tovraReconnect(c.get()), TOVRA_OK) << c->errmsg;
        }
        EXPECT_EQ(serving_node(set, 1), 1);
    }
    set.replica(1).make_primary();
    const ContextPtr none = connect(set, replica_options(), sentinel_endpoint(set, 0));
    ASSERT_NE(none, nullptr);
    const std::string message = none->errmsg;
    // Either replica may have been tried last.
    const auto refused = [&](int i) {
        return "No sentinel could name a replica for service 'mymaster': node " +
               endpoint(set.replica_address(i)) + ": ROLE is 'master', not 'slave'";
    };
    EXPECT_TRUE(message == refused(0) || message == refused(1)) << message;

    for (int i = 0; i < 3; ++i) set.sentinel_mode(i).set_replicas("mymaster", {});
    const ContextPtr empty = connect(set, replica_options(), sentinel_endpoint(set, 0));
    ASSERT_NE(empty, nullptr);
    EXPECT_CTX_ERROR(empty, TOVRA_ERR_OTHER,
                     "No sentinel could name a replica for service 'mymaster': sentinel " +
                         sentinel_endpoint(set, 0) + ": knows no replica that is up and in sync");
}

// ---- Failover

// After a failover the old primary answers writes with READONLY, an
// ordinary error reply; tovraReconnect asks the sentinels and reaches the
// new primary with the whole set-up (authentication, database) run again.
TEST(SentinelFailover, ReconnectFindsTheNewPrimary) {
    ReplicationLayout layout;
    layout.node_access = MemoryServerAccess{"node-secret", {}};
    ReplicationFixture set(layout);
    ASSERT_TRUE(set.ok()) << set.error();
    tovraSentinelOptions o = bounded_options();
    o.node.password = "node-secret";
    o.node.db = 3;
    const ContextPtr c = connect(set, o);
    ASSERT_CONNECTED(c);
    EXPECT_EQ(run(c.get(), {"SET", "k", "before"}), "OK");

    set.failover(0);
    EXPECT_EQ(run(c.get(), {"SET", "k", "after"}).substr(0, 9), "READONLY ");
    EXPECT_EQ(c->err, 0) << "an error reply is no error of the context";

    ASSERT_EQ(tovraReconnect(c.get()), TOVRA_OK) << c->errmsg;
    EXPECT_EQ(serving_node(set, primary_node), primary_node);
    EXPECT_EQ(run(c.get(), {"SET", "k", "after"}), "OK");
    // Database 3 of the new primary holds it.
    tovraOptions direct = TOVRA_OPTIONS_INIT;
    direct.port = set.primary_address().port;
    direct.password = "node-secret";
    direct.db = 3;
    const ContextPtr check(tovraConnectWithOptions(&direct));
    ASSERT_CONNECTED(check);
    EXPECT_EQ(run(check.get(), {"GET", "k"}), "after");
}

// A reconnect that finds no primary fails with the discovery's message and
// leaves no connection; a later one, once the sentinels know better, works.
// So does a context whose very first discovery failed.
TEST(SentinelFailover, AFailedReconnectCanBeRepeated) {
    ReplicationFixture set;
    ASSERT_TRUE(set.ok()) << set.error();
    const ContextPtr c = connect(set, bounded_options());
    ASSERT_CONNECTED(c);
    const std::string old_primary = endpoint(set.primary_address());
    set.stop_primary();
    ASSERT_EQ(tovraReconnect(c.get()), TOVRA_ERR);
    EXPECT_CTX_ERROR(c, TOVRA_ERR_OTHER,
                     "No sentinel could name a primary for service 'mymaster': node " + old_primary + ": " +
                         "Connection refused");
    EXPECT_EQ(c->sock, 0);
    set.failover(1);
    ASSERT_EQ(tovraReconnect(c.get()), TOVRA_OK) << c->errmsg;
    EXPECT_EQ(run(c.get(), {"SET", "k", "v"}), "OK");
    EXPECT_EQ(set.primary().client_count(), 1u);

    for (int i = 0; i < 3; ++i) set.sentinel_mode(i).forget("mymaster");
    const ContextPtr late = connect(set, bounded_options());
    ASSERT_NE(late, nullptr);
    ASSERT_NE(late->err, 0);
    for (int i = 0; i < 3; ++i) set.sentinel_mode(i).set_primary("mymaster", set.primary_address());
    ASSERT_EQ(tovraReconnect(late.get()), TOVRA_OK) << late->errmsg;
    EXPECT_EQ(run(late.get(), {"SET", "k", "w"}), "OK");
}

// The options' mode holds for the context, reconnects included.
TEST(SentinelFailover, NonBlockingContextsStayNonBlocking) {
    ReplicationFixture set;
    ASSERT_TRUE(set.ok()) << set.error();
    tovraSentinelOptions o = TOVRA_SENTINEL_OPTIONS_INIT;
    o.node.nonblock = 1;
    const ContextPtr c = connect(set, o);
    ASSERT_CONNECTED(c);
    EXPECT_EQ(c->flags & TOVRA_BLOCK, 0);
    set.failover(0);
    ASSERT_EQ(tovraReconnect(c.get()), TOVRA_OK) << c->errmsg;
    EXPECT_EQ(c->flags & TOVRA_BLOCK, 0);
    // Nothing waits: the command stays queued.
    EXPECT_EQ(tovraCommand(c.get(), "PING"), nullptr);
    EXPECT_EQ(c->err, 0);
}

// ---- Arguments

struct RefusalCase {
    const char *sentinels;
    const char *service;
    const char *message;
};

const RefusalCase refusal_cases[] = {
    {nullptr, "s", "Invalid sentinel list: null or empty"},
    {"", "s", "Invalid sentinel list: null or empty"},
    {"localhost", "s", "Invalid sentinel list: 'localhost' is not host:port"},
    {"localhost:", "s", "Invalid sentinel list: 'localhost:' has no port from 1 to 65535"},
    {":26379", "s", "Invalid sentinel list: ':26379' has no valid host"},
    {"h:0", "s", "Invalid sentinel list: 'h:0' has no port from 1 to 65535"},
    {"h:65536", "s", "Invalid sentinel list: 'h:65536' has no port from 1 to 65535"},
    {"h:+1", "s", "Invalid sentinel list: 'h:+1' has no port from 1 to 65535"},
    {"h:1x", "s", "Invalid sentinel list: 'h:1x' has no port from 1 to 65535"},
    {"h:0000026379", "s", "Invalid sentinel list: 'h:0000026379' has no port from 1 to 65535"},
    {"::1:26379", "s",
     "Invalid sentinel list: '::1:26379' is not host:port (an IPv6 address goes in brackets)"},
    {"[::1]26379", "s", "Invalid sentinel list: '[::1]26379' is not [address]:port"},
    {"[::1:26379", "s", "Invalid sentinel list: '[::1:26379' is not [address]:port"},
    {"[]:26379", "s", "Invalid sentinel list: '[]:26379' has no valid host"},
    {"a b:1", "s", "Invalid sentinel list: 'a b:1' has no valid host"},
    {"h:1,,h:2", "s", "Invalid sentinel list: '' is not host:port"},
    {"h:1,", "s", "Invalid sentinel list: '' is not host:port"},
    {"h:1, h:2", "s", "Invalid sentinel list: ' h:2' has no valid host"},
    {"h:1", nullptr, "Invalid service name: null or empty"},
    {"h:1", "", "Invalid service name: null or empty"},
};

class SentinelRefusal : public ::testing::TestWithParam<RefusalCase> {};

INSTANTIATE_TEST_SUITE_P(Cases, SentinelRefusal, ::testing::ValuesIn(refusal_cases));

TEST_P(SentinelRefusal, IsAnErrorInTheContext) {
    const ContextPtr c(tovraSentinelConnect(GetParam().sentinels, GetParam().service, nullptr));
    ASSERT_NE(c, nullptr);
    EXPECT_CTX_ERROR(c, TOVRA_ERR_OTHER, GetParam().message);
    EXPECT_EQ(c->sock, 0);
    // Nothing to discover again.
    EXPECT_EQ(tovraReconnect(c.get()), TOVRA_ERR);
    EXPECT_CTX_ERROR(c, TOVRA_ERR_OTHER, "Nothing to reconnect to: the context never connected");
}

TEST(SentinelRefusal, OptionsAreCheckedAsEveryConnectChecksThem) {
    const timeval negative{-1, 0};
    const std::vector<std::pair<void (*)(tovraSentinelOptions &), std::string>> cases{
        {[](tovraSentinelOptions &o) { o.role = 2; },
         "Invalid options: role must be TOVRA_ROLE_PRIMARY or TOVRA_ROLE_REPLICA"},
        {[](tovraSentinelOptions &o) { o.user = "watcher"; },
         "Invalid options: sentinel user given without a password"},
        {[](tovraSentinelOptions &o) { o.node.user = "reader"; },
         "Invalid options: user given without a password"},
        {[](tovraSentinelOptions &o) { o.node.db = -1; }, "Invalid options: db is negative"},
        {[](tovraSentinelOptions &o) { o.node.protocol = 4; }, "Invalid options: protocol must be 0, 2 or 3"},
    };
    for (const auto &[change, message] : cases) {
        tovraSentinelOptions o = TOVRA_SENTINEL_OPTIONS_INIT;
        change(o);
        const ContextPtr c(tovraSentinelConnect("127.0.0.1:1", "s", &o));
        ASSERT_NE(c, nullptr);
        EXPECT_CTX_ERROR(c, TOVRA_ERR_OTHER, message);
    }
    tovraSentinelOptions o = TOVRA_SENTINEL_OPTIONS_INIT;
    o.node.connect_timeout = &negative;
    const ContextPtr c(tovraSentinelConnect("127.0.0.1:1", "s", &o));
    EXPECT_CTX_ERROR(c, TOVRA_ERR_OTHER, "Invalid options: connect_timeout has a negative field");
}

// Well-formed entries of every form are accepted and tried (here nothing
// listens, so each fails as a connect does).
TEST(SentinelRefusal, EveryWellFormedEntryIsTried) {
    const std::string port = std::to_string(closed_port());
    const std::string list = "localhost:" + port + ",[::1]:" + port + ",127.0.0.1:" + port;
    const tovraSentinelOptions o = bounded_options();
    const ContextPtr c(tovraSentinelConnect(list.c_str(), "s", &o));
    ASSERT_NE(c, nullptr);
    // The last one tried was the last one listed.
    EXPECT_CTX_ERROR(c, TOVRA_ERR_OTHER,
                     "No sentinel could name a primary for service 's': sentinel 127.0.0.1:" + port + ": " +
                         "Connection refused");
}

// The caller's strings may go once the call returns: reconnects use copies.
TEST(SentinelFailover, TheArgumentsAreCopied) {
    ReplicationLayout layout;
    layout.node_access = MemoryServerAccess{"node-secret", {}};
    ReplicationFixture set(layout);
    ASSERT_TRUE(set.ok()) << set.error();
    std::string list = set.sentinel_list();
    std::string service = "mymaster";
    std::string password = "node-secret";
    timeval bound = five_seconds;
    tovraSentinelOptions o = TOVRA_SENTINEL_OPTIONS_INIT;
    o.node.password = password.c_str();
    o.node.connect_timeout = &bound;
    const ContextPtr c(tovraSentinelConnect(list.c_str(), service.c_str(), &o));
    ASSERT_CONNECTED(c);
    list.assign(list.size(), 'x');
    service.assign(service.size(), 'x');
    password.assign(password.size(), 'x');
    bound = timeval{-1, -1};
    set.failover(0);
    ASSERT_EQ(tovraReconnect(c.get()), TOVRA_OK) << c->errmsg;
    EXPECT_EQ(run(c.get(), {"SET", "k", "v"}), "OK");
}

// ---- Memory

TEST(SentinelMemory, EveryAllocationFailureIsReportedAndLeaksNothing) {
    ReplicationFixture set;
    ASSERT_TRUE(set.ok()) << set.error();
    // The longest way: a dead sentinel, one naming a replica, then the primary.
    set.stop_sentinel(0);
    set.sentinel_mode(1).set_primary("mymaster", set.replica_address(0));
    const std::string list = set.sentinel_list();
    for (const int role : {TOVRA_ROLE_PRIMARY, TOVRA_ROLE_REPLICA}) {
        SCOPED_TRACE(role == TOVRA_ROLE_PRIMARY ? "primary" : "replica");
        tovraSentinelOptions o = bounded_options();
        o.role = role;
        talmoro::testing::for_each_allocation_failure([&](auto &tracker) {
            const ContextPtr c(tovraSentinelConnect(list.c_str(), "mymaster", &o));
            if (c == nullptr) {
                EXPECT_TRUE(tracker.failure_injected());
                return;
            }
            if (c->err != 0) {
                EXPECT_TRUE(tracker.failure_injected()) << c->errmsg;
                EXPECT_CTX_ERROR(c, TOVRA_ERR_OOM, "Out of memory");
                return;
            }
            if (tovraReconnect(c.get()) != TOVRA_OK) {
                EXPECT_TRUE(tracker.failure_injected());
                EXPECT_CTX_ERROR(c, TOVRA_ERR_OOM, "Out of memory");
            }
        });
    }
}

// ---- Asynchronous discovery

struct AsyncSession {
    int connect_status = 99;
    int disconnect_status = 99;
    std::string connect_error;
    std::string disconnect_error;
    std::vector<std::string> replies;  // "null" for a callback without a reply
};

AsyncSession &session_of(tovraAsyncContext *ac) { return *static_cast<AsyncSession *>(ac->data); }

void on_connect(tovraAsyncContext *ac, int status) {
    session_of(ac).connect_status = status;
    if (status != TOVRA_OK) session_of(ac).connect_error = ac->c->errmsg;
}

void on_disconnect(tovraAsyncContext *ac, int status) {
    session_of(ac).disconnect_status = status;
    session_of(ac).disconnect_error = ac->c->errmsg;
}

void on_reply(tovraAsyncContext *ac, void *reply, void *) {
    session_of(ac).replies.push_back(reply == nullptr ? "null" : text_of(static_cast<tovraReply *>(reply)));
}

class SentinelAsync : public ::testing::TestWithParam<std::string> {
protected:
    // Starts a discovery on the loop with a write and a read queued at once.
    tovraAsyncContext *start(const std::string &list, const char *service, const tovraSentinelOptions &o) {
        tovraAsyncContext *ac = tovraAsyncSentinelConnect(list.c_str(), service, &o);
        if (ac == nullptr) return nullptr;
        ac->data = &session;
        tovraAsyncSetConnectCallback(ac, on_connect);
        tovraAsyncSetDisconnectCallback(ac, on_disconnect);
        if (!loop->attach(ac)) {
            tovraAsyncFree(ac);
            return nullptr;
        }
        tovraAsyncCommand(ac, on_reply, nullptr, "SET k queued");
        tovraAsyncCommand(ac, on_reply, nullptr, "GET k");
        return ac;
    }

    std::unique_ptr<Loop> loop = talmoro::testing::make_loop(GetParam());
    AsyncSession session;
};

INSTANTIATE_TEST_SUITE_P(Loops, SentinelAsync, ::testing::ValuesIn(talmoro::testing::loop_names()),
                         [](const auto &param_info) { return param_info.param; });

// A dead sentinel, then one that names a replica: the commands queued at
// once reach the primary alone (on the replica the write would be refused),
// after the set-up of the node options.
TEST_P(SentinelAsync, DiscoveryRunsInTheLoopAndQueuedCommandsReachThePrimary) {
    ReplicationLayout layout;
    layout.sentinel_access = MemoryServerAccess{"watch-secret", {}};
    layout.node_access = MemoryServerAccess{"node-secret", {}};
    ReplicationFixture set(layout);
    ASSERT_TRUE(set.ok()) << set.error();
    set.stop_sentinel(0);
    set.sentinel_mode(1).set_primary("mymaster", set.replica_address(0));
    tovraSentinelOptions o = bounded_options();
    o.password = "watch-secret";
    o.node.password = "node-secret";
    tovraAsyncContext *ac = start(set.sentinel_list(), "mymaster", o);
    ASSERT_NE(ac, nullptr);
    EXPECT_EQ(ac->c->sock, 0) << "no node is connected to before the sentinels answered";
    loop->run();
    EXPECT_EQ(session.connect_status, TOVRA_OK) << session.connect_error;
    EXPECT_EQ(session.replies, (std::vector<std::string>{"OK", "queued"}));
    EXPECT_EQ(serving_node(set, primary_node), primary_node);
    tovraAsyncDisconnect(ac);
    loop->run();
    EXPECT_EQ(session.disconnect_status, TOVRA_OK);
}

TEST_P(SentinelAsync, TheReplicaRoleReachesAReplica) {
    ReplicationFixture set;
    ASSERT_TRUE(set.ok()) << set.error();
    set.replica(0).make_primary();  // listed, but no replica any more
    tovraSentinelOptions o = replica_options();
    tovraAsyncContext *ac = tovraAsyncSentinelConnect(set.sentinel_list().c_str(), "mymaster", &o);
    ASSERT_NE(ac, nullptr);
    ac->data = &session;
    tovraAsyncSetConnectCallback(ac, on_connect);
    ASSERT_TRUE(loop->attach(ac));
    tovraAsyncCommand(ac, on_reply, nullptr, "ROLE");
    loop->run();
    EXPECT_EQ(session.connect_status, TOVRA_OK) << session.connect_error;
    ASSERT_EQ(session.replies.size(), 1u);
    const std::string primary_of_it = "[slave 127.0.0.1 " + std::to_string(set.primary_address().port) + " ";
    EXPECT_EQ(session.replies[0].substr(0, primary_of_it.size()), primary_of_it);
    EXPECT_EQ(serving_node(set, 1), 1);
    tovraAsyncDisconnect(ac);
    loop->run();
}

// Every sentinel failing: the connect callback gets the blocking
// discovery's message, the queued commands null.
TEST_P(SentinelAsync, WhenNoSentinelHelpsTheConnectFailsWithTheMessage) {
    ReplicationFixture set;
    ASSERT_TRUE(set.ok()) << set.error();
    set.stop_sentinel(0);
    set.sentinel_mode(1).set_primary("mymaster", set.replica_address(0));
    set.sentinel_mode(2).forget("mymaster");
    ASSERT_NE(start(set.sentinel_list(), "mymaster", bounded_options()), nullptr);
    loop->run();
    EXPECT_EQ(session.connect_status, TOVRA_ERR);
    EXPECT_EQ(session.connect_error, "No sentinel could name a primary for service 'mymaster': sentinel " +
                                         sentinel_endpoint(set, 2) + ": does not know the service");
    EXPECT_EQ(session.replies, (std::vector<std::string>{"null", "null"}));
    EXPECT_EQ(session.disconnect_status, TOVRA_ERR);
    EXPECT_EQ(serving_node(set, no_node), no_node);
}

TEST_P(SentinelAsync, ARefusedListFailsAtTheFirstTurn) {
    ASSERT_NE(start("localhost", "mymaster", bounded_options()), nullptr);
    loop->run();
    EXPECT_EQ(session.connect_status, TOVRA_ERR);
    EXPECT_EQ(session.connect_error, "Invalid sentinel list: 'localhost' is not host:port");
    EXPECT_EQ(session.replies, (std::vector<std::string>{"null", "null"}));
}

// The connect time-out bounds the whole discovery here too, given in the
// options or set on the context: a hanging sentinel uses it up, and the one
// after it is never asked.
TEST_P(SentinelAsync, OneConnectTimeOutBoundsTheWholeDiscovery) {
    HangingPort hanging;
    if (!hanging.hangs()) GTEST_SKIP() << "this kernel completes every connect to a full listener";
    ReplicationFixture set;
    ASSERT_TRUE(set.ok()) << set.error();
    static const timeval budget{0, 300000};
    const std::string hung = "127.0.0.1:" + std::to_string(hanging.port());
    for (const bool in_options : {true, false}) {
        SCOPED_TRACE(in_options ? "in the options" : "set on the context");
        session = AsyncSession{};
        tovraSentinelOptions o = TOVRA_SENTINEL_OPTIONS_INIT;
        if (in_options) o.node.connect_timeout = &budget;
        tovraAsyncContext *ac = start(hung + "," + sentinel_endpoint(set, 0), "mymaster", o);
        ASSERT_NE(ac, nullptr);
        if (!in_options) {
            ASSERT_EQ(tovraAsyncSetConnectTimeout(ac, budget), TOVRA_OK);
        }
        loop->run();
        EXPECT_EQ(session.connect_status, TOVRA_ERR);
        EXPECT_EQ(session.connect_error,
                  fitted("No sentinel could name a primary for service 'mymaster': sentinel " + hung + ": " +
                         system_text(10060)));
    }
}

// Sentinels that refuse at once, or a turn later: the failure is reported
// in the loop either way, with the last one's reason.
TEST_P(SentinelAsync, SentinelsThatAllRefuseFailTheConnect) {
    ReplicationFixture set;
    ASSERT_TRUE(set.ok()) << set.error();
    for (int i = 0; i < 3; ++i) set.stop_sentinel(i);
    ASSERT_NE(start(set.sentinel_list(), "mymaster", bounded_options()), nullptr);
    loop->run();
    EXPECT_EQ(session.connect_status, TOVRA_ERR);
    EXPECT_EQ(session.connect_error, "No sentinel could name a primary for service 'mymaster': sentinel " +
                                         sentinel_endpoint(set, 2) + ": Connection refused");
    EXPECT_EQ(session.replies, (std::vector<std::string>{"null", "null"}));
    EXPECT_EQ(session.disconnect_status, TOVRA_ERR);
}

// A context freed while its discovery runs lets go of everything.
TEST_P(SentinelAsync, FreeDuringTheDiscoveryReleasesIt) {
    ReplicationFixture set;
    ASSERT_TRUE(set.ok()) << set.error();
    tovraAsyncContext *ac = start(set.sentinel_list(), "mymaster", bounded_options());
    ASSERT_NE(ac, nullptr);
    tovraAsyncFree(ac);
    loop->run();
    EXPECT_EQ(session.replies, (std::vector<std::string>{"null", "null"}));
    EXPECT_EQ(session.connect_status, 99);
    EXPECT_EQ(session.disconnect_status, 99);
}

}  // namespace

namespace {

// Every allocation of the asynchronous discovery (a dead sentinel, one
// naming a replica, then the primary) and of the context's connect after it
// made to fail in turn: out of memory reported as such, the queued command
// answered once, nothing left behind.
TEST(SentinelMemory, EveryAllocationFailureOfTheAsynchronousDiscovery) {
    ReplicationFixture set;
    ASSERT_TRUE(set.ok()) << set.error();
    set.stop_sentinel(0);
    set.sentinel_mode(1).set_primary("mymaster", set.replica_address(0));
    const std::string list = set.sentinel_list();
    const tovraSentinelOptions o = bounded_options();
    talmoro::testing::for_each_allocation_failure([&](auto &tracker) {
        tovraPollLoop *loop = tovraPollLoopCreate();
        if (loop == nullptr) return;
        AsyncSession session;
        tovraAsyncContext *ac = tovraAsyncSentinelConnect(list.c_str(), "mymaster", &o);
        if (ac == nullptr) return tovraPollLoopFree(loop);
        ac->data = &session;
        tovraAsyncSetConnectCallback(ac, on_connect);
        tovraAsyncSetDisconnectCallback(ac, on_disconnect);
        if (tovraPollLoopAttach(loop, ac) != TOVRA_OK) {
            tovraAsyncFree(ac);
            return tovraPollLoopFree(loop);
        }
        const bool queued = tovraAsyncCommand(ac, on_reply, nullptr, "SET k v") == TOVRA_OK;
        tovraAsyncDisconnect(ac);
        // A loop that can't grow its poll set stops; freeing it frees the
        // context, which calls no disconnect callback.
        const bool ran = tovraPollLoopRun(loop) == TOVRA_OK;
        tovraPollLoopFree(loop);

        EXPECT_EQ(session.replies.size(), queued ? 1u : 0u);
        if (!ran) {
            EXPECT_TRUE(tracker.failure_injected());
            return;
        }
        if (session.connect_status != TOVRA_OK) {
            EXPECT_TRUE(tracker.failure_injected());
            EXPECT_EQ(session.connect_error, "Out of memory");
            return;
        }
        if (session.disconnect_status != TOVRA_OK) {
            EXPECT_TRUE(tracker.failure_injected());
            EXPECT_EQ(session.disconnect_error, "Out of memory");
            return;
        }
        if (queued) {
            EXPECT_EQ(session.replies, (std::vector<std::string>{"OK"}));
        }
    });
}

}  // namespace
