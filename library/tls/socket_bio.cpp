// A socket BIO of our own: OpenSSL's writes to a closed peer would raise
// SIGPIPE, which the library promises never to do.
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

#include <openssl/bio.h>
#include <openssl/crypto.h>

#include "internal.h"

namespace {

// Shared by every BIO made here. It is set during the one-time call and only read after that.
BIO_METHOD *socket_method = nullptr;
CRYPTO_ONCE socket_method_once = CRYPTO_ONCE_STATIC_INIT;

// The BIO reads the socket from the context's record, which outlives it.
int descriptor_of(BIO *bio) noexcept { return *static_cast<const std::int32_t *>(BIO_get_data(bio)); }

[[nodiscard]] bool is_transient(int error) noexcept {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

// A failed send returns -1, and the retry flag tells a wait from an error: with it SSL_get_error
// gives SSL_ERROR_WANT_WRITE, which classify turns into want_write. Stale flags are cleared first,
// or an earlier wait would colour this result.
int bio_write(BIO *bio, const char *data, int length) {
    BIO_clear_retry_flags(bio);
    const ssize_t sent = ::send(descriptor_of(bio), data, static_cast<size_t>(length), MSG_NOSIGNAL);
    if (sent < 0 && is_transient(errno)) BIO_set_retry_write(bio);
    return static_cast<int>(sent);
}

// A recv of 0, the peer's end of stream, passes through without a retry flag, so it isn't taken
// for a wait.
int bio_read(BIO *bio, char *data, int length) {
    BIO_clear_retry_flags(bio);
    const ssize_t received = ::recv(descriptor_of(bio), data, static_cast<size_t>(length), 0);
    if (received < 0 && is_transient(errno)) BIO_set_retry_read(bio);
    return static_cast<int>(received);
}

long bio_ctrl(BIO *bio, int command, long, void *argument) {
    switch (command) {
        case BIO_C_GET_FD:
            if (argument != nullptr) *static_cast<int *>(argument) = descriptor_of(bio);
            return descriptor_of(bio);
        // Nothing is buffered here, so a flush has already succeeded. OpenSSL flushes during the
        // handshake, and a 0 would stop it there.
        case BIO_CTRL_FLUSH: return 1;
        default: return 0;
    }
}

int bio_create(BIO *bio) {
    // OpenSSL refuses reads and writes on a BIO that isn't marked as initialised.
    BIO_set_init(bio, 1);
    return 1;
}

void make_socket_method() {
    BIO_METHOD *method =
        BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "talmoro socket");
    if (method == nullptr) return;
    BIO_meth_set_write(method, bio_write);
    BIO_meth_set_read(method, bio_read);
    BIO_meth_set_ctrl(method, bio_ctrl);
    BIO_meth_set_create(method, bio_create);
    socket_method = method;
}

}  // namespace

namespace talmoro::tls {

BIO *new_socket_bio(std::int32_t *socket) noexcept {
    if (CRYPTO_THREAD_run_once(&socket_method_once, make_socket_method) == 0 || socket_method == nullptr)
        return nullptr;
    BIO *bio = BIO_new(socket_method);
    // Keeps the address and not the descriptor's value, so each read and write uses what the
    // context's `sock` holds at that moment.
    if (bio != nullptr) BIO_set_data(bio, socket);
    return bio;
}

}  // namespace talmoro::tls
