// talmoro::cluster and talmoro::cluster_pipeline against three in-memory
// cluster nodes: routing, cross-slot refusal, pipelines across nodes in
// order, typed values, both error forms, moves, a cluster whose seeds
// come back, and reads from replicas.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <vector>

#include <talmoro/talmoro.hpp>

#include "cluster_fixture.h"
#include "cpp_error_forms.h"
#include "cpp_test_helpers.h"
#include "test_helpers.h"

using namespace std::chrono_literals;
using talmoro::errc;
using talmoro::testing::ClusterFixture;
using talmoro::testing::expect_forms_agree;
using talmoro::testing::failing;
using talmoro::testing::thrown;

namespace {

// Both time-outs are finite, so a node that never answers ends a test with an error instead of
// hanging it.
const talmoro::cluster_options bounded = {.connect_timeout = 5s, .command_timeout = 5s};

// A key whose hash tag puts it on the given node of the initial layout;
// distinct tags for distinct `index`, so tests can spread keys over slots.
std::string key_on_node(int node, int index = 0, std::string_view suffix = "") {
    // Counts the matching tags already passed, so index 0 returns the first match and index 2 the
    // third. The loop has no other end: the node must own slots in the initial layout and the
    // index must not be negative.
    int found = 0;
    for (int i = 0;; ++i) {
        const std::string tag = std::string("k").append(std::to_string(i));
        // The bare tag is hashed because only the part between the braces decides the slot of the
        // finished key. Keys with the same node and index therefore share a slot whatever their
        // suffix.
        const auto slot = static_cast<int>(tovraClusterKeySlot(tag.data(), tag.size()));
        // The count moves only when the owner matches, since && stops before the increment for
        // tags of other nodes.
        if (ClusterFixture::initial_owner(slot) == node && found++ == index)
            return "{" + tag + "}" + std::string(suffix);
    }
}

// Turns a node's raw reply into text to compare. A missing reply and a nil get markers of their
// own, so they show up in a failed assertion, and they must be caught before the string is read.
std::string node_text(const talmoro::testing::ReplyPtr &reply) {
    if (reply == nullptr) return "(no reply)";
    if (reply->type == TOVRA_REPLY_NIL) return "(nil)";
    if (reply->type == TOVRA_REPLY_INTEGER) return std::to_string(reply->integer);
    // Taken by length, so bytes after a NUL are kept.
    return std::string(reply->str, static_cast<std::size_t>(reply->len));
}

// Each test gets fresh nodes and its own client. Members are destroyed in reverse order, so the
// cluster lets go of its connections before the nodes go away.
class CppClusterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here leaves SetUp at once and keeps the test body from running, so
        // nothing connects to nodes that did not start.
        ASSERT_TRUE(nodes_.ok()) << nodes_.error();
        cluster_ = talmoro::cluster::connect(nodes_.seeds(), bounded);
        ASSERT_TRUE(cluster_);
    }

    ClusterFixture nodes_;
    talmoro::cluster cluster_;
};

TEST_F(CppClusterTest, SingleAndMultiKeyCommandsReachTheNodeOfTheirKeys) {
    for (int node = 0; node < ClusterFixture::node_count; ++node) {
        SCOPED_TRACE(node);
        // Both keys use index 0 and so the same tag, which puts them in one slot as MSET and MGET
        // require.
        const std::string a = key_on_node(node, 0, "a"), b = key_on_node(node, 0, "b");
        const std::string value = "value on " + std::to_string(node);
        EXPECT_EQ(cluster_.command<std::string>("SET", a, value), "OK");
        // The node number goes out as decimal text, so MGET reads it back as a string such as "2".
        EXPECT_EQ(cluster_.command<std::string>("MSET", b, node, a, value + "!"), "OK");
        EXPECT_EQ(cluster_.command<std::vector<std::string>>("MGET", a, b),
                  (std::vector<std::string>{value + "!", std::to_string(node)}));
        // Asks the node directly, past the cluster client, to prove that the write landed there.
        EXPECT_EQ(node_text(nodes_.send(node, {"GET", a})), value + "!");
    }
    EXPECT_EQ(cluster_.command<std::string>("PING"), "PONG");
    // A command sent to the wrong node would be answered with MOVED and could still succeed on a
    // second try, so only the count shows that routing was right the first time.
    EXPECT_EQ(nodes_.total_counts().moved, 0);
}

