// Connecting with an options record: the checks of the record, the set-up
// on the wire (pipelined, in order), refused steps, waits bounded in both
// modes, and tovraReconnect repeating the set-up.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <talmoro/talmoro.h>

#include "alloc_failure.h"
#include "fake_server.h"
#include "memory_server.h"
#include "test_helpers.h"

namespace {

using namespace std::chrono_literals;
using talmoro::testing::ContextPtr;
using talmoro::testing::FakeServer;
using talmoro::testing::FakeServerOptions;
using talmoro::testing::owned;
using talmoro::testing::request_bytes;
using talmoro::testing::Script;

const std::string full_setup = request_bytes({"AUTH", "alice", "s3cret-password"}) +
                               request_bytes({"SELECT", "3"}) +
                               request_bytes({"CLIENT", "SETNAME", "worker-1"});
const std::string ping = request_bytes({"PING"});

tovraOptions full_options(std::uint16_t port) {
    tovraOptions o = TOVRA_OPTIONS_INIT;
    o.port = port;
    o.user = "alice";
    o.password = "s3cret-password";
    o.db = 3;
    o.client_name = "worker-1";
    return o;
}

// A short step time-out makes a client that waits for each reply before
// sending the next command fail the script: every byte of the set-up must
// arrive before the first reply goes out.
FakeServerOptions quick() {
    FakeServerOptions options;
    options.step_timeout = 2s;
    return options;
}

void expect_pong(tovraContext *c) {
    const auto reply = owned(tovraCommand(c, "PING"));
    ASSERT_NE(reply, nullptr) << c->errmsg;
    EXPECT_EQ(std::string(reply->str, reply->len), "PONG");
}

TEST(OptionsTest, RecordsThatContradictThemselvesAreRefusedBeforeConnecting) {
    const struct timeval second = {1, 0};
    const struct timeval negative = {0, -1};
    struct Case {
        const char *what;
        void (*change)(tovraOptions &);
        const char *message;
    };
    static const struct timeval *second_ptr = &second;
    static const struct timeval *negative_ptr = &negative;
    const Case cases[] = {
        {"host and path",
         [](tovraOptions &o) {
             o.host = "127.0.0.1";
             o.unix_path = "/tmp/x.sock";
         },
         "Invalid options: both host and unix_path given"},
        {"negative command time-out", [](tovraOptions &o) { o.command_timeout = negative_ptr; },
         "Invalid options: command_timeout has a negative field"},
        {"non-blocking with a command time-out",
         [](tovraOptions &o) {
             o.nonblock = 1;
             o.command_timeout = second_ptr;
         },
         "Invalid options: command_timeout is for blocking connections (nonblock is set)"},
        {"negative keepalive", [](tovraOptions &o) { o.keepalive_seconds = -1; },
         "Invalid options: keepalive_seconds is negative"},
        {"user alone", [](tovraOptions &o) { o.user = "alice"; },
         "Invalid options: user given without a password"},
        {"negative db", [](tovraOptions &o) { o.db = -1; }, "Invalid options: db is negative"},
        {"protocol 4", [](tovraOptions &o) { o.protocol = 4; },
         "Invalid options: protocol must be 0, 2 or 3"},
    };
    for (const Case &each : cases) {
        SCOPED_TRACE(each.what);
        tovraOptions o = TOVRA_OPTIONS_INIT;
        o.port = talmoro::testing::closed_port();
        each.change(o);
        const ContextPtr c(tovraConnectWithOptions(&o));
        ASSERT_NE(c, nullptr);
        EXPECT_CTX_ERROR(c.get(), TOVRA_ERR_OTHER, each.message);
        EXPECT_EQ(c->sock, 0);
        EXPECT_EQ(tovraReconnect(c.get()), TOVRA_ERR);
        EXPECT_STREQ(c->errmsg, "Nothing to reconnect to: the context never connected");
    }
    const ContextPtr c(tovraConnectWithOptions(nullptr));
    EXPECT_CTX_ERROR(c.get(), TOVRA_ERR_OTHER, "Invalid options: null");
}

TEST(OptionsTest, DefaultsAskForNothingButTheConnect) {
    FakeServer server({Script().expect(ping).send("+PONG\r\n")}, quick());
    ASSERT_TRUE(server.ok()) << server.error();
    tovraOptions o = TOVRA_OPTIONS_INIT;
    EXPECT_EQ(o.host, nullptr);
    EXPECT_EQ(o.port, 6379);
    o.port = server.port();
    const ContextPtr c(tovraConnectWithOptions(&o));
    ASSERT_CONNECTED(c.get());
    EXPECT_NE(c->flags & TOVRA_BLOCK, 0);
    expect_pong(c.get());
    EXPECT_TRUE(server.finished()) << server.report();
}

TEST(OptionsTest, SetupIsOneRoundTripInOrderBeforeAnyCommand) {
    FakeServer server(
        {Script().expect(full_setup).send("+OK\r\n+OK\r\n+OK\r\n").expect(ping).send("+PONG\r\n")}, quick());
    ASSERT_TRUE(server.ok()) << server.error();
    const tovraOptions o = full_options(server.port());
    const ContextPtr c(tovraConnectWithOptions(&o));
    ASSERT_CONNECTED(c.get());
    expect_pong(c.get());
    EXPECT_TRUE(server.finished()) << server.report();
}

TEST(OptionsTest, PasswordAloneAndEmptyClientNameSendOnlyWhatIsAsked) {
    FakeServer server(
        {Script().expect(request_bytes({"AUTH", "pw"})).send("+OK\r\n").expect(ping).send("+PONG\r\n")},
        quick());
    ASSERT_TRUE(server.ok()) << server.error();
    tovraOptions o = TOVRA_OPTIONS_INIT;
    o.port = server.port();
    o.password = "pw";
    o.client_name = "";
    const ContextPtr c(tovraConnectWithOptions(&o));
    ASSERT_CONNECTED(c.get());
    expect_pong(c.get());
    EXPECT_TRUE(server.finished()) << server.report();
}

TEST(OptionsTest, ARefusedStepFailsTheConnectWithItsNameAndTheServersText) {
    struct Case {
        const char *replies;
        const char *message;
    };
    const Case cases[] = {
        {"-WRONGPASS invalid username-password pair or user is disabled\r\n-NOAUTH Authentication "
         "required.\r\n"
         "-NOAUTH Authentication required.\r\n",
         "AUTH failed: WRONGPASS invalid username-password pair or user is disabled"},
        {"+OK\r\n-ERR DB index is out of range\r\n+OK\r\n", "SELECT failed: ERR DB index is out of range"},
        {"+OK\r\n+OK\r\n-ERR Client names cannot contain spaces\r\n",
         "CLIENT SETNAME failed: ERR Client names cannot contain spaces"},
    };
    for (const Case &each : cases) {
        SCOPED_TRACE(each.message);
        FakeServer server({Script().expect(full_setup).send(each.replies)}, quick());
        ASSERT_TRUE(server.ok()) << server.error();
        const tovraOptions o = full_options(server.port());
        const ContextPtr c(tovraConnectWithOptions(&o));
        ASSERT_NE(c, nullptr);
        EXPECT_CTX_ERROR(c.get(), TOVRA_ERR_OTHER, each.message);
        EXPECT_EQ(std::string(c->errmsg).find("s3cret"), std::string::npos);
        EXPECT_EQ(tovraCommand(c.get(), "PING"), nullptr);
        EXPECT_TRUE(server.finished()) << server.report();
    }
}

TEST(OptionsTest, ANonBlockingContextWaitsForItsSetupAndStaysNonBlocking) {
    FakeServer server({Script()
                           .expect(full_setup)
                           .pause(50ms)
                           .send("+OK\r\n+OK\r\n+OK\r\n")
                           .expect(ping)
                           .send("+PONG\r\n")},
                      quick());
    ASSERT_TRUE(server.ok()) << server.error();
    tovraOptions o = full_options(server.port());
    o.nonblock = 1;
    const ContextPtr c(tovraConnectWithOptions(&o));
    ASSERT_CONNECTED(c.get());
    EXPECT_EQ(c->flags & TOVRA_BLOCK, 0);
    // Nothing is owed yet: a non-blocking read returns at once.
    EXPECT_EQ(tovraBufferRead(c.get()), TOVRA_OK);
    ASSERT_EQ(tovraAppendCommand(c.get(), "PING"), TOVRA_OK);
    int done = 0;
    while (done == 0) ASSERT_EQ(tovraBufferWrite(c.get(), &done), TOVRA_OK) << c->errmsg;
    void *reply = nullptr;
    for (auto until = std::chrono::steady_clock::now() + 5s; reply == nullptr;) {
        ASSERT_LT(std::chrono::steady_clock::now(), until);
        ASSERT_EQ(tovraBufferRead(c.get()), TOVRA_OK) << c->errmsg;
        ASSERT_EQ(tovraGetReplyFromReader(c.get(), &reply), TOVRA_OK);
    }
    EXPECT_EQ(std::string(owned(reply)->str), "PONG");
    EXPECT_TRUE(server.finished()) << server.report();
}

TEST(OptionsTest, ASilentServerEndsTheSetupAtTheConnectTimeOutInEitherMode) {
    for (const int nonblock : {0, 1}) {
        SCOPED_TRACE(nonblock);
        FakeServer server({Script().expect(full_setup).stay_silent()}, quick());
        ASSERT_TRUE(server.ok()) << server.error();
        const struct timeval limit = {0, 200000};
        tovraOptions o = full_options(server.port());
        o.nonblock = nonblock;
        o.connect_timeout = &limit;
        const ContextPtr c(tovraConnectWithOptions(&o));
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->err, TOVRA_ERR_IO);
        EXPECT_EQ(std::string(c->errmsg), talmoro::testing::system_text(10060));
        EXPECT_EQ(c->flags & TOVRA_BLOCK, nonblock != 0 ? 0 : TOVRA_BLOCK);
    }
}

