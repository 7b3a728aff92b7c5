// The cluster client against three in-memory cluster nodes: key slots,
// routing, cross-slot refusal, pipelines across nodes, redirects, a node
// that goes away and comes back, reads from replicas, and the seed list.
#include <talmoro/cluster.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdarg>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "alloc_failure.h"
#include "cluster/internal.h"
#include "cluster_fixture.h"
#include "fake_server.h"
#include "test_helpers.h"

namespace {

using talmoro::testing::ClusterFixture;
using talmoro::testing::owned;
using talmoro::testing::ReplyPtr;

// Lets unique_ptr release a context through the library's own function, so a test that leaves
// early on a failed ASSERT still frees it. unique_ptr skips the deleter for a null pointer.
struct ClusterDeleter {
    void operator()(tovraClusterContext *cc) const { tovraClusterFree(cc); }
};
using ClusterPtr = std::unique_ptr<tovraClusterContext, ClusterDeleter>;

constexpr tovraClusterOptions bounded_options = {{5, 0}, {5, 0}, 0, nullptr, 0};

// Wraps whatever the library returns, including a context whose err is set, so each caller checks
// err itself.
ClusterPtr connect(const std::string &seeds, const tovraClusterOptions &options = bounded_options) {
    return ClusterPtr(tovraClusterConnect(seeds.c_str(), &options));
}

// Runs one command and waits for its reply. Arguments travel as pointer and length, so the views
// need no terminator, but they must stay valid until the call returns.
ReplyPtr command(tovraClusterContext *cc, std::initializer_list<std::string_view> args) {
    std::vector<const char *> values;
    std::vector<std::size_t> lengths;
    for (const std::string_view arg : args) {
        values.push_back(arg.data());
        lengths.push_back(arg.size());
    }
    return owned(tovraClusterCommandArgv(cc, static_cast<int>(values.size()), values.data(), lengths.data()));
}

// Turns a reply into one string that a single EXPECT_EQ can compare. A missing reply becomes "(no
// reply)", so a failed command shows as a mismatch instead of a null dereference. Errors and
// strings both come back as their plain text, so a test that must tell them apart also checks the
// type.
std::string text(const ReplyPtr &reply) {
    if (reply == nullptr) return "(no reply)";
    if (reply->type == TOVRA_REPLY_NIL) return "(nil)";
    if (reply->type == TOVRA_REPLY_INTEGER) return std::to_string(reply->integer);
    if (reply->type == TOVRA_REPLY_ARRAY) return "(array of " + std::to_string(reply->elements) + ")";
    return std::string(reply->str, static_cast<std::size_t>(reply->len));
}

// A key of the given slot's hash tag, so tests can aim at any slot.
std::string key_in_slot(int slot, std::string_view suffix = "") {
    // Tries the tags t0, t1, t2 and so on until one hashes to the slot. The braces make the tag
    // alone decide the slot, so keys with different suffixes stay together. The search has no
    // upper bound: a slot outside 0 to 16383 would never match.
    for (int i = 0;; ++i) {
        const std::string tag = std::string("t").append(std::to_string(i));
        if (static_cast<int>(tovraClusterKeySlot(tag.data(), tag.size())) == slot) {
            return "{" + tag + "}" + std::string(suffix);
        }
    }
}

// Returns int so that the result compares with reply integers and node indexes without mixing
// signed and unsigned values.
int slot_of(std::string_view key) { return static_cast<int>(tovraClusterKeySlot(key.data(), key.size())); }

// Gives each test a fresh cluster and a client that is already connected and has its slot map.
// Members are destroyed in reverse order, so cc_ is closed before the nodes in cluster_ go away;
// keep the two in this order.
class ClusterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, which is why the bodies use
        // cc_ without checking it.
        ASSERT_TRUE(cluster_.ok()) << cluster_.error();
        cc_ = connect(cluster_.seeds());
        ASSERT_NE(cc_, nullptr);
        ASSERT_EQ(cc_->err, 0) << cc_->errmsg;
    }

    ClusterFixture cluster_;
    ClusterPtr cc_;
};

// ---- Slots

TEST(ClusterKeySlot, DocumentedExamplesAndHashTags) {
    // 0x31C3 is the published check value of CRC-16/XMODEM for this input, so it tests the
    // function against something other than the fixture's own arithmetic.
    EXPECT_EQ(talmoro::detail::crc16_xmodem("123456789"), 0x31C3);
    struct Case {
        std::string_view key;
        std::string_view hashed;  // what the slot must be the CRC of
    };
    // The last row gives its views an explicit length of 3; built from the bare literal they would
    // end at the zero byte and test only "a".
    const Case cases[] = {
        {"123456789", "123456789"},
        {"{user1000}.following", "user1000"},
        {"{user1000}.followers", "user1000"},
        {"foo{}{bar}", "foo{}{bar}"},  // an empty tag: the whole key
        {"foo{{bar}}zap", "{bar"},     // from the first '{' to the first '}' after it
        {"foo{bar}{zap}", "bar"},      // only the first tag
        {"{", "{"},
        {"}{", "}{"},
        {"", ""},
        {std::string_view("a\0b", 3), std::string_view("a\0b", 3)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.key));
        EXPECT_EQ(tovraClusterKeySlot(c.key.data(), c.key.size()),
                  talmoro::detail::crc16_xmodem(c.hashed) % 16384U);
        // The fixture computes slots with its own function. The two must agree, because other
        // tests pick keys with the client's function and expect the nodes to own them by the
        // fixture's.
        EXPECT_EQ(static_cast<int>(tovraClusterKeySlot(c.key.data(), c.key.size())),
                  talmoro::testing::fixture_key_slot(c.key));
    }
    // 0x31C3 is 12739, already below 16384, so the modulo leaves it unchanged and the slot is
    // 12739.
    EXPECT_EQ(tovraClusterKeySlot("123456789", 9), 0x31C3U % 16384U);
    // A null pointer with length 0 counts as the empty key, and the CRC of no bytes is 0.
    EXPECT_EQ(tovraClusterKeySlot(nullptr, 0), 0U);
}

// The table takes eight bytes at a time and the rest one by one: every
// length up to a few blocks, and bytes of every value in every lane,
// against the bitwise reference.
TEST(ClusterKeySlot, Crc16AgreesWithTheBitwiseReferenceAtEveryLength) {
    std::string bytes;
    // Lengths 0 to 40 cover zero to five blocks of eight, with every remainder from 0 to 7 in
    // between.
    for (std::size_t length = 0; length <= 40; ++length) {
        // Steps of 15 give 18 seeds from 0 to 255. The factor 151 below is odd, so the bytes of
        // one string do not repeat within its 40 positions.
        for (unsigned seed = 0; seed < 256; seed += 15) {
            bytes.clear();
            for (std::size_t i = 0; i < length; ++i)
                bytes.push_back(static_cast<char>((seed + i * 151) & 0xFFU));
            ASSERT_EQ(talmoro::detail::crc16_xmodem(bytes), talmoro::testing::fixture_crc16(bytes))
                << "length " << length << ", seed " << seed;
        }
    }
}

TEST_F(ClusterTest, SlotsAgreeWithTheServersKeyslot) {
    for (const std::string_view key : {"foo", "bar", "{user1000}.following", "foo{{bar}}zap", "key:99999"}) {
        // Asks node 0 directly, bypassing the client, so the expected slot is the server's own
        // answer.
        const ReplyPtr reply = cluster_.send(0, {"CLUSTER", "KEYSLOT", key});
        ASSERT_NE(reply, nullptr);
        EXPECT_EQ(reply->integer, slot_of(key)) << key;
    }
}

// ---- Routing

