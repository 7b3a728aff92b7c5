// Asynchronous contexts on every loop built: delivery order, every way a
// connection fails, callbacks that re-enter their context, and
// publish/subscribe between two clients of the in-memory server.
#include <talmoro/async.h>
#include <talmoro/transport.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "alloc_failure.h"
#include "async_loops.h"
#include "fake_server.h"
#include "memory_server.h"
#include "test_helpers.h"

namespace {

using namespace std::chrono_literals;
namespace sockets = talmoro::testing;
using talmoro::testing::closed_port;
using talmoro::testing::FakeServer;
using talmoro::testing::Loop;
using talmoro::testing::MemoryServer;
using talmoro::testing::reply_text;
using talmoro::testing::request_bytes;
using talmoro::testing::Script;
using talmoro::testing::SocketHandle;
using talmoro::testing::system_text;

// Checks callback-driven contexts by recording what their callbacks report. open_on creates a
// context, points its data at the test's Session, sets the callbacks and time-outs and attaches it
// to the loop. Commands are queued with record and a numeric tag, loop->run drives the exchange,
// and the recorded deliveries are then compared with the expected ones. Hooks in the Session let a
// test queue, disconnect or free from inside a callback. A Session must outlive its context,
// because freeing the context can still deliver null replies to it.
constexpr int not_called = 99;
// The fallback limit that open_on sets. Tests about time-outs replace it with a shorter one after
// opening.
constexpr timeval five_seconds{5, 0};

// What one reply callback saw.
struct Delivery {
    // The number passed as the command's private data, which tells whose callback this was.
    std::intptr_t tag;
    // True when the callback got no reply. The fields below are then zero or empty.
    bool null;
    int type;
    long long integer;
    std::string text;
};

// Everything a context's callbacks saw; its error is copied at the end,
// since the context is gone afterwards.
struct Session {
    std::vector<Delivery> deliveries;
    // not_called marks a callback that has not run. The tests rely on it differing from both
    // TOVRA_OK and TOVRA_ERR.
    int connect_status = not_called;
    int disconnect_status = not_called;
    // Counted because a second disconnect callback would overwrite the status without a trace.
    int disconnects = 0;
    int err = 0;
    std::string errmsg;

    // What the callbacks of a test do besides recording.
    void (*on_reply)(tovraAsyncContext *, Session &, std::intptr_t) = nullptr;
    void (*on_connect)(tovraAsyncContext *, Session &) = nullptr;
    void (*on_disconnect)(tovraAsyncContext *, Session &) = nullptr;
};

// Relies on data being set before the first callback can run, which the set-up does right after
// creating the context.
Session &session_of(tovraAsyncContext *ac) { return *static_cast<Session *>(ac->data); }

// What a session's callbacks saw, in order: each one's tag and text ("null"
// for a call without a reply).
using Tagged = std::vector<std::pair<std::intptr_t, std::string>>;
Tagged tagged_deliveries(const Session &s) {
    Tagged seen;
    for (const Delivery &d : s.deliveries) seen.emplace_back(d.tag, d.null ? "null" : d.text);
    return seen;
}

void record(tovraAsyncContext *ac, void *reply, void *privdata) {
    Session &s = session_of(ac);
    const auto tag = reinterpret_cast<std::intptr_t>(privdata);
    const auto *r = static_cast<const tovraReply *>(reply);
    s.deliveries.push_back(r == nullptr ? Delivery{tag, true, 0, 0, ""}
                                        : Delivery{tag, false, r->type, r->integer, reply_text(r)});
    if (s.on_reply != nullptr) s.on_reply(ac, s, tag);
}

void connected(tovraAsyncContext *ac, int status) {
    Session &s = session_of(ac);
    // Stored before the hook runs, so the status is kept even when the hook frees the context.
    s.connect_status = status;
    if (s.on_connect != nullptr) s.on_connect(ac, s);
}

void disconnected(tovraAsyncContext *ac, int status) {
    Session &s = session_of(ac);
    s.disconnect_status = status;
    ++s.disconnects;
    // The context still exists inside this callback, so its error is copied now, ahead of a hook
    // that may free it.
    s.err = ac->c->err;
    s.errmsg = ac->c->errmsg;
    if (s.on_disconnect != nullptr) s.on_disconnect(ac, s);
}

// Carries a small number in a pointer, and record casts it back. The pointer is never
// dereferenced, and tag(0) is simply null.
void *tag(std::intptr_t value) { return reinterpret_cast<void *>(value); }

tovraAsyncContext *open_on(Loop &loop, Session &s, int port) {
    return talmoro::testing::open_bounded(loop, port, &s, connected, disconnected);
}

class AsyncLoops : public ::testing::TestWithParam<std::string> {
protected:
    std::unique_ptr<Loop> loop = talmoro::testing::make_loop(GetParam());
};

INSTANTIATE_TEST_SUITE_P(Loops, AsyncLoops, ::testing::ValuesIn(talmoro::testing::loop_names()),
                         [](const auto &param_info) { return param_info.param; });

TEST_P(AsyncLoops, PipelinedRepliesComeInRequestOrderExactlyOnce) {
    MemoryServer server;
    ASSERT_TRUE(server.ok()) << server.error();
    Session s;
    tovraAsyncContext *ac = open_on(*loop, s, server.port());
    ASSERT_NE(ac, nullptr);
    // Queued before the connect is made, and far more than one read holds.
    constexpr int count = 2000;
    // The value goes in with %b, which takes a pointer and a size. The SET commands add bulk to
    // the requests and make two kinds of reply alternate.
    const std::string value(100, 'v');
    for (int i = 0; i < count; ++i) {
        if (i % 2 == 0)
            ASSERT_EQ(tovraAsyncCommand(ac, record, tag(i), "INCR counter"), TOVRA_OK);
        else
            ASSERT_EQ(tovraAsyncCommand(ac, record, tag(i), "SET k:%d %b", i, value.data(), value.size()),
                      TOVRA_OK);
    }
    ASSERT_EQ(tovraAsyncCommand(ac, nullptr, nullptr, "INCR counter"), TOVRA_OK);  // reply discarded
    ASSERT_EQ(tovraAsyncCommand(ac, record, tag(count), "GET counter"), TOVRA_OK);
    // Called before the loop has run. The commands already queued are still sent and answered, and
    // then the context ends.
    tovraAsyncDisconnect(ac);
    loop->run();

    EXPECT_EQ(s.connect_status, TOVRA_OK);
    EXPECT_EQ(s.disconnect_status, TOVRA_OK);
    // The 2000 numbered commands and the final GET. The INCR queued without a callback leaves no
    // delivery.
    ASSERT_EQ(s.deliveries.size(), static_cast<std::size_t>(count + 1));
    for (int i = 0; i < count; ++i) {
        const Delivery &d = s.deliveries[static_cast<std::size_t>(i)];
        ASSERT_EQ(d.tag, i);
        ASSERT_FALSE(d.null);
        // Even tags are INCR, so tag 0 sees 1 and tag 1998 sees 1000. Together with the tag check
        // this shows that each callback got its own reply.
        if (i % 2 == 0)
            ASSERT_EQ(d.integer, i / 2 + 1) << i;
        else
            ASSERT_EQ(d.text, "OK") << i;
    }
    // A thousand INCR commands with even tags and the one without a callback add up to 1001, so
    // the discarded reply's command did run.
    EXPECT_EQ(s.deliveries.back().text, std::to_string(count / 2 + 1));
}

TEST_P(AsyncLoops, AContextLeftIdleServesLaterCommands) {
    MemoryServer server;
    ASSERT_TRUE(server.ok()) << server.error();
    Session s;
    tovraAsyncContext *ac = open_on(*loop, s, server.port());
    ASSERT_NE(ac, nullptr);
    ASSERT_EQ(tovraAsyncCommand(ac, record, tag(0), "SET idle %s", "first"), TOVRA_OK);
    loop->run();  // returns once nothing is owed: the context waits, idle
    ASSERT_EQ(s.deliveries.size(), 1u);
    // Queued outside any run, on a connection that is already open. The next run has to notice the
    // new work and send it.
    ASSERT_EQ(tovraAsyncCommand(ac, record, tag(1), "GET idle"), TOVRA_OK);
    ASSERT_EQ(tovraAsyncCommand(ac, record, tag(2), "ECHO %s", "second"), TOVRA_OK);
    tovraAsyncDisconnect(ac);
    loop->run();
    ASSERT_EQ(s.deliveries.size(), 3u);
    EXPECT_EQ(s.deliveries[0].text, "OK");
    EXPECT_EQ(s.deliveries[1].text, "first");
    EXPECT_EQ(s.deliveries[2].text, "second");
    EXPECT_EQ(s.disconnect_status, TOVRA_OK);
}

TEST_P(AsyncLoops, QuitEndsTheContextOnceItsReplyIsIn) {
    MemoryServer server;
    ASSERT_TRUE(server.ok()) << server.error();
    Session s;
    tovraAsyncContext *ac = open_on(*loop, s, server.port());
    ASSERT_NE(ac, nullptr);
    ASSERT_EQ(tovraAsyncCommand(ac, record, tag(0), "PING"), TOVRA_OK);
    // QUIT puts the context into its ending state as soon as it is queued, not when the OK
    // arrives, which is why the next command is refused before the loop has run.
    ASSERT_EQ(tovraAsyncCommand(ac, record, tag(1), "QUIT"), TOVRA_OK);
    EXPECT_EQ(tovraAsyncCommand(ac, record, tag(2), "PING"), TOVRA_ERR);  // ending: not queued
    loop->run();
    // The refused PING has no delivery of its own.
    ASSERT_EQ(s.deliveries.size(), 2u);
    EXPECT_EQ(s.deliveries[0].text, "PONG");
    EXPECT_EQ(s.deliveries[1].text, "OK");
    // The test never asks for a disconnect: the reply to QUIT ends the context, and it counts as
    // an orderly end.
    EXPECT_EQ(s.disconnect_status, TOVRA_OK);
}

// A listener whose accept queue is full: a further connect to it stays
// under way, as to a host that does not answer.
class FullListener {
public:
    FullListener() {
        std::string error;
        listener_ = SocketHandle{sockets::listen_loopback(0, 0, error)};
        if (!listener_.valid()) return;
        port_ = sockets::local_port(listener_.get());
        for (int i = 0; i < 8 && !full_; ++i) {
            SocketHandle filler{sockets::tcp_socket()};
            if (!filler.valid() || !sockets::set_nonblocking(filler.get())) return;
            sockets::connect_loopback(filler.get(), port_);
            full_ =
                !sockets::wait_socket(fillers_.emplace_back(std::move(filler)).get(), sockets::poll_out, 200);
        }
    }
    bool full() const { return full_; }
    std::uint16_t port() const { return port_; }

private:
    SocketHandle listener_;
    std::uint16_t port_ = 0;
    bool full_ = false;
    std::vector<SocketHandle> fillers_;
};

struct FailureCase {
    const char *name;
    // Moved into the fake server when the case runs, so a table of cases can be used once.
    std::vector<Script> scripts;  // empty: no fake server
    int expected_err;
    std::string expected_message;  // empty: any
    // Deliveries below this index must carry a reply and those from it on must be null.
    std::size_t answered;          // replies before the failure
    int connect_status;
    // A value of 0 or more is used as it stands, which lets a case ask for a port outside the
    // valid range.
    int port = -1;  // without a fake server: -1 for a port nobody listens on
};

// Builds a new table on each call, because running the cases empties their scripts.
std::vector<FailureCase> failure_cases() {
    // The scripts wait for all three requests before they answer, so two commands are still
    // pending when the failure comes.
    const std::string three_pings =
        request_bytes({"PING"}) + request_bytes({"PING"}) + request_bytes({"PING"});
    // The first script breaks off two bytes into a four-byte string, the second after the header
    // of a two-element array, so a partly read reply is at hand when the connection ends. The last
    // two cases never get a connection, hence no answers and a failed connect status.
    return {
        {"eof_midway",
         {Script().expect(three_pings).send("+PONG\r\n$4\r\nPO").close()},
         TOVRA_ERR_EOF,
         "Server closed the connection",
         1,
         TOVRA_OK},
        {"reset_midway",
         {Script().expect(three_pings).send("+PONG\r\n*2\r\n").reset()},
         TOVRA_ERR_IO,
         "",
         1,
         TOVRA_OK},
        {"garbage",
         {Script().expect(three_pings).send("+PONG\r\n!garbage\r\n")},
         TOVRA_ERR_PROTOCOL,
         "",
         1,
         TOVRA_OK},
        {"command_timeout",
         {Script().expect(three_pings).send("+PONG\r\n").stay_silent()},
         TOVRA_ERR_IO,
         system_text(10060),
         1,
         TOVRA_OK},
        {"refused", {}, TOVRA_ERR_IO, "Connection refused", 0, TOVRA_ERR},
        {"invalid_port",
         {},
         TOVRA_ERR_OTHER,
         "Invalid port: 70000 (must be 0 to 65535)",
         0,
         TOVRA_ERR,
         70000},
    };
}

TEST_P(AsyncLoops, EveryFailureGivesNullToEveryPendingCallbackAndOneDisconnect) {
    for (FailureCase &fc : failure_cases()) {
        SCOPED_TRACE(fc.name);
        // Wine: a close with SO_LINGER 0 after bytes reaches the peer as an orderly end.
        if (std::string_view(fc.name) == "reset_midway" && talmoro::testing::running_under_wine()) continue;
        const bool scripted = !fc.scripts.empty();
        FakeServer server(std::move(fc.scripts), {.step_timeout = std::chrono::milliseconds(3000)});
        ASSERT_TRUE(server.ok()) << server.error();
        Session s;
        const int port = scripted ? server.port() : fc.port >= 0 ? fc.port : closed_port();
        tovraAsyncContext *ac = open_on(*loop, s, port);
        ASSERT_NE(ac, nullptr);
        // Short only where the time-out is the failure: a loaded machine may
        // take longer than that to serve the others.
        const bool times_out = std::string_view(fc.name) == "command_timeout";
        tovraAsyncSetTimeout(ac, times_out ? timeval{0, 300000} : five_seconds);
        for (int i = 0; i < 3; ++i) ASSERT_EQ(tovraAsyncCommand(ac, record, tag(i), "PING"), TOVRA_OK);
        loop->run();

        EXPECT_EQ(s.connect_status, fc.connect_status);
        EXPECT_EQ(s.disconnects, 1);
        EXPECT_EQ(s.disconnect_status, TOVRA_ERR);
        EXPECT_EQ(s.err, fc.expected_err) << s.errmsg;
        if (!fc.expected_message.empty()) {
            EXPECT_EQ(s.errmsg, fc.expected_message);
        }
        ASSERT_EQ(s.deliveries.size(), 3u);
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(s.deliveries[i].tag, static_cast<std::intptr_t>(i));
            EXPECT_EQ(s.deliveries[i].null, i >= fc.answered) << i;
        }
    }
}

