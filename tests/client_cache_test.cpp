// Client-side caching: hits without a round trip and equal to the server's
// replies, the invalidations that drop entries (another connection's write,
// a flush, pushes already on the socket, one that races its reply), the
// limits' least-recently-used order, what drops everything or switches the
// cache off, the commands it never answers, and its refusals. A scripted
// server shows exactly which requests went out: one that a hit should have
// answered arrives where the script expects the next one, and fails it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include <talmoro/talmoro.h>

#include "alloc_failure.h"
#include "fake_server.h"
#include "memory_server.h"
#include "test_helpers.h"
#include "test_server.h"

namespace {

using namespace std::chrono_literals;
using talmoro::testing::ContextPtr;
using talmoro::testing::FakeServer;
using talmoro::testing::FakeServerOptions;
using talmoro::testing::MemoryServer;
using talmoro::testing::owned;
using talmoro::testing::ReplyPtr;
using talmoro::testing::request_bytes;
using talmoro::testing::Script;
using talmoro::testing::TestServer;

const std::string hello3 = request_bytes({"HELLO", "3"});
const std::string hello3_map =
    "%3\r\n$6\r\nserver\r\n$12\r\ntovra-memory\r\n$5\r\nproto\r\n:3\r\n$2\r\nid\r\n:7\r\n";
const std::string tracking_on = request_bytes({"CLIENT", "TRACKING", "ON"});
const std::string ping = request_bytes({"PING"});
const std::string get_k = request_bytes({"GET", "k"});
const std::string invalidate_k = ">2\r\n$10\r\ninvalidate\r\n*1\r\n$1\r\nk\r\n";
const std::string invalidate_other = ">2\r\n$10\r\ninvalidate\r\n*1\r\n$5\r\nother\r\n";
const std::string invalidate_all = ">2\r\n$10\r\ninvalidate\r\n_\r\n";

FakeServerOptions quick() {
    FakeServerOptions options;
    options.step_timeout = 2s;
    return options;
}

// What every cached connection of a scripted server says first.
Script handshake() { return Script().expect(hello3).send(hello3_map).expect(tracking_on).send("+OK\r\n"); }

std::string bulk(const std::string &value) {
    // Piece by piece: GCC 12 takes a literal plus a temporary for an overlapping copy (-Wrestrict).
    std::string bytes = "$";
    bytes.append(std::to_string(value.size())).append("\r\n").append(value).append("\r\n");
    return bytes;
}

// A blocking context on protocol 3 with its cache on, or null after
// recording why not. Its waits are bounded, so that a request the script
// does not expect fails the test rather than hanging it.
ContextPtr cached_context(const std::string &host, std::uint16_t port, std::size_t max_entries = 100,
                          std::size_t max_bytes = 1 << 20) {
    ContextPtr c(tovraConnectWithTimeout(host.c_str(), port, timeval{5, 0}));
    if (c == nullptr || c->err != 0 || tovraSetTimeout(c.get(), timeval{3, 0}) != TOVRA_OK) {
        ADD_FAILURE() << "connect: " << (c != nullptr ? c->errmsg : "no memory");
        return nullptr;
    }
    const ReplyPtr hello = owned(tovraHello(c.get(), 3, nullptr, nullptr, nullptr));
    if (hello == nullptr || tovraProtocol(c.get()) != 3 ||
        tovraEnableClientCache(c.get(), max_entries, max_bytes) != TOVRA_OK) {
        ADD_FAILURE() << "enabling the cache: " << c->errmsg;
        return nullptr;
    }
    return c;
}

ContextPtr cached_context(std::uint16_t port, std::size_t max_entries = 100,
                          std::size_t max_bytes = 1 << 20) {
    return cached_context("127.0.0.1", port, max_entries, max_bytes);
}

ContextPtr plain_context(const std::string &host, std::uint16_t port) {
    ContextPtr c(tovraConnectWithTimeout(host.c_str(), port, timeval{5, 0}));
    if (c == nullptr || c->err != 0) ADD_FAILURE() << "connect: " << (c != nullptr ? c->errmsg : "no memory");
    return c;
}

// A reply tree as text, every field its type uses included.
std::string describe(const tovraReply *r) {
    if (r == nullptr) return "(null)";
    std::string out = std::to_string(r->type) + ":";
    switch (r->type) {
        case TOVRA_REPLY_INTEGER:
        case TOVRA_REPLY_BOOL: return out + std::to_string(r->integer);
        case TOVRA_REPLY_NIL: return out;
        case TOVRA_REPLY_DOUBLE: return out + std::to_string(r->dval) + "/" + std::string(r->str, r->len);
        case TOVRA_REPLY_VERB: return out + r->vtype + "/" + std::string(r->str, r->len);
        case TOVRA_REPLY_ARRAY:
        case TOVRA_REPLY_MAP:
        case TOVRA_REPLY_SET:
        case TOVRA_REPLY_PUSH:
            out += "[";
            for (std::uint32_t i = 0; i < r->elements; ++i) out += describe(r->element[i]) + ",";
            return out + "]";
        default: return out + std::string(r->str, r->len);
    }
}

// Changes every value of a tree in place, as a caller may.
void scribble(tovraReply *r) {
    r->integer += 5;
    r->dval += 1;
    if (r->str != nullptr && r->len > 0) r->str[0] = '#';
    for (std::uint32_t i = 0; i < r->elements; ++i) scribble(r->element[i]);
}

std::string text_of(const ReplyPtr &r) { return r == nullptr ? "(null)" : std::string(r->str, r->len); }

ReplyPtr command(const ContextPtr &c, const char *line) { return owned(tovraCommand(c.get(), line)); }

tovraClientCacheStats stats_of(const ContextPtr &c) {
    tovraClientCacheStats stats{};
    EXPECT_EQ(tovraGetClientCacheStats(c.get(), &stats), TOVRA_OK);
    return stats;
}

// The script's last request: a request a hit should have answered comes
// in its place.
void expect_nothing_more(const ContextPtr &c, FakeServer &server) {
    EXPECT_EQ(text_of(command(c, "PING")), "PONG") << c->errmsg;
    EXPECT_TRUE(server.finished()) << server.report();
}

// Takes in pushes until `count` have arrived, each within 5 s.
void take_pushes(const ContextPtr &c, int count) {
    int seen = 0;
    tovraSetPushHandler(
        c.get(),
        [](void *priv, void *reply) {
            ++*static_cast<int *>(priv);
            freeReplyObject(reply);
        },
        &seen);
    while (seen < count) {
        ASSERT_TRUE(talmoro::testing::wait_socket(static_cast<talmoro::testing::socket_handle>(c->sock),
                                                  talmoro::testing::poll_in, 5000));
        ASSERT_EQ(tovraBufferRead(c.get()), TOVRA_OK) << c->errmsg;
        void *reply = nullptr;
        ASSERT_EQ(tovraGetReplyFromReader(c.get(), &reply), TOVRA_OK) << c->errmsg;
        ASSERT_EQ(reply, nullptr);
    }
    tovraSetPushHandler(c.get(), nullptr, nullptr);
}

// Waits until a push has reached the context's socket.
void wait_for_push(const ContextPtr &c) {
    ASSERT_TRUE(talmoro::testing::wait_socket(static_cast<talmoro::testing::socket_handle>(c->sock),
                                              talmoro::testing::poll_in, 5000));
}

// ---- Hits ----------------------------------------------------------------

struct HitCase {
    const char *line;  // sent as a format, then through the argument vector
    std::vector<std::string> args;
    std::string reply;
};

TEST(ClientCacheTest, AHitSendsNothingAndIsAFreshCopyOfTheServersReply) {
    const HitCase cases[] = {
        {"GET k", {"GET", "k"}, "$2\r\nv1\r\n"},
        {"get k", {"get", "k"}, "$2\r\nv1\r\n"},
        {"GET missing", {"GET", "missing"}, "_\r\n"},
        {"GET big", {"GET", "big"}, bulk(std::string(5000, 'b'))},
        {"HGETALL h", {"HGETALL", "h"}, "%2\r\n$1\r\na\r\n:1\r\n$1\r\nb\r\n$1\r\nx\r\n"},
        {"SMEMBERS s", {"SMEMBERS", "s"}, "~2\r\n$1\r\na\r\n$1\r\nb\r\n"},
        {"HMGET h a zz", {"HMGET", "h", "a", "zz"}, "*2\r\n$1\r\n1\r\n_\r\n"},
        {"EXISTS k", {"EXISTS", "k"}, ":1\r\n"},
        {"SISMEMBER s a", {"SISMEMBER", "s", "a"}, "#t\r\n"},
        {"HGET h d", {"HGET", "h", "d"}, ",3.25\r\n"},
        {"HGET h v", {"HGET", "h", "v"}, "=7\r\ntxt:abc\r\n"},
        {"LRANGE l 0 -1", {"LRANGE", "l", "0", "-1"}, "*3\r\n$1\r\na\r\n$0\r\n\r\n*1\r\n:7\r\n"},
    };
    for (const HitCase &hit : cases) {
        SCOPED_TRACE(hit.line);
        std::string request = "*";
        request.append(std::to_string(hit.args.size())).append("\r\n");
        for (const std::string &arg : hit.args) request += bulk(arg);
        FakeServer server({handshake().expect(request).send(hit.reply).expect(ping).send("+PONG\r\n")},
                          quick());
        ASSERT_TRUE(server.ok()) << server.error();
        const ContextPtr c = cached_context(server.port());
        ASSERT_NE(c, nullptr);
        const ReplyPtr first = command(c, hit.line);
        ASSERT_NE(first, nullptr) << c->errmsg;
        const std::string sent = describe(first.get());
        // Neither the caller's reply nor a hit is the cache's own tree.
        scribble(first.get());
        std::vector<const char *> argv;
        for (const std::string &arg : hit.args) argv.push_back(arg.c_str());
        const ReplyPtr hit1 =
            owned(tovraCommandArgv(c.get(), static_cast<int>(argv.size()), argv.data(), nullptr));
        ASSERT_NE(hit1, nullptr) << c->errmsg;
        EXPECT_EQ(describe(hit1.get()), sent);
        scribble(hit1.get());
        const ReplyPtr hit2 = command(c, hit.line);
        EXPECT_EQ(describe(hit2.get()), sent);
        const tovraClientCacheStats stats = stats_of(c);
        EXPECT_EQ(stats.hits, 2u);
        EXPECT_EQ(stats.misses, 1u);
        EXPECT_EQ(stats.entries, 1u);
        EXPECT_GT(stats.bytes, hit.reply.size());
        expect_nothing_more(c, server);
    }
}

// The same bytes with other arguments, and commands that read no single
// key, all go to the server every time.
TEST(ClientCacheTest, OnlySingleKeyReadsAreAnswered) {
    const char *lines[] = {"GET k", "GET j", "EXISTS k j", "SET k v", "INCR n", "PING"};
    const char *replies[] = {"$1\r\na\r\n", "$1\r\nb\r\n", ":2\r\n", "+OK\r\n", ":1\r\n", "+PONG\r\n"};
    Script script = handshake();
    for (int round = 0; round < 2; ++round)
        for (std::size_t i = 0; i < std::size(lines); ++i) {
            if (round == 1 && i < 2) continue;  // the two GETs are hits the second time
            const std::string line = lines[i];
            std::vector<std::string> words;
            for (std::size_t start = 0; start < line.size();) {
                const std::size_t end = std::min(line.find(' ', start), line.size());
                words.push_back(line.substr(start, end - start));
                start = end + 1;
            }
            std::string request = "*";
            request.append(std::to_string(words.size())).append("\r\n");
            for (const std::string &word : words) request += bulk(word);
            script.expect(request).send(replies[i]);
        }
    FakeServer server({script.expect(ping).send("+PONG\r\n")}, quick());
    ASSERT_TRUE(server.ok()) << server.error();
    const ContextPtr c = cached_context(server.port());
    ASSERT_NE(c, nullptr);
    for (int round = 0; round < 2; ++round)
        for (std::size_t i = 0; i < std::size(lines); ++i) {
            const ReplyPtr reply = command(c, lines[i]);
            ASSERT_NE(reply, nullptr) << lines[i] << ": " << c->errmsg;
        }
    EXPECT_EQ(text_of(command(c, "GET k")), "a");
    EXPECT_EQ(stats_of(c).hits, 3u);
    EXPECT_EQ(stats_of(c).entries, 2u);
    expect_nothing_more(c, server);
}

// ---- Invalidations -------------------------------------------------------

class ClientCacheServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!server_.ok()) GTEST_SKIP() << server_.skip_reason();
        cached_ = cached_context(server_.host(), server_.port());
        other_ = plain_context(server_.host(), server_.port());
        ASSERT_NE(cached_, nullptr);
        ASSERT_NE(other_, nullptr);
    }

    TestServer server_;
    ContextPtr cached_;
    ContextPtr other_;
};

