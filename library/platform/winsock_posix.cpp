// The Windows Sockets operations of winsock.h over POSIX sockets: Windows
// option values, handle sets and error codes on the outside, descriptors
// and errno inside. The only file of the project that includes the system's
// socket headers.
#include "platform/winsock.h"
#include "alloc.h"
#include "platform/fault_hook.h"

namespace {

namespace wsa = talmoro::winsock;

// Several Windows names are macros with other values in the system headers
// included further down, so their Windows values are taken here, first.
constexpr int windows_af_unspec = wsa::AF_UNSPEC;
constexpr int windows_af_unix = wsa::AF_UNIX;
constexpr int windows_af_inet = wsa::AF_INET;
constexpr int windows_af_inet6 = wsa::AF_INET6;
constexpr int windows_sock_stream = wsa::SOCK_STREAM;
constexpr int windows_ipproto_tcp = wsa::IPPROTO_TCP;
constexpr std::uint32_t windows_fionbio = wsa::FIONBIO;
constexpr std::size_t windows_unix_path_max = wsa::UNIX_PATH_MAX;
constexpr short windows_pollin = wsa::POLLIN;
constexpr short windows_pollrdnorm = wsa::POLLRDNORM;
constexpr short windows_pollrdband = wsa::POLLRDBAND;
constexpr short windows_pollpri = wsa::POLLPRI;
constexpr short windows_pollout = wsa::POLLOUT;
constexpr short windows_pollwrband = wsa::POLLWRBAND;
constexpr short windows_pollerr = wsa::POLLERR;
constexpr short windows_pollhup = wsa::POLLHUP;
constexpr short windows_pollnval = wsa::POLLNVAL;

// The options the layer translates.
enum class Option {
    linger,
    reuse_address,
    keep_alive,
    no_delay,
    keep_idle,
    keep_interval,
    keep_count,
    receive_timeout,
    send_timeout,
    pending_error,
    // The answer for a level and name pair the layer has no translation for; setsockopt and
    // getsockopt both turn it into WSAENOPROTOOPT.
    unknown
};

// Has to stand above the system includes: below them SO_LINGER, TCP_KEEPIDLE and the like are
// macros, and the preprocessor would replace the part after wsa:: with the system's number. The
// level is tested first because a name has a meaning only within its level: 3 is keep_idle under
// IPPROTO_TCP and unknown under SOL_SOCKET.
constexpr Option option_named(int level, int name) noexcept {
    if (level == wsa::SOL_SOCKET) {
        switch (name) {
            case wsa::SO_LINGER: return Option::linger;
            case wsa::SO_REUSEADDR: return Option::reuse_address;
            case wsa::SO_KEEPALIVE: return Option::keep_alive;
            case wsa::SO_RCVTIMEO: return Option::receive_timeout;
            case wsa::SO_SNDTIMEO: return Option::send_timeout;
            case wsa::SO_ERROR: return Option::pending_error;
            default: return Option::unknown;
        }
    }
    if (level == wsa::IPPROTO_TCP) {
        switch (name) {
            case wsa::TCP_NODELAY: return Option::no_delay;
            case wsa::TCP_KEEPIDLE: return Option::keep_idle;
            case wsa::TCP_KEEPINTVL: return Option::keep_interval;
            case wsa::TCP_KEEPCNT: return Option::keep_count;
            default: return Option::unknown;
        }
    }
    return Option::unknown;
}

}  // namespace

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

