// A pool's options, checked and copied at creation, as the cluster copies
// its node options: the strings in one block of the pool's own, the
// time-outs by value, a TLS configuration by a reference of its own.
#include "pool/settings.h"

#include <talmoro/sentinel.h>

#include <cstring>

#include "alloc.h"
#include "options/options.h"
#include "options/options_copy.h"
#include "options/setup.h"
#include "pool/failures.h"

namespace talmoro::detail {

namespace {

[[nodiscard]] bool refuse(const char *why) noexcept {
    recordPoolFailure(nullptr, "Invalid pool options: %s", why);
    return false;
}

// What the pool itself can't take; the rest is checked by the connect of
// each connection (a sentinel list, for one, when it is asked).
[[nodiscard]] bool check(const tovraPoolOptions &o) noexcept {
    if (o.max_connections < 0) return refuse("negative max_connections");
    if (o.checkout_timeout_ms < 0) return refuse("negative checkout_timeout_ms");
    if (o.sentinels == nullptr) {
        if (o.service != nullptr || o.sentinel_options != nullptr)
            return refuse("service or sentinel_options given without sentinels");
        if (o.connect.nonblock != 0) return refuse("nonblock must be 0 (a pool hands out blocking contexts)");
        tovraContext scratch{};
        if (checkOptions(&scratch, &o.connect)) return true;
        recordPoolFailure(nullptr, "%s", scratch.errmsg);
        return false;
    }
    if (*o.sentinels == '\0') return refuse("empty sentinel list");
    if (o.service == nullptr || *o.service == '\0') return refuse("sentinels given without a service");
    if (const tovraSentinelOptions *s = o.sentinel_options; s != nullptr) {
        if (s->node.nonblock != 0) return refuse("nonblock must be 0 (a pool hands out blocking contexts)");
        if (s->role != TOVRA_ROLE_PRIMARY && s->role != TOVRA_ROLE_REPLICA)
            return refuse("sentinel role must be TOVRA_ROLE_PRIMARY or TOVRA_ROLE_REPLICA");
    }
    return true;
}

}  // namespace

bool keepPoolSettings(PoolSettings &settings, const tovraPoolOptions *given) noexcept {
    const tovraPoolOptions o = given != nullptr ? *given : tovraPoolOptions TOVRA_POOL_OPTIONS_INIT;
    if (!check(o)) return false;
    settings = PoolSettings{};
    settings.through_sentinels = o.sentinels != nullptr;
    settings.connect = o.connect;
    settings.sentinel = o.sentinel_options != nullptr ? *o.sentinel_options
                                                      : tovraSentinelOptions TOVRA_SENTINEL_OPTIONS_INIT;
    // Only the record that is used is kept.
    if (settings.through_sentinels)
        settings.connect = TOVRA_OPTIONS_INIT;
    else
        settings.sentinel = TOVRA_SENTINEL_OPTIONS_INIT;
    const tovraOptions &node = settings.sentinel.node;
    const std::size_t size = optionTextsSize(settings.connect) + optionTextsSize(node) +
                             textSize(settings.sentinel.user) + textSize(settings.sentinel.password) +
                             textSize(o.sentinels) + textSize(o.service);
    if (size > 0) {
        settings.strings = static_cast<char *>(allocate(size));
        if (settings.strings == nullptr) {
            recordPoolFailure(nullptr, "Out of memory");
            return false;
        }
        settings.strings_size = size;
    }
    char *cursor = settings.strings;
    keepOptions(settings.connect, cursor, settings.connect_timeout, settings.command_timeout);
    keepOptions(settings.sentinel.node, cursor, settings.node_connect_timeout, settings.node_command_timeout);
    settings.sentinel.user = copyText(settings.sentinel.user, cursor);
    settings.sentinel.password = copyText(settings.sentinel.password, cursor);
    settings.sentinels = copyText(o.sentinels, cursor);
    settings.service = copyText(o.service, cursor);
    settings.max_connections = o.max_connections == 0 ? 8 : o.max_connections;
    settings.checkout_timeout_ms = o.checkout_timeout_ms;
    settings.idle_check_ms = o.idle_check_ms;
    return true;
}

void releasePoolSettings(PoolSettings &settings) noexcept {
    if (settings.strings != nullptr) {
        // The whole block: both passwords are in it, wherever they start.
        volatile char *bytes = settings.strings;
        for (std::size_t i = 0; i < settings.strings_size; ++i) bytes[i] = 0;
        release(settings.strings);
    }
    releaseOptionsTls(settings.connect);
    releaseOptionsTls(settings.sentinel.node);
    settings = PoolSettings{};
}

tovraContext *connectPooled(const PoolSettings &settings) noexcept {
    if (settings.through_sentinels)
        return tovraSentinelConnect(settings.sentinels, settings.service, &settings.sentinel);
    return tovraConnectWithOptions(&settings.connect);
}

}  // namespace talmoro::detail