TEST_F(ClientCacheServerTest, AWriteByAnotherConnectionDropsEveryCommandOfItsKey) {
    const std::string k = server_.key("k");
    const std::string h = server_.key("h");
    ASSERT_NE(owned(tovraCommand(other_.get(), "SET %s v1", k.c_str())), nullptr);
    ASSERT_NE(owned(tovraCommand(other_.get(), "HSET %s f 1 g 2", h.c_str())), nullptr);
    const auto read_all = [&] {
        return text_of(owned(tovraCommand(cached_.get(), "GET %s", k.c_str()))) + " " +
               text_of(owned(tovraCommand(cached_.get(), "HGET %s f", h.c_str()))) + " " +
               describe(owned(tovraCommand(cached_.get(), "HGETALL %s", h.c_str())).get());
    };
    const std::string before = read_all();
    EXPECT_EQ(read_all(), before);
    EXPECT_EQ(stats_of(cached_).hits, 3u);
    ASSERT_NE(owned(tovraCommand(other_.get(), "SET %s v2", k.c_str())), nullptr);
    ASSERT_NE(owned(tovraCommand(other_.get(), "HSET %s f 9", h.c_str())), nullptr);
    take_pushes(cached_, 2);
    const std::string after = read_all();
    std::string expected = "v2 9 ";
    expected.append(std::to_string(TOVRA_REPLY_MAP)).append(":[1:f,1:9,1:g,1:2,]");
    EXPECT_EQ(after, expected);
    const tovraClientCacheStats stats = stats_of(cached_);
    EXPECT_EQ(stats.invalidations, 2u);
    EXPECT_EQ(stats.misses, 6u);
    EXPECT_EQ(stats.entries, 3u);
    // Its own write's invalidation follows the write's reply.
    ASSERT_NE(owned(tovraCommand(cached_.get(), "SET %s v3", k.c_str())), nullptr);
    EXPECT_EQ(text_of(owned(tovraCommand(cached_.get(), "GET %s", k.c_str()))), "v3");
    EXPECT_EQ(cached_->err, 0) << cached_->errmsg;
}