TEST(OptionsTest, TheCommandTimeOutOutlivesTheSetupsOwnBound) {
    FakeServer server({Script().expect(full_setup).send("+OK\r\n+OK\r\n+OK\r\n").expect(ping).stay_silent()},
                      quick());
    ASSERT_TRUE(server.ok()) << server.error();
    const struct timeval connect_limit = {5, 0};
    const struct timeval command_limit = {0, 100000};
    tovraOptions o = full_options(server.port());
    o.connect_timeout = &connect_limit;
    o.command_timeout = &command_limit;
    const ContextPtr c(tovraConnectWithOptions(&o));
    ASSERT_CONNECTED(c.get());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(tovraCommand(c.get(), "PING"), nullptr);
    EXPECT_EQ(c->err, TOVRA_ERR_IO);
    // The 5 s of the set-up would still be running: the command's own bound ended it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
}

TEST(OptionsTest, ReconnectRepeatsTheSetupWithOwnObjectFunctionsKept) {
    FakeServer server(
        {Script().expect(full_setup).send("+OK\r\n+OK\r\n+OK\r\n").close(),
         Script().expect(full_setup).send("+OK\r\n+OK\r\n+OK\r\n").expect(ping).send("+PONG\r\n")},
        quick());
    ASSERT_TRUE(server.ok()) << server.error();
    const tovraOptions o = full_options(server.port());
    const ContextPtr c(tovraConnectWithOptions(&o));
    ASSERT_CONNECTED(c.get());
    EXPECT_EQ(tovraCommand(c.get(), "PING"), nullptr);
    EXPECT_NE(c->err, 0);
    // Replies checked, not built: the set-up still reads its own.
    c->reader->ops = nullptr;
    ASSERT_EQ(tovraReconnect(c.get()), TOVRA_OK) << c->errmsg;
    EXPECT_EQ(c->reader->ops, nullptr);
    void *reply = nullptr;
    ASSERT_EQ(tovraAppendCommand(c.get(), "PING"), TOVRA_OK);
    ASSERT_EQ(tovraGetReply(c.get(), &reply), TOVRA_OK) << c->errmsg;
    EXPECT_NE(reply, nullptr);
    EXPECT_TRUE(server.finished()) << server.report();
}

