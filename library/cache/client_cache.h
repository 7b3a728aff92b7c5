// Client-side caching of a blocking context under protocol 3: the replies
// of read-only single-key commands kept until the server's tracking says
// their key changed. The public side is tovraEnableClientCache and
// tovraGetClientCacheStats in <talmoro/talmoro.h>.
#pragma once

#include <cstddef>

#include <talmoro/talmoro.h>

namespace talmoro::detail {

struct ClientCache;

// The command family's way through a context that has a cache: its command
// was just appended at `queued` bytes into the output buffer (everything
// before it queued earlier). Answers from the cache, or sends and waits as
// the family does without it, caching what it may. The family's result:
// the reply, or null with the failure recorded.
[[nodiscard]] void *takeCachedCommand(tovraContext *c, ClientCache &cache, std::size_t queued) noexcept;

// A push of the server's, before it goes on to the push handler: an
// invalidation drops the entries of its keys, or all of them. With a table
// of the caller's own a push can't be read, and every entry goes.
void notePush(ClientCache &cache, const void *push, bool default_objects) noexcept;

// Switches the context's cache off, releasing every entry; nothing when it
// has none. For tovraFree and for every new connection.
void releaseClientCache(tovraContext *c) noexcept;

}  // namespace talmoro::detail
