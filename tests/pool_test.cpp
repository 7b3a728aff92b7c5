// The connection pool against the in-memory server: hand-out under many
// threads while the server kills their connections, waits and their
// time-outs, the health check of idle connections, what Put closes, Free
// with connections still out, the options' checks and copy, the
// per-thread failure texts, and the count of owed replies it relies on.
#include <gtest/gtest.h>

#include <talmoro/pool.h>
#include <talmoro/talmoro.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "alloc_failure.h"
#include "context.h"
#include "hanging_port.h"
#include "memory_server.h"
#include "pool/pool.h"
#include "replication_fixture.h"
#include "test_helpers.h"

namespace {

using namespace std::chrono_literals;
using talmoro::testing::MemoryServer;
using talmoro::testing::owned;
using talmoro::testing::ReplyPtr;

struct PoolDeleter {
    void operator()(tovraPool *p) const { tovraPoolFree(p); }
};
using PoolPtr = std::unique_ptr<tovraPool, PoolDeleter>;

constexpr timeval five_seconds{5, 0};

tovraPoolOptions options_for(const MemoryServer &server) {
    tovraPoolOptions o = TOVRA_POOL_OPTIONS_INIT;
    o.connect.host = "127.0.0.1";
    o.connect.port = server.port();
    o.connect.connect_timeout = &five_seconds;
    o.connect.command_timeout = &five_seconds;
    return o;
}

PoolPtr make_pool(const tovraPoolOptions &o) {
    PoolPtr p(tovraPoolCreate(&o));
    EXPECT_NE(p, nullptr) << tovraPoolError(nullptr);
    return p;
}

// The server's id of the connection; -1 when the command fails.
long long client_id(tovraContext *c) {
    ReplyPtr r = owned(tovraCommand(c, "CLIENT ID"));
    return r != nullptr && r->type == TOVRA_REPLY_INTEGER ? r->integer : -1;
}

// Waits until `done()` holds, at most 10 s.
template <class Done>
bool eventually(Done done) {
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
        if (done()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return done();
}

// ---- Many threads

// How many threads hold each context, by address: an address reused by a
// new context after the old one was closed is the same entry, which is
// right, since the old one is gone.
class Holders {
public:
    // The holders the context had before this one: 0 unless it is handed
    // out twice.
    int take(const tovraContext *c) { return entry(c).fetch_add(1); }
    void give_back(const tovraContext *c) { entry(c).fetch_sub(1); }

private:
    std::atomic<int> &entry(const tovraContext *c) {
        std::size_t at = (reinterpret_cast<std::uintptr_t>(c) >> 4) % slots.size();
        for (;;) {
            const tovraContext *expected = nullptr;
            if (slots[at].context.compare_exchange_strong(expected, c) || expected == c)
                return slots[at].holders;
            at = (at + 1) % slots.size();
        }
    }

    struct Slot {
        std::atomic<const tovraContext *> context{nullptr};
        std::atomic<int> holders{0};
    };
    std::array<Slot, 8192> slots;
};

TEST(PoolThreads, SixteenThreadsShareEightConnectionsWhileTheServerKillsThem) {
    MemoryServer server;
    ASSERT_TRUE(server.ok()) << server.error();
    tovraPoolOptions o = options_for(server);
    o.max_connections = 8;
    o.checkout_timeout_ms = 30000;
    // Some idle connections are checked, some are handed out as they are.
    o.idle_check_ms = 2;
    PoolPtr pool = make_pool(o);
    ASSERT_NE(pool, nullptr);

    constexpr int threads = 16;
    constexpr int rounds = 300;
    auto holders = std::make_unique<Holders>();
    std::atomic<int> handed_twice{0}, handed_unusable{0}, get_failures{0}, put_failures{0};
    std::atomic<int> wrong_replies{0}, failed_commands{0};
    std::atomic<int> running{threads};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            const std::string key = "pool:" + std::to_string(t);
            for (int i = 0; i < rounds; ++i) {
                tovraContext *c = tovraPoolGet(pool.get(), -1);
                if (c == nullptr) {
                    ++get_failures;
                    continue;
                }
                if (holders->take(c) != 0) ++handed_twice;
                // Errors are final: a context that failed and was handed
                // out again would still show its error.
                if (c->err != 0 || moxlength(c->outbuf) != 0 || talmoro::detail::owesReplies(c))
                    ++handed_unusable;
                const std::string value = std::to_string(i);
                ReplyPtr set = owned(tovraCommand(c, "SET %s %s", key.c_str(), value.c_str()));
                ReplyPtr got = set != nullptr ? owned(tovraCommand(c, "GET %s", key.c_str())) : nullptr;
                if (got == nullptr)
                    ++failed_commands;
                else if (got->type != TOVRA_REPLY_STRING || got->str != value)
                    ++wrong_replies;
                holders->give_back(c);
                if (tovraPoolPut(pool.get(), c) != TOVRA_OK) ++put_failures;
            }
            --running;
        });
    }
    std::size_t killed = 0;
    while (running.load() > 0) {
        killed += server.kill_clients();
        std::this_thread::sleep_for(3ms);
    }
    for (std::thread &w : workers) w.join();

    EXPECT_EQ(handed_twice.load(), 0);
    EXPECT_EQ(handed_unusable.load(), 0);
    EXPECT_EQ(get_failures.load(), 0) << tovraPoolError(pool.get());
    EXPECT_EQ(put_failures.load(), 0);
    EXPECT_EQ(wrong_replies.load(), 0);
    // The kills did reach commands in flight, or the test showed nothing.
    EXPECT_GT(killed, 0U);
    EXPECT_GT(failed_commands.load(), 0);
    // The last kills may have hit idle connections: one pass takes every
    // idle one out, each checked after idling, and puts it back.
    std::this_thread::sleep_for(5ms);
    std::vector<tovraContext *> pass;
    for (int i = talmoro::detail::idlePoolConnections(pool.get()); i > 0; --i) {
        tovraContext *c = tovraPoolGet(pool.get(), 0);
        ASSERT_NE(c, nullptr) << tovraPoolError(pool.get());
        pass.push_back(c);
    }
    for (tovraContext *c : pass) EXPECT_EQ(tovraPoolPut(pool.get(), c), TOVRA_OK);
    // Every connection left is idle and the server holds exactly those.
    const int idle = talmoro::detail::idlePoolConnections(pool.get());
    EXPECT_EQ(idle, static_cast<int>(pass.size()));
    EXPECT_LE(idle, 8);
    EXPECT_TRUE(server.await_client_count(static_cast<std::size_t>(idle)))
        << server.client_count() << " clients, " << idle << " idle";
    pool.reset();
    EXPECT_TRUE(server.await_client_count(0)) << server.client_count();
}

