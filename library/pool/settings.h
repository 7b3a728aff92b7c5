// What a pool keeps of its options: a deep copy, strings and time-outs in
// its own storage, from which every connection of the pool is made.
#pragma once

#include <talmoro/pool.h>

#include <cstddef>
#include <cstdint>

namespace talmoro::detail {

struct PoolSettings {
    // The records the connect functions are given; their strings point
    // into `strings`, their time-outs at the fields below.
    tovraOptions connect;
    struct timeval connect_timeout;
    struct timeval command_timeout;
    bool through_sentinels;
    const char *sentinels;
    const char *service;
    tovraSentinelOptions sentinel;
    struct timeval node_connect_timeout;
    struct timeval node_command_timeout;
    char *strings;  // heap, or null; overwritten before it goes (it holds the passwords)
    std::size_t strings_size;
    int max_connections;
    std::int64_t checkout_timeout_ms;
    std::int64_t idle_check_ms;  // negative: never
};

// Checks and copies `given` (null: the defaults) into `settings`. False,
// with the calling thread's failure recorded for the null pool, when the
// options are refused or memory runs out; nothing is held then.
[[nodiscard]] bool keepPoolSettings(PoolSettings &settings, const tovraPoolOptions *given) noexcept;

// Lets go of what keepPoolSettings took: the strings (overwritten first)
// and the TLS configurations' references.
void releasePoolSettings(PoolSettings &settings) noexcept;

// A new connection as the settings say: connected and set up, or in error
// (null only when out of memory). Blocks as the connect does.
[[nodiscard]] tovraContext *connectPooled(const PoolSettings &settings) noexcept;

}  // namespace talmoro::detail
