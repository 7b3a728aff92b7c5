// ThreadSlot on fiber-local storage: its callback runs when a thread ends
// (and when the slot is given back), with no threads library and no
// DllMain, so the static library and the DLL alike give their pools back.
// Built for Windows only; elsewhere (an analyser reading every source)
// the file is empty.
#if defined(_WIN32)

#  include "platform/threads.h"

#  include <windows.h>

namespace talmoro::platform {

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
