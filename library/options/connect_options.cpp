// Connecting with an options record, and connecting again with everything
// the options asked for.
#include <talmoro/talmoro.h>

#include "context.h"
#include "net.h"
#include "options/setup.h"

namespace {

[[nodiscard]] int connect_endpoint(tovraContext *c, const tovraOptions &o) noexcept {
    if (o.unix_path != nullptr) return tovraContextConnectUnix(c, o.unix_path, o.connect_timeout);
    return tovraContextConnectTcp(c, o.host != nullptr ? o.host : "127.0.0.1", o.port, o.connect_timeout);
}

// A connection just made gets its settings, then its set-up.
[[nodiscard]] int set_up(tovraContext *c) noexcept {
    const talmoro::detail::ConnectSettings &settings = talmoro::detail::settings_of(c);
    if (settings.keepalive_seconds > 0 && tovraEnableKeepAlive(c, settings.keepalive_seconds) != TOVRA_OK)
        return TOVRA_ERR;
    if (settings.has_command_timeout && tovraContextSetTimeout(c, settings.command_timeout) != TOVRA_OK)
        return TOVRA_ERR;
    return talmoro::detail::runSetup(c);
}

}  // namespace

TALMORO_API tovraContext *tovraConnectWithOptions(const tovraOptions *o) noexcept {
    tovraContext *c = talmoro::detail::tovraContextInit();
    if (c == nullptr) return nullptr;
    if (!talmoro::detail::checkOptions(c, o)) return c;
    if (o->nonblock != 0)
        c->flags &= ~TOVRA_BLOCK;
    else
        c->flags |= TOVRA_BLOCK;
    const int connected = connect_endpoint(c, *o);
    // Kept after a failed connect too: tovraReconnect repeats all of it.
    if (talmoro::detail::keepSetup(c, *o) != TOVRA_OK) return c;
    if (connected == TOVRA_OK) (void)set_up(c);
    return c;
}

TALMORO_API int tovraReconnect(tovraContext *c) noexcept {
    if (c == nullptr) return TOVRA_ERR;
    if (talmoro::detail::reconnectSocket(c) != TOVRA_OK) return TOVRA_ERR;
    return talmoro::detail::runSetup(c);
}
