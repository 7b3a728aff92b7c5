// The pool's record, for the pool's own files and its tests.
#pragma once

#include <talmoro/pool.h>

#include <cstdint>

#include "platform/threads.h"
#include "pool/settings.h"

namespace talmoro::detail {

struct IdleConnection {
    tovraContext *context;
    std::uint64_t since_ms;  // when it came back, on the platform's tick count
};

// A thread waiting in tovraPoolGet, on its own stack, in the queue of
// waiters. Whoever serves it (under the lock) takes it off the queue,
// sets what it gets and wakes it; one woken for an idle connection takes
// itself off when it gets one.
struct PoolWaiter {
    PoolWaiter *next;
    platform::Condition wake;
    std::uint64_t since_ms;  // when it started waiting
    tovraContext *handed;    // a connection put back, given straight to it
    bool may_connect;        // a place freed for a new connection, reserved for it
    bool woken;              // signalled for an idle connection and not yet back
};

// How long the first waiter waits before a connection put back is handed
// straight to it rather than left idle for whoever comes first.
inline constexpr std::uint64_t handoff_after_ms = 1;

}  // namespace talmoro::detail

struct tovraPool {
    talmoro::platform::Mutex lock;
    talmoro::detail::PoolSettings settings;
    // Everything below is guarded by the lock.
    talmoro::detail::IdleConnection *idle;  // a stack: the last put back is handed out first
    int idle_count;
    tovraContext **out;  // the contexts handed out, in no order
    int out_count;
    // Idle, handed out, and being made or checked: never more than
    // settings.max_connections.
    int connections;
    // Threads in tovraPoolGet or tovraPoolFree that will take the lock
    // again: the record outlives them.
    int busy;
    talmoro::detail::PoolWaiter *first_waiter;  // the one that has waited longest
    talmoro::detail::PoolWaiter *last_waiter;
    bool closed;  // tovraPoolFree was called
};

namespace talmoro::detail {

// How many connections are idle now, and how many threads wait in line;
// for tests.
[[nodiscard]] int idlePoolConnections(tovraPool *p) noexcept;
[[nodiscard]] int poolWaiters(tovraPool *p) noexcept;

}  // namespace talmoro::detail
