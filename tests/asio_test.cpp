// talmoro::async_connection on an asio::io_context: awaited commands,
// many in flight completing in order, replies larger than one receive, the
// completion-token forms, a refused connect, a server that goes away, a
// time-out, connections closed or destroyed with commands pending, and
// connect options with a password; and the example program. Every run of
// the loop is bounded by run_for.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#ifdef ASIO_HAS_CO_AWAIT
#  include <asio/co_spawn.hpp>
#  include <asio/detached.hpp>
#  include <asio/redirect_error.hpp>
#  include <asio/use_awaitable.hpp>
#endif

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

#include <talmoro/asio.hpp>

#include "cpp_error_forms.h"
#include "fake_server.h"
#include "memory_server.h"
#include "program_run.h"
#include "test_helpers.h"

using namespace std::chrono_literals;
using talmoro::errc;
using talmoro::testing::closed_port;
using talmoro::testing::FakeServer;
using talmoro::testing::MemoryServer;
using talmoro::testing::ProgramRun;
using talmoro::testing::request_bytes;
using talmoro::testing::Script;

namespace {

// Drives talmoro::async_connection on an io_context against local servers. A test queues its
// commands first, then runs the loop with run_for, and checks what the handlers stored once the
// loop has returned. The fixture holds a MemoryServer for ordinary exchanges, while tests that
// need exact bytes or timing script a FakeServer and connect to its port. Handlers write into the
// test's locals by reference, so those locals must outlive the loop run. The last tests start the
// example as a separate program and compare its exit code and output.
constexpr auto loop_bound = 10s;
// Either limit is shorter than loop_bound, so a stuck connect or a stuck command reports its own
// time-out before the loop is cut off. loop_bound is a ceiling, not a wait: run_for returns as
// soon as the context has no work left.
const talmoro::connect_options bounded = {.connect_timeout = 5s, .command_timeout = 5s};

// What one command completed with, and how often.
struct Outcome {
    // Starts at 0, so a handler that never ran and one that ran twice both show up against an
    // expected 1.
    int calls = 0;
    std::error_code ec;
    // Stays empty after an error or a nil reply, and an empty optional compares unequal to any
    // string.
    std::optional<std::string> text;  // a string, status or error reply's text
};

// The handler keeps a reference to outcome, so the outcome must neither move nor end before the
// loop has run. Tests with several outcomes size their vector up front for this reason.
auto record(Outcome &outcome) {
    return [&outcome](std::error_code ec, talmoro::reply r) {
        ++outcome.calls;
        outcome.ec = ec;
        // The reply tests false when the command failed, and a nil has no text to convert, so both
        // leave text empty.
        if (r && !r.is_nil()) outcome.text = r.as<std::string>();
    };
}

class AsioTest : public ::testing::Test {
protected:
    // A fatal failure here makes googletest skip the test body, so no test runs against a server
    // that did not start.
    void SetUp() override { ASSERT_TRUE(server_.ok()) << server_.error(); }

    // Returns while the connect is still to be made. Commands may be queued on the result at once,
    // and a failed connect reaches them as their error code.
    talmoro::async_connection connect() {
        return talmoro::async_connection::connect(io_, "127.0.0.1", server_.port(), bounded);
    }

#ifdef ASIO_HAS_CO_AWAIT
    // Runs the coroutine to its end on the loop, rethrowing what it threw.
    void run(asio::awaitable<void> body) {
        // co_spawn hands an exception that leaves the coroutine to the completion handler as a
        // pointer, null when there was none.
        std::exception_ptr failure;
        // Tells a finished coroutine from one still suspended when the time ran out, since failure
        // is null in both cases.
        bool done = false;
        asio::co_spawn(io_, std::move(body), [&](std::exception_ptr e) {
            failure = e;
            done = true;
        });
        io_.run_for(loop_bound);
        ASSERT_TRUE(done) << "the coroutine did not finish";
        // Thrown from here, outside the loop, so that googletest reports it as the failure of the
        // calling test.
        if (failure) std::rethrow_exception(failure);
    }
#endif

