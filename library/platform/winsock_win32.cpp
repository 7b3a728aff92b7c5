// The Windows Sockets operations of winsock.h on the real ws2_32: mostly
// the system's calls as they are, with the test-only fault hook in front,
// keepalive times mapped onto SIO_KEEPALIVE_VALS, Unix-domain sockets
// refused, and lookups copied into one block of the library's heap.
// Built for Windows only; elsewhere (an analyser reading every source)
// the file is empty.
#if defined(_WIN32)

#  include <winsock2.h>
#  include <ws2tcpip.h>
#  include <mstcpip.h>
#  include <windows.h>

namespace {

// The system's values, taken before winsock.h takes their macros away, to
// check the layer's constants against them.
constexpr int system_codes[] = {
    WSA_NOT_ENOUGH_MEMORY,
    WSAEINTR,
    WSAEBADF,
    WSAEACCES,
    WSAEFAULT,
    WSAEINVAL,
    WSAEMFILE,
    WSAEWOULDBLOCK,
    WSAEINPROGRESS,
    WSAEALREADY,
    WSAENOTSOCK,
    WSAEDESTADDRREQ,
    WSAEMSGSIZE,
    WSAEPROTOTYPE,
    WSAENOPROTOOPT,
    WSAEPROTONOSUPPORT,
    WSAESOCKTNOSUPPORT,
    WSAEOPNOTSUPP,
    WSAEAFNOSUPPORT,
    WSAEADDRINUSE,
    WSAEADDRNOTAVAIL,
    WSAENETDOWN,
    WSAENETUNREACH,
    WSAENETRESET,
    WSAECONNABORTED,
    WSAECONNRESET,
    WSAENOBUFS,
    WSAEISCONN,
    WSAENOTCONN,
    WSAESHUTDOWN,
    WSAETIMEDOUT,
    WSAECONNREFUSED,
    WSAEHOSTUNREACH,
    WSANOTINITIALISED,
    WSAHOST_NOT_FOUND,
    WSATRY_AGAIN,
    WSANO_RECOVERY,
    WSANO_DATA,
};
constexpr int system_names[] = {
    AF_UNSPEC,    AF_UNIX,      AF_INET,   AF_INET6,    SOCK_STREAM, IPPROTO_TCP, SOL_SOCKET,
    SO_REUSEADDR, SO_KEEPALIVE, SO_LINGER, SO_SNDTIMEO, SO_RCVTIMEO, SO_ERROR,    TCP_NODELAY,
};
constexpr unsigned long system_fionbio = FIONBIO;
constexpr short system_poll_events[] = {POLLRDNORM, POLLRDBAND, POLLIN,  POLLPRI, POLLWRNORM,
                                        POLLOUT,    POLLWRBAND, POLLERR, POLLHUP, POLLNVAL};
constexpr DWORD system_format_flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
constexpr DWORD system_keepalive_values = SIO_KEEPALIVE_VALS;
constexpr ::SOCKET system_invalid_socket = INVALID_SOCKET;

}  // namespace

#  include "platform/winsock.h"

#  include <algorithm>
#  include <atomic>
#  include <cstring>
#  include <optional>

#  include "alloc.h"
#  include "platform/fault_hook.h"

