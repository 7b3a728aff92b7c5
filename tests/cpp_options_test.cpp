// talmoro::connect_options: connecting with them to an in-memory server that
// requires a password (its set-up seen through what the server serves:
// AUTH, the database, the client name), what is refused before and by the
// C side, URLs read into them, and a cluster whose every node needs them.
#include <gtest/gtest.h>

#ifndef _WIN32
#  include <netinet/in.h>
#  include <netinet/tcp.h>
#  include <sys/socket.h>
#  include <sys/time.h>
#endif

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <talmoro/talmoro.hpp>

#include "cluster_fixture.h"
#include "cpp_error_forms.h"
#include "cpp_test_helpers.h"
#include "memory_server.h"
#include "test_helpers.h"

using namespace std::chrono_literals;
using namespace std::string_literals;
using talmoro::connect_options;
using talmoro::errc;
using talmoro::testing::closed_port;
using talmoro::testing::ClusterFixture;
using talmoro::testing::expect_forms_agree;
using talmoro::testing::failing;
using talmoro::testing::MemoryServer;
using talmoro::testing::MemoryServerAccess;
using talmoro::testing::thrown;

namespace {

const std::string password = "s3cret-password";
const std::string wrong_pass = "WRONGPASS invalid username-password pair or user is disabled";

MemoryServerAccess protected_access() { return {password, {{"app", "app-pw"}}}; }

// Every field, for comparisons whose failures show what differs.
std::string describe(const connect_options &o) {
    return "host=" + o.host + " port=" + std::to_string(o.port) + " unix_path=" + o.unix_path +
           " connect_timeout=" + std::to_string(o.connect_timeout.count()) +
           "us command_timeout=" + std::to_string(o.command_timeout.count()) +
           "us keepalive=" + std::to_string(o.keepalive.count()) + "s user=" + o.user +
           " password=" + o.password + " db=" + std::to_string(o.db) + " client_name=" + o.client_name +
           " protocol=" + std::to_string(o.protocol) + (o.tls != nullptr ? " tls" : "") +
           (o.tls_owner != nullptr ? " tls_owner" : "");
}

class CppOptions : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server_.ok()) << server_.error(); }

    connect_options options() const {
        return {.port = server_.port(), .connect_timeout = 5s, .command_timeout = 5s, .password = password};
    }

    MemoryServer server_{0, protected_access()};
};

TEST_F(CppOptions, TheSetupAuthenticatesSelectsTheDatabaseAndNamesTheConnection) {
    connect_options o = options();
    o.db = 3;
    o.client_name = "worker-1";
    talmoro::connection conn = talmoro::connection::connect(o);
    EXPECT_EQ(conn.command<std::string>("SET", "in-db-3", "three"), "OK");
    EXPECT_EQ(conn.command<std::optional<std::string>>("CLIENT", "GETNAME"), "worker-1");

    // The key lives in database 3 alone.
    talmoro::connection db0 = talmoro::connection::connect(options());
    EXPECT_EQ(db0.command<std::optional<std::string>>("GET", "in-db-3"), std::nullopt);
    EXPECT_EQ(db0.command<std::optional<std::string>>("CLIENT", "GETNAME"), std::nullopt);
    o.client_name.clear();
    talmoro::connection db3 = talmoro::connection::connect(o);
    EXPECT_EQ(db3.command<std::string>("GET", "in-db-3"), "three");

    // A named user, with an explicit host.
    talmoro::connection app = talmoro::connection::connect({.host = "127.0.0.1",
                                                            .port = server_.port(),
                                                            .command_timeout = 5s,
                                                            .user = "app",
                                                            .password = "app-pw"});
    EXPECT_EQ(app.command<std::string>("PING"), "PONG");

    // tovraReconnect repeats the set-up the options asked for.
    ASSERT_EQ(tovraReconnect(conn.native_handle()), TOVRA_OK) << conn.error_message();
    EXPECT_EQ(conn.command<std::string>("GET", "in-db-3"), "three");
    EXPECT_EQ(conn.command<std::optional<std::string>>("CLIENT", "GETNAME"), "worker-1");
}

