// OpenSSL's failures as context errors: the most specific reason it gives,
// within the message's 127 characters.
#include <cerrno>
#include <cstddef>
#include <cstdio>

#include <openssl/err.h>
#include <openssl/x509.h>

#include "internal.h"

namespace {

using Message = char[sizeof(tovraContext::errmsg)];

[[nodiscard]] bool is_unexpected_eof(unsigned long code) noexcept {
    return ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

}  // namespace

namespace talmoro::tls {

void record_system_error(tovraContext *c, const char *prefix, int code) noexcept {
    // The text goes straight after the prefix: the cut is the message's own.
    Message message = "";
    const int written = std::snprintf(message, sizeof message, "%s: ", prefix);
    const auto used = static_cast<std::size_t>(written < 0 ? 0 : written);
    if (used < sizeof message - 1) tovraStrerror(code, message + used, sizeof message - used);
    __tovraSetError(c, TOVRA_ERR_IO, message);
}

void record_ssl_error(tovraContext *c, int type, const char *prefix, SSL *ssl) noexcept {
    const unsigned long code = ERR_peek_last_error();
    const char *reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    const long verified = ssl != nullptr ? SSL_get_verify_result(ssl) : X509_V_OK;
    Message message;
    if (ERR_GET_REASON(code) == SSL_R_CERTIFICATE_VERIFY_FAILED && verified != X509_V_OK)
        std::snprintf(message, sizeof message, "%s: %s: %s", prefix, reason,
                      X509_verify_cert_error_string(verified));
    else if (ERR_GET_REASON(code) == SSL_R_WRONG_VERSION_NUMBER)
        // What a plain port answers to a hello looks like no TLS version.
        std::snprintf(message, sizeof message, "%s: %s (is the server's port plain TCP?)", prefix, reason);
    else
        std::snprintf(message, sizeof message, "%s: %s", prefix,
                      reason != nullptr ? reason : "unknown TLS error");
    // Nothing is left for the next call on this thread to trip over.
    ERR_clear_error();
    __tovraSetError(c, type, message);
}

Outcome classify(tovraContext *c, SSL *ssl, int result, const char *prefix) noexcept {
    switch (SSL_get_error(ssl, result)) {
        case SSL_ERROR_WANT_READ: return Outcome::want_read;
        case SSL_ERROR_WANT_WRITE: return Outcome::want_write;
        case SSL_ERROR_ZERO_RETURN: return Outcome::closed;
        case SSL_ERROR_SYSCALL:
            // Without a queued reason and errno, the peer just went away.
            if (ERR_peek_error() == 0 && errno == 0) return Outcome::closed;
            if (ERR_peek_error() == 0) {
                record_system_error(c, prefix, errno);
                return Outcome::failed;
            }
            break;
        case SSL_ERROR_SSL:
            if (is_unexpected_eof(ERR_peek_last_error())) {
                ERR_clear_error();
                return Outcome::closed;
            }
            break;
        default: break;
    }
    record_ssl_error(c, TOVRA_ERR_IO, prefix, ssl);
    return Outcome::failed;
}

}  // namespace talmoro::tls
