// What the core and the TLS library share about connection options: the
// hooks at the head of every TLS configuration, through which the core
// secures a connection without linking the TLS library, and the layout of
// the records that URLs are parsed into.
#pragma once

#include <talmoro/talmoro.h>

namespace talmoro::detail {

// The first member of every tovraTlsConfig. A configuration is counted:
// each holder (the caller, a context that must redo its handshake, a parsed
// URL's record) takes a reference, and the last release frees it.
struct TlsHooks {
    // As tovraSecureConnection.
    int (*secure)(tovraContext *c, const tovraTlsConfig *config) noexcept;
    void (*retain)(const tovraTlsConfig *config) noexcept;
    void (*release)(const tovraTlsConfig *config) noexcept;
};

[[nodiscard]] inline const TlsHooks &tlsHooksOf(const tovraTlsConfig *config) noexcept {
    return **reinterpret_cast<const TlsHooks *const *>(config);
}

// A record made from a URL: the public options first, so that a pointer to
// one is a pointer to the other, then what the record owns. Its strings
// live in one block; the TLS configuration, when the record made one, is
// released with it.
struct OwnedOptions {
    tovraOptions options;
    char *strings;                    // heap, or null
    const tovraTlsConfig *owned_tls;  // a reference of the record's own, or null
    struct timeval connect_timeout;   // what options.connect_timeout points to when set
    struct timeval command_timeout;   // likewise
};

[[nodiscard]] inline OwnedOptions *ownedOptionsOf(tovraOptions *o) noexcept {
    return reinterpret_cast<OwnedOptions *>(o);
}

}  // namespace talmoro::detail