TEST_P(AsyncLoops, ConnectThatNeverCompletesEndsAtItsTimeout) {
    FullListener listener;
    // Whether a full queue holds up a connect depends on the system, so the test steps aside where
    // it does not.
    if (!listener.full()) GTEST_SKIP() << "the system accepted every connect of the full listener";
    Session s;
    tovraAsyncContext *ac = open_on(*loop, s, listener.port());
    ASSERT_NE(ac, nullptr);
    // Replaces the connect limit set by open_on with 200 ms.
    tovraAsyncSetConnectTimeout(ac, {0, 200000});
    ASSERT_EQ(tovraAsyncCommand(ac, record, tag(0), "PING"), TOVRA_OK);
    const auto start = std::chrono::steady_clock::now();
    loop->run();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);  // the 5 s fallback did not decide
    EXPECT_EQ(s.connect_status, TOVRA_ERR);
    EXPECT_EQ(s.disconnect_status, TOVRA_ERR);
    EXPECT_EQ(s.errmsg, system_text(10060));
    ASSERT_EQ(s.deliveries.size(), 1u);
    // The command was never sent, yet its callback still runs, with null.
    EXPECT_TRUE(s.deliveries[0].null);
}

// ---- Callbacks that re-enter their own context

struct ReentryCase {
    const char *name;
    void (*on_reply)(tovraAsyncContext *, Session &, std::intptr_t);
    void (*on_connect)(tovraAsyncContext *, Session &);
    void (*on_disconnect)(tovraAsyncContext *, Session &);
    // Its length is also the expected number of deliveries.
    std::vector<bool> nulls;  // per delivery, in order
    // not_called where the context is freed, since freeing runs no disconnect callback.
    int disconnect_status;
};

// The lambdas capture nothing, which lets them convert to the plain function pointers the table
// holds.
const ReentryCase reentry_cases[] = {
    {"queue_from_callbacks",
     [](tovraAsyncContext *ac, Session &, std::intptr_t t) {
         // Each reply queues the next command: tag 0 leads to tag 1 and so on up to tag 5, whose
         // callback disconnects. One queued command thus gives six deliveries.
         if (t < 5) {
             EXPECT_EQ(tovraAsyncCommand(ac, record, tag(t + 1), "PING"), TOVRA_OK);
         } else {
             tovraAsyncDisconnect(ac);
         }
     },
     nullptr,
     nullptr,
     {false, false, false, false, false, false},
     TOVRA_OK},
    {"disconnect_in_first_callback",
     [](tovraAsyncContext *ac, Session &, std::intptr_t t) {
         // The hook also runs for tags 1 and 2, which were queued before the disconnect and still
         // get their replies.
         if (t != 0) return;
         tovraAsyncDisconnect(ac);
         EXPECT_EQ(tovraAsyncCommand(ac, record, tag(9), "PING"), TOVRA_ERR);  // refused: ending
     },
     nullptr,
     nullptr,
     {false, false, false},
     TOVRA_OK},
    {"free_in_first_callback",
     [](tovraAsyncContext *ac, Session &, std::intptr_t t) {
         // The two commands still owed are called back with null and come through this hook again,
         // so the tag check keeps the free to the first reply.
         if (t == 0) tovraAsyncFree(ac);
     },
     nullptr,
     nullptr,
     {false, true, true},
     not_called},
    {"free_twice_in_callbacks",
     [](tovraAsyncContext *ac, Session &, std::intptr_t) { tovraAsyncFree(ac); },
     nullptr,
     nullptr,
     {false, true, true},
     not_called},
    {"free_in_connect_callback",
     nullptr,
     [](tovraAsyncContext *ac, Session &) { tovraAsyncFree(ac); },
     nullptr,
     {true, true, true},
     not_called},
    {"free_in_disconnect_callback",
     [](tovraAsyncContext *ac, Session &, std::intptr_t t) {
         // Waits for the last of the three replies, so the free in the disconnect callback happens
         // with nothing pending.
         if (t == 2) tovraAsyncDisconnect(ac);
     },
     nullptr,
     [](tovraAsyncContext *ac, Session &) { tovraAsyncFree(ac); },
     {false, false, false},
     TOVRA_OK},
};