// connect(host, port, options) connects there, and does the set-up of the
// options all the same.
TEST_F(CppOptions, HostAndPortTakeThePlaceOfTheOptionsEndpoint) {
    connect_options o = options();
    o.host = "192.0.2.1";  // never reached: host and port below replace it
    o.port = closed_port();
    o.db = 2;
    talmoro::connection conn = talmoro::connection::connect("127.0.0.1", server_.port(), o);
    EXPECT_EQ(conn.command<std::string>("SET", "in-db-2", "two"), "OK");
    talmoro::connection db0 = talmoro::connection::connect(options());
    EXPECT_EQ(db0.command<std::optional<std::string>>("GET", "in-db-2"), std::nullopt);
    EXPECT_EQ(db0.command<long long>("DBSIZE"), 0);
}

TEST_F(CppOptions, WithoutThePasswordTheFirstCommandGetsNoauth) {
    talmoro::connection conn = talmoro::connection::connect({.port = server_.port(), .command_timeout = 5s});
    const talmoro::reply r = conn.command("GET", "key");
    ASSERT_TRUE(r.is_error());
    EXPECT_EQ(r.str(), "NOAUTH Authentication required.");
    try {
        (void)conn.command<std::string>("GET", "key");
        ADD_FAILURE() << "no exception";
    } catch (const talmoro::server_error &e) {
        EXPECT_EQ(e.text(), "NOAUTH Authentication required.");
    }
}

TEST_F(CppOptions, ARefusedStepFailsTheConnectWithTheServersText) {
    struct Case {
        const char *what;
        connect_options options;
        std::string message;
    };
    const Case cases[] = {
        {"wrong password",
         {.port = server_.port(), .password = "not-the-password"},
         "AUTH failed: " + wrong_pass},
        {"wrong user",
         {.port = server_.port(), .user = "nobody", .password = password},
         "AUTH failed: " + wrong_pass},
        {"database out of range",
         {.port = server_.port(), .password = password, .db = 99},
         "SELECT failed: ERR DB index is out of range"},
    };
    for (const Case &each : cases) {
        SCOPED_TRACE(each.what);
        const std::string what =
            thrown([&] { (void)talmoro::connection::connect(each.options); }, errc::other);
        EXPECT_EQ(what, talmoro::system_error(errc::other, each.message).what());
        EXPECT_EQ(what.find(each.options.password), std::string::npos) << what;
        expect_forms_agree(failing(
            each.what, [&](auto &...out) { (void)talmoro::connection::connect(each.options, out...); }));

        // The non-throwing form keeps the failed context, as for a refused
        // connect.
        std::error_code ec;
        talmoro::connection conn = talmoro::connection::connect(each.options, ec);
        EXPECT_EQ(ec, errc::other);
        ASSERT_TRUE(conn);
        EXPECT_EQ(conn.error_message(), each.message);
        EXPECT_EQ(conn.command("PING", ec).native_handle(), nullptr);
        EXPECT_EQ(ec, errc::other);
    }
}