namespace {

using namespace std::string_view_literals;
namespace faults = talmoro::winsock::faults;
namespace fault_hook = talmoro::winsock::fault_hook;

// Codes the layer produces beyond those winsock.h names.
constexpr int WSAEPFNOSUPPORT = 10046;
constexpr int WSAEHOSTDOWN = 10064;
constexpr int WSATYPE_NOT_FOUND = 10109;

// Every Windows option value is four bytes: a 32-bit integer, a 32-bit
// millisecond count or the two 16-bit fields of a linger record.
constexpr int option_size = 4;
// set_option and get_option copy a whole linger record from or to the caller's buffer, of which
// option_size bytes are checked; a record of another size would run past them or leave some unset.
static_assert(sizeof(wsa::linger) == option_size);

// One value for each thread, read by both WSAGetLastError and GetLastError. A successful call
// leaves it as it was, so it means something only directly after a failure.
thread_local int last_error = 0;

struct ErrnoCode {
    int posix;
    int windows;
};

// The one translation of system error numbers. A number missing here is
// passed on unchanged: no system text exists for it under that number, so
// callers fall back to the C library's text for it, which is the right one.
constexpr ErrnoCode errno_codes[] = {
    {EINTR, wsa::WSAEINTR},
    {EBADF, wsa::WSAENOTSOCK},  // a handle that is no open descriptor is no socket either
    {ENOTSOCK, wsa::WSAENOTSOCK},
    {EACCES, wsa::WSAEACCES},
    {EPERM, wsa::WSAEACCES},
    {EFAULT, wsa::WSAEFAULT},
    {EINVAL, wsa::WSAEINVAL},
    {EMFILE, wsa::WSAEMFILE},
    {ENFILE, wsa::WSAEMFILE},
    {EAGAIN, wsa::WSAEWOULDBLOCK},
    {EWOULDBLOCK, wsa::WSAEWOULDBLOCK},
    {EINPROGRESS, wsa::WSAEINPROGRESS},
    {EALREADY, wsa::WSAEALREADY},
    {EDESTADDRREQ, wsa::WSAEDESTADDRREQ},
    {EMSGSIZE, wsa::WSAEMSGSIZE},
    {EPROTOTYPE, wsa::WSAEPROTOTYPE},
    {ENOPROTOOPT, wsa::WSAENOPROTOOPT},
    {EPROTONOSUPPORT, wsa::WSAEPROTONOSUPPORT},
    {ESOCKTNOSUPPORT, wsa::WSAESOCKTNOSUPPORT},
    {EOPNOTSUPP, wsa::WSAEOPNOTSUPP},
    {ENOTSUP, wsa::WSAEOPNOTSUPP},
    {EPFNOSUPPORT, WSAEPFNOSUPPORT},
    {EAFNOSUPPORT, wsa::WSAEAFNOSUPPORT},
    {EADDRINUSE, wsa::WSAEADDRINUSE},
    {EADDRNOTAVAIL, wsa::WSAEADDRNOTAVAIL},
    {ENETDOWN, wsa::WSAENETDOWN},
    {ENETUNREACH, wsa::WSAENETUNREACH},
    {ENETRESET, wsa::WSAENETRESET},
    {ECONNABORTED, wsa::WSAECONNABORTED},
    {ECONNRESET, wsa::WSAECONNRESET},
    // A client sees EPIPE once the peer has reset the connection.
    {EPIPE, wsa::WSAECONNRESET},
    {ENOBUFS, wsa::WSAENOBUFS},
    {ENOMEM, wsa::WSAENOBUFS},
    {EISCONN, wsa::WSAEISCONN},
    {ENOTCONN, wsa::WSAENOTCONN},
    {ESHUTDOWN, wsa::WSAESHUTDOWN},
    {ETIMEDOUT, wsa::WSAETIMEDOUT},
    {ECONNREFUSED, wsa::WSAECONNREFUSED},
    {EHOSTDOWN, WSAEHOSTDOWN},
    {EHOSTUNREACH, wsa::WSAEHOSTUNREACH},
};

// A linear search in which the first match wins. On Linux EAGAIN and EWOULDBLOCK are one number,
// as are EOPNOTSUPP and ENOTSUP; the table gives both names of such a pair the same code, so the
// second entry does no harm. A new entry for a number already listed would have no effect.
// Example: ECONNREFUSED gives 10061, and EPIPE gives 10054 just as ECONNRESET does.
[[nodiscard]] int windows_code(int posix_error) noexcept {
    for (const ErrnoCode &entry : errno_codes)
        if (entry.posix == posix_error) return entry.windows;
    return posix_error;
}

// The length kept in text leaves out the literal's terminating NUL, which is why FormatMessageA
// writes a terminator of its own.
struct SystemText {
    int code;
    std::string_view text;
};

// The system's texts, each ending in CR LF as system messages do.
constexpr SystemText system_texts[] = {
    {wsa::WSA_NOT_ENOUGH_MEMORY, "Not enough memory is available for this operation.\r\n"sv},
    {wsa::WSAEINTR, "A blocking socket call was interrupted before it could finish.\r\n"sv},
    {wsa::WSAEBADF, "The file handle given is not valid.\r\n"sv},
    {wsa::WSAEACCES, "The socket's access permissions do not allow this operation.\r\n"sv},
    {wsa::WSAEFAULT, "An address or length passed to a socket call is not valid.\r\n"sv},
    {wsa::WSAEINVAL, "An argument passed to a socket call is not valid.\r\n"sv},
    {wsa::WSAEMFILE, "No more sockets can be opened: too many are open already.\r\n"sv},
    {wsa::WSAEWOULDBLOCK, "The operation on the non-blocking socket cannot finish at once.\r\n"sv},
    {wsa::WSAEINPROGRESS, "An operation is in progress.\r\n"sv},
    {wsa::WSAEALREADY, "An operation is already under way on this non-blocking socket.\r\n"sv},
    {wsa::WSAENOTSOCK, "The handle given is not a socket.\r\n"sv},
    {wsa::WSAEDESTADDRREQ, "The operation needs a destination address.\r\n"sv},
    {wsa::WSAEMSGSIZE, "The message is larger than the socket can take at once.\r\n"sv},
    {wsa::WSAEPROTOTYPE, "The protocol does not fit the type of this socket.\r\n"sv},
    {wsa::WSAENOPROTOOPT, "The socket option or its level is unknown or not supported.\r\n"sv},
    {wsa::WSAEPROTONOSUPPORT, "The protocol asked for is not available.\r\n"sv},
    {wsa::WSAESOCKTNOSUPPORT, "This type of socket is not available in the address family.\r\n"sv},
    {wsa::WSAEOPNOTSUPP, "The operation is not supported on this socket.\r\n"sv},
    {WSAEPFNOSUPPORT, "The protocol family is not available.\r\n"sv},
    {wsa::WSAEAFNOSUPPORT, "The address family is not supported.\r\n"sv},
    {wsa::WSAEADDRINUSE, "The socket address is in use already.\r\n"sv},
    {wsa::WSAEADDRNOTAVAIL, "The address asked for is not valid here.\r\n"sv},
    {wsa::WSAENETDOWN, "The network is down.\r\n"sv},
    {wsa::WSAENETUNREACH, "The network cannot be reached from this host.\r\n"sv},
    {wsa::WSAENETRESET, "The connection was dropped after a network reset.\r\n"sv},
    {wsa::WSAECONNABORTED, "The connection was aborted by this host.\r\n"sv},
    {wsa::WSAECONNRESET, "The connection was reset by the remote host.\r\n"sv},
    {wsa::WSAENOBUFS, "No buffer space is left for the socket operation.\r\n"sv},
    {wsa::WSAEISCONN, "The socket is connected already.\r\n"sv},
    {wsa::WSAENOTCONN, "The socket is not connected.\r\n"sv},
    {wsa::WSAESHUTDOWN, "No data can be sent after the socket was shut down.\r\n"sv},
    {wsa::WSAETIMEDOUT, "The operation timed out: the remote side did not answer in time.\r\n"sv},
    {wsa::WSAECONNREFUSED, "The connection was refused: nothing accepts connections at that address.\r\n"sv},
    {WSAEHOSTDOWN, "The remote host is down.\r\n"sv},
    {wsa::WSAEHOSTUNREACH, "No route to the remote host is known.\r\n"sv},
    {wsa::WSANOTINITIALISED, "The socket library has not been started.\r\n"sv},
    {wsa::WSAHOST_NOT_FOUND, "The host name is not known.\r\n"sv},
    {wsa::WSATRY_AGAIN, "The host name could not be looked up now; a later try may succeed.\r\n"sv},
    {wsa::WSANO_RECOVERY, "The name lookup failed for good.\r\n"sv},
    {wsa::WSANO_DATA, "The name is valid but has no address of the type asked for.\r\n"sv},
    {WSATYPE_NOT_FOUND, "The service is not known.\r\n"sv},
};

// An unknown code gives an empty view, which FormatMessageA reports as 0 characters. The table's
// codes are cast to unsigned because message ids arrive that way.
[[nodiscard]] std::string_view system_text(std::uint32_t code) noexcept {
    for (const SystemText &entry : system_texts)
        if (static_cast<std::uint32_t>(entry.code) == code) return entry.text;
    return {};
}

// Windows Sockets never touch errno, and the callers keep their own codes
// there between socket calls.
class ErrnoKept {
public:
    // Takes errno before the first system call of an operation; the destructor puts it back on
    // whichever return is taken. A return expression is evaluated before local objects are
    // destroyed, so "return fail_with_errno()" still reads the error of the failed call and not
    // the restored value.
    ErrnoKept() noexcept : saved_(errno) {}
    ~ErrnoKept() { errno = saved_; }
    // A copy would write the saved value back a second time, at the end of its own scope and
    // possibly over a newer errno.
    ErrnoKept(const ErrnoKept &) = delete;
    ErrnoKept &operator=(const ErrnoKept &) = delete;

private:
    int saved_;
};

// The -1 it returns is both SOCKET_ERROR and INVALID_SOCKET, so socket() can return it as well as
// the operations that give an int.
int fail_with(int code) noexcept {
    last_error = code;
    return wsa::SOCKET_ERROR;
}

// Must come directly after the failed system call, since another call in between may change errno.
int fail_with_errno() noexcept { return fail_with(windows_code(errno)); }

// A descriptor whose flags can't be read counts as blocking. The fcntl call may change errno, so a
// caller that still needs the old value takes it first.
[[nodiscard]] bool is_non_blocking(int fd) noexcept {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_NONBLOCK) != 0;
}

