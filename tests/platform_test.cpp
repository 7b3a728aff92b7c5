// The platform layer against real loopback sockets: the Windows codes, the
// option translations, the handle sets and the texts the library relies on.
#include "platform/winsock.h"
#include "platform/faults.h"

namespace {

namespace ws = talmoro::winsock;

// The system headers below define several of these names as macros, so the
// Windows values are taken first.
constexpr int win_af_unspec = ws::AF_UNSPEC;
constexpr int win_af_unix = ws::AF_UNIX;
constexpr int win_af_inet = ws::AF_INET;
constexpr int win_af_inet6 = ws::AF_INET6;
constexpr int win_sock_stream = ws::SOCK_STREAM;
constexpr int win_ipproto_tcp = ws::IPPROTO_TCP;
constexpr int win_sol_socket = ws::SOL_SOCKET;
constexpr int win_so_reuseaddr = ws::SO_REUSEADDR;
constexpr int win_so_keepalive = ws::SO_KEEPALIVE;
constexpr int win_so_linger = ws::SO_LINGER;
constexpr int win_so_rcvtimeo = ws::SO_RCVTIMEO;
constexpr int win_so_sndtimeo = ws::SO_SNDTIMEO;
constexpr int win_so_error = ws::SO_ERROR;
constexpr int win_tcp_nodelay = ws::TCP_NODELAY;
constexpr int win_tcp_keepidle = ws::TCP_KEEPIDLE;
constexpr int win_tcp_keepintvl = ws::TCP_KEEPINTVL;
constexpr int win_tcp_keepcnt = ws::TCP_KEEPCNT;
constexpr std::uint32_t win_fionbio = ws::FIONBIO;

}  // namespace

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#ifndef _WIN32
#  include <fcntl.h>
#  include <netinet/in.h>
#  include <netinet/tcp.h>
#  include <sys/socket.h>
#  include <sys/time.h>
#  include <sys/un.h>
#  include <unistd.h>
#endif

#include "alloc_failure.h"
#include "test_sockets.h"

namespace {

namespace faults = talmoro::winsock::faults;

namespace sockets = talmoro::testing;

// A listener on 127.0.0.1 with a port of the system's choice, made with the
// system's own calls (POSIX, or Windows Sockets).
class Listener {
public:
    Listener() {
        std::string error;
        socket_ = sockets::SocketHandle{sockets::listen_loopback(0, 8, error)};
        if (!socket_.valid()) ADD_FAILURE() << "no listener: " << error;
        port_ = sockets::local_port(socket_.get());
    }

    // The address in Windows form, for ws::connect.
    [[nodiscard]] ws::sockaddr_in address() const {
        ws::sockaddr_in address{};
        address.sin_family = static_cast<std::int16_t>(win_af_inet);
        address.sin_port = htons(port_);
        address.sin_addr.s_addr = htonl(0x7f000001);
        return address;
    }

    // The next connection, waited for at most 5 seconds; no_socket if none came.
    [[nodiscard]] sockets::socket_handle accept_one() const {
        return sockets::accept_within(socket_.get(), 5000);
    }

    // Closed, the port refuses connections.
    void close() { socket_.reset(); }

private:
    sockets::SocketHandle socket_;
    std::uint16_t port_ = 0;
};

int connect_to(ws::SOCKET s, const ws::sockaddr_in &address) {
    return ws::connect(s, reinterpret_cast<const ws::sockaddr *>(&address), static_cast<int>(sizeof address));
}

ws::SOCKET new_socket() { return ws::socket(win_af_inet, win_sock_stream, win_ipproto_tcp); }

// A client made by the platform layer and the server side of its
// connection, made with the system's calls.
class Connection {
public:
    explicit Connection(const Listener &listener) : client_(new_socket()) {
        const ws::sockaddr_in address = listener.address();
        if (client_ <= 0 || connect_to(client_, address) != 0) {
            ADD_FAILURE() << "no connection: " << ws::WSAGetLastError();
            return;
        }
        server_ = sockets::SocketHandle{listener.accept_one()};
        if (!server_.valid()) ADD_FAILURE() << "nothing accepted";
    }
    ~Connection() {
        if (client_ != ws::INVALID_SOCKET && client_ > 0) ws::closesocket(client_);
    }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    [[nodiscard]] ws::SOCKET client() const { return client_; }
    [[nodiscard]] sockets::socket_handle server() const { return server_.get(); }
    // The server's end closed with a reset.
    void reset_server() {
        sockets::set_reset_on_close(server_.get());
        server_.reset();
    }

private:
    ws::SOCKET client_;
    sockets::SocketHandle server_;
};

int set_int(ws::SOCKET s, int level, int option, std::int32_t value) {
    return ws::setsockopt(s, level, option, reinterpret_cast<const char *>(&value),
                          static_cast<int>(sizeof value));
}

// The option's value in Windows form, or -1 when the query failed.
std::int64_t get_int(ws::SOCKET s, int level, int option) {
#ifdef _WIN32
    // The system answers some flags (TCP_NODELAY among them) in one byte.
    std::int32_t value = 0;
    int size = static_cast<int>(sizeof value);
    if (ws::getsockopt(s, level, option, reinterpret_cast<char *>(&value), &size) != 0) return -1;
    EXPECT_TRUE(size == 4 || size == 1) << size;
    if (size == 1) return static_cast<unsigned char>(value & 0xff);
#else
    std::int32_t value = -1;
    int size = static_cast<int>(sizeof value);
    if (ws::getsockopt(s, level, option, reinterpret_cast<char *>(&value), &size) != 0) return -1;
    EXPECT_EQ(size, 4);
#endif
    return value;
}

std::optional<bool> non_blocking(ws::SOCKET s) { return sockets::non_blocking(s); }

// The code of a non-blocking connect that goes on in the background:
// Windows' own, which the emulation reports as "in progress" instead.
#ifdef _WIN32
constexpr int connect_under_way = ws::WSAEWOULDBLOCK;
#else
constexpr int connect_under_way = ws::WSAEINPROGRESS;
#endif

int set_mode(ws::SOCKET s, std::uint32_t non_blocking_mode) {
    return ws::ioctlsocket(s, win_fionbio, &non_blocking_mode);
}

// Sends until a send fails (the peer reads nothing); the failure's code,
// or 0 if every send went through.
int fill_until_send_fails(ws::SOCKET s) {
    sockets::set_send_buffer(s, 4096);
    static const std::string chunk(64 * 1024, 'x');
    for (int i = 0; i < 2000; ++i)
        if (ws::send(s, chunk.data(), static_cast<int>(chunk.size()), 0) < 0) return ws::WSAGetLastError();
    return 0;
}

struct HandleSets {
    ws::fd_set read{};
    ws::fd_set write{};
    ws::fd_set except{};

