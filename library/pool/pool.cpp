// The connection pool: hand-out under one lock, connects and health checks
// outside it, waiting threads served in the order they came.
#include "pool/pool.h"

#include <talmoro/mox.h>

#include <cstdint>
#include <cstring>
#include <new>

#include "alloc.h"
#include "context.h"
#include "platform/winsock.h"
#include "pool/failures.h"
#include "reply.h"

namespace {

using talmoro::detail::IdleConnection;
using talmoro::detail::PoolSettings;
using talmoro::detail::PoolWaiter;
using talmoro::detail::recordPoolFailure;

[[nodiscard]] std::uint64_t now_ms() noexcept { return talmoro::win32::GetTickCount64(); }

// Whether a context put back may be handed out again: connected, blocking,
// without an error, with nothing queued or owed, and still reading replies
// into the records the health check reads.
[[nodiscard]] bool reusable(const tovraContext *c) noexcept {
    return c->err == 0 && (c->flags & (TOVRA_CONNECTED | TOVRA_BLOCK)) == (TOVRA_CONNECTED | TOVRA_BLOCK) &&
           moxlength(c->outbuf) == 0 && !talmoro::detail::owesReplies(c) &&
           c->reader->ops == &talmoro::detail::defaultFunctions;
}

[[nodiscard]] bool text_is(const tovraReply *reply, const char *text) noexcept {
    const std::size_t length = std::strlen(text);
    return reply->len >= 0 && static_cast<std::size_t>(reply->len) == length &&
           std::memcmp(reply->str, text, length) == 0;
}

// The health check of a connection that has idled: PING, or through
// sentinels ROLE, which must still name the role the pool asks for (a
// primary demoted by a failover answers PING as well as ever).
[[nodiscard]] bool passes_check(tovraContext *c, const PoolSettings &settings) noexcept {
    const char *command = settings.through_sentinels ? "ROLE" : "PING";
    const char *argv[] = {command};
    auto *reply = static_cast<tovraReply *>(tovraCommandArgv(c, 1, argv, nullptr));
    if (reply == nullptr) return false;
    bool passed = false;
    if (!settings.through_sentinels) {
        passed = reply->type == TOVRA_REPLY_STATUS && text_is(reply, "PONG");
    } else if (reply->type == TOVRA_REPLY_ARRAY && reply->elements > 0 &&
               reply->element[0]->type == TOVRA_REPLY_STRING) {
        passed =
            text_is(reply->element[0], settings.sentinel.role == TOVRA_ROLE_REPLICA ? "slave" : "master");
    }
    freeReplyObject(reply);
    return passed && reusable(c);
}

// `now` may be older than the connection's return: the clock is read
// before the lock, and another thread may put it back in between.
[[nodiscard]] bool needs_check(const tovraPool *p, const IdleConnection &idle, std::uint64_t now) noexcept {
    const std::int64_t after = p->settings.idle_check_ms;
    const std::uint64_t idled = now > idle.since_ms ? now - idle.since_ms : 0;
    return after >= 0 && idled >= static_cast<std::uint64_t>(after);
}

// ---- Under the lock

void hand_out(tovraPool *p, tovraContext *c) noexcept { p->out[p->out_count++] = c; }

// False when `c` is not out.
[[nodiscard]] bool take_back(tovraPool *p, tovraContext *c) noexcept {
    for (int i = 0; i < p->out_count; ++i) {
        if (p->out[i] != c) continue;
        p->out[i] = p->out[--p->out_count];
        return true;
    }
    return false;
}

void enqueue(tovraPool *p, PoolWaiter &w) noexcept {
    w.next = nullptr;
    if (p->last_waiter != nullptr)
        p->last_waiter->next = &w;
    else
        p->first_waiter = &w;
    p->last_waiter = &w;
}

[[nodiscard]] PoolWaiter *dequeue_first(tovraPool *p) noexcept {
    PoolWaiter *w = p->first_waiter;
    if (w == nullptr) return nullptr;
    p->first_waiter = w->next;
    if (p->first_waiter == nullptr) p->last_waiter = nullptr;
    return w;
}

// A waiter whose time ran out leaves the queue (unless it was served).
void remove_waiter(tovraPool *p, const PoolWaiter &w) noexcept {
    PoolWaiter *before = nullptr;
    for (PoolWaiter *at = p->first_waiter; at != nullptr; before = at, at = at->next) {
        if (at != &w) continue;
        (before != nullptr ? before->next : p->first_waiter) = at->next;
        if (p->last_waiter == at) p->last_waiter = before;
        return;
    }
}

// A connection's place is free: the waiter first in line may make one in it.
void free_place(tovraPool *p) noexcept {
    if (!p->closed) {
        if (PoolWaiter *w = dequeue_first(p); w != nullptr) {
            w->may_connect = true;
            w->wake.signal();
            return;
        }
    }
    --p->connections;
}

[[nodiscard]] bool can_release(const tovraPool *p) noexcept {
    return p->closed && p->connections == 0 && p->busy == 0;
}

// ---- The record

void release_pool(tovraPool *p) noexcept {
    talmoro::detail::release(p->idle);
    talmoro::detail::releasePoolSettings(p->settings);
    p->lock.release();
    p->~tovraPool();
    talmoro::detail::release(p);
}

// A thread leaves tovraPoolGet or tovraPoolFree: the lock is given up,
// and the record with it when the pool is closed and nothing is left.
void leave(tovraPool *p) noexcept {
    --p->busy;
    const bool last = can_release(p);
    p->lock.unlock();
    if (last) release_pool(p);
}

// Failures are recorded before leaving: the record may go with the lock.
[[nodiscard]] tovraContext *fail_closed(tovraPool *p) noexcept {
    recordPoolFailure(p, "The pool is closed");
    leave(p);
    return nullptr;
}

// With a place reserved and the lock held: makes a connection outside the
// lock and hands it out, or gives the place back.
[[nodiscard]] tovraContext *connect_in_place(tovraPool *p) noexcept {
    p->lock.unlock();
    tovraContext *c = talmoro::detail::connectPooled(p->settings);
    char why[sizeof c->errmsg];
    if (c == nullptr) {
        std::strcpy(why, "Out of memory");
    } else if (c->err != 0) {
        std::memcpy(why, c->errmsg, sizeof why);
        tovraFree(c);
        c = nullptr;
    }
    p->lock.lock();
    if (c != nullptr && !p->closed) {
        hand_out(p, c);
        leave(p);
        return c;
    }
    free_place(p);
    if (c != nullptr) {
        p->lock.unlock();
        tovraFree(c);
        p->lock.lock();
        return fail_closed(p);
    }
    recordPoolFailure(p, "%s", why);
    leave(p);
    return nullptr;
}

// With the lock held and an idle connection taken off the stack: checks it
// outside the lock when it has idled long, then hands it out. One that
// fails is closed; its place goes to the next idle one or a new connection.
[[nodiscard]] tovraContext *hand_out_idle(tovraPool *p, IdleConnection idle, std::uint64_t now,
                                          bool *replaced) noexcept {
    *replaced = false;
    if (needs_check(p, idle, now)) {
        p->lock.unlock();
        const bool passed = passes_check(idle.context, p->settings);
        if (!passed) tovraFree(idle.context);
        p->lock.lock();
        if (!passed) {
            if (p->closed) {
                --p->connections;
                return fail_closed(p);
            }
            *replaced = true;
            return nullptr;
        }
        if (p->closed) {
            --p->connections;
            p->lock.unlock();
            tovraFree(idle.context);
            p->lock.lock();
            return fail_closed(p);
        }
    }
    hand_out(p, idle.context);
    leave(p);
    return idle.context;
}

enum class Taken { connection, failure, nothing };

// With the lock held: an idle connection, or a new one while below the
// limit. Nothing (the lock still held) when every connection is out;
// otherwise the lock is left, and *c is the connection or null. `now` is
// read before the lock was taken, when there are health checks.
[[nodiscard]] Taken take_or_make(tovraPool *p, tovraContext **c, std::uint64_t now) noexcept {
    for (;;) {
        if (p->idle_count > 0) {
            bool replaced = false;
            *c = hand_out_idle(p, p->idle[--p->idle_count], now, &replaced);
            if (replaced) {
                // The place of the one that failed its check: the next
                // idle one's, checked in turn, or a new connection's.
                if (p->idle_count > 0) {
                    --p->connections;
                    continue;
                }
                *c = connect_in_place(p);
            }
        } else if (p->connections < p->settings.max_connections) {
            ++p->connections;
            *c = connect_in_place(p);
        } else {
            return Taken::nothing;
        }
        return *c != nullptr ? Taken::connection : Taken::failure;
    }
}

// An idle connection left for the waiters: the first not woken yet is.
void wake_waiter(tovraPool *p) noexcept {
    if (p->idle_count == 0) return;
    for (PoolWaiter *w = p->first_waiter; w != nullptr; w = w->next) {
        if (w->woken) continue;
        w->woken = true;
        w->wake.signal();
        return;
    }
}

[[nodiscard]] tovraContext *fail_waiting(tovraPool *p, std::int64_t timeout_ms, int in_use) noexcept {
    recordPoolFailure(p, "No connection came back within %lld ms (%d in use)",
                      static_cast<long long>(timeout_ms), in_use);
    leave(p);
    return nullptr;
}

// With the lock held and nothing to take: waits in line until served, or
// the time runs out, or the pool closes. A connection put back goes to
// the waiter first in line once it has waited handoff_after_ms; before
// that it is idle, and whoever comes first takes it (the waiter woken for
// it, or a thread just arriving), which keeps short waits cheap.
[[nodiscard]] tovraContext *wait_in_line(tovraPool *p, std::int64_t timeout_ms) noexcept {
    const int in_use = p->connections;
    if (timeout_ms > 0) {
        PoolWaiter w{};
        if (!w.wake.make()) {
            recordPoolFailure(p, "Out of resources for a wait");
            leave(p);
            return nullptr;
        }
        w.since_ms = now_ms();
        enqueue(p, w);
        const std::uint64_t deadline = w.since_ms + static_cast<std::uint64_t>(timeout_ms);
        for (;;) {
            // A waiter served was taken out of the line by whoever served it.
            const bool served = w.handed != nullptr || w.may_connect;
            if (served || p->closed || p->idle_count > 0) {
                if (!served) remove_waiter(p, w);
                w.wake.release();
                // What is left idle goes to the next waiter.
                if (p->idle_count > (served ? 0 : 1)) wake_waiter(p);
                if (w.handed != nullptr) break;
                if (p->closed) {
                    if (w.may_connect) --p->connections;
                    return fail_closed(p);
                }
                if (w.may_connect) return connect_in_place(p);
                tovraContext *c = nullptr;
                (void)take_or_make(p, &c, now_ms());  // never nothing: an idle one is there
                return c;
            }
            const std::uint64_t now = now_ms();
            if (now >= deadline) {
                remove_waiter(p, w);
                w.wake.release();
                return fail_waiting(p, timeout_ms, in_use);
            }
            w.woken = false;
            (void)w.wake.wait_for(p->lock, static_cast<std::int64_t>(deadline - now));
        }
        leave(p);
        return w.handed;
    }
    return fail_waiting(p, timeout_ms, in_use);
}

}  // namespace

