// Buffered I/O on a connected context, reply taking, and the append and
// command families built on them.
#include "platform/winsock.h"

#include <talmoro/talmoro.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cache/client_cache.h"
#include "context.h"
#include "format.h"
#include "mox_internal.h"
#include "output.h"
#include "protocol.h"
#include "reader.h"
#include "reply_view.h"
#include "seam.h"

namespace {

namespace ws = talmoro::winsock;

// The receive area of one tovraBufferRead, on the stack.
constexpr int receive_area_size = 16384;
// EAGAIN in the numbering the error texts are looked up in.
constexpr int errno_would_block = 11;
// A code that this client has always taken as would-block as well.
constexpr int legacy_would_block = 2;

[[nodiscard]] bool is_blocking(const tovraContext *c) noexcept { return (c->flags & TOVRA_BLOCK) != 0; }

void copy_reader_error(tovraContext *c) noexcept { __tovraSetError(c, c->reader->err, c->reader->errmsg); }

void record_out_of_memory(tovraContext *c) noexcept { __tovraSetError(c, TOVRA_ERR_OOM, "Out of memory"); }

// A failed append's error, out of the append's path (its message would
// otherwise take room on the stack of every append): a refused format
// given with its refusal names its conversion, and a refusal is never
// taken for memory.
[[gnu::cold, gnu::noinline]] int record_append_failure(
    tovraContext *c, talmoro::detail::FormatResult result, const char *format = nullptr,
    const talmoro::detail::FormatRefusal *refusal = nullptr) noexcept {
    char message[sizeof c->errmsg];
    __tovraSetError(
        c, talmoro::detail::describeFormatFailure(result, format, refusal, message, sizeof message), message);
    return TOVRA_ERR;
}

// A request of no arguments. The server never answers it, so once queued
// it would take the reply of the command after it, and the last command
// would wait for ever: it is refused instead.
constexpr std::string_view empty_request = "*0\r\n";

[[nodiscard]] int refuse_empty_command(tovraContext *c) noexcept {
    return record_append_failure(c, talmoro::detail::FormatResult::empty);
}

// Each command appended is owed one reply, each reply taken pays one
// (see ContextHead): the pool tells a context it can hand out again by it.
void count_appended(tovraContext *c) noexcept { ++talmoro::detail::owed_replies_of(c); }

void count_taken(tovraContext *c) noexcept {
    std::uint32_t &owed = talmoro::detail::owed_replies_of(c);
    owed -= static_cast<std::uint32_t>(owed != 0);
}

// An encoding's outcome as the append family reports it.
[[nodiscard]] int appended(tovraContext *c, talmoro::detail::FormatResult result) noexcept {
    if (result != talmoro::detail::FormatResult::ok) [[unlikely]]
        return record_append_failure(c, result);
    count_appended(c);
    return TOVRA_OK;
}

// A hit of the client-side cache takes its request back unsent: it is owed
// no reply.
[[nodiscard]] void *cached_command(tovraContext *c, talmoro::detail::ClientCache &cache,
                                   std::size_t queued) noexcept {
    tovraClientCacheStats before{};
    tovraClientCacheStats after{};
    (void)tovraGetClientCacheStats(c, &before);
    void *reply = talmoro::detail::takeCachedCommand(c, cache, queued);
    if (tovraGetClientCacheStats(c, &after) == TOVRA_OK && after.hits != before.hits) count_taken(c);
    return reply;
}

// After recv or send returned -1. TOVRA_OK when the call merely would have
// blocked on a non-blocking context (which then waits for `wait`);
// otherwise the failure is recorded. errno keeps the classified code for the
// caller to read.
[[nodiscard]] int classify_socket_failure(tovraContext *c, talmoro::detail::TransportSlot &slot,
                                          int wait) noexcept {
    errno = ws::WSAGetLastError();
    if (errno == legacy_would_block || errno == ws::WSAEWOULDBLOCK) errno = errno_would_block;
    if (errno == errno_would_block && !is_blocking(c)) {
        slot.waits_for = wait;
        return TOVRA_OK;
    }
    slot.waits_for = 0;
    __tovraSetError(c, TOVRA_ERR_IO, nullptr);
    return TOVRA_ERR;
}

// One receive of up to `size` bytes into `buffer`, through the context's
// transport when it has one: the bytes received, 0 when a non-blocking
// context must wait, or -1 with the failure recorded.
[[nodiscard]] int receive_some(tovraContext *c, char *buffer, int size) noexcept {
    talmoro::detail::TransportSlot &slot = talmoro::detail::transport_slot(c);
    if (slot.functions != nullptr) return talmoro::detail::receiveThroughTransport(c, buffer, size);
    const int received = ws::recv(c->sock, buffer, size, 0);
    if (received > 0) {
        slot.waits_for = 0;
        return received;
    }
    if (received == 0) {
        __tovraSetError(c, TOVRA_ERR_EOF, "Server closed the connection");
        return -1;
    }
    return classify_socket_failure(c, slot, TOVRA_WAIT_READ) == TOVRA_OK ? 0 : -1;
}

// One send of `size` bytes of the output buffer from `offset` on, likewise:
// the bytes taken (0 when a non-blocking context must wait), or -1.
[[nodiscard]] int send_some(tovraContext *c, std::size_t offset, int size) noexcept {
    talmoro::detail::TransportSlot &slot = talmoro::detail::transport_slot(c);
    const char *from = c->outbuf + offset;
    if (slot.functions != nullptr) return talmoro::detail::sendThroughTransport(c, from, size);
    const int sent = ws::send(c->sock, from, size, 0);
    if (sent >= 0) {
        slot.waits_for = 0;
        return sent;
    }
    return classify_socket_failure(c, slot, TOVRA_WAIT_WRITE) == TOVRA_OK ? 0 : -1;
}

// Everything was sent: a fresh buffer gives the grown capacity back. If
// none can be had, the old one, emptied, serves on; nothing is lost.
void reset_output(tovraContext *c) noexcept {
    if (mox fresh = moxempty(); fresh != nullptr) {
        moxfree(c->outbuf);
        c->outbuf = fresh;
    } else {
        moxrange(c->outbuf, 1, 0);  // start past end: cut to nothing
    }
}

// Every queued request goes out, the sent part cut off the front as
// writeOutputFrom() cuts it, and what is left cut once at the end: a long
// pipeline is not moved once per short send.
[[nodiscard]] int write_until_done(tovraContext *c) noexcept {
    std::size_t sent = 0;
    int result = TOVRA_OK;
    do {
        result = talmoro::detail::writeOutputFrom(c, sent);
    } while (result == TOVRA_OK && moxlength(c->outbuf) > 0);
    if (sent > 0) moxrange(c->outbuf, static_cast<std::int32_t>(sent), -1);
    return result;
}

// A bulk string too large for one more read is received straight into its
// reply, each receive asking for all that is missing, so that its bytes are
// copied once, as the floor copies them. Not applicable: TOVRA_OK and no
// reply; a failed receive: TOVRA_ERR, the reader left as tovraBufferRead
// would have left it.
[[nodiscard]] int receive_large_bulk(tovraContext *c, void **taken) noexcept {
    talmoro::detail::DirectBulk bulk{};
    if (!talmoro::detail::beginDirectBulk(c->reader, receive_area_size, bulk)) return TOVRA_OK;
    constexpr std::uint32_t largest_receive = 0x7fffffff;
    while (bulk.missing > 0) {
        const int received =
            receive_some(c, bulk.next(), static_cast<int>(std::min(bulk.missing, largest_receive)));
        if (received < 0) {
            talmoro::detail::abandonDirectBulk(c->reader, bulk);
            return TOVRA_ERR;
        }
        talmoro::detail::advanceDirectBulk(bulk, static_cast<std::uint32_t>(received));
    }
    talmoro::detail::finishDirectBulk(c->reader, bulk, taken);
    return TOVRA_OK;
}

void *__tovraBlockForReply(tovraContext *c) noexcept {
    if (!is_blocking(c)) return nullptr;
    void *reply = nullptr;
    return tovraGetReply(c, &reply) == TOVRA_OK ? reply : nullptr;
}

}  // namespace

