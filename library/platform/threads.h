// What the library needs of threads beside the sockets: a slot for one
// pointer per thread, with a function that runs on a thread's value when
// the thread ends, and the locks of the connection pool (a mutex and a
// condition variable with a bounded wait). POSIX keys and pthreads (which
// the C library holds); fiber-local storage (FlsAlloc with a callback),
// SRW locks and condition variables on Windows, where the threads library
// that GCC's emulated thread_local or std::mutex would bring is not wanted.
#pragma once

#include <atomic>
#include <cstdint>

// 1 where `thread_local` costs no more than a native access and needs no
// threads library; elsewhere per-thread data lives in a ThreadSlot.
#if defined(_WIN32)
#  define TALMORO_NATIVE_THREAD_LOCAL 0
#else
#  define TALMORO_NATIVE_THREAD_LOCAL 1
#endif

// The calling convention of a thread-end function: the system calls it.
#if defined(_WIN32)
#  define TALMORO_THREAD_END_CALL __stdcall
#else
#  define TALMORO_THREAD_END_CALL
#endif

namespace talmoro::platform {

using ThreadEndCallback = void(TALMORO_THREAD_END_CALL *)(void *value);

// One slot for the process, made by the first call of make() (calls at
// the same time wait for it), whose non-null values are passed to `at_end`
// at each thread's end.
class ThreadSlot {
public:
    constexpr ThreadSlot() noexcept = default;
    ThreadSlot(const ThreadSlot &) = delete;
    ThreadSlot &operator=(const ThreadSlot &) = delete;

    // True once the slot exists; false when the system has none left.
    [[nodiscard]] bool make(ThreadEndCallback at_end) noexcept;
    // The calling thread's value; null until it sets one.
    [[nodiscard]] void *get() const noexcept;
    // Sets the calling thread's value; false when the slot isn't made or
    // the system refuses.
    [[nodiscard]] bool set(void *value) noexcept;
    // Gives the slot back: no thread's end calls `at_end` after this.
    void release() noexcept;

private:
    enum : int { unmade, making, made, failed, released };
    std::atomic<int> state_{unmade};
    std::uintptr_t index_ = 0;

    [[nodiscard]] bool create(ThreadEndCallback at_end) noexcept;  // per platform
    void destroy() noexcept;                                       // per platform
    static void yield() noexcept;                                  // per platform
};

inline bool ThreadSlot::make(ThreadEndCallback at_end) noexcept {
    int state = state_.load(std::memory_order_acquire);
    if (state == unmade && state_.compare_exchange_strong(state, making, std::memory_order_acq_rel))
        state_.store(create(at_end) ? made : failed, std::memory_order_release);
    while ((state = state_.load(std::memory_order_acquire)) == making) yield();
    return state == made;
}

inline void ThreadSlot::release() noexcept {
    int state = made;
    if (state_.compare_exchange_strong(state, released, std::memory_order_acq_rel)) destroy();
}

// A mutex that is not recursive, made and released explicitly so that it
// may live in a record from the C heap. Its storage holds the system's
// object (pthread_mutex_t, or an SRWLOCK), which each platform's file
// checks fits.
class Mutex {
public:
    Mutex() noexcept = default;
    Mutex(const Mutex &) = delete;
    Mutex &operator=(const Mutex &) = delete;

    // False when the system refuses (out of resources); nothing to release then.
    [[nodiscard]] bool make() noexcept;
    // Only when no thread holds it or waits for it.
    void release() noexcept;
    void lock() noexcept;
    void unlock() noexcept;

private:
    friend class Condition;
    alignas(8) unsigned char storage_[64]{};
};

// Holds a mutex for a scope.
class MutexHold {
public:
    explicit MutexHold(Mutex &mutex) noexcept : mutex_(mutex) { mutex_.lock(); }
    ~MutexHold() { mutex_.unlock(); }
    MutexHold(const MutexHold &) = delete;
    MutexHold &operator=(const MutexHold &) = delete;

private:
    Mutex &mutex_;
};

// A condition variable whose waits are bounded on a clock that never goes
// back (CLOCK_MONOTONIC on POSIX): setting the system's time neither cuts
// a wait short nor stretches it.
class Condition {
public:
    Condition() noexcept = default;
    Condition(const Condition &) = delete;
    Condition &operator=(const Condition &) = delete;

    [[nodiscard]] bool make() noexcept;
    // Only when no thread waits on it.
    void release() noexcept;
    // Releases `held` (locked by the caller), waits for a signal or at most
    // `milliseconds` (0 or more), and locks it again. False when the time
    // ran out; true may also be a spurious wake-up, so callers look again.
    bool wait_for(Mutex &held, std::int64_t milliseconds) noexcept;
    void signal() noexcept;     // wakes one waiter
    void broadcast() noexcept;  // wakes every waiter

private:
    alignas(8) unsigned char storage_[64]{};
};

}  // namespace talmoro::platform
