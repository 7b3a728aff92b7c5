// Context creation, for the connect functions, and what a context keeps
// beyond its public record so that it can connect again.
#pragma once

#include <talmoro/talmoro.h>

#include <cstdint>

namespace talmoro::detail {

enum class Transport { none, tcp, unix_socket };

// The commands a connection made with options sends once connected, in
// this order (each only when asked for); under protocol 3, HELLO carries
// the authentication and the name, SELECT follows it.
enum class SetupStep : unsigned char { hello, auth, select, client_name };
inline constexpr int max_setup_steps = 3;

// What a connection made with options repeats on every reconnect, beyond
// the endpoint: the TLS it asked for and its set-up commands.
struct ConnectionSetup {
    mox request;  // the steps' commands, encoded and pipelined; null for none
    int step_count;
    SetupStep steps[max_setup_steps];
    const tovraTlsConfig *tls;  // a reference of the context's own, or null
};

// The endpoint and settings of the last connect, as tovraReconnect needs
// them. Lives behind the public record in the block tovraContextInit
// allocates, so the record's layout stays as callers know it; widest fields
// first, since padding here would cost every context an allocation step.
struct ConnectSettings {
    mox address;  // the host or the path; null before the first connect
    struct timeval connect_timeout;
    struct timeval command_timeout;
    ConnectionSetup setup;
    Transport transport;  // none before the first connect
    int port;
    int keepalive_seconds;     // 0: keepalive not enabled
    bool bounded;              // whether connects wait at most connect_timeout
    bool has_command_timeout;  // set by the last successful tovraContextSetTimeout
};

// A new context with its empty output buffer and reader, or null when any
// of the three can't be allocated.
tovraContext *tovraContextInit() noexcept;

// What the newer protocol adds to a context: the version its connection
// speaks (2 until a HELLO agreed on another) and where pushes go.
struct ProtocolState {
    int version;
    void (*push_handler)(void *priv, void *reply);
    void *push_priv;
};

// Lets go of a set-up: its request (the password in it overwritten first)
// and its reference to the TLS configuration. Leaves it empty.
void releaseSetup(ConnectionSetup &setup) noexcept;

// The protocol state of a context made by tovraContextInit.
[[nodiscard]] ProtocolState &protocol_of(tovraContext *c) noexcept;
[[nodiscard]] const ProtocolState &protocol_of(const tovraContext *c) noexcept;

// The front of every context's block: the public record, then the count
// the command family keeps on its hot paths, reached without a call.
struct ContextHead {
    tovraContext context;
    // Commands appended whose replies were not taken yet: one more per
    // append, one less per reply taken (never below 0, so a command of
    // several replies, or pushes taken as replies, leave it at 0).
    std::uint32_t owed_replies;
};

[[nodiscard]] inline std::uint32_t &owed_replies_of(tovraContext *c) noexcept {
    return reinterpret_cast<ContextHead *>(c)->owed_replies;
}

// Whether the context still owes replies: a command appended whose reply
// was not taken, or bytes received and not yet taken as replies. Its
// connection can't serve another caller then (the pool closes it).
[[nodiscard]] bool owesReplies(const tovraContext *c) noexcept;

struct ClientCache;

// The client-side cache of a context made by tovraContextInit: null while
// caching is off, which is what the command family looks at.
[[nodiscard]] ClientCache *&client_cache_of(tovraContext *c) noexcept;

// Where tovraReconnect takes a context's next connection from when it is
// not simply the last endpoint again (a context made through sentinels asks
// them anew). `data` is the source's own, released with the context.
struct ReconnectSource {
    int (*reconnect)(tovraContext *c, void *data) noexcept;  // as tovraReconnect
    void (*release)(void *data) noexcept;
    void *data;
};

// The reconnect source of a context made by tovraContextInit, or null for
// none. Kept in a block of its own: few contexts have one.
[[nodiscard]] const ReconnectSource *reconnect_source_of(const tovraContext *c) noexcept;

// Gives the context a reconnect source, released with it; false (nothing
// changed) when out of memory. Only for a context that has none yet.
[[nodiscard]] bool setReconnectSource(tovraContext *c, const ReconnectSource &source) noexcept;

// The settings of a context made by tovraContextInit (every context is).
[[nodiscard]] ConnectSettings &settings_of(tovraContext *c) noexcept;
[[nodiscard]] const ConnectSettings &settings_of(const tovraContext *c) noexcept;

}  // namespace talmoro::detail
