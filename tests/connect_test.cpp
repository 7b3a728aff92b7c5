// Connecting: name handling, modes, socket options, time-outs, the Unix
// refusal, and every failure path with its message and its socket.
#include <gtest/gtest.h>

#include "platform/faults.h"
#include "platform/winsock.h"

// The platform's option names, taken before the system socket headers turn
// the same names into macros.
namespace platform_option {
constexpr int socket_level = talmoro::winsock::SOL_SOCKET;
constexpr int receive_timeout = talmoro::winsock::SO_RCVTIMEO;
constexpr int send_timeout = talmoro::winsock::SO_SNDTIMEO;
}  // namespace platform_option

#ifndef _WIN32
#  include <netinet/in.h>
#  include <netinet/tcp.h>
#  include <sys/socket.h>
#  include <sys/un.h>
#  include <unistd.h>
#endif

#include <chrono>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <talmoro/talmoro.h>

#include "alloc_failure.h"
#include "context.h"
#include "memory_server.h"
#include "hanging_port.h"
#include "test_helpers.h"

namespace {

using talmoro::testing::ContextPtr;
using talmoro::testing::MemoryServer;
using talmoro::testing::open_descriptors;
using talmoro::testing::owned;
using talmoro::testing::ReplyPtr;

namespace ws = talmoro::winsock;
namespace faults = talmoro::winsock::faults;
namespace sockets = talmoro::testing;
using Op = faults::Operation;

// The options as the system holds them, read with its own calls: POSIX's
// where the platform layer is an emulation, so that what it set shows; on
// Windows the platform layer's, which are the system's.
namespace sys {
#ifdef _WIN32
constexpr int socket_level = ws::SOL_SOCKET;
constexpr int tcp_level = ws::IPPROTO_TCP;
constexpr int reuse_address = ws::SO_REUSEADDR;
constexpr int no_delay = ws::TCP_NODELAY;
constexpr int linger = ws::SO_LINGER;
constexpr int keepalive = ws::SO_KEEPALIVE;
constexpr int keep_idle = ws::TCP_KEEPIDLE;
constexpr int keep_interval = ws::TCP_KEEPINTVL;
constexpr int keep_count = ws::TCP_KEEPCNT;
constexpr int receive_timeout = ws::SO_RCVTIMEO;
constexpr int send_timeout = ws::SO_SNDTIMEO;

template <class Value>
int read_option(int fd, int level, int option, Value &value) {
    int length = sizeof value;
    return ws::getsockopt(static_cast<ws::SOCKET>(fd), level, option, reinterpret_cast<char *>(&value),
                          &length);
}
#else
constexpr int socket_level = SOL_SOCKET;
constexpr int tcp_level = IPPROTO_TCP;
constexpr int reuse_address = SO_REUSEADDR;
constexpr int no_delay = TCP_NODELAY;
constexpr int linger = SO_LINGER;
constexpr int keepalive = SO_KEEPALIVE;
constexpr int keep_idle = TCP_KEEPIDLE;
constexpr int keep_interval = TCP_KEEPINTVL;
constexpr int keep_count = TCP_KEEPCNT;
constexpr int receive_timeout = SO_RCVTIMEO;
constexpr int send_timeout = SO_SNDTIMEO;

template <class Value>
int read_option(int fd, int level, int option, Value &value) {
    socklen_t length = sizeof value;
    return getsockopt(fd, level, option, &value, &length);
}
#endif
}  // namespace sys

bool is_open(int fd) { return sockets::socket_open(fd); }
std::optional<bool> is_non_blocking(int fd) { return sockets::non_blocking(fd); }

int int_option(int fd, int level, int option) {
#ifdef _WIN32
    // Windows answers some flags (SO_KEEPALIVE, TCP_NODELAY) in one byte.
    std::int32_t value = 0;
    int length = sizeof value;
    EXPECT_EQ(
        ws::getsockopt(static_cast<ws::SOCKET>(fd), level, option, reinterpret_cast<char *>(&value), &length),
        0)
        << sockets::socket_error_text("getsockopt");
    return length == 1 ? (value & 0xff) : value;
#else
    int value = -1;
    EXPECT_EQ(sys::read_option(fd, level, option, value), 0) << sockets::socket_error_text("getsockopt");
    return value;
#endif
}

// A time-out option in milliseconds: a timeval on POSIX, the count itself
// on Windows.
long timeout_milliseconds_of(int fd, int option) {
#ifdef _WIN32
    std::uint32_t held = 0;
    EXPECT_EQ(sys::read_option(fd, sys::socket_level, option, held), 0);
    return static_cast<long>(held);
#else
    timeval held{};
    EXPECT_EQ(sys::read_option(fd, sys::socket_level, option, held), 0);
    return static_cast<long>(held.tv_sec) * 1000 + held.tv_usec / 1000;
#endif
}

// The system text the library should show for a code: the platform's,
// without its CR LF, or the C library's when the platform has none.
std::string system_text(int code) {
    // FormatMessageA returns the number of characters written, without the terminating zero, and 0
    // when it has no text for the code.
    char text[256];
    const std::uint32_t length = talmoro::win32::FormatMessageA(
        talmoro::win32::FORMAT_MESSAGE_FROM_SYSTEM | talmoro::win32::FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<std::uint32_t>(code), 0, text, sizeof text, nullptr);
    if (length == 0) return std::strerror(code);
    EXPECT_GE(length, 2U);
    // The last two characters are the CR LF: a text counted as 20 characters comes back as 18.
    return std::string(text, length - 2);
}

// A TCP socket bound to 127.0.0.1 on a port of the kernel's choice; with a
// backlog it listens, without one every connect to it is refused.
class LocalPort {
public:
    explicit LocalPort(int backlog) {
        std::string error;
        socket_ = sockets::SocketHandle{backlog >= 0 ? sockets::listen_loopback(0, backlog, error)
                                                     : sockets::bind_loopback(error)};
        EXPECT_TRUE(socket_.valid()) << error;
        port_ = sockets::local_port(socket_.get());
    }

    // Copying is deleted, so the object is built straight in the caller's variable and the
    // descriptor has a single owner that closes it.
    static LocalPort listening() { return LocalPort(16); }
    static LocalPort refusing() { return LocalPort(-1); }

    int port() const { return port_; }

