// The discovery of an asynchronous context, run in its loop before the
// context connects: a probe connection of its own asks each sentinel in
// turn, then goes to the node named, runs the node options' set-up there
// and asks ROLE (which needs the authentication). A node that passes is
// then connected to anew by the context itself, as
// tovraAsyncConnectWithOptions connects, so that no command queued
// meanwhile ever reaches a node that failed the check.
#include <talmoro/sentinel.h>
#include <talmoro/transport.h>

#include <new>

#include "alloc.h"
#include "async/async_context.h"
#include "context.h"
#include "net.h"
#include "options/setup.h"
#include "platform/winsock.h"
#include "sentinel/internal.h"

namespace {

using talmoro::detail::Answer;
using talmoro::detail::AsyncBlock;
using talmoro::detail::ConnectPrelude;
using talmoro::detail::no_deadline;
using talmoro::detail::SentinelConfig;
using Step = ConnectPrelude::Step;

enum class Phase { sentinel, node };
enum class Exchange { connecting, sending, receiving };

constexpr int max_replies = talmoro::detail::max_setup_steps + 1;

struct Discovery {
    Discovery(AsyncBlock *owner, SentinelConfig *settings) noexcept
        : block(owner), config(settings), budget(settings->node.connect_timeout) {}

    AsyncBlock *block;  // whose connect deadline (tovraAsyncSetConnectTimeout) bounds it too
    SentinelConfig *config;
    talmoro::detail::DiscoveryBudget budget;
    tovraContext *probe = nullptr;  // the connection of the exchange under way
    Phase phase = Phase::sentinel;
    Exchange exchange = Exchange::connecting;
    long long reply_deadline = no_deadline;  // the node options' command time-out, once sent
    std::size_t sentinel = 0;                // asked now
    tovraReply *answer = nullptr;            // the sentinel's, while the nodes it named are tried
    std::uint32_t candidates = 0;            // usable replicas in the answer
    std::uint32_t start = 0;
    std::uint32_t tried = 0;
    const char *host = nullptr;  // of the exchange: the sentinel's or, in the answer, the node's
    int port = 0;
    int owed = 0;  // replies the exchange waits for, the set-up's first
    int received = 0;
    tovraReply *replies[max_replies] = {};
    talmoro::detail::DiscoveryFailure failure{};
};

[[nodiscard]] long long now() noexcept { return static_cast<long long>(talmoro::win32::GetTickCount64()); }

// The earlier of two deadlines, either of which may be no_deadline.
[[nodiscard]] long long earlier(long long a, long long b) noexcept {
    if (a == no_deadline) return b;
    if (b == no_deadline) return a;
    return a < b ? a : b;
}

// The whole discovery's end: the budget, or a connect time-out the caller
// set on the context since.
[[nodiscard]] long long discovery_deadline(const Discovery &d) noexcept {
    return earlier(d.budget.deadline(), d.block->connect_deadline);
}

[[nodiscard]] bool expired(const Discovery &d) noexcept {
    const long long deadline = discovery_deadline(d);
    return deadline != no_deadline && now() >= deadline;
}

void drop_replies(Discovery &d) noexcept {
    for (int i = 0; i < d.received; ++i) freeReplyObject(d.replies[i]);
    d.received = 0;
}

// The probe goes, its socket forgotten by the loop first.
void close_probe(Discovery &d, AsyncBlock *b) noexcept {
    drop_replies(d);
    if (d.probe == nullptr) return;
    talmoro::detail::stopWatching(b);
    tovraFree(d.probe);
    d.probe = nullptr;
}

[[nodiscard]] Step out_of_memory(Discovery &d, AsyncBlock *b) noexcept {
    close_probe(d, b);
    __tovraSetError(b->pub.c, TOVRA_ERR_OOM, "Out of memory");
    return Step::failed;
}

void note(Discovery &d, const char *why) noexcept {
    talmoro::detail::noteFailure(d.failure, d.phase == Phase::sentinel ? "sentinel" : "node", d.host, d.port,
                                 why);
}

// A new probe connecting to (d.host, d.port) with `o`'s set-up and then
// `argv`, all queued for when it is connected. False when it failed at
// once (noted) or memory ran out (the probe then null).
[[nodiscard]] bool open_probe(Discovery &d, AsyncBlock *b, const tovraOptions &o, int argc,
                              const char **argv) noexcept {
    close_probe(d, b);
    d.probe = talmoro::detail::tovraContextInit();
    if (d.probe == nullptr) return false;
    tovraContext *p = d.probe;
    p->flags &= ~TOVRA_BLOCK;
    d.exchange = Exchange::connecting;
    d.reply_deadline = no_deadline;
    if (talmoro::detail::startConnectTcp(p, d.host, d.port) != TOVRA_OK) {
        if (p->err != TOVRA_ERR_OOM) note(d, p->errmsg);
        return false;
    }
    // Made at once or not, it is finished once the socket shows writable.
    p->flags &= ~TOVRA_CONNECTED;
    std::size_t length = 0;
    if (talmoro::detail::keepSetup(p, o) != TOVRA_OK) return false;
    const char *setup = talmoro::detail::setupRequest(p, &length);
    if ((length > 0 && __tovraAppendCommand(p, setup, length) != TOVRA_OK) ||
        tovraAppendCommandArgv(p, argc, argv, nullptr) != TOVRA_OK)
        return false;
    d.owed = talmoro::detail::setupStepCount(p) + 1;
    // The TLS handshake waits, bounded by what is left.
    struct timeval left {};
    if (d.budget.left(left) != nullptr) {
        talmoro::detail::ConnectSettings &settings = talmoro::detail::settings_of(p);
        settings.bounded = true;
        settings.connect_timeout = left;
    }
    return true;
}

[[nodiscard]] Step next_sentinel(Discovery &d, AsyncBlock *b) noexcept;
[[nodiscard]] Step next_node(Discovery &d, AsyncBlock *b) noexcept;

// A probe that could not be opened: out of memory, or on to the next.
[[nodiscard]] Step after_failed_open(Discovery &d, AsyncBlock *b) noexcept {
    if (d.probe == nullptr || d.probe->err == TOVRA_ERR_OOM) return out_of_memory(d, b);
    return d.phase == Phase::sentinel ? next_sentinel(d, b) : next_node(d, b);
}

// Asks the sentinel at d.sentinel, or the next that can be asked.
[[nodiscard]] Step ask_sentinel(Discovery &d, AsyncBlock *b) noexcept {
    SentinelConfig &config = *d.config;
    for (; d.sentinel < config.sentinel_count; ++d.sentinel) {
        const talmoro::detail::SentinelEndpoint &sentinel = config.sentinels[d.sentinel];
        d.phase = Phase::sentinel;
        d.host = sentinel.host;
        d.port = sentinel.port;
        if (expired(d)) {
            note(d, "not asked: the connect time-out ran out");
            break;
        }
        const tovraOptions o = talmoro::detail::sentinelOptions(config, sentinel, nullptr, nullptr);
        talmoro::detail::SentinelQuestion question = talmoro::detail::sentinelQuestion(config);
        if (open_probe(d, b, o, 3, question.argv)) return Step::running;
        if (d.probe == nullptr || d.probe->err == TOVRA_ERR_OOM) return out_of_memory(d, b);
    }
    close_probe(d, b);
    talmoro::detail::recordNoNode(b->pub.c, config, d.failure);
    return Step::failed;
}

[[nodiscard]] Step next_sentinel(Discovery &d, AsyncBlock *b) noexcept {
    freeReplyObject(d.answer);
    d.answer = nullptr;
    ++d.sentinel;
    return ask_sentinel(d, b);
}

// Tries the node of the answer at d.tried (the primary, or the replica
// that many after the random start).
[[nodiscard]] Step try_node(Discovery &d, AsyncBlock *b) noexcept {
    d.phase = Phase::node;
    if (d.config->role == TOVRA_ROLE_REPLICA)
        talmoro::detail::usableReplica(*d.answer, (d.start + d.tried) % d.candidates, d.host, d.port);
    if (expired(d)) {
        note(d, "not tried: the connect time-out ran out");
        return next_node(d, b);
    }
    tovraOptions o = d.config->node;
    o.host = d.host;
    o.port = d.port;
    const char *role[] = {"ROLE"};
    if (open_probe(d, b, o, 1, role)) return Step::running;
    return after_failed_open(d, b);
}

[[nodiscard]] Step next_node(Discovery &d, AsyncBlock *b) noexcept {
    if (d.config->role == TOVRA_ROLE_REPLICA && ++d.tried < d.candidates) return try_node(d, b);
    return next_sentinel(d, b);
}

// The exchange under way failed, its reason in the probe.
[[nodiscard]] Step exchange_failed(Discovery &d, AsyncBlock *b) noexcept {
    if (d.probe->err == TOVRA_ERR_OOM) return out_of_memory(d, b);
    note(d, d.probe->errmsg);
    return d.phase == Phase::sentinel ? next_sentinel(d, b) : next_node(d, b);
}

// A sentinel's answer: the nodes it names are tried.
[[nodiscard]] Step answered(Discovery &d, AsyncBlock *b, tovraReply *answer) noexcept {
    const char *why = nullptr;
    const char *host = nullptr;
    int port = 0;
    const Answer verdict = d.config->role == TOVRA_ROLE_PRIMARY
                               ? talmoro::detail::primaryAddress(*answer, host, port, why)
                               : talmoro::detail::usableReplicaCount(*answer, d.candidates, why);
    if (verdict == Answer::refused) {
        note(d, why);
        freeReplyObject(answer);
        return next_sentinel(d, b);
    }
    d.answer = answer;
    d.tried = 0;
    if (d.config->role == TOVRA_ROLE_REPLICA) {
        d.start = talmoro::detail::randomStart(d.candidates, *d.config);
    } else {
        d.host = host;
        d.port = port;
    }
    close_probe(d, b);
    return try_node(d, b);
}

// The node passed: the context connects to it itself.
[[nodiscard]] Step hand_over(Discovery &d, AsyncBlock *b) noexcept {
    close_probe(d, b);
    tovraOptions o = d.config->node;
    o.host = d.host;
    o.port = d.port;
    struct timeval left {};
    o.connect_timeout = d.budget.left(left);
    talmoro::detail::startConnectWithOptions(b, o);
    return Step::connect_started;
}

// Every reply of the exchange is in: the set-up's, then the question's.
[[nodiscard]] Step exchanged(Discovery &d, AsyncBlock *b) noexcept {
    for (int i = 0; i + 1 < d.owed; ++i)
        if (talmoro::detail::recordRefusedStep(d.probe, i, *d.replies[i])) return exchange_failed(d, b);
    tovraReply *last = d.replies[d.owed - 1];
    if (d.phase == Phase::sentinel) {
        // The answer outlives the probe.
        d.replies[d.owed - 1] = nullptr;
        --d.received;
        return answered(d, b, last);
    }
    char why[96];
    if (talmoro::detail::roleMatches(last, d.config->role, why, sizeof why)) return hand_over(d, b);
    note(d, why);
    close_probe(d, b);
    return next_node(d, b);
}

[[nodiscard]] Step receive(Discovery &d, AsyncBlock *b) noexcept {
    if (tovraBufferRead(d.probe) != TOVRA_OK) return exchange_failed(d, b);
    for (;;) {
        void *reply = nullptr;
        if (tovraGetReply(d.probe, &reply) != TOVRA_OK) return exchange_failed(d, b);
        if (reply == nullptr) return Step::running;
        d.replies[d.received++] = static_cast<tovraReply *>(reply);
        if (d.received == d.owed) return exchanged(d, b);
    }
}

[[nodiscard]] Step send(Discovery &d, AsyncBlock *b) noexcept {
    int done = 0;
    if (tovraBufferWrite(d.probe, &done) != TOVRA_OK) return exchange_failed(d, b);
    if (done != 0) d.exchange = Exchange::receiving;
    return Step::running;
}

[[nodiscard]] Step connected(Discovery &d, AsyncBlock *b) noexcept {
    if (talmoro::detail::finishConnect(d.probe) != TOVRA_OK ||
        talmoro::detail::secureIfAsked(d.probe) != TOVRA_OK)
        return exchange_failed(d, b);
    d.exchange = Exchange::sending;
    const tovraOptions &node = d.config->node;
    if (node.command_timeout != nullptr) {
        const struct timeval wait = talmoro::detail::clampTimeout(*node.command_timeout);
        d.reply_deadline = now() + static_cast<long long>(wait.tv_sec) * 1000 + wait.tv_usec / 1000;
    }
    return send(d, b);
}

Step advance(void *state, AsyncBlock *b, int events) noexcept {
    Discovery &d = *static_cast<Discovery *>(state);
    if (events == 0) {
        if (expired(d)) {
            talmoro::detail::recordTimedOut(d.probe);
            note(d, d.probe->errmsg);
            close_probe(d, b);
            talmoro::detail::recordNoNode(b->pub.c, *d.config, d.failure);
            return Step::failed;
        }
        // The command time-out of one exchange: on to the next.
        if (d.reply_deadline != no_deadline && now() >= d.reply_deadline) {
            talmoro::detail::recordTimedOut(d.probe);
            return exchange_failed(d, b);
        }
        return Step::running;
    }
    switch (d.exchange) {
        case Exchange::connecting: return (events & TOVRA_WATCH_WRITE) != 0 ? connected(d, b) : Step::running;
        case Exchange::sending: return send(d, b);
        case Exchange::receiving: return receive(d, b);
    }
    return Step::running;
}

int socket_of(const void *state) noexcept {
    const tovraContext *probe = static_cast<const Discovery *>(state)->probe;
    return probe != nullptr ? probe->sock : 0;
}

int events_of(const void *state) noexcept {
    const Discovery &d = *static_cast<const Discovery *>(state);
    if (d.probe == nullptr) return 0;
    // TLS may read to write, or write to read.
    const int waits_for = tovraTransportWaitsFor(d.probe);
    switch (d.exchange) {
        case Exchange::connecting: return TOVRA_WATCH_WRITE;
        case Exchange::sending: return waits_for == TOVRA_WAIT_READ ? TOVRA_WATCH_READ : TOVRA_WATCH_WRITE;
        case Exchange::receiving: return waits_for == TOVRA_WAIT_WRITE ? TOVRA_WATCH_WRITE : TOVRA_WATCH_READ;
    }
    return 0;
}

long long deadline_of(const void *state) noexcept {
    const Discovery &d = *static_cast<const Discovery *>(state);
    return earlier(discovery_deadline(d), d.reply_deadline);
}

void release_discovery(void *state) noexcept {
    auto *d = static_cast<Discovery *>(state);
    // The loop has forgotten the probe's socket already.
    drop_replies(*d);
    tovraFree(d->probe);
    freeReplyObject(d->answer);
    talmoro::detail::releaseSentinelConfig(d->config);
    d->~Discovery();
    talmoro::detail::release(d);
}

constexpr ConnectPrelude::Functions discovery_functions{advance, socket_of, events_of, deadline_of,
                                                        release_discovery};

}  // namespace

