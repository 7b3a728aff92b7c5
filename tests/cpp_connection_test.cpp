// The connection, pipelines and transactions of the C++ interface: against
// the test server for what a server does, against the scripted fake server
// for exact bytes, broken connections and transactions (which the
// in-memory server lacks).
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <vector>

#include <talmoro/talmoro.hpp>

#include "cpp_error_forms.h"
#include "cpp_test_helpers.h"
#include "fake_server.h"
#include "hanging_port.h"
#include "test_helpers.h"
#include "test_server.h"
#include "test_sockets.h"

using namespace std::chrono_literals;
using namespace std::string_literals;
using talmoro::errc;
using talmoro::testing::closed_port;
using talmoro::testing::expect_forms_agree;
using talmoro::testing::failing;
using talmoro::testing::FakeServer;
using talmoro::testing::request_bytes;
using talmoro::testing::Script;
using talmoro::testing::thrown;

namespace {

// Connects to a fake server or listener on the loopback address. It throws on failure, and both
// time-outs keep a script that goes wrong from hanging the test.
talmoro::connection connect_to(std::uint16_t port) {
    return talmoro::connection::connect("127.0.0.1", port, {.connect_timeout = 5s, .command_timeout = 5s});
}

// Holds one server and one connection per test. The connection is declared last and so closes
// before the server object goes.
class CppConnection : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping returns from SetUp, so the connection stays empty and the test body does not
        // run where no server is available.
        if (!server_.ok()) GTEST_SKIP() << server_.skip_reason();
        conn_ = talmoro::connection::connect(server_.host(), server_.port(), {.command_timeout = 10s});
    }

    talmoro::testing::TestServer server_;
    talmoro::connection conn_;
};

