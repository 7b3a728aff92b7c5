// The callbacks of the requests sent and not yet answered, in request
// order: a ring that grows by doubling, so that a command costs no
// allocation of its own once the ring has grown to the number in flight.
#pragma once

#include <cstdint>

#include <talmoro/async.h>

#include "request.h"

namespace talmoro::detail {

// A record's callback, or a view's when the slot's `view` is set.
union SlotCallback {
    tovraAsyncCallback *record;
    tovraAsyncViewCallback *view;
};

struct Slot {
    SlotCallback fn;
    void *privdata;
    // Subscribe and named unsubscribe: confirmations still to come; -1 for
    // an unsubscribe of everything.
    std::int32_t confirmations;
    CommandKind kind;
    // Sent while subscribed: its reply may come between the messages.
    bool amid_messages;
    // Its reply is taken as a view (never a subscription's slot).
    bool view;
};

class SlotQueue {
public:
    SlotQueue() noexcept = default;
    ~SlotQueue();
    SlotQueue(const SlotQueue &) = delete;
    SlotQueue &operator=(const SlotQueue &) = delete;

    [[nodiscard]] bool empty() const noexcept { return count_ == 0; }
    [[nodiscard]] std::uint32_t size() const noexcept { return count_; }
    // False when out of memory; the queue is then unchanged. Inline, as
    // pop: every command passes here.
    [[nodiscard]] bool push(const Slot &slot) noexcept {
        if (count_ == capacity_ && !grow()) return false;
        slots_[(head_ + count_) & (capacity_ - 1)] = slot;
        ++count_;
        return true;
    }
    // Ahead of every slot queued: for what must be answered first.
    [[nodiscard]] bool push_front(const Slot &slot) noexcept;
    [[nodiscard]] Slot &front() noexcept { return slots_[head_]; }
    Slot pop() noexcept {
        const Slot slot = slots_[head_];
        head_ = (head_ + 1) & (capacity_ - 1);
        --count_;
        return slot;
    }
    // Gives the ring's memory back; only when empty.
    void release_storage() noexcept;

private:
    [[nodiscard]] bool grow() noexcept;

    Slot *slots_ = nullptr;
    std::uint32_t capacity_ = 0;  // a power of two, or 0
    std::uint32_t head_ = 0;
    std::uint32_t count_ = 0;
};

}  // namespace talmoro::detail
