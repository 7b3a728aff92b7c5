// Receiving straight into the reader's input buffer, for the buffered read
// of a context: the same outcome as tovraReaderFeed, without the copy.
#pragma once

#include <cstdint>

#include <talmoro/talmoro.h>

namespace talmoro::detail {

// Where a receive of up to `size` bytes may land: the spare room at the end
// of the input buffer, when it holds bytes already and has room for them
// all, so that feeding them would only append there. Null otherwise:
// receive elsewhere and feed.
[[nodiscard]] char *receiveRoom(tovraReader *r, std::uint32_t size) noexcept;

// Counts `count` bytes received at receiveRoom as fed.
void commitReceived(tovraReader *r, std::uint32_t count) noexcept;

}  // namespace talmoro::detail
