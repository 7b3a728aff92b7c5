// The transport seam: a double set on a connected context takes every send
// and receive, its results are mapped onto the context's conventions, and
// the context closes and reconnects it at the right moments.
#include <gtest/gtest.h>

#include <talmoro/transport.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "memory_server.h"
#include "test_helpers.h"

namespace {

using talmoro::testing::ContextPtr;
using talmoro::testing::MemoryServer;
using talmoro::testing::owned;

// Passes bytes on to the socket, at most `slice` per call, and keeps a
// record of what went through and of the calls the context made.
struct Relay {
    // The default of 1 MiB is far more than these tests pass, so calls go through whole unless a
    // test lowers it.
    int slice = 1 << 20;
    std::string sent;
    std::string received;
    int closes = 0;
    int reconnects = 0;
    int reconnect_result = TOVRA_OK;
    // Stays -1 if the hook has not run or getsockopt failed, so a real time-out of 0 can be told
    // apart from no reading.
    std::int32_t receive_timeout_seen = -1;  // SO_RCVTIMEO in ms, at the last reconnect
};

namespace sockets = talmoro::testing;

// The socket error where the context's recording looks for it.
void record_socket_error(tovraContext *c) {
    errno = sockets::last_socket_error();
    __tovraSetError(c, TOVRA_ERR_IO, nullptr);
}

int relay_send(tovraContext *c, void *state, const char *buf, int len) {
    auto *relay = static_cast<Relay *>(state);
    const long n = sockets::send_bytes(c->sock, buf, static_cast<size_t>(std::min(len, relay->slice)));
    if (n < 0) {
        if (sockets::would_block(sockets::last_socket_error())) return TOVRA_TRANSPORT_WANT_WRITE;
        record_socket_error(c);
        return TOVRA_TRANSPORT_ERROR;
    }
    relay->sent.append(buf, static_cast<size_t>(n));
    return static_cast<int>(n);
}

int relay_receive(tovraContext *c, void *state, char *buf, int len) {
    auto *relay = static_cast<Relay *>(state);
    const long n = sockets::receive_bytes(c->sock, buf, static_cast<size_t>(std::min(len, relay->slice)));
    if (n < 0) {
        if (sockets::would_block(sockets::last_socket_error())) return TOVRA_TRANSPORT_WANT_READ;
        record_socket_error(c);
        return TOVRA_TRANSPORT_ERROR;
    }
    relay->received.append(buf, static_cast<size_t>(n));
    return static_cast<int>(n);
}

int relay_reconnect(tovraContext *c, void *state) {
    auto *relay = static_cast<Relay *>(state);
    ++relay->reconnects;
    if (const long timeout = sockets::receive_timeout_ms(c->sock); timeout >= 0)
        relay->receive_timeout_seen = static_cast<std::int32_t>(timeout);
    if (relay->reconnect_result != TOVRA_OK) __tovraSetError(c, TOVRA_ERR_IO, "relay: handshake refused");
    return relay->reconnect_result;
}

void relay_close(tovraContext *, void *state) { ++static_cast<Relay *>(state)->closes; }

const tovraTransportFunctions relay_functions = {relay_send, relay_receive, relay_reconnect, relay_close};

// Gives each test its own server. A failed assertion in SetUp keeps the test body from running,
// and contexts held as locals of a body are gone before server_ is destroyed.
class TransportTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server_.ok()) << server_.error(); }

    // The result may be a context in error; callers check it with ASSERT_CONNECTED before use.
    ContextPtr connect_blocking() { return ContextPtr(tovraConnect("127.0.0.1", server_.port())); }

    MemoryServer server_;
};

