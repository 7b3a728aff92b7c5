// The public connect functions and the time-out setting.
#include <talmoro/talmoro.h>

#include "context.h"

namespace {

enum class Mode { blocking, non_blocking };

// The mode is chosen before any connection attempt, which reads it.
tovraContext *new_context(Mode mode) noexcept {
    tovraContext *c = talmoro::detail::tovraContextInit();
    if (c == nullptr) return nullptr;
    if (mode == Mode::blocking)
        c->flags |= TOVRA_BLOCK;
    else
        c->flags &= ~TOVRA_BLOCK;
    return c;
}

// The context comes back whether or not the connect worked; null only when
// the context itself can't be made.
tovraContext *connect_tcp(const char *ip, int port, Mode mode, const struct timeval *timeout) noexcept {
    tovraContext *c = new_context(mode);
    if (c != nullptr) tovraContextConnectTcp(c, ip, port, timeout);
    return c;
}

tovraContext *connect_unix(const char *path, Mode mode, const struct timeval *timeout) noexcept {
    tovraContext *c = new_context(mode);
    if (c != nullptr) tovraContextConnectUnix(c, path, timeout);
    return c;
}

}  // namespace

TALMORO_API tovraContext *tovraConnect(const char *ip, int port) noexcept {
    return connect_tcp(ip, port, Mode::blocking, nullptr);
}

TALMORO_API tovraContext *tovraConnectWithTimeout(const char *ip, int port, struct timeval tv) noexcept {
    return connect_tcp(ip, port, Mode::blocking, &tv);
}

TALMORO_API tovraContext *tovraConnectNonBlock(const char *ip, int port) noexcept {
    return connect_tcp(ip, port, Mode::non_blocking, nullptr);
}

TALMORO_API tovraContext *tovraConnectUnix(const char *path) noexcept {
    return connect_unix(path, Mode::blocking, nullptr);
}

TALMORO_API tovraContext *tovraConnectUnixWithTimeout(const char *path, struct timeval tv) noexcept {
    return connect_unix(path, Mode::blocking, &tv);
}

TALMORO_API tovraContext *tovraConnectUnixNonBlock(const char *path) noexcept {
    return connect_unix(path, Mode::non_blocking, nullptr);
}

TALMORO_API int tovraSetTimeout(tovraContext *c, struct timeval tv) noexcept {
    if (c == nullptr || (c->flags & TOVRA_BLOCK) == 0) return TOVRA_ERR;
    return tovraContextSetTimeout(c, tv);
}
