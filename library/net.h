// The socket layer beneath the connect functions. The exported operations
// (tovraContextConnectTcp, tovraContextConnectUnix, tovraContextSetTimeout,
// tovraCheckSocketError, tovraEnableKeepAlive) are declared
// in <talmoro/talmoro.h>.
#pragma once

#include <talmoro/talmoro.h>

namespace talmoro::detail {

// Puts fd into blocking (blocking != 0) or non-blocking mode. On failure
// records the error, closes fd and returns TOVRA_ERR.
int tovraSetBlocking(tovraContext *c, int fd, int blocking) noexcept;

// Records TOVRA_ERR_IO with "prefix: " (when given) and the system text of
// the current errno.
void __tovraSetErrorFromErrno(tovraContext *c, const char *prefix) noexcept;

// For asynchronous contexts: start a connect of a non-blocking context and
// return without waiting for it. The endpoint is kept for tovraReconnect,
// an old socket closed first. TCP takes the first address of the name that
// does not fail at once (the lookup itself still waits). TOVRA_OK leaves
// the socket in c->sock, with TOVRA_CONNECTED set when the connect was made
// at once; TOVRA_ERR records the failure and leaves no socket.
int startConnectTcp(tovraContext *c, const char *host, int port) noexcept;
int startConnectUnix(tovraContext *c, const char *path) noexcept;

// The outcome of a started connect, once its socket shows writable or in
// error: TOVRA_OK sets TOVRA_CONNECTED; TOVRA_ERR records why (a refusal
// as "Connection refused") and leaves the socket open, closed with the
// context, so that whatever watches it can be told first.
int finishConnect(tovraContext *c) noexcept;

// A time-out (fields not negative) as every platform wait can take it: one
// longer than 2^31 - 1 milliseconds (a little under 25 days) becomes that,
// instead of wrapping in the 32-bit milliseconds or seconds it is given in.
[[nodiscard]] struct timeval clampTimeout(const struct timeval &tv) noexcept;

// Sets the send and receive time-outs of the context's socket (clamped
// already; below a millisecond: none) without keeping them for
// tovraReconnect. TOVRA_ERR with the failure recorded.
int setSocketTimeouts(tovraContext *c, const struct timeval &tv) noexcept;

// What tovraReconnect does below the connection's set-up: a fresh
// connection to the last endpoint, its error cleared, the time-out,
// keepalive and transport of the old one restored. TOVRA_ERR recorded.
int reconnectSocket(tovraContext *c) noexcept;

// Records TOVRA_ERR_IO with the system's text for a time-out, as a
// blocking wait that ran out does.
void recordTimedOut(tovraContext *c) noexcept;

}  // namespace talmoro::detail
