// Buffered I/O, reply taking and the command families, against the scripted
// fake server (exact bytes, faults) and the test server (integration).
#include "platform/winsock.h"  // before any system socket header

#include <gtest/gtest.h>

#include <talmoro/talmoro.h>
#include <talmoro/transport.h>

#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "alloc_failure.h"
#include "context.h"
#include "fake_server.h"
#include "mox_internal.h"
#include "own_slots.h"
#include "platform/faults.h"
#include "reply.h"
#include "test_server.h"
#include "test_helpers.h"

namespace {

using talmoro::testing::ContextPtr;
using talmoro::testing::owned;
using talmoro::testing::ReplyPtr;
using talmoro::testing::request_bytes;
using talmoro::testing::system_text;

namespace ws = talmoro::winsock;
namespace faults = talmoro::winsock::faults;
using talmoro::testing::FakeServer;
using talmoro::testing::FakeServerOptions;
using talmoro::testing::Script;
using namespace std::chrono_literals;

// Picks the connect call in connect_to, and with it how far one tovraCommand goes. In these tests
// a blocking context writes its output and waits for a reply, while a non-blocking one just queues
// the request and returns null.
enum class Mode { blocking, non_blocking };

// The returned pointer owns the context. A connect can also fail with a context that carries an
// error, so callers check with ASSERT_CONNECTED, or look at both null and err, before going on.
ContextPtr connect_to(std::uint16_t port, Mode mode = Mode::blocking) {
    return ContextPtr(mode == Mode::blocking ? tovraConnect("127.0.0.1", port)
                                             : tovraConnectNonBlock("127.0.0.1", port));
}

// Copies by stored length rather than up to a NUL, so binary requests come out whole. Being a
// copy, the result stays valid when a later append or write moves or replaces the buffer, which
// the before and after comparisons rely on.
std::string pending_output(const tovraContext *c) { return std::string(c->outbuf, moxlength(c->outbuf)); }

// Turns CR, LF and NUL into visible two-character forms, so that framing and binary values can be
// compared as text and read in a failure message. Other bytes pass unchanged.
std::string escaped(std::string_view bytes) {
    std::string out;
    for (const char ch : bytes) {
        if (ch == '\r')
            out += "\\r";
        else if (ch == '\n')
            out += "\\n";
        else if (ch == '\0')
            out += "\\0";
        else
            out += ch;
    }
    return out;
}

// One line per reply tree: +status -error :integer $string nil [a, b].
std::string dump(const tovraReply *r) {
    // No reply at all reads differently from a nil reply: a null pointer gives "(none)",
    // TOVRA_REPLY_NIL gives "nil". A command that failed therefore can't pass for one that was
    // answered with nil.
    if (r == nullptr) return "(none)";
    switch (r->type) {
        // The text is taken by len and not up to a NUL, so a bulk value such as a, NUL, b shows
        // all three bytes. The prefix keeps a status "OK" apart from a string "OK".
        case TOVRA_REPLY_STATUS: return "+" + escaped({r->str, static_cast<std::size_t>(r->len)});
        case TOVRA_REPLY_ERROR: return "-" + escaped({r->str, static_cast<std::size_t>(r->len)});
        case TOVRA_REPLY_STRING: return "$" + escaped({r->str, static_cast<std::size_t>(r->len)});
        case TOVRA_REPLY_INTEGER: return ":" + std::to_string(r->integer);
        case TOVRA_REPLY_NIL: return "nil";
        case TOVRA_REPLY_ARRAY: {
            std::string out = "[";
            // Recurses into each element, so the nesting shows as brackets: an array holding an
            // array with 7, a nil and "foo" gives "[[:7], nil, $foo]". An array without elements
            // gives "[]".
            for (std::uint32_t i = 0; i < r->elements; ++i) out += (i > 0 ? ", " : "") + dump(r->element[i]);
            return out + "]";
        }
        // An unknown type is printed as its number, so none of the payload fields is read for a
        // type that may not fill them.
        default: return "type " + std::to_string(r->type);
    }
}

std::string dump(const ReplyPtr &r) { return dump(r.get()); }

// Takes one reply and passes ownership to the caller. Null together with TOVRA_OK means that a
// non-blocking context has no complete reply yet, which ends the draining loop below. A failed
// call is recorded as a test failure but does not stop the test, and the caller then gets null.
ReplyPtr next_reply(tovraContext *c) {
    void *reply = nullptr;
    EXPECT_EQ(tovraGetReply(c, &reply), TOVRA_OK) << c->errmsg;
    return owned(reply);
}

class CommandTest : public ::testing::Test {
protected:
    // Injected faults belong to no particular context. A failed ASSERT leaves a test before its
    // own faults::clear, so clearing here keeps that fault out of the next test.
    void TearDown() override { faults::clear(); }
};

// ---- Fake server: exact bytes, any delivery --------------------------------

TEST_F(CommandTest, RepliesArriveWholeInSlicesOrByteByByte) {
    struct Case {
        const char *name;
        std::string reply;
        std::size_t slice;  // 0: in one piece
        const char *expected;
    };
    // The binary case passes the length 12 because its literal holds a NUL, where a plain
    // conversion would stop: 4 bytes of "$6\r\n", 6 of value and 2 of CR LF. The CR LF inside the
    // value must be kept as data, since the announced length and not the line end decides where
    // the value stops.
    const Case cases[] = {
        {"status, whole", "+OK\r\n", 0, "+OK"},
        {"server error is an ordinary reply", "-ERR no such key\r\n", 3, "-ERR no such key"},
        {"nested array, byte by byte", "*3\r\n*1\r\n:7\r\n$-1\r\n$3\r\nfoo\r\n", 1, "[[:7], nil, $foo]"},
        {"binary bulk, byte by byte", std::string("$6\r\na\0b\r\nc\r\n", 12), 1, "$a\\0b\\r\\nc"},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        // A fresh server for each case, which checks the exact request before it answers. Slices
        // of 1 byte with a pause between them force the reader to stop and resume at any point,
        // within a length line as well as within a value.
        FakeServer server(
            {Script().expect(request_bytes({"GET", "k"})).send_slices(tc.reply, tc.slice, 1ms)});
        ASSERT_TRUE(server.ok()) << server.error();
        ContextPtr c = connect_to(server.port());
        ASSERT_CONNECTED(c);

        ReplyPtr reply = owned(tovraCommand(c.get(), "GET %s", "k"));
        EXPECT_EQ(dump(reply), tc.expected);
        // Holds for the "-ERR" case too: an error sent by the server is a reply to this one
        // command and leaves the context free of error.
        EXPECT_EQ(c->err, 0) << c->errmsg;
        EXPECT_TRUE(server.finished()) << server.report();
    }
}

TEST_F(CommandTest, PipelinedRepliesComeOutInOrder) {
    const std::string set = request_bytes({"SET", "foo", "bar"});
    const std::string get = request_bytes({"GET", "foo"});
    const std::string echo = request_bytes({"ECHO", "third"});
    // The first two replies leave in a single send, so that the reader can hold the second one
    // while the first is handed out. The script goes on to its second expect for ECHO after that,
    // so a request written too early or twice would show in the report.
    FakeServer server(
        {Script().expect(set + get).send("+OK\r\n$3\r\nbar\r\n").expect(echo).send("$5\r\nthird\r\n")});
    ASSERT_TRUE(server.ok()) << server.error();
    ContextPtr c = connect_to(server.port());
    ASSERT_CONNECTED(c);

    ASSERT_EQ(tovraAppendCommand(c.get(), "SET %s %s", "foo", "bar"), TOVRA_OK);
    ASSERT_EQ(tovraAppendCommand(c.get(), "GET foo"), TOVRA_OK);
    EXPECT_EQ(pending_output(c.get()), set + get);
    // Checks the encoding by count as well, apart from request_bytes: SET takes 4 + 9 + 9 + 9 = 31
    // bytes and GET takes 4 + 9 + 9 = 22, together 53.
    EXPECT_EQ(pending_output(c.get()).size(), 53u);

    // The first reply writes both requests.
    EXPECT_EQ(dump(next_reply(c.get())), "+OK");
    EXPECT_EQ(pending_output(c.get()), "");

    // The second reply is already complete: handed out with no I/O at all,
    // so the third request stays queued and a receive would fail.
    faults::fail(faults::Operation::recv, ws::WSAECONNRESET);
    // tovraCommand queues its request and then takes the next reply in line, which need not be its
    // own. Here that is the answer to GET, so ECHO returns "bar" and its own answer is still to
    // come.
    EXPECT_EQ(dump(owned(tovraCommand(c.get(), "ECHO %s", "third"))), "$bar");
    EXPECT_EQ(pending_output(c.get()), echo);
    EXPECT_EQ(c->err, 0) << c->errmsg;
    faults::clear();

    // With the reader empty, this call has to write the queued ECHO before it can wait for the
    // answer.
    EXPECT_EQ(dump(next_reply(c.get())), "$third");
    EXPECT_TRUE(server.finished()) << server.report();
}

TEST_F(CommandTest, PartialSendsKeepTheRestInOrder) {
    const std::string first = request_bytes({"SET", "key", "value"});
    const std::string second = request_bytes({"GET", "key"});
    const std::string third = request_bytes({"DEL", "key"});
    FakeServer server(
        {Script().expect(first).send("+OK\r\n").expect(second + third).send("$5\r\nvalue\r\n:1\r\n")});
    ASSERT_TRUE(server.ok()) << server.error();
    ContextPtr c = connect_to(server.port());
    ASSERT_CONNECTED(c);

    // Each send takes 10 bytes; each write offers exactly what is left.
    faults::limit_send(10);
    ASSERT_EQ(tovraAppendCommand(c.get(), "SET key value"), TOVRA_OK);
    // The request is 33 bytes long, so at 10 bytes a send the rest shrinks to 23, 13, 3 and 0, and
    // done turns 1 on the fourth write. Here sent is the total that should have gone out after the
    // write in this round.
    for (std::size_t sent = 10;; sent += 10) {
        int done = -1;
        ASSERT_EQ(tovraBufferWrite(c.get(), &done), TOVRA_OK) << c->errmsg;
        // On the last round sent is 40, beyond the 33 bytes of the request, and substr would throw
        // for a start past the end.
        const std::string rest = sent < first.size() ? first.substr(sent) : "";
        ASSERT_EQ(pending_output(c.get()), rest);
        ASSERT_EQ(done, rest.empty() ? 1 : 0);
        if (rest.empty()) break;
    }
    EXPECT_EQ(dump(next_reply(c.get())), "+OK");

    // The blocking wait loops over short sends too, both requests in order.
    faults::limit_send(7);
    ASSERT_EQ(tovraAppendCommand(c.get(), "GET key"), TOVRA_OK);
    ASSERT_EQ(tovraAppendCommand(c.get(), "DEL key"), TOVRA_OK);
    EXPECT_EQ(dump(next_reply(c.get())), "$value");
    EXPECT_EQ(dump(next_reply(c.get())), ":1");

    // Nothing pending: no send at all, and done.
    faults::fail(faults::Operation::send, ws::WSAECONNRESET);
    // Starting from -1, a value that the call sets, the check on done proves that it was written
    // even though there was nothing to send.
    int done = -1;
    EXPECT_EQ(tovraBufferWrite(c.get(), &done), TOVRA_OK);
    EXPECT_EQ(done, 1);
    EXPECT_EQ(c->err, 0) << c->errmsg;
    EXPECT_TRUE(server.finished()) << server.report();
}

// A non-blocking context never waits: the caller polls the socket and
// drives writes and reads until every reply is taken. The peer's small
// receive buffer and late start keep the first send short.
TEST_F(CommandTest, NonBlockingContextDrivenByTheCaller) {
    constexpr int count = 2000;
    const std::string value(200, 'v');
    std::string requests;
    std::string replies;
    for (int i = 0; i < count; ++i) {
        requests += request_bytes({"SET", "key:" + std::to_string(i), value});
        replies.append(":").append(std::to_string(i)).append("\r\n");
    }
    FakeServerOptions options;
    options.receive_buffer = 4096;
    FakeServer server({Script().pause(100ms).expect(requests).send(replies)}, options);
    ASSERT_TRUE(server.ok()) << server.error();
    ContextPtr c = connect_to(server.port(), Mode::non_blocking);
    ASSERT_CONNECTED(c);
    ASSERT_EQ(talmoro::testing::set_send_buffer(c->sock, 4096), 0);

    // The command form only queues here.
    EXPECT_EQ(tovraCommand(c.get(), "SET key:0 %s", value.c_str()), nullptr);
    EXPECT_EQ(c->err, 0) << c->errmsg;
    EXPECT_EQ(pending_output(c.get()), request_bytes({"SET", "key:0", value}));
    for (int i = 1; i < count; ++i)
        ASSERT_EQ(tovraAppendCommand(c.get(), "SET key:%d %s", i, value.c_str()), TOVRA_OK);
    ASSERT_EQ(pending_output(c.get()), requests);

    int done = -1;
    ASSERT_EQ(tovraBufferWrite(c.get(), &done), TOVRA_OK) << c->errmsg;
    const std::string rest = pending_output(c.get());
    EXPECT_EQ(done, 0);
    ASSERT_GT(rest.size(), 0u);
    ASSERT_LT(rest.size(), requests.size());
    EXPECT_EQ(rest, requests.substr(requests.size() - rest.size()));

    int taken = 0;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (taken < count && std::chrono::steady_clock::now() < deadline) {
        namespace sockets = talmoro::testing;
        sockets::socket_poll fd{static_cast<sockets::socket_handle>(c->sock),
                                static_cast<short>(sockets::poll_in | (done ? 0 : sockets::poll_out)), 0};
        ASSERT_EQ(sockets::poll_sockets(&fd, 1, 5000), 1) << "no progress with " << taken << " replies taken";
        if ((fd.revents & sockets::poll_out) != 0) {
            ASSERT_EQ(tovraBufferWrite(c.get(), &done), TOVRA_OK) << c->errmsg;
        }
        if ((fd.revents & sockets::poll_in) != 0) {
            ASSERT_EQ(tovraBufferRead(c.get()), TOVRA_OK) << c->errmsg << "\n" << server.report();
        }
        for (ReplyPtr r = next_reply(c.get()); r != nullptr; r = next_reply(c.get()))
            ASSERT_EQ(dump(r), ":" + std::to_string(taken++));
    }
    EXPECT_EQ(taken, count);
    EXPECT_TRUE(server.finished()) << server.report();
}

TEST_F(CommandTest, FailedSocketCallsAreClassified) {
    using faults::Operation;
    struct Case {
        const char *name;
        Operation operation;
        int code;  // injected last error; 0: the real call, with nothing to read
        Mode mode;
        int result;
        int err;
        int errno_after;  // what the classification leaves in errno
        bool message;     // the system text of errno_after, else none
    };
    // The mode decides what a would-block means. On a non-blocking context it is normal: TOVRA_OK,
    // err 0, no message. On a blocking one the same code ends in TOVRA_ERR_IO with the system
    // text. A reset or an abort is an error whatever the mode.
    const Case cases[] = {
        {"no data yet", Operation::recv, 0, Mode::non_blocking, TOVRA_OK, 0, 11, false},
        {"recv would block", Operation::recv, ws::WSAEWOULDBLOCK, Mode::non_blocking, TOVRA_OK, 0, 11, false},
        {"recv code 2", Operation::recv, 2, Mode::non_blocking, TOVRA_OK, 0, 11, false},
        {"send would block", Operation::send, ws::WSAEWOULDBLOCK, Mode::non_blocking, TOVRA_OK, 0, 11, false},
        {"recv would block, blocking", Operation::recv, ws::WSAEWOULDBLOCK, Mode::blocking, TOVRA_ERR,
         TOVRA_ERR_IO, 11, true},
        {"send would block, blocking", Operation::send, ws::WSAEWOULDBLOCK, Mode::blocking, TOVRA_ERR,
         TOVRA_ERR_IO, 11, true},
        {"recv reset", Operation::recv, ws::WSAECONNRESET, Mode::non_blocking, TOVRA_ERR, TOVRA_ERR_IO,
         ws::WSAECONNRESET, true},
        {"send aborted", Operation::send, ws::WSAECONNABORTED, Mode::blocking, TOVRA_ERR, TOVRA_ERR_IO,
         ws::WSAECONNABORTED, true},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        FakeServer server({Script()});
        ASSERT_TRUE(server.ok()) << server.error();
        ContextPtr c = connect_to(server.port(), tc.mode);
        ASSERT_CONNECTED(c);
        // Gives the write something to send, since with an empty buffer tovraBufferWrite makes no
        // send and the injected fault would not be met. It also provides the bytes that must still
        // be queued afterwards.
        ASSERT_EQ(tovraAppendCommand(c.get(), "PING"), TOVRA_OK);
        const std::string queued = pending_output(c.get());

        // Code 0 leaves the real receive in place. The server's script is empty and sends nothing,
        // so the non-blocking call finds no data.
        if (tc.code != 0) faults::fail(tc.operation, tc.code);
        int done = -1;
        const int result =
            tc.operation == Operation::recv ? tovraBufferRead(c.get()) : tovraBufferWrite(c.get(), &done);
        // Saved at once, before faults::clear and the checks below run code that may change errno.
        const int error_number = errno;
        faults::clear();

        EXPECT_EQ(result, tc.result);
        EXPECT_EQ(c->err, tc.err);
        EXPECT_EQ(std::string(c->errmsg), tc.message ? system_text(tc.errno_after) : "");
        EXPECT_EQ(error_number, tc.errno_after);
        // Neither a would-block nor a failure loses or moves a byte.
        EXPECT_EQ(pending_output(c.get()), queued);
        EXPECT_EQ(c->reader->len, 0u);
        if (tc.operation == Operation::send) {
            // After a would-block done is 0, because PING is still queued. After a failure it
            // keeps its initial -1, so a caller must look at the result before it trusts done.
            EXPECT_EQ(done, tc.result == TOVRA_OK ? 0 : -1);
        }
    }
}

TEST_F(CommandTest, ReceiveTimeOutEndsTheWait) {
    // The server reads the request and then stays connected without answering, so the wait can end
    // through the timeout alone and not through an end of stream.
    FakeServer server({Script().expect(request_bytes({"PING"})).stay_silent()});
    ASSERT_TRUE(server.ok()) << server.error();
    ContextPtr c = connect_to(server.port());
    ASSERT_CONNECTED(c);
    // 200,000 microseconds, that is 200 ms. The lower bound checked below is half of that, which
    // leaves room for coarse timers.
    ASSERT_EQ(tovraSetTimeout(c.get(), timeval{0, 200000}), TOVRA_OK) << c->errmsg;

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(tovraCommand(c.get(), "PING"), nullptr);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_CTX_ERROR(c, TOVRA_ERR_IO, system_text(ws::WSAETIMEDOUT));
    // Loose bounds: it did wait, and it did not hang.
    EXPECT_GE(waited, 100ms);
    EXPECT_LT(waited, 10s);
    EXPECT_TRUE(server.finished()) << server.report();
}

TEST_F(CommandTest, ServerEndingTheConnectionStopsSocketStepsOnly) {
    struct Case {
        const char *name;
        Script script;
        int err;
        std::string message;
    };
    const std::string request = request_bytes({"GET", "k"});
    // The first case announces 10 bytes and delivers 3, so the connection ends within a value; the
    // second ends before any reply byte. Both give the same end-of-stream error, while a reset
    // gives an I/O error with the system's text.
    const Case cases[] = {
        {"close mid-reply", Script().expect(request).send("$10\r\nhel").close(), TOVRA_ERR_EOF,
         "Server closed the connection"},
        {"close before replying", Script().expect(request).close(), TOVRA_ERR_EOF,
         "Server closed the connection"},
        {"reset", Script().expect(request).reset(), TOVRA_ERR_IO, system_text(ws::WSAECONNRESET)},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        FakeServer server({tc.script});
        ASSERT_TRUE(server.ok()) << server.error();
        ContextPtr c = connect_to(server.port());
        ASSERT_CONNECTED(c);

        EXPECT_EQ(tovraCommand(c.get(), "GET k"), nullptr);
        EXPECT_CTX_ERROR(c, tc.err, tc.message);
        EXPECT_TRUE(server.finished()) << server.report();

        // Any socket call now would replace the error with the injected one.
        faults::fail(faults::Operation::recv, ws::WSAENETDOWN);
        faults::fail(faults::Operation::send, ws::WSAENETDOWN);
        // Appending needs no socket and so still works on a context in error. The buffer then
        // holds this request alone, because the first GET had been sent in full before the server
        // ended the connection.
        ASSERT_EQ(tovraAppendCommand(c.get(), "GET k"), TOVRA_OK);
        EXPECT_EQ(pending_output(c.get()), request);
        int done = -1;
        EXPECT_EQ(tovraBufferRead(c.get()), TOVRA_ERR);
        EXPECT_EQ(tovraBufferWrite(c.get(), &done), TOVRA_ERR);
        // Still -1: a write refused because of the earlier error does not touch done.
        EXPECT_EQ(done, -1);
        // The first error stays. Neither the refused calls nor the append replaced it, so a caller
        // can still read why the connection ended.
        EXPECT_CTX_ERROR(c, tc.err, tc.message);
        EXPECT_EQ(pending_output(c.get()), request);
        faults::clear();
    }
}

TEST_F(CommandTest, ReaderFailuresAreCopiedIntoTheContext) {
    struct Case {
        const char *name;
        std::string reply;
        const char *message;
    };
    std::string too_deep;
    for (int level = 0; level < 9; ++level) too_deep += "*1\r\n";
    too_deep += ":1\r\n";
    const Case cases[] = {
        {"nested too deep", too_deep, "No support for nested multi bulk replies with depth > 7"},
        {"bad type byte", "@oops\r\n", "Protocol error, got \"@\" as reply type byte"},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        FakeServer server({Script().expect(request_bytes({"PING"})).send(tc.reply)});
        ASSERT_TRUE(server.ok()) << server.error();
        ContextPtr c = connect_to(server.port());
        ASSERT_CONNECTED(c);

        void *reply = &reply;  // must be overwritten
        EXPECT_EQ(tovraAppendCommand(c.get(), "PING"), TOVRA_OK);
        EXPECT_EQ(tovraGetReply(c.get(), &reply), TOVRA_ERR);
        EXPECT_EQ(reply, &reply) << "written on failure";
        EXPECT_CTX_ERROR(c, TOVRA_ERR_PROTOCOL, tc.message);
        // The reader stays in error; taking from it fails the same way.
        EXPECT_EQ(tovraGetReplyFromReader(c.get(), &reply), TOVRA_ERR);
        EXPECT_EQ(reply, nullptr);
        EXPECT_CTX_ERROR(c, TOVRA_ERR_PROTOCOL, tc.message);
        EXPECT_TRUE(server.finished()) << server.report();
    }
}

// Counted as 4 + 9 + 8 + 6 = 27: the array header, SET, k1 and the length line "$100\r\n". A
// different key, command or number of digits in value_length moves the value, and this constant
// must follow.
constexpr std::size_t value_offset = 27;  // after "*3\r\n$3\r\nSET\r\n$2\r\nk1\r\n$100\r\n"
constexpr std::size_t value_length = 100;

// Distinct bytes, so that a value read from the wrong place shows.
std::string first_value() {
    std::string value;
    // Runs from '0' to 'z' and starts again after 75 bytes. There is no NUL, so the value can pass
    // through %s, and no '~', so it can't be confused with the filler.
    for (std::size_t i = 0; i < value_length; ++i) value += static_cast<char>('0' + i % 75);
    return value;
}

// A context without a connection whose output buffer holds one request
// with a long value (at value_offset) and then filler up to its capacity,
// so that the next append has to grow, and so move, the buffer. Null when
// memory ran out on the way.
ContextPtr context_with_full_buffer() {
    // Needs no server: appending works on the buffer alone, so these tests meet no socket timing.
    ContextPtr c(talmoro::detail::tovraContextInit());
    if (c == nullptr) return nullptr;
    if (tovraAppendCommand(c.get(), "SET k1 %s", first_value().c_str()) != TOVRA_OK) return nullptr;
    // Filling exactly the free space brings the buffer to its capacity without making it grow
    // here. The raw append is used for it because a formatted command would add its own header and
    // miss the size.
    const std::string filler(talmoro::detail::mox_avail(c->outbuf), '~');
    if (__tovraAppendCommand(c.get(), filler.data(), filler.size()) != TOVRA_OK) return nullptr;
    return c;
}

// Appends a command whose values lie in the buffer's bytes at `inside`,
// and gives the request it must append; computed before the append, while
// `inside` is still valid.
using InsideAppend = std::function<int(tovraContext *, const char *inside, std::string &request)>;

// The append function receives a pointer into the output buffer and fills in the request it
// expects. An empty request marks a format that must be refused, which
// OnlyAllocationFailuresAreOutOfMemory uses for the case it adds.
struct InsideCase {
    const char *name;
    InsideAppend append;
};

// Every value is a range of the output buffer itself: long %b and %s
// values, which the format form references rather than copies, short ones,
// argument vectors with and without lengths, and already encoded bytes.
const std::vector<InsideCase> &inside_cases() {
    // Built once and returned by reference, so the list stays valid for the whole run. A test that
    // wants more cases copies it first.
    static const std::vector<InsideCase> cases = {
        {"long %b",
         [](tovraContext *c, const char *in, std::string &request) {
             request = request_bytes({"SET", "k2", {in + value_offset, value_length}});
             return tovraAppendCommand(c, "SET k2 %b", in + value_offset, value_length);
         }},
        {"long %s up to the buffer's end",
         [](tovraContext *c, const char *in, std::string &request) {
             // With no length given, the value runs from the offset to the NUL that ends the
             // buffer: the 100 bytes, their CR LF and all of the filler. The expected request is
             // built from the same pointer and measures it the same way.
             request = request_bytes({"SET", "k2", in + value_offset});
             return tovraAppendCommand(c, "SET k2 %s", in + value_offset);
         }},
        {"long and short %b and %s in one argument and apart",
         [](tovraContext *c, const char *in, std::string &request) {
             const std::size_t end = moxlength(c->outbuf);
             // "%b%s" without a space between makes one argument out of two pieces: the first 70
             // bytes of the value and the last ten bytes of the buffer, 80 in all. The next
             // argument is the buffer's first five bytes, CR LF included.
             request = request_bytes({"MSET", std::string(in + value_offset, 70) + (in + end - 10),
                                      std::string_view(in, 5), in + value_offset + 30});
             // The lengths for %b are passed as size_t on purpose. Variable arguments are not
             // converted to what the format expects, and a plain 70 would be passed as an int.
             return tovraAppendCommand(c, "MSET %b%s %b %s", in + value_offset, std::size_t{70},
                                       in + end - 10, in, std::size_t{5}, in + value_offset + 30);
         }},
        {"argv with lengths",
         [](tovraContext *c, const char *in, std::string &request) {
             // The last argument is five bytes from offset 1, "3\r\n$3". It has no NUL behind it,
             // so the length alone ends it, and its CR LF must be carried as data.
             request = request_bytes({"SET", {in + value_offset, value_length}, {in + 1, 5}});
             const char *argv[] = {"SET", in + value_offset, in + 1};
             const std::size_t lengths[] = {3, value_length, 5};
             return tovraAppendCommandArgv(c, 3, argv, lengths);
         }},
        {"argv by strlen",
         [](tovraContext *c, const char *in, std::string &request) {
             const std::size_t end = moxlength(c->outbuf);
             // Three bytes before the end, strlen finds the last three bytes of the buffer; from
             // the value's offset it finds everything up to the end.
             request = request_bytes({"SET", in + end - 3, in + value_offset});
             const char *argv[] = {"SET", in + end - 3, in + value_offset};
             return tovraAppendCommandArgv(c, 3, argv, nullptr);
         }},
        {"encoded bytes",
         [](tovraContext *c, const char *in, std::string &request) {
             // The buffer is appended to itself and its content must double. The size is taken
             // from the copy, because the length of the buffer changes during the append.
             request.assign(in, moxlength(c->outbuf));
             return __tovraAppendCommand(c, in, request.size());
         }},
    };
    return cases;
}

TEST_F(CommandTest, ValuesInsideTheOutputBufferAreReadBeforeItMoves) {
    for (const InsideCase &tc : inside_cases()) {
        SCOPED_TRACE(tc.name);
        ContextPtr c = context_with_full_buffer();
        ASSERT_NE(c, nullptr);
        // The point of the test depends on this: with free space left, the append could write in
        // place, the buffer would not move and a late read of the old bytes would go unnoticed.
        ASSERT_EQ(talmoro::detail::mox_avail(c->outbuf), 0u) << "the append would not grow the buffer";
        const std::string before = pending_output(c.get());
        ASSERT_EQ(before.substr(value_offset, value_length), first_value());

        std::string request;
        // The pointer passed as inside goes stale once the append has moved the buffer, so each
        // case builds its request before it calls the library, and nothing reads through the
        // pointer afterwards.
        ASSERT_EQ(tc.append(c.get(), c->outbuf, request), TOVRA_OK) << c->errmsg;
        EXPECT_EQ(escaped(pending_output(c.get())), escaped(before + request));
        EXPECT_EQ(c->err, 0) << c->errmsg;
    }
}

// The argument-list forms, reached the way a caller's own variadic wrapper would.
int append_from_list(tovraContext *c, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    // The result is held until va_end has run, because the list must be ended in the function that
    // started it.
    const int result = tovravAppendCommand(c, format, ap);
    va_end(ap);
    return result;
}

void *command_from_list(tovraContext *c, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    void *reply = tovravCommand(c, format, ap);
    va_end(ap);
    return reply;
}

// A format or vector the formatter refuses is the caller's mistake, not a
// memory problem; whatever was queued stays as it was.
TEST_F(CommandTest, RefusedFormatIsInvalidAndAppendsNothing) {
    struct Case {
        const char *name;
        std::function<bool(tovraContext *)> refused;  // true when the call reported a failure
        const char *message;                          // a format's names the conversion and its place
    };
    static const char *null_entry[] = {"GET", nullptr};
    static const std::size_t lengths[] = {3, 4};
    const char *const no_text = nullptr;
    const Case cases[] = {
        {"null format", [](tovraContext *c) { return tovraAppendCommand(c, nullptr) == TOVRA_ERR; },
         "Invalid format: null"},
        {"%c", [](tovraContext *c) { return tovraAppendCommand(c, "GET %c", 'x') == TOVRA_ERR; },
         "Invalid format: '%c' at byte 4 is not supported"},
        {"%zu", [](tovraContext *c) { return tovraCommand(c, "SET k %zu", std::size_t{1}) == nullptr; },
         "Invalid format: '%zu' at byte 6 is not supported"},
        {"%q", [](tovraContext *c) { return tovraAppendCommand(c, "GET %q x", 1) == TOVRA_ERR; },
         "Invalid format: '%q' at byte 4 is not supported"},
        {"%zu through an argument list",
         [](tovraContext *c) { return append_from_list(c, "GET %zu", std::size_t{1}) == TOVRA_ERR; },
         "Invalid format: '%zu' at byte 4 is not supported"},
        {"%q through an argument list",
         [](tovraContext *c) { return command_from_list(c, "GET %q", 1) == nullptr; },
         "Invalid format: '%q' at byte 4 is not supported"},
        {"%5s", [](tovraContext *c) { return tovraCommand(c, "SET %5s x", "key") == nullptr; },
         "Invalid format: '%5s' at byte 4 is not supported"},
        {"a long conversion is cut",
         [](tovraContext *c) {
             return tovraAppendCommand(c, "GET %-+ #0123456789.123456789c", 'x') == TOVRA_ERR;
         },
         "Invalid format: '%-+ #0123456789....' at byte 4 is not supported"},
        {"null %s", [&](tovraContext *c) { return tovraCommand(c, "GET %s", no_text) == nullptr; },
         "Invalid format: '%s' at byte 4 was given a null pointer"},
        {"%b of null with a length",
         [](tovraContext *c) {
             return tovraAppendCommand(c, "SET k %b", nullptr, std::size_t{3}) == TOVRA_ERR;
         },
         "Invalid format: '%b' at byte 6 was given a null pointer with a length"},
        {"width past what printf counts",
         [](tovraContext *c) { return tovraCommand(c, "SET k %99999999999d", 1) == nullptr; },
         "Invalid format: '%99999999999d' at byte 6 can't be printed"},
        {"negative count",
         [](tovraContext *c) { return tovraAppendCommandArgv(c, -1, null_entry, nullptr) == TOVRA_ERR; },
         "Invalid format"},
        {"null vector", [](tovraContext *c) { return tovraCommandArgv(c, 1, nullptr, nullptr) == nullptr; },
         "Invalid format"},
        {"null entry measured by strlen",
         [](tovraContext *c) { return tovraAppendCommandArgv(c, 2, null_entry, nullptr) == TOVRA_ERR; },
         "Invalid format"},
        {"null entry with a length",
         [](tovraContext *c) { return tovraCommandArgv(c, 2, null_entry, lengths) == nullptr; },
         "Invalid format"},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        ContextPtr c(talmoro::detail::tovraContextInit());
        ASSERT_NE(c, nullptr);
        c->flags = TOVRA_BLOCK;
        ASSERT_EQ(tovraAppendCommand(c.get(), "GET foo"), TOVRA_OK);
        const std::string queued = pending_output(c.get());

        EXPECT_TRUE(tc.refused(c.get()));
        EXPECT_CTX_ERROR(c, TOVRA_ERR_OTHER, tc.message);
        EXPECT_EQ(pending_output(c.get()), queued);
    }
}

// A command of no arguments is never answered: queued, it would take the
// reply of the command after it, and the last command would wait for ever.
// Every form refuses it, before any I/O, and leaves the queue as it was; a
// format or vector of one empty argument is still a command.
TEST_F(CommandTest, EmptyCommandIsRefusedAndAppendsNothing) {
    struct Case {
        const char *name;
        std::function<bool(tovraContext *)> refused;  // true when the call reported a failure
    };
    static const char *words[] = {"GET", "k"};
    const Case refused[] = {
        {"empty format", [](tovraContext *c) { return tovraAppendCommand(c, "") == TOVRA_ERR; }},
        {"only spaces", [](tovraContext *c) { return tovraAppendCommand(c, "   ") == TOVRA_ERR; }},
        {"only spaces through an argument list",
         [](tovraContext *c) { return append_from_list(c, " ") == TOVRA_ERR; }},
        {"count 0",
         [](tovraContext *c) { return tovraAppendCommandArgv(c, 0, words, nullptr) == TOVRA_ERR; }},
        {"count 0 without a vector",
         [](tovraContext *c) { return tovraAppendCommandArgv(c, 0, nullptr, nullptr) == TOVRA_ERR; }},
        {"command of an empty format", [](tovraContext *c) { return tovraCommand(c, "") == nullptr; }},
        {"command through an argument list",
         [](tovraContext *c) { return command_from_list(c, "  ") == nullptr; }},
        {"command of count 0",
         [](tovraContext *c) { return tovraCommandArgv(c, 0, words, nullptr) == nullptr; }},
        {"the empty request encoded",
         [](tovraContext *c) { return __tovraAppendCommand(c, "*0\r\n", 4) == TOVRA_ERR; }},
    };
    struct Accepted {
        const char *name;
        std::function<int(tovraContext *)> append;
        std::string request;
    };
    static const char *empty_word[] = {""};
    const std::string empty_argument = "*1\r\n$0\r\n\r\n";
    const Accepted accepted[] = {
        {"empty value", [](tovraContext *c) { return tovraAppendCommand(c, "%s", ""); }, empty_argument},
        {"spaces around a word", [](tovraContext *c) { return tovraAppendCommand(c, " PING "); },
         request_bytes({"PING"})},
        {"one empty entry", [](tovraContext *c) { return tovraAppendCommandArgv(c, 1, empty_word, nullptr); },
         empty_argument},
        {"another request of four bytes encoded",
         [](tovraContext *c) { return __tovraAppendCommand(c, "*1\r\n", 4); }, "*1\r\n"},
    };
    // Queued before: nothing (the buffer cut back to empty), or a command.
    for (const char *before : {"", "GET foo"}) {
        SCOPED_TRACE(*before == '\0' ? "nothing queued" : "a command queued");
        const auto fresh_context = [&] {
            ContextPtr c(talmoro::detail::tovraContextInit());
            if (c != nullptr) c->flags = TOVRA_BLOCK;
            if (c != nullptr && *before != '\0') {
                EXPECT_EQ(tovraAppendCommand(c.get(), before), TOVRA_OK);
            }
            return c;
        };
        for (const Case &tc : refused) {
            SCOPED_TRACE(tc.name);
            ContextPtr c = fresh_context();
            ASSERT_NE(c, nullptr);
            const std::string queued = pending_output(c.get());

            EXPECT_TRUE(tc.refused(c.get()));
            EXPECT_CTX_ERROR(c, TOVRA_ERR_OTHER, "Empty command: nothing to send");
            EXPECT_EQ(escaped(pending_output(c.get())), escaped(queued));
        }
        for (const Accepted &tc : accepted) {
            SCOPED_TRACE(tc.name);
            ContextPtr c = fresh_context();
            ASSERT_NE(c, nullptr);
            const std::string queued = pending_output(c.get());

            EXPECT_EQ(tc.append(c.get()), TOVRA_OK) << c->errmsg;
            EXPECT_EQ(escaped(pending_output(c.get())), escaped(queued + tc.request));
        }
    }
}

// Every allocation of an append failed in turn, values inside the buffer
// and out: the append succeeds with the exact bytes, or reports "Out of
// memory" exactly when an allocation failed, leaving the queue as it was.
// A refused format stays refused, its conversion named, whenever memory
// held out.
TEST_F(CommandTest, OnlyAllocationFailuresAreOutOfMemory) {
    std::string many_words;  // enough arguments to take the bookkeeping to the heap
    for (int i = 0; i < 40; ++i) many_words += "w ";
    const std::string many_then_refused = many_words + "%q";
    const std::string long_value(300, 'v');

    std::vector<InsideCase> cases = inside_cases();
    cases.push_back(
        {"many arguments and long values", [&](tovraContext *c, const char *, std::string &request) {
             request = "*42\r\n";
             for (int i = 0; i < 40; ++i) request += "$1\r\nw\r\n";
             request += "$300\r\n" + long_value + "\r\n$300\r\n" + long_value + "\r\n";
             return tovraAppendCommand(c, (many_words + "%s %b").c_str(), long_value.c_str(),
                                       long_value.data(), long_value.size());
         }});
    cases.push_back(
        {"refused after many arguments", [&](tovraContext *c, const char *, std::string &request) {
             request.clear();
             return tovraAppendCommand(c, many_then_refused.c_str(), 1);
         }});

    for (const InsideCase &tc : cases) {
        SCOPED_TRACE(tc.name);
        talmoro::testing::for_each_allocation_failure([&](talmoro::testing::AllocationTracker &tracker) {
            ContextPtr c = context_with_full_buffer();
            if (tracker.failure_injected()) return;  // before the append under test
            ASSERT_NE(c, nullptr);
            const std::string before = pending_output(c.get());

            std::string request;
            const int result = tc.append(c.get(), c->outbuf, request);
            if (tracker.failure_injected()) {
                EXPECT_EQ(result, TOVRA_ERR);
                EXPECT_CTX_ERROR(c, TOVRA_ERR_OOM, "Out of memory");
                EXPECT_EQ(pending_output(c.get()), before);
            } else if (request.empty()) {
                EXPECT_EQ(result, TOVRA_ERR);
                EXPECT_CTX_ERROR(c, TOVRA_ERR_OTHER,
                                 "Invalid format: '%q' at byte " + std::to_string(many_words.size()) +
                                     " is not supported");
                EXPECT_EQ(pending_output(c.get()), before);
            } else {
                EXPECT_EQ(result, TOVRA_OK) << c->errmsg;
                EXPECT_EQ(escaped(pending_output(c.get())), escaped(before + request));
            }
        });
    }
}

// Every allocation of a connect and a command, failed in turn: the command
// either succeeds or reports "Out of memory", and nothing leaks.
TEST_F(CommandTest, OutOfMemoryAnywhereInACommand) {
    constexpr long attempts = 64;
    // One script for each attempt, since each attempt makes at most one connection. The scripts
    // send without expecting a request, because an attempt that runs out of memory may never get
    // as far as writing one.
    FakeServer server(std::vector<Script>(attempts, Script().send("*2\r\n$5\r\nhello\r\n:1\r\n")));
    ASSERT_TRUE(server.ok()) << server.error();

    talmoro::testing::for_each_allocation_failure(
        [&](talmoro::testing::AllocationTracker &tracker) {
            ContextPtr c = connect_to(server.port());
            // Running out of memory during the connect shows as a null context or as one with an
            // error. Either is accepted just when a failure was injected in this round.
            if (c == nullptr || c->err != 0) {
                EXPECT_TRUE(tracker.failure_injected()) << (c ? c->errmsg : "no context");
                return;
            }
            ReplyPtr reply = owned(tovraCommand(c.get(), "ECHO %s", "hello"));
            // A reply can arrive although an allocation failed, as when a finished write gets no
            // fresh output buffer and keeps the old one. Success is therefore judged by the reply
            // and a clean context, not by the tracker.
            if (reply != nullptr) {
                EXPECT_EQ(dump(reply), "[$hello, :1]");
                EXPECT_EQ(c->err, 0) << c->errmsg;
            } else {
                EXPECT_TRUE(tracker.failure_injected());
                EXPECT_CTX_ERROR(c, TOVRA_ERR_OOM, "Out of memory");
            }
        },
        attempts);
}

TEST_F(CommandTest, FreshOutputBufferFailureKeepsTheOldOneEmptied) {
    const std::string first = request_bytes({"SET", "a", "1"});
    const std::string second = request_bytes({"GET", "a"});
    // The server wants both requests in one unbroken run before it answers, so SET bytes that were
    // left in the buffer and sent again with GET would be reported.
    FakeServer server({Script().expect(first + second).send("+OK\r\n$1\r\n1\r\n")});
    ASSERT_TRUE(server.ok()) << server.error();
    ContextPtr c = connect_to(server.port());
    ASSERT_CONNECTED(c);
    ASSERT_EQ(tovraAppendCommand(c.get(), "SET a 1"), TOVRA_OK);

    {
        talmoro::testing::AllocationTracker tracker;
        // The context and the queued request were made before the tracker, so the first allocation
        // it sees is the one for the buffer that replaces the emptied one. The inner scope ends
        // the injection before the second append.
        tracker.fail_at(1);
        int done = -1;
        EXPECT_EQ(tovraBufferWrite(c.get(), &done), TOVRA_OK);
        EXPECT_TRUE(tracker.failure_injected()) << "no fresh buffer was asked for";
        EXPECT_EQ(done, 1);
        EXPECT_EQ(c->err, 0) << c->errmsg;
        EXPECT_EQ(pending_output(c.get()), "");
    }

    // The emptied buffer serves on: nothing sent twice, nothing lost.
    ASSERT_EQ(tovraAppendCommand(c.get(), "GET a"), TOVRA_OK);
    EXPECT_EQ(pending_output(c.get()), second);
    EXPECT_EQ(dump(next_reply(c.get())), "+OK");
    EXPECT_EQ(dump(next_reply(c.get())), "$1");
    EXPECT_TRUE(server.finished()) << server.report();
}

TEST_F(CommandTest, NoPlaceForTheReplyReleasesIt) {
    // Tracks the context's own blocks too, so that their replacements count.
    talmoro::testing::AllocationTracker tracker;
    // The first reply comes one byte at a time, 17 bytes with 1 ms between, so a call without a
    // place for the reply can't finish early. The other two leave in one send, which lets the
    // third be taken from the reader with no further receive.
    FakeServer server({Script()
                           .expect(request_bytes({"LRANGE", "l", "0", "-1"}) + request_bytes({"GET", "a"}) +
                                   request_bytes({"GET", "b"}))
                           .send_slices("*2\r\n$3\r\nfoo\r\n:1\r\n", 1, 1ms)
                           .send("$3\r\ntwo\r\n$5\r\nthree\r\n")});
    ASSERT_TRUE(server.ok()) << server.error();
    ContextPtr c = connect_to(server.port());
    ASSERT_CONNECTED(c);
    ASSERT_EQ(tovraAppendCommand(c.get(), "LRANGE l 0 -1"), TOVRA_OK);
    ASSERT_EQ(tovraAppendCommand(c.get(), "GET a"), TOVRA_OK);
    ASSERT_EQ(tovraAppendCommand(c.get(), "GET b"), TOVRA_OK);
    // Counted after the appends, so that the output buffer has reached its size. Each reply taken
    // from here on must be gone again when the count is repeated at the end.
    const std::size_t before = tracker.live();
    // Still waits for the whole reply, then releases it.
    EXPECT_EQ(tovraGetReply(c.get(), nullptr), TOVRA_OK) << c->errmsg;
    EXPECT_EQ(dump(next_reply(c.get())), "$two");
    // The third reply came with the second; taken from the reader, dropped.
    EXPECT_EQ(tovraGetReplyFromReader(c.get(), nullptr), TOVRA_OK);
    // A value other than null, so that the null found below must have been stored by the call.
    // TOVRA_OK with null means that the reader has no further reply, which proves that the call
    // before took the third one.
    void *reply = &reply;
    EXPECT_EQ(tovraGetReplyFromReader(c.get(), &reply), TOVRA_OK);
    EXPECT_EQ(reply, nullptr) << "the third reply was not taken";
    EXPECT_EQ(tracker.live(), before) << "a dropped reply leaked";
    EXPECT_TRUE(server.finished()) << server.report();
}

// A table without a slot for an item makes the reader hand out the item's
// type code in place of an object; dropping such a root releases nothing.
TEST_F(CommandTest, NoPlaceForAStandInReplyReleasesNothing) {
    ContextPtr c(talmoro::detail::tovraContextInit());
    ASSERT_NE(c, nullptr);
    const tovraReplyObjectFunctions &defaults = talmoro::detail::defaultFunctions;
    // The first protocol's slots only: its replies need no more.
    const tovraReplyObjectFunctions no_strings = talmoro::testing::own_slots::first_protocol_table(
        nullptr, defaults.makeArray, defaults.makeInteger, defaults.makeNil, defaults.releaseObject);
    c->reader->ops = &no_strings;
    const std::string_view status = "+OK\r\n:5\r\n";
    ASSERT_EQ(tovraReaderFeed(c->reader, status.data(), static_cast<std::uint32_t>(status.size())), TOVRA_OK);

    EXPECT_EQ(tovraGetReplyFromReader(c.get(), nullptr), TOVRA_OK);
    EXPECT_EQ(dump(next_reply(c.get())), ":5") << "the stand-in was not taken";
    EXPECT_EQ(c->err, 0) << c->errmsg;
}

// ---- Values larger than a read ----------------------------------------------

// Bytes of every value, CR LF and NUL among them, so that a misplaced byte
// or a payload taken for a line shows.
std::string large_value(std::size_t size) {
    std::string value(size, '\0');
    // The factor 7 shares no divisor with 251, so a run of 251 bytes goes through the values 0 to
    // 250 once each before it repeats: index 35 gives 245 and index 36 gives 1. A shifted byte
    // therefore differs from its expected neighbour.
    for (std::size_t i = 0; i < size; ++i) value[i] = static_cast<char>(i * 7 % 251);
    return value;
}

std::string bulk(std::string_view value) {
    // The length counts the value alone and not its closing CR LF: "abc" becomes "$3\r\nabc\r\n".
    return "$" + std::to_string(value.size()) + "\r\n" + std::string(value) + "\r\n";
}

std::string as_text(const ReplyPtr &reply) {
    // A reply of the wrong kind becomes a text that says what it was, so the comparison with the
    // value fails with a reason and null is not followed.
    if (reply == nullptr || reply->type != TOVRA_REPLY_STRING) return "not a string: " + dump(reply);
    return {reply->str, static_cast<std::size_t>(reply->len)};
}

// The reader's whole buffer, consumed bytes included.
std::string reader_bytes(const tovraContext *c) { return {c->reader->buf, c->reader->len}; }

// The value and the reply pipelined behind it, however the server cuts
// them: nothing of the one may end up in the other.
TEST_F(CommandTest, LargeValueArrivesWholeHoweverItIsCut) {
    const std::string value = large_value(300'000);
    const std::string header = "$300000\r\n";
    const std::string requests = request_bytes({"GET", "k"}) + request_bytes({"PING"});
    struct Case {
        const char *name;
        Script script;
    };
    // The cuts fall where the reader changes what it is doing: within the length line, right after
    // it, before the closing CR LF and between its two bytes. The short pauses give the client a
    // chance to read up to the cut first.
    const Case cases[] = {
        {"in one piece", Script().expect(requests).send(bulk(value) + "+PONG\r\n")},
        {"in slices smaller than a read",
         Script().expect(requests).send_slices(bulk(value) + "+PONG\r\n", 10'000, 1ms)},
        {"length line alone first",
         Script().expect(requests).send(header).pause(5ms).send(value + "\r\n+PONG\r\n")},
        {"length line cut",
         Script().expect(requests).send("$300").pause(5ms).send("000\r\n" + value + "\r\n+PONG\r\n")},
        {"CR LF after a pause",
         Script().expect(requests).send(header + value).pause(5ms).send("\r\n+PONG\r\n")},
        {"CR and LF apart",
         Script().expect(requests).send(header + value + "\r").pause(5ms).send("\n+PONG\r\n")},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        FakeServer server({tc.script});
        ASSERT_TRUE(server.ok()) << server.error();
        ContextPtr c = connect_to(server.port());
        ASSERT_CONNECTED(c);
        ASSERT_EQ(tovraAppendCommand(c.get(), "GET k"), TOVRA_OK);
        ASSERT_EQ(tovraAppendCommand(c.get(), "PING"), TOVRA_OK);

        const ReplyPtr reply = next_reply(c.get());
        // Compared with == inside EXPECT_TRUE, because EXPECT_EQ would print both 300,000-byte
        // values on a mismatch. The message shows just the first 40 characters.
        EXPECT_TRUE(as_text(reply) == value) << "the value differs; " << dump(reply).substr(0, 40);
        EXPECT_EQ(dump(next_reply(c.get())), "+PONG");
        // After the second reply, position and length must agree. A remainder would mean that
        // bytes were stored twice or that a reply ended in the wrong place.
        EXPECT_EQ(c->reader->len - c->reader->pos, 0u) << "bytes left over";
        EXPECT_EQ(c->err, 0) << c->errmsg;
        EXPECT_TRUE(server.finished()) << server.report();
    }
}

// A value cut short by the server leaves the error of any read, and the
// reader holding every byte that came, as reading through it would.
TEST_F(CommandTest, LargeValueCutShortKeepsWhatArrived) {
    const std::string value = large_value(300'000);
    const std::string arrived = "$300000\r\n" + value.substr(0, 100'000);
    struct Case {
        const char *name;
        Script script;
        int err;
        std::string message;
    };
    const Case cases[] = {
        {"close", Script().expect(request_bytes({"GET", "k"})).send_slices(arrived, 20'000, 1ms).close(),
         TOVRA_ERR_EOF, "Server closed the connection"},
        {"reset", Script().expect(request_bytes({"GET", "k"})).send_slices(arrived, 20'000, 1ms).reset(),
         TOVRA_ERR_IO, system_text(ws::WSAECONNRESET)},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        // Wine: a close with SO_LINGER 0 after bytes reaches the peer as an orderly end.
        if (tc.err == TOVRA_ERR_IO && talmoro::testing::running_under_wine()) continue;
        FakeServer server({tc.script});
        ASSERT_TRUE(server.ok()) << server.error();
        ContextPtr c = connect_to(server.port());
        ASSERT_CONNECTED(c);

        EXPECT_EQ(tovraCommand(c.get(), "GET k"), nullptr);
        EXPECT_CTX_ERROR(c, tc.err, tc.message);
        // A reset may drop bytes the kernel held; a close drops none.
        if (tc.err == TOVRA_ERR_EOF) {
            EXPECT_TRUE(reader_bytes(c.get()) == arrived) << "the reader lost bytes";
        }
        EXPECT_TRUE(server.finished()) << server.report();
    }
}

// Passes every receive on to the socket and keeps what came through.
int recording_receive(tovraContext *c, void *state, char *buf, int len) {
    const long n = talmoro::testing::receive_bytes(c->sock, buf, static_cast<std::size_t>(len));
    if (n <= 0) {
        __tovraSetError(c, TOVRA_ERR_IO, "recording transport: receive failed");
        return TOVRA_TRANSPORT_ERROR;
    }
    static_cast<std::string *>(state)->append(buf, static_cast<std::size_t>(n));
    return static_cast<int>(n);
}

int plain_send(tovraContext *c, void *, const char *buf, int len) {
    const long n = talmoro::testing::send_bytes(c->sock, buf, static_cast<std::size_t>(len));
    if (n < 0) {
        __tovraSetError(c, TOVRA_ERR_IO, "recording transport: send failed");
        return TOVRA_TRANSPORT_ERROR;
    }
    return static_cast<int>(n);
}

TEST_F(CommandTest, LargeValueIsReceivedThroughTheTransport) {
    const std::string value = large_value(300'000);
    FakeServer server({Script().expect(request_bytes({"GET", "k"})).send_slices(bulk(value), 50'000, 1ms)});
    ASSERT_TRUE(server.ok()) << server.error();
    ContextPtr c = connect_to(server.port());
    ASSERT_CONNECTED(c);
    std::string received;
    const tovraTransportFunctions recording{plain_send, recording_receive, nullptr, nullptr};
    ASSERT_EQ(tovraSetTransport(c.get(), &recording, &received), TOVRA_OK) << c->errmsg;

    EXPECT_TRUE(as_text(owned(tovraCommand(c.get(), "GET k"))) == value) << c->errmsg;
    // The record must equal the length line, the value and the closing CR LF. Had a faster path
    // for large values read the socket directly, its bytes would be missing here.
    EXPECT_TRUE(received == bulk(value)) << received.size() << " bytes came through the transport";
    EXPECT_TRUE(server.finished()) << server.report();
}

// A caller's makeString sees the whole value in one call, as for any value.
TEST_F(CommandTest, LargeValueReachesACallersMakeStringWhole) {
    const std::string value = large_value(300'000);
    FakeServer server({Script().expect(request_bytes({"GET", "k"})).send_slices(bulk(value), 50'000, 1ms)});
    ASSERT_TRUE(server.ok()) << server.error();
    ContextPtr c = connect_to(server.port());
    ASSERT_CONNECTED(c);
    static std::vector<std::string> made;
    made.clear();
    const tovraReplyObjectFunctions &defaults = talmoro::detail::defaultFunctions;
    const tovraReplyObjectFunctions recording = talmoro::testing::own_slots::first_protocol_table(
        [](const tovraReadTask *task, const char *str, std::int32_t len) {
            made.emplace_back(str, static_cast<std::size_t>(len));
            return talmoro::detail::defaultFunctions.makeString(task, str, len);
        },
        defaults.makeArray, defaults.makeInteger, defaults.makeNil, defaults.releaseObject);
    c->reader->ops = &recording;

    EXPECT_TRUE(as_text(owned(tovraCommand(c.get(), "GET k"))) == value) << c->errmsg;
    ASSERT_EQ(made.size(), 1u);
    EXPECT_TRUE(made[0] == value);
}

// Every allocation of a command whose reply is larger than a read, failed
// in turn: the exact value or "Out of memory", and nothing leaks.
TEST_F(CommandTest, OutOfMemoryAnywhereInALargeValue) {
    constexpr long attempts = 64;
    const std::string value = large_value(100'000);
    // 100,011 bytes in slices of 30,000 arrive in four parts, so allocations made while a value is
    // still incomplete are failed as well.
    FakeServer server(std::vector<Script>(attempts, Script().send_slices(bulk(value), 30'000, 1ms)));
    ASSERT_TRUE(server.ok()) << server.error();

    talmoro::testing::for_each_allocation_failure(
        [&](talmoro::testing::AllocationTracker &tracker) {
            ContextPtr c = connect_to(server.port());
            if (c == nullptr || c->err != 0) {
                EXPECT_TRUE(tracker.failure_injected()) << (c ? c->errmsg : "no context");
                return;
            }
            const ReplyPtr reply = owned(tovraCommand(c.get(), "GET k"));
            if (reply != nullptr) {
                EXPECT_TRUE(as_text(reply) == value);
                EXPECT_EQ(c->err, 0) << c->errmsg;
            } else {
                // Null is accepted in a round with an injected failure and in no other, so an
                // unrelated connection error can't pass as lack of memory.
                EXPECT_TRUE(tracker.failure_injected());
                EXPECT_CTX_ERROR(c, TOVRA_ERR_OOM, "Out of memory");
            }
        },
        attempts);
}

TEST_F(CommandTest, ContextInError) {
    for (const Mode mode : {Mode::blocking, Mode::non_blocking}) {
        SCOPED_TRACE(mode == Mode::blocking ? "blocking" : "non-blocking");
        FakeServer server({Script()});
        ASSERT_TRUE(server.ok()) << server.error();
        ContextPtr c = connect_to(server.port(), mode);
        ASSERT_CONNECTED(c);
        const std::string_view complete = "+one\r\n+two\r\n";
        // Two complete replies are put into the reader directly, with no socket call, before the
        // error is set. What follows then depends on the reader and the error alone.
        ASSERT_EQ(tovraReaderFeed(c->reader, complete.data(), static_cast<std::uint32_t>(complete.size())),
                  TOVRA_OK);
        __tovraSetError(c.get(), TOVRA_ERR_OTHER, "earlier failure");
        // Any socket call would replace the error with the injected one.
        faults::fail(faults::Operation::recv, ws::WSAENETDOWN);
        faults::fail(faults::Operation::send, ws::WSAENETDOWN);

        // Socket steps refuse at once; appending goes on.
        ASSERT_EQ(tovraAppendCommand(c.get(), "PING"), TOVRA_OK);
        int done = -1;
        EXPECT_EQ(tovraBufferRead(c.get()), TOVRA_ERR);
        EXPECT_EQ(tovraBufferWrite(c.get(), &done), TOVRA_ERR);
        EXPECT_EQ(done, -1);

        // Replies the reader already completed are still handed out.
        EXPECT_EQ(dump(next_reply(c.get())), "+one");
        // The blocking form queues PING and then takes the next finished reply, "+two", without
        // touching the socket. The non-blocking form stops after queueing, so "+two" has to be
        // taken separately.
        ReplyPtr second = owned(tovraCommand(c.get(), "PING"));
        if (mode == Mode::blocking) {
            EXPECT_EQ(dump(second), "+two");
            void *reply = &reply;
            // With the reader empty, the blocking call has to turn to the socket, which the error
            // forbids: it fails and leaves the pointer alone. The non-blocking call below makes no
            // such step and answers TOVRA_OK with null even on a context in error.
            EXPECT_EQ(tovraGetReply(c.get(), &reply), TOVRA_ERR);
            EXPECT_EQ(reply, &reply);
        } else {
            EXPECT_EQ(second, nullptr);
            EXPECT_EQ(dump(next_reply(c.get())), "+two");
            void *reply = &reply;
            EXPECT_EQ(tovraGetReply(c.get(), &reply), TOVRA_OK);
            EXPECT_EQ(reply, nullptr);
        }
        EXPECT_CTX_ERROR(c, TOVRA_ERR_OTHER, "earlier failure");
        // Both appends took effect, the plain one and the one inside tovraCommand, and nothing was
        // sent: two PING requests are still queued.
        EXPECT_EQ(pending_output(c.get()), request_bytes({"PING"}) + request_bytes({"PING"}));
        faults::clear();
    }
}

// ---- Test server: integration ----------------------------------------------

class CommandServerTest : public CommandTest {
protected:
    void SetUp() override {
        // Skipping in SetUp keeps the test body from running, so context_ may stay null without
        // being used. The ASSERT below has the same effect when the connect fails.
        if (!server_.ok()) GTEST_SKIP() << server_.skip_reason();
        context_ = ContextPtr(tovraConnect(server_.host().c_str(), server_.port()));
        ASSERT_CONNECTED(context_);
    }

    // Declared before context_ and so destroyed after it: the connection is closed while the
    // server object still exists.
    talmoro::testing::TestServer server_;
    ContextPtr context_;
};

TEST_F(CommandServerTest, TenThousandPipelinedCommandsInOrder) {
    constexpr int count = 10000;
    // All requests are queued before any reply is taken, so the first next_reply has to write the
    // whole batch. Each request carries its index, which the matching reply must return as a
    // string.
    for (int i = 0; i < count; ++i) ASSERT_EQ(tovraAppendCommand(context_.get(), "ECHO %d", i), TOVRA_OK);
    for (int i = 0; i < count; ++i)
        ASSERT_EQ(dump(next_reply(context_.get())), std::string("$").append(std::to_string(i)));
    EXPECT_EQ(context_->err, 0) << context_->errmsg;
}

// NUL, CR and LF all through the value.
std::string binary_value(std::size_t size) {
    std::string value(size, '\0');
    // Repeats NUL, CR, LF, a, b. The index stays below 5 and so never reaches the literal's own
    // closing NUL.
    for (std::size_t i = 0; i < size; ++i) value[i] = "\0\r\nab"[i % 5];
    return value;
}

TEST_F(CommandServerTest, BinaryValuesSurviveBothWays) {
    // The length 7 is given because the literal has a NUL as its second byte. The large value next
    // to it is 10 << 20, that is 10,485,760 bytes, so sending and receiving it should take many
    // steps.
    const std::string small("a\0b\r\nc\n", 7);
    const std::string large = binary_value(10 << 20);
    const std::string key = server_.key("binary");
    // Goes over pointers because a list of strings would copy the 10 MiB value.
    for (const std::string *value : {&small, &large}) {
        for (const bool argv_form : {false, true}) {
            SCOPED_TRACE(::testing::Message() << value->size() << " bytes, " << (argv_form ? "argv" : "%b"));
            ReplyPtr stored;
            if (argv_form) {
                const char *argv[] = {"SET", key.c_str(), value->data()};
                // Given lengths, the value may hold NUL bytes; measured by strlen, it would end
                // before its second byte or at once. The key is plain text, but its length must be
                // given too, since the array covers all arguments.
                const std::size_t lengths[] = {3, key.size(), value->size()};
                stored = owned(tovraCommandArgv(context_.get(), 3, argv, lengths));
            } else {
                stored = owned(
                    tovraCommand(context_.get(), "SET %s %b", key.c_str(), value->data(), value->size()));
            }
            EXPECT_EQ(dump(stored), "+OK") << context_->errmsg;
            ReplyPtr fetched = owned(tovraCommand(context_.get(), "GET %s", key.c_str()));
            ASSERT_NE(fetched, nullptr) << context_->errmsg;
            ASSERT_EQ(fetched->type, TOVRA_REPLY_STRING);
            // Compared as a bool, so that a mismatch does not print 10 MiB into the log.
            EXPECT_TRUE(std::string_view(fetched->str, static_cast<std::size_t>(fetched->len)) == *value);
        }
    }
}

// Against a server, where an empty command once went out and was never
// answered: the refusal comes at once (the time-out only bounds the wait it
// replaced), and it is the context's final error, as any is; a reconnect
// starts afresh and the next command gets its own reply.
TEST_F(CommandServerTest, EmptyCommandIsRefusedWithoutWaitingForAReply) {
    const std::string key = server_.key("after-empty");
    const struct {
        const char *name;
        std::function<void *(tovraContext *)> command;
    } forms[] = {
        {"format", [](tovraContext *c) { return tovraCommand(c, " "); }},
        {"vector", [](tovraContext *c) { return tovraCommandArgv(c, 0, nullptr, nullptr); }},
    };
    ASSERT_EQ(tovraSetTimeout(context_.get(), {2, 0}), TOVRA_OK);
    EXPECT_EQ(dump(owned(tovraCommand(context_.get(), "SET %s before", key.c_str()))), "+OK");
    for (const auto &form : forms) {
        SCOPED_TRACE(form.name);
        EXPECT_EQ(owned(form.command(context_.get())), nullptr);
        EXPECT_CTX_ERROR(context_, TOVRA_ERR_OTHER, "Empty command: nothing to send");
        ASSERT_EQ(tovraReconnect(context_.get()), TOVRA_OK) << context_->errmsg;
        EXPECT_EQ(dump(owned(tovraCommand(context_.get(), "GET %s", key.c_str()))), "$before");
    }
}

TEST_F(CommandServerTest, ServerErrorLeavesTheContextHealthy) {
    const std::string key = server_.key("not-a-number");
    EXPECT_EQ(dump(owned(tovraCommand(context_.get(), "SET %s abc", key.c_str()))), "+OK");
    // INCR needs an integer and the key holds "abc", so the server refuses. Just the reply type is
    // checked, as the wording belongs to the server.
    ReplyPtr failed = owned(tovraCommand(context_.get(), "INCR %s", key.c_str()));
    ASSERT_NE(failed, nullptr) << context_->errmsg;
    EXPECT_EQ(failed->type, TOVRA_REPLY_ERROR);
    EXPECT_EQ(context_->err, 0) << context_->errmsg;
    // The refused command used up exactly one reply, so the next command on the same connection
    // gets its own answer.
    EXPECT_EQ(dump(owned(tovraCommand(context_.get(), "PING"))), "+PONG");
}

}  // namespace