TALMORO_API int tovraBufferRead(tovraContext *c) noexcept {
    if (c->err != 0) return TOVRA_ERR;
    // When the reader's buffer holds bytes already and has the room, the
    // receive lands straight in it (a feed would only append there);
    // otherwise in the area here, which is then fed.
    char area[receive_area_size];
    char *direct = talmoro::detail::receiveRoom(c->reader, receive_area_size);
    const int received = receive_some(c, direct != nullptr ? direct : area, receive_area_size);
    if (received <= 0) return received == 0 ? TOVRA_OK : TOVRA_ERR;
    if (direct != nullptr) {
        talmoro::detail::commitReceived(c->reader, static_cast<std::uint32_t>(received));
        return TOVRA_OK;
    }
    if (tovraReaderFeed(c->reader, area, static_cast<std::uint32_t>(received)) != TOVRA_OK) {
        copy_reader_error(c);
        return TOVRA_ERR;
    }
    return TOVRA_OK;
}

// One send; the buffer then holds exactly the bytes not sent.
TALMORO_API int tovraBufferWrite(tovraContext *c, int *done) noexcept {
    std::size_t sent = 0;
    if (talmoro::detail::writeOutputFrom(c, sent) != TOVRA_OK) return TOVRA_ERR;
    if (sent > 0) moxrange(c->outbuf, static_cast<std::int32_t>(sent), -1);
    if (done != nullptr) *done = moxlength(c->outbuf) == 0 ? 1 : 0;
    return TOVRA_OK;
}

