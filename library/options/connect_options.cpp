// Connecting with an options record, and connecting again with everything
// the options asked for.
#include "options/connect_options.h"

#include <talmoro/talmoro.h>

#include "cache/client_cache.h"
#include "context.h"
#include "net.h"
#include "options/setup.h"
#include "platform/winsock.h"
#include "seam.h"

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

namespace talmoro::detail {

int connectWithOptionsOn(tovraContext *c, const tovraOptions &o) noexcept {
    if (o.nonblock != 0)
        c->flags &= ~TOVRA_BLOCK;
    else
        c->flags |= TOVRA_BLOCK;
    const int connected = connect_endpoint(c, o);
    // Kept after a failed connect too: tovraReconnect repeats all of it.
    if (keepSetup(c, o) != TOVRA_OK) return TOVRA_ERR;
    if (connected != TOVRA_OK) return TOVRA_ERR;
    return set_up(c);
}

int reconnectTo(tovraContext *c, const char *host, int port, const struct timeval *timeout) noexcept {
    const mox address = moxnew(host);
    if (address == nullptr) {
        __tovraSetError(c, TOVRA_ERR_OOM, "Out of memory");
        return TOVRA_ERR;
    }
    ConnectSettings &settings = settings_of(c);
    moxfree(settings.address);
    settings.address = address;
    settings.transport = Transport::tcp;
    settings.port = port;
    settings.bounded = timeout != nullptr;
    settings.connect_timeout = timeout != nullptr ? clampTimeout(*timeout) : timeval{};
    if (reconnectSocket(c) != TOVRA_OK) return TOVRA_ERR;
    return runSetup(c);
}

void closeConnection(tovraContext *c) noexcept {
    releaseClientCache(c);
    closeTransport(c);
    if (c->sock > 0) winsock::closesocket(c->sock);
    c->sock = 0;
    c->flags &= ~TOVRA_CONNECTED;
}

}  // namespace talmoro::detail

TALMORO_API tovraContext *tovraConnectWithOptions(const tovraOptions *o) noexcept {
    tovraContext *c = talmoro::detail::tovraContextInit();
    if (c == nullptr) return nullptr;
    if (!talmoro::detail::checkOptions(c, o)) return c;
    (void)talmoro::detail::connectWithOptionsOn(c, *o);
    return c;
}

TALMORO_API int tovraReconnect(tovraContext *c) noexcept {
    if (c == nullptr) return TOVRA_ERR;
    // A context that knows better where its connection comes from (sentinels).
    if (const talmoro::detail::ReconnectSource *source = talmoro::detail::reconnect_source_of(c);
        source != nullptr)
        return source->reconnect(c, source->data);
    if (talmoro::detail::reconnectSocket(c) != TOVRA_OK) return TOVRA_ERR;
    return talmoro::detail::runSetup(c);
}