TEST_P(AsyncLoops, CallbacksMayQueueDisconnectOrFreeTheirOwnContext) {
    MemoryServer server;
    ASSERT_TRUE(server.ok()) << server.error();
    for (const ReentryCase &rc : reentry_cases) {
        SCOPED_TRACE(rc.name);
        Session s;
        // The hooks are in place before the context is opened, so its first callback already finds
        // them.
        s.on_reply = rc.on_reply;
        s.on_connect = rc.on_connect;
        s.on_disconnect = rc.on_disconnect;
        tovraAsyncContext *ac = open_on(*loop, s, server.port());
        ASSERT_NE(ac, nullptr);
        // The chain starts from a single command, the other cases from three. The name is compared
        // as a std::string because comparing two C strings would compare their addresses.
        const int queued = rc.name == std::string("queue_from_callbacks") ? 1 : 3;
        for (int i = 0; i < queued; ++i) ASSERT_EQ(tovraAsyncCommand(ac, record, tag(i), "PING"), TOVRA_OK);
        loop->run();

        EXPECT_EQ(s.disconnect_status, rc.disconnect_status);
        // A fatal check, because the loop below indexes deliveries by the expected length.
        ASSERT_EQ(s.deliveries.size(), rc.nulls.size());
        for (std::size_t i = 0; i < rc.nulls.size(); ++i) {
            EXPECT_EQ(s.deliveries[i].tag, static_cast<std::intptr_t>(i));
            EXPECT_EQ(s.deliveries[i].null, rc.nulls[i]) << i;
        }
    }
}

// ---- Publish/subscribe

struct PubSubRun {
    Session subscriber;
    Session publisher;
    tovraAsyncContext *sub = nullptr;
    tovraAsyncContext *pub = nullptr;
    // Confirmations and messages are counted across the channel and the pattern together, and
    // reaching two moves the scenario on.
    int confirmations = 0;
    int messages = 0;

    // A subscriber and a publisher on the loop, both connecting to port.
    [[nodiscard]] bool open(Loop &loop, int port) {
        sub = open_on(loop, subscriber, port);
        pub = open_on(loop, publisher, port);
        return sub != nullptr && pub != nullptr;
    }
};

enum Tags : std::intptr_t {
    channel = 100,
    pattern,
    refused,
    pong,
    unsubscribe,
    punsubscribe,
    after,
    published,
    shard,
    sunsubscribe
};

TEST_P(AsyncLoops, SubscribersGetConfirmationsMessagesAndTheLastUnsubscribe) {
    MemoryServer server;
    ASSERT_TRUE(server.ok()) << server.error();
    static PubSubRun *run;
    PubSubRun state;
    run = &state;
    ASSERT_TRUE(state.open(*loop, server.port()));

    // Both confirmations in: publish once. Both messages in: check the
    // subscribed mode's refusals, then leave it.
    state.subscriber.on_reply = [](tovraAsyncContext *ac, Session &s, std::intptr_t t) {
        const std::string &text = s.deliveries.back().text;
        if (t == channel || t == pattern) {
            if (text.starts_with("[subscribe") || text.starts_with("[psubscribe")) {
                if (++run->confirmations == 2)
                    tovraAsyncCommand(run->pub, record, tag(published), "PUBLISH news hello");
            } else if (text.starts_with("[message") || text.starts_with("[pmessage")) {
                if (++run->messages != 2) return;
                EXPECT_EQ(tovraAsyncCommand(ac, record, tag(refused), "GET key"), TOVRA_ERR);
                EXPECT_EQ(tovraAsyncCommand(ac, record, tag(pong), "PING"), TOVRA_OK);
                EXPECT_EQ(tovraAsyncCommand(ac, record, tag(unsubscribe), "UNSUBSCRIBE"), TOVRA_OK);
                EXPECT_EQ(tovraAsyncCommand(ac, record, tag(punsubscribe), "PUNSUBSCRIBE n*"), TOVRA_OK);
            }
        } else if (t == punsubscribe) {
            // No subscription left: ordinary commands again.
            EXPECT_EQ(tovraAsyncCommand(ac, record, tag(after), "GET key"), TOVRA_OK);
            tovraAsyncDisconnect(ac);
            tovraAsyncDisconnect(run->pub);
        }
    };
    ASSERT_EQ(tovraAsyncCommand(state.sub, record, tag(channel), "SUBSCRIBE news"), TOVRA_OK);
    ASSERT_EQ(tovraAsyncCommand(state.sub, record, tag(pattern), "PSUBSCRIBE n*"), TOVRA_OK);
    loop->run();

    const Tagged expected = {
        {channel, "[subscribe news 1]"},
        {pattern, "[psubscribe n* 2]"},
        {channel, "[message news hello]"},
        {pattern, "[pmessage n* news hello]"},
        {refused, "null"},
        {pong, "[pong ]"},
        {channel, "[unsubscribe news 1]"},
        {unsubscribe, "[unsubscribe news 1]"},
        {pattern, "[punsubscribe n* 0]"},
        {punsubscribe, "[punsubscribe n* 0]"},
        {after, "nil"},
    };
    EXPECT_EQ(tagged_deliveries(state.subscriber), expected);
    EXPECT_EQ(state.subscriber.disconnect_status, TOVRA_OK);
    ASSERT_EQ(state.publisher.deliveries.size(), 1u);
    EXPECT_EQ(state.publisher.deliveries[0].integer, 2);  // the channel's and the pattern's receiver
    EXPECT_EQ(state.publisher.disconnect_status, TOVRA_OK);
}

TEST_P(AsyncLoops, DisconnectEndsSubscriptionsWithNull) {
    MemoryServer server;
    ASSERT_TRUE(server.ok()) << server.error();
    Session s;
    // Runs for the null deliveries as well, so disconnect is called repeatedly on a context that
    // is already ending.
    s.on_reply = [](tovraAsyncContext *ac, Session &, std::intptr_t) { tovraAsyncDisconnect(ac); };
    tovraAsyncContext *ac = open_on(*loop, s, server.port());
    ASSERT_NE(ac, nullptr);
    // One command with two channels gives two confirmations and two subscriptions, and so four
    // deliveries under one tag.
    ASSERT_EQ(tovraAsyncCommand(ac, record, tag(channel), "SUBSCRIBE a b"), TOVRA_OK);
    loop->run();
    // The disconnect waits for the second confirmation; then both end.
    ASSERT_EQ(s.deliveries.size(), 4u);
    EXPECT_EQ(s.deliveries[0].text, "[subscribe a 1]");
    EXPECT_EQ(s.deliveries[1].text, "[subscribe b 2]");
    EXPECT_TRUE(s.deliveries[2].null);
    EXPECT_TRUE(s.deliveries[3].null);
    // Subscriptions ended with null still count as an orderly disconnect.
    EXPECT_EQ(s.disconnect_status, TOVRA_OK);
}

TEST_P(AsyncLoops, FreeInsideASubscriptionCallbackEndsEveryOtherWithNull) {
    MemoryServer server;
    ASSERT_TRUE(server.ok()) << server.error();
    Session s;
    s.on_reply = [](tovraAsyncContext *ac, Session &session, std::intptr_t) {
        if (session.deliveries.size() == 1) tovraAsyncFree(ac);
    };
    tovraAsyncContext *ac = open_on(*loop, s, server.port());
    ASSERT_NE(ac, nullptr);
    ASSERT_EQ(tovraAsyncCommand(ac, record, tag(channel), "SUBSCRIBE a b"), TOVRA_OK);
    ASSERT_EQ(tovraAsyncCommand(ac, record, tag(pong), "PING"), TOVRA_OK);
    loop->run();
    // b's subscribe and the PING were still owed, a was subscribed.
    const Tagged expected = {
        {channel, "[subscribe a 1]"}, {channel, "null"}, {pong, "null"}, {channel, "null"}};
    EXPECT_EQ(tagged_deliveries(s), expected);
    EXPECT_EQ(s.disconnects, 0);
}