// A send or receive that found nothing to do: on a non-blocking socket it
// would have blocked; on a blocking one its time-out ran out.
int fail_transfer(int fd) noexcept {
    // Taken before is_non_blocking, whose fcntl may overwrite errno.
    const int code = windows_code(errno);
    // The system reports EAGAIN both for "would block" and for an expired SO_RCVTIMEO or
    // SO_SNDTIMEO; the socket's mode tells them apart. With a receive time-out of 500 ms, a
    // blocking socket that gets nothing ends with 10060 (WSAETIMEDOUT), while a non-blocking one
    // ends with 10035 (WSAEWOULDBLOCK) at once.
    if (code == wsa::WSAEWOULDBLOCK && !is_non_blocking(fd)) return fail_with(wsa::WSAETIMEDOUT);
    return fail_with(code);
}

// False for a closed descriptor, where fstat fails, as well as for an open file or pipe; the
// callers answer both with WSAENOTSOCK. It may change errno, so they hold an ErrnoKept around it.
[[nodiscard]] bool is_socket(int fd) noexcept {
    struct stat status {};
    return ::fstat(fd, &status) == 0 && S_ISSOCK(status.st_mode);
}

using fault_hook::injected_failure;
using fault_hook::take_planned_failure;

// The four keepalive options share one operation, so skips count across them: a plan with 2 skips
// fails the third keepalive option that is set, whichever it is. The options that can't be set
// have no operation, and setsockopt refuses them by itself.
[[nodiscard]] std::optional<faults::Operation> setting_operation(Option option) noexcept {
    switch (option) {
        case Option::linger: return faults::Operation::setsockopt_linger;
        case Option::reuse_address: return faults::Operation::setsockopt_reuseaddr;
        case Option::no_delay: return faults::Operation::setsockopt_nodelay;
        case Option::keep_alive:
        case Option::keep_idle:
        case Option::keep_interval:
        case Option::keep_count: return faults::Operation::setsockopt_keepalive;
        case Option::receive_timeout: return faults::Operation::setsockopt_rcvtimeo;
        case Option::send_timeout: return faults::Operation::setsockopt_sndtimeo;
        case Option::pending_error:
        case Option::unknown: break;
    }
    return std::nullopt;
}

// Copies instead of casting the pointer, because a caller's char buffer need not be aligned for T.
// T must be trivially copyable and the buffer must hold sizeof(T) bytes.
template <typename T>
[[nodiscard]] T read_value(const char *bytes) noexcept {
    T value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

// The counterpart of read_value. The type of value decides how many bytes are written, which is
// why get_option casts to four-byte types before calling it.
template <typename T>
void write_value(char *bytes, const T &value) noexcept {
    std::memcpy(bytes, &value, sizeof value);
}

// 0 milliseconds is no time-out on both sides.
[[nodiscard]] ::timeval to_timeval(std::uint32_t milliseconds) noexcept {
    ::timeval tv{};
    // Example: 1500 ms becomes 1 second and 500000 microseconds. The remainder is below 1000, so
    // tv_usec stays below the million the system requires.
    tv.tv_sec = static_cast<time_t>(milliseconds / 1000);
    tv.tv_usec = static_cast<suseconds_t>((milliseconds % 1000) * 1000);
    return tv;
}

// The way back from to_timeval: 1 second and 500000 microseconds give 1500. The sum is made in 64
// bits, and a value outside the 32-bit range is held at its nearer end instead of wrapping round.
[[nodiscard]] std::uint32_t to_milliseconds(const ::timeval &tv) noexcept {
    const long long milliseconds = static_cast<long long>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
    if (milliseconds < 0) return 0;
    if (milliseconds > static_cast<long long>(UINT32_MAX)) return UINT32_MAX;
    return static_cast<std::uint32_t>(milliseconds);
}

int set_posix_option(int fd, int level, int name, const void *value, socklen_t size) noexcept {
    if (::setsockopt(fd, level, name, value, size) != 0) return fail_with_errno();
    return 0;
}

// Leaves errno alone when it returns false, so that the caller can turn it into a code with
// fail_with_errno.
template <typename T>
[[nodiscard]] bool get_posix_option(int fd, int level, int name, T *value) noexcept {
    socklen_t size = sizeof *value;
    return ::getsockopt(fd, level, name, value, &size) == 0;
}

// The options that are one int on both sides: a flag (any non-zero value
// is 1) or a count.
struct IntegerOption {
    int level;
    int name;
    // True when values are reduced to 0 or 1 in both directions; false when a count passes
    // unchanged.
    bool flag;
};

// Below the system includes the bare names are the system's macros: TCP_KEEPIDLE is 4 here on
// Linux, while winsock.h gives it 3. Options whose layout differs between the two sides yield
// nothing, and set_option and get_option treat them one by one.
[[nodiscard]] std::optional<IntegerOption> integer_option(Option option) noexcept {
    switch (option) {
        case Option::reuse_address: return IntegerOption{SOL_SOCKET, SO_REUSEADDR, true};
        case Option::keep_alive: return IntegerOption{SOL_SOCKET, SO_KEEPALIVE, true};
        case Option::no_delay: return IntegerOption{IPPROTO_TCP, TCP_NODELAY, true};
        case Option::keep_idle: return IntegerOption{IPPROTO_TCP, TCP_KEEPIDLE, false};
        case Option::keep_interval: return IntegerOption{IPPROTO_TCP, TCP_KEEPINTVL, false};
        case Option::keep_count: return IntegerOption{IPPROTO_TCP, TCP_KEEPCNT, false};
        default: return std::nullopt;
    }
}

// Relies on setsockopt having checked that value points to option_size bytes.
int set_option(int fd, Option option, const char *value) noexcept {
    if (const auto integer = integer_option(option)) {
        const std::int32_t given = read_value<std::int32_t>(value);
        // Example: -1 for SO_KEEPALIVE becomes 1, while 30 for TCP_KEEPIDLE stays 30. Whether a
        // count is within range is left to the system, whose refusal comes back as an error.
        const int posix = integer->flag ? (given != 0 ? 1 : 0) : given;
        return set_posix_option(fd, integer->level, integer->name, &posix, sizeof posix);
    }
    switch (option) {
        case Option::linger: {
            const auto windows = read_value<wsa::linger>(value);
            // The Windows fields are 16 bits wide and the system's are ints, so the record is
            // rebuilt field by field; copying its four bytes would put both fields into the first
            // int.
            const ::linger posix{windows.l_onoff != 0 ? 1 : 0, windows.l_linger};
            return set_posix_option(fd, SOL_SOCKET, SO_LINGER, &posix, sizeof posix);
        }
        case Option::receive_timeout:
        case Option::send_timeout: {
            // A time-out is one 32-bit count of milliseconds outside and a timeval inside, so
            // neither the size nor the bytes could be passed through.
            const ::timeval tv = to_timeval(read_value<std::uint32_t>(value));
            return set_posix_option(fd, SOL_SOCKET,
                                    option == Option::receive_timeout ? SO_RCVTIMEO : SO_SNDTIMEO, &tv,
                                    sizeof tv);
        }
        default: break;  // read only, or unknown
    }
    return fail_with(wsa::WSAENOPROTOOPT);
}

// Writes four bytes to value on success and none on failure. getsockopt has already checked the
// room.
int get_option(int fd, Option option, char *value) noexcept {
    if (const auto integer = integer_option(option)) {
        int posix = 0;
        if (!get_posix_option(fd, integer->level, integer->name, &posix)) return fail_with_errno();
        // The system may report a set flag as some other non-zero number; callers see 1.
        write_value(value, static_cast<std::int32_t>(integer->flag ? (posix != 0 ? 1 : 0) : posix));
        return 0;
    }
    switch (option) {
        case Option::linger: {
            ::linger posix{};
            if (!get_posix_option(fd, SOL_SOCKET, SO_LINGER, &posix)) return fail_with_errno();
            write_value(value, wsa::linger{static_cast<std::uint16_t>(posix.l_onoff != 0 ? 1 : 0),
                                           static_cast<std::uint16_t>(posix.l_linger)});
            return 0;
        }
        case Option::receive_timeout:
        case Option::send_timeout: {
            ::timeval tv{};
            if (!get_posix_option(fd, SOL_SOCKET,
                                  option == Option::receive_timeout ? SO_RCVTIMEO : SO_SNDTIMEO, &tv))
                return fail_with_errno();
            write_value(value, to_milliseconds(tv));
            return 0;
        }
        // The system clears SO_ERROR when it is read, so the outcome of a connect can be fetched
        // once and a second query gives 0.
        case Option::pending_error: {
            int pending = 0;
            if (!get_posix_option(fd, SOL_SOCKET, SO_ERROR, &pending)) return fail_with_errno();
            // The pending value is an errno number and is translated as a failed call's would be:
            // ECONNREFUSED is handed out as 10061. No pending error stays 0.
            write_value(value, static_cast<std::int32_t>(pending != 0 ? windows_code(pending) : 0));
            return 0;
        }
        default: break;
    }
    return fail_with(wsa::WSAENOPROTOOPT);
}

// A descriptor 0 would read as "no socket" to the library, so it is moved
// above 0 and 0 is given back.
[[nodiscard]] int moved_off_zero(int fd) noexcept {
    // The 1 is the lowest number the copy may get, so the result is above 0 even when the other
    // low descriptors are free. The CLOEXEC form is needed because a plain duplicate would lose
    // the close-on-exec flag that socket() set.
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 1);
    // Taken before close, which may change errno. The value counts only if the duplication failed;
    // descriptor 0 is closed in either case.
    const int code = windows_code(errno);
    ::close(fd);
    if (moved < 0) return fail_with(code);
    return moved;
}