TEST_F(ClientCacheServerTest, SelectDropsEveryEntry) {
    const std::string k = server_.key("k");
    ASSERT_NE(owned(tovraCommand(other_.get(), "SET %s zero", k.c_str())), nullptr);
    EXPECT_EQ(text_of(owned(tovraCommand(cached_.get(), "GET %s", k.c_str()))), "zero");
    ASSERT_EQ(text_of(command(cached_, "SELECT 1")), "OK");
    EXPECT_EQ(stats_of(cached_).entries, 0u);
    const ReplyPtr other_database = owned(tovraCommand(cached_.get(), "GET %s", k.c_str()));
    ASSERT_NE(other_database, nullptr) << cached_->errmsg;
    EXPECT_EQ(other_database->type, TOVRA_REPLY_NIL);
}

TEST_F(ClientCacheServerTest, HelloAndTrackingCommandsSwitchTheCacheOff) {
    const std::string k = server_.key("k");
    ASSERT_NE(owned(tovraCommand(other_.get(), "SET %s v1", k.c_str())), nullptr);
    for (const char *line : {"HELLO 2", "CLIENT TRACKING OFF"}) {
        SCOPED_TRACE(line);
        ASSERT_NE(owned(tovraHello(cached_.get(), 3, nullptr, nullptr, nullptr)), nullptr);
        ASSERT_EQ(tovraEnableClientCache(cached_.get(), 10, 1 << 16), TOVRA_OK) << cached_->errmsg;
        EXPECT_EQ(text_of(owned(tovraCommand(cached_.get(), "GET %s", k.c_str()))), "v1");
        EXPECT_EQ(stats_of(cached_).entries, 1u);
        ASSERT_NE(command(cached_, line), nullptr) << cached_->errmsg;
        EXPECT_EQ(stats_of(cached_).entries, 0u);
        // The server no longer tells it of changes: the value comes from the server.
        ASSERT_NE(owned(tovraCommand(other_.get(), "SET %s %s", k.c_str(), line)), nullptr);
        EXPECT_EQ(text_of(owned(tovraCommand(cached_.get(), "GET %s", k.c_str()))), line);
        EXPECT_EQ(stats_of(cached_).misses, 0u);
        ASSERT_NE(owned(tovraCommand(other_.get(), "SET %s v1", k.c_str())), nullptr);
    }
}