    // Whether a connection arrived (accepted and closed), waiting at most a second.
    bool accepted_one() const {
        return sockets::SocketHandle{sockets::accept_within(socket_.get(), 1000)}.valid();
    }

private:
    sockets::SocketHandle socket_;
    int port_ = 0;
};

// The three TCP constructors, each as a caller would use it.
struct Constructor {
    const char *name;
    // A plain function pointer, so the lambdas in the table must capture nothing. Each one brings
    // a constructor with its own parameters to this common signature.
    tovraContext *(*connect)(const char *host, int port);
    // The mode the context must report, through its flags as well as on the socket itself.
    bool blocking;
};

const Constructor tcp_constructors[] = {
    {"tovraConnect", [](const char *host, int port) { return tovraConnect(host, port); }, true},
    {"tovraConnectWithTimeout",
     [](const char *host, int port) {
         // One and a half seconds, ample for loopback, so the time-out plays no part in the
         // result.
         return tovraConnectWithTimeout(host, port, timeval{1, 500000});
     },
     true},
    {"tovraConnectNonBlock", [](const char *host, int port) { return tovraConnectNonBlock(host, port); },
     false},
};

// A socket whose connect never ran (a fault stood in for it) shows its mode
// on POSIX only: Windows tells it by a receive, which needs a connection.
void expect_connected(const tovraContext *c, bool blocking, bool socket_connected = true) {
    EXPECT_CTX_ERROR(c, 0, "");
    EXPECT_EQ(c->flags, TOVRA_CONNECTED | (blocking ? TOVRA_BLOCK : 0));
    ASSERT_GT(c->sock, 0);
#ifdef _WIN32
    if (!socket_connected) return;
#else
    static_cast<void>(socket_connected);
#endif
    EXPECT_EQ(is_non_blocking(c->sock), std::optional<bool>(!blocking));
}

// sock 0 is the mark for "no socket". TOVRA_BLOCK is left out of the check because a failed
// context keeps its mode.
void expect_not_connected(const tovraContext *c) {
    EXPECT_EQ(c->sock, 0);
    EXPECT_EQ(c->flags & TOVRA_CONNECTED, 0);
}

class ConnectTest : public ::testing::Test {
protected:
    void TearDown() override { faults::clear(); }
};

TEST_F(ConnectTest, EveryConstructorConnectsInItsMode) {
    for (const Constructor &constructor : tcp_constructors) {
        SCOPED_TRACE(constructor.name);
        // A new listener for each constructor, so that accepted_one answers for this connect and
        // not for one left in the queue by an earlier turn.
        LocalPort server = LocalPort::listening();
        ContextPtr c{constructor.connect("127.0.0.1", server.port())};
        ASSERT_NE(c, nullptr);
        expect_connected(c.get(), constructor.blocking);
        EXPECT_TRUE(server.accepted_one());
    }
}

TEST_F(ConnectTest, EveryConstructorReportsARefusal) {
    for (const Constructor &constructor : tcp_constructors) {
        SCOPED_TRACE(constructor.name);
        LocalPort closed = LocalPort::refusing();
        // Counted once the bound port exists, since its descriptor stays open through both counts.
        // Taken earlier, the baseline would be one too low.
        const std::size_t descriptors = open_descriptors();
        ContextPtr c{constructor.connect("127.0.0.1", closed.port())};
        ASSERT_NE(c, nullptr);
        EXPECT_CTX_ERROR(c, TOVRA_ERR_IO, "Connection refused");
        expect_not_connected(c.get());
        // The mode must survive the failure: the flag is still set for the two blocking
        // constructors and still clear for the non-blocking one.
        EXPECT_EQ(c->flags & TOVRA_BLOCK, constructor.blocking ? TOVRA_BLOCK : 0);
        c.reset();
        EXPECT_EQ(open_descriptors(), descriptors);
    }
}

// Dotted addresses in their short forms, names, and the two addresses that
// a dotted-address parser can't tell from a failure all reach the server.
TEST_F(ConnectTest, ReachesTheServerByAddressOrName) {
    for (const char *host : {"127.0.0.1", "127.1", "0x7f.0.0.1", "localhost", "0.0.0.0"}) {
        SCOPED_TRACE(host);
        LocalPort server = LocalPort::listening();
        ContextPtr c{tovraConnect(host, server.port())};
        ASSERT_NE(c, nullptr);
        expect_connected(c.get(), true);
        EXPECT_TRUE(server.accepted_one());
    }
}

// The four ways of connecting over TCP, each given a port and a time-out.
struct TcpEntry {
    const char *name;
    // The timeval is passed to all entries, and those whose function takes no time-out ignore it,
    // so one loop can drive the four.
    tovraContext *(*connect)(const char *host, int port, timeval timeout);
};

// Connects through the lower-level call on a bare context. The result of the connect is dropped
// because callers read the error from the context, which they own and must free. A null context is
// returned as null.
tovraContext *connect_in_context(const char *host, int port, const timeval *timeout) {
    tovraContext *c = talmoro::detail::tovraContextInit();
    if (c != nullptr) {
        // A context from tovraContextInit has no mode set yet, so the flag goes on before the
        // connect, which works by it.
        c->flags |= TOVRA_BLOCK;
        tovraContextConnectTcp(c, host, port, timeout);
    }
    return c;
}

const TcpEntry tcp_entries[] = {
    {"tovraConnect", [](const char *host, int port, timeval) { return tovraConnect(host, port); }},
    {"tovraConnectWithTimeout", [](const char *host, int port,
                                   timeval timeout) { return tovraConnectWithTimeout(host, port, timeout); }},
    {"tovraConnectNonBlock",
     [](const char *host, int port, timeval) { return tovraConnectNonBlock(host, port); }},
    {"tovraContextConnectTcp",
     [](const char *host, int port, timeval timeout) { return connect_in_context(host, port, &timeout); }},
};

// Cutting such a port to 16 bits would reach a server that was never named:
// the listener here sits on the port's low 16 bits and must see nothing.
TEST_F(ConnectTest, PortOutsideTheRangeIsRefusedBeforeAnySocket) {
    LocalPort server = LocalPort::listening();
    // Multiples of 65536 leave the low 16 bits alone. With the server on 40000 the ports tried are
    // 105536, -25536 and 6593600, and each of them cut to 16 bits is 40000 again.
    const int offsets[] = {65536, -65536, 65536 * 100};
    for (const TcpEntry &entry : tcp_entries) {
        for (const int offset : offsets) {
            const int port = server.port() + offset;
            SCOPED_TRACE(std::string(entry.name) + " port " + std::to_string(port));
            const std::size_t descriptors = open_descriptors();
            faults::fail(faults::Operation::socket, ws::WSAEMFILE);  // shows whether a socket was asked for
            ContextPtr c{entry.connect("127.0.0.1", port, timeval{1, 0})};
            faults::clear();
            ASSERT_NE(c, nullptr);
            // Had a socket been asked for first, the injected failure would show here as
            // TOVRA_ERR_IO with the socket message in place of this one.
            EXPECT_CTX_ERROR(c, TOVRA_ERR_OTHER,
                             "Invalid port: " + std::to_string(port) + " (must be 0 to 65535)");
            expect_not_connected(c.get());
            EXPECT_EQ(open_descriptors(), descriptors);
        }
    }
    // One check after all the attempts is enough, since a connection made by any of them would
    // still wait in the listener's queue.
    EXPECT_FALSE(server.accepted_one()) << "a truncated port reached the server";
}

TEST_F(ConnectTest, PortsAtTheEdgesOfTheRangeAreTried) {
    // Nothing is known to listen on 0 or 65535, so those connects may fail in their own way. What
    // counts is whether the message is the range check's: absent for 0 and 65535, present for -1
    // and 65536.
    for (const int port : {0, 65535, -1, 65536}) {
        SCOPED_TRACE(port);
        ContextPtr c{tovraConnect("127.0.0.1", port)};
        ASSERT_NE(c, nullptr);
        const bool in_range = port >= 0 && port <= 65535;
        EXPECT_EQ(std::string(c->errmsg).starts_with("Invalid port"), !in_range) << c->errmsg;
    }
}

// Connecting a context again replaces its socket: the old one is closed
// whether or not the new attempt works, and the context is not left marked
// connected by the old one.
TEST_F(ConnectTest, ConnectingAgainClosesTheOldSocket) {
    for (const bool second_works : {true, false}) {
        SCOPED_TRACE(second_works ? "second connect works" : "second connect refused");
        LocalPort first = LocalPort::listening();
        // Both arms build the object in place, so the conditional needs no copy.
        LocalPort second = second_works ? LocalPort::listening() : LocalPort::refusing();
        // Taken with both ports open and no context yet. The first connect adds one descriptor;
        // after the second, the count must be one above this when it worked and equal to it when
        // it was refused.
        const std::size_t descriptors = open_descriptors();
        ContextPtr c{tovraConnect("127.0.0.1", first.port())};
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(c->err, 0) << c->errmsg;
        const int old_socket = c->sock;

        const int result = tovraContextConnectTcp(c.get(), "127.0.0.1", second.port(), nullptr);
        EXPECT_EQ(result, second_works ? TOVRA_OK : TOVRA_ERR);
        EXPECT_EQ(open_descriptors(), descriptors + (second_works ? 1 : 0)) << "the old socket leaked";
        EXPECT_EQ((c->flags & TOVRA_CONNECTED) != 0, second_works);
        if (second_works) {
            EXPECT_TRUE(second.accepted_one());
        } else {
            EXPECT_EQ(c->sock, 0);
            // Checked in the refused case alone: after a connect that worked, the new socket may
            // have been given the very number the old one had, and the number would then be open
            // for a good reason.
            EXPECT_FALSE(is_open(old_socket));
        }
    }
}

// One row with negative seconds, one with negative microseconds and one with both, so checking a
// single field isn't enough to pass.
const timeval negative_timeouts[] = {{-1, 0}, {0, -1}, {-3, -500000}};
constexpr const char *negative_timeout_message = "Invalid timeout: negative field";

std::string describe(const timeval &tv) {
    return std::to_string(tv.tv_sec) + " s " + std::to_string(tv.tv_usec) + " us";
}

#ifdef _WIN32
// What a Unix connect records on Windows, whatever its path or time-out.
std::string windows_unix_refusal(const std::string &path) {
    return "Unix sockets are not suported on Windows platform. (" + path + ")\n";
}
#endif

// Every connect that takes a time-out refuses a negative field at once, so
// such a connect never reaches the server. On Windows a Unix connect is
// refused before its time-out is looked at.
TEST_F(ConnectTest, NegativeConnectTimeoutIsRefused) {
    LocalPort server = LocalPort::listening();
    const auto unix_in_context = [](const timeval &tv) {
        tovraContext *c = talmoro::detail::tovraContextInit();
        if (c != nullptr) {
            EXPECT_EQ(tovraContextConnectUnix(c, "/tmp/none.sock", &tv), TOVRA_ERR);
        }
        return c;
    };
    for (const timeval &tv : negative_timeouts) {
        SCOPED_TRACE(describe(tv));
        const std::size_t descriptors = open_descriptors();
        const struct {
            const char *name;
            tovraContext *made;
            bool unix_socket;
        } attempts[] = {
            {"tovraConnectWithTimeout", tovraConnectWithTimeout("127.0.0.1", server.port(), tv), false},
            {"tovraContextConnectTcp", connect_in_context("127.0.0.1", server.port(), &tv), false},
            {"tovraConnectUnixWithTimeout", tovraConnectUnixWithTimeout("/tmp/none.sock", tv), true},
            {"tovraContextConnectUnix", unix_in_context(tv), true},
        };
        for (const auto &attempt : attempts) {
            SCOPED_TRACE(attempt.name);
            ContextPtr c{attempt.made};
            ASSERT_NE(c, nullptr);
#ifdef _WIN32
            if (attempt.unix_socket) {
                EXPECT_CTX_ERROR(c, TOVRA_ERR_IO, windows_unix_refusal("/tmp/none.sock"));
                expect_not_connected(c.get());
                continue;
            }
#endif
            EXPECT_CTX_ERROR(c, TOVRA_ERR_OTHER, negative_timeout_message);
            expect_not_connected(c.get());
        }
        EXPECT_EQ(open_descriptors(), descriptors);
    }
    EXPECT_FALSE(server.accepted_one()) << "a connect with a negative time-out reached the server";
}

// The command time-out is refused the same way and stays as it was.
TEST_F(ConnectTest, NegativeCommandTimeoutIsRefused) {
    LocalPort server = LocalPort::listening();
    for (const timeval &tv : negative_timeouts) {
        for (const bool through_context : {false, true}) {
            SCOPED_TRACE(describe(tv) + (through_context ? " tovraContextSetTimeout" : " tovraSetTimeout"));
            ContextPtr c{tovraConnect("127.0.0.1", server.port())};
            ASSERT_NE(c, nullptr);
            ASSERT_EQ(c->err, 0) << c->errmsg;
            ASSERT_EQ(tovraSetTimeout(c.get(), timeval{7, 0}), TOVRA_OK);
            const int result =
                through_context ? tovraContextSetTimeout(c.get(), tv) : tovraSetTimeout(c.get(), tv);
            EXPECT_EQ(result, TOVRA_ERR);
            EXPECT_CTX_ERROR(c, TOVRA_ERR_OTHER, negative_timeout_message);
            for (const int option : {sys::receive_timeout, sys::send_timeout}) {
                EXPECT_EQ(timeout_milliseconds_of(c->sock, option), 7000) << "option " << option;
            }
        }
    }
}

TEST_F(ConnectTest, AllOnesAddressIsLookedUpAndThenFailsToConnect) {
    LocalPort server = LocalPort::listening();
    const std::size_t descriptors = open_descriptors();
    ContextPtr c{tovraConnect("255.255.255.255", server.port())};
    ASSERT_NE(c, nullptr);
    // Resolved, so the failure is the connect's own, not a lookup's.
    EXPECT_EQ(c->err, TOVRA_ERR_IO) << c->errmsg;
    // The text depends on how this machine's network answers, so the test asks just that there is
    // one.
    EXPECT_NE(std::string(c->errmsg), "");
    expect_not_connected(c.get());
    c.reset();
    EXPECT_EQ(open_descriptors(), descriptors);
}

TEST_F(ConnectTest, UnresolvableHostIsNamedInTheMessage) {
    // The name has 60 + 1 + 60 + 1 + 60 + 8 = 190 characters, and with the 15 of "Can't resolve: "
    // the message would be 205. The expected text is its first 127, that is the prefix and 112
    // characters of the name. Each label stays under DNS's limit of 63, and the .invalid domain is
    // reserved so that it never resolves.
    const std::string long_host =
        std::string(60, 'a') + "." + std::string(60, 'b') + "." + std::string(60, 'c') + ".invalid";
    const struct {
        // Points into long_host in one row, so that string must outlive the table.
        const char *host;
        std::string expected;
    } cases[] = {
        {"nonexistent.invalid", "Can't resolve: nonexistent.invalid"},
        {long_host.c_str(), ("Can't resolve: " + long_host).substr(0, 127)},
        {"", "Can't resolve: "},
        {nullptr, "Can't resolve: "},
    };
    for (const auto &row : cases) {
        // Traced by the expected message and not by the host, which is null in the last row.
        SCOPED_TRACE(row.expected);
        const std::size_t descriptors = open_descriptors();
        ContextPtr c{tovraConnect(row.host, 6379)};
        ASSERT_NE(c, nullptr);
        EXPECT_CTX_ERROR(c, TOVRA_ERR_OTHER, row.expected);
        expect_not_connected(c.get());
        c.reset();
        EXPECT_EQ(open_descriptors(), descriptors);
    }
}

TEST_F(ConnectTest, BlockingSocketCarriesItsOptions) {
    LocalPort server = LocalPort::listening();
    ContextPtr c{tovraConnect("127.0.0.1", server.port())};
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->err, 0) << c->errmsg;
    EXPECT_NE(int_option(c->sock, sys::socket_level, sys::reuse_address), 0);
    EXPECT_NE(int_option(c->sock, sys::tcp_level, sys::no_delay), 0);
    ::linger close_wait{};
    ASSERT_EQ(sys::read_option(c->sock, sys::socket_level, sys::linger, close_wait), 0);
    EXPECT_NE(close_wait.l_onoff, 0);
    EXPECT_EQ(close_wait.l_linger, 2);
}

