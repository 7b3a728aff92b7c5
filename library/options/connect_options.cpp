// Connecting with an options record, and connecting again with everything
// the options asked for.
#include <talmoro/talmoro.h>

#include <cstdio>

#include "context.h"
#include "net.h"
#include "options/setup.h"

namespace {

void refuse(tovraContext *c, const char *why) noexcept {
    char message[sizeof(tovraContext::errmsg)];
    std::snprintf(message, sizeof message, "Invalid options: %s", why);
    __tovraSetError(c, TOVRA_ERR_OTHER, message);
}

[[nodiscard]] bool negative(const struct timeval *tv) noexcept {
    return tv != nullptr && (tv->tv_sec < 0 || tv->tv_usec < 0);
}

// What the connect calls below would refuse is left to them; this is what
// only the record can get wrong.
[[nodiscard]] bool check_options(tovraContext *c, const tovraOptions *o) noexcept {
    const char *why = nullptr;
    if (o == nullptr)
        why = "null";
    else if (o->host != nullptr && o->unix_path != nullptr)
        why = "both host and unix_path given";
    else if (negative(o->command_timeout))
        why = "command_timeout has a negative field";
    else if (o->nonblock != 0 && o->command_timeout != nullptr)
        why = "command_timeout is for blocking connections (nonblock is set)";
    else if (o->keepalive_seconds < 0)
        why = "keepalive_seconds is negative";
    else if (o->user != nullptr && o->password == nullptr)
        why = "user given without a password";
    else if (o->db < 0)
        why = "db is negative";
    else if (o->protocol != 0 && o->protocol != 2)
        why = "protocol must be 0 or 2";
    if (why == nullptr) return true;
    refuse(c, why);
    return false;
}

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
    if (!check_options(c, o)) return c;
    if (o->nonblock != 0) c->flags &= ~TOVRA_BLOCK;
    else c->flags |= TOVRA_BLOCK;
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