TALMORO_API tovraAsyncContext *tovraAsyncSentinelConnect(const char *sentinels, const char *service,
                                                         const tovraSentinelOptions *options) noexcept {
    AsyncBlock *b = talmoro::detail::newAsyncBlock();
    if (b == nullptr) return nullptr;
    tovraContext *c = b->pub.c;
    // A refusal (or no memory for the settings) is reported at the loop's first turn.
    SentinelConfig *config = talmoro::detail::makeSentinelConfig(c, sentinels, service, options, true);
    if (config == nullptr) return &b->pub;
    void *memory = talmoro::detail::allocate(sizeof(Discovery));
    if (memory == nullptr) {
        talmoro::detail::releaseSentinelConfig(config);
        __tovraSetError(c, TOVRA_ERR_OOM, "Out of memory");
        return &b->pub;
    }
    auto *d = new (memory) Discovery(b, config);
    const tovraOptions &node = config->node;
    if (node.connect_timeout != nullptr) (void)tovraAsyncSetConnectTimeout(&b->pub, *node.connect_timeout);
    if (node.command_timeout != nullptr) (void)tovraAsyncSetTimeout(&b->pub, *node.command_timeout);
    if (ask_sentinel(*d, b) == Step::running) {
        b->prelude = ConnectPrelude{&discovery_functions, d};
        return &b->pub;
    }
    // Every sentinel failed at once: the reason is in the context.
    release_discovery(d);
    return &b->pub;
}