TEST_F(CppClusterTest, TypedValuesAndFormatsComeBackAsForAConnection) {
    // Together with the absent key on node 0, these keys make the calls below visit different
    // nodes.
    const std::string counter = key_on_node(1, 0, "counter"), text = key_on_node(2, 0, "text");
    EXPECT_EQ(cluster_.command<long long>("INCRBY", counter, 41), 41);
    EXPECT_EQ(cluster_.format<long long>("INCR %s", counter.c_str()), 42);
    EXPECT_EQ(cluster_.command<std::optional<std::string>>("GET", key_on_node(0, 0, "absent")), std::nullopt);
    // The explicit length keeps all five bytes: a, NUL, b, CR and LF. Code that stops at a NUL or
    // at a line end would shorten the value.
    const std::string binary("a\0b\r\n", 5);
    EXPECT_TRUE(cluster_.format<bool>("SET %s %b", text.c_str(), binary.data(), binary.size()));
    EXPECT_EQ(cluster_.command<std::string>("GET", text), binary);

    // An error reply is a reply, unless a value was asked for.
    const talmoro::reply refused = cluster_.command("INCR", text);
    EXPECT_TRUE(refused.is_error());
    try {
        (void)cluster_.command<long long>("INCR", text);
        ADD_FAILURE() << "nothing thrown";
    } catch (const talmoro::server_error &e) {
        EXPECT_EQ(e.text(), "ERR value is not an integer or out of range");
    }
    std::error_code ec;
    // With an error_code the typed call does not throw; it returns the zero value and puts the
    // reason in ec.
    EXPECT_EQ(cluster_.command<long long>("INCR", text, ec), 0);
    EXPECT_EQ(ec, errc::server_error);
}

TEST_F(CppClusterTest, KeysInDifferentSlotsAreAnErrorAndTheClusterGoesOn) {
    // Keys on different nodes are necessarily in different slots.
    const std::string a = key_on_node(0, 0, "a"), b = key_on_node(1, 0, "b");
    const std::string cross_slot = "CROSSSLOT Keys in request don't hash to the same slot";
    EXPECT_EQ(thrown([&] { (void)cluster_.command("MGET", a, b); }, errc::other),
              cross_slot + ": other error");
    std::error_code ec;
    // The error_code follows the format's own arguments, and the refused command yields an empty
    // reply, which tests as false.
    EXPECT_FALSE(cluster_.format("MSET %s 1 %s 2", a.c_str(), b.c_str(), ec));
    EXPECT_EQ(ec, errc::other);
    EXPECT_EQ(cluster_.error_message(), cross_slot);

    talmoro::cluster_pipeline p(cluster_);
    // The refusal comes from add itself, not from execute, and the command is not counted.
    EXPECT_EQ(thrown([&] { p.add("DEL", a, b); }, errc::other), cross_slot + ": other error");
    EXPECT_EQ(p.size(), 0U);
    // The refused pipeline holds nothing, so the cluster takes commands again.
    EXPECT_EQ(cluster_.command<std::string>("SET", a, "1"), "OK");
    EXPECT_FALSE(cluster_.error());
}

