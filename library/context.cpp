// The connection context: creation and release, error recording, error
// texts.
#include "context.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "alloc.h"
#include "cache/client_cache.h"
#include "layout.h"
#include "options/options.h"
#include "platform/winsock.h"
#include "seam.h"

namespace {

// Callers read the record's fields directly, so its layout is part of the ABI.
static_assert(offsetof(tovraContext, err) == 0);
static_assert(offsetof(tovraContext, errmsg) == 4);
static_assert(sizeof(tovraContext::errmsg) == 128);
static_assert(offsetof(tovraContext, sock) == 132);
static_assert(offsetof(tovraContext, flags) == 136);
static_assert(offsetof(tovraContext, outbuf) == talmoro::detail::align_up(140, alignof(mox)));
static_assert(offsetof(tovraContext, reader) == offsetof(tovraContext, outbuf) + sizeof(mox));

constexpr std::size_t max_message_length = sizeof(tovraContext::errmsg) - 1;

// The block of a context: the public record first, so that a pointer to
// one is a pointer to the other.
struct ContextBlock {
    tovraContext context;
    std::uint32_t owed_replies;  // where ContextHead has it
    talmoro::detail::ConnectSettings settings;
    talmoro::detail::TransportSlot transport;
    talmoro::detail::ProtocolState protocol;
    talmoro::detail::ClientCache *cache;
    talmoro::detail::ReconnectSource *reconnect_source;
};
static_assert(offsetof(ContextBlock, context) == 0);
static_assert(offsetof(ContextBlock, owed_replies) == offsetof(talmoro::detail::ContextHead, owed_replies));

// System texts end in CR LF; the stored message never does.
void strip_line_end(char *text, std::uint32_t length) noexcept {
    if (length > 2 && text[length - 2] == '\r') text[length - 2] = '\0';
}

}  // namespace

namespace talmoro::detail {

tovraContext *tovraContextInit() noexcept {
    auto *block = static_cast<ContextBlock *>(allocate_zeroed(1, sizeof(ContextBlock)));
    if (block == nullptr) return nullptr;
    tovraContext *c = &block->context;
    block->protocol.version = 2;
    c->outbuf = moxempty();
    c->reader = tovraReaderCreate();
    // A context without its buffer or reader could not do its work.
    if (c->outbuf == nullptr || c->reader == nullptr) {
        tovraFree(c);
        return nullptr;
    }
    return c;
}

void releaseSetup(ConnectionSetup &setup) noexcept {
    if (setup.request != nullptr) {
        std::memset(setup.request, 0, moxlength(setup.request));
        moxfree(setup.request);
    }
    if (setup.tls != nullptr) tlsHooksOf(setup.tls).release(setup.tls);
    setup = ConnectionSetup{};
}

ConnectSettings &settings_of(tovraContext *c) noexcept {
    return reinterpret_cast<ContextBlock *>(c)->settings;
}

const ConnectSettings &settings_of(const tovraContext *c) noexcept {
    return reinterpret_cast<const ContextBlock *>(c)->settings;
}

ProtocolState &protocol_of(tovraContext *c) noexcept { return reinterpret_cast<ContextBlock *>(c)->protocol; }

const ProtocolState &protocol_of(const tovraContext *c) noexcept {
    return reinterpret_cast<const ContextBlock *>(c)->protocol;
}

ClientCache *&client_cache_of(tovraContext *c) noexcept { return reinterpret_cast<ContextBlock *>(c)->cache; }

// Bytes not parsed yet, or an aggregate whose elements are still coming
// (the frame of a next reply is set up before its first byte: `depth`
// can't tell).
bool owesReplies(const tovraContext *c) noexcept {
    const tovraReader *r = c->reader;
    const std::uint32_t owed = reinterpret_cast<const ContextBlock *>(c)->owed_replies;
    return owed != 0 || r->pos < r->len || r->reply != nullptr;
}

const ReconnectSource *reconnect_source_of(const tovraContext *c) noexcept {
    return reinterpret_cast<const ContextBlock *>(c)->reconnect_source;
}

bool setReconnectSource(tovraContext *c, const ReconnectSource &source) noexcept {
    ReconnectSource *&kept = reinterpret_cast<ContextBlock *>(c)->reconnect_source;
    assert(kept == nullptr);
    auto *copy = static_cast<ReconnectSource *>(allocate(sizeof(ReconnectSource)));
    if (copy == nullptr) return false;
    *copy = source;
    kept = copy;
    return true;
}

TransportSlot &transport_slot(tovraContext *c) noexcept {
    return reinterpret_cast<ContextBlock *>(c)->transport;
}

const TransportSlot &transport_slot(const tovraContext *c) noexcept {
    return reinterpret_cast<const ContextBlock *>(c)->transport;
}

}  // namespace talmoro::detail

TALMORO_API void __tovraSetError(tovraContext *c, int type, const char *str) noexcept {
    c->err = type;
    if (str != nullptr) {
        const std::size_t length = std::min(std::strlen(str), max_message_length);
        std::memmove(c->errmsg, str, length);  // str may be errmsg itself
        c->errmsg[length] = '\0';
        return;
    }
    assert(type == TOVRA_ERR_IO);
    tovraStrerror(errno, c->errmsg, sizeof c->errmsg);
}

TALMORO_API int tovraStrerror(int errnum, char *buf, size_t buflen) noexcept {
    namespace win32 = talmoro::win32;
    const auto size =
        static_cast<std::uint32_t>(std::min<std::size_t>(buflen, std::numeric_limits<std::uint32_t>::max()));
    const std::uint32_t written =
        win32::FormatMessageA(win32::FORMAT_MESSAGE_FROM_SYSTEM | win32::FORMAT_MESSAGE_IGNORE_INSERTS,
                              nullptr, static_cast<std::uint32_t>(errnum), 0, buf, size, nullptr);
    if (written != 0) {
        strip_line_end(buf, written);
        return 0;
    }
    const char *fallback = std::strerror(errnum);
    const std::size_t length = std::strlen(fallback);
    if (length < buflen) {
        std::memcpy(buf, fallback, length + 1);
        return 0;
    }
    errno = ERANGE;
    return -1;
}

TALMORO_API void tovraFree(tovraContext *c) noexcept {
    if (c == nullptr) return;
    talmoro::detail::releaseClientCache(c);
    // Before the socket goes: a transport may still have a word to send.
    talmoro::detail::closeTransport(c);
    if (c->sock > 0) talmoro::winsock::closesocket(c->sock);
    if (c->outbuf != nullptr) moxfree(c->outbuf);
    if (c->reader != nullptr) tovraReaderFree(c->reader);
    moxfree(talmoro::detail::settings_of(c).address);
    talmoro::detail::releaseSetup(talmoro::detail::settings_of(c).setup);
    if (talmoro::detail::ReconnectSource *source = reinterpret_cast<ContextBlock *>(c)->reconnect_source;
        source != nullptr) {
        if (source->release != nullptr) source->release(source->data);
        talmoro::detail::release(source);
    }
    talmoro::detail::release(c);
}
