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
    unsubscribe,
    punsubscribe,
    ping,
    quit,
};

struct RequestHead {
    std::int64_t argc;
    CommandKind kind;
};

// Checks that `bytes` hold exactly one multi-bulk request of at least one
// argument and classifies its command (names in any case); false when
// they do not.
[[nodiscard]] bool readRequestHead(std::string_view bytes, RequestHead &head) noexcept;

}  // namespace talmoro::detail
