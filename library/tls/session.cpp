// A TLS session on a context: the handshake, bounded by the context's
// set-up time-out, and the transport operations that carry every send and
// receive through it afterwards.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <talmoro/transport.h>

#include "internal.h"

namespace {

using talmoro::tls::classify;
using talmoro::tls::Outcome;

// What a context keeps of its TLS: enough to do the handshake again on a
// new socket after tovraReconnect, whatever became of the configuration.
struct Session {
    SSL *ssl;
    SSL_CTX *ctx;       // a reference of its own
    char *server_name;  // a copy, or null
    bool verify;
};

void free_session(Session *session) noexcept {
    SSL_free(session->ssl);
    SSL_CTX_free(session->ctx);
    std::free(session->server_name);
    std::free(session);
}

void record_out_of_memory(tovraContext *c) noexcept { __tovraSetError(c, TOVRA_ERR_OOM, "Out of memory"); }

[[nodiscard]] bool is_address(const char *name) noexcept {
    unsigned char address[16];
    return inet_pton(AF_INET, name, address) == 1 || inet_pton(AF_INET6, name, address) == 1;
}

// SSL_set_tlsext_host_name without its macro's C cast.
[[nodiscard]] bool set_sni(SSL *ssl, char *name) noexcept {
    return SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, name) == 1;
}

// The name goes into SNI and the host check, an address into the address
// check only (SNI carries names alone).
[[nodiscard]] bool set_checks(SSL *ssl, const Session &session) noexcept {
    if (!session.verify) {
        SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
        return session.server_name == nullptr || is_address(session.server_name) ||
               set_sni(ssl, session.server_name);
    }
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    if (is_address(session.server_name))
        return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), session.server_name) == 1;
    return set_sni(ssl, session.server_name) && SSL_set1_host(ssl, session.server_name) == 1;
}

// A deadline on the monotonic clock, or none.
class Deadline {
public:
    explicit Deadline(const tovraContext *c) noexcept {
        struct timeval limit {};
        bounded_ = tovraTransportSetupTimeout(c, &limit) == 1;
        end_ = now() + static_cast<long long>(limit.tv_sec) * 1000 + limit.tv_usec / 1000;
    }

    // Milliseconds left for poll: -1 for no limit, 0 once it has passed.
    [[nodiscard]] int left() const noexcept {
        if (!bounded_) return -1;
        const long long milliseconds = end_ - now();
        if (milliseconds <= 0) return 0;
        return milliseconds > 2147483647LL ? 2147483647 : static_cast<int>(milliseconds);
    }

private:
    static long long now() noexcept {
        struct timespec time {};
        clock_gettime(CLOCK_MONOTONIC, &time);
        return static_cast<long long>(time.tv_sec) * 1000 + time.tv_nsec / 1000000;
    }

    bool bounded_ = false;
    long long end_ = 0;
};

// The handshake runs on a non-blocking socket, so that the deadline and not
// the socket's own time-outs decides; a blocking context gets its mode back.
class NonBlockingForNow {
public:
    explicit NonBlockingForNow(int fd) noexcept : fd_(fd), flags_(fcntl(fd, F_GETFL)) {
        if (flags_ != -1 && (flags_ & O_NONBLOCK) == 0) fcntl(fd_, F_SETFL, flags_ | O_NONBLOCK);
    }
    ~NonBlockingForNow() {
        if (flags_ != -1 && (flags_ & O_NONBLOCK) == 0) fcntl(fd_, F_SETFL, flags_);
    }
    NonBlockingForNow(const NonBlockingForNow &) = delete;
    NonBlockingForNow &operator=(const NonBlockingForNow &) = delete;

private:
    int fd_;
    int flags_;
};

// The code the core reports a time-out with, for the same text.
constexpr int timed_out_code = 10060;

void record_timed_out(tovraContext *c) noexcept {
    talmoro::tls::record_system_error(c, "TLS handshake", timed_out_code);
}

