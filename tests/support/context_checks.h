// Owning handles for contexts and replies, and the checks every context
// test makes, so each failure reads as one line.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <talmoro/talmoro.h>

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
