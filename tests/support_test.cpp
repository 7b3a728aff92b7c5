// The in-memory server, driven through raw sockets so that its parser and
// replies are checked independently of the library.
#ifndef _WIN32
#  include <fcntl.h>
#  include <poll.h>
#  include <signal.h>
#  include <spawn.h>
#  include <sys/socket.h>
#  include <sys/un.h>
#  include <sys/wait.h>
#  include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cluster_fixture.h"
#include "memory_server.h"
#include "memory_server_cluster.h"
#include "memory_server_sentinel.h"
#include "replication_fixture.h"
#include "test_helpers.h"

namespace {

using namespace std::literals;
using talmoro::testing::ClusterFixture;
using talmoro::testing::MemoryServer;
using talmoro::testing::MemoryServerAccess;
using talmoro::testing::NodeAddress;
using talmoro::testing::ReplicaInfo;
using talmoro::testing::ReplicationFixture;
using talmoro::testing::ReplicationLayout;
using talmoro::testing::ReplyPtr;
using talmoro::testing::request_bytes;
using talmoro::testing::SentinelMode;
using Clock = std::chrono::steady_clock;
namespace sockets = talmoro::testing;

// Every wait of these tests is bounded by this.
constexpr auto patience = 10s;

// Clamped at zero because a negative timeout makes poll() wait without limit. With 0, poll() still
// reports what is ready at that moment.
int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits for `events` on socket `s` until the deadline; false when it ran out.
bool await(sockets::socket_handle s, short events, Clock::time_point deadline) {
    return sockets::wait_socket(s, events, remaining_ms(deadline));
}

#ifndef _WIN32
// The same for a pipe's end.
bool await_descriptor(int fd, short events, Clock::time_point deadline) {
    pollfd entry{fd, events, 0};
    for (;;) {
        const int ready = ::poll(&entry, 1, remaining_ms(deadline));
        if (ready > 0) return true;
        if (ready == 0 || errno != EINTR) return false;
    }
}
#endif

// The multi-bulk request of `args`, encoded here rather than by the library.
// A blocking client on raw sockets whose every wait is bounded.
class Client {
public:
    // A nonzero `receive_buffer` fixes the socket's receive buffer at that
    // size, so that unread replies soon back up into the server.
    explicit Client(std::uint16_t port, int receive_buffer = 0) : socket_(sockets::tcp_socket()) {
        sockets::set_no_delay(socket_.get());
        if (receive_buffer != 0) sockets::set_receive_buffer(socket_.get(), receive_buffer);
        connected_ =
            sockets::connect_loopback(socket_.get(), port) == 0 && sockets::set_nonblocking(socket_.get());
    }
    // A client of the Unix-domain socket at `path`.
    explicit Client(const std::string &path) {
#ifdef _WIN32
        static_cast<void>(path);
#else
        socket_ = sockets::SocketHandle{::socket(AF_UNIX, SOCK_STREAM, 0)};
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.size() >= sizeof address.sun_path) return;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        connected_ =
            ::connect(socket_.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0 &&
            sockets::set_nonblocking(socket_.get());
#endif
    }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    bool connected() const { return connected_; }