TEST(ClientCacheFlushTest, AFlushDropsEveryEntry) {
    MemoryServer server;  // of its own: everything in it is flushed
    ASSERT_TRUE(server.ok()) << server.error();
    const ContextPtr cached = cached_context(server.port());
    const ContextPtr other = plain_context("127.0.0.1", server.port());
    ASSERT_NE(cached, nullptr);
    ASSERT_NE(other, nullptr);
    ASSERT_NE(command(other, "SET a 1"), nullptr);
    ASSERT_NE(command(other, "SET b 2"), nullptr);
    EXPECT_EQ(text_of(command(cached, "GET a")), "1");
    EXPECT_EQ(text_of(command(cached, "GET b")), "2");
    EXPECT_EQ(stats_of(cached).entries, 2u);
    ASSERT_NE(command(other, "FLUSHALL"), nullptr);
    wait_for_push(cached);
    for (const char *line : {"GET a", "GET b"}) {
        const ReplyPtr flushed = command(cached, line);
        ASSERT_NE(flushed, nullptr) << cached->errmsg;
        EXPECT_EQ(flushed->type, TOVRA_REPLY_NIL) << line;
    }
    const tovraClientCacheStats stats = stats_of(cached);
    EXPECT_EQ(stats.invalidations, 1u);
    EXPECT_EQ(stats.hits, 0u);
    EXPECT_EQ(stats.misses, 4u);
}