TEST(PoolThreads, FailureTextsAreEachThreadsOwn) {
    MemoryServer server;
    ASSERT_TRUE(server.ok()) << server.error();
    tovraPoolOptions o = options_for(server);
    o.max_connections = 1;
    PoolPtr pool = make_pool(o);
    ASSERT_NE(pool, nullptr);
    tovraContext *c = tovraPoolGet(pool.get(), 0);
    ASSERT_NE(c, nullptr) << tovraPoolError(pool.get());
    std::string other_before, other_after;
    std::thread other([&] {
        EXPECT_EQ(tovraPoolGet(pool.get(), 0), nullptr);
        other_before = tovraPoolError(pool.get());
    });
    other.join();
    EXPECT_EQ(other_before, "No connection came back within 0 ms (1 in use)");
    // This thread has not failed on the pool.
    EXPECT_STREQ(tovraPoolError(pool.get()), "");
    EXPECT_EQ(tovraPoolGet(pool.get(), 1), nullptr);
    EXPECT_STREQ(tovraPoolError(pool.get()), "No connection came back within 1 ms (1 in use)");
    // Another pool's failure leaves this pool's text as it was.
    EXPECT_EQ(tovraPoolPut(nullptr, c), TOVRA_ERR);
    EXPECT_STREQ(tovraPoolError(nullptr), "Invalid pool: null");
    EXPECT_STREQ(tovraPoolError(pool.get()), "No connection came back within 1 ms (1 in use)");
    EXPECT_EQ(tovraPoolPut(pool.get(), c), TOVRA_OK);
}

// ---- Waiting

TEST(PoolWaits, AGetWaitsAtMostItsTimeOut) {
    MemoryServer server;
    ASSERT_TRUE(server.ok()) << server.error();
    struct Case {
        long timeout_ms;
        int option_ms;
        const char *text;
    };
    const Case cases[] = {
        {0, 1000, "No connection came back within 0 ms (1 in use)"},
        {40, 1000, "No connection came back within 40 ms (1 in use)"},
        {-1, 30, "No connection came back within 30 ms (1 in use)"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.text);
        tovraPoolOptions o = options_for(server);
        o.max_connections = 1;
        o.checkout_timeout_ms = k.option_ms;
        PoolPtr pool = make_pool(o);
        ASSERT_NE(pool, nullptr);
        tovraContext *c = tovraPoolGet(pool.get(), 0);
        ASSERT_NE(c, nullptr) << tovraPoolError(pool.get());
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(tovraPoolGet(pool.get(), k.timeout_ms), nullptr);
        const auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_STREQ(tovraPoolError(pool.get()), k.text);
        // It did wait (the tick count may be a few milliseconds coarse).
        const long expected = k.timeout_ms >= 0 ? k.timeout_ms : k.option_ms;
        EXPECT_GE(waited, std::chrono::milliseconds(expected) - 5ms);
        EXPECT_EQ(talmoro::detail::poolWaiters(pool.get()), 0);
        EXPECT_EQ(tovraPoolPut(pool.get(), c), TOVRA_OK);
    }
}