    // False when the server stopped taking bytes for longer than the patience.
    bool send(std::string_view bytes) {
        const auto deadline = Clock::now() + patience;
        while (!bytes.empty()) {
            if (!await(socket_.get(), sockets::poll_out, deadline)) return false;
            const long n = sockets::send_bytes(socket_.get(), bytes.data(), bytes.size());
            if (n < 0 && sockets::would_block(sockets::last_socket_error())) continue;
            if (n < 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // `size` bytes, or fewer when the connection ended or the patience ran out.
    std::string receive(std::size_t size) {
        std::string bytes(size, '\0');
        std::size_t filled = 0;
        const auto deadline = Clock::now() + patience;
        while (filled < size && await(socket_.get(), sockets::poll_in, deadline)) {
            const long n = sockets::receive_bytes(socket_.get(), bytes.data() + filled, size - filled);
            if (n < 0 && sockets::would_block(sockets::last_socket_error())) continue;
            if (n <= 0) break;
            filled += static_cast<std::size_t>(n);
        }
        bytes.resize(filled);
        return bytes;
    }

    // Sends `bytes` and takes as many bytes as `expected` holds.
    std::string exchange(std::string_view bytes, std::string_view expected) {
        // Starts with a character that no reply type uses, so a failed send shows up as a mismatch
        // in the caller's comparison.
        if (!send(bytes)) return "(send failed)";
        // Only the length of `expected` is used here; the caller compares. A shorter wrong reply
        // therefore costs the full patience, and the surplus of a longer one stays unread and
        // turns up in the next exchange.
        return receive(expected.size());
    }

    // True when the server closes the connection with nothing more to say.
    bool closed_by_server() {
        char byte = 0;
        if (!await(socket_.get(), sockets::poll_in, Clock::now() + patience)) return false;
        const long n = sockets::receive_bytes(socket_.get(), &byte, 1);
        return n == 0 || (n < 0 && sockets::connection_reset(sockets::last_socket_error()));
    }

private:
    sockets::SocketHandle socket_;
    bool connected_ = false;
};

class MemoryServerTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp() makes GoogleTest skip the test body, so the tests can use the
    // port without checking it again.
    void SetUp() override { ASSERT_TRUE(server_.ok()) << server_.error(); }

    // GoogleTest builds a new fixture for each test, so each one starts with an empty store and a
    // port of its own.
    MemoryServer server_;
};

// The request is owned because it is built at run time; the reply is a view and must point at text
// that outlives the script, such as a literal.
struct Step {
    std::string request;
    std::string_view reply;
};

// Runs the steps in order on `client`, each answered before the next.
void run_steps(Client &client, const std::vector<Step> &script) {
    for (const Step &step : script) {
        SCOPED_TRACE(step.request);
        EXPECT_EQ(client.exchange(step.request, step.reply), step.reply);
    }
}

// Runs the steps in order on one connection, each answered before the next.
void run_script(std::uint16_t port, const std::vector<Step> &script) {
    Client client(port);
    ASSERT_TRUE(client.connected());
    run_steps(client, script);
}

TEST_F(MemoryServerTest, AnswersEveryCommandInTheUsualForm) {
    const std::vector<Step> script = {
        {request_bytes({"PING"}), "+PONG\r\n"},
        {request_bytes({"ping", "hi there"}), "$8\r\nhi there\r\n"},
        {request_bytes({"ECHO", "a\r\nb\0c"sv}), "$6\r\na\r\nb\0c\r\n"sv},
        {request_bytes({"GET", "missing"}), "$-1\r\n"},
        {request_bytes({"SET", "k", "v1"}), "+OK\r\n"},
        {request_bytes({"gEt", "k"}), "$2\r\nv1\r\n"},
        {request_bytes({"SET", "k", ""}), "+OK\r\n"},
        {request_bytes({"GET", "k"}), "$0\r\n\r\n"},
        {request_bytes({"APPEND", "k", "abc"}), ":3\r\n"},
        {request_bytes({"APPEND", "fresh", "xy"}), ":2\r\n"},
        {request_bytes({"STRLEN", "k"}), ":3\r\n"},
        {request_bytes({"STRLEN", "missing"}), ":0\r\n"},
        {request_bytes({"INCR", "n"}), ":1\r\n"},
        {request_bytes({"INCRBY", "n", "41"}), ":42\r\n"},
        {request_bytes({"INCRBY", "n", "-50"}), ":-8\r\n"},
        {request_bytes({"DECR", "n"}), ":-9\r\n"},
        {request_bytes({"GET", "n"}), "$2\r\n-9\r\n"},
        {request_bytes({"SET", "max", "9223372036854775806"}), "+OK\r\n"},
        {request_bytes({"INCR", "max"}), ":9223372036854775807\r\n"},
        {request_bytes({"EXISTS", "k", "n", "missing", "k"}), ":3\r\n"},
        {request_bytes({"DEL", "k", "missing", "n"}), ":2\r\n"},
        {request_bytes({"EXISTS", "k"}), ":0\r\n"},
        {request_bytes({"RPUSH", "l", "b", "c"}), ":2\r\n"},
        {request_bytes({"LPUSH", "l", "a", "z"}), ":4\r\n"},
        {request_bytes({"LLEN", "l"}), ":4\r\n"},
        {request_bytes({"LRANGE", "l", "0", "-1"}), "*4\r\n$1\r\nz\r\n$1\r\na\r\n$1\r\nb\r\n$1\r\nc\r\n"},
        {request_bytes({"LRANGE", "l", "-2", "100"}), "*2\r\n$1\r\nb\r\n$1\r\nc\r\n"},
        {request_bytes({"LRANGE", "l", "-100", "0"}), "*1\r\n$1\r\nz\r\n"},
        {request_bytes({"LRANGE", "l", "2", "1"}), "*0\r\n"},
        {request_bytes({"LRANGE", "l", "4", "10"}), "*0\r\n"},
        {request_bytes({"LRANGE", "missing", "0", "-1"}), "*0\r\n"},
        {request_bytes({"LLEN", "missing"}), ":0\r\n"},
        {request_bytes({"SET", "l", "now a string"}), "+OK\r\n"},
        {request_bytes({"GET", "l"}), "$12\r\nnow a string\r\n"},
        {request_bytes({"DBSIZE"}), ":3\r\n"},
        {request_bytes({"KEYS", "*"}), "*3\r\n$5\r\nfresh\r\n$1\r\nl\r\n$3\r\nmax\r\n"},
        {request_bytes({"keys", "?"}), "*1\r\n$1\r\nl\r\n"},
        {request_bytes({"KEYS", "[a-k]*"}), "*1\r\n$5\r\nfresh\r\n"},
        {request_bytes({"KEYS", "[^a-k]*"}), "*2\r\n$1\r\nl\r\n$3\r\nmax\r\n"},
        {request_bytes({"KEYS", "m*x"}), "*1\r\n$3\r\nmax\r\n"},
        {request_bytes({"KEYS", "f?esh"}), "*1\r\n$5\r\nfresh\r\n"},
        {request_bytes({"KEYS", "\\*"}), "*0\r\n"},
        {request_bytes({"KEYS", "nothing*"}), "*0\r\n"},
        {request_bytes({"FLUSHALL"}), "+OK\r\n"},
        {request_bytes({"EXISTS", "l", "fresh", "max"}), ":0\r\n"},
        {request_bytes({"DBSIZE"}), ":0\r\n"},
    };
    run_script(server_.port(), script);
}

// The closing steps read the data back: s, max and list are as they were, and the refused commands
// on n, k and l created no key. Sharing one connection shows that an error reply doesn't end it.
TEST_F(MemoryServerTest, ErrorRepliesLeaveDataAndConnectionIntact) {
    constexpr auto wrong_type = "-WRONGTYPE Operation against a key holding the wrong kind of value\r\n"sv;
    constexpr auto not_integer = "-ERR value is not an integer or out of range\r\n"sv;
    // Differs from not_integer in what is wrong: adding 1 to 9223372036854775807 has a valid
    // operand but no valid sum, while 9223372036854775808 is already out of range as an operand.
    constexpr auto overflow = "-ERR increment or decrement would overflow\r\n"sv;
    // The line break inside "BAD\r\nNAME" must come back as two spaces, since a raw CRLF would end
    // the error line early and put the rest of the stream out of step. Integers are taken in one
    // spelling: a leading space, a plus sign and a leading zero are refused.
    const std::vector<Step> script = {
        {request_bytes({"SET", "s", "abc"}), "+OK\r\n"},
        {request_bytes({"RPUSH", "list", "x"}), ":1\r\n"},
        {request_bytes({"SET", "max", "9223372036854775807"}), "+OK\r\n"},
        {request_bytes({"SET", "min", "-9223372036854775808"}), "+OK\r\n"},

        {request_bytes({"NOSUCH", "x"}), "-ERR unknown command 'NOSUCH'\r\n"},
        {request_bytes({"BAD\r\nNAME"}), "-ERR unknown command 'BAD  NAME'\r\n"},
        {request_bytes({""}), "-ERR unknown command ''\r\n"},
        {request_bytes({"GET"}), "-ERR wrong number of arguments for 'get' command\r\n"},
        {request_bytes({"get", "a", "b"}), "-ERR wrong number of arguments for 'get' command\r\n"},
        {request_bytes({"SET", "k"}), "-ERR wrong number of arguments for 'set' command\r\n"},
        {request_bytes({"PING", "a", "b"}), "-ERR wrong number of arguments for 'ping' command\r\n"},
        {request_bytes({"DEL"}), "-ERR wrong number of arguments for 'del' command\r\n"},
        {request_bytes({"LPUSH", "l"}), "-ERR wrong number of arguments for 'lpush' command\r\n"},
        {request_bytes({"LRANGE", "l", "0"}), "-ERR wrong number of arguments for 'lrange' command\r\n"},
        {request_bytes({"FLUSHALL", "now"}), "-ERR wrong number of arguments for 'flushall' command\r\n"},

        {request_bytes({"GET", "list"}), wrong_type},
        {request_bytes({"APPEND", "list", "x"}), wrong_type},
        {request_bytes({"STRLEN", "list"}), wrong_type},
        {request_bytes({"INCR", "list"}), wrong_type},
        {request_bytes({"LPUSH", "s", "x"}), wrong_type},
        {request_bytes({"RPUSH", "s", "x"}), wrong_type},
        {request_bytes({"LLEN", "s"}), wrong_type},
        {request_bytes({"LRANGE", "s", "0", "-1"}), wrong_type},

        {request_bytes({"INCR", "s"}), not_integer},
        {request_bytes({"INCRBY", "n", "1.5"}), not_integer},
        {request_bytes({"INCRBY", "n", " 1"}), not_integer},
        {request_bytes({"INCRBY", "n", "+1"}), not_integer},
        {request_bytes({"INCRBY", "n", "01"}), not_integer},
        {request_bytes({"INCRBY", "n", "-"}), not_integer},
        {request_bytes({"INCRBY", "n", "9223372036854775808"}), not_integer},
        {request_bytes({"LRANGE", "list", "a", "1"}), not_integer},
        {request_bytes({"INCR", "max"}), overflow},
        {request_bytes({"DECR", "min"}), overflow},
        {request_bytes({"INCRBY", "min", "-1"}), overflow},

        {request_bytes({"GET", "s"}), "$3\r\nabc\r\n"},
        {request_bytes({"GET", "max"}), "$19\r\n9223372036854775807\r\n"},
        {request_bytes({"EXISTS", "n", "k", "l"}), ":0\r\n"},
        {request_bytes({"LRANGE", "list", "0", "-1"}), "*1\r\n$1\r\nx\r\n"},
    };
    run_script(server_.port(), script);
}

// The two large lengths lie one past a power of two: 1048577 is 2^20 + 1 and 536870913 is 2^29 +
// 1. The thirty digits and the 70000 letters have no line end, so the server must give up without
// waiting for one.
TEST_F(MemoryServerTest, MalformedRequestsGetAProtocolErrorAndClose) {
    const struct {
        std::string bytes;
        std::string_view reply;
    } cases[] = {
        {"*x\r\n", "-ERR Protocol error: invalid multibulk length\r\n"},
        {"*-1\r\n", "-ERR Protocol error: invalid multibulk length\r\n"},
        {"*1048577\r\n", "-ERR Protocol error: invalid multibulk length\r\n"},
        {std::string("*").append(30, '1'), "-ERR Protocol error: invalid multibulk length\r\n"},
        {"*2\r\n$3\r\nGET\r\n:1\r\n", "-ERR Protocol error: expected '$', got ':'\r\n"},
        {"*1\r\n$x\r\n", "-ERR Protocol error: invalid bulk length\r\n"},
        {"*1\r\n$-1\r\n", "-ERR Protocol error: invalid bulk length\r\n"},
        {"*1\r\n$536870913\r\n", "-ERR Protocol error: invalid bulk length\r\n"},
        {"*1\r\n$4\r\nPINGxx*1\r\n$4\r\nPING\r\n", "-ERR Protocol error: expected CRLF after bulk data\r\n"},
        {std::string(70000, 'A'), "-ERR Protocol error: too big inline request\r\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bytes.substr(0, 40));
        // Each case needs a new connection because the error ends the old one.
        Client client(server_.port());
        ASSERT_TRUE(client.connected());
        // The server may close before it has taken every byte, so the send
        // can fail; the error reply was sent first all the same.
        static_cast<void>(client.send(c.bytes));
        EXPECT_EQ(client.receive(c.reply.size()), c.reply);
        // Also shows that nothing follows the error: the valid PING after the "xx" case must stay
        // unanswered.
        EXPECT_TRUE(client.closed_by_server());
    }
}

TEST_F(MemoryServerTest, InlineAndEmptyRequests) {
    Client client(server_.port());
    ASSERT_TRUE(client.connected());
    // Blank lines and *0 are empty requests: they get no reply.
    const std::string requests = "PING\r\nset  k   two\n\r\n*0\r\nGET k\r\nECHO x\n";
    // Six requests, four replies. The second request shows that a run of spaces separates like one
    // and that a bare line feed ends a line. A stray reply to an empty request would shift the
    // bytes after it and fail the comparison.
    const std::string_view replies = "+PONG\r\n+OK\r\n$3\r\ntwo\r\n$1\r\nx\r\n";
    EXPECT_EQ(client.exchange(requests, replies), replies);
}

// All 2000 requests go out before a reply is read, so the order is checked by position in one long
// string. For i = 3 the pair adds "+OK" and then "$8" with value-21.
TEST_F(MemoryServerTest, AnswersAPipelinedBatchInOrder) {
    std::string requests;
    std::string replies;
    for (int i = 0; i < 1000; ++i) {
        const std::string key = "key:" + std::to_string(i);
        const std::string value = "value-" + std::to_string(i * 7);
        requests += request_bytes({"SET", key, value});
        requests += request_bytes({"GET", key});
        replies += "+OK\r\n$" + std::to_string(value.size()) + "\r\n" + value + "\r\n";
    }
    Client client(server_.port());
    ASSERT_TRUE(client.connected());
    EXPECT_EQ(client.exchange(requests, replies), replies);
}

// The stored value contains text that looks like a request header. A parser that searched for line
// ends instead of counting the declared 12 bytes would split it. An inline request sits between
// the multi-bulk ones to check the switch between the two forms.
TEST_F(MemoryServerTest, ReassemblesRequestsSentByteByByte) {
    const std::string requests = request_bytes({"SET", "split", "a\r\n*1\r\n$4\r\nb"}) + "GET split\r\n" +
                                 request_bytes({"RPUSH", "pieces", "1", "22"}) +
                                 request_bytes({"LRANGE", "pieces", "0", "-1"});
    const std::string_view replies =
        "+OK\r\n$12\r\na\r\n*1\r\n$4\r\nb\r\n:2\r\n*2\r\n$1\r\n1\r\n$2\r\n22\r\n";
    Client client(server_.port());
    ASSERT_TRUE(client.connected());
    // One send per byte, so the server can meet a request broken off at arbitrary points,
    // including between CR and LF.
    for (const char byte : requests) ASSERT_TRUE(client.send({&byte, 1}));
    EXPECT_EQ(client.receive(replies.size()), replies);
}

TEST_F(MemoryServerTest, ServesSeveralClientsAtOnce) {
    Client slow(server_.port());
    Client writer(server_.port());
    Client reader(server_.port());
    ASSERT_TRUE(slow.connected() && writer.connected() && reader.connected());

    // A half-sent request holds up nobody else; all clients share the data.
    const std::string slow_request = request_bytes({"GET", "shared"});
    // The first ten bytes are "*2", "$3" with their line ends and "GE", so the cut falls inside
    // the command name.
    ASSERT_TRUE(slow.send(slow_request.substr(0, 10)));
    EXPECT_EQ(writer.exchange(request_bytes({"SET", "shared", "one"}), "+OK\r\n"), "+OK\r\n");
    EXPECT_EQ(reader.exchange(request_bytes({"APPEND", "shared", "+two"}), ":7\r\n"), ":7\r\n");
    // The answer reflects the store when the request became complete: "one" plus "+two" is seven
    // bytes, although the request was begun before either write.
    EXPECT_EQ(slow.exchange(slow_request.substr(10), "$7\r\none+two\r\n"), "$7\r\none+two\r\n");
}

TEST_F(MemoryServerTest, KeepsReadingWhileRepliesWaitToBeTaken) {
    // The client writes all its requests before it reads a reply. The first
    // requests ask for more than the sockets can hold; the rest carry more
    // bytes than the kernel buffers can (40 MiB), so they only get through
    // if the server reads on while its replies wait.
    const std::string value(1024 * 1024, 'v');
    Client client(server_.port(), 16 * 1024);
    ASSERT_TRUE(client.connected());
    // Stored and acknowledged first, so that the GETs below ask for a full mebibyte each.
    ASSERT_EQ(client.exchange(request_bytes({"SET", "big", value}), "+OK\r\n"), "+OK\r\n");

    std::string requests;
    std::string replies;
    // Five replies of 1 MiB face a 16 KiB receive buffer, so they back up in the server before the
    // fillers arrive.
    for (int i = 0; i < 5; ++i) {
        requests += request_bytes({"GET", "big"});
        replies += "$1048576\r\n" + value + "\r\n";
    }
    for (int i = 0; i < 40; ++i) {
        requests += request_bytes({"SET", "filler", value});
        replies += "+OK\r\n";
    }
    // If the server stopped reading while its replies waited, both sides would block; the deadline
    // in send() turns that into a failure instead of a hang.
    ASSERT_TRUE(client.send(requests));
    // Compared inside EXPECT_TRUE so that a mismatch doesn't print megabytes of text.
    EXPECT_TRUE(client.receive(replies.size()) == replies);
}

TEST_F(MemoryServerTest, StoresAndReturnsATenMebibyteValue) {
    std::string value(10 * 1024 * 1024, '\0');
    // i * 31 alone repeats every 256 bytes; the slow i / 251 term changes over that distance, so a
    // block moved by 256 bytes still shows. The pattern also includes NUL, CR and LF.
    for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<char>(i * 31 + i / 251);
    Client client(server_.port());
    ASSERT_TRUE(client.connected());
    EXPECT_EQ(client.exchange(request_bytes({"SET", "big", value}), "+OK\r\n"), "+OK\r\n");
    const std::string reply = "$10485760\r\n" + value + "\r\n";
    EXPECT_TRUE(client.exchange(request_bytes({"GET", "big"}), reply) == reply);
    // The connection is still in step after the large reply: 10 * 1048576 is 10485760.
    EXPECT_EQ(client.exchange(request_bytes({"STRLEN", "big"}), ":10485760\r\n"), ":10485760\r\n");
}

TEST_F(MemoryServerTest, QuitAnswersOkAndClosesBeforeLaterRequests) {
    Client client(server_.port());
    ASSERT_TRUE(client.connected());
    // Both requests go out in one send, so the SET may already lie in the server's buffer when it
    // handles QUIT.
    EXPECT_EQ(client.exchange(request_bytes({"QUIT"}) + request_bytes({"SET", "after", "quit"}), "+OK\r\n"),
              "+OK\r\n");
    // A second "+OK" would be read here as a byte and fail the check.
    EXPECT_TRUE(client.closed_by_server());
    Client other(server_.port());
    // Asked over a new connection, as the first has ended: the key is absent, so the SET was
    // dropped and not merely left unanswered.
    EXPECT_EQ(other.exchange(request_bytes({"EXISTS", "after"}), ":0\r\n"), ":0\r\n");
}

TEST_F(MemoryServerTest, OutlivesClientsThatLeaveWithRepliesUnread) {
    // Sends to a peer that has gone must neither raise SIGPIPE (which would
    // end this process) nor disturb the other clients. One client closes
    // before its replies come, one after it has taken a part of them.
    Client setup(server_.port());
    // The acknowledgement makes sure that the value is stored before the other clients ask for it.
    // Four GETs of it then come to 16 MiB, far beyond a 16 KiB receive buffer.
    ASSERT_EQ(setup.exchange(request_bytes({"SET", "v", std::string(4 * 1024 * 1024, 'v')}), "+OK\r\n"),
              "+OK\r\n");
    std::string gets;
    for (int i = 0; i < 4; ++i) gets += request_bytes({"GET", "v"});
    {
        // The inner scope is the point: its end runs the destructor, which closes the socket with
        // nothing read.
        Client early(server_.port(), 16 * 1024);
        ASSERT_TRUE(early.send(gets));
    }
    {
        Client late(server_.port(), 16 * 1024);
        ASSERT_TRUE(late.send(gets));
        // Nine bytes are the reply's length line up to its CR, which proves that the server had
        // begun to send before the client left.
        ASSERT_EQ(late.receive(9), "$4194304\r");
    }
    // This connection was open all along, so its answer shows that the server and its other
    // clients came through.
    EXPECT_EQ(setup.exchange(request_bytes({"STRLEN", "v"}), ":4194304\r\n"), ":4194304\r\n");
}

TEST(MemoryServer, StopClosesTheListenerAndEveryClient) {
    MemoryServer server;
    ASSERT_TRUE(server.ok()) << server.error();
    Client idle(server.port());
    Client midway(server.port());
    ASSERT_TRUE(idle.connected() && midway.connected());
    // connect() can succeed while the connection is still queued in the kernel; a completed
    // exchange shows that the server has taken this client on.
    ASSERT_EQ(idle.exchange(request_bytes({"PING"}), "+PONG\r\n"), "+PONG\r\n");
    // Leaves a request unfinished, so that stopping has to drop a client whose input is half
    // parsed.
    ASSERT_TRUE(midway.send("*2\r\n$3\r\nGET"));

    server.stop();
    EXPECT_TRUE(idle.closed_by_server());
    // No error reply may precede the close, since a byte to read would make this false.
    EXPECT_TRUE(midway.closed_by_server());
    // The number must still be readable after the stop, and a new connection to it must be
    // refused.
    EXPECT_FALSE(Client(server.port()).connected());
    server.stop();  // a second stop does nothing
}

// A path of this process's own in the temporary directory, removed before
// and after its use.
class SocketPath {
public:
    explicit SocketPath(const std::string &name)
        : path_((std::filesystem::temp_directory_path() /
                 ("talmoro-support-" + std::to_string(sockets::process_id()) + "-" + name + ".sock"))
                    .string()) {
        std::filesystem::remove(path_);
    }
    ~SocketPath() { std::filesystem::remove(path_); }
    SocketPath(const SocketPath &) = delete;
    SocketPath &operator=(const SocketPath &) = delete;

    const std::string &str() const { return path_; }
    // Looks at the entry itself without following a link, so even a dangling link counts as
    // existing.
    bool exists() const { return std::filesystem::exists(std::filesystem::symlink_status(path_)); }

private:
    std::string path_;
};

// Unix-domain sockets are left out on Windows.
#ifdef _WIN32
#  define SKIP_UNIX_DOMAIN() GTEST_SKIP() << "POSIX only: Unix-domain sockets"
#else
#  define SKIP_UNIX_DOMAIN() static_cast<void>(0)
#endif

TEST(MemoryServer, ServesTheSameDataOverAUnixSocketUntilStopped) {
    SKIP_UNIX_DOMAIN();
    SocketPath path("serve");
    MemoryServer server(0, path.str());
    ASSERT_TRUE(server.ok()) << server.error();
    EXPECT_EQ(server.unix_socket(), path.str());
    Client local(path.str());
    ASSERT_TRUE(local.connected()) << sockets::socket_error_text("connect");
    EXPECT_EQ(local.exchange(request_bytes({"SET", "where", "unix"}), "+OK\r\n"), "+OK\r\n");
    Client remote(server.port());
    ASSERT_TRUE(remote.connected());
    EXPECT_EQ(remote.exchange(request_bytes({"GET", "where"}), "$4\r\nunix\r\n"), "$4\r\nunix\r\n");

    server.stop();
    EXPECT_TRUE(local.closed_by_server());
    EXPECT_FALSE(path.exists()) << "the socket file outlived the server";
    EXPECT_FALSE(Client(path.str()).connected());
}

// A socket file left behind is taken over; anything else at the path is
// left alone, and a path that does not fit is refused rather than cut.
TEST(MemoryServer, UnixSocketPathProblems) {
#ifdef _WIN32
    GTEST_SKIP() << "POSIX only: Unix-domain sockets";
#else
    SocketPath stale("stale");
    {
        const int left_behind = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, stale.str().c_str(), stale.str().size() + 1);
        ASSERT_EQ(::bind(left_behind, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        ::close(left_behind);
    }
    MemoryServer taken_over(0, stale.str());
    EXPECT_TRUE(taken_over.ok()) << taken_over.error();
    EXPECT_TRUE(Client(stale.str()).connected());

    SocketPath occupied("occupied");
    std::ofstream(occupied.str()) << "not a socket";
    MemoryServer refused(0, occupied.str());
    EXPECT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "bind: Address already in use");
    EXPECT_TRUE(std::filesystem::is_regular_file(occupied.str()));

    MemoryServer too_long(0, "/tmp/" + std::string(103, 'p'));
    EXPECT_FALSE(too_long.ok());
    EXPECT_EQ(too_long.error(), "unixsocket: path empty or longer than 107 bytes");
#endif
}

// The leak checks count on it: every socket open shows in the count, on
// Windows (where the sockets are searched for) as on POSIX.
TEST(OpenDescriptors, CountEverySocketUntilItCloses) {
    const std::size_t before = talmoro::testing::open_descriptors();
    std::vector<sockets::SocketHandle> made;
    for (int i = 1; i <= 3; ++i) {
        made.emplace_back(sockets::tcp_socket());
        ASSERT_TRUE(made.back().valid());
        EXPECT_EQ(talmoro::testing::open_descriptors(), before + static_cast<std::size_t>(i));
    }
    made.clear();
    EXPECT_EQ(talmoro::testing::open_descriptors(), before);
}

TEST(MemoryServer, ReportsAPortAlreadyInUse) {
    MemoryServer first;
    ASSERT_TRUE(first.ok()) << first.error();
    MemoryServer second(first.port());
    EXPECT_FALSE(second.ok());
#ifdef _WIN32
    EXPECT_TRUE(second.error().starts_with("bind: error 10048")) << second.error();
#else
    EXPECT_EQ(second.error(), "bind: Address already in use");
#endif
}

// ---- Access, databases and client names

const MemoryServerAccess guarded_access{"s3cret", {{"alice", "wonder"}, {"bob", "builder"}}};
constexpr auto no_auth = "-NOAUTH Authentication required.\r\n"sv;
constexpr auto wrong_pass = "-WRONGPASS invalid username-password pair or user is disabled\r\n"sv;
constexpr auto no_password_set =
    "-ERR AUTH <password> called without any password configured for the default user. Are you sure your "
    "configuration is correct?\r\n"sv;
constexpr auto auth_arity = "-ERR wrong number of arguments for 'auth' command\r\n"sv;

struct AccessCase {
    const char *what;
    MemoryServerAccess access;
    std::vector<Step> script;  // on one connection
};

TEST(MemoryServerAuth, AuthenticatesUsersAndRefusesEverythingElseUntilThen) {
    const MemoryServerAccess users_only{"", {{"alice", "wonder"}}};
    const std::vector<AccessCase> cases = {
        {"every kind of command waits for AUTH",
         guarded_access,
         {{request_bytes({"PING"}), no_auth},
          {request_bytes({"GET", "k"}), no_auth},
          {request_bytes({"SET", "k", "v"}), no_auth},
          {request_bytes({"SUBSCRIBE", "news"}), no_auth},
          {request_bytes({"PSUBSCRIBE", "n*"}), no_auth},
          {request_bytes({"PUBLISH", "news", "x"}), no_auth},
          {request_bytes({"SELECT", "1"}), no_auth},
          {request_bytes({"CLIENT", "SETNAME", "early"}), no_auth},
          {request_bytes({"FLUSHALL"}), no_auth},
          {request_bytes({"NOSUCH"}), no_auth},
          {"PING\r\n", no_auth},
          {request_bytes({"AUTH", "s3cret"}), "+OK\r\n"},
          {request_bytes({"GET", "k"}), "$-1\r\n"},
          {request_bytes({"CLIENT", "GETNAME"}), "$-1\r\n"}}},
        {"wrong passwords, then the right one",
         guarded_access,
         {{request_bytes({"AUTH", "S3CRET"}), wrong_pass},
          {request_bytes({"PING"}), no_auth},
          {request_bytes({"AUTH", "default", "wonder"}), wrong_pass},
          {request_bytes({"AUTH", "alice", "s3cret"}), wrong_pass},
          {request_bytes({"AUTH", "carol", "wonder"}), wrong_pass},
          {request_bytes({"AUTH", "Alice", "wonder"}), wrong_pass},
          {request_bytes({"AUTH", ""}), wrong_pass},
          {request_bytes({"AUTH"}), auth_arity},
          {request_bytes({"AUTH", "alice", "wonder", "extra"}), auth_arity},
          {request_bytes({"GET", "k"}), no_auth},
          {request_bytes({"auth", "s3cret"}), "+OK\r\n"},
          {request_bytes({"PING"}), "+PONG\r\n"}}},
        {"the user form, for a further user and for the default one",
         guarded_access,
         {{request_bytes({"AUTH", "bob", "builder"}), "+OK\r\n"},
          {request_bytes({"SET", "k", "bob"}), "+OK\r\n"},
          {request_bytes({"AUTH", "default", "s3cret"}), "+OK\r\n"},
          {request_bytes({"GET", "k"}), "$3\r\nbob\r\n"}}},
        {"a failed AUTH after a good one keeps the connection authenticated",
         guarded_access,
         {{request_bytes({"AUTH", "alice", "wonder"}), "+OK\r\n"},
          {request_bytes({"AUTH", "alice", "nope"}), wrong_pass},
          {request_bytes({"PING"}), "+PONG\r\n"}}},
        {"no password configured: nothing to authenticate",
         MemoryServerAccess{},
         {{request_bytes({"PING"}), "+PONG\r\n"},
          {request_bytes({"AUTH", "anything"}), no_password_set},
          {request_bytes({"AUTH", "alice", "wonder"}), wrong_pass},
          {request_bytes({"AUTH", "default", "anything"}), "+OK\r\n"},
          {request_bytes({"AUTH"}), auth_arity}}},
        {"users without a default password: served at once, users still checked",
         users_only,
         {{request_bytes({"SET", "k", "v"}), "+OK\r\n"},
          {request_bytes({"AUTH", "wonder"}), no_password_set},
          {request_bytes({"AUTH", "alice", "nope"}), wrong_pass},
          {request_bytes({"AUTH", "alice", "wonder"}), "+OK\r\n"},
          {request_bytes({"GET", "k"}), "$1\r\nv\r\n"}}},
    };
    for (const AccessCase &c : cases) {
        SCOPED_TRACE(c.what);
        MemoryServer server(0, c.access);
        ASSERT_TRUE(server.ok()) << server.error();
        run_script(server.port(), c.script);
    }
}

TEST(MemoryServerAuth, EveryConnectionAuthenticatesOnItsOwnAndMayQuitBefore) {
    MemoryServer server(0, guarded_access);
    ASSERT_TRUE(server.ok()) << server.error();
    Client first(server.port());
    Client second(server.port());
    ASSERT_TRUE(first.connected() && second.connected());
    ASSERT_EQ(first.exchange(request_bytes({"AUTH", "alice", "wonder"}), "+OK\r\n"), "+OK\r\n");
    EXPECT_EQ(second.exchange(request_bytes({"PING"}), no_auth), no_auth);
    EXPECT_EQ(first.exchange(request_bytes({"PING"}), "+PONG\r\n"), "+PONG\r\n");

    Client leaving(server.port());
    ASSERT_TRUE(leaving.connected());
    EXPECT_EQ(leaving.exchange(request_bytes({"QUIT"}), "+OK\r\n"), "+OK\r\n");
    EXPECT_TRUE(leaving.closed_by_server());
}

TEST(MemoryServerAuth, AnUnauthenticatedClientNeitherSubscribesNorPublishes) {
    MemoryServer server(0, guarded_access);
    ASSERT_TRUE(server.ok()) << server.error();
    Client listener(server.port());
    Client stranger(server.port());
    ASSERT_TRUE(listener.connected() && stranger.connected());
    ASSERT_EQ(listener.exchange(request_bytes({"AUTH", "s3cret"}), "+OK\r\n"), "+OK\r\n");
    const std::string subscribed = "*3\r\n$9\r\nsubscribe\r\n$4\r\nnews\r\n:1\r\n";
    ASSERT_EQ(listener.exchange(request_bytes({"SUBSCRIBE", "news"}), subscribed), subscribed);

    // Refused, and nothing reaches the subscriber: the next message it gets
    // is the one published after the stranger authenticated.
    EXPECT_EQ(stranger.exchange(request_bytes({"PUBLISH", "news", "unheard"}), no_auth), no_auth);
    EXPECT_EQ(stranger.exchange(request_bytes({"SUBSCRIBE", "news"}), no_auth), no_auth);
    ASSERT_EQ(stranger.exchange(request_bytes({"AUTH", "bob", "builder"}), "+OK\r\n"), "+OK\r\n");
    EXPECT_EQ(stranger.exchange(request_bytes({"PUBLISH", "news", "heard"}), ":1\r\n"), ":1\r\n");
    const std::string message = "*3\r\n$7\r\nmessage\r\n$4\r\nnews\r\n$5\r\nheard\r\n";
    EXPECT_EQ(listener.receive(message.size()), message);
}

TEST_F(MemoryServerTest, SelectGivesEachConnectionOneOfSixteenDatabases) {
    constexpr auto out_of_range = "-ERR DB index is out of range\r\n"sv;
    constexpr auto not_integer = "-ERR value is not an integer or out of range\r\n"sv;
    const std::vector<Step> script = {
        {request_bytes({"SET", "k", "zero"}), "+OK\r\n"},
        {request_bytes({"SELECT", "1"}), "+OK\r\n"},
        {request_bytes({"GET", "k"}), "$-1\r\n"},
        {request_bytes({"EXISTS", "k"}), ":0\r\n"},
        {request_bytes({"DBSIZE"}), ":0\r\n"},
        {request_bytes({"SET", "k", "one"}), "+OK\r\n"},
        {request_bytes({"RPUSH", "list", "a", "b"}), ":2\r\n"},
        {request_bytes({"INCR", "n"}), ":1\r\n"},
        {request_bytes({"DBSIZE"}), ":3\r\n"},
        {request_bytes({"KEYS", "*"}), "*3\r\n$1\r\nk\r\n$4\r\nlist\r\n$1\r\nn\r\n"},
        {request_bytes({"select", "0"}), "+OK\r\n"},
        {request_bytes({"GET", "k"}), "$4\r\nzero\r\n"},
        {request_bytes({"LLEN", "list"}), ":0\r\n"},
        {request_bytes({"DBSIZE"}), ":1\r\n"},
        {request_bytes({"KEYS", "*"}), "*1\r\n$1\r\nk\r\n"},
        {request_bytes({"DEL", "n"}), ":0\r\n"},
        {request_bytes({"SELECT", "15"}), "+OK\r\n"},
        {request_bytes({"DBSIZE"}), ":0\r\n"},
        // A refused SELECT leaves the connection where it was (15).
        {request_bytes({"SET", "k", "fifteen"}), "+OK\r\n"},
        {request_bytes({"SELECT", "16"}), out_of_range},
        {request_bytes({"SELECT", "-1"}), out_of_range},
        {request_bytes({"SELECT", "99999999999999999999"}), not_integer},
        {request_bytes({"SELECT", "one"}), not_integer},
        {request_bytes({"SELECT", "1.0"}), not_integer},
        {request_bytes({"SELECT", " 1"}), not_integer},
        {request_bytes({"SELECT", ""}), not_integer},
        {request_bytes({"SELECT"}), "-ERR wrong number of arguments for 'select' command\r\n"},
        {request_bytes({"SELECT", "1", "2"}), "-ERR wrong number of arguments for 'select' command\r\n"},
        {request_bytes({"GET", "k"}), "$7\r\nfifteen\r\n"},
        {request_bytes({"SELECT", "1"}), "+OK\r\n"},
        {request_bytes({"GET", "k"}), "$3\r\none\r\n"},
    };
    run_script(server_.port(), script);

    // A new connection starts in 0; FLUSHALL from there empties every database.
    const std::vector<Step> flush = {
        {request_bytes({"GET", "k"}), "$4\r\nzero\r\n"}, {request_bytes({"FLUSHALL"}), "+OK\r\n"},
        {request_bytes({"DBSIZE"}), ":0\r\n"},           {request_bytes({"SELECT", "1"}), "+OK\r\n"},
        {request_bytes({"DBSIZE"}), ":0\r\n"},           {request_bytes({"SELECT", "15"}), "+OK\r\n"},
        {request_bytes({"EXISTS", "k"}), ":0\r\n"},
    };
    run_script(server_.port(), flush);
}

TEST_F(MemoryServerTest, ChannelsAreSharedAcrossDatabases) {
    Client listener(server_.port());
    Client publisher(server_.port());
    ASSERT_TRUE(listener.connected() && publisher.connected());
    ASSERT_EQ(listener.exchange(request_bytes({"SELECT", "2"}), "+OK\r\n"), "+OK\r\n");
    const std::string subscribed = "*3\r\n$9\r\nsubscribe\r\n$4\r\nnews\r\n:1\r\n";
    ASSERT_EQ(listener.exchange(request_bytes({"SUBSCRIBE", "news"}), subscribed), subscribed);
    ASSERT_EQ(publisher.exchange(request_bytes({"SELECT", "5"}), "+OK\r\n"), "+OK\r\n");
    EXPECT_EQ(publisher.exchange(request_bytes({"PUBLISH", "news", "hi"}), ":1\r\n"), ":1\r\n");
    const std::string message = "*3\r\n$7\r\nmessage\r\n$4\r\nnews\r\n$2\r\nhi\r\n";
    EXPECT_EQ(listener.receive(message.size()), message);
}

TEST_F(MemoryServerTest, ClientNamesAreSetReadAndClearedPerConnection) {
    constexpr auto refused = "-ERR Client names cannot contain spaces, newlines or special characters.\r\n"sv;
    const std::vector<Step> script = {
        {request_bytes({"CLIENT", "GETNAME"}), "$-1\r\n"},
        {request_bytes({"CLIENT", "SETNAME", "worker-1"}), "+OK\r\n"},
        {request_bytes({"client", "getname"}), "$8\r\nworker-1\r\n"},
        {request_bytes({"CLIENT", "SETNAME", "two words"}), refused},
        {request_bytes({"CLIENT", "SETNAME", "line\nbreak"}), refused},
        {request_bytes({"CLIENT", "SETNAME", "carriage\r"}), refused},
        {request_bytes({"CLIENT", "SETNAME", "tab\t"}), refused},
        {request_bytes({"CLIENT", "SETNAME", "del\x7f"}), refused},
        {request_bytes({"CLIENT", "SETNAME", "high\xc3\xa9"}), refused},
        {request_bytes({"CLIENT", "SETNAME", "nul\0"sv}), refused},
        {request_bytes({"CLIENT", "GETNAME"}), "$8\r\nworker-1\r\n"},
        {request_bytes({"CLIENT", "SETNAME", "!edge~"}), "+OK\r\n"},
        {request_bytes({"CLIENT", "GETNAME"}), "$6\r\n!edge~\r\n"},
        {request_bytes({"CLIENT", "SETNAME", ""}), "+OK\r\n"},
        {request_bytes({"CLIENT", "GETNAME"}), "$-1\r\n"},
        {request_bytes({"CLIENT", "SETNAME"}),
         "-ERR wrong number of arguments for 'client|setname' command\r\n"},
        {request_bytes({"CLIENT", "SETNAME", "a", "b"}),
         "-ERR wrong number of arguments for 'client|setname' command\r\n"},
        {request_bytes({"CLIENT", "GETNAME", "x"}),
         "-ERR wrong number of arguments for 'client|getname' command\r\n"},
        {request_bytes({"CLIENT"}), "-ERR wrong number of arguments for 'client' command\r\n"},
        {request_bytes({"CLIENT", "PAUSE", "x"}), "-ERR unknown subcommand 'PAUSE'. Try CLIENT HELP.\r\n"},
        {request_bytes({"CLIENT", "SETNAME", "mine"}), "+OK\r\n"},
    };
    run_script(server_.port(), script);

    Client other(server_.port());
    ASSERT_TRUE(other.connected());
    EXPECT_EQ(other.exchange(request_bytes({"CLIENT", "GETNAME"}), "$-1\r\n"), "$-1\r\n");
}

TEST(MemoryServerAuth, AWholeClusterRequiresAuthOnEveryNode) {
    ClusterFixture cluster(MemoryServerAccess{"s3cret", {}});
    ASSERT_TRUE(cluster.ok()) << cluster.error();
    constexpr auto in_cluster = "-ERR SELECT is not allowed in cluster mode\r\n"sv;
    for (int node = 0; node < ClusterFixture::node_count; ++node) {
        SCOPED_TRACE(node);
        Client client(cluster.port(node));
        ASSERT_TRUE(client.connected());
        // Refused before any routing: no MOVED for a key of another node.
        EXPECT_EQ(client.exchange(request_bytes({"CLUSTER", "SLOTS"}), no_auth), no_auth);
        EXPECT_EQ(client.exchange(request_bytes({"COMMAND"}), no_auth), no_auth);
        EXPECT_EQ(client.exchange(request_bytes({"ASKING"}), no_auth), no_auth);
        EXPECT_EQ(client.exchange(request_bytes({"GET", "{a}"}), no_auth), no_auth);
        EXPECT_EQ(client.exchange(request_bytes({"AUTH", "wrong"}), wrong_pass), wrong_pass);
        ASSERT_EQ(client.exchange(request_bytes({"AUTH", "s3cret"}), "+OK\r\n"), "+OK\r\n");
        EXPECT_EQ(client.exchange(request_bytes({"SELECT", "1"}), in_cluster), in_cluster);
        EXPECT_EQ(client.exchange(request_bytes({"SELECT", "x"}),
                                  "-ERR value is not an integer or out of range\r\n"),
                  "-ERR value is not an integer or out of range\r\n");
        EXPECT_EQ(client.exchange(request_bytes({"SELECT", "0"}), "+OK\r\n"), "+OK\r\n");
        EXPECT_EQ(client.exchange(request_bytes({"CLUSTER", "SLOTS"}), "*3\r\n"), "*3\r\n");
    }
    // The fixture's own requests authenticate; a restarted node asks again.
    const ReplyPtr slot = cluster.send(1, {"CLUSTER", "KEYSLOT", "{a}"});
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->type, TOVRA_REPLY_INTEGER);
    cluster.stop(2);
    ASSERT_TRUE(cluster.start(2));
    Client again(cluster.port(2));
    ASSERT_TRUE(again.connected());
    EXPECT_EQ(again.exchange(request_bytes({"PING"}), no_auth), no_auth);
}

// ---- Protocol 3: HELLO, reply shapes, pushes and client tracking

// The HELLO answer, written out here: a map in protocol 3, the same pairs
// flat in protocol 2.
std::string hello_reply(int protocol, int id, std::string_view mode, std::string_view role) {
    std::string bytes = protocol == 3 ? "%7\r\n" : "*14\r\n";
    bytes.append("$6\r\nserver\r\n$12\r\ntovra-memory\r\n$7\r\nversion\r\n$5\r\n1.0.0\r\n$5\r\nproto\r\n:")
        .append(std::to_string(protocol))
        .append("\r\n$2\r\nid\r\n:")
        .append(std::to_string(id))
        .append("\r\n$4\r\nmode\r\n$")
        .append(std::to_string(mode.size()))
        .append("\r\n")
        .append(mode)
        .append("\r\n$4\r\nrole\r\n$")
        .append(std::to_string(role.size()))
        .append("\r\n")
        .append(role)
        .append("\r\n$7\r\nmodules\r\n*0\r\n");
    return bytes;
}

std::string hello_reply(int protocol, int id, bool cluster = false) {
    return hello_reply(protocol, id, cluster ? "cluster" : "standalone", "master");
}

// A connection that has sent HELLO 3 (as the server's `id`-th client).
void switch_to_resp3(Client &client, int id, bool cluster = false) {
    const std::string answer = hello_reply(3, id, cluster);
    ASSERT_EQ(client.exchange(request_bytes({"HELLO", "3"}), answer), answer);
}

// Nothing is waiting for `client` before the reply to a PING: what a
// pushed frame that should not have come would show up in front of.
void expect_nothing_pending(Client &client) {
    EXPECT_EQ(client.exchange(request_bytes({"PING"}), "+PONG\r\n"), "+PONG\r\n");
}

TEST_F(MemoryServerTest, HelloChoosesTheProtocolOfItsConnectionOnly) {
    Client first(server_.port());
    ASSERT_TRUE(first.connected());
    const std::string as_two = hello_reply(2, 1);
    const std::string as_three = hello_reply(3, 1);
    run_steps(first, {
                         {request_bytes({"GET", "missing"}), "$-1\r\n"},
                         {request_bytes({"HELLO"}), as_two},  // no version: the current one
                         {request_bytes({"CLIENT", "ID"}), ":1\r\n"},
                         {request_bytes({"hello", "3"}), as_three},
                         {request_bytes({"GET", "missing"}), "_\r\n"},
                         {request_bytes({"HELLO"}), as_three},
                         {request_bytes({"HELLO", "2"}), as_two},
                         {request_bytes({"GET", "missing"}), "$-1\r\n"},
                         {request_bytes({"HELLO", "3"}), as_three},
                     });
    // A second connection starts in protocol 2 while the first is in 3.
    Client second(server_.port());
    ASSERT_TRUE(second.connected());
    const std::string second_hello = hello_reply(2, 2);
    run_steps(second, {
                          {request_bytes({"GET", "missing"}), "$-1\r\n"},
                          {request_bytes({"CLIENT", "ID"}), ":2\r\n"},
                          {request_bytes({"HELLO"}), second_hello},
                      });
    EXPECT_EQ(first.exchange(request_bytes({"GET", "missing"}), "_\r\n"), "_\r\n");
}

TEST(MemoryServerHello, AuthenticatesNamesAndRefusesAsTheServerDoes) {
    constexpr auto hello_no_auth =
        "-NOAUTH HELLO must be called with the client already authenticated, otherwise the HELLO <proto> "
        "AUTH "
        "<user> <pass> option can be used to authenticate the client and select the RESP protocol version at "
        "the same time\r\n"sv;
    constexpr auto no_proto = "-NOPROTO unsupported protocol version\r\n"sv;
    constexpr auto not_a_version = "-ERR Protocol version is not an integer or out of range\r\n"sv;
    constexpr auto bad_name =
        "-ERR Client names cannot contain spaces, newlines or special characters.\r\n"sv;
    // Every case runs on a server of its own: its connection is the first.
    const std::string as_three = hello_reply(3, 1);
    const std::vector<AccessCase> cases = {
        {"HELLO before AUTH is refused and changes nothing",
         guarded_access,
         {{request_bytes({"HELLO", "3"}), hello_no_auth},
          {request_bytes({"HELLO"}), hello_no_auth},
          {request_bytes({"HELLO", "3", "SETNAME", "early"}), hello_no_auth},
          {request_bytes({"GET", "k"}), no_auth},
          {request_bytes({"AUTH", "s3cret"}), "+OK\r\n"},
          {request_bytes({"GET", "k"}), "$-1\r\n"},
          {request_bytes({"CLIENT", "GETNAME"}), "$-1\r\n"}}},
        {"HELLO with a wrong or incomplete AUTH",
         guarded_access,
         {{request_bytes({"HELLO", "3", "AUTH", "alice", "s3cret"}), wrong_pass},
          {request_bytes({"HELLO", "3", "AUTH", "alice"}), "-ERR Syntax error in HELLO option 'AUTH'\r\n"},
          {request_bytes({"PING"}), no_auth},
          {request_bytes({"AUTH", "alice", "wonder"}), "+OK\r\n"},
          {request_bytes({"GET", "k"}), "$-1\r\n"}}},
        {"HELLO with a right AUTH authenticates, names and switches, options in any order",
         guarded_access,
         {{request_bytes({"HELLO", "3", "SETNAME", "worker", "auth", "bob", "builder"}), as_three},
          {request_bytes({"GET", "k"}), "_\r\n"},
          {request_bytes({"CLIENT", "GETNAME"}), "$6\r\nworker\r\n"},
          // Refused: still protocol 3, still authenticated.
          {request_bytes({"HELLO", "2", "AUTH", "bob", "nope"}), wrong_pass},
          {request_bytes({"GET", "k"}), "_\r\n"}}},
        {"a right AUTH stays done when the name after it is refused",
         guarded_access,
         {{request_bytes({"HELLO", "3", "AUTH", "default", "s3cret", "SETNAME", "two words"}), bad_name},
          {request_bytes({"GET", "k"}), "$-1\r\n"},
          {request_bytes({"CLIENT", "GETNAME"}), "$-1\r\n"}}},
        {"versions and options refused leave protocol 2",
         MemoryServerAccess{},
         {{request_bytes({"HELLO", "4"}), no_proto},
          {request_bytes({"HELLO", "1"}), no_proto},
          {request_bytes({"HELLO", "0"}), no_proto},
          {request_bytes({"HELLO", "-3"}), no_proto},
          {request_bytes({"HELLO", "three"}), not_a_version},
          {request_bytes({"HELLO", "03"}), not_a_version},
          {request_bytes({"HELLO", ""}), not_a_version},
          {request_bytes({"HELLO", "3", "FOO"}), "-ERR Syntax error in HELLO option 'FOO'\r\n"},
          {request_bytes({"HELLO", "3", "SETNAME"}), "-ERR Syntax error in HELLO option 'SETNAME'\r\n"},
          {request_bytes({"HELLO", "3", "AUTH", "default"}), "-ERR Syntax error in HELLO option 'AUTH'\r\n"},
          {request_bytes({"HELLO", "3", "SETNAME", "line\nbreak"}), bad_name},
          {request_bytes({"GET", "k"}), "$-1\r\n"},
          {request_bytes({"CLIENT", "GETNAME"}), "$-1\r\n"},
          // Without a password the default user takes any.
          {request_bytes({"HELLO", "3", "AUTH", "default", "anything"}), as_three},
          {request_bytes({"GET", "k"}), "_\r\n"}}},
    };
    for (const AccessCase &c : cases) {
        SCOPED_TRACE(c.what);
        MemoryServer server(0, c.access);
        ASSERT_TRUE(server.ok()) << server.error();
        run_script(server.port(), c.script);
    }
}

TEST(MemoryServerHello, ANodeOfAClusterSaysSo) {
    MemoryServer node(0, std::make_shared<talmoro::testing::ClusterMode>());
    ASSERT_TRUE(node.ok()) << node.error();
    const std::string answer = hello_reply(3, 1, true);
    run_script(node.port(), {{request_bytes({"HELLO", "3"}), answer}});
}

TEST_F(MemoryServerTest, HashesAndSetsKeepTheOrderOfFirstAddition) {
    constexpr auto wrong_type = "-WRONGTYPE Operation against a key holding the wrong kind of value\r\n"sv;
    const std::vector<Step> script = {
        {request_bytes({"HSET", "h", "a", "1", "b", "2"}), ":2\r\n"},
        {request_bytes({"hset", "h", "b", "3", "c", "4"}), ":1\r\n"},  // b changes in place
        {request_bytes({"HGETALL", "h"}),
         "*6\r\n$1\r\na\r\n$1\r\n1\r\n$1\r\nb\r\n$1\r\n3\r\n$1\r\nc\r\n$1\r\n4\r\n"},
        {request_bytes({"HGET", "h", "b"}), "$1\r\n3\r\n"},
        {request_bytes({"HMGET", "h", "c", "nope", "a"}), "*3\r\n$1\r\n4\r\n$-1\r\n$1\r\n1\r\n"},
        {request_bytes({"HDEL", "h", "a", "nope"}), ":1\r\n"},
        {request_bytes({"HDEL", "h", "nope"}), ":0\r\n"},
        {request_bytes({"HSET", "h", "a", "5"}), ":1\r\n"},  // back, now last
        {request_bytes({"HGETALL", "h"}),
         "*6\r\n$1\r\nb\r\n$1\r\n3\r\n$1\r\nc\r\n$1\r\n4\r\n$1\r\na\r\n$1\r\n5\r\n"},
        {request_bytes({"HDEL", "h", "a", "b", "c"}), ":3\r\n"},
        {request_bytes({"EXISTS", "h"}), ":0\r\n"},  // an emptied hash goes
        {request_bytes({"HGETALL", "h"}), "*0\r\n"},
        {request_bytes({"HMGET", "h", "a", "b"}), "*2\r\n$-1\r\n$-1\r\n"},
        {request_bytes({"HDEL", "h", "a"}), ":0\r\n"},

        {request_bytes({"SADD", "s", "x", "y", "x"}), ":2\r\n"},
        {request_bytes({"SADD", "s", "y", "z"}), ":1\r\n"},
        {request_bytes({"SMEMBERS", "s"}), "*3\r\n$1\r\nx\r\n$1\r\ny\r\n$1\r\nz\r\n"},
        {request_bytes({"SISMEMBER", "s", "y"}), ":1\r\n"},
        {request_bytes({"SISMEMBER", "s", "w"}), ":0\r\n"},
        {request_bytes({"SISMEMBER", "missing", "y"}), ":0\r\n"},
        {request_bytes({"SREM", "s", "y", "nope"}), ":1\r\n"},
        {request_bytes({"SMEMBERS", "s"}), "*2\r\n$1\r\nx\r\n$1\r\nz\r\n"},
        {request_bytes({"SREM", "s", "x", "z"}), ":2\r\n"},
        {request_bytes({"EXISTS", "s"}), ":0\r\n"},
        {request_bytes({"SREM", "s", "x"}), ":0\r\n"},
        {request_bytes({"SMEMBERS", "s"}), "*0\r\n"},

        {request_bytes({"SET", "str", "v"}), "+OK\r\n"},
        {request_bytes({"HSET", "str", "f", "v"}), wrong_type},
        {request_bytes({"HGET", "str", "f"}), wrong_type},
        {request_bytes({"HMGET", "str", "f"}), wrong_type},
        {request_bytes({"HGETALL", "str"}), wrong_type},
        {request_bytes({"HDEL", "str", "f"}), wrong_type},
        {request_bytes({"SADD", "str", "m"}), wrong_type},
        {request_bytes({"SREM", "str", "m"}), wrong_type},
        {request_bytes({"SMEMBERS", "str"}), wrong_type},
        {request_bytes({"SISMEMBER", "str", "m"}), wrong_type},
        {request_bytes({"HSET", "hash", "f", "v"}), ":1\r\n"},
        {request_bytes({"SADD", "set", "m"}), ":1\r\n"},
        {request_bytes({"GET", "hash"}), wrong_type},
        {request_bytes({"LPUSH", "hash", "x"}), wrong_type},
        {request_bytes({"SADD", "hash", "x"}), wrong_type},
        {request_bytes({"HSET", "set", "f", "v"}), wrong_type},
        {request_bytes({"APPEND", "set", "x"}), wrong_type},
        {request_bytes({"SET", "hash", "plain"}), "+OK\r\n"},  // SET replaces any kind
        {request_bytes({"GET", "hash"}), "$5\r\nplain\r\n"},
        {request_bytes({"KEYS", "*"}), "*3\r\n$4\r\nhash\r\n$3\r\nset\r\n$3\r\nstr\r\n"},

        {request_bytes({"HSET", "h", "a"}), "-ERR wrong number of arguments for 'hset' command\r\n"},
        {request_bytes({"HSET", "h", "a", "1", "b"}),
         "-ERR wrong number of arguments for 'hset' command\r\n"},
        {request_bytes({"HGET", "h"}), "-ERR wrong number of arguments for 'hget' command\r\n"},
        {request_bytes({"HGETALL"}), "-ERR wrong number of arguments for 'hgetall' command\r\n"},
        {request_bytes({"SADD", "s"}), "-ERR wrong number of arguments for 'sadd' command\r\n"},
        {request_bytes({"SISMEMBER", "s"}), "-ERR wrong number of arguments for 'sismember' command\r\n"},
        {request_bytes({"CONFIG"}), "-ERR wrong number of arguments for 'config' command\r\n"},
        {request_bytes({"CONFIG", "GET"}), "-ERR wrong number of arguments for 'config|get' command\r\n"},
        {request_bytes({"CONFIG", "SET", "timeout", "1"}),
         "-ERR unknown subcommand 'SET'. Try CONFIG HELP.\r\n"},
        {request_bytes({"EXISTS", "h", "s"}), ":0\r\n"},
    };
    run_script(server_.port(), script);
}

TEST_F(MemoryServerTest, Protocol3ShapesWhereProtocol2KeepsItsBytes) {
    ASSERT_NO_FATAL_FAILURE(
        run_script(server_.port(), {
                                       {request_bytes({"HSET", "h", "f1", "v1", "f2", "v2"}), ":2\r\n"},
                                       {request_bytes({"SADD", "s", "b", "a", "c"}), ":3\r\n"},
                                       {request_bytes({"RPUSH", "l", "x"}), ":1\r\n"},
                                   }));
    const struct {
        std::string request;
        std::string_view resp2;
        std::string_view resp3;
    } cases[] = {
        {request_bytes({"GET", "missing"}), "$-1\r\n", "_\r\n"},
        {request_bytes({"CLIENT", "GETNAME"}), "$-1\r\n", "_\r\n"},
        {request_bytes({"HGET", "h", "nope"}), "$-1\r\n", "_\r\n"},
        {request_bytes({"HGET", "missing", "f1"}), "$-1\r\n", "_\r\n"},
        {request_bytes({"HMGET", "h", "f2", "nope", "f1"}), "*3\r\n$2\r\nv2\r\n$-1\r\n$2\r\nv1\r\n",
         "*3\r\n$2\r\nv2\r\n_\r\n$2\r\nv1\r\n"},
        {request_bytes({"HGETALL", "h"}), "*4\r\n$2\r\nf1\r\n$2\r\nv1\r\n$2\r\nf2\r\n$2\r\nv2\r\n",
         "%2\r\n$2\r\nf1\r\n$2\r\nv1\r\n$2\r\nf2\r\n$2\r\nv2\r\n"},
        {request_bytes({"HGETALL", "missing"}), "*0\r\n", "%0\r\n"},
        {request_bytes({"SMEMBERS", "s"}), "*3\r\n$1\r\nb\r\n$1\r\na\r\n$1\r\nc\r\n",
         "~3\r\n$1\r\nb\r\n$1\r\na\r\n$1\r\nc\r\n"},
        {request_bytes({"SMEMBERS", "missing"}), "*0\r\n", "~0\r\n"},
        {request_bytes({"CONFIG", "GET", "maxmemory"}), "*2\r\n$9\r\nmaxmemory\r\n$1\r\n0\r\n",
         "%1\r\n$9\r\nmaxmemory\r\n$1\r\n0\r\n"},
        // Each parameter once, however many patterns match it; names in any case.
        {request_bytes({"config", "get", "TIME*", "save", "t?meout"}),
         "*4\r\n$4\r\nsave\r\n$0\r\n\r\n$7\r\ntimeout\r\n$1\r\n0\r\n",
         "%2\r\n$4\r\nsave\r\n$0\r\n\r\n$7\r\ntimeout\r\n$1\r\n0\r\n"},
        {request_bytes({"CONFIG", "GET", "*a*"}),
         "*8\r\n$10\r\nappendonly\r\n$2\r\nno\r\n$9\r\ndatabases\r\n$2\r\n16\r\n$9\r\nmaxmemory\r\n$"
         "1\r\n0\r\n"
         "$4\r\nsave\r\n$0\r\n\r\n",
         "%4\r\n$10\r\nappendonly\r\n$2\r\nno\r\n$9\r\ndatabases\r\n$2\r\n16\r\n$9\r\nmaxmemory\r\n$"
         "1\r\n0\r\n"
         "$4\r\nsave\r\n$0\r\n\r\n"},
        {request_bytes({"CONFIG", "GET", "nothing*"}), "*0\r\n", "%0\r\n"},
        // What has one shape in both stays as it was.
        {request_bytes({"LRANGE", "missing", "0", "-1"}), "*0\r\n", "*0\r\n"},
        {request_bytes({"LRANGE", "l", "0", "-1"}), "*1\r\n$1\r\nx\r\n", "*1\r\n$1\r\nx\r\n"},
        {request_bytes({"KEYS", "*"}), "*3\r\n$1\r\nh\r\n$1\r\nl\r\n$1\r\ns\r\n",
         "*3\r\n$1\r\nh\r\n$1\r\nl\r\n$1\r\ns\r\n"},
        {request_bytes({"SISMEMBER", "s", "a"}), ":1\r\n", ":1\r\n"},
        {request_bytes({"PING"}), "+PONG\r\n", "+PONG\r\n"},
        {request_bytes({"NOSUCH"}), "-ERR unknown command 'NOSUCH'\r\n", "-ERR unknown command 'NOSUCH'\r\n"},
    };
    Client two(server_.port());
    Client three(server_.port());
    ASSERT_TRUE(two.connected() && three.connected());
    ASSERT_NO_FATAL_FAILURE(switch_to_resp3(three, 3));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(two.exchange(c.request, c.resp2), c.resp2);
        EXPECT_EQ(three.exchange(c.request, c.resp3), c.resp3);
    }
}

TEST_F(MemoryServerTest, TestResp3AnswersOneSampleOfEachType) {
    const struct {
        const char *kind;
        std::string_view bytes;
    } samples[] = {
        {"double", ",3.14\r\n"},
        {"inf", ",inf\r\n"},
        {"-inf", ",-inf\r\n"},
        {"nan", ",nan\r\n"},
        {"true", "#t\r\n"},
        {"FALSE", "#f\r\n"},
        {"null", "_\r\n"},
        {"bignum", "(3492890328409238509324850943850943825024385\r\n"},
        {"verbatim", "=15\r\ntxt:Some string\r\n"},
        {"bloberror", "!21\r\nSYNTAX invalid syntax\r\n"},
        {"map", "%2\r\n$5\r\nfirst\r\n:1\r\n$6\r\nsecond\r\n:2\r\n"},
        {"set", "~3\r\n$5\r\napple\r\n$6\r\nbanana\r\n$6\r\ncherry\r\n"},
        {"attribute", "|1\r\n$3\r\nttl\r\n:3600\r\n$5\r\nvalue\r\n"},
        {"push", ">2\r\n$4\r\ntest\r\n$5\r\nhello\r\n+OK\r\n"},
        {"nested",
         "*3\r\n%1\r\n$4\r\nkeys\r\n~2\r\n$1\r\na\r\n$1\r\nb\r\n*2\r\n,-1.5\r\n_\r\n"
         "%2\r\n#t\r\n(-12345678901234567890\r\n$4\r\ntext\r\n=9\r\ntxt:inner\r\n"},
    };
    Client client(server_.port());
    ASSERT_TRUE(client.connected());
    constexpr auto refused = "-ERR TESTRESP3 answers in protocol 3 only: send HELLO 3 first\r\n"sv;
    EXPECT_EQ(client.exchange(request_bytes({"TESTRESP3", "double"}), refused), refused);
    ASSERT_NO_FATAL_FAILURE(switch_to_resp3(client, 1));
    for (const auto &sample : samples) {
        SCOPED_TRACE(sample.kind);
        EXPECT_EQ(client.exchange(request_bytes({"TESTRESP3", sample.kind}), sample.bytes), sample.bytes);
    }
    constexpr auto unknown = "-ERR unknown TESTRESP3 kind 'float'\r\n"sv;
    EXPECT_EQ(client.exchange(request_bytes({"TESTRESP3", "float"}), unknown), unknown);
    constexpr auto arity = "-ERR wrong number of arguments for 'testresp3' command\r\n"sv;
    EXPECT_EQ(client.exchange(request_bytes({"TESTRESP3"}), arity), arity);
}

TEST_F(MemoryServerTest, PubSubSpeaksInPushesToProtocol3Subscribers) {
    Client three(server_.port());
    Client two(server_.port());
    Client publisher(server_.port());
    ASSERT_TRUE(three.connected() && two.connected() && publisher.connected());
    ASSERT_NO_FATAL_FAILURE(switch_to_resp3(three, 1));
    run_steps(
        three,
        {
            {request_bytes({"SUBSCRIBE", "news"}), ">3\r\n$9\r\nsubscribe\r\n$4\r\nnews\r\n:1\r\n"},
            {request_bytes({"PSUBSCRIBE", "n*"}), ">3\r\n$10\r\npsubscribe\r\n$2\r\nn*\r\n:2\r\n"},
            {request_bytes({"SSUBSCRIBE", "shard"}), ">3\r\n$10\r\nssubscribe\r\n$5\r\nshard\r\n:1\r\n"},
            // Subscribed, it may still run anything, answered as usual.
            {request_bytes({"SET", "k", "v"}), "+OK\r\n"},
            {request_bytes({"GET", "k"}), "$1\r\nv\r\n"},
            {request_bytes({"GET", "missing"}), "_\r\n"},
            {request_bytes({"PING"}), "+PONG\r\n"},
        });
    // A subscriber of protocol 2 on the same channel keeps its arrays and its limits.
    run_steps(
        two, {
                 {request_bytes({"SUBSCRIBE", "news"}), "*3\r\n$9\r\nsubscribe\r\n$4\r\nnews\r\n:1\r\n"},
                 {request_bytes({"GET", "k"}),
                  "-ERR Can't execute 'get': only (P)SUBSCRIBE / (P)UNSUBSCRIBE / PING / QUIT are allowed in "
                  "this context\r\n"},
                 {request_bytes({"PING"}), "*2\r\n$4\r\npong\r\n$0\r\n\r\n"},
             });

    EXPECT_EQ(publisher.exchange(request_bytes({"PUBLISH", "news", "hi"}), ":3\r\n"), ":3\r\n");
    const std::string pushed =
        ">3\r\n$7\r\nmessage\r\n$4\r\nnews\r\n$2\r\nhi\r\n"
        ">4\r\n$8\r\npmessage\r\n$2\r\nn*\r\n$4\r\nnews\r\n$2\r\nhi\r\n";
    EXPECT_EQ(three.receive(pushed.size()), pushed);
    const std::string arrayed = "*3\r\n$7\r\nmessage\r\n$4\r\nnews\r\n$2\r\nhi\r\n";
    EXPECT_EQ(two.receive(arrayed.size()), arrayed);
    EXPECT_EQ(publisher.exchange(request_bytes({"SPUBLISH", "shard", "s1"}), ":1\r\n"), ":1\r\n");
    const std::string shard_message = ">3\r\n$8\r\nsmessage\r\n$5\r\nshard\r\n$2\r\ns1\r\n";
    EXPECT_EQ(three.receive(shard_message.size()), shard_message);

    // A subscriber of protocol 3 may publish itself: its message comes
    // first, as the server sends it, then the count.
    const std::string own =
        ">3\r\n$7\r\nmessage\r\n$4\r\nnews\r\n$3\r\nown\r\n"
        ">4\r\n$8\r\npmessage\r\n$2\r\nn*\r\n$4\r\nnews\r\n$3\r\nown\r\n:3\r\n";
    EXPECT_EQ(three.exchange(request_bytes({"PUBLISH", "news", "own"}), own), own);
    const std::string own_arrayed = "*3\r\n$7\r\nmessage\r\n$4\r\nnews\r\n$3\r\nown\r\n";
    EXPECT_EQ(two.receive(own_arrayed.size()), own_arrayed);

    run_steps(
        three,
        {
            {request_bytes({"UNSUBSCRIBE"}), ">3\r\n$11\r\nunsubscribe\r\n$4\r\nnews\r\n:1\r\n"},
            {request_bytes({"PUNSUBSCRIBE", "n*"}), ">3\r\n$12\r\npunsubscribe\r\n$2\r\nn*\r\n:0\r\n"},
            {request_bytes({"UNSUBSCRIBE"}), ">3\r\n$11\r\nunsubscribe\r\n_\r\n:0\r\n"},
            {request_bytes({"SUNSUBSCRIBE", "shard"}), ">3\r\n$12\r\nsunsubscribe\r\n$5\r\nshard\r\n:0\r\n"},
        });
    EXPECT_EQ(publisher.exchange(request_bytes({"PUBLISH", "news", "later"}), ":1\r\n"), ":1\r\n");
    expect_nothing_pending(three);
}

// ---- Client tracking

constexpr auto tracking_on = "+OK\r\n"sv;

// The push that tells a tracking connection `key` changed.
std::string invalidation(std::string_view key) {
    return ">2\r\n$10\r\ninvalidate\r\n*1\r\n$" + std::to_string(key.size()) + "\r\n" + std::string(key) +
           "\r\n";
}
constexpr auto invalidation_of_everything = ">2\r\n$10\r\ninvalidate\r\n_\r\n"sv;

// A protocol-3 connection with tracking on.
void start_tracking(Client &client, int id, bool cluster = false) {
    ASSERT_NO_FATAL_FAILURE(switch_to_resp3(client, id, cluster));
    ASSERT_EQ(client.exchange(request_bytes({"CLIENT", "TRACKING", "on"}), tracking_on), tracking_on);
}

TEST_F(MemoryServerTest, EveryKindOfWriteInvalidatesAReadKeyOnce) {
    const struct {
        const char *what;
        std::vector<Step> setup;  // the writer's, before the read
        std::string read;
        std::string_view read_reply;
        std::string write;
        std::string_view write_reply;
    } cases[] = {
        {"SET after GET",
         {},
         request_bytes({"GET", "k"}),
         "_\r\n",
         request_bytes({"SET", "k", "v"}),
         "+OK\r\n"},
        {"DEL after EXISTS",
         {{request_bytes({"SET", "k", "v"}), "+OK\r\n"}},
         request_bytes({"EXISTS", "other", "k"}),
         ":1\r\n",
         request_bytes({"DEL", "k"}),
         ":1\r\n"},
        {"INCR after STRLEN",
         {},
         request_bytes({"STRLEN", "k"}),
         ":0\r\n",
         request_bytes({"INCR", "k"}),
         ":1\r\n"},
        {"INCRBY", {}, request_bytes({"GET", "k"}), "_\r\n", request_bytes({"INCRBY", "k", "5"}), ":5\r\n"},
        {"DECR", {}, request_bytes({"GET", "k"}), "_\r\n", request_bytes({"DECR", "k"}), ":-1\r\n"},
        {"APPEND", {}, request_bytes({"GET", "k"}), "_\r\n", request_bytes({"APPEND", "k", "x"}), ":1\r\n"},
        {"LPUSH after LRANGE",
         {},
         request_bytes({"LRANGE", "k", "0", "-1"}),
         "*0\r\n",
         request_bytes({"LPUSH", "k", "x"}),
         ":1\r\n"},
        {"RPUSH after LLEN",
         {},
         request_bytes({"LLEN", "k"}),
         ":0\r\n",
         request_bytes({"RPUSH", "k", "x"}),
         ":1\r\n"},
        {"HSET after HGET",
         {},
         request_bytes({"HGET", "k", "f"}),
         "_\r\n",
         request_bytes({"HSET", "k", "f", "v"}),
         ":1\r\n"},
        {"HSET that only overwrites, after HGETALL",
         {{request_bytes({"HSET", "k", "f", "v"}), ":1\r\n"}},
         request_bytes({"HGETALL", "k"}),
         "%1\r\n$1\r\nf\r\n$1\r\nv\r\n",
         request_bytes({"HSET", "k", "f", "w"}),
         ":0\r\n"},
        {"HDEL after HMGET",
         {{request_bytes({"HSET", "k", "f", "v"}), ":1\r\n"}},
         request_bytes({"HMGET", "k", "f"}),
         "*1\r\n$1\r\nv\r\n",
         request_bytes({"HDEL", "k", "f"}),
         ":1\r\n"},
        {"SADD after SMEMBERS",
         {},
         request_bytes({"SMEMBERS", "k"}),
         "~0\r\n",
         request_bytes({"SADD", "k", "m"}),
         ":1\r\n"},
        {"SREM after SISMEMBER",
         {{request_bytes({"SADD", "k", "m"}), ":1\r\n"}},
         request_bytes({"SISMEMBER", "k", "m"}),
         ":1\r\n",
         request_bytes({"SREM", "k", "m"}),
         ":1\r\n"},
        {"a write in another database: keys are tracked by name",
         {},
         request_bytes({"GET", "k"}),
         "_\r\n",
         request_bytes({"SELECT", "3"}) + request_bytes({"SET", "k", "v"}),
         "+OK\r\n+OK\r\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        MemoryServer server;
        ASSERT_TRUE(server.ok()) << server.error();
        Client writer(server.port());
        Client tracker(server.port());
        ASSERT_TRUE(writer.connected() && tracker.connected());
        run_steps(writer, c.setup);
        ASSERT_NO_FATAL_FAILURE(start_tracking(tracker, 2));
        EXPECT_EQ(tracker.exchange(c.read, c.read_reply), c.read_reply);
        EXPECT_EQ(writer.exchange(c.write, c.write_reply), c.write_reply);
        const std::string pushed = invalidation("k");
        EXPECT_EQ(tracker.receive(pushed.size()), pushed);
        // Forgotten once told: a second change says nothing until it is read again.
        EXPECT_EQ(writer.exchange(request_bytes({"SET", "k", "again"}), "+OK\r\n"), "+OK\r\n");
        expect_nothing_pending(tracker);
    }
}

TEST_F(MemoryServerTest, WhatChangesNothingInvalidatesNothing) {
    Client writer(server_.port());
    Client tracker(server_.port());
    ASSERT_TRUE(writer.connected() && tracker.connected());
    run_steps(writer, {
                          {request_bytes({"HSET", "h", "f", "v"}), ":1\r\n"},
                          {request_bytes({"SADD", "s", "m"}), ":1\r\n"},
                          {request_bytes({"SET", "str", "abc"}), "+OK\r\n"},
                      });
    ASSERT_NO_FATAL_FAILURE(start_tracking(tracker, 2));
    run_steps(tracker, {
                           {request_bytes({"GET", "k"}), "_\r\n"},
                           {request_bytes({"HGET", "h", "x"}), "_\r\n"},
                           {request_bytes({"SMEMBERS", "s"}), "~1\r\n$1\r\nm\r\n"},
                           {request_bytes({"GET", "str"}), "$3\r\nabc\r\n"},
                       });
    constexpr auto wrong_type = "-WRONGTYPE Operation against a key holding the wrong kind of value\r\n"sv;
    run_steps(writer,
              {
                  {request_bytes({"DEL", "k"}), ":0\r\n"},
                  {request_bytes({"HDEL", "h", "nope"}), ":0\r\n"},
                  {request_bytes({"SADD", "s", "m"}), ":0\r\n"},
                  {request_bytes({"SREM", "s", "nope"}), ":0\r\n"},
                  {request_bytes({"INCR", "str"}), "-ERR value is not an integer or out of range\r\n"},
                  {request_bytes({"LPUSH", "h", "x"}), wrong_type},
                  {request_bytes({"APPEND", "s", "x"}), wrong_type},
                  {request_bytes({"SET", "unread", "v"}), "+OK\r\n"},
                  {request_bytes({"GET", "k"}), "$-1\r\n"},
              });
    expect_nothing_pending(tracker);
    // The keys are still remembered: the first real change is told.
    EXPECT_EQ(writer.exchange(request_bytes({"SADD", "s", "n"}), ":1\r\n"), ":1\r\n");
    const std::string pushed = invalidation("s");
    EXPECT_EQ(tracker.receive(pushed.size()), pushed);
}

TEST_F(MemoryServerTest, AConnectionHearsOfItsOwnChangesAfterTheirReplies) {
    Client tracker(server_.port());
    ASSERT_TRUE(tracker.connected());
    ASSERT_NO_FATAL_FAILURE(start_tracking(tracker, 1));
    ASSERT_EQ(tracker.exchange(request_bytes({"GET", "k"}), "_\r\n"), "_\r\n");
    // Pipelined: the push sits between the reply to SET and the one to GET.
    const std::string replies = "+OK\r\n" + invalidation("k") + "$1\r\nv\r\n";
    EXPECT_EQ(tracker.exchange(request_bytes({"SET", "k", "v"}) + request_bytes({"GET", "k"}), replies),
              replies);
    const std::string deleted = ":2\r\n" + invalidation("k");  // "other" was never read
    EXPECT_EQ(tracker.exchange(request_bytes({"SET", "other", "x"}) + request_bytes({"DEL", "k", "other"}),
                               "+OK\r\n" + deleted),
              "+OK\r\n" + deleted);
    expect_nothing_pending(tracker);
}

TEST_F(MemoryServerTest, FlushallTellsEveryTrackingConnectionWithANull) {
    Client reader(server_.port());
    Client idle_tracker(server_.port());
    Client untracked(server_.port());
    Client writer(server_.port());
    ASSERT_TRUE(reader.connected() && idle_tracker.connected() && untracked.connected() &&
                writer.connected());
    ASSERT_NO_FATAL_FAILURE(start_tracking(reader, 1));
    ASSERT_NO_FATAL_FAILURE(start_tracking(idle_tracker, 2));
    ASSERT_NO_FATAL_FAILURE(switch_to_resp3(untracked, 3));
    ASSERT_EQ(reader.exchange(request_bytes({"GET", "k"}), "_\r\n"), "_\r\n");

    EXPECT_EQ(writer.exchange(request_bytes({"FLUSHALL"}), "+OK\r\n"), "+OK\r\n");
    EXPECT_EQ(reader.receive(invalidation_of_everything.size()), invalidation_of_everything);
    EXPECT_EQ(idle_tracker.receive(invalidation_of_everything.size()), invalidation_of_everything);
    expect_nothing_pending(untracked);

    // Its own FLUSHALL: the reply, then the null; the keys read before are forgotten.
    const std::string own = "+OK\r\n" + std::string(invalidation_of_everything);
    EXPECT_EQ(reader.exchange(request_bytes({"FLUSHALL"}), own), own);
    EXPECT_EQ(idle_tracker.receive(invalidation_of_everything.size()), invalidation_of_everything);
    EXPECT_EQ(writer.exchange(request_bytes({"SET", "k", "v"}), "+OK\r\n"), "+OK\r\n");
    expect_nothing_pending(reader);
}

TEST_F(MemoryServerTest, TrackingOffForgetsAndOnStartsAfresh) {
    Client tracker(server_.port());
    Client writer(server_.port());
    ASSERT_TRUE(tracker.connected() && writer.connected());
    ASSERT_NO_FATAL_FAILURE(start_tracking(tracker, 1));
    ASSERT_EQ(tracker.exchange(request_bytes({"GET", "k"}) + request_bytes({"GET", "m"}), "_\r\n_\r\n"),
              "_\r\n_\r\n");
    ASSERT_EQ(tracker.exchange(request_bytes({"CLIENT", "TRACKING", "OFF"}), "+OK\r\n"), "+OK\r\n");
    ASSERT_EQ(tracker.exchange(request_bytes({"GET", "j"}), "_\r\n"), "_\r\n");  // not remembered
    EXPECT_EQ(writer.exchange(request_bytes({"SET", "m", "1"}) + request_bytes({"SET", "j", "1"}),
                              "+OK\r\n+OK\r\n"),
              "+OK\r\n+OK\r\n");
    expect_nothing_pending(tracker);

    // On again: nothing read before OFF is remembered, k included, which
    // no change has told of yet.
    ASSERT_EQ(tracker.exchange(request_bytes({"CLIENT", "TRACKING", "ON"}), "+OK\r\n"), "+OK\r\n");
    EXPECT_EQ(writer.exchange(request_bytes({"SET", "k", "2"}), "+OK\r\n"), "+OK\r\n");
    expect_nothing_pending(tracker);
    ASSERT_EQ(tracker.exchange(request_bytes({"GET", "k"}), "$1\r\n2\r\n"), "$1\r\n2\r\n");
    EXPECT_EQ(writer.exchange(request_bytes({"SET", "k", "3"}), "+OK\r\n"), "+OK\r\n");
    const std::string pushed = invalidation("k");
    EXPECT_EQ(tracker.receive(pushed.size()), pushed);
}

TEST_F(MemoryServerTest, TrackingIsForProtocol3Only) {
    constexpr auto needs_resp3 =
        "-ERR CLIENT TRACKING ON needs protocol 3 (HELLO 3): protocol 2 cannot carry the invalidation pushes\r\n"sv;
    Client tracker(server_.port());
    Client writer(server_.port());
    ASSERT_TRUE(tracker.connected() && writer.connected());
    run_steps(tracker,
              {
                  {request_bytes({"CLIENT", "TRACKING", "ON"}), needs_resp3},
                  {request_bytes({"CLIENT", "TRACKING", "OFF"}), "+OK\r\n"},
                  {request_bytes({"CLIENT", "TRACKING", "maybe"}), "-ERR syntax error\r\n"},
                  {request_bytes({"CLIENT", "TRACKING"}),
                   "-ERR wrong number of arguments for 'client|tracking' command\r\n"},
                  {request_bytes({"CLIENT", "TRACKING", "ON", "BCAST"}),
                   "-ERR unsupported CLIENT TRACKING option 'BCAST': this server knows ON and OFF alone\r\n"},
                  {request_bytes({"GET", "k"}), "$-1\r\n"},
              });
    EXPECT_EQ(writer.exchange(request_bytes({"SET", "k", "v"}), "+OK\r\n"), "+OK\r\n");
    expect_nothing_pending(tracker);

    // HELLO 2 ends it: a change would otherwise push into a protocol-2 stream.
    ASSERT_NO_FATAL_FAILURE(start_tracking(tracker, 1));
    ASSERT_EQ(tracker.exchange(request_bytes({"GET", "k"}), "$1\r\nv\r\n"), "$1\r\nv\r\n");
    const std::string as_two = hello_reply(2, 1);
    ASSERT_EQ(tracker.exchange(request_bytes({"HELLO", "2"}), as_two), as_two);
    EXPECT_EQ(writer.exchange(request_bytes({"SET", "k", "w"}), "+OK\r\n"), "+OK\r\n");
    expect_nothing_pending(tracker);
    // Nor is it on again with protocol 3.
    ASSERT_NO_FATAL_FAILURE(switch_to_resp3(tracker, 1));
    ASSERT_EQ(tracker.exchange(request_bytes({"GET", "k"}), "$1\r\nw\r\n"), "$1\r\nw\r\n");
    EXPECT_EQ(writer.exchange(request_bytes({"SET", "k", "x"}), "+OK\r\n"), "+OK\r\n");
    expect_nothing_pending(tracker);
}

TEST(MemoryServerTracking, ANodeTracksTheKeysOfMgetAndInvalidatesThoseOfMset) {
    const auto cluster = std::make_shared<talmoro::testing::ClusterMode>();
    MemoryServer node(0, cluster);
    ASSERT_TRUE(node.ok()) << node.error();
    const talmoro::testing::NodeAddress self{"127.0.0.1", node.port()};
    cluster->configure(self, {{self, {{0, 16383}}}});
    Client tracker(node.port());
    Client writer(node.port());
    ASSERT_TRUE(tracker.connected() && writer.connected());
    ASSERT_NO_FATAL_FAILURE(start_tracking(tracker, 1, true));
    EXPECT_EQ(tracker.exchange(request_bytes({"MGET", "{t}a", "{t}b"}), "*2\r\n_\r\n_\r\n"),
              "*2\r\n_\r\n_\r\n");
    EXPECT_EQ(writer.exchange(request_bytes({"MSET", "{t}a", "1", "{t}b", "2"}), "+OK\r\n"), "+OK\r\n");
    const std::string pushed = invalidation("{t}a") + invalidation("{t}b");
    EXPECT_EQ(tracker.receive(pushed.size()), pushed);
    expect_nothing_pending(tracker);

    // Its own MSET runs a SET per key before it answers: the pushes still
    // come after the reply.
    ASSERT_EQ(tracker.exchange(request_bytes({"MGET", "{t}a"}), "*1\r\n$1\r\n1\r\n"), "*1\r\n$1\r\n1\r\n");
    const std::string own = "+OK\r\n" + invalidation("{t}a");
    EXPECT_EQ(tracker.exchange(request_bytes({"MSET", "{t}a", "3", "{t}b", "4"}), own), own);
    expect_nothing_pending(tracker);
}

// ---- Replication roles, loading and killed clients

std::string bulk(std::string_view bytes) {
    std::string text = "$";
    text.append(std::to_string(bytes.size())).append("\r\n").append(bytes).append("\r\n");
    return text;
}

// ROLE's answers, written out here: a primary with replicas at these
// loopback ports, a replica of host:port.
std::string primary_role(const std::vector<std::uint16_t> &replica_ports) {
    std::string bytes = "*3\r\n$6\r\nmaster\r\n:0\r\n*" + std::to_string(replica_ports.size()) + "\r\n";
    for (const std::uint16_t port : replica_ports)
        bytes.append("*3\r\n").append(bulk("127.0.0.1")).append(bulk(std::to_string(port))).append(bulk("0"));
    return bytes;
}

std::string replica_role(std::string_view host, std::uint16_t port) {
    return "*5\r\n$5\r\nslave\r\n" + bulk(host) + ":" + std::to_string(port) +
           "\r\n$9\r\nconnected\r\n:0\r\n";
}

constexpr auto read_only = "-READONLY You can't write against a read only replica.\r\n"sv;
constexpr auto loading = "-LOADING Tovra is loading the dataset in memory\r\n"sv;

TEST(MemoryServerReplication, AReplicaRefusesEveryWriterAndStillServesReads) {
    MemoryServer primary;
    MemoryServer replica;
    ASSERT_TRUE(primary.ok() && replica.ok());
    const std::string port = std::to_string(primary.port());
    Client client(replica.port());
    Client other(replica.port());
    ASSERT_TRUE(client.connected() && other.connected());
    run_steps(client, {
                          {request_bytes({"SET", "s", "v"}), "+OK\r\n"},
                          {request_bytes({"SET", "n", "5"}), "+OK\r\n"},
                          {request_bytes({"RPUSH", "l", "a"}), ":1\r\n"},
                          {request_bytes({"HSET", "h", "f", "v"}), ":1\r\n"},
                          {request_bytes({"SADD", "set", "m"}), ":1\r\n"},
                          {request_bytes({"replicaof", "127.0.0.1", port}), "+OK\r\n"},
                          {request_bytes({"ROLE"}), replica_role("127.0.0.1", primary.port())},
                      });
    EXPECT_EQ(replica.primary_of(), (NodeAddress{"127.0.0.1", primary.port()}));
    // The role is the server's: another connection is refused as well.
    const std::vector<Step> writers = {
        {request_bytes({"SET", "s", "x"}), read_only},
        {request_bytes({"DEL", "s"}), read_only},
        {request_bytes({"INCR", "n"}), read_only},
        {request_bytes({"INCRBY", "n", "2"}), read_only},
        {request_bytes({"DECR", "n"}), read_only},
        {request_bytes({"APPEND", "s", "x"}), read_only},
        {request_bytes({"LPUSH", "l", "x"}), read_only},
        {request_bytes({"RPUSH", "l", "x"}), read_only},
        {request_bytes({"HSET", "h", "f", "x"}), read_only},
        {request_bytes({"HDEL", "h", "f"}), read_only},
        {request_bytes({"SADD", "set", "x"}), read_only},
        {request_bytes({"SREM", "set", "m"}), read_only},
        {request_bytes({"FLUSHALL"}), read_only},
        // The arguments are checked first, as the server does.
        {request_bytes({"SET", "s"}), "-ERR wrong number of arguments for 'set' command\r\n"},
    };
    run_steps(other, writers);
    // Nothing of the refused writes happened.
    run_steps(other, {
                         {request_bytes({"GET", "s"}), "$1\r\nv\r\n"},
                         {request_bytes({"GET", "n"}), "$1\r\n5\r\n"},
                         {request_bytes({"LRANGE", "l", "0", "-1"}), "*1\r\n$1\r\na\r\n"},
                         {request_bytes({"HGET", "h", "f"}), "$1\r\nv\r\n"},
                         {request_bytes({"SMEMBERS", "set"}), "*1\r\n$1\r\nm\r\n"},
                         {request_bytes({"DBSIZE"}), ":5\r\n"},
                         {request_bytes({"PUBLISH", "c", "m"}), ":0\r\n"},
                     });
    run_steps(client, {
                          {request_bytes({"REPLICAOF", "no", "one"}), "+OK\r\n"},
                          {request_bytes({"ROLE"}), primary_role({})},
                          {request_bytes({"SET", "s", "x"}), "+OK\r\n"},
                          {request_bytes({"SLAVEOF", "127.0.0.1", port}), "+OK\r\n"},
                          {request_bytes({"INCR", "n"}), read_only},
                          {request_bytes({"SLAVEOF", "NO", "ONE"}), "+OK\r\n"},
                          {request_bytes({"INCR", "n"}), ":6\r\n"},
                      });
    EXPECT_EQ(replica.primary_of(), std::nullopt);
}

TEST(MemoryServerReplication, AClusterNodeAsAReplicaRefusesMsetWhole) {
    const auto mode = std::make_shared<talmoro::testing::ClusterMode>();
    MemoryServer node(0, mode);
    ASSERT_TRUE(node.ok()) << node.error();
    const NodeAddress self{"127.0.0.1", node.port()};
    mode->configure(self, {{self, {{0, 16383}}}});
    run_script(node.port(), {{request_bytes({"SET", "{k}1", "a"}), "+OK\r\n"}});
    node.make_replica_of({"127.0.0.1", 7000});
    run_script(node.port(), {
                                {request_bytes({"MSET", "{k}1", "b", "{k}2", "c"}), read_only},
                                {request_bytes({"MGET", "{k}1", "{k}2"}), "*2\r\n$1\r\na\r\n$-1\r\n"},
                            });
}

TEST(MemoryServerReplication, APrimaryListsTheReplicasThatNameIt) {
    MemoryServer primary;
    MemoryServer first;
    MemoryServer second;
    ASSERT_TRUE(primary.ok() && first.ok() && second.ok());
    const std::string port = std::to_string(primary.port());
    run_script(primary.port(), {{request_bytes({"ROLE"}), primary_role({})}});
    run_script(first.port(),
               {
                   {request_bytes({"REPLICAOF", "127.0.0.1", port}), "+OK\r\n"},
                   {request_bytes({"REPLICAOF", "127.0.0.1"}),
                    "-ERR wrong number of arguments for 'replicaof' command\r\n"},
                   {request_bytes({"REPLICAOF", "127.0.0.1", "x"}),
                    "-ERR value is not an integer or out of range\r\n"},
                   {request_bytes({"REPLICAOF", "127.0.0.1", "0"}), "-ERR Invalid master port\r\n"},
                   {request_bytes({"REPLICAOF", "127.0.0.1", "65536"}), "-ERR Invalid master port\r\n"},
                   {request_bytes({"ROLE", "x"}), "-ERR wrong number of arguments for 'role' command\r\n"},
                   // A refused REPLICAOF changed nothing.
                   {request_bytes({"ROLE"}), replica_role("127.0.0.1", primary.port())},
               });
    // Named by the other loopback name, from C++.
    second.make_replica_of({"localhost", primary.port()});
    run_script(second.port(), {{request_bytes({"ROLE"}), replica_role("localhost", primary.port())}});
    run_script(primary.port(), {{request_bytes({"ROLE"}), primary_role({first.port(), second.port()})}});
    run_script(second.port(), {{request_bytes({"HELLO", "3"}), hello_reply(3, 2, "standalone", "replica")}});

    first.make_primary();
    run_script(primary.port(), {{request_bytes({"ROLE"}), primary_role({second.port()})}});
    second.stop();
    run_script(primary.port(), {{request_bytes({"ROLE"}), primary_role({})}});
    EXPECT_EQ(second.primary_of(), std::nullopt);  // stopped: nothing to report
}

TEST_F(MemoryServerTest, WhileLoadingOnlyTheConnectionsOwnCommandsAreServed) {
    Client client(server_.port());
    Client other(server_.port());
    ASSERT_TRUE(client.connected() && other.connected());
    run_steps(client, {
                          {request_bytes({"SET", "k", "v"}), "+OK\r\n"},
                          {request_bytes({"DEBUG", "LOADING", "1"}), "+OK\r\n"},
                      });
    run_steps(other, {
                         {request_bytes({"GET", "k"}), loading},
                         {request_bytes({"SET", "k", "x"}), loading},
                         {request_bytes({"DBSIZE"}), loading},
                         {request_bytes({"ECHO", "x"}), loading},
                         {request_bytes({"SUBSCRIBE", "c"}), loading},
                         {request_bytes({"PUBLISH", "c", "m"}), loading},
                         {request_bytes({"REPLICAOF", "127.0.0.1", "7000"}), loading},
                         {request_bytes({"NOSUCH"}), loading},
                         {request_bytes({"PING"}), "+PONG\r\n"},
                         {request_bytes({"ROLE"}), primary_role({})},
                         {request_bytes({"CLIENT", "ID"}), ":2\r\n"},
                         {request_bytes({"SELECT", "1"}), "+OK\r\n"},
                         {request_bytes({"AUTH", "x"}), no_password_set},
                     });
    const std::string hello = hello_reply(2, 2);
    EXPECT_EQ(other.exchange(request_bytes({"HELLO", "2"}), hello), hello);
    run_steps(client,
              {
                  {request_bytes({"DEBUG", "LOADING", "0"}), "+OK\r\n"},
                  {request_bytes({"GET", "k"}), "$1\r\nv\r\n"},
                  {request_bytes({"DEBUG"}), "-ERR wrong number of arguments for 'debug' command\r\n"},
                  {request_bytes({"DEBUG", "SLEEP", "0"}),
                   "-ERR unknown subcommand 'SLEEP': this server knows DEBUG LOADING 0|1 alone\r\n"},
                  {request_bytes({"DEBUG", "LOADING", "2"}), "-ERR DEBUG LOADING takes 0 or 1\r\n"},
                  {request_bytes({"DEBUG", "LOADING"}), "-ERR DEBUG LOADING takes 0 or 1\r\n"},
                  {request_bytes({"GET", "k"}), "$1\r\nv\r\n"},
              });
    server_.set_loading(true);
    EXPECT_EQ(client.exchange(request_bytes({"GET", "k"}), loading), loading);
    server_.set_loading(false);
    EXPECT_EQ(client.exchange(request_bytes({"GET", "k"}), "$1\r\nv\r\n"), "$1\r\nv\r\n");
}

// The server's number for the connection.
std::string client_id(Client &client) {
    if (!client.send(request_bytes({"CLIENT", "ID"}))) return "";
    std::string line;
    while (!line.ends_with("\r\n")) {
        const std::string byte = client.receive(1);
        if (byte.empty()) return "";
        line += byte;
    }
    return line.substr(1, line.size() - 3);
}

TEST_F(MemoryServerTest, ClientKillClosesTheConnectionsItsFiltersMatch) {
    Client a(server_.port());
    Client b(server_.port());
    Client c(server_.port());
    ASSERT_TRUE(a.connected() && b.connected() && c.connected());
    const std::string a_id = client_id(a);
    const std::string b_id = client_id(b);
    ASSERT_FALSE(a_id.empty() || b_id.empty());
    ASSERT_TRUE(server_.await_client_count(3));

    EXPECT_EQ(a.exchange(request_bytes({"CLIENT", "KILL", "ID", b_id}), ":1\r\n"), ":1\r\n");
    EXPECT_TRUE(b.closed_by_server());
    EXPECT_EQ(a.exchange(request_bytes({"CLIENT", "KILL", "ID", b_id}), ":0\r\n"), ":0\r\n");
    // Itself: skipped unless SKIPME no, then closed after its reply.
    EXPECT_EQ(a.exchange(request_bytes({"CLIENT", "KILL", "ID", a_id}), ":0\r\n"), ":0\r\n");
    EXPECT_EQ(a.exchange(request_bytes({"CLIENT", "KILL", "ID", a_id, "SKIPME", "yes"}), ":0\r\n"), ":0\r\n");
    EXPECT_EQ(c.exchange(request_bytes({"PING"}), "+PONG\r\n"), "+PONG\r\n");
    EXPECT_EQ(
        a.exchange(request_bytes({"CLIENT", "KILL", "ID", a_id, "SKIPME", "no"}) + request_bytes({"PING"}),
                   ":1\r\n"),
        ":1\r\n");
    EXPECT_TRUE(a.closed_by_server());  // the PING behind the kill is not answered
    EXPECT_EQ(c.exchange(request_bytes({"PING"}), "+PONG\r\n"), "+PONG\r\n");

    Client d(server_.port());
    Client e(server_.port());
    ASSERT_TRUE(d.connected() && e.connected());
    ASSERT_TRUE(server_.await_client_count(3));
    EXPECT_EQ(d.exchange(request_bytes({"CLIENT", "KILL", "TYPE", "master"}), ":0\r\n"), ":0\r\n");
    EXPECT_EQ(d.exchange(request_bytes({"CLIENT", "KILL", "TYPE", "replica"}), ":0\r\n"), ":0\r\n");
    EXPECT_EQ(d.exchange(request_bytes({"client", "kill", "type", "NORMAL"}), ":2\r\n"), ":2\r\n");
    EXPECT_TRUE(c.closed_by_server());
    EXPECT_TRUE(e.closed_by_server());
    Client f(server_.port());
    ASSERT_TRUE(f.connected());
    EXPECT_EQ(f.exchange(request_bytes({"PING"}), "+PONG\r\n"), "+PONG\r\n");
    EXPECT_EQ(d.exchange(request_bytes({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "no"}), ":2\r\n"),
              ":2\r\n");
    EXPECT_TRUE(d.closed_by_server());
    EXPECT_TRUE(f.closed_by_server());
    EXPECT_TRUE(server_.await_client_count(0));

    const std::string not_served =
        "-ERR CLIENT KILL <ip:port> is not served here: use the ID or TYPE filters\r\n";
    run_script(
        server_.port(),
        {
            {request_bytes({"CLIENT", "KILL"}),
             "-ERR wrong number of arguments for 'client|kill' command\r\n"},
            {request_bytes({"CLIENT", "KILL", "127.0.0.1:1"}), not_served},
            {request_bytes({"CLIENT", "KILL", "ID", "0"}), "-ERR client-id should be greater than 0\r\n"},
            {request_bytes({"CLIENT", "KILL", "ID", "x"}), "-ERR client-id should be greater than 0\r\n"},
            {request_bytes({"CLIENT", "KILL", "TYPE", "bogus"}), "-ERR Unknown client type 'bogus'\r\n"},
            {request_bytes({"CLIENT", "KILL", "TYPE", "pubsub"}),
             "-ERR CLIENT KILL TYPE pubsub is not served here: subscribers are of TYPE normal\r\n"},
            {request_bytes({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "maybe"}), "-ERR syntax error\r\n"},
            {request_bytes({"CLIENT", "KILL", "TYPE", "normal", "SKIPME"}), "-ERR syntax error\r\n"},
            {request_bytes({"CLIENT", "KILL", "USER", "x"}), "-ERR syntax error\r\n"},
            // A refused kill killed nothing.
            {request_bytes({"PING"}), "+PONG\r\n"},
        });
}

TEST(MemoryServer, KillClientsClosesEveryConnectionWhileOthersUseIt) {
    MemoryServer server;
    ASSERT_TRUE(server.ok()) << server.error();
    constexpr int clients = 8;
    constexpr int rounds = 3;
    // Each thread connects again once its connection is killed, and keeps
    // the server busy with PINGs meanwhile.
    std::vector<int> answered(clients, 0);
    std::vector<int> connections(clients, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < clients; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < rounds; ++round) {
                Client client(server.port());
                if (!client.connected()) return;
                ++connections[static_cast<std::size_t>(t)];
                while (client.exchange(request_bytes({"PING"}), "+PONG\r\n") == "+PONG\r\n")
                    ++answered[static_cast<std::size_t>(t)];
            }
        });
    }
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(server.await_client_count(clients)) << server.client_count();
        // The threads connect again at once: the count may be back up.
        EXPECT_EQ(server.kill_clients(), static_cast<std::size_t>(clients));
    }
    for (std::thread &thread : threads) thread.join();
    for (int t = 0; t < clients; ++t) {
        EXPECT_EQ(connections[static_cast<std::size_t>(t)], rounds) << t;
        EXPECT_GT(answered[static_cast<std::size_t>(t)], 0) << t;
    }

    // A client that connected but has sent nothing, and perhaps is not yet
    // accepted, is closed too; a later one is served.
    {
        Client quiet(server.port());
        ASSERT_TRUE(quiet.connected());
        EXPECT_EQ(server.kill_clients(), 1U);
        EXPECT_EQ(server.client_count(), 0U);  // none left by the time it returns
        EXPECT_TRUE(quiet.closed_by_server());
    }
    Client later(server.port());
    ASSERT_TRUE(later.connected());
    EXPECT_EQ(later.exchange(request_bytes({"PING"}), "+PONG\r\n"), "+PONG\r\n");
    EXPECT_EQ(server.client_count(), 1U);
    server.stop();
    EXPECT_EQ(server.kill_clients(), 0U);
    EXPECT_EQ(server.client_count(), 0U);
}

