// An asynchronous session against a peer that sends arbitrary bytes. The
// context connects over loopback to a listener of this process, queues a
// few commands, and is driven through its watch interface while this
// thread, as the peer, sends the input's stream in slices and then closes
// or resets the connection. Every command's callback must be called
// exactly once; without subscriptions and with a close, the n-th callback
// gets exactly the n-th reply a lone reader gives for the same bytes (null
// once the reader stops), whether it takes a record or (every odd command)
// a view; with a reset, which may drop bytes in flight, a
// prefix of them and null after. The disconnect callback runs at most once
// and everything made is released.
//
// Input layout: byte 0 holds the options (bits 0-2: commands less one,
// bit 3: reset instead of close, bit 4: a SUBSCRIBE first and PINGs after,
// bits 5-7: the slice size, one of 1 2 3 7 16 64 512 4096); the rest is
// the stream, up to 32 KiB.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <talmoro/async.h>

#include "alloc_failure.h"

namespace {

// Fits the socket buffers of a loopback connection: the peer never waits.
constexpr std::size_t largest_stream = std::size_t{32} << 10;
constexpr std::array<std::size_t, 8> slice_sizes = {1, 2, 3, 7, 16, 64, 512, 4096};
// Only a safety net: every wait has its bytes or its close on the way.
constexpr int wait_ms = 1000;

[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "async_fuzz: %s\n", what);
    std::abort();
}

int listener() {
    static const int fd = [] {
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(s, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(s, 16) != 0)
            fail("listener");
        return s;
    }();
    return fd;
}

std::uint16_t listener_port() {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    ::getsockname(listener(), reinterpret_cast<sockaddr *>(&address), &size);
    return ntohs(address.sin_port);
}

std::string describe(const tovraReply *r) {
    switch (r->type) {
        case TOVRA_REPLY_ARRAY: {
            std::string text = "[";
            for (std::uint32_t i = 0; i < r->elements; ++i) text += describe(r->element[i]) + ",";
            return text + "]";
        }
        case TOVRA_REPLY_INTEGER: return std::string(":").append(std::to_string(r->integer));
        case TOVRA_REPLY_NIL: return "nil";
        default: return std::to_string(r->type) + std::string(r->str, static_cast<std::size_t>(r->len));
    }
}

// The same text for a view as describe gives for the record of that reply.
std::string describe(const tovraReplyView &v) {
    switch (v.type) {
        case TOVRA_REPLY_ARRAY: {
            std::string text = "[";
            tovraReplyViewIterator it;
            tovraReplyViewIterate(&v, &it);
            tovraReplyView element;
            while (tovraReplyViewNext(&it, &element) == 1) text += describe(element) + ",";
            return text + "]";
        }
        case TOVRA_REPLY_INTEGER: return std::string(":").append(std::to_string(v.integer));
        case TOVRA_REPLY_NIL: return "nil";
        default: return std::to_string(v.type) + std::string(v.str, static_cast<std::size_t>(v.len));
    }
}

// What the lone reader makes of the whole stream, up to its first error.
std::vector<std::string> expected_replies(std::string_view stream) {
    std::vector<std::string> replies;
    tovraReader *reader = tovraReaderCreate();
    if (reader == nullptr) fail("reader");
    if (tovraReaderFeed(reader, stream.data(), static_cast<std::uint32_t>(stream.size())) == TOVRA_OK) {
        void *reply = nullptr;
        while (tovraReaderGetReply(reader, &reply) == TOVRA_OK && reply != nullptr) {
            replies.push_back(describe(static_cast<tovraReply *>(reply)));
            freeReplyObject(reply);
        }
    }
    tovraReaderFree(reader);
    return replies;
}

struct Session {
    std::vector<std::vector<std::string>> calls;  // per command: what each call got ("null" for none)
    int disconnects = 0;
    int fd = -1;
    int events = 0;
    bool released = false;
};

void on_reply(tovraAsyncContext *ac, void *reply, void *privdata) {
    auto &calls = static_cast<Session *>(ac->data)->calls[reinterpret_cast<std::uintptr_t>(privdata)];
    calls.push_back(reply == nullptr ? "null" : describe(static_cast<tovraReply *>(reply)));
}

void on_view(tovraAsyncContext *ac, const tovraReplyView *view, void *privdata) {
    auto &calls = static_cast<Session *>(ac->data)->calls[reinterpret_cast<std::uintptr_t>(privdata)];
    calls.push_back(view == nullptr ? "null" : describe(*view));
}

void on_disconnect(tovraAsyncContext *ac, int) { ++static_cast<Session *>(ac->data)->disconnects; }

void on_watch(void *data, int fd, int events) {
    auto *s = static_cast<Session *>(data);
    s->fd = fd;
    s->events = events;
}

void on_cleanup(void *data) { static_cast<Session *>(data)->released = true; }

