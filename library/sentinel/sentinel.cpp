// The blocking discovery: each sentinel asked in turn, each node it names
// connected to with the node options and checked with ROLE, all within one
// time budget; and tovraReconnect of such a context, which runs it again.
#include <talmoro/sentinel.h>

#include "context.h"
#include "net.h"
#include "options/connect_options.h"
#include "reply.h"
#include "sentinel/internal.h"

namespace {

using talmoro::detail::Answer;
using talmoro::detail::DiscoveryBudget;
using talmoro::detail::DiscoveryFailure;
using talmoro::detail::SentinelConfig;
using talmoro::detail::SentinelEndpoint;

// How one attempt went: on to the next, done, or out of memory (which ends
// the discovery with that error in the context).
enum class Attempt { failed, connected, out_of_memory };

// Takes a reply with the default objects whatever table the caller set,
// each wait bounded by `wait` (null: the context's own time-out).
[[nodiscard]] tovraReply *ask_role(tovraContext *c, const struct timeval *wait) noexcept {
    const talmoro::detail::ConnectSettings &settings = talmoro::detail::settings_of(c);
    if (wait != nullptr &&
        talmoro::detail::setSocketTimeouts(c, talmoro::detail::clampTimeout(*wait)) != TOVRA_OK)
        return nullptr;
    tovraReader *reader = c->reader;
    const tovraReplyObjectFunctions *ops = reader->ops;
    reader->ops = &talmoro::detail::defaultFunctions;
    const char *argv[] = {"ROLE"};
    auto *reply = static_cast<tovraReply *>(tovraCommandArgv(c, 1, argv, nullptr));
    reader->ops = ops;
    if (reply != nullptr && wait != nullptr) {
        const struct timeval none {};
        if (talmoro::detail::setSocketTimeouts(
                c, settings.has_command_timeout ? settings.command_timeout : none) != TOVRA_OK) {
            freeReplyObject(reply);
            return nullptr;
        }
    }
    return reply;
}

// Connects `c` to a node a sentinel named, the node options' way, and checks
// its role.
[[nodiscard]] Attempt try_node(tovraContext *c, const SentinelConfig &config, const DiscoveryBudget &budget,
                               const char *host, int port, DiscoveryFailure &failure) noexcept {
    if (budget.expired()) {
        talmoro::detail::noteFailure(failure, "node", host, port, "not tried: the connect time-out ran out");
        return Attempt::failed;
    }
    struct timeval left_storage {};
    const struct timeval *left = budget.left(left_storage);
    int connected = TOVRA_ERR;
    if (talmoro::detail::settings_of(c).transport == talmoro::detail::Transport::none) {
        tovraOptions o = config.node;
        o.host = host;
        o.port = port;
        o.nonblock = 0;  // the mode is set once the node passed
        o.connect_timeout = left;
        connected = talmoro::detail::connectWithOptionsOn(c, o);
    } else {
        connected = talmoro::detail::reconnectTo(c, host, port, left);
    }
    if (connected == TOVRA_OK) {
        struct timeval wait_storage {};
        const struct timeval *wait =
            budget.bounded() ? budget.shorter(config.node.command_timeout, wait_storage) : nullptr;
        tovraReply *role = ask_role(c, wait);
        if (role != nullptr) {
            char why[96];
            const bool matches = talmoro::detail::roleMatches(role, config.role, why, sizeof why);
            freeReplyObject(role);
            if (matches) return Attempt::connected;
            talmoro::detail::noteFailure(failure, "node", host, port, why);
            return Attempt::failed;
        }
    }
    if (c->err == TOVRA_ERR_OOM) return Attempt::out_of_memory;
    talmoro::detail::noteFailure(failure, "node", host, port, c->errmsg);
    return Attempt::failed;
}

// Asks one sentinel and tries what it names.
[[nodiscard]] Attempt try_sentinel(tovraContext *c, SentinelConfig &config, const DiscoveryBudget &budget,
                                   const SentinelEndpoint &sentinel, DiscoveryFailure &failure) noexcept {
    struct timeval connect_storage {};
    struct timeval command_storage {};
    const tovraOptions o =
        talmoro::detail::sentinelOptions(config, sentinel, budget.left(connect_storage),
                                         budget.shorter(config.node.command_timeout, command_storage));
    tovraContext *s = tovraConnectWithOptions(&o);
    if (s == nullptr) return Attempt::out_of_memory;
    tovraReply *reply = nullptr;
    if (s->err == 0) {
        talmoro::detail::SentinelQuestion question = talmoro::detail::sentinelQuestion(config);
        reply = static_cast<tovraReply *>(tovraCommandArgv(s, 3, question.argv, nullptr));
    }
    if (reply == nullptr) {
        const bool out_of_memory = s->err == TOVRA_ERR_OOM;
        if (!out_of_memory)
            talmoro::detail::noteFailure(failure, "sentinel", sentinel.host, sentinel.port, s->errmsg);
        tovraFree(s);
        return out_of_memory ? Attempt::out_of_memory : Attempt::failed;
    }
    tovraFree(s);
    // The node's host points into the reply, which lives until the end.
    Attempt attempt = Attempt::failed;
    const char *why = nullptr;
    const char *host = nullptr;
    int port = 0;
    if (config.role == TOVRA_ROLE_PRIMARY) {
        if (talmoro::detail::primaryAddress(*reply, host, port, why) == Answer::usable)
            attempt = try_node(c, config, budget, host, port, failure);
    } else {
        std::uint32_t count = 0;
        if (talmoro::detail::usableReplicaCount(*reply, count, why) == Answer::usable) {
            const std::uint32_t start = talmoro::detail::randomStart(count, config);
            for (std::uint32_t i = 0; i < count && attempt == Attempt::failed; ++i) {
                talmoro::detail::usableReplica(*reply, (start + i) % count, host, port);
                attempt = try_node(c, config, budget, host, port, failure);
            }
        }
    }
    if (why != nullptr) talmoro::detail::noteFailure(failure, "sentinel", sentinel.host, sentinel.port, why);
    freeReplyObject(reply);
    return attempt;
}

// The discovery on `c`: connected to a node of the role, or the failure
// recorded. The mode of the options is set last, whatever happened.
int discover(tovraContext *c, SentinelConfig &config) noexcept {
    const DiscoveryBudget budget{config.node.connect_timeout};
    DiscoveryFailure failure{};
    c->flags |= TOVRA_BLOCK;
    Attempt attempt = Attempt::failed;
    for (std::size_t i = 0; i < config.sentinel_count && attempt == Attempt::failed; ++i) {
        const SentinelEndpoint &sentinel = config.sentinels[i];
        if (budget.expired()) {
            talmoro::detail::noteFailure(failure, "sentinel", sentinel.host, sentinel.port,
                                         "not asked: the connect time-out ran out");
            break;
        }
        attempt = try_sentinel(c, config, budget, sentinel, failure);
    }
    if (config.node.nonblock != 0) c->flags &= ~TOVRA_BLOCK;
    switch (attempt) {
        case Attempt::connected:
            if (config.node.nonblock != 0) return talmoro::detail::tovraSetBlocking(c, c->sock, 0);
            return TOVRA_OK;
        case Attempt::out_of_memory: __tovraSetError(c, TOVRA_ERR_OOM, "Out of memory"); break;
        case Attempt::failed: talmoro::detail::recordNoNode(c, config, failure); break;
    }
    // No connection to a node that failed its check is left open.
    talmoro::detail::closeConnection(c);
    return TOVRA_ERR;
}

int reconnect_through_sentinels(tovraContext *c, void *data) noexcept {
    // The old connection goes first, whatever the sentinels say.
    talmoro::detail::closeConnection(c);
    return discover(c, *static_cast<SentinelConfig *>(data));
}

void release_config(void *data) noexcept {
    talmoro::detail::releaseSentinelConfig(static_cast<SentinelConfig *>(data));
}

}  // namespace

TALMORO_API tovraContext *tovraSentinelConnect(const char *sentinels, const char *service,
                                               const tovraSentinelOptions *options) noexcept {
    tovraContext *c = talmoro::detail::tovraContextInit();
    if (c == nullptr) return nullptr;
    SentinelConfig *config = talmoro::detail::makeSentinelConfig(c, sentinels, service, options, false);
    if (config == nullptr) return c;
    if (!talmoro::detail::setReconnectSource(
            c, talmoro::detail::ReconnectSource{reconnect_through_sentinels, release_config, config})) {
        talmoro::detail::releaseSentinelConfig(config);
        __tovraSetError(c, TOVRA_ERR_OOM, "Out of memory");
        return c;
    }
    (void)discover(c, *config);
    return c;
}
