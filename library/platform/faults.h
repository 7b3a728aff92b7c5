// Test-only fault hook of the platform layer: makes a chosen operation fail
// the way a real network rarely does on demand. Hidden from the shared
// library; tests reach it through the internal build target.
#pragma once

namespace talmoro::winsock::faults {

enum class Operation {
    socket,
    setsockopt_linger,
    setsockopt_reuseaddr,
    setsockopt_nodelay,
    setsockopt_rcvtimeo,
    setsockopt_sndtimeo,
    getsockopt_error,  // the query itself fails
    pending_error,     // the query succeeds and reports the code as pending
    ioctlsocket,
    connect,
    select,
    send,
    recv,
    setsockopt_keepalive,  // any of the four keepalive options
    getaddrinfo,
};

// The next call of `op` (after `skip` successful ones) fails with `code` as
// its last error instead of running. For pending_error, the SO_ERROR query
// reports `code`.
void fail(Operation op, int code, int skip = 0) noexcept;

// Every send takes at most `max_bytes` bytes (0: no limit).
void limit_send(int max_bytes) noexcept;

// Until cleared, every lookup gives the numeric addresses of `hosts`, in
// that order, instead of the name's own (the array must outlive its use).
// Shows how a name with several addresses is handled.
void resolve_as(const char *const *hosts, int count) noexcept;

// Back to real behaviour.
void clear() noexcept;

}  // namespace talmoro::winsock::faults