TEST(PoolWaits, AConnectionPutBackGoesToTheThreadThatWaitedLongest) {
    MemoryServer server;
    ASSERT_TRUE(server.ok()) << server.error();
    tovraPoolOptions o = options_for(server);
    o.max_connections = 1;
    PoolPtr pool = make_pool(o);
    ASSERT_NE(pool, nullptr);
    tovraContext *c = tovraPoolGet(pool.get(), 0);
    ASSERT_NE(c, nullptr) << tovraPoolError(pool.get());

    std::atomic<tovraContext *> first{nullptr}, second{nullptr};
    std::atomic<bool> first_may_put{false};
    std::thread waits_first([&] {
        tovraContext *got = tovraPoolGet(pool.get(), 10000);
        first = got;
        while (!first_may_put) std::this_thread::sleep_for(1ms);
        EXPECT_EQ(tovraPoolPut(pool.get(), got), TOVRA_OK);
    });
    ASSERT_TRUE(eventually([&] { return talmoro::detail::poolWaiters(pool.get()) == 1; }));
    std::thread waits_second([&] { second = tovraPoolGet(pool.get(), 10000); });
    ASSERT_TRUE(eventually([&] { return talmoro::detail::poolWaiters(pool.get()) == 2; }));

    EXPECT_EQ(tovraPoolPut(pool.get(), c), TOVRA_OK);
    ASSERT_TRUE(eventually([&] { return first.load() != nullptr; }));
    EXPECT_EQ(first.load(), c);
    EXPECT_EQ(second.load(), nullptr);
    EXPECT_EQ(talmoro::detail::poolWaiters(pool.get()), 1);
    first_may_put = true;
    waits_first.join();
    waits_second.join();
    EXPECT_EQ(second.load(), c);
    EXPECT_EQ(tovraPoolPut(pool.get(), second.load()), TOVRA_OK);
}

TEST(PoolWaits, AClosedConnectionLetsAWaitingThreadMakeANewOne) {
    MemoryServer server;
    ASSERT_TRUE(server.ok()) << server.error();
    tovraPoolOptions o = options_for(server);
    o.max_connections = 1;
    PoolPtr pool = make_pool(o);
    ASSERT_NE(pool, nullptr);
    tovraContext *c = tovraPoolGet(pool.get(), 0);
    ASSERT_NE(c, nullptr) << tovraPoolError(pool.get());
    const long long old_id = client_id(c);
    std::atomic<tovraContext *> got{nullptr};
    std::thread waiter([&] { got = tovraPoolGet(pool.get(), 10000); });
    ASSERT_TRUE(eventually([&] { return talmoro::detail::poolWaiters(pool.get()) == 1; }));
    ASSERT_EQ(tovraAppendCommand(c, "PING"), TOVRA_OK);  // owed: closed when put back
    EXPECT_EQ(tovraPoolPut(pool.get(), c), TOVRA_OK);
    waiter.join();
    ASSERT_NE(got.load(), nullptr) << "the waiter got no place for a new connection";
    const long long new_id = client_id(got.load());
    EXPECT_GT(new_id, 0);
    EXPECT_NE(new_id, old_id);
    EXPECT_EQ(tovraPoolPut(pool.get(), got.load()), TOVRA_OK);
    EXPECT_TRUE(server.await_client_count(1));
}

// ---- The health check

TEST(PoolHealthCheck, AnIdleConnectionKilledIsReplacedOnlyOnceItHasIdledLongEnough) {
    MemoryServer server;
    ASSERT_TRUE(server.ok()) << server.error();
    struct Case {
        int idle_check_ms;
        bool replaced;
    };
    const Case cases[] = {{0, true}, {60000, false}, {-1, false}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.idle_check_ms);
        tovraPoolOptions o = options_for(server);
        o.idle_check_ms = k.idle_check_ms;
        PoolPtr pool = make_pool(o);
        ASSERT_NE(pool, nullptr);
        // Three idle connections, all killed.
        tovraContext *out[3];
        for (tovraContext *&c : out) ASSERT_NE(c = tovraPoolGet(pool.get(), 0), nullptr);
        for (tovraContext *c : out) ASSERT_GT(client_id(c), 0);
        for (tovraContext *c : out) ASSERT_EQ(tovraPoolPut(pool.get(), c), TOVRA_OK);
        ASSERT_EQ(talmoro::detail::idlePoolConnections(pool.get()), 3);
        EXPECT_EQ(server.kill_clients(), 3U);

        tovraContext *c = tovraPoolGet(pool.get(), 0);
        ASSERT_NE(c, nullptr) << tovraPoolError(pool.get());
        if (k.replaced) {
            // The dead ones are closed on the way; the one handed out is new.
            EXPECT_EQ(c->err, 0);
            EXPECT_GT(client_id(c), 0) << c->errmsg;
            EXPECT_EQ(talmoro::detail::idlePoolConnections(pool.get()), 0);
            EXPECT_EQ(server.client_count(), 1U);
        } else {
            EXPECT_EQ(client_id(c), -1);
            EXPECT_NE(c->err, 0);
            EXPECT_EQ(talmoro::detail::idlePoolConnections(pool.get()), 2);
        }
        EXPECT_EQ(tovraPoolPut(pool.get(), c), TOVRA_OK);
        pool.reset();
        EXPECT_TRUE(server.await_client_count(0));
    }
}

