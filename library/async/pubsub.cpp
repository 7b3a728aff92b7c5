// Publish/subscribe frames: subscription confirmations go to the callback
// given with the subscribe, messages to their channel's or pattern's
// callback, unsubscribe confirmations end a subscription and complete the
// unsubscribe that asked for them.
#include <string_view>

#include "async_context.h"

namespace {

using talmoro::detail::AsyncBlock;
using talmoro::detail::CommandKind;
using talmoro::detail::Slot;
using talmoro::detail::Subscriber;

enum class Frame { none, message, pmessage, subscribe, psubscribe, unsubscribe, punsubscribe };

[[nodiscard]] std::string_view text_of(const tovraReply *r) noexcept {
    if (r->type != TOVRA_REPLY_STRING && r->type != TOVRA_REPLY_STATUS) return {};
    return {r->str, static_cast<std::size_t>(r->len)};
}

// The kind of a frame by its first element and its size.
[[nodiscard]] Frame frame_of(const tovraReply *r) noexcept {
    if (r->type != TOVRA_REPLY_ARRAY || r->elements < 3) return Frame::none;
    const std::string_view kind = text_of(r->element[0]);
    if (r->elements == 4) return kind == "pmessage" ? Frame::pmessage : Frame::none;
    if (r->elements != 3) return Frame::none;
    if (kind == "message") return Frame::message;
    if (kind == "subscribe") return Frame::subscribe;
    if (kind == "psubscribe") return Frame::psubscribe;
    if (kind == "unsubscribe") return Frame::unsubscribe;
    if (kind == "punsubscribe") return Frame::punsubscribe;
    return Frame::none;
}

void deliver_message(AsyncBlock *b, tovraReply *r, bool pattern) noexcept {
    const Subscriber *subscriber = b->subscriptions.find(text_of(r->element[1]), pattern);
    // A message for a name no longer subscribed is dropped.
    if (subscriber != nullptr) talmoro::detail::callReply(b, subscriber->fn, r, subscriber->privdata);
}

[[nodiscard]] bool front_is(AsyncBlock *b, CommandKind kind) noexcept {
    return !b->slots.empty() && b->slots.front().kind == kind;
}

// False when the confirmation belongs to no subscribe in flight.
bool confirm_subscribe(AsyncBlock *b, tovraReply *r, bool pattern, bool &fatal) noexcept {
    if (!front_is(b, pattern ? CommandKind::psubscribe : CommandKind::subscribe)) return false;
    Slot &front = b->slots.front();
    const Subscriber subscriber{front.fn, front.privdata};
    if (!b->subscriptions.set(text_of(r->element[1]), pattern, subscriber)) {
        __tovraSetError(b->pub.c, TOVRA_ERR_OOM, "Out of memory");
        fatal = true;
        return true;
    }
    if (--front.confirmations <= 0) {
        b->slots.pop();
        --b->subscribes_in_flight;
    }
    talmoro::detail::callReply(b, subscriber.fn, r, subscriber.privdata);
    return true;
}

// The subscription's callback gets its last call, then the unsubscribe
// that caused it completes once its last confirmation is in: all names
// it named, or (named none) every subscription of its kind.
bool confirm_unsubscribe(AsyncBlock *b, tovraReply *r, bool pattern) noexcept {
    if (!front_is(b, pattern ? CommandKind::punsubscribe : CommandKind::unsubscribe)) return false;
    Subscriber ended{};
    const bool had = b->subscriptions.remove(text_of(r->element[1]), pattern, ended);
    Slot &front = b->slots.front();
    const bool complete =
        front.confirmations < 0 ? !b->subscriptions.any(pattern) : --front.confirmations <= 0;
    Slot finished{};
    if (complete) finished = b->slots.pop();
    if (had) talmoro::detail::callReply(b, ended.fn, r, ended.privdata);
    if (complete) talmoro::detail::callReply(b, finished.fn, r, finished.privdata);
    return true;
}

}  // namespace

namespace talmoro::detail {

bool routePubSubReply(AsyncBlock *b, void *reply, bool &fatal) noexcept {
    auto *r = static_cast<tovraReply *>(reply);
    switch (frame_of(r)) {
        case Frame::message: deliver_message(b, r, false); return true;
        case Frame::pmessage: deliver_message(b, r, true); return true;
        case Frame::subscribe: return confirm_subscribe(b, r, false, fatal);
        case Frame::psubscribe: return confirm_subscribe(b, r, true, fatal);
        case Frame::unsubscribe: return confirm_unsubscribe(b, r, false);
        case Frame::punsubscribe: return confirm_unsubscribe(b, r, true);
        case Frame::none: break;
    }
    return false;
}

}  // namespace talmoro::detail
