// The transport seam inside the core: what a context keeps of its
// transport, and the calls through it that buffered I/O, tovraFree and
// tovraReconnect make. The public side is <talmoro/transport.h>.
#pragma once

#include <talmoro/talmoro.h>
#include <talmoro/transport.h>

namespace talmoro::detail {

// Lives behind the public record, beside the connect settings; all zero
// for the plain path.
struct TransportSlot {
    const tovraTransportFunctions *functions;  // null: plain socket calls
    void *state;
    int waits_for;  // TOVRA_WAIT_* of the last buffered read or write that moved nothing
};

// The slot of a context made by tovraContextInit (every context is).
[[nodiscard]] TransportSlot &transport_slot(tovraContext *c) noexcept;
[[nodiscard]] const TransportSlot &transport_slot(const tovraContext *c) noexcept;

// Through the context's transport: the bytes moved, 0 when a non-blocking
// context must wait (the slot says for what), or -1 with the failure
// recorded (a closed peer, and a blocking context's time-out, included).
[[nodiscard]] int receiveThroughTransport(tovraContext *c, char *buffer, int size) noexcept;
[[nodiscard]] int sendThroughTransport(tovraContext *c, const char *buffer, int size) noexcept;

// The context lets go of its transport, if any: back to the plain path.
void closeTransport(tovraContext *c) noexcept;

// After tovraReconnect made a new connection: TOVRA_OK, or TOVRA_ERR with
// the transport's failure recorded.
[[nodiscard]] int reconnectTransport(tovraContext *c) noexcept;

}  // namespace talmoro::detail
