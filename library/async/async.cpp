// The asynchronous context: connecting without waiting, queuing commands
// with their callbacks, delivering replies, time-outs, ending and release,
// and the events and timer it asks its loop for.
#include <talmoro/async.h>
#include <talmoro/transport.h>

#include <cstdarg>
#include <cstdint>
#include <new>
#include <string_view>

#include "alloc.h"
#include "async_context.h"
#include "context.h"
#include "format.h"
#include "mox_internal.h"
#include "net.h"
#include "options/setup.h"
#include "output.h"
#include "platform/winsock.h"
#include "protocol.h"
#include "request.h"

namespace talmoro::detail {

long long nowMilliseconds() noexcept { return static_cast<long long>(win32::GetTickCount64()); }

}  // namespace talmoro::detail

namespace {

using talmoro::detail::AsyncBlock;
using talmoro::detail::block_of;
using talmoro::detail::CommandKind;
using talmoro::detail::FormatResult;
using talmoro::detail::no_deadline;
using talmoro::detail::nowMilliseconds;
using talmoro::detail::RequestHead;
using talmoro::detail::Slot;
using talmoro::detail::SlotCallback;

// Counts the context's running callbacks for as long as it lives.
class Depth {
public:
    explicit Depth(AsyncBlock *b) noexcept : b_(b) { ++b_->depth; }
    ~Depth() { --b_->depth; }
    Depth(const Depth &) = delete;
    Depth &operator=(const Depth &) = delete;

private:
    AsyncBlock *b_;
};

void call_status(AsyncBlock *b, tovraAsyncStatusCallback *fn, int status) noexcept {
    if (fn == nullptr) return;
    const Depth depth{b};
    fn(&b->pub, status);
}

// Neither ended nor freed: it may still read, deliver and send.
[[nodiscard]] bool live(const AsyncBlock *b) noexcept { return !b->ended && !b->free_requested; }

// ---- What the loop is asked for

[[nodiscard]] bool has_prelude(const AsyncBlock *b) noexcept { return b->prelude.functions != nullptr; }

[[nodiscard]] bool failed_at_once(const AsyncBlock *b) noexcept {
    return !b->connected && !has_prelude(b) && b->pub.c->sock <= 0;
}

// While a prelude runs, its socket is the one the loop watches.
[[nodiscard]] int watched_socket(const AsyncBlock *b) noexcept {
    return has_prelude(b) ? b->prelude.functions->socket(b->prelude.state) : b->pub.c->sock;
}

[[nodiscard]] std::size_t unsent(const AsyncBlock *b) noexcept {
    return talmoro::detail::mox_len(b->pub.c->outbuf) - b->sent;
}

// Replies or messages are awaited.
[[nodiscard]] bool awaits_input(const AsyncBlock *b) noexcept { return !b->slots.empty() || b->subscribed(); }

// Reading waits for the socket to be readable and writing for it to be
// writable, unless the transport said it needs the other one first.
[[nodiscard]] int wanted_events(const AsyncBlock *b) noexcept {
    if (!live(b)) return 0;
    if (has_prelude(b)) return b->prelude.functions->events(b->prelude.state);
    if (!b->connected) return failed_at_once(b) ? 0 : TOVRA_WATCH_WRITE;
    int events = 0;
    if (awaits_input(b))
        events |= b->read_waits_for == TOVRA_WAIT_WRITE ? TOVRA_WATCH_WRITE : TOVRA_WATCH_READ;
    if (unsent(b) > 0) events |= b->write_waits_for == TOVRA_WAIT_READ ? TOVRA_WATCH_READ : TOVRA_WATCH_WRITE;
    return events;
}

// Connecting goes on until the options' set-up is answered.
[[nodiscard]] bool connecting(const AsyncBlock *b) noexcept { return !b->connected || b->setup_pending > 0; }

[[nodiscard]] long long wanted_deadline(const AsyncBlock *b) noexcept {
    if (!live(b)) return no_deadline;
    if (has_prelude(b)) return b->prelude.functions->deadline(b->prelude.state);
    if (!b->connected) return failed_at_once(b) ? 0 : b->connect_deadline;
    if (b->setup_pending > 0 && b->connect_deadline != no_deadline) return b->connect_deadline;
    if (b->reply_timeout > 0 && !b->slots.empty()) return b->last_progress + b->reply_timeout;
    return no_deadline;
}

void report_timer(AsyncBlock *b, long long deadline) noexcept {
    b->hooks.reported_deadline = deadline;
    if (b->hooks.timer == nullptr) return;
    long long ms = -1;
    if (deadline != no_deadline) {
        const long long left = deadline - nowMilliseconds();
        ms = left > 0 ? left : 0;
    }
    b->hooks.timer(b->hooks.timer_data, ms);
}

// A stop is reported for the socket the loop was told to watch, whatever
// the context holds by then.
void report_watch(AsyncBlock *b, int events) noexcept {
    b->hooks.watched = events;
    if (events != 0) b->hooks.watched_fd = watched_socket(b);
    if (b->hooks.watch != nullptr) b->hooks.watch(b->hooks.watch_data, b->hooks.watched_fd, events);
}

// Before the socket closes: once closed, its number may be another's, and a
// loop told about it afterwards would unwatch that one.
void stop_watching(AsyncBlock *b) noexcept {
    if (b->hooks.watched != 0) report_watch(b, 0);
}

// Tells the loop what changed since the last report, and nothing else.
void update_interest(AsyncBlock *b) noexcept {
    const int events = wanted_events(b);
    if (events != b->hooks.watched) report_watch(b, events);
    const long long deadline = wanted_deadline(b);
    if (deadline != b->hooks.reported_deadline) report_timer(b, deadline);
}

// The loop forgets the prelude's socket before it closes.
void end_prelude(AsyncBlock *b) noexcept {
    if (!has_prelude(b)) return;
    stop_watching(b);
    const talmoro::detail::ConnectPrelude prelude = b->prelude;
    b->prelude = talmoro::detail::ConnectPrelude{};
    prelude.functions->release(prelude.state);
}

void release(AsyncBlock *b) noexcept {
    stop_watching(b);
    end_prelude(b);
    if (b->hooks.reported_deadline != no_deadline && b->hooks.timer != nullptr)
        b->hooks.timer(b->hooks.timer_data, -1);
    if (b->hooks.cleanup != nullptr) b->hooks.cleanup(b->hooks.cleanup_data);
    tovraFree(b->pub.c);
    b->~AsyncBlock();
    talmoro::detail::release(b);
}

// Where every entry from the caller or the loop ends: the context is
// released once nothing of it runs any more and it has ended or been freed;
// otherwise the loop learns what it wants now. True when released.
bool settle(AsyncBlock *b) noexcept {
    if (b->depth > 0) return false;
    if (b->free_requested && !b->ended) {
        const Depth depth{b};
        talmoro::detail::endContext(b, TOVRA_ERR);
    }
    if (b->ended) {
        release(b);
        return true;
    }
    update_interest(b);
    return false;
}

// The replies owed are all in: a disconnect can complete.
void end_if_done(AsyncBlock *b) noexcept {
    if (b->disconnecting && !b->ended && b->connected && b->slots.empty() && unsent(b) == 0)
        talmoro::detail::endContext(b, TOVRA_OK);
}

void fail(AsyncBlock *b) noexcept { talmoro::detail::endContext(b, TOVRA_ERR); }

void fail_connect(AsyncBlock *b) noexcept {
    call_status(b, b->on_connect, TOVRA_ERR);
    fail(b);
}

// The prelude's turn: it goes on, or hands over to the context's own
// connect, or fails it (`events` 0: its deadline passed).
void run_prelude(AsyncBlock *b, int events) noexcept {
    const auto step = b->prelude.functions->advance(b->prelude.state, b, events);
    if (step == talmoro::detail::ConnectPrelude::Step::running) return;
    end_prelude(b);
    if (step == talmoro::detail::ConnectPrelude::Step::failed) fail_connect(b);
}

// ---- Delivering replies

void call_view(AsyncBlock *b, tovraAsyncViewCallback *fn, const tovraReplyView *view,
               void *privdata) noexcept {
    if (fn == nullptr) return;
    const Depth depth{b};
    fn(&b->pub, view, privdata);
}

// A view's slot is given a record only at the end: null.
void pop_and_deliver(AsyncBlock *b, void *reply) noexcept {
    const Slot slot = b->slots.pop();
    if (talmoro::detail::isSubscribe(slot.kind)) --b->subscribes_in_flight;
    if (slot.view)
        call_view(b, slot.fn.view, nullptr, slot.privdata);
    else
        talmoro::detail::callReply(b, slot.fn.record, reply, slot.privdata);
}

// A reply that may be a publish/subscribe frame: one that came while the
// server may have been subscribed (the oldest request was sent so, or is a
// subscription change, or nothing is owed at all).
[[nodiscard]] bool may_be_pubsub(AsyncBlock *b) noexcept {
    if (b->slots.empty()) return true;
    const Slot &front = b->slots.front();
    return front.amid_messages || talmoro::detail::isSubscribe(front.kind) ||
           talmoro::detail::isUnsubscribe(front.kind);
}

// False when the context failed or must stop delivering.
bool deliver(AsyncBlock *b, void *reply) noexcept {
    // Over protocol 3 only a push can be a frame: the core context hands
    // the messages to push_received, the confirmations come here.
    const bool frame = b->newer_protocol() ? static_cast<const tovraReply *>(reply)->type == TOVRA_REPLY_PUSH
                                           : may_be_pubsub(b);
    if (frame) {
        bool fatal = false;
        const bool routed = talmoro::detail::routePubSubReply(b, reply, fatal);
        if (fatal) {
            freeReplyObject(reply);
            fail(b);
            return false;
        }
        if (routed) {
            freeReplyObject(reply);
            return live(b);
        }
    }
    if (b->slots.empty()) {
        freeReplyObject(reply);
        __tovraSetError(b->pub.c, TOVRA_ERR_PROTOCOL, "Protocol error: a reply no command asked for");
        fail(b);
        return false;
    }
    pop_and_deliver(b, reply);
    freeReplyObject(reply);
    return live(b);
}

// An idle context (nothing owed, no subscription, no byte of a reply
// pending) gives back its reader and its ring, which are most of its
// memory: a server holds many connections that wait. They come back with
// the next command.
void park(AsyncBlock *b) noexcept {
    tovraContext *c = b->pub.c;
    if (!b->slots.empty() || b->subscribed() || c->err != 0 || c->reader == nullptr) return;
    // Nothing half-read: every byte consumed, and no item begun (a taking
    // that found no bytes leaves the root frame set up, before its type).
    const tovraReader *r = c->reader;
    if (r->pos != r->len || r->reply != nullptr ||
        (r->depth > 0 || (r->depth == 0 && r->stack[0].type != -1)))
        return;
    tovraReaderFree(c->reader);
    c->reader = nullptr;
    b->slots.release_storage();
}

// False (nothing recorded) when out of memory.
[[nodiscard]] bool unpark(AsyncBlock *b) noexcept {
    if (b->pub.c->reader != nullptr) return true;
    b->pub.c->reader = tovraReaderCreate();
    return b->pub.c->reader != nullptr;
}

enum class Taken { none, delivered, stopped };

[[nodiscard]] Taken take_record(AsyncBlock *b) noexcept {
    void *reply = nullptr;
    if (tovraGetReply(b->pub.c, &reply) != TOVRA_OK) {
        fail(b);
        return Taken::stopped;
    }
    // A push delivered on the way may have ended the context.
    if (!live(b)) {
        freeReplyObject(reply);
        return Taken::stopped;
    }
    if (reply == nullptr) return Taken::none;
    return deliver(b, reply) ? Taken::delivered : Taken::stopped;
}

// The oldest slot takes a view: its reply is the next one that is no push
// for the push callback or a subscription (views take no pub/sub over
// protocol 2). A confirmation no subscription change asked for is its
// reply, as it would be a record slot's.
[[nodiscard]] Taken take_view(AsyncBlock *b) noexcept {
    tovraReplyView view;
    if (tovraGetReplyView(b->pub.c, &view) != TOVRA_OK) {
        fail(b);
        return Taken::stopped;
    }
    if (!live(b)) return Taken::stopped;
    if (view.type == 0) return Taken::none;
    const Slot slot = b->slots.pop();
    call_view(b, slot.fn.view, &view, slot.privdata);
    return live(b) ? Taken::delivered : Taken::stopped;
}

[[nodiscard]] bool front_takes_view(AsyncBlock *b) noexcept {
    return !b->slots.empty() && b->slots.front().view;
}

void deliver_received(AsyncBlock *b) noexcept {
    bool any = false;
    for (;;) {
        const Taken taken = front_takes_view(b) ? take_view(b) : take_record(b);
        if (taken == Taken::stopped) return;
        if (taken == Taken::none) break;
        any = true;
    }
    if (any) b->last_progress = nowMilliseconds();
    park(b);
}

// One receive, and the delivery of every reply it completed.
void read_and_deliver(AsyncBlock *b) noexcept {
    if (!unpark(b)) {
        __tovraSetError(b->pub.c, TOVRA_ERR_OOM, "Out of memory");
        fail(b);
        return;
    }
    if (tovraBufferRead(b->pub.c) != TOVRA_OK) {
        fail(b);
        return;
    }
    b->read_waits_for = tovraTransportWaitsFor(b->pub.c);
    deliver_received(b);
}

void write_queued(AsyncBlock *b) noexcept {
    if (unsent(b) == 0) return;
    if (talmoro::detail::writeOutputFrom(b->pub.c, b->sent) != TOVRA_OK) {
        fail(b);
        return;
    }
    b->write_waits_for = tovraTransportWaitsFor(b->pub.c);
}

// What both handlers end with: commands the callbacks queued go out now
// rather than a turn later, then a disconnect that owes nothing completes.
// A callback's free stops both.
void send_and_end_if_done(AsyncBlock *b) noexcept {
    if (live(b)) write_queued(b);
    if (live(b)) end_if_done(b);
}

// The replies to the options' set-up: the connect ends with the last one,
// or with the first refusal, or with the context.
void on_setup_reply(tovraAsyncContext *ac, void *reply, void * /*privdata*/) noexcept {
    AsyncBlock *b = block_of(ac);
    if (b->setup_pending == 0) return;
    if (reply == nullptr) {
        b->setup_pending = 0;
        if (!b->free_requested) call_status(b, b->on_connect, TOVRA_ERR);
        return;
    }
    // The steps are answered in order: the first still owed is this one's.
    const int index = talmoro::detail::setupStepCount(b->pub.c) - b->setup_pending;
    if (talmoro::detail::recordRefusedStep(b->pub.c, index, *static_cast<const tovraReply *>(reply))) {
        b->setup_pending = 0;
        fail_connect(b);
        return;
    }
    if (--b->setup_pending == 0) call_status(b, b->on_connect, TOVRA_OK);
}

// The set-up's commands go out ahead of everything queued while connecting,
// their slots ahead of those commands'. False when out of memory, recorded.
[[nodiscard]] bool queue_setup(AsyncBlock *b) noexcept {
    tovraContext *c = b->pub.c;
    std::size_t length = 0;
    const char *request = talmoro::detail::setupRequest(c, &length);
    const int steps = talmoro::detail::setupStepCount(c);
    if (steps == 0) return true;
    mox joined = unpark(b) ? moxnewlen(request, length) : nullptr;
    if (joined != nullptr) {
        const mox grown = moxcatlen(joined, c->outbuf + b->sent, moxlength(c->outbuf) - b->sent);
        if (grown == nullptr) moxfree(joined);
        joined = grown;
    }
    if (joined == nullptr) {
        __tovraSetError(c, TOVRA_ERR_OOM, "Out of memory");
        return false;
    }
    const Slot slot{{.record = on_setup_reply}, nullptr, 0, CommandKind::plain, false, false};
    for (int pushed = 0; pushed < steps; ++pushed) {
        if (!b->slots.push_front(slot)) {
            while (pushed-- > 0) b->slots.pop();
            moxfree(joined);
            __tovraSetError(c, TOVRA_ERR_OOM, "Out of memory");
            return false;
        }
    }
    moxfree(c->outbuf);
    c->outbuf = joined;
    b->sent = 0;
    b->setup_pending = steps;
    return true;
}

// What a connect made with options does once the socket is connected:
// keepalive, the TLS handshake (which waits), the set-up queued.
[[nodiscard]] bool begin_setup(AsyncBlock *b) noexcept {
    tovraContext *c = b->pub.c;
    const int keepalive = talmoro::detail::settings_of(c).keepalive_seconds;
    if (keepalive > 0 && tovraEnableKeepAlive(c, keepalive) != TOVRA_OK) return false;
    if (talmoro::detail::secureIfAsked(c) != TOVRA_OK) return false;
    return queue_setup(b);
}

void complete_connect(AsyncBlock *b) noexcept {
    if (talmoro::detail::finishConnect(b->pub.c) != TOVRA_OK) {
        // The socket stays open until the context is released.
        stop_watching(b);
        fail_connect(b);
        return;
    }
    b->connected = true;
    b->last_progress = nowMilliseconds();
    if (!begin_setup(b)) {
        fail_connect(b);
        return;
    }
    if (b->setup_pending == 0) call_status(b, b->on_connect, TOVRA_OK);
}

// ---- Queuing commands

// A reply's callback as a command is queued with it.
struct Callback {
    SlotCallback fn;
    bool view;
};

[[nodiscard]] Callback record_callback(tovraAsyncCallback *fn) noexcept { return {{.record = fn}, false}; }

[[nodiscard]] Callback view_callback(tovraAsyncViewCallback *fn) noexcept { return {{.view = fn}, true}; }

// Over protocol 2 a reply sent while subscribed is a pub/sub frame, which
// views do not take.
[[nodiscard]] bool accepted_while_subscribed(const AsyncBlock *b, const Callback &callback,
                                             CommandKind kind) noexcept {
    if (b->newer_protocol()) return true;
    return kind != CommandKind::plain && !callback.view;
}

void refuse(AsyncBlock *b, const Callback &callback, void *privdata) noexcept {
    if (callback.view)
        call_view(b, callback.fn.view, nullptr, privdata);
    else
        talmoro::detail::callReply(b, callback.fn.record, nullptr, privdata);
}

[[nodiscard]] Slot slot_for(const AsyncBlock *b, const Callback &callback, void *privdata,
                            const RequestHead &head) noexcept {
    Slot slot{callback.fn, privdata, 0, head.kind, b->subscribed() && !b->newer_protocol(), callback.view};
    const auto names = static_cast<std::int32_t>(head.argc - 1);
    if (talmoro::detail::isSubscribe(head.kind)) {
        // Without a name the server answers with one error reply.
        if (names == 0) slot.kind = CommandKind::plain;
        slot.confirmations = names;
    } else if (talmoro::detail::isUnsubscribe(head.kind)) {
        slot.confirmations = names == 0 ? -1 : names;
    }
    return slot;
}

void cut_back(tovraContext *c, std::size_t length) noexcept {
    if (length == 0)
        moxrange(c->outbuf, 1, 0);
    else
        moxrange(c->outbuf, 0, static_cast<std::int32_t>(length - 1));
}

// The request just encoded at `start` of the output buffer (or `given`
// encoded by the caller, and so checked whole) becomes a command: refused
// while subscribed when it is not allowed then, otherwise queued with its
// callback.
int queue_encoded(AsyncBlock *b, const Callback &callback, void *privdata, std::size_t start,
                  bool given) noexcept {
    tovraContext *c = b->pub.c;
    const std::string_view request{c->outbuf + start, talmoro::detail::mox_len(c->outbuf) - start};
    RequestHead head{};
    if (!talmoro::detail::readRequestHead(request, given, head) ||
        (callback.view &&
         (talmoro::detail::isSubscribe(head.kind) || talmoro::detail::isUnsubscribe(head.kind)))) {
        cut_back(c, start);
        return TOVRA_ERR;
    }
    if (b->subscribed() && !accepted_while_subscribed(b, callback, head.kind)) {
        cut_back(c, start);
        refuse(b, callback, privdata);
        settle(b);
        return TOVRA_ERR;
    }
    const Slot slot = slot_for(b, callback, privdata, head);
    const bool was_idle = b->slots.empty();
    if (!b->slots.push(slot)) {
        cut_back(c, start);
        return TOVRA_ERR;
    }
    if (talmoro::detail::isSubscribe(slot.kind)) ++b->subscribes_in_flight;
    if (was_idle) b->last_progress = nowMilliseconds();
    if (head.kind == CommandKind::quit) b->disconnecting = true;
    // Inside the context's own callbacks the handler sends what they queued
    // and reports once, as it returns: the loop sees no interest flap.
    if (b->depth == 0) update_interest(b);
    return TOVRA_OK;
}

template <typename Encode>
int submit(tovraAsyncContext *ac, const Callback &callback, void *privdata, bool given,
           Encode encode) noexcept {
    AsyncBlock *b = block_of(ac);
    if (b->closing() || !unpark(b)) return TOVRA_ERR;
    const std::size_t start = talmoro::detail::mox_len(b->pub.c->outbuf);
    if (encode(&b->pub.c->outbuf) != FormatResult::ok) return TOVRA_ERR;
    return queue_encoded(b, callback, privdata, start, given);
}

int queue_format(tovraAsyncContext *ac, const Callback &callback, void *privdata, const char *format,
                 va_list ap) noexcept {
    return submit(ac, callback, privdata, false,
                  [&](mox *out) { return talmoro::detail::appendFormattedCommand(out, format, ap); });
}

int queue_argv(tovraAsyncContext *ac, const Callback &callback, void *privdata, int argc, const char **argv,
               const size_t *argvlen) noexcept {
    return submit(ac, callback, privdata, false, [&](mox *out) {
        return talmoro::detail::appendFormattedCommandArgv(out, argc, argv, argvlen);
    });
}

int queue_request(tovraAsyncContext *ac, const Callback &callback, void *privdata, const char *cmd,
                  size_t len) noexcept {
    if (cmd == nullptr) return TOVRA_ERR;
    return submit(ac, callback, privdata, true, [&](mox *out) {
        return talmoro::detail::appendEncodedCommand(out, cmd, len) ? FormatResult::ok
                                                                    : FormatResult::out_of_memory;
    });
}

[[nodiscard]] bool valid_timeout(const struct timeval &tv) noexcept {
    return tv.tv_sec >= 0 && tv.tv_usec >= 0;
}

// Longer than every loop can wait (2^31 - 1 ms), a time-out is that
// longest wait rather than a product that overflows.
[[nodiscard]] long long milliseconds_of(const struct timeval &tv) noexcept {
    const struct timeval longest = talmoro::detail::clampTimeout(tv);
    return static_cast<long long>(longest.tv_sec) * 1000 + static_cast<long long>(longest.tv_usec) / 1000;
}

// A push the core context took between the replies: a pub/sub message for
// its subscription, anything else for the push callback; released here
// once delivered.
void push_received(void *priv, void *reply) noexcept {
    auto *b = static_cast<AsyncBlock *>(priv);
    bool fatal = false;
    if (!talmoro::detail::routePubSubReply(b, reply, fatal))
        talmoro::detail::callReply(b, b->on_push, reply, b->push_privdata);
    freeReplyObject(reply);
    if (fatal) fail(b);
}

// A context made, with its non-blocking core context; the connect is the
// caller's to start.
AsyncBlock *new_block() noexcept {
    void *memory = talmoro::detail::allocate(sizeof(AsyncBlock));
    if (memory == nullptr) return nullptr;
    auto *b = new (memory) AsyncBlock;
    b->pub.c = talmoro::detail::tovraContextInit();
    if (b->pub.c == nullptr) {
        b->~AsyncBlock();
        talmoro::detail::release(memory);
        return nullptr;
    }
    b->pub.c->flags &= ~TOVRA_BLOCK;
    tovraSetPushHandler(b->pub.c, push_received, b);
    return b;
}

// A connect made at once is reported as soon as the loop asks, like one
// completed later: the callbacks are not set yet.
void note_started(AsyncBlock *b) noexcept {
    tovraContext *c = b->pub.c;
    if (c->sock > 0 && (c->flags & TOVRA_CONNECTED) != 0) c->flags &= ~TOVRA_CONNECTED;
}

// The connect of options already checked started, their set-up kept; false
// when it can't be kept (the reason recorded, no socket left, so that the
// loop reports it).
bool start_with_options(AsyncBlock *b, const tovraOptions &o) noexcept {
    tovraContext *c = b->pub.c;
    if (o.unix_path != nullptr)
        talmoro::detail::startConnectUnix(c, o.unix_path);
    else
        talmoro::detail::startConnectTcp(c, o.host != nullptr ? o.host : "127.0.0.1", o.port);
    note_started(b);
    if (talmoro::detail::keepSetup(c, o) != TOVRA_OK) {
        if (c->sock > 0) talmoro::winsock::closesocket(c->sock);
        c->sock = 0;
        return false;
    }
    if (o.connect_timeout != nullptr) {
        // The bound of the TLS handshake.
        talmoro::detail::ConnectSettings &settings = talmoro::detail::settings_of(c);
        settings.bounded = true;
        settings.connect_timeout = talmoro::detail::clampTimeout(*o.connect_timeout);
    }
    return true;
}

}  // namespace

