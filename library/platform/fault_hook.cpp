// The test-only fault hook of the platform layer, the same on every
// platform: only how each operation consults it differs.
#include "platform/fault_hook.h"

#include <algorithm>

namespace talmoro::winsock::fault_hook {

std::atomic<bool> armed{false};
std::atomic<std::uint64_t> planned{0};
std::atomic<int> send_limit{0};
std::atomic<const char *const *> stand_in_hosts{nullptr};
std::atomic<int> stand_in_count{0};

constexpr std::uint64_t skip_unit = 1ULL << 8;
constexpr std::uint64_t max_skips = (1ULL << 24) - 1;

constexpr std::uint64_t plan(faults::Operation op, int code, std::uint64_t skips) noexcept {
    return (static_cast<std::uint64_t>(op) + 1) | (skips * skip_unit) |
           (static_cast<std::uint64_t>(static_cast<std::uint32_t>(code)) << 32);
}

std::optional<int> take_planned_failure(faults::Operation op) noexcept {
    std::uint64_t current = planned.load(std::memory_order_acquire);
    for (;;) {
        if ((current & 0xff) != static_cast<std::uint64_t>(op) + 1) return std::nullopt;
        const std::uint64_t skips = (current >> 8) & max_skips;
        const std::uint64_t next = skips > 0 ? current - skip_unit : 0;
        if (planned.compare_exchange_weak(current, next, std::memory_order_acq_rel)) {
            if (skips > 0) return std::nullopt;
            return static_cast<std::int32_t>(static_cast<std::uint32_t>(current >> 32));
        }
    }
}

}  // namespace talmoro::winsock::fault_hook

namespace talmoro::winsock::faults {

namespace hook = talmoro::winsock::fault_hook;

void fail(Operation op, int code, int skip) noexcept {
    const std::uint64_t skips = skip <= 0 ? 0 : std::min(static_cast<std::uint64_t>(skip), hook::max_skips);
    hook::planned.store(hook::plan(op, code, skips), std::memory_order_release);
    hook::armed.store(true, std::memory_order_release);
}

void limit_send(int max_bytes) noexcept {
    hook::send_limit.store(max_bytes, std::memory_order_release);
    hook::armed.store(true, std::memory_order_release);
}

void resolve_as(const char *const *hosts, int count) noexcept {
    hook::stand_in_hosts.store(hosts, std::memory_order_release);
    hook::stand_in_count.store(std::clamp(count, 0, static_cast<int>(hook::max_stand_ins)),
                               std::memory_order_release);
    hook::armed.store(true, std::memory_order_release);
}

void clear() noexcept {
    hook::stand_in_count.store(0, std::memory_order_release);
    hook::stand_in_hosts.store(nullptr, std::memory_order_release);
    hook::planned.store(0, std::memory_order_release);
    hook::send_limit.store(0, std::memory_order_release);
    hook::armed.store(false, std::memory_order_release);
}

}  // namespace talmoro::winsock::faults
