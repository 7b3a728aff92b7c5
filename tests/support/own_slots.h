// Making operations of a caller's own, written to the contract, for the
// reader's tests and its table fuzzer: records from malloc that
// freeReplyObject can release, text in a block of its own, every slot of an
// array allocated with it, and each new object stored at element[idx] of its
// parent without asking for room.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <talmoro/talmoro.h>

#include "reply.h"

namespace talmoro::testing::own_slots {

// A table written for the first protocol's five slots, as callers wrote
// them before the newer protocol: every newer slot null.
inline tovraReplyObjectFunctions first_protocol_table(
    void *(*make_string)(const tovraReadTask *, const char *, std::int32_t),
    void *(*make_array)(const tovraReadTask *, std::int32_t),
    void *(*make_integer)(const tovraReadTask *, long long), void *(*make_nil)(const tovraReadTask *),
    void (*release_object)(void *)) {
    tovraReplyObjectFunctions table{};
    table.makeString = make_string;
    table.makeArray = make_array;
    table.makeInteger = make_integer;
    table.makeNil = make_nil;
    table.releaseObject = release_object;
    return table;
}

// A reader that hands out an idx outside the parent's slots breaks the
// contract; going on would write out of bounds.
inline void link(const tovraReadTask *task, tovraReply *reply) {
    if (task->parent == nullptr) return;
    auto *parent = static_cast<tovraReply *>(task->parent->obj);
    if (task->idx < 0 || static_cast<std::uint32_t>(task->idx) >= parent->elements) {
        std::fprintf(stderr, "own slots: no room at idx %d\n", task->idx);
        std::abort();
    }
    parent->element[task->idx] = reply;
}

inline tovraReply *new_record(std::int32_t type) {
    auto *reply = static_cast<tovraReply *>(std::malloc(sizeof(tovraReply)));
    if (reply != nullptr) *reply = tovraReply{type, 0, 0, nullptr, 0, nullptr, 0.0, {}};
    return reply;
}

inline void *make_string(const tovraReadTask *task, const char *str, std::int32_t len) {
    tovraReply *reply = new_record(task->type);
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

inline void *make_array(const tovraReadTask *task, std::int32_t elements) {
    tovraReply *reply = new_record(TOVRA_REPLY_ARRAY);
    if (reply == nullptr) return nullptr;
    if (elements > 0) {
        reply->element =
            static_cast<tovraReply **>(std::calloc(static_cast<std::size_t>(elements), sizeof(void *)));
        if (reply->element == nullptr) {
            std::free(reply);
            return nullptr;
        }
        reply->elements = static_cast<std::uint32_t>(elements);
    }
    link(task, reply);
    return reply;
}

inline void *make_integer(const tovraReadTask *task, long long value) {
    tovraReply *reply = new_record(TOVRA_REPLY_INTEGER);
    if (reply == nullptr) return nullptr;
    reply->integer = value;
    link(task, reply);
    return reply;
}

inline void *make_nil(const tovraReadTask *task) {
    tovraReply *reply = new_record(TOVRA_REPLY_NIL);
    if (reply != nullptr) link(task, reply);
    return reply;
}

// The default table with the making slots named by the bits of `own`
// (1 string, 2 array, 4 integer, 8 nil) replaced by the ones above.
inline tovraReplyObjectFunctions mixed_table(unsigned own) {
    tovraReplyObjectFunctions table = talmoro::detail::defaultFunctions;
    if ((own & 1) != 0) table.makeString = make_string;
    if ((own & 2) != 0) table.makeArray = make_array;
    if ((own & 4) != 0) table.makeInteger = make_integer;
    if ((own & 8) != 0) table.makeNil = make_nil;
    return table;
}

}  // namespace talmoro::testing::own_slots