TEST_P(AsyncLoops, ShardedSubscriptionsAreKeptApartFromChannelsOfTheSameName) {
    MemoryServer server;
    ASSERT_TRUE(server.ok()) << server.error();
    static PubSubRun *run;
    PubSubRun state;
    run = &state;
    ASSERT_TRUE(state.open(*loop, server.port()));

    // A shard message for the shard subscriber only; subscribed either way
    // until both are gone.
    state.subscriber.on_reply = [](tovraAsyncContext *ac, Session &s, std::intptr_t t) {
        const std::string &text = s.deliveries.back().text;
        if (t == shard && text.starts_with("[ssubscribe")) {
            tovraAsyncCommand(run->pub, record, tag(published), "SPUBLISH news hello");
        } else if (t == shard && text.starts_with("[smessage")) {
            EXPECT_EQ(tovraAsyncCommand(ac, record, tag(refused), "GET key"), TOVRA_ERR);
            EXPECT_EQ(tovraAsyncCommand(ac, record, tag(pong), "PING"), TOVRA_OK);
            EXPECT_EQ(tovraAsyncCommand(ac, record, tag(sunsubscribe), "SUNSUBSCRIBE"), TOVRA_OK);
        } else if (t == sunsubscribe) {
            EXPECT_EQ(tovraAsyncCommand(ac, record, tag(refused), "GET key"), TOVRA_ERR);
            EXPECT_EQ(tovraAsyncCommand(ac, record, tag(unsubscribe), "UNSUBSCRIBE news"), TOVRA_OK);
        } else if (t == unsubscribe) {
            EXPECT_EQ(tovraAsyncCommand(ac, record, tag(after), "GET key"), TOVRA_OK);
            tovraAsyncDisconnect(ac);
            tovraAsyncDisconnect(run->pub);
        }
    };
    // Not asserted: a context that took these for plain commands must still
    // end, as a protocol error.
    EXPECT_EQ(tovraAsyncCommand(state.sub, record, tag(shard), "SSUBSCRIBE news"), TOVRA_OK);
    EXPECT_EQ(tovraAsyncCommand(state.sub, record, tag(channel), "SUBSCRIBE news"), TOVRA_OK);
    loop->run();

    const Tagged expected = {
        {shard, "[ssubscribe news 1]"},
        {channel, "[subscribe news 1]"},
        {shard, "[smessage news hello]"},
        {refused, "null"},
        {pong, "[pong ]"},
        {shard, "[sunsubscribe news 0]"},
        {sunsubscribe, "[sunsubscribe news 0]"},
        {refused, "null"},
        {channel, "[unsubscribe news 0]"},
        {unsubscribe, "[unsubscribe news 0]"},
        {after, "nil"},
    };
    EXPECT_EQ(tagged_deliveries(state.subscriber), expected);
    EXPECT_EQ(state.subscriber.disconnect_status, TOVRA_OK);
    ASSERT_EQ(state.publisher.deliveries.size(), 1u);
    EXPECT_EQ(state.publisher.deliveries[0].integer, 1);
}

TEST_P(AsyncLoops, SubscribingANameAgainGivesTheReplacedCallbackItsLastCall) {
    MemoryServer server;
    ASSERT_TRUE(server.ok()) << server.error();
    Session s;
    s.on_reply = [](tovraAsyncContext *ac, Session &, std::intptr_t t) {
        if (t == 3) tovraAsyncDisconnect(ac);
    };
    tovraAsyncContext *ac = open_on(*loop, s, server.port());
    ASSERT_NE(ac, nullptr);
    // The same callback and privdata again replace nothing.
    const std::pair<std::intptr_t, const char *> commands[] = {
        {1, "SUBSCRIBE a"},   {2, "SUBSCRIBE a"},   {2, "SUBSCRIBE a"},
        {4, "PSUBSCRIBE a*"}, {5, "PSUBSCRIBE a*"}, {3, "UNSUBSCRIBE a"},
    };
    for (const auto &[t, command] : commands)
        ASSERT_EQ(tovraAsyncCommand(ac, record, tag(t), command), TOVRA_OK);
    loop->run();

    const Tagged expected = {
        {1, "[subscribe a 1]"},   {1, "null"}, {2, "[subscribe a 1]"},   {2, "[subscribe a 1]"},
        {4, "[psubscribe a* 2]"}, {4, "null"}, {5, "[psubscribe a* 2]"}, {2, "[unsubscribe a 1]"},
        {3, "[unsubscribe a 1]"}, {5, "null"},
    };
    EXPECT_EQ(tagged_deliveries(s), expected);
    EXPECT_EQ(s.disconnect_status, TOVRA_OK);
}

// A connect refused after it first reported "in progress" had its socket
// watched; a context made as it ends must be watched and served, whichever
// descriptor it gets.
TEST_P(AsyncLoops, AContextMadeAsARefusedConnectEndsIsServed) {
    MemoryServer server;
    ASSERT_TRUE(server.ok()) << server.error();
    static struct {
        Loop *loop;
        Session fresh;
        std::uint16_t port;
    } state;
    state = {loop.get(), Session{}, server.port()};
    Session refused;
    refused.on_disconnect = [](tovraAsyncContext *, Session &) {
        tovraAsyncContext *made = open_on(*state.loop, state.fresh, state.port);
        ASSERT_NE(made, nullptr);
        EXPECT_EQ(tovraAsyncCommand(made, record, tag(0), "PING"), TOVRA_OK);
        tovraAsyncDisconnect(made);
    };
    tovraAsyncContext *ac = open_on(*loop, refused, closed_port());
    ASSERT_NE(ac, nullptr);
    if (ac->c->sock <= 0) {
        tovraAsyncFree(ac);
        GTEST_SKIP() << "the system refused the loopback connect at once";
    }
    loop->run();

    EXPECT_EQ(refused.connect_status, TOVRA_ERR);
    EXPECT_EQ(refused.errmsg, "Connection refused");
    EXPECT_EQ(state.fresh.connect_status, TOVRA_OK);
    ASSERT_EQ(state.fresh.deliveries.size(), 1u);
    EXPECT_EQ(state.fresh.deliveries[0].text, "PONG") << state.fresh.errmsg;
    EXPECT_EQ(state.fresh.disconnect_status, TOVRA_OK);
}

// ---- Transports of the tests' own, on the socket with the system's calls

int transport_failure(tovraContext *c) {
    __tovraSetError(c, TOVRA_ERR_IO, "the test's transport failed");
    return TOVRA_TRANSPORT_ERROR;
}

int plain_send(tovraContext *c, const char *buf, int len) {
    const long n = sockets::send_bytes(c->sock, buf, static_cast<std::size_t>(len));
    if (n >= 0) return static_cast<int>(n);
    return sockets::would_block(sockets::last_socket_error()) ? TOVRA_TRANSPORT_WANT_WRITE
                                                              : transport_failure(c);
}

int plain_receive(tovraContext *c, char *buf, int len) {
    const long n = sockets::receive_bytes(c->sock, buf, static_cast<std::size_t>(len));
    if (n >= 0) return static_cast<int>(n);
    return sockets::would_block(sockets::last_socket_error()) ? TOVRA_TRANSPORT_WANT_READ
                                                              : transport_failure(c);
}

// Takes at most `slice` bytes a send, and fails the send that would pass
// `fail_after` bytes in all.
struct Slicer {
    int slice;
    std::size_t fail_after = SIZE_MAX;
    std::size_t sent = 0;
};

const tovraTransportFunctions slicing_transport = {
    [](tovraContext *c, void *state, const char *buf, int len) {
        auto &slicer = *static_cast<Slicer *>(state);
        const int size = std::min(len, slicer.slice);
        if (slicer.sent + static_cast<std::size_t>(size) > slicer.fail_after) return transport_failure(c);
        const int sent = plain_send(c, buf, size);
        if (sent > 0) slicer.sent += static_cast<std::size_t>(sent);
        return sent;
    },
    [](tovraContext *c, void *, char *buf, int len) { return plain_receive(c, buf, len); },
    nullptr,
    nullptr,
};

// Asks for the other direction, as TLS may: a send that must first read
// the peer's token byte (its own, never the context's), or a receive that
// takes the bytes in but must write before it hands them out.
struct Crossing {
    bool send_needs_token = false;
    bool receive_needs_write = false;
    int wants = 0;     // results that asked for the other direction
    std::string held;  // taken in, not handed out yet
};

// The context's socket is non-blocking: no token yet is no byte.
bool take_token(tovraContext *c) {
    char byte = 0;
    return sockets::receive_bytes(c->sock, &byte, 1) == 1 && byte == '~';
}

const tovraTransportFunctions crossing_transport = {
    [](tovraContext *c, void *state, const char *buf, int len) {
        auto &x = *static_cast<Crossing *>(state);
        if (x.send_needs_token) {
            if (!take_token(c)) {
                ++x.wants;
                return TOVRA_TRANSPORT_WANT_READ;
            }
            x.send_needs_token = false;
        }
        return plain_send(c, buf, len);
    },
    [](tovraContext *c, void *state, char *buf, int len) {
        auto &x = *static_cast<Crossing *>(state);
        if (x.send_needs_token) {
            if (take_token(c)) x.send_needs_token = false;
            return TOVRA_TRANSPORT_WANT_READ;
        }
        if (x.receive_needs_write) {
            char area[256];
            const int n = plain_receive(c, area, sizeof area);
            if (n <= 0) return n;
            x.held.assign(area, static_cast<std::size_t>(n));
            x.receive_needs_write = false;
            ++x.wants;
            return TOVRA_TRANSPORT_WANT_WRITE;
        }
        if (!x.held.empty()) {
            const std::size_t n = std::min(x.held.size(), static_cast<std::size_t>(len));
            x.held.copy(buf, n);
            x.held.erase(0, n);
            return static_cast<int>(n);
        }
        return plain_receive(c, buf, len);
    },
    nullptr,
    nullptr,
};

