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

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <talmoro/talmoro.h>

#include "alloc_failure.h"
#include "context.h"
#include "test_helpers.h"

namespace {

using talmoro::testing::ContextPtr;
using talmoro::testing::open_descriptors;

namespace ws = talmoro::winsock;
namespace faults = talmoro::winsock::faults;

bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }
bool is_non_blocking(int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

int int_option(int fd, int level, int option) {
    int value = -1;
    socklen_t length = sizeof value;
    EXPECT_EQ(getsockopt(fd, level, option, &value, &length), 0) << std::strerror(errno);
    return value;
}

// The system text the library should show for a code: the platform's,
// without its CR LF, or the C library's when the platform has none.
std::string system_text(int code) {
    char text[256];
    const std::uint32_t length = talmoro::win32::FormatMessageA(
        talmoro::win32::FORMAT_MESSAGE_FROM_SYSTEM | talmoro::win32::FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<std::uint32_t>(code), 0, text, sizeof text, nullptr);
    if (length == 0) return std::strerror(code);
    EXPECT_GE(length, 2U);
    return std::string(text, length - 2);
}

// A TCP socket bound to 127.0.0.1 on a port of the kernel's choice; with a
// backlog it listens, without one every connect to it is refused.
class LocalPort {
public:
    explicit LocalPort(int backlog) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_GE(fd_, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        socklen_t length = sizeof address;
        EXPECT_EQ(getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length), 0);
        port_ = ntohs(address.sin_port);
        if (backlog >= 0) {
            EXPECT_EQ(listen(fd_, backlog), 0);
        }
    }
    ~LocalPort() { close(fd_); }
    LocalPort(const LocalPort &) = delete;
    LocalPort &operator=(const LocalPort &) = delete;

    static LocalPort listening() { return LocalPort(16); }
    static LocalPort refusing() { return LocalPort(-1); }

    int port() const { return port_; }
    int fd() const { return fd_; }

    // Whether a connection arrived (accepted and closed), waiting at most a second.
    bool accepted_one() const {
        pollfd ready{fd_, POLLIN, 0};
        if (poll(&ready, 1, 1000) != 1) return false;
        const int peer = accept(fd_, nullptr, nullptr);
        if (peer < 0) return false;
        close(peer);
        return true;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// The three TCP constructors, each as a caller would use it.
struct Constructor {
    const char *name;
    tovraContext *(*connect)(const char *host, int port);
    bool blocking;
};

const Constructor tcp_constructors[] = {
    {"tovraConnect", [](const char *host, int port) { return tovraConnect(host, port); }, true},
    {"tovraConnectWithTimeout",
     [](const char *host, int port) {
         return tovraConnectWithTimeout(host, port, timeval{1, 500000});
     },
     true},
    {"tovraConnectNonBlock", [](const char *host, int port) { return tovraConnectNonBlock(host, port); },
     false},
};

void expect_connected(const tovraContext *c, bool blocking) {
    EXPECT_CTX_ERROR(c, 0, "");
    EXPECT_EQ(c->flags, TOVRA_CONNECTED | (blocking ? TOVRA_BLOCK : 0));
    ASSERT_GT(c->sock, 0);
    EXPECT_EQ(is_non_blocking(c->sock), !blocking);
}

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
        const std::size_t descriptors = open_descriptors();
        ContextPtr c{constructor.connect("127.0.0.1", closed.port())};
        ASSERT_NE(c, nullptr);
        EXPECT_CTX_ERROR(c, TOVRA_ERR_IO, "Connection refused");
        expect_not_connected(c.get());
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
    tovraContext *(*connect)(const char *host, int port, timeval timeout);
};

tovraContext *connect_in_context(const char *host, int port, const timeval *timeout) {
    tovraContext *c = talmoro::detail::tovraContextInit();
    if (c != nullptr) {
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
            EXPECT_CTX_ERROR(c, TOVRA_ERR_OTHER,
                             "Invalid port: " + std::to_string(port) + " (must be 0 to 65535)");
            expect_not_connected(c.get());
            EXPECT_EQ(open_descriptors(), descriptors);
        }
    }
    EXPECT_FALSE(server.accepted_one()) << "a truncated port reached the server";
}

TEST_F(ConnectTest, PortsAtTheEdgesOfTheRangeAreTried) {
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
        LocalPort second = second_works ? LocalPort::listening() : LocalPort::refusing();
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
            EXPECT_FALSE(is_open(old_socket));
        }
    }
}

const timeval negative_timeouts[] = {{-1, 0}, {0, -1}, {-3, -500000}};
constexpr const char *negative_timeout_message = "Invalid timeout: negative field";

std::string describe(const timeval &tv) {
    return std::to_string(tv.tv_sec) + " s " + std::to_string(tv.tv_usec) + " us";
}