TEST_F(CppConnection, TypedArgumentsAndValuesRoundTrip) {
    const std::string key = server_.key("text");
    const std::string counter = server_.key("counter");
    const std::string list = server_.key("list");
    // The s suffix keeps all five bytes; a plain literal turned into a string would end at the
    // NUL.
    const std::string value = "a\0b\r\n"s;

    EXPECT_EQ(conn_.command<std::string>("SET", key, value), "OK");
    EXPECT_EQ(conn_.command<std::string>("GET", key), value);
    EXPECT_EQ(conn_.command<std::optional<std::string>>("GET", server_.key("missing")), std::nullopt);
    // The amount does not fit in 32 bits, so a narrowing on the way out or back would show. A
    // missing counter starts at 0, which makes the result the amount itself.
    EXPECT_EQ(conn_.command<long long>("INCRBY", counter, -9'000'000'000LL), -9'000'000'000LL);

    // Neither 0.1 nor a third is exact in binary, so the comparison below holds only if the text
    // sent has enough digits to read back as the same double.
    const std::vector<double> numbers{0.1, -0.0, 1e300, 1.0 / 3};
    // A vector spreads into one argument per element: four numbers and the 7 make a list of five.
    EXPECT_EQ(conn_.command<int>("RPUSH", list, numbers, 7), 5);
    EXPECT_EQ(conn_.command<std::vector<double>>("LRANGE", list, 0, -1),
              (std::vector<double>{0.1, -0.0, 1e300, 1.0 / 3, 7}));
    // The vector of keys becomes three arguments, and the count of 3 also confirms that each key
    // existed. It cleans up as well.
    EXPECT_EQ(conn_.command<int>("DEL", std::vector<std::string>{key, counter, list}), 3);
}

TEST_F(CppConnection, FormatsSendTheirValues) {
    const std::string key = server_.key("formatted");
    const std::string bytes = "x\0y"s;
    EXPECT_EQ(conn_.format<std::string>("SET %s %b", key.c_str(), bytes.data(), bytes.size()), "OK");
    EXPECT_EQ(conn_.format("GET %s", key.c_str()).str(), bytes);
    // Text next to a conversion stays in the same argument, so this addresses one key ending in
    // ":n". It starts at 0, goes to 5, and the next line adds 2 for 7.
    EXPECT_EQ(conn_.format<long long>("INCRBY %s:n %lld", key.c_str(), 5LL), 5);
    EXPECT_EQ(conn_.format<long long>("INCRBY %s:n %ld", key.c_str(), 2L), 7);
    // The suffixed key is not one that the server helper handed out, so the test removes it
    // itself.
    conn_.command("DEL", key + ":n");
}

// What the C formatter would refuse only once it sees the values (and an
// empty command, which the server would never answer) is refused here,
// before the context, whose error would be final: both forms give
// errc::invalid_argument and the connection goes on.
TEST_F(CppConnection, RefusedFormatsAndEmptyCommandsLeaveTheConnectionUsable) {
    const char *null_text = nullptr;
    const char *null_bytes = nullptr;
    const std::vector<std::string> no_words;
    struct Case {
        const char *name;
        const char *message;
        std::function<void(std::error_code *)> send;  // null: the throwing form
    };
    const Case cases[] = {
        {"null %s", "value 1 of the format (%s) is a null C string",
         [&](std::error_code *ec) {
             if (ec == nullptr)
                 (void)conn_.format("SET %s %s", "k", null_text);
             else
                 (void)conn_.format("SET %s %s", "k", null_text, *ec);
         }},
        {"%b of a null pointer with a length", "value 0 of the format (%b) is a null pointer with a length",
         [&](std::error_code *ec) {
             if (ec == nullptr)
                 (void)conn_.format("SET %b v", null_bytes, std::size_t{3});
             else
                 (void)conn_.format("SET %b v", null_bytes, std::size_t{3}, *ec);
         }},
        {"empty format", "a command needs at least one argument",
         [&](std::error_code *ec) {
             if (ec == nullptr)
                 (void)conn_.format("");
             else
                 (void)conn_.format("", *ec);
         }},
        {"format of spaces", "a command needs at least one argument",
         [&](std::error_code *ec) {
             if (ec == nullptr)
                 (void)conn_.format<std::string>("   ");
             else
                 (void)conn_.format<std::string>("   ", *ec);
         }},
        {"command of no arguments", "a command needs at least one argument",
         [&](std::error_code *ec) {
             if (ec == nullptr)
                 (void)conn_.command(no_words);
             else
                 (void)conn_.command(no_words, *ec);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string what = thrown([&] { c.send(nullptr); }, errc::invalid_argument);
        EXPECT_NE(what.find(c.message), std::string::npos) << what;
        std::error_code ec;
        c.send(&ec);
        EXPECT_EQ(ec, errc::invalid_argument);
        EXPECT_FALSE(conn_.error()) << conn_.error_message();
        EXPECT_EQ(conn_.command<std::string>("PING"), "PONG");
    }
    // A null pointer of no bytes is a value, an empty one.
    const std::string key = server_.key("no-bytes");
    EXPECT_EQ(conn_.format<std::string>("SET %s %b", key.c_str(), null_bytes, std::size_t{0}), "OK");
    EXPECT_EQ(conn_.command<std::string>("GET", key), "");
}

TEST_F(CppConnection, ServerErrorsAreRepliesUnlessAValueIsAsked) {
    const talmoro::reply reply = conn_.command("NO-SUCH-COMMAND");
    EXPECT_TRUE(reply.is_error());
    const std::string what =
        thrown([&] { (void)conn_.command<std::string>("NO-SUCH-COMMAND"); }, errc::server_error);
    // Finding the text at position 0 is a prefix test: the exception's message begins with the
    // server's error and may go on after it.
    EXPECT_EQ(what.rfind(std::string(reply.str()), 0), 0U) << what;
    try {
        (void)conn_.command<long long>("NO-SUCH-COMMAND");
    } catch (const talmoro::server_error &e) {
        EXPECT_EQ(e.text(), reply.str());
    }
    std::error_code ec;
    // The error_code form returns 0 in place of a value, so callers must look at ec to tell it
    // from a real 0.
    EXPECT_EQ(conn_.command<long long>("NO-SUCH-COMMAND", ec), 0);
    EXPECT_EQ(ec, errc::server_error);
    // The connection goes on.
    EXPECT_EQ(conn_.command<std::string>("PING", ec), "PONG");
    // The successful PING cleared the code that the failed call had left in ec.
    EXPECT_FALSE(ec);
}

// Each non-throwing form of a connection and its pipelines reports what the
// throwing form's exception says; none of these failures ends the
// connection.
TEST_F(CppConnection, ErrorFormsReportWhatTheExceptionSays) {
    const std::string text = server_.key("text");
    conn_.command("SET", text, "not a number");
    const char *null_text = nullptr;
    talmoro::connection none;
    const talmoro::testing::failing_call cases[] = {
        failing("value of the wrong type",
                [&](auto &...out) { (void)conn_.command<long long>("GET", text, out...); }),
        failing("server error",
                [&](auto &...out) { (void)conn_.command<long long>("NO-SUCH-COMMAND", out...); }),
        failing("format of a null C string",
                [&](auto &...out) { (void)conn_.format("GET %s", null_text, out...); }),
        failing("format's value of the wrong type",
                [&](auto &...out) { (void)conn_.format<int>("GET %s", text.c_str(), out...); }),
        failing("no connection", [&](auto &...out) { (void)none.command("PING", out...); }),
        failing("a pipeline's commands pending",
                [&](auto &...out) {
                    talmoro::pipeline p(conn_);
                    p.add("PING");
                    (void)conn_.command("PING", out...);
                }),
        failing("another pipeline's commands pending",
                [&](auto &...out) {
                    talmoro::pipeline first(conn_);
                    first.add("PING");
                    talmoro::pipeline second(conn_);
                    second.add("PING", out...);
                }),
        failing("pipeline add of a null C string",
                [&](auto &...out) {
                    talmoro::pipeline p(conn_);
                    p.add("GET", null_text, out...);
                }),
        failing("pipeline format of no argument",
                [&](auto &...out) {
                    talmoro::pipeline p(conn_);
                    p.format(" ", out...);
                }),
        failing("pipeline types for another count",
                [&](auto &...out) {
                    talmoro::pipeline p(conn_);
                    p.add("PING");
                    (void)p.execute<std::string, std::string>(out...);
                }),
        failing("pipeline value of the wrong type",
                [&](auto &...out) {
                    talmoro::pipeline p(conn_);
                    p.add("PING");
                    p.add("GET", text);
                    (void)p.execute<std::string, long long>(out...);
                }),
        failing("pipeline server error",
                [&](auto &...out) {
                    talmoro::pipeline p(conn_);
                    p.add("NO-SUCH-COMMAND");
                    (void)p.execute<std::string>(out...);
                }),
    };
    for (const auto &c : cases) expect_forms_agree(c);
    EXPECT_FALSE(conn_.error()) << conn_.error_message();

    // The texts themselves, as a caller reads them.
    talmoro::error_info info;
    EXPECT_EQ(conn_.command<long long>("GET", text, info), 0);
    EXPECT_EQ(info.code, errc::wrong_type);
    EXPECT_EQ(info.message, "expected an integer reply, got a string reply");
    const talmoro::reply refusal = conn_.command("NO-SUCH-COMMAND");
    EXPECT_EQ(conn_.command<long long>("NO-SUCH-COMMAND", info), 0);
    EXPECT_EQ(info.code, errc::server_error);
    EXPECT_EQ(info.server_text, refusal.str());
    EXPECT_EQ(info.message, refusal.str());
    EXPECT_EQ(conn_.command<std::string>("PING", info), "PONG");
    EXPECT_FALSE(info);
    EXPECT_EQ(info.message, "");
    EXPECT_EQ(info.server_text, "");
    conn_.command("DEL", text);
}

TEST_F(CppConnection, PipelinesGiveTheRepliesInOrder) {
    const std::string key = server_.key("piped");
    talmoro::pipeline p(conn_);
    p.add("SET", key, 41);
    p.add("INCR", key);
    p.format("GET %s", key.c_str());
    // A key that was never set puts a nil into the pipeline, which must take its place among the
    // replies like any other.
    p.add("GET", server_.key("absent"));
    EXPECT_EQ(p.size(), 4U);
    const std::vector<talmoro::reply> replies = p.execute();
    ASSERT_EQ(replies.size(), 4U);
    EXPECT_EQ(replies[0].str(), "OK");
    EXPECT_EQ(replies[1].integer(), 42);
    EXPECT_EQ(replies[2].str(), "42");
    EXPECT_TRUE(replies[3].is_nil());
    // Executing empties the pipeline, which can then be filled again.
    EXPECT_EQ(p.size(), 0U);

    p.add("INCR", key);
    p.add("GET", key);
    p.add("GET", server_.key("absent"));
    // One type per queued command, in the order of the adds. The count goes on from the 42 above,
    // and the optional is what lets the last command be nil.
    const auto [count, text, absent] = p.execute<long long, std::string, std::optional<std::string>>();
    EXPECT_EQ(count, 43);
    EXPECT_EQ(text, "43");
    EXPECT_EQ(absent, std::nullopt);
    // Executing with nothing queued gives no replies and no error.
    EXPECT_TRUE(p.execute().empty());
}

// A refused format queues nothing and keeps what was queued before it.
TEST_F(CppConnection, PipelineFormatRefusalsKeepTheEarlierCommands) {
    const std::string key = server_.key("kept");
    const char *null_text = nullptr;
    talmoro::pipeline p(conn_);
    p.add("SET", key, "first");
    const std::string what = thrown([&] { p.format("GET %s", null_text); }, errc::invalid_argument);
    EXPECT_NE(what.find("value 0 of the format (%s) is a null C string"), std::string::npos) << what;
    std::error_code ec;
    p.format("GET %s", null_text, ec);
    EXPECT_EQ(ec, errc::invalid_argument);
    thrown([&] { p.format(" "); }, errc::invalid_argument);
    p.format("", ec);
    EXPECT_EQ(ec, errc::invalid_argument);
    EXPECT_EQ(p.size(), 1U);
    p.format("GET %s", key.c_str());
    const auto [stored, value] = p.execute<std::string, std::string>();
    EXPECT_EQ(stored, "OK");
    EXPECT_EQ(value, "first");
    EXPECT_FALSE(conn_.error()) << conn_.error_message();

    // Refused as the first add, it leaves the connection to other commands.
    thrown([&] { p.format("GET %s", null_text); }, errc::invalid_argument);
    EXPECT_EQ(p.size(), 0U);
    EXPECT_EQ(conn_.command<std::string>("PING"), "PONG");
}

TEST_F(CppConnection, PipelinesHandRepliesOverOneByOne) {
    const std::string key = server_.key("each");
    talmoro::pipeline p(conn_);
    // RPUSH answers with the new length of the list, so the replies number themselves 1, 2, 3.
    for (int i = 1; i <= 3; ++i) p.add("RPUSH", key, i);
    std::vector<long long> lengths;
    std::vector<talmoro::reply> kept;
    // The consumer takes each reply by value and so owns it: it may move one out and keep it, as
    // it does with the second, while the others are freed when it returns.
    p.execute_each([&](talmoro::reply reply) {
        lengths.push_back(reply.integer());
        if (lengths.size() == 2) kept.push_back(std::move(reply));
    });
    EXPECT_EQ(lengths, (std::vector<long long>{1, 2, 3}));
    ASSERT_EQ(kept.size(), 1U);
    EXPECT_EQ(kept[0].integer(), 2);

    // A consumer that throws leaves the connection in step with the server.
    for (int i = 0; i < 3; ++i) p.add("LLEN", key);
    int consumed = 0;
    // The consumer throws on the first of three replies and is not called again. The other two
    // still have to be read off the connection, or the PING below would receive an LLEN answer.
    EXPECT_THROW(p.execute_each([&](const talmoro::reply &) {
        ++consumed;
        throw std::runtime_error("enough");
    }),
                 std::runtime_error);
    EXPECT_EQ(consumed, 1);
    EXPECT_EQ(p.size(), 0U);
    EXPECT_EQ(conn_.command<std::string>("PING"), "PONG");
    conn_.command("DEL", key);
}

TEST_F(CppConnection, OnePipelineAtATimeOwnsTheConnection) {
    const std::string key = server_.key("owned");
    {
        talmoro::pipeline first(conn_);
        first.add("SET", key, "dropped");
        // While commands are queued, a direct command is refused, since its reply could not be
        // told apart from theirs.
        thrown([&] { (void)conn_.command("PING"); }, errc::pipeline_pending);
        // Creating a second pipeline is allowed; the connection is claimed by adding, not by
        // construction.
        talmoro::pipeline second(conn_);
        thrown([&] { second.add("PING"); }, errc::pipeline_pending);
        std::error_code ec;
        (void)first.execute<std::string, std::string>(ec);
        EXPECT_EQ(ec, errc::invalid_argument);  // two types for one command, nothing sent
        // The refused execute left the command queued, so the pipeline's destructor is what has to
        // take it back.
        EXPECT_EQ(first.size(), 1U);
    }
    // The pipeline went unexecuted: its command was taken back unsent.
    EXPECT_EQ(conn_.command<std::optional<std::string>>("GET", key), std::nullopt);

    talmoro::pipeline third(conn_);
    third.add("SET", key, "kept");
    // Discarding takes the SET back but leaves the pipeline usable. Had it stayed queued, execute
    // would see two commands for one type, and the GET at the end would find "kept".
    third.discard();
    third.add("PING");
    EXPECT_EQ(std::get<0>(third.execute<std::string>()), "PONG");
    EXPECT_EQ(conn_.command<std::optional<std::string>>("GET", key), std::nullopt);
}

// The connection that a failed non-throwing connect returns holds the
// failed context: it says why, and its commands fail with that error.
TEST(CppConnect, FailuresComeWithTheContextsMessage) {
    const std::uint16_t port = closed_port();
    const std::string what = thrown([&] { (void)talmoro::connection::connect("127.0.0.1", port); }, errc::io);
    EXPECT_NE(what.find("Connection refused"), std::string::npos) << what;

    std::error_code ec;
    talmoro::connection conn = talmoro::connection::connect("127.0.0.1", port, {.connect_timeout = 1s}, ec);
    EXPECT_EQ(ec, errc::io);
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn.error(), errc::io);
    EXPECT_EQ(talmoro::system_error(errc::io, std::string(conn.error_message())).what(), what);
    talmoro::error_info info;
    EXPECT_EQ(conn.command("PING", info).native_handle(), nullptr);
    EXPECT_EQ(info.code, errc::io);
    EXPECT_EQ(info.message, conn.error_message());

    // Refused before connecting, there is no context to keep.
    for (const auto &[host, options] :
         {std::pair{"127.0.0.1"s, talmoro::connect_options{.command_timeout = -1ms}},
          std::pair{"127.0.0.1\0x"s, talmoro::connect_options{}}}) {
        talmoro::connection none = talmoro::connection::connect(host, port, options, ec);
        EXPECT_EQ(ec, errc::invalid_argument);
        EXPECT_FALSE(none);
        EXPECT_EQ(none.native_handle(), nullptr);
        EXPECT_EQ(none.command("PING", ec).native_handle(), nullptr);
        EXPECT_EQ(ec, errc::invalid_argument);
    }

    const talmoro::testing::failing_call connects[] = {
        failing("refused",
                [&](auto &...out) {
                    (void)talmoro::connection::connect("127.0.0.1", port, {.connect_timeout = 1s}, out...);
                }),
        failing("negative time-out",
                [&](auto &...out) {
                    (void)talmoro::connection::connect("127.0.0.1", port, {.connect_timeout = -1us}, out...);
                }),
        failing("zero byte in the host",
                [&](auto &...out) { (void)talmoro::connection::connect("127.0.0.1\0x"s, port, {}, out...); }),
    };
    for (const auto &c : connects) expect_forms_agree(c);
}

using talmoro::testing::HangingPort;

TEST(CppConnect, ARefusalAndATimeOutAreToldApartAfterTheConnect) {
    HangingPort hanging;
    if (!hanging.hangs()) GTEST_SKIP() << "this kernel accepted every connection to a full accept queue";
    const talmoro::connect_options short_wait = {.connect_timeout = 200ms};
    const std::string timed_out_what = thrown(
        [&] { (void)talmoro::connection::connect("127.0.0.1", hanging.port(), short_wait); }, errc::io);

    std::error_code ec;
    const talmoro::connection timed_out =
        talmoro::connection::connect("127.0.0.1", hanging.port(), short_wait, ec);
    EXPECT_EQ(ec, errc::io);
    EXPECT_EQ(timed_out.error(), errc::io);
    EXPECT_EQ(talmoro::system_error(errc::io, std::string(timed_out.error_message())).what(), timed_out_what);
    // 10060: the Windows Sockets code of a time-out, whose text the context records.
    EXPECT_EQ(timed_out.error_message(), talmoro::testing::system_text(10060));

    const talmoro::connection refused =
        talmoro::connection::connect("127.0.0.1", closed_port(), short_wait, ec);
    EXPECT_EQ(ec, errc::io);
    EXPECT_NE(refused.error_message().find("Connection refused"), std::string_view::npos)
        << refused.error_message();
    EXPECT_NE(refused.error_message(), timed_out.error_message());

    expect_forms_agree(failing("timed out", [&](auto &...out) {
        (void)talmoro::connection::connect("127.0.0.1", hanging.port(), short_wait, out...);
    }));
}

TEST(CppConnect, TheCommandTimeOutBoundsAnAnswerThatNeverComes) {
    // The script takes the PING and then keeps the connection open without answering, so only the
    // 100 ms command time-out can end the wait.
    FakeServer server({Script().expect(request_bytes({"PING"})).stay_silent()});
    ASSERT_TRUE(server.ok()) << server.error();
    talmoro::connection conn = talmoro::connection::connect(
        "127.0.0.1", server.port(), {.connect_timeout = 5s, .command_timeout = 100ms});
    thrown([&] { (void)conn.command("PING"); }, errc::io);
    // The time-out stays recorded on the connection, not only in the exception.
    EXPECT_EQ(conn.error(), errc::io);
    EXPECT_FALSE(conn.error_message().empty());
}

// A loopback listener whose accepted sockets show when a client closes.
class Listener {
public:
    using socket_handle = talmoro::testing::socket_handle;

    Listener() {
        std::string error;
        socket_ = talmoro::testing::SocketHandle{talmoro::testing::listen_loopback(0, 4, error)};
        if (!socket_.valid()) throw std::runtime_error("no loopback listener: " + error);
        port_ = talmoro::testing::local_port(socket_.get());
    }

    std::uint16_t port() const { return port_; }
    // The server side of the connection made last (already queued).
    socket_handle accept() {
        return peers_.emplace_back(talmoro::testing::accept_within(socket_.get(), 1000)).get();
    }
    // Whether the client of a peer closed, within a second.
    static bool closed(socket_handle peer) {
        char byte = 0;
        return talmoro::testing::wait_socket(peer, talmoro::testing::poll_in, 1000) &&
               talmoro::testing::receive_bytes(peer, &byte, 1) == 0;
    }

private:
    talmoro::testing::SocketHandle socket_;
    std::uint16_t port_ = 0;
    std::vector<talmoro::testing::SocketHandle> peers_;
};

TEST(CppConnect, MovesPassTheContextAndCloseTheOldOne) {
    Listener listener;
    talmoro::connection first = connect_to(listener.port());
    const Listener::socket_handle first_peer = listener.accept();
    tovraContext *context = first.native_handle();
    const int fd = first.fd();
    EXPECT_GT(fd, 0);
    talmoro::connection second(std::move(first));
    EXPECT_FALSE(first);  // NOLINT(bugprone-use-after-move): moved-from is empty by contract
    EXPECT_EQ(first.fd(), 0);
    EXPECT_EQ(second.native_handle(), context);
    EXPECT_EQ(second.fd(), fd);

    talmoro::connection third = connect_to(listener.port());
    const Listener::socket_handle third_peer = listener.accept();
    third = std::move(second);  // third's own connection closes here, the moved one stays
    EXPECT_TRUE(Listener::closed(third_peer));
    EXPECT_EQ(third.fd(), fd);
    { const talmoro::connection last = std::move(third); }
    EXPECT_TRUE(Listener::closed(first_peer));
}

TEST(CppConnect, CommandsSendExactlyTheirArguments) {
    // Each pair becomes two arguments, its first member and then its second, so this sends a, 1,
    // b, -2.
    const std::vector<std::pair<std::string, int>> scores{{"a", 1}, {"b", -2}};
    // Comparing whole requests fixes the number, order and length of the arguments, including the
    // NUL in the two-byte key.
    FakeServer server({Script()
                           .expect(request_bytes({"ZADD", "z\0"s, "a", "1", "b", "-2", "2.5", "x"}))
                           .send(":3\r\n")
                           .expect(request_bytes({"SET", "k", "v 1"}))
                           .send("+OK\r\n")});
    ASSERT_TRUE(server.ok()) << server.error();
    talmoro::connection conn = connect_to(server.port());
    EXPECT_EQ(conn.command<int>("ZADD", "z\0"s, scores, 2.5, "x"), 3);
    // The space comes from a value, not from the format, so "v 1" stays a single argument.
    EXPECT_EQ(conn.format<std::string>("SET %s %s", "k", "v 1"), "OK");
    // Confirms that the server got through its whole script, which the replies alone would not
    // show.
    EXPECT_TRUE(server.finished()) << server.report();
}

// The replies of three pipelined commands, two of which come before the
// server closes.
Script closes_after_two_replies() {
    // All three requests are expected as one run of bytes before any answer, so commands 0 and 1
    // get a reply and command 2 meets the end of the stream.
    return Script()
        .expect(request_bytes({"SET", "a", "1"}) + request_bytes({"GET", "a"}) + request_bytes({"GET", "b"}))
        .send("+OK\r\n$1\r\n1\r\n")
        .close();
}

TEST(CppPipeline, AFailureInTheMiddleNamesTheCommandAndKeepsNoReply) {
    // One script per connection: the loop connects twice, once for each error form.
    FakeServer server({closes_after_two_replies(), closes_after_two_replies()});
    ASSERT_TRUE(server.ok()) << server.error();
    for (const bool with_error_code : {false, true}) {
        talmoro::connection conn = connect_to(server.port());
        talmoro::pipeline p(conn);
        p.add("SET", "a", 1);
        p.add("GET", "a");
        p.add("GET", "b");
        if (with_error_code) {
            std::error_code ec;
            // Two replies had arrived, but this form returns all or nothing, so the result is
            // empty.
            EXPECT_TRUE(p.execute(ec).empty());
            EXPECT_EQ(ec, errc::eof);
        } else {
            const std::string what = thrown([&] { (void)p.execute(); }, errc::eof);
            // Commands are counted from 0 in the message, so "command 2 of 3" is the last one.
            EXPECT_NE(what.find("command 2 of 3: "), std::string::npos) << what;
        }
        // A failed execute also empties the pipeline, so its commands are not sent again by a
        // later one.
        EXPECT_EQ(p.size(), 0U);
        EXPECT_EQ(conn.error(), errc::eof);
    }
    EXPECT_TRUE(server.finished()) << server.report();
}

TEST(CppPipeline, RepliesHandedOverBeforeAFailureStayTheCallers) {
    FakeServer server({closes_after_two_replies()});
    ASSERT_TRUE(server.ok()) << server.error();
    talmoro::connection conn = connect_to(server.port());
    talmoro::pipeline p(conn);
    p.add("SET", "a", 1);
    p.add("GET", "a");
    p.add("GET", "b");
    std::vector<talmoro::reply> replies;
    // Handing replies over one by one gives the consumer the first two before the failure is
    // thrown, while execute would have dropped them.
    const std::string what =
        thrown([&] { p.execute_each([&](talmoro::reply reply) { replies.push_back(std::move(reply)); }); },
               errc::eof);
    EXPECT_NE(what.find("command 2 of 3: "), std::string::npos) << what;
    ASSERT_EQ(replies.size(), 2U);
    EXPECT_EQ(replies[1].str(), "1");
    EXPECT_TRUE(server.finished()) << server.report();
}

TEST(CppPipeline, TypedExecutionNamesTheCommandOfAServerError) {
    // Both requests are answered, so the connection itself is sound and the failure lies only in
    // the second reply.
    FakeServer server({Script()
                           .expect(request_bytes({"GET", "a"}) + request_bytes({"INCR", "a"}))
                           .send("$1\r\nx\r\n-ERR not an integer\r\n")});
    ASSERT_TRUE(server.ok()) << server.error();
    talmoro::connection conn = connect_to(server.port());
    talmoro::pipeline p(conn);
    p.add("GET", "a");
    p.add("INCR", "a");
    try {
        (void)p.execute<std::string, long long>();
        ADD_FAILURE() << "no exception";
    } catch (const talmoro::server_error &e) {
        EXPECT_EQ(e.text(), "ERR not an integer");
        // The message names the command, counted from 0, while text() above holds the server's
        // words alone.
        EXPECT_EQ(std::string(e.what()).rfind("command 1: ERR not an integer", 0), 0U) << e.what();
    }
    EXPECT_TRUE(server.finished()) << server.report();
}

// Builds the bytes of a whole transaction: MULTI, the commands, then EXEC. A command is its
// argument count followed by each argument with its length, so INCR n becomes *2, $4, INCR, $1, n,
// each ended by CR LF.
std::string transaction_bytes(std::initializer_list<std::vector<std::string>> commands) {
    std::string bytes = request_bytes({"MULTI"});
    for (const std::vector<std::string> &command : commands) {
        bytes.append("*").append(std::to_string(command.size())).append("\r\n");
        for (const std::string &arg : command)
            bytes.append("$").append(std::to_string(arg.size())).append("\r\n").append(arg).append("\r\n");
    }
    return bytes + request_bytes({"EXEC"});
}

TEST(CppTransaction, GivesTheResultOfExec) {
    // The server answers MULTI with OK, each command with QUEUED, and EXEC with an array of the
    // real results. Only that array reaches the caller.
    FakeServer server({Script()
                           .expect(transaction_bytes({{"SET", "k", "v"}, {"INCRBY", "n", "-5"}}))
                           .send("+OK\r\n+QUEUED\r\n+QUEUED\r\n*2\r\n+OK\r\n:-5\r\n")
                           .expect(transaction_bytes({{"INCR", "n"}}))
                           .send("+OK\r\n+QUEUED\r\n*1\r\n:-4\r\n")});
    ASSERT_TRUE(server.ok()) << server.error();
    talmoro::connection conn = connect_to(server.port());
    // The body only queues commands on the pipeline it is given; MULTI and EXEC are put around
    // them by the transaction, as the expected bytes show.
    const talmoro::reply result = conn.transaction([](talmoro::pipeline &t) {
        t.add("SET", "k", "v");
        t.add("INCRBY", "n", -5);
    });
    // Each element of the array is converted to its own type, so a status and an integer can sit
    // in one tuple.
    EXPECT_EQ((result.as<std::tuple<std::string, long long>>()),
              (std::tuple<std::string, long long>{"OK", -5}));
    const auto typed = conn.transaction<std::optional<std::vector<long long>>>(
        [](talmoro::pipeline &t) { t.add("INCR", "n"); });
    EXPECT_EQ(typed, (std::vector<long long>{-4}));
    EXPECT_TRUE(server.finished()) << server.report();
}

TEST(CppTransaction, AnAbortByWatchIsNil) {
    // The array length of -1 is the nil with which EXEC reports that a watched key changed.
    FakeServer server({Script()
                           .expect(request_bytes({"WATCH", "k"}))
                           .send("+OK\r\n")
                           .expect(transaction_bytes({{"SET", "k", "v"}}))
                           .send("+OK\r\n+QUEUED\r\n*-1\r\n")});
    ASSERT_TRUE(server.ok()) << server.error();
    talmoro::connection conn = connect_to(server.port());
    EXPECT_EQ(conn.command<std::string>("WATCH", "k"), "OK");
    std::error_code ec;
    // The optional lets the caller tell an abort from a result: the abort comes back as nullopt
    // and leaves ec clear.
    const auto result = conn.transaction<std::optional<std::vector<std::string>>>(
        [](talmoro::pipeline &t) { t.add("SET", "k", "v"); }, ec);
    EXPECT_FALSE(ec);
    EXPECT_EQ(result, std::nullopt);
    EXPECT_TRUE(server.finished()) << server.report();
}

// Failures that end the connection, each form on a connection of its own,
// and a transaction the server refused.
TEST(CppErrorForms, BrokenPipelinesAndRefusedTransactionsReportWhatTheExceptionSays) {
    const Script aborted_transaction = Script()
                                           .expect(transaction_bytes({{"INCR", "n"}}))
                                           .send("+OK\r\n-ERR wrong\r\n-EXECABORT Transaction discarded\r\n");
    std::vector<Script> scripts;
    for (int i = 0; i < 9; ++i) scripts.push_back(closes_after_two_replies());
    for (int i = 0; i < 3; ++i) scripts.push_back(aborted_transaction);
    FakeServer server(scripts);
    ASSERT_TRUE(server.ok()) << server.error();
    const auto queue_three = [](talmoro::pipeline &p) {
        p.add("SET", "a", 1);
        p.add("GET", "a");
        p.add("GET", "b");
    };
    const talmoro::testing::failing_call cases[] = {
        failing("execute",
                [&](auto &...out) {
                    talmoro::connection conn = connect_to(server.port());
                    talmoro::pipeline p(conn);
                    queue_three(p);
                    (void)p.execute(out...);
                }),
        failing("execute_each",
                [&](auto &...out) {
                    talmoro::connection conn = connect_to(server.port());
                    talmoro::pipeline p(conn);
                    queue_three(p);
                    p.execute_each([](const talmoro::reply &) {}, out...);
                }),
        failing("typed execute",
                [&](auto &...out) {
                    talmoro::connection conn = connect_to(server.port());
                    talmoro::pipeline p(conn);
                    queue_three(p);
                    (void)p.execute<std::string, std::string, std::string>(out...);
                }),
        failing("refused transaction",
                [&](auto &...out) {
                    talmoro::connection conn = connect_to(server.port());
                    (void)conn.transaction<long long>([](talmoro::pipeline &t) { t.add("INCR", "n"); },
                                                      out...);
                }),
    };
    for (const auto &c : cases) expect_forms_agree(c);
    EXPECT_TRUE(server.finished()) << server.report();
}

TEST(CppTransaction, ABodyThatThrowsSendsNothing) {
    // The script accepts PING as the first bytes on the connection, so any part of the abandoned
    // transaction sent earlier would fail it.
    FakeServer server({Script().expect(request_bytes({"PING"})).send("+PONG\r\n")});
    ASSERT_TRUE(server.ok()) << server.error();
    talmoro::connection conn = connect_to(server.port());
    // The body's own exception reaches the caller unchanged, after a command was already queued.
    EXPECT_THROW(conn.transaction([](talmoro::pipeline &t) {
        t.add("SET", "k", "v");
        throw std::runtime_error("changed my mind");
    }),
                 std::runtime_error);
    // The connection is free again after the throw; a pipeline left pending would refuse this
    // command.
    EXPECT_EQ(conn.command<std::string>("PING"), "PONG");
    EXPECT_TRUE(server.finished()) << server.report();
}

}  // namespace
