// ThreadSlot on fiber-local storage: its callback runs when a thread ends
// (and when the slot is given back), with no threads library and no
// DllMain, so the static library and the DLL alike give their pools back.
// Mutex and Condition on SRW locks and condition variables, which need no
// releasing and whose waits are timed on the system's tick count.
// Built for Windows only; elsewhere (an analyser reading every source)
// the file is empty.
#if defined(_WIN32)

#  include "platform/threads.h"

#  include <windows.h>

#  include <new>

namespace talmoro::platform {

namespace {

static_assert(sizeof(SRWLOCK) <= sizeof(Mutex));
static_assert(alignof(SRWLOCK) <= alignof(Mutex));
static_assert(sizeof(CONDITION_VARIABLE) <= sizeof(Condition));
static_assert(alignof(CONDITION_VARIABLE) <= alignof(Condition));

[[nodiscard]] SRWLOCK *native(unsigned char *storage) noexcept {
    return std::launder(reinterpret_cast<SRWLOCK *>(storage));
}

[[nodiscard]] CONDITION_VARIABLE *native_condition(unsigned char *storage) noexcept {
    return std::launder(reinterpret_cast<CONDITION_VARIABLE *>(storage));
}

}  // namespace

bool Mutex::make() noexcept {
    InitializeSRWLock(new (storage_) SRWLOCK);
    return true;
}

void Mutex::release() noexcept {}

void Mutex::lock() noexcept { AcquireSRWLockExclusive(native(storage_)); }

void Mutex::unlock() noexcept { ReleaseSRWLockExclusive(native(storage_)); }

bool Condition::make() noexcept {
    InitializeConditionVariable(new (storage_) CONDITION_VARIABLE);
    return true;
}

void Condition::release() noexcept {}

bool Condition::wait_for(Mutex &held, std::int64_t milliseconds) noexcept {
    // INFINITE is 0xFFFFFFFF: every bound stays below it.
    constexpr std::int64_t longest = 0x7fffffff;
    if (milliseconds < 0) milliseconds = 0;
    if (milliseconds > longest) milliseconds = longest;
    if (SleepConditionVariableSRW(native_condition(storage_), native(held.storage_),
                                  static_cast<DWORD>(milliseconds), 0) != FALSE)
        return true;
    return GetLastError() != ERROR_TIMEOUT;
}

void Condition::signal() noexcept { WakeConditionVariable(native_condition(storage_)); }

void Condition::broadcast() noexcept { WakeAllConditionVariable(native_condition(storage_)); }

bool ThreadSlot::create(ThreadEndCallback at_end) noexcept {
    const DWORD index = FlsAlloc(at_end);
    if (index == FLS_OUT_OF_INDEXES) return false;
    index_ = index;
    return true;
}

void ThreadSlot::destroy() noexcept { (void)FlsFree(static_cast<DWORD>(index_)); }

void ThreadSlot::yield() noexcept { (void)SwitchToThread(); }

void *ThreadSlot::get() const noexcept {
    if (state_.load(std::memory_order_acquire) != made) return nullptr;
    return FlsGetValue(static_cast<DWORD>(index_));
}

bool ThreadSlot::set(void *value) noexcept {
    if (state_.load(std::memory_order_acquire) != made) return false;
    return FlsSetValue(static_cast<DWORD>(index_), value) != FALSE;
}

}  // namespace talmoro::platform

#endif  // _WIN32
