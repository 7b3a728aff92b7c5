// The set-up of a connection made with options: what is kept of it for
// every reconnect, and running it on a new connection.
#pragma once

#include <cstddef>

#include <talmoro/talmoro.h>

namespace talmoro::detail {

// What only the record can get wrong (what the connect itself refuses is
// left to it): false with TOVRA_ERR_OTHER "Invalid options: <why>" recorded.
[[nodiscard]] bool checkOptions(tovraContext *c, const tovraOptions *o) noexcept;

// Keeps what every connection of the context repeats: the set-up commands
// of `o` (encoded once, pipelined), a reference to its TLS configuration,
// its command time-out and keepalive. Replaces what was kept before.
// TOVRA_ERR with "Out of memory" recorded, and the endpoint forgotten, so
// that no reconnect can go on without the set-up.
int keepSetup(tovraContext *c, const tovraOptions &o) noexcept;

// On a connection just made: the TLS handshake when TLS was asked for and
// the connection has none yet, then the set-up commands, their replies
// waited for whatever the context's mode (bounded by its set-up time-out).
// TOVRA_ERR with the failure recorded: a refused step as TOVRA_ERR_OTHER
// "<step> failed: <the server's text>".
int runSetup(tovraContext *c) noexcept;

// For a connection that waits for nothing (asynchronous contexts): the
// handshake part of runSetup alone.
int secureIfAsked(tovraContext *c) noexcept;

// The kept set-up commands, and how many replies they are owed.
[[nodiscard]] const char *setupRequest(const tovraContext *c, std::size_t *length) noexcept;
[[nodiscard]] int setupStepCount(const tovraContext *c) noexcept;

// True, with the refusal recorded as runSetup records it, when `reply` to
// the step at `index` is an error reply.
bool recordRefusedStep(tovraContext *c, int index, const tovraReply &reply) noexcept;

}  // namespace talmoro::detail