// The sent part of the output is taken off only now and then: every
// request still goes out whole and in order, also those queued while a
// send is half done.
TEST_P(AsyncLoops, ShortSendsOfALongPipelineKeepEveryRequestInOrder) {
    MemoryServer server;
    ASSERT_TRUE(server.ok()) << server.error();
    constexpr int count = 10000;
    constexpr int queued_later = 500;
    Session s;
    s.on_reply = [](tovraAsyncContext *ac, Session &, std::intptr_t t) {
        if (t >= queued_later) return;
        EXPECT_EQ(tovraAsyncCommand(ac, record, tag(count + 1 + t), "APPEND log x%d,", static_cast<int>(t)),
                  TOVRA_OK);
        if (t + 1 == queued_later) {
            EXPECT_EQ(tovraAsyncCommand(ac, record, tag(count), "GET log"), TOVRA_OK);
            tovraAsyncDisconnect(ac);
        }
    };
    tovraAsyncContext *ac = open_on(*loop, s, server.port());
    ASSERT_NE(ac, nullptr);
    Slicer slicer{997};
    ASSERT_EQ(tovraSetTransport(ac->c, &slicing_transport, &slicer), TOVRA_OK) << ac->c->errmsg;
    std::string expected;
    for (int i = 0; i < count; ++i) {
        ASSERT_EQ(tovraAsyncCommand(ac, record, tag(i), "APPEND log %d,", i), TOVRA_OK);
        expected += std::to_string(i) + ",";
    }
    for (int i = 0; i < queued_later; ++i) expected += "x" + std::to_string(i) + ",";
    loop->run();

    EXPECT_EQ(s.disconnect_status, TOVRA_OK) << s.errmsg;
    ASSERT_EQ(s.deliveries.size(), static_cast<std::size_t>(count + queued_later + 1));
    std::vector<std::intptr_t> order;
    for (const Delivery &d : s.deliveries) order.push_back(d.tag);
    std::vector<std::intptr_t> expected_order;
    for (int i = 0; i < count; ++i) expected_order.push_back(i);
    for (int i = 0; i < queued_later; ++i) expected_order.push_back(count + 1 + i);
    expected_order.push_back(count);
    EXPECT_EQ(order, expected_order);
    EXPECT_EQ(s.deliveries.back().text, expected);
    EXPECT_GT(slicer.sent, static_cast<std::size_t>(100 * slicer.slice));
}

// Replies taken in by a transport that must write before it hands them
// out: only a context that asks its loop for writing gets them.
TEST_P(AsyncLoops, AReceiveThatMustFirstWriteGoesOnWhenTheSocketIsWritable) {
    MemoryServer server;
    ASSERT_TRUE(server.ok()) << server.error();
    Session s;
    tovraAsyncContext *ac = open_on(*loop, s, server.port());
    ASSERT_NE(ac, nullptr);
    tovraAsyncSetTimeout(ac, {2, 0});
    Crossing crossing;
    crossing.receive_needs_write = true;
    ASSERT_EQ(tovraSetTransport(ac->c, &crossing_transport, &crossing), TOVRA_OK) << ac->c->errmsg;
    ASSERT_EQ(tovraAsyncCommand(ac, record, tag(0), "ECHO %s", "crossed"), TOVRA_OK);
    tovraAsyncDisconnect(ac);
    loop->run();

    EXPECT_EQ(crossing.wants, 1);
    ASSERT_EQ(s.deliveries.size(), 1u);
    EXPECT_EQ(s.deliveries[0].text, "crossed") << s.errmsg;
    EXPECT_EQ(s.disconnect_status, TOVRA_OK);
}

// ---- Without a loop

// Connecting with options: the set-up goes out ahead of every command
// queued while connecting, and the connect ends when its replies are in.
struct SetupCase {
    const char *name;
    const char *replies;  // to the set-up
    int connect_status;
    const char *message;  // of a refused step
};

TEST_P(AsyncLoops, OptionsSetUpTheConnectionBeforeAnyQueuedCommand) {
    const std::string setup = request_bytes({"AUTH", "alice", "pw"}) + request_bytes({"SELECT", "2"}) +
                              request_bytes({"CLIENT", "SETNAME", "async-1"});
    const SetupCase cases[] = {
        {"accepted", "+OK\r\n+OK\r\n+OK\r\n", TOVRA_OK, ""},
        {"wrong password", "-WRONGPASS invalid username-password pair or user is disabled\r\n", TOVRA_ERR,
         "AUTH failed: WRONGPASS invalid username-password pair or user is disabled"},
        {"no such database", "+OK\r\n-ERR DB index is out of range\r\n", TOVRA_ERR,
         "SELECT failed: ERR DB index is out of range"},
    };
    for (const SetupCase &each : cases) {
        SCOPED_TRACE(each.name);
        const bool accepted = each.connect_status == TOVRA_OK;
        Script script;
        script.expect(setup + request_bytes({"GET", "k"})).send(each.replies);
        if (accepted) script.send("$1\r\nv\r\n");
        FakeServer server({script}, {.step_timeout = std::chrono::milliseconds(3000)});
        ASSERT_TRUE(server.ok()) << server.error();
        tovraOptions o = TOVRA_OPTIONS_INIT;
        o.port = server.port();
        o.user = "alice";
        o.password = "pw";
        o.db = 2;
        o.client_name = "async-1";
        o.connect_timeout = &five_seconds;
        o.command_timeout = &five_seconds;
        tovraAsyncContext *ac = tovraAsyncConnectWithOptions(&o);
        ASSERT_NE(ac, nullptr);
        Session s;
        ac->data = &s;
        tovraAsyncSetConnectCallback(ac, connected);
        tovraAsyncSetDisconnectCallback(ac, disconnected);
        // The connect callback has not run yet when the reply is delivered
        // only if the order is wrong.
        s.on_reply = [](tovraAsyncContext *, Session &session, std::intptr_t) {
            if (session.connect_status == not_called) session.errmsg = "reply before the connect callback";
        };
        ASSERT_EQ(tovraAsyncCommand(ac, record, tag(1), "GET k"), TOVRA_OK);
        ASSERT_TRUE(loop->attach(ac));
        if (accepted) tovraAsyncDisconnect(ac);
        loop->run();

        EXPECT_EQ(s.connect_status, each.connect_status);
        EXPECT_EQ(s.disconnects, 1);
        ASSERT_EQ(s.deliveries.size(), 1u);
        EXPECT_EQ(s.deliveries[0].null, !accepted);
        if (accepted) {
            EXPECT_EQ(s.deliveries[0].text, "v");
            EXPECT_EQ(s.disconnect_status, TOVRA_OK);
            EXPECT_EQ(s.errmsg, "");
        } else {
            EXPECT_EQ(s.err, TOVRA_ERR_OTHER);
            EXPECT_EQ(s.errmsg, each.message);
        }
        EXPECT_TRUE(server.finished()) << server.report();
    }
}

TEST_P(AsyncLoops, ASetupThatIsNeverAnsweredEndsAtTheConnectTimeOut) {
    FakeServer server({Script().expect(request_bytes({"AUTH", "pw"})).stay_silent()},
                      {.step_timeout = std::chrono::milliseconds(3000)});
    ASSERT_TRUE(server.ok()) << server.error();
    const timeval limit{0, 200000};
    tovraOptions o = TOVRA_OPTIONS_INIT;
    o.port = server.port();
    o.password = "pw";
    o.connect_timeout = &limit;
    tovraAsyncContext *ac = tovraAsyncConnectWithOptions(&o);
    ASSERT_NE(ac, nullptr);
    Session s;
    ac->data = &s;
    tovraAsyncSetConnectCallback(ac, connected);
    tovraAsyncSetDisconnectCallback(ac, disconnected);
    ASSERT_TRUE(loop->attach(ac));
    loop->run();
    EXPECT_EQ(s.connect_status, TOVRA_ERR);
    EXPECT_EQ(s.disconnects, 1);
    EXPECT_EQ(s.err, TOVRA_ERR_IO);
    EXPECT_EQ(s.errmsg, system_text(10060));
}