TEST_F(ClusterTest, CommandsGoStraightToTheNodeOfTheirKeys) {
    struct Case {
        std::vector<std::string_view> request;
        std::string expected;
    };
    // For a given slot key_in_slot finds the same tag each time, so a and b differ only in their
    // suffix and share a slot, as do d and e. The multi-key rows below depend on that.
    const std::string a = key_in_slot(100, "a"), b = key_in_slot(100, "b");      // node 0
    const std::string c = key_in_slot(8000, "c");                                // node 1
    const std::string d = key_in_slot(16000, "d"), e = key_in_slot(16000, "e");  // node 2
    // The rows run in order against the same nodes and build on each other: GET reads what SET
    // stored, DEL counts 1 because b was never written, and RPUSH fails because c already holds a
    // string.
    const Case cases[] = {
        {{"SET", a, "1"}, "OK"},
        {{"SET", c, "2"}, "OK"},
        {{"GET", c}, "2"},
        {{"MSET", d, "3", e, "4"}, "OK"},  // several keys, one slot
        {{"MGET", d, e}, "(array of 2)"},
        {{"DEL", a, b}, "1"},             // every key counted, one absent
        {{"COUNTKEYS", "2", d, e}, "2"},  // keys found by COMMAND GETKEYS
        {{"RPUSH", c, "x"}, "WRONGTYPE Operation against a key holding the wrong kind of value"},
        {{"PING"}, "PONG"},  // no keys: any node
        {{"ECHO", "hello"}, "hello"},
        {{"NOSUCHCOMMAND", a}, "ERR unknown command 'NOSUCHCOMMAND'"},
    };
    for (const Case &test : cases) {
        std::vector<const char *> values;
        std::vector<std::size_t> lengths;
        for (const std::string_view arg : test.request) {
            values.push_back(arg.data());
            lengths.push_back(arg.size());
        }
        SCOPED_TRACE(std::string(test.request[0]));
        const ReplyPtr reply = owned(tovraClusterCommandArgv(cc_.get(), static_cast<int>(values.size()),
                                                             values.data(), lengths.data()));
        // Server errors such as WRONGTYPE arrive as ordinary replies, so their text is compared
        // like any other result.
        EXPECT_EQ(text(reply), test.expected) << cc_->errmsg;
    }
    // The replies alone would not prove the routing, since a command sent to the wrong node is
    // redirected and still ends with the right answer. A count of zero shows that each one went to
    // its owner at first try.
    EXPECT_EQ(cluster_.total_counts().moved, 0);
    // Each key lives on its own node.
    EXPECT_EQ(text(cluster_.send(1, {"GET", c})), "2");
    EXPECT_EQ(text(cluster_.send(2, {"GET", e})), "4");
}

// A map of a few runs of slots is looked up by its runs, one cut into many
// by its table: both send every command straight to its node.
TEST(ClusterRouting, MapsOfFewAndOfManyRunsRouteStraight) {
    // Each moved slot lies alone inside node 0's range and cuts it in two. One moved slot leaves 3
    // runs there, 40 leave 81. The last one is 100 + 97 * 39 = 3883, still within that range.
    for (const int moved_slots : {1, 40}) {
        SCOPED_TRACE(moved_slots);
        ClusterFixture cluster;
        ASSERT_TRUE(cluster.ok()) << cluster.error();
        std::vector<std::string> moved, stayed;
        for (int i = 0; i < moved_slots; ++i) {
            const int slot = 100 + 97 * i;  // all in node 0's range, each with a neighbour left there
            cluster.send_to_all({"CLUSTER", "SETSLOT", std::to_string(slot), "NODE", cluster.address(2)});
            moved.push_back(key_in_slot(slot, "m"));
            stayed.push_back(key_in_slot(slot + 1, "s"));
            ASSERT_EQ(text(cluster.send(2, {"SET", moved.back(), "on-2"})), "OK");
            ASSERT_EQ(text(cluster.send(0, {"SET", stayed.back(), "on-0"})), "OK");
        }
        // The client connects only after the slots have moved, so its first map already holds the
        // cuts and no MOVED is needed to learn them.
        const ClusterPtr cc = connect(cluster.seeds());
        ASSERT_EQ(cc->err, 0) << cc->errmsg;
        for (int i = 0; i < moved_slots; ++i) {
            const auto at = static_cast<std::size_t>(i);
            EXPECT_EQ(text(command(cc.get(), {"GET", moved[at]})), "on-2");
            EXPECT_EQ(text(command(cc.get(), {"GET", stayed[at]})), "on-0");
            EXPECT_EQ(text(command(cc.get(), {"GET", key_in_slot(16000, "far")})), "(nil)");  // node 2's own
        }
        EXPECT_EQ(cluster.total_counts().moved, 0);
    }
}

TEST_F(ClusterTest, KeysInDifferentSlotsAreRefusedBeforeAnythingIsSent) {
    const std::string a = key_in_slot(1, "a"), b = key_in_slot(2, "b");
    const std::string requests[][4] = {{"MGET", a, b, ""}, {"COUNTKEYS", "2", a, b}};
    for (const auto &request : requests) {
        // An empty fourth string marks a request of three arguments; argv still has four pointers,
        // but argc keeps the last one out.
        const int argc = request[3].empty() ? 3 : 4;
        const char *argv[] = {request[0].c_str(), request[1].c_str(), request[2].c_str(), request[3].c_str()};
        EXPECT_EQ(tovraClusterCommandArgv(cc_.get(), argc, argv, nullptr), nullptr);
        EXPECT_EQ(cc_->err, TOVRA_ERR_OTHER);
        EXPECT_STREQ(cc_->errmsg, "CROSSSLOT Keys in request don't hash to the same slot");
        // The append itself reports the refusal, so the caller need not wait for
        // tovraClusterGetReply to hear of it.
        EXPECT_EQ(tovraClusterAppendCommand(cc_.get(), "MSET %s 1 %s 2", a.c_str(), b.c_str()), TOVRA_ERR);
    }
    // Nothing queued, nothing sent, and the context still works.
    void *reply = &reply;
    // reply starts out holding its own address, so a null afterwards shows that the call wrote it.
    // TOVRA_OK with a null reply is how an empty queue answers.
    EXPECT_EQ(tovraClusterGetReply(cc_.get(), &reply), TOVRA_OK);
    EXPECT_EQ(reply, nullptr);
    EXPECT_EQ(text(owned(tovraClusterCommand(cc_.get(), "SET %s v", a.c_str()))), "OK");
    // The refusals above set err; a command that succeeds afterwards must leave it cleared.
    EXPECT_EQ(cc_->err, 0);
    // Slot 2 belongs to node 0, so b would be found here if any of the refused MSETs had been
    // carried out.
    EXPECT_EQ(text(cluster_.send(0, {"GET", b})), "(nil)");
}

TEST_F(ClusterTest, FormatErrorsAreTheCallersAndLeaveTheContextUsable) {
    EXPECT_EQ(tovraClusterCommand(cc_.get(), "GET %s", static_cast<const char *>(nullptr)), nullptr);
    EXPECT_EQ(cc_->err, TOVRA_ERR_OTHER);
    EXPECT_STREQ(cc_->errmsg, "Invalid format: '%s' at byte 4 was given a null pointer");
    EXPECT_EQ(text(owned(tovraClusterCommand(cc_.get(), "PING"))), "PONG");
}

int append_from_list(tovraClusterContext *cc, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    const int result = tovravClusterAppendCommand(cc, format, ap);
    va_end(ap);
    return result;
}

void *command_from_list(tovraClusterContext *cc, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    void *reply = tovravClusterCommand(cc, format, ap);
    va_end(ap);
    return reply;
}

// A command of no arguments is never answered: queued, it would take the
// reply of the command after it. Every form refuses it before anything is
// queued, so the replies of the commands around it stay theirs.
TEST_F(ClusterTest, EmptyCommandsAreRefusedAndThePipelineStaysInStep) {
    struct Case {
        const char *name;
        std::function<bool(tovraClusterContext *)> refused;  // true when the call reported a failure
        bool takes_pending;  // the command forms take the replies appended before first
    };
    static const char *words[] = {"GET", "k"};
    const Case cases[] = {
        {"empty format",
         [](tovraClusterContext *cc) { return tovraClusterAppendCommand(cc, "") == TOVRA_ERR; }, false},
        {"only spaces",
         [](tovraClusterContext *cc) { return tovraClusterAppendCommand(cc, "  ") == TOVRA_ERR; }, false},
        {"through an argument list",
         [](tovraClusterContext *cc) { return append_from_list(cc, " ") == TOVRA_ERR; }, false},
        {"count 0",
         [](tovraClusterContext *cc) {
             return tovraClusterAppendCommandArgv(cc, 0, words, nullptr) == TOVRA_ERR;
         },
         false},
        {"count 0 without a vector",
         [](tovraClusterContext *cc) {
             return tovraClusterAppendCommandArgv(cc, 0, nullptr, nullptr) == TOVRA_ERR;
         },
         false},
        {"command of an empty format",
         [](tovraClusterContext *cc) { return tovraClusterCommand(cc, "") == nullptr; }, true},
        {"command through an argument list",
         [](tovraClusterContext *cc) { return command_from_list(cc, "   ") == nullptr; }, true},
        {"command of count 0",
         [](tovraClusterContext *cc) { return tovraClusterCommandArgv(cc, 0, words, nullptr) == nullptr; },
         true},
    };
    const std::string counter = key_in_slot(100, "counter");
    const auto next_reply = [&] {
        void *reply = nullptr;
        EXPECT_EQ(tovraClusterGetReply(cc_.get(), &reply), TOVRA_OK) << cc_->errmsg;
        return owned(reply);
    };
    int count = 0;
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        ASSERT_EQ(tovraClusterAppendCommand(cc_.get(), "INCR %s", counter.c_str()), TOVRA_OK);
        ++count;
        // Stops at the first form that queued it: the replies would not come.
        ASSERT_TRUE(tc.refused(cc_.get()));
        EXPECT_EQ(cc_->err, TOVRA_ERR_OTHER);
        EXPECT_STREQ(cc_->errmsg, "Empty command: nothing to send");
        ASSERT_EQ(tovraClusterAppendCommand(cc_.get(), "GET %s", counter.c_str()), TOVRA_OK);
        if (!tc.takes_pending) {
            EXPECT_EQ(text(next_reply()), std::to_string(count));
        }
        EXPECT_EQ(text(next_reply()), std::to_string(count));
        EXPECT_EQ(cc_->err, 0) << cc_->errmsg;
        EXPECT_EQ(next_reply(), nullptr);  // nothing else queued
    }
}

