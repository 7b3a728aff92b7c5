// Sending the output buffer, for every writer: the asynchronous context
// sends many times before anyone looks at the buffer, and so do the
// blocking context's write loop and tovraBufferWrite until they return
// (they then cut what went). Cutting the sent part after every short send
// would move all the rest to the front each time: quadratic for a long
// pipeline.
#pragma once

#include <cstddef>

#include <talmoro/talmoro.h>

namespace talmoro::detail {

// One send of the output buffer's bytes past `sent` (those before it went
// already), which then moves on by what went. Once everything went, the
// buffer is emptied and `sent` is 0; before that, the part sent is cut off
// the front only when it is large and at least as long as the rest, so that
// every byte is moved at most once on average. TOVRA_OK, also when the send
// would block (tovraTransportWaitsFor then tells for what); TOVRA_ERR with
// the failure recorded.
[[nodiscard]] int writeOutputFrom(tovraContext *c, std::size_t &sent) noexcept;

}  // namespace talmoro::detail