// An invalidation already on the socket, or already received with the
// reply before it, drops the entry before the next lookup.
TEST(ClientCacheTest, PushesAlreadyArrivedAreTakenInBeforeTheLookup) {
    for (const bool with_the_reply : {true, false}) {
        SCOPED_TRACE(with_the_reply ? "received with the reply" : "arrived later");
        Script script = handshake().expect(get_k);
        if (with_the_reply)
            script.send("$2\r\nv1\r\n" + invalidate_k);
        else
            script.send("$2\r\nv1\r\n").pause(50ms).send(invalidate_k);
        FakeServer server({script.expect(get_k).send("$2\r\nv2\r\n").expect(ping).send("+PONG\r\n")},
                          quick());
        ASSERT_TRUE(server.ok()) << server.error();
        const ContextPtr c = cached_context(server.port());
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(text_of(command(c, "GET k")), "v1");
        if (!with_the_reply) wait_for_push(c);
        EXPECT_EQ(text_of(command(c, "GET k")), "v2");
        EXPECT_EQ(stats_of(c).invalidations, 1u);
        expect_nothing_more(c, server);
    }
}

// The server's invalidation may come before the reply it concerns: that
// reply may be the old value, and is not kept.
TEST(ClientCacheTest, AnInvalidationBeforeItsReplyKeepsTheReplyOut) {
    struct Race {
        const char *name;
        std::string before_reply;
        bool pause;  // the push alone first, the reply after a pause
        bool kept;
    };
    const Race races[] = {
        {"its key, in the same send", invalidate_k, false, false},
        {"its key, sent alone first", invalidate_k, true, false},
        {"a flush", invalidate_all, false, false},
        {"another key", invalidate_other, false, true},
    };
    for (const Race &race : races) {
        SCOPED_TRACE(race.name);
        Script script = handshake().expect(get_k);
        if (race.pause)
            script.send(race.before_reply).pause(50ms).send("$2\r\nv1\r\n");
        else
            script.send(race.before_reply + "$2\r\nv1\r\n");
        if (!race.kept) script.expect(get_k).send("$2\r\nv2\r\n");
        FakeServer server({script.expect(ping).send("+PONG\r\n")}, quick());
        ASSERT_TRUE(server.ok()) << server.error();
        const ContextPtr c = cached_context(server.port());
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(text_of(command(c, "GET k")), "v1");
        EXPECT_EQ(text_of(command(c, "GET k")), race.kept ? "v1" : "v2");
        EXPECT_EQ(stats_of(c).entries, 1u);
        expect_nothing_more(c, server);
    }
}

// Invalidations still reach the caller's push handler.
TEST(ClientCacheTest, InvalidationsGoOnToThePushHandler) {
    FakeServer server({handshake()
                           .expect(get_k)
                           .send("$2\r\nv1\r\n" + invalidate_k)
                           .expect(get_k)
                           .send("$2\r\nv2\r\n")
                           .expect(ping)
                           .send("+PONG\r\n")},
                      quick());
    ASSERT_TRUE(server.ok()) << server.error();
    const ContextPtr c = cached_context(server.port());
    ASSERT_NE(c, nullptr);
    std::vector<std::string> seen;
    tovraSetPushHandler(
        c.get(),
        [](void *priv, void *reply) {
            static_cast<std::vector<std::string> *>(priv)->push_back(
                describe(static_cast<tovraReply *>(reply)));
            freeReplyObject(reply);
        },
        &seen);
    EXPECT_EQ(text_of(command(c, "GET k")), "v1");
    EXPECT_EQ(text_of(command(c, "GET k")), "v2");
    EXPECT_EQ(seen, std::vector<std::string>{"12:[1:invalidate,2:[1:k,],]"});
    expect_nothing_more(c, server);
}

// ---- Limits --------------------------------------------------------------

// Which of the steps the server answers tells which entries were kept.
struct Step {
    const char *key;
    bool hit;
};

void run_steps(const std::vector<Step> &steps, const std::string &value, std::size_t max_entries,
               std::size_t max_bytes) {
    Script script = handshake();
    for (const Step &step : steps)
        if (!step.hit) script.expect(request_bytes({"GET", step.key})).send(bulk(step.key + value));
    FakeServer server({script.expect(ping).send("+PONG\r\n")}, quick());
    ASSERT_TRUE(server.ok()) << server.error();
    const ContextPtr c = cached_context(server.port(), max_entries, max_bytes);
    ASSERT_NE(c, nullptr);
    std::uint64_t hits = 0;
    for (const Step &step : steps) {
        const ReplyPtr reply = owned(tovraCommand(c.get(), "GET %s", step.key));
        ASSERT_NE(reply, nullptr) << step.key << ": " << c->errmsg;
        EXPECT_EQ(text_of(reply), step.key + value);
        hits += step.hit ? 1 : 0;
    }
    const tovraClientCacheStats stats = stats_of(c);
    EXPECT_EQ(stats.hits, hits);
    EXPECT_EQ(stats.misses, steps.size() - hits);
    EXPECT_LE(stats.entries, max_entries);
    EXPECT_LE(stats.bytes, max_bytes);
    expect_nothing_more(c, server);
}