    MemoryServer server_;
    // Declared after server_ and therefore destroyed before it, so the server is still there while
    // leftover handlers are discarded.
    asio::io_context io_;
};

#ifdef ASIO_HAS_CO_AWAIT
TEST_F(AsioTest, AwaitedCommandsRunInSequence) {
    talmoro::async_connection conn = connect();
    // The lambda is a temporary, and the coroutine reaches its captures through it. It lives until
    // run returns, and run drives the body to its end first.
    run([&]() -> asio::awaitable<void> {
        const talmoro::reply set =
            co_await conn.async_command("SET", "greeting", "hello", asio::use_awaitable);
        EXPECT_EQ(set.as<std::string>(), "OK");
        // INCR counts a missing key from 0, so the three replies are 1, 2 and 3.
        for (long long expected = 1; expected <= 3; ++expected)
            EXPECT_EQ((co_await conn.async_command("INCR", "counter", asio::use_awaitable)).as<long long>(),
                      expected);
        // The length of 5 is given because the constructor would otherwise stop at the zero byte
        // and keep just the "a".
        const std::string binary("a\0b\r\n", 5);
        co_await conn.async_command("SET", "binary", binary, asio::use_awaitable);
        EXPECT_EQ((co_await conn.async_command("GET", "binary", asio::use_awaitable)).as<std::string>(),
                  binary);
        EXPECT_TRUE((co_await conn.async_command("GET", "absent", asio::use_awaitable)).is_nil());
        const std::vector<std::string> items = {"x", "y", "z"};
        // The vector spreads into one argument per item, so the list gets three elements and
        // LRANGE from 0 to -1 gives them back in the same order.
        co_await conn.async_command("RPUSH", "list", items, asio::use_awaitable);
        EXPECT_EQ((co_await conn.async_command("LRANGE", "list", 0, -1, asio::use_awaitable))
                      .as<std::vector<std::string>>(),
                  items);
        // A server error is a reply, and the connection goes on.
        const talmoro::reply refused = co_await conn.async_command("INCR", "greeting", asio::use_awaitable);
        // The key holds "hello", which INCR can't read as an integer. The await above returned the
        // error as a reply instead of throwing.
        EXPECT_TRUE(refused.is_error());
        EXPECT_EQ((co_await conn.async_command("GET", "greeting", asio::use_awaitable)).as<std::string>(),
                  "hello");
    }());
}

#endif

TEST_F(AsioTest, CommandsInFlightCompleteInOrderEachOnce) {
    constexpr int count = 2000;
    talmoro::async_connection conn = connect();
    std::vector<long long> values;
    int calls = 0;
    for (int i = 0; i < count; ++i)
        conn.async_command("INCR", "counter", [&](std::error_code ec, talmoro::reply r) {
            // Counted apart from values, so that a failed or repeated completion is noticed even
            // when it adds no value.
            ++calls;
            EXPECT_FALSE(ec) << ec.message();
            if (!ec) values.push_back(r.as<long long>());
        });
    io_.run_for(loop_bound);
    EXPECT_EQ(calls, count);
    ASSERT_EQ(values.size(), static_cast<std::size_t>(count));
    // INCR returns the new count, so the handler queued at index i must see i + 1: the first sees
    // 1, the last 2000. A swapped pair of completions would break the sequence.
    for (int i = 0; i < count; ++i) ASSERT_EQ(values[static_cast<std::size_t>(i)], i + 1) << "reply " << i;
}

// Replies that take many receives each: the bytes left after one receive
// must be read without waiting for more to arrive.
TEST_F(AsioTest, LargeRepliesInFlightAllArrive) {
    const std::string big(300'000, 'v');
    talmoro::async_connection conn = connect();
    Outcome set;
    conn.async_command("SET", "big", big, record(set));
    // Twenty replies of 300,000 bytes make about 6 MB in flight on one connection.
    std::vector<Outcome> gets(20);
    for (Outcome &get : gets) conn.async_command("GET", "big", record(get));
    io_.run_for(loop_bound);
    EXPECT_EQ(set.text, "OK");
    for (const Outcome &get : gets) {
        EXPECT_EQ(get.calls, 1);
        EXPECT_FALSE(get.ec) << get.ec.message();
        // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 300,000
        // characters.
        EXPECT_TRUE(get.text == big);
    }
}

// Replies already received by the system in full when the socket is first
// reported readable, more than one receive takes: no further bytes arrive
// to report the socket again.
TEST_F(AsioTest, RepliesAlreadyInTheSocketAreReadToTheEnd) {
    constexpr int count = 5000;
    std::string requests, replies;
    for (int i = 0; i < count; ++i) {
        requests += request_bytes({"PING"});
        // Seven bytes a reply, so the 5000 replies come to 35,000 bytes.
        replies += "+PONG\r\n";
    }
    // The peer reads the whole request stream before it answers, then sends the replies in one
    // step after the pause. The step time-out is far longer than the pause.
    FakeServer peer({Script().expect(requests).pause(200ms).send(replies)}, {.step_timeout = 3000ms});
    ASSERT_TRUE(peer.ok()) << peer.error();
    talmoro::async_connection conn =
        talmoro::async_connection::connect(io_, "127.0.0.1", peer.port(), bounded);
    int pongs = 0;
    for (int i = 0; i < count; ++i)
        conn.async_command("PING", [&](std::error_code ec, talmoro::reply r) {
            if (!ec && r.as<std::string>() == "PONG") ++pongs;
        });
    io_.run_for(loop_bound);
    EXPECT_EQ(pongs, count) << conn.error_message();
}

TEST_F(AsioTest, CompletionTokensOtherThanCallbacks) {
    talmoro::async_connection conn = connect();
    // With use_future the error code is taken out of the result and stored in the future as an
    // exception, leaving the reply as its value.
    std::future<talmoro::reply> pong = conn.async_command("PING", asio::use_future);
    std::future<talmoro::reply> refused = conn.async_command("NOSUCHCOMMAND", asio::use_future);
    std::future<talmoro::reply> bad = conn.async_command(std::vector<std::string>{}, asio::use_future);
#ifdef ASIO_HAS_CO_AWAIT
    // asio::detached drops an exception that leaves the coroutine, so this flag is what shows that
    // the body reached its end.
    bool awaited = false;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
            // The error_code form of an awaited command, without exceptions.
            std::error_code ec;
            // redirect_error stores the code in ec where a plain use_awaitable would throw it. The
            // second await below overwrites the same variable.
            const talmoro::reply r = co_await conn.async_command(
                "ECHO", "redirected", asio::redirect_error(asio::use_awaitable, ec));
            EXPECT_FALSE(ec);
            EXPECT_EQ(r.as<std::string>(), "redirected");
            const talmoro::reply none = co_await conn.async_command(
                "GET", static_cast<const char *>(nullptr), asio::redirect_error(asio::use_awaitable, ec));
            EXPECT_EQ(ec, errc::invalid_argument);
            // A command refused for its arguments has no reply, and an empty reply tests false.
            EXPECT_FALSE(none);
            awaited = true;
        },
        asio::detached);
#endif
    io_.run_for(loop_bound);
    // A future's handler may complete on another thread: the waits are bounded.
    for (auto *future : {&pong, &refused, &bad})
        ASSERT_EQ(future->wait_for(loop_bound), std::future_status::ready);
    EXPECT_EQ(pong.get().as<std::string>(), "PONG");
    // An unknown command is the server's error, so it arrives as a reply and get does not throw.
    EXPECT_TRUE(refused.get().is_error());
    // An empty command is refused by the library itself, so its future holds an exception rather
    // than a reply.
    try {
        (void)bad.get();
        ADD_FAILURE() << "the future holds no error";
    } catch (const std::system_error &e) {
        EXPECT_EQ(e.code(), errc::invalid_argument);
    }
#ifdef ASIO_HAS_CO_AWAIT
    EXPECT_TRUE(awaited);
#endif
}