TEST_F(ConnectTest, LingerFailureIsIgnored) {
    LocalPort server = LocalPort::listening();
    // The fault is not cleared here: TearDown does that. Of the socket options set on connecting,
    // this is the one whose failure must leave no error and must not cost the connection; the
    // fault table covers SO_REUSEADDR and TCP_NODELAY, which do fail it.
    faults::fail(faults::Operation::setsockopt_linger, ws::WSAEINVAL);
    ContextPtr c{tovraConnect("127.0.0.1", server.port())};
    ASSERT_NE(c, nullptr);
    expect_connected(c.get(), true);
}

// The codes with which a connect reports that it is still under way; a
// non-blocking context takes such a connect as made.
TEST_F(ConnectTest, ConnectUnderWayCountsAsMadeWhenNonBlocking) {
    for (const int code : {ws::WSAEINVAL, ws::WSAEWOULDBLOCK, ws::WSAEINPROGRESS}) {
        SCOPED_TRACE(code);
        LocalPort server = LocalPort::listening();
        faults::fail(faults::Operation::connect, code);
        ContextPtr c{tovraConnectNonBlock("127.0.0.1", server.port())};
        faults::clear();
        ASSERT_NE(c, nullptr);
        expect_connected(c.get(), false, false);
    }
}

TEST_F(ConnectTest, TimeoutMillisecondsReachBothDirections) {
    constexpr long longest = std::numeric_limits<long>::max();
    // What 32-bit milliseconds can't hold is the longest they can, never a
    // wrap-around (2^32 + 1 s once became 1 s, LONG_MAX s none at all).
    constexpr long wraps = sizeof(long) > 4 ? 4294967297L : longest;
    const struct {
        long seconds;
        long microseconds;
        std::int32_t milliseconds;
    } cases[] = {
        {1, 500000, 1500},
        {0, 250000, 250},  // below a second: not rounded to none
        {0, 999, 0},
        {0, 0, 0},
        {0, 2500000, 2500},
        {2147483, 647999, 2147483647},
        {2147483, 648000, 2147483647},
        {wraps, 0, 2147483647},
        {longest, 999999, 2147483647},
        {0, longest, sizeof(long) > 4 ? 2147483647 : 2147483},
    };
    LocalPort server = LocalPort::listening();
    ContextPtr c{tovraConnect("127.0.0.1", server.port())};
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->err, 0) << c->errmsg;
    for (const auto &row : cases) {
        SCOPED_TRACE(std::to_string(row.seconds) + " s " + std::to_string(row.microseconds) + " us");
        // Start from a value none of the cases sets.
        ASSERT_EQ(tovraSetTimeout(c.get(), timeval{7, 0}), TOVRA_OK);
        ASSERT_EQ(tovraSetTimeout(c.get(), timeval{row.seconds, row.microseconds}), TOVRA_OK) << c->errmsg;
        for (const int option : {platform_option::receive_timeout, platform_option::send_timeout}) {
            // Read back as the unsigned count the option holds. The system
            // keeps it in timer ticks of a few milliseconds, so a value that
            // is no whole number of them reads back up to a tick longer.
            std::uint32_t milliseconds = 0;
            int length = sizeof milliseconds;
            ASSERT_EQ(ws::getsockopt(c->sock, platform_option::socket_level, option,
                                     reinterpret_cast<char *>(&milliseconds), &length),
                      0);
            const auto expected = static_cast<std::uint32_t>(row.milliseconds);
            EXPECT_GE(milliseconds, expected) << "option " << option;
            EXPECT_LE(milliseconds - expected, 10u) << "option " << option << ": " << milliseconds;
        }
    }
    EXPECT_EQ(c->err, 0);
}