// A hit makes its entry the most recent, so the least recently used one is
// the one to go.
const std::vector<Step> lru_steps = {
    {"a", false}, {"b", false}, {"a", true},  {"c", false},
    {"a", true},  {"b", false}, {"c", false}, {"b", true},
};

TEST(ClientCacheTest, TheEntryLimitDropsTheLeastRecentlyUsed) { run_steps(lru_steps, "", 2, 1 << 20); }

TEST(ClientCacheTest, TheByteLimitDropsTheLeastRecentlyUsed) {
    // Two entries of a 1,000-byte value fit in 2,600 bytes, three don't.
    run_steps(lru_steps, std::string(1000, 'x'), 100, 2600);
}

TEST(ClientCacheTest, AReplyLargerThanTheByteLimitIsNotKept) {
    run_steps({{"a", false}, {"a", false}}, std::string(3000, 'x'), 100, 1000);
    run_steps({{"a", false}, {"a", true}}, "", 100, 1000);
    run_steps({{"a", false}, {"a", false}}, "", 100, 1);
}

// ---- What drops everything or goes around the cache -------------------

TEST(ClientCacheTest, AContextErrorDropsEveryEntry) {
    enum class Failure { close_before_lookup, pipelined_close, pipelined_timeout };
    for (const Failure failure :
         {Failure::close_before_lookup, Failure::pipelined_close, Failure::pipelined_timeout}) {
        SCOPED_TRACE(static_cast<int>(failure));
        Script script = handshake().expect(get_k).send("$2\r\nv1\r\n");
        if (failure != Failure::close_before_lookup) script.expect(ping);
        if (failure == Failure::pipelined_timeout)
            script.stay_silent();
        else
            script.close();
        FakeServer server({script}, quick());
        ASSERT_TRUE(server.ok()) << server.error();
        const ContextPtr c = cached_context(server.port());
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(tovraSetTimeout(c.get(), timeval{1, 0}), TOVRA_OK);
        EXPECT_EQ(text_of(command(c, "GET k")), "v1");
        if (failure == Failure::close_before_lookup) {
            wait_for_push(c);
            EXPECT_EQ(command(c, "GET k"), nullptr);
            EXPECT_EQ(c->err, TOVRA_ERR_EOF) << c->errmsg;
        } else {
            ASSERT_EQ(tovraAppendCommand(c.get(), "PING"), TOVRA_OK);
            void *reply = nullptr;
            EXPECT_EQ(tovraGetReply(c.get(), &reply), TOVRA_ERR);
            EXPECT_NE(c->err, 0);
            EXPECT_EQ(stats_of(c).entries, 0u);
        }
        // Whatever the socket shows now, nothing is answered from the cache.
        EXPECT_EQ(command(c, "GET k"), nullptr);
        EXPECT_EQ(stats_of(c).hits, 0u);
        EXPECT_EQ(stats_of(c).entries, 0u);
    }
}

TEST_F(ClientCacheServerTest, AReconnectSwitchesTheCacheOff) {
    const std::string k = server_.key("k");
    ASSERT_NE(owned(tovraCommand(other_.get(), "SET %s v1", k.c_str())), nullptr);
    EXPECT_EQ(text_of(owned(tovraCommand(cached_.get(), "GET %s", k.c_str()))), "v1");
    ASSERT_EQ(tovraReconnect(cached_.get()), TOVRA_OK) << cached_->errmsg;
    const tovraClientCacheStats off = stats_of(cached_);
    EXPECT_EQ(off.misses + off.entries + off.bytes, 0u);
    // The new connection tracks nothing: no invalidation would come.
    ASSERT_NE(owned(tovraCommand(other_.get(), "SET %s v2", k.c_str())), nullptr);
    EXPECT_EQ(text_of(owned(tovraCommand(cached_.get(), "GET %s", k.c_str()))), "v2");
    ASSERT_NE(owned(tovraHello(cached_.get(), 3, nullptr, nullptr, nullptr)), nullptr);
    ASSERT_EQ(tovraEnableClientCache(cached_.get(), 10, 1 << 16), TOVRA_OK) << cached_->errmsg;
    EXPECT_EQ(text_of(owned(tovraCommand(cached_.get(), "GET %s", k.c_str()))), "v2");
    EXPECT_EQ(text_of(owned(tovraCommand(cached_.get(), "GET %s", k.c_str()))), "v2");
    EXPECT_EQ(stats_of(cached_).hits, 1u);
}

