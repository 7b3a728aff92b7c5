// What many tests share: owning handles for contexts and replies, the
// checks every context test makes (so each failure reads as one line), the
// request bytes a server must see, error texts and a descriptor count.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <talmoro/talmoro.h>

#include "test_sockets.h"

namespace talmoro::testing {

struct ContextDeleter {
    void operator()(tovraContext *c) const { tovraFree(c); }
};
using ContextPtr = std::unique_ptr<tovraContext, ContextDeleter>;

struct ReplyDeleter {
    void operator()(tovraReply *r) const { freeReplyObject(r); }
};
using ReplyPtr = std::unique_ptr<tovraReply, ReplyDeleter>;

// A reply handed out as void *, owned from here on.
inline ReplyPtr owned(void *reply) { return ReplyPtr(static_cast<tovraReply *>(reply)); }

// A reply as one line: an aggregate's elements spaced in brackets, an
// integer's digits, "nil", or any other reply's bytes.
inline std::string reply_text(const tovraReply *r) {
    if (r->type == TOVRA_REPLY_ARRAY || r->type == TOVRA_REPLY_MAP || r->type == TOVRA_REPLY_SET ||
        r->type == TOVRA_REPLY_PUSH) {
        std::string joined;
        for (std::uint32_t i = 0; i < r->elements; ++i) {
            if (i != 0) joined.append(" ");
            joined.append(reply_text(r->element[i]));
        }
        return "[" + joined + "]";
    }
    if (r->type == TOVRA_REPLY_INTEGER) return std::to_string(r->integer);
    if (r->type == TOVRA_REPLY_NIL) return "nil";
    return {r->str, static_cast<std::size_t>(r->len)};
}

// The multi-bulk request of these arguments, built here rather than by the
// formatter under test. Appended piece by piece: GCC 12 takes a literal
// plus a temporary string for an overlapping copy (-Wrestrict) in Release.
inline std::string request_bytes(std::initializer_list<std::string_view> args) {
    std::string bytes = "*";
    bytes.append(std::to_string(args.size())).append("\r\n");
    for (const std::string_view arg : args)
        bytes.append("$").append(std::to_string(arg.size())).append("\r\n").append(arg).append("\r\n");
    return bytes;
}

// The message the library records for an error code.
inline std::string system_text(int code) {
    char text[128] = "";
    tovraStrerror(code, text, sizeof text);
    return text;
}

// Descriptors (on Windows: sockets) this process has open, to show that
// nothing leaked.
inline std::size_t open_descriptors() { return open_handles(); }

// A loopback port that nothing listens on (bound, then closed again).
inline std::uint16_t closed_port() {
    std::string error;
    SocketHandle bound{bind_loopback(error)};
    const std::uint16_t port = bound.valid() ? local_port(bound.get()) : 0;
    if (port == 0) throw std::runtime_error("no loopback port: " + error);
    return port;
}

}  // namespace talmoro::testing

// The context's error code and message, checked together.
#define EXPECT_CTX_ERROR(ctx, code, message)                     \
  do {                                                           \
    EXPECT_EQ((ctx)->err, (code));                               \
    EXPECT_EQ(std::string((ctx)->errmsg), std::string(message)); \
  } while (0)

#define ASSERT_CONNECTED(c)                \
  do {                                     \
    ASSERT_NE((c), nullptr);               \
    ASSERT_EQ((c)->err, 0) << (c)->errmsg; \
  } while (0)