namespace talmoro::detail {

AsyncBlock *newAsyncBlock() noexcept { return new_block(); }

void stopWatching(AsyncBlock *b) noexcept { stop_watching(b); }

void startConnectWithOptions(AsyncBlock *b, const tovraOptions &o) noexcept {
    (void)start_with_options(b, o);
}

void callReply(AsyncBlock *b, tovraAsyncCallback *fn, void *reply, void *privdata) noexcept {
    if (fn == nullptr) return;
    const Depth depth{b};
    fn(&b->pub, reply, privdata);
}

void endContext(AsyncBlock *b, int status) noexcept {
    if (b->ended) return;
    b->ended = true;
    const Depth depth{b};
    while (!b->slots.empty()) pop_and_deliver(b, nullptr);
    talmoro::detail::Subscriber subscriber{};
    while (b->subscriptions.take_any(subscriber)) callReply(b, subscriber.fn, nullptr, subscriber.privdata);
    if (!b->free_requested) call_status(b, b->on_disconnect, status);
}

}  // namespace talmoro::detail

TALMORO_API tovraAsyncContext *tovraAsyncConnect(const char *host, int port) noexcept {
    AsyncBlock *b = new_block();
    if (b == nullptr) return nullptr;
    talmoro::detail::startConnectTcp(b->pub.c, host, port);
    note_started(b);
    return &b->pub;
}

