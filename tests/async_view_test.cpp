// Asynchronous commands whose replies are handed over as views: their
// place among record callbacks, replies that arrive in pieces, the end of a
// failed context, and what a view's command may not be.
#include <talmoro/async.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "async_loops.h"
#include "fake_server.h"
#include "memory_server.h"
#include "test_helpers.h"

namespace {

using namespace std::chrono_literals;
using talmoro::testing::FakeServer;
using talmoro::testing::MemoryServer;
using talmoro::testing::PollLoop;
using talmoro::testing::reply_text;
using talmoro::testing::request_bytes;
using talmoro::testing::Script;

[[nodiscard]] bool is_aggregate(int type) {
    return type == TOVRA_REPLY_ARRAY || type == TOVRA_REPLY_MAP || type == TOVRA_REPLY_SET ||
           type == TOVRA_REPLY_PUSH;
}

std::string text_of(const tovraReplyView &v) {
    if (is_aggregate(v.type)) {
        std::string joined;
        tovraReplyViewIterator it;
        tovraReplyViewIterate(&v, &it);
        tovraReplyView element;
        for (bool first = true; tovraReplyViewNext(&it, &element) == 1; first = false)
            joined.append(first ? "" : " ").append(text_of(element));
        return "[" + joined + "]";
    }
    if (v.type == TOVRA_REPLY_INTEGER) return std::to_string(v.integer);
    if (v.type == TOVRA_REPLY_NIL) return "nil";
    return {v.str, static_cast<std::size_t>(v.len)};
}

// Every callback of a test, in the order they ran: a view's text is
// marked "view:", a record's "record:", no reply "null".
struct Session {
    std::vector<std::pair<std::intptr_t, std::string>> calls;
    int disconnect_status = -1;
    int err = 0;
    std::string errmsg;
    // What a test's callbacks do besides recording.
    void (*after_call)(tovraAsyncContext *, Session &, std::intptr_t) = nullptr;
};

Session &session_of(tovraAsyncContext *ac) { return *static_cast<Session *>(ac->data); }

void *tag(std::intptr_t value) { return reinterpret_cast<void *>(value); }

void on_view(tovraAsyncContext *ac, const tovraReplyView *view, void *privdata) {
    Session &s = session_of(ac);
    const auto t = reinterpret_cast<std::intptr_t>(privdata);
    s.calls.emplace_back(t, view == nullptr ? "null" : "view:" + text_of(*view));
    if (s.after_call != nullptr) s.after_call(ac, s, t);
}

void on_record(tovraAsyncContext *ac, void *reply, void *privdata) {
    Session &s = session_of(ac);
    const auto t = reinterpret_cast<std::intptr_t>(privdata);
    const auto *r = static_cast<const tovraReply *>(reply);
    s.calls.emplace_back(t, r == nullptr ? "null" : "record:" + reply_text(r));
    if (s.after_call != nullptr) s.after_call(ac, s, t);
}

void disconnected(tovraAsyncContext *ac, int status) {
    Session &s = session_of(ac);
    s.disconnect_status = status;
    s.err = ac->c->err;
    s.errmsg = ac->c->errmsg;
}

class AsyncViews : public ::testing::Test {
protected:
    tovraAsyncContext *open(int port) {
        return talmoro::testing::open_bounded(loop, port, &session, nullptr, disconnected);
    }