TEST_F(ConnectTest, SetTimeoutRefusedOnNonBlockingContext) {
    LocalPort server = LocalPort::listening();
    ContextPtr c{tovraConnectNonBlock("127.0.0.1", server.port())};
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->err, 0) << c->errmsg;
    EXPECT_EQ(tovraSetTimeout(c.get(), timeval{1, 0}), TOVRA_ERR);
    EXPECT_CTX_ERROR(c, 0, "");
    EXPECT_EQ(timeout_milliseconds_of(c->sock, sys::receive_timeout), 0) << "the time-out was set anyway";
}

// ---- Unix-domain sockets

// A path of this process's own in the temporary directory.
std::string socket_path(const std::string &name) {
    return (std::filesystem::temp_directory_path() /
            ("talmoro-connect-" + std::to_string(sockets::process_id()) + "-" + name + ".sock"))
        .string();
}

struct UnixConstructor {
    const char *name;
    // As in Constructor, captureless lambdas hide the time-out that one of the functions takes.
    tovraContext *(*connect)(const char *path);
    bool blocking;
};

const UnixConstructor unix_constructors[] = {
    {"tovraConnectUnix", [](const char *path) { return tovraConnectUnix(path); }, true},
    {"tovraConnectUnixWithTimeout",
     [](const char *path) {
         return tovraConnectUnixWithTimeout(path, timeval{1, 0});
     },
     true},
    {"tovraConnectUnixNonBlock", [](const char *path) { return tovraConnectUnixNonBlock(path); }, false},
};

// PING and its PONG, driven by hand on a non-blocking context and within a
// bounded number of short waits.
std::string ping(tovraContext *c, bool blocking) {
    if (blocking) {
        ReplyPtr reply = owned(tovraCommand(c, "PING"));
        return reply != nullptr ? std::string(reply->str, reply->len) : std::string("error: ") + c->errmsg;
    }
    if (tovraAppendCommand(c, "PING") != TOVRA_OK) return "append failed";
    int done = 0;
    for (int round = 0; round < 100; ++round) {
        sockets::socket_poll ready{static_cast<sockets::socket_handle>(c->sock),
                                   done != 0 ? sockets::poll_in : sockets::poll_out, 0};
        if (sockets::poll_sockets(&ready, 1, 50) < 0) return "poll failed";
        if (done == 0 && tovraBufferWrite(c, &done) != TOVRA_OK) return std::string("error: ") + c->errmsg;
        if (done != 0 && (ready.revents & sockets::poll_in) != 0 && tovraBufferRead(c) != TOVRA_OK)
            return std::string("error: ") + c->errmsg;
        void *taken = nullptr;
        if (tovraGetReply(c, &taken) != TOVRA_OK) return std::string("error: ") + c->errmsg;
        if (taken != nullptr) {
            ReplyPtr reply = owned(taken);
            return std::string(reply->str, reply->len);
        }
    }
    return "no reply in time";
}

// Unix-domain sockets are left out on Windows: the library refuses them there.
#ifdef _WIN32
#  define SKIP_UNIX_DOMAIN() GTEST_SKIP() << "POSIX only: Unix-domain sockets"
#else
#  define SKIP_UNIX_DOMAIN() static_cast<void>(0)
#endif

class UnixConnectTest : public ConnectTest {
protected:
    void SetUp() override {
        SKIP_UNIX_DOMAIN();
        server_ = std::make_unique<MemoryServer>(0, path_);
        if (!server_->ok()) GTEST_SKIP() << "the in-memory server could not start: " << server_->error();
    }

    const std::string path_ = socket_path("server");
    std::unique_ptr<MemoryServer> server_;
};

TEST_F(UnixConnectTest, EveryConstructorConnectsInItsModeAndServes) {
    for (const UnixConstructor &constructor : unix_constructors) {
        SCOPED_TRACE(constructor.name);
        ContextPtr c{constructor.connect(path_.c_str())};
        ASSERT_NE(c, nullptr);
        expect_connected(c.get(), constructor.blocking);
        EXPECT_EQ(ping(c.get(), constructor.blocking), "PONG");
    }
}

TEST_F(UnixConnectTest, CommandsRoundTrip) {
    ContextPtr c{tovraConnectUnix(path_.c_str())};
    ASSERT_CONNECTED(c);
    // The %b conversion takes a pointer and a size_t, and variable arguments are not converted,
    // hence the cast. The length is 7: five letters, CR and LF. The space in the key must not
    // split it into two arguments.
    ReplyPtr set = owned(tovraCommand(c.get(), "SET %s %b", "unix key", "value\r\n", static_cast<size_t>(7)));
    ASSERT_NE(set, nullptr) << c->errmsg;
    EXPECT_EQ(std::string(set->str, set->len), "OK");
    ReplyPtr got = owned(tovraCommand(c.get(), "GET %s", "unix key"));
    ASSERT_NE(got, nullptr) << c->errmsg;
    EXPECT_EQ(got->type, TOVRA_REPLY_STRING);
    EXPECT_EQ(std::string(got->str, got->len), "value\r\n");

    // The same data over TCP: one server behind both.
    ContextPtr tcp{tovraConnect("127.0.0.1", server_->port())};
    ASSERT_CONNECTED(tcp);
    ReplyPtr seen = owned(tovraCommand(tcp.get(), "GET %s", "unix key"));
    ASSERT_NE(seen, nullptr) << tcp->errmsg;
    EXPECT_EQ(std::string(seen->str, seen->len), "value\r\n");
}

// A socket file that refuses connects, or (listening) queues them without
// ever accepting, so that only the client's descriptors are counted.
class BoundUnixSocket {
public:
    explicit BoundUnixSocket(std::string path, bool listening = false) : path_(std::move(path)) {
#ifdef _WIN32
        static_cast<void>(listening);
#else
        unlink(path_.c_str());
        fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address), 0)
            << std::strerror(errno);
        if (listening) {
            EXPECT_EQ(listen(fd_, 4), 0) << std::strerror(errno);
        }
#endif
    }
    ~BoundUnixSocket() {
#ifndef _WIN32
        close(fd_);
        unlink(path_.c_str());
#endif
    }
    BoundUnixSocket(const BoundUnixSocket &) = delete;
    BoundUnixSocket &operator=(const BoundUnixSocket &) = delete;

    const std::string &path() const { return path_; }

private:
    std::string path_;
    int fd_ = -1;
};

TEST_F(ConnectTest, ConnectingOverUnixClosesTheOldSocket) {
    SKIP_UNIX_DOMAIN();
    LocalPort tcp = LocalPort::listening();
    BoundUnixSocket local(socket_path("queue"), true);
    const std::size_t descriptors = open_descriptors();
    ContextPtr c{tovraConnect("127.0.0.1", tcp.port())};
    ASSERT_CONNECTED(c);
    ASSERT_EQ(tovraContextConnectUnix(c.get(), local.path().c_str(), nullptr), TOVRA_OK) << c->errmsg;
    EXPECT_EQ(open_descriptors(), descriptors + 1) << "the TCP socket leaked";
    EXPECT_EQ(sockets::peer_family(c->sock), 1);
}

#ifdef _WIN32
// Windows: every Unix-domain connect fails as an I/O error, whatever the
// path, in its mode, with no socket left behind.
TEST_F(ConnectTest, UnixConnectsFailOnWindowsAndLeaveNoSocket) {
    const std::string path = socket_path("windows");
    for (const UnixConstructor &constructor : unix_constructors) {
        SCOPED_TRACE(constructor.name);
        const std::size_t descriptors = open_descriptors();
        ContextPtr c{constructor.connect(path.c_str())};
        ASSERT_NE(c, nullptr);
        EXPECT_CTX_ERROR(c, TOVRA_ERR_IO, windows_unix_refusal(path));
        expect_not_connected(c.get());
        EXPECT_EQ(c->flags & TOVRA_BLOCK, constructor.blocking ? TOVRA_BLOCK : 0);
        c.reset();
        EXPECT_EQ(open_descriptors(), descriptors);
    }
}
#endif

