// The state behind the test-only fault hook (faults.h), shared by the
// platform implementations. Only `armed` is read on the normal path; the
// planned failure is one word (operation + 1, skips, code), so a plan is
// taken whole even when several threads reach the operation at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/faults.h"

namespace talmoro::winsock::fault_hook {

extern std::atomic<bool> armed;
extern std::atomic<std::uint64_t> planned;
extern std::atomic<int> send_limit;

// The lookup hook's stand-in names, read only when the hook is armed.
inline constexpr std::size_t max_stand_ins = 8;
extern std::atomic<const char *const *> stand_in_hosts;
extern std::atomic<int> stand_in_count;

// The failure planned for this call of `op`, if any; counts down skips.
[[nodiscard]] std::optional<int> take_planned_failure(faults::Operation op) noexcept;

[[nodiscard]] inline std::optional<int> injected_failure(faults::Operation op) noexcept {
    if (!armed.load(std::memory_order_relaxed)) [[likely]]
        return std::nullopt;
    return take_planned_failure(op);
}

// The most bytes one send may take (0: no limit); read only when armed.
[[nodiscard]] inline int send_limit_now() noexcept {
    if (!armed.load(std::memory_order_relaxed)) [[likely]]
        return 0;
    return send_limit.load(std::memory_order_relaxed);
}

// The stand-in names of resolve_as and their number (0: the real lookup).
[[nodiscard]] inline int stand_ins(const char *const **hosts) noexcept {
    if (!armed.load(std::memory_order_relaxed)) [[likely]]
        return 0;
    *hosts = stand_in_hosts.load(std::memory_order_acquire);
    return *hosts != nullptr ? stand_in_count.load(std::memory_order_acquire) : 0;
}

}  // namespace talmoro::winsock::fault_hook
