// A client session against a peer that sends arbitrary bytes. A context
// connected over loopback takes replies while the peer's side (played by
// this thread) sends the input's bytes in slices and then closes or resets
// the connection. The session must hand out exactly the replies that a
// lone reader gives for the same bytes fed at once (its pushes reaching the
// push handler, in their places, instead), end in that reader's
// error or else in the transport's, refuse socket steps afterwards, and
// release everything it made.
//
// Input layout: byte 0 holds the options (bit 0: a non-blocking context,
// bit 1: reset instead of close, bits 2-4: the count of slice-size bytes
// less one, bit 5: requests first); then the slice-size bytes (each a
// slice of 1 to 256 bytes, used in turn); then two bytes, little-endian,
// of the point at which the peer closes, taken modulo the stream's length
// + 1; with bit 5, six bytes that place three values in the output buffer
// (see append_requests); the rest is the stream the peer sends, up to
// 32 KiB of it. After 256 slices the rest of the stream goes in one piece,
// which keeps every input quick.
//
// With bit 5 the client first appends requests whose values lie in its
// own output buffer, which each append may grow and move; the peer must
// receive exactly the requests of those values, read before any move.
//
// Arrays of more than 65536 elements fail as out of memory (in the session
// and in the lone reader alike): the default table reserves the whole
// pointer array when the count arrives, up to 16 GiB.
#include "platform/winsock.h"  // before any system socket header

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <talmoro/talmoro.h>

#include "alloc_failure.h"
#include "mox_internal.h"
#include "reply.h"
#include "test_helpers.h"