TALMORO_API tovraAsyncContext *tovraAsyncConnectUnix(const char *path) noexcept {
    AsyncBlock *b = new_block();
    if (b == nullptr) return nullptr;
    talmoro::detail::startConnectUnix(b->pub.c, path);
    note_started(b);
    return &b->pub;
}

TALMORO_API tovraAsyncContext *tovraAsyncConnectWithOptions(const tovraOptions *o) noexcept {
    AsyncBlock *b = new_block();
    if (b == nullptr) return nullptr;
    tovraContext *c = b->pub.c;
    if (o == nullptr) {
        (void)talmoro::detail::checkOptions(c, o);
        return &b->pub;
    }
    // An asynchronous context never blocks: nonblock says nothing here.
    tovraOptions asynchronous = *o;
    asynchronous.nonblock = 0;
    if (!talmoro::detail::checkOptions(c, &asynchronous)) return &b->pub;
    if (!start_with_options(b, *o)) return &b->pub;
    if (o->connect_timeout != nullptr) (void)tovraAsyncSetConnectTimeout(&b->pub, *o->connect_timeout);
    if (o->command_timeout != nullptr) (void)tovraAsyncSetTimeout(&b->pub, *o->command_timeout);
    return &b->pub;
}

TALMORO_API int tovraAsyncHello(tovraAsyncContext *ac, tovraAsyncCallback *fn, void *privdata, int protover,
                                const char *user, const char *password, const char *clientname) noexcept {
    talmoro::detail::HelloArguments hello;
    talmoro::detail::makeHelloArguments(hello, protover, user, password, clientname);
    return tovraAsyncCommandArgv(ac, fn, privdata, hello.argc, hello.argv, nullptr);
}