// ---- What Put closes

TEST(PoolPut, ClosesAContextInErrorOrWithRequestsUnsentOrRepliesOwed) {
    MemoryServer server;
    ASSERT_TRUE(server.ok()) << server.error();
    struct Case {
        const char *name;
        void (*use)(tovraContext *c, MemoryServer &server);
        bool kept;
    };
    const Case cases[] = {
        {"every reply taken", [](tovraContext *c, MemoryServer &) { owned(tovraCommand(c, "PING")); }, true},
        {"pipelined, every reply taken",
         [](tovraContext *c, MemoryServer &) {
             ASSERT_EQ(tovraAppendCommand(c, "PING"), TOVRA_OK);
             ASSERT_EQ(tovraAppendCommand(c, "PING"), TOVRA_OK);
             for (int i = 0; i < 2; ++i) {
                 void *reply = nullptr;
                 ASSERT_EQ(tovraGetReply(c, &reply), TOVRA_OK);
                 freeReplyObject(reply);
             }
         },
         true},
        {"every reply taken as a view",
         [](tovraContext *c, MemoryServer &) {
             ASSERT_EQ(tovraAppendCommand(c, "PING"), TOVRA_OK);
             ASSERT_EQ(tovraAppendCommand(c, "ECHO viewed"), TOVRA_OK);
             for (int i = 0; i < 2; ++i) {
                 tovraReplyView view{};
                 ASSERT_EQ(tovraGetReplyView(c, &view), TOVRA_OK);
                 ASSERT_NE(view.type, 0);
             }
         },
         true},
        {"a request not sent",
         [](tovraContext *c, MemoryServer &) { ASSERT_EQ(tovraAppendCommand(c, "PING"), TOVRA_OK); }, false},
        {"sent, its reply not taken",
         [](tovraContext *c, MemoryServer &) {
             ASSERT_EQ(tovraAppendCommand(c, "PING"), TOVRA_OK);
             int done = 0;
             while (done == 0) ASSERT_EQ(tovraBufferWrite(c, &done), TOVRA_OK);
         },
         false},
        {"the reply received, not taken",
         [](tovraContext *c, MemoryServer &) {
             ASSERT_EQ(tovraAppendCommand(c, "PING"), TOVRA_OK);
             int done = 0;
             while (done == 0) ASSERT_EQ(tovraBufferWrite(c, &done), TOVRA_OK);
             ASSERT_EQ(tovraBufferRead(c), TOVRA_OK);
         },
         false},
        {"one reply of two taken",
         [](tovraContext *c, MemoryServer &) {
             ASSERT_EQ(tovraAppendCommand(c, "PING"), TOVRA_OK);
             ASSERT_EQ(tovraAppendCommand(c, "PING"), TOVRA_OK);
             void *reply = nullptr;
             ASSERT_EQ(tovraGetReply(c, &reply), TOVRA_OK);
             freeReplyObject(reply);
         },
         false},
        {"in error",
         [](tovraContext *c, MemoryServer &s) {
             ASSERT_EQ(s.kill_clients(), 1U);
             EXPECT_EQ(tovraCommand(c, "PING"), nullptr);
             ASSERT_NE(c->err, 0);
         },
         false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        tovraPoolOptions o = options_for(server);
        o.max_connections = 1;
        o.idle_check_ms = -1;
        PoolPtr pool = make_pool(o);
        ASSERT_NE(pool, nullptr);
        tovraContext *c = tovraPoolGet(pool.get(), 0);
        ASSERT_NE(c, nullptr) << tovraPoolError(pool.get());
        const long long id = client_id(c);
        k.use(c, server);
        EXPECT_EQ(tovraPoolPut(pool.get(), c), TOVRA_OK);
        EXPECT_EQ(talmoro::detail::idlePoolConnections(pool.get()), k.kept ? 1 : 0);
        EXPECT_TRUE(server.await_client_count(k.kept ? 1 : 0)) << server.client_count();
        // What comes out next is the same connection only when it was kept.
        tovraContext *next = tovraPoolGet(pool.get(), 0);
        ASSERT_NE(next, nullptr) << tovraPoolError(pool.get());
        EXPECT_EQ(client_id(next) == id, k.kept);
        EXPECT_EQ(tovraPoolPut(pool.get(), next), TOVRA_OK);
    }
}

TEST(PoolPut, RefusesAContextItDidNotHandOut) {
    MemoryServer server;
    ASSERT_TRUE(server.ok()) << server.error();
    tovraPoolOptions o = options_for(server);
    PoolPtr pool = make_pool(o);
    PoolPtr other = make_pool(o);
    ASSERT_NE(pool, nullptr);
    ASSERT_NE(other, nullptr);
    talmoro::testing::ContextPtr own(tovraConnectWithOptions(&o.connect));
    ASSERT_CONNECTED(own.get());
    tovraContext *c = tovraPoolGet(pool.get(), 0);
    ASSERT_NE(c, nullptr) << tovraPoolError(pool.get());

    EXPECT_EQ(tovraPoolPut(pool.get(), own.get()), TOVRA_ERR);
    EXPECT_STREQ(tovraPoolError(pool.get()), "Not a connection handed out by this pool");
    EXPECT_EQ(tovraPoolPut(other.get(), c), TOVRA_ERR);
    EXPECT_STREQ(tovraPoolError(other.get()), "Not a connection handed out by this pool");
    EXPECT_EQ(tovraPoolPut(pool.get(), c), TOVRA_OK);
    // Twice: the second time it is idle, not out.
    EXPECT_EQ(tovraPoolPut(pool.get(), c), TOVRA_ERR);
    EXPECT_EQ(talmoro::detail::idlePoolConnections(pool.get()), 1);
    // The caller's own context was left alone.
    EXPECT_GT(client_id(own.get()), 0);
    EXPECT_EQ(tovraPoolPut(pool.get(), nullptr), TOVRA_OK);
}

// ---- Free

// The record is released by whichever comes last, the sanitizers' build
// shows: a leak, or a use after it went, fails there.
TEST(PoolFree, ClosesTheIdleAtOnceAndThoseOutAsTheyComeBack) {
    MemoryServer server;
    ASSERT_TRUE(server.ok()) << server.error();
    tovraPoolOptions o = options_for(server);
    o.max_connections = 2;
    tovraPool *pool = tovraPoolCreate(&o);
    ASSERT_NE(pool, nullptr) << tovraPoolError(nullptr);
    tovraContext *out = tovraPoolGet(pool, 0);
    tovraContext *idle = tovraPoolGet(pool, 0);
    ASSERT_NE(out, nullptr);
    ASSERT_NE(idle, nullptr);
    ASSERT_EQ(tovraPoolPut(pool, idle), TOVRA_OK);
    ASSERT_TRUE(server.await_client_count(2));

    tovraPoolFree(pool);
    EXPECT_TRUE(server.await_client_count(1));
    // The one out stays its thread's until it comes back.
    EXPECT_GT(client_id(out), 0);
    EXPECT_EQ(tovraPoolPut(pool, out), TOVRA_OK);
    EXPECT_TRUE(server.await_client_count(0));
}

TEST(PoolFree, WakesTheThreadsWaitingAndIsReleasedByTheLastPut) {
    MemoryServer server;
    ASSERT_TRUE(server.ok()) << server.error();
    tovraPoolOptions o = options_for(server);
    o.max_connections = 1;
    tovraPool *pool = tovraPoolCreate(&o);
    ASSERT_NE(pool, nullptr) << tovraPoolError(nullptr);
    tovraContext *out = tovraPoolGet(pool, 0);
    ASSERT_NE(out, nullptr) << tovraPoolError(pool);
    std::string texts[2];
    std::vector<std::thread> waiters;
    for (std::string &text : texts)
        waiters.emplace_back([&pool, &text] {
            EXPECT_EQ(tovraPoolGet(pool, 60000), nullptr);
            text = tovraPoolError(pool);  // the pool itself may be gone: its address is not read
        });
    ASSERT_TRUE(eventually([&] { return talmoro::detail::poolWaiters(pool) == 2; }));
    tovraPoolFree(pool);
    for (std::thread &w : waiters) w.join();
    for (const std::string &text : texts) EXPECT_EQ(text, "The pool is closed");
    EXPECT_GT(client_id(out), 0);
    EXPECT_EQ(tovraPoolPut(pool, out), TOVRA_OK);
    EXPECT_TRUE(server.await_client_count(0));
}

TEST(PoolFree, WithNothingOutReleasesAtOnce) {
    MemoryServer server;
    ASSERT_TRUE(server.ok()) << server.error();
    tovraPoolOptions o = options_for(server);
    tovraPool *pool = tovraPoolCreate(&o);
    ASSERT_NE(pool, nullptr) << tovraPoolError(nullptr);
    tovraContext *c = tovraPoolGet(pool, 0);
    ASSERT_NE(c, nullptr) << tovraPoolError(pool);
    ASSERT_EQ(tovraPoolPut(pool, c), TOVRA_OK);
    tovraPoolFree(pool);
    EXPECT_TRUE(server.await_client_count(0));
    tovraPoolFree(nullptr);
}

// ---- Making connections

TEST(PoolConnect, AFailedConnectGivesItsPlaceBack) {
    tovraPoolOptions o = TOVRA_POOL_OPTIONS_INIT;
    o.connect.host = "127.0.0.1";
    o.connect.port = talmoro::testing::closed_port();
    o.max_connections = 1;
    PoolPtr pool = make_pool(o);
    ASSERT_NE(pool, nullptr);
    const std::string refused = "Connection refused";
    // Both connect and fail: the first left no place taken behind it.
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(tovraPoolGet(pool.get(), 0), nullptr);
        EXPECT_EQ(tovraPoolError(pool.get()), refused);
    }
}

