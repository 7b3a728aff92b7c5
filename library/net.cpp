// The socket layer: connecting over TCP, socket modes, time-outs, and
// socket failures turned into context errors.
#include "net.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/winsock.h"

namespace {

namespace ws = talmoro::winsock;
using talmoro::detail::__tovraSetErrorFromErrno;

// Messages that carry a number or a text are formatted into a buffer of the
// message's own size: the cut is the one __tovraSetError makes, and
// nothing needs the heap.
TALMORO_PRINTF(3, 4) void set_error_printf(tovraContext *c, int type, const char *format, ...) noexcept;

void set_error_printf(tovraContext *c, int type, const char *format, ...) noexcept {
    char message[sizeof(tovraContext::errmsg)];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(message, sizeof message, format, ap);
    va_end(ap);
    __tovraSetError(c, type, message);
}

// A failed socket call's code goes into errno first; the message is made
// from errno.
void record_socket_error(tovraContext *c, int code, const char *prefix) noexcept {
    errno = code;
    __tovraSetErrorFromErrno(c, prefix);
}

// Closes a socket that failed; a context never keeps a handle that is gone,
// so tovraFree can't close it twice.
int close_after_failure(tovraContext *c, ws::SOCKET fd) noexcept {
    ws::closesocket(fd);
    if (c->sock == fd) c->sock = 0;
    return TOVRA_ERR;
}

// 0 (no socket) and negative values are never handles: refused before any
// call, so that a context without a socket can't reach standard input.
[[nodiscard]] bool is_handle(ws::SOCKET fd) noexcept { return fd > 0; }

// A port the address can't hold would otherwise be cut to its low 16 bits.
[[nodiscard]] bool check_port(tovraContext *c, int port) noexcept {
    if (port >= 0 && port <= 65535) return true;
    set_error_printf(c, TOVRA_ERR_OTHER, "Invalid port: %d (must be 0 to 65535)", port);
    return false;
}

// A negative field has no meaning as a wait; refused rather than guessed.
[[nodiscard]] bool check_timeout(tovraContext *c, const ::timeval &tv) noexcept {
    if (tv.tv_sec >= 0 && tv.tv_usec >= 0) return true;
    __tovraSetError(c, TOVRA_ERR_OTHER, "Invalid timeout: negative field");
    return false;
}

[[nodiscard]] bool check_connect_timeout(tovraContext *c, const ::timeval *timeout) noexcept {
    return timeout == nullptr || check_timeout(c, *timeout);
}

// A context that connects again first lets go of the socket it has.
void drop_socket(tovraContext *c) noexcept {
    if (is_handle(c->sock)) ws::closesocket(c->sock);
    c->sock = 0;
    c->flags &= ~TOVRA_CONNECTED;
}

// The socket of a connect attempt, closed on every way out but success.
class AttemptSocket {
public:
    explicit AttemptSocket(ws::SOCKET fd) noexcept : fd_(fd) {}
    ~AttemptSocket() {
        if (fd_ != ws::INVALID_SOCKET) ws::closesocket(fd_);
    }
    AttemptSocket(const AttemptSocket &) = delete;
    AttemptSocket &operator=(const AttemptSocket &) = delete;