// One wait for what the context wants, and its handling; false when it
// wants nothing any more.
bool drive(tovraAsyncContext *ac, Session &s) {
    if (s.released || s.events == 0) return false;
    const short wanted = static_cast<short>(((s.events & TOVRA_WATCH_READ) != 0 ? POLLIN : 0) |
                                            ((s.events & TOVRA_WATCH_WRITE) != 0 ? POLLOUT : 0));
    pollfd watch{s.fd, wanted, 0};
    if (::poll(&watch, 1, wait_ms) != 1) fail("the context waits for nothing that comes");
    const short trouble = POLLERR | POLLHUP;
    if ((s.events & TOVRA_WATCH_READ) != 0 && (watch.revents & (POLLIN | trouble)) != 0)
        tovraAsyncHandleRead(ac);
    if (!s.released && (s.events & TOVRA_WATCH_WRITE) != 0 && (watch.revents & (POLLOUT | trouble)) != 0)
        tovraAsyncHandleWrite(ac);
    return true;
}

// Reads what the client sent: a close with unread bytes would reset the
// connection, and drop what is still in flight to the client.
void drain(int peer) {
    char scratch[4096];
    while (::recv(peer, scratch, sizeof scratch, MSG_DONTWAIT) > 0) {
    }
}

void end_peer(int peer, bool reset) {
    drain(peer);
    if (reset) {
        const linger abort_close{1, 0};
        ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
    }
    ::close(peer);
}

void check(const Session &s, const std::vector<std::string> &expected, bool reset, bool subscribing) {
    if (s.disconnects > 1) fail("disconnect callback called twice");
    bool stopped = false;
    for (std::size_t i = 0; i < s.calls.size(); ++i) {
        const std::vector<std::string> &calls = s.calls[i];
        if (subscribing && i == 0) {
            if (calls.empty()) fail("subscribe callback never called");
            continue;
        }
        if (calls.size() != 1) fail("a command callback not called exactly once");
        if (subscribing) continue;
        const std::string wanted = i < expected.size() && !stopped ? expected[i] : "null";
        if (calls[0] == wanted) continue;
        // A reset may drop what was still in flight: null from there on.
        if (!reset || calls[0] != "null") fail("a callback got another reply than the reader's");
        stopped = true;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t options = data[0];
    const std::size_t commands = (options & 7U) + 1;
    const bool reset = (options & 8U) != 0;
    const bool subscribing = (options & 16U) != 0;
    const std::size_t slice = slice_sizes[options >> 5];
    const std::string_view stream(reinterpret_cast<const char *>(data + 1),
                                  std::min(size - 1, largest_stream));

    talmoro::testing::AllocationTracker tracker;
    Session s;
    s.calls.resize(commands);
    tovraAsyncContext *ac = tovraAsyncConnect("127.0.0.1", listener_port());
    if (ac == nullptr) fail("connect");
    ac->data = &s;
    tovraAsyncSetDisconnectCallback(ac, on_disconnect);
    tovraAsyncSetCleanupCallback(ac, on_cleanup, &s);
    tovraAsyncSetWatchCallback(ac, on_watch, &s);
    for (std::size_t i = 0; i < commands; ++i) {
        void *tag = reinterpret_cast<void *>(i);
        // While subscribed only PING (of the ordinary commands) is accepted.
        const int queued =
            !subscribing
                ? (i % 2 == 0 ? tovraAsyncCommand(ac, on_reply, tag, "GET k:%d", static_cast<int>(i))
                              : tovraAsyncCommandView(ac, on_view, tag, "GET k:%d", static_cast<int>(i)))
            : i == 0 ? tovraAsyncCommand(ac, on_reply, tag, "SUBSCRIBE ch")
                     : tovraAsyncCommand(ac, on_reply, tag, "PING");
        if (queued != TOVRA_OK) fail("command refused");
    }
    pollfd incoming{listener(), POLLIN, 0};
    if (::poll(&incoming, 1, wait_ms) != 1) fail("no connection");
    const int peer = ::accept(listener(), nullptr, nullptr);
    if (peer < 0) fail("accept");
    // Every slice goes out at once, not held back for the last one's ACK.
    const int on = 1;
    ::setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

    for (std::size_t at = 0; at < stream.size(); at += slice) {
        const std::string_view piece = stream.substr(at, slice);
        // A context that failed has closed its end: the rest goes nowhere.
        if (::send(peer, piece.data(), piece.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(piece.size()))
            break;
        // Whatever the context wants now: a turn for each slice.
        if ((s.events & TOVRA_WATCH_WRITE) != 0 || (s.events & TOVRA_WATCH_READ) != 0) drive(ac, s);
    }
    end_peer(peer, reset);
    for (std::size_t turns = 0; drive(ac, s); ++turns)
        if (turns > largest_stream + 16) fail("the context never ends");
    if (!s.released) tovraAsyncFree(ac);

    check(s, expected_replies(stream), reset, subscribing);
    if (tracker.live() != 0) fail("blocks leaked");
    return 0;
}