// A connect that hangs holds up no other call on the pool: they would wait
// for it if the lock were held meanwhile. Free during it leaves the
// record to the connecting thread, which releases it as it leaves.
TEST(PoolConnect, AConnectUnderWayHoldsUpNoOtherCall) {
    talmoro::testing::HangingPort hanging;
    if (!hanging.hangs()) GTEST_SKIP() << "this kernel accepts every connection: nothing hangs";
    const timeval two_seconds{2, 0};
    tovraPoolOptions o = TOVRA_POOL_OPTIONS_INIT;
    o.connect.host = "127.0.0.1";
    o.connect.port = hanging.port();
    o.connect.connect_timeout = &two_seconds;
    tovraPool *pool = tovraPoolCreate(&o);
    ASSERT_NE(pool, nullptr) << tovraPoolError(nullptr);
    std::atomic<bool> connecting_done{false};
    std::string text;
    std::thread connecting([&] {
        EXPECT_EQ(tovraPoolGet(pool, 0), nullptr);
        text = tovraPoolError(pool);
        connecting_done = true;
    });
    std::this_thread::sleep_for(50ms);  // well inside the connect's two seconds
    // Each call takes the lock: held through the connect, it would make
    // them wait for the connect's end.
    const auto start = std::chrono::steady_clock::now();
    tovraContext foreign{};
    EXPECT_EQ(tovraPoolPut(pool, &foreign), TOVRA_ERR);
    EXPECT_EQ(talmoro::detail::idlePoolConnections(pool), 0);
    tovraPoolFree(pool);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "a call waited for the connect";
    EXPECT_FALSE(connecting_done.load());
    connecting.join();
    EXPECT_NE(text, "");
    EXPECT_NE(text, "No connection came back within 0 ms (1 in use)");
}