    [[nodiscard]] ws::SOCKET get() const noexcept { return fd_; }
    [[nodiscard]] ws::SOCKET hand_over() noexcept { return std::exchange(fd_, ws::INVALID_SOCKET); }

private:
    ws::SOCKET fd_;
};

[[nodiscard]] bool set_int_option(ws::SOCKET fd, int level, int option, std::int32_t value) noexcept {
    return ws::setsockopt(fd, level, option, reinterpret_cast<const char *>(&value),
                          static_cast<int>(sizeof value)) == 0;
}

// Records the failure but leaves the socket to the caller.
[[nodiscard]] bool set_mode(tovraContext *c, ws::SOCKET fd, bool blocking) noexcept {
    std::uint32_t non_blocking = blocking ? 0 : 1;
    if (ws::ioctlsocket(fd, ws::FIONBIO, &non_blocking) == 0) return true;
    errno = ws::WSAGetLastError();
    set_error_printf(c, TOVRA_ERR_IO, "ioctlsocket(FIONBIO): %d\n", errno);
    return false;
}

// The socket's pending error into *pending; false (recorded) when the
// query itself fails.
[[nodiscard]] bool query_pending_error(tovraContext *c, ws::SOCKET fd, int *pending) noexcept {
    std::int32_t code = 0;
    int length = static_cast<int>(sizeof code);
    if (ws::getsockopt(fd, ws::SOL_SOCKET, ws::SO_ERROR, reinterpret_cast<char *>(&code), &length) != 0) {
        record_socket_error(c, ws::WSAGetLastError(), "getsockopt(SO_ERROR)");
        return false;
    }
    *pending = code;
    return true;
}

// A dotted address is taken as it is; anything else, including the two
// texts inet_addr can't tell from a failure, is looked up. Only the first
// address found is ever tried.
[[nodiscard]] bool resolve(const char *host, ws::in_addr *address) noexcept {
    const std::uint32_t numeric = ws::inet_addr(host);
    if (numeric != 0 && numeric != ws::INADDR_NONE) {
        address->s_addr = numeric;
        return true;
    }
    const ws::hostent *entry = ws::gethostbyname(host);
    if (entry == nullptr || entry->h_addr_list == nullptr || entry->h_addr_list[0] == nullptr ||
        entry->h_length < static_cast<std::int16_t>(sizeof address->s_addr))
        return false;
    std::memcpy(&address->s_addr, entry->h_addr_list[0], sizeof address->s_addr);
    return true;
}

void record_connect_failure(tovraContext *c, int code) noexcept {
    if (code == ws::WSAECONNREFUSED) {
        errno = code;
        __tovraSetError(c, TOVRA_ERR_IO, "Connection refused");
        return;
    }
    record_socket_error(c, code, nullptr);
}

ws::timeval to_platform(const ::timeval &tv) noexcept {
    return {static_cast<std::int32_t>(tv.tv_sec), static_cast<std::int32_t>(tv.tv_usec)};
}

// Waits for a connect under way, at most *timeout (no limit when null). A
// failed connect shows in the exception set only, so both sets are watched:
// otherwise a refusal without a time-out would never be noticed.
[[nodiscard]] bool await_connect(tovraContext *c, ws::SOCKET fd, const ::timeval *timeout) noexcept {
    ws::fd_set writable;
    ws::fd_set failed;
    ws::fd_zero(&writable);
    ws::fd_add(fd, &writable);
    ws::fd_zero(&failed);
    ws::fd_add(fd, &failed);
    ws::timeval limit{};
    if (timeout != nullptr) limit = to_platform(*timeout);
    if (ws::select(ws::fd_set_size, nullptr, &writable, &failed, timeout != nullptr ? &limit : nullptr) ==
        ws::SOCKET_ERROR) {
        record_socket_error(c, ws::WSAGetLastError(), "select(2)");
        return false;
    }
    if (ws::fd_isset(fd, &writable) == 0 && ws::fd_isset(fd, &failed) == 0) {
        record_socket_error(c, ws::WSAETIMEDOUT, nullptr);
        return false;
    }
    int pending = 0;
    if (!query_pending_error(c, fd, &pending)) return false;
    if (pending != 0) {
        record_connect_failure(c, pending);
        return false;
    }
    return true;
}

// Without a time-out the connect runs in the socket's default blocking
// mode. With one (on a blocking context) it is issued non-blocking, so that
// the wait, bounded by the time-out, is what decides.
[[nodiscard]] bool establish(tovraContext *c, ws::SOCKET fd, const ws::sockaddr_in &address, bool blocking,
                             const ::timeval *timeout) noexcept {
    const bool bounded = blocking && timeout != nullptr;
    if (bounded && !set_mode(c, fd, false)) return false;
    if (ws::connect(fd, reinterpret_cast<const ws::sockaddr *>(&address), static_cast<int>(sizeof address)) ==
        0)
        return true;
    int code = ws::WSAGetLastError();
    if (code == ws::WSAEINVAL || code == ws::WSAEWOULDBLOCK) code = ws::WSAEINPROGRESS;
    errno = code;
    if (code != ws::WSAEINPROGRESS) {
        record_connect_failure(c, code);
        return false;
    }
    // A non-blocking context takes a connect under way as made.
    if (!blocking) return true;
    return await_connect(c, fd, timeout);
}

// seconds * 1000 + microseconds / 1000 in 32-bit signed arithmetic; the
// wrap-around of an out-of-range value is computed unsigned, never as
// overflow.
std::int32_t timeout_milliseconds(const ::timeval &tv) noexcept {
    const ws::timeval platform = to_platform(tv);
    const auto milliseconds = static_cast<std::uint32_t>(platform.tv_sec) * 1000U +
                              static_cast<std::uint32_t>(platform.tv_usec / 1000);
    return static_cast<std::int32_t>(milliseconds);
}

}  // namespace

namespace talmoro::detail {

int tovraSetBlocking(tovraContext *c, int fd, int blocking) noexcept {
    if (set_mode(c, fd, blocking != 0)) return TOVRA_OK;
    return close_after_failure(c, fd);
}

void __tovraSetErrorFromErrno(tovraContext *c, const char *prefix) noexcept {
    const int code = errno;
    // Starts empty: a lookup that finds no fitting text leaves it untouched.
    char message[sizeof(tovraContext::errmsg)] = "";
    std::size_t used = 0;
    if (prefix != nullptr) {
        const int written = std::snprintf(message, sizeof message, "%s: ", prefix);
        used = std::min(static_cast<std::size_t>(std::max(written, 0)), sizeof message - 1);
    }
    tovraStrerror(code, message + used, sizeof message - used);
    __tovraSetError(c, TOVRA_ERR_IO, message);
}

}  // namespace talmoro::detail

