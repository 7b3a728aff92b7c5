// ThreadSlot on POSIX keys.
#include "platform/threads.h"

#include <pthread.h>
#include <sched.h>

namespace talmoro::platform {

bool ThreadSlot::create(ThreadEndCallback at_end) noexcept {
    pthread_key_t key;
    if (pthread_key_create(&key, at_end) != 0) return false;
    index_ = static_cast<std::uintptr_t>(key);
    return true;
}

void ThreadSlot::destroy() noexcept { (void)pthread_key_delete(static_cast<pthread_key_t>(index_)); }

void ThreadSlot::yield() noexcept { (void)sched_yield(); }

void *ThreadSlot::get() const noexcept {
    if (state_.load(std::memory_order_acquire) != made) return nullptr;
    return pthread_getspecific(static_cast<pthread_key_t>(index_));
}

bool ThreadSlot::set(void *value) noexcept {
    if (state_.load(std::memory_order_acquire) != made) return false;
    return pthread_setspecific(static_cast<pthread_key_t>(index_), value) == 0;
}

}  // namespace talmoro::platform