namespace {

using talmoro::testing::request_bytes;
using talmoro::testing::system_text;

// The stream fits the socket buffers of a loopback connection, so that
// the peer never waits for the client.
constexpr std::size_t largest_stream = std::size_t{32} << 10;
constexpr std::size_t most_slices = 256;
constexpr std::int32_t largest_array = 65536;
constexpr std::size_t value_place_bytes = 6;
// The first request's share of the stream, which later values are cut from.
constexpr std::size_t largest_first_value = 1024;
// Only a safety net: every wait below has its bytes or its close already on
// the way when it starts.
constexpr int wait_ms = 1000;

[[noreturn]] void fail(const char *what, const std::string &detail = {}) {
    std::fprintf(stderr, "session_fuzz: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
    std::abort();
}

void *make_bounded_array(const tovraReadTask *task, std::int32_t elements) {
    return elements > largest_array ? nullptr : talmoro::detail::defaultFunctions.makeArray(task, elements);
}

// The newer protocol's aggregates are bounded the same way.
void *make_bounded_aggregate(const tovraReadTask *task, std::int32_t elements) {
    return elements > largest_array ? nullptr
                                    : talmoro::detail::defaultFunctions.makeAggregate(task, elements);
}

const tovraReplyObjectFunctions bounded_table = {
    talmoro::detail::defaultFunctions.makeString,    make_bounded_array,
    talmoro::detail::defaultFunctions.makeInteger,   talmoro::detail::defaultFunctions.makeNil,
    talmoro::detail::defaultFunctions.releaseObject, talmoro::detail::defaultFunctions.makeDouble,
    talmoro::detail::defaultFunctions.makeBool,      make_bounded_aggregate,
    talmoro::detail::defaultFunctions.makeBigNumber, talmoro::detail::defaultFunctions.makeVerbatim,
    talmoro::detail::defaultFunctions.makeAttribute};

// The peer's listening socket on 127.0.0.1, made on first use (the replay
// driver calls no initialiser) and kept for the process's life.
class Listener {
public:
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            ::listen(fd_, 4) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            fail("no loopback listener");
        port_ = ntohs(address.sin_port);
    }

    int port() const { return port_; }

    // The peer's end of the connection just made, or -1.
    int accept_one() const {
        pollfd ready{fd_, POLLIN, 0};
        if (::poll(&ready, 1, wait_ms) != 1) return -1;
        return ::accept(fd_, nullptr, nullptr);
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

struct Options {
    bool blocking = true;
    bool reset = false;
    bool requests = false;
    std::uint8_t value_places[value_place_bytes] = {};
    std::vector<std::size_t> slices;
    std::string_view stream;  // the bytes the peer sends before it closes
};

bool parse(const std::uint8_t *data, std::size_t size, Options &out) {
    if (size == 0) return false;
    out.blocking = (data[0] & 1) == 0;
    out.reset = (data[0] & 2) != 0;
    out.requests = (data[0] & 32) != 0;
    const std::size_t slice_bytes = ((data[0] >> 2) & 7) + 1;
    const std::size_t header = 3 + slice_bytes + (out.requests ? value_place_bytes : 0);
    if (size < header) return false;
    for (std::size_t i = 1; i <= slice_bytes; ++i) out.slices.push_back(std::size_t{data[i]} + 1);
    const std::size_t close_point = data[1 + slice_bytes] | std::size_t{data[2 + slice_bytes]} << 8;
    if (out.requests) std::memcpy(out.value_places, data + 3 + slice_bytes, value_place_bytes);
    std::string_view stream(reinterpret_cast<const char *>(data) + header, size - header);
    if (stream.size() > largest_stream) stream = stream.substr(0, largest_stream);
    out.stream = stream.substr(0, close_point % (stream.size() + 1));
    return true;
}

void dump_into(const tovraReply *r, std::string &out) {
    out += std::to_string(r->type);
    switch (r->type) {
        case TOVRA_REPLY_INTEGER: out += ' ' + std::to_string(r->integer); break;
        case TOVRA_REPLY_NIL: break;
        case TOVRA_REPLY_ARRAY:
            out += '[';
            for (std::uint32_t i = 0; i < r->elements; ++i) {
                dump_into(r->element[i], out);
                out += ',';
            }
            out += ']';
            break;
        default:
            out += ' ' + std::to_string(r->len) + ':';
            out.append(r->str, static_cast<std::size_t>(r->len));
            break;
    }
}

std::string taken(void *reply) {
    std::string dump;
    dump_into(static_cast<const tovraReply *>(reply), dump);
    freeReplyObject(reply);
    return dump;
}

struct Outcome {
    std::vector<std::string> replies;
    int err = 0;
    std::string errmsg;
};

// What the context makes of a push: the handler's, never a reply.
std::string taken_push(void *reply) { return "push " + taken(reply); }

// What a lone reader makes of the whole stream.
Outcome expected_outcome(std::string_view stream) {
    Outcome out;
    tovraReader *r = tovraReaderCreate();
    if (r == nullptr) fail("no reader");
    r->ops = &bounded_table;
    if (tovraReaderFeed(r, stream.data(), static_cast<std::uint32_t>(stream.size())) == TOVRA_OK) {
        void *reply = nullptr;
        while (tovraReaderGetReply(r, &reply) == TOVRA_OK && reply != nullptr)
            out.replies.push_back(static_cast<const tovraReply *>(reply)->type == TOVRA_REPLY_PUSH
                                      ? taken_push(reply)
                                      : taken(reply));
    }
    out.err = r->err;
    out.errmsg = r->errmsg;
    tovraReaderFree(r);
    return out;
}

// The client's side: one context, its replies kept as dumps.
class Client {
public:
    explicit Client(bool blocking)
        : c_(blocking ? tovraConnect("127.0.0.1", listener().port())
                      : tovraConnectNonBlock("127.0.0.1", listener().port())) {
        if (c_ == nullptr || c_->err != 0) fail("no connection", c_ != nullptr ? c_->errmsg : "no context");
        c_->reader->ops = &bounded_table;
        tovraSetPushHandler(c_, on_push, this);
        if (blocking && tovraSetTimeout(c_, timeval{wait_ms / 1000, 0}) != TOVRA_OK)
            fail("no receive time-out", c_->errmsg);
    }
    ~Client() { tovraFree(c_); }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    static const Listener &listener() {
        static const Listener instance;
        return instance;
    }

    bool failed() const { return c_->err != 0; }
    const tovraContext &context() const { return *c_; }
    const std::vector<std::string> &replies() const { return replies_; }

    // Appends a request with the stream's first bytes, fills the buffer's
    // spare room, then appends a format and a vector request whose values
    // are ranges of the buffer placed by the input. Returns the bytes that
    // must go out.
    std::string append_requests(const Options &options) {
        const std::string_view first = options.stream.substr(0, largest_first_value);
        const std::string padding(64, 'p');  // keeps every buffer long enough for long values
        const char *first_argv[] = {"ECHO", first.data(), padding.c_str()};
        const std::size_t first_lengths[] = {4, first.size(), padding.size()};
        if (tovraAppendCommandArgv(c_, 3, first_argv, first_lengths) != TOVRA_OK)
            fail("the first request was not appended", c_->errmsg);
        const std::string filler(talmoro::detail::mox_avail(c_->outbuf), '~');
        if (__tovraAppendCommand(c_, filler.data(), filler.size()) != TOVRA_OK)
            fail("the filler was not appended", c_->errmsg);

        const Range a = place(options.value_places[0], options.value_places[1]);
        const Range b = place(options.value_places[2], options.value_places[3]);
        std::string expected = pending();
        expected += request_bytes({"SET", {c_->outbuf + a.start, a.length}, c_->outbuf + b.start});
        if (tovraAppendCommand(c_, "SET %b %s", c_->outbuf + a.start, a.length, c_->outbuf + b.start) !=
            TOVRA_OK)
            fail("a format request with values in the buffer failed", c_->errmsg);
        check_pending(expected);

        const Range d = place(options.value_places[4], options.value_places[5]);
        const char *argv[] = {"MSET", c_->outbuf + b.start, c_->outbuf + d.start};
        const std::size_t lengths[] = {4, b.length, d.length};
        expected += request_bytes({"MSET", {argv[1], b.length}, {argv[2], d.length}});
        if (tovraAppendCommandArgv(c_, 3, argv, lengths) != TOVRA_OK)
            fail("a vector request with values in the buffer failed", c_->errmsg);
        check_pending(expected);
        return expected;
    }

    // One write of what is pending, if anything is.
    void write_step() {
        int done = 0;
        if (tovraBufferWrite(c_, &done) != TOVRA_OK) fail("the requests could not be written", c_->errmsg);
    }

    // One receive of what the peer sent last, then every reply completed.
    void read_step() {
        if (!readable()) fail("sent bytes did not arrive");
        if (tovraBufferRead(c_) == TOVRA_OK) take_completed();
    }

    // After the peer has gone: replies until the session fails.
    void finish() {
        if (blocking()) {
            void *reply = nullptr;
            while (tovraGetReply(c_, &reply) == TOVRA_OK) {
                if (reply == nullptr) fail("a blocking reply wait came back empty");
                replies_.push_back(taken(reply));
            }
            return;
        }
        while (!failed()) read_step();
    }

    // A context in error leaves the socket alone and keeps its error.
    void check_refuses_socket_steps() {
        const int err = c_->err;
        const std::string errmsg = c_->errmsg;
        int done = -1;
        if (tovraBufferRead(c_) != TOVRA_ERR || tovraBufferWrite(c_, &done) != TOVRA_ERR || done != -1)
            fail("a socket step ran on a context in error");
        if (c_->err != err || errmsg != c_->errmsg) fail("the error changed", c_->errmsg);
    }

private:
    struct Range {
        std::size_t start;
        std::size_t length;
    };

    // A range of the output buffer: its start a share of the buffer, its
    // length up to 510 bytes, cut at the buffer's end.
    Range place(std::uint8_t start_share, std::uint8_t length_half) const {
        const std::size_t size = moxlength(c_->outbuf);
        const std::size_t start = start_share * size / 256;
        return {start, std::min<std::size_t>(std::size_t{length_half} * 2, size - start)};
    }

    std::string pending() const { return {c_->outbuf, moxlength(c_->outbuf)}; }

    void check_pending(const std::string &expected) const {
        if (pending() != expected) fail("an append with values in the output buffer queued other bytes");
    }

    bool blocking() const { return (c_->flags & TOVRA_BLOCK) != 0; }

    static void on_push(void *client, void *reply) {
        static_cast<Client *>(client)->replies_.push_back(taken_push(reply));
    }

    bool readable() const {
        if (blocking()) return true;  // the receive waits, bounded by its time-out
        pollfd ready{c_->sock, POLLIN, 0};
        return ::poll(&ready, 1, wait_ms) == 1;
    }

    void take_completed() {
        void *reply = nullptr;
        // On a non-blocking context the reply wait does no I/O.
        while ((blocking() ? tovraGetReplyFromReader(c_, &reply) : tovraGetReply(c_, &reply)) == TOVRA_OK &&
               reply != nullptr)
            replies_.push_back(taken(reply));
    }

    tovraContext *c_;
    std::vector<std::string> replies_;
};

class Peer {
public:
    explicit Peer(int fd) : fd_(fd) {
        if (fd_ < 0) fail("no connection accepted");
        const ::timeval bound{wait_ms / 1000, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
        // Each slice leaves at once, not held back until the last is acknowledged.
        const int no_delay = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof no_delay);
    }
    ~Peer() { close(); }
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    // Adds what has arrived to `into`; false when nothing arrives in time.
    bool receive(std::string &into) {
        pollfd ready{fd_, POLLIN, 0};
        if (::poll(&ready, 1, wait_ms) != 1) return false;
        char area[16384];
        const ssize_t n = ::recv(fd_, area, sizeof area, 0);
        if (n <= 0) return false;
        into.append(area, static_cast<std::size_t>(n));
        return true;
    }

    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) fail("the peer could not send");
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // Closes first, so that the waiting state stays on the peer's side and
    // the client's ports are free again at once.
    void close(bool reset = false) {
        if (fd_ < 0) return;
        if (reset) {
            const ::linger abort_on_close{1, 0};
            ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
        }
        ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

void check(const Client &client, const Options &options, const Outcome &expected) {
    if (client.replies() != expected.replies)
        fail("the session gave other replies than a lone reader",
             std::to_string(client.replies().size()) + " against " + std::to_string(expected.replies.size()));
    const tovraContext &c = client.context();
    int err = expected.err;
    std::string errmsg = expected.errmsg;
    if (err == 0) {
        err = options.reset ? TOVRA_ERR_IO : TOVRA_ERR_EOF;
        errmsg =
            options.reset ? system_text(talmoro::winsock::WSAECONNRESET) : "Server closed the connection";
    }
    if (c.err != err || errmsg != c.errmsg)
        fail("the session ended in another error", std::to_string(c.err) + " \"" + c.errmsg +
                                                       "\", expected " + std::to_string(err) + " \"" +
                                                       errmsg + "\"");
}

// The peer takes every request before it answers, so that nothing unread
// turns its close into a reset.
void exchange_requests(Client &client, Peer &peer, const Options &options) {
    const std::string expected = client.append_requests(options);
    std::string received;
    while (received.size() < expected.size()) {
        client.write_step();
        if (!peer.receive(received)) fail("the requests did not arrive");
    }
    if (received != expected) fail("the peer received other bytes than were appended");
}

void run(const Options &options) {
    const Outcome expected = expected_outcome(options.stream);
    Client client(options.blocking);
    Peer peer(Client::listener().accept_one());
    if (options.requests) exchange_requests(client, peer, options);
    std::string_view rest = options.stream;
    for (std::size_t turn = 0; turn < most_slices && !rest.empty() && !client.failed(); ++turn) {
        const std::string_view slice = rest.substr(0, options.slices[turn % options.slices.size()]);
        rest.remove_prefix(slice.size());
        peer.send(slice);
        client.read_step();
    }
    if (!client.failed()) peer.send(rest);
    peer.close(options.reset);
    if (!client.failed()) client.finish();
    check(client, options, expected);
    client.check_refuses_socket_steps();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    Options options;
    if (!parse(data, size, options)) return 0;
    talmoro::testing::AllocationTracker tracker;
    run(options);
    if (tracker.live() != 0) fail("blocks leaked", std::to_string(tracker.live()));
    return 0;
}