TALMORO_API int tovraContextConnectTcp(tovraContext *c, const char *addr, int port,
                                       const struct timeval *timeout) noexcept {
    if (c == nullptr) return TOVRA_ERR;
    if (!check_port(c, port) || !check_connect_timeout(c, timeout)) return TOVRA_ERR;
    drop_socket(c);
    const bool blocking = (c->flags & TOVRA_BLOCK) != 0;
    const char *host = addr != nullptr ? addr : "";

    const ws::SOCKET fd = ws::socket(ws::AF_INET, ws::SOCK_STREAM, ws::IPPROTO_TCP);
    if (fd == ws::INVALID_SOCKET) {
        set_error_printf(c, TOVRA_ERR_IO, "socket error: %d\n", ws::WSAGetLastError());
        return TOVRA_ERR;
    }
    AttemptSocket attempt{fd};

    // A close waits up to 2 seconds for unsent data; not worth failing for.
    const ws::linger close_wait{1, 2};
    ws::setsockopt(fd, ws::SOL_SOCKET, ws::SO_LINGER, reinterpret_cast<const char *>(&close_wait),
                   static_cast<int>(sizeof close_wait));
    if (!set_int_option(fd, ws::SOL_SOCKET, ws::SO_REUSEADDR, 1)) {
        errno = ws::WSAGetLastError();
        __tovraSetError(c, TOVRA_ERR_IO, nullptr);
        return TOVRA_ERR;
    }

    ws::sockaddr_in address{};
    address.sin_family = ws::AF_INET;
    address.sin_port = ws::htons(static_cast<std::uint16_t>(port));
    if (!resolve(host, &address.sin_addr)) {
        set_error_printf(c, TOVRA_ERR_OTHER, "Can't resolve: %s", host);
        return TOVRA_ERR;
    }
    if (!set_int_option(fd, ws::IPPROTO_TCP, ws::TCP_NODELAY, 1)) {
        set_error_printf(c, TOVRA_ERR_IO, "setsockopt(TCP_NODELAY): %d",
                         static_cast<int>(talmoro::win32::GetLastError()));
        return TOVRA_ERR;
    }
    if (!establish(c, attempt.get(), address, blocking, timeout)) return TOVRA_ERR;

    // From here tovraSetBlocking closes the socket itself on failure.
    const ws::SOCKET connected = attempt.hand_over();
    if (talmoro::detail::tovraSetBlocking(c, connected, blocking ? 1 : 0) != TOVRA_OK) return TOVRA_ERR;
    c->flags |= TOVRA_CONNECTED;
    c->sock = connected;
    return TOVRA_OK;
}

TALMORO_API int tovraContextConnectUnix(tovraContext *c, const char *path,
                                        const struct timeval *timeout) noexcept {
    if (c == nullptr) return TOVRA_ERR;
    if (!check_connect_timeout(c, timeout)) return TOVRA_ERR;
    set_error_printf(c, TOVRA_ERR_IO, "Unix sockets are not suported on Windows platform. (%s)\n",
                     path != nullptr ? path : "");
    return TOVRA_ERR;
}

TALMORO_API int tovraContextSetTimeout(tovraContext *c, struct timeval tv) noexcept {
    if (c == nullptr) return TOVRA_ERR;
    if (!check_timeout(c, tv)) return TOVRA_ERR;
    if (!is_handle(c->sock)) {
        record_socket_error(c, ws::WSAENOTSOCK, "setsockopt(SO_RCVTIMEO)");
        return TOVRA_ERR;
    }
    const std::int32_t milliseconds = timeout_milliseconds(tv);
    if (!set_int_option(c->sock, ws::SOL_SOCKET, ws::SO_RCVTIMEO, milliseconds)) {
        record_socket_error(c, ws::WSAGetLastError(), "setsockopt(SO_RCVTIMEO)");
        return TOVRA_ERR;
    }
    if (!set_int_option(c->sock, ws::SOL_SOCKET, ws::SO_SNDTIMEO, milliseconds)) {
        record_socket_error(c, ws::WSAGetLastError(), "setsockopt(SO_SNDTIMEO)");
        return TOVRA_ERR;
    }
    return TOVRA_OK;
}

TALMORO_API int tovraCheckSocketError(tovraContext *c, int fd) noexcept {
    if (c == nullptr) return TOVRA_ERR;
    if (!is_handle(fd)) {
        record_socket_error(c, ws::WSAENOTSOCK, "getsockopt(SO_ERROR)");
        return TOVRA_ERR;
    }
    int pending = 0;
    if (!query_pending_error(c, fd, &pending)) return close_after_failure(c, fd);
    if (pending == 0) return TOVRA_OK;
    record_socket_error(c, pending, nullptr);
    return close_after_failure(c, fd);
}