TEST_F(ConnectTest, UnixFailuresAreNamedAndLeaveNoSocket) {
    SKIP_UNIX_DOMAIN();
    BoundUnixSocket not_listening(socket_path("refusing"));
    const std::string at_limit = "/tmp/" + std::string(102, 'p');  // 107 bytes: fits, and is missing
    const std::string too_long = at_limit + "q";
    const struct {
        const char *name;
        const char *path;
        int code;
        std::string message;
    } cases[] = {
        {"refused", not_listening.path().c_str(), TOVRA_ERR_IO, "Connection refused"},
        {"missing", "/tmp/talmoro-no-such-dir/server.sock", TOVRA_ERR_IO, std::strerror(ENOENT)},
        {"longest that fits", at_limit.c_str(), TOVRA_ERR_IO, std::strerror(ENOENT)},
        {"too long", too_long.c_str(), TOVRA_ERR_OTHER, "Unix socket path too long: 108 bytes (at most 107)"},
        {"empty", "", TOVRA_ERR_OTHER, "Invalid Unix socket path: empty"},
        {"null", nullptr, TOVRA_ERR_OTHER, "Invalid Unix socket path: empty"},
    };
    for (const UnixConstructor &constructor : unix_constructors) {
        for (const auto &row : cases) {
            SCOPED_TRACE(std::string(constructor.name) + " " + row.name);
            const std::size_t descriptors = open_descriptors();
            ContextPtr c{constructor.connect(row.path)};
            ASSERT_NE(c, nullptr);
            EXPECT_CTX_ERROR(c, row.code, row.message);
            expect_not_connected(c.get());
            EXPECT_EQ(c->flags & TOVRA_BLOCK, constructor.blocking ? TOVRA_BLOCK : 0);
            c.reset();
            EXPECT_EQ(open_descriptors(), descriptors);
        }
    }
}

// ---- Resolution: every address of a name, in order

// A listener on ::1, or nothing when the machine has no IPv6 loopback.
class Ipv6Port {
public:
    Ipv6Port() : socket_(sockets::listen_loopback6(reason_)) {
        if (socket_.valid()) port_ = sockets::local_port(socket_.get());
    }

    // A port other than 0 means that all four calls worked, since port_ is set after the last of
    // them.
    bool ok() const { return port_ != 0; }
    const std::string &reason() const { return reason_; }
    int port() const { return port_; }

private:
    std::string reason_;
    sockets::SocketHandle socket_;
    int port_ = 0;
};

TEST_F(ConnectTest, Ipv6LiteralConnectsInEveryMode) {
    for (const Constructor &constructor : tcp_constructors) {
        SCOPED_TRACE(constructor.name);
        Ipv6Port server;
        if (!server.ok()) GTEST_SKIP() << "no ::1 on this machine: " << server.reason();
        ContextPtr c{constructor.connect("::1", server.port())};
        ASSERT_NE(c, nullptr);
        expect_connected(c.get(), constructor.blocking);
        EXPECT_EQ(sockets::peer_family(c->sock), 6);
    }
}

// The lookup gives stand-in addresses for any name, so that a name with
// several addresses is at hand on every machine. 127.0.0.2 is loopback too,
// but a listener bound to 127.0.0.1 refuses connects to it.
TEST_F(ConnectTest, EveryAddressIsTriedAndTheLastFailureReported) {
    const struct {
        const char *name;
        std::vector<const char *> addresses;
        bool server_listens;
        // In the row "first unreachable, second connects" both addresses are the server's. Call 0
        // is made to fail and call 1 goes through, so success proves that the second address was
        // tried.
        int failing_connect;   // the connect call (from 0) made to fail unreachable, or -1
        std::string expected;  // "" when connected
    } cases[] = {
        {"first refuses, second connects", {"127.0.0.2", "127.0.0.1"}, true, -1, ""},
        {"first unreachable, second connects", {"127.0.0.1", "127.0.0.1"}, true, 0, ""},
        {"both refuse", {"127.0.0.1", "127.0.0.2"}, false, -1, "Connection refused"},
        {"refused, then unreachable", {"127.0.0.2", "127.0.0.1"}, false, 1, system_text(ws::WSAENETUNREACH)},
        {"unreachable, then refused", {"127.0.0.1", "127.0.0.2"}, false, 0, "Connection refused"},
    };
    for (const auto &row : cases) {
        for (const Constructor &constructor : tcp_constructors) {
            SCOPED_TRACE(std::string(row.name) + " " + constructor.name);
            LocalPort server = row.server_listens ? LocalPort::listening() : LocalPort::refusing();
            const std::size_t descriptors = open_descriptors();
            faults::resolve_as(row.addresses.data(), static_cast<int>(row.addresses.size()));
            // The third argument is how many connects are let through first: 1 spares the first
            // address and fails the second.
            if (row.failing_connect >= 0) faults::fail(Op::connect, ws::WSAENETUNREACH, row.failing_connect);
            ContextPtr c{constructor.connect("several.example", server.port())};
            faults::clear();
            ASSERT_NE(c, nullptr);
            if (row.expected.empty()) {
                expect_connected(c.get(), constructor.blocking);
                EXPECT_TRUE(server.accepted_one());
                // accepted_one has closed the server's end by now, so the context's socket is the
                // one descriptor above the baseline.
                EXPECT_EQ(open_descriptors(), descriptors + 1) << "a failed address's socket is still open";
            } else {
                // The last address decides the message. "refused, then unreachable" must give the
                // unreachable text, and the same failures the other way round must give the
                // refusal.
                EXPECT_CTX_ERROR(c, TOVRA_ERR_IO, row.expected);
                expect_not_connected(c.get());
                EXPECT_EQ(open_descriptors(), descriptors);
            }
        }
    }
}

// An error the context held before an attempt is neither lost nor taken
// for the attempt's own.
TEST_F(ConnectTest, ConnectingOverSeveralAddressesKeepsAnEarlierError) {
    LocalPort server = LocalPort::listening();
    ContextPtr c{talmoro::detail::tovraContextInit()};
    ASSERT_NE(c, nullptr);
    c->flags |= TOVRA_BLOCK;
    __tovraSetError(c.get(), TOVRA_ERR_EOF, "an earlier end");
    const char *const addresses[] = {"127.0.0.2", "127.0.0.1"};
    faults::resolve_as(addresses, 2);
    EXPECT_EQ(tovraContextConnectTcp(c.get(), "several.example", server.port(), nullptr), TOVRA_OK);
    faults::clear();
    EXPECT_CTX_ERROR(c, TOVRA_ERR_EOF, "an earlier end");
    EXPECT_NE(c->flags & TOVRA_CONNECTED, 0);
}

using talmoro::testing::HangingPort;

// One time-out bounds the whole attempt: the addresses of a name share it,
// and {0, 0} gives up at once.
TEST_F(ConnectTest, ConnectTimeoutBoundsAConnectThatHangs) {
    HangingPort server;
    if (!server.hangs()) GTEST_SKIP() << "this kernel accepted every connection to a full accept queue";
    using std::chrono::milliseconds;
    const struct {
        const char *name;
        std::vector<const char *> addresses;  // stand-ins for the name's own; empty: none
        timeval timeout;
        // The time-out is 300 ms. The lower bound is 250 so that a coarse timer which wakes a
        // little early does not fail the test, and the upper one leaves room for a slow machine.
        milliseconds at_least;
        milliseconds below;
    } cases[] = {
        {"one address", {}, {0, 300000}, milliseconds(250), milliseconds(1000)},
        // Had each of the two waited the whole time, they would take 600 ms.
        {"two addresses share the time",
         {"127.0.0.1", "127.0.0.1"},
         {0, 300000},
         milliseconds(250),
         milliseconds(590)},
        {"zero gives up at once", {}, {0, 0}, milliseconds(0), milliseconds(200)},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.name);
        const std::size_t descriptors = open_descriptors();
        if (!row.addresses.empty())
            faults::resolve_as(row.addresses.data(), static_cast<int>(row.addresses.size()));
        // The steady clock is not moved by changes to the system time, which could otherwise
        // stretch or shrink the measured span.
        const auto start = std::chrono::steady_clock::now();
        ContextPtr c{tovraConnectWithTimeout("127.0.0.1", server.port(), row.timeout)};
        // Taken right after the call, so the time of the checks is not counted.
        const auto elapsed = std::chrono::steady_clock::now() - start;
        faults::clear();
        ASSERT_NE(c, nullptr);
        EXPECT_CTX_ERROR(c, TOVRA_ERR_IO, system_text(ws::WSAETIMEDOUT));
        expect_not_connected(c.get());
        EXPECT_GE(elapsed, row.at_least);
        EXPECT_LT(elapsed, row.below);
        c.reset();
        EXPECT_EQ(open_descriptors(), descriptors);
    }
}

// Failures that real sockets don't produce on demand, one per row: each is
// recorded with its message and closes the socket of the attempt.
enum class Via { blocking, with_timeout, non_blocking };

