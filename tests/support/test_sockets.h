// The socket calls of the fixtures and tests, the same on POSIX sockets and
// on Windows Sockets 2, so that a server or a raw peer of a test runs in the
// test process on both.
//
// No system socket header is included here: on Windows those define the
// WSAE* codes, AF_INET and others as macros, which would clash with the
// platform layer's constants of the same names in the tests that use both.
// Everything here is IPv4 on 127.0.0.1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace talmoro::testing {

#ifdef _WIN32
using socket_handle = std::uintptr_t;  // a SOCKET
inline constexpr socket_handle no_socket = ~static_cast<socket_handle>(0);
#else
using socket_handle = int;
inline constexpr socket_handle no_socket = -1;
#endif

// Starts Windows Sockets once for the process (the library never does);
// nothing elsewhere. Every function below calls it.
void start_sockets();

// A TCP socket of the system's (not the library's), or no_socket.
socket_handle tcp_socket();
// A listener on 127.0.0.1:port (0: a free port; SO_REUSEADDR on POSIX), or
// no_socket with the failed call's text in `error`.
socket_handle listen_loopback(std::uint16_t port, int backlog, std::string &error, int receive_buffer = 0);
// A socket bound to a free port of 127.0.0.1 that doesn't listen: the port
// refuses every connect while the socket holds it. no_socket on failure.
socket_handle bind_loopback(std::string &error);
// A listener on [::1] with a free port, or no_socket with the reason in
// `error` (a machine without IPv6 loopback has none).
socket_handle listen_loopback6(std::string &error);
// The local port of a bound socket, 0 when it has none.
std::uint16_t local_port(socket_handle s);
// A blocking connect to 127.0.0.1:port; 0, or -1 with the last error set.
int connect_loopback(socket_handle s, std::uint16_t port);
// A new connected socket to 127.0.0.1:port, or no_socket.
socket_handle connect_to_loopback(std::uint16_t port);
// The next connection of a listener, or no_socket (the last error says why).
socket_handle accept_socket(socket_handle listener);
// Waits up to timeout_ms for a connection, then accepts it; no_socket if none.
socket_handle accept_within(socket_handle listener, int timeout_ms);
int close_socket(socket_handle s);
bool set_nonblocking(socket_handle s);

// send and recv with byte counts (never SIGPIPE): bytes moved, or -1 with
// the last error set.
long send_bytes(socket_handle s, const void *bytes, std::size_t size);
long receive_bytes(socket_handle s, void *into, std::size_t size);
// Ends the sending direction (FIN) and keeps the socket open.
int shutdown_sending(socket_handle s);

// Socket options the tests set, each 0 on success.
int set_receive_buffer(socket_handle s, int bytes);
int set_send_buffer(socket_handle s, int bytes);
int set_no_delay(socket_handle s);
// SO_LINGER 0: the close that follows sends a reset.
int set_reset_on_close(socket_handle s);
// The option's value, or -1.
int receive_buffer_size(socket_handle s);
// SO_RCVTIMEO in milliseconds (0: none), or -1 when it can't be read.
long receive_timeout_ms(socket_handle s);

// Whether the socket handle is open (a socket the system knows).
bool socket_open(socket_handle s);
// Whether a connected socket is in non-blocking mode. Windows can't say, so
// there a peek bounded by a short receive time-out tells (the time-out is
// put back afterwards); nullopt when the answer can't be had, as when
// bytes are waiting.
std::optional<bool> non_blocking(socket_handle s);
// The address family of the peer: 4, 6, or 1 for a Unix-domain socket; 0
// when there is none.
int peer_family(socket_handle s);

// The calling thread's last socket error (errno, or WSAGetLastError()).
int last_socket_error();
// The last error meant "try again": EAGAIN, EWOULDBLOCK, EINTR or 10035.
bool would_block(int error);
// The error was a reset by the peer (ECONNRESET, 10054).
bool connection_reset(int error);
// A non-blocking connect's error meant "under way": EINPROGRESS, or 10035.
bool connect_under_way(int error);
// The last error meant the call was interrupted by a signal (EINTR, 10004).
bool interrupted(int error);
// "call: reason" for the last socket error.
std::string socket_error_text(std::string_view call);

// poll() over sockets (WSAPoll on Windows). Entries with no_socket are
// ignored and get no events.
inline constexpr short poll_in = 0x0001;
inline constexpr short poll_out = 0x0004;
inline constexpr short poll_err = 0x0008;
inline constexpr short poll_hup = 0x0010;
struct socket_poll {
    socket_handle socket;
    short events;  // poll_in | poll_out
    short revents;
};
// The number of entries with events, 0 on time-out, -1 on failure
// (interrupted calls are retried). timeout_ms < 0: no limit.
int poll_sockets(socket_poll *entries, std::size_t count, int timeout_ms);
// One socket: true when it shows any of `events` (or an error or hang-up)
// within timeout_ms.
bool wait_socket(socket_handle s, short events, int timeout_ms);

// Two connected loopback sockets, where a pipe would do on POSIX: a byte
// written to one wakes a poll on the other. False when either failed.
bool socket_pair(socket_handle (&pair)[2]);

// Descriptors the process has open (on Windows: its sockets), to show that
// nothing leaked.
std::size_t open_handles();

// Whether this Windows program runs under Wine, whose sockets differ from
// Windows' own in a few answers that tests skip there; false elsewhere.
bool running_under_wine();

// This process's id, for names unique to a run.
int process_id();

// A socket closed when its owner goes.
class SocketHandle {
public:
    SocketHandle() = default;
    explicit SocketHandle(socket_handle s) : socket_(s) {}
    SocketHandle(SocketHandle &&other) noexcept : socket_(std::exchange(other.socket_, no_socket)) {}
    SocketHandle &operator=(SocketHandle &&other) noexcept {
        if (this != &other) {
            reset();
            socket_ = std::exchange(other.socket_, no_socket);
        }
        return *this;
    }
    SocketHandle(const SocketHandle &) = delete;
    SocketHandle &operator=(const SocketHandle &) = delete;
    ~SocketHandle() { reset(); }

    socket_handle get() const { return socket_; }
    bool valid() const { return socket_ != no_socket; }
    socket_handle release() { return std::exchange(socket_, no_socket); }
    void reset() {
        if (socket_ != no_socket) close_socket(socket_);
        socket_ = no_socket;
    }

private:
    socket_handle socket_ = no_socket;
};

}  // namespace talmoro::testing