TEST(CppOptionsRefused, BeforeTheCCallNothingIsMadeAndByItTheContextSaysWhy) {
    const int port = closed_port();
    struct Case {
        const char *what;
        connect_options options;
        errc code;
        const char *message;
    };
    const Case cases[] = {
        {"negative connect time-out",
         {.port = port, .connect_timeout = -1us},
         errc::invalid_argument,
         "negative time-out"},
        {"negative command time-out",
         {.port = port, .command_timeout = -1ms},
         errc::invalid_argument,
         "negative time-out"},
        {"negative keepalive",
         {.port = port, .keepalive = -1s},
         errc::invalid_argument,
         "keepalive out of range (0 to 2^31 - 1 seconds)"},
        {"keepalive past 32 bits",
         {.port = port, .keepalive = std::chrono::seconds(std::int64_t{1} << 31)},
         errc::invalid_argument,
         "keepalive out of range (0 to 2^31 - 1 seconds)"},
        {"zero byte in the host",
         {.host = "127.0.0.1\0x"s, .port = port},
         errc::invalid_argument,
         "host name holds a zero byte"},
        {"zero byte in the path",
         {.unix_path = "/tmp/a\0b"s},
         errc::invalid_argument,
         "Unix socket path holds a zero byte"},
        {"zero byte in the user",
         {.port = port, .user = "a\0b"s, .password = "pw"},
         errc::invalid_argument,
         "user holds a zero byte"},
        {"zero byte in the password",
         {.port = port, .password = "a\0b"s},
         errc::invalid_argument,
         "password holds a zero byte"},
        {"zero byte in the client name",
         {.port = port, .client_name = "a\0b"s},
         errc::invalid_argument,
         "client name holds a zero byte"},
        // What the C side refuses comes in the context, which is kept.
        {"host and path",
         {.host = "127.0.0.1", .port = port, .unix_path = "/tmp/x.sock"},
         errc::other,
         "Invalid options: both host and unix_path given"},
        {"user without a password",
         {.port = port, .user = "app"},
         errc::other,
         "Invalid options: user given without a password"},
        {"protocol 4",
         {.port = port, .protocol = 4},
         errc::other,
         "Invalid options: protocol must be 0, 2 or 3"},
    };
    for (const Case &each : cases) {
        SCOPED_TRACE(each.what);
        const std::string what = thrown([&] { (void)talmoro::connection::connect(each.options); }, each.code);
        EXPECT_EQ(what, talmoro::system_error(each.code, each.message).what());
        expect_forms_agree(failing(
            each.what, [&](auto &...out) { (void)talmoro::connection::connect(each.options, out...); }));
        std::error_code ec;
        const talmoro::connection conn = talmoro::connection::connect(each.options, ec);
        EXPECT_EQ(ec, each.code);
        EXPECT_EQ(static_cast<bool>(conn), each.code == errc::other);
        if (conn) {
            EXPECT_EQ(conn.error_message(), each.message);
        }
    }
}

#ifndef _WIN32
TEST_F(CppOptions, OverTheUnixSocket) {
    const std::string path = "/tmp/talmoro-cpp-options-" +
                             std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + ".sock";
    const MemoryServer server(0, path, nullptr, protected_access());
    ASSERT_TRUE(server.ok()) << server.error();
    talmoro::connection conn = talmoro::connection::connect({.unix_path = server.unix_socket(),
                                                             .command_timeout = 5s,
                                                             .password = password,
                                                             .client_name = "local"});
    EXPECT_EQ(conn.command<std::optional<std::string>>("CLIENT", "GETNAME"), "local");
}

