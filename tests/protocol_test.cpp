// The newer protocol on a context: HELLO and the protocol it agrees on,
// pushes taken out of the replies (blocking, pipelined, non-blocking), the
// subscribe confirmations that stay replies, and the options' HELLO set-up.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <talmoro/talmoro.h>

#include "fake_server.h"
#include "test_helpers.h"

namespace {

using namespace std::chrono_literals;
using talmoro::testing::ContextPtr;
using talmoro::testing::FakeServer;
using talmoro::testing::FakeServerOptions;
using talmoro::testing::owned;
using talmoro::testing::request_bytes;
using talmoro::testing::Script;

const std::string hello3 = request_bytes({"HELLO", "3"});
const std::string hello3_map =
    "%3\r\n$6\r\nserver\r\n$12\r\ntovra-memory\r\n$5\r\nproto\r\n:3\r\n$2\r\nid\r\n:7\r\n";
const std::string invalidate_k = ">2\r\n$10\r\ninvalidate\r\n*1\r\n$1\r\nk\r\n";
const std::string message_push = ">3\r\n$7\r\nmessage\r\n$2\r\nch\r\n$2\r\nhi\r\n";

FakeServerOptions quick() {
    FakeServerOptions options;
    options.step_timeout = 2s;
    return options;
}

ContextPtr connect_to(const FakeServer &server) {
    return ContextPtr(tovraConnect("127.0.0.1", server.port()));
}

// What a push handler saw: each push's kind (its first element).
struct Pushes {
    std::vector<std::string> kinds;
};

void collect(void *priv, void *reply) {
    auto *r = static_cast<tovraReply *>(reply);
    auto *pushes = static_cast<Pushes *>(priv);
    pushes->kinds.emplace_back(r->type == TOVRA_REPLY_PUSH && r->elements > 0 ? r->element[0]->str : "?");
    freeReplyObject(reply);
}

std::string text(const tovraReply *r) { return r == nullptr ? "(none)" : std::string(r->str, r->len); }

TEST(ProtocolTest, HelloAgreesOnTheProtocolAndARefusalKeepsTheOld) {
    FakeServer server({Script()
                           .expect(request_bytes({"HELLO", "3", "AUTH", "default", "pw", "SETNAME", "app"}))
                           .send("-ERR unknown command 'HELLO'\r\n")
                           .expect(hello3)
                           .send(hello3_map)
                           .expect(request_bytes({"HELLO", "2"}))
                           .send("*2\r\n$5\r\nproto\r\n:2\r\n")},
                      quick());
    ASSERT_TRUE(server.ok()) << server.error();
    const ContextPtr c = connect_to(server);
    ASSERT_CONNECTED(c.get());
    EXPECT_EQ(tovraProtocol(c.get()), 2);
    const auto refused = owned(tovraHello(c.get(), 3, nullptr, "pw", "app"));
    ASSERT_NE(refused, nullptr) << c->errmsg;
    EXPECT_EQ(refused->type, TOVRA_REPLY_ERROR);
    EXPECT_EQ(tovraProtocol(c.get()), 2);
    EXPECT_EQ(c->err, 0);
    const auto agreed = owned(tovraHello(c.get(), 3, nullptr, nullptr, nullptr));
    ASSERT_NE(agreed, nullptr) << c->errmsg;
    EXPECT_EQ(agreed->type, TOVRA_REPLY_MAP);
    EXPECT_EQ(tovraProtocol(c.get()), 3);
    const auto back = owned(tovraHello(c.get(), 2, nullptr, nullptr, nullptr));
    ASSERT_NE(back, nullptr) << c->errmsg;
    EXPECT_EQ(tovraProtocol(c.get()), 2);
    EXPECT_TRUE(server.finished()) << server.report();
}

TEST(ProtocolTest, AHelloByHandIsNotedAndAReconnectStartsOver) {
    FakeServer server({Script().expect(hello3).send(hello3_map).close(), Script()}, quick());
    ASSERT_TRUE(server.ok()) << server.error();
    const ContextPtr c = connect_to(server);
    ASSERT_CONNECTED(c.get());
    const auto agreed = owned(tovraCommand(c.get(), "HELLO %d", 3));
    ASSERT_NE(agreed, nullptr) << c->errmsg;
    EXPECT_EQ(tovraProtocol(c.get()), 3);
    ASSERT_EQ(tovraReconnect(c.get()), TOVRA_OK) << c->errmsg;
    EXPECT_EQ(tovraProtocol(c.get()), 2);
}

// Pushes before, between and after replies never take a reply's place.
TEST(ProtocolTest, PushesGoToTheHandlerAndNeverBecomeAReply) {
    const std::string two_gets = request_bytes({"GET", "k"}) + request_bytes({"GET", "j"});
    for (const bool with_handler : {true, false}) {
        SCOPED_TRACE(with_handler ? "with a handler" : "released without one");
        FakeServer server({Script()
                               .expect(request_bytes({"GET", "k"}))
                               .send(invalidate_k + "$1\r\nv\r\n")
                               .expect(two_gets)
                               .send(message_push + "$2\r\nv1\r\n" + invalidate_k + invalidate_k + "_\r\n")},
                          quick());
        ASSERT_TRUE(server.ok()) << server.error();
        const ContextPtr c = connect_to(server);
        ASSERT_CONNECTED(c.get());
        Pushes pushes;
        if (with_handler) tovraSetPushHandler(c.get(), collect, &pushes);
        const auto first = owned(tovraCommand(c.get(), "GET k"));
        EXPECT_EQ(text(first.get()), "v");
        ASSERT_EQ(tovraAppendCommand(c.get(), "GET k"), TOVRA_OK);
        ASSERT_EQ(tovraAppendCommand(c.get(), "GET j"), TOVRA_OK);
        void *reply = nullptr;
        ASSERT_EQ(tovraGetReply(c.get(), &reply), TOVRA_OK) << c->errmsg;
        EXPECT_EQ(text(owned(reply).get()), "v1");
        ASSERT_EQ(tovraGetReply(c.get(), &reply), TOVRA_OK) << c->errmsg;
        const auto nil = owned(reply);
        ASSERT_NE(nil, nullptr);
        EXPECT_EQ(nil->type, TOVRA_REPLY_NIL);
        if (with_handler) {
            EXPECT_EQ(pushes.kinds,
                      (std::vector<std::string>{"invalidate", "message", "invalidate", "invalidate"}));
        }
        EXPECT_TRUE(server.finished()) << server.report();
    }
}

TEST(ProtocolTest, ANonBlockingContextNeverHandsOutAPush) {
    FakeServer server(
        {Script().expect(request_bytes({"GET", "k"})).send(invalidate_k).pause(50ms).send("$1\r\nv\r\n")},
        quick());
    ASSERT_TRUE(server.ok()) << server.error();
    const ContextPtr c(tovraConnectNonBlock("127.0.0.1", server.port()));
    ASSERT_CONNECTED(c.get());
    Pushes pushes;
    tovraSetPushHandler(c.get(), collect, &pushes);
    ASSERT_EQ(tovraAppendCommand(c.get(), "GET k"), TOVRA_OK);
    int done = 0;
    while (done == 0) ASSERT_EQ(tovraBufferWrite(c.get(), &done), TOVRA_OK) << c->errmsg;
    void *reply = nullptr;
    for (auto until = std::chrono::steady_clock::now() + 5s; reply == nullptr;) {
        ASSERT_LT(std::chrono::steady_clock::now(), until);
        ASSERT_EQ(tovraBufferRead(c.get()), TOVRA_OK) << c->errmsg;
        ASSERT_EQ(tovraGetReply(c.get(), &reply), TOVRA_OK) << c->errmsg;
    }
    EXPECT_EQ(text(owned(reply).get()), "v");
    EXPECT_EQ(pushes.kinds, std::vector<std::string>{"invalidate"});
}

TEST(ProtocolTest, SubscribeConfirmationsStayTheRepliesOfTheirCommands) {
    FakeServer server({Script()
                           .expect(request_bytes({"SUBSCRIBE", "ch"}))
                           .send(">3\r\n$9\r\nsubscribe\r\n$2\r\nch\r\n:1\r\n" + message_push)
                           .expect(request_bytes({"UNSUBSCRIBE", "ch"}))
                           .send(">3\r\n$11\r\nunsubscribe\r\n$2\r\nch\r\n:0\r\n")},
                      quick());
    ASSERT_TRUE(server.ok()) << server.error();
    const ContextPtr c = connect_to(server);
    ASSERT_CONNECTED(c.get());
    Pushes pushes;
    tovraSetPushHandler(c.get(), collect, &pushes);
    const auto subscribed = owned(tovraCommand(c.get(), "SUBSCRIBE ch"));
    ASSERT_NE(subscribed, nullptr) << c->errmsg;
    EXPECT_EQ(subscribed->type, TOVRA_REPLY_PUSH);
    EXPECT_EQ(text(subscribed->element[0]), "subscribe");
    const auto unsubscribed = owned(tovraCommand(c.get(), "UNSUBSCRIBE ch"));
    ASSERT_NE(unsubscribed, nullptr) << c->errmsg;
    EXPECT_EQ(text(unsubscribed->element[0]), "unsubscribe");
    EXPECT_EQ(pushes.kinds, std::vector<std::string>{"message"});
    EXPECT_TRUE(server.finished()) << server.report();
}

TEST(ProtocolTest, OptionsAskingForProtocol3FoldTheSetupIntoHello) {
    const std::string setup = request_bytes({"HELLO", "3", "AUTH", "app", "pw", "SETNAME", "worker"}) +
                              request_bytes({"SELECT", "2"});
    FakeServer server({Script()
                           .expect(setup)
                           .send(hello3_map + "+OK\r\n")
                           .expect(request_bytes({"PING"}))
                           .send("+PONG\r\n"),
                       Script().expect(setup).send("-NOPROTO unsupported protocol version\r\n-ERR no\r\n")},
                      quick());
    ASSERT_TRUE(server.ok()) << server.error();
    tovraOptions o = TOVRA_OPTIONS_INIT;
    o.port = server.port();
    o.user = "app";
    o.password = "pw";
    o.db = 2;
    o.client_name = "worker";
    o.protocol = 3;
    const ContextPtr c(tovraConnectWithOptions(&o));
    ASSERT_CONNECTED(c.get());
    EXPECT_EQ(tovraProtocol(c.get()), 3);
    EXPECT_EQ(text(owned(tovraCommand(c.get(), "PING")).get()), "PONG");
    const ContextPtr refused(tovraConnectWithOptions(&o));
    EXPECT_CTX_ERROR(refused.get(), TOVRA_ERR_OTHER, "HELLO failed: NOPROTO unsupported protocol version");
    EXPECT_TRUE(server.finished()) << server.report();
}

}  // namespace
