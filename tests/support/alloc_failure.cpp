#include "alloc_failure.h"

namespace talmoro::testing {

AllocationTracker::AllocationTracker()
    : hooks_{&AllocationTracker::should_fail, &AllocationTracker::allocated, &AllocationTracker::released,
             this} {
    detail::allocation_hooks = &hooks_;
}

AllocationTracker::~AllocationTracker() { detail::allocation_hooks = nullptr; }

void AllocationTracker::fail_at(long n) {
    std::lock_guard lock(mutex_);
    fail_at_ = n;
    attempts_ = 0;
    injected_ = false;
}

bool AllocationTracker::failure_injected() const {
    std::lock_guard lock(mutex_);
    return injected_;
}

long AllocationTracker::attempts() const {
    std::lock_guard lock(mutex_);
    return attempts_;
}

std::size_t AllocationTracker::live() const {
    std::lock_guard lock(mutex_);
    return live_.size();
}

bool AllocationTracker::should_fail(void *state) {
    auto *self = static_cast<AllocationTracker *>(state);
    std::lock_guard lock(self->mutex_);
    ++self->attempts_;
    if (self->fail_at_ != 0 && self->attempts_ == self->fail_at_) {
        self->injected_ = true;
        return true;
    }
    return false;
}

void AllocationTracker::allocated(void *state, void *block) {
    auto *self = static_cast<AllocationTracker *>(state);
    std::lock_guard lock(self->mutex_);
    self->live_.insert(block);
}

void AllocationTracker::released(void *state, void *block) {
    auto *self = static_cast<AllocationTracker *>(state);
    std::lock_guard lock(self->mutex_);
    self->live_.erase(block);
}

}  // namespace talmoro::testing