// ---- Sentinels and the replication fixture

// SENTINEL replicas' entry for one replica, written out here (protocol 2:
// field and value pairs flat).
std::string replica_entry(const NodeAddress &replica, std::string_view flags, std::string_view link,
                          const NodeAddress &primary, int protocol = 2) {
    const std::string port = std::to_string(replica.port);
    std::string bytes = protocol == 3 ? "%11\r\n" : "*22\r\n";
    bytes += bulk("name") + bulk(replica.host + ":" + port) + bulk("ip") + bulk(replica.host) + bulk("port") +
             bulk(port) + bulk("runid") + bulk("") + bulk("flags") + bulk(flags) +
             bulk("master-link-down-time") + bulk("0") + bulk("master-link-status") + bulk(link) +
             bulk("master-host") + bulk(primary.host) + bulk("master-port") +
             bulk(std::to_string(primary.port)) + bulk("slave-priority") + bulk("100") +
             bulk("slave-repl-offset") + bulk("0");
    return bytes;
}

std::string address_reply(const NodeAddress &address) {
    return "*2\r\n" + bulk(address.host) + bulk(std::to_string(address.port));
}

TEST(MemoryServerSentinel, ParsesReplicasAndAddresses) {
    // Plain texts, the expected replica made in the loop: GCC 12 takes
    // temporaries of a table of strings for uninitialised in 32-bit
    // optimised builds. A null host: malformed.
    const struct {
        std::string_view text;
        const char *host;
        std::uint16_t port;
        const char *flags;
        const char *link;
    } cases[] = {
        {"127.0.0.1:7000", "127.0.0.1", 7000, "slave", "ok"},
        {"localhost:1:slave", "localhost", 1, "slave", "ok"},
        {"h:65535:slave,s_down", "h", 65535, "slave,s_down", "err"},
        {"h:2:slave,o_down", "h", 2, "slave,o_down", "err"},
        {"h:3:slave,disconnected", "h", 3, "slave,disconnected", "err"},
        {"h:4:slave,promoted", "h", 4, "slave,promoted", "ok"},
        {"h:0", nullptr, 0, nullptr, nullptr},
        {"h:65536", nullptr, 0, nullptr, nullptr},
        {"h:-1", nullptr, 0, nullptr, nullptr},
        {"h:x", nullptr, 0, nullptr, nullptr},
        {"h:", nullptr, 0, nullptr, nullptr},
        {":1", nullptr, 0, nullptr, nullptr},
        {"h", nullptr, 0, nullptr, nullptr},
        {"h:1:", nullptr, 0, nullptr, nullptr},
        {"", nullptr, 0, nullptr, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        std::optional<ReplicaInfo> expected;
        if (c.host != nullptr) expected = ReplicaInfo{{c.host, c.port}, c.flags, c.link};
        EXPECT_EQ(talmoro::testing::parse_replica(c.text), expected);
        // An address is a replica without flags.
        const bool plain = expected && c.text.find(':') == c.text.rfind(':');
        EXPECT_EQ(talmoro::testing::parse_address(c.text).has_value(), plain);
    }
}

TEST(MemoryServerSentinel, AnswersWhereAServiceIsAndNothingElse) {
    const NodeAddress primary{"127.0.0.1", 6380};
    const NodeAddress first{"127.0.0.1", 6381};
    const NodeAddress second{"10.0.0.2", 6382};
    const auto mode = std::make_shared<SentinelMode>();
    mode->set_primary("mymaster", primary);
    mode->set_replicas("mymaster", {ReplicaInfo{first}, ReplicaInfo{second, "slave,disconnected", "err"}});
    MemoryServer sentinel(0, mode);
    ASSERT_TRUE(sentinel.ok()) << sentinel.error();
    const std::string replicas = "*2\r\n" + replica_entry(first, "slave", "ok", primary) +
                                 replica_entry(second, "slave,disconnected", "err", primary);
    constexpr auto no_such_master = "-ERR No such master with that name\r\n"sv;

    Client client(sentinel.port());
    ASSERT_TRUE(client.connected());
    run_steps(
        client,
        {
            {request_bytes({"SENTINEL", "get-master-addr-by-name", "mymaster"}), address_reply(primary)},
            {request_bytes({"sentinel", "GET-MASTER-ADDR-BY-NAME", "mymaster"}), address_reply(primary)},
            {request_bytes({"SENTINEL", "get-master-addr-by-name", "other"}), "*-1\r\n"},
            {request_bytes({"SENTINEL", "get-master-addr-by-name"}),
             "-ERR wrong number of arguments for 'sentinel|get-master-addr-by-name' command\r\n"},
            {request_bytes({"SENTINEL", "replicas", "mymaster"}), replicas},
            {request_bytes({"SENTINEL", "slaves", "mymaster"}), replicas},
            {request_bytes({"SENTINEL", "replicas", "other"}), no_such_master},
            {request_bytes({"SENTINEL", "masters"}), "*1\r\n$8\r\nmymaster\r\n"},
            {request_bytes({"SENTINEL"}), "-ERR wrong number of arguments for 'sentinel' command\r\n"},
            {request_bytes({"SENTINEL", "failover", "mymaster"}),
             "-ERR Unknown sentinel subcommand 'failover'\r\n"},
            {request_bytes({"ROLE"}), "*2\r\n$8\r\nsentinel\r\n*1\r\n$8\r\nmymaster\r\n"},
            // No data here: a sentinel knows none of its commands.
            {request_bytes({"GET", "k"}), "-ERR unknown command 'GET'\r\n"},
            {request_bytes({"SET", "k", "v"}), "-ERR unknown command 'SET'\r\n"},
            {request_bytes({"SELECT", "0"}), "-ERR unknown command 'SELECT'\r\n"},
            {request_bytes({"SUBSCRIBE", "c"}), "-ERR unknown command 'SUBSCRIBE'\r\n"},
            {request_bytes({"REPLICAOF", "NO", "ONE"}), "-ERR unknown command 'REPLICAOF'\r\n"},
            {request_bytes({"DEBUG", "LOADING", "1"}), "-ERR unknown command 'DEBUG'\r\n"},
            {request_bytes({"PING"}), "+PONG\r\n"},
            {request_bytes({"CLIENT", "SETNAME", "watcher"}), "+OK\r\n"},
            {request_bytes({"CLIENT", "GETNAME"}), "$7\r\nwatcher\r\n"},
            {request_bytes({"AUTH", "x"}), no_password_set},
            // Protocol 3: a map per replica, a null for an unknown service.
            {request_bytes({"HELLO", "3"}), hello_reply(3, 1, "sentinel", "master")},
            {request_bytes({"SENTINEL", "replicas", "mymaster"}),
             "*2\r\n" + replica_entry(first, "slave", "ok", primary, 3) +
                 replica_entry(second, "slave,disconnected", "err", primary, 3)},
            {request_bytes({"SENTINEL", "get-master-addr-by-name", "other"}), "_\r\n"},
            {request_bytes({"HELLO", "2"}), hello_reply(2, 1, "sentinel", "master")},
        });
}

TEST(MemoryServerSentinel, TestCommandsAndCallsMoveAServiceWhileItServes) {
    const auto mode = std::make_shared<SentinelMode>();
    MemoryServer sentinel(0, mode);
    ASSERT_TRUE(sentinel.ok()) << sentinel.error();
    const NodeAddress moved{"127.0.0.1", 7000};
    const NodeAddress up{"127.0.0.1", 7001};
    const NodeAddress down{"127.0.0.1", 7002};
    Client client(sentinel.port());
    ASSERT_TRUE(client.connected());
    run_steps(
        client,
        {
            {request_bytes({"SENTINEL", "get-master-addr-by-name", "svc"}), "*-1\r\n"},
            {request_bytes({"SENTINEL", "TESTSET-PRIMARY", "svc", "127.0.0.1", "7000"}), "+OK\r\n"},
            {request_bytes({"SENTINEL", "get-master-addr-by-name", "svc"}), address_reply(moved)},
            {request_bytes({"SENTINEL", "replicas", "svc"}), "*0\r\n"},
            {request_bytes(
                 {"SENTINEL", "TESTSET-REPLICAS", "svc", "127.0.0.1:7001", "127.0.0.1:7002:slave,s_down"}),
             "+OK\r\n"},
            {request_bytes({"SENTINEL", "replicas", "svc"}),
             "*2\r\n" + replica_entry(up, "slave", "ok", moved) +
                 replica_entry(down, "slave,s_down", "err", moved)},
            // Refused settings change nothing.
            {request_bytes({"SENTINEL", "TESTSET-PRIMARY", "svc", "127.0.0.1", "x"}),
             "-ERR Invalid address for the primary\r\n"},
            {request_bytes({"SENTINEL", "TESTSET-PRIMARY", "svc", "", "7003"}),
             "-ERR Invalid address for the primary\r\n"},
            {request_bytes({"SENTINEL", "TESTSET-PRIMARY", "svc", "127.0.0.1"}),
             "-ERR wrong number of arguments for 'sentinel|testset-primary' command\r\n"},
            {request_bytes({"SENTINEL", "TESTSET-REPLICAS", "svc", "127.0.0.1:7004", "nocolon"}),
             "-ERR Invalid replica 'nocolon': host:port[:flags] expected\r\n"},
            {request_bytes({"SENTINEL", "TESTSET-REPLICAS"}),
             "-ERR wrong number of arguments for 'sentinel|testset-replicas' command\r\n"},
            {request_bytes({"SENTINEL", "get-master-addr-by-name", "svc"}), address_reply(moved)},
            {request_bytes({"SENTINEL", "replicas", "svc"}),
             "*2\r\n" + replica_entry(up, "slave", "ok", moved) +
                 replica_entry(down, "slave,s_down", "err", moved)},
            {request_bytes({"SENTINEL", "TESTSET-REPLICAS", "svc"}), "+OK\r\n"},
            {request_bytes({"SENTINEL", "replicas", "svc"}), "*0\r\n"},
            {request_bytes({"SENTINEL", "TESTFORGET", "svc"}), "+OK\r\n"},
            {request_bytes({"SENTINEL", "get-master-addr-by-name", "svc"}), "*-1\r\n"},
            {request_bytes({"SENTINEL", "replicas", "svc"}), "-ERR No such master with that name\r\n"},
            {request_bytes({"SENTINEL", "TESTFORGET", "svc"}), "-ERR No such master with that name\r\n"},
            {request_bytes({"SENTINEL", "TESTSET-PRIMARY", "svc", "127.0.0.1", "7000"}), "+OK\r\n"},
        });
    // What the commands set, the calls see, and the other way round, from
    // another thread while the server runs.
    EXPECT_EQ(mode->primary("svc"), moved);
    std::thread([&] {
        mode->set_primary("svc", up);
        mode->set_replicas("svc", {ReplicaInfo{down}});
        mode->set_primary("other", down);
    }).join();
    run_steps(client, {
                          {request_bytes({"SENTINEL", "get-master-addr-by-name", "svc"}), address_reply(up)},
                          {request_bytes({"SENTINEL", "replicas", "svc"}),
                           "*1\r\n" + replica_entry(down, "slave", "ok", up)},
                          {request_bytes({"SENTINEL", "masters"}), "*2\r\n$5\r\nother\r\n$3\r\nsvc\r\n"},
                      });
    mode->forget("svc");
    EXPECT_EQ(mode->primary("svc"), std::nullopt);
    run_steps(client, {
                          {request_bytes({"SENTINEL", "get-master-addr-by-name", "svc"}), "*-1\r\n"},
                          {request_bytes({"QUIT"}), "+OK\r\n"},
                      });
    EXPECT_TRUE(client.closed_by_server());
}

TEST(MemoryServerSentinel, ASentinelWithAPasswordAnswersNothingBeforeAuth) {
    const auto mode = std::make_shared<SentinelMode>();
    mode->set_primary("mymaster", {"127.0.0.1", 7000});
    MemoryServer sentinel(0, mode, MemoryServerAccess{"watchword", {}});
    ASSERT_TRUE(sentinel.ok()) << sentinel.error();
    run_script(sentinel.port(),
               {
                   {request_bytes({"PING"}), no_auth},
                   {request_bytes({"SENTINEL", "get-master-addr-by-name", "mymaster"}), no_auth},
                   {request_bytes({"ROLE"}), no_auth},
                   {request_bytes({"AUTH", "wrong"}), wrong_pass},
                   {request_bytes({"AUTH", "watchword"}), "+OK\r\n"},
                   {request_bytes({"SENTINEL", "get-master-addr-by-name", "mymaster"}),
                    address_reply({"127.0.0.1", 7000})},
               });
    run_script(sentinel.port(), {
                                    {request_bytes({"HELLO", "2", "AUTH", "default", "watchword"}),
                                     hello_reply(2, 2, "sentinel", "master")},
                                    {request_bytes({"PING"}), "+PONG\r\n"},
                                });
}

// What one sentinel says of the fixture's service, checked against the
// fixture's own view.
void expect_sentinel_names(std::uint16_t sentinel_port, const std::string &service,
                           const NodeAddress &primary, const std::string &replicas) {
    run_script(sentinel_port,
               {
                   {request_bytes({"SENTINEL", "get-master-addr-by-name", service}), address_reply(primary)},
                   {request_bytes({"SENTINEL", "replicas", service}), replicas},
               });
}

std::string fixture_replicas(ReplicationFixture &set, const std::vector<std::string_view> &flags) {
    // Appended piece by piece: GCC 12 takes a literal plus a temporary for an
    // overlapping copy in 32-bit optimised builds.
    std::string bytes = "*";
    bytes += std::to_string(flags.size());
    bytes += "\r\n";
    for (std::size_t i = 0; i < flags.size(); ++i) {
        const bool down = flags[i] != "slave";
        bytes += replica_entry(set.replica_address(static_cast<int>(i)), flags[i], down ? "err" : "ok",
                               set.primary_address());
    }
    return bytes;
}

// Writes are taken by the primary alone.
void expect_only_the_primary_writes(ReplicationFixture &set) {
    run_script(set.primary().port(), {{request_bytes({"SET", "k", "v"}), "+OK\r\n"}});
    for (int i = 0; i < set.layout().replicas; ++i) {
        SCOPED_TRACE(i);
        run_script(set.replica(i).port(),
                   {{request_bytes({"SET", "k", "v"}), read_only},
                    {request_bytes({"ROLE"}), replica_role("127.0.0.1", set.primary().port())}});
    }
}

TEST(ReplicationFixture, FailoverMovesWhatEveryServerAndSentinelReports) {
    ReplicationFixture set;
    ASSERT_TRUE(set.ok()) << set.error();
    ASSERT_EQ(set.layout().replicas, 2);
    ASSERT_EQ(set.layout().sentinels, 3);
    EXPECT_EQ(set.sentinel_list(), "127.0.0.1:" + std::to_string(set.sentinel(0).port()) +
                                       ",127.0.0.1:" + std::to_string(set.sentinel(1).port()) +
                                       ",127.0.0.1:" + std::to_string(set.sentinel(2).port()));
    EXPECT_EQ(set.primary_address(), (NodeAddress{"127.0.0.1", set.primary().port()}));
    const std::uint16_t first_primary = set.primary().port();
    const std::uint16_t first_replica = set.replica(0).port();
    const std::uint16_t second_replica = set.replica(1).port();
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        expect_sentinel_names(set.sentinel(i).port(), "mymaster", set.primary_address(),
                              fixture_replicas(set, {"slave", "slave"}));
    }
    run_script(first_primary, {{request_bytes({"ROLE"}), primary_role({first_replica, second_replica})}});
    expect_only_the_primary_writes(set);

    // Replica 1 takes over; the old primary takes its place.
    set.failover(1);
    EXPECT_EQ(set.primary().port(), second_replica);
    EXPECT_EQ(set.replica(0).port(), first_replica);
    EXPECT_EQ(set.replica(1).port(), first_primary);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        expect_sentinel_names(set.sentinel(i).port(), "mymaster", {"127.0.0.1", second_replica},
                              fixture_replicas(set, {"slave", "slave"}));
    }
    run_script(second_replica, {{request_bytes({"ROLE"}), primary_role({first_replica, first_primary})}});
    expect_only_the_primary_writes(set);

    // A stopped sentinel is closed and told nothing more; the others are.
    set.stop_sentinel(0);
    EXPECT_FALSE(Client(set.sentinel(0).port()).connected());
    set.failover(0);
    EXPECT_EQ(set.primary().port(), first_replica);
    EXPECT_EQ(set.sentinel_mode(0).primary("mymaster"), (NodeAddress{"127.0.0.1", second_replica}));
    for (int i = 1; i < 3; ++i) {
        SCOPED_TRACE(i);
        expect_sentinel_names(set.sentinel(i).port(), "mymaster", {"127.0.0.1", first_replica},
                              fixture_replicas(set, {"slave", "slave"}));
    }
    expect_only_the_primary_writes(set);

    // A stopped primary is still named until a failover, then listed down.
    set.stop_primary();
    EXPECT_FALSE(Client(first_replica).connected());
    expect_sentinel_names(set.sentinel(1).port(), "mymaster", {"127.0.0.1", first_replica},
                          fixture_replicas(set, {"slave", "slave"}));
    set.failover(1);
    EXPECT_EQ(set.primary().port(), first_primary);
    EXPECT_EQ(set.replica(1).port(), first_replica);
    expect_sentinel_names(set.sentinel(2).port(), "mymaster", {"127.0.0.1", first_primary},
                          fixture_replicas(set, {"slave", "slave,s_down"}));
    run_script(first_primary, {{request_bytes({"ROLE"}), primary_role({second_replica})}});

    // One sentinel scripted apart: it names a replica as the primary.
    set.sentinel_mode(2).set_primary("mymaster", set.replica_address(0));
    expect_sentinel_names(
        set.sentinel(2).port(), "mymaster", set.replica_address(0),
        "*2\r\n" + replica_entry(set.replica_address(0), "slave", "ok", set.replica_address(0)) +
            replica_entry(set.replica_address(1), "slave,s_down", "err", set.replica_address(0)));
    expect_sentinel_names(set.sentinel(1).port(), "mymaster", set.primary_address(),
                          fixture_replicas(set, {"slave", "slave,s_down"}));
}