TALMORO_API void tovraAsyncSetPushHandler(tovraAsyncContext *ac, tovraAsyncCallback *fn,
                                          void *privdata) noexcept {
    AsyncBlock *b = block_of(ac);
    b->on_push = fn;
    b->push_privdata = privdata;
}

TALMORO_API int tovraAsyncSetConnectCallback(tovraAsyncContext *ac, tovraAsyncStatusCallback *fn) noexcept {
    AsyncBlock *b = block_of(ac);
    if (!connecting(b) || b->ended) return TOVRA_ERR;
    b->on_connect = fn;
    return TOVRA_OK;
}

TALMORO_API int tovraAsyncSetDisconnectCallback(tovraAsyncContext *ac,
                                                tovraAsyncStatusCallback *fn) noexcept {
    block_of(ac)->on_disconnect = fn;
    return TOVRA_OK;
}

TALMORO_API int tovraAsyncSetConnectTimeout(tovraAsyncContext *ac, struct timeval tv) noexcept {
    AsyncBlock *b = block_of(ac);
    if (!valid_timeout(tv) || b->connected || b->ended) return TOVRA_ERR;
    b->connect_deadline = nowMilliseconds() + milliseconds_of(tv);
    update_interest(b);
    return TOVRA_OK;
}

TALMORO_API int tovraAsyncSetTimeout(tovraAsyncContext *ac, struct timeval tv) noexcept {
    AsyncBlock *b = block_of(ac);
    if (!valid_timeout(tv)) return TOVRA_ERR;
    b->reply_timeout = milliseconds_of(tv);
    b->last_progress = nowMilliseconds();
    update_interest(b);
    return TOVRA_OK;
}

