// The newer protocol on a context: choosing it with HELLO, and the pushes
// that come between the replies.
#include "protocol.h"

#include <charconv>
#include <string_view>

#include "cache/client_cache.h"
#include "context.h"
#include "reader.h"
#include "reply.h"

namespace {

using talmoro::detail::protocol_of;

[[nodiscard]] std::string_view text_of(const tovraReply *r) noexcept {
    if (r->type != TOVRA_REPLY_STRING && r->type != TOVRA_REPLY_STATUS) return {};
    return {r->str, static_cast<std::size_t>(r->len)};
}

// A subscribe-family confirmation is the reply of the command that asked.
[[nodiscard]] bool is_confirmation(const tovraReply *push) noexcept {
    if (push->elements == 0) return false;
    const std::string_view kind = text_of(push->element[0]);
    for (const std::string_view name :
         {"subscribe", "psubscribe", "ssubscribe", "unsubscribe", "punsubscribe", "sunsubscribe"})
        if (kind == name) return true;
    return false;
}

// HELLO's map names the protocol agreed on under "proto".
void note_protocol(tovraContext *c, const tovraReply *map) noexcept {
    for (std::uint32_t i = 0; i + 1 < map->elements; i += 2) {
        const tovraReply *value = map->element[i + 1];
        if (text_of(map->element[i]) == "proto" && value->type == TOVRA_REPLY_INTEGER &&
            (value->integer == 2 || value->integer == 3))
            protocol_of(c).version = static_cast<int>(value->integer);
    }
}

}  // namespace

namespace talmoro::detail {

void makeHelloArguments(HelloArguments &out, int protover, const char *user, const char *password,
                        const char *clientname) noexcept {
    *std::to_chars(out.version, out.version + sizeof out.version - 1, protover).ptr = '\0';
    out.argv[0] = "HELLO";
    out.argv[1] = out.version;
    out.argc = 2;
    if (password != nullptr) {
        out.argv[out.argc++] = "AUTH";
        out.argv[out.argc++] = user != nullptr ? user : "default";
        out.argv[out.argc++] = password;
    }
    if (clientname != nullptr) {
        out.argv[out.argc++] = "SETNAME";
        out.argv[out.argc++] = clientname;
    }
}

bool takePush(tovraContext *c, void *root, int type) noexcept {
    const bool default_objects = c->reader->ops == &defaultFunctions;
    if (type == TOVRA_REPLY_MAP) {
        if (default_objects) note_protocol(c, static_cast<const tovraReply *>(root));
        return false;
    }
    if (type != TOVRA_REPLY_PUSH) return false;
    if (default_objects && is_confirmation(static_cast<const tovraReply *>(root))) return false;
    // The cache hears of invalidations before the handler takes them.
    if (ClientCache *cache = client_cache_of(c); cache != nullptr) notePush(*cache, root, default_objects);
    const ProtocolState &state = protocol_of(c);
    if (state.push_handler != nullptr)
        state.push_handler(state.push_priv, root);
    else
        (void)releaseReply(c->reader, root);
    return true;
}

}  // namespace talmoro::detail

TALMORO_API tovraReply *tovraHello(tovraContext *c, int protover, const char *user, const char *password,
                                   const char *clientname) noexcept {
    talmoro::detail::HelloArguments hello;
    talmoro::detail::makeHelloArguments(hello, protover, user, password, clientname);
    auto *reply = static_cast<tovraReply *>(tovraCommandArgv(c, hello.argc, hello.argv, nullptr));
    // A map notes itself as it arrives; under protocol 2 HELLO answers with an array.
    if (reply != nullptr && c->reader->ops == &talmoro::detail::defaultFunctions &&
        reply->type == TOVRA_REPLY_ARRAY && protover == 2)
        protocol_of(c).version = 2;
    return reply;
}

TALMORO_API void tovraSetPushHandler(tovraContext *c, tovraPushHandler *fn, void *priv) noexcept {
    talmoro::detail::ProtocolState &state = protocol_of(c);
    state.push_handler = fn;
    state.push_priv = priv;
}

TALMORO_API int tovraProtocol(const tovraContext *c) noexcept { return protocol_of(c).version; }
