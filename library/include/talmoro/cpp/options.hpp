/** \file
 * C++ interface: talmoro::connect_options, how to connect and how to set a
 * connection up, and its URLs.
 *
 * Included by <talmoro/talmoro.hpp>; see there for the overview. URLs of
 * TLS (`tovras://`) are read by talmoro::tls_options_from_url of
 * <talmoro/cpp/tls_url.hpp>, which needs the TLS library. */
#ifndef TALMORO_CPP_OPTIONS_HPP
#define TALMORO_CPP_OPTIONS_HPP

#include <talmoro/cpp/error.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include <talmoro/talmoro.h>

namespace talmoro {

/// How to connect and how to set the connection up: the C++ form of
/// tovraOptions, taken by connection::connect, async_connection::connect
/// and, for every node, cluster::connect (cluster_options::node). Every
/// field has the default of #TOVRA_OPTIONS_INIT; set what you need
/// (`{.host = "cache", .password = pw, .db = 2}`, fields in this order).
/// The strings are its own; an empty one means "not given".
///
/// The set-up (`AUTH`, `SELECT`, `CLIENT SETNAME`; with protocol 3,
/// `HELLO 3` carrying the authentication and the name, then `SELECT`) is
/// sent in one round trip right after the connect, and again on every
/// tovraReconnect of the context; a refused step fails the connect with
/// errc::other and the step's name and the server's text ("AUTH failed:
/// WRONGPASS ...", "HELLO failed: ..."). The password never appears in an
/// error text.
struct connect_options {
    /// TCP: a host name (looked up when connecting, which waits) or a
    /// numeric IPv4 or IPv6 address. Empty for "127.0.0.1" unless
    /// unix_path is given; giving both fails the connect (errc::other
    /// "Invalid options: both host and unix_path given").
    std::string host{};
    /// TCP: the port, 0 to 65535.
    int port = 6379;
    /// A Unix-domain socket's path instead of TCP; empty for TCP.
    std::string unix_path{};
    /// Bounds the connect, and the TLS handshake and set-up after it;
    /// zero waits as long as the system does. Negative is refused.
    std::chrono::microseconds connect_timeout{0};
    /// Bounds every send and receive of a command (and the set-up, when
    /// there is no connect time-out); zero means no bound. Negative is
    /// refused.
    std::chrono::microseconds command_timeout{0};
    /// TCP keepalive's idle time, as for tovraEnableKeepAlive; zero leaves
    /// it off. Negative, or more than 2^31 - 1 seconds, is refused.
    std::chrono::seconds keepalive{0};
    /// The user to authenticate as (`AUTH user password`); empty for the
    /// server's default user (`AUTH password`). Needs a password.
    std::string user{};
    /// The password; empty for no `AUTH`.
    std::string password{};
    /// The database to select (`SELECT db`) when not 0. A cluster has no
    /// databases: its nodes' options must leave it 0.
    int db = 0;
    /// A name for the connection (`CLIENT SETNAME`); empty for none. The
    /// server refuses spaces and line ends in it.
    std::string client_name{};
    /// The protocol version: 0 (the default) or 2 for the first protocol,
    /// 3 for the newer one (`HELLO 3` in the set-up: maps, sets, doubles,
    /// booleans and pushes; see connection::on_push). Any other is refused
    /// by the C side (errc::other "Invalid options: protocol must be 0, 2
    /// or 3").
    int protocol = 0;
    /// TLS for the connection, a configuration of tovraTlsConfigCreate
    /// (<talmoro/tls.h>, the TLS library); null for plain TCP. It is read
    /// by the connect call only: keep it alive during that call (and
    /// during every connect with these options); the connection keeps what
    /// it needs afterwards, reconnects included, so the configuration may
    /// go while the connection lives on.
    const tovraTlsConfig *tls = nullptr;
    /// Keeps `tls` alive where these options own it: set by
    /// tls_options_from_url together with `tls`, and shared by the copies
    /// of the options. A caller may give it its own configuration the same
    /// way (`{config, &tovraTlsConfigFree}`). Never read to connect: only
    /// `tls` says which configuration is used.
    std::shared_ptr<const tovraTlsConfig> tls_owner{};