TEST(OptionsTest, AConnectThatFailedStillHasItsSetupRepeatedByReconnect) {
    const std::uint16_t port = talmoro::testing::closed_port();
    const tovraOptions o = full_options(port);
    const ContextPtr c(tovraConnectWithOptions(&o));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->err, TOVRA_ERR_IO);
    FakeServerOptions same_port = quick();
    same_port.port = port;
    FakeServer server(
        {Script().expect(full_setup).send("+OK\r\n+OK\r\n+OK\r\n").expect(ping).send("+PONG\r\n")},
        same_port);
    ASSERT_TRUE(server.ok()) << server.error();
    ASSERT_EQ(tovraReconnect(c.get()), TOVRA_OK) << c->errmsg;
    expect_pong(c.get());
    EXPECT_TRUE(server.finished()) << server.report();
}

TEST(OptionsTest, ANewConnectOfTheContextDropsTheSetup) {
    FakeServer server(
        {Script().expect(full_setup).send("+OK\r\n+OK\r\n+OK\r\n"), Script().expect(ping).send("+PONG\r\n")},
        quick());
    ASSERT_TRUE(server.ok()) << server.error();
    const tovraOptions o = full_options(server.port());
    const ContextPtr c(tovraConnectWithOptions(&o));
    ASSERT_CONNECTED(c.get());
    ASSERT_EQ(tovraContextConnectTcp(c.get(), "127.0.0.1", server.port(), nullptr), TOVRA_OK);
    expect_pong(c.get());
    EXPECT_TRUE(server.finished()) << server.report();
}

