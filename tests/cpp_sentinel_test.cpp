// talmoro::connection::sentinel against in-memory primaries, replicas and
// sentinels: the options reach the sentinels and the nodes, the replica
// role, failover through reconnect(), and both error forms agreeing with
// the exception.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <system_error>

#include <talmoro/talmoro.hpp>

#include "cpp_error_forms.h"
#include "cpp_test_helpers.h"
#include "memory_server.h"
#include "replication_fixture.h"
#include "test_helpers.h"

using namespace std::chrono_literals;
using namespace std::string_literals;
using talmoro::errc;
using talmoro::testing::expect_forms_agree;
using talmoro::testing::failing;
using talmoro::testing::MemoryServerAccess;
using talmoro::testing::ReplicationFixture;
using talmoro::testing::ReplicationLayout;

namespace {

ReplicationLayout protected_layout() {
    ReplicationLayout layout;
    layout.sentinel_access = MemoryServerAccess{"watch-secret", {}};
    layout.node_access = MemoryServerAccess{"node-secret", {}};
    return layout;
}

talmoro::sentinel_options protected_options() {
    return {.node = {.connect_timeout = 5s, .command_timeout = 5s, .password = "node-secret", .db = 2},
            .password = "watch-secret"};
}

TEST(CppSentinel, ConnectsToThePrimaryAndFollowsAFailover) {
    ReplicationFixture set(protected_layout());
    ASSERT_TRUE(set.ok()) << set.error();
    talmoro::connection conn =
        talmoro::connection::sentinel(set.sentinel_list(), "mymaster", protected_options());
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn.command<std::string>("SET", "k", "before"), "OK");
    EXPECT_TRUE(set.primary().await_client_count(1));

    set.failover(0);
    EXPECT_EQ(conn.command("SET", "k", "after").str().substr(0, 9), "READONLY ");
    conn.reconnect();
    EXPECT_EQ(conn.command<std::string>("SET", "k", "after"), "OK");
    // The node options' database on the new primary.
    talmoro::connection direct = talmoro::connection::connect(
        "127.0.0.1", set.primary_address().port, {.connect_timeout = 5s, .password = "node-secret", .db = 2});
    EXPECT_EQ(direct.command<std::string>("GET", "k"), "after");
}

TEST(CppSentinel, TheReplicaRoleReachesAReplica) {
    ReplicationFixture set;
    ASSERT_TRUE(set.ok()) << set.error();
    talmoro::connection conn = talmoro::connection::sentinel(
        set.sentinel_list(), "mymaster",
        {.node = {.connect_timeout = 5s}, .role = talmoro::sentinel_role::replica});
    const talmoro::reply role = conn.command("ROLE");
    ASSERT_EQ(role.type(), talmoro::reply_type::array);
    EXPECT_EQ(role[0].str(), "slave");
    EXPECT_EQ(conn.command("SET", "k", "v").str().substr(0, 9), "READONLY ");
}

TEST(CppSentinel, ErrorFormsReportWhatTheExceptionSays) {
    ReplicationFixture set(protected_layout());
    ASSERT_TRUE(set.ok()) << set.error();
    const std::string list = set.sentinel_list();
    talmoro::sentinel_options no_password = protected_options();
    no_password.password.clear();

    // A discovery that failed keeps its context, which says why.
    std::error_code ec;
    talmoro::connection failed = talmoro::connection::sentinel(list, "mymaster", no_password, ec);
    EXPECT_EQ(ec, errc::other);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed.error(), errc::other);
    const std::string_view message = failed.error_message();
    EXPECT_EQ(message.substr(0, 57), "No sentinel could name a primary for service 'mymaster': ") << message;
    EXPECT_NE(message.find(": NOAUTH Authentication required."), std::string_view::npos) << message;

    // Refused before any C call: no context to keep.
    talmoro::connection none = talmoro::connection::sentinel(list, "my\0master"s, protected_options(), ec);
    EXPECT_EQ(ec, errc::invalid_argument);
    EXPECT_FALSE(none);

    talmoro::sentinel_options negative = protected_options();
    negative.node.connect_timeout = -1us;
    const talmoro::testing::failing_call calls[] = {
        failing("no sentinel helps",
                [&](auto &...out) {
                    (void)talmoro::connection::sentinel(list, "mymaster", no_password, out...);
                }),
        failing("malformed list",
                [&](auto &...out) {
                    (void)talmoro::connection::sentinel("127.0.0.1", "mymaster", protected_options(), out...);
                }),
        failing("unknown role",
                [&](auto &...out) {
                    talmoro::sentinel_options o = protected_options();
                    o.role = static_cast<talmoro::sentinel_role>(7);
                    (void)talmoro::connection::sentinel(list, "mymaster", o, out...);
                }),
        failing("zero byte in the service",
                [&](auto &...out) {
                    (void)talmoro::connection::sentinel(list, "my\0master"s, protected_options(), out...);
                }),
        failing("zero byte in the sentinels' password",
                [&](auto &...out) {
                    talmoro::sentinel_options o = protected_options();
                    o.password = "watch\0secret"s;
                    (void)talmoro::connection::sentinel(list, "mymaster", o, out...);
                }),
        failing("a reconnect no sentinel helps", [&](auto &...out) { failed.reconnect(out...); }),
        failing("a reconnect of no connection", [&](auto &...out) { none.reconnect(out...); }),
        failing(
            "negative time-out",
            [&](auto &...out) { (void)talmoro::connection::sentinel(list, "mymaster", negative, out...); }),
    };
    for (const auto &c : calls) expect_forms_agree(c);

    const std::string what = talmoro::testing::thrown(
        [&] { (void)talmoro::connection::sentinel("127.0.0.1", "mymaster"); }, errc::other);
    EXPECT_NE(what.find("Invalid sentinel list: '127.0.0.1' is not host:port"), std::string::npos) << what;
}

}  // namespace