TEST(PoolConnect, RefusesOptionsItCanNotUse) {
    struct Case {
        const char *why;
        void (*change)(tovraPoolOptions &o);
        const char *text;
    };
    const Case cases[] = {
        {"negative max", [](tovraPoolOptions &o) { o.max_connections = -1; },
         "Invalid pool options: negative max_connections"},
        {"negative checkout", [](tovraPoolOptions &o) { o.checkout_timeout_ms = -5; },
         "Invalid pool options: negative checkout_timeout_ms"},
        {"non-blocking", [](tovraPoolOptions &o) { o.connect.nonblock = 1; },
         "Invalid pool options: nonblock must be 0 (a pool hands out blocking contexts)"},
        {"connect options", [](tovraPoolOptions &o) { o.connect.unix_path = "/tmp/x"; },
         "Invalid options: both host and unix_path given"},
        {"service alone", [](tovraPoolOptions &o) { o.service = "mymaster"; },
         "Invalid pool options: service or sentinel_options given without sentinels"},
        {"no service", [](tovraPoolOptions &o) { o.sentinels = "127.0.0.1:26379"; },
         "Invalid pool options: sentinels given without a service"},
        {"empty sentinels",
         [](tovraPoolOptions &o) {
             o.sentinels = "";
             o.service = "mymaster";
         },
         "Invalid pool options: empty sentinel list"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.why);
        tovraPoolOptions o = TOVRA_POOL_OPTIONS_INIT;
        o.connect.host = "127.0.0.1";
        k.change(o);
        EXPECT_EQ(tovraPoolCreate(&o), nullptr);
        EXPECT_STREQ(tovraPoolError(nullptr), k.text);
    }
    EXPECT_EQ(tovraPoolGet(nullptr, 0), nullptr);
    EXPECT_STREQ(tovraPoolError(nullptr), "Invalid pool: null");
}

TEST(PoolConnect, KeepsItsOwnCopyOfTheOptions) {
    talmoro::testing::MemoryServerAccess access;
    access.users = {{"pooler", "s3cret"}};
    MemoryServer server(0, access);
    ASSERT_TRUE(server.ok()) << server.error();
    std::string host = "127.0.0.1", user = "pooler", password = "s3cret", name = "pooled";
    timeval connect_timeout{5, 0};
    tovraPoolOptions o = TOVRA_POOL_OPTIONS_INIT;
    o.connect.host = host.c_str();
    o.connect.port = server.port();
    o.connect.user = user.c_str();
    o.connect.password = password.c_str();
    o.connect.client_name = name.c_str();
    o.connect.connect_timeout = &connect_timeout;
    PoolPtr pool = make_pool(o);
    ASSERT_NE(pool, nullptr);
    host.assign(host.size(), 'x');
    user.assign(user.size(), 'x');
    password.assign(password.size(), 'x');
    name.assign(name.size(), 'x');
    connect_timeout = {-1, 0};
    tovraContext *c = tovraPoolGet(pool.get(), 0);
    ASSERT_NE(c, nullptr) << tovraPoolError(pool.get());
    ReplyPtr got = owned(tovraCommand(c, "CLIENT GETNAME"));
    ASSERT_NE(got, nullptr) << c->errmsg;
    EXPECT_STREQ(got->str, "pooled");
    EXPECT_EQ(tovraPoolPut(pool.get(), c), TOVRA_OK);
}

