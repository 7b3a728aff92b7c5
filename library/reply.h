// The reply-object operations the reader builds with by default, and what
// the reader needs to know of the records they make.
#pragma once

#include <cstdint>

#include <talmoro/talmoro.h>

namespace talmoro::detail {

extern const tovraReplyObjectFunctions defaultFunctions;

// Grows the slots of an array made by the default makeArray past idx, for
// an array whose final count is total (idx < total). False when out of
// memory, the array unchanged.
[[nodiscard]] bool growSlots(tovraReply *array, std::uint32_t idx, std::uint32_t total) noexcept;

// Room for element idx of an array made by the default makeArray, which
// reserves its slots as its elements arrive: any making operation, the
// caller's included, may then store at element[idx].
[[nodiscard]] inline bool reserveSlot(tovraReply *array, std::uint32_t idx, std::uint32_t total) noexcept {
    return idx < array->elements || growSlots(array, idx, total);
}

// Whether a text reply's str is the inline text of its own record, in the
// record's block, rather than a block of its own. The record must come
// from malloc, as every record freeReplyObject releases does.
[[nodiscard]] bool isInlineText(const tovraReply *reply) noexcept;

// A top-level bulk string reply of `len` bytes laid out as the default
// makeString lays it out, its bytes not filled in yet: str has room for
// `len` + `extra` bytes, so that what follows the payload on the wire may
// land there too. The caller writes the bytes and str[len] = NUL. Null when
// out of memory.
[[nodiscard]] tovraReply *createUnfilledString(std::uint32_t len, std::uint32_t extra) noexcept;

}  // namespace talmoro::detail
