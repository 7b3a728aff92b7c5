// talmoro::pool and its leases against the in-memory server: a lease used
// as a connection and given back at its end, what comes back closed, a
// lease outliving its pool, the push handler left behind, a pool through
// sentinels, and the error forms agreeing with the exception.
#include <gtest/gtest.h>

#include <talmoro/cpp/pool.hpp>
#include <talmoro/talmoro.hpp>

#include <chrono>
#include <string>
#include <system_error>
#include <utility>

#include "cpp_error_forms.h"
#include "memory_server.h"
#include "pool/pool.h"
#include "replication_fixture.h"

namespace {

using namespace std::chrono_literals;
using talmoro::errc;
using talmoro::testing::expect_forms_agree;
using talmoro::testing::failing;
using talmoro::testing::MemoryServer;

talmoro::pool_options options_for(const MemoryServer &server) {
    return {.connect = {
                .host = "127.0.0.1", .port = server.port(), .connect_timeout = 5s, .command_timeout = 5s}};
}

int idle(const talmoro::pool &p) { return talmoro::detail::idlePoolConnections(p.native_handle()); }

long long client_id(talmoro::connection &conn) { return conn.command<long long>("CLIENT", "ID"); }

TEST(CppPool, ALeaseIsAConnectionGivenBackWhenItEnds) {
    MemoryServer server;
    ASSERT_TRUE(server.ok()) << server.error();
    talmoro::pool pool = talmoro::pool::create(options_for(server));
    long long id = 0;
    {
        talmoro::pool::lease conn = pool.get();
        ASSERT_TRUE(conn);
        id = client_id(conn);  // where a connection & is taken
        EXPECT_EQ(conn->command<std::string>("SET", "leased", "yes"), "OK");
        talmoro::pipeline p(*conn);
        p.add("GET", "leased");
        p.add("INCR", "count");
        auto [value, count] = p.execute<std::string, long long>();
        EXPECT_EQ(value, "yes");
        EXPECT_EQ(count, 1);
        EXPECT_EQ(idle(pool), 0);
    }
    EXPECT_EQ(idle(pool), 1);
    talmoro::pool::lease again = pool.get();
    EXPECT_EQ(client_id(*again), id);
    // A move hands the connection over; assigning gives back the one held.
    talmoro::pool::lease moved = std::move(again);
    EXPECT_FALSE(again);
    EXPECT_EQ(client_id(*moved), id);
    talmoro::pool::lease other = pool.get();
    ASSERT_TRUE(other);
    moved = std::move(other);
    EXPECT_EQ(idle(pool), 1);
    moved.give_back();
    EXPECT_FALSE(moved);
    EXPECT_EQ(idle(pool), 2);
    moved.give_back();  // nothing held: nothing happens
    EXPECT_EQ(idle(pool), 2);
}

TEST(CppPool, AConnectionThatFailedIsClosedWhenItsLeaseEnds) {
    MemoryServer server;
    ASSERT_TRUE(server.ok()) << server.error();
    talmoro::pool_options o = options_for(server);
    o.max_connections = 1;
    o.idle_check = -1ms;
    talmoro::pool pool = talmoro::pool::create(o);
    long long id = 0;
    {
        talmoro::pool::lease conn = pool.get();
        id = client_id(*conn);
        ASSERT_EQ(server.kill_clients(), 1U);
        std::error_code ec;
        conn->command("PING", ec);
        EXPECT_TRUE(ec);
    }
    EXPECT_EQ(idle(pool), 0);
    talmoro::pool::lease conn = pool.get();
    EXPECT_NE(client_id(*conn), id);
}

TEST(CppPool, ALeaseMayOutliveItsPool) {
    MemoryServer server;
    ASSERT_TRUE(server.ok()) << server.error();
    talmoro::pool::lease kept;
    {
        talmoro::pool pool = talmoro::pool::create(options_for(server));
        talmoro::pool::lease spare = pool.get();
        kept = pool.get();
        spare.give_back();
        ASSERT_TRUE(server.await_client_count(2));
    }
    // The idle one went with the pool; the one out still works.
    EXPECT_TRUE(server.await_client_count(1));
    EXPECT_EQ(kept->command<std::string>("PING"), "PONG");
    kept.give_back();
    EXPECT_TRUE(server.await_client_count(0));
}

TEST(CppPool, APushHandlerDoesNotOutliveItsLease) {
    MemoryServer server;
    ASSERT_TRUE(server.ok()) << server.error();
    talmoro::pool_options o = options_for(server);
    o.connect.protocol = 3;
    o.max_connections = 1;
    talmoro::pool pool = talmoro::pool::create(o);
    int seen = 0;
    {
        talmoro::pool::lease conn = pool.get();
        conn->on_push([&seen](talmoro::reply) { ++seen; });
        EXPECT_EQ(conn->command<std::string>("TESTRESP3", "push"), "OK");
        EXPECT_EQ(seen, 1);
    }
    // The same context: its pushes are dropped now, not handed to the
    // handler that went with the lease (the sanitizers' build would see
    // it called after it was released).
    talmoro::pool::lease conn = pool.get();
    EXPECT_EQ(conn->command<std::string>("TESTRESP3", "push"), "OK");
    EXPECT_EQ(seen, 1);
}

TEST(CppPool, ThroughSentinelsReachesTheService) {
    talmoro::testing::ReplicationFixture set;
    ASSERT_TRUE(set.ok()) << set.error();
    talmoro::pool pool = talmoro::pool::create({.sentinels = set.sentinel_list(),
                                                .service = set.layout().service,
                                                .sentinel = {.node = {.connect_timeout = 5s}},
                                                .idle_check = 0ms});
    {
        talmoro::pool::lease conn = pool.get();
        EXPECT_EQ(conn->command<std::string>("SET", "k", "before"), "OK");
    }
    set.failover();
    talmoro::pool::lease conn = pool.get();
    EXPECT_EQ(conn->command<std::string>("SET", "k", "after"), "OK");
}

TEST(CppPool, TheErrorFormsAgreeWithTheException) {
    MemoryServer server;
    ASSERT_TRUE(server.ok()) << server.error();
    talmoro::pool_options one = options_for(server);
    one.max_connections = 1;
    talmoro::pool pool = talmoro::pool::create(one);
    talmoro::pool::lease held = pool.get();
    talmoro::pool none;
    talmoro::pool_options negative_max = options_for(server);
    negative_max.max_connections = -1;
    talmoro::pool_options negative_wait = options_for(server);
    negative_wait.checkout_timeout = -1ms;
    talmoro::pool_options service_alone = options_for(server);
    service_alone.service = "mymaster";

    struct Case {
        talmoro::testing::failing_call call;
        errc code;
        const char *message;
    };
    const Case cases[] = {
        {failing("all out", [&](auto &...out) { (void)pool.get(0ms, out...); }), errc::other,
         "No connection came back within 0 ms (1 in use)"},
        {failing("no pool", [&](auto &...out) { (void)none.get(out...); }), errc::invalid_argument,
         "no pool"},
        {failing("negative max", [&](auto &...out) { (void)talmoro::pool::create(negative_max, out...); }),
         errc::other, "Invalid pool options: negative max_connections"},
        {failing("negative wait", [&](auto &...out) { (void)talmoro::pool::create(negative_wait, out...); }),
         errc::invalid_argument, "negative checkout time-out"},
        {failing("service alone", [&](auto &...out) { (void)talmoro::pool::create(service_alone, out...); }),
         errc::invalid_argument, "a service given without sentinels"},
    };
    for (const Case &k : cases) {
        expect_forms_agree(k.call);
        talmoro::error_info info;
        k.call.with_info(info);
        EXPECT_EQ(info.code, k.code) << k.call.name;
        EXPECT_EQ(info.message, k.message) << k.call.name;
    }
    // A failed get gives a lease of nothing; its call clears the output.
    std::error_code ec = make_error_code(errc::eof);
    held.give_back();
    talmoro::pool::lease got = pool.get(0ms, ec);
    EXPECT_FALSE(ec);
    EXPECT_TRUE(got);
    talmoro::pool::lease refused = pool.get(0ms, ec);
    EXPECT_EQ(ec, errc::other);
    EXPECT_FALSE(refused);
}

}  // namespace
