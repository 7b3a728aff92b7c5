// Publish/subscribe frames: subscription confirmations go to the callback
// given with the subscribe, messages to their channel's, pattern's or
// shard channel's callback, unsubscribe confirmations end a subscription
// and complete the unsubscribe that asked for them.
#include <string_view>

#include "async_context.h"

namespace {

using talmoro::detail::AsyncBlock;
using talmoro::detail::CommandKind;
using talmoro::detail::Slot;
using talmoro::detail::Subscriber;
using talmoro::detail::SubscriptionKind;
using talmoro::detail::Subscriptions;

enum class Frame { none, message, subscribe, unsubscribe };

// A frame's role and the kind of subscription it concerns.
struct FrameKind {
    Frame frame;
    SubscriptionKind kind;
};

[[nodiscard]] std::string_view text_of(const tovraReply *r) noexcept {
    if (r->type != TOVRA_REPLY_STRING && r->type != TOVRA_REPLY_STATUS) return {};
    return {r->str, static_cast<std::size_t>(r->len)};
}

// The kind of a frame by its first element and its size.
[[nodiscard]] FrameKind frame_of(const tovraReply *r) noexcept {
    constexpr FrameKind none{Frame::none, SubscriptionKind::channel};
    if ((r->type != TOVRA_REPLY_ARRAY && r->type != TOVRA_REPLY_PUSH) || r->elements < 3) return none;
    const std::string_view kind = text_of(r->element[0]);
    if (r->elements == 4)
        return kind == "pmessage" ? FrameKind{Frame::message, SubscriptionKind::pattern} : none;
    if (r->elements != 3) return none;
    struct Known {
        std::string_view name;
        FrameKind frame;
    };
    static constexpr Known known[] = {
        {"message", {Frame::message, SubscriptionKind::channel}},
        {"smessage", {Frame::message, SubscriptionKind::shard}},
        {"subscribe", {Frame::subscribe, SubscriptionKind::channel}},
        {"psubscribe", {Frame::subscribe, SubscriptionKind::pattern}},
        {"ssubscribe", {Frame::subscribe, SubscriptionKind::shard}},
        {"unsubscribe", {Frame::unsubscribe, SubscriptionKind::channel}},
        {"punsubscribe", {Frame::unsubscribe, SubscriptionKind::pattern}},
        {"sunsubscribe", {Frame::unsubscribe, SubscriptionKind::shard}},
    };
    for (const Known &each : known)
        if (kind == each.name) return each.frame;
    return none;
}

[[nodiscard]] CommandKind subscribe_command(SubscriptionKind kind) noexcept {
    switch (kind) {
        case SubscriptionKind::pattern: return CommandKind::psubscribe;
        case SubscriptionKind::shard: return CommandKind::ssubscribe;
        case SubscriptionKind::channel: break;
    }
    return CommandKind::subscribe;
}

[[nodiscard]] CommandKind unsubscribe_command(SubscriptionKind kind) noexcept {
    switch (kind) {
        case SubscriptionKind::pattern: return CommandKind::punsubscribe;
        case SubscriptionKind::shard: return CommandKind::sunsubscribe;
        case SubscriptionKind::channel: break;
    }
    return CommandKind::unsubscribe;
}

void deliver_message(AsyncBlock *b, tovraReply *r, SubscriptionKind kind) noexcept {
    const Subscriber *subscriber = b->subscriptions.find(text_of(r->element[1]), kind);
    // A message for a name no longer subscribed is dropped.
    if (subscriber != nullptr) talmoro::detail::callReply(b, subscriber->fn, r, subscriber->privdata);
}

[[nodiscard]] bool front_is(AsyncBlock *b, CommandKind kind) noexcept {
    return !b->slots.empty() && b->slots.front().kind == kind;
}

// False when the confirmation belongs to no subscribe in flight. A
// callback that another replaces for the name gets its last call, null,
// before the new one gets the confirmation.
bool confirm_subscribe(AsyncBlock *b, tovraReply *r, SubscriptionKind kind, bool &fatal) noexcept {
    if (!front_is(b, subscribe_command(kind))) return false;
    Slot &front = b->slots.front();
    const Subscriber subscriber{front.fn.record, front.privdata};
    Subscriber replaced{};
    const Subscriptions::Set outcome =
        b->subscriptions.set(text_of(r->element[1]), kind, subscriber, replaced);
    if (outcome == Subscriptions::Set::out_of_memory) {
        __tovraSetError(b->pub.c, TOVRA_ERR_OOM, "Out of memory");
        fatal = true;
        return true;
    }
    if (--front.confirmations <= 0) {
        b->slots.pop();
        --b->subscribes_in_flight;
    }
    if (outcome == Subscriptions::Set::replaced)
        talmoro::detail::callReply(b, replaced.fn, nullptr, replaced.privdata);
    talmoro::detail::callReply(b, subscriber.fn, r, subscriber.privdata);
    return true;
}

// The subscription's callback gets its last call, then the unsubscribe
// that caused it completes once its last confirmation is in: all names
// it named, or (named none) every subscription of its kind.
bool confirm_unsubscribe(AsyncBlock *b, tovraReply *r, SubscriptionKind kind) noexcept {
    if (!front_is(b, unsubscribe_command(kind))) return false;
    Subscriber ended{};
    const bool had = b->subscriptions.remove(text_of(r->element[1]), kind, ended);
    Slot &front = b->slots.front();
    const bool complete = front.confirmations < 0 ? !b->subscriptions.any(kind) : --front.confirmations <= 0;
    Slot finished{};
    if (complete) finished = b->slots.pop();
    if (had) talmoro::detail::callReply(b, ended.fn, r, ended.privdata);
    if (complete) talmoro::detail::callReply(b, finished.fn.record, r, finished.privdata);
    return true;
}

}  // namespace

namespace talmoro::detail {

bool routePubSubReply(AsyncBlock *b, void *reply, bool &fatal) noexcept {
    auto *r = static_cast<tovraReply *>(reply);
    const FrameKind frame = frame_of(r);
    switch (frame.frame) {
        case Frame::message: deliver_message(b, r, frame.kind); return true;
        case Frame::subscribe: return confirm_subscribe(b, r, frame.kind, fatal);
        case Frame::unsubscribe: return confirm_unsubscribe(b, r, frame.kind);
        case Frame::none: break;
    }
    return false;
}

}  // namespace talmoro::detail