struct FaultCase {
    // Also becomes part of the test's name, where gtest allows just letters, digits and
    // underscores, and it must differ from row to row.
    const char *name;
    faults::Operation operation;
    int code;
    // How many calls of the operation succeed before the failure. A bounded connect sets the
    // socket's mode twice: skip 0 fails the first change and skip 1 the second.
    int skip;
    Via via;
    // A function of the code and not a fixed text, since messages differ in form: some hold the
    // bare number, others the system's text, with or without the name of the call in front.
    std::string (*expected)(int code);
};

// gtest finds this by the argument's type and prints the row's name in a failure, where it would
// otherwise print the struct's raw bytes.
void PrintTo(const FaultCase &fault, std::ostream *out) { *out << fault.name; }

// The line break at the end is part of the recorded message, as it is in mode_message.
std::string socket_message(int code) { return "socket error: " + std::to_string(code) + "\n"; }
std::string nodelay_message(int code) { return "setsockopt(TCP_NODELAY): " + std::to_string(code); }
// Takes a code it doesn't use, to fit FaultCase::expected. A refusal has a fixed text whatever the
// system calls it.
std::string refused_message(int) { return "Connection refused"; }
std::string select_message(int code) { return "select(2): " + system_text(code); }
std::string so_error_message(int code) { return "getsockopt(SO_ERROR): " + system_text(code); }
std::string mode_message(int code) { return "ioctlsocket(FIONBIO): " + std::to_string(code) + "\n"; }

// The way of connecting in each row must be one that makes the failing call: select and the
// SO_ERROR query are exercised through the connect with a time-out. getsockopt_error makes that
// query itself fail, while pending_error lets it succeed and report a failed connect, so the two
// give different messages.
const FaultCase fault_cases[] = {
    {"socket", Op::socket, ws::WSAEMFILE, 0, Via::blocking, socket_message},
    {"reuseaddr", Op::setsockopt_reuseaddr, ws::WSAENOBUFS, 0, Via::blocking, system_text},
    {"nodelay", Op::setsockopt_nodelay, ws::WSAENOPROTOOPT, 0, Via::blocking, nodelay_message},
    {"connect_failure", Op::connect, ws::WSAENETUNREACH, 0, Via::blocking, system_text},
    {"connect_refused", Op::connect, ws::WSAECONNREFUSED, 0, Via::non_blocking, refused_message},
    {"mode_after_connect", Op::ioctlsocket, ws::WSAEOPNOTSUPP, 0, Via::blocking, mode_message},
    {"mode_non_blocking", Op::ioctlsocket, ws::WSAEOPNOTSUPP, 0, Via::non_blocking, mode_message},
    {"mode_before_bounded_connect", Op::ioctlsocket, ws::WSAENOTSOCK, 0, Via::with_timeout, mode_message},
    {"mode_after_bounded_connect", Op::ioctlsocket, ws::WSAENOTSOCK, 1, Via::with_timeout, mode_message},
    {"select", Op::select, ws::WSAEINTR, 0, Via::with_timeout, select_message},
    {"so_error_query", Op::getsockopt_error, ws::WSAENOTSOCK, 0, Via::with_timeout, so_error_message},
    {"pending_error", Op::pending_error, ws::WSAECONNRESET, 0, Via::with_timeout, system_text},
    {"pending_refusal", Op::pending_error, ws::WSAECONNREFUSED, 0, Via::with_timeout, refused_message},
};

class ConnectFaultTest : public ::testing::TestWithParam<FaultCase> {
protected:
    void TearDown() override { faults::clear(); }
};

TEST_P(ConnectFaultTest, RecordsItsMessageAndClosesTheSocket) {
    const FaultCase &fault = GetParam();
    LocalPort server = LocalPort::listening();
    // Taken after the listener is open and before the fault is armed, so the server's own socket
    // is counted and not disturbed.
    const std::size_t descriptors = open_descriptors();
    faults::fail(fault.operation, fault.code, fault.skip);
    tovraContext *raw = nullptr;
    switch (fault.via) {
        case Via::blocking: raw = tovraConnect("127.0.0.1", server.port()); break;
        case Via::with_timeout:
            raw = tovraConnectWithTimeout("127.0.0.1", server.port(), timeval{1, 0});
            break;
        case Via::non_blocking: raw = tovraConnectNonBlock("127.0.0.1", server.port()); break;
    }
    ContextPtr c{raw};
    faults::clear();
    ASSERT_NE(c, nullptr);
    EXPECT_CTX_ERROR(c, TOVRA_ERR_IO, fault.expected(fault.code));
    expect_not_connected(c.get());
    // The context is still alive at this point, so the failed connect itself must have closed the
    // socket; a close left to tovraFree would be too late.
    EXPECT_EQ(open_descriptors(), descriptors) << "the attempt's socket is still open";
}

INSTANTIATE_TEST_SUITE_P(Faults, ConnectFaultTest, ::testing::ValuesIn(fault_cases),
                         [](const ::testing::TestParamInfo<FaultCase> &row) { return row.param.name; });

// The time-out options: a failure is recorded and the socket stays the
// context's; SO_SNDTIMEO is not attempted after SO_RCVTIMEO failed.
TEST_F(ConnectTest, TimeoutOptionFailuresKeepTheSocket) {
    const struct {
        faults::Operation operation;
        const char *prefix;
        long receive_seconds;  // what the options hold afterwards
        long send_seconds;
    } cases[] = {
        {Op::setsockopt_rcvtimeo, "setsockopt(SO_RCVTIMEO)", 1, 1},
        {Op::setsockopt_sndtimeo, "setsockopt(SO_SNDTIMEO)", 3, 1},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.prefix);
        LocalPort server = LocalPort::listening();
        ContextPtr c{tovraConnect("127.0.0.1", server.port())};
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(c->err, 0) << c->errmsg;
        ASSERT_EQ(tovraSetTimeout(c.get(), timeval{1, 0}), TOVRA_OK);
        const int sock = c->sock;
        faults::fail(row.operation, ws::WSAEINVAL);
        EXPECT_EQ(tovraSetTimeout(c.get(), timeval{3, 0}), TOVRA_ERR);
        faults::clear();
        EXPECT_CTX_ERROR(c, TOVRA_ERR_IO, std::string(row.prefix) + ": " + system_text(ws::WSAEINVAL));
        EXPECT_EQ(c->sock, sock);
        EXPECT_TRUE(is_open(sock));
        EXPECT_EQ(c->flags & TOVRA_CONNECTED, TOVRA_CONNECTED);
        EXPECT_EQ(timeout_milliseconds_of(sock, sys::receive_timeout), row.receive_seconds * 1000);
        EXPECT_EQ(timeout_milliseconds_of(sock, sys::send_timeout), row.send_seconds * 1000);
    }
}

TEST_F(ConnectTest, CheckSocketErrorLeavesAHealthySocketAlone) {
    LocalPort server = LocalPort::listening();
    ContextPtr c{tovraConnect("127.0.0.1", server.port())};
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->err, 0) << c->errmsg;
    // Asking must not close the socket or record anything when no error is pending.
    EXPECT_EQ(tovraCheckSocketError(c.get(), c->sock), TOVRA_OK);
    EXPECT_CTX_ERROR(c, 0, "");
    EXPECT_TRUE(is_open(c->sock));
}

// Closing the context's own socket clears sock, so that tovraFree doesn't
// close whatever takes the handle's number next.
TEST_F(ConnectTest, CheckSocketErrorOnTheContextsSocketForgetsIt) {
    LocalPort server = LocalPort::listening();
    ContextPtr c{tovraConnect("127.0.0.1", server.port())};
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->err, 0) << c->errmsg;
    const int sock = c->sock;
    faults::fail(Op::pending_error, ws::WSAECONNRESET);
    EXPECT_EQ(tovraCheckSocketError(c.get(), sock), TOVRA_ERR);
    faults::clear();
    EXPECT_CTX_ERROR(c, TOVRA_ERR_IO, system_text(ws::WSAECONNRESET));
    EXPECT_EQ(c->sock, 0);
    EXPECT_FALSE(is_open(sock));

#ifndef _WIN32
    // Windows can't put a new handle at a chosen value.
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    ASSERT_EQ(dup2(pipe_ends[1], sock), sock);
    c.reset();
    EXPECT_TRUE(is_open(sock)) << "tovraFree closed a handle it no longer owned";
    close(sock);
    close(pipe_ends[0]);
    close(pipe_ends[1]);
#endif
}