    explicit HandleSets(ws::SOCKET s) {
        for (ws::fd_set *set : {&read, &write, &except}) {
            ws::fd_zero(set);
            ws::fd_add(s, set);
        }
    }
};

// The system text for a code, "" when there is none.
std::string text_of(std::uint32_t code) {
    char buffer[256];
    const std::uint32_t written = talmoro::win32::FormatMessageA(
        talmoro::win32::FORMAT_MESSAGE_FROM_SYSTEM | talmoro::win32::FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        code, 0, buffer, sizeof buffer, nullptr);
    return std::string(buffer, written);
}

TEST(PlatformStartup, ReportsVersionTwoTwoAndNeedsNoCleanUp) {
    EXPECT_EQ(ws::WSACleanup(), 0);  // harmless before any start-up
    ws::WSADATA data{};
    ASSERT_EQ(ws::WSAStartup(0x0202, &data), 0);
    EXPECT_EQ(data.wVersion & 0xff, 2);
    EXPECT_EQ(data.wVersion >> 8, 2);
    EXPECT_EQ(ws::WSAStartup(0x0202, nullptr), ws::WSAEFAULT);
    EXPECT_EQ(ws::WSACleanup(), 0);
}

TEST(PlatformTransfer, NonBlockingSocketReportsWouldBlock) {
    Listener listener;
    Connection connection(listener);
    const ws::SOCKET s = connection.client();
    ASSERT_EQ(set_mode(s, 1), 0);
    EXPECT_EQ(non_blocking(s), true);

    char byte;
    EXPECT_EQ(ws::recv(s, &byte, 1, 0), ws::SOCKET_ERROR);
    EXPECT_EQ(ws::WSAGetLastError(), ws::WSAEWOULDBLOCK);
    EXPECT_EQ(fill_until_send_fails(s), ws::WSAEWOULDBLOCK);

    ASSERT_EQ(set_mode(s, 0), 0);
    EXPECT_EQ(non_blocking(s), false);
}

TEST(PlatformTransfer, BlockingSocketReportsTimeOut) {
    Listener listener;
    Connection connection(listener);
    const ws::SOCKET s = connection.client();
    ASSERT_EQ(set_int(s, win_sol_socket, win_so_rcvtimeo, 200), 0);
    ASSERT_EQ(set_int(s, win_sol_socket, win_so_sndtimeo, 100), 0);

    const auto start = std::chrono::steady_clock::now();
    char byte;
    EXPECT_EQ(ws::recv(s, &byte, 1, 0), ws::SOCKET_ERROR);
    EXPECT_EQ(ws::WSAGetLastError(), ws::WSAETIMEDOUT);
    // It waited for the time-out, not for ever and not at all.
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(100));
    EXPECT_LT(waited, std::chrono::seconds(10));

    EXPECT_EQ(fill_until_send_fails(s), ws::WSAETIMEDOUT);
}

#ifndef _WIN32
// SIGPIPE would end the process by default; a handler shows whether it came.
std::atomic<int> broken_pipe_signals{0};
void count_broken_pipe(int) { broken_pipe_signals.fetch_add(1); }
#endif

// Windows has no SIGPIPE; the codes are checked there all the same.
TEST(PlatformTransfer, SendToClosedPeerFailsWithoutSigpipe) {
#ifndef _WIN32
    struct sigaction counting {};
    counting.sa_handler = count_broken_pipe;
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGPIPE, &counting, &previous), 0);
#endif

    if (sockets::running_under_wine())
        GTEST_SKIP() << "Wine: a close with SO_LINGER 0 reaches the peer as an orderly end, not a reset";
    Listener listener;
    Connection connection(listener);
    const ws::SOCKET s = connection.client();
    // The peer resets the connection.
    connection.reset_server();
    ASSERT_EQ(set_int(s, win_sol_socket, win_so_rcvtimeo, 5000), 0);
    char byte;
    EXPECT_EQ(ws::recv(s, &byte, 1, 0), ws::SOCKET_ERROR);
    EXPECT_EQ(ws::WSAGetLastError(), ws::WSAECONNRESET);

    EXPECT_EQ(ws::send(s, "x", 1, 0), ws::SOCKET_ERROR);
    EXPECT_EQ(ws::WSAGetLastError(), ws::WSAECONNRESET);
#ifndef _WIN32
    EXPECT_EQ(broken_pipe_signals.load(), 0);
    ::sigaction(SIGPIPE, &previous, nullptr);
#endif
}

#ifndef _WIN32
// Standard input closed for the guard's life, restored afterwards.
class StandardInputClosed {
public:
    StandardInputClosed() : saved_(::fcntl(0, F_DUPFD_CLOEXEC, 3)) { ::close(0); }
    ~StandardInputClosed() {
        if (saved_ >= 0) {
            ::dup2(saved_, 0);
            ::close(saved_);
        }
    }
    StandardInputClosed(const StandardInputClosed &) = delete;
    StandardInputClosed &operator=(const StandardInputClosed &) = delete;

private:
    int saved_;
};

#endif

TEST(PlatformSocket, HandleIsNeverZeroAndNotInherited) {
#ifdef _WIN32
    // Windows never hands out 0; a child process must not inherit the handle.
    const ws::SOCKET s = new_socket();
    ASSERT_NE(s, ws::INVALID_SOCKET);
    EXPECT_GT(s, 0U);
    DWORD flags = 0;
    ASSERT_TRUE(GetHandleInformation(reinterpret_cast<HANDLE>(s), &flags)) << GetLastError();
    EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0U) << "the socket is inheritable";
    EXPECT_EQ(ws::closesocket(s), 0);
#else
    ws::SOCKET s;
    {
        const StandardInputClosed closed;
        ASSERT_EQ(::fcntl(0, F_GETFD), -1);  // 0 is the lowest free descriptor
        s = new_socket();
        EXPECT_GT(s, 0);
        EXPECT_EQ(::fcntl(0, F_GETFD), -1) << "descriptor 0 was kept";
    }
    ASSERT_NE(s, ws::INVALID_SOCKET);
    const ws::SOCKET usual = new_socket();
    ASSERT_GT(usual, 0);
    for (const ws::SOCKET each : {s, usual}) {
        EXPECT_NE(::fcntl(each, F_GETFD) & FD_CLOEXEC, 0) << each;
        EXPECT_EQ(ws::closesocket(each), 0);
    }
#endif
}

