/** \file
 * The transport seam: the one place where a connected context's bytes go
 * out and come in.
 *
 * A context without a transport sends and receives on its socket directly
 * (the plain path). A transport set with tovraSetTransport takes over
 * every send and receive of tovraBufferWrite and tovraBufferRead (and so of
 * everything built on them), in blocking and non-blocking mode alike: TLS
 * (<talmoro/tls.h>) is one, a test double or another TLS stack can be
 * another. The transport works on `c->sock` itself; the context keeps
 * owning the socket and closes it.
 *
 * \par What each operation returns
 *
 * - `send` and `receive`: the number of bytes moved, 1 to `len`;
 *   #TOVRA_TRANSPORT_WANT_READ or #TOVRA_TRANSPORT_WANT_WRITE when nothing
 *   can move until the socket is readable or writable (on a blocking
 *   context this means the socket's time-out ran out); or
 *   #TOVRA_TRANSPORT_ERROR after recording the failure with
 *   __tovraSetError. `receive` returns 0 when the peer closed the
 *   connection. Any other value is taken as a faulty transport: the context
 *   fails with #TOVRA_ERR_OTHER "Transport returned an invalid result".
 * - `reconnect`: #TOVRA_OK or #TOVRA_ERR with the failure recorded.
 *
 * Every operation runs on the thread that uses the context, one at a time.
 */
#ifndef TALMORO_TRANSPORT_H
#define TALMORO_TRANSPORT_H

/* struct timeval: Windows Sockets' on Windows, POSIX's elsewhere. */
#ifdef _WIN32
#  include <winsock2.h>
#else
#  include <sys/time.h>
#endif

#include <talmoro/export.h>
#include <talmoro/talmoro.h>

/** A transport operation failed; it recorded the error in the context. */
#define TOVRA_TRANSPORT_ERROR (-1)
/** Nothing can move until the socket is readable. */
#define TOVRA_TRANSPORT_WANT_READ (-2)
/** Nothing can move until the socket is writable. */
#define TOVRA_TRANSPORT_WANT_WRITE (-3)

/** tovraTransportWaitsFor: the context waits for its socket to be readable. */
#define TOVRA_WAIT_READ 0x1
/** tovraTransportWaitsFor: the context waits for its socket to be writable. */
#define TOVRA_WAIT_WRITE 0x2

#ifdef __cplusplus
extern "C" {
#endif

/** The operations of a transport. The table is not copied: it must outlive
 * every context it is set on (a static table is usual). */
typedef struct tovraTransportFunctions {
    /** Sends up to `len` (at least 1) bytes of `buf` on `c->sock`, waiting
     * as the context's mode says. Returns as the file comment says. Not
     * null. */
    int (*send)(tovraContext *c, void *state, const char *buf, int len);
    /** Receives up to `len` (at least 1) bytes into `buf` from `c->sock`,
     * waiting as the context's mode says. Returns as the file comment says,
     * 0 for a closed peer. Not null. */
    int (*receive)(tovraContext *c, void *state, char *buf, int len);
    /** Redoes what the transport needs on a new socket (a TLS handshake).
     * Called by tovraReconnect once the new socket is connected and its
     * time-outs and keepalive are set again. May be null: the transport then goes on as
     * it is on the new socket. */
    int (*reconnect)(tovraContext *c, void *state);
    /** Releases `state` when the context lets go of the transport. That is
     * tovraFree, a new connect with tovraContextConnectTcp /
     * tovraContextConnectUnix, or another tovraSetTransport; the socket is
     * still open, so that a closing message can be sent. May be
     * null. */
    void (*close)(tovraContext *c, void *state);
} tovraTransportFunctions;

/** Sets the transport of a context with a socket; from now on every send
 * and receive of the context goes through it. A transport the context had
 * is closed first. Does not block (the transport's own set-up, such as a
 * handshake, is the caller's, before or after).
 * \param c         the context; null gives #TOVRA_ERR. It must have a socket
 *                  and no error: otherwise #TOVRA_ERR_OTHER "No connection
 *                  to set a transport on" (or the error it has) and
 *                  #TOVRA_ERR.
 * \param functions the transport's operations, `send` and `receive` not
 *                  null; null goes back to the plain path.
 * \param state     handed to every operation; owned by the context on
 *                  success (released through `close`), still the caller's on
 *                  failure.
 * \return #TOVRA_OK or #TOVRA_ERR. */
TALMORO_API int tovraSetTransport(tovraContext *c, const tovraTransportFunctions *functions,
                                  void *state) TALMORO_NOEXCEPT;

/** The state of the context's transport, as given to tovraSetTransport.
 * \param c the context; not null.
 * \return the state, owned by the context; null when the context has no
 *         transport. */
TALMORO_API void *tovraTransportState(const tovraContext *c) TALMORO_NOEXCEPT;

/** What the last tovraBufferRead or tovraBufferWrite of a non-blocking
 * context waits for, when it could move nothing. A plain read waits for
 * #TOVRA_WAIT_READ and a plain write for #TOVRA_WAIT_WRITE, but a transport
 * may need the other one (TLS may have to write while reading). Poll the
 * socket for it before calling again. Never blocks.
 * \param c the context; not null.
 * \return #TOVRA_WAIT_READ or #TOVRA_WAIT_WRITE; 0 when the last call moved
 *         bytes, failed, or none was made yet. */
TALMORO_API int tovraTransportWaitsFor(const tovraContext *c) TALMORO_NOEXCEPT;

/** The longest wait a transport's set-up (a handshake) may take on this
 * context. That is the time-out of its last connect (tovraConnectWithTimeout and
 * the like), or else the send and receive time-out set with tovraSetTimeout
 * / tovraContextSetTimeout. Never blocks.
 * \param c  the context; not null.
 * \param tv receives the time-out when there is one; not null.
 * \return 1 when `tv` was set, 0 when the context has no time-out (the
 *         set-up may wait as long as the server takes). */
TALMORO_API int tovraTransportSetupTimeout(const tovraContext *c, struct timeval *tv) TALMORO_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