// A blocking connect cut short by a signal goes on in the background; wait
// for its end like an uninterrupted one.
int finish_interrupted_connect(int fd) noexcept {
    // A non-blocking caller must not be held up here; it gets the in-progress code and the connect
    // continues.
    if (is_non_blocking(fd)) return fail_with(wsa::WSAEINPROGRESS);
    pollfd entry{fd, POLLOUT, 0};
    // Calling connect again after EINTR would not resume it, so the end is awaited with poll:
    // without limit, and again after further signals.
    while (::poll(&entry, 1, -1) < 0)
        if (errno != EINTR) return fail_with_errno();
    // Writable alone doesn't mean connected, since a failed connect also ends the wait. SO_ERROR
    // gives the outcome, 0 for success.
    int pending = 0;
    if (!get_posix_option(fd, SOL_SOCKET, SO_ERROR, &pending)) return fail_with_errno();
    if (pending != 0) return fail_with(windows_code(pending));
    return 0;
}

// Has to be called straight after the lookup, because for EAI_SYSTEM the cause is in errno.
// Results not listed, the plain "no such name" among them, become WSAHOST_NOT_FOUND.
[[nodiscard]] int lookup_error(int result) noexcept {
    switch (result) {
        case EAI_AGAIN: return wsa::WSATRY_AGAIN;
        case EAI_FAIL: return wsa::WSANO_RECOVERY;
        case EAI_MEMORY: return wsa::WSA_NOT_ENOUGH_MEMORY;
        case EAI_FAMILY: return wsa::WSAEAFNOSUPPORT;
        case EAI_SOCKTYPE: return wsa::WSAESOCKTNOSUPPORT;
        case EAI_SERVICE: return WSATYPE_NOT_FOUND;
        case EAI_BADFLAGS: return wsa::WSAEINVAL;
        case EAI_NODATA: return wsa::WSANO_DATA;
        case EAI_SYSTEM: return windows_code(errno);
        default: return wsa::WSAHOST_NOT_FOUND;
    }
}

// The lookup's questions in POSIX form; a code when one can't be asked.
[[nodiscard]] int posix_hints(const wsa::addrinfo *hints, ::addrinfo *posix) noexcept {
    *posix = ::addrinfo{};
    // Set even without hints, so the system gives one entry for an address and not one for each
    // socket type it could be used with.
    posix->ai_socktype = SOCK_STREAM;
    posix->ai_protocol = IPPROTO_TCP;
    if (hints == nullptr) return 0;
    // Flags are refused, not ignored: one that was dropped silently would give the caller a
    // different list from the one asked for.
    if (hints->ai_flags != 0) return wsa::WSAEINVAL;
    // The comparison uses the constants saved at the top, since AF_INET6 here is the system's
    // macro. AF_UNSPEC needs no assignment: the cleared record already asks for either family.
    if (hints->ai_family == windows_af_inet)
        posix->ai_family = AF_INET;
    else if (hints->ai_family == windows_af_inet6)
        posix->ai_family = AF_INET6;
    else if (hints->ai_family != windows_af_unspec)
        return wsa::WSAEAFNOSUPPORT;
    // 0 leaves the type or protocol open, and the answer is still for TCP streams.
    if (hints->ai_socktype != 0 && hints->ai_socktype != windows_sock_stream) return wsa::WSAESOCKTNOSUPPORT;
    if (hints->ai_protocol != 0 && hints->ai_protocol != windows_ipproto_tcp) return wsa::WSAEPROTONOSUPPORT;
    return 0;
}

// One block holds a whole translated list: the records, each with its
// address, so that freeaddrinfo is one release.
struct AddressRecord {
    // Must stay the first member: the list handed out points to the info of the first record, and
    // freeaddrinfo releases that same pointer as the start of the block.
    wsa::addrinfo info;
    // An IPv4 address uses 16 of these 28 bytes; ai_addrlen says how many count.
    wsa::sockaddr_in6 address;  // room for either family
};

// Asked in both passes of translate_lists, which must agree or the records would outnumber the
// block. The length check covers translate_address, which copies a full address structure of the
// family.
[[nodiscard]] bool is_translatable(const ::addrinfo *each) noexcept {
    return (each->ai_family == AF_INET && each->ai_addrlen >= sizeof(::sockaddr_in)) ||
           (each->ai_family == AF_INET6 && each->ai_addrlen >= sizeof(::sockaddr_in6));
}