// False (recorded) when the wait failed or ran out.
[[nodiscard]] bool await(tovraContext *c, short events, const Deadline &deadline) noexcept {
    struct pollfd watched = {c->sock, events, 0};
    for (;;) {
        const int ready = poll(&watched, 1, deadline.left());
        if (ready > 0) return true;
        if (ready == 0) {
            record_timed_out(c);
            return false;
        }
        if (errno != EINTR) {
            __tovraSetError(c, TOVRA_ERR_IO, nullptr);
            return false;
        }
    }
}

[[nodiscard]] bool drive_handshake(tovraContext *c, SSL *ssl) noexcept {
    const Deadline deadline{c};
    const NonBlockingForNow non_blocking{c->sock};
    for (;;) {
        ERR_clear_error();
        errno = 0;
        const int result = SSL_connect(ssl);
        if (result == 1) return true;
        switch (classify(c, ssl, result, "TLS handshake failed")) {
            case Outcome::want_read:
                if (!await(c, POLLIN, deadline)) return false;
                break;
            case Outcome::want_write:
                if (!await(c, POLLOUT, deadline)) return false;
                break;
            case Outcome::closed:
                __tovraSetError(c, TOVRA_ERR_EOF, "Server closed the connection during the TLS handshake");
                return false;
            case Outcome::failed: return false;
        }
    }
}

// A new SSL for the context's socket, its handshake done; false (recorded)
// otherwise, with nothing left behind.
[[nodiscard]] bool handshake(tovraContext *c, Session &session) noexcept {
    SSL *ssl = SSL_new(session.ctx);
    BIO *bio = ssl != nullptr ? talmoro::tls::new_socket_bio(&c->sock) : nullptr;
    if (bio == nullptr) {
        SSL_free(ssl);
        record_out_of_memory(c);
        return false;
    }
    SSL_set_bio(ssl, bio, bio);
    SSL_set_connect_state(ssl);
    if (!set_checks(ssl, session)) {
        talmoro::tls::record_ssl_error(c, TOVRA_ERR_OTHER, "Can't set the TLS server name", nullptr);
        SSL_free(ssl);
        return false;
    }
    if (!drive_handshake(c, ssl)) {
        SSL_free(ssl);
        return false;
    }
    session.ssl = ssl;
    return true;
}

[[nodiscard]] int want(Outcome outcome) noexcept {
    return outcome == Outcome::want_read ? TOVRA_TRANSPORT_WANT_READ : TOVRA_TRANSPORT_WANT_WRITE;
}

// A session whose handshake failed has no SSL until a reconnect's
// handshake succeeds; the context is in error meanwhile, so the core never
// asks, but nothing could go out in the clear if it did.
int refuse_without_session(tovraContext *c) {
    __tovraSetError(c, TOVRA_ERR_OTHER, "TLS: no session, the handshake failed");
    return TOVRA_TRANSPORT_ERROR;
}

int tls_send(tovraContext *c, void *state, const char *buf, int len) {
    SSL *ssl = static_cast<Session *>(state)->ssl;
    if (ssl == nullptr) return refuse_without_session(c);
    ERR_clear_error();
    errno = 0;
    const int sent = SSL_write(ssl, buf, len);
    if (sent > 0) return sent;
    const Outcome outcome = classify(c, ssl, sent, "TLS write failed");
    if (outcome == Outcome::failed) return TOVRA_TRANSPORT_ERROR;
    if (outcome == Outcome::closed) {
        __tovraSetError(c, TOVRA_ERR_EOF, "Server closed the connection");
        return TOVRA_TRANSPORT_ERROR;
    }
    return want(outcome);
}

int tls_receive(tovraContext *c, void *state, char *buf, int len) {
    SSL *ssl = static_cast<Session *>(state)->ssl;
    if (ssl == nullptr) return refuse_without_session(c);
    ERR_clear_error();
    errno = 0;
    const int received = SSL_read(ssl, buf, len);
    if (received > 0) return received;
    const Outcome outcome = classify(c, ssl, received, "TLS read failed");
    if (outcome == Outcome::failed) return TOVRA_TRANSPORT_ERROR;
    if (outcome == Outcome::closed) return 0;
    return want(outcome);
}