// Each non-throwing form of a cluster and its pipelines reports what the
// throwing form's exception says, the cross-slot refusal's text included.
TEST_F(CppClusterTest, ErrorFormsReportWhatTheExceptionSays) {
    const std::string a = key_on_node(0, 0, "a"), b = key_on_node(1, 0, "b");
    const std::string text = key_on_node(2, 0, "text");
    cluster_.command("SET", text, "not a number");
    const talmoro::testing::failing_call cases[] = {
        failing("keys in different slots",
                [&](auto &...out) { (void)cluster_.command("MGET", a, b, out...); }),
        failing("format of keys in different slots",
                [&](auto &...out) { (void)cluster_.format("MSET %s 1 %s 2", a.c_str(), b.c_str(), out...); }),
        failing("server error",
                [&](auto &...out) { (void)cluster_.command<long long>("INCR", text, out...); }),
        failing("value of the wrong type",
                [&](auto &...out) { (void)cluster_.command<long long>("GET", text, out...); }),
        failing("pipeline add of keys in different slots",
                [&](auto &...out) {
                    talmoro::cluster_pipeline p(cluster_);
                    p.add("DEL", a, b, out...);
                }),
        failing("pipeline format of keys in different slots",
                [&](auto &...out) {
                    talmoro::cluster_pipeline p(cluster_);
                    p.format("DEL %s %s", a.c_str(), b.c_str(), out...);
                }),
        failing("pipeline value of the wrong type",
                [&](auto &...out) {
                    talmoro::cluster_pipeline p(cluster_);
                    p.add("GET", a);
                    p.add("GET", text);
                    (void)p.execute<std::optional<std::string>, long long>(out...);
                }),
        failing("malformed seed list",
                [&](auto &...out) { (void)talmoro::cluster::connect("not a node list", bounded, out...); }),
        failing("negative redirect limit",
                [&](auto &...out) {
                    (void)talmoro::cluster::connect(nodes_.seeds(), {.max_redirects = -1}, out...);
                }),
    };
    for (const auto &c : cases) expect_forms_agree(c);

    talmoro::error_info info;
    EXPECT_FALSE(cluster_.command("MGET", a, b, info));
    EXPECT_EQ(info.code, errc::other);
    EXPECT_EQ(info.message, "CROSSSLOT Keys in request don't hash to the same slot");
    EXPECT_EQ(cluster_.command<std::string>("PING", info), "PONG");
    EXPECT_FALSE(info);
    EXPECT_EQ(info.message, "");
}

// Values the C formatter would refuse, and commands of no arguments (never
// answered), are the caller's mistake: errc::invalid_argument as for a
// connection, nothing sent, and a pipeline keeps what it queued before.
TEST_F(CppClusterTest, RefusedFormatsAndEmptyCommandsSendNothing) {
    const std::string key = key_on_node(1, 0, "kept");
    const char *null_text = nullptr;
    const std::vector<std::string> no_words;
    std::error_code ec;
    EXPECT_NE(thrown([&] { (void)cluster_.format("GET %s", null_text); }, errc::invalid_argument)
                  .find("value 0 of the format (%s) is a null C string"),
              std::string::npos);
    EXPECT_FALSE(cluster_.format("GET %s", null_text, ec));
    EXPECT_EQ(ec, errc::invalid_argument);
    thrown([&] { (void)cluster_.format(" "); }, errc::invalid_argument);
    EXPECT_FALSE(cluster_.format("", ec));
    EXPECT_EQ(ec, errc::invalid_argument);
    thrown([&] { (void)cluster_.command(no_words); }, errc::invalid_argument);
    EXPECT_EQ(cluster_.command<std::string>("PING"), "PONG");

    talmoro::cluster_pipeline p(cluster_);
    p.add("SET", key, "first");
    thrown([&] { p.format("GET %s", null_text); }, errc::invalid_argument);
    p.format("", ec);
    EXPECT_EQ(ec, errc::invalid_argument);
    thrown([&] { p.add(no_words); }, errc::invalid_argument);
    EXPECT_EQ(p.size(), 1U);
    p.format("GET %s", key.c_str());
    const auto [stored, value] = p.execute<std::string, std::string>();
    EXPECT_EQ(stored, "OK");
    EXPECT_EQ(value, "first");
}