TEST(ClientCacheTest, PipelinedRequestsAndRepliesGoAroundTheCache) {
    const std::string get_j = request_bytes({"GET", "j"});
    FakeServer server({handshake()
                           .expect(get_k)
                           .send("$2\r\nv1\r\n")
                           .expect(get_k)  // appended: sent though cached
                           .send("$2\r\nv1\r\n")
                           .expect(get_j)  // its pipelined reply is not kept
                           .send("$2\r\nj1\r\n")
                           .expect(get_j)
                           .send("$2\r\nj1\r\n")
                           .expect(ping + get_k)  // queued before it: the command's reply is PING's
                           .send("+PONG\r\n$2\r\nv1\r\n")
                           .expect(ping)
                           .send("+PONG\r\n")},
                      quick());
    ASSERT_TRUE(server.ok()) << server.error();
    const ContextPtr c = cached_context(server.port());
    ASSERT_NE(c, nullptr);
    void *reply = nullptr;
    EXPECT_EQ(text_of(command(c, "GET k")), "v1");
    ASSERT_EQ(tovraAppendCommand(c.get(), "GET k"), TOVRA_OK);
    ASSERT_EQ(tovraGetReply(c.get(), &reply), TOVRA_OK) << c->errmsg;
    EXPECT_EQ(text_of(owned(reply)), "v1");
    ASSERT_EQ(tovraAppendCommand(c.get(), "GET j"), TOVRA_OK);
    ASSERT_EQ(tovraGetReply(c.get(), &reply), TOVRA_OK) << c->errmsg;
    EXPECT_EQ(text_of(owned(reply)), "j1");
    EXPECT_EQ(text_of(command(c, "GET j")), "j1");
    ASSERT_EQ(tovraAppendCommand(c.get(), "PING"), TOVRA_OK);
    EXPECT_EQ(text_of(command(c, "GET k")), "PONG");
    ASSERT_EQ(tovraGetReply(c.get(), &reply), TOVRA_OK) << c->errmsg;
    EXPECT_EQ(text_of(owned(reply)), "v1");
    const tovraClientCacheStats stats = stats_of(c);
    EXPECT_EQ(stats.hits, 0u);
    EXPECT_EQ(stats.misses, 2u);
    expect_nothing_more(c, server);
}

TEST(ClientCacheTest, ATransactionIsNeverAnsweredFromTheCache) {
    const std::string get_j = request_bytes({"GET", "j"});
    FakeServer server({handshake()
                           .expect(get_k)
                           .send("$2\r\nv1\r\n")
                           .expect(request_bytes({"MULTI"}))
                           .send("+OK\r\n")
                           .expect(get_k)
                           .send("+QUEUED\r\n")
                           .expect(get_j)
                           .send("+QUEUED\r\n")
                           .expect(request_bytes({"EXEC"}))
                           .send("*2\r\n$2\r\nv1\r\n$2\r\nj1\r\n")
                           .expect(get_j)
                           .send("$2\r\nj1\r\n")
                           .expect(ping)
                           .send("+PONG\r\n")},
                      quick());
    ASSERT_TRUE(server.ok()) << server.error();
    const ContextPtr c = cached_context(server.port());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(text_of(command(c, "GET k")), "v1");
    EXPECT_EQ(text_of(command(c, "MULTI")), "OK");
    EXPECT_EQ(text_of(command(c, "GET k")), "QUEUED");
    EXPECT_EQ(text_of(command(c, "GET j")), "QUEUED");
    EXPECT_NE(command(c, "EXEC"), nullptr);
    EXPECT_EQ(text_of(command(c, "GET j")), "j1");
    EXPECT_EQ(text_of(command(c, "GET k")), "v1");  // kept from before the transaction
    EXPECT_EQ(stats_of(c).hits, 1u);
    expect_nothing_more(c, server);
}

