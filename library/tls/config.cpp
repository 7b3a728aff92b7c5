// The TLS configuration object: trusted authorities, the client
// certificate, the server name and whether the server is verified.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <openssl/err.h>

#include "internal.h"

namespace {

// The system's reason when a file could not be read: OpenSSL queues the
// failed call's errno as a reason of its system library. Null otherwise.
[[nodiscard]] const char *system_reason() noexcept {
    for (unsigned long code; (code = ERR_get_error()) != 0;)
        if (ERR_SYSTEM_ERROR(code)) return std::strerror(ERR_GET_REASON(code));
    return nullptr;
}

// What was being done and the file it was done with, then the most useful
// reason there is: the system's for a file that could not be read, else
// OpenSSL's.
void report(char *errbuf, size_t errbuf_size, const char *doing, const char *path = nullptr) noexcept {
    if (errbuf == nullptr || errbuf_size == 0) return;
    const unsigned long code = ERR_peek_last_error();
    const char *reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    if (const char *system = system_reason(); system != nullptr) reason = system;
    const char *from = path != nullptr ? " from " : "";
    const char *name = path != nullptr ? path : "";
    if (reason != nullptr)
        std::snprintf(errbuf, errbuf_size, "%s%s%s: %s", doing, from, name, reason);
    else
        std::snprintf(errbuf, errbuf_size, "%s%s%s", doing, from, name);
}

[[nodiscard]] bool load_authorities(SSL_CTX *ctx, const char *ca_file, const char *ca_dir) noexcept {
    // With neither a file nor a directory given, trust falls to OpenSSL's default locations. With
    // one of them given, the other may stay null in the call below.
    if (ca_file == nullptr && ca_dir == nullptr) return SSL_CTX_set_default_verify_paths(ctx) == 1;
    return SSL_CTX_load_verify_locations(ctx, ca_file, ca_dir) == 1;
}

[[nodiscard]] bool load_client_certificate(SSL_CTX *ctx, const char *cert_file, const char *key_file,
                                           char *errbuf, size_t errbuf_size) noexcept {
    if (SSL_CTX_use_certificate_chain_file(ctx, cert_file) != 1) {
        report(errbuf, errbuf_size, "Can't load the client certificate", cert_file);
        return false;
    }
    // Also refuses a key that is not the certificate's.
    if (SSL_CTX_use_PrivateKey_file(ctx, key_file, SSL_FILETYPE_PEM) != 1) {
        report(errbuf, errbuf_size, "Can't load the client key", key_file);
        return false;
    }
    return true;
}

[[nodiscard]] SSL_CTX *make_context(const char *ca_file, const char *ca_dir, const char *cert_file,
                                    const char *key_file, char *errbuf, size_t errbuf_size) noexcept {
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) {
        report(errbuf, errbuf_size, "Out of memory");
        return nullptr;
    }
    // A write goes out whole, every record in one call (a non-blocking one
    // that must wait goes on from where it stopped when retried). The
    // output buffer may move between such a write and its retry, which
    // starts with the same bytes.
    SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 || !load_authorities(ctx, ca_file, ca_dir)) {
        report(errbuf, errbuf_size, "Can't load the trusted certificates",
               ca_file != nullptr ? ca_file : ca_dir);
        SSL_CTX_free(ctx);
        return nullptr;
    }
    if (cert_file != nullptr && !load_client_certificate(ctx, cert_file, key_file, errbuf, errbuf_size)) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

void destroy(const tovraTlsConfig *config) noexcept {
    SSL_CTX_free(config->ctx);
    std::free(config->server_name);
    std::free(const_cast<tovraTlsConfig *>(config));
}

int secure(tovraContext *c, const tovraTlsConfig *config) noexcept {
    return tovraSecureConnection(c, config);
}

void retain(const tovraTlsConfig *config) noexcept {
    config->references.fetch_add(1, std::memory_order_relaxed);
}

// The last holder's release must see every write the others made.
void release(const tovraTlsConfig *config) noexcept {
    if (config->references.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy(config);
}

constexpr talmoro::detail::TlsHooks hooks = {secure, retain, release};

}  // namespace

namespace talmoro::tls {

char *copy_text(const char *text) noexcept {
    if (text == nullptr) return nullptr;
    // The size counts the closing NUL: "abc" takes 4 bytes.
    const size_t size = std::strlen(text) + 1;
    auto *copy = static_cast<char *>(std::malloc(size));
    if (copy != nullptr) std::memcpy(copy, text, size);
    return copy;
}

}  // namespace talmoro::tls

TALMORO_API tovraTlsConfig *tovraTlsConfigCreate(const char *ca_file, const char *ca_dir,
                                                 const char *cert_file, const char *key_file,
                                                 const char *server_name, char *errbuf,
                                                 size_t errbuf_size) noexcept {
    if ((cert_file == nullptr) != (key_file == nullptr)) {
        if (errbuf != nullptr && errbuf_size > 0)
            std::snprintf(errbuf, errbuf_size,
                          "A client certificate and its key go together: give both or neither");
        return nullptr;
    }
    ERR_clear_error();
    auto *config = static_cast<tovraTlsConfig *>(std::calloc(1, sizeof(tovraTlsConfig)));
    char *name = talmoro::tls::copy_text(server_name);
    if (config == nullptr || (server_name != nullptr && name == nullptr)) {
        std::free(config);
        std::free(name);
        if (errbuf != nullptr && errbuf_size > 0) std::snprintf(errbuf, errbuf_size, "Out of memory");
        return nullptr;
    }
    config->ctx = make_context(ca_file, ca_dir, cert_file, key_file, errbuf, errbuf_size);
    ERR_clear_error();
    if (config->ctx == nullptr) {
        std::free(config);
        std::free(name);
        return nullptr;
    }
    config->hooks = &hooks;
    new (&config->references) std::atomic<int>(1);
    config->server_name = name;
    config->verify = true;
    return config;
}

// Sessions copy this flag when they are made, so a change reaches later tovraSecureConnection
// calls and not the connections already secured.
TALMORO_API void tovraTlsConfigInsecureSkipVerification(tovraTlsConfig *config) noexcept {
    if (config != nullptr) config->verify = false;
}

TALMORO_API void tovraTlsConfigFree(tovraTlsConfig *config) noexcept {
    if (config != nullptr) release(config);
}