// The vector is routed before it is encoded: one the formatter would refuse
// is refused first, without a missing value read.
TEST_F(ClusterTest, VectorsWithoutTheirValuesAreRefusedBeforeRouting) {
    const char *missing_key[] = {"GET", nullptr};
    const char *set_missing[] = {"SET", "k", nullptr};
    // These lengths claim bytes behind a null pointer: 5 for the missing key here, 4 for the
    // missing value in the next array.
    const std::size_t key_lengths[] = {3, 5};
    const std::size_t value_lengths[] = {3, 1, 4};
    struct Case {
        int argc;
        const char **argv;
        const std::size_t *lengths;
    };
    // The rows are a negative count, no vector at all, a null key without and with lengths, and a
    // null value after a valid key. In the last one the key could be routed, so looking only at
    // the keys would not notice the gap.
    const Case refused[] = {
        {-1, missing_key, nullptr},    {1, nullptr, nullptr},           {2, missing_key, nullptr},
        {2, missing_key, key_lengths}, {3, set_missing, value_lengths},
    };
    for (const Case &c : refused) {
        SCOPED_TRACE(c.argc);
        EXPECT_EQ(tovraClusterAppendCommandArgv(cc_.get(), c.argc, c.argv, c.lengths), TOVRA_ERR);
        EXPECT_EQ(cc_->err, TOVRA_ERR_OTHER);
        EXPECT_STREQ(cc_->errmsg, "Invalid format");
    }
    void *reply = &reply;
    EXPECT_EQ(tovraClusterGetReply(cc_.get(), &reply), TOVRA_OK);  // nothing was queued
    EXPECT_EQ(reply, nullptr);
    // A value of length 0 needs no bytes.
    const char *echo_empty[] = {"ECHO", nullptr};
    // Length 0 for the null second value makes it a valid empty argument; what the rows above have
    // in common with it is the null, not the length.
    const std::size_t empty_lengths[] = {4, 0};
    EXPECT_EQ(text(owned(tovraClusterCommandArgv(cc_.get(), 2, echo_empty, empty_lengths))), "");
    EXPECT_EQ(cc_->err, 0) << cc_->errmsg;
}

// ---- Pipelines

TEST_F(ClusterTest, PipelineOfTenThousandOverAllNodesKeepsTheOrder) {
    // All 10,000 commands are queued before the first reply is read. They are spread over three
    // connections, yet replies must come out in the order of the appends.
    constexpr int count = 10'000;
    for (int i = 0; i < count; ++i) {
        ASSERT_EQ(tovraClusterAppendCommand(cc_.get(), "SET key:%d value-%d", i, i), TOVRA_OK);
    }
    for (int i = 0; i < count; ++i) {
        void *reply = nullptr;
        ASSERT_EQ(tovraClusterGetReply(cc_.get(), &reply), TOVRA_OK) << cc_->errmsg;
        ASSERT_EQ(text(owned(reply)), "OK") << i;
    }
    // Reads interleaved with their keys' nodes, and a keyless one among them.
    for (int i = 0; i < count; ++i) {
        ASSERT_EQ(tovraClusterAppendCommand(cc_.get(), "GET key:%d", i), TOVRA_OK);
        // ECHO has no key and is queued right after GET key:5000, so the read loop below takes one
        // extra reply at that same index.
        if (i == count / 2) {
            ASSERT_EQ(tovraClusterAppendCommand(cc_.get(), "ECHO middle"), TOVRA_OK);
        }
    }
    for (int i = 0; i < count; ++i) {
        void *reply = nullptr;
        ASSERT_EQ(tovraClusterGetReply(cc_.get(), &reply), TOVRA_OK) << cc_->errmsg;
        ASSERT_EQ(text(owned(reply)), "value-" + std::to_string(i));
        if (i == count / 2) {
            ASSERT_EQ(tovraClusterGetReply(cc_.get(), &reply), TOVRA_OK);
            ASSERT_EQ(text(owned(reply)), "middle");
        }
    }
    EXPECT_EQ(cluster_.total_counts().moved, 0);
    // Reads the first thirty keys straight from the nodes that should own them. The counters guard
    // the test itself: if the keys did not reach all three nodes, the order check above would
    // prove less. initial_owner is valid here because no slot has moved.
    int per_node[3] = {0, 0, 0};
    for (int i = 0; i < 30; ++i) {
        const std::string key = "key:" + std::to_string(i);
        const int owner = ClusterFixture::initial_owner(slot_of(key));
        EXPECT_EQ(text(cluster_.send(owner, {"GET", key})), "value-" + std::to_string(i));
        ++per_node[owner];
    }
    for (const int n : per_node) EXPECT_GT(n, 0);
}

// A pipeline kept busy never empties: its storage is reused from the front,
// and commands redirected late still carry their own bytes.
TEST_F(ClusterTest, PipelineThatNeverEmptiesKeepsEachCommandsBytes) {
    // The client learned its map in SetUp, so it still believes that node 0 owns slot 700, and its
    // first GETs of the moved key go there.
    cluster_.send_to_all({"CLUSTER", "SETSLOT", "700", "NODE", cluster_.address(2)});
    const std::string moved = key_in_slot(700, "k");
    ASSERT_EQ(text(cluster_.send(2, {"SET", moved, "far"})), "OK");
    constexpr int count = 20'000;
    // Indexes 999, 1999 and so on read the moved key, the others echo their own number. A command
    // sent with another one's bytes would therefore show up in its reply.
    const auto append = [&](int i) {
        if (i % 1000 == 999) return tovraClusterAppendCommand(cc_.get(), "GET %s", moved.c_str());
        return tovraClusterAppendCommand(cc_.get(), "ECHO %d", i);
    };
    constexpr int in_flight = 3'000;
    for (int i = 0; i < in_flight; ++i) ASSERT_EQ(append(i), TOVRA_OK);
    for (int i = 0; i < count; ++i) {
        // Appending i + 3000 before reading reply i keeps the queue from running empty. Appends
        // stop once i reaches 17,000, and the remaining replies are then drained.
        if (i + in_flight < count) {
            ASSERT_EQ(append(i + in_flight), TOVRA_OK);
        }
        // By now everything up to index 15,345 has been queued, so GETs 12999, 13999 and 14999 are
        // already bound for node 2 when the slot leaves it.
        if (i == 12'345) {  // moved again under the commands on their way to it
            cluster_.send_to_all({"CLUSTER", "SETSLOT", "700", "NODE", cluster_.address(1)});
            ASSERT_EQ(text(cluster_.send(1, {"SET", moved, "far"})), "OK");
        }
        void *reply = nullptr;
        ASSERT_EQ(tovraClusterGetReply(cc_.get(), &reply), TOVRA_OK) << cc_->errmsg;
        ASSERT_EQ(text(owned(reply)), i % 1000 == 999 ? "far" : std::to_string(i));
    }
    // Sent before the first redirect came back: 999, 1999, 2999 and 3999;
    // then 12999 .. 15999, sent to node 2 before its first MOVED came back.
    EXPECT_EQ(cluster_.counts(0).moved, 4);
    // The last of each four is appended just before the reply that corrects the map is read: 3999
    // in round 999, 15999 in round 12999. The next ones, 4999 and 16999, are appended a thousand
    // rounds later and go straight to the new owner.
    EXPECT_EQ(cluster_.counts(2).moved, 4);
}

// ---- Redirects

TEST_F(ClusterTest, MovedUpdatesTheSlotAndTheWholeMap) {
    const std::string first = key_in_slot(200, "k"), second = key_in_slot(201, "k");
    for (const int slot : {200, 201}) {
        // Every node is told, because whichever one the client asks for the map must name node 2.
        cluster_.send_to_all({"CLUSTER", "SETSLOT", std::to_string(slot), "NODE", cluster_.address(2)});
    }
    ASSERT_EQ(text(cluster_.send(2, {"SET", first, "moved-1"})), "OK");
    ASSERT_EQ(text(cluster_.send(2, {"SET", second, "moved-2"})), "OK");

    // The stale map sends this to node 0, which answers MOVED; the client follows it and hands
    // back only the final reply.
    EXPECT_EQ(text(command(cc_.get(), {"GET", first})), "moved-1");
    EXPECT_EQ(cluster_.counts(0).moved, 1);
    EXPECT_EQ(text(command(cc_.get(), {"GET", first})), "moved-1");
    // The map was learned again, so the other moved slot needs no redirect either.
    EXPECT_EQ(text(command(cc_.get(), {"GET", second})), "moved-2");
    // Had only slot 200 been corrected, the GET of slot 201 would have gone to node 0 and raised
    // this to 2.
    EXPECT_EQ(cluster_.counts(0).moved, 1);
}