// Fills one record, leaving ai_next null for translate_lists to link. Expects an entry that
// is_translatable accepted, so whatever isn't AF_INET is taken for IPv6.
void translate_address(const ::addrinfo *posix, AddressRecord *record) noexcept {
    record->info = wsa::addrinfo{};
    record->info.ai_socktype = windows_sock_stream;
    record->info.ai_protocol = windows_ipproto_tcp;
    // Points into the record itself, so a record can't be copied or moved elsewhere once it is
    // filled.
    record->info.ai_addr = reinterpret_cast<wsa::sockaddr *>(&record->address);
    if (posix->ai_family == AF_INET) {
        ::sockaddr_in from{};
        std::memcpy(&from, posix->ai_addr, sizeof from);
        wsa::sockaddr_in to{};
        to.sin_family = static_cast<std::int16_t>(windows_af_inet);
        // Ports and addresses are in network byte order on both sides and are copied without
        // swapping.
        to.sin_port = from.sin_port;
        to.sin_addr.s_addr = from.sin_addr.s_addr;
        std::memcpy(&record->address, &to, sizeof to);
        record->info.ai_family = windows_af_inet;
        record->info.ai_addrlen = sizeof to;
        return;
    }
    ::sockaddr_in6 from{};
    std::memcpy(&from, posix->ai_addr, sizeof from);
    // Written in place, with a value for each of the five fields, so the result doesn't depend on
    // what the block held before.
    wsa::sockaddr_in6 &to = record->address;
    to.sin6_family = static_cast<std::int16_t>(windows_af_inet6);
    to.sin6_port = from.sin6_port;
    to.sin6_flowinfo = from.sin6_flowinfo;
    std::memcpy(to.sin6_addr.u.Byte, from.sin6_addr.s6_addr, sizeof to.sin6_addr.u.Byte);
    to.sin6_scope_id = from.sin6_scope_id;
    record->info.ai_family = windows_af_inet6;
    record->info.ai_addrlen = sizeof to;
}

// The addresses of several POSIX lists, in order, as one Windows list.
[[nodiscard]] int translate_lists(const ::addrinfo *const *lists, std::size_t count,
                                  wsa::addrinfo **result) noexcept {
    // Counts first, because the block is allocated once and can't grow while the records point
    // into it.
    std::size_t usable = 0;
    for (std::size_t i = 0; i < count; ++i)
        for (const ::addrinfo *each = lists[i]; each != nullptr; each = each->ai_next)
            if (is_translatable(each)) ++usable;
    // With nothing usable there would be no first record to return, so a lookup that succeeded but
    // gave no IPv4 or IPv6 address ends as an error.
    if (usable == 0) return wsa::WSANO_DATA;
    auto *records = static_cast<AddressRecord *>(talmoro::detail::allocate(usable * sizeof(AddressRecord)));
    if (records == nullptr) return wsa::WSA_NOT_ENOUGH_MEMORY;
    std::size_t made = 0;
    for (std::size_t i = 0; i < count; ++i) {
        for (const ::addrinfo *each = lists[i]; each != nullptr; each = each->ai_next) {
            if (!is_translatable(each)) continue;
            translate_address(each, &records[made]);
            // Links across the boundaries of the POSIX lists. Lists of one and two usable
            // addresses give records 0, 1 and 2, joined in that order; the last keeps the null
            // ai_next from translate_address.
            if (made > 0) records[made - 1].info.ai_next = &records[made].info;
            ++made;
        }
    }
    *result = &records[0].info;
    return 0;
}

// A Windows address of any of the three families, in POSIX form.
struct PosixAddress {
    ::sockaddr_storage storage{};
    socklen_t length = 0;
};

// Here name is the whole address as bytes and size the length the caller stated, which may be less
// or more than a sockaddr_un.
[[nodiscard]] int posix_unix_address(const char *name, std::size_t size, PosixAddress *posix) noexcept {
    constexpr std::size_t path_offset = offsetof(wsa::sockaddr_un, sun_path);
    // The path starts after the two-byte family, so a size of 2 or less holds no byte of it.
    if (size <= path_offset) return wsa::WSAEFAULT;
    const char *path = name + path_offset;
    // The bytes that may be searched for the path's end, limited by the stated size and by the
    // structure: size 12 gives 10, size 110 gives 108, and so does size 200.
    const std::size_t room = std::min(size, sizeof(wsa::sockaddr_un)) - path_offset;
    const void *end = std::memchr(path, '\0', room);
    if (end == nullptr) return wsa::WSAEINVAL;  // no terminated path
    const auto length = static_cast<std::size_t>(static_cast<const char *>(end) - path);
    ::sockaddr_un to{};
    static_assert(sizeof to.sun_path >= windows_unix_path_max);
    to.sun_family = AF_UNIX;
    // Copies the path without its NUL. The cleared target supplies it, as length is at most 107
    // and the system's sun_path has room for at least 108.
    std::memcpy(to.sun_path, path, length);
    std::memcpy(&posix->storage, &to, sizeof to);
    // The exact length instead of the whole structure, with the terminator counted. "/tmp/s" has 6
    // characters, so on Linux the length is 2 + 6 + 1 = 9.
    posix->length = static_cast<socklen_t>(offsetof(::sockaddr_un, sun_path) + length + 1);
    return 0;
}

// Returns 0 or a Windows code and records nothing; connect does that. The family is read first, as
// it decides how long the address has to be.
[[nodiscard]] int posix_address(const wsa::sockaddr *name, int namelen, PosixAddress *posix) noexcept {
    std::uint16_t family = 0;
    // Also stops a negative namelen, which the conversion to size_t below would turn into a huge
    // size.
    if (name == nullptr || namelen < static_cast<int>(sizeof family)) return wsa::WSAEFAULT;
    // Copied out byte by byte, since name may point to any of the address types and need not be
    // suitably aligned.
    std::memcpy(&family, name, sizeof family);
    const auto size = static_cast<std::size_t>(namelen);
    const char *bytes = reinterpret_cast<const char *>(name);
    if (family == windows_af_inet) {
        // A longer namelen is accepted and the excess ignored; a shorter one would make the copy
        // below read past the caller's address.
        if (size < sizeof(wsa::sockaddr_in)) return wsa::WSAEFAULT;
        wsa::sockaddr_in from{};
        std::memcpy(&from, bytes, sizeof from);
        ::sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = from.sin_port;
        to.sin_addr.s_addr = from.sin_addr.s_addr;
        std::memcpy(&posix->storage, &to, sizeof to);
        posix->length = sizeof to;
        return 0;
    }
    if (family == windows_af_inet6) {
        if (size < sizeof(wsa::sockaddr_in6)) return wsa::WSAEFAULT;
        wsa::sockaddr_in6 from{};
        std::memcpy(&from, bytes, sizeof from);
        ::sockaddr_in6 to{};
        to.sin6_family = AF_INET6;
        to.sin6_port = from.sin6_port;
        to.sin6_flowinfo = from.sin6_flowinfo;
        std::memcpy(to.sin6_addr.s6_addr, from.sin6_addr.u.Byte, sizeof to.sin6_addr.s6_addr);
        to.sin6_scope_id = from.sin6_scope_id;
        std::memcpy(&posix->storage, &to, sizeof to);
        posix->length = sizeof to;
        return 0;
    }
    if (family == windows_af_unix) return posix_unix_address(bytes, size, posix);
    return wsa::WSAEAFNOSUPPORT;
}

