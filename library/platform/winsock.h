// The socket operations, types and codes the library relies on, with the
// semantics and error codes of Windows Sockets 2: on Windows the real ones
// (winsock_win32.cpp), elsewhere emulated by winsock_posix.cpp. Nothing
// above this layer includes a system socket header or asks which platform
// it is on, and nothing in it knows about contexts or replies.
//
// Everything lives in talmoro::winsock, so nothing clashes with the C
// library's functions of the same names. Elsewhere, include this header
// before any system socket header: several of the constants below
// (AF_INET, SOL_SOCKET, ...) are macros there. On Windows it includes the
// system's headers itself and takes those macros away, so that the names
// below mean the same everywhere (the values are the system's own).
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
#  include <winsock2.h>
#  include <ws2tcpip.h>
#  undef INVALID_SOCKET
#  undef SOCKET_ERROR
#  undef WSA_NOT_ENOUGH_MEMORY
#  undef WSAEINTR
#  undef WSAEBADF
#  undef WSAEACCES
#  undef WSAEFAULT
#  undef WSAEINVAL
#  undef WSAEMFILE
#  undef WSAEWOULDBLOCK
#  undef WSAEINPROGRESS
#  undef WSAEALREADY
#  undef WSAENOTSOCK
#  undef WSAEDESTADDRREQ
#  undef WSAEMSGSIZE
#  undef WSAEPROTOTYPE
#  undef WSAENOPROTOOPT
#  undef WSAEPROTONOSUPPORT
#  undef WSAESOCKTNOSUPPORT
#  undef WSAEOPNOTSUPP
#  undef WSAEAFNOSUPPORT
#  undef WSAEADDRINUSE
#  undef WSAEADDRNOTAVAIL
#  undef WSAENETDOWN
#  undef WSAENETUNREACH
#  undef WSAENETRESET
#  undef WSAECONNABORTED
#  undef WSAECONNRESET
#  undef WSAENOBUFS
#  undef WSAEISCONN
#  undef WSAENOTCONN
#  undef WSAESHUTDOWN
#  undef WSAETIMEDOUT
#  undef WSAECONNREFUSED
#  undef WSAEHOSTUNREACH
#  undef WSANOTINITIALISED
#  undef WSAHOST_NOT_FOUND
#  undef WSATRY_AGAIN
#  undef WSANO_RECOVERY
#  undef WSANO_DATA
#  undef AF_UNSPEC
#  undef AF_UNIX
#  undef AF_INET
#  undef AF_INET6
#  undef SOCK_STREAM
#  undef IPPROTO_TCP
#  undef SOL_SOCKET
#  undef SO_REUSEADDR
#  undef SO_KEEPALIVE
#  undef SO_LINGER
#  undef SO_SNDTIMEO
#  undef SO_RCVTIMEO
#  undef SO_ERROR
#  undef TCP_NODELAY
#  undef TCP_KEEPIDLE
#  undef TCP_KEEPCNT
#  undef TCP_KEEPINTVL
#  undef FIONBIO
#  undef POLLRDNORM
#  undef POLLRDBAND
#  undef POLLIN
#  undef POLLPRI
#  undef POLLWRNORM
#  undef POLLOUT
#  undef POLLWRBAND
#  undef POLLERR
#  undef POLLHUP
#  undef POLLNVAL
#  undef FORMAT_MESSAGE_IGNORE_INSERTS
#  undef FORMAT_MESSAGE_FROM_SYSTEM
#endif

