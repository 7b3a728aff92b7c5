// The libevent adapter: one persistent event for the socket, made again
// when the wanted events change, and one timer event. A record released
// inside one of its own callbacks is freed when that callback returns.
#include <talmoro/adapters/libevent.h>

#include <sys/time.h>

#include <cstdlib>

namespace {

// Carries socket readiness and expiry from a libevent base to a tovraAsyncContext, and the
// context's wishes back. Attaching registers three callbacks that share one heap record: one
// rebuilds the socket event, one arms the timer, one gives the record up. The handlers called from
// on_socket and on_timeout may come back into these, so the running count and the released flag
// decide who frees it.
struct EventWatch {
    struct event_base *base;
    struct event *socket_event;
    struct event *timer;
    tovraAsyncContext *ac;
    int events;
    int running;  // its callbacks running now
    bool released;
};

void free_watch(EventWatch *watch) noexcept;

void on_socket(evutil_socket_t, short what, void *data) noexcept {
    auto *watch = static_cast<EventWatch *>(data);
    ++watch->running;
    if ((what & EV_READ) != 0 && (watch->events & TOVRA_WATCH_READ) != 0) tovraAsyncHandleRead(watch->ac);
    // The read handler may have released the record or changed the wanted events, so both are
    // looked at afresh before writing.
    if (!watch->released && (what & EV_WRITE) != 0 && (watch->events & TOVRA_WATCH_WRITE) != 0)
        tovraAsyncHandleWrite(watch->ac);
    // A release inside a handler finds running at 1 and leaves the record alone; here the count
    // falls to 0 and the record goes.
    if (--watch->running == 0 && watch->released) free_watch(watch);
}

void on_timeout(evutil_socket_t, short, void *data) noexcept {
    auto *watch = static_cast<EventWatch *>(data);
    ++watch->running;
    tovraAsyncHandleTimeout(watch->ac);
    if (--watch->running == 0 && watch->released) free_watch(watch);
}

void drop_socket_event(EventWatch *watch) noexcept {
    if (watch->socket_event == nullptr) return;
    event_free(watch->socket_event);
    // A null pointer marks that there is no event, so a second drop does nothing.
    watch->socket_event = nullptr;
}

void on_watch(void *data, int fd, int events) noexcept {
    auto *watch = static_cast<EventWatch *>(data);
    watch->events = events;
    drop_socket_event(watch);
    if (events == 0) return;
    const short what = static_cast<short>(((events & TOVRA_WATCH_READ) != 0 ? EV_READ : 0) |
                                          ((events & TOVRA_WATCH_WRITE) != 0 ? EV_WRITE : 0) | EV_PERSIST);
    watch->socket_event = event_new(watch->base, fd, what, on_socket, watch);
    if (watch->socket_event != nullptr) event_add(watch->socket_event, nullptr);
}

void on_timer(void *data, long long ms) noexcept {
    auto *watch = static_cast<EventWatch *>(data);
    if (ms < 0) {
        evtimer_del(watch->timer);
        return;
    }
    // 1500 ms becomes 1 s and 500000 us.
    const timeval after{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
    evtimer_add(watch->timer, &after);
}

// libevent lets an event be freed from inside its own callback.
void free_watch(EventWatch *watch) noexcept {
    drop_socket_event(watch);
    event_free(watch->timer);
    std::free(watch);
}

void on_cleanup(void *data) noexcept {
    auto *watch = static_cast<EventWatch *>(data);
    watch->released = true;
    // Both events leave the base at once, so neither fires for a released record while an outer
    // callback finishes.
    if (watch->socket_event != nullptr) event_del(watch->socket_event);
    evtimer_del(watch->timer);
    if (watch->running == 0) free_watch(watch);
}

}  // namespace

TALMORO_API int tovraLibeventAttach(tovraAsyncContext *ac, struct event_base *base) noexcept {
    // Zeroed memory means no socket event yet, so the first on_watch has nothing to drop.
    auto *watch = static_cast<EventWatch *>(std::calloc(1, sizeof(EventWatch)));
    if (watch == nullptr) return TOVRA_ERR;
    watch->base = base;
    watch->ac = ac;
    watch->timer = evtimer_new(base, on_timeout, watch);
    if (watch->timer == nullptr) {
        std::free(watch);
        return TOVRA_ERR;
    }
    tovraAsyncSetCleanupCallback(ac, on_cleanup, watch);
    tovraAsyncSetWatchCallback(ac, on_watch, watch);
    tovraAsyncSetTimerCallback(ac, on_timer, watch);
    return TOVRA_OK;
}
