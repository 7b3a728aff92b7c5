/*
 * Fills one Dataset in two steps: first the raw keys, values and list items, then the encoded
 * requests, which read them. The SET and GET requests are appended to one stream each, and the
 * stream's size after every full batch is recorded as the offset where pipelined_floor cuts.
 */
#include "e2e_workloads.h"

#include <algorithm>
#include <charconv>

#include "e2e_floor.h"

namespace talmoro::bench {
namespace {

// Built by appending: GCC 12 at -O3 takes a concatenation with a temporary
// string for an overlapping copy (-Wrestrict).
std::string padded(std::string_view prefix, int number, int width) {
    char digits[16];
    const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    const auto length = static_cast<int>(end - digits);
    std::string text(prefix);
    // With width 4, 42 becomes "0042"; a number wider than that is kept whole.
    text.append(static_cast<std::size_t>(std::max(0, width - length)), '0').append(digits, end);
    return text;
}

}  // namespace

Dataset make_dataset() {
    Dataset data;
    data.keys.reserve(pipelined_count);
    data.values.reserve(value_size * pipelined_count);
    for (int i = 0; i < pipelined_count; ++i) {
        data.keys.push_back("key:" + std::to_string(i));
        // Six characters and ten digits make exactly value_size bytes, which Dataset::value relies
        // on to find value i by offset.
        data.values += padded("value-", i, 10);
    }
    data.big_value.resize(big_value_size);
    for (int i = 0; i < big_value_size; ++i)
        data.big_value[static_cast<std::size_t>(i)] = static_cast<char>(i * 7 % 251);
    for (int i = 0; i < list_length; ++i) data.items.push_back(padded("item-", i, 4));

    encode_request(data.ping, {"PING"});
    encode_request(data.get_big, {"GET", big_key});
    encode_request(data.lrange, {"LRANGE", list_key, "0", "-1"});
    for (int i = 0; i < pipelined_count; ++i) {
        encode_request(data.sets, {"SET", data.keys[static_cast<std::size_t>(i)], data.value(i)});
        encode_request(data.gets, {"GET", data.keys[static_cast<std::size_t>(i)]});
        // Works out evenly only while pipelined_count is a multiple of batch_size; requests after
        // the last recorded end would not be sent.
        if ((i + 1) % batch_size == 0) {
            data.set_batch_ends.push_back(data.sets.size());
            data.get_batch_ends.push_back(data.gets.size());
        }
    }
    return data;
}

}  // namespace talmoro::bench
