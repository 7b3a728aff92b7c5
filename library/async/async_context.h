// The block behind a tovraAsyncContext, shared by the files of the
// asynchronous context: its state, its callbacks, the loop's hooks, the
// queue of callbacks and the subscriptions.
#pragma once

#include <cstddef>
#include <cstdint>

#include <talmoro/async.h>

#include "slots.h"
#include "subscriptions.h"

namespace talmoro::detail {

inline constexpr long long no_deadline = -1;

struct LoopHooks {
    tovraAsyncWatchCallback *watch = nullptr;
    void *watch_data = nullptr;
    tovraAsyncTimerCallback *timer = nullptr;
    void *timer_data = nullptr;
    tovraAsyncCleanupCallback *cleanup = nullptr;
    void *cleanup_data = nullptr;
    int watched = 0;                            // the events last reported
    int watched_fd = 0;                         // the socket they were reported for
    long long reported_deadline = no_deadline;  // the deadline last reported
};

struct AsyncBlock;

// Work a context does in the loop before its connect proper, on sockets of
// its own (the discovery of sentinel.h). While it runs, the loop watches its
// socket and the handlers pass it the events; it ends by starting the
// context's connect (startConnectWithOptions) or by recording in the
// context why it could not.
struct ConnectPrelude {
    enum class Step { running, connect_started, failed };
    struct Functions {
        // `events`: the TOVRA_WATCH_* that fired; 0 when its deadline passed.
        Step (*advance)(void *state, AsyncBlock *b, int events) noexcept;
        int (*socket)(const void *state) noexcept;  // to watch now; its socket closes only after stopWatching
        int (*events)(const void *state) noexcept;
        long long (*deadline)(const void *state) noexcept;  // as nowMilliseconds, or no_deadline
        void (*release)(void *state) noexcept;
    };
    const Functions *functions = nullptr;  // null: none runs
    void *state = nullptr;
};

struct AsyncBlock {
    tovraAsyncContext pub;  // first: a pointer to one is a pointer to the other
    tovraAsyncStatusCallback *on_connect = nullptr;
    tovraAsyncStatusCallback *on_disconnect = nullptr;
    tovraAsyncCallback *on_push = nullptr;  // pushes that are no pub/sub frame
    void *push_privdata = nullptr;
    LoopHooks hooks;
    ConnectPrelude prelude;
    SlotQueue slots;
    Subscriptions subscriptions;
    // The front of the output buffer already sent: cut off only once it is
    // large, so that a long pipeline's bytes are not moved at every send.
    std::size_t sent = 0;
    // What the transport waited for when the last read or write moved
    // nothing (TOVRA_WAIT_*, 0 otherwise): TLS may read to write or write to read.
    int read_waits_for = 0;
    int write_waits_for = 0;
    long long connect_deadline = no_deadline;
    long long reply_timeout = 0;  // milliseconds; 0: unbounded
    long long last_progress = 0;  // when a reply last arrived or the wait began
    int depth = 0;                // callbacks of this context running now
    int setup_pending = 0;        // replies of the options' set-up still owed; the connect ends with the last
    // Beside the flags rather than after the subscriptions: every idle
    // connection keeps this block, and the padding would cost it a size step.
    std::uint32_t subscribes_in_flight = 0;
    bool connected = false;
    bool disconnecting = false;  // no new commands; ends once nothing is owed
    bool ended = false;          // every callback delivered; released at depth 0
    bool free_requested = false;

    [[nodiscard]] bool subscribed() const noexcept {
        return subscribes_in_flight > 0 || !subscriptions.empty();
    }
    [[nodiscard]] bool closing() const noexcept { return disconnecting || ended || free_requested; }
    // Over protocol 3 pub/sub frames are pushes, and commands may run while subscribed.
    [[nodiscard]] bool newer_protocol() const noexcept { return tovraProtocol(pub.c) == 3; }
};

[[nodiscard]] inline AsyncBlock *block_of(tovraAsyncContext *ac) noexcept {
    return reinterpret_cast<AsyncBlock *>(ac);
}

// Milliseconds of the monotonic clock.
[[nodiscard]] long long nowMilliseconds() noexcept;

// Runs a user callback of the context with its depth counted, so that a
// release asked for inside waits until the outermost one returns.
void callReply(AsyncBlock *b, tovraAsyncCallback *fn, void *reply, void *privdata) noexcept;

// Ends the context (see async.h): pending callbacks and subscriptions get
// null, then the disconnect callback gets `status` unless a free was asked
// for. Does nothing when it has ended already.
void endContext(AsyncBlock *b, int status) noexcept;

// A reply read while the context may be subscribed: delivered to its
// subscription or slot when it is a publish/subscribe frame (an array, or
// over protocol 3 a push) (true), left alone otherwise (false). `fatal` is
// set when it breaks the context.
bool routePubSubReply(AsyncBlock *b, void *reply, bool &fatal) noexcept;

// A context of its own, with a non-blocking core context, not yet
// connecting: null when out of memory.
[[nodiscard]] AsyncBlock *newAsyncBlock() noexcept;

// Starts the connect of tovraAsyncConnectWithOptions on a context made by
// newAsyncBlock, with options checkOptions accepted: the endpoint's
// connect started and the set-up kept (a failure at once leaves no socket,
// the reason recorded, for the loop's first turn). `o.connect_timeout`
// bounds the TLS handshake; the connect's deadline is the caller's.
void startConnectWithOptions(AsyncBlock *b, const tovraOptions &o) noexcept;

// Tells the loop to stop watching the socket it watches now, before that
// socket closes.
void stopWatching(AsyncBlock *b) noexcept;

}  // namespace talmoro::detail