// Over protocol 3 pub/sub frames are pushes: messages still reach their
// subscription's callback, any command may run while subscribed, and other
// pushes go to the push callback, never to a command's.
TEST_P(AsyncLoops, AfterHello3SubscribersGetPushesAndCommandsRunBesideThem) {
    const std::string map = "%1\r\n$5\r\nproto\r\n:3\r\n";
    FakeServer server({Script()
                           .expect(request_bytes({"HELLO", "3"}))
                           .send(map)
                           .expect(request_bytes({"SUBSCRIBE", "ch"}))
                           .send(">3\r\n$9\r\nsubscribe\r\n$2\r\nch\r\n:1\r\n")
                           .expect(request_bytes({"GET", "k"}))
                           .send(">3\r\n$7\r\nmessage\r\n$2\r\nch\r\n$2\r\nhi\r\n"
                                 ">2\r\n$10\r\ninvalidate\r\n*1\r\n$1\r\nk\r\n$1\r\nv\r\n")
                           .expect(request_bytes({"UNSUBSCRIBE", "ch"}))
                           .send(">3\r\n$11\r\nunsubscribe\r\n$2\r\nch\r\n:0\r\n")},
                      {.step_timeout = std::chrono::milliseconds(3000)});
    ASSERT_TRUE(server.ok()) << server.error();
    Session s;
    tovraAsyncContext *ac = open_on(*loop, s, server.port());
    ASSERT_NE(ac, nullptr);
    Session pushes;
    tovraAsyncSetPushHandler(
        ac,
        [](tovraAsyncContext *, void *reply, void *privdata) {
            auto *seen = static_cast<Session *>(privdata);
            const auto *r = static_cast<const tovraReply *>(reply);
            seen->deliveries.push_back({0, false, r->type, 0, reply_text(r)});
        },
        &pushes);
    ASSERT_EQ(tovraAsyncHello(ac, record, tag(1), 3, nullptr, nullptr, nullptr), TOVRA_OK);
    s.on_reply = [](tovraAsyncContext *context, Session &session, std::intptr_t t) {
        if (t == 1) tovraAsyncCommand(context, record, tag(2), "SUBSCRIBE ch");
        // Subscribed: a plain command is accepted over protocol 3 (refused, its callback gets null).
        if (t == 2 && session.deliveries.back().text.rfind("[subscribe", 0) == 0)
            tovraAsyncCommand(context, record, tag(3), "GET k");
        if (t == 3) tovraAsyncCommand(context, record, tag(4), "UNSUBSCRIBE ch");
        if (t == 4) tovraAsyncDisconnect(context);
    };
    loop->run();
    EXPECT_EQ(s.disconnect_status, TOVRA_OK) << s.errmsg;
    const Tagged expected = {{1, "[proto 3]"}, {2, "[subscribe ch 1]"},   {2, "[message ch hi]"},
                             {3, "v"},         {2, "[unsubscribe ch 0]"}, {4, "[unsubscribe ch 0]"}};
    EXPECT_EQ(tagged_deliveries(s), expected);
    ASSERT_EQ(pushes.deliveries.size(), 1u);
    EXPECT_EQ(pushes.deliveries[0].text, "[invalidate [k]]");
    EXPECT_TRUE(server.finished()) << server.report();
}

TEST(AsyncContext, OptionsTheBlockingConnectRefusesAreRefusedAtOnce) {
    tovraOptions o = TOVRA_OPTIONS_INIT;
    o.user = "alice";
    const tovraOptions *const records[] = {nullptr, &o};
    for (const tovraOptions *given : records) {
        tovraAsyncContext *ac = tovraAsyncConnectWithOptions(given);
        ASSERT_NE(ac, nullptr);
        Session s;
        ac->data = &s;
        tovraAsyncSetConnectCallback(ac, connected);
        tovraAsyncSetDisconnectCallback(ac, disconnected);
        talmoro::testing::PollLoop loop;
        ASSERT_TRUE(loop.attach(ac));
        loop.run();
        EXPECT_EQ(s.connect_status, TOVRA_ERR);
        EXPECT_EQ(s.err, TOVRA_ERR_OTHER);
        EXPECT_EQ(s.errmsg, given == nullptr ? "Invalid options: null"
                                             : "Invalid options: user given without a password");
    }
}

// A pre-encoded request read from the context's own output buffer, which
// grows (and may move) as requests are queued: copied before it grows.
TEST(AsyncContext, ARequestFromTheOutputBufferItselfIsCopiedFirst) {
    MemoryServer server;
    ASSERT_TRUE(server.ok()) << server.error();
    talmoro::testing::PollLoop loop;
    Session s;
    tovraAsyncContext *ac = open_on(loop, s, server.port());
    ASSERT_NE(ac, nullptr);
    const std::string echo = request_bytes({"ECHO", std::string(1000, 'e')});
    ASSERT_EQ(tovraAsyncFormattedCommand(ac, record, tag(0), echo.data(), echo.size()), TOVRA_OK);
    // Not connected yet: every request waits in the buffer, the first at its start.
    constexpr int copies = 20;
    for (int i = 1; i <= copies; ++i)
        ASSERT_EQ(tovraAsyncFormattedCommand(ac, record, tag(i), ac->c->outbuf, echo.size()), TOVRA_OK) << i;
    tovraAsyncDisconnect(ac);
    loop.run();
    ASSERT_EQ(s.deliveries.size(), std::size_t{copies + 1});
    for (const Delivery &d : s.deliveries) EXPECT_EQ(d.text, std::string(1000, 'e')) << d.tag;
}

TEST(AsyncContext, RefusedRequestsLeaveTheContextHealthy) {
    MemoryServer server;
    ASSERT_TRUE(server.ok()) << server.error();
    talmoro::testing::PollLoop loop;
    Session s;
    tovraAsyncContext *ac = open_on(loop, s, server.port());
    ASSERT_NE(ac, nullptr);
    // %q is not a known conversion, so the command can't be formatted and nothing is queued.
    EXPECT_EQ(tovraAsyncCommand(ac, record, tag(1), "GET %q", "x"), TOVRA_ERR);
    // The second argument is null although its length is 2, so there are no bytes to send.
    const char *argv[] = {"SET", nullptr};
    const size_t argvlen[] = {3, 2};
    EXPECT_EQ(tovraAsyncCommandArgv(ac, record, tag(2), 2, argv, argvlen), TOVRA_ERR);
    // Each string breaks the request format in its own way: a cut payload, a missing header, a
    // zero, negative or non-numeric count, a missing or negative length, a missing line feed, a
    // count too large for an integer. One holds a whole command followed by an unfinished second
    // one, so it is not enough that the start is good.
    for (const std::string bytes :
         {"*1\r\n$4\r\nPIN", "PING\r\n", "*0\r\n", "*1\r\n$4\r\nPING\r\n*1\r\n", "*-1\r\n",
          "*1x\r\n$4\r\nPING\r\n", "*1\r\n$\r\nPING\r\n", "*1\r\n$-4\r\nPING\r\n", "*1\r\n$4\rPING\r\n",
          "*99999999999999999999\r\n$4\r\nPING\r\n"})
        EXPECT_EQ(tovraAsyncFormattedCommand(ac, record, tag(3), bytes.data(), bytes.size()), TOVRA_ERR)
            << bytes;
    const std::string ping = request_bytes({"ECHO", "fine"});
    EXPECT_EQ(tovraAsyncFormattedCommand(ac, record, tag(4), ping.data(), ping.size()), TOVRA_OK);
    // A refusal is the caller's error alone and leaves no error on the context, so the valid
    // command still goes through.
    EXPECT_EQ(ac->c->err, 0);
    tovraAsyncDisconnect(ac);
    loop.run();
    // One delivery for the one accepted command: none of these refused requests called its
    // callback.
    ASSERT_EQ(s.deliveries.size(), 1u);
    EXPECT_EQ(s.deliveries[0].text, "fine");
}

TEST(AsyncContext, ConnectsOverAUnixDomainSocket) {
#ifdef _WIN32
    GTEST_SKIP() << "POSIX only: Unix-domain sockets";
#endif
    const std::string path = "/tmp/talmoro-async-" + std::to_string(sockets::process_id()) + ".sock";
    MemoryServer server(0, path);
    ASSERT_TRUE(server.ok()) << server.error();
    talmoro::testing::PollLoop loop;
    Session s;
    tovraAsyncContext *ac = tovraAsyncConnectUnix(path.c_str());
    ASSERT_NE(ac, nullptr);
    ac->data = &s;
    tovraAsyncSetConnectCallback(ac, connected);
    tovraAsyncSetDisconnectCallback(ac, disconnected);
    tovraAsyncSetTimeout(ac, five_seconds);
    ASSERT_TRUE(loop.attach(ac));
    ASSERT_EQ(tovraAsyncCommand(ac, record, tag(0), "ECHO %s", "local"), TOVRA_OK);
    tovraAsyncDisconnect(ac);
    loop.run();
    EXPECT_EQ(s.connect_status, TOVRA_OK);
    ASSERT_EQ(s.deliveries.size(), 1u);
    EXPECT_EQ(s.deliveries[0].text, "local");
    EXPECT_EQ(s.disconnect_status, TOVRA_OK);
}