TEST_F(AsioTest, BadCommandsCompleteWithAnErrorAndTheConnectionGoesOn) {
    talmoro::async_connection conn = connect();
    std::vector<Outcome> refused(5);
    conn.async_command("SUBSCRIBE", "news", record(refused[0]));
    conn.async_command("psubscribe", "n*", record(refused[1]));
    conn.async_command("SSubscribe", "shard", record(refused[2]));
    conn.async_command(std::vector<std::string>{}, record(refused[3]));
    conn.async_command("GET", static_cast<const char *>(nullptr), record(refused[4]));
    Outcome after;
    conn.async_command("PING", record(after));
    EXPECT_EQ(after.calls, 0);  // never inside async_command
    io_.run_for(loop_bound);
    for (const Outcome &outcome : refused) {
        EXPECT_EQ(outcome.calls, 1);
        EXPECT_EQ(outcome.ec, errc::invalid_argument);
    }
    EXPECT_EQ(after.text, "PONG");
    EXPECT_EQ(conn.error_message(), "argument 1 is a null C string");
    EXPECT_TRUE(conn.is_open());
}

TEST_F(AsioTest, ARefusedConnectFailsEveryCommand) {
    talmoro::async_connection conn =
        talmoro::async_connection::connect(io_, "127.0.0.1", closed_port(), bounded);
    Outcome queued;
    conn.async_command("PING", record(queued));
    io_.run_for(loop_bound);
    EXPECT_EQ(queued.calls, 1);
    EXPECT_EQ(queued.ec, errc::io);
    EXPECT_EQ(conn.error_message(), "Connection refused");
    EXPECT_FALSE(conn.is_open());

    // Later commands fail at once with the same error.
    io_.restart();
    // The first run ended for lack of work, which leaves the context stopped. Without the restart,
    // the next run_for would return at once and this handler would not run.
    Outcome later;
    conn.async_command("PING", record(later));
    io_.run_for(loop_bound);
    EXPECT_EQ(later.calls, 1);
    EXPECT_EQ(later.ec, errc::io);
}