// Every connect that takes a time-out refuses a negative field at once, so
// such a connect never reaches the server.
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
        } attempts[] = {
            {"tovraConnectWithTimeout", tovraConnectWithTimeout("127.0.0.1", server.port(), tv)},
            {"tovraContextConnectTcp", connect_in_context("127.0.0.1", server.port(), &tv)},
            {"tovraConnectUnixWithTimeout", tovraConnectUnixWithTimeout("/tmp/none.sock", tv)},
            {"tovraContextConnectUnix", unix_in_context(tv)},
        };
        for (const auto &attempt : attempts) {
            SCOPED_TRACE(attempt.name);
            ContextPtr c{attempt.made};
            ASSERT_NE(c, nullptr);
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
            for (const int option : {SO_RCVTIMEO, SO_SNDTIMEO}) {
                timeval held{};
                socklen_t length = sizeof held;
                ASSERT_EQ(getsockopt(c->sock, SOL_SOCKET, option, &held, &length), 0);
                EXPECT_EQ(held.tv_sec, 7) << "option " << option;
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
    EXPECT_NE(std::string(c->errmsg), "");
    expect_not_connected(c.get());
    c.reset();
    EXPECT_EQ(open_descriptors(), descriptors);
}

TEST_F(ConnectTest, UnresolvableHostIsNamedInTheMessage) {
    const std::string long_host =
        std::string(60, 'a') + "." + std::string(60, 'b') + "." + std::string(60, 'c') + ".invalid";
    const struct {
        const char *host;
        std::string expected;
    } cases[] = {
        {"nonexistent.invalid", "Can't resolve: nonexistent.invalid"},
        {long_host.c_str(), ("Can't resolve: " + long_host).substr(0, 127)},
        {"", "Can't resolve: "},
        {nullptr, "Can't resolve: "},
    };
    for (const auto &row : cases) {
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
    EXPECT_NE(int_option(c->sock, SOL_SOCKET, SO_REUSEADDR), 0);
    EXPECT_NE(int_option(c->sock, IPPROTO_TCP, TCP_NODELAY), 0);
    ::linger close_wait{};
    socklen_t length = sizeof close_wait;
    ASSERT_EQ(getsockopt(c->sock, SOL_SOCKET, SO_LINGER, &close_wait, &length), 0);
    EXPECT_NE(close_wait.l_onoff, 0);
    EXPECT_EQ(close_wait.l_linger, 2);
}

TEST_F(ConnectTest, LingerFailureIsIgnored) {
    LocalPort server = LocalPort::listening();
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
        expect_connected(c.get(), false);
    }
}

TEST_F(ConnectTest, TimeoutMillisecondsReachBothDirections) {
    const struct {
        long seconds;
        long microseconds;
        std::int32_t milliseconds;
    } cases[] = {
        {1, 500000, 1500},
        {0, 999, 0},
        {0, 0, 0},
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
            std::int32_t milliseconds = -1;
            int length = sizeof milliseconds;
            ASSERT_EQ(ws::getsockopt(c->sock, platform_option::socket_level, option,
                                     reinterpret_cast<char *>(&milliseconds), &length),
                      0);
            EXPECT_EQ(milliseconds, row.milliseconds) << "option " << option;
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
    timeval receive{};
    socklen_t length = sizeof receive;
    ASSERT_EQ(getsockopt(c->sock, SOL_SOCKET, SO_RCVTIMEO, &receive, &length), 0);
    EXPECT_EQ(receive.tv_sec, 0) << "the time-out was set anyway";
}

TEST_F(ConnectTest, UnixConstructorsAreRefused) {
    const struct {
        const char *name;
        tovraContext *(*connect)(const char *path);
        int flags;
    } constructors[] = {
        {"tovraConnectUnix", [](const char *path) { return tovraConnectUnix(path); }, TOVRA_BLOCK},
        {"tovraConnectUnixWithTimeout",
         [](const char *path) {
             return tovraConnectUnixWithTimeout(path, timeval{1, 0});
         },
         TOVRA_BLOCK},
        {"tovraConnectUnixNonBlock", [](const char *path) { return tovraConnectUnixNonBlock(path); }, 0},
    };
    const std::string long_path = "/tmp/" + std::string(200, 'p');
    const struct {
        const char *path;
        std::string expected;
    } paths[] = {
        {"/tmp/tovra.sock", "Unix sockets are not suported on Windows platform. (/tmp/tovra.sock)\n"},
        {long_path.c_str(),
         ("Unix sockets are not suported on Windows platform. (" + long_path).substr(0, 127)},
        {nullptr, "Unix sockets are not suported on Windows platform. ()\n"},
    };
    for (const auto &constructor : constructors) {
        for (const auto &row : paths) {
            SCOPED_TRACE(std::string(constructor.name) + " " + row.expected);
            ContextPtr c{constructor.connect(row.path)};
            ASSERT_NE(c, nullptr);
            EXPECT_CTX_ERROR(c, TOVRA_ERR_IO, row.expected);
            EXPECT_EQ(c->flags, constructor.flags);
            EXPECT_EQ(c->sock, 0);
        }
    }
}

// A listener whose accept queue is full drops further connection requests,
// so a connect to it stays under way until something gives up.
TEST_F(ConnectTest, ConnectTimeoutBoundsAConnectThatHangs) {
    LocalPort server(0);
    std::vector<int> fillers;
    bool queue_full = false;
    for (int i = 0; i < 8 && !queue_full; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ASSERT_GE(fd, 0);
        fillers.push_back(fd);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(server.port()));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) continue;
        ASSERT_EQ(errno, EINPROGRESS) << std::strerror(errno);
        pollfd ready{fd, POLLOUT, 0};
        queue_full = poll(&ready, 1, 200) == 0;
    }
    const auto close_fillers = [&] {
        for (const int fd : fillers) close(fd);
    };
    if (!queue_full) {
        close_fillers();
        GTEST_SKIP() << "this kernel accepted every connection to a full accept queue";
    }

    const std::size_t descriptors = open_descriptors();
    const auto start = std::chrono::steady_clock::now();
    ContextPtr c{tovraConnectWithTimeout("127.0.0.1", server.port(), timeval{0, 300000})};
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_NE(c, nullptr);
    EXPECT_CTX_ERROR(c, TOVRA_ERR_IO, system_text(ws::WSAETIMEDOUT));
    expect_not_connected(c.get());
    EXPECT_GE(elapsed, std::chrono::milliseconds(250));
    EXPECT_LT(elapsed, std::chrono::seconds(1));
    c.reset();
    EXPECT_EQ(open_descriptors(), descriptors);
    close_fillers();
}