TEST_F(CppClusterTest, PipelineAcrossNodesGivesRepliesInTheOrderOfTheAdds) {
    constexpr int rounds = 300;
    std::vector<std::string> keys;
    // Neighbouring keys go to different nodes, and the growing index gives each its own tag.
    // Replies therefore arrive over several connections and have to be put back in order.
    for (int i = 0; i < 12; ++i) keys.push_back(key_on_node(i % ClusterFixture::node_count, i));
    talmoro::cluster_pipeline p(cluster_);
    for (int round = 0; round < rounds; ++round)
        for (const std::string &key : keys) p.add("INCR", key);
    EXPECT_EQ(p.size(), static_cast<std::size_t>(rounds) * keys.size());
    const std::vector<talmoro::reply> replies = p.execute();
    ASSERT_EQ(replies.size(), static_cast<std::size_t>(rounds) * keys.size());
    // Every key is incremented once per round, so with 12 keys replies 0 to 11 are 1, replies 12
    // to 23 are 2, and reply 3599 is 300.
    for (std::size_t i = 0; i < replies.size(); ++i)
        ASSERT_EQ(replies[i].as<long long>(), static_cast<long long>(i / keys.size()) + 1) << "reply " << i;
    EXPECT_EQ(p.size(), 0U);

    // The same pipeline is filled again after execute. SET and GET of one key must keep their
    // order, or the GET would give the old count.
    p.format("SET %s %s", keys[0].c_str(), "zero");
    p.add("GET", keys[0]);
    p.add("INCR", keys[1]);
    // Index 40 lies beyond the indexes 0 to 11 used above, so this key was never written.
    p.add("GET", key_on_node(2, 40));
    const auto [ok, zero, incremented, missing] =
        p.execute<std::string, std::string, long long, std::optional<std::string>>();
    EXPECT_EQ(ok, "OK");
    EXPECT_EQ(zero, "zero");
    EXPECT_EQ(incremented, rounds + 1);
    EXPECT_EQ(missing, std::nullopt);
    EXPECT_EQ(nodes_.total_counts().moved, 0);
}

TEST_F(CppClusterTest, APipelineHoldsTheClusterUntilItsCommandsAreDone) {
    const std::string key = key_on_node(1, 0, "held");
    {
        // The inner scope destroys both pipelines before the final GET, which would otherwise be
        // refused.
        talmoro::cluster_pipeline p(cluster_);
        p.add("SET", key, "from the pipeline");
        thrown([&] { (void)cluster_.command("GET", key); }, errc::pipeline_pending);
        // A second pipeline may be created while the first holds the cluster; it is refused only
        // when it adds a command.
        talmoro::cluster_pipeline other(cluster_);
        thrown([&] { other.add("PING"); }, errc::pipeline_pending);
        // Two result types for one queued command are refused before execution, so the SET is
        // still queued when the scope ends.
        thrown([&] { (void)p.execute<std::string, std::string>(); }, errc::invalid_argument);
    }
    // Going out of scope unexecuted, it sent its command and dropped the reply.
    EXPECT_EQ(cluster_.command<std::string>("GET", key), "from the pipeline");
}

TEST_F(CppClusterTest, MovesHandTheContextOverAndLeaveNothingBehind) {
    const std::string key = key_on_node(0, 0, "moved");
    talmoro::cluster moved(std::move(cluster_));
    EXPECT_FALSE(cluster_);  // NOLINT(bugprone-use-after-move): a moved-from cluster is a cluster of nothing
    EXPECT_EQ(thrown([&] { (void)cluster_.command("PING"); }, errc::invalid_argument),
              "no cluster: invalid argument");
    EXPECT_EQ(moved.command<std::string>("SET", key, "1"), "OK");

    // Assigning over a live cluster releases its context (ASan checks the leak).
    talmoro::cluster other = talmoro::cluster::connect(nodes_.seeds(), bounded);
    other = std::move(moved);
    EXPECT_EQ(other.command<std::string>("GET", key), "1");
    // The fixture's cluster was emptied by the first move, so this assigns over a cluster of
    // nothing, the opposite of the case above.
    cluster_ = std::move(other);
    EXPECT_EQ(cluster_.command<std::string>("GET", key), "1");
}