TEST(ReplicationFixture, GivesNodesAndSentinelsTheAccessOfItsLayout) {
    ReplicationLayout layout;
    layout.replicas = 1;
    layout.sentinels = 1;
    layout.service = "cache";
    layout.node_access = {"node-secret", {}};
    layout.sentinel_access = {"", {{"watcher", "sentinel-secret"}}};
    ReplicationFixture set(layout);
    ASSERT_TRUE(set.ok()) << set.error();
    for (const std::uint16_t node : {set.primary().port(), set.replica(0).port()}) {
        run_script(node, {
                             {request_bytes({"ROLE"}), no_auth},
                             {request_bytes({"AUTH", "node-secret"}), "+OK\r\n"},
                             {request_bytes({"SET", "k", "v"}),
                              node == set.primary().port() ? "+OK\r\n"sv : read_only},
                         });
    }
    run_script(set.sentinel(0).port(),
               {
                   {request_bytes({"AUTH", "watcher", "wrong"}), wrong_pass},
                   {request_bytes({"AUTH", "watcher", "sentinel-secret"}), "+OK\r\n"},
                   {request_bytes({"SENTINEL", "get-master-addr-by-name", "cache"}),
                    address_reply(set.primary_address())},
                   {request_bytes({"SENTINEL", "get-master-addr-by-name", "mymaster"}), "*-1\r\n"},
               });
    EXPECT_EQ(set.sentinel_list(), "127.0.0.1:" + std::to_string(set.sentinel(0).port()));

    ReplicationLayout alone;
    alone.replicas = 0;
    alone.sentinels = 1;
    ReplicationFixture single(alone);
    ASSERT_TRUE(single.ok()) << single.error();
    expect_sentinel_names(single.sentinel(0).port(), "mymaster", single.primary_address(), "*0\r\n");
}