TALMORO_API void tovraAsyncDisconnect(tovraAsyncContext *ac) noexcept {
    AsyncBlock *b = block_of(ac);
    if (b->closing()) return;
    b->disconnecting = true;
    {
        const Depth depth{b};
        end_if_done(b);
    }
    settle(b);
}

TALMORO_API void tovraAsyncFree(tovraAsyncContext *ac) noexcept {
    if (ac == nullptr) return;
    AsyncBlock *b = block_of(ac);
    b->free_requested = true;
    settle(b);
}

TALMORO_API int tovravAsyncCommand(tovraAsyncContext *ac, tovraAsyncCallback *fn, void *privdata,
                                   const char *format, va_list ap) noexcept {
    return queue_format(ac, record_callback(fn), privdata, format, ap);
}

TALMORO_API int tovraAsyncCommand(tovraAsyncContext *ac, tovraAsyncCallback *fn, void *privdata,
                                  const char *format, ...) noexcept {
    va_list ap;
    va_start(ap, format);
    const int result = tovravAsyncCommand(ac, fn, privdata, format, ap);
    va_end(ap);
    return result;
}

TALMORO_API int tovraAsyncCommandArgv(tovraAsyncContext *ac, tovraAsyncCallback *fn, void *privdata, int argc,
                                      const char **argv, const size_t *argvlen) noexcept {
    return queue_argv(ac, record_callback(fn), privdata, argc, argv, argvlen);
}