namespace talmoro::detail {

int writeOutputFrom(tovraContext *c, std::size_t &sent) noexcept {
    if (c->err != 0) return TOVRA_ERR;
    const std::size_t length = moxlength(c->outbuf);
    if (sent >= length) return TOVRA_OK;
    // A mox string never passes 2^31 - 1 bytes, so the length fits an int.
    const int took = send_some(c, sent, static_cast<int>(length - sent));
    if (took < 0) return TOVRA_ERR;
    sent += static_cast<std::size_t>(took);
    // A small front is kept: cutting it would move the whole rest for little memory.
    constexpr std::size_t worth_cutting = std::size_t{64} << 10;
    if (sent == length) {
        reset_output(c);
        sent = 0;
    } else if (sent >= worth_cutting && sent >= length - sent) {
        moxrange(c->outbuf, static_cast<std::int32_t>(sent), -1);
        sent = 0;
    }
    return TOVRA_OK;
}

}  // namespace talmoro::detail

// The reader itself releases a reply that has no place to go. Pushes go to
// the push handler: the reader tells the type of each root it hands out,
// so that the first protocol's replies pay one comparison.
TALMORO_API int tovraGetReplyFromReader(tovraContext *c, void **reply) noexcept {
    for (;;) {
        const int type = talmoro::detail::takeReply(c->reader, reply);
        // No reply (0) and TOVRA_ERR are below 1: one comparison passes
        // every reply that is no map or push.
        if (static_cast<unsigned>(type - 1) < TOVRA_REPLY_MAP - 1) [[likely]] {
            count_taken(c);
            return TOVRA_OK;
        }
        if (type == 0) return TOVRA_OK;
        if (type == TOVRA_ERR) {
            copy_reader_error(c);
            return TOVRA_ERR;
        }
        if (!talmoro::detail::takePush(c, *reply, type)) {
            count_taken(c);
            return TOVRA_OK;
        }
        *reply = nullptr;
    }
}

TALMORO_API int tovraGetReply(tovraContext *c, void **reply) noexcept {
    void *taken = nullptr;
    if (tovraGetReplyFromReader(c, &taken) != TOVRA_OK) return TOVRA_ERR;
    if (taken == nullptr && is_blocking(c)) {
        // Every queued request goes out before any reading starts.
        if (write_until_done(c) != TOVRA_OK) return TOVRA_ERR;
        while (taken == nullptr)
            if (tovraBufferRead(c) != TOVRA_OK || tovraGetReplyFromReader(c, &taken) != TOVRA_OK ||
                (taken == nullptr && receive_large_bulk(c, &taken) != TOVRA_OK))
                return TOVRA_ERR;
    }
    if (reply != nullptr)
        *reply = taken;
    else
        talmoro::detail::releaseReply(c->reader, taken);
    return TOVRA_OK;
}