TEST_F(ClusterTest, MovedInsideAPipelineKeepsTheOrder) {
    cluster_.send_to_all({"CLUSTER", "SETSLOT", "300", "NODE", cluster_.address(1)});
    const std::string moved = key_in_slot(300, "k");
    ASSERT_EQ(text(cluster_.send(1, {"SET", moved, "there"})), "OK");
    for (int i = 0; i < 100; ++i) {
        // Command 50 needs a second trip, to node 1, while the ECHOs queued behind it need none.
        // Its reply must still be delivered in place 50.
        if (i == 50) {
            ASSERT_EQ(tovraClusterAppendCommand(cc_.get(), "GET %s", moved.c_str()), TOVRA_OK);
        } else {
            ASSERT_EQ(tovraClusterAppendCommand(cc_.get(), "ECHO %d", i), TOVRA_OK);
        }
    }
    for (int i = 0; i < 100; ++i) {
        void *reply = nullptr;
        ASSERT_EQ(tovraClusterGetReply(cc_.get(), &reply), TOVRA_OK) << cc_->errmsg;
        EXPECT_EQ(text(owned(reply)), i == 50 ? "there" : std::to_string(i));
    }
    EXPECT_EQ(cluster_.counts(0).moved, 1);
}

TEST_F(ClusterTest, AskDuringMigrationLeavesTheMapAlone) {
    // Both keys share slot 400, so only the presence of the key on the source decides which node
    // serves it during the migration.
    const std::string stayed = key_in_slot(400, "stayed"), migrated = key_in_slot(400, "migrated");
    ASSERT_EQ(text(cluster_.send(0, {"SET", stayed, "on-source"})), "OK");
    // In this state the source serves the keys it still has and answers ASK for the others, while
    // the target accepts those only after ASKING.
    ASSERT_EQ(text(cluster_.send(0, {"CLUSTER", "SETSLOT", "400", "MIGRATING", cluster_.address(1)})), "OK");
    ASSERT_EQ(text(cluster_.send(1, {"CLUSTER", "SETSLOT", "400", "IMPORTING", cluster_.address(0)})), "OK");
    // Without ASKING the target sends the client back to the owner.
    EXPECT_EQ(text(cluster_.send(1, {"GET", migrated})).rfind("MOVED 400 ", 0), 0U);

    EXPECT_EQ(text(command(cc_.get(), {"GET", stayed})), "on-source");
    EXPECT_EQ(text(command(cc_.get(), {"SET", migrated, "on-target"})), "OK");
    EXPECT_EQ(text(command(cc_.get(), {"GET", migrated})), "on-target");
    // The two are the SET and the GET of the migrated key; the GET of stayed was served by the
    // source. A client that took ASK for a change of owner would have asked only once.
    EXPECT_EQ(cluster_.counts(0).ask, 2);         // the slot stays the source's: each command asks again
    EXPECT_EQ(cluster_.total_counts().moved, 1);  // only the direct GET above
    // The source never held it: it sends a direct request on too.
    EXPECT_EQ(text(cluster_.send(0, {"GET", migrated})).rfind("ASK 400 ", 0), 0U);

    // Handed over: MOVED, and from then on straight to the new owner.
    cluster_.send_to_all({"CLUSTER", "SETSLOT", "400", "NODE", cluster_.address(1)});
    // The key is written on the new owner directly, with a different value, so the GET below shows
    // which node answered.
    ASSERT_EQ(text(cluster_.send(1, {"SET", stayed, "on-target-too"})), "OK");
    EXPECT_EQ(text(command(cc_.get(), {"GET", stayed})), "on-target-too");
    EXPECT_EQ(text(command(cc_.get(), {"GET", migrated})), "on-target");
    // Only the GET of stayed met the old owner. The GET after it used the corrected map, so the
    // count stays at 1.
    EXPECT_EQ(cluster_.counts(0).moved, 1);
}

// A cluster whose nodes require a password: every node connection, the
// control one and one made after a MOVED, authenticates as the node record
// says.
TEST(ClusterOptions, NodeOptionsAuthenticateEveryNodeConnectionAcrossAMove) {
    const ClusterFixture cluster({"s3cret-password", {{"app", "app-password"}}});
    ASSERT_TRUE(cluster.ok()) << cluster.error();
    {
        const ClusterPtr plain = connect(cluster.seeds());
        EXPECT_EQ(plain->err, TOVRA_ERR_OTHER);
        EXPECT_NE(std::string(plain->errmsg).find("NOAUTH"), std::string::npos) << plain->errmsg;
    }
    tovraOptions node = TOVRA_OPTIONS_INIT;
    node.user = "app";
    node.password = "app-password";
    node.client_name = "cluster-client";
    tovraClusterOptions options = bounded_options;
    options.node = &node;
    const ClusterPtr cc = connect(cluster.seeds(), options);
    ASSERT_EQ(cc->err, 0) << cc->errmsg;
    const std::string key = key_in_slot(400, "moving");  // node 0's
    EXPECT_EQ(text(command(cc.get(), {"SET", key, "on-node-0"})), "OK");
    // The slot goes to node 1, whose connection is made after the MOVED.
    cluster.send_to_all({"CLUSTER", "SETSLOT", "400", "NODE", cluster.address(1)});
    ASSERT_EQ(text(cluster.send(1, {"SET", key, "on-node-1"})), "OK");
    EXPECT_EQ(text(command(cc.get(), {"GET", key})), "on-node-1");
    EXPECT_EQ(cluster.counts(0).moved, 1);
    EXPECT_EQ(text(command(cc.get(), {"CLIENT", "GETNAME"})), "cluster-client");
}

TEST(ClusterOptions, RefusedNodeRecordsAndSetupsSayWhy) {
    const ClusterFixture cluster({"s3cret-password", {}});
    ASSERT_TRUE(cluster.ok()) << cluster.error();
    tovraOptions node = TOVRA_OPTIONS_INIT;
    node.password = "wrong-password";
    tovraClusterOptions options = bounded_options;
    options.node = &node;
    {
        const ClusterPtr cc = connect(cluster.seeds(), options);
        EXPECT_EQ(cc->err, TOVRA_ERR_OTHER);
        const std::string message = cc->errmsg;
        EXPECT_NE(message.find("AUTH failed: WRONGPASS"), std::string::npos) << message;
        EXPECT_EQ(message.find("wrong-password"), std::string::npos) << message;
    }
    node.password = "s3cret-password";
    node.db = 1;
    {
        const ClusterPtr cc = connect(cluster.seeds(), options);
        EXPECT_EQ(cc->err, TOVRA_ERR_OTHER);
        EXPECT_STREQ(cc->errmsg,
                     "Invalid cluster options: a cluster has no databases (the node's db must be 0)");
    }
    node.db = 0;
    node.user = "app";
    node.password = nullptr;
    {
        const ClusterPtr cc = connect(cluster.seeds(), options);
        EXPECT_EQ(cc->err, TOVRA_ERR_OTHER);
        EXPECT_STREQ(cc->errmsg, "Invalid options: user given without a password");
    }
}

TEST_F(ClusterTest, TryAgainIsRetriedWithinTheLimit) {
    const std::string key = key_in_slot(9000, "k");  // node 1
    ASSERT_EQ(text(command(cc_.get(), {"SET", key, "v"})), "OK");
    // The node gives TRYAGAIN three times and then the value; the client repeats the command by
    // itself, and the caller sees only "v".
    ASSERT_EQ(text(cluster_.send(1, {"CLUSTER", "TESTTRYAGAIN", "3"})), "OK");
    EXPECT_EQ(text(command(cc_.get(), {"GET", key})), "v");
    EXPECT_EQ(cluster_.counts(1).try_again, 3);

    // More than the limit: the last TRYAGAIN is the reply, as it came.
    ASSERT_EQ(text(cluster_.send(1, {"CLUSTER", "TESTTRYAGAIN", "100"})), "OK");
    const ReplyPtr reply = command(cc_.get(), {"GET", key});
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->type, TOVRA_REPLY_ERROR);
    EXPECT_EQ(text(reply), "TRYAGAIN Multiple keys request during rehashing of slot");
    // The counter runs on from the first half: 3 from there, then 1 for the first attempt and one
    // for each retry the default limit allows.
    EXPECT_EQ(cluster_.counts(1).try_again, 3 + 1 + TOVRA_CLUSTER_DEFAULT_MAX_REDIRECTS);
}

