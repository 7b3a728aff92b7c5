// What the context's reply taking needs of the reply views beyond the
// public functions.
#pragma once

#include <talmoro/talmoro.h>

namespace talmoro::detail {

// A view of type `type` (a map or above) that takeView just gave on the
// context's reader, routed as tovraGetReplyFromReader routes a record: a
// push is built as a record and goes through takePush, HELLO's map notes
// the protocol. 1 when the reply went to the push handler (or was
// released), 0 when it is to be handed out, TOVRA_ERR with the failure
// recorded in the context.
[[nodiscard]] int routeViewed(tovraContext *c, const tovraReplyView &view, int type) noexcept;

}  // namespace talmoro::detail
