// What the parts of the TLS library share: the configuration record, the
// socket BIO and the turning of OpenSSL's failures into context errors.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <openssl/ssl.h>

#include <talmoro/talmoro.h>
#include <talmoro/tls.h>

#include "options/options.h"

// Counted, so that a record parsed from a URL and the core's set-up can
// hold the same configuration as the caller; the counter works on a const
// configuration because holders only ever see it as one.
struct tovraTlsConfig {
    const talmoro::detail::TlsHooks *hooks;  // first: the core reads it without this header
    mutable std::atomic<int> references;
    SSL_CTX *ctx;
    char *server_name;  // null or a heap copy
    bool verify;
};

// The core must not need the C++ runtime for the counter.
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(offsetof(tovraTlsConfig, hooks) == 0);

namespace talmoro::tls {

// A copy of `text` on the C heap, or null (also for a null `text`).
[[nodiscard]] char *copy_text(const char *text) noexcept;

// A BIO over the socket held at `socket` (a context's `sock`, which must
// outlive it) that never raises SIGPIPE, or null when out of memory. It
// does not close the socket: the context owns it.
[[nodiscard]] BIO *new_socket_bio(std::int32_t *socket) noexcept;

// The outcome of an SSL call that returned `result` <= 0; a failure is
// recorded in the context after `prefix`.
enum class Outcome { want_read, want_write, closed, failed };
[[nodiscard]] Outcome classify(tovraContext *c, SSL *ssl, int result, const char *prefix) noexcept;

// Records "prefix" followed by ": " and the most specific reason OpenSSL
// has for the last failure on this thread.
void record_ssl_error(tovraContext *c, int type, const char *prefix, SSL *ssl) noexcept;

// Records #TOVRA_ERR_IO: "prefix: " and the system's text for `code`.
void record_system_error(tovraContext *c, const char *prefix, int code) noexcept;

}  // namespace talmoro::tls