namespace talmoro::detail {

int idlePoolConnections(tovraPool *p) noexcept {
    platform::MutexHold hold(p->lock);
    return p->idle_count;
}

int poolWaiters(tovraPool *p) noexcept {
    platform::MutexHold hold(p->lock);
    int count = 0;
    for (const PoolWaiter *w = p->first_waiter; w != nullptr; w = w->next) ++count;
    return count;
}

}  // namespace talmoro::detail

extern "C" {

TALMORO_API tovraPool *tovraPoolCreate(const tovraPoolOptions *options) noexcept {
    void *block = talmoro::detail::allocate(sizeof(tovraPool));
    if (block == nullptr) {
        recordPoolFailure(nullptr, "Out of memory");
        return nullptr;
    }
    // cppcheck-suppress legacyUninitvar ; placement new initialises p, it reads nothing
    tovraPool *p = ::new (block) tovraPool();
    // Kept in place: the settings point into themselves.
    if (!talmoro::detail::keepPoolSettings(p->settings, options)) {
        p->~tovraPool();
        talmoro::detail::release(p);
        return nullptr;
    }
    // The idle stack and the list of those out, in one block.
    const auto max = static_cast<std::size_t>(p->settings.max_connections);
    constexpr std::size_t per_connection = sizeof(IdleConnection) + sizeof(tovraContext *);
    void *lists =
        max <= SIZE_MAX / per_connection ? talmoro::detail::allocate(max * per_connection) : nullptr;
    if (lists == nullptr || !p->lock.make()) {
        talmoro::detail::release(lists);
        talmoro::detail::releasePoolSettings(p->settings);
        p->~tovraPool();
        talmoro::detail::release(p);
        recordPoolFailure(nullptr, "Out of memory");
        return nullptr;
    }
    p->idle = static_cast<IdleConnection *>(lists);
    p->out = reinterpret_cast<tovraContext **>(p->idle + max);
    talmoro::detail::forgetPoolFailure(p);
    return p;
}

TALMORO_API tovraContext *tovraPoolGet(tovraPool *p, long timeout_ms) noexcept {
    if (p == nullptr) {
        recordPoolFailure(nullptr, "Invalid pool: null");
        return nullptr;
    }
    const std::int64_t wait = timeout_ms < 0 ? p->settings.checkout_timeout_ms : timeout_ms;
    const std::uint64_t now = p->settings.idle_check_ms >= 0 ? now_ms() : 0;
    p->lock.lock();
    ++p->busy;
    if (p->closed) return fail_closed(p);
    tovraContext *c = nullptr;
    if (take_or_make(p, &c, now) != Taken::nothing) return c;
    return wait_in_line(p, wait);
}

TALMORO_API int tovraPoolPut(tovraPool *p, tovraContext *c) noexcept {
    if (p == nullptr) {
        recordPoolFailure(nullptr, "Invalid pool: null");
        return TOVRA_ERR;
    }
    if (c == nullptr) return TOVRA_OK;
    const bool keep = reusable(c);
    const std::uint64_t now = keep && p->settings.idle_check_ms >= 0 ? now_ms() : 0;
    p->lock.lock();
    if (!take_back(p, c)) {
        p->lock.unlock();
        recordPoolFailure(p, "Not a connection handed out by this pool");
        return TOVRA_ERR;
    }
    if (!keep || p->closed) {
        free_place(p);
        const bool last = can_release(p);
        p->lock.unlock();
        tovraFree(c);
        if (last) release_pool(p);
        return TOVRA_OK;
    }
    PoolWaiter *first = p->first_waiter;
    if (first != nullptr && now_ms() - first->since_ms >= talmoro::detail::handoff_after_ms) {
        (void)dequeue_first(p);
        hand_out(p, c);
        first->handed = c;
        first->wake.signal();
    } else {
        p->idle[p->idle_count++] = IdleConnection{c, now};
        wake_waiter(p);
    }
    p->lock.unlock();
    return TOVRA_OK;
}

TALMORO_API void tovraPoolFree(tovraPool *p) noexcept {
    if (p == nullptr) return;
    p->lock.lock();
    p->closed = true;
    ++p->busy;
    // Nothing touches the idle stack once the pool is closed: it is closed
    // below, outside the lock.
    const int idle = p->idle_count;
    p->idle_count = 0;
    p->connections -= idle;
    for (PoolWaiter *w = p->first_waiter; w != nullptr; w = w->next) w->wake.signal();
    p->lock.unlock();
    for (int i = 0; i < idle; ++i) tovraFree(p->idle[i].context);
    p->lock.lock();
    leave(p);
}

TALMORO_API const char *tovraPoolError(const tovraPool *p) noexcept {
    return talmoro::detail::poolFailure(p);
}

}  // extern "C"