    // Before the loop, which may still call back as it is freed.
    Session session;
    PollLoop loop;
};

using Calls = std::vector<std::pair<std::intptr_t, std::string>>;

TEST_F(AsyncViews, ViewsAndRecordsAreAnsweredInRequestOrder) {
    MemoryServer server;
    ASSERT_TRUE(server.ok()) << server.error();
    tovraAsyncContext *ac = open(server.port());
    ASSERT_NE(ac, nullptr);
    const char *push[] = {"RPUSH", "list", "a", "b", "c"};
    const std::string get_missing = request_bytes({"GET", "missing"});
    ASSERT_EQ(tovraAsyncCommand(ac, on_record, tag(0), "SET k %s", "v1"), TOVRA_OK);
    ASSERT_EQ(tovraAsyncCommandView(ac, on_view, tag(1), "GET k"), TOVRA_OK);
    ASSERT_EQ(tovraAsyncCommandArgvView(ac, on_view, tag(2), 5, push, nullptr), TOVRA_OK);
    ASSERT_EQ(tovraAsyncCommand(ac, on_record, tag(3), "GET k"), TOVRA_OK);
    ASSERT_EQ(tovraAsyncCommandView(ac, on_view, tag(4), "LRANGE list 0 -1"), TOVRA_OK);
    ASSERT_EQ(tovraAsyncFormattedCommandView(ac, on_view, tag(5), get_missing.data(), get_missing.size()),
              TOVRA_OK);
    ASSERT_EQ(tovraAsyncCommandView(ac, on_view, tag(6), "INCR k"), TOVRA_OK);
    ASSERT_EQ(tovraAsyncCommandView(ac, nullptr, nullptr, "SET k v2"), TOVRA_OK);
    ASSERT_EQ(tovraAsyncCommandView(ac, on_view, tag(7), "GET k"), TOVRA_OK);
    session.after_call = [](tovraAsyncContext *c, Session &, std::intptr_t t) {
        if (t == 7) tovraAsyncDisconnect(c);
    };
    loop.run();
    const Calls expected = {{0, "record:OK"},
                            {1, "view:v1"},
                            {2, "view:3"},
                            {3, "record:v1"},
                            {4, "view:[a b c]"},
                            {5, "view:nil"},
                            {6, "view:ERR value is not an integer or out of range"},
                            {7, "view:v2"}};
    EXPECT_EQ(session.calls, expected);
    EXPECT_EQ(session.disconnect_status, TOVRA_OK) << session.errmsg;
}

// Replies trickle in a few bytes at a time: each view is handed over once,
// whole, and a value larger than the input buffer's first size arrives
// whole too.
TEST_F(AsyncViews, AReplyIsHandedOverOnlyOnceItIsWhole) {
    const std::string large(300'000, 'x');
    const std::string requests = request_bytes({"GET", "a"}) + request_bytes({"LRANGE", "l", "0", "-1"}) +
                                 request_bytes({"GET", "large"});
    std::string replies = "$5\r\nhello\r\n*2\r\n$1\r\np\r\n:7\r\n$300000\r\n";
    replies.append(large).append("\r\n");
    FakeServer server(
        {Script().expect(requests).send_slices(replies.substr(0, 40), 3, 2ms).send(replies.substr(40))},
        {.step_timeout = 5s});
    ASSERT_TRUE(server.ok()) << server.error();
    tovraAsyncContext *ac = open(server.port());
    ASSERT_NE(ac, nullptr);
    ASSERT_EQ(tovraAsyncCommandView(ac, on_view, tag(0), "GET a"), TOVRA_OK);
    ASSERT_EQ(tovraAsyncCommandView(ac, on_view, tag(1), "LRANGE l 0 -1"), TOVRA_OK);
    ASSERT_EQ(tovraAsyncCommandView(ac, on_view, tag(2), "GET large"), TOVRA_OK);
    session.after_call = [](tovraAsyncContext *c, Session &, std::intptr_t t) {
        if (t == 2) tovraAsyncDisconnect(c);
    };
    loop.run();
    const Calls expected = {{0, "view:hello"}, {1, "view:[p 7]"}, {2, "view:" + large}};
    EXPECT_EQ(session.calls, expected);
    EXPECT_EQ(session.disconnect_status, TOVRA_OK) << session.errmsg;
}

// A protocol error ends the context: the views and records still owed get
// null, in their order, then the disconnect callback.
TEST_F(AsyncViews, AFailedContextEndsEveryPendingViewWithNull) {
    const std::string pings = request_bytes({"PING"}) + request_bytes({"PING"}) + request_bytes({"PING"});
    FakeServer server({Script().expect(pings).send("+PONG\r\n!garbage\r\n")}, {.step_timeout = 5s});
    ASSERT_TRUE(server.ok()) << server.error();
    tovraAsyncContext *ac = open(server.port());
    ASSERT_NE(ac, nullptr);
    ASSERT_EQ(tovraAsyncCommandView(ac, on_view, tag(0), "PING"), TOVRA_OK);
    ASSERT_EQ(tovraAsyncCommand(ac, on_record, tag(1), "PING"), TOVRA_OK);
    ASSERT_EQ(tovraAsyncCommandView(ac, on_view, tag(2), "PING"), TOVRA_OK);
    loop.run();
    const Calls expected = {{0, "view:PONG"}, {1, "null"}, {2, "null"}};
    EXPECT_EQ(session.calls, expected);
    EXPECT_EQ(session.disconnect_status, TOVRA_ERR);
    EXPECT_EQ(session.err, TOVRA_ERR_PROTOCOL) << session.errmsg;
}

// Subscriptions take records: a view's subscribe is refused unsent, and over
// protocol 2 a view's command waits for no pub/sub frame: refused while
// subscribed, accepted again once the last unsubscribe is confirmed.
TEST_F(AsyncViews, AViewIsNeverASubscriptionOrAFrame) {
    MemoryServer server;
    ASSERT_TRUE(server.ok()) << server.error();
    tovraAsyncContext *ac = open(server.port());
    ASSERT_NE(ac, nullptr);
    for (const char *subscribe : {"SUBSCRIBE news", "PSUBSCRIBE n*", "SSUBSCRIBE s", "UNSUBSCRIBE"}) {
        SCOPED_TRACE(subscribe);
        EXPECT_EQ(tovraAsyncCommandView(ac, on_view, tag(9), subscribe), TOVRA_ERR);
    }
    ASSERT_EQ(tovraAsyncCommand(ac, on_record, tag(0), "SUBSCRIBE news"), TOVRA_OK);
    EXPECT_EQ(tovraAsyncCommandView(ac, on_view, tag(1), "PING"), TOVRA_ERR);
    session.after_call = [](tovraAsyncContext *c, Session &s, std::intptr_t t) {
        if (s.calls.back().second == "record:[subscribe news 1]") {
            tovraAsyncCommand(c, on_record, tag(2), "UNSUBSCRIBE news");
        } else if (t == 2) {
            tovraAsyncCommandView(c, on_view, tag(3), "PING");
        } else if (t == 3) {
            tovraAsyncDisconnect(c);
        }
    };
    loop.run();
    // The subscription's callback has its last call with the confirmation of
    // the unsubscribe, before the unsubscribe's own.
    const Calls expected = {{1, "null"},
                            {0, "record:[subscribe news 1]"},
                            {0, "record:[unsubscribe news 0]"},
                            {2, "record:[unsubscribe news 0]"},
                            {3, "view:PONG"}};
    EXPECT_EQ(session.calls, expected);
    EXPECT_EQ(session.disconnect_status, TOVRA_OK) << session.errmsg;
}

// Over protocol 3 pub/sub messages are pushes: once HELLO 3 is answered a
// view's command runs while subscribed, and the message that its own
// PUBLISH causes reaches the subscription, not the view.
TEST_F(AsyncViews, OverProtocol3ViewsRunBesideSubscriptions) {
    MemoryServer server;
    ASSERT_TRUE(server.ok()) << server.error();
    tovraAsyncContext *ac = open(server.port());
    ASSERT_NE(ac, nullptr);
    ASSERT_EQ(tovraAsyncHello(ac, on_record, tag(-1), 3, nullptr, nullptr, nullptr), TOVRA_OK);
    ASSERT_EQ(tovraAsyncCommand(ac, on_record, tag(0), "SUBSCRIBE news"), TOVRA_OK);
    session.after_call = [](tovraAsyncContext *c, Session &, std::intptr_t t) {
        if (t == -1) {
            EXPECT_EQ(tovraAsyncCommandView(c, on_view, tag(1), "PUBLISH news hello"), TOVRA_OK);
            EXPECT_EQ(tovraAsyncCommandView(c, on_view, tag(2), "ECHO after"), TOVRA_OK);
        } else if (t == 2) {
            tovraAsyncCommand(c, on_record, tag(3), "UNSUBSCRIBE news");
        } else if (t == 3) {
            tovraAsyncDisconnect(c);
        }
    };
    loop.run();
    ASSERT_GE(session.calls.size(), 4u);
    session.calls.erase(session.calls.begin());  // HELLO's map
    // Where the message lands against PUBLISH's own reply is the server's
    // order; both reach their callbacks.
    Calls seen = session.calls;
    const std::pair<std::intptr_t, std::string> message{0, "record:[message news hello]"};
    const auto at = std::find(seen.begin(), seen.end(), message);
    ASSERT_NE(at, seen.end());
    seen.erase(at);
    const Calls expected = {{0, "record:[subscribe news 1]"},
                            {1, "view:1"},
                            {2, "view:after"},
                            {0, "record:[unsubscribe news 0]"},
                            {3, "record:[unsubscribe news 0]"}};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(session.disconnect_status, TOVRA_OK) << session.errmsg;
}

}  // namespace
