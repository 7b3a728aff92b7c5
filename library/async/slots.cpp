#include "slots.h"

#include "alloc.h"

namespace talmoro::detail {

namespace {
constexpr std::uint32_t first_capacity = 4;
}

SlotQueue::~SlotQueue() { release(slots_); }

bool SlotQueue::grow() noexcept {
    const std::uint32_t capacity = capacity_ == 0 ? first_capacity : capacity_ * 2;
    // Doubling 2^31 wraps to 0, which is refused here.
    if (capacity < capacity_) return false;
    auto *grown = static_cast<Slot *>(allocate(sizeof(Slot) * capacity));
    if (grown == nullptr) return false;
    // Unrolled from the head, so that the new ring starts at 0.
    for (std::uint32_t i = 0; i < count_; ++i) grown[i] = slots_[(head_ + i) & (capacity_ - 1)];
    release(slots_);
    slots_ = grown;
    capacity_ = capacity;
    head_ = 0;
    return true;
}

bool SlotQueue::push_front(const Slot &slot) noexcept {
    if (count_ == capacity_ && !grow()) return false;
    head_ = (head_ + capacity_ - 1) & (capacity_ - 1);
    slots_[head_] = slot;
    ++count_;
    return true;
}

void SlotQueue::release_storage() noexcept {
    release(slots_);
    slots_ = nullptr;
    capacity_ = 0;
    head_ = 0;
}

}  // namespace talmoro::detail