TEST(PoolConnect, CreationFailsCleanlyWhereverMemoryRunsOut) {
    MemoryServer server;
    ASSERT_TRUE(server.ok()) << server.error();
    tovraPoolOptions o = options_for(server);
    o.connect.password = "secret";
    o.connect.client_name = "pooled";
    talmoro::testing::for_each_allocation_failure([&](talmoro::testing::AllocationTracker &tracker) {
        tovraPool *pool = tovraPoolCreate(&o);
        if (tracker.failure_injected()) {
            EXPECT_EQ(pool, nullptr);
            EXPECT_STREQ(tovraPoolError(nullptr), "Out of memory");
        } else {
            EXPECT_NE(pool, nullptr);
        }
        tovraPoolFree(pool);
    });
}

// ---- Through sentinels

// What a direct connection to the node finds under `key`.
std::string value_at(const talmoro::testing::NodeAddress &node, const char *key) {
    talmoro::testing::ContextPtr c(tovraConnect(node.host.c_str(), node.port));
    if (c == nullptr || c->err != 0) return "(no connection)";
    ReplyPtr got = owned(tovraCommand(c.get(), "GET %s", key));
    return got != nullptr && got->type == TOVRA_REPLY_STRING ? got->str : "(no value)";
}

TEST(PoolSentinels, IdleConnectionsToADemotedPrimaryAreReplacedByTheNewOne) {
    struct Case {
        int idle_check_ms;
        bool reaches_new_primary;
    };
    // Without the check the old primary's connection is handed out, and
    // answers writes -READONLY.
    const Case cases[] = {{0, true}, {-1, false}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.idle_check_ms);
        talmoro::testing::ReplicationFixture set;
        ASSERT_TRUE(set.ok()) << set.error();
        const std::string sentinels = set.sentinel_list();
        tovraSentinelOptions so = TOVRA_SENTINEL_OPTIONS_INIT;
        so.node.connect_timeout = &five_seconds;
        so.node.command_timeout = &five_seconds;
        tovraPoolOptions o = TOVRA_POOL_OPTIONS_INIT;
        o.sentinels = sentinels.c_str();
        o.service = set.layout().service.c_str();
        o.sentinel_options = &so;
        o.idle_check_ms = k.idle_check_ms;
        PoolPtr pool = make_pool(o);
        ASSERT_NE(pool, nullptr);
        tovraContext *c = tovraPoolGet(pool.get(), 0);
        ASSERT_NE(c, nullptr) << tovraPoolError(pool.get());
        ReplyPtr before = owned(tovraCommand(c, "SET pooled before"));
        ASSERT_NE(before, nullptr) << c->errmsg;
        EXPECT_STREQ(before->str, "OK");
        ASSERT_EQ(tovraPoolPut(pool.get(), c), TOVRA_OK);

        set.failover();
        c = tovraPoolGet(pool.get(), 0);
        ASSERT_NE(c, nullptr) << tovraPoolError(pool.get());
        ReplyPtr after = owned(tovraCommand(c, "SET pooled after"));
        ASSERT_NE(after, nullptr) << c->errmsg;
        if (k.reaches_new_primary) {
            EXPECT_EQ(after->type, TOVRA_REPLY_STATUS) << after->str;
            EXPECT_EQ(value_at(set.primary_address(), "pooled"), "after");
        } else {
            EXPECT_EQ(after->type, TOVRA_REPLY_ERROR);
            EXPECT_EQ(std::string(after->str).rfind("READONLY", 0), 0U) << after->str;
        }
        EXPECT_EQ(tovraPoolPut(pool.get(), c), TOVRA_OK);
    }
}

TEST(PoolSentinels, AConnectionOutDuringAFailoverReconnectsThroughTheSentinelsAndGoesBack) {
    talmoro::testing::ReplicationFixture set;
    ASSERT_TRUE(set.ok()) << set.error();
    const std::string sentinels = set.sentinel_list();
    tovraPoolOptions o = TOVRA_POOL_OPTIONS_INIT;
    o.sentinels = sentinels.c_str();
    o.service = set.layout().service.c_str();
    o.max_connections = 1;
    PoolPtr pool = make_pool(o);
    ASSERT_NE(pool, nullptr);
    tovraContext *c = tovraPoolGet(pool.get(), 0);
    ASSERT_NE(c, nullptr) << tovraPoolError(pool.get());
    set.failover();
    ReplyPtr refused = owned(tovraCommand(c, "SET pooled during"));
    ASSERT_NE(refused, nullptr) << c->errmsg;
    EXPECT_EQ(refused->type, TOVRA_REPLY_ERROR);
    ASSERT_EQ(tovraReconnect(c), TOVRA_OK) << c->errmsg;
    ReplyPtr written = owned(tovraCommand(c, "SET pooled during"));
    ASSERT_NE(written, nullptr) << c->errmsg;
    EXPECT_EQ(written->type, TOVRA_REPLY_STATUS);
    EXPECT_EQ(value_at(set.primary_address(), "pooled"), "during");
    // It goes back as any healthy connection does, and is handed out again.
    EXPECT_EQ(tovraPoolPut(pool.get(), c), TOVRA_OK);
    EXPECT_EQ(talmoro::detail::idlePoolConnections(pool.get()), 1);
    EXPECT_EQ(tovraPoolGet(pool.get(), 0), c);
    EXPECT_EQ(tovraPoolPut(pool.get(), c), TOVRA_OK);
}

