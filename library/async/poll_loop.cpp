// The built-in event loop: the platform's poll (WSAPoll) over the sockets
// of its contexts, with each context's one timer kept beside its watch.
#include "platform/winsock.h"

#include <cstdint>
#include <new>

#include <talmoro/async.h>

#include "alloc.h"
#include "async_context.h"

namespace {

namespace ws = talmoro::winsock;
using talmoro::detail::no_deadline;
using talmoro::detail::nowMilliseconds;

}  // namespace

// What the loop keeps per context. An entry whose context is released is
// only marked, and unlinked between turns, so a turn never follows a
// pointer freed under it.
struct PollWatch {
    tovraPollLoop *loop;
    // Valid until `released` is set: the context's block is freed soon after its cleanup hook
    // returns.
    tovraAsyncContext *ac;
    PollWatch *next;
    int fd;
    int events;
    // A moment on the `nowMilliseconds` clock, not a time left, so it stays right however long a
    // turn takes.
    long long deadline;
    int slot;  // its entry in the poll set of this turn, or -1
    bool released;
};

struct tovraPollLoop {
    PollWatch *first = nullptr;
    ws::WSAPOLLFD *fds = nullptr;
    std::uint32_t capacity = 0;
    bool stop = false;
};

namespace {

// Only records the wish: the poll set is rebuilt each turn, so a change made during a turn counts
// from the next `prepare`.
void on_watch(void *data, int fd, int events) noexcept {
    auto *watch = static_cast<PollWatch *>(data);
    watch->fd = fd;
    watch->events = events;
}

// Turns a delay into a moment: at 5000, `ms` 250 gives 5250, 0 is due at once, and a negative
// value disarms the timer.
void on_timer(void *data, long long ms) noexcept {
    auto *watch = static_cast<PollWatch *>(data);
    watch->deadline = ms < 0 ? no_deadline : nowMilliseconds() + ms;
}

// Called while the context is being released, possibly from a handler that `dispatch` or
// `fire_timers` is still running for this entry, so the entry must stay allocated and linked.
void on_cleanup(void *data) noexcept {
    auto *watch = static_cast<PollWatch *>(data);
    watch->released = true;
    watch->events = 0;
    watch->deadline = no_deadline;
}

// `link` is the pointer that leads to the current entry, so the head unlinks like any other. Must
// not run during a walk of the list.
void drop_released(tovraPollLoop *loop) noexcept {
    for (PollWatch **link = &loop->first; *link != nullptr;) {
        PollWatch *watch = *link;
        if (!watch->released) {
            link = &watch->next;
            continue;
        }
        *link = watch->next;
        talmoro::detail::release(watch);
    }
}

[[nodiscard]] bool reserve(tovraPollLoop *loop, std::uint32_t count) noexcept {
    if (count <= loop->capacity) return true;
    std::uint32_t capacity = loop->capacity == 0 ? 16 : loop->capacity;
    while (capacity < count) capacity *= 2;
    auto *fds =
        static_cast<ws::WSAPOLLFD *>(talmoro::detail::reallocate(loop->fds, sizeof *loop->fds * capacity));
    if (fds == nullptr) return false;
    loop->fds = fds;
    loop->capacity = capacity;
    return true;
}

struct Turn {
    std::uint32_t watched = 0;  // entries of fds in use
    long long deadline = no_deadline;
};

// The poll set of this turn and its earliest deadline; false when out of
// memory.
[[nodiscard]] bool prepare(tovraPollLoop *loop, Turn &turn) noexcept {
    std::uint32_t count = 0;
    for (const PollWatch *watch = loop->first; watch != nullptr; watch = watch->next)
        if (watch->events != 0) ++count;
    if (!reserve(loop, count)) return false;
    for (PollWatch *watch = loop->first; watch != nullptr; watch = watch->next) {
        if (watch->deadline != no_deadline &&
            (turn.deadline == no_deadline || watch->deadline < turn.deadline))
            turn.deadline = watch->deadline;
        watch->slot = -1;
        if (watch->events == 0) continue;
        const short events = static_cast<short>(((watch->events & TOVRA_WATCH_READ) != 0 ? ws::POLLIN : 0) |
                                                ((watch->events & TOVRA_WATCH_WRITE) != 0 ? ws::POLLOUT : 0));
        ws::WSAPOLLFD &entry = loop->fds[turn.watched];
        // The watch's handle came through the context's 32-bit sock field.
        entry.fd = ws::system_handle(watch->fd);
        entry.events = events;
        entry.revents = 0;
        watch->slot = static_cast<int>(turn.watched);
        ++turn.watched;
    }
    return true;
}

// An error or hang-up is given to whichever side is watched: the context
// learns of it on its next receive or send.
void dispatch(PollWatch *watch, short revents) noexcept {
    const short trouble = ws::POLLERR | ws::POLLHUP | ws::POLLNVAL;
    if ((watch->events & TOVRA_WATCH_READ) != 0 && (revents & (ws::POLLIN | trouble)) != 0)
        tovraAsyncHandleRead(watch->ac);
    if (watch->released) return;
    if ((watch->events & TOVRA_WATCH_WRITE) != 0 && (revents & (ws::POLLOUT | trouble)) != 0)
        tovraAsyncHandleWrite(watch->ac);
}

void fire_timers(tovraPollLoop *loop) noexcept {
    const long long now = nowMilliseconds();
    for (PollWatch *watch = loop->first; watch != nullptr; watch = watch->next) {
        if (watch->released || watch->deadline == no_deadline || watch->deadline > now) continue;
        // Cleared before the call, because the handler may report a new deadline through
        // `on_timer` and that one must survive.
        watch->deadline = no_deadline;
        tovraAsyncHandleTimeout(watch->ac);
    }
}

// -1 waits without limit. A wait too long for an int is cut to the longest one, and the loop then
// simply goes round again.
[[nodiscard]] int poll_timeout(const Turn &turn) noexcept {
    if (turn.deadline == no_deadline) return -1;
    const long long left = turn.deadline - nowMilliseconds();
    if (left <= 0) return 0;
    constexpr long long longest = 0x7fffffff;
    return static_cast<int>(left < longest ? left : longest);
}

}  // namespace