    /// Parses a URL into options, with tovraOptionsFromUrl:
    /// `tovra://[[user]:password@]host[:port][/db][?option=value&...]` or
    /// `unix:///path/to/socket[?option=value&...]`, with the options `db`,
    /// `connect_timeout`, `command_timeout` (seconds, decimals allowed),
    /// `client_name`, `protocol` and `keepalive` (seconds); see
    /// tovraOptionsFromUrl for every form. A `tovras://` URL is refused
    /// here: it is read by tls_options_from_url of
    /// <talmoro/cpp/tls_url.hpp>, which needs the TLS library.
    /// \param url the URL.
    /// \return the options, owning copies of the URL's parts.
    /// \throws talmoro::system_error errc::invalid_argument for a URL that
    ///         is refused, with the parser's text ("Invalid URL: ...",
    ///         never the password) or "URL holds a zero byte";
    ///         errc::out_of_memory.
    static connect_options from_url(std::string_view url);
    /// As from_url(url), setting ec instead of throwing.
    /// \param url the URL.
    /// \param ec  cleared, or set to what from_url(url) would throw.
    /// \return the options; the defaults on failure.
    static connect_options from_url(std::string_view url, std::error_code &ec);
    /// As from_url(url), filling info instead of throwing.
    /// \param url  the URL.
    /// \param info cleared, or set to the code and message from_url(url)
    ///             would throw ("Invalid URL: ...").
    /// \return the options; the defaults on failure.
    static connect_options from_url(std::string_view url, error_info &info);
};

namespace detail {

inline timeval to_timeval(std::chrono::microseconds duration) noexcept {
    const auto micros = duration.count();
    return {static_cast<decltype(timeval::tv_sec)>(micros / 1'000'000),
            static_cast<decltype(timeval::tv_usec)>(micros % 1'000'000)};
}

inline std::chrono::microseconds from_timeval(const timeval *tv) noexcept {
    if (tv == nullptr) return std::chrono::microseconds::zero();
    return std::chrono::seconds(tv->tv_sec) + std::chrono::microseconds(tv->tv_usec);
}

inline bool holds_zero_byte(std::string_view text) noexcept {
    return text.find('\0') != std::string_view::npos;
}

// Null for "not given", so that the C side applies its default.
inline const char *given(const std::string &text) noexcept { return text.empty() ? nullptr : text.c_str(); }

inline std::string text_or_empty(const char *text) {
    return text == nullptr ? std::string() : std::string(text);
}

// A connect_options as the C API takes it. It points into the options and
// into itself: the options must outlive it, and it stays where it is made.
class native_options {
public:
    native_options() = default;
    native_options(const native_options &) = delete;
    native_options &operator=(const native_options &) = delete;

    // Fills the record from o; false, with f saying why, for what the
    // interface refuses before any C call (as connect always has: negative
    // time-outs, zero bytes in texts). The rest the C side checks.
    bool fill(const connect_options &o, failure &f) {
        using std::chrono::microseconds;
        if (o.connect_timeout < microseconds::zero() || o.command_timeout < microseconds::zero())
            f.set(errc::invalid_argument, "negative time-out");
        else if (o.keepalive < std::chrono::seconds::zero() ||
                 o.keepalive.count() > std::numeric_limits<std::int32_t>::max())
            f.set(errc::invalid_argument, "keepalive out of range (0 to 2^31 - 1 seconds)");
        else if (holds_zero_byte(o.host))
            f.set(errc::invalid_argument, "host name holds a zero byte");
        else if (holds_zero_byte(o.unix_path))
            f.set(errc::invalid_argument, "Unix socket path holds a zero byte");
        else if (holds_zero_byte(o.user))
            f.set(errc::invalid_argument, "user holds a zero byte");
        else if (holds_zero_byte(o.password))
            f.set(errc::invalid_argument, "password holds a zero byte");
        else if (holds_zero_byte(o.client_name))
            f.set(errc::invalid_argument, "client name holds a zero byte");
        if (f) return false;
        record_.host = given(o.host);
        record_.port = static_cast<std::int32_t>(o.port);
        record_.unix_path = given(o.unix_path);
        if (o.connect_timeout != microseconds::zero()) {
            connect_timeout_ = to_timeval(o.connect_timeout);
            record_.connect_timeout = &connect_timeout_;
        }
        if (o.command_timeout != microseconds::zero()) {
            command_timeout_ = to_timeval(o.command_timeout);
            record_.command_timeout = &command_timeout_;
        }
        record_.keepalive_seconds = static_cast<std::int32_t>(o.keepalive.count());
        record_.user = given(o.user);
        record_.password = given(o.password);
        record_.db = static_cast<std::int32_t>(o.db);
        record_.client_name = given(o.client_name);
        record_.protocol = static_cast<std::int32_t>(o.protocol);
        record_.tls = o.tls;
        return true;
    }