// A view's reply stays in the reader's buffer, received there whole. Maps
// and pushes take the record path's routing.
TALMORO_API int tovraGetReplyView(tovraContext *c, tovraReplyView *view) noexcept {
    bool written = false;
    for (;;) {
        const int type = talmoro::detail::takeView(c->reader, view);
        // One comparison passes every reply below a map; none (0) and TOVRA_ERR wrap past it.
        if (static_cast<unsigned>(type) - 1 < TOVRA_REPLY_MAP - 1) [[likely]] {
            count_taken(c);
            return TOVRA_OK;
        }
        if (type == TOVRA_ERR) {
            copy_reader_error(c);
            return TOVRA_ERR;
        }
        if (type == 0) {
            if (!is_blocking(c)) return TOVRA_OK;
            // Every queued request goes out before any reading starts.
            if (!written && write_until_done(c) != TOVRA_OK) return TOVRA_ERR;
            written = true;
            // A large value is received into the buffer in receives as large as what is missing.
            std::uint32_t missing = 0;
            if (char *room = talmoro::detail::largeViewRoom(c->reader, receive_area_size, missing);
                room != nullptr) {
                constexpr std::uint32_t largest_receive = 0x7fffffff;
                const int received =
                    receive_some(c, room, static_cast<int>(std::min(missing, largest_receive)));
                if (received < 0) return TOVRA_ERR;
                talmoro::detail::commitReceived(c->reader, static_cast<std::uint32_t>(received));
                continue;
            }
            if (tovraBufferRead(c) != TOVRA_OK) return TOVRA_ERR;
            continue;
        }
        const int routed = talmoro::detail::routeViewed(c, *view, type);
        if (routed == 0) {
            count_taken(c);
            return TOVRA_OK;
        }
        if (routed == TOVRA_ERR) {
            view->type = 0;
            return TOVRA_ERR;
        }
    }
}

TALMORO_API int __tovraAppendCommand(tovraContext *c, const char *cmd, size_t len) noexcept {
    // Only the request exactly empty is looked at: the bytes stay unchecked
    // otherwise, and no request of the formatter's has that length.
    if (len == empty_request.size() && std::string_view(cmd, len) == empty_request) [[unlikely]]
        return refuse_empty_command(c);
    if (talmoro::detail::appendEncodedCommand(&c->outbuf, cmd, len)) {
        count_appended(c);
        return TOVRA_OK;
    }
    record_out_of_memory(c);
    return TOVRA_ERR;
}

// Commands are encoded straight onto the end of the output buffer, which a
// failure leaves as it was.
TALMORO_API int tovravAppendCommand(tovraContext *c, const char *format, va_list ap) noexcept {
    talmoro::detail::FormatRefusal refusal;  // written when the format is refused
    const talmoro::detail::FormatResult result =
        talmoro::detail::appendFormattedCommand(&c->outbuf, format, ap, &refusal);
    if (result != talmoro::detail::FormatResult::ok) [[unlikely]]
        return record_append_failure(c, result, format, &refusal);
    count_appended(c);
    return TOVRA_OK;
}

TALMORO_API int tovraAppendCommand(tovraContext *c, const char *format, ...) noexcept {
    va_list ap;
    va_start(ap, format);
    const int result = tovravAppendCommand(c, format, ap);
    va_end(ap);
    return result;
}

TALMORO_API int tovraAppendCommandArgv(tovraContext *c, int argc, const char **argv,
                                       const size_t *argvlen) noexcept {
    // A count of 0 encodes as the empty request whatever the vector is.
    if (argc == 0) [[unlikely]]
        return refuse_empty_command(c);
    return appended(c, talmoro::detail::appendFormattedCommandArgv(&c->outbuf, argc, argv, argvlen));
}

// With client-side caching on, the cache sees the request it may answer;
// without, the one cost is the test of its pointer.
TALMORO_API void *tovravCommand(tovraContext *c, const char *format, va_list ap) noexcept {
    if (talmoro::detail::ClientCache *cache = talmoro::detail::client_cache_of(c); cache != nullptr)
        [[unlikely]] {
        const std::size_t queued = moxlength(c->outbuf);
        if (tovravAppendCommand(c, format, ap) != TOVRA_OK) return nullptr;
        return cached_command(c, *cache, queued);
    }
    if (tovravAppendCommand(c, format, ap) != TOVRA_OK) return nullptr;
    return __tovraBlockForReply(c);
}

TALMORO_API void *tovraCommand(tovraContext *c, const char *format, ...) noexcept {
    va_list ap;
    va_start(ap, format);
    void *reply = tovravCommand(c, format, ap);
    va_end(ap);
    return reply;
}

TALMORO_API void *tovraCommandArgv(tovraContext *c, int argc, const char **argv,
                                   const size_t *argvlen) noexcept {
    if (talmoro::detail::ClientCache *cache = talmoro::detail::client_cache_of(c); cache != nullptr)
        [[unlikely]] {
        const std::size_t queued = moxlength(c->outbuf);
        if (tovraAppendCommandArgv(c, argc, argv, argvlen) != TOVRA_OK) return nullptr;
        return cached_command(c, *cache, queued);
    }
    if (tovraAppendCommandArgv(c, argc, argv, argvlen) != TOVRA_OK) return nullptr;
    return __tovraBlockForReply(c);
}
