// The socket layer: connecting over TCP (to every address of a name in
// turn) and over Unix-domain sockets, socket modes, time-outs, keepalive,
// connecting again, and socket failures turned into context errors.
#include "net.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

#include "cache/client_cache.h"
#include "context.h"
#include "platform/winsock.h"
#include "seam.h"

namespace {

namespace ws = talmoro::winsock;
using talmoro::detail::__tovraSetErrorFromErrno;
using talmoro::detail::ConnectSettings;
using talmoro::detail::settings_of;
using talmoro::detail::Transport;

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

void record_out_of_memory(tovraContext *c) noexcept { __tovraSetError(c, TOVRA_ERR_OOM, "Out of memory"); }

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

// A checked connect time-out, clamped into *storage; null stays null.
[[nodiscard]] const ::timeval *clamped(const ::timeval *timeout, ::timeval *storage) noexcept {
    if (timeout == nullptr) return nullptr;
    *storage = talmoro::detail::clampTimeout(*timeout);
    return storage;
}

// A context that connects again first lets go of the socket it has, and
// of the client-side cache that the socket's tracking kept true.
void drop_socket(tovraContext *c) noexcept {
    talmoro::detail::releaseClientCache(c);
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

// One connect time-out shared by every address of an attempt: each address
// gets what the ones before it left.
class ConnectBudget {
public:
    explicit ConnectBudget(const ::timeval *timeout) noexcept : bounded_(timeout != nullptr) {
        if (!bounded_) return;
        const ws::timeval limit = to_platform(*timeout);
        end_ = now() + static_cast<long long>(limit.tv_sec) * 1000000 + limit.tv_usec;
    }

    // What is left, or null when there is no limit.
    [[nodiscard]] const ws::timeval *left() noexcept {
        if (!bounded_) return nullptr;
        const long long microseconds = std::max(end_ - now(), 0LL);
        left_ = {static_cast<std::int32_t>(microseconds / 1000000),
                 static_cast<std::int32_t>(microseconds % 1000000)};
        return &left_;
    }

private:
    static long long now() noexcept {
        return static_cast<long long>(talmoro::win32::GetTickCount64()) * 1000;
    }

    bool bounded_;
    long long end_ = 0;
    ws::timeval left_{};
};

// Waits for a connect under way, at most *timeout (no limit when null). A
// failed connect shows in the exception set only, so both sets are watched:
// otherwise a refusal without a time-out would never be noticed.
[[nodiscard]] bool await_connect(tovraContext *c, ws::SOCKET fd, const ws::timeval *timeout) noexcept {
    ws::fd_set writable;
    ws::fd_set failed;
    ws::fd_zero(&writable);
    ws::fd_add(fd, &writable);
    ws::fd_zero(&failed);
    ws::fd_add(fd, &failed);
    if (ws::select(ws::fd_set_size, nullptr, &writable, &failed, timeout) == ws::SOCKET_ERROR) {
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
[[nodiscard]] bool establish(tovraContext *c, ws::SOCKET fd, const ws::sockaddr *address, std::size_t length,
                             bool blocking, const ws::timeval *timeout) noexcept {
    const bool bounded = blocking && timeout != nullptr;
    if (bounded && !set_mode(c, fd, false)) return false;
    if (ws::connect(fd, address, static_cast<int>(length)) == 0) return true;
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

// seconds * 1000 + microseconds / 1000 in 32-bit signed arithmetic, of a
// time-out clampTimeout() brought within its range.
std::int32_t timeout_milliseconds(const ::timeval &tv) noexcept {
    const ws::timeval platform = to_platform(tv);
    const auto milliseconds = static_cast<std::uint32_t>(platform.tv_sec) * 1000U +
                              static_cast<std::uint32_t>(platform.tv_usec / 1000);
    return static_cast<std::int32_t>(milliseconds);
}

// The socket of a made connect becomes the context's, in the context's mode.
int adopt(tovraContext *c, AttemptSocket &attempt, bool blocking) noexcept {
    // From here tovraSetBlocking closes the socket itself on failure.
    const ws::SOCKET connected = attempt.hand_over();
    if (talmoro::detail::tovraSetBlocking(c, connected, blocking ? 1 : 0) != TOVRA_OK) return TOVRA_ERR;
    c->flags |= TOVRA_CONNECTED;
    c->sock = connected;
    return TOVRA_OK;
}

[[nodiscard]] bool is_blocking(const tovraContext *c) noexcept { return (c->flags & TOVRA_BLOCK) != 0; }

// The options of every TCP socket of a context; false (recorded) when one
// is refused.
[[nodiscard]] bool set_tcp_options(tovraContext *c, ws::SOCKET fd) noexcept {
    // A close waits up to 2 seconds for unsent data; not worth failing for.
    const ws::linger close_wait{1, 2};
    ws::setsockopt(fd, ws::SOL_SOCKET, ws::SO_LINGER, reinterpret_cast<const char *>(&close_wait),
                   static_cast<int>(sizeof close_wait));
    if (!set_int_option(fd, ws::SOL_SOCKET, ws::SO_REUSEADDR, 1)) {
        errno = ws::WSAGetLastError();
        __tovraSetError(c, TOVRA_ERR_IO, nullptr);
        return false;
    }
    if (!set_int_option(fd, ws::IPPROTO_TCP, ws::TCP_NODELAY, 1)) {
        set_error_printf(c, TOVRA_ERR_IO, "setsockopt(TCP_NODELAY): %d",
                         static_cast<int>(talmoro::win32::GetLastError()));
        return false;
    }
    return true;
}

// A stream socket of `family`, or INVALID_SOCKET with the context's error set.
ws::SOCKET open_socket(tovraContext *c, int family, int protocol) noexcept {
    const ws::SOCKET fd = ws::socket(family, ws::SOCK_STREAM, protocol);
    if (fd == ws::INVALID_SOCKET)
        set_error_printf(c, TOVRA_ERR_IO, "socket error: %d\n", ws::WSAGetLastError());
    return fd;
}

// One address of a name: its own socket, options and connect.
int connect_address(tovraContext *c, const ws::addrinfo &address, const ws::timeval *timeout) noexcept {
    const ws::SOCKET fd = open_socket(c, address.ai_family, ws::IPPROTO_TCP);
    if (fd == ws::INVALID_SOCKET) return TOVRA_ERR;
    AttemptSocket attempt{fd};
    if (!set_tcp_options(c, fd)) return TOVRA_ERR;
    if (!establish(c, fd, address.ai_addr, address.ai_addrlen, is_blocking(c), timeout)) return TOVRA_ERR;
    return adopt(c, attempt, is_blocking(c));
}

// A connect issued on a non-blocking socket: made at once, under way (the
// socket is the context's either way), or failed at once.
int start_on_socket(tovraContext *c, AttemptSocket &attempt, const ws::sockaddr *address,
                    std::size_t length) noexcept {
    if (!set_mode(c, attempt.get(), false)) return TOVRA_ERR;
    if (ws::connect(attempt.get(), address, static_cast<int>(length)) == 0) return adopt(c, attempt, false);
    const int code = ws::WSAGetLastError();
    if (code != ws::WSAEWOULDBLOCK && code != ws::WSAEINPROGRESS && code != ws::WSAEINVAL) {
        record_connect_failure(c, code);
        return TOVRA_ERR;
    }
    c->sock = attempt.hand_over();
    return TOVRA_OK;
}

int start_address(tovraContext *c, const ws::addrinfo &address) noexcept {
    const ws::SOCKET fd = open_socket(c, address.ai_family, ws::IPPROTO_TCP);
    if (fd == ws::INVALID_SOCKET) return TOVRA_ERR;
    AttemptSocket attempt{fd};
    if (!set_tcp_options(c, fd)) return TOVRA_ERR;
    return start_on_socket(c, attempt, address.ai_addr, address.ai_addrlen);
}

// The error a context holds, put back between the addresses of one
// attempt: only the last address's failure is reported.
struct ErrorState {
    int code;
    char message[sizeof(tovraContext::errmsg)];

    explicit ErrorState(const tovraContext *c) noexcept : code(c->err) {
        std::memcpy(message, c->errmsg, sizeof message);
    }
    void restore(tovraContext *c) const noexcept {
        c->err = code;
        std::memcpy(c->errmsg, message, sizeof message);
    }
};

class AddressList {
public:
    AddressList() noexcept = default;
    ~AddressList() {
        if (first_ != nullptr) ws::freeaddrinfo(first_);
    }
    AddressList(const AddressList &) = delete;
    AddressList &operator=(const AddressList &) = delete;

    ws::addrinfo **out() noexcept { return &first_; }
    [[nodiscard]] const ws::addrinfo *first() const noexcept { return first_; }

private:
    ws::addrinfo *first_ = nullptr;
};

// False (recorded) when the name can't be resolved.
[[nodiscard]] bool resolve(tovraContext *c, const char *host, int port, AddressList &addresses) noexcept {
    char service[8];
    *std::to_chars(service, service + sizeof service - 1, port).ptr = '\0';
    ws::addrinfo hints{};
    hints.ai_family = ws::AF_UNSPEC;
    hints.ai_socktype = ws::SOCK_STREAM;
    hints.ai_protocol = ws::IPPROTO_TCP;
    const int lookup = ws::getaddrinfo(host, service, &hints, addresses.out());
    if (lookup == ws::WSA_NOT_ENOUGH_MEMORY) {
        record_out_of_memory(c);
        return false;
    }
    if (lookup != 0) {
        set_error_printf(c, TOVRA_ERR_OTHER, "Can't resolve: %s", host);
        return false;
    }
    return true;
}

int connect_tcp(tovraContext *c, const char *host, int port, const ::timeval *timeout) noexcept {
    AddressList addresses;
    if (!resolve(c, host, port, addresses)) return TOVRA_ERR;
    // The budget starts once the name is known: a lookup can't be bounded.
    ConnectBudget budget{timeout};
    const ErrorState before{c};
    for (const ws::addrinfo *each = addresses.first(); each != nullptr; each = each->ai_next) {
        before.restore(c);
        if (connect_address(c, *each, budget.left()) == TOVRA_OK) return TOVRA_OK;
    }
    return TOVRA_ERR;
}

// Where the platform gives the library no Unix-domain sockets (Windows),
// every Unix connect is refused with the path named, touching nothing.
[[nodiscard]] bool refuse_unix(tovraContext *c, const char *path) noexcept {
    if constexpr (ws::unix_domain_sockets) return false;
    set_error_printf(c, TOVRA_ERR_IO, "Unix sockets are not suported on Windows platform. (%s)\n",
                     path != nullptr ? path : "(null)");
    return true;
}

// Refused before any socket: a path that does not fit would be cut.
[[nodiscard]] bool check_unix_path(tovraContext *c, const char *path) noexcept {
    if (path == nullptr || *path == '\0') {
        __tovraSetError(c, TOVRA_ERR_OTHER, "Invalid Unix socket path: empty");
        return false;
    }
    const std::size_t length = std::strlen(path);
    if (length < ws::UNIX_PATH_MAX) return true;
    set_error_printf(c, TOVRA_ERR_OTHER, "Unix socket path too long: %zu bytes (at most %zu)", length,
                     ws::UNIX_PATH_MAX - 1);
    return false;
}

// The address of a path check_unix_path() accepted, its NUL included.
ws::sockaddr_un unix_address(const char *path) noexcept {
    ws::sockaddr_un address{};
    address.sun_family = ws::AF_UNIX;
    std::memcpy(address.sun_path, path, std::strlen(path) + 1);
    return address;
}

int connect_unix(tovraContext *c, const char *path, const ::timeval *timeout) noexcept {
    const ws::sockaddr_un address = unix_address(path);
    const ws::SOCKET fd = open_socket(c, ws::AF_UNIX, 0);
    if (fd == ws::INVALID_SOCKET) return TOVRA_ERR;
    AttemptSocket attempt{fd};
    ConnectBudget budget{timeout};
    if (!establish(c, fd, reinterpret_cast<const ws::sockaddr *>(&address), sizeof address, is_blocking(c),
                   budget.left()))
        return TOVRA_ERR;
    return adopt(c, attempt, is_blocking(c));
}

// A new endpoint: its settings replace those of the last one, whose
// command time-out, keepalive and transport belonged to a socket that is
// gone.
[[nodiscard]] bool remember_endpoint(tovraContext *c, Transport transport, const char *address, int port,
                                     const ::timeval *timeout) noexcept {
    const mox copy = moxnew(address);
    if (copy == nullptr) {
        record_out_of_memory(c);
        return false;
    }
    talmoro::detail::closeTransport(c);
    ConnectSettings &settings = settings_of(c);
    moxfree(settings.address);
    // A new connect is no longer the one the options made, and speaks the
    // first protocol until a HELLO says otherwise.
    talmoro::detail::releaseSetup(settings.setup);
    settings = ConnectSettings{};
    talmoro::detail::protocol_of(c).version = 2;
    settings.transport = transport;
    settings.address = copy;
    settings.port = port;
    settings.bounded = timeout != nullptr;
    if (timeout != nullptr) settings.connect_timeout = *timeout;
    return true;
}

// Nothing queued or half-read survives a reconnect: a fresh output buffer
// and a fresh reader with the old one's settings.
[[nodiscard]] bool start_afresh(tovraContext *c) noexcept {
    const mox buffer = moxempty();
    tovraReader *reader = tovraReaderCreate();
    if (buffer == nullptr || reader == nullptr) {
        moxfree(buffer);
        tovraReaderFree(reader);
        record_out_of_memory(c);
        return false;
    }
    reader->maxspare = c->reader->maxspare;
    reader->ops = c->reader->ops;
    reader->userdata = c->reader->userdata;
    moxfree(c->outbuf);
    tovraReaderFree(c->reader);
    c->outbuf = buffer;
    c->reader = reader;
    // The old connection's replies can never come.
    talmoro::detail::owed_replies_of(c) = 0;
    return true;
}

void clear_error(tovraContext *c) noexcept {
    c->err = 0;
    c->errmsg[0] = '\0';
}

}  // namespace

namespace talmoro::detail {

int tovraSetBlocking(tovraContext *c, int fd, int blocking) noexcept {
    if (set_mode(c, fd, blocking != 0)) return TOVRA_OK;
    return close_after_failure(c, fd);
}

int startConnectTcp(tovraContext *c, const char *host, int port) noexcept {
    if (!check_port(c, port)) return TOVRA_ERR;
    const char *name = host != nullptr ? host : "";
    if (!remember_endpoint(c, Transport::tcp, name, port, nullptr)) return TOVRA_ERR;
    drop_socket(c);
    AddressList addresses;
    if (!resolve(c, name, port, addresses)) return TOVRA_ERR;
    const ErrorState before{c};
    for (const ws::addrinfo *each = addresses.first(); each != nullptr; each = each->ai_next) {
        before.restore(c);
        if (start_address(c, *each) == TOVRA_OK) return TOVRA_OK;
    }
    return TOVRA_ERR;
}

int startConnectUnix(tovraContext *c, const char *path) noexcept {
    if (refuse_unix(c, path) || !check_unix_path(c, path)) return TOVRA_ERR;
    if (!remember_endpoint(c, Transport::unix_socket, path, 0, nullptr)) return TOVRA_ERR;
    drop_socket(c);
    const ws::sockaddr_un address = unix_address(path);
    const ws::SOCKET fd = open_socket(c, ws::AF_UNIX, 0);
    if (fd == ws::INVALID_SOCKET) return TOVRA_ERR;
    AttemptSocket attempt{fd};
    return start_on_socket(c, attempt, reinterpret_cast<const ws::sockaddr *>(&address), sizeof address);
}

// The socket of a failure stays the context's: a loop may be watching it,
// and must hear of the end before its number can be reused.
int finishConnect(tovraContext *c) noexcept {
    int pending = 0;
    if (!query_pending_error(c, c->sock, &pending)) return TOVRA_ERR;
    if (pending != 0) {
        record_connect_failure(c, pending);
        return TOVRA_ERR;
    }
    c->flags |= TOVRA_CONNECTED;
    return TOVRA_OK;
}

::timeval clampTimeout(const ::timeval &tv) noexcept {
    constexpr long long longest_milliseconds = 2147483647;
    constexpr long long longest_seconds = longest_milliseconds / 1000;
    // Microseconds past a second are folded into the seconds first, the
    // sum compared before it is made, so that nothing can overflow.
    const long long carried = tv.tv_usec / 1000000;
    long long seconds = longest_seconds;
    long long microseconds = longest_milliseconds % 1000 * 1000;
    if (tv.tv_sec <= longest_seconds - carried &&
        (tv.tv_sec + carried) * 1000 + tv.tv_usec % 1000000 / 1000 <= longest_milliseconds) {
        seconds = tv.tv_sec + carried;
        microseconds = tv.tv_usec % 1000000;
    }
    ::timeval result{};
    result.tv_sec = static_cast<decltype(result.tv_sec)>(seconds);
    result.tv_usec = static_cast<decltype(result.tv_usec)>(microseconds);
    return result;
}

int setSocketTimeouts(tovraContext *c, const ::timeval &tv) noexcept {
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

void recordTimedOut(tovraContext *c) noexcept { record_socket_error(c, ws::WSAETIMEDOUT, nullptr); }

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

int reconnectSocket(tovraContext *c) noexcept {
    const ConnectSettings settings = settings_of(c);
    if (settings.transport == Transport::none) {
        __tovraSetError(c, TOVRA_ERR_OTHER, "Nothing to reconnect to: the context never connected");
        return TOVRA_ERR;
    }
    if (!start_afresh(c)) return TOVRA_ERR;
    drop_socket(c);
    clear_error(c);
    talmoro::detail::protocol_of(c).version = 2;
    const ::timeval *timeout = settings.bounded ? &settings.connect_timeout : nullptr;
    const int connected = settings.transport == Transport::tcp
                              ? connect_tcp(c, settings.address, settings.port, timeout)
                              : connect_unix(c, settings.address, timeout);
    if (connected != TOVRA_OK) return TOVRA_ERR;
    if (settings.has_command_timeout && tovraContextSetTimeout(c, settings.command_timeout) != TOVRA_OK)
        return TOVRA_ERR;
    if (settings.keepalive_seconds > 0 && tovraEnableKeepAlive(c, settings.keepalive_seconds) != TOVRA_OK)
        return TOVRA_ERR;
    // Last: a handshake runs on the socket as it is now set up.
    return talmoro::detail::reconnectTransport(c);
}

}  // namespace talmoro::detail

TALMORO_API int tovraContextConnectTcp(tovraContext *c, const char *addr, int port,
                                       const struct timeval *timeout) noexcept {
    if (c == nullptr) return TOVRA_ERR;
    if (!check_port(c, port) || !check_connect_timeout(c, timeout)) return TOVRA_ERR;
    ::timeval storage{};
    const ::timeval *limit = clamped(timeout, &storage);
    const char *host = addr != nullptr ? addr : "";
    if (!remember_endpoint(c, Transport::tcp, host, port, limit)) return TOVRA_ERR;
    drop_socket(c);
    return connect_tcp(c, host, port, limit);
}

TALMORO_API int tovraContextConnectUnix(tovraContext *c, const char *path,
                                        const struct timeval *timeout) noexcept {
    if (c == nullptr) return TOVRA_ERR;
    if (refuse_unix(c, path)) return TOVRA_ERR;
    if (!check_connect_timeout(c, timeout) || !check_unix_path(c, path)) return TOVRA_ERR;
    ::timeval storage{};
    const ::timeval *limit = clamped(timeout, &storage);
    if (!remember_endpoint(c, Transport::unix_socket, path, 0, limit)) return TOVRA_ERR;
    drop_socket(c);
    return connect_unix(c, path, limit);
}

TALMORO_API int tovraContextSetTimeout(tovraContext *c, struct timeval given) noexcept {
    if (c == nullptr) return TOVRA_ERR;
    if (!check_timeout(c, given)) return TOVRA_ERR;
    const ::timeval tv = talmoro::detail::clampTimeout(given);
    if (talmoro::detail::setSocketTimeouts(c, tv) != TOVRA_OK) return TOVRA_ERR;
    ConnectSettings &settings = settings_of(c);
    settings.has_command_timeout = true;
    settings.command_timeout = tv;
    return TOVRA_OK;
}

TALMORO_API int tovraEnableKeepAlive(tovraContext *c, int seconds) noexcept {
    if (c == nullptr) return TOVRA_ERR;
    if (seconds < 1) {
        set_error_printf(c, TOVRA_ERR_OTHER, "Invalid keepalive interval: %d (must be at least 1 second)",
                         seconds);
        return TOVRA_ERR;
    }
    if (!is_handle(c->sock)) {
        record_socket_error(c, ws::WSAENOTSOCK, "setsockopt(SO_KEEPALIVE)");
        return TOVRA_ERR;
    }
    // The system notices a dead local peer at once.
    if (settings_of(c).transport == Transport::unix_socket) return TOVRA_OK;

    // Three unanswered probes, a third of the idle time apart: a dead peer
    // is noticed about twice `seconds` after the line went quiet.
    const struct {
        int level;
        int option;
        std::int32_t value;
        const char *name;
    } options[] = {
        {ws::SOL_SOCKET, ws::SO_KEEPALIVE, 1, "setsockopt(SO_KEEPALIVE)"},
        {ws::IPPROTO_TCP, ws::TCP_KEEPIDLE, seconds, "setsockopt(TCP_KEEPIDLE)"},
        {ws::IPPROTO_TCP, ws::TCP_KEEPINTVL, std::max(seconds / 3, 1), "setsockopt(TCP_KEEPINTVL)"},
        {ws::IPPROTO_TCP, ws::TCP_KEEPCNT, 3, "setsockopt(TCP_KEEPCNT)"},
    };
    for (const auto &option : options) {
        if (!set_int_option(c->sock, option.level, option.option, option.value)) {
            record_socket_error(c, ws::WSAGetLastError(), option.name);
            return TOVRA_ERR;
        }
    }
    settings_of(c).keepalive_seconds = seconds;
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