TEST_F(ClusterTest, RedirectLoopStopsAtTheLimit) {
    // Nodes 0 and 1 each name the other as the slot's owner.
    ASSERT_EQ(text(cluster_.send(0, {"CLUSTER", "SETSLOT", "500", "NODE", cluster_.address(1)})), "OK");
    const tovraClusterOptions options = {{5, 0}, {5, 0}, 3, nullptr, 0};
    const ClusterPtr cc = connect(cluster_.seeds(), options);
    ASSERT_EQ(cc->err, 0) << cc->errmsg;
    const std::string key = key_in_slot(500, "k");
    ASSERT_EQ(text(cluster_.send(1, {"CLUSTER", "SETSLOT", "500", "NODE", cluster_.address(0)})), "OK");

    const ReplyPtr reply = command(cc.get(), {"GET", key});
    ASSERT_NE(reply, nullptr) << cc->errmsg;
    EXPECT_EQ(reply->type, TOVRA_REPLY_ERROR);
    EXPECT_EQ(text(reply).rfind("MOVED 500 127.0.0.1:", 0), 0U) << text(reply);
    EXPECT_EQ(cluster_.total_counts().moved, 1 + 3);  // the first answer and the three followed
    EXPECT_EQ(cc->err, 0);
    EXPECT_EQ(text(command(cc.get(), {"PING"})), "PONG");
}

// ---- Nodes that go away

TEST_F(ClusterTest, NodeStoppedAndStartedAgain) {
    const std::string on_node1 = key_in_slot(7000, "k"), on_node0 = key_in_slot(10, "k");
    ASSERT_EQ(text(command(cc_.get(), {"SET", on_node1, "before"})), "OK");
    cluster_.stop(1);

    // The connection to the node fails, the others are untouched. Errors
    // name the node they come from.
    const std::string node1 = "127.0.0.1:" + std::to_string(cluster_.port(1)) + ": ";
    EXPECT_EQ(command(cc_.get(), {"GET", on_node1}), nullptr);
    EXPECT_NE(cc_->err, 0);
    EXPECT_EQ(std::string(cc_->errmsg).rfind(node1, 0), 0U) << cc_->errmsg;
    EXPECT_EQ(text(command(cc_.get(), {"SET", on_node0, "fine"})), "OK");
    // Unreachable now: the map is asked again of another node, and the
    // command fails with the connect's error.
    EXPECT_EQ(command(cc_.get(), {"GET", on_node1}), nullptr);
    EXPECT_EQ(cc_->err, TOVRA_ERR_IO);
    EXPECT_EQ(std::string(cc_->errmsg), node1 + "Connection refused");

    ASSERT_TRUE(cluster_.start(1));
    EXPECT_EQ(text(command(cc_.get(), {"GET", on_node1})), "(nil)");  // its data went with it
    EXPECT_EQ(text(command(cc_.get(), {"SET", on_node1, "after"})), "OK");
    EXPECT_EQ(text(cluster_.send(1, {"GET", on_node1})), "after");
}

TEST_F(ClusterTest, NodeStoppedUnderAPipelineFailsOnlyItsCommands) {
    const std::string on_node1 = key_in_slot(7000, "k"), on_node2 = key_in_slot(12000, "k");
    ASSERT_EQ(text(command(cc_.get(), {"SET", on_node1, "1"})), "OK");  // connections made
    ASSERT_EQ(text(command(cc_.get(), {"SET", on_node2, "2"})), "OK");
    cluster_.stop(1);
    // Even indexes go to the stopped node 1, odd ones to node 2, so failures and replies
    // alternate.
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(tovraClusterAppendCommand(cc_.get(), "GET %s", (i % 2 == 0 ? on_node1 : on_node2).c_str()),
                  TOVRA_OK);
    }
    for (int i = 0; i < 4; ++i) {
        void *reply = nullptr;
        // The result is kept rather than asserted, since errors are expected here. A failed
        // command uses up its own place in the queue, so the four calls give error, reply, error,
        // reply.
        const int result = tovraClusterGetReply(cc_.get(), &reply);
        if (i % 2 == 0) {
            EXPECT_EQ(result, TOVRA_ERR) << i;
            EXPECT_NE(cc_->err, 0);
        } else {
            EXPECT_EQ(result, TOVRA_OK) << cc_->errmsg;
            EXPECT_EQ(text(owned(reply)), "2");
        }
    }
}

// The map asked again gives a lost node's slot to another node: the
// commands queued for it go there instead, in their place among that
// node's own.
TEST_F(ClusterTest, LostNodesCommandsJoinTheNewOwnersInQueueOrder) {
    const std::string lost = key_in_slot(7000, "k"), there = key_in_slot(12000, "k"),
                      nearby = key_in_slot(10, "k");
    cluster_.stop(1);  // before this client ever connected to it
    for (const int node : {0, 2}) {
        ASSERT_EQ(text(cluster_.send(node, {"CLUSTER", "SETSLOT", "7000", "NODE", cluster_.address(2)})),
                  "OK");
    }
    ASSERT_EQ(text(cluster_.send(2, {"SET", lost, "moved"})), "OK");
    ASSERT_EQ(text(cluster_.send(2, {"SET", there, "there"})), "OK");
    ASSERT_EQ(text(cluster_.send(0, {"SET", nearby, "near"})), "OK");
    const std::pair<const std::string *, std::string_view> pipeline[] = {
        {&there, "there"}, {&lost, "moved"}, {&nearby, "near"}, {&lost, "moved"}, {&there, "there"}};
    for (int round = 0; round < 2; ++round) {  // the second with every connection made
        SCOPED_TRACE(round);
        for (const auto &[key, value] : pipeline) {
            ASSERT_EQ(tovraClusterAppendCommand(cc_.get(), "GET %s", key->c_str()), TOVRA_OK);
        }
        for (const auto &[key, value] : pipeline) {
            void *reply = nullptr;
            ASSERT_EQ(tovraClusterGetReply(cc_.get(), &reply), TOVRA_OK) << cc_->errmsg;
            EXPECT_EQ(text(owned(reply)), value);
        }
    }
    EXPECT_EQ(cluster_.total_counts().moved, 0);
}

// ---- Reads from replicas

constexpr tovraClusterOptions replica_options = {{5, 0}, {5, 0}, 0, nullptr, 1};

// Keys of slots of primary 0, 1 and 2 in the initial layout.
constexpr int slot_of_primary[ClusterFixture::node_count] = {100, 8000, 16000};

// A node's own value of a key, whatever its role.
std::string local_value(const ClusterFixture &cluster, int node, std::string_view key) {
    return text(cluster.send(node, {"CLUSTER", "TESTLOCAL", "GET", key}));
}

// The test server's replica itself: MOVED until READONLY, then its
// primary's reads (never writes, never another primary's slots), MOVED
// again after READWRITE; CLUSTER SLOTS lists it after its primary and
// COMMAND carries the flags a client routes by.
TEST(ClusterReplicaNode, ServesItsPrimarysReadsOnlyInReadonlyMode) {
    const ClusterFixture cluster(1);
    ASSERT_TRUE(cluster.ok()) << cluster.error();
    const int replica = cluster.replica(0);
    const std::string own = key_in_slot(100, "k"), other = key_in_slot(8000, "k");
    ASSERT_TRUE(cluster.put(replica, own, "on-replica"));
    ASSERT_TRUE(cluster.put(replica, other, "on-replica"));
    const std::string to_primary = "MOVED 100 " + cluster.address(0);
    const std::string to_other = "MOVED 8000 " + cluster.address(1);
    const talmoro::testing::ContextPtr c(tovraConnectWithTimeout("127.0.0.1", cluster.port(replica), {5, 0}));
    ASSERT_TRUE(c != nullptr && c->err == 0);
    ASSERT_EQ(tovraSetTimeout(c.get(), {5, 0}), TOVRA_OK);
    struct Step {
        std::vector<std::string> request;
        std::string expected;
    };
    const Step steps[] = {
        {{"GET", own}, to_primary},      {{"READONLY"}, "OK"},
        {{"GET", own}, "on-replica"},    {{"MGET", own}, "(array of 1)"},
        {{"COUNTKEYS", "1", own}, "1"},  // read-only with movable keys
        {{"SET", own, "v"}, to_primary}, {{"INCR", own}, to_primary},
        {{"GET", other}, to_other},      {{"PING"}, "PONG"},
        {{"READWRITE"}, "OK"},           {{"GET", own}, to_primary},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.request[0]);
        std::vector<const char *> argv;
        for (const std::string &arg : step.request) argv.push_back(arg.c_str());
        EXPECT_EQ(text(owned(tovraCommandArgv(c.get(), static_cast<int>(argv.size()), argv.data(), nullptr))),
                  step.expected);
    }
    EXPECT_EQ(local_value(cluster, replica, own), "on-replica");  // no write reached it
    EXPECT_EQ(cluster.counts(replica).readonly, 1);
    EXPECT_EQ(cluster.counts(replica).replica_reads, 3);

    const ReplyPtr slots = cluster.send(1, {"CLUSTER", "SLOTS"});
    ASSERT_TRUE(slots != nullptr && slots->type == TOVRA_REPLY_ARRAY);
    ASSERT_EQ(slots->elements, 3U);
    const tovraReply *first = slots->element[0];
    ASSERT_EQ(first->elements, 4U);  // first, last, the primary, its replica
    EXPECT_EQ(first->element[2]->element[1]->integer, cluster.port(0));
    EXPECT_EQ(std::string(first->element[3]->element[0]->str), "127.0.0.1");
    EXPECT_EQ(first->element[3]->element[1]->integer, cluster.port(replica));

    const ReplyPtr commands = cluster.send(0, {"COMMAND"});
    ASSERT_NE(commands, nullptr);
    std::map<std::string, std::string> flags;
    for (std::size_t i = 0; i < commands->elements; ++i) {
        const tovraReply *entry = commands->element[i];
        std::string joined;
        for (std::size_t f = 0; f < entry->element[2]->elements; ++f) {
            if (f > 0) joined += ' ';
            joined += entry->element[2]->element[f]->str;
        }
        flags[entry->element[0]->str] = joined;
    }
    EXPECT_EQ(flags["get"], "readonly");
    EXPECT_EQ(flags["set"], "write");
    EXPECT_EQ(flags["countkeys"], "readonly movablekeys");
    EXPECT_EQ(flags["ping"], "");
}

class ClusterReplicaTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(cluster_.ok()) << cluster_.error();
        for (int p = 0; p < ClusterFixture::node_count; ++p) {
            keys_[p] = key_in_slot(slot_of_primary[p], "k");
            ASSERT_TRUE(cluster_.put(p, keys_[p], "primary-" + std::to_string(p)));
            ASSERT_TRUE(cluster_.put(cluster_.replica(p), keys_[p], "replica-" + std::to_string(p)));
        }
        cc_ = connect(cluster_.seeds(), replica_options);
        ASSERT_NE(cc_, nullptr);
        ASSERT_EQ(cc_->err, 0) << cc_->errmsg;
    }

    ClusterFixture cluster_{1};
    std::string keys_[ClusterFixture::node_count];
    ClusterPtr cc_;
};

TEST_F(ClusterReplicaTest, ReadsReachAReplicaAndWritesThePrimary) {
    for (int p = 0; p < ClusterFixture::node_count; ++p) {
        SCOPED_TRACE(p);
        const std::string &key = keys_[p];
        const std::string counter = key_in_slot(slot_of_primary[p], "counter");
        const std::string replica_value = "replica-" + std::to_string(p);
        struct Case {
            std::vector<std::string_view> request;
            std::string expected;
        };
        const Case cases[] = {
            {{"GET", key}, replica_value},
            {{"STRLEN", key}, std::to_string(replica_value.size())},
            {{"EXISTS", key, counter}, "1"},
            {{"COUNTKEYS", "2", key, counter}, "1"},
            {{"SET", key, "written"}, "OK"},
            {{"INCR", counter}, "1"},
            {{"INCR", counter}, "2"},
            {{"GET", key}, replica_value},  // the write went to the primary alone
            {{"GET", counter}, "(nil)"},
        };
        for (const Case &test : cases) {
            std::vector<const char *> values;
            std::vector<std::size_t> lengths;
            for (const std::string_view arg : test.request) {
                values.push_back(arg.data());
                lengths.push_back(arg.size());
            }
            SCOPED_TRACE(std::string(test.request[0]));
            EXPECT_EQ(text(owned(tovraClusterCommandArgv(cc_.get(), static_cast<int>(values.size()),
                                                         values.data(), lengths.data()))),
                      test.expected)
                << cc_->errmsg;
        }
        EXPECT_EQ(local_value(cluster_, p, key), "written");
        EXPECT_EQ(local_value(cluster_, p, counter), "2");
        EXPECT_EQ(local_value(cluster_, cluster_.replica(p), key), replica_value);
        EXPECT_EQ(cluster_.counts(cluster_.replica(p)).replica_reads, 6);
    }
    // Nothing was redirected: each command went straight where it belongs.
    EXPECT_EQ(cluster_.total_counts().moved, 0);
    // Commands without keys stay off the replicas.
    const long before = cluster_.counts(cluster_.replica(0)).requests;
    EXPECT_EQ(text(command(cc_.get(), {"PING"})), "PONG");
    EXPECT_EQ(text(command(cc_.get(), {"DBSIZE"})), "2");  // a primary's two keys
    EXPECT_EQ(cluster_.counts(cluster_.replica(0)).requests, before);
}

TEST(ClusterReplicas, ReadsOfAPrimaryTakeItsReplicasInTurn) {
    const ClusterFixture cluster(2);
    ASSERT_TRUE(cluster.ok()) << cluster.error();
    const std::string key = key_in_slot(8000, "k");
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(cluster.put(cluster.replica(1, i), key, "replica-" + std::to_string(i)));
    const ClusterPtr cc = connect(cluster.seeds(), replica_options);
    ASSERT_EQ(cc->err, 0) << cc->errmsg;
    std::vector<std::string> answers;
    for (int i = 0; i < 6; ++i) {
        ASSERT_EQ(tovraClusterAppendCommand(cc.get(), "GET %s", key.c_str()), TOVRA_OK);
    }
    for (int i = 0; i < 6; ++i) {
        void *reply = nullptr;
        ASSERT_EQ(tovraClusterGetReply(cc.get(), &reply), TOVRA_OK) << cc->errmsg;
        answers.push_back(text(owned(reply)));
    }
    for (int i = 0; i < 6; ++i) {
        EXPECT_TRUE(answers[i] == "replica-0" || answers[i] == "replica-1") << answers[i];
        if (i > 0) {
            EXPECT_NE(answers[i], answers[i - 1]) << i;
        }
    }
    EXPECT_EQ(cluster.counts(cluster.replica(1, 0)).replica_reads, 3);
    EXPECT_EQ(cluster.counts(cluster.replica(1, 1)).replica_reads, 3);
    EXPECT_EQ(cluster.counts(1).requests, 0);  // the primary was never asked
}

// A replica that is gone (before the first connect or under a connection
// made) passes its reads to the primary, with no error; once back and
// rested, it takes them again.
TEST_F(ClusterReplicaTest, ReadsFallBackToThePrimaryWhenTheReplicaIsGone) {
    cluster_.stop(cluster_.replica(0));  // never connected to
    EXPECT_EQ(text(command(cc_.get(), {"GET", keys_[0]})), "primary-0");
    EXPECT_EQ(cc_->err, 0) << cc_->errmsg;

    EXPECT_EQ(text(command(cc_.get(), {"GET", keys_[1]})), "replica-1");  // connected
    cluster_.stop(cluster_.replica(1));
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(text(command(cc_.get(), {"GET", keys_[1]})), "primary-1");
        EXPECT_EQ(cc_->err, 0) << cc_->errmsg;
    }

    ASSERT_TRUE(cluster_.start(cluster_.replica(1)));
    ASSERT_TRUE(cluster_.put(cluster_.replica(1), keys_[1], "replica-1-again"));
    std::this_thread::sleep_for(std::chrono::milliseconds(talmoro::detail::replica_rest_milliseconds + 100));
    EXPECT_EQ(text(command(cc_.get(), {"GET", keys_[1]})), "replica-1-again");
    EXPECT_EQ(cluster_.total_counts().moved, 0);
}

// Reads and writes of every primary in one pipeline, twice: with every
// replica up, and with one gone under its open connection, whose reads
// the primary then answers in their places.
TEST_F(ClusterReplicaTest, PipelinedReadsAndWritesKeepTheirOrder) {
    std::string counters[ClusterFixture::node_count];
    for (int p = 0; p < ClusterFixture::node_count; ++p)
        counters[p] = key_in_slot(slot_of_primary[p], "counter");
    long expected_count[ClusterFixture::node_count] = {0, 0, 0};
    for (const bool replica_gone : {false, true}) {
        SCOPED_TRACE(replica_gone ? "replica 1 gone" : "every replica up");
        if (replica_gone) cluster_.stop(cluster_.replica(1));
        std::vector<std::string> expected;
        for (int i = 0; i < 300; ++i) {
            const int p = i % ClusterFixture::node_count;
            if (i % 2 == 0) {
                ASSERT_EQ(tovraClusterAppendCommand(cc_.get(), "INCR %s", counters[p].c_str()), TOVRA_OK);
                expected.push_back(std::to_string(++expected_count[p]));
            } else {
                ASSERT_EQ(tovraClusterAppendCommand(cc_.get(), "GET %s", keys_[p].c_str()), TOVRA_OK);
                expected.push_back((replica_gone && p == 1 ? "primary-" : "replica-") + std::to_string(p));
            }
        }
        for (std::size_t i = 0; i < expected.size(); ++i) {
            void *reply = nullptr;
            ASSERT_EQ(tovraClusterGetReply(cc_.get(), &reply), TOVRA_OK) << i << ": " << cc_->errmsg;
            ASSERT_EQ(text(owned(reply)), expected[i]) << i;
        }
    }
    EXPECT_EQ(cluster_.total_counts().moved, 0);
}