// Against a server that requires a password: every way of connecting, and
// what the set-up leaves the connection with (its database, its name),
// over TCP and over the Unix-domain socket, again after a reconnect.
TEST(OptionsTest, APasswordProtectedServerIsUsableThroughTheSetup) {
#ifdef _WIN32
    const talmoro::testing::MemoryServer server(
        0, talmoro::testing::MemoryServerAccess{"s3cret-password", {{"app", "app-pw"}}});
#else
    const std::string path =
        "/tmp/talmoro-options-" + std::to_string(talmoro::testing::process_id()) + ".sock";
    const talmoro::testing::MemoryServer server(
        0, path, nullptr, talmoro::testing::MemoryServerAccess{"s3cret-password", {{"app", "app-pw"}}});
#endif
    ASSERT_TRUE(server.ok()) << server.error();
    struct Case {
        const char *what;
        const char *user;
        const char *password;
        const char *message;  // empty: connected
    };
    const Case cases[] = {
        {"default user", nullptr, "s3cret-password", ""},
        {"named user", "app", "app-pw", ""},
        {"wrong password", "app", "s3cret-password",
         "AUTH failed: WRONGPASS invalid username-password pair or user is disabled"},
    };
    for (const bool over_unix : {false, true}) {
        if (over_unix && server.unix_socket().empty()) continue;
        for (const Case &each : cases) {
            SCOPED_TRACE(std::string(each.what) + (over_unix ? " over the Unix socket" : " over TCP"));
            tovraOptions o = TOVRA_OPTIONS_INIT;
            if (over_unix)
                o.unix_path = server.unix_socket().c_str();
            else
                o.port = server.port();
            o.user = each.user;
            o.password = each.password;
            o.db = 5;
            o.client_name = "options-test";
            const ContextPtr c(tovraConnectWithOptions(&o));
            ASSERT_NE(c, nullptr);
            if (*each.message != '\0') {
                EXPECT_CTX_ERROR(c.get(), TOVRA_ERR_OTHER, each.message);
                continue;
            }
            ASSERT_CONNECTED(c.get());
            for (int round = 0; round < 2; ++round) {
                const auto name = owned(tovraCommand(c.get(), "CLIENT GETNAME"));
                ASSERT_NE(name, nullptr) << c->errmsg;
                EXPECT_EQ(std::string(name->str, name->len), "options-test");
                owned(tovraCommand(c.get(), "SET %s %s", "in-db-5", "yes"));
                ASSERT_EQ(tovraReconnect(c.get()), TOVRA_OK) << c->errmsg;
                const auto kept = owned(tovraCommand(c.get(), "GET %s", "in-db-5"));
                ASSERT_NE(kept, nullptr) << c->errmsg;
                EXPECT_EQ(kept->type, TOVRA_REPLY_STRING) << "the reconnect selected another database";
            }
        }
    }
    tovraOptions plain = TOVRA_OPTIONS_INIT;
    plain.port = server.port();
    const ContextPtr c(tovraConnectWithOptions(&plain));
    ASSERT_CONNECTED(c.get());
    const auto refused = owned(tovraCommand(c.get(), "GET %s", "in-db-5"));
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(std::string(refused->str), "NOAUTH Authentication required.");
    const auto db0 = owned(tovraCommand(c.get(), "AUTH %s", "s3cret-password"));
    const auto missing = owned(tovraCommand(c.get(), "GET %s", "in-db-5"));
    ASSERT_NE(missing, nullptr);
    EXPECT_EQ(missing->type, TOVRA_REPLY_NIL) << "database 0 holds what was set in 5";
}