// Queues 400 commands before fetching the first reply, then compares both recorded streams with
// bytes built independently. A lost, repeated or reordered piece at a slice boundary would show as
// a difference.
TEST_F(TransportTest, PipelineGoesThroughTheTransportByteForByte) {
    // Slices of 7 bytes make every send and receive partial.
    for (const int slice : {7, 1 << 20}) {
        SCOPED_TRACE(slice);
        ContextPtr c = connect_blocking();
        ASSERT_CONNECTED(c.get());
        Relay relay;
        relay.slice = slice;
        ASSERT_EQ(tovraSetTransport(c.get(), &relay_functions, &relay), TOVRA_OK);
        std::string expected_requests;
        std::string expected_replies;
        for (int i = 0; i < 200; ++i) {
            const std::string key = std::string("k").append(std::to_string(i));
            // Lengths vary so that reply boundaries fall at different places within the 7-byte
            // slices: i = 0 gives "0", i = 1 gives "v1", i = 36 gives 36 letters and "36", and i =
            // 37 starts again with "37".
            const std::string value = std::string(static_cast<size_t>(i % 37), 'v') + std::to_string(i);
            ASSERT_EQ(tovraAppendCommand(c.get(), "SET %s %s", key.c_str(), value.c_str()), TOVRA_OK);
            ASSERT_EQ(tovraAppendCommand(c.get(), "GET %s", key.c_str()), TOVRA_OK);
            expected_requests += talmoro::testing::request_bytes({"SET", key, value});
            expected_requests += talmoro::testing::request_bytes({"GET", key});
            // One SET status followed by one GET bulk reply; for i = 1 this is
            // "+OK\r\n$2\r\nv1\r\n".
            expected_replies += "+OK\r\n$" + std::to_string(value.size()) + "\r\n" + value + "\r\n";
        }
        std::string values;
        for (int i = 0; i < 400; ++i) {
            void *reply = nullptr;
            ASSERT_EQ(tovraGetReply(c.get(), &reply), TOVRA_OK) << c->errmsg;
            const auto r = owned(reply);
            // Replies come in command order, so even ones answer SET and odd ones answer GET.
            if (i % 2 == 1) values.append(r->str, static_cast<size_t>(r->len)).append(",");
        }
        EXPECT_EQ(relay.sent, expected_requests);
        EXPECT_EQ(relay.received, expected_replies);
        // The first two values are "0" and "v1", which joined with commas begin "0,v1".
        EXPECT_EQ(values.substr(0, 4), "0,v1");
    }
}

// Scripted results, the socket never touched: what the context makes of each.
struct Scripted {
    std::vector<int> results;  // one per call, in order; then WANT_READ
    // Chooses whether an error result also records its error on the context, since the two cases
    // are reported differently.
    bool record_error = false;
    int calls = 0;
    int closes = 0;
};

// Serves both directions from one script, so calls counts sends and receives together. The count
// goes on after the script runs out, which lets a test notice a call it did not expect.
int scripted_next(tovraContext *c, void *state, char *buf, int len) {
    auto *script = static_cast<Scripted *>(state);
    const auto index = static_cast<size_t>(script->calls++);
    const int result = index < script->results.size() ? script->results[index] : TOVRA_TRANSPORT_WANT_READ;
    // A result may claim more than len on purpose, so the fill is capped at len to stay inside the
    // buffer. The filler '+' begins a status reply and is incomplete by itself.
    if (result > 0 && buf != nullptr) std::fill_n(buf, std::min(result, len), '+');
    if (result == TOVRA_TRANSPORT_ERROR && script->record_error)
        __tovraSetError(c, TOVRA_ERR_IO, "scripted: bad record mac");
    return result;
}

int scripted_send(tovraContext *c, void *state, const char *, int len) {
    // Passes no buffer, because outgoing bytes are const and must not be filled.
    return scripted_next(c, state, nullptr, len);
}

void scripted_close(tovraContext *, void *state) { ++static_cast<Scripted *>(state)->closes; }

// The reconnect hook is left null, which tovraSetTransport accepts; send and receive are the
// required ones.
const tovraTransportFunctions scripted_functions = {scripted_send, scripted_next, nullptr, scripted_close};

// One row gives the result of the second transport call and what the context must make of it.
// reading picks tovraBufferRead or tovraBufferWrite, and expected_waits_for is 0 where nothing is
// to be waited for.
struct ResultCase {
    const char *name;
    bool blocking;
    bool reading;
    int result;
    bool record_error;
    int expected_status;
    int expected_waits_for;
    int expected_err;
    const char *expected_message;  // null: the time-out text
};