// The slot moved to another primary: the old primary's replica answers
// MOVED, which is followed, and the map learned again sends the next read
// to the new primary's replica.
TEST_F(ClusterReplicaTest, MovedFromAReplicaIsFollowedAndTheMapLearnedAgain) {
    const std::string key = key_in_slot(300, "moving");  // primary 0's
    ASSERT_TRUE(cluster_.put(cluster_.replica(0), key, "replica-0"));
    EXPECT_EQ(text(command(cc_.get(), {"GET", key})), "replica-0");
    cluster_.send_to_all({"CLUSTER", "SETSLOT", "300", "NODE", cluster_.address(1)});
    ASSERT_TRUE(cluster_.put(1, key, "primary-1"));
    ASSERT_TRUE(cluster_.put(cluster_.replica(1), key, "replica-1"));

    EXPECT_EQ(text(command(cc_.get(), {"GET", key})), "primary-1");
    EXPECT_EQ(cluster_.counts(cluster_.replica(0)).moved, 1);
    EXPECT_EQ(text(command(cc_.get(), {"GET", key})), "replica-1");
    EXPECT_EQ(cluster_.total_counts().moved, 1);
    EXPECT_EQ(text(command(cc_.get(), {"SET", key, "written"})), "OK");
    EXPECT_EQ(local_value(cluster_, 1, key), "written");
}

TEST(ClusterReplicas, WithoutTheOptionNoReplicaIsAskedAndNoReadonlySent) {
    const ClusterFixture cluster(1);
    ASSERT_TRUE(cluster.ok()) << cluster.error();
    const ClusterPtr cc = connect(cluster.seeds());
    ASSERT_EQ(cc->err, 0) << cc->errmsg;
    for (int p = 0; p < ClusterFixture::node_count; ++p) {
        const std::string key = key_in_slot(slot_of_primary[p], "k");
        EXPECT_EQ(text(command(cc.get(), {"SET", key, "primary"})), "OK");
        EXPECT_EQ(text(command(cc.get(), {"GET", key})), "primary");
        EXPECT_EQ(text(command(cc.get(), {"MGET", key})), "(array of 1)");
    }
    for (int p = 0; p < ClusterFixture::node_count; ++p)
        EXPECT_EQ(cluster.counts(cluster.replica(p)).requests, 0) << p;
    EXPECT_EQ(cluster.total_counts().readonly, 0);
}

// A replica named first among the seeds gives the map, but commands
// without keys, which may write, still go to a primary.
TEST(ClusterReplicas, CommandsWithoutKeysStayOffAReplicaThatGaveTheMap) {
    const ClusterFixture cluster(1);
    ASSERT_TRUE(cluster.ok()) << cluster.error();
    const int replica = cluster.replica(0);
    const ClusterPtr cc = connect(cluster.address(replica) + "," + cluster.seeds(), replica_options);
    ASSERT_EQ(cc->err, 0) << cc->errmsg;
    const long before = cluster.counts(replica).requests;
    EXPECT_GT(before, 0);  // CLUSTER SLOTS and COMMAND
    EXPECT_EQ(text(command(cc.get(), {"ECHO", "keyless"})), "keyless");
    EXPECT_EQ(text(command(cc.get(), {"FLUSHALL"})), "OK");
    EXPECT_EQ(cluster.counts(replica).requests, before);
}

// Replica entries the client cannot use are left out of a map it keeps.
TEST(ClusterReplicas, UnreadableReplicaEntriesAreLeftOut) {
    const std::string node = "*2\r\n$9\r\n127.0.0.1\r\n:7000\r\n";
    const std::string map = "*1\r\n*8\r\n:0\r\n:16383\r\n" + node +
                            "*2\r\n:1\r\n:7001\r\n"                            // a host that is no text
                            "*2\r\n$9\r\n127.0.0.1\r\n:65536\r\n"              // no port
                            "*1\r\n$9\r\n127.0.0.1\r\n"                        // no port at all
                            ":7002\r\n"                                        // no node
                            "*3\r\n$9\r\n127.0.0.1\r\n:7003\r\n$2\r\nid\r\n";  // a replica
    talmoro::testing::FakeServer server({talmoro::testing::Script()
                                             .expect(talmoro::testing::request_bytes({"CLUSTER", "SLOTS"}))
                                             .send(map)
                                             .expect(talmoro::testing::request_bytes({"COMMAND"}))
                                             .send("*0\r\n")});
    ASSERT_TRUE(server.ok()) << server.error();
    const ClusterPtr cc = connect("127.0.0.1:" + std::to_string(server.port()), replica_options);
    EXPECT_EQ(cc->err, 0) << cc->errmsg;
    EXPECT_TRUE(server.finished()) << server.report();
    EXPECT_EQ(cc->state->replica_link_count, 1U);  // the one of the right shape
}

// Every allocation of a connect that learns replicas, of reads on one and
// of reads falling back from a replica that is gone, made to fail in turn.
TEST(ClusterReplicas, EveryAllocationFailureIsReportedAndLeaksNothing) {
    ClusterFixture cluster(1);
    ASSERT_TRUE(cluster.ok()) << cluster.error();
    cluster.stop(cluster.replica(2));
    const std::string served = key_in_slot(100, "k"), gone = key_in_slot(16000, "k");
    const std::string seeds = cluster.seeds();
    talmoro::testing::for_each_allocation_failure([&](auto &tracker) {
        ClusterPtr cc(tovraClusterConnect(seeds.c_str(), &replica_options));
        if (cc == nullptr || cc->err != 0) {
            EXPECT_TRUE(tracker.failure_injected());
            if (cc != nullptr) {
                EXPECT_EQ(cc->err, TOVRA_ERR_OOM) << cc->errmsg;
            }
            return;
        }
        for (int i = 0; i < 4; ++i) {
            if (tovraClusterAppendCommand(cc.get(), "GET %s", (i % 2 == 0 ? served : gone).c_str()) !=
                TOVRA_OK) {
                EXPECT_TRUE(tracker.failure_injected());
                EXPECT_EQ(cc->err, TOVRA_ERR_OOM);
            }
        }
        void *answer = nullptr;
        while (tovraClusterGetReply(cc.get(), &answer) != TOVRA_OK || answer != nullptr) {
            if (answer == nullptr) {
                EXPECT_TRUE(tracker.failure_injected()) << cc->errmsg;
            }
            freeReplyObject(answer);
            answer = nullptr;
        }
    });
}

// ---- Seeds and connecting

TEST(ClusterConnect, DeadFirstSeedIsSkipped) {
    ClusterFixture cluster;
    ASSERT_TRUE(cluster.ok()) << cluster.error();
    const std::string live = cluster.address(2);
    cluster.stop(0);
    // Node 0 is dead and node 2 is the only seed left, yet the key below belongs to node 1: one
    // live seed is enough to learn all the owners.
    const ClusterPtr cc = connect(cluster.address(0) + "," + live);
    ASSERT_EQ(cc->err, 0) << cc->errmsg;
    const std::string key = key_in_slot(6000, "k");  // node 1, learned from the map
    EXPECT_EQ(text(command(cc.get(), {"SET", key, "v"})), "OK");
    EXPECT_EQ(text(cluster.send(1, {"GET", key})), "v");
}

TEST(ClusterConnect, MalformedSeedListsAndOptions) {
    struct Case {
        const char *nodes;
        std::string message;
    };
    const Case cases[] = {
        {nullptr, "Invalid node list: empty"},
        {"", "Invalid node list: empty"},
        {"localhost", "Invalid node list: 'localhost' is not host:port"},
        {"127.0.0.1:", "Invalid node list: '127.0.0.1:' is not host:port"},
        {"127.0.0.1:65536", "Invalid node list: '127.0.0.1:65536' is not host:port"},
        {"127.0.0.1:1x", "Invalid node list: '127.0.0.1:1x' is not host:port"},
        {"::1:7000", "Invalid node list: '::1:7000' is not host:port"},
        {":7000", "Invalid node list: ':7000' is not host:port"},
        {"127.0.0.1:7000,", "Invalid node list: '' is not host:port"},
    };
    for (const Case &c : cases) {
        const ClusterPtr cc(tovraClusterConnect(c.nodes, nullptr));
        ASSERT_NE(cc, nullptr);
        EXPECT_EQ(cc->err, TOVRA_ERR_OTHER);
        EXPECT_EQ(std::string(cc->errmsg), c.message);
    }
    const tovraClusterOptions negatives[] = {{{-1, 0}, {0, 0}, 0, nullptr, 0},
                                             {{0, 0}, {0, -1}, 0, nullptr, 0},
                                             {{0, 0}, {0, 0}, -1, nullptr, 0},
                                             {{0, 0}, {0, 0}, 0, nullptr, -1}};
    for (const tovraClusterOptions &options : negatives) {
        const ClusterPtr cc(tovraClusterConnect("127.0.0.1:1", &options));
        EXPECT_EQ(cc->err, TOVRA_ERR_OTHER);
        EXPECT_STREQ(cc->errmsg, "Invalid cluster options: negative field");
    }
}