TEST(PlatformSocket, RefusesWhatItCannotMakeOrClose) {
    struct Case {
        int af, type, protocol, code;
    };
    const Case cases[] = {
        {win_af_unspec, win_sock_stream, 0, ws::WSAEAFNOSUPPORT},
        {26, win_sock_stream, 0, ws::WSAEAFNOSUPPORT},  // an unknown family
        {win_af_inet, 2, 0, 10044},                     // datagrams
        {win_af_inet, win_sock_stream, 17, ws::WSAEPROTONOSUPPORT},
        {win_af_unix, win_sock_stream, win_ipproto_tcp, ws::WSAEPROTONOSUPPORT},
    };
#ifdef _WIN32
    // The system's own answers for the sockets the library never asks for,
    // and no Unix-domain sockets at all.
    static_cast<void>(cases);
    for (const int af : {win_af_inet6}) {
#else
    for (const Case &c : cases) {
        EXPECT_EQ(ws::socket(c.af, c.type, c.protocol), ws::INVALID_SOCKET);
        EXPECT_EQ(ws::WSAGetLastError(), c.code) << c.af << " " << c.type << " " << c.protocol;
    }
    for (const int af : {win_af_inet6, win_af_unix}) {
#endif
        const ws::SOCKET made = ws::socket(af, win_sock_stream, 0);
        ASSERT_GT(made, 0) << af << ": " << ws::WSAGetLastError();
        EXPECT_EQ(ws::closesocket(made), 0);
    }
    const ws::SOCKET s = ws::socket(win_af_inet, win_sock_stream, 0);  // protocol 0 means TCP
    ASSERT_GT(s, 0);
    EXPECT_EQ(ws::closesocket(s), 0);
    EXPECT_EQ(ws::closesocket(s), ws::SOCKET_ERROR);
    EXPECT_EQ(ws::WSAGetLastError(), ws::WSAENOTSOCK);

#ifndef _WIN32
    // A descriptor that is no socket stays open.
    int pipe_ends[2];
    ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
    EXPECT_EQ(ws::closesocket(pipe_ends[0]), ws::SOCKET_ERROR);
    EXPECT_EQ(ws::WSAGetLastError(), ws::WSAENOTSOCK);
    EXPECT_EQ(::close(pipe_ends[0]), 0);
    ::close(pipe_ends[1]);
#endif
}

TEST(PlatformConnect, RefusedConnectReportsConnectionRefused) {
    Listener listener;
    const ws::sockaddr_in address = listener.address();
    listener.close();
    const ws::SOCKET s = new_socket();
    ASSERT_GT(s, 0);
    EXPECT_EQ(connect_to(s, address), ws::SOCKET_ERROR);
    EXPECT_EQ(ws::WSAGetLastError(), ws::WSAECONNREFUSED);
    EXPECT_EQ(talmoro::win32::GetLastError(), static_cast<std::uint32_t>(ws::WSAECONNREFUSED));
    ws::closesocket(s);
}

TEST(PlatformConnect, MadeNonBlockingConnectShowsInWriteSetOnly) {
    Listener listener;
    const ws::SOCKET s = new_socket();
    ASSERT_EQ(set_mode(s, 1), 0);
    if (connect_to(s, listener.address()) != 0) {
        EXPECT_EQ(ws::WSAGetLastError(), connect_under_way);
    }

    HandleSets sets(s);
    const ws::timeval limit{5, 0};
    EXPECT_EQ(ws::select(64, &sets.read, &sets.write, &sets.except, &limit), 1);
    EXPECT_EQ(sets.read.fd_count, 0U);
    EXPECT_NE(ws::__WSAFDIsSet(s, &sets.write), 0);
    EXPECT_EQ(sets.except.fd_count, 0U);
    EXPECT_EQ(get_int(s, win_sol_socket, win_so_error), 0);
    ws::closesocket(s);
}

TEST(PlatformConnect, FailedNonBlockingConnectShowsInExceptionSetOnly) {
    Listener listener;
    const ws::sockaddr_in address = listener.address();
    listener.close();
    const ws::SOCKET s = new_socket();
    ASSERT_EQ(set_mode(s, 1), 0);
    ASSERT_EQ(connect_to(s, address), ws::SOCKET_ERROR);
    if (ws::WSAGetLastError() == ws::WSAECONNREFUSED) {
        ws::closesocket(s);
        GTEST_SKIP() << "the system refused at once; there is no wait to observe";
    }
    ASSERT_EQ(ws::WSAGetLastError(), connect_under_way);

    HandleSets sets(s);
    const ws::timeval limit{5, 0};
    EXPECT_EQ(ws::select(64, nullptr, &sets.write, &sets.except, &limit), 1);
    EXPECT_EQ(sets.write.fd_count, 0U);
    EXPECT_NE(ws::__WSAFDIsSet(s, &sets.except), 0);
    // The wait left the pending error for the caller to read, once (Wine
    // keeps it for every read).
    EXPECT_EQ(get_int(s, win_sol_socket, win_so_error), ws::WSAECONNREFUSED);
    if (!sockets::running_under_wine()) {
        EXPECT_EQ(get_int(s, win_sol_socket, win_so_error), 0);
    }
    ws::closesocket(s);
}

TEST(PlatformSelect, WaitsForReadinessOrTimeOut) {
    Listener listener;
    Connection connection(listener);
    const ws::SOCKET s = connection.client();

    ws::fd_set read{};
    ws::fd_add(s, &read);
    const ws::timeval short_wait{0, 50000};
    EXPECT_EQ(ws::select(0, &read, nullptr, nullptr, &short_wait), 0);
    EXPECT_EQ(read.fd_count, 0U);

    ASSERT_EQ(sockets::send_bytes(connection.server(), "x", 1), 1);
    ws::fd_add(s, &read);
    EXPECT_EQ(ws::select(0, &read, nullptr, nullptr, nullptr), 1);
    EXPECT_NE(ws::__WSAFDIsSet(s, &read), 0);
    // A handle in two sets counts twice.
    HandleSets sets(s);
    EXPECT_EQ(ws::select(0, &sets.read, &sets.write, &sets.except, nullptr), 2);
}

TEST(PlatformSelect, RejectsBadSetsAndTimeOuts) {
    // Made first, so that it can't take the closed handle's number.
    const ws::SOCKET open = new_socket();
    ASSERT_GT(open, 0);
    const ws::SOCKET closed = new_socket();
    ASSERT_GT(closed, 0);
    ws::closesocket(closed);
    ws::fd_set holding_closed{};
    ws::fd_add(closed, &holding_closed);
    ws::fd_set empty{};
    ws::fd_set overfull{};
    overfull.fd_count = ws::fd_set_size + 1;
    ws::fd_set holding_open{};
    ws::fd_add(open, &holding_open);
    const ws::timeval negative{-1, 0};
    const ws::timeval none{0, 0};

    struct Case {
        const char *name;
        ws::fd_set set;
        const ws::timeval *timeout;
        int code;
        bool wine_refuses;  // Wine waits on a closed handle, and takes a negative time as none
    };
    const Case cases[] = {
        {"closed handle", holding_closed, &none, ws::WSAENOTSOCK, false},
        {"no handle at all", empty, &none, ws::WSAEINVAL, true},
        {"count past the array", overfull, &none, ws::WSAEINVAL, true},
        {"negative time-out", holding_open, &negative, ws::WSAEINVAL, false},
    };
    for (const Case &c : cases) {
        if (!c.wine_refuses && sockets::running_under_wine()) continue;
        ws::fd_set set = c.set;
        EXPECT_EQ(ws::select(0, nullptr, &set, nullptr, c.timeout), ws::SOCKET_ERROR) << c.name;
        EXPECT_EQ(ws::WSAGetLastError(), c.code) << c.name;
    }
    ws::closesocket(open);
}

TEST(PlatformOptions, TimeOutsAreMillisecondsOnTheOutside) {
    const ws::SOCKET s = new_socket();
    ASSERT_GT(s, 0);
    // The POSIX side is read back only where the layer is an emulation.
#ifdef _WIN32
    const std::pair<int, int> options[] = {{win_so_rcvtimeo, 0}, {win_so_sndtimeo, 0}};
#else
    const std::pair<int, int> options[] = {{win_so_rcvtimeo, SO_RCVTIMEO}, {win_so_sndtimeo, SO_SNDTIMEO}};
#endif
    for (const auto &[windows, posix] : options) {
        ASSERT_EQ(set_int(s, win_sol_socket, windows, 1500), 0);
#ifndef _WIN32
        ::timeval tv{};
        socklen_t size = sizeof tv;
        ASSERT_EQ(::getsockopt(s, SOL_SOCKET, posix, &tv, &size), 0);
        EXPECT_EQ(tv.tv_sec, 1);
        EXPECT_EQ(tv.tv_usec, 500000);
#endif
        EXPECT_EQ(get_int(s, win_sol_socket, windows), 1500);

        // 0 is no time-out at all.
        ASSERT_EQ(set_int(s, win_sol_socket, windows, 0), 0);
#ifndef _WIN32
        ASSERT_EQ(::getsockopt(s, SOL_SOCKET, posix, &tv, &size), 0);
        EXPECT_EQ(tv.tv_sec, 0);
        EXPECT_EQ(tv.tv_usec, 0);
#endif
        EXPECT_EQ(get_int(s, win_sol_socket, windows), 0);
        static_cast<void>(posix);
    }
    ws::closesocket(s);
}

TEST(PlatformOptions, LingerAndFlagsReachTheSocket) {
    const ws::SOCKET s = new_socket();
    ASSERT_GT(s, 0);
    const ws::linger close_wait{1, 2};
    ASSERT_EQ(
        ws::setsockopt(s, win_sol_socket, win_so_linger, reinterpret_cast<const char *>(&close_wait), 4), 0);
#ifndef _WIN32
    ::linger posix{};
    socklen_t size = sizeof posix;
    ASSERT_EQ(::getsockopt(s, SOL_SOCKET, SO_LINGER, &posix, &size), 0);
    EXPECT_EQ(posix.l_onoff, 1);
    EXPECT_EQ(posix.l_linger, 2);
#endif
    ws::linger back{};
    int back_size = 4;
    ASSERT_EQ(ws::getsockopt(s, win_sol_socket, win_so_linger, reinterpret_cast<char *>(&back), &back_size),
              0);
    EXPECT_EQ(back.l_onoff, 1);
    EXPECT_EQ(back.l_linger, 2);

    struct Flag {
        int windows_level, windows_name, posix_level, posix_name;
    };
#ifdef _WIN32
    const Flag flags[] = {{win_sol_socket, win_so_reuseaddr, 0, 0},
                          {win_sol_socket, win_so_keepalive, 0, 0},
                          {win_ipproto_tcp, win_tcp_nodelay, 0, 0}};
#else
    const Flag flags[] = {{win_sol_socket, win_so_reuseaddr, SOL_SOCKET, SO_REUSEADDR},
                          {win_sol_socket, win_so_keepalive, SOL_SOCKET, SO_KEEPALIVE},
                          {win_ipproto_tcp, win_tcp_nodelay, IPPROTO_TCP, TCP_NODELAY}};
#endif
    for (const Flag &flag : flags) {
        EXPECT_EQ(get_int(s, flag.windows_level, flag.windows_name), 0);
        ASSERT_EQ(set_int(s, flag.windows_level, flag.windows_name, 1), 0);
#ifndef _WIN32
        int on = 0;
        socklen_t on_size = sizeof on;
        ASSERT_EQ(::getsockopt(s, flag.posix_level, flag.posix_name, &on, &on_size), 0);
        EXPECT_NE(on, 0) << flag.windows_name;
#endif
        EXPECT_EQ(get_int(s, flag.windows_level, flag.windows_name), 1);
    }
    EXPECT_EQ(get_int(s, win_sol_socket, win_so_error), 0);
    ws::closesocket(s);
}

// Counts and seconds pass unchanged, unlike the flags.
TEST(PlatformOptions, KeepaliveTimingReachesTheSocket) {
    const ws::SOCKET s = new_socket();
    ASSERT_GT(s, 0);
    struct Count {
        int windows_name, posix_name, value;
    };
#ifdef _WIN32
    const Count counts[] = {{win_tcp_keepidle, 0, 45}, {win_tcp_keepintvl, 0, 15}, {win_tcp_keepcnt, 0, 3}};
#else
    const Count counts[] = {{win_tcp_keepidle, TCP_KEEPIDLE, 45},
                            {win_tcp_keepintvl, TCP_KEEPINTVL, 15},
                            {win_tcp_keepcnt, TCP_KEEPCNT, 3}};
#endif
    // Wine sets these through SIO_KEEPALIVE_VALS but can't read them back.
    const bool read_back = !sockets::running_under_wine();
    for (const Count &count : counts) {
        ASSERT_EQ(set_int(s, win_ipproto_tcp, count.windows_name, count.value), 0) << ws::WSAGetLastError();
#ifndef _WIN32
        int posix = 0;
        socklen_t size = sizeof posix;
        ASSERT_EQ(::getsockopt(s, IPPROTO_TCP, count.posix_name, &posix, &size), 0);
        EXPECT_EQ(posix, count.value) << count.windows_name;
#endif
        if (read_back) {
            EXPECT_EQ(get_int(s, win_ipproto_tcp, count.windows_name), count.value);
        }
    }
    EXPECT_EQ(set_int(s, win_ipproto_tcp, win_tcp_keepidle, 0), ws::SOCKET_ERROR);
    EXPECT_EQ(ws::WSAGetLastError(), ws::WSAEINVAL);
    ws::closesocket(s);
}

// Wine takes unknown options, unknown levels and short values without a
// word, unlike Windows: there only the calls it refuses too are checked.
TEST(PlatformOptions, BadOptionCallsFailWithCodes) {
    const bool wine = sockets::running_under_wine();
    const ws::SOCKET s = new_socket();
    ASSERT_GT(s, 0);
    const ws::SOCKET closed = new_socket();
    ws::closesocket(closed);
    struct Case {
        const char *name;
        ws::SOCKET socket;
        int level, option, length, code;
        bool wine_refuses;
    };
    const Case cases[] = {
        {"unknown option", s, win_sol_socket, 0x1001, 4, ws::WSAENOPROTOOPT, false},
        {"unknown level", s, 42, win_tcp_nodelay, 4, ws::WSAENOPROTOOPT, false},
        {"short value", s, win_sol_socket, win_so_reuseaddr, 2, ws::WSAEFAULT, false},
        {"POSIX-sized linger", s, win_sol_socket, win_so_linger, 8, ws::WSAEFAULT, false},
        {"closed handle", closed, win_ipproto_tcp, win_tcp_nodelay, 4, ws::WSAENOTSOCK, true},
    };
    for (const Case &c : cases) {
        if (wine && !c.wine_refuses) continue;
        const char value[8] = {1};
        EXPECT_EQ(ws::setsockopt(c.socket, c.level, c.option, value, c.length), ws::SOCKET_ERROR) << c.name;
        EXPECT_EQ(ws::WSAGetLastError(), c.code) << c.name;
    }
    EXPECT_EQ(ws::setsockopt(s, win_sol_socket, win_so_reuseaddr, nullptr, 4), ws::SOCKET_ERROR);
    EXPECT_EQ(ws::WSAGetLastError(), ws::WSAEFAULT);
    if (!wine) {
        // SO_ERROR can be read only.
        EXPECT_EQ(set_int(s, win_sol_socket, win_so_error, 0), ws::SOCKET_ERROR);
        EXPECT_EQ(ws::WSAGetLastError(), ws::WSAENOPROTOOPT);
    }

    std::int32_t value = 0;
    int short_size = 2;
    EXPECT_EQ(ws::getsockopt(s, win_sol_socket, win_so_error, reinterpret_cast<char *>(&value), &short_size),
              ws::SOCKET_ERROR);
    EXPECT_EQ(ws::WSAGetLastError(), ws::WSAEFAULT);
    EXPECT_EQ(get_int(s, 42, win_so_error), -1);
    if (!wine) {
        EXPECT_EQ(ws::WSAGetLastError(), ws::WSAENOPROTOOPT);
    }

    std::uint32_t on = 1;
    if (!wine) {
        EXPECT_EQ(ws::ioctlsocket(s, 0x4004667fU, &on), ws::SOCKET_ERROR);  // not a command the layer knows
        EXPECT_EQ(ws::WSAGetLastError(), ws::WSAEINVAL);
    }
    EXPECT_EQ(ws::ioctlsocket(closed, win_fionbio, &on), ws::SOCKET_ERROR);
    EXPECT_EQ(ws::WSAGetLastError(), ws::WSAENOTSOCK);
    ws::closesocket(s);
}

// A lookup's list, released on every way out.
class Lookup {
public:
    Lookup(const char *node, const char *service, const ws::addrinfo *hints = nullptr)
        : code_(ws::getaddrinfo(node, service, hints, &list_)) {}
    ~Lookup() {
        if (list_ != nullptr) ws::freeaddrinfo(list_);
    }
    Lookup(const Lookup &) = delete;
    Lookup &operator=(const Lookup &) = delete;

    int code() const { return code_; }
    const ws::addrinfo *list() const { return list_; }

private:
    ws::addrinfo *list_ = nullptr;
    int code_;
};

std::vector<unsigned char> address_bytes(const ws::addrinfo &entry) {
    if (entry.ai_family == win_af_inet) {
        ws::sockaddr_in address{};
        std::memcpy(&address, entry.ai_addr, sizeof address);
        const auto *bytes = reinterpret_cast<const unsigned char *>(&address.sin_addr);
        return {bytes, bytes + 4};
    }
    ws::sockaddr_in6 address{};
    std::memcpy(&address, entry.ai_addr, sizeof address);
    return {address.sin6_addr.u.Byte, address.sin6_addr.u.Byte + 16};
}

std::uint16_t port_of(const ws::addrinfo &entry) {
    unsigned char wire[2];
    std::memcpy(wire, entry.ai_addr->sa_data, sizeof wire);  // the port leads both families' data
    return static_cast<std::uint16_t>(wire[0] << 8 | wire[1]);
}

// Numeric addresses of both families (the short dotted forms included)
// come back in Windows form, with the service's port in network order.
TEST(PlatformAddress, LookupGivesWindowsRecordsOfBothFamilies) {
    const std::vector<unsigned char> loopback6(15, 0);
    struct Case {
        const char *node;
        int family;
        std::vector<unsigned char> bytes;
    };
    std::vector<unsigned char> one6 = loopback6;
    one6.push_back(1);
    const Case cases[] = {
        {"127.0.0.1", win_af_inet, {127, 0, 0, 1}},
        {"127.1", win_af_inet, {127, 0, 0, 1}},
        {"0x7f.0.0.01", win_af_inet, {127, 0, 0, 1}},
        {"0.0.0.0", win_af_inet, {0, 0, 0, 0}},
        {"255.255.255.255", win_af_inet, {255, 255, 255, 255}},
        {"::1", win_af_inet6, one6},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.node);
        Lookup lookup(c.node, "4660");
        ASSERT_EQ(lookup.code(), 0);
        ASSERT_NE(lookup.list(), nullptr);
        const ws::addrinfo &entry = *lookup.list();
        EXPECT_EQ(entry.ai_family, c.family);
        EXPECT_EQ(entry.ai_socktype, win_sock_stream);
        EXPECT_EQ(entry.ai_protocol, win_ipproto_tcp);
        EXPECT_EQ(entry.ai_addrlen,
                  c.family == win_af_inet ? sizeof(ws::sockaddr_in) : sizeof(ws::sockaddr_in6));
        EXPECT_EQ(entry.ai_addr->sa_family, c.family);
        EXPECT_EQ(port_of(entry), 0x1234);
        EXPECT_EQ(address_bytes(entry), c.bytes);
        EXPECT_EQ(entry.ai_next, nullptr) << "a numeric address is one address";
    }
    Lookup named("localhost", "0");
    ASSERT_EQ(named.code(), 0);
    for (const ws::addrinfo *each = named.list(); each != nullptr; each = each->ai_next)
        EXPECT_TRUE(each->ai_family == win_af_inet || each->ai_family == win_af_inet6) << each->ai_family;
}

