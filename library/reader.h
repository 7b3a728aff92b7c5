// What the buffered I/O of a context needs of its reader beyond the public
// functions: receiving straight into the input buffer (the same outcome as
// tovraReaderFeed, without the copy), telling pushes from replies, and
// releasing a reply nobody takes.
#pragma once

#include <cstdint>

#include <talmoro/talmoro.h>

namespace talmoro::detail {

// Where a receive of up to `size` bytes may land: the spare room at the end
// of the input buffer, when it has room for them all and feeding them
// would only append there (an emptied buffer due for replacement would be
// replaced first). Null otherwise: receive elsewhere and feed.
[[nodiscard]] char *receiveRoom(tovraReader *r, std::uint32_t size) noexcept;

// Where the rest of a top-level bulk string that a take for a view stands
// in may be received whole, when its length line has arrived and more than
// `least` of its bytes have not: the buffer is grown to hold them all, and
// `size` is how many are missing. Null otherwise, or when out of memory
// (the usual reads then go on). Count the bytes with commitReceived.
[[nodiscard]] char *largeViewRoom(tovraReader *r, std::uint32_t least, std::uint32_t &size) noexcept;

// Counts `count` bytes received at receiveRoom as fed.
void commitReceived(tovraReader *r, std::uint32_t count) noexcept;

// tovraReaderGetReply, telling as well the TOVRA_REPLY_* type of the root
// it handed out (0 when it handed out none), so that the context can look
// for pushes at no cost to the first protocol's replies; TOVRA_ERR on
// failure.
[[nodiscard]] int takeReply(tovraReader *r, void **reply) noexcept;

// tovraReaderGetReplyView, telling as well the type of the view it gave
// (0 when none), as takeReply does; TOVRA_ERR on failure.
[[nodiscard]] int takeView(tovraReader *r, tovraReplyView *view) noexcept;

// The reply takeView just gave, built again as a record of the reader's
// table from the bytes still in the buffer, for a push's way through the
// record path (its attributes left out). Its type, with the root in
// `root`, owned by the caller; TOVRA_ERR when the building failed (out of
// memory, a table without the slot for a type), which the reader records.
[[nodiscard]] int rebuildViewed(tovraReader *r, void **root) noexcept;

// The TOVRA_REPLY_* type of the root that tovraReaderGetReply (or
// finishDirectBulk) handed out last, 0 before any: tells a push from a
// reply whatever the table, without looking at the object.
[[nodiscard]] int lastRootType(const tovraReader *r) noexcept;

// Releases the reader's latest root (the reply in progress, or the one it
// handed over last, before it starts another) through the reader's table.
// A type code standing in for an object, a null root, and objects of a table
// without a release slot are left alone: false.
bool releaseReply(const tovraReader *r, void *root) noexcept;

// A top-level bulk string received straight into its reply's bytes, past
// the input buffer: the floor's one copy, in receives as large as what is
// still missing. The reader takes no part until it ends.
struct DirectBulk {
    tovraReply *reply;
    std::uint32_t copied;   // bytes taken over from the input buffer
    std::uint32_t filled;   // bytes of payload and CR LF in place so far
    std::uint32_t missing;  // bytes of payload and CR LF still to come
    [[nodiscard]] char *next() const noexcept { return reply->str + filled; }
};

// Starts one when the reader stands in a top-level bulk string that the
// default makeString makes, its length line has arrived and more than
// `least` of its bytes have not: the bytes the buffer holds are copied into
// the new reply. False otherwise, or when out of memory (the general path
// then reads it, and meets any shortage itself); the reader is unchanged.
[[nodiscard]] bool beginDirectBulk(tovraReader *r, std::uint32_t least, DirectBulk &bulk) noexcept;

// Counts `count` bytes received at bulk.next().
void advanceDirectBulk(DirectBulk &bulk, std::uint32_t count) noexcept;

// All bytes are in: the reader lets go of the ones it held and hands over
// the reply, as tovraReaderGetReply would have.
void finishDirectBulk(tovraReader *r, DirectBulk &bulk, void **reply) noexcept;

// A receive failed: the bytes received so far go to the reader, which then
// stands where reading through the input buffer would have left it.
void abandonDirectBulk(tovraReader *r, DirectBulk &bulk) noexcept;

}  // namespace talmoro::detail
