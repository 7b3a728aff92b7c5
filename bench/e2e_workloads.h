// The data the end-to-end workloads W1 to W5 send and expect, made once
// before any clock starts, with the sizes the drivers share.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace talmoro::bench {

constexpr int pipelined_count = 1'000'000;
constexpr int batch_size = 1'000;
constexpr int big_value_size = 1 << 20;
constexpr int list_length = 1'000;
constexpr std::size_t value_size = 16;

constexpr std::string_view big_key = "blob";
constexpr std::string_view list_key = "list";

struct Dataset {
    std::vector<std::string> keys;  // key:<i>
    std::string values;             // value-<i in 10 digits>, 16 bytes each, back to back
    std::string big_value;
    std::vector<std::string> items;  // the list's elements, item-<i in 4 digits>

    // The floor's requests, encoded once; W2 and W3 as one stream each.
    std::string ping, get_big, lrange;
    std::string sets, gets;
    std::vector<std::size_t> set_batch_ends, get_batch_ends;

    std::string_view value(int i) const {
        return std::string_view(values).substr(value_size * static_cast<std::size_t>(i), value_size);
    }
};

Dataset make_dataset();

}  // namespace talmoro::bench