TEST(PlatformAddress, LookupFailuresComeBackAsCodes) {
    ws::addrinfo unix_family{};
    unix_family.ai_family = win_af_unix;
    ws::addrinfo flagged{};
    flagged.ai_flags = 1;
    ws::addrinfo datagrams{};
    datagrams.ai_socktype = 2;
    ws::addrinfo only_ipv6{};
    only_ipv6.ai_family = win_af_inet6;
    struct Case {
        const char *name;
        const char *node;
        const char *service;
        const ws::addrinfo *hints;
        int code;
    };
    const Case cases[] = {
        {"unknown host", "no-such-host.invalid", "1", nullptr, ws::WSAHOST_NOT_FOUND},
        {"null node", nullptr, "1", nullptr, ws::WSAEINVAL},
        {"unknown service", "127.0.0.1", "no-such-service", nullptr, 10109},
        {"Unix family", "127.0.0.1", "1", &unix_family, ws::WSAEAFNOSUPPORT},
        {"flags", "127.0.0.1", "1", &flagged, ws::WSAEINVAL},
        {"datagrams", "127.0.0.1", "1", &datagrams, ws::WSAESOCKTNOSUPPORT},
        {"IPv4 address asked as IPv6", "127.0.0.1", "1", &only_ipv6, ws::WSAHOST_NOT_FOUND},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Wine without a resolver answers an unknown name with its resolver's
        // own code (-9) and no last error.
        if (c.code == ws::WSAHOST_NOT_FOUND && c.hints == nullptr && sockets::running_under_wine()) continue;
        Lookup lookup(c.node, c.service, c.hints);
        EXPECT_EQ(lookup.code(), c.code);
        EXPECT_EQ(ws::WSAGetLastError(), c.code);
        EXPECT_EQ(lookup.list(), nullptr);
    }
}