namespace talmoro::winsock {

#if defined(_WIN32)
// The system's handle, with its width (pointer-sized on 64-bit Windows)
// and its bits, but signed: the library's tests on handles (0 and below
// are none) and comparisons with the context's 32-bit `sock` field read
// as they do elsewhere. Windows keeps socket handles below 2^31 in
// practice, so a handle survives the trip through that field. system_handle()
// is the one conversion to the system's type.
using SOCKET = std::intptr_t;
static_assert(sizeof(SOCKET) == sizeof(::SOCKET));
inline constexpr SOCKET INVALID_SOCKET = -1;  // the system's ~0
[[nodiscard]] constexpr ::SOCKET system_handle(SOCKET s) noexcept { return static_cast<::SOCKET>(s); }
#else
using SOCKET = int;  // the descriptor itself, never 0
inline constexpr SOCKET INVALID_SOCKET = -1;
[[nodiscard]] constexpr SOCKET system_handle(SOCKET s) noexcept { return s; }
#endif
inline constexpr int SOCKET_ERROR = -1;

// Error codes.
inline constexpr int WSA_NOT_ENOUGH_MEMORY = 8;
inline constexpr int WSAEINTR = 10004;
inline constexpr int WSAEBADF = 10009;
inline constexpr int WSAEACCES = 10013;
inline constexpr int WSAEFAULT = 10014;
inline constexpr int WSAEINVAL = 10022;
inline constexpr int WSAEMFILE = 10024;
inline constexpr int WSAEWOULDBLOCK = 10035;
inline constexpr int WSAEINPROGRESS = 10036;
inline constexpr int WSAEALREADY = 10037;
inline constexpr int WSAENOTSOCK = 10038;
inline constexpr int WSAEDESTADDRREQ = 10039;
inline constexpr int WSAEMSGSIZE = 10040;
inline constexpr int WSAEPROTOTYPE = 10041;
inline constexpr int WSAENOPROTOOPT = 10042;
inline constexpr int WSAEPROTONOSUPPORT = 10043;
inline constexpr int WSAESOCKTNOSUPPORT = 10044;
inline constexpr int WSAEOPNOTSUPP = 10045;
inline constexpr int WSAEAFNOSUPPORT = 10047;
inline constexpr int WSAEADDRINUSE = 10048;
inline constexpr int WSAEADDRNOTAVAIL = 10049;
inline constexpr int WSAENETDOWN = 10050;
inline constexpr int WSAENETUNREACH = 10051;
inline constexpr int WSAENETRESET = 10052;
inline constexpr int WSAECONNABORTED = 10053;
inline constexpr int WSAECONNRESET = 10054;
inline constexpr int WSAENOBUFS = 10055;
inline constexpr int WSAEISCONN = 10056;
inline constexpr int WSAENOTCONN = 10057;
inline constexpr int WSAESHUTDOWN = 10058;
inline constexpr int WSAETIMEDOUT = 10060;
inline constexpr int WSAECONNREFUSED = 10061;
inline constexpr int WSAEHOSTUNREACH = 10065;
inline constexpr int WSANOTINITIALISED = 10093;
inline constexpr int WSAHOST_NOT_FOUND = 11001;
inline constexpr int WSATRY_AGAIN = 11002;
inline constexpr int WSANO_RECOVERY = 11003;
inline constexpr int WSANO_DATA = 11004;

// Address families, types, protocols, levels and options (Windows values;
// the emulation translates them).
inline constexpr int AF_UNSPEC = 0;
inline constexpr int AF_UNIX = 1;
inline constexpr int AF_INET = 2;
inline constexpr int AF_INET6 = 23;
inline constexpr int SOCK_STREAM = 1;
inline constexpr int IPPROTO_TCP = 6;
inline constexpr int SOL_SOCKET = 0xffff;
inline constexpr int SO_REUSEADDR = 0x0004;
inline constexpr int SO_KEEPALIVE = 0x0008;
inline constexpr int SO_LINGER = 0x0080;
inline constexpr int SO_SNDTIMEO = 0x1005;
inline constexpr int SO_RCVTIMEO = 0x1006;
inline constexpr int SO_ERROR = 0x1007;
inline constexpr int TCP_NODELAY = 0x0001;
inline constexpr int TCP_KEEPIDLE = 3;    // seconds of quiet before the first probe
inline constexpr int TCP_KEEPCNT = 16;    // probes unanswered before the connection is dropped
inline constexpr int TCP_KEEPINTVL = 17;  // seconds between probes
inline constexpr std::uint32_t FIONBIO = 0x8004667eU;

// WSAPoll's events.
inline constexpr short POLLRDNORM = 0x0100;
inline constexpr short POLLRDBAND = 0x0200;
inline constexpr short POLLIN = POLLRDNORM | POLLRDBAND;
inline constexpr short POLLPRI = 0x0400;
inline constexpr short POLLWRNORM = 0x0010;
inline constexpr short POLLOUT = POLLWRNORM;
inline constexpr short POLLWRBAND = 0x0020;
inline constexpr short POLLERR = 0x0001;
inline constexpr short POLLHUP = 0x0002;
inline constexpr short POLLNVAL = 0x0004;

// The select macros of the C library are in scope wherever <sys/time.h>
// is, so the handle-set helpers carry their own names.
inline constexpr int fd_set_size = 64;

#if defined(_WIN32)
using ::in6_addr;
using ::in_addr;
using ::linger;
using ::sockaddr;
using ::sockaddr_in;
using ::sockaddr_in6;
using ::WSADATA;
#else
struct WSADATA {
    std::uint16_t wVersion;  // major in the low byte, minor in the high byte
    std::uint16_t wHighVersion;
    char szDescription[257];
    char szSystemStatus[129];
};

struct linger {
    std::uint16_t l_onoff;
    std::uint16_t l_linger;  // seconds
};

struct in_addr {
    std::uint32_t s_addr;  // network byte order
};

struct in6_addr {
    union {
        std::uint8_t Byte[16];
        std::uint16_t Word[8];
    } u;
};

struct sockaddr {
    std::uint16_t sa_family;
    char sa_data[14];
};

struct sockaddr_in {
    std::int16_t sin_family;
    std::uint16_t sin_port;  // network byte order
    in_addr sin_addr;
    char sin_zero[8];
};
static_assert(sizeof(sockaddr_in) == 16);

struct sockaddr_in6 {
    std::int16_t sin6_family;
    std::uint16_t sin6_port;  // network byte order
    std::uint32_t sin6_flowinfo;
    in6_addr sin6_addr;
    std::uint32_t sin6_scope_id;
};
static_assert(sizeof(sockaddr_in6) == 28);
#endif

// Whether connect takes Unix-domain addresses. Windows' are left out: the
// library refuses Unix-domain connections there.
#if defined(_WIN32)
inline constexpr bool unix_domain_sockets = false;
#else
inline constexpr bool unix_domain_sockets = true;
#endif

// A path of at most UNIX_PATH_MAX - 1 bytes and its terminating NUL.
inline constexpr std::size_t UNIX_PATH_MAX = 108;
struct sockaddr_un {
    std::uint16_t sun_family;
    char sun_path[UNIX_PATH_MAX];
};

#if defined(_WIN32)
using ::addrinfo;
using ::fd_set;
using ::timeval;
using WSAPOLLFD = ::WSAPOLLFD;
#else
// One address of a name lookup; the list ends at a null ai_next.
struct addrinfo {
    int ai_flags;
    int ai_family;
    int ai_socktype;
    int ai_protocol;
    std::size_t ai_addrlen;
    char *ai_canonname;
    sockaddr *ai_addr;
    addrinfo *ai_next;
};

// A count and an array of handles, not a bit set.
struct fd_set {
    unsigned int fd_count;
    SOCKET fd_array[fd_set_size];
};

// Whole seconds and microseconds, both 32-bit.
struct timeval {
    std::int32_t tv_sec;
    std::int32_t tv_usec;
};

// One handle of a WSAPoll and its events.
struct WSAPOLLFD {
    SOCKET fd;
    short events;
    short revents;
};
#endif
static_assert(sizeof(fd_set::fd_array) / sizeof(fd_set::fd_array[0]) == fd_set_size);

// Process start-up and clean-up. Start-up reports version 2.2.
int WSAStartup(std::uint16_t version_requested, WSADATA *data) noexcept;
int WSACleanup() noexcept;

SOCKET socket(int af, int type, int protocol) noexcept;
int setsockopt(SOCKET s, int level, int optname, const char *optval, int optlen) noexcept;
int getsockopt(SOCKET s, int level, int optname, char *optval, int *optlen) noexcept;
int ioctlsocket(SOCKET s, std::uint32_t cmd, std::uint32_t *argp) noexcept;
// The addresses of a host name or numeric address (IPv4 or IPv6) with the
// port of a numeric service, in the order to try them. hints gives the
// family (AF_UNSPEC: any), the type and the protocol; flags must be 0.
// 0 and the list in *result (release it with freeaddrinfo), or the error
// code (also the last error); WSA_NOT_ENOUGH_MEMORY when the list can't
// be allocated.
int getaddrinfo(const char *node, const char *service, const addrinfo *hints, addrinfo **result) noexcept;
void freeaddrinfo(addrinfo *list) noexcept;
// IPv4, IPv6 and Unix-domain addresses. A Unix-domain connect never waits
// in the background: a server whose queue is full refuses it.
int connect(SOCKET s, const sockaddr *name, int namelen) noexcept;
// nfds is ignored. A finished connect shows in the write set, a failed one
// in the exception set. timeout null: no limit.
int select(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds, const timeval *timeout) noexcept;
int __WSAFDIsSet(SOCKET s, fd_set *set) noexcept;
// Waits until one of the handles has one of its events or the time-out
// (milliseconds, -1: none) runs out: the number of handles with events in
// revents, 0 when the time ran out, or SOCKET_ERROR (WSAEINTR when a
// signal cut the wait short). With no handles it only waits.
int WSAPoll(WSAPOLLFD *fds, std::uint32_t count, int timeout) noexcept;
int send(SOCKET s, const char *buf, int len, int flags) noexcept;
int recv(SOCKET s, char *buf, int len, int flags) noexcept;
int closesocket(SOCKET s) noexcept;
// The calling thread's last socket error.
int WSAGetLastError() noexcept;

inline void fd_zero(fd_set *set) noexcept { set->fd_count = 0; }
inline void fd_add(SOCKET s, fd_set *set) noexcept {
    const auto entry = system_handle(s);
    for (unsigned int i = 0; i < set->fd_count; ++i)
        if (set->fd_array[i] == entry) return;
    if (set->fd_count < static_cast<unsigned int>(fd_set_size)) set->fd_array[set->fd_count++] = entry;
}
inline int fd_isset(SOCKET s, fd_set *set) noexcept { return talmoro::winsock::__WSAFDIsSet(s, set); }

}  // namespace talmoro::winsock

// The Win32 services the library uses beside the sockets.
namespace talmoro::win32 {

inline constexpr std::uint32_t FORMAT_MESSAGE_IGNORE_INSERTS = 0x00000200;
inline constexpr std::uint32_t FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000;

// The calling thread's last error (shared with WSAGetLastError).
std::uint32_t GetLastError() noexcept;

// Milliseconds on a clock that never goes back.
std::uint64_t GetTickCount64() noexcept;

// Suspends the calling thread for at least `milliseconds`, across
// interruptions by signals.
void Sleep(std::uint32_t milliseconds) noexcept;

// The system's text for a code, ending in CR LF, into buffer; the number of
// characters written, or 0 when there is no text or it doesn't fit (with
// its terminator) into size characters.
std::uint32_t FormatMessageA(std::uint32_t flags, const void *source, std::uint32_t message_id,
                             std::uint32_t language_id, char *buffer, std::uint32_t size,
                             void *arguments) noexcept;

}  // namespace talmoro::win32
