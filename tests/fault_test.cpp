// A peer that misbehaves at each step of a command: right after the
// connection is made, while the request is written, while the reply is
// read, and in the reply's bytes. Each time the command reports its error
// (code and message), the context refuses further socket steps, and
// releasing it leaves no block, descriptor or reply tree behind.
#include "platform/winsock.h"  // before any system socket header

#include <gtest/gtest.h>

#include <talmoro/talmoro.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "alloc_failure.h"
#include "fake_server.h"
#include "test_helpers.h"

namespace {

using talmoro::testing::ContextPtr;
using talmoro::testing::open_descriptors;
using talmoro::testing::system_text;

namespace ws = talmoro::winsock;
using talmoro::testing::FakeServer;
using talmoro::testing::FakeServerOptions;
using talmoro::testing::Script;
using namespace std::chrono_literals;

// PING as the peer must see it.
constexpr std::string_view ping = "*1\r\n$4\r\nPING\r\n";
constexpr std::string_view partial_array = "*3\r\n:1\r\n$3\r\nfo";
constexpr const char *closed = "Server closed the connection";

// Far more than the socket buffers of both ends hold when they are small,
// so that the write is still under way when the peer acts.
constexpr std::size_t large_value_size = std::size_t{1} << 20;
constexpr int small_buffer = 4096;

struct FaultCase {
    const char *name;
    Script script;
    // Replies to earlier PINGs that come out fine before the failure.
    std::vector<std::string> replies_before = {};
    std::string message = {};
    // Only the stalls are meant to reach the time-out; for the rest it is
    // merely the bound of a wait that should never come near it.
    std::chrono::milliseconds timeout = 5s;
    int err = 0;
    // A megabyte request over small socket buffers, instead of a PING.
    bool large_request = false;
    // Let the peer's close, reset or bytes arrive before the command starts.
    bool await_peer = false;
    // The failure came while writing: part of the request is still queued.
    bool unsent_left = false;
    // Why the case can't be played under Wine, whose sockets differ from
    // Windows' own there; null when it can.
    const char *not_under_wine = nullptr;
};

void PrintTo(const FaultCase &fault, std::ostream *out) { *out << fault.name; }

std::vector<FaultCase> fault_cases() {
    return {
        // Connect: the peer acts before any request arrives.
        {.name = "connect_peer_closes",
         .script = Script().close(),
         .message = closed,
         .err = TOVRA_ERR_EOF,
         .await_peer = true},
        {.name = "connect_peer_resets",
         .script = Script().reset(),
         .message = system_text(ws::WSAECONNRESET),
         .err = TOVRA_ERR_IO,
         .await_peer = true,
         .unsent_left = true},
        {.name = "connect_peer_greets_with_garbage",
         .script = Script().send("hello\r\n"),
         .message = "Protocol error, got \"h\" as reply type byte",
         .err = TOVRA_ERR_PROTOCOL,
         .await_peer = true},

        // Write: the peer stops reading, or goes away, in mid-request.
        {.name = "write_peer_stops_reading",
         .script = Script().stay_silent(),
         .message = system_text(ws::WSAETIMEDOUT),
         .timeout = 200ms,
         .err = TOVRA_ERR_IO,
         .large_request = true,
         .unsent_left = true},
        {.name = "write_peer_resets",
         .script = Script().discard(small_buffer).reset(),
         .message = system_text(ws::WSAECONNRESET),
         .err = TOVRA_ERR_IO,
         .large_request = true,
         .unsent_left = true},
        {.name = "write_peer_closes_unread",
         .script = Script().discard(small_buffer).close(),
         .message = system_text(ws::WSAECONNRESET),
         .err = TOVRA_ERR_IO,
         .large_request = true,
         .unsent_left = true,
         .not_under_wine = "Wine reports the send into a reset connection with another code than 10054"},

        // Read: a reply under construction when the peer stalls or resets.
        {.name = "read_peer_stalls_mid_reply",
         .script = Script().expect(ping).send(partial_array).stay_silent(),
         .message = system_text(ws::WSAETIMEDOUT),
         .timeout = 200ms,
         .err = TOVRA_ERR_IO},
        {.name = "read_peer_resets_mid_reply",
         .script = Script().expect(ping).send(partial_array).reset(),
         .message = system_text(ws::WSAECONNRESET),
         .err = TOVRA_ERR_IO,
         .not_under_wine = "Wine: a close with SO_LINGER 0 after bytes reaches the peer as an orderly end"},

        // Parse: bytes that break the grammar, some inside a reply already
        // under way, some after a reply taken fine.
        {.name = "parse_bad_type_inside_array",
         .script = Script().expect(ping).send("*2\r\n:1\r\n?x\r\n"),
         .message = "Protocol error, got \"?\" as reply type byte",
         .err = TOVRA_ERR_PROTOCOL},
        {.name = "parse_garbage_after_a_reply",
         .script = Script().expect(ping).send("+PONG\r\n").expect(ping).send("\x01junk\r\n"),
         .replies_before = {"PONG"},
         .message = "Protocol error, got \"\\x01\" as reply type byte",
         .err = TOVRA_ERR_PROTOCOL},
        {.name = "parse_bulk_length_too_long",
         .script = Script().expect(ping).send("*1\r\n$2147483648\r\n"),
         .message = "Protocol error, bulk string length exceeds 2147483647",
         .err = TOVRA_ERR_PROTOCOL},
        {.name = "parse_element_count_too_large",
         .script = Script().expect(ping).send("*2147483648\r\n"),
         .message = "Protocol error, multi bulk count exceeds 2147483647",
         .err = TOVRA_ERR_PROTOCOL},
    };
}

class FaultTest : public ::testing::TestWithParam<FaultCase> {};

// Until the peer's close, reset or first bytes are there to read.
bool peer_has_acted(const tovraContext *c) {
    return talmoro::testing::wait_socket(c->sock, talmoro::testing::poll_in, 5000);
}

void *issue(tovraContext *c, bool large_request) {
    if (!large_request) return tovraCommand(c, "PING");
    const std::string value(large_value_size, 'v');
    return tovraCommand(c, "SET big %b", value.data(), value.size());
}

TEST_P(FaultTest, ReportsTheErrorAndReleasesEverything) {
    const FaultCase &fault = GetParam();
    if (fault.not_under_wine != nullptr && talmoro::testing::running_under_wine())
        GTEST_SKIP() << fault.not_under_wine;
    const std::size_t descriptors = open_descriptors();
    talmoro::testing::AllocationTracker tracker;
    FakeServerOptions options;
    if (fault.large_request) options.receive_buffer = small_buffer;
    FakeServer server({fault.script}, options);
    ASSERT_TRUE(server.ok()) << server.error();

    ContextPtr c(tovraConnect("127.0.0.1", server.port()));
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->err, 0) << c->errmsg;
    const auto ms = fault.timeout.count();
    timeval timeout{};
    timeout.tv_sec = static_cast<decltype(timeout.tv_sec)>(ms / 1000);
    timeout.tv_usec = static_cast<decltype(timeout.tv_usec)>(ms % 1000 * 1000);
    ASSERT_EQ(tovraSetTimeout(c.get(), timeout), TOVRA_OK) << c->errmsg;
    if (fault.large_request) {
        ASSERT_EQ(talmoro::testing::set_send_buffer(c->sock, small_buffer), 0);
    }
    if (fault.await_peer) {
        ASSERT_TRUE(peer_has_acted(c.get()));
    }

