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
// sets what it gets and wakes it.
struct PoolWaiter {
    PoolWaiter *next;
    platform::Condition wake;
    tovraContext *handed;  // a connection put back, given straight to it
    bool may_connect;      // a place freed for a new connection, reserved for it
};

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