// Whichever allocation fails, every command that was accepted gets its
// callback once, the context ends once, and nothing is left behind.
TEST(AsyncContext, AnAllocationFailureAnywhereLeavesNothingBehind) {
    MemoryServer server;
    ASSERT_TRUE(server.ok()) << server.error();
    // A failed allocation may end the set-up at any step, so each early return frees what exists
    // by then. The server is started outside the body.
    talmoro::testing::for_each_allocation_failure([&](talmoro::testing::AllocationTracker &) {
        tovraPollLoop *loop = tovraPollLoopCreate();
        if (loop == nullptr) return;
        Session s;
        tovraAsyncContext *ac = tovraAsyncConnect("127.0.0.1", server.port());
        if (ac == nullptr) return tovraPollLoopFree(loop);
        ac->data = &s;
        tovraAsyncSetDisconnectCallback(ac, disconnected);
        tovraAsyncSetTimeout(ac, five_seconds);
        if (tovraPollLoopAttach(loop, ac) != TOVRA_OK) {
            // The loop did not take the context, so the two are freed separately, the context
            // first.
            tovraAsyncFree(ac);
            return tovraPollLoopFree(loop);
        }
        std::vector<std::intptr_t> accepted;
        // The same argument 1 is passed with each format. It makes "SET k 1" and "SUBSCRIBE ch1",
        // and the formats without a conversion ignore it.
        const char *commands[] = {"SET k %d", "GET k", "SUBSCRIBE ch%d", "PING"};
        // A command may be refused for lack of memory, so the tags that were accepted are kept as
        // the expected list.
        for (std::intptr_t i = 0; i < 4; ++i)
            if (tovraAsyncCommand(ac, record, tag(i), commands[i], 1) == TOVRA_OK) accepted.push_back(i);
        tovraAsyncDisconnect(ac);
        // A loop that can't grow its poll set stops; freeing it frees the
        // context, which calls no disconnect callback.
        const bool ran = tovraPollLoopRun(loop) == TOVRA_OK;
        // Freed before the checks, so callbacks that the freeing causes are already in the
        // Session.
        tovraPollLoopFree(loop);

        EXPECT_EQ(s.disconnects, ran ? 1 : 0);
        // Commands once each, in order; the subscription (tag 2) also once
        // more, with null, when it was confirmed before the end.
        std::vector<std::intptr_t> commands_seen;
        // Kept apart because a subscription may be called back twice, which would upset the
        // once-each comparison.
        std::vector<bool> subscription_nulls;
        for (const Delivery &d : s.deliveries) {
            if (d.tag == 2) {
                subscription_nulls.push_back(d.null);
            } else {
                commands_seen.push_back(d.tag);
            }
        }
        // Tag 2 is the subscription, which the checks below cover separately.
        std::erase(accepted, 2);
        EXPECT_EQ(commands_seen, accepted);
        if (!subscription_nulls.empty()) {
            // At most a confirmation and the closing null. When the confirmation never came, the
            // null is the single delivery.
            EXPECT_LE(subscription_nulls.size(), 2u);
            EXPECT_TRUE(subscription_nulls.back());
        }
    });
}

struct WatchLog {
    std::vector<int> events;
    std::vector<long long> timers;
};

// The test plays the event loop by hand: it logs what the context asks to watch and calls the
// write handler itself.
TEST(AsyncContext, ReportsWatchAndTimerOnlyWhenTheyChange) {
    MemoryServer server;
    ASSERT_TRUE(server.ok()) << server.error();
    Session s;
    tovraAsyncContext *ac = tovraAsyncConnect("127.0.0.1", server.port());
    ASSERT_NE(ac, nullptr);
    ac->data = &s;
    WatchLog log;
    // Setting the callback reports the current watch at once, which is why an event is already
    // logged before any command is queued.
    tovraAsyncSetWatchCallback(
        ac, [](void *data, int, int events) { static_cast<WatchLog *>(data)->events.push_back(events); },
        &log);
    // No time limit is set yet, so this one has nothing to report.
    tovraAsyncSetTimerCallback(
        ac, [](void *data, long long ms) { static_cast<WatchLog *>(data)->timers.push_back(ms); }, &log);
    EXPECT_EQ(log.events, std::vector<int>{TOVRA_WATCH_WRITE});  // the connect under way
    EXPECT_TRUE(log.timers.empty());
    for (int i = 0; i < 3; ++i) ASSERT_EQ(tovraAsyncCommand(ac, record, tag(i), "PING"), TOVRA_OK);
    // The context was already waiting to write for the connect, so three queued commands change
    // nothing and no second report comes.
    EXPECT_EQ(log.events.size(), 1u);
    tovraAsyncSetTimeout(ac, {1, 0});
    tovraAsyncHandleWrite(ac);  // completes the connect (loopback: at once) and sends
    ASSERT_FALSE(log.events.empty());
    // The requests are out, so the context waits for replies and no longer asks for writability.
    EXPECT_EQ(log.events.back(), TOVRA_WATCH_READ);
    ASSERT_EQ(log.timers.size(), 1u);
    // The time left of the one-second limit in milliseconds: above 0 and at most 1000.
    EXPECT_GT(log.timers[0], 0);
    EXPECT_LE(log.timers[0], 1000);
    // Freed with replies owed: they get null, the loop hears "stop".
    tovraAsyncFree(ac);
    // No events and a timer of -1 tell the loop to stop watching and drop the timer.
    EXPECT_EQ(log.events.back(), 0);
    EXPECT_EQ(log.timers.back(), -1);
    ASSERT_EQ(s.deliveries.size(), 3u);
    for (const Delivery &d : s.deliveries) EXPECT_TRUE(d.null);
    EXPECT_EQ(s.disconnect_status, not_called);
}

// ---- Driven by hand: a loop of the test's own, and the peer played here

// What a context asked of its caller's loop. Every watch report notes
// whether its descriptor was still open as it came.
struct OwnLoop {
    struct Report {
        int fd;
        int events;
        bool open;
        bool operator==(const Report &) const = default;
        friend void PrintTo(const Report &r, std::ostream *os) {
            *os << "{fd " << r.fd << ", events " << r.events << (r.open ? ", open}" : ", closed}");
        }
    };
    std::vector<Report> reports;
    std::vector<long long> timers;
    int fd = -1;
    int events = 0;
    bool released = false;
};

void attach_own(tovraAsyncContext *ac, OwnLoop &own) {
    tovraAsyncSetCleanupCallback(
        ac, [](void *data) { static_cast<OwnLoop *>(data)->released = true; }, &own);
    tovraAsyncSetWatchCallback(
        ac,
        [](void *data, int fd, int events) {
            auto &loop = *static_cast<OwnLoop *>(data);
            loop.reports.push_back({fd, events, sockets::socket_open(fd)});
            loop.fd = fd;
            loop.events = events;
        },
        &own);
    tovraAsyncSetTimerCallback(
        ac, [](void *data, long long ms) { static_cast<OwnLoop *>(data)->timers.push_back(ms); }, &own);
}

// One turn of that loop: waits (two seconds at most) for what the context
// watches and hands it over. False when nothing came or nothing is watched.
bool turn(tovraAsyncContext *ac, OwnLoop &own) {
    if (own.released || own.events == 0) return false;
    const int events = own.events;
    sockets::socket_poll watch{
        static_cast<sockets::socket_handle>(own.fd),
        static_cast<short>(((events & TOVRA_WATCH_READ) != 0 ? sockets::poll_in : 0) |
                           ((events & TOVRA_WATCH_WRITE) != 0 ? sockets::poll_out : 0)),
        0};
    if (sockets::poll_sockets(&watch, 1, 2000) != 1) return false;
    const bool trouble = (watch.revents & (sockets::poll_err | sockets::poll_hup)) != 0;
    if ((events & TOVRA_WATCH_READ) != 0 && ((watch.revents & sockets::poll_in) != 0 || trouble))
        tovraAsyncHandleRead(ac);
    if (!own.released && (events & TOVRA_WATCH_WRITE) != 0 &&
        ((watch.revents & sockets::poll_out) != 0 || trouble))
        tovraAsyncHandleWrite(ac);
    return true;
}

// The server's side of one connection, played by the test between its
// calls into the context. Every wait is bounded by two seconds.
class HandPeer {
public:
    HandPeer() {
        std::string error;
        listener_ = SocketHandle{sockets::listen_loopback(0, 1, error)};
        if (listener_.valid()) port_ = sockets::local_port(listener_.get());
    }

    std::uint16_t port() const { return port_; }
    bool accept() {
        peer_ = SocketHandle{sockets::accept_within(listener_.get(), 2000)};
        return peer_.valid();
    }
    bool send(std::string_view bytes) {
        return sockets::send_bytes(peer_.get(), bytes.data(), bytes.size()) ==
               static_cast<long>(bytes.size());
    }
    // Up to `count` bytes: fewer when the client closes or goes quiet.
    std::string receive(std::size_t count) {
        std::string bytes;
        while (bytes.size() < count) {
            if (!sockets::wait_socket(peer_.get(), sockets::poll_in, 2000)) break;
            char area[4096];
            const long n =
                sockets::receive_bytes(peer_.get(), area, std::min(sizeof area, count - bytes.size()));
            if (n <= 0) break;
            bytes.append(area, static_cast<std::size_t>(n));
        }
        return bytes;
    }
    // Everything until the client closes.
    std::string receive_until_closed() { return receive(SIZE_MAX); }

private:
    SocketHandle listener_;
    SocketHandle peer_;
    std::uint16_t port_ = 0;
};