// A want is an ordinary outcome on a non-blocking context, which reports the direction to wait
// for, but a time-out error on a blocking one. Zero depends on the direction: end of stream for a
// read, invalid for a write. In the oversized write, 1 of 14 bytes has already gone, so 100 is
// more than the 13 left.
const ResultCase result_cases[] = {
    {"ReadWantsRead", false, true, TOVRA_TRANSPORT_WANT_READ, false, TOVRA_OK, TOVRA_WAIT_READ, 0, ""},
    {"ReadWantsWrite", false, true, TOVRA_TRANSPORT_WANT_WRITE, false, TOVRA_OK, TOVRA_WAIT_WRITE, 0, ""},
    {"WriteWantsRead", false, false, TOVRA_TRANSPORT_WANT_READ, false, TOVRA_OK, TOVRA_WAIT_READ, 0, ""},
    {"WriteWantsWrite", false, false, TOVRA_TRANSPORT_WANT_WRITE, false, TOVRA_OK, TOVRA_WAIT_WRITE, 0, ""},
    {"BlockingReadWantIsATimeOut", true, true, TOVRA_TRANSPORT_WANT_READ, false, TOVRA_ERR, 0, TOVRA_ERR_IO,
     nullptr},
    {"BlockingWriteWantIsATimeOut", true, false, TOVRA_TRANSPORT_WANT_READ, false, TOVRA_ERR, 0, TOVRA_ERR_IO,
     nullptr},
    {"ReadErrorKeepsItsMessage", false, true, TOVRA_TRANSPORT_ERROR, true, TOVRA_ERR, 0, TOVRA_ERR_IO,
     "scripted: bad record mac"},
    {"WriteErrorKeepsItsMessage", true, false, TOVRA_TRANSPORT_ERROR, true, TOVRA_ERR, 0, TOVRA_ERR_IO,
     "scripted: bad record mac"},
    {"UnrecordedErrorStillFails", false, true, TOVRA_TRANSPORT_ERROR, false, TOVRA_ERR, 0, TOVRA_ERR_OTHER,
     "Transport failed without an error"},
    {"ReadOfZeroIsTheEnd", true, true, 0, false, TOVRA_ERR, 0, TOVRA_ERR_EOF, "Server closed the connection"},
    {"WriteOfZeroIsInvalid", false, false, 0, false, TOVRA_ERR, 0, TOVRA_ERR_OTHER,
     "Transport returned an invalid result"},
    {"ReadPastTheBufferIsInvalid", false, true, 16385, false, TOVRA_ERR, 0, TOVRA_ERR_OTHER,
     "Transport returned an invalid result"},
    {"WritePastTheBufferIsInvalid", false, false, 100, false, TOVRA_ERR, 0, TOVRA_ERR_OTHER,
     "Transport returned an invalid result"},
    {"UnknownCodeIsInvalid", false, true, -7, false, TOVRA_ERR, 0, TOVRA_ERR_OTHER,
     "Transport returned an invalid result"},
};

class TransportResultTest : public TransportTest, public ::testing::WithParamInterface<ResultCase> {};

// Makes two calls through the script: the first moves one byte and must succeed, the second
// returns the result under test.
TEST_P(TransportResultTest, MapsOntoTheContext) {
    const ResultCase &test = GetParam();
    ContextPtr c(test.blocking ? tovraConnect("127.0.0.1", server_.port())
                               : tovraConnectNonBlock("127.0.0.1", server_.port()));
    ASSERT_CONNECTED(c.get());
    // A byte moved first shows that a want after it is not left over.
    Scripted script{{1, test.result}, test.record_error};
    ASSERT_EQ(tovraSetTransport(c.get(), &scripted_functions, &script), TOVRA_OK);
    int status = TOVRA_OK;
    if (test.reading) {
        ASSERT_EQ(tovraBufferRead(c.get()), TOVRA_OK);
        EXPECT_EQ(tovraTransportWaitsFor(c.get()), 0);
        status = tovraBufferRead(c.get());
    } else {
        // The request is 14 bytes and the script takes 1, so 13 remain and done must come back 0.
        ASSERT_EQ(__tovraAppendCommand(c.get(), "*1\r\n$4\r\nPING\r\n", 14), TOVRA_OK);
        int done = -1;
        ASSERT_EQ(tovraBufferWrite(c.get(), &done), TOVRA_OK);
        EXPECT_EQ(done, 0);
        EXPECT_EQ(tovraTransportWaitsFor(c.get()), 0);
        status = tovraBufferWrite(c.get(), &done);
    }
    EXPECT_EQ(status, test.expected_status);
    EXPECT_EQ(tovraTransportWaitsFor(c.get()), test.expected_waits_for);
    const std::string message =
        test.expected_message != nullptr ? test.expected_message : talmoro::testing::system_text(10060);
    EXPECT_CTX_ERROR(c.get(), test.expected_err, message);
    // One transport call per buffer call: the context does not retry by itself after a want or an
    // error.
    EXPECT_EQ(script.calls, 2);
    if (test.expected_status == TOVRA_ERR) {
        // An error is final: the transport is not asked again.
        EXPECT_EQ(tovraBufferRead(c.get()), TOVRA_ERR);
        EXPECT_EQ(script.calls, 2);
    }
    // Frees the context while script is still alive, so that the close can be counted; it comes
    // once, after an error as well.
    c.reset();
    EXPECT_EQ(script.closes, 1);
}

