// ThreadSlot on POSIX keys; Mutex and Condition on pthreads, the
// condition's waits timed on CLOCK_MONOTONIC.
#include "platform/threads.h"

#include <pthread.h>
#include <sched.h>

#include <cerrno>
#include <ctime>
#include <new>

namespace talmoro::platform {

namespace {

static_assert(sizeof(pthread_mutex_t) <= sizeof(Mutex));
static_assert(alignof(pthread_mutex_t) <= alignof(Mutex));
static_assert(sizeof(pthread_cond_t) <= sizeof(Condition));
static_assert(alignof(pthread_cond_t) <= alignof(Condition));

[[nodiscard]] pthread_mutex_t *native(unsigned char *storage) noexcept {
    return std::launder(reinterpret_cast<pthread_mutex_t *>(storage));
}

[[nodiscard]] pthread_cond_t *native_condition(unsigned char *storage) noexcept {
    return std::launder(reinterpret_cast<pthread_cond_t *>(storage));
}

constexpr long nanoseconds_per_second = 1'000'000'000;

}  // namespace

bool Mutex::make() noexcept { return pthread_mutex_init(new (storage_) pthread_mutex_t, nullptr) == 0; }

void Mutex::release() noexcept { (void)pthread_mutex_destroy(native(storage_)); }

void Mutex::lock() noexcept { (void)pthread_mutex_lock(native(storage_)); }

void Mutex::unlock() noexcept { (void)pthread_mutex_unlock(native(storage_)); }

bool Condition::make() noexcept {
    pthread_condattr_t attributes;
    if (pthread_condattr_init(&attributes) != 0) return false;
    const bool made = pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC) == 0 &&
                      pthread_cond_init(new (storage_) pthread_cond_t, &attributes) == 0;
    (void)pthread_condattr_destroy(&attributes);
    return made;
}

void Condition::release() noexcept { (void)pthread_cond_destroy(native_condition(storage_)); }

bool Condition::wait_for(Mutex &held, std::int64_t milliseconds) noexcept {
    timespec until{};
    (void)clock_gettime(CLOCK_MONOTONIC, &until);
    // About 24 days: a 32-bit time_t still holds the deadline.
    constexpr std::int64_t longest = std::int64_t{1} << 31;
    if (milliseconds < 0) milliseconds = 0;
    if (milliseconds > longest) milliseconds = longest;
    until.tv_sec += static_cast<time_t>(milliseconds / 1000);
    until.tv_nsec += static_cast<long>(milliseconds % 1000) * 1'000'000;
    if (until.tv_nsec >= nanoseconds_per_second) {
        until.tv_nsec -= nanoseconds_per_second;
        ++until.tv_sec;
    }
    return pthread_cond_timedwait(native_condition(storage_), native(held.storage_), &until) != ETIMEDOUT;
}

void Condition::signal() noexcept { (void)pthread_cond_signal(native_condition(storage_)); }

void Condition::broadcast() noexcept { (void)pthread_cond_broadcast(native_condition(storage_)); }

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
