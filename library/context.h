// Context creation, for the connect functions.
#pragma once

#include <talmoro/talmoro.h>

namespace talmoro::detail {

// A new context with its empty output buffer and reader, or null when any
// of the three can't be allocated.
tovraContext *tovraContextInit() noexcept;

}  // namespace talmoro::detail