TEST_F(CppClusterTest, ConnectRefusesBadOptionsAndReportsSilentSeeds) {
    struct Case {
        std::string nodes;
        talmoro::cluster_options options;
        errc code;
    };
    const Case cases[] = {
        {nodes_.seeds(), {.connect_timeout = -1s}, errc::invalid_argument},
        {nodes_.seeds(), {.command_timeout = -1us}, errc::invalid_argument},
        {nodes_.seeds(), {.max_redirects = -1}, errc::invalid_argument},
        {std::string("127.0.0.1:1\0", 12), bounded, errc::invalid_argument},
        {"not a node list", bounded, errc::other},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.nodes);
        thrown([&] { (void)talmoro::cluster::connect(test.nodes, test.options); }, test.code);
    }

    // With its only seed down, the error_code form keeps the cluster, which
    // asks the seed again on its next command.
    nodes_.stop(2);
    std::error_code ec;
    talmoro::cluster later = talmoro::cluster::connect(nodes_.address(2), bounded, ec);
    EXPECT_EQ(ec, errc::io);  // the last seed's connect error
    ASSERT_TRUE(later);
    EXPECT_TRUE(later.error_message().starts_with("No node of the cluster answered"))
        << later.error_message();
    talmoro::error_info info;
    const talmoro::cluster again = talmoro::cluster::connect(nodes_.address(2), bounded, info);
    EXPECT_EQ(info.code, errc::io);
    ASSERT_TRUE(again);
    EXPECT_EQ(info.message, again.error_message());
    ASSERT_TRUE(nodes_.start(2));
    EXPECT_EQ(later.command<std::string>("SET", key_on_node(0, 0, "late"), "1"), "OK");
    EXPECT_FALSE(later.error());
}

// read_from_replicas reaches the C option: reads go to the replica, which
// alone holds its value here, and writes to the primary; off, the replica
// is never asked.
TEST(CppClusterReplicas, ReadsGoToAReplicaOnlyWhenAsked) {
    const ClusterFixture nodes(1);
    ASSERT_TRUE(nodes.ok()) << nodes.error();
    const std::string key = key_on_node(2, 0, "k");
    const int replica = nodes.replica(2);
    ASSERT_TRUE(nodes.put(2, key, "on-primary"));
    ASSERT_TRUE(nodes.put(replica, key, "on-replica"));
    for (const bool from_replicas : {false, true}) {
        SCOPED_TRACE(from_replicas);
        talmoro::cluster_options options = bounded;
        options.read_from_replicas = from_replicas;
        talmoro::cluster c = talmoro::cluster::connect(nodes.seeds(), options);
        EXPECT_EQ(c.command<std::string>("GET", key), from_replicas ? "on-replica" : "on-primary");
        talmoro::cluster_pipeline p(c);
        p.add("SET", key, "on-primary");
        p.add("GET", key);
        const auto [written, read] = p.execute<std::string, std::string>();
        EXPECT_EQ(written, "OK");
        EXPECT_EQ(read, from_replicas ? "on-replica" : "on-primary");
    }
    EXPECT_EQ(nodes.counts(replica).replica_reads, 2);
    EXPECT_EQ(nodes.counts(replica).readonly, 1);
    EXPECT_EQ(node_text(nodes.send(replica, {"CLUSTER", "TESTLOCAL", "GET", key})), "on-replica");
}

}  // namespace