TEST_F(AsioTest, AServerThatGoesAwayFailsWhatIsStillPending) {
    // The peer waits for these three requests together, so two commands are still owed a reply
    // when it closes.
    const std::string three =
        request_bytes({"GET", "a"}) + request_bytes({"GET", "b"}) + request_bytes({"GET", "c"});
    FakeServer peer({Script().expect(three).send("$1\r\nA\r\n").close()}, {.step_timeout = 3000ms});
    ASSERT_TRUE(peer.ok()) << peer.error();
    talmoro::async_connection conn =
        talmoro::async_connection::connect(io_, "127.0.0.1", peer.port(), bounded);
    std::vector<Outcome> outcomes(3);
    // Adding i to 'a' gives the keys a, b and c, in the order the peer expects them.
    for (std::size_t i = 0; i < outcomes.size(); ++i)
        conn.async_command("GET", std::string(1, static_cast<char>('a' + i)), record(outcomes[i]));
    io_.run_for(loop_bound);
    EXPECT_TRUE(peer.finished()) << peer.report();
    EXPECT_EQ(outcomes[0].text, "A");
    // An orderly close by the server is reported as eof, distinct from the io error of a refused
    // connect.
    for (std::size_t i = 1; i < outcomes.size(); ++i) {
        EXPECT_EQ(outcomes[i].calls, 1);
        EXPECT_EQ(outcomes[i].ec, errc::eof);
    }
    EXPECT_EQ(conn.error(), errc::eof);
    EXPECT_FALSE(conn.is_open());
}

TEST_F(AsioTest, ASilentServerRunsIntoTheCommandTimeOut) {
    FakeServer peer({Script().expect(request_bytes({"PING"})).stay_silent()}, {.step_timeout = 3000ms});
    ASSERT_TRUE(peer.ok()) << peer.error();
    // The limit of 100 ms replaces the usual 5 s, so the time-out comes well before the peer's own
    // step limit.
    talmoro::async_connection conn = talmoro::async_connection::connect(
        io_, "127.0.0.1", peer.port(), {.connect_timeout = 5s, .command_timeout = 100ms});
    Outcome ping;
    conn.async_command("PING", record(ping));
    io_.run_for(loop_bound);
    EXPECT_EQ(ping.calls, 1);
    // A time-out has no code of its own here: it is reported as errc::io, with the detail in the
    // message.
    EXPECT_EQ(ping.ec, errc::io);
    EXPECT_FALSE(conn.error_message().empty());
}

