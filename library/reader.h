// What the buffered I/O of a context needs of its reader beyond the public
// functions: receiving straight into the input buffer (the same outcome as
// tovraReaderFeed, without the copy), and releasing a reply nobody takes.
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

// Releases the reader's latest root (the reply in progress, or the one it
// handed over last, before it starts another) through the reader's table.
// A type code standing in for an object, a null root, and objects of a table
// without a release slot are left alone: false.
bool releaseReply(const tovraReader *r, void *root) noexcept;

}  // namespace talmoro::detail
