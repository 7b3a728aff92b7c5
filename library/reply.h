// The reply-object operations the reader builds with by default.
#pragma once

#include <talmoro/talmoro.h>

namespace talmoro::detail {

extern const tovraReplyObjectFunctions defaultFunctions;

}  // namespace talmoro::detail