// A context whose connect failed holds sock 0, which is standard input's
// number: nothing may reach that descriptor, even when it is a socket.
TEST_F(ConnectTest, NoSocketOperationReachesStandardInput) {
#ifdef _WIN32
    GTEST_SKIP() << "POSIX only: descriptor 0 is standard input there, and no Windows socket handle is 0";
#else
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    const int saved_stdin = dup(0);
    ASSERT_EQ(dup2(pair[0], 0), 0);
    LocalPort closed = LocalPort::refusing();
    ContextPtr c{tovraConnect("127.0.0.1", closed.port())};
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->sock, 0);

    EXPECT_EQ(tovraSetTimeout(c.get(), timeval{4, 0}), TOVRA_ERR);
    EXPECT_CTX_ERROR(c, TOVRA_ERR_IO, "setsockopt(SO_RCVTIMEO): " + system_text(ws::WSAENOTSOCK));
    EXPECT_EQ(tovraCheckSocketError(c.get(), c->sock), TOVRA_ERR);
    EXPECT_CTX_ERROR(c, TOVRA_ERR_IO, "getsockopt(SO_ERROR): " + system_text(ws::WSAENOTSOCK));
    c.reset();

    EXPECT_TRUE(is_open(0));
    timeval receive{};
    socklen_t length = sizeof receive;
    EXPECT_EQ(getsockopt(0, SOL_SOCKET, SO_RCVTIMEO, &receive, &length), 0);
    EXPECT_EQ(receive.tv_sec, 0);
    if (saved_stdin >= 0) {
        dup2(saved_stdin, 0);
        close(saved_stdin);
    } else {
        close(0);
    }
    close(pair[0]);
    close(pair[1]);
#endif
}

// ---- Keepalive

struct KeepaliveOptions {
    // on is 0 or 1, idle and interval are in seconds, and count is the number of unanswered probes
    // after which the system gives the peer up.
    int on, idle, interval, count;
    bool operator==(const KeepaliveOptions &) const = default;
};

void PrintTo(const KeepaliveOptions &o, std::ostream *out) {
    *out << "{on " << o.on << ", idle " << o.idle << ", interval " << o.interval << ", count " << o.count
         << "}";
}

KeepaliveOptions keepalive_of(int fd) {
    // Wine sets the times through SIO_KEEPALIVE_VALS but can't read them back.
    if (sockets::running_under_wine())
        return {int_option(fd, sys::socket_level, sys::keepalive) != 0 ? 1 : 0, 0, 0, 0};
    return {int_option(fd, sys::socket_level, sys::keepalive) != 0 ? 1 : 0,
            int_option(fd, sys::tcp_level, sys::keep_idle),
            int_option(fd, sys::tcp_level, sys::keep_interval),
            int_option(fd, sys::tcp_level, sys::keep_count)};
}

TEST_F(ConnectTest, KeepaliveSetsIdleIntervalAndCount) {
    const struct {
        int seconds;
        KeepaliveOptions expected;
    } cases[] = {
        {1, {1, 1, 1, 3}}, {2, {1, 2, 1, 3}}, {3, {1, 3, 1, 3}}, {30, {1, 30, 10, 3}}, {100, {1, 100, 33, 3}},
    };
    LocalPort server = LocalPort::listening();
    for (const auto &row : cases) {
        SCOPED_TRACE(row.seconds);
        ContextPtr c{tovraConnect("127.0.0.1", server.port())};
        ASSERT_CONNECTED(c);
        EXPECT_EQ(int_option(c->sock, sys::socket_level, sys::keepalive), 0) << "on before it was asked for";
        EXPECT_EQ(tovraEnableKeepAlive(c.get(), row.seconds), TOVRA_OK) << c->errmsg;
        EXPECT_CTX_ERROR(c, 0, "");
        EXPECT_EQ(keepalive_of(c->sock),
                  (sockets::running_under_wine() ? KeepaliveOptions{1, 0, 0, 0} : row.expected));
    }
}

TEST_F(ConnectTest, KeepaliveRefusalsAreRecorded) {
    LocalPort server = LocalPort::listening();
    LocalPort closed = LocalPort::refusing();
    const std::string not_a_socket = system_text(ws::WSAENOTSOCK);
    const struct {
        const char *name;
        int seconds;
        bool connected;
        // Counts the option calls in the order they are made, with SO_KEEPALIVE as 0, the idle
        // time as 1 and the count as 3. A change to that order changes which message each row must
        // expect.
        int failing_option;  // the keepalive option call (from 0) made to fail, or -1
        int code;
        std::string message;
    } cases[] = {
        {"zero seconds", 0, true, -1, TOVRA_ERR_OTHER,
         "Invalid keepalive interval: 0 (must be at least 1 second)"},
        {"negative seconds", -7, true, -1, TOVRA_ERR_OTHER,
         "Invalid keepalive interval: -7 (must be at least 1 second)"},
        {"no socket", 10, false, -1, TOVRA_ERR_IO, "setsockopt(SO_KEEPALIVE): " + not_a_socket},
        {"keepalive refused", 10, true, 0, TOVRA_ERR_IO,
         "setsockopt(SO_KEEPALIVE): " + system_text(ws::WSAEINVAL)},
        {"idle time refused", 10, true, 1, TOVRA_ERR_IO,
         "setsockopt(TCP_KEEPIDLE): " + system_text(ws::WSAEINVAL)},
        {"count refused", 10, true, 3, TOVRA_ERR_IO,
         "setsockopt(TCP_KEEPCNT): " + system_text(ws::WSAEINVAL)},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.name);
        ContextPtr c{tovraConnect("127.0.0.1", row.connected ? server.port() : closed.port())};
        ASSERT_NE(c, nullptr);
        // The "no socket" row starts with the refused connect's error already recorded, and the
        // keepalive call must put its own message in its place.
        ASSERT_EQ(c->err != 0, !row.connected) << c->errmsg;
        if (row.failing_option >= 0)
            faults::fail(Op::setsockopt_keepalive, ws::WSAEINVAL, row.failing_option);
        EXPECT_EQ(tovraEnableKeepAlive(c.get(), row.seconds), TOVRA_ERR);
        faults::clear();
        EXPECT_CTX_ERROR(c, row.code, row.message);
    }
    EXPECT_EQ(tovraEnableKeepAlive(nullptr, 10), TOVRA_ERR);
}

// A local peer's end is seen at once: nothing to do, and nothing fails.
TEST_F(ConnectTest, KeepaliveOnAUnixSocketIsANoOp) {
    SKIP_UNIX_DOMAIN();
    BoundUnixSocket local(socket_path("keepalive"), true);
    ContextPtr c{tovraConnectUnix(local.path().c_str())};
    ASSERT_CONNECTED(c);
    EXPECT_EQ(tovraEnableKeepAlive(c.get(), 10), TOVRA_OK);
    EXPECT_CTX_ERROR(c, 0, "");
    EXPECT_EQ(int_option(c->sock, sys::socket_level, sys::keepalive), 0);
}

// ---- Reconnecting

// Settings the old socket had, read back from the new one.
struct SocketSettings {
    bool blocking;
    long receive_milliseconds;
    long send_milliseconds;
    // The idle time stands for keepalive as a whole here; its interval and count are checked in
    // the tests above.
    int keepalive_idle;  // 0 when keepalive is off
    bool operator==(const SocketSettings &) const = default;
};

void PrintTo(const SocketSettings &o, std::ostream *out) {
    *out << "{blocking " << o.blocking << ", receive " << o.receive_milliseconds << " ms, send "
         << o.send_milliseconds << " ms, keepalive idle " << o.keepalive_idle << "}";
}

SocketSettings settings_of_socket(int fd, bool tcp) {
    const bool keepalive = tcp && int_option(fd, sys::socket_level, sys::keepalive) != 0;
    const std::optional<bool> non_blocking = is_non_blocking(fd);
    EXPECT_TRUE(non_blocking.has_value()) << "the mode can't be told";
    // Wine can't read the idle time back: "on" stands for it there.
    const int idle = !keepalive                      ? 0
                     : sockets::running_under_wine() ? 1
                                                     : int_option(fd, sys::tcp_level, sys::keep_idle);
    return {!non_blocking.value_or(false), timeout_milliseconds_of(fd, sys::receive_timeout),
            timeout_milliseconds_of(fd, sys::send_timeout), idle};
}