// ---- The executable

#ifdef _WIN32
// Its tests start it with posix_spawn and stop it with signals.
TEST(MemoryServerExecutable, DrivenOnlyOnPosix) {
    GTEST_SKIP() << "POSIX only: the executable's tests spawn it and stop it with signals";
}
#else

std::filesystem::path server_executable() { return TOVRA_MEMORY_SERVER_PATH; }

// The executable running with its standard output and error on pipes.
class ServerProcess {
public:
    explicit ServerProcess(const std::vector<std::string> &args) {
        int out[2];
        int err[2];
        // Close-on-exec keeps these descriptors out of the program and of other children. An
        // inherited writing end would keep the pipe open after the server's exit, and a reader
        // would never see the end.
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        if (::pipe2(err, O_CLOEXEC) != 0) {
            ::close(out[0]);
            ::close(out[1]);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The duplicates don't carry the close-on-exec flag, so the program starts with just these
        // as its output and error.
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        const std::string path = server_executable().string();
        // The interface wants char *, so the constness is cast away; the strings belong to `path`
        // and `args`, which outlive the call.
        std::vector<char *> argv{const_cast<char *>(path.c_str())};
        for (const std::string &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
        argv.push_back(nullptr);
        // posix_spawn() returns its error instead of setting errno, and the pid isn't meaningful
        // after a failure, so it is reset for started() to read.
        if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        // Only the reading ends are kept. The parent's writing ends had to be closed above, or its
        // own reads would never reach the end of the output.
        stdout_ = out[0];
        stderr_ = err[0];
    }
    ServerProcess(const ServerProcess &) = delete;
    ServerProcess &operator=(const ServerProcess &) = delete;
    ~ServerProcess() {
        // Still positive when exit_code() hasn't collected the process, for instance after a
        // failed assertion; the kill keeps it from outliving the test.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(stdout_);
        ::close(stderr_);
    }

    bool started() const { return pid_ > 0; }
    // Needs a running process: kill() with -1 would address every process that the user may
    // signal, which is why the tests assert started() first.
    void signal(int number) { ::kill(pid_, number); }

    // Everything written on the stream until the process closes it (or up to
    // the first line feed, when `line` is set), bounded by the patience.
    std::string read_stdout(bool line) { return read(stdout_, line); }
    // Waits for the end of the stream, so it suits a process that is expected to exit by itself.
    std::string read_stderr() { return read(stderr_, false); }

    // The exit code once the process has ended on its own, or -1.
    int exit_code() {
        // Its output ends when it exits; a process that hangs is killed.
        if (!at_end(stdout_)) ::kill(pid_, SIGKILL);
        int status = 0;
        // Can wait without a deadline, because the process has closed its output or been killed by
        // now.
        if (::waitpid(pid_, &status, 0) != pid_) return -1;
        // Forgets the collected process, so that the destructor doesn't signal an id that the
        // system may have given to another.
        pid_ = -1;
        // Death by signal gives -1, which sets an unhandled SIGTERM apart from a clean exit with
        // 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    static bool at_end(int fd) {
        char byte = 0;
        const auto deadline = Clock::now() + patience;
        while (await_descriptor(fd, POLLIN, deadline)) {
            const ssize_t n = ::read(fd, &byte, 1);
            if (n == 0) return true;
            if (n < 0 && errno != EINTR) return false;
        }
        return false;
    }

    static std::string read(int fd, bool line) {
        std::string text;
        const auto deadline = Clock::now() + patience;
        char byte = 0;
        while (await_descriptor(fd, POLLIN, deadline) && ::read(fd, &byte, 1) == 1) {
            text += byte;
            if (line && byte == '\n') break;
        }
        return text;
    }

    pid_t pid_ = -1;
    int stdout_ = -1;
    int stderr_ = -1;
};

TEST(MemoryServerExecutable, ServesUntilSignalledAndExitsCleanly) {
    // Each signal gets a process of its own, since handling one ends it.
    for (const int stop_signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(stop_signal);
        ServerProcess process({"--port", "0"});
        ASSERT_TRUE(process.started()) << server_executable();
        // Waiting for this line also orders the test: the port is known and announced before the
        // client connects.
        const std::string line = process.read_stdout(true);
        const std::string prefix = "listening on 127.0.0.1:";
        // Both ends are checked because a timeout could return part of a line, and the number
        // after the prefix would then be cut.
        ASSERT_TRUE(line.starts_with(prefix) && line.ends_with('\n')) << line;
        // stoi() stops at the line feed that follows the digits.
        const int port = std::stoi(line.substr(prefix.size()));
        ASSERT_GT(port, 0);

        Client client(static_cast<std::uint16_t>(port));
        ASSERT_TRUE(client.connected());
        EXPECT_EQ(client.exchange(request_bytes({"PING"}), "+PONG\r\n"), "+PONG\r\n");

        process.signal(stop_signal);
        EXPECT_TRUE(client.closed_by_server());
        // A signal left to its default action would end the process without an exit code and give
        // -1 here.
        EXPECT_EQ(process.exit_code(), 0);
    }
}

TEST(MemoryServerExecutable, ServesAUnixSocketToo) {
    SocketPath path("executable");
    ServerProcess process({"--port", "0", "--unixsocket", path.str()});
    ASSERT_TRUE(process.started()) << server_executable();
    const std::string first = process.read_stdout(true);
    ASSERT_TRUE(first.starts_with("listening on 127.0.0.1:")) << first;
    // The second line follows the TCP one and names the path exactly as it was passed.
    EXPECT_EQ(process.read_stdout(true), "listening on " + path.str() + "\n");

    Client client(path.str());
    ASSERT_TRUE(client.connected());
    EXPECT_EQ(client.exchange(request_bytes({"PING"}), "+PONG\r\n"), "+PONG\r\n");
    process.signal(SIGTERM);
    EXPECT_TRUE(client.closed_by_server());
    EXPECT_EQ(process.exit_code(), 0);
    // Checked after the exit code has been collected, when the process can no longer be about to
    // remove the file.
    EXPECT_FALSE(path.exists());
}

TEST(MemoryServerExecutable, RefusesMalformedArgumentsWithUsage) {
    const std::vector<std::vector<std::string> > cases = {
        {"--unixsocket"},
        {"--unixsocket", ""},
        {"--port", "0", "--port", "0"},
        {"--unixsocket", "/tmp/a", "--unixsocket", "/tmp/b"},
        {"--port", "65536"},
        {"--bind", "0.0.0.0"},
        {"--requirepass"},
        {"--requirepass", ""},
        {"--requirepass", "a", "--requirepass", "b"},
        {"--user", "alice"},
        {"--user", "alice", ""},
        {"--user", "", "wonder"},
        {"--user", "default", "s3cret"},
        {"--user", "alice", "one", "--user", "alice", "two"},
        {"--user", "alice", "--port", "0"},
        {"--replicaof", "127.0.0.1"},
        {"--replicaof", "127.0.0.1:0"},
        {"--replicaof", "127.0.0.1:7000", "--replicaof", "127.0.0.1:7001"},
        {"--sentinel", "--sentinel"},
        {"--sentinel-service", "mymaster", "127.0.0.1:7000"},
        {"--sentinel-replica", "mymaster", "127.0.0.1:7001"},
        {"--sentinel", "--sentinel-service", "mymaster"},
        {"--sentinel", "--sentinel-service", "", "127.0.0.1:7000"},
        {"--sentinel", "--sentinel-service", "mymaster", "127.0.0.1"},
        {"--sentinel", "--sentinel-service", "m", "127.0.0.1:7000", "--sentinel-service", "m",
         "127.0.0.1:7001"},
        {"--sentinel", "--sentinel-replica", "mymaster", "127.0.0.1:7001"},
        {"--sentinel", "--sentinel-service", "m", "127.0.0.1:7000", "--sentinel-replica", "m",
         "127.0.0.1:7001:"},
        {"--sentinel", "--cluster", "0-16383@127.0.0.1:7000"},
        {"--sentinel", "--replicaof", "127.0.0.1:7000"},
        {"--sentinel", "--unixsocket", "/tmp/sentinel.sock"},
    };
    for (const auto &args : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        ServerProcess process(args);
        ASSERT_TRUE(process.started()) << server_executable();
        const std::string said = process.read_stderr();
        EXPECT_TRUE(
            said.starts_with("usage: tovra-memory-server [--port N] [--unixsocket PATH] [--cluster LAYOUT]"))
            << said;
        EXPECT_TRUE(said.ends_with("\n(tovra-memory-server --help lists what each option does)\n")) << said;
        EXPECT_EQ(process.exit_code(), 2);
    }
}

TEST(MemoryServerExecutable, HelpListsEveryOptionAndExitsWithZero) {
    ServerProcess process({"--help"});
    ASSERT_TRUE(process.started()) << server_executable();
    const std::string said = process.read_stdout(false);
    for (const char *option : {"--port N",
                               "--unixsocket PATH",
                               "--cluster LAYOUT",
                               "--requirepass PASSWORD",
                               "--user NAME PASSWORD",
                               "--replicaof HOST:PORT",
                               "--sentinel ",
                               "--sentinel-service NAME HOST:PORT",
                               "--sentinel-replica NAME HOST:PORT[:FLAGS]",
                               "--help",
                               "DBSIZE KEYS",
                               "AUTH, SELECT",
                               "CLIENT",
                               "HELLO",
                               "TRACKING",
                               "KILL ID|TYPE",
                               "TESTRESP3",
                               "ROLE",
                               "REPLICAOF HOST PORT | NO ONE",
                               "DEBUG LOADING",
                               "TESTSET-PRIMARY",
                               "TESTSET-REPLICAS"})
        EXPECT_NE(said.find(option), std::string::npos) << option << " missing from:\n" << said;
    // The TLS options, or why there are none.
    const bool tls = said.find("--tls-port N") != std::string::npos;
    EXPECT_NE(tls ? said.find("--tls-ca FILE") : said.find("built without TLS"), std::string::npos) << said;
    EXPECT_EQ(process.exit_code(), 0);
}

// The port of a program that printed "listening on 127.0.0.1:<port>", or 0.
std::uint16_t listening_port(ServerProcess &process) {
    const std::string line = process.read_stdout(true);
    const std::string prefix = "listening on 127.0.0.1:";
    if (!line.starts_with(prefix) || !line.ends_with('\n')) return 0;
    return static_cast<std::uint16_t>(std::stoi(line.substr(prefix.size())));
}

TEST(MemoryServerExecutable, RequiresAuthWithItsPasswordAndUsers) {
    constexpr auto in_cluster = "-ERR SELECT is not allowed in cluster mode\r\n"sv;
    const struct {
        std::vector<std::string> args;
        std::vector<std::vector<Step> > connections;  // a script for each
    } cases[] = {
        {{"--port", "0", "--user", "alice", "wonder", "--requirepass", "s3cret", "--user", "bob", "builder"},
         {{{request_bytes({"PING"}), no_auth},
           {request_bytes({"AUTH", "bob", "wonder"}), wrong_pass},
           {request_bytes({"AUTH", "alice", "wonder"}), "+OK\r\n"},
           {request_bytes({"SELECT", "3"}), "+OK\r\n"}},
          {{request_bytes({"AUTH", "bob", "builder"}), "+OK\r\n"}},
          {{request_bytes({"AUTH", "s3cret"}), "+OK\r\n"}}}},
        {{"--port", "0", "--cluster", "0-16383@127.0.0.1:7000", "--requirepass", "s3cret"},
         {{{request_bytes({"CLUSTER", "SLOTS"}), no_auth},
           {request_bytes({"AUTH", "default", "s3cret"}), "+OK\r\n"},
           {request_bytes({"SELECT", "1"}), in_cluster},
           {request_bytes({"CLUSTER", "KEYSLOT", "foo"}), ":12182\r\n"}}}},
        // Users alone: nothing to authenticate unless asked.
        {{"--port", "0", "--user", "alice", "wonder"},
         {{{request_bytes({"PING"}), "+PONG\r\n"},
           {request_bytes({"AUTH", "alice", "builder"}), wrong_pass},
           {request_bytes({"AUTH", "alice", "wonder"}), "+OK\r\n"}}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        ServerProcess process(c.args);
        ASSERT_TRUE(process.started()) << server_executable();
        const std::uint16_t port = listening_port(process);
        ASSERT_NE(port, 0) << process.read_stderr();
        for (const std::vector<Step> &script : c.connections) run_script(port, script);
        process.signal(SIGTERM);
        EXPECT_EQ(process.exit_code(), 0);
    }
}

TEST(MemoryServerExecutable, ServesAsASentinelOrAReplicaFromItsCommandLine) {
    const NodeAddress primary{"127.0.0.1", 7000};
    // Held here: the steps view them.
    const std::string replicas = "*2\r\n" + replica_entry({"127.0.0.1", 7001}, "slave", "ok", primary) +
                                 replica_entry({"127.0.0.1", 7002}, "slave,s_down", "err", primary);
    const std::string at_primary = address_reply(primary);
    const std::string at_other = address_reply({"127.0.0.1", 7100});
    const std::string role = replica_role("127.0.0.1", 7000);
    const struct {
        std::vector<std::string> args;
        std::vector<Step> script;
    } cases[] = {
        {{"--sentinel", "--port", "0", "--sentinel-replica", "mymaster", "127.0.0.1:7001",
          "--sentinel-service", "mymaster", "127.0.0.1:7000", "--sentinel-service", "other", "127.0.0.1:7100",
          "--sentinel-replica", "mymaster", "127.0.0.1:7002:slave,s_down"},
         {{request_bytes({"SENTINEL", "get-master-addr-by-name", "mymaster"}), at_primary},
          {request_bytes({"SENTINEL", "replicas", "mymaster"}), replicas},
          {request_bytes({"SENTINEL", "get-master-addr-by-name", "other"}), at_other},
          {request_bytes({"SENTINEL", "replicas", "other"}), "*0\r\n"},
          {request_bytes({"SENTINEL", "get-master-addr-by-name", "unknown"}), "*-1\r\n"},
          {request_bytes({"GET", "k"}), "-ERR unknown command 'GET'\r\n"}}},
        {{"--port", "0", "--sentinel", "--requirepass", "watchword"},
         {{request_bytes({"SENTINEL", "masters"}), no_auth},
          {request_bytes({"AUTH", "watchword"}), "+OK\r\n"},
          {request_bytes({"SENTINEL", "masters"}), "*0\r\n"}}},
        {{"--port", "0", "--replicaof", "127.0.0.1:7000"},
         {{request_bytes({"ROLE"}), role},
          {request_bytes({"SET", "k", "v"}), read_only},
          {request_bytes({"REPLICAOF", "NO", "ONE"}), "+OK\r\n"},
          {request_bytes({"SET", "k", "v"}), "+OK\r\n"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        ServerProcess process(c.args);
        ASSERT_TRUE(process.started()) << server_executable();
        const std::uint16_t port = listening_port(process);
        ASSERT_NE(port, 0) << process.read_stderr();
        run_script(port, c.script);
        process.signal(SIGTERM);
        EXPECT_EQ(process.exit_code(), 0);
    }
}

TEST(MemoryServerExecutable, ExitsWithOneWhenThePortIsTaken) {
    MemoryServer holder;
    ASSERT_TRUE(holder.ok()) << holder.error();
    ServerProcess process({"--port", std::to_string(holder.port())});
    ASSERT_TRUE(process.started()) << server_executable();
    EXPECT_EQ(process.read_stderr(), "tovra-memory-server: cannot listen on 127.0.0.1:" +
                                         std::to_string(holder.port()) + ": bind: Address already in use\n");
    EXPECT_EQ(process.exit_code(), 1);
}

#endif

}  // namespace
