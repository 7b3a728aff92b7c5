// The blocking talmoro context as the end-to-end drivers open and drive it:
// replies owned by a smart pointer, argument vectors built from string views.
#pragma once

#include <talmoro/talmoro.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace talmoro::bench {

struct ReplyDeleter {
    void operator()(tovraReply *reply) const { freeReplyObject(reply); }
};
using Reply = std::unique_ptr<tovraReply, ReplyDeleter>;

// `context` as a connect call returned it; throws with the library's
// message when it did not connect.
inline tovraContext *connected(tovraContext *context) {
    if (context == nullptr) throw std::runtime_error("talmoro: no memory for a context");
    if (context->err != 0) {
        const std::string message = context->errmsg;
        tovraFree(context);
        throw std::runtime_error("talmoro: connect: " + message);
    }
    return context;
}

// A blocking context on 127.0.0.1:`port`, connected within 10 s; throws
// with the library's message when it is not.
inline tovraContext *connect_context(std::uint16_t port) {
    return connected(tovraConnectWithTimeout("127.0.0.1", port, timeval{10, 0}));
}

// A blocking context on the Unix-domain socket at `path`, connected within
// 10 s; throws with the library's message when it is not.
inline tovraContext *connect_unix_context(const std::string &path) {
    return connected(tovraConnectUnixWithTimeout(path.c_str(), timeval{10, 0}));
}

// The pointers and lengths of the argv form's calls, pointing into `args`.
template <std::size_t N>
struct ArgumentVector {
    explicit ArgumentVector(const std::array<std::string_view, N> &args) {
        for (std::size_t k = 0; k < N; ++k) {
            pointers[k] = args[k].data();
            lengths[k] = args[k].size();
        }
    }
    static constexpr int count = static_cast<int>(N);
    std::array<const char *, N> pointers;
    std::array<std::size_t, N> lengths;
};

template <std::size_t N>
ArgumentVector(const std::array<std::string_view, N> &) -> ArgumentVector<N>;

}  // namespace talmoro::bench
