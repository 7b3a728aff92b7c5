// Connecting a context that exists already the way tovraConnectWithOptions
// and tovraReconnect connect a new one, for clients that pick the endpoint
// themselves (sentinel discovery).
#pragma once

#include <talmoro/talmoro.h>

namespace talmoro::detail {

// tovraConnectWithOptions on `c`, which has never connected: the mode, the
// connect to o's endpoint, the set-up kept and run. TOVRA_ERR recorded.
int connectWithOptionsOn(tovraContext *c, const tovraOptions &o) noexcept;

// tovraReconnect's own path (a fresh connection, the error cleared, the
// kept settings and set-up run again) to another TCP endpoint, waiting at
// most `timeout` for the connect and the set-up (null: the connect waits
// as the system does). TOVRA_ERR recorded.
int reconnectTo(tovraContext *c, const char *host, int port, const struct timeval *timeout) noexcept;

// Closes the connection of `c` (its transport, its socket, its cache);
// its error, buffers and settings stay.
void closeConnection(tovraContext *c) noexcept;

}  // namespace talmoro::detail
