#include "test_sockets.h"

#ifdef _WIN32
#  include <winsock2.h>
#  include <ws2tcpip.h>
#  include <windows.h>
#else
#  include <arpa/inet.h>
#  include <fcntl.h>
#  include <netinet/in.h>
#  include <netinet/tcp.h>
#  include <poll.h>
#  include <sys/socket.h>
#  include <unistd.h>

#  include <filesystem>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <vector>

namespace talmoro::testing {

namespace {

#ifdef _WIN32
using native_socket = SOCKET;
using length_type = int;
using io_size = int;
constexpr int send_flags = 0;  // Windows raises no signal on a closed peer
const char *option_bytes(const void *value) { return static_cast<const char *>(value); }

native_socket native(socket_handle s) { return static_cast<native_socket>(s); }
socket_handle handle(native_socket s) {
    return s == INVALID_SOCKET ? no_socket : static_cast<socket_handle>(s);
}

// At most INT_MAX bytes per call, as Windows counts them.
io_size io_length(std::size_t size) { return static_cast<io_size>(std::min<std::size_t>(size, 0x7fffffff)); }
#else
using native_socket = int;
using length_type = socklen_t;
constexpr int send_flags = MSG_NOSIGNAL;
const void *option_bytes(const void *value) { return value; }

native_socket native(socket_handle s) { return s; }
socket_handle handle(native_socket s) { return s < 0 ? no_socket : s; }
std::size_t io_length(std::size_t size) { return size; }
#endif

#ifdef _WIN32
// Handle values below this are searched for sockets; a test process holds a
// few hundred handles at most, and handles take the lowest free values.
constexpr std::uintptr_t handle_values = 1 << 14;
#endif

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

int set_int_option(socket_handle s, int level, int name, int value) {
    start_sockets();
    return ::setsockopt(native(s), level, name, option_bytes(&value), sizeof value) == 0 ? 0 : -1;
}

}  // namespace

void start_sockets() {
#ifdef _WIN32
    // Never cleaned up: servers of static objects may still close sockets
    // while the process ends.
    static std::once_flag started;
    std::call_once(started, [] {
        WSADATA data;
        ::WSAStartup(MAKEWORD(2, 2), &data);
    });
#endif
}

socket_handle tcp_socket() {
    start_sockets();
#ifdef _WIN32
    return handle(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
#else
    return handle(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
#endif
}

socket_handle listen_loopback(std::uint16_t port, int backlog, std::string &error, int receive_buffer) {
    SocketHandle listener{tcp_socket()};
    if (!listener.valid()) {
        error = socket_error_text("socket");
        return no_socket;
    }
#ifndef _WIN32
    // Windows' SO_REUSEADDR would let a second listener take a port in use;
    // its binds are not held up by closed connections anyway.
    if (set_int_option(listener.get(), SOL_SOCKET, SO_REUSEADDR, 1) != 0) {
        error = socket_error_text("setsockopt(SO_REUSEADDR)");
        return no_socket;
    }
#endif
    // Accepted sockets inherit the size, and the window is fixed at the
    // handshake, so it is set on the listener.
    if (receive_buffer > 0 && set_receive_buffer(listener.get(), receive_buffer) != 0) {
        error = socket_error_text("setsockopt(SO_RCVBUF)");
        return no_socket;
    }
    const sockaddr_in address = loopback(port);
    if (::bind(native(listener.get()), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        error = socket_error_text("bind");
        return no_socket;
    }
    if (::listen(native(listener.get()), backlog) != 0) {
        error = socket_error_text("listen");
        return no_socket;
    }
    return listener.release();
}

socket_handle bind_loopback(std::string &error) {
    SocketHandle s{tcp_socket()};
    if (!s.valid()) {
        error = socket_error_text("socket");
        return no_socket;
    }
    const sockaddr_in address = loopback(0);
    if (::bind(native(s.get()), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        error = socket_error_text("bind");
        return no_socket;
    }
    return s.release();
}

socket_handle listen_loopback6(std::string &error) {
    start_sockets();
    SocketHandle s{handle(::socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP))};
    if (!s.valid()) {
        error = socket_error_text("socket");
        return no_socket;
    }
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    if (::bind(native(s.get()), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        error = socket_error_text("bind");
        return no_socket;
    }
    if (::listen(native(s.get()), 4) != 0) {
        error = socket_error_text("listen");
        return no_socket;
    }
    return s.release();
}

std::uint16_t local_port(socket_handle s) {
    sockaddr_storage address{};
    length_type size = sizeof address;
    if (::getsockname(native(s), reinterpret_cast<sockaddr *>(&address), &size) != 0) return 0;
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6 *>(&address)->sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in *>(&address)->sin_port);
}

int connect_loopback(socket_handle s, std::uint16_t port) {
    const sockaddr_in address = loopback(port);
    return ::connect(native(s), reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0 ? 0 : -1;
}

socket_handle connect_to_loopback(std::uint16_t port) {
    SocketHandle s{tcp_socket()};
    if (!s.valid() || connect_loopback(s.get(), port) != 0) return no_socket;
    return s.release();
}

socket_handle accept_socket(socket_handle listener) {
#ifdef _WIN32
    return handle(::accept(native(listener), nullptr, nullptr));
#else
    return handle(::accept4(native(listener), nullptr, nullptr, SOCK_CLOEXEC));
#endif
}

socket_handle accept_within(socket_handle listener, int timeout_ms) {
    if (!wait_socket(listener, poll_in, timeout_ms)) return no_socket;
    return accept_socket(listener);
}

int close_socket(socket_handle s) {
#ifdef _WIN32
    return ::closesocket(native(s)) == 0 ? 0 : -1;
#else
    return ::close(s);
#endif
}

bool set_nonblocking(socket_handle s) {
#ifdef _WIN32
    u_long on = 1;
    return ::ioctlsocket(native(s), FIONBIO, &on) == 0;
#else
    const int flags = ::fcntl(s, F_GETFL);
    return flags >= 0 && ::fcntl(s, F_SETFL, flags | O_NONBLOCK) == 0;
#endif
}

long send_bytes(socket_handle s, const void *bytes, std::size_t size) {
    return static_cast<long>(
        ::send(native(s), static_cast<const char *>(bytes), io_length(size), send_flags));
}

long receive_bytes(socket_handle s, void *into, std::size_t size) {
    return static_cast<long>(::recv(native(s), static_cast<char *>(into), io_length(size), 0));
}

int shutdown_sending(socket_handle s) {
#ifdef _WIN32
    return ::shutdown(native(s), SD_SEND) == 0 ? 0 : -1;
#else
    return ::shutdown(s, SHUT_WR);
#endif
}

int set_receive_buffer(socket_handle s, int bytes) { return set_int_option(s, SOL_SOCKET, SO_RCVBUF, bytes); }
int set_send_buffer(socket_handle s, int bytes) { return set_int_option(s, SOL_SOCKET, SO_SNDBUF, bytes); }
int set_no_delay(socket_handle s) { return set_int_option(s, IPPROTO_TCP, TCP_NODELAY, 1); }

int set_reset_on_close(socket_handle s) {
    ::linger abort_on_close{};
    abort_on_close.l_onoff = 1;
    abort_on_close.l_linger = 0;
    return ::setsockopt(native(s), SOL_SOCKET, SO_LINGER, option_bytes(&abort_on_close),
                        sizeof abort_on_close) == 0
               ? 0
               : -1;
}

int receive_buffer_size(socket_handle s) {
    int value = 0;
    length_type size = sizeof value;
#ifdef _WIN32
    char *into = reinterpret_cast<char *>(&value);
#else
    void *into = &value;
#endif
    return ::getsockopt(native(s), SOL_SOCKET, SO_RCVBUF, into, &size) == 0 ? value : -1;
}

long receive_timeout_ms(socket_handle s) {
#ifdef _WIN32
    DWORD timeout = 0;  // Windows keeps the milliseconds themselves
    int size = sizeof timeout;
    if (::getsockopt(native(s), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char *>(&timeout), &size) != 0)
        return -1;
    return static_cast<long>(timeout);
#else
    timeval timeout{};
    socklen_t size = sizeof timeout;
    if (::getsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &timeout, &size) != 0) return -1;
    return static_cast<long>(timeout.tv_sec * 1000 + timeout.tv_usec / 1000);
#endif
}

bool socket_open(socket_handle s) {
#ifdef _WIN32
    int type = 0;
    int size = sizeof type;
    return ::getsockopt(native(s), SOL_SOCKET, SO_TYPE, reinterpret_cast<char *>(&type), &size) == 0;
#else
    return ::fcntl(s, F_GETFD) != -1;
#endif
}

std::optional<bool> non_blocking(socket_handle s) {
#ifdef _WIN32
    // A connect still under way is let finish first.
    wait_socket(s, poll_out, 1000);
    DWORD saved = 0;
    int size = sizeof saved;
    if (::getsockopt(native(s), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char *>(&saved), &size) != 0)
        return std::nullopt;
    const DWORD probe = 50;
    ::setsockopt(native(s), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char *>(&probe), sizeof probe);
    char byte;
    const int got = ::recv(native(s), &byte, 1, MSG_PEEK);
    const int error = ::WSAGetLastError();
    ::setsockopt(native(s), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char *>(&saved), sizeof saved);
    if (got >= 0) return std::nullopt;
    if (error == WSAEWOULDBLOCK) return true;
    if (error == WSAETIMEDOUT) return false;
    return std::nullopt;
#else
    const int flags = ::fcntl(s, F_GETFL);
    if (flags < 0) return std::nullopt;
    return (flags & O_NONBLOCK) != 0;
#endif
}

int peer_family(socket_handle s) {
    sockaddr_storage peer{};
    length_type size = sizeof peer;
    if (::getpeername(native(s), reinterpret_cast<sockaddr *>(&peer), &size) != 0) return 0;
    switch (peer.ss_family) {
        case AF_INET: return 4;
        case AF_INET6: return 6;
#ifndef _WIN32
        case AF_UNIX: return 1;
#endif
        default: return 0;
    }
}

bool connection_reset(int error) {
#ifdef _WIN32
    return error == WSAECONNRESET;
#else
    return error == ECONNRESET;
#endif
}

bool connect_under_way(int error) {
#ifdef _WIN32
    return error == WSAEWOULDBLOCK;
#else
    return error == EINPROGRESS;
#endif
}

int last_socket_error() {
#ifdef _WIN32
    return ::WSAGetLastError();
#else
    return errno;
#endif
}

bool would_block(int error) {
#ifdef _WIN32
    return error == WSAEWOULDBLOCK || error == WSAEINTR;
#else
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
#endif
}

bool interrupted(int error) {
#ifdef _WIN32
    return error == WSAEINTR;
#else
    return error == EINTR;
#endif
}

std::string socket_error_text(std::string_view call) {
    const int code = last_socket_error();
#ifdef _WIN32
    char text[256] = "";
    const DWORD length = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                          static_cast<DWORD>(code), 0, text, sizeof text, nullptr);
    std::string reason(text, length);
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
    return std::string(call) + ": error " + std::to_string(code) +
           (reason.empty() ? "" : " (" + reason + ")");
#else
    return std::string(call) + ": " + std::generic_category().message(code);
#endif
}

int poll_sockets(socket_poll *entries, std::size_t count, int timeout_ms) {
    start_sockets();
#ifdef _WIN32
    using native_poll = WSAPOLLFD;
    constexpr short native_in = POLLRDNORM, native_out = POLLWRNORM;
#else
    using native_poll = pollfd;
    constexpr short native_in = POLLIN, native_out = POLLOUT;
#endif
    // Only the entries with a socket are passed on: WSAPoll refuses the
    // negative descriptors that poll() skips.
    std::vector<native_poll> polled;
    std::vector<std::size_t> index;
    polled.reserve(count);
    index.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        entries[i].revents = 0;
        if (entries[i].socket == no_socket) continue;
        native_poll entry{};
        entry.fd = native(entries[i].socket);
        entry.events = static_cast<short>(((entries[i].events & poll_in) ? native_in : 0) |
                                          ((entries[i].events & poll_out) ? native_out : 0));
        polled.push_back(entry);
        index.push_back(i);
    }
    int ready;
    for (;;) {
#ifdef _WIN32
        // WSAPoll with nothing to watch fails; a sleep is what poll() does.
        if (polled.empty()) {
            ::Sleep(timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms));
            return 0;
        }
        ready = ::WSAPoll(polled.data(), static_cast<ULONG>(polled.size()), timeout_ms);
#else
        ready = ::poll(polled.data(), polled.size(), timeout_ms);
#endif
        if (ready >= 0 || !interrupted(last_socket_error())) break;
    }
    if (ready <= 0) return ready;
    for (std::size_t k = 0; k < polled.size(); ++k) {
        const short got = polled[k].revents;
        short mapped = 0;
        if (got & (POLLIN | POLLRDNORM)) mapped |= poll_in;
        if (got & (POLLOUT | POLLWRNORM)) mapped |= poll_out;
        if (got & POLLERR) mapped |= poll_err;
        if (got & POLLHUP) mapped |= poll_hup;
        entries[index[k]].revents = mapped;
    }
    return ready;
}

bool wait_socket(socket_handle s, short events, int timeout_ms) {
    socket_poll entry{s, events, 0};
    return poll_sockets(&entry, 1, timeout_ms) == 1 && entry.revents != 0;
}

bool socket_pair(socket_handle (&pair)[2]) {
    pair[0] = pair[1] = no_socket;
    std::string error;
    SocketHandle listener{listen_loopback(0, 1, error)};
    if (!listener.valid()) return false;
    SocketHandle writer{connect_to_loopback(local_port(listener.get()))};
    if (!writer.valid()) return false;
    SocketHandle reader{accept_within(listener.get(), 5000)};
    if (!reader.valid()) return false;
    set_no_delay(writer.get());
    pair[0] = reader.release();
    pair[1] = writer.release();
    return true;
}

std::size_t open_handles() {
#ifdef _WIN32
    // The sockets only, found by asking every value a handle of a test
    // process takes whether it is one: Wine keeps no count of a process's
    // handles (GetProcessHandleCount gives 0 there), and the other kinds
    // come and go with threads on both.
    const int saved = ::WSAGetLastError();
    std::size_t count = 0;
    for (std::uintptr_t value = 4; value < handle_values; value += 4) {
        int type = 0;
        int size = sizeof type;
        if (::getsockopt(static_cast<SOCKET>(value), SOL_SOCKET, SO_TYPE, reinterpret_cast<char *>(&type),
                         &size) == 0)
            ++count;
    }
    ::WSASetLastError(saved);
    return count;
#else
    std::size_t count = 0;
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
#endif
}

bool running_under_wine() {
#ifdef _WIN32
    const HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

int process_id() {
#ifdef _WIN32
    return static_cast<int>(::GetCurrentProcessId());
#else
    return static_cast<int>(::getpid());
#endif
}

}  // namespace talmoro::testing