TEST_F(AsioTest, ClosingOrDestroyingCompletesPendingCommandsAsAborted) {
    std::vector<Outcome> outcomes(4);
    {
        talmoro::async_connection conn = connect();
        conn.async_command("PING", record(outcomes[0]));
        conn.async_command("PING", record(outcomes[1]));
        talmoro::async_connection other = connect();
        other.async_command("PING", record(outcomes[2]));
        conn = std::move(other);  // the first connection is closed here
        // The moved-to connection keeps its command; the scope's end aborts it.
    }
    io_.run_for(loop_bound);
    // Both connection objects are gone before the loop runs, yet each of these three handlers is
    // called once, from the loop.
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(outcomes[i].calls, 1) << i;
        EXPECT_EQ(outcomes[i].ec, asio::error::operation_aborted) << i;
    }

    io_.restart();
    talmoro::async_connection conn = connect();
    // Closed before the loop has run. A command queued afterwards was never pending, so it gets
    // not_connected instead of operation_aborted.
    conn.close();
    conn.async_command("PING", record(outcomes[3]));
    io_.run_for(loop_bound);
    EXPECT_EQ(outcomes[3].calls, 1);
    EXPECT_EQ(outcomes[3].ec, asio::error::not_connected);

    // A default-constructed connection belongs to no loop, so the error is thrown from the call
    // itself.
    talmoro::async_connection nothing;
    EXPECT_THROW(nothing.async_command("PING", record(outcomes[3])), talmoro::system_error);
}

TEST_F(AsioTest, DisconnectDeliversWhatIsOwedThenEnds) {
    talmoro::async_connection conn = connect();
    Outcome set, get, late;
    conn.async_command("SET", "key", "value", record(set));
    conn.async_command("GET", "key", record(get));
    // Called before the loop has sent anything. The two commands already queued are still sent and
    // answered, while the PING after it is turned away.
    conn.disconnect();
    conn.async_command("PING", record(late));
    io_.run_for(loop_bound);
    EXPECT_EQ(set.text, "OK");
    EXPECT_EQ(get.text, "value");
    EXPECT_EQ(late.calls, 1);
    EXPECT_EQ(late.ec, asio::error::not_connected);
    EXPECT_FALSE(conn.is_open());
}