TALMORO_API int tovraAsyncFormattedCommand(tovraAsyncContext *ac, tovraAsyncCallback *fn, void *privdata,
                                           const char *cmd, size_t len) noexcept {
    return queue_request(ac, record_callback(fn), privdata, cmd, len);
}

TALMORO_API int tovravAsyncCommandView(tovraAsyncContext *ac, tovraAsyncViewCallback *fn, void *privdata,
                                       const char *format, va_list ap) noexcept {
    return queue_format(ac, view_callback(fn), privdata, format, ap);
}

TALMORO_API int tovraAsyncCommandView(tovraAsyncContext *ac, tovraAsyncViewCallback *fn, void *privdata,
                                      const char *format, ...) noexcept {
    va_list ap;
    va_start(ap, format);
    const int result = tovravAsyncCommandView(ac, fn, privdata, format, ap);
    va_end(ap);
    return result;
}

TALMORO_API int tovraAsyncCommandArgvView(tovraAsyncContext *ac, tovraAsyncViewCallback *fn, void *privdata,
                                          int argc, const char **argv, const size_t *argvlen) noexcept {
    return queue_argv(ac, view_callback(fn), privdata, argc, argv, argvlen);
}

TALMORO_API int tovraAsyncFormattedCommandView(tovraAsyncContext *ac, tovraAsyncViewCallback *fn,
                                               void *privdata, const char *cmd, size_t len) noexcept {
    return queue_request(ac, view_callback(fn), privdata, cmd, len);
}