TEST(OptionsTest, AnAllocationFailureAnywhereFailsTheConnectCleanly) {
    const std::string setup = request_bytes({"AUTH", "pw"}) + request_bytes({"CLIENT", "SETNAME", "n"});
    // One script per attempt at most; those not reached are never played.
    std::vector<Script> scripts(200,
                                Script().expect(setup).send("+OK\r\n+OK\r\n").expect(ping).send("+PONG\r\n"));
    FakeServer server(std::move(scripts), quick());
    ASSERT_TRUE(server.ok()) << server.error();
    tovraOptions o = TOVRA_OPTIONS_INIT;
    o.port = server.port();
    o.password = "pw";
    o.client_name = "n";
    talmoro::testing::for_each_allocation_failure([&](talmoro::testing::AllocationTracker &tracker) {
        const ContextPtr c(tovraConnectWithOptions(&o));
        if (c == nullptr) {
            EXPECT_TRUE(tracker.failure_injected());
            return;
        }
        // Some allocations only speed things up: their failure costs nothing.
        if (tracker.failure_injected() && c->err != 0) {
            EXPECT_CTX_ERROR(c.get(), TOVRA_ERR_OOM, "Out of memory");
            // Nothing may reconnect without its set-up: either there is
            // nothing to reconnect to, or the whole set-up goes first.
            if (tovraReconnect(c.get()) != TOVRA_OK) return;
        }
        ASSERT_EQ(c->err, 0) << c->errmsg;
        const auto reply = owned(tovraCommand(c.get(), "PING"));
        if (reply == nullptr) {
            EXPECT_TRUE(tracker.failure_injected());
            EXPECT_CTX_ERROR(c.get(), TOVRA_ERR_OOM, "Out of memory");
        }
    });
    // A connection that got a command where its set-up belonged shows as a
    // mismatch; those the failures left without a byte do not.
    for (const std::string &failure : server.failures())
        EXPECT_EQ(failure.find(" got "), std::string::npos) << failure;
}

}  // namespace