TEST(PlatformAddress, LookupOutOfMemoryIsItsOwnCode) {
    talmoro::testing::for_each_allocation_failure([](talmoro::testing::AllocationTracker &tracker) {
        Lookup lookup("127.0.0.1", "1");
        if (tracker.failure_injected()) {
            EXPECT_EQ(lookup.code(), ws::WSA_NOT_ENOUGH_MEMORY);
            EXPECT_EQ(lookup.list(), nullptr);
        } else {
            EXPECT_EQ(lookup.code(), 0);
        }
    });
}

#ifdef _WIN32
TEST(PlatformConnect, UnixDomainSocketsConnectOrSayWhyNot) {
    GTEST_SKIP() << "POSIX only: Unix-domain sockets";
}

TEST(PlatformConnect, FullUnixQueueRefuses) { GTEST_SKIP() << "POSIX only: Unix-domain sockets"; }
#else
// A POSIX Unix-domain listener at a path of its own, removed again.
class UnixListener {
public:
    explicit UnixListener(bool listening) {
        path_ = "/tmp/talmoro-platform-" + std::to_string(::getpid()) + ".sock";
        ::unlink(path_.c_str());
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<::sockaddr *>(&address), sizeof address) != 0 ||
            (listening && ::listen(fd_, 0) != 0))
            ADD_FAILURE() << "no Unix listener: " << std::strerror(errno);
    }
    ~UnixListener() {
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    UnixListener(const UnixListener &) = delete;
    UnixListener &operator=(const UnixListener &) = delete;

    ws::sockaddr_un address() const {
        ws::sockaddr_un address{};
        address.sun_family = static_cast<std::uint16_t>(win_af_unix);
        std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
        return address;
    }

private:
    std::string path_;
    int fd_ = -1;
};

