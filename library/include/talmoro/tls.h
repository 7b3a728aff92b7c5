/** \file
 * TLS for talmoro contexts, in a library of its own: configurations, and
 * the handshake that sets TLS as a connected context's transport.
 *
 * The library is `talmoro::tls`, built when OpenSSL 3 is found.
 * tovraSecureConnection runs the handshake on a connected context and sets
 * TLS as its transport (<talmoro/transport.h>). From then on every send and
 * receive of the context, blocking or non-blocking, goes through TLS, and
 * tovraReconnect redoes the handshake with the same configuration.
 *
 * \code
 * char why[128];
 * tovraTlsConfig *tls = tovraTlsConfigCreate("ca.pem", NULL, NULL, NULL, "cache.example", why, sizeof why);
 * tovraContext *c = tovraConnectWithTimeout("cache.example", 6380, tv);
 * if (c->err == 0) tovraSecureConnection(c, tls);   // then c->err, c->errmsg as always
 * ...
 * tovraFree(c);
 * tovraTlsConfigFree(tls);
 * \endcode
 *
 * A failed handshake or a TLS failure later is recorded in the context as
 * #TOVRA_ERR_IO with OpenSSL's reason ("TLS handshake failed: certificate
 * verify failed: certificate has expired"), cut to the 127 characters of
 * `errmsg`; a server that closes the connection during the handshake is
 * #TOVRA_ERR_EOF. Like every context error, these are final.
 */
#ifndef TALMORO_TLS_H
#define TALMORO_TLS_H

#include <stddef.h>

#include <talmoro/export.h>
#include <talmoro/talmoro.h>