namespace {

namespace wsa = talmoro::winsock;
namespace win32 = talmoro::win32;
namespace faults = talmoro::winsock::faults;
namespace fault_hook = talmoro::winsock::fault_hook;
using fault_hook::injected_failure;

constexpr int layer_codes[] = {
    wsa::WSA_NOT_ENOUGH_MEMORY,
    wsa::WSAEINTR,
    wsa::WSAEBADF,
    wsa::WSAEACCES,
    wsa::WSAEFAULT,
    wsa::WSAEINVAL,
    wsa::WSAEMFILE,
    wsa::WSAEWOULDBLOCK,
    wsa::WSAEINPROGRESS,
    wsa::WSAEALREADY,
    wsa::WSAENOTSOCK,
    wsa::WSAEDESTADDRREQ,
    wsa::WSAEMSGSIZE,
    wsa::WSAEPROTOTYPE,
    wsa::WSAENOPROTOOPT,
    wsa::WSAEPROTONOSUPPORT,
    wsa::WSAESOCKTNOSUPPORT,
    wsa::WSAEOPNOTSUPP,
    wsa::WSAEAFNOSUPPORT,
    wsa::WSAEADDRINUSE,
    wsa::WSAEADDRNOTAVAIL,
    wsa::WSAENETDOWN,
    wsa::WSAENETUNREACH,
    wsa::WSAENETRESET,
    wsa::WSAECONNABORTED,
    wsa::WSAECONNRESET,
    wsa::WSAENOBUFS,
    wsa::WSAEISCONN,
    wsa::WSAENOTCONN,
    wsa::WSAESHUTDOWN,
    wsa::WSAETIMEDOUT,
    wsa::WSAECONNREFUSED,
    wsa::WSAEHOSTUNREACH,
    wsa::WSANOTINITIALISED,
    wsa::WSAHOST_NOT_FOUND,
    wsa::WSATRY_AGAIN,
    wsa::WSANO_RECOVERY,
    wsa::WSANO_DATA,
};
constexpr int layer_names[] = {
    wsa::AF_UNSPEC,   wsa::AF_UNIX,     wsa::AF_INET,      wsa::AF_INET6,     wsa::SOCK_STREAM,
    wsa::IPPROTO_TCP, wsa::SOL_SOCKET,  wsa::SO_REUSEADDR, wsa::SO_KEEPALIVE, wsa::SO_LINGER,
    wsa::SO_SNDTIMEO, wsa::SO_RCVTIMEO, wsa::SO_ERROR,     wsa::TCP_NODELAY,
};
constexpr short layer_poll_events[] = {wsa::POLLRDNORM, wsa::POLLRDBAND, wsa::POLLIN,     wsa::POLLPRI,
                                       wsa::POLLWRNORM, wsa::POLLOUT,    wsa::POLLWRBAND, wsa::POLLERR,
                                       wsa::POLLHUP,    wsa::POLLNVAL};

template <typename T, std::size_t N>
constexpr bool same(const T (&a)[N], const T (&b)[N]) noexcept {
    for (std::size_t i = 0; i < N; ++i)
        if (a[i] != b[i]) return false;
    return true;
}
static_assert(same(system_codes, layer_codes));
static_assert(same(system_names, layer_names));
static_assert(same(system_poll_events, layer_poll_events));
static_assert(system_fionbio == wsa::FIONBIO);
static_assert(system_format_flags ==
              (win32::FORMAT_MESSAGE_FROM_SYSTEM | win32::FORMAT_MESSAGE_IGNORE_INSERTS));
static_assert(system_invalid_socket == wsa::system_handle(wsa::INVALID_SOCKET));
static_assert(sizeof(wsa::linger) == 4);

int fail_with(int code) noexcept {
    ::WSASetLastError(code);
    return wsa::SOCKET_ERROR;
}

[[nodiscard]] std::optional<faults::Operation> setting_operation(int level, int name) noexcept {
    if (level == wsa::SOL_SOCKET) {
        switch (name) {
            case wsa::SO_LINGER: return faults::Operation::setsockopt_linger;
            case wsa::SO_REUSEADDR: return faults::Operation::setsockopt_reuseaddr;
            case wsa::SO_KEEPALIVE: return faults::Operation::setsockopt_keepalive;
            case wsa::SO_RCVTIMEO: return faults::Operation::setsockopt_rcvtimeo;
            case wsa::SO_SNDTIMEO: return faults::Operation::setsockopt_sndtimeo;
            default: return std::nullopt;
        }
    }
    if (level == wsa::IPPROTO_TCP) {
        switch (name) {
            case wsa::TCP_NODELAY: return faults::Operation::setsockopt_nodelay;
            case wsa::TCP_KEEPIDLE:
            case wsa::TCP_KEEPINTVL:
            case wsa::TCP_KEEPCNT: return faults::Operation::setsockopt_keepalive;
            default: return std::nullopt;
        }
    }
    return std::nullopt;
}

// Windows sets the idle time and the probe interval together, in
// milliseconds, with one SIO_KEEPALIVE_VALS; the layer takes them apart,
// idle first, as setsockopt does elsewhere. The idle time set last on a
// socket is kept, in a slot of a small table picked by the handle, for the
// interval that follows it; an interval whose socket's idle time is not
// there (never set, or its slot taken since by another socket) pairs with
// the system's default of two hours. Until the interval comes, the idle
// time pairs with the library's rule for it (a third, at least a second).
constexpr std::uint32_t default_idle_seconds = 7200;
constexpr std::size_t idle_slots = 64;
// The handle in the low half, the seconds in the high one.
std::atomic<std::uint64_t> last_idle[idle_slots] = {};

[[nodiscard]] std::atomic<std::uint64_t> &idle_slot(std::uint32_t handle) noexcept {
    // Handles are multiples of 4.
    return last_idle[(handle >> 2) % idle_slots];
}

[[nodiscard]] int set_keepalive_times(wsa::SOCKET s, std::uint32_t idle_seconds,
                                      std::uint32_t interval_seconds) noexcept {
    tcp_keepalive values{};
    values.onoff = 1;
    values.keepalivetime = static_cast<ULONG>(std::min<std::uint64_t>(idle_seconds * 1000ULL, 0xffffffffULL));
    values.keepaliveinterval =
        static_cast<ULONG>(std::min<std::uint64_t>(interval_seconds * 1000ULL, 0xffffffffULL));
    DWORD returned = 0;
    if (::WSAIoctl(wsa::system_handle(s), system_keepalive_values, &values, sizeof values, nullptr, 0,
                   &returned, nullptr, nullptr) != 0)
        return wsa::SOCKET_ERROR;
    return 0;
}

[[nodiscard]] std::int32_t read_int(const char *value) noexcept {
    std::int32_t given;
    std::memcpy(&given, value, sizeof given);
    return given;
}

int set_keepalive_option(wsa::SOCKET s, int name, const char *value, int length) noexcept {
    if (value == nullptr || length != 4) return fail_with(wsa::WSAEFAULT);
    const std::int32_t given = read_int(value);
    if (given < 1) return fail_with(wsa::WSAEINVAL);
    const auto seconds = static_cast<std::uint32_t>(given);
    const auto handle = static_cast<std::uint32_t>(s);
    if (name == wsa::TCP_KEEPIDLE) {
        if (set_keepalive_times(s, seconds, std::max<std::uint32_t>(seconds / 3, 1)) != 0)
            return wsa::SOCKET_ERROR;
        idle_slot(handle).store(handle | (static_cast<std::uint64_t>(seconds) << 32),
                                std::memory_order_relaxed);
        return 0;
    }
    if (name == wsa::TCP_KEEPINTVL) {
        const std::uint64_t last = idle_slot(handle).load(std::memory_order_relaxed);
        const std::uint32_t idle = static_cast<std::uint32_t>(last) == handle
                                       ? static_cast<std::uint32_t>(last >> 32)
                                       : default_idle_seconds;
        return set_keepalive_times(s, idle, seconds);
    }
    // The probe count: systems that can't set it (they send 10) take the
    // request as done rather than fail a keepalive over it.
    if (::setsockopt(wsa::system_handle(s), wsa::IPPROTO_TCP, wsa::TCP_KEEPCNT, value, length) == 0) return 0;
    const int code = ::WSAGetLastError();
    if (code == wsa::WSAENOPROTOOPT || code == wsa::WSAEINVAL) return 0;
    return wsa::SOCKET_ERROR;
}

// One block holds a whole copied list: the records, each with its
// address, so that freeaddrinfo is one release.
struct AddressRecord {
    wsa::addrinfo info;
    SOCKADDR_STORAGE address;
};

[[nodiscard]] bool is_usable(const ::addrinfo *each) noexcept {
    return (each->ai_family == wsa::AF_INET || each->ai_family == wsa::AF_INET6) &&
           each->ai_addr != nullptr && each->ai_addrlen <= sizeof(SOCKADDR_STORAGE);
}

// The addresses of several system lists, in order, as one list of ours.
[[nodiscard]] int copy_lists(const ::addrinfo *const *lists, std::size_t count,
                             wsa::addrinfo **result) noexcept {
    std::size_t usable = 0;
    for (std::size_t i = 0; i < count; ++i)
        for (const ::addrinfo *each = lists[i]; each != nullptr; each = each->ai_next)
            if (is_usable(each)) ++usable;
    if (usable == 0) return wsa::WSANO_DATA;
    auto *records = static_cast<AddressRecord *>(talmoro::detail::allocate(usable * sizeof(AddressRecord)));
    if (records == nullptr) return wsa::WSA_NOT_ENOUGH_MEMORY;
    std::size_t made = 0;
    for (std::size_t i = 0; i < count; ++i) {
        for (const ::addrinfo *each = lists[i]; each != nullptr; each = each->ai_next) {
            if (!is_usable(each)) continue;
            AddressRecord &record = records[made];
            record.info = wsa::addrinfo{};
            record.info.ai_family = each->ai_family;
            record.info.ai_socktype = wsa::SOCK_STREAM;
            record.info.ai_protocol = wsa::IPPROTO_TCP;
            record.info.ai_addrlen = each->ai_addrlen;
            std::memcpy(&record.address, each->ai_addr, each->ai_addrlen);
            record.info.ai_addr = reinterpret_cast<sockaddr *>(&record.address);
            if (made > 0) records[made - 1].info.ai_next = &record.info;
            ++made;
        }
    }
    *result = &records[0].info;
    return 0;
}

[[nodiscard]] int look_up(const char *const *names, std::size_t count, bool numeric, const char *service,
                          const ::addrinfo &hints, wsa::addrinfo **result) noexcept {
    ::addrinfo *lists[fault_hook::max_stand_ins] = {};
    ::addrinfo asked = hints;
    if (numeric) asked.ai_flags |= AI_NUMERICHOST;
    int code = 0;
    for (std::size_t i = 0; i < count && code == 0; ++i) {
        code = ::getaddrinfo(names[i], service, &asked, &lists[i]);
        // Wine passes on codes of the system below it that have no Windows
        // counterpart (an address of the other family): no such host.
        if (code < 0) code = wsa::WSAHOST_NOT_FOUND;
    }
    if (code == 0) code = copy_lists(lists, count, result);
    for (::addrinfo *list : lists)
        if (list != nullptr) ::freeaddrinfo(list);
    return code;
}

[[nodiscard]] bool set_is_valid(const wsa::fd_set *set) noexcept {
    return set == nullptr || set->fd_count <= static_cast<unsigned int>(wsa::fd_set_size);
}

[[nodiscard]] unsigned int count_of(const wsa::fd_set *set) noexcept {
    return set != nullptr ? set->fd_count : 0;
}

// Each handle of the set is an open socket (one query each: select is
// only the wait of a connect here).
[[nodiscard]] bool all_sockets(const wsa::fd_set *set) noexcept {
    if (set == nullptr) return true;
    for (unsigned int i = 0; i < set->fd_count; ++i) {
        int type = 0;
        int length = sizeof type;
        if (::getsockopt(set->fd_array[i], wsa::SOL_SOCKET, SO_TYPE, reinterpret_cast<char *>(&type),
                         &length) != 0)
            return false;
    }
    return true;
}

}  // namespace

