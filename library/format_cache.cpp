// Per-thread caches of parsed formats, given back to the heap when their
// thread ends, and for the thread that ends the process, when the process
// exits or the library is unloaded.
#include "format_cache.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace talmoro::detail {

#if TALMORO_NATIVE_THREAD_LOCAL
constinit thread_local FormatCache *thread_format_cache = nullptr;
#endif

namespace {

// Gives a cache back at its thread's end.
constinit platform::ThreadSlot exit_slot;
// Set when the process ends or the library is unloaded: no cache is made after.
std::atomic<bool> caches_closed{false};

#if TALMORO_NATIVE_THREAD_LOCAL
// The slot holds the address of the thread's pointer, which is cleared:
// a format made later in the thread's end (another slot's callback) makes
// a new cache, which the system's next round of callbacks gives back.
void TALMORO_THREAD_END_CALL give_back_at_thread_end(void *pointer) noexcept {
    auto *&cache = *static_cast<FormatCache **>(pointer);
    std::free(cache);
    cache = nullptr;
}
#else
void TALMORO_THREAD_END_CALL give_back_at_thread_end(void *cache) noexcept { std::free(cache); }

FormatCache *slot_cache() noexcept { return static_cast<FormatCache *>(exit_slot.get()); }
#endif

// The calling thread's cache, made on its first use; null when it can't
// be. It comes from the heap directly: a test counting the library's
// allocations counts those of its operations, not of a thread's first
// format.
FormatCache *make_format_cache() noexcept {
    if (caches_closed.load(std::memory_order_relaxed) || !exit_slot.make(give_back_at_thread_end))
        return nullptr;
    auto *cache = static_cast<FormatCache *>(std::calloc(1, sizeof(FormatCache)));
    if (cache == nullptr) return nullptr;
#if TALMORO_NATIVE_THREAD_LOCAL
    if (!exit_slot.set(&thread_format_cache)) {
        std::free(cache);
        return nullptr;
    }
    thread_format_cache = cache;
#else
    if (!exit_slot.set(cache)) {
        std::free(cache);
        return nullptr;
    }
#endif
    return cache;
}

void forget_thread_cache() noexcept {
#if TALMORO_NATIVE_THREAD_LOCAL
    std::free(thread_format_cache);
    thread_format_cache = nullptr;
#else
    if (FormatCache *cache = slot_cache(); cache != nullptr && exit_slot.set(nullptr)) std::free(cache);
#endif
}

// Runs at exit, after the program's own destructors, and when the library
// is unloaded: no thread's end may call into it any more.
[[gnu::destructor]] void close_format_caches() noexcept {
    caches_closed.store(true, std::memory_order_relaxed);
    forget_thread_cache();
    exit_slot.release();
}

}  // namespace

#if !TALMORO_NATIVE_THREAD_LOCAL
FormatCache *current_format_cache() noexcept { return slot_cache(); }
#endif

const CompiledFormat *keepCompiledFormat(const char *format, std::size_t length,
                                         const CompiledFormat &parsed) noexcept {
    FormatCache *cache = current_format_cache();
    if (cache == nullptr && (cache = make_format_cache()) == nullptr) return nullptr;
    const std::size_t set = format_cache_set(format);
    const std::uint8_t way = cache->next_out[set];
    CachedFormat &entry = cache->entries[set][way];
    entry.address = format;
    entry.length = static_cast<std::uint32_t>(length);
    std::memcpy(entry.bytes, format, length + 1);
    entry.parsed = parsed;
    cache->next_out[set] = static_cast<std::uint8_t>(way ^ 1);
    return &entry.parsed;
}

void forgetCompiledFormats() noexcept { forget_thread_cache(); }

}  // namespace talmoro::detail