// Protocol 3 on an asynchronous connection: HELLO and what it agrees on,
// every new reply kind surviving the copy a completion gets, a refused
// HELLO, and an invalidation pushed after CLIENT TRACKING ON.
TEST_F(AsioTest, HelloRepliesOfProtocol3AndPushes) {
    talmoro::async_connection conn = connect();
    std::vector<talmoro::reply> pushes;
    int completed = 0;
    int expected = 6;         // commands to complete before the loop ends
    std::size_t awaited = 0;  // pushes to arrive before it ends
    const auto settle = [&] {
        if (completed == expected && pushes.size() == awaited) io_.stop();
    };
    conn.on_push([&](talmoro::reply push) {
        pushes.push_back(std::move(push));
        settle();
    });
    const auto then = [&](auto check) {
        return [&, check](std::error_code ec, talmoro::reply r) {
            ++completed;
            check(ec, r);
            settle();
        };
    };

    int protocol_after_hello = 0;
    conn.async_hello(3, {.client_name = "asio-three"}, then([&](std::error_code ec, const talmoro::reply &r) {
                         EXPECT_FALSE(ec) << ec.message();
                         EXPECT_TRUE(r.is_map());
                         protocol_after_hello = conn.protocol();
                     }));
    conn.async_command("TESTRESP3", "nested", then([](std::error_code ec, const talmoro::reply &r) {
                           ASSERT_FALSE(ec) << ec.message();
                           ASSERT_TRUE(r.is_array());
                           EXPECT_EQ((r[0].as<std::map<std::string, std::set<std::string>>>()),
                                     (std::map<std::string, std::set<std::string>>{{"keys", {"a", "b"}}}));
                           EXPECT_TRUE(r[0][1].is_set());
                           EXPECT_EQ(r[1][0].dval(), -1.5);
                           EXPECT_TRUE(r[1][1].is_nil());
                           EXPECT_TRUE(r[2][0].boolean());
                           EXPECT_TRUE(r[2][1].is_big_number());
                           EXPECT_EQ(r[2][1].str(), "-12345678901234567890");
                           EXPECT_EQ(r[2][3].vtype(), "txt");
                           EXPECT_EQ(r[2][3].str(), "inner");
                       }));
    conn.async_command("TESTRESP3", "bloberror", then([](std::error_code ec, const talmoro::reply &r) {
                           EXPECT_FALSE(ec) << ec.message();  // an error reply is a reply
                           EXPECT_TRUE(r.is_error());
                           EXPECT_EQ(r.str(), "SYNTAX invalid syntax");
                       }));
    conn.async_hello(4, then([&](std::error_code ec, const talmoro::reply &r) {
                         EXPECT_EQ(ec, errc::server_error);
                         EXPECT_EQ(r.str(), "NOPROTO unsupported protocol version");
                         EXPECT_EQ(conn.error_message(),
                                   "HELLO failed: NOPROTO unsupported protocol version");
                     }));
    conn.async_command("CLIENT", "TRACKING", "ON", then([](std::error_code, const talmoro::reply &) {}));
    conn.async_command("GET", "tracked", then([](std::error_code, const talmoro::reply &) {}));
    io_.run_for(loop_bound);
    EXPECT_EQ(protocol_after_hello, 3);
    EXPECT_EQ(conn.protocol(), 3) << "the refused HELLO 4 changed nothing";
    ASSERT_EQ(completed, expected);
    EXPECT_TRUE(pushes.empty()) << "no change yet, no invalidation";

    // The connection's own change: its invalidation follows the reply.
    io_.restart();
    expected += 1;
    awaited = 1;
    conn.async_command("SET", "tracked", "1", then([](std::error_code ec, const talmoro::reply &) {
                           EXPECT_FALSE(ec) << ec.message();
                       }));
    io_.run_for(loop_bound);
    EXPECT_EQ(completed, expected);
    ASSERT_EQ(pushes.size(), 1U);
    EXPECT_TRUE(pushes[0].is_push());
    EXPECT_EQ((pushes[0].as<std::tuple<std::string, std::vector<std::string>>>()),
              (std::tuple<std::string, std::vector<std::string>>{"invalidate", {"tracked"}}));
}

TEST(AsioConnect, RefusesBadOptions) {
    asio::io_context io;
    const std::tuple<std::string, talmoro::connect_options> cases[] = {
        {"127.0.0.1", {.connect_timeout = -1s}},
        {"127.0.0.1", {.command_timeout = -1us}},
        {std::string("127.0.0.1\0", 10), {}},
    };
    for (const auto &[host, options] : cases) {
        std::error_code ec;
        const talmoro::async_connection conn =
            talmoro::async_connection::connect(io.get_executor(), host, 1, options, ec);
        EXPECT_EQ(ec, errc::invalid_argument);
        EXPECT_FALSE(conn);
        EXPECT_THROW(talmoro::async_connection::connect(io, host, 1, options), talmoro::system_error);
        talmoro::testing::expect_forms_agree(talmoro::testing::failing(host, [&](auto &...out) {
            (void)talmoro::async_connection::connect(io.get_executor(), host, 1, options, out...);
        }));
    }
}