    // fill(), then, when host is given, host:port over TCP instead of the
    // options' endpoint (the name kept here); false, with f saying why, as
    // fill() and for a host holding a zero byte.
    bool fill(const connect_options &o, const std::string_view *host, int port, failure &f) {
        if (!fill(o, f)) return false;
        if (host == nullptr) return true;
        if (holds_zero_byte(*host)) {
            f.set(errc::invalid_argument, "host name holds a zero byte");
            return false;
        }
        host_.assign(*host);
        record_.host = host_.c_str();
        record_.port = static_cast<std::int32_t>(port);
        record_.unix_path = nullptr;
        return true;
    }

    const tovraOptions *get() const noexcept { return &record_; }

private:
    tovraOptions record_ = TOVRA_OPTIONS_INIT;
    std::string host_;
    timeval connect_timeout_{};
    timeval command_timeout_{};
};

// The options a parser of the C API (tovraOptionsFromUrl,
// tovraTlsOptionsFromUrl) makes of a URL, copied; its record lives on only
// when it made a TLS configuration, which it owns.
template <class Parse>
connect_options options_from_url(std::string_view url, Parse parse, failure &f) {
    if (holds_zero_byte(url)) {
        f.set(errc::invalid_argument, "URL holds a zero byte");
        return {};
    }
    const std::string text(url);
    char why[256] = "";
    tovraOptions *parsed = parse(text.c_str(), why, sizeof why);
    if (parsed == nullptr) {
        const std::string_view reason(why);
        // The parsers tell a refused URL from a configuration that could
        // not be made (TLS files) only by their text.
        if (reason == "Out of memory")
            f.set(errc::out_of_memory, why);
        else if (reason.starts_with("Invalid URL"))
            f.set(errc::invalid_argument, why);
        else
            f.set(errc::other, reason.empty() ? "the URL was refused" : why);
        return {};
    }
    // Owned before anything below may throw.
    const std::shared_ptr<const tovraOptions> record(parsed, &tovraOptionsFree);
    connect_options o;
    o.host = text_or_empty(parsed->host);
    o.port = parsed->port;
    o.unix_path = text_or_empty(parsed->unix_path);
    o.connect_timeout = from_timeval(parsed->connect_timeout);
    o.command_timeout = from_timeval(parsed->command_timeout);
    o.keepalive = std::chrono::seconds(parsed->keepalive_seconds);
    o.user = text_or_empty(parsed->user);
    o.password = text_or_empty(parsed->password);
    o.db = parsed->db;
    o.client_name = text_or_empty(parsed->client_name);
    o.protocol = parsed->protocol;
    if (parsed->tls != nullptr) {
        o.tls = parsed->tls;
        o.tls_owner = std::shared_ptr<const tovraTlsConfig>(record, parsed->tls);
    }
    return o;
}

// Whether a URL's scheme is tovras (in any case), which the core's parser
// refuses naming the C function; a C++ caller is pointed to its own.
inline bool is_tls_url(std::string_view url) noexcept {
    constexpr std::string_view scheme = "tovras://";
    if (url.size() < scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        const char c = url[i];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != scheme[i]) return false;
    }
    return true;
}

inline connect_options plain_options_from_url(std::string_view url, failure &f) {
    if (is_tls_url(url)) {
        f.set(errc::invalid_argument,
              "Invalid URL: tovras:// needs the TLS library: read it with talmoro::tls_options_from_url "
              "(<talmoro/cpp/tls_url.hpp>)");
        return {};
    }
    return options_from_url(url, &tovraOptionsFromUrl, f);
}

}  // namespace detail

inline connect_options connect_options::from_url(std::string_view url) {
    return detail::made_or_report([&](detail::failure &f) { return detail::plain_options_from_url(url, f); },
                                  detail::error_sink());
}

inline connect_options connect_options::from_url(std::string_view url, std::error_code &ec) {
    return detail::made_or_report([&](detail::failure &f) { return detail::plain_options_from_url(url, f); },
                                  detail::error_sink(ec));
}

inline connect_options connect_options::from_url(std::string_view url, error_info &info) {
    return detail::made_or_report([&](detail::failure &f) { return detail::plain_options_from_url(url, f); },
                                  detail::error_sink(info));
}

}  // namespace talmoro

#endif
