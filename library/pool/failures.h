// Per-thread texts of the pool's failures, what tovraPoolError gives: a
// few per thread, keyed by the pool's address (never read through it, so
// that a pool released by another thread may still be asked about).
#pragma once

#include <talmoro/pool.h>

namespace talmoro::detail {

// How many pools' texts one thread keeps; the oldest gives way.
inline constexpr int kept_pool_failures = 4;

// Records the calling thread's failure on `pool` (null: creation, or a
// call given no pool), printf-style, cut to 127 bytes. When the thread's
// record can't be allocated, its texts all read "Out of memory".
TALMORO_PRINTF(2, 3) void recordPoolFailure(const tovraPool *pool, const char *format, ...) noexcept;

// The calling thread's text for `pool`; "" when it has none.
[[nodiscard]] const char *poolFailure(const tovraPool *pool) noexcept;

// Forgets the calling thread's text for a pool just made at an address an
// earlier pool had.
void forgetPoolFailure(const tovraPool *pool) noexcept;

}  // namespace talmoro::detail