TALMORO_API void tovraAsyncSetWatchCallback(tovraAsyncContext *ac, tovraAsyncWatchCallback *fn,
                                            void *data) noexcept {
    AsyncBlock *b = block_of(ac);
    b->hooks.watch = fn;
    b->hooks.watch_data = data;
    b->hooks.watched = 0;
    update_interest(b);
}

TALMORO_API void tovraAsyncSetTimerCallback(tovraAsyncContext *ac, tovraAsyncTimerCallback *fn,
                                            void *data) noexcept {
    AsyncBlock *b = block_of(ac);
    b->hooks.timer = fn;
    b->hooks.timer_data = data;
    b->hooks.reported_deadline = no_deadline;
    update_interest(b);
}

TALMORO_API void tovraAsyncSetCleanupCallback(tovraAsyncContext *ac, tovraAsyncCleanupCallback *fn,
                                              void *data) noexcept {
    AsyncBlock *b = block_of(ac);
    b->hooks.cleanup = fn;
    b->hooks.cleanup_data = data;
}

TALMORO_API void tovraAsyncHandleRead(tovraAsyncContext *ac) noexcept {
    AsyncBlock *b = block_of(ac);
    if (!live(b)) return;
    if (has_prelude(b)) {
        {
            const Depth depth{b};
            run_prelude(b, TOVRA_WATCH_READ);
        }
        settle(b);
        return;
    }
    if (!b->connected) return tovraAsyncHandleWrite(ac);
    {
        const Depth depth{b};
        // A receive that waits for writability is retried by the write side;
        // a send that waited for readability goes on here.
        if (b->read_waits_for != TOVRA_WAIT_WRITE) read_and_deliver(b);
        send_and_end_if_done(b);
    }
    settle(b);
}