// The server goes away and comes back at the same place; the context
// reconnects there with everything it was set up with.
TEST_F(ConnectTest, ReconnectReachesARestartedServerWithItsSettings) {
#ifdef _WIN32
    const std::string path;  // the server has no Unix-domain socket there
#else
    const std::string path = socket_path("reconnect");
#endif
    const struct {
        const char *name;
        bool tcp;
        bool blocking;
    } cases[] = {
        {"TCP, blocking", true, true},
        {"TCP, non-blocking", true, false},
        {"Unix, blocking", false, true},
        {"Unix, non-blocking", false, false},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.name);
#ifdef _WIN32
        if (!row.tcp) continue;  // Unix-domain sockets: POSIX only
#endif
        auto server = std::make_unique<MemoryServer>(0, path);
        ASSERT_TRUE(server->ok()) << server->error();
        const std::uint16_t port = server->port();
        ContextPtr c{row.tcp ? (row.blocking ? tovraConnectWithTimeout("127.0.0.1", port, timeval{2, 0})
                                             : tovraConnectNonBlock("127.0.0.1", port))
                             : (row.blocking ? tovraConnectUnixWithTimeout(path.c_str(), timeval{2, 0})
                                             : tovraConnectUnixNonBlock(path.c_str()))};
        ASSERT_CONNECTED(c);
        ASSERT_EQ(tovraContextSetTimeout(c.get(), timeval{2, 500000}), TOVRA_OK) << c->errmsg;
        ASSERT_EQ(tovraEnableKeepAlive(c.get(), 12), TOVRA_OK) << c->errmsg;
        const SocketSettings before = settings_of_socket(c->sock, row.tcp);
        EXPECT_EQ(before, (SocketSettings{row.blocking, 2500, 2500,
                                          row.tcp ? (sockets::running_under_wine() ? 1 : 12) : 0}));
        EXPECT_EQ(ping(c.get(), row.blocking), "PONG");

        server.reset();
        EXPECT_NE(ping(c.get(), row.blocking), "PONG") << "the server is still there";
        server = std::make_unique<MemoryServer>(port, path);
        if (!server->ok()) GTEST_SKIP() << "the port could not be taken again: " << server->error();

        EXPECT_EQ(tovraReconnect(c.get()), TOVRA_OK) << c->errmsg;
        expect_connected(c.get(), row.blocking);
        EXPECT_EQ(settings_of_socket(c->sock, row.tcp), before);
        EXPECT_EQ(ping(c.get(), row.blocking), "PONG");
    }
}

// Nothing of the old connection is resent or taken for a reply of the new:
// queued requests and half a reply are dropped, the reader's settings kept.
TEST_F(ConnectTest, ReconnectDropsQueuedRequestsAndUnreadBytes) {
    MemoryServer server;
    ASSERT_TRUE(server.ok()) << server.error();
    ContextPtr c{tovraConnect("127.0.0.1", server.port())};
    ASSERT_CONNECTED(c);
    // An arbitrary value that serves as a mark: finding it after the reconnect shows that the
    // reader's setting was carried over.
    c->reader->maxspare = 1234;
    // Only queued. Nothing has been sent, so the server doesn't know the key yet.
    ASSERT_EQ(tovraAppendCommand(c.get(), "INCR dropped"), TOVRA_OK);
    // Seven bytes that announce a string of 5 and bring 3 of it. If they stayed in the reader, the
    // first two bytes of the next reply would be taken for the end of this string.
    ASSERT_EQ(tovraReaderFeed(c->reader, "$5\r\nhel", 7), TOVRA_OK);

    ASSERT_EQ(tovraReconnect(c.get()), TOVRA_OK) << c->errmsg;
    EXPECT_EQ(moxlength(c->outbuf), 0U);
    EXPECT_EQ(c->reader->maxspare, 1234U);
    ReplyPtr got = owned(tovraCommand(c.get(), "GET dropped"));
    ASSERT_NE(got, nullptr) << c->errmsg;
    // A nil answers two questions at once: the key was never made, and the reply was read from its
    // beginning.
    EXPECT_EQ(got->type, TOVRA_REPLY_NIL) << "the queued INCR was sent";
}

// A failed reconnect is an ordinary failed connect; the next one, once the
// server is back, starts from a clear error.
TEST_F(ConnectTest, ReconnectFailsLikeAConnectAndCanBeRetried) {
    auto server = std::make_unique<MemoryServer>();
    ASSERT_TRUE(server->ok()) << server->error();
    const std::uint16_t port = server->port();
    ContextPtr c{tovraConnect("127.0.0.1", port)};
    ASSERT_CONNECTED(c);
    server.reset();

    const std::size_t descriptors = open_descriptors();
    EXPECT_EQ(tovraReconnect(c.get()), TOVRA_ERR);
    EXPECT_CTX_ERROR(c, TOVRA_ERR_IO, "Connection refused");
    expect_not_connected(c.get());
    // The baseline was taken while the context still held its dead socket, so closing that one and
    // the failed new one leaves one fewer.
    EXPECT_EQ(open_descriptors(), descriptors - 1) << "the old socket is still open";

    server = std::make_unique<MemoryServer>(port);
    if (!server->ok()) GTEST_SKIP() << "the port could not be taken again: " << server->error();
    EXPECT_EQ(tovraReconnect(c.get()), TOVRA_OK) << c->errmsg;
    // The refusal recorded by the failed attempt must not outlast the one that works.
    EXPECT_CTX_ERROR(c, 0, "");
    EXPECT_EQ(ping(c.get(), true), "PONG");
}

TEST_F(ConnectTest, ReconnectNeedsAnEarlierConnect) {
    ContextPtr c{talmoro::detail::tovraContextInit()};
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(tovraReconnect(c.get()), TOVRA_ERR);
    EXPECT_CTX_ERROR(c, TOVRA_ERR_OTHER, "Nothing to reconnect to: the context never connected");
    EXPECT_EQ(tovraReconnect(nullptr), TOVRA_ERR);

    // An endpoint is kept even when its first connect failed.
    LocalPort closed = LocalPort::refusing();
    ContextPtr refused{tovraConnect("127.0.0.1", closed.port())};
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(tovraReconnect(refused.get()), TOVRA_ERR);
    // A refusal and not "Nothing to reconnect to": the address was remembered and tried again.
    EXPECT_CTX_ERROR(refused, TOVRA_ERR_IO, "Connection refused");
}

// Every allocation of a reconnect failing in turn: the old connection stays
// as it was (the fresh buffers come first), and nothing leaks.
TEST_F(ConnectTest, ReconnectOutOfMemoryKeepsTheOldConnection) {
    LocalPort server = LocalPort::listening();
    talmoro::testing::AllocationTracker tracker;
    // Each round makes a fresh connection and fails the k-th allocation of its reconnect. Once k
    // is past the last allocation nothing is injected, the reconnect must work, and the test ends
    // there. The bound of 100 stops a loop that would otherwise not end.
    for (long k = 1; k < 100; ++k) {
        SCOPED_TRACE(::testing::Message() << "allocation " << k << " fails");
        const std::size_t live = tracker.live();
        ContextPtr c{tovraConnect("127.0.0.1", server.port())};
        ASSERT_CONNECTED(c);
        const int old_socket = c->sock;
        // Armed after the first connect, so the failure falls in the reconnect and not in the
        // setup.
        tracker.fail_at(k);
        const int result = tovraReconnect(c.get());
        const bool injected = tracker.failure_injected();
        // Disarmed before the checks, which may allocate memory of their own.
        tracker.fail_at(0);
        if (injected) {
            EXPECT_EQ(result, TOVRA_ERR);
            EXPECT_CTX_ERROR(c, TOVRA_ERR_OOM, "Out of memory");
            // A failure may come after the old socket was closed, and sock is then 0. When there
            // is a socket, it must be the old one and still open.
            if (c->sock != 0) {
                EXPECT_EQ(c->sock, old_socket) << "the old socket was replaced";
                EXPECT_TRUE(is_open(old_socket));
            }
        } else {
            EXPECT_EQ(result, TOVRA_OK) << c->errmsg;
            expect_connected(c.get(), true);
        }
        c.reset();
        EXPECT_EQ(tracker.live(), live) << "blocks leaked";
        if (!injected) return;
    }
    ADD_FAILURE() << "a reconnect still allocated after 100 runs";
}

// Without memory for the context there is none; without memory for what
// connecting needs (the endpoint kept for a reconnect, the address list)
// the context comes back with the error.
TEST_F(ConnectTest, OutOfMemoryGivesNullOrTheErrorAndOpensNothing) {
    LocalPort server = LocalPort::listening();
    const std::size_t descriptors = open_descriptors();
    talmoro::testing::for_each_allocation_failure([&](talmoro::testing::AllocationTracker &tracker) {
        tovraContext *c = tovraConnect("127.0.0.1", server.port());
        // Asked first, because the two outcomes have different rules: after an injected failure a
        // null context is allowed, and without one it is an error.
        if (tracker.failure_injected()) {
            if (c != nullptr) {
                EXPECT_CTX_ERROR(c, TOVRA_ERR_OOM, "Out of memory");
                expect_not_connected(c);
                // Freed by hand, before the descriptors are counted at the end of the run.
                tovraFree(c);
            }
        } else {
            ASSERT_NE(c, nullptr);
            EXPECT_EQ(c->err, 0) << c->errmsg;
            tovraFree(c);
        }
        EXPECT_EQ(open_descriptors(), descriptors);
    });
}

}  // namespace
