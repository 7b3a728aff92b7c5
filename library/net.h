// The socket layer beneath the connect functions. The exported operations
// (tovraContextConnectTcp, tovraContextConnectUnix, tovraContextSetTimeout,
// tovraCheckSocketError, tovraEnableKeepAlive, tovraReconnect) are declared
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

}  // namespace talmoro::detail
