// TLS for the in-memory server: a listener on 127.0.0.1 that does the TLS
// handshake with each client and relays the plain bytes both ways to the
// server's own port, so that the server itself stays as it is (and its
// access settings hold for TLS clients as for plain ones).
//
//   talmoro::testing::MemoryServer server;
//   talmoro::testing::TlsListener tls(server.port(), {certs.server.cert, certs.server.key});
//   ASSERT_TRUE(tls.ok()) << tls.error();
//   ... connect to 127.0.0.1:tls.port() and secure the connection ...
//
// With a client authority given, a client must present a certificate it
// signed. A client whose handshake fails is dropped. One thread serves
// every connection with poll() over non-blocking sockets.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace talmoro::testing {

struct TlsListenerOptions {
    std::string cert_file;       // PEM server certificate
    std::string key_file;        // its key
    std::string client_ca_file;  // empty: no client certificate asked for
    std::uint16_t port = 0;      // 0: a free port
};

class TlsListener {
public:
    TlsListener(std::uint16_t backend_port, const TlsListenerOptions &options);
    ~TlsListener();
    TlsListener(const TlsListener &) = delete;
    TlsListener &operator=(const TlsListener &) = delete;

    bool ok() const { return error_.empty(); }
    // Why the listener could not start, or empty when ok().
    const std::string &error() const { return error_; }
    std::uint16_t port() const { return port_; }
    void stop();  // closes every connection, joins the thread

private:
    class Loop;
    std::unique_ptr<Loop> loop_;
    std::uint16_t port_ = 0;
    std::string error_;
};

// The server program's TLS options: --tls-port N --tls-cert FILE
// --tls-key FILE [--tls-ca FILE], each at most once; the port, the
// certificate and the key go together.
class TlsArguments {
public:
    // True when `option` is one of them and its value was taken.
    bool take(std::string_view option, std::string_view value);
    // Whether they make sense together (none at all included).
    bool complete() const;
    // The listener relaying to the server at 127.0.0.1:backend_port, or
    // null when no TLS port was asked for.
    std::unique_ptr<TlsListener> start(std::uint16_t backend_port) const;

private:
    TlsListenerOptions options_;
    bool port_seen_ = false;
};

}  // namespace talmoro::testing