// Looks up each name (numeric ones only, when `numeric`) and translates
// the lot; the POSIX lists are released on every way out.
[[nodiscard]] int look_up(const char *const *names, std::size_t count, bool numeric, const char *service,
                          const ::addrinfo &hints, wsa::addrinfo **result) noexcept {
    ::addrinfo *lists[fault_hook::max_stand_ins] = {};
    ::addrinfo asked = hints;
    if (numeric) asked.ai_flags |= AI_NUMERICHOST;
    int code = 0;
    for (std::size_t i = 0; i < count && code == 0; ++i)
        if (const int found = ::getaddrinfo(names[i], service, &asked, &lists[i]); found != 0)
            code = lookup_error(found);
    if (code == 0) code = translate_lists(lists, count, result);
    // The slots start out null, so those not reached or not filled are passed over.
    for (::addrinfo *list : lists)
        if (list != nullptr) ::freeaddrinfo(list);
    return code;
}

// The descriptors of the three handle sets, each once, for one poll.
struct PollList {
    // Room for three full sets with no handle in common, 3 * 64 = 192. add() doesn't check the
    // bound; select refuses sets with a larger count before it fills the list.
    pollfd entries[3 * wsa::fd_set_size];
    nfds_t count = 0;

    // A handle in several sets gets one entry with the events combined: in both the read and the
    // write set it is polled for POLLIN | POLLOUT. keep_ready later sorts the result out for each
    // set.
    void add(int fd, short events) noexcept {
        for (nfds_t i = 0; i < count; ++i) {
            if (entries[i].fd == fd) {
                entries[i].events = static_cast<short>(entries[i].events | events);
                return;
            }
        }
        entries[count++] = pollfd{fd, events, 0};
    }

    [[nodiscard]] short returned(int fd) const noexcept {
        for (nfds_t i = 0; i < count; ++i)
            if (entries[i].fd == fd) return entries[i].revents;
        return 0;
    }
};

// poll reports these two whether or not they were asked for, so select requests just POLLIN,
// POLLOUT and POLLPRI.
constexpr short failure_events = POLLERR | POLLHUP;

// Readable also when a receive would return at once with the end or an error.
bool ready_to_read(short events) noexcept { return (events & (POLLIN | failure_events)) != 0; }
// A failed connect is not writable: it shows in the exception set only.
bool ready_to_write(short events) noexcept {
    // Linux reports a refused connect as POLLOUT together with POLLERR and POLLHUP, so POLLOUT by
    // itself isn't enough to call the socket writable.
    return (events & POLLOUT) != 0 && (events & failure_events) == 0;
}
bool exceptional(short events) noexcept { return (events & (POLLPRI | failure_events)) != 0; }

// fd_count is a plain field the caller can set to anything, and watch and keep_ready use it as the
// bound of their loops. A null set is valid and stands for no handles.
[[nodiscard]] bool set_is_valid(const wsa::fd_set *set) noexcept {
    return set == nullptr || set->fd_count <= static_cast<unsigned int>(wsa::fd_set_size);
}

void watch(PollList &list, const wsa::fd_set *set, short events) noexcept {
    if (set == nullptr) return;
    for (unsigned int i = 0; i < set->fd_count; ++i) list.add(set->fd_array[i], events);
}

// Rewrites the set to hold its ready handles only; returns their number.
int keep_ready(wsa::fd_set *set, const PollList &list, bool (*ready)(short)) noexcept {
    // Compacts in place: kept never passes i, so no handle is overwritten before it is read. With
    // 5, 7 and 9 in the set and 7 and 9 ready, the array begins 7, 9 and the count becomes 2.
    // After a time-out nothing is ready and the count becomes 0.
    if (set == nullptr) return 0;
    unsigned int kept = 0;
    for (unsigned int i = 0; i < set->fd_count; ++i)
        if (ready(list.returned(set->fd_array[i]))) set->fd_array[kept++] = set->fd_array[i];
    set->fd_count = kept;
    return static_cast<int>(kept);
}

// Microseconds on the monotonic clock: the C library's clock rather than
// std::chrono's, so that the library links without the C++ runtime.
[[nodiscard]] long long monotonic_microseconds() noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// Rounded up, so that a wait is never shorter than what is left.
[[nodiscard]] int milliseconds_until(long long deadline) noexcept {
    // Adding 999 before the division rounds up: 1 microsecond left gives 1 ms, 1500 give 2, and 0
    // gives 0. Rounding down would turn the last part of a millisecond into polls that return at
    // once.
    const long long left = (deadline - monotonic_microseconds() + 999) / 1000;
    if (left <= 0) return 0;
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// Polls until something is ready or the time-out (null: none) runs out,
// across interruptions by signals.
[[nodiscard]] bool poll_all(PollList &list, const wsa::timeval *timeout) noexcept {
    // The end is fixed once, before the first poll. After a signal just the time left is waited
    // for, so repeated signals can't stretch the time-out.
    long long deadline = 0;
    if (timeout != nullptr)
        deadline = monotonic_microseconds() + static_cast<long long>(timeout->tv_sec) * 1000000 +
                   static_cast<long long>(timeout->tv_usec);
    for (;;) {
        // -1 makes poll wait without limit; a time-out of zero gives 0, a single look at the
        // handles.
        const int wait = timeout != nullptr ? milliseconds_until(deadline) : -1;
        // True covers a time-out as well, where poll returns 0 and leaves no events set; select
        // then empties the sets and returns 0.
        if (::poll(list.entries, list.count, wait) >= 0) return true;
        if (errno != EINTR) return false;
    }
}

struct PollBit {
    short windows;
    short posix;
};

// Events both ways; Windows' POLLIN is its two read bits together.
constexpr PollBit poll_bits[] = {
    {windows_pollrdnorm, POLLRDNORM | POLLIN},
    {windows_pollrdband, POLLRDBAND},
    {windows_pollpri, POLLPRI},
    {windows_pollout, POLLOUT},
    {windows_pollwrband, POLLWRBAND},
    {windows_pollerr, POLLERR},
    {windows_pollhup, POLLHUP},
    {windows_pollnval, POLLNVAL},
};
static_assert((windows_pollin & ~(windows_pollrdnorm | windows_pollrdband)) == 0);

[[nodiscard]] short posix_events(short windows) noexcept {
    short posix = 0;
    for (const PollBit &bit : poll_bits)
        if ((windows & bit.windows) != 0) posix = static_cast<short>(posix | bit.posix);
    return posix;
}

// POLLIN on POSIX is normal data; its band bits count as such too.
[[nodiscard]] short windows_events(short posix) noexcept {
    short windows = 0;
    for (const PollBit &bit : poll_bits)
        if ((posix & bit.posix) != 0) windows = static_cast<short>(windows | bit.windows);
    return windows;
}

static_assert(sizeof(wsa::WSAPOLLFD) == sizeof(pollfd) &&
              offsetof(wsa::WSAPOLLFD, fd) == offsetof(pollfd, fd) &&
              offsetof(wsa::WSAPOLLFD, events) == offsetof(pollfd, events) &&
              offsetof(wsa::WSAPOLLFD, revents) == offsetof(pollfd, revents));

}  // namespace

