// string_view::substr without the exception it may throw (which would pull
// the C++ runtime into the core): `from` past the end gives an empty view
// at the end, `count` is cut to what there is.
#pragma once

#include <cstddef>
#include <string_view>

namespace talmoro::detail {

[[nodiscard]] inline std::string_view slice(std::string_view text, std::size_t from,
                                            std::size_t count = std::string_view::npos) noexcept {
    if (from > text.size()) from = text.size();
    const std::size_t left = text.size() - from;
    return {text.data() + from, count < left ? count : left};
}

}  // namespace talmoro::detail
