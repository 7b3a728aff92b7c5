// The libuv adapter: the context's socket on a uv_poll_t, its timer on a
// uv_timer_t. libuv closes handles asynchronously, so the record lives on
// until both close callbacks have run.
#include <talmoro/adapters/libuv.h>

#include <cstdint>
#include <cstdlib>

namespace {

// Links a context to a uv loop through one zeroed record that holds both handles. The poll handle
// is set up by the first on_watch that wants events, since the descriptor arrives there; later
// calls restart or stop it. Cleanup closes whichever handles are open, and the last on_closed
// frees the record, so the memory outlasts a handler that triggers the release.
struct UvWatch {
    uv_poll_t poll;
    uv_timer_t timer;
    uv_loop_t *loop;
    tovraAsyncContext *ac;
    int events;
    int open_handles;
    bool poll_ready;
    bool released;
};

void on_closed(uv_handle_t *handle) noexcept {
    auto *watch = static_cast<UvWatch *>(handle->data);
    // With both handles set up the count goes 2, 1, 0; with the timer alone the first call frees.
    if (--watch->open_handles == 0) std::free(watch);
}

void on_poll(uv_poll_t *handle, int status, int events) noexcept {
    auto *watch = static_cast<UvWatch *>(handle->data);
    // An error is the context's to find on its next receive or send.
    if (status < 0) events = UV_READABLE | UV_WRITABLE;
    if ((events & UV_READABLE) != 0 && (watch->events & TOVRA_WATCH_READ) != 0)
        tovraAsyncHandleRead(watch->ac);
    // The record is still there, as its close callbacks run later in the loop, but the context may
    // be gone.
    if (watch->released) return;
    if ((events & UV_WRITABLE) != 0 && (watch->events & TOVRA_WATCH_WRITE) != 0)
        tovraAsyncHandleWrite(watch->ac);
}

void on_timeout(uv_timer_t *handle) noexcept {
    auto *watch = static_cast<UvWatch *>(handle->data);
    tovraAsyncHandleTimeout(watch->ac);
}

void on_watch(void *data, int fd, int events) noexcept {
    auto *watch = static_cast<UvWatch *>(data);
    watch->events = events;
    if (!watch->poll_ready) {
        if (events == 0 || uv_poll_init_socket(watch->loop, &watch->poll, fd) != 0) return;
        watch->poll.data = watch;
        watch->poll_ready = true;
        // Counted after a successful init, to match the one close that on_cleanup issues for it.
        ++watch->open_handles;
    }
    if (events == 0) {
        uv_poll_stop(&watch->poll);
        return;
    }
    const int flags = ((events & TOVRA_WATCH_READ) != 0 ? UV_READABLE : 0) |
                      ((events & TOVRA_WATCH_WRITE) != 0 ? UV_WRITABLE : 0);
    uv_poll_start(&watch->poll, flags, on_poll);
}

void on_timer(void *data, long long ms) noexcept {
    auto *watch = static_cast<UvWatch *>(data);
    if (ms < 0) {
        uv_timer_stop(&watch->timer);
        return;
    }
    // A repeat of 0 makes the timer fire once per start.
    uv_timer_start(&watch->timer, on_timeout, static_cast<std::uint64_t>(ms), 0);
}

void on_cleanup(void *data) noexcept {
    auto *watch = static_cast<UvWatch *>(data);
    watch->released = true;
    // uv_close needs an initialised handle, which the poll handle is once poll_ready is set.
    if (watch->poll_ready) uv_close(reinterpret_cast<uv_handle_t *>(&watch->poll), on_closed);
    uv_close(reinterpret_cast<uv_handle_t *>(&watch->timer), on_closed);
}

}  // namespace

TALMORO_API int tovraLibuvAttach(tovraAsyncContext *ac, uv_loop_t *loop) noexcept {
    auto *watch = static_cast<UvWatch *>(std::calloc(1, sizeof(UvWatch)));
    if (watch == nullptr) return TOVRA_ERR;
    watch->loop = loop;
    watch->ac = ac;
    if (uv_timer_init(loop, &watch->timer) != 0) {
        std::free(watch);
        return TOVRA_ERR;
    }
    watch->timer.data = watch;
    // This one is the timer; on_watch adds the poll handle.
    watch->open_handles = 1;
    tovraAsyncSetCleanupCallback(ac, on_cleanup, watch);
    tovraAsyncSetWatchCallback(ac, on_watch, watch);
    tovraAsyncSetTimerCallback(ac, on_timer, watch);
    return TOVRA_OK;
}