TALMORO_API void tovraAsyncHandleWrite(tovraAsyncContext *ac) noexcept {
    AsyncBlock *b = block_of(ac);
    if (!live(b)) return;
    {
        const Depth depth{b};
        if (has_prelude(b)) {
            run_prelude(b, TOVRA_WATCH_WRITE);
        } else if (!b->connected) {
            complete_connect(b);
        }
        if (b->connected) {
            if (live(b) && b->read_waits_for == TOVRA_WAIT_WRITE && awaits_input(b)) read_and_deliver(b);
            send_and_end_if_done(b);
        }
    }
    settle(b);
}

TALMORO_API void tovraAsyncHandleTimeout(tovraAsyncContext *ac) noexcept {
    AsyncBlock *b = block_of(ac);
    if (!live(b)) return;
    {
        const Depth depth{b};
        const long long deadline = wanted_deadline(b);
        if (deadline != no_deadline && nowMilliseconds() >= deadline) {
            if (has_prelude(b)) {
                run_prelude(b, 0);
            } else if (connecting(b)) {
                if (!failed_at_once(b)) talmoro::detail::recordTimedOut(b->pub.c);
                b->setup_pending = 0;
                fail_connect(b);
            } else {
                talmoro::detail::recordTimedOut(b->pub.c);
                fail(b);
            }
        } else {
            // Early: ask again for what is left.
            b->hooks.reported_deadline = no_deadline;
        }
    }
    settle(b);
}