TEST(ClusterConnect, UnreachableClusterIsReportedAndTriedAgainLater) {
    ClusterFixture cluster;
    ASSERT_TRUE(cluster.ok()) << cluster.error();
    // Both seeds use node 0's port. Nodes 1 and 2 keep running, but the client has no map and no
    // seed that would lead to them.
    const std::string seed = "[::1]:" + std::to_string(cluster.port(0)) + "," + cluster.address(0);
    cluster.stop(0);
    const ClusterPtr cc = connect(seed);
    EXPECT_EQ(cc->err, TOVRA_ERR_IO);
    EXPECT_EQ(std::string(cc->errmsg).rfind("No node of the cluster answered: ", 0), 0U) << cc->errmsg;
    // With no map yet, the command tries the seeds again and fails the same way as the connect
    // did.
    EXPECT_EQ(command(cc.get(), {"PING"}), nullptr);
    EXPECT_EQ(std::string(cc->errmsg).rfind("No node of the cluster answered: ", 0), 0U) << cc->errmsg;

    ASSERT_TRUE(cluster.start(0));
    // The context that failed to connect recovers by itself; the caller does not have to create
    // another one.
    EXPECT_EQ(text(command(cc.get(), {"PING"})), "PONG");
    EXPECT_EQ(cc->err, 0);
}

// A map the client cannot use is refused whole, with what was wrong.
TEST(ClusterConnect, MalformedSlotMapsAreRefused) {
    // One well-formed node entry in wire form, a host and a port. Rows that use it are therefore
    // refused for their slot range or for a later entry, not for this node.
    const std::string node = "*2\r\n$9\r\n127.0.0.1\r\n:7000\r\n";
    struct Case {
        std::string reply;
        int err;
        std::string message;
    };
    // The ranges tried are one that ends at 16384, past the last slot 16383, one whose start
    // exceeds its end, and one with a negative start. Entries are numbered from 0, so "entry 1" is
    // the second, and one bad entry is enough to refuse a map whose first entry is good.
    const Case cases[] = {
        {"-ERR This instance has cluster support disabled\r\n", TOVRA_ERR_OTHER,
         "CLUSTER SLOTS failed: ERR This instance has cluster support disabled"},
        {":1\r\n", TOVRA_ERR_PROTOCOL, "Invalid CLUSTER SLOTS reply: not an array"},
        {"*1\r\n*3\r\n:0\r\n:16384\r\n" + node, TOVRA_ERR_PROTOCOL, "Invalid CLUSTER SLOTS reply: entry 0"},
        {"*1\r\n*3\r\n:10\r\n:5\r\n" + node, TOVRA_ERR_PROTOCOL, "Invalid CLUSTER SLOTS reply: entry 0"},
        {"*1\r\n*3\r\n:-1\r\n:5\r\n" + node, TOVRA_ERR_PROTOCOL, "Invalid CLUSTER SLOTS reply: entry 0"},
        {"*2\r\n*3\r\n:0\r\n:5\r\n" + node + "*2\r\n:6\r\n:7\r\n", TOVRA_ERR_PROTOCOL,
         "Invalid CLUSTER SLOTS reply: entry 1"},  // no node
        {"*1\r\n*3\r\n:0\r\n:5\r\n*2\r\n$1\r\nh\r\n:65536\r\n", TOVRA_ERR_PROTOCOL,
         "Invalid CLUSTER SLOTS reply: entry 0"},
        {"*1\r\n*3\r\n:0\r\n:5\r\n*2\r\n:1\r\n:7000\r\n", TOVRA_ERR_PROTOCOL,
         "Invalid CLUSTER SLOTS reply: entry 0"},  // a host that is no text
        {"*1\r\n*3\r\n:0\r\n:5\r\n:7000\r\n", TOVRA_ERR_PROTOCOL, "Invalid CLUSTER SLOTS reply: entry 0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reply);
        // A scripted server is used because the in-memory cluster would not send such maps. It
        // expects the exact bytes of CLUSTER SLOTS and answers with the raw reply of the row.
        talmoro::testing::FakeServer server(
            {talmoro::testing::Script()
                 .expect(talmoro::testing::request_bytes({"CLUSTER", "SLOTS"}))
                 .send(c.reply)});
        ASSERT_TRUE(server.ok()) << server.error();
        const ClusterPtr cc = connect("127.0.0.1:" + std::to_string(server.port()));
        EXPECT_EQ(cc->err, c.err);
        // The prefix is the same as for an unreachable seed: a seed with an unusable map counts as
        // one that did not answer, and its own error follows.
        EXPECT_EQ(std::string(cc->errmsg), "No node of the cluster answered: " + c.message);
        EXPECT_TRUE(server.finished()) << server.report();
    }
}

// The layout the in-memory server's --cluster option takes.
TEST(ClusterFixtureLayout, ParsesRangesPerNodeAndRefusesMalformedOnes) {
    // The first address appears twice, with another one in between. Its ranges are gathered under
    // one node in the order given, which is why there are two nodes and not three.
    const auto layout =
        talmoro::testing::parse_layout("0-99@127.0.0.1:7000,100-16383@h:7001,200-300@127.0.0.1:7000");
    ASSERT_TRUE(layout.has_value());
    ASSERT_EQ(layout->size(), 2U);
    EXPECT_EQ((*layout)[0].address, (talmoro::testing::NodeAddress{"127.0.0.1", 7000}));
    ASSERT_EQ((*layout)[0].ranges.size(), 2U);
    EXPECT_EQ((*layout)[0].ranges[1].first, 200);
    EXPECT_EQ((*layout)[1].ranges[0].last, 16383);
    // In order: nothing, no address, no port, a reversed range, a slot past 16383, a port past
    // 65535, a start that is no number, and an empty entry after a comma.
    for (const char *bad :
         {"", "0-99", "0-99@h", "99-0@h:1", "0-16384@h:1", "0-1@h:65536", "a-1@h:1", "0-1@h:1,"}) {
        EXPECT_FALSE(talmoro::testing::parse_layout(bad).has_value()) << bad;
    }
}

// Every allocation of a connect, a routed command, a redirect and a
// pipeline made to fail in turn: the right error, and nothing left behind.
TEST(ClusterMemory, EveryAllocationFailureIsReportedAndLeaksNothing) {
    // The cluster is built once, outside the callback, and serves all its runs; the client is
    // created anew in each run and freed at its end.
    ClusterFixture cluster;
    ASSERT_TRUE(cluster.ok()) << cluster.error();
    cluster.send_to_all({"CLUSTER", "SETSLOT", "600", "NODE", cluster.address(1)});
    const std::string moved = key_in_slot(600, "k"), local = key_in_slot(12000, "k");
    const std::string seeds = cluster.seeds();
    // The callback runs again and again with a different allocation failing. Each early way out
    // demands that a failure was injected, so a run without one has to get through to the end.
    talmoro::testing::for_each_allocation_failure([&](auto &tracker) {
        ClusterPtr cc(tovraClusterConnect(seeds.c_str(), &bounded_options));
        if (cc == nullptr) {
            EXPECT_TRUE(tracker.failure_injected());
            return;
        }
        if (cc->err != 0) {
            EXPECT_TRUE(tracker.failure_injected());
            // With live nodes and valid seeds, lack of memory is the only error a connect may
            // report here.
            EXPECT_EQ(cc->err, TOVRA_ERR_OOM) << cc->errmsg;
            return;
        }
        const ReplyPtr reply = command(cc.get(), {"SET", moved, "v"});
        if (reply == nullptr) {
            EXPECT_TRUE(tracker.failure_injected());
            EXPECT_NE(cc->err, 0);
            return;
        }
        for (int i = 0; i < 3; ++i) {
            // A failed append does not end the run: the loop goes on, so the drain below is also
            // tested with one command missing from the queue.
            if (tovraClusterAppendCommand(cc.get(), "GET %s", (i == 1 ? moved : local).c_str()) != TOVRA_OK) {
                EXPECT_TRUE(tracker.failure_injected());
                EXPECT_EQ(cc->err, TOVRA_ERR_OOM);
            }
        }
        void *answer = nullptr;
        // Only TOVRA_OK with a null answer means that the queue is empty. An error also leaves
        // answer null but the loop continues, relying on each failed call to take its command off
        // the queue.
        while (tovraClusterGetReply(cc.get(), &answer) != TOVRA_OK || answer != nullptr) {
            if (answer == nullptr) {
                EXPECT_TRUE(tracker.failure_injected()) << cc->errmsg;
            }
            freeReplyObject(answer);
            // Cleared so that a following call that fails cannot leave the freed pointer here to
            // be released a second time.
            answer = nullptr;
        }
    });
}

}  // namespace