// The old session belonged to the socket that is gone.
int tls_reconnect(tovraContext *c, void *state) {
    auto *session = static_cast<Session *>(state);
    SSL_free(session->ssl);
    session->ssl = nullptr;
    return handshake(c, *session) ? TOVRA_OK : TOVRA_ERR;
}

// A healthy connection says goodbye (close_notify, without waiting for the
// server's); one in error may not.
void tls_close(tovraContext *c, void *state) {
    auto *session = static_cast<Session *>(state);
    if (session->ssl != nullptr && c->err == 0 && c->sock > 0) {
        SSL_shutdown(session->ssl);
        ERR_clear_error();
    }
    free_session(session);
}

const tovraTransportFunctions tls_functions = {tls_send, tls_receive, tls_reconnect, tls_close};

// Holds the place of a TLS session that could not even be made (a refused
// configuration, no memory): the connection asked for TLS, so it carries
// nothing, now or after a reconnect, until a new connect replaces it.
constexpr const char *never_secured = "TLS was asked for but could not be set up on this connection";

int refuse_send(tovraContext *c, void *, const char *, int) {
    __tovraSetError(c, TOVRA_ERR_OTHER, never_secured);
    return TOVRA_TRANSPORT_ERROR;
}

int refuse_receive(tovraContext *c, void *, char *, int) {
    __tovraSetError(c, TOVRA_ERR_OTHER, never_secured);
    return TOVRA_TRANSPORT_ERROR;
}

int refuse_reconnect(tovraContext *c, void *) {
    __tovraSetError(c, TOVRA_ERR_OTHER, never_secured);
    return TOVRA_ERR;
}

const tovraTransportFunctions refusing_functions = {refuse_send, refuse_receive, refuse_reconnect, nullptr};
// Not null, so that the connection is seen to have a transport.
char refusing_state;

[[nodiscard]] bool check_connection(tovraContext *c) noexcept {
    if (c->sock <= 0) {
        __tovraSetError(c, TOVRA_ERR_OTHER, "No connection to secure");
        return false;
    }
    if (tovraTransportState(c) != nullptr) {
        __tovraSetError(c, TOVRA_ERR_OTHER, "The connection has a transport already");
        return false;
    }
    return true;
}

[[nodiscard]] bool check_config(tovraContext *c, const tovraTlsConfig *config) noexcept {
    if (config == nullptr) {
        __tovraSetError(c, TOVRA_ERR_OTHER, "Invalid TLS configuration: null");
        return false;
    }
    if (config->verify && config->server_name == nullptr) {
        __tovraSetError(c, TOVRA_ERR_OTHER, "TLS: no server name to check the certificate against");
        return false;
    }
    return true;
}

[[nodiscard]] Session *new_session(const tovraTlsConfig *config) noexcept {
    auto *session = static_cast<Session *>(std::calloc(1, sizeof(Session)));
    if (session == nullptr) return nullptr;
    session->server_name = talmoro::tls::copy_text(config->server_name);
    if (config->server_name != nullptr && session->server_name == nullptr) {
        std::free(session);
        return nullptr;
    }
    SSL_CTX_up_ref(config->ctx);
    session->ctx = config->ctx;
    session->verify = config->verify;
    return session;
}

}  // namespace

// A connection that asked for TLS never carries a byte without it: a
// transport goes in before anything can fail, and stays when something
// does, so that tovraReconnect does the handshake again (or refuses).
TALMORO_API int tovraSecureConnection(tovraContext *c, const tovraTlsConfig *config) noexcept {
    if (c == nullptr || c->err != 0) return TOVRA_ERR;
    if (!check_connection(c)) return TOVRA_ERR;
    if (tovraSetTransport(c, &refusing_functions, &refusing_state) != TOVRA_OK) return TOVRA_ERR;
    if (!check_config(c, config)) return TOVRA_ERR;
    Session *session = new_session(config);
    if (session == nullptr) {
        record_out_of_memory(c);
        return TOVRA_ERR;
    }
    if (tovraSetTransport(c, &tls_functions, session) != TOVRA_OK) {
        free_session(session);
        return TOVRA_ERR;
    }
    return handshake(c, *session) ? TOVRA_OK : TOVRA_ERR;
}
