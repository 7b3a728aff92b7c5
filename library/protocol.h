// The newer protocol in the context's reply path: pushes leave the replies
// here, for the blocking and the non-blocking context alike.
#pragma once

#include <talmoro/talmoro.h>

namespace talmoro::detail {

// HELLO protover [AUTH user password] [SETNAME clientname] as an argument
// vector: null parts left out, the default user for a password alone.
// `argv` points into `version`: fill it in place, never copy it.
struct HelloArguments {
    char version[12];
    const char *argv[7];
    int argc;
};
void makeHelloArguments(HelloArguments &out, int protover, const char *user, const char *password,
                        const char *clientname) noexcept;

// A root that tovraReaderGetReply just handed out, of type `type`: true when
// it was a push and went to the push handler (or was released), so that it
// is no command's reply. Notes the protocol when it is HELLO's map.
[[nodiscard]] bool takePush(tovraContext *c, void *root, int type) noexcept;

}  // namespace talmoro::detail
