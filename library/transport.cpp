// The transport seam: setting a transport on a context, and the sends and
// receives that go through one instead of the plain socket calls.
#include "platform/winsock.h"

#include <talmoro/transport.h>

#include <cerrno>

#include "context.h"
#include "seam.h"

namespace {

namespace ws = talmoro::winsock;
using talmoro::detail::transport_slot;
using talmoro::detail::TransportSlot;

[[nodiscard]] bool is_blocking(const tovraContext *c) noexcept { return (c->flags & TOVRA_BLOCK) != 0; }

// A blocking context waits inside the transport, bounded by the socket's
// time-out; a want coming back means that time-out ran out, reported as the
// plain path reports it.
[[nodiscard]] int record_timed_out(tovraContext *c) noexcept {
    errno = ws::WSAETIMEDOUT;
    __tovraSetError(c, TOVRA_ERR_IO, nullptr);
    return -1;
}

[[nodiscard]] int record_invalid_result(tovraContext *c) noexcept {
    __tovraSetError(c, TOVRA_ERR_OTHER, "Transport returned an invalid result");
    return -1;
}

// A transport's failure is recorded by the transport itself; one that forgot
// still leaves the context in error, so nothing more goes out.
[[nodiscard]] int failed(tovraContext *c) noexcept {
    if (c->err == 0) __tovraSetError(c, TOVRA_ERR_OTHER, "Transport failed without an error");
    return -1;
}

// What the core makes of a result other than bytes moved.
[[nodiscard]] int settle(tovraContext *c, TransportSlot &slot, int result) noexcept {
    if (result == TOVRA_TRANSPORT_ERROR) return failed(c);
    if (result != TOVRA_TRANSPORT_WANT_READ && result != TOVRA_TRANSPORT_WANT_WRITE)
        return record_invalid_result(c);
    if (is_blocking(c)) return record_timed_out(c);
    slot.waits_for = result == TOVRA_TRANSPORT_WANT_READ ? TOVRA_WAIT_READ : TOVRA_WAIT_WRITE;
    return 0;
}

}  // namespace

namespace talmoro::detail {

int receiveThroughTransport(tovraContext *c, char *buffer, int size) noexcept {
    TransportSlot &slot = transport_slot(c);
    const int received = slot.functions->receive(c, slot.state, buffer, size);
    if (received > 0 && received <= size) {
        slot.waits_for = 0;
        return received;
    }
    if (received == 0) {
        __tovraSetError(c, TOVRA_ERR_EOF, "Server closed the connection");
        return -1;
    }
    if (received > size) return record_invalid_result(c);
    return settle(c, slot, received);
}

int sendThroughTransport(tovraContext *c, const char *buffer, int size) noexcept {
    TransportSlot &slot = transport_slot(c);
    const int sent = slot.functions->send(c, slot.state, buffer, size);
    if (sent > 0 && sent <= size) {
        slot.waits_for = 0;
        return sent;
    }
    if (sent == 0 || sent > size) return record_invalid_result(c);
    return settle(c, slot, sent);
}

void closeTransport(tovraContext *c) noexcept {
    TransportSlot &slot = transport_slot(c);
    const tovraTransportFunctions *functions = slot.functions;
    void *state = slot.state;
    // Cleared first: a close that reports through the context finds it plain.
    slot = TransportSlot{};
    if (functions != nullptr && functions->close != nullptr) functions->close(c, state);
}

int reconnectTransport(tovraContext *c) noexcept {
    TransportSlot &slot = transport_slot(c);
    slot.waits_for = 0;
    if (slot.functions == nullptr || slot.functions->reconnect == nullptr) return TOVRA_OK;
    if (slot.functions->reconnect(c, slot.state) == TOVRA_OK) return TOVRA_OK;
    return failed(c);
}

}  // namespace talmoro::detail

TALMORO_API int tovraSetTransport(tovraContext *c, const tovraTransportFunctions *functions,
                                  void *state) noexcept {
    if (c == nullptr) return TOVRA_ERR;
    if (c->err != 0) return TOVRA_ERR;
    if (c->sock <= 0) {
        __tovraSetError(c, TOVRA_ERR_OTHER, "No connection to set a transport on");
        return TOVRA_ERR;
    }
    if (functions != nullptr && (functions->send == nullptr || functions->receive == nullptr)) {
        __tovraSetError(c, TOVRA_ERR_OTHER, "Invalid transport: send and receive are required");
        return TOVRA_ERR;
    }
    talmoro::detail::closeTransport(c);
    if (functions != nullptr) transport_slot(c) = TransportSlot{functions, state, 0};
    return TOVRA_OK;
}

TALMORO_API void *tovraTransportState(const tovraContext *c) noexcept { return transport_slot(c).state; }

TALMORO_API int tovraTransportWaitsFor(const tovraContext *c) noexcept { return transport_slot(c).waits_for; }

TALMORO_API int tovraTransportSetupTimeout(const tovraContext *c, struct timeval *tv) noexcept {
    const talmoro::detail::ConnectSettings &settings = talmoro::detail::settings_of(c);
    if (settings.bounded) {
        *tv = settings.connect_timeout;
        return 1;
    }
    // Below a millisecond, a command time-out is none.
    const bool command_bounded =
        settings.command_timeout.tv_sec > 0 || settings.command_timeout.tv_usec >= 1000;
    if (settings.has_command_timeout && command_bounded) {
        *tv = settings.command_timeout;
        return 1;
    }
    return 0;
}