// Options for a server that requires a password: the set-up goes out
// ahead of the commands queued while connecting; a refused step fails them
// with its text.
TEST(AsioOptions, TheSetupRunsBeforeTheQueuedCommands) {
    const MemoryServer server(0, talmoro::testing::MemoryServerAccess{"s3cret-password", {}});
    ASSERT_TRUE(server.ok()) << server.error();
    asio::io_context io;
    const talmoro::connect_options options = {.port = server.port(),
                                              .connect_timeout = 5s,
                                              .command_timeout = 5s,
                                              .password = "s3cret-password",
                                              .db = 6,
                                              .client_name = "asio-worker"};
    talmoro::async_connection conn = talmoro::async_connection::connect(io, options);
    Outcome set, name;
    conn.async_command("SET", "in-db-6", "six", record(set));
    conn.async_command("CLIENT", "GETNAME", record(name));
    io.run_for(loop_bound);
    EXPECT_FALSE(set.ec) << set.ec.message() << ": " << conn.error_message();
    EXPECT_EQ(set.text, "OK");
    EXPECT_EQ(name.text, "asio-worker");

    // Host and port in place of the options' endpoint, the password kept;
    // database 0 does not hold the key.
    io.restart();
    talmoro::connect_options elsewhere = options;
    elsewhere.port = closed_port();
    elsewhere.db = 0;
    talmoro::async_connection db0 =
        talmoro::async_connection::connect(io.get_executor(), "127.0.0.1", server.port(), elsewhere);
    Outcome missing;
    db0.async_command("GET", "in-db-6", record(missing));
    io.run_for(loop_bound);
    EXPECT_EQ(missing.calls, 1);
    EXPECT_FALSE(missing.ec) << missing.ec.message() << ": " << db0.error_message();
    EXPECT_EQ(missing.text, std::nullopt);

    io.restart();
    talmoro::connect_options wrong = options;
    wrong.password = "not-the-password";
    talmoro::async_connection refused = talmoro::async_connection::connect(io, wrong);
    Outcome ping;
    refused.async_command("PING", record(ping));
    io.run_for(loop_bound);
    EXPECT_EQ(ping.calls, 1);
    EXPECT_EQ(ping.ec, errc::other);
    EXPECT_EQ(refused.error_message(),
              "AUTH failed: WRONGPASS invalid username-password pair or user is disabled");
    EXPECT_FALSE(refused.is_open());
}

// Protocol 3 asked for in the options: HELLO 3 in the set-up, carrying the
// client name, ahead of the commands queued while connecting.
TEST(AsioOptions, Protocol3InTheSetup) {
    const MemoryServer server;
    ASSERT_TRUE(server.ok()) << server.error();
    asio::io_context io;
    talmoro::async_connection conn = talmoro::async_connection::connect(io, {.port = server.port(),
                                                                             .connect_timeout = 5s,
                                                                             .command_timeout = 5s,
                                                                             .client_name = "asio-three",
                                                                             .protocol = 3});
    Outcome name;
    std::optional<talmoro::reply_type> hash_type;
    conn.async_command("HSET", "h", "f", "v", [](std::error_code, talmoro::reply) {});
    conn.async_command("HGETALL", "h", [&](std::error_code ec, talmoro::reply r) {
        if (!ec) hash_type = r.type();
    });
    conn.async_command("CLIENT", "GETNAME", record(name));
    io.run_for(loop_bound);
    EXPECT_EQ(hash_type, talmoro::reply_type::map) << conn.error_message();
    EXPECT_EQ(name.text, "asio-three");
    EXPECT_EQ(conn.protocol(), 3);
}

TEST(AsioOptions, RefusedBeforeConnecting) {
    asio::io_context io;
    const talmoro::connect_options cases[] = {
        {.port = 1, .keepalive = -1s},
        {.port = 1, .password = std::string("a\0b", 3)},
    };
    for (const talmoro::connect_options &options : cases) {
        std::error_code ec;
        const talmoro::async_connection conn =
            talmoro::async_connection::connect(io.get_executor(), options, ec);
        EXPECT_EQ(ec, errc::invalid_argument);
        EXPECT_FALSE(conn);
        talmoro::testing::expect_forms_agree(talmoro::testing::failing("options", [&](auto &...out) {
            (void)talmoro::async_connection::connect(io.get_executor(), options, out...);
        }));
    }
}

#ifdef TALMORO_ASIO_EXAMPLE_PATH
ProgramRun run_example(const std::string &arguments) {
    return talmoro::testing::run_program(std::string(TALMORO_ASIO_EXAMPLE_PATH) + " " + arguments);
}

TEST(AsioExample, SetsAndReadsBackItsKey) {
    MemoryServer server;
    ASSERT_TRUE(server.ok()) << server.error();
    // The example is a process of its own and finds the server through the port on its command
    // line.
    const ProgramRun result = run_example("127.0.0.1 " + std::to_string(server.port()));
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.output, "greeting: hello from asio\n");
}

TEST(AsioExample, ReportsARefusedConnect) {
    const ProgramRun result = run_example("127.0.0.1 " + std::to_string(closed_port()));
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.output, "error: Connection refused\n");
}
#endif

}  // namespace