namespace talmoro::winsock {

// Returns its code directly and leaves the last error alone. The version asked for has no
// influence on the answer.
int WSAStartup(std::uint16_t /*version_requested*/, WSADATA *data) noexcept {
    if (data == nullptr) return WSAEFAULT;
    *data = WSADATA{};
    // Version 2.2 in both bytes. A later version number would have its major part in the low byte.
    data->wVersion = 0x0202;
    data->wHighVersion = 0x0202;
    std::memcpy(data->szDescription, "Sockets over POSIX", sizeof "Sockets over POSIX");
    std::memcpy(data->szSystemStatus, "Running", sizeof "Running");
    return 0;
}

// Nothing was started, so nothing ends.
int WSACleanup() noexcept { return 0; }

SOCKET socket(int af, int type, int protocol) noexcept {
    // As in most operations here, the hook comes before the checks of the arguments, so a planned
    // failure is used up even by a call that would have been refused.
    if (auto code = injected_failure(faults::Operation::socket)) return fail_with(*code);
    int family = PF_UNIX;
    if (af == windows_af_inet)
        family = PF_INET;
    else if (af == windows_af_inet6)
        family = PF_INET6;
    else if (af != windows_af_unix)
        return fail_with(WSAEAFNOSUPPORT);
    if (type != windows_sock_stream) return fail_with(WSAESOCKTNOSUPPORT);
    const bool tcp = family != PF_UNIX;
    // 0 fits each family. IPPROTO_TCP fits IPv4 and IPv6, and is refused for a Unix-domain socket.
    if (protocol != 0 && (!tcp || protocol != windows_ipproto_tcp)) return fail_with(WSAEPROTONOSUPPORT);
    const ErrnoKept kept;
    // Close-on-exec is set in the same call that makes the socket, so a process started by another
    // thread in between can't inherit it.
    const int fd = ::socket(family, ::SOCK_STREAM | SOCK_CLOEXEC, tcp ? ::IPPROTO_TCP : 0);
    if (fd < 0) return fail_with_errno();
    if (fd == 0) return moved_off_zero(fd);
    return fd;
}

int setsockopt(SOCKET s, int level, int optname, const char *optval, int optlen) noexcept {
    const Option option = option_named(level, optname);
    if (const auto operation = setting_operation(option))
        if (auto code = injected_failure(*operation)) return fail_with(*code);
    if (option == Option::unknown || option == Option::pending_error) return fail_with(WSAENOPROTOOPT);
    // The length must be exactly four here, whereas getsockopt accepts a larger buffer and reports
    // back that it used four.
    if (optval == nullptr || optlen != option_size) return fail_with(WSAEFAULT);
    const ErrnoKept kept;
    return set_option(s, option, optval);
}

// SO_ERROR has two hooks. getsockopt_error makes the query itself fail with SOCKET_ERROR;
// pending_error lets it succeed and puts the planned code into the value. Queries for other
// options have none.
int getsockopt(SOCKET s, int level, int optname, char *optval, int *optlen) noexcept {
    const Option option = option_named(level, optname);
    if (option == Option::pending_error)
        if (auto code = injected_failure(faults::Operation::getsockopt_error)) return fail_with(*code);
    if (option == Option::unknown) return fail_with(WSAENOPROTOOPT);
    if (optval == nullptr || optlen == nullptr || *optlen < option_size) return fail_with(WSAEFAULT);
    *optlen = option_size;
    if (option == Option::pending_error) {
        // The system isn't asked in this case, so a real pending error stays with the socket for
        // the next query.
        if (auto code = injected_failure(faults::Operation::pending_error)) {
            write_value(optval, static_cast<std::int32_t>(*code));
            return 0;
        }
    }
    const ErrnoKept kept;
    return get_option(s, option, optval);
}

int ioctlsocket(SOCKET s, std::uint32_t cmd, std::uint32_t *argp) noexcept {
    if (auto code = injected_failure(faults::Operation::ioctlsocket)) return fail_with(*code);
    if (cmd != windows_fionbio) return fail_with(WSAEINVAL);
    if (argp == nullptr) return fail_with(WSAEFAULT);
    const ErrnoKept kept;
    // fcntl would change the mode of a file or pipe just as readily, so other descriptors are
    // turned away first.
    if (!is_socket(s)) return fail_with(WSAENOTSOCK);
    const int flags = ::fcntl(s, F_GETFL);
    if (flags < 0) return fail_with_errno();
    // Changes the one bit and keeps the descriptor's other status flags, which F_SETFL would
    // otherwise reset.
    const int wanted = *argp != 0 ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (wanted != flags && ::fcntl(s, F_SETFL, wanted) < 0) return fail_with_errno();
    return 0;
}

int getaddrinfo(const char *node, const char *service, const addrinfo *hints, addrinfo **result) noexcept {
    // Unlike the other calls, a lookup returns its code as well.
    if (result == nullptr || node == nullptr) return last_error = WSAEINVAL;
    *result = nullptr;
    const ErrnoKept kept;
    ::addrinfo asked{};
    int code = posix_hints(hints, &asked);
    if (code == 0) code = injected_failure(faults::Operation::getaddrinfo).value_or(0);
    if (code == 0) {
        const char *const *hosts = nullptr;
        const int stand_ins = fault_hook::stand_ins(&hosts);
        if (stand_ins > 0)
            code = look_up(hosts, static_cast<std::size_t>(stand_ins), true, service, asked, result);
        else
            code = look_up(&node, 1, false, service, asked, result);
    }
    if (code != 0) last_error = code;
    return code;
}

void freeaddrinfo(addrinfo *list) noexcept {
    // The list's first record starts its block.
    talmoro::detail::release(list);
}

int connect(SOCKET s, const sockaddr *name, int namelen) noexcept {
    if (auto code = injected_failure(faults::Operation::connect)) return fail_with(*code);
    PosixAddress address;
    // The code is recorded here and the system isn't called, so an address that can't be
    // translated leaves the socket as it was.
    if (const int code = posix_address(name, namelen, &address); code != 0) return fail_with(code);
    const ErrnoKept kept;
    if (::connect(s, reinterpret_cast<const ::sockaddr *>(&address.storage), address.length) == 0) return 0;
    // A signal doesn't cancel the connect, so reporting WSAEINTR would have the caller give up on
    // one that may still succeed.
    if (errno == EINTR) return finish_interrupted_connect(s);
    // A Unix-domain listener with a full queue turns a non-blocking connect
    // away; nothing goes on in the background.
    if (errno == EAGAIN && address.storage.ss_family == AF_UNIX) return fail_with(WSAECONNREFUSED);
    return fail_with_errno();
}

int select(int /*nfds*/, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
           const timeval *timeout) noexcept {
    if (auto code = injected_failure(faults::Operation::select)) return fail_with(*code);
    if (!set_is_valid(readfds) || !set_is_valid(writefds) || !set_is_valid(exceptfds))
        return fail_with(WSAEINVAL);
    // A negative part would put the deadline in the past or cut it short, so it is refused instead
    // of being read as "no wait".
    if (timeout != nullptr && (timeout->tv_sec < 0 || timeout->tv_usec < 0)) return fail_with(WSAEINVAL);
    PollList list;
    watch(list, readfds, POLLIN);
    watch(list, writefds, POLLOUT);
    watch(list, exceptfds, POLLPRI);
    // Sets that are null or empty give an error, so select can't be used as a plain sleep.
    if (list.count == 0) return fail_with(WSAEINVAL);  // nothing to wait for
    const ErrnoKept kept;
    if (!poll_all(list, timeout)) return fail_with_errno();
    // Checked before the sets are rewritten, so a call that fails over one closed descriptor
    // leaves the caller's sets as they were.
    for (nfds_t i = 0; i < list.count; ++i)
        if ((list.entries[i].revents & POLLNVAL) != 0) return fail_with(WSAENOTSOCK);
    // The sum over the sets, as select counts: a socket that is both readable and writable adds 2.
    // Each set is rewritten to its ready handles, so the caller has to fill the sets again before
    // the next call.
    return keep_ready(readfds, list, ready_to_read) + keep_ready(writefds, list, ready_to_write) +
           keep_ready(exceptfds, list, exceptional);
}

int WSAPoll(WSAPOLLFD *fds, std::uint32_t count, int timeout) noexcept {
    if (count > 0 && fds == nullptr) return fail_with(WSAEFAULT);
    // The records have poll's layout: their events are translated in place
    // and back, so a loop's set is never copied.
    auto *entries = reinterpret_cast<pollfd *>(fds);
    for (std::uint32_t i = 0; i < count; ++i) entries[i].events = posix_events(fds[i].events);
    const ErrnoKept kept;
    const int ready = ::poll(entries, count, timeout < 0 ? -1 : timeout);
    const int code = ready < 0 ? windows_code(errno) : 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        fds[i].events = windows_events(entries[i].events);
        fds[i].revents = ready > 0 ? windows_events(entries[i].revents) : 0;
    }
    if (ready < 0) return fail_with(code);
    return ready;
}