// The row name becomes part of the test name, so names must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Results, TransportResultTest, ::testing::ValuesIn(result_cases),
                         [](const auto &each) { return std::string(each.param.name); });

// With no transport set, an empty socket gives the same answer as a transport that wants to read:
// success, and a wait for readable.
TEST_F(TransportTest, PlainNonBlockingReadWaitsForReadable) {
    ContextPtr c(tovraConnectNonBlock("127.0.0.1", server_.port()));
    ASSERT_CONNECTED(c.get());
    EXPECT_EQ(tovraTransportState(c.get()), nullptr);
    EXPECT_EQ(tovraBufferRead(c.get()), TOVRA_OK);
    EXPECT_EQ(tovraTransportWaitsFor(c.get()), TOVRA_WAIT_READ);
}

TEST_F(TransportTest, EachWayOfLettingGoClosesTheTransportOnce) {
    // Declared outside the block so that their counts can be read after the context is freed.
    Relay first;
    Relay second;
    {
        ContextPtr c = connect_blocking();
        ASSERT_CONNECTED(c.get());
        ASSERT_EQ(tovraSetTransport(c.get(), &relay_functions, &first), TOVRA_OK);
        EXPECT_EQ(tovraTransportState(c.get()), &first);
        // Replaced: the old one closes, the new one takes over.
        ASSERT_EQ(tovraSetTransport(c.get(), &relay_functions, &second), TOVRA_OK);
        EXPECT_EQ(first.closes, 1);
        EXPECT_EQ(tovraTransportState(c.get()), &second);
        // A new connect belongs to a new connection: back to plain.
        ASSERT_EQ(tovraContextConnectTcp(c.get(), "127.0.0.1", server_.port(), nullptr), TOVRA_OK);
        EXPECT_EQ(second.closes, 1);
        EXPECT_EQ(tovraTransportState(c.get()), nullptr);
        const auto pong = owned(tovraCommand(c.get(), "PING"));
        ASSERT_NE(pong, nullptr) << c->errmsg;
        // The PING was answered without passing through the relay, so the plain socket functions
        // are in use again.
        EXPECT_TRUE(second.sent.empty());
        // Null goes back to plain, closing what was set.
        Relay third;
        ASSERT_EQ(tovraSetTransport(c.get(), &relay_functions, &third), TOVRA_OK);
        ASSERT_EQ(tovraSetTransport(c.get(), nullptr, nullptr), TOVRA_OK);
        EXPECT_EQ(third.closes, 1);
        // Sets first a second time, after its earlier close on being replaced, which is why its
        // total ends at 2.
        ASSERT_EQ(tovraSetTransport(c.get(), &relay_functions, &first), TOVRA_OK);
    }
    EXPECT_EQ(first.closes, 2);  // by tovraFree
    EXPECT_EQ(second.closes, 1);
}