tovraAsyncContext *open_own(OwnLoop &own, Session &s, std::uint16_t port) {
    tovraAsyncContext *ac = tovraAsyncConnect("127.0.0.1", port);
    if (ac == nullptr) return nullptr;
    ac->data = &s;
    tovraAsyncSetConnectCallback(ac, connected);
    tovraAsyncSetDisconnectCallback(ac, disconnected);
    attach_own(ac, own);
    return ac;
}

// The loop hears that the socket is no longer wanted while it is still
// open, and for the descriptor it was watching: closed first, its number
// could be watched for another context already.
TEST(AsyncContext, AFailedConnectStopsItsWatchBeforeTheSocketCloses) {
    OwnLoop own;
    Session s;
    tovraAsyncContext *ac = open_own(own, s, closed_port());
    ASSERT_NE(ac, nullptr);
    const int fd = ac->c->sock;
    if (fd <= 0) {
        tovraAsyncFree(ac);
        GTEST_SKIP() << "the system refused the loopback connect at once";
    }
    ASSERT_TRUE(turn(ac, own));
    ASSERT_TRUE(own.released);
    EXPECT_EQ(s.connect_status, TOVRA_ERR);
    EXPECT_EQ(s.errmsg, "Connection refused");
    const std::vector<OwnLoop::Report> expected = {{fd, TOVRA_WATCH_WRITE, true}, {fd, 0, true}};
    EXPECT_EQ(own.reports, expected);
}

TEST(AsyncContext, NothingQueuedInACallbackGoesOutOnceItFreedTheContext) {
    HandPeer peer;
    ASSERT_NE(peer.port(), 0);
    OwnLoop own;
    Session s;
    s.on_reply = [](tovraAsyncContext *ac, Session &, std::intptr_t t) {
        if (t != 0) return;
        EXPECT_EQ(tovraAsyncCommand(ac, record, tag(1), "SET %s %s", "after", "free"), TOVRA_OK);
        tovraAsyncFree(ac);
    };
    tovraAsyncContext *ac = open_own(own, s, peer.port());
    ASSERT_NE(ac, nullptr);
    ASSERT_EQ(tovraAsyncCommand(ac, record, tag(0), "PING"), TOVRA_OK);
    ASSERT_TRUE(peer.accept());
    ASSERT_TRUE(turn(ac, own));  // connected, PING sent
    const std::string ping = request_bytes({"PING"});
    ASSERT_EQ(peer.receive(ping.size()), ping);
    ASSERT_TRUE(peer.send("+PONG\r\n"));
    ASSERT_TRUE(turn(ac, own));  // the reply; its callback queues and frees
    ASSERT_TRUE(own.released);
    EXPECT_EQ(peer.receive_until_closed(), "");
    ASSERT_EQ(s.deliveries.size(), 2u);
    EXPECT_EQ(s.deliveries[0].text, "PONG");
    EXPECT_TRUE(s.deliveries[1].null);
}

// A send that must read first, a receive that must write first: the loop
// is asked for that other direction, and the operation goes on once the
// socket is ready for it.
TEST(AsyncContext, AsksItsLoopForWhatTheTransportWaitsFor) {
    struct Case {
        const char *name;
        bool send_needs_token;
        int watched_while_waiting;
    };
    const Case cases[] = {
        {"a send that must first read", true, TOVRA_WATCH_READ},
        {"a receive that must first write", false, TOVRA_WATCH_WRITE},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        HandPeer peer;
        ASSERT_NE(peer.port(), 0);
        OwnLoop own;
        Session s;
        tovraAsyncContext *ac = open_own(own, s, peer.port());
        ASSERT_NE(ac, nullptr);
        Crossing crossing;
        crossing.send_needs_token = tc.send_needs_token;
        crossing.receive_needs_write = !tc.send_needs_token;
        ASSERT_EQ(tovraSetTransport(ac->c, &crossing_transport, &crossing), TOVRA_OK) << ac->c->errmsg;
        ASSERT_EQ(tovraAsyncCommand(ac, record, tag(0), "PING"), TOVRA_OK);
        ASSERT_TRUE(peer.accept());
        ASSERT_TRUE(turn(ac, own));  // connected; the send goes, or waits for the token
        const std::string ping = request_bytes({"PING"});
        if (tc.send_needs_token) {
            EXPECT_EQ(crossing.wants, 1);
            EXPECT_EQ(own.events, tc.watched_while_waiting);
            ASSERT_TRUE(peer.send("~"));
            ASSERT_TRUE(turn(ac, own));  // readable: the token is taken, then the send goes
        }
        ASSERT_EQ(peer.receive(ping.size()), ping);
        ASSERT_TRUE(peer.send("+PONG\r\n"));
        ASSERT_TRUE(turn(ac, own));
        if (!tc.send_needs_token) {
            EXPECT_EQ(crossing.wants, 1);
            EXPECT_EQ(own.events, tc.watched_while_waiting);
            ASSERT_TRUE(turn(ac, own));  // writable: the receive hands out what it took in
        }
        EXPECT_EQ(crossing.wants, 1);
        ASSERT_EQ(s.deliveries.size(), 1u);
        EXPECT_EQ(s.deliveries[0].text, "PONG");
        EXPECT_EQ(own.events, 0);  // idle
        tovraAsyncFree(ac);
    }
}

// Longer than a platform wait can take (2^31 - 1 ms): the longest wait,
// for the connect and for replies alike.
TEST(AsyncContext, HugeTimeOutsAreTheLongestWaitInsteadOfWrapping) {
    MemoryServer server;
    ASSERT_TRUE(server.ok()) << server.error();
    constexpr long long longest = 2147483647;
    using Seconds = decltype(timeval::tv_sec);
    std::vector<timeval> cases = {{static_cast<Seconds>(LONG_MAX), 0},
                                  {static_cast<Seconds>(LONG_MAX), 999999}};
    constexpr long long beyond_32_bits = (1LL << 32) + 1;
    if (std::numeric_limits<Seconds>::max() >= beyond_32_bits)
        cases.push_back({static_cast<Seconds>(beyond_32_bits), 0});
    for (const timeval &tv : cases) {
        SCOPED_TRACE(std::to_string(tv.tv_sec) + " s " + std::to_string(tv.tv_usec) + " us");
        OwnLoop own;
        Session s;
        tovraAsyncContext *ac = open_own(own, s, server.port());
        ASSERT_NE(ac, nullptr);
        ASSERT_EQ(tovraAsyncSetConnectTimeout(ac, tv), TOVRA_OK);
        ASSERT_EQ(tovraAsyncSetTimeout(ac, tv), TOVRA_OK);
        ASSERT_FALSE(own.timers.empty());
        EXPECT_GT(own.timers.back(), longest - 1000);
        EXPECT_LE(own.timers.back(), longest);
        ASSERT_EQ(tovraAsyncCommand(ac, record, tag(0), "PING"), TOVRA_OK);
        ASSERT_TRUE(turn(ac, own));  // connected, PING sent: the reply's wait
        EXPECT_EQ(s.connect_status, TOVRA_OK) << s.errmsg;
        EXPECT_GT(own.timers.back(), longest - 1000);
        EXPECT_LE(own.timers.back(), longest);
        ASSERT_TRUE(turn(ac, own));
        ASSERT_EQ(s.deliveries.size(), 1u);
        EXPECT_EQ(s.deliveries[0].text, "PONG");
        tovraAsyncDisconnect(ac);
        EXPECT_TRUE(own.released);
        EXPECT_EQ(s.disconnect_status, TOVRA_OK);
    }
}

// ---- The output path the asynchronous writer shares with the blocking context

// A blocking write loops over short sends and takes the sent part off only
// at its end: when a send fails midway, the buffer holds exactly what did
// not go, as after every tovraBufferWrite.
TEST(BlockingOutput, AFailedWriteLeavesExactlyTheUnsentBytes) {
    MemoryServer server;
    ASSERT_TRUE(server.ok()) << server.error();
    talmoro::testing::ContextPtr c(tovraConnect("127.0.0.1", server.port()));
    ASSERT_CONNECTED(c);
    Slicer slicer{7, 35};
    ASSERT_EQ(tovraSetTransport(c.get(), &slicing_transport, &slicer), TOVRA_OK) << c->errmsg;
    ASSERT_EQ(tovraAppendCommand(c.get(), "SET %s %s", "key", "value"), TOVRA_OK);
    ASSERT_EQ(tovraAppendCommand(c.get(), "GET %s", "key"), TOVRA_OK);
    const std::string requests = request_bytes({"SET", "key", "value"}) + request_bytes({"GET", "key"});
    void *reply = nullptr;
    EXPECT_EQ(tovraGetReply(c.get(), &reply), TOVRA_ERR);
    EXPECT_EQ(reply, nullptr);
    EXPECT_EQ(std::string(c->errmsg), "the test's transport failed");
    EXPECT_EQ(slicer.sent, 35u);
    EXPECT_EQ(std::string(c->outbuf, moxlength(c->outbuf)), requests.substr(35));
}

}  // namespace