TALMORO_API tovraPollLoop *tovraPollLoopCreate(void) noexcept {
    void *memory = talmoro::detail::allocate(sizeof(tovraPollLoop));
    if (memory == nullptr) return nullptr;
    return new (memory) tovraPollLoop;
}

TALMORO_API int tovraPollLoopAttach(tovraPollLoop *loop, tovraAsyncContext *ac) noexcept {
    auto *watch = static_cast<PollWatch *>(talmoro::detail::allocate(sizeof(PollWatch)));
    if (watch == nullptr) return TOVRA_ERR;
    *watch = {loop, ac, loop->first, -1, 0, no_deadline, -1, false};
    loop->first = watch;
    // Set before the other two hooks, which can call back at once with what the context already
    // wants, such as the write event of a pending connect.
    tovraAsyncSetCleanupCallback(ac, on_cleanup, watch);
    tovraAsyncSetWatchCallback(ac, on_watch, watch);
    tovraAsyncSetTimerCallback(ac, on_timer, watch);
    return TOVRA_OK;
}

TALMORO_API int tovraPollLoopRun(tovraPollLoop *loop) noexcept {
    loop->stop = false;
    while (!loop->stop) {
        drop_released(loop);
        Turn turn;
        if (!prepare(loop, turn)) return TOVRA_ERR;
        if (turn.watched == 0 && turn.deadline == no_deadline) break;
        const int ready = ws::WSAPoll(loop->fds, turn.watched, poll_timeout(turn));
        if (ready < 0) {
            if (ws::WSAGetLastError() == ws::WSAEINTR) continue;
            return TOVRA_ERR;
        }
        // Contexts attached by the callbacks have no slot until the next turn.
        for (PollWatch *watch = loop->first; watch != nullptr && ready > 0; watch = watch->next) {
            if (watch->released || watch->slot < 0) continue;
            const short revents = loop->fds[watch->slot].revents;
            if (revents != 0) dispatch(watch, revents);
        }
        fire_timers(loop);
    }
    drop_released(loop);
    return TOVRA_OK;
}

// The turn under way still finishes, timers included. A stop made before a run is lost, as the run
// clears the flag first.
TALMORO_API void tovraPollLoopStop(tovraPollLoop *loop) noexcept { loop->stop = true; }

TALMORO_API void tovraPollLoopFree(tovraPollLoop *loop) noexcept {
    if (loop == nullptr) return;
    // Freeing a context runs its cleanup hook, which marks the entry for `drop_released`. That
    // holds only when none of its callbacks is running, as the release would otherwise be put off.
    for (PollWatch *watch = loop->first; watch != nullptr; watch = watch->next)
        if (!watch->released) tovraAsyncFree(watch->ac);
    drop_released(loop);
    talmoro::detail::release(loop->fds);
    loop->~tovraPollLoop();
    talmoro::detail::release(loop);
}
