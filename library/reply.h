// The reply-object operations the reader builds with by default, and what
// the reader needs to know of the records they make.
#pragma once

#include <cstdint>

#include <talmoro/talmoro.h>

namespace talmoro::detail {

extern const tovraReplyObjectFunctions defaultFunctions;

// Arrays, maps, sets, attributes and pushes: records whose elements are
// their own.
[[nodiscard]] constexpr bool isAggregate(std::int32_t type) noexcept {
    static_assert(TOVRA_REPLY_SET == TOVRA_REPLY_MAP + 1 && TOVRA_REPLY_ATTR == TOVRA_REPLY_MAP + 2 &&
                  TOVRA_REPLY_PUSH == TOVRA_REPLY_MAP + 3);
    return type == TOVRA_REPLY_ARRAY ||
           static_cast<std::uint32_t>(type - TOVRA_REPLY_MAP) <= TOVRA_REPLY_PUSH - TOVRA_REPLY_MAP;
}

// Records whose str is theirs: strings, status and error lines, doubles'
// text, big numbers and verbatim strings.
[[nodiscard]] constexpr bool hasText(std::int32_t type) noexcept {
    constexpr std::uint32_t text_types = 1u << TOVRA_REPLY_STRING | 1u << TOVRA_REPLY_STATUS |
                                         1u << TOVRA_REPLY_ERROR | 1u << TOVRA_REPLY_DOUBLE |
                                         1u << TOVRA_REPLY_BIGNUM | 1u << TOVRA_REPLY_VERB;
    return static_cast<std::uint32_t>(type) < 32 && ((text_types >> type) & 1u) != 0;
}

// Grows the slots of an aggregate made by the default makeArray or
// makeAggregate past idx, for one whose final count is total (idx < total).
// False when out of memory, the aggregate unchanged.
[[nodiscard]] bool growSlots(tovraReply *array, std::uint32_t idx, std::uint32_t total) noexcept;

// Room for element idx of an aggregate made by the default makeArray or
// makeAggregate, which reserve their slots as the elements arrive: any
// making operation, the caller's included, may then store at element[idx].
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