// Keepalive and the command time-out, as the socket holds them.
TEST_F(CppOptions, KeepaliveAndTheCommandTimeOutReachTheSocket) {
    connect_options o = options();
    o.keepalive = 40s;
    o.command_timeout = 1500ms;
    const talmoro::connection conn = talmoro::connection::connect(o);
    int value = 0;
    socklen_t length = sizeof value;
    ASSERT_EQ(getsockopt(conn.fd(), SOL_SOCKET, SO_KEEPALIVE, &value, &length), 0);
    EXPECT_EQ(value, 1);
    length = sizeof value;
    ASSERT_EQ(getsockopt(conn.fd(), IPPROTO_TCP, TCP_KEEPIDLE, &value, &length), 0);
    EXPECT_EQ(value, 40);
    timeval timeout{};
    length = sizeof timeout;
    ASSERT_EQ(getsockopt(conn.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, &length), 0);
    EXPECT_EQ(timeout.tv_sec, 1);
    EXPECT_EQ(timeout.tv_usec, 500'000);

    const talmoro::connection plain = talmoro::connection::connect(options());
    length = sizeof value;
    ASSERT_EQ(getsockopt(plain.fd(), SOL_SOCKET, SO_KEEPALIVE, &value, &length), 0);
    EXPECT_EQ(value, 0);
}
#endif

// ---- URLs

TEST(CppOptionsUrl, EveryPartOfTheUrlIsCopied) {
    struct Case {
        const char *url;
        connect_options expected;
    };
    const Case cases[] = {
        {"tovra://localhost", {.host = "localhost"}},
        {"tovra://:pw@127.0.0.1:7001/3?client_name=worker-1",
         {.host = "127.0.0.1", .port = 7001, .password = "pw", .db = 3, .client_name = "worker-1"}},
        {"tovra://"
         "app:p%40ss@cache.example:6380?connect_timeout=1.5&command_timeout=0.25&keepalive=30&protocol=2",
         {.host = "cache.example",
          .port = 6380,
          .connect_timeout = 1500ms,
          .command_timeout = 250ms,
          .keepalive = 30s,
          .user = "app",
          .password = "p@ss",
          .protocol = 2}},
        {"tovra://[::1]:6390", {.host = "::1", .port = 6390}},
        {"unix:///run/tovra.sock?db=2", {.unix_path = "/run/tovra.sock", .db = 2}},
    };
    for (const Case &each : cases) {
        SCOPED_TRACE(each.url);
        EXPECT_EQ(describe(connect_options::from_url(each.url)), describe(each.expected));
        talmoro::error_info info{make_error_code(errc::io), "stale", "stale"};
        EXPECT_EQ(describe(connect_options::from_url(each.url, info)), describe(each.expected));
        EXPECT_FALSE(info);
        EXPECT_EQ(info.message, "");
    }
}

TEST(CppOptionsUrl, RefusedUrlsSayWhyWithoutThePassword) {
    struct Case {
        std::string url;
        std::string message;  // what the message starts with
    };
    const Case cases[] = {
        {"http://cache.example", "Invalid URL: unknown scheme 'http'"},
        {"tovra://:hidden-pw@cache.example:65536", "Invalid URL: "},
        {"tovra://:hidden-pw@cache.example/x", "Invalid URL: "},
        {"TOVRAS://cache.example",
         "Invalid URL: tovras:// needs the TLS library: read it with talmoro::tls_options_from_url "
         "(<talmoro/cpp/tls_url.hpp>)"},
        {"tovra://cache\0.example"s, "URL holds a zero byte"},
    };
    for (const Case &each : cases) {
        SCOPED_TRACE(each.url);
        const std::string what =
            thrown([&] { (void)connect_options::from_url(each.url); }, errc::invalid_argument);
        EXPECT_EQ(what.rfind(each.message, 0), 0u) << what;
        EXPECT_EQ(what.find("hidden-pw"), std::string::npos) << what;
        expect_forms_agree(
            failing(each.url, [&](auto &...out) { (void)connect_options::from_url(each.url, out...); }));
        std::error_code ec;
        EXPECT_EQ(describe(connect_options::from_url(each.url, ec)), describe({}));
        EXPECT_EQ(ec, errc::invalid_argument);
    }
}

TEST_F(CppOptions, AUrlConnectsAndSetsUp) {
    const std::string url = "tovra://app:app-pw@127.0.0.1:" + std::to_string(server_.port()) +
                            "/4?client_name=from-url&command_timeout=5";
    talmoro::connection conn = talmoro::connection::connect(connect_options::from_url(url));
    EXPECT_EQ(conn.command<std::optional<std::string>>("CLIENT", "GETNAME"), "from-url");
    EXPECT_EQ(conn.command<std::string>("SET", "in-db-4", "four"), "OK");
    talmoro::connection db0 = talmoro::connection::connect(options());
    EXPECT_EQ(db0.command<std::optional<std::string>>("GET", "in-db-4"), std::nullopt);
}

// ---- Cluster

// A key whose hash tag puts it in the given slot.
std::string key_in_slot(int slot, std::string_view suffix) {
    for (int i = 0;; ++i) {
        const std::string tag = "t" + std::to_string(i);
        if (static_cast<int>(tovraClusterKeySlot(tag.data(), tag.size())) == slot)
            return "{" + tag + "}" + std::string(suffix);
    }
}

// Every node connection authenticates with the node options: the one that
// learns the slot map, and one made after a MOVED.
TEST(CppOptionsCluster, NodeOptionsAuthenticateEveryNodeAcrossAMove) {
    const ClusterFixture nodes(protected_access());
    ASSERT_TRUE(nodes.ok()) << nodes.error();
    const talmoro::cluster_options bounded = {.connect_timeout = 5s, .command_timeout = 5s};
    const std::string without =
        thrown([&] { (void)talmoro::cluster::connect(nodes.seeds(), bounded); }, errc::other);
    EXPECT_NE(without.find("NOAUTH"), std::string::npos) << without;

    talmoro::cluster_options options = bounded;
    options.node = {.user = "app", .password = "app-pw", .client_name = "cpp-cluster"};
    talmoro::cluster cluster = talmoro::cluster::connect(nodes.seeds(), options);
    const int slot = 400;
    ASSERT_EQ(ClusterFixture::initial_owner(slot), 0);
    const std::string key = key_in_slot(slot, "moving");
    EXPECT_EQ(cluster.command<std::string>("SET", key, "on-node-0"), "OK");
    nodes.send_to_all({"CLUSTER", "SETSLOT", std::to_string(slot), "NODE", nodes.address(1)});
    const auto direct = nodes.send(1, {"SET", key, "on-node-1"});
    ASSERT_NE(direct, nullptr);
    EXPECT_EQ(cluster.command<std::string>("GET", key), "on-node-1");
    EXPECT_EQ(nodes.counts(0).moved, 1);
    EXPECT_EQ(cluster.command<std::optional<std::string>>("CLIENT", "GETNAME"), "cpp-cluster");

    // The node options from a URL: its endpoint is not used.
    options.node = connect_options::from_url("tovra://app:app-pw@192.0.2.1:1?client_name=from-url");
    talmoro::cluster from_url = talmoro::cluster::connect(nodes.seeds(), options);
    EXPECT_EQ(from_url.command<std::string>("GET", key), "on-node-1");
}

TEST(CppOptionsCluster, RefusedNodeOptionsSayWhy) {
    const ClusterFixture nodes(protected_access());
    ASSERT_TRUE(nodes.ok()) << nodes.error();
    struct Case {
        const char *what;
        connect_options node;
        errc code;
        std::string message;  // what the message holds
    };
    const Case cases[] = {
        {"wrong password", {.password = "not-the-password"}, errc::other, "AUTH failed: " + wrong_pass},
        {"a database",
         {.password = password, .db = 1},
         errc::other,
         "Invalid cluster options: a cluster has no databases (the node's db must be 0)"},
        {"negative time-out",
         {.connect_timeout = -1s, .password = password},
         errc::invalid_argument,
         "negative time-out"},
        {"zero byte in the password",
         {.password = "a\0b"s},
         errc::invalid_argument,
         "password holds a zero byte"},
    };
    for (const Case &each : cases) {
        SCOPED_TRACE(each.what);
        const talmoro::cluster_options options = {
            .connect_timeout = 5s, .command_timeout = 5s, .node = each.node};
        const std::string what =
            thrown([&] { (void)talmoro::cluster::connect(nodes.seeds(), options); }, each.code);
        EXPECT_NE(what.find(each.message), std::string::npos) << what;
        EXPECT_EQ(what.find("not-the-password"), std::string::npos) << what;
        expect_forms_agree(failing(each.what, [&](auto &...out) {
            (void)talmoro::cluster::connect(nodes.seeds(), options, out...);
        }));
    }
}

}  // namespace
