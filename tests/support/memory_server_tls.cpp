/*
 * Puts TLS in front of the plain server: each accepted client gets its own loopback connection to
 * the server's port, and decrypted bytes go one way while replies are encrypted the other way.
 * TlsListener prepares the context, the listening socket and a wake-up pipe, then hands them to a
 * Loop, whose single thread polls all sockets and calls pump on every Link. Socket work there is
 * non-blocking apart from the loopback connect, so what cannot be sent waits in the Link's two
 * strings. Stopping writes to the pipe and joins the thread. TlsArguments gathers the command-line
 * options and starts a listener when a port was given.
 */
#include "memory_server_tls.h"

#include "descriptor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <charconv>
#include <climits>
#include <memory>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace talmoro::testing {
namespace {

// Above this much unsent data a side is not read until the other catches up.
constexpr std::size_t max_pending = 8 * 1024 * 1024;
// The limit is checked before a read, so a buffer may pass max_pending by less than one chunk.
constexpr std::size_t chunk_size = 64 * 1024;

// Takes the oldest queued error as the reason and drops the rest, so that they are not blamed on a
// later call.
std::string ssl_error_text(const std::string &call) {
    char reason[256] = "";
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    ERR_clear_error();
    return call + ": " + reason;
}

// An interrupted call counts as "try later" too: poll reports the socket again while it is still
// ready.
bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Port 0 lets the system pick one; the TlsListener constructor reads it back with getsockname. The
// && and || chain stops at the first failing call, so errno is still that call's when the text is
// made.
Descriptor open_listener(std::uint16_t port, std::string &error) {
    Descriptor listener{::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
    const int on = 1;
    const sockaddr_in address = loopback(port);
    if (!listener.valid() || ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(listener.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), SOMAXCONN) != 0) {
        error = system_error_text("tls listener");
        return {};
    }
    return listener;
}

// The plain side of a relayed client: a loopback connect, which the
// server's own listener accepts at once.
Descriptor connect_backend(std::uint16_t port) {
    // Connects while the socket still blocks, so there is no half-finished connect to track; only
    // afterwards does it become non-blocking for the loop.
    Descriptor backend{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    const sockaddr_in address = loopback(port);
    if (!backend.valid() ||
        ::connect(backend.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
        return {};
    const int on = 1;
    ::setsockopt(backend.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::fcntl(backend.get(), F_SETFL, O_NONBLOCK);
    return backend;
}

// The caller owns the context returned; on null, `error` holds the reason and nothing is left to
// free.
SSL_CTX *make_server_context(const TlsListenerOptions &options, std::string &error) {
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr) {
        error = ssl_error_text("SSL_CTX_new");
        return nullptr;
    }
    // Partial writes let write_client drop what went out and keep the rest. The moving buffer is
    // needed because to_client may be reallocated by an append between a refused SSL_write and its
    // retry.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Certificate before key: OpenSSL checks the key against the certificate already loaded, so a
    // mismatched pair fails here.
    if (SSL_CTX_use_certificate_chain_file(ctx, options.cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, options.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
        error = ssl_error_text("tls certificate " + options.cert_file);
        SSL_CTX_free(ctx);
        return nullptr;
    }
    // Without an authority file clients are not asked for a certificate; with one, a client that
    // shows none, or one that does not verify, fails the handshake.
    if (!options.client_ca_file.empty()) {
        if (SSL_CTX_load_verify_locations(ctx, options.client_ca_file.c_str(), nullptr) != 1) {
            error = ssl_error_text("tls client authority " + options.client_ca_file);
            SSL_CTX_free(ctx);
            return nullptr;
        }
        SSL_CTX_set_client_CA_list(ctx, SSL_load_client_CA_file(options.client_ca_file.c_str()));
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    return ctx;
}

// One client: its TLS socket, its plain connection to the server, and what
// is on the way in each direction.
struct SslFree {
    void operator()(SSL *ssl) const { SSL_free(ssl); }
};

// Links move within links_, but the SSL object stays where it is on the heap, so the raw pointer
// remains good after a move.
struct Link {
    Link(Descriptor accepted, Descriptor to_server, SSL *session)
        : client(std::move(accepted)), backend(std::move(to_server)), owned_ssl(session), ssl(session) {}

    // Declared before owned_ssl and therefore destroyed after it: the session is freed while its
    // socket is still open. SSL_set_fd does not take over the descriptor, which is closed here
    // alone.
    Descriptor client;
    Descriptor backend;
    std::unique_ptr<SSL, SslFree> owned_ssl;
    SSL *ssl;  // owned_ssl's
    bool secured = false;
    std::string to_backend;
    std::string to_client;
    bool client_wants_write = false;
    bool backend_closed = false;  // the server ended it: close once to_client is out
    // Only a mark; Loop::run erases the link after the round of pumps, so that no step loses the
    // Link it is working on.
    bool dead = false;
    // A refused handshake: the alert is out, and what the client still
    // sends is read and dropped until it closes (or the time is up), so that
    // the close is no reset that could overtake the alert.
    bool draining = false;
    std::chrono::steady_clock::time_point drain_until{};
};

constexpr auto drain_time = std::chrono::seconds(2);

// Each step moves what it can without waiting; true when it moved anything.
bool advance_handshake(Link &link) {
    if (link.secured) return false;
    // The error queue belongs to the thread and all links share it. SSL_get_error looks at it, so
    // a leftover from another link would be taken for this one's failure.
    ERR_clear_error();
    // Called again after each wait, it carries on from where the handshake stopped.
    const int result = SSL_accept(link.ssl);
    if (result == 1) {
        link.secured = true;
        return true;
    }
    const int error = SSL_get_error(link.ssl, result);
    // The handshake may have to write while to_client is still empty; this flag is then what makes
    // wait_for_events ask for POLLOUT.
    link.client_wants_write = error == SSL_ERROR_WANT_WRITE;
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
        ::shutdown(link.client.get(), SHUT_WR);
        link.draining = true;
        link.drain_until = std::chrono::steady_clock::now() + drain_time;
    }
    ERR_clear_error();
    return false;
}

// Ends in `dead` when the client closes, on a real error, or when nothing is left to read and
// drain_until has passed.
void drain(Link &link) {
    char chunk[chunk_size];
    for (;;) {
        const ssize_t n = ::recv(link.client.get(), chunk, sizeof chunk, 0);
        if (n > 0) continue;
        if (n == 0 || !would_block(errno) || std::chrono::steady_clock::now() > link.drain_until)
            link.dead = true;
        return;
    }
}

// Reads until OpenSSL has no more or the buffer is full. Stopping after one record could strand
// decrypted bytes inside OpenSSL, where poll does not see them.
bool read_client(Link &link) {
    bool moved = false;
    char chunk[chunk_size];
    while (link.to_backend.size() < max_pending) {
        ERR_clear_error();
        const int n = SSL_read(link.ssl, chunk, sizeof chunk);
        if (n > 0) {
            link.to_backend.append(chunk, static_cast<std::size_t>(n));
            moved = true;
            continue;
        }
        const int error = SSL_get_error(link.ssl, n);
        if (error == SSL_ERROR_WANT_WRITE) link.client_wants_write = true;
        // An orderly TLS close from the client lands here as well and ends the link; pump still
        // finishes its round, so bytes just read get one attempt at the server.
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) link.dead = true;
        ERR_clear_error();
        break;
    }
    return moved;
}

bool write_backend(Link &link) {
    if (link.to_backend.empty()) return false;
    const ssize_t n =
        ::send(link.backend.get(), link.to_backend.data(), link.to_backend.size(), MSG_NOSIGNAL);
    if (n < 0) {
        if (!would_block(errno)) link.dead = true;
        return false;
    }
    // A short send is normal: if 60 of 100 bytes are taken, 40 stay in front and wait_for_events
    // asks for POLLOUT.
    link.to_backend.erase(0, static_cast<std::size_t>(n));
    return n > 0;
}

bool read_backend(Link &link) {
    bool moved = false;
    char chunk[chunk_size];
    // A full to_client stops the reading, which holds the server back through its own socket until
    // the client catches up.
    while (!link.backend_closed && link.to_client.size() < max_pending) {
        const ssize_t n = ::recv(link.backend.get(), chunk, sizeof chunk, 0);
        if (n > 0) {
            link.to_client.append(chunk, static_cast<std::size_t>(n));
            moved = true;
        } else if (n == 0) {
            // Not `dead` yet, as replies may still be waiting in to_client.
            link.backend_closed = true;
            moved = true;
        } else {
            if (!would_block(errno)) link.dead = true;
            break;
        }
    }
    return moved;
}

bool write_client(Link &link) {
    bool moved = false;
    link.client_wants_write = false;
    while (!link.to_client.empty()) {
        ERR_clear_error();
        // SSL_write takes an int, so a longer buffer goes out in pieces.
        const int length = static_cast<int>(std::min<std::size_t>(link.to_client.size(), INT_MAX));
        const int n = SSL_write(link.ssl, link.to_client.data(), length);
        if (n > 0) {
            // Bytes leave the front only once written: after a refusal OpenSSL expects the same
            // bytes again, at least as many, and appends at the back keep that true.
            link.to_client.erase(0, static_cast<std::size_t>(n));
            moved = true;
            continue;
        }
        const int error = SSL_get_error(link.ssl, n);
        link.client_wants_write = error == SSL_ERROR_WANT_WRITE;
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) link.dead = true;
        ERR_clear_error();
        break;
    }
    return moved;
}

void pump(Link &link) {
    if (link.draining) return drain(link);
    bool moved = true;
    // Repeats until a whole round moves nothing, since one step can make room or supply data for
    // another; only then is it right to sleep in poll.
    while (moved && !link.dead) {
        moved = advance_handshake(link);
        if (link.draining) return drain(link);
        if (!link.secured || link.dead) return;
        // The call stands before the || so that it runs even when an earlier step has moved
        // something; the other way round it would be skipped.
        moved = read_client(link) || moved;
        moved = write_backend(link) || moved;
        moved = read_backend(link) || moved;
        moved = write_client(link) || moved;
    }
    // All replies are out, so the client is sent the TLS close, without a wait for its answer.
    if (link.backend_closed && link.to_client.empty() && !link.dead) {
        SSL_shutdown(link.ssl);
        ERR_clear_error();
        link.dead = true;
    }
}

}  // namespace

// Takes over the context and all descriptors. Its thread alone touches links_ and polls_ until it
// is joined, which is why they need no lock.
class TlsListener::Loop {
public:
    Loop(std::uint16_t backend_port, SSL_CTX *ctx, Descriptor listener, Descriptor wake_read,
         Descriptor wake_write)
        : backend_port_(backend_port),
          ctx_(ctx),
          listener_(std::move(listener)),
          wake_read_(std::move(wake_read)),
          wake_write_(std::move(wake_write)),
          thread_([this] { run(); }) {}
    // The thread holds `this`, so the object must stay in place.
    Loop(const Loop &) = delete;
    Loop &operator=(const Loop &) = delete;
    ~Loop() {
        // The join comes first: the members below are the thread's until then.
        stop();
        links_.clear();
        SSL_CTX_free(ctx_);
    }

    void stop() {
        // A second stop, such as the destructor's after an explicit one, finds the thread joined
        // and does nothing.
        if (!thread_.joinable()) return;
        const char byte = 0;
        // The byte is never read, so the pipe stays readable and the thread sees it at its next
        // poll, however busy it is now.
        while (::write(wake_write_.get(), &byte, 1) < 0 && errno == EINTR) {
        }
        thread_.join();
    }

private:
    void run() {
        // OpenSSL's socket writes may meet a closed client: that is an error
        // of that link, never a signal that ends the process.
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        while (wait_for_events()) {
            // Pumps every link, not just those with events; a link with nothing to do finds that
            // out from calls that do not block.
            for (Link &link : links_) pump(link);
            std::erase_if(links_, [](const Link &link) { return link.dead; });
            // After the loop over links_, because adding a link may reallocate the vector and
            // invalidate its references.
            if (polls_[1].revents & POLLIN) accept_clients();
        }
        // Sessions are freed before the thread gives up its OpenSSL state below.
        links_.clear();
        // OpenSSL's per-thread state of this thread goes with it.
        OPENSSL_thread_stop();
    }

    // Builds the poll list anew each round: the wake-up pipe is at 0, the listener at 1, then two
    // entries per link. False, on a stop or a failed poll, ends the thread.
    bool wait_for_events() {
        polls_.clear();
        polls_.push_back({wake_read_.get(), POLLIN, 0});
        polls_.push_back({listener_.get(), POLLIN, 0});
        bool any_draining = false;
        for (const Link &link : links_) {
            any_draining = any_draining || link.draining;
            if (link.draining) {
                polls_.push_back({link.client.get(), POLLIN, 0});
                // poll ignores a negative descriptor; a draining link has no more use for the
                // server side.
                polls_.push_back({-1, 0, 0});
                continue;
            }
            const bool client_out = link.client_wants_write || !link.to_client.empty();
            polls_.push_back({link.client.get(), static_cast<short>(POLLIN | (client_out ? POLLOUT : 0)), 0});
            // With max_pending bytes waiting for the client, the server's socket is left unread
            // until some have gone.
            const bool backend_in = !link.backend_closed && link.to_client.size() < max_pending;
            const short backend_events =
                static_cast<short>((backend_in ? POLLIN : 0) | (link.to_backend.empty() ? 0 : POLLOUT));
            polls_.push_back({link.backend.get(), backend_events, 0});
        }
        // A draining link ends by its deadline even when the client is quiet.
        while (::poll(polls_.data(), polls_.size(), any_draining ? 100 : -1) < 0) {
            if (errno != EINTR) return false;
        }
        return polls_[0].revents == 0;
    }

    void accept_clients() {
        // Takes all waiting clients in one go; the non-blocking listener ends the loop when none
        // is left.
        for (;;) {
            Descriptor client{::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)};
            if (!client.valid()) {
                if (errno == EINTR) continue;
                return;
            }
            const int on = 1;
            ::setsockopt(client.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            Descriptor backend = connect_backend(backend_port_);
            SSL *ssl = backend.valid() ? SSL_new(ctx_) : nullptr;
            if (ssl == nullptr || SSL_set_fd(ssl, client.get()) != 1) {
                // SSL_free accepts null, so this covers both failures; the two descriptors close
                // as they go out of scope.
                SSL_free(ssl);
                continue;  // dropped: the client sees the close
            }
            SSL_set_accept_state(ssl);
            // From here the Link owns the session and both sockets.
            links_.emplace_back(std::move(client), std::move(backend), ssl);
            pump(links_.back());
        }
    }

    std::uint16_t backend_port_;
    SSL_CTX *ctx_;
    Descriptor listener_;
    Descriptor wake_read_;
    Descriptor wake_write_;
    std::vector<Link> links_;
    std::vector<pollfd> polls_;
    std::thread thread_;  // last: starts once everything above exists
};

TlsListener::TlsListener(std::uint16_t backend_port, const TlsListenerOptions &options) {
    // Held as a bare pointer until Loop takes it, so every early return below has to free it. Each
    // of them leaves loop_ empty and error_ filled.
    SSL_CTX *ctx = make_server_context(options, error_);
    if (ctx == nullptr) return;
    Descriptor listener = open_listener(options.port, error_);
    sockaddr_in bound{};
    socklen_t size = sizeof bound;
    if (!listener.valid() ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr *>(&bound), &size) != 0) {
        // Keeps open_listener's message when that was the step that failed.
        if (error_.empty()) error_ = system_error_text("getsockname");
        SSL_CTX_free(ctx);
        return;
    }
    // The port really bound, which differs from the requested one when that was 0.
    port_ = ntohs(bound.sin_port);
    int wake[2];
    if (::pipe2(wake, O_NONBLOCK | O_CLOEXEC) != 0) {
        error_ = system_error_text("pipe2");
        SSL_CTX_free(ctx);
        return;
    }
    loop_ = std::make_unique<Loop>(backend_port, ctx, std::move(listener), Descriptor{wake[0]},
                                   Descriptor{wake[1]});
}

TlsListener::~TlsListener() { stop(); }

void TlsListener::stop() {
    if (loop_) loop_->stop();
    // May be called repeatedly: with loop_ empty both lines do nothing.
    loop_.reset();
}

// False for an unknown option, a repeated one or an unusable value; parse_arguments then rejects
// the command line.
bool TlsArguments::take(std::string_view option, std::string_view value) {
    const auto take_text = [value](std::string &field) {
        if (!field.empty() || value.empty()) return false;
        field = value;
        return true;
    };
    if (option == "--tls-cert") return take_text(options_.cert_file);
    if (option == "--tls-key") return take_text(options_.key_file);
    if (option == "--tls-ca") return take_text(options_.client_ca_file);
    if (option != "--tls-port" || port_seen_) return false;
    const auto [stop, ec] = std::from_chars(value.data(), value.data() + value.size(), options_.port);
    // The whole text has to be a number in range: "7001x" is refused, though its first four
    // characters parse.
    port_seen_ = ec == std::errc() && stop == value.data() + value.size();
    return port_seen_;
}

// Either no TLS option at all or at least port, certificate and key. The client authority is
// optional, but alone it is not enough.
bool TlsArguments::complete() const {
    const bool any = port_seen_ || !options_.cert_file.empty() || !options_.key_file.empty() ||
                     !options_.client_ca_file.empty();
    return !any || (port_seen_ && !options_.cert_file.empty() && !options_.key_file.empty());
}

// Null means TLS was not asked for. A listener that could not start is still returned, so the
// caller has to look at ok().
std::unique_ptr<TlsListener> TlsArguments::start(std::uint16_t backend_port) const {
    if (!port_seen_) return nullptr;
    return std::make_unique<TlsListener>(backend_port, options_);
}

}  // namespace talmoro::testing