#ifdef __cplusplus
extern "C" {
#endif

/** What a TLS connection trusts, presents and checks. That is the trusted
 * certificate authorities, an optional client certificate, the server name
 * and whether the server's certificate is verified. Once set up, one
 * configuration may serve any number of contexts, on any threads, at
 * once. */
typedef struct tovraTlsConfig tovraTlsConfig;

/** Makes a TLS configuration: TLS 1.2 or newer, the server's certificate
 * verified against the given authorities and checked for `server_name`.
 * Reads the files now; does not block otherwise.
 * \param ca_file     a PEM file of trusted authorities, or null.
 * \param ca_dir      a directory of hashed PEM authorities (as `openssl
 *                    rehash` makes), or null. With both null the system's
 *                    default authorities are trusted.
 * \param cert_file   a PEM client certificate (chain) presented to servers
 *                    that ask for one, or null.
 * \param key_file    the PEM private key of `cert_file`; given exactly
 *                    when `cert_file` is.
 * \param server_name the name sent for SNI and checked against the
 *                    certificate's names, or an IPv4 or IPv6 address checked
 *                    against its addresses (no SNI then); copied. May be null
 *                    only for a configuration whose verification is switched
 *                    off: tovraSecureConnection refuses to verify without it.
 * \param errbuf      receives the reason for a failure, NUL-terminated and
 *                    cut to fit: what could not be loaded and from which
 *                    file, then the system's reason for a file that could
 *                    not be read or OpenSSL's ("Can't load the trusted
 *                    certificates from ca.pem: No such file or directory");
 *                    may be null.
 * \param errbuf_size the size of `errbuf`.
 * \return a new configuration, owned by the caller (release it with
 *         tovraTlsConfigFree); null on failure, with the reason in `errbuf`
 *         ("Out of memory" included). */
TALMORO_API tovraTlsConfig *tovraTlsConfigCreate(const char *ca_file, const char *ca_dir,
                                                 const char *cert_file, const char *key_file,
                                                 const char *server_name, char *errbuf,
                                                 size_t errbuf_size) TALMORO_NOEXCEPT;

/** Switches off every check of the server's certificate, its chain and its
 * name alike, for the connections secured with this configuration. They
 * are encrypted, but anyone on the way can pose as the server. For tests
 * against throwaway certificates; never for a server that matters. Call it
 * before the configuration is used (contexts secured before keep checking).
 * \param config the configuration; null does nothing. */
TALMORO_API void tovraTlsConfigInsecureSkipVerification(tovraTlsConfig *config) TALMORO_NOEXCEPT;

/** Releases a configuration. Contexts secured with it keep what they need
 * (also for tovraReconnect), so it may go while they live on.
 * \param config the configuration, or null (nothing happens). */
TALMORO_API void tovraTlsConfigFree(tovraTlsConfig *config) TALMORO_NOEXCEPT;

/** Runs the TLS handshake on a connected context and makes TLS its
 * transport. On a blocking and on a non-blocking context alike the
 * handshake is waited for (a non-blocking connect still under way
 * included), at most the context's set-up time-out (see
 * tovraTransportSetupTimeout: the connect time-out, or else the one set
 * with tovraSetTimeout; with neither, as long as the server takes).
 * Afterwards the context keeps its mode: on a non-blocking one
 * tovraBufferRead and tovraBufferWrite never wait, and
 * tovraTransportWaitsFor says whether TLS waits for the socket to become
 * readable or writable.
 * \param c      the context, connected and without a transport; null gives
 *               #TOVRA_ERR. One with an error keeps it and gets #TOVRA_ERR.
 * \param config the configuration, not null (#TOVRA_ERR_OTHER otherwise);
 *               it may be released afterwards.
 * \return #TOVRA_OK when the handshake succeeded and the server's
 *         certificate passed the checks; #TOVRA_ERR with the failure
 *         recorded: #TOVRA_ERR_IO for a failed handshake ("TLS handshake
 *         failed: " and OpenSSL's reason, the verification's reason after
 *         "certificate verify failed: ") or one that timed out ("TLS
 *         handshake: " and the system's time-out text), #TOVRA_ERR_EOF when
 *         the server closed the connection during it, #TOVRA_ERR_OTHER for a
 *         context without a connection, one that has a transport already,
 *         or a verifying configuration without a server name,
 *         #TOVRA_ERR_OOM. Once called on a connection (without a transport),
 *         the connection never carries a byte in the clear: after any failure
 *         the error is final, and tovraReconnect does the handshake again on
 *         its new socket and fails with its error if that fails (or, when no
 *         session could even be made, with #TOVRA_ERR_OTHER "TLS was asked
 *         for but could not be set up on this connection"). Only a new
 *         connect (tovraContextConnectTcp, tovraContextConnectUnix) drops the
 *         request for TLS. */
TALMORO_API int tovraSecureConnection(tovraContext *c, const tovraTlsConfig *config) TALMORO_NOEXCEPT;

/** Parses a `tovras://` URL into options whose `tls` secures every
 * connection made with them. The URL takes the forms and options of
 * tovraOptionsFromUrl, with `tovras://` for `tovra://`, and these options of
 * its own (percent-decoded, each at most once): `ca_file`, `ca_dir`,
 * `cert`, `key` (the files of tovraTlsConfigCreate; `cert` and `key` go
 * together), `server_name` (default: the URL's host) and `insecure` (`1`
 * or `true`: no verification, as tovraTlsConfigInsecureSkipVerification;
 * `0` or `false`: the default). The TLS configuration is made now: its
 * files are read during the call.
 * \param url    the URL; null is refused. A `tovra://` or `unix://` URL is
 *               parsed as tovraOptionsFromUrl parses it (no TLS options
 *               then).
 * \param err    receives why a URL was refused or its configuration could
 *               not be made ("Invalid URL: " and what is wrong, or the reason
 *               of tovraTlsConfigCreate: "Can't load the trusted certificates
 *               from ca.pem: No such file or directory"); never the password.
 *               NUL-terminated and cut to fit; may be null.
 * \param errlen the size of `err`.
 * \return a new record that owns its strings and a reference to its TLS
 *         configuration, owned by the caller (release both with
 *         tovraOptionsFree); null on failure ("Out of memory" included). */
TALMORO_API tovraOptions *tovraTlsOptionsFromUrl(const char *url, char *err, size_t errlen) TALMORO_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