    for (const std::string &expected : fault.replies_before) {
        auto *reply = static_cast<tovraReply *>(tovraCommand(c.get(), "PING"));
        ASSERT_NE(reply, nullptr) << c->errmsg;
        EXPECT_EQ(std::string(reply->str, static_cast<std::size_t>(reply->len)), expected);
        freeReplyObject(reply);
    }
    EXPECT_EQ(issue(c.get(), fault.large_request), nullptr);
    EXPECT_EQ(c->err, fault.err);
    EXPECT_EQ(std::string(c->errmsg), fault.message);
    EXPECT_EQ(moxlength(c->outbuf) > 0, fault.unsent_left) << moxlength(c->outbuf) << " bytes unsent";
    EXPECT_TRUE(server.finished()) << server.report();

    // The context in error refuses further socket steps and keeps its error.
    int done = -1;
    EXPECT_EQ(tovraBufferWrite(c.get(), &done), TOVRA_ERR);
    EXPECT_EQ(tovraBufferRead(c.get()), TOVRA_ERR);
    EXPECT_EQ(tovraCommand(c.get(), "PING"), nullptr);
    EXPECT_EQ(done, -1);
    EXPECT_EQ(c->err, fault.err);
    EXPECT_EQ(std::string(c->errmsg), fault.message);

    // Released while the peer is still there, stalled or not.
    c.reset();
    EXPECT_EQ(tracker.live(), 0u) << "blocks leaked";
    server.stop();
    EXPECT_EQ(open_descriptors(), descriptors) << "descriptors leaked";
}

INSTANTIATE_TEST_SUITE_P(EveryStep, FaultTest, ::testing::ValuesIn(fault_cases()),
                         [](const ::testing::TestParamInfo<FaultCase> &row) { return row.param.name; });

}  // namespace