TEST(PoolSentinels, AGetFailsWithTheDiscoverysText) {
    tovraPoolOptions o = TOVRA_POOL_OPTIONS_INIT;
    const std::string sentinels = "127.0.0.1:" + std::to_string(talmoro::testing::closed_port());
    o.sentinels = sentinels.c_str();
    o.service = "mymaster";
    PoolPtr pool = make_pool(o);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(tovraPoolGet(pool.get(), 0), nullptr);
    EXPECT_EQ(std::string(tovraPoolError(pool.get()))
                  .rfind("No sentinel could name a primary for service 'mymaster'", 0),
              0U)
        << tovraPoolError(pool.get());
}

// ---- The count of owed replies

TEST(OwedReplies, FollowTheCommandsAppendedAndTheRepliesTaken) {
    MemoryServer server;
    ASSERT_TRUE(server.ok()) << server.error();
    tovraOptions o = TOVRA_OPTIONS_INIT;
    o.host = "127.0.0.1";
    o.port = server.port();
    o.protocol = 3;
    talmoro::testing::ContextPtr c(tovraConnectWithOptions(&o));
    ASSERT_CONNECTED(c.get());
    EXPECT_FALSE(talmoro::detail::owesReplies(c.get())) << "the set-up's replies were taken";

    const char *argv[] = {"PING"};
    ASSERT_EQ(tovraAppendCommand(c.get(), "PING"), TOVRA_OK);
    ASSERT_EQ(tovraAppendCommandArgv(c.get(), 1, argv, nullptr), TOVRA_OK);
    ASSERT_EQ(__tovraAppendCommand(c.get(), "*1\r\n$4\r\nPING\r\n", 14), TOVRA_OK);
    for (int left = 3; left > 0; --left) {
        EXPECT_TRUE(talmoro::detail::owesReplies(c.get())) << left << " owed";
        void *reply = nullptr;
        ASSERT_EQ(tovraGetReply(c.get(), &reply), TOVRA_OK);
        freeReplyObject(reply);
    }
    EXPECT_FALSE(talmoro::detail::owesReplies(c.get()));
    // A refused append is owed nothing.
    EXPECT_EQ(tovraAppendCommand(c.get(), ""), TOVRA_ERR);
    EXPECT_FALSE(talmoro::detail::owesReplies(c.get()));
}

TEST(OwedReplies, AReconnectOwesNothingOfTheOldConnection) {
    MemoryServer server;
    ASSERT_TRUE(server.ok()) << server.error();
    tovraOptions o = TOVRA_OPTIONS_INIT;
    o.host = "127.0.0.1";
    o.port = server.port();
    talmoro::testing::ContextPtr c(tovraConnectWithOptions(&o));
    ASSERT_CONNECTED(c.get());
    ASSERT_EQ(tovraAppendCommand(c.get(), "PING"), TOVRA_OK);
    int done = 0;
    while (done == 0) ASSERT_EQ(tovraBufferWrite(c.get(), &done), TOVRA_OK);
    ASSERT_TRUE(talmoro::detail::owesReplies(c.get()));
    ASSERT_EQ(tovraReconnect(c.get()), TOVRA_OK) << c->errmsg;
    EXPECT_FALSE(talmoro::detail::owesReplies(c.get())) << "the old connection's reply can never come";
}

TEST(OwedReplies, ACacheHitIsOwedNothing) {
    MemoryServer server;
    ASSERT_TRUE(server.ok()) << server.error();
    tovraOptions o = TOVRA_OPTIONS_INIT;
    o.host = "127.0.0.1";
    o.port = server.port();
    o.protocol = 3;
    talmoro::testing::ContextPtr c(tovraConnectWithOptions(&o));
    ASSERT_CONNECTED(c.get());
    ASSERT_EQ(tovraEnableClientCache(c.get(), 16, 1 << 16), TOVRA_OK) << c->errmsg;
    owned(tovraCommand(c.get(), "SET cached value"));
    for (int i = 0; i < 2; ++i) {
        ReplyPtr got = owned(tovraCommand(c.get(), "GET cached"));
        ASSERT_NE(got, nullptr) << c->errmsg;
        EXPECT_STREQ(got->str, "value");
    }
    tovraClientCacheStats stats{};
    ASSERT_EQ(tovraGetClientCacheStats(c.get(), &stats), TOVRA_OK);
    ASSERT_EQ(stats.hits, 1U);
    EXPECT_FALSE(talmoro::detail::owesReplies(c.get()));
}

}  // namespace