// Out of memory in the cache's own allocations costs a command nothing but
// the caching; elsewhere it fails the command as it would without a cache.
TEST(ClientCacheTest, OutOfMemoryFailsNoCommandThatCouldWorkAndLeaksNothing) {
    MemoryServer server;
    ASSERT_TRUE(server.ok()) << server.error();
    const char *lines[] = {"GET k", "HGETALL h", "SMEMBERS s"};
    std::vector<std::string> expected;
    {
        const ContextPtr setup = cached_context(server.port());
        ASSERT_NE(setup, nullptr);
        ASSERT_NE(command(setup, "SET k v1"), nullptr);
        ASSERT_NE(command(setup, "HSET h a 1 b 2"), nullptr);
        ASSERT_NE(command(setup, "SADD s x y"), nullptr);
        for (const char *line : lines) expected.push_back(describe(command(setup, line).get()));
    }
    talmoro::testing::for_each_allocation_failure([&](talmoro::testing::AllocationTracker &) {
        const ContextPtr c(tovraConnect("127.0.0.1", server.port()));
        if (c == nullptr || c->err != 0) return;
        if (owned(tovraHello(c.get(), 3, nullptr, nullptr, nullptr)) == nullptr) return;
        if (tovraEnableClientCache(c.get(), 10, 1 << 16) != TOVRA_OK) {
            EXPECT_EQ(c->err, TOVRA_ERR_OOM) << c->errmsg;
            return;
        }
        for (int round = 0; round < 3; ++round)
            for (std::size_t i = 0; i < std::size(lines); ++i) {
                const ReplyPtr reply = command(c, lines[i]);
                if (reply == nullptr) {
                    EXPECT_EQ(c->err, TOVRA_ERR_OOM) << c->errmsg;
                    return;
                }
                EXPECT_EQ(describe(reply.get()), expected[i]);
            }
    });
}

// ---- Refusals ------------------------------------------------------------

TEST(ClientCacheTest, RefusalsAreRecordedAndLeaveTheCacheOff) {
    MemoryServer server;
    ASSERT_TRUE(server.ok()) << server.error();
    tovraReplyObjectFunctions own_table{};
    struct Refusal {
        const char *name;
        bool nonblocking;
        bool hello3;
        bool own_objects;
        std::size_t max_entries, max_bytes;
        const char *message;
    };
    const Refusal refusals[] = {
        {"protocol 2", false, false, false, 10, 100, "Client-side caching needs protocol 3"},
        {"non-blocking", true, false, false, 10, 100, "Client-side caching needs a blocking context"},
        {"own objects", false, true, true, 10, 100, "Client-side caching needs the default reply objects"},
        {"no entries", false, true, false, 0, 100, "Client-side cache limits must be at least 1"},
        {"no bytes", false, true, false, 10, 0, "Client-side cache limits must be at least 1"},
    };
    for (const Refusal &refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        ContextPtr c(refusal.nonblocking ? tovraConnectNonBlock("127.0.0.1", server.port())
                                         : tovraConnect("127.0.0.1", server.port()));
        ASSERT_CONNECTED(c.get());
        if (refusal.hello3) {
            ASSERT_NE(owned(tovraHello(c.get(), 3, nullptr, nullptr, nullptr)), nullptr);
        }
        if (refusal.own_objects) {
            own_table = *c->reader->ops;
            c->reader->ops = &own_table;
        }
        EXPECT_EQ(tovraEnableClientCache(c.get(), refusal.max_entries, refusal.max_bytes), TOVRA_ERR);
        EXPECT_CTX_ERROR(c, TOVRA_ERR_OTHER, refusal.message);
        tovraClientCacheStats stats{1, 1, 1, 1, 1};
        EXPECT_EQ(tovraGetClientCacheStats(c.get(), &stats), TOVRA_OK);
        EXPECT_EQ(stats.hits + stats.misses + stats.invalidations + stats.entries + stats.bytes, 0u);
    }
    EXPECT_EQ(tovraEnableClientCache(nullptr, 10, 100), TOVRA_ERR);
    tovraClientCacheStats stats{};
    EXPECT_EQ(tovraGetClientCacheStats(nullptr, &stats), TOVRA_ERR);
}

TEST(ClientCacheTest, TheServersRefusalOfTrackingIsTheError) {
    FakeServer server(
        {Script().expect(hello3).send(hello3_map).expect(tracking_on).send("-ERR tracking is off here\r\n")},
        quick());
    ASSERT_TRUE(server.ok()) << server.error();
    ContextPtr c(tovraConnect("127.0.0.1", server.port()));
    ASSERT_CONNECTED(c.get());
    ASSERT_NE(owned(tovraHello(c.get(), 3, nullptr, nullptr, nullptr)), nullptr);
    EXPECT_EQ(tovraEnableClientCache(c.get(), 10, 100), TOVRA_ERR);
    EXPECT_CTX_ERROR(c, TOVRA_ERR_OTHER, "ERR tracking is off here");
    tovraClientCacheStats stats{};
    EXPECT_EQ(tovraGetClientCacheStats(c.get(), &stats), TOVRA_OK);
    EXPECT_EQ(stats.entries, 0u);
    EXPECT_TRUE(server.finished()) << server.report();
}

}  // namespace