int connect_unix(ws::SOCKET s, const ws::sockaddr_un &address, int length = sizeof(ws::sockaddr_un)) {
    return ws::connect(s, reinterpret_cast<const ws::sockaddr *>(&address), length);
}

TEST(PlatformConnect, UnixDomainSocketsConnectOrSayWhyNot) {
    UnixListener listener(true);
    const ws::SOCKET s = ws::socket(win_af_unix, win_sock_stream, 0);
    ASSERT_GT(s, 0);
    EXPECT_EQ(connect_unix(s, listener.address()), 0) << ws::WSAGetLastError();
    ws::closesocket(s);

    UnixListener bound_only(false);
    ws::sockaddr_un unterminated{};
    unterminated.sun_family = static_cast<std::uint16_t>(win_af_unix);
    std::memset(unterminated.sun_path, 'p', sizeof unterminated.sun_path);
    ws::sockaddr_un missing{};
    missing.sun_family = static_cast<std::uint16_t>(win_af_unix);
    std::strcpy(missing.sun_path, "/tmp/talmoro-no-such-dir/socket");
    struct Case {
        const char *name;
        ws::sockaddr_un address;
        int length;
        int code;
    };
    const Case cases[] = {
        {"nothing listens", bound_only.address(), sizeof(ws::sockaddr_un), ws::WSAECONNREFUSED},
        {"missing path", missing, sizeof(ws::sockaddr_un), ENOENT},
        {"unterminated path", unterminated, sizeof(ws::sockaddr_un), ws::WSAEINVAL},
        {"no room for a path", missing, 2, ws::WSAEFAULT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ws::SOCKET fresh = ws::socket(win_af_unix, win_sock_stream, 0);
        ASSERT_GT(fresh, 0);
        EXPECT_EQ(connect_unix(fresh, c.address, c.length), ws::SOCKET_ERROR);
        EXPECT_EQ(ws::WSAGetLastError(), c.code);
        ws::closesocket(fresh);
    }
}

// A full queue turns a non-blocking Unix-domain connect away at once:
// nothing is left under way that a wait could see finish.
TEST(PlatformConnect, FullUnixQueueRefuses) {
    UnixListener listener(true);  // backlog 0
    std::vector<ws::SOCKET> clients;
    int last_code = 0;
    for (int i = 0; i < 8 && last_code == 0; ++i) {
        const ws::SOCKET s = ws::socket(win_af_unix, win_sock_stream, 0);
        ASSERT_GT(s, 0);
        clients.push_back(s);
        ASSERT_EQ(set_mode(s, 1), 0);
        if (connect_unix(s, listener.address()) != 0) last_code = ws::WSAGetLastError();
    }
    for (const ws::SOCKET s : clients) ws::closesocket(s);
    if (last_code == 0) GTEST_SKIP() << "this kernel queued every connection";
    EXPECT_EQ(last_code, ws::WSAECONNREFUSED);
}
#endif

TEST(PlatformConnect, IPv6LoopbackConnects) {
    std::string reason;
    const sockets::SocketHandle listener{sockets::listen_loopback6(reason)};
    if (!listener.valid()) GTEST_SKIP() << "no IPv6 loopback on this machine: " << reason;

    Lookup lookup("::1", std::to_string(sockets::local_port(listener.get())).c_str());
    ASSERT_EQ(lookup.code(), 0);
    const ws::SOCKET s = ws::socket(win_af_inet6, win_sock_stream, 0);
    ASSERT_GT(s, 0);
    EXPECT_EQ(ws::connect(s, lookup.list()->ai_addr, static_cast<int>(lookup.list()->ai_addrlen)), 0)
        << ws::WSAGetLastError();
    ws::closesocket(s);
    // On a socket of its own, so that no other check can answer first.
    const ws::SOCKET fresh = ws::socket(win_af_inet6, win_sock_stream, 0);
    ASSERT_GT(fresh, 0);
    EXPECT_EQ(ws::connect(fresh, lookup.list()->ai_addr, 27), ws::SOCKET_ERROR) << "a cut IPv6 address";
    // Wine answers "address not available".
    if (!sockets::running_under_wine()) {
        EXPECT_EQ(ws::WSAGetLastError(), ws::WSAEFAULT);
    }
    ws::closesocket(fresh);
}

TEST(PlatformMessages, SystemTextsEndInCrLf) {
    const std::string refused = text_of(ws::WSAECONNREFUSED);
    ASSERT_GT(refused.size(), 2U);
    EXPECT_EQ(refused.substr(refused.size() - 2), "\r\n");
    EXPECT_EQ(refused.find('\0'), std::string::npos);

    // Every code the header names, and the ones the layer adds, has a text
    // that leaves room for a "prefix: " in a 128-byte message.
    // clang-format off
    const int codes[] = {ws::WSAEINTR, ws::WSAEBADF, ws::WSAEACCES, ws::WSAEFAULT, ws::WSAEINVAL,
                         ws::WSAEMFILE, ws::WSAEWOULDBLOCK, ws::WSAEINPROGRESS, ws::WSAEALREADY,
                         ws::WSAENOTSOCK, ws::WSAEDESTADDRREQ, ws::WSAEMSGSIZE, ws::WSAEPROTOTYPE,
                         ws::WSAENOPROTOOPT, ws::WSAEPROTONOSUPPORT, 10044, ws::WSAEOPNOTSUPP, 10046,
                         ws::WSAEAFNOSUPPORT, ws::WSAEADDRINUSE, ws::WSAEADDRNOTAVAIL, ws::WSAENETDOWN,
                         ws::WSAENETUNREACH, ws::WSAENETRESET, ws::WSAECONNABORTED, ws::WSAECONNRESET,
                         ws::WSAENOBUFS, ws::WSAEISCONN, ws::WSAENOTCONN, ws::WSAESHUTDOWN,
                         ws::WSAETIMEDOUT, ws::WSAECONNREFUSED, 10064, ws::WSAEHOSTUNREACH,
                         ws::WSANOTINITIALISED, ws::WSAHOST_NOT_FOUND, ws::WSATRY_AGAIN,
                         ws::WSANO_RECOVERY, ws::WSANO_DATA};
    // clang-format on
    if (sockets::running_under_wine()) GTEST_SKIP() << "Wine has texts for only a few socket codes";
    for (const int code : codes) {
        const std::string text = text_of(static_cast<std::uint32_t>(code));
        EXPECT_GT(text.size(), 2U) << code;
        EXPECT_LT(text.size(), 100U) << code;
    }
}

TEST(PlatformMessages, NoTextForUnknownCodesOrWhenItDoesNotFit) {
    namespace win32 = talmoro::win32;
    constexpr std::uint32_t from_system =
        win32::FORMAT_MESSAGE_FROM_SYSTEM | win32::FORMAT_MESSAGE_IGNORE_INSERTS;
    const std::string text = text_of(ws::WSAECONNREFUSED);
    const auto length = static_cast<std::uint32_t>(text.size());
    char buffer[256];

    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(win32::FormatMessageA(from_system, nullptr, ws::WSAECONNREFUSED, 0, buffer, length, nullptr),
              0U);
    EXPECT_EQ(
        win32::FormatMessageA(from_system, nullptr, ws::WSAECONNREFUSED, 0, buffer, length + 1, nullptr),
        length);
    EXPECT_EQ(std::string(buffer), text);

    EXPECT_EQ(text_of(12345), "");
#ifndef _WIN32
    // Windows has texts for these, and honours the allocating flag.
    EXPECT_EQ(text_of(0), "");
    EXPECT_EQ(text_of(111), "");  // a POSIX number has no text of its own here
    // A flag that would change the arguments' meaning gets nothing.
    EXPECT_EQ(win32::FormatMessageA(from_system | 0x100, nullptr, ws::WSAECONNREFUSED, 0, buffer,
                                    sizeof buffer, nullptr),
              0U);
#endif
}

TEST(PlatformLastError, IsPerThreadAndLeavesErrnoAlone) {
    errno = 4242;
    EXPECT_EQ(set_int(-1, win_sol_socket, win_so_reuseaddr, 1), ws::SOCKET_ERROR);
    EXPECT_EQ(ws::WSAGetLastError(), ws::WSAENOTSOCK);
    EXPECT_EQ(errno, 4242);

    int seen_first = -1;
    int seen_after = -1;
    std::thread other([&] {
        seen_first = ws::WSAGetLastError();
        std::uint32_t on = 1;
        ws::ioctlsocket(-1, 0, &on);
        seen_after = ws::WSAGetLastError();
    });
    other.join();
    EXPECT_EQ(seen_first, 0);
#ifdef _WIN32
    // The system's code for a bad command on no socket; starting and
    // joining the thread are Win32 calls that set this thread's last error.
    EXPECT_NE(seen_after, 0);
#else
    EXPECT_EQ(seen_after, ws::WSAEINVAL);
    EXPECT_EQ(ws::WSAGetLastError(), ws::WSAENOTSOCK);
    EXPECT_EQ(talmoro::win32::GetLastError(), static_cast<std::uint32_t>(ws::WSAENOTSOCK));
#endif
}

class PlatformFaults : public ::testing::Test {
protected:
    void TearDown() override { faults::clear(); }

    // The server has bytes waiting for every receive.
    void SetUp() override {
        const std::string waiting(64, 'r');
        ASSERT_EQ(sockets::send_bytes(connection_.server(), waiting.data(), waiting.size()), 64);
    }

    [[nodiscard]] ws::SOCKET client() const { return connection_.client(); }
    [[nodiscard]] const Listener &listener() const { return listener_; }
    [[nodiscard]] std::string received(std::size_t count) const {
        std::string bytes(count, '\0');
        std::size_t got = 0;
        while (got < count && sockets::wait_socket(connection_.server(), sockets::poll_in, 5000)) {
            const long n = sockets::receive_bytes(connection_.server(), bytes.data() + got, count - got);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        bytes.resize(got);
        return bytes;
    }

private:
    Listener listener_;
    Connection connection_{listener_};
};

TEST_F(PlatformFaults, EachOperationFailsOnceOnDemand) {
    const ws::SOCKET s = client();
    const auto fresh_connect = [this] {
        const ws::SOCKET fresh = new_socket();
        const int result = connect_to(fresh, listener().address());
        ws::closesocket(fresh);
        return result;
    };
    const auto fresh_socket = [] {
        const ws::SOCKET fresh = new_socket();
        if (fresh > 0) ws::closesocket(fresh);
        return fresh;
    };
    const auto writable = [s] {
        ws::fd_set write{};
        ws::fd_add(s, &write);
        const ws::timeval wait{1, 0};
        return ws::select(0, nullptr, &write, nullptr, &wait);
    };
    const auto error_query = [s] {
        std::int32_t pending = 0;
        int size = 4;
        return ws::getsockopt(s, win_sol_socket, win_so_error, reinterpret_cast<char *>(&pending), &size);
    };
    const ws::linger close_wait{1, 2};
    struct Case {
        faults::Operation op;
        std::function<int()> call;
    };
    const Case cases[] = {
        {faults::Operation::socket, fresh_socket},
        {faults::Operation::setsockopt_linger,
         [&] {
             return ws::setsockopt(s, win_sol_socket, win_so_linger,
                                   reinterpret_cast<const char *>(&close_wait), 4);
         }},
        {faults::Operation::setsockopt_reuseaddr,
         [s] { return set_int(s, win_sol_socket, win_so_reuseaddr, 1); }},
        {faults::Operation::setsockopt_nodelay,
         [s] { return set_int(s, win_ipproto_tcp, win_tcp_nodelay, 1); }},
        {faults::Operation::setsockopt_keepalive,
         [s] { return set_int(s, win_ipproto_tcp, win_tcp_keepcnt, 3); }},
        {faults::Operation::setsockopt_rcvtimeo,
         [s] { return set_int(s, win_sol_socket, win_so_rcvtimeo, 1000); }},
        {faults::Operation::setsockopt_sndtimeo,
         [s] { return set_int(s, win_sol_socket, win_so_sndtimeo, 1000); }},
        {faults::Operation::getsockopt_error, error_query},
        {faults::Operation::ioctlsocket, [s] { return set_mode(s, 0); }},
        {faults::Operation::connect, fresh_connect},
        {faults::Operation::select, writable},
        {faults::Operation::send, [s] { return ws::send(s, "s", 1, 0); }},
        {faults::Operation::recv,
         [s] {
             char byte;
             return ws::recv(s, &byte, 1, 0);
         }},
    };
    for (const Case &c : cases) {
        const int op = static_cast<int>(c.op);
        faults::fail(c.op, ws::WSAENOBUFS);
        EXPECT_EQ(c.call(), ws::SOCKET_ERROR) << "operation " << op;
        EXPECT_EQ(ws::WSAGetLastError(), ws::WSAENOBUFS) << "operation " << op;
        EXPECT_NE(c.call(), ws::SOCKET_ERROR)
            << "operation " << op << " failed twice: " << ws::WSAGetLastError();
    }
}

TEST_F(PlatformFaults, PlannedFailureWaitsForItsOperationAndSkips) {
    const ws::SOCKET s = client();
    faults::fail(faults::Operation::setsockopt_nodelay, ws::WSAEINVAL);
    EXPECT_EQ(set_int(s, win_sol_socket, win_so_reuseaddr, 1), 0);
    EXPECT_EQ(set_int(s, win_sol_socket, win_so_rcvtimeo, 1000), 0);
    EXPECT_EQ(set_int(s, win_ipproto_tcp, win_tcp_nodelay, 1), ws::SOCKET_ERROR);

    faults::fail(faults::Operation::recv, ws::WSAEWOULDBLOCK, 2);
    char byte;
    EXPECT_EQ(ws::recv(s, &byte, 1, 0), 1);
    EXPECT_EQ(ws::recv(s, &byte, 1, 0), 1);
    EXPECT_EQ(ws::recv(s, &byte, 1, 0), ws::SOCKET_ERROR);
    EXPECT_EQ(ws::WSAGetLastError(), ws::WSAEWOULDBLOCK);
    EXPECT_EQ(ws::recv(s, &byte, 1, 0), 1);

    // The query succeeds and reports the planned code as pending.
    faults::fail(faults::Operation::pending_error, ws::WSAECONNREFUSED);
    EXPECT_EQ(get_int(s, win_sol_socket, win_so_error), ws::WSAECONNREFUSED);
    EXPECT_EQ(get_int(s, win_sol_socket, win_so_error), 0);
}

// A lookup fails once with the planned code; stand-in names replace the
// real one, in order, until cleared.
TEST_F(PlatformFaults, LookupFailsOrGivesStandInsOnDemand) {
    faults::fail(faults::Operation::getaddrinfo, ws::WSATRY_AGAIN);
    {
        Lookup failed("127.0.0.1", "1");
        EXPECT_EQ(failed.code(), ws::WSATRY_AGAIN);
        EXPECT_EQ(failed.list(), nullptr);
    }
    const char *const stand_ins[] = {"127.0.0.2", "127.0.0.3"};
    faults::resolve_as(stand_ins, 2);
    {
        Lookup lookup("localhost", "7");
        ASSERT_EQ(lookup.code(), 0);
        std::vector<std::vector<unsigned char>> found;
        for (const ws::addrinfo *each = lookup.list(); each != nullptr; each = each->ai_next) {
            EXPECT_EQ(port_of(*each), 7);
            found.push_back(address_bytes(*each));
        }
        EXPECT_EQ(found, (std::vector<std::vector<unsigned char>>{{127, 0, 0, 2}, {127, 0, 0, 3}}));
    }
    faults::clear();
    Lookup real("127.0.0.1", "1");
    ASSERT_EQ(real.code(), 0);
    EXPECT_EQ(address_bytes(*real.list()), (std::vector<unsigned char>{127, 0, 0, 1}));
}

TEST_F(PlatformFaults, LimitedSendsAreShortUntilCleared) {
    const ws::SOCKET s = client();
    faults::limit_send(3);
    EXPECT_EQ(ws::send(s, "abcdefghij", 10, 0), 3);
    EXPECT_EQ(ws::send(s, "de", 2, 0), 2);
    faults::clear();
    EXPECT_EQ(ws::send(s, "0123456789", 10, 0), 10);
    EXPECT_EQ(received(15), "abcde0123456789");
}

}  // namespace