// After select a set holds its ready handles alone, so being in the set means being ready. The
// count is limited here because this function may be given a set that select hasn't checked.
int __WSAFDIsSet(SOCKET s, fd_set *set) noexcept {
    if (set == nullptr) return 0;
    const unsigned int count = set->fd_count < static_cast<unsigned int>(fd_set_size)
                                   ? set->fd_count
                                   : static_cast<unsigned int>(fd_set_size);
    for (unsigned int i = 0; i < count; ++i)
        if (set->fd_array[i] == s) return 1;
    return 0;
}

int send(SOCKET s, const char *buf, int len, int flags) noexcept {
    if (fault_hook::armed.load(std::memory_order_relaxed)) [[unlikely]] {
        if (auto code = take_planned_failure(faults::Operation::send)) return fail_with(*code);
        const int limit = fault_hook::send_limit_now();
        if (limit > 0 && len > limit) len = limit;
    }
    if (flags != 0) return fail_with(WSAEOPNOTSUPP);
    if (len < 0 || (buf == nullptr && len > 0)) return fail_with(WSAEFAULT);
    const ErrnoKept kept;
    ssize_t sent;
    do {
        // A peer that has gone away gives an error code, never SIGPIPE.
        sent = ::send(s, buf, static_cast<std::size_t>(len), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) return fail_transfer(s);
    return static_cast<int>(sent);
}

int recv(SOCKET s, char *buf, int len, int flags) noexcept {
    if (auto code = injected_failure(faults::Operation::recv)) return fail_with(*code);
    if (flags != 0) return fail_with(WSAEOPNOTSUPP);
    if (len < 0 || (buf == nullptr && len > 0)) return fail_with(WSAEFAULT);
    const ErrnoKept kept;
    ssize_t received;
    // Nothing was received when a signal cuts the call short, so it is simply repeated and callers
    // don't meet WSAEINTR here.
    do {
        received = ::recv(s, buf, static_cast<std::size_t>(len), 0);
    } while (received < 0 && errno == EINTR);
    if (received < 0) return fail_transfer(s);
    // 0 for a len above 0 means that the peer has ended the stream; it is no error and leaves the
    // last error unchanged.
    return static_cast<int>(received);
}

int closesocket(SOCKET s) noexcept {
    // Created before is_socket, whose fstat sets errno when the handle isn't open.
    const ErrnoKept kept;
    // Never closes a descriptor that isn't a socket (standard input, a file).
    if (!is_socket(s)) return fail_with(WSAENOTSOCK);
    // Linux releases the descriptor even when close reports EINTR.
    if (::close(s) != 0 && errno != EINTR) return fail_with_errno();
    return 0;
}

int WSAGetLastError() noexcept { return last_error; }

}  // namespace talmoro::winsock

namespace talmoro::win32 {

// The same value as WSAGetLastError, so code written for either function sees failures of the
// socket calls.
std::uint32_t GetLastError() noexcept { return static_cast<std::uint32_t>(last_error); }

// Whole milliseconds, rounded down, from an unspecified starting point: only the difference
// between two readings has a meaning.
std::uint64_t GetTickCount64() noexcept {
    return static_cast<std::uint64_t>(monotonic_microseconds() / 1000);
}

void Sleep(std::uint32_t milliseconds) noexcept {
    const ErrnoKept kept;
    timespec pause{static_cast<time_t>(milliseconds / 1000),
                   static_cast<long>(milliseconds % 1000) * 1000000L};
    while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

std::uint32_t FormatMessageA(std::uint32_t flags, const void * /*source*/, std::uint32_t message_id,
                             std::uint32_t /*language_id*/, char *buffer, std::uint32_t size,
                             void * /*arguments*/) noexcept {
    // Any other flag (a buffer to allocate, a message source) would change
    // what the arguments mean, so it gets no text rather than a wrong one.
    constexpr std::uint32_t supported = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    // FORMAT_MESSAGE_FROM_SYSTEM is required and FORMAT_MESSAGE_IGNORE_INSERTS optional. The texts
    // contain no inserts, so the result is the same with or without it.
    if ((flags & FORMAT_MESSAGE_FROM_SYSTEM) == 0 || (flags & ~supported) != 0 || buffer == nullptr) return 0;
    const std::string_view text = system_text(message_id);
    // The terminator needs one character more than the text, hence >= and not >. "The network is
    // down." with CR LF has 22 characters: a size of 23 takes it, and 22 gives 0 with the buffer
    // untouched. Texts are never cut short.
    if (text.empty() || text.size() >= size) return 0;
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    return static_cast<std::uint32_t>(text.size());
}

}  // namespace talmoro::win32
