// Own making operations for the newer protocol's replies, written to the
// contract like those of own_slots.h: records from malloc that
// freeReplyObject can release, text in a block of its own, every slot of an
// aggregate allocated with it, each new object stored at element[idx] of
// its parent without asking for room.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <talmoro/talmoro.h>

#include "own_slots.h"

namespace talmoro::testing::own_slots {

// A text record of the given type, linked; null when out of memory.
inline tovraReply *make_text(const tovraReadTask *task, std::int32_t type, const char *str,
                             std::int32_t len) {
    tovraReply *reply = new_record(type);
    auto *text = static_cast<char *>(std::malloc(static_cast<std::size_t>(len) + 1));
    if (reply == nullptr || text == nullptr) {
        std::free(reply);
        std::free(text);
        return nullptr;
    }
    std::memcpy(text, str, static_cast<std::size_t>(len));
    text[len] = '\0';
    reply->str = text;
    reply->len = len;
    link(task, reply);
    return reply;
}

inline void *make_double(const tovraReadTask *task, double value, const char *str, std::int32_t len) {
    tovraReply *reply = make_text(task, TOVRA_REPLY_DOUBLE, str, len);
    if (reply != nullptr) reply->dval = value;
    return reply;
}

inline void *make_bool(const tovraReadTask *task, int value) {
    tovraReply *reply = new_record(TOVRA_REPLY_BOOL);
    if (reply == nullptr) return nullptr;
    reply->integer = value;
    link(task, reply);
    return reply;
}

// Maps, sets, pushes and attributes: every slot up front, as make_array.
inline void *make_aggregate(const tovraReadTask *task, std::int32_t elements) {
    auto *reply = static_cast<tovraReply *>(make_array(task, elements));
    if (reply != nullptr) reply->type = task->type;
    return reply;
}

inline void *make_big_number(const tovraReadTask *task, const char *str, std::int32_t len) {
    return make_text(task, TOVRA_REPLY_BIGNUM, str, len);
}

inline void *make_verbatim(const tovraReadTask *task, const char *format, const char *str, std::int32_t len) {
    tovraReply *reply = make_text(task, TOVRA_REPLY_VERB, str, len);
    if (reply != nullptr) std::memcpy(reply->vtype, format, 4);
    return reply;
}

// mixed_table(own & 15), with the newer protocol's making slots named by
// the higher bits replaced by the ones above (16 double, 32 boolean,
// 64 aggregate, 128 big number, 256 verbatim); bit 512 adds make_aggregate
// as makeAttribute, so that root attributes are made rather than dropped.
inline tovraReplyObjectFunctions mixed_table_newer(unsigned own) {
    tovraReplyObjectFunctions table = mixed_table(own & 15);
    if ((own & 16) != 0) table.makeDouble = make_double;
    if ((own & 32) != 0) table.makeBool = make_bool;
    if ((own & 64) != 0) table.makeAggregate = make_aggregate;
    if ((own & 128) != 0) table.makeBigNumber = make_big_number;
    if ((own & 256) != 0) table.makeVerbatim = make_verbatim;
    if ((own & 512) != 0) table.makeAttribute = make_aggregate;
    return table;
}

}  // namespace talmoro::testing::own_slots