namespace talmoro::winsock {

int WSAStartup(std::uint16_t version_requested, WSADATA *data) noexcept {
    return ::WSAStartup(version_requested, data);
}

int WSACleanup() noexcept { return ::WSACleanup(); }

SOCKET socket(int af, int type, int protocol) noexcept {
    if (auto code = injected_failure(faults::Operation::socket)) {
        fail_with(*code);
        return INVALID_SOCKET;
    }
    if (af == AF_UNIX) {
        fail_with(WSAEAFNOSUPPORT);
        return INVALID_SOCKET;
    }
    // Overlapped as socket() makes them, and never inherited by a child
    // process, as a descriptor with FD_CLOEXEC is not elsewhere.
    const ::SOCKET made =
        ::WSASocketW(af, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (made != system_invalid_socket)
        (void)::SetHandleInformation(reinterpret_cast<HANDLE>(made), HANDLE_FLAG_INHERIT, 0);
    return static_cast<SOCKET>(made);
}

int setsockopt(SOCKET s, int level, int optname, const char *optval, int optlen) noexcept {
    if (const auto operation = setting_operation(level, optname))
        if (auto code = injected_failure(*operation)) return fail_with(*code);
    if (level == IPPROTO_TCP &&
        (optname == TCP_KEEPIDLE || optname == TCP_KEEPINTVL || optname == TCP_KEEPCNT))
        return set_keepalive_option(s, optname, optval, optlen);
    return ::setsockopt(system_handle(s), level, optname, optval, optlen);
}

int getsockopt(SOCKET s, int level, int optname, char *optval, int *optlen) noexcept {
    if (level == SOL_SOCKET && optname == SO_ERROR) {
        if (auto code = injected_failure(faults::Operation::getsockopt_error)) return fail_with(*code);
        if (optval == nullptr || optlen == nullptr || *optlen < 4) return fail_with(WSAEFAULT);
        if (auto code = injected_failure(faults::Operation::pending_error)) {
            const std::int32_t pending = *code;
            std::memcpy(optval, &pending, sizeof pending);
            *optlen = 4;
            return 0;
        }
    }
    return ::getsockopt(system_handle(s), level, optname, optval, optlen);
}

int ioctlsocket(SOCKET s, std::uint32_t cmd, std::uint32_t *argp) noexcept {
    if (auto code = injected_failure(faults::Operation::ioctlsocket)) return fail_with(*code);
    if (argp == nullptr) return fail_with(WSAEFAULT);
    u_long argument = *argp;
    const int result = ::ioctlsocket(system_handle(s), static_cast<long>(cmd), &argument);
    *argp = static_cast<std::uint32_t>(argument);
    return result;
}

int getaddrinfo(const char *node, const char *service, const addrinfo *hints, addrinfo **result) noexcept {
    // Unlike the other calls, a lookup returns its code as well.
    if (result == nullptr || node == nullptr) {
        fail_with(WSAEINVAL);
        return WSAEINVAL;
    }
    *result = nullptr;
    // Windows takes an empty name for this machine's own addresses; no
    // host has that name elsewhere, nor here.
    if (*node == '\0') {
        fail_with(WSAHOST_NOT_FOUND);
        return WSAHOST_NOT_FOUND;
    }
    ::addrinfo asked{};
    asked.ai_socktype = SOCK_STREAM;
    asked.ai_protocol = IPPROTO_TCP;
    int code = 0;
    if (hints != nullptr) {
        if (hints->ai_flags != 0)
            code = WSAEINVAL;
        else if (hints->ai_family != AF_UNSPEC && hints->ai_family != AF_INET && hints->ai_family != AF_INET6)
            code = WSAEAFNOSUPPORT;
        else if (hints->ai_socktype != 0 && hints->ai_socktype != SOCK_STREAM)
            code = WSAESOCKTNOSUPPORT;
        else if (hints->ai_protocol != 0 && hints->ai_protocol != IPPROTO_TCP)
            code = WSAEPROTONOSUPPORT;
        asked.ai_family = hints->ai_family;
    }
    if (code == 0) code = injected_failure(faults::Operation::getaddrinfo).value_or(0);
    if (code == 0) {
        const char *const *hosts = nullptr;
        const int stand_ins = fault_hook::stand_ins(&hosts);
        if (stand_ins > 0)
            code = look_up(hosts, static_cast<std::size_t>(stand_ins), true, service, asked, result);
        else
            code = look_up(&node, 1, false, service, asked, result);
    }
    if (code != 0) fail_with(code);
    return code;
}

void freeaddrinfo(addrinfo *list) noexcept {
    // The list's first record starts its block.
    talmoro::detail::release(list);
}

int connect(SOCKET s, const sockaddr *name, int namelen) noexcept {
    if (auto code = injected_failure(faults::Operation::connect)) return fail_with(*code);
    // An address shorter than its family's record is refused, as Windows
    // does (Wine would read past it).
    if (name == nullptr || namelen < static_cast<int>(sizeof name->sa_family)) return fail_with(WSAEFAULT);
    if ((name->sa_family == AF_INET && namelen < static_cast<int>(sizeof(sockaddr_in))) ||
        (name->sa_family == AF_INET6 && namelen < static_cast<int>(sizeof(sockaddr_in6))))
        return fail_with(WSAEFAULT);
    return ::connect(system_handle(s), name, namelen);
}

int select(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds, const timeval *timeout) noexcept {
    if (auto code = injected_failure(faults::Operation::select)) return fail_with(*code);
    // What Windows refuses, refused here whatever runs underneath (Wine
    // lets a negative time-out or a closed handle wait instead).
    if (!set_is_valid(readfds) || !set_is_valid(writefds) || !set_is_valid(exceptfds))
        return fail_with(WSAEINVAL);
    if (count_of(readfds) + count_of(writefds) + count_of(exceptfds) == 0) return fail_with(WSAEINVAL);
    if (timeout != nullptr && (timeout->tv_sec < 0 || timeout->tv_usec < 0)) return fail_with(WSAEINVAL);
    if (!all_sockets(readfds) || !all_sockets(writefds) || !all_sockets(exceptfds))
        return fail_with(WSAENOTSOCK);
    // The system's declaration lacks the const; it never writes the time-out.
    return ::select(nfds, readfds, writefds, exceptfds, const_cast<timeval *>(timeout));
}

int __WSAFDIsSet(SOCKET s, fd_set *set) noexcept {
    if (set == nullptr) return 0;
    return ::__WSAFDIsSet(system_handle(s), set);
}

int WSAPoll(WSAPOLLFD *fds, std::uint32_t count, int timeout) noexcept {
    // Windows refuses a poll of no handles; elsewhere that is a sleep.
    if (count == 0) {
        ::Sleep(timeout < 0 ? INFINITE : static_cast<DWORD>(timeout));
        return 0;
    }
    return ::WSAPoll(fds, count, timeout);
}

int send(SOCKET s, const char *buf, int len, int flags) noexcept {
    if (fault_hook::armed.load(std::memory_order_relaxed)) [[unlikely]] {
        if (auto code = fault_hook::take_planned_failure(faults::Operation::send)) return fail_with(*code);
        const int limit = fault_hook::send_limit_now();
        if (limit > 0 && len > limit) len = limit;
    }
    return ::send(system_handle(s), buf, len, flags);
}

int recv(SOCKET s, char *buf, int len, int flags) noexcept {
    if (auto code = injected_failure(faults::Operation::recv)) return fail_with(*code);
    return ::recv(system_handle(s), buf, len, flags);
}

int closesocket(SOCKET s) noexcept { return ::closesocket(system_handle(s)); }

int WSAGetLastError() noexcept { return ::WSAGetLastError(); }

}  // namespace talmoro::winsock

namespace talmoro::win32 {

std::uint32_t GetLastError() noexcept { return ::GetLastError(); }

std::uint64_t GetTickCount64() noexcept { return ::GetTickCount64(); }

void Sleep(std::uint32_t milliseconds) noexcept { ::Sleep(milliseconds); }

std::uint32_t FormatMessageA(std::uint32_t flags, const void *source, std::uint32_t message_id,
                             std::uint32_t language_id, char *buffer, std::uint32_t size,
                             void *arguments) noexcept {
    return ::FormatMessageA(flags, source, message_id, language_id, buffer, size,
                            static_cast<va_list *>(arguments));
}

}  // namespace talmoro::win32

#endif  // _WIN32
