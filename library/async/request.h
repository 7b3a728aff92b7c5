// What the asynchronous context must know of a request it queues: how many
// arguments it has, what its command is, and the names it subscribes to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace talmoro::detail {

enum class CommandKind : unsigned char {
    plain,
    subscribe,
    psubscribe,
    ssubscribe,
    unsubscribe,
    punsubscribe,
    sunsubscribe,
    ping,
    quit,
};

[[nodiscard]] constexpr bool isSubscribe(CommandKind kind) noexcept {
    return kind == CommandKind::subscribe || kind == CommandKind::psubscribe ||
           kind == CommandKind::ssubscribe;
}

[[nodiscard]] constexpr bool isUnsubscribe(CommandKind kind) noexcept {
    return kind == CommandKind::unsubscribe || kind == CommandKind::punsubscribe ||
           kind == CommandKind::sunsubscribe;
}

struct RequestHead {
    std::int64_t argc;
    CommandKind kind;
};

// Classifies the command of the multi-bulk request in `bytes` (names in any
// case). `whole`: checks as well that the bytes hold exactly that one
// request (the formatter's own output needs no such check). False when the
// bytes are not such a request.
[[nodiscard]] bool readRequestHead(std::string_view bytes, bool whole, RequestHead &head) noexcept;

}  // namespace talmoro::detail