TEST_F(TransportTest, ReconnectKeepsTheTransportAndRunsItsHook) {
    ContextPtr c = connect_blocking();
    ASSERT_CONNECTED(c.get());
    Relay relay;
    ASSERT_EQ(tovraSetTransport(c.get(), &relay_functions, &relay), TOVRA_OK);
    ASSERT_EQ(tovraSetTimeout(c.get(), timeval{2, 500000}), TOVRA_OK);
    ASSERT_EQ(tovraReconnect(c.get()), TOVRA_OK) << c->errmsg;
    EXPECT_EQ(relay.reconnects, 1);
    // The hook runs on the new socket as it is set up again.
    EXPECT_EQ(relay.receive_timeout_seen, 2500);
    EXPECT_EQ(relay.closes, 0);
    const auto pong = owned(tovraCommand(c.get(), "PING"));
    ASSERT_NE(pong, nullptr) << c->errmsg;
    // Holds just the PING, so the reconnect sent nothing of its own through the relay.
    EXPECT_EQ(relay.sent, talmoro::testing::request_bytes({"PING"}));

    relay.reconnect_result = TOVRA_ERR;
    EXPECT_EQ(tovraReconnect(c.get()), TOVRA_ERR);
    EXPECT_CTX_ERROR(c.get(), TOVRA_ERR_IO, "relay: handshake refused");
    EXPECT_EQ(relay.reconnects, 2);
    // Nothing goes out in the clear after a failed hook.
    EXPECT_EQ(tovraCommand(c.get(), "PING"), nullptr);
    // sent accumulates over the whole test, so a second PING would have made it longer.
    EXPECT_EQ(relay.sent, talmoro::testing::request_bytes({"PING"}));
}

TEST_F(TransportTest, SettingIsRefusedWithoutAUsableConnection) {
    Relay relay;
    EXPECT_EQ(tovraSetTransport(nullptr, &relay_functions, &relay), TOVRA_ERR);

    ContextPtr refused(tovraConnect("127.0.0.1", 1));
    ASSERT_NE(refused, nullptr);
    ASSERT_NE(refused->err, 0);
    // A copy, because errmsg belongs to the context and is compared after the refused call: an
    // earlier error must not be overwritten.
    const std::string before = refused->errmsg;
    EXPECT_EQ(tovraSetTransport(refused.get(), &relay_functions, &relay), TOVRA_ERR);
    EXPECT_EQ(refused->errmsg, before);

    ContextPtr c = connect_blocking();
    ASSERT_CONNECTED(c.get());
    // The missing receive is what gets this refused; a null reconnect is allowed. Unlike the
    // failed context above, a healthy one takes on the error.
    const tovraTransportFunctions no_receive = {relay_send, nullptr, nullptr, relay_close};
    EXPECT_EQ(tovraSetTransport(c.get(), &no_receive, &relay), TOVRA_ERR);
    EXPECT_CTX_ERROR(c.get(), TOVRA_ERR_OTHER, "Invalid transport: send and receive are required");
    c.reset();
    // Still the caller's: never closed by a context that refused it.
    EXPECT_EQ(relay.closes, 0);
}

TEST_F(TransportTest, SetupTimeoutIsTheConnectOneOrElseTheCommandOne) {
    timeval tv{};
    ContextPtr unbounded = connect_blocking();
    ASSERT_CONNECTED(unbounded.get());
    EXPECT_EQ(tovraTransportSetupTimeout(unbounded.get(), &tv), 0);
    ASSERT_EQ(tovraSetTimeout(unbounded.get(), timeval{0, 500}), TOVRA_OK);
    EXPECT_EQ(tovraTransportSetupTimeout(unbounded.get(), &tv), 0) << "below a millisecond is none";
    ASSERT_EQ(tovraSetTimeout(unbounded.get(), timeval{3, 250000}), TOVRA_OK);
    ASSERT_EQ(tovraTransportSetupTimeout(unbounded.get(), &tv), 1);
    EXPECT_EQ(tv.tv_sec, 3);
    EXPECT_EQ(tv.tv_usec, 250000);

    ContextPtr bounded(tovraConnectWithTimeout("127.0.0.1", server_.port(), timeval{2, 0}));
    ASSERT_CONNECTED(bounded.get());
    ASSERT_EQ(tovraSetTimeout(bounded.get(), timeval{7, 0}), TOVRA_OK);
    ASSERT_EQ(tovraTransportSetupTimeout(bounded.get(), &tv), 1);
    EXPECT_EQ(tv.tv_sec, 2);
    EXPECT_EQ(tv.tv_usec, 0);

    // A time-out no platform wait can take is kept as the longest one can,
    // so that a handshake's deadline can neither wrap nor overflow.
    ContextPtr huge(tovraConnectWithTimeout("127.0.0.1", server_.port(),
                                            timeval{std::numeric_limits<long>::max(), 999999}));
    ASSERT_CONNECTED(huge.get());
    ASSERT_EQ(tovraTransportSetupTimeout(huge.get(), &tv), 1);
    EXPECT_EQ(tv.tv_sec, 2147483);
    EXPECT_EQ(tv.tv_usec, 647000);
}

}  // namespace