// Failures that real sockets don't produce on demand, one per row: each is
// recorded with its message and closes the socket of the attempt.
enum class Via { blocking, with_timeout, non_blocking };

struct FaultCase {
    const char *name;
    faults::Operation operation;
    int code;
    int skip;
    Via via;
    std::string (*expected)(int code);
};

void PrintTo(const FaultCase &fault, std::ostream *out) { *out << fault.name; }

std::string socket_message(int code) { return "socket error: " + std::to_string(code) + "\n"; }
std::string nodelay_message(int code) { return "setsockopt(TCP_NODELAY): " + std::to_string(code); }
std::string refused_message(int) { return "Connection refused"; }
std::string select_message(int code) { return "select(2): " + system_text(code); }
std::string so_error_message(int code) { return "getsockopt(SO_ERROR): " + system_text(code); }
std::string mode_message(int code) { return "ioctlsocket(FIONBIO): " + std::to_string(code) + "\n"; }

using Op = faults::Operation;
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
        timeval receive{};
        timeval send{};
        socklen_t length = sizeof receive;
        ASSERT_EQ(getsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &receive, &length), 0);
        ASSERT_EQ(getsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &send, &length), 0);
        EXPECT_EQ(receive.tv_sec, row.receive_seconds);
        EXPECT_EQ(send.tv_sec, row.send_seconds);
    }
}

TEST_F(ConnectTest, CheckSocketErrorLeavesAHealthySocketAlone) {
    LocalPort server = LocalPort::listening();
    ContextPtr c{tovraConnect("127.0.0.1", server.port())};
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->err, 0) << c->errmsg;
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

    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    ASSERT_EQ(dup2(pipe_ends[1], sock), sock);
    c.reset();
    EXPECT_TRUE(is_open(sock)) << "tovraFree closed a handle it no longer owned";
    close(sock);
    close(pipe_ends[0]);
    close(pipe_ends[1]);
}

// A context whose connect failed holds sock 0, which is standard input's
// number: nothing may reach that descriptor, even when it is a socket.
TEST_F(ConnectTest, NoSocketOperationReachesStandardInput) {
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
}

TEST_F(ConnectTest, OutOfMemoryGivesNullAndOpensNothing) {
    LocalPort server = LocalPort::listening();
    const std::size_t descriptors = open_descriptors();
    talmoro::testing::for_each_allocation_failure([&](talmoro::testing::AllocationTracker &tracker) {
        tovraContext *c = tovraConnect("127.0.0.1", server.port());
        if (tracker.failure_injected()) {
            EXPECT_EQ(c, nullptr);
        } else {
            ASSERT_NE(c, nullptr);
            EXPECT_EQ(c->err, 0) << c->errmsg;
            tovraFree(c);
        }
        EXPECT_EQ(open_descriptors(), descriptors);
    });
}

}  // namespace
