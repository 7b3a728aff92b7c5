/** \file
 * C++ interface: connect_options from `tovras://` URLs (TLS), with
 * tovraTlsOptionsFromUrl of the TLS library.
 *
 * Not included by <talmoro/talmoro.hpp>: a program that includes this
 * header links the TLS library (`talmoro::tls`, `pkg-config talmoro-tls`)
 * as well as the core; one that does not include it needs only the core.
 *
 * \code
 * #include <talmoro/talmoro.hpp>
 * #include <talmoro/cpp/tls_url.hpp>
 *
 * auto options = talmoro::tls_options_from_url("tovras://:s3cret@cache.example:6380?ca_file=ca.pem");
 * auto conn = talmoro::connection::connect(options);   // TLS, then AUTH
 * \endcode */
#ifndef TALMORO_CPP_TLS_URL_HPP
#define TALMORO_CPP_TLS_URL_HPP

#include <talmoro/cpp/error.hpp>
#include <talmoro/cpp/options.hpp>
#include <talmoro/tls.h>

#include <string_view>
#include <system_error>

namespace talmoro {

/// Parses a URL into options, with tovraTlsOptionsFromUrl: a `tovras://`
/// URL takes the forms and options of connect_options::from_url and these
/// of its own: `ca_file`, `ca_dir`, `cert`, `key`, `server_name` (default:
/// the URL's host) and `insecure` (`1` or `true`: no verification, for
/// tests only). Its TLS configuration is made now (the files are read
/// during the call) and is owned by the options: `tls` points to it and
/// `tls_owner` keeps it alive, shared by every copy of the options, so it
/// lives as long as the last of them. A `tovra://` or `unix://` URL gives
/// what connect_options::from_url gives.
/// \param url the URL.
/// \return the options, owning copies of the URL's parts and the TLS
///         configuration.
/// \throws talmoro::system_error errc::invalid_argument for a URL that is
///         refused ("Invalid URL: ...", never the password, or "URL holds
///         a zero byte"); errc::other when the configuration can't be made,
///         with the reason of tovraTlsConfigCreate ("Can't load the trusted
///         certificates from ca.pem: No such file or directory");
///         errc::out_of_memory.
inline connect_options tls_options_from_url(std::string_view url) {
    return detail::made_or_report(
        [&](detail::failure &f) { return detail::options_from_url(url, &tovraTlsOptionsFromUrl, f); },
        detail::error_sink());
}

/// As tls_options_from_url(url), setting ec instead of throwing.
/// \param url the URL.
/// \param ec  cleared, or set to what tls_options_from_url(url) would throw.
/// \return the options; the defaults on failure.
inline connect_options tls_options_from_url(std::string_view url, std::error_code &ec) {
    return detail::made_or_report(
        [&](detail::failure &f) { return detail::options_from_url(url, &tovraTlsOptionsFromUrl, f); },
        detail::error_sink(ec));
}

/// As tls_options_from_url(url), filling info instead of throwing.
/// \param url  the URL.
/// \param info cleared, or set to the code and message
///             tls_options_from_url(url) would throw.
/// \return the options; the defaults on failure.
inline connect_options tls_options_from_url(std::string_view url, error_info &info) {
    return detail::made_or_report(
        [&](detail::failure &f) { return detail::options_from_url(url, &tovraTlsOptionsFromUrl, f); },
        detail::error_sink(info));
}

}  // namespace talmoro

#endif
