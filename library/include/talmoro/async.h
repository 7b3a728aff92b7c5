/** \file
 * Asynchronous contexts: commands with callbacks, publish/subscribe, and
 * the interface through which any event loop drives them.
 *
 * Commands are queued with a callback each, and their replies delivered
 * through those callbacks. A context knows no loop: it says through one
 * callback which socket events it wants and through another when it next
 * needs a timer, and the loop calls its handle functions back. The
 * built-in poll(2) loop (tovraPollLoopCreate) serves programs without a
 * loop of their own; <talmoro/adapters/libuv.h> and
 * <talmoro/adapters/libevent.h> attach contexts to those loops.
 *
 * \par What holds for every function here
 *
 * - **Nothing waits**, except the host name lookup of tovraAsyncConnect
 *   (pass a numeric address to avoid it) and tovraPollLoopRun.
 * - **Every command callback is called exactly once** (a subscription's
 *   callback once per message, see tovraAsyncCommand), in request order.
 *   The reply passed to it belongs to the library and is released when the
 *   callback returns; null means the command got no reply: the context
 *   failed, was disconnected before the reply, was freed, or refused it.
 * - **Ending.** A context ends after a clean disconnect, an error (I/O,
 *   protocol, time-out), or a failed connect: every pending callback gets
 *   null, then the disconnect callback runs, then the library releases the
 *   context and tells its loop to forget it. Do not use the pointer after
 *   the disconnect callback has returned.
 * - **Re-entrancy.** Any callback may queue commands, call
 *   tovraAsyncDisconnect, or call tovraAsyncFree on its own context; a
 *   context freed inside a callback is released once that callback
 *   returns, never twice.
 * - One thread at a time per context, as for every context.
 */
#ifndef TALMORO_ASYNC_H
#define TALMORO_ASYNC_H

#include <stdarg.h>
#include <stddef.h>

#include <talmoro/export.h>
#include <talmoro/talmoro.h> /* struct timeval as well */

/** Watch events: the socket should be watched for reading. */
#define TOVRA_WATCH_READ 1
/** Watch events: the socket should be watched for writing. */
#define TOVRA_WATCH_WRITE 2

#ifdef __cplusplus
extern "C" {
#endif

/** An asynchronous connection. Callers read `c` (its `err`, `errmsg` and
 * `sock`) and may set `data`; everything else is the library's. */
typedef struct tovraAsyncContext {
    /** The underlying non-blocking context; the library's, never to be
     * freed or driven directly. One call on it is the caller's: securing
     * it with tovraSecureConnection (<talmoro/tls.h>), either right after
     * the connect is started (the handshake then waits for the connect to
     * complete) or in the connect callback. The handshake blocks the
     * caller, bounded by the set-up time-out (tovraContextSetTimeout on
     * `c` sets one); a failed one makes the context end with its error
     * once the loop runs. */
    tovraContext *c;
    /** The caller's, for the connect and disconnect callbacks; the library
     * never reads it. Starts null. */
    void *data;
} tovraAsyncContext;

/** A command's callback, given its reply. `reply` is a tovraReply owned by
 * the library until the callback returns (null when none came), `privdata`
 * what was given with the command. */
typedef void tovraAsyncCallback(tovraAsyncContext *ac, void *reply, void *privdata);
/** The connect or disconnect callback; `status` is #TOVRA_OK or #TOVRA_ERR
 * (the error is then in `ac->c`). */
typedef void tovraAsyncStatusCallback(tovraAsyncContext *ac, int status);
/** The loop's watch callback: from now on watch `fd` for `events`, a mix of
 * #TOVRA_WATCH_READ and #TOVRA_WATCH_WRITE; 0 means stop watching it. */
typedef void tovraAsyncWatchCallback(void *data, int fd, int events);
/** The loop's timer callback, which sets the one timer of the context. Call
 * tovraAsyncHandleTimeout once `ms` milliseconds from now (0: as soon as
 * possible), replacing the timer set before; -1 means no timer. */
typedef void tovraAsyncTimerCallback(void *data, long long ms);
/** The loop's clean-up callback: the context has been released; forget it
 * and release what was kept for it. */
typedef void tovraAsyncCleanupCallback(void *data);

/* ---- Connecting and ending --------------------------------------------- */

/** Starts connecting to a server over TCP and returns at once: the connect
 * completes in the loop, which then calls the connect callback. Commands
 * may be queued at once; they are sent when the connect is made.
 * \param host a numeric IPv4 or IPv6 address, or a host name (looked up
 *             now, which waits; only the first address that does not fail
 *             at once is tried).
 * \param port the port, 0 to 65535.
 * \return a new context, owned by the caller until it ends (see the file's
 *         notes) or tovraAsyncFree; null only when out of memory. A connect
 *         that fails at once (a refusal, a bad port, an unknown name) is
 *         recorded in `ac->c`, and reported through the connect callback at
 *         the loop's first turn. */
TALMORO_API tovraAsyncContext *tovraAsyncConnect(const char *host, int port) TALMORO_NOEXCEPT;
/** Starts connecting to a server's Unix-domain socket; as tovraAsyncConnect.
 * \param path the socket's path, as for tovraConnectUnix.
 * \return a new context; null only when out of memory. */
TALMORO_API tovraAsyncContext *tovraAsyncConnectUnix(const char *path) TALMORO_NOEXCEPT;
/** Starts connecting as the options say (see tovraConnectWithOptions),
 * without waiting for the connect. The endpoint, keepalive, the TLS
 * configuration and the set-up (`AUTH`, `SELECT`, `CLIENT SETNAME`) come
 * from the options; `connect_timeout` is set as with
 * tovraAsyncSetConnectTimeout and `command_timeout` as with
 * tovraAsyncSetTimeout; `nonblock` is ignored. Once the socket is connected
 * the TLS handshake runs (waiting, bounded by the connect time-out, as
 * tovraSecureConnection on a connecting context does), then the set-up is
 * sent ahead of every command queued, and the connect callback is called
 * when its replies are in: #TOVRA_OK, or #TOVRA_ERR with the refused step in
 * `ac->c` ("AUTH failed: ..."), as for a connect that failed.
 * \param o the options; null, or options that tovraConnectWithOptions
 *          refuses, give a context whose connect failed at once (the reason
 *          in `ac->c`, reported at the loop's first turn).
 * \return a new context; null only when out of memory. */
TALMORO_API tovraAsyncContext *tovraAsyncConnectWithOptions(const tovraOptions *o) TALMORO_NOEXCEPT;
/** Sets the callback called once when the connect ends. It gets #TOVRA_OK
 * when made, #TOVRA_ERR when it failed (the context then ends: pending
 * callbacks get null and the disconnect callback runs).
 * \param ac the context; not null.
 * \param fn the callback, or null for none.
 * \return #TOVRA_OK; #TOVRA_ERR when the connect already ended. */
TALMORO_API int tovraAsyncSetConnectCallback(tovraAsyncContext *ac,
                                             tovraAsyncStatusCallback *fn) TALMORO_NOEXCEPT;
/** Sets the callback called once as the context ends. It gets #TOVRA_OK
 * after tovraAsyncDisconnect delivered every reply, #TOVRA_ERR after an
 * error or a failed connect. The context is released when it returns.
 * \param ac the context; not null.
 * \param fn the callback, or null for none.
 * \return #TOVRA_OK. */
TALMORO_API int tovraAsyncSetDisconnectCallback(tovraAsyncContext *ac,
                                                tovraAsyncStatusCallback *fn) TALMORO_NOEXCEPT;
/** Bounds the connect: when it is not made within `tv`, the context fails
 * with #TOVRA_ERR_IO and the system's text for a time-out. Set it right
 * after tovraAsyncConnect; the time counts from this call.
 * \param ac the context; not null.
 * \param tv the longest wait, in whole milliseconds; a negative field is
 *           refused; one longer than 2^31 - 1 milliseconds (about 24.8
 *           days, the longest wait every loop can take) is taken as that.
 * \return #TOVRA_OK; #TOVRA_ERR when `tv` has a negative field or the
 *         connect has already ended (nothing recorded). */
TALMORO_API int tovraAsyncSetConnectTimeout(tovraAsyncContext *ac, struct timeval tv) TALMORO_NOEXCEPT;
/** Bounds the wait for replies. Whenever commands are owed replies and none
 * arrives for `tv`, the context fails with #TOVRA_ERR_IO and the system's
 * text for a time-out (so a late reply can never reach a later callback).
 * Subscriptions waiting for messages are not bounded.
 * \param ac the context; not null.
 * \param tv the longest wait, in whole milliseconds; `{0, 0}` removes the
 *           bound; a negative field is refused; one longer than 2^31 - 1
 *           milliseconds is taken as that.
 * \return #TOVRA_OK; #TOVRA_ERR for a negative field (nothing recorded). */
TALMORO_API int tovraAsyncSetTimeout(tovraAsyncContext *ac, struct timeval tv) TALMORO_NOEXCEPT;
/** Ends the context cleanly, after the replies still owed. No new command
 * is accepted, those replies are delivered, then the connection closes,
 * the disconnect callback gets #TOVRA_OK and the context is released.
 * Subscriptions do not hold it open: their callbacks get null. Never
 * waits; when nothing is owed, the end (and the disconnect callback) comes
 * before it returns.
 * \param ac the context; not null. */
TALMORO_API void tovraAsyncDisconnect(tovraAsyncContext *ac) TALMORO_NOEXCEPT;
/** Ends the context at once. Every pending callback (subscriptions
 * included) gets null, the disconnect callback is not called, the
 * connection closes and the context is released (inside a callback of its
 * own: once that callback returns).
 * \param ac the context, or null (nothing happens). */
TALMORO_API void tovraAsyncFree(tovraAsyncContext *ac) TALMORO_NOEXCEPT;

/* ---- Commands ----------------------------------------------------------- */

/** Encodes a command and queues it with its callback; returns at once.
 *
 * `SUBSCRIBE`, `PSUBSCRIBE` and `SSUBSCRIBE` make `fn` the callback of
 * each channel, pattern or shard channel named: it is called with the
 * subscription's confirmation, then with every message
 * (`["message", channel, text]`, `["pmessage", pattern, channel, text]` or
 * `["smessage", channel, text]`), and last with the matching unsubscribe
 * confirmation. The three kinds are apart: channel `a` and shard channel
 * `a` are two subscriptions. Subscribing a name that has a callback
 * already replaces it when its confirmation arrives: the replaced callback
 * gets its last call then, with null (unless it is the same callback with
 * the same `privdata`, which simply stays). `UNSUBSCRIBE`, `PUNSUBSCRIBE`
 * and `SUNSUBSCRIBE` (with names or without, for all of their kind) call
 * their own `fn` once, with the last confirmation they cause. While the
 * context has subscriptions (from the sending of a subscribe until the
 * confirmation of the last unsubscribe), only those six commands, `PING`
 * and `QUIT` are accepted: any other is refused at once, `fn` called with
 * null and #TOVRA_ERR returned, and the context stays healthy. `QUIT` ends
 * the context as tovraAsyncDisconnect does once its reply is in.
 * \param ac       the context; not null.
 * \param fn       the callback, or null to discard the reply.
 * \param privdata passed to `fn` as it is.
 * \param format   the format, as for tovravFormatCommand.
 * \return #TOVRA_OK when queued; #TOVRA_ERR, `fn` not called, when the
 *         format is refused or memory runs out (nothing recorded in `ac->c`,
 *         the context stays healthy), or the context is ending or ended;
 *         #TOVRA_ERR with `fn` called with null for a command refused while
 *         subscribed. */
TALMORO_API int tovraAsyncCommand(tovraAsyncContext *ac, tovraAsyncCallback *fn, void *privdata,
                                  const char *format, ...) TALMORO_NOEXCEPT;
/** tovraAsyncCommand with the values in a `va_list`.
 * \param ac       the context; not null.
 * \param fn       the callback, or null to discard the reply.
 * \param privdata passed to `fn` as it is.
 * \param format   the format, as for tovravFormatCommand.
 * \param ap       the values of its conversions.
 * \return as tovraAsyncCommand. */
TALMORO_API int tovravAsyncCommand(tovraAsyncContext *ac, tovraAsyncCallback *fn, void *privdata,
                                   const char *format, va_list ap) TALMORO_NOEXCEPT;
/** tovraAsyncCommand with the command given as an argument vector. As for
 * tovraFormatCommandArgv, it is binary-safe with lengths, NUL-terminated
 * texts when `argvlen` is null.
 * \param ac       the context; not null.
 * \param fn       the callback, or null to discard the reply.
 * \param privdata passed to `fn` as it is.
 * \param argc     the number of arguments.
 * \param argv     the arguments.
 * \param argvlen  their lengths, or null for NUL-terminated texts.
 * \return as tovraAsyncCommand. */
TALMORO_API int tovraAsyncCommandArgv(tovraAsyncContext *ac, tovraAsyncCallback *fn, void *privdata, int argc,
                                      const char **argv, const size_t *argvlen) TALMORO_NOEXCEPT;
/** tovraAsyncCommand with a request already encoded (one multi-bulk
 * request, as the formatter makes them), copied.
 * \param ac       the context; not null.
 * \param fn       the callback, or null to discard the reply.
 * \param privdata passed to `fn` as it is.
 * \param cmd the request's bytes; one complete multi-bulk request of at
 *            least one argument, else refused with #TOVRA_ERR.
 * \param len their number.
 * \return as tovraAsyncCommand. */
TALMORO_API int tovraAsyncFormattedCommand(tovraAsyncContext *ac, tovraAsyncCallback *fn, void *privdata,
                                           const char *cmd, size_t len) TALMORO_NOEXCEPT;

/* ---- Replies as views ---------------------------------------------------- */

/** A command's callback that reads its reply in place: `view` lies in the
 * context's input buffer and no record is made or released for it (see
 * tovraReplyView). It is valid until the callback returns: copy what must
 * outlive it. Null when the command got no reply, as for
 * tovraAsyncCallback. */
typedef void tovraAsyncViewCallback(tovraAsyncContext *ac, const tovraReplyView *view, void *privdata);

/** tovraAsyncCommand with the reply handed to `fn` as a view. Everything
 * else is as for tovraAsyncCommand (the order of callbacks, one call each,
 * null at the end, the pushes of protocol 3 to their subscriptions and the
 * push callback), except that a view's command is no subscription: one of
 * the six subscribe and unsubscribe commands is refused (#TOVRA_ERR, `fn`
 * not called), and over protocol 2 a view's command is refused while the
 * context has subscriptions (#TOVRA_ERR, `fn` called with null, the
 * context staying healthy).
 * \param ac       the context; not null.
 * \param fn       the callback, or null to discard the reply.
 * \param privdata passed to `fn` as it is.
 * \param format   the format, as for tovravFormatCommand.
 * \return as tovraAsyncCommand. */
TALMORO_API int tovraAsyncCommandView(tovraAsyncContext *ac, tovraAsyncViewCallback *fn, void *privdata,
                                      const char *format, ...) TALMORO_NOEXCEPT;
/** tovraAsyncCommandView with the values in a `va_list`.
 * \param ac       the context; not null.
 * \param fn       the callback, or null to discard the reply.
 * \param privdata passed to `fn` as it is.
 * \param format   the format, as for tovravFormatCommand.
 * \param ap       the values of its conversions.
 * \return as tovraAsyncCommandView. */
TALMORO_API int tovravAsyncCommandView(tovraAsyncContext *ac, tovraAsyncViewCallback *fn, void *privdata,
                                       const char *format, va_list ap) TALMORO_NOEXCEPT;
/** tovraAsyncCommandArgv with the reply handed to `fn` as a view (see
 * tovraAsyncCommandView).
 * \param ac       the context; not null.
 * \param fn       the callback, or null to discard the reply.
 * \param privdata passed to `fn` as it is.
 * \param argc     the number of arguments.
 * \param argv     the arguments.
 * \param argvlen  their lengths, or null for NUL-terminated texts.
 * \return as tovraAsyncCommandView. */
TALMORO_API int tovraAsyncCommandArgvView(tovraAsyncContext *ac, tovraAsyncViewCallback *fn, void *privdata,
                                          int argc, const char **argv,
                                          const size_t *argvlen) TALMORO_NOEXCEPT;
/** tovraAsyncFormattedCommand with the reply handed to `fn` as a view (see
 * tovraAsyncCommandView).
 * \param ac       the context; not null.
 * \param fn       the callback, or null to discard the reply.
 * \param privdata passed to `fn` as it is.
 * \param cmd the request's bytes, as for tovraAsyncFormattedCommand.
 * \param len their number.
 * \return as tovraAsyncCommandView. */
TALMORO_API int tovraAsyncFormattedCommandView(tovraAsyncContext *ac, tovraAsyncViewCallback *fn,
                                               void *privdata, const char *cmd, size_t len) TALMORO_NOEXCEPT;

/* ---- The newer protocol ------------------------------------------------- */

/** Queues `HELLO protover [AUTH user password] [SETNAME clientname]`, as
 * tovraHello does on a blocking context; its reply goes to `fn`. Once a
 * `HELLO 3` is answered with its map (this call's or one queued by hand),
 * the context speaks protocol 3: pub/sub messages and confirmations arrive
 * as pushes, still to the subscribe callbacks as over protocol 2, and any
 * command may be queued while subscribed.
 * \param ac         the context; not null.
 * \param fn         the callback, or null to discard the reply.
 * \param privdata   passed to `fn` as it is.
 * \param protover   the version asked for, 2 or 3.
 * \param user       the user, or null for the default user when
 *                   `password` is given.
 * \param password   a password to authenticate with, or null.
 * \param clientname a name for the connection, or null.
 * \return as tovraAsyncCommand. */
TALMORO_API int tovraAsyncHello(tovraAsyncContext *ac, tovraAsyncCallback *fn, void *privdata, int protover,
                                const char *user, const char *password,
                                const char *clientname) TALMORO_NOEXCEPT;

/** Sets the callback of pushes that are no pub/sub frame (invalidations of
 * client-side caching, for instance). It gets the push, which the library
 * releases once the callback returns, as for reply callbacks; without one,
 * such pushes are released unseen.
 * \param ac       the context; not null.
 * \param fn       the callback, or null for none.
 * \param privdata passed to `fn` as it is. */
TALMORO_API void tovraAsyncSetPushHandler(tovraAsyncContext *ac, tovraAsyncCallback *fn,
                                          void *privdata) TALMORO_NOEXCEPT;

/* ---- The loop's side ---------------------------------------------------- */

/** Sets the loop's watch callback, and calls it at once with the events the
 * context wants now (when not 0). After that it is called only when the
 * wanted events change: reading while replies or messages are awaited,
 * writing while the connect is under way or requests wait to be sent, 0
 * when the context is idle or released. A transport (<talmoro/transport.h>)
 * may need the other direction first: a send that must read, a receive
 * that must write, as tovraTransportWaitsFor tells; the context then asks
 * for that one instead, and goes on from tovraAsyncHandleRead or
 * tovraAsyncHandleWrite accordingly. A stop (0) always names the socket
 * that was watched, and comes while it is still open.
 * \param ac   the context; not null.
 * \param fn   the callback, or null to detach.
 * \param data passed to `fn` as it is. */
TALMORO_API void tovraAsyncSetWatchCallback(tovraAsyncContext *ac, tovraAsyncWatchCallback *fn,
                                            void *data) TALMORO_NOEXCEPT;
/** Sets the loop's timer callback, and calls it at once when the context
 * needs a timer now; after that only when the time it needs changes.
 * \param ac   the context; not null.
 * \param fn   the callback, or null to detach.
 * \param data passed to `fn` as it is. */
TALMORO_API void tovraAsyncSetTimerCallback(tovraAsyncContext *ac, tovraAsyncTimerCallback *fn,
                                            void *data) TALMORO_NOEXCEPT;
/** Sets the loop's clean-up callback, called once when the context is
 * released (after the watch callback got 0 and the timer callback -1).
 * \param ac   the context; not null.
 * \param fn   the callback, or null.
 * \param data passed to `fn` as it is. */
TALMORO_API void tovraAsyncSetCleanupCallback(tovraAsyncContext *ac, tovraAsyncCleanupCallback *fn,
                                              void *data) TALMORO_NOEXCEPT;
/** The loop saw the socket readable (or in error): receives and delivers
 * the complete replies (unless a receive waits for writability:
 * tovraAsyncHandleWrite goes on with it), then sends what waits, so that a
 * send that waited for readability goes on too. Nothing is sent once a
 * callback freed the context. The context may be released before it
 * returns.
 * \param ac the context; not null. */
TALMORO_API void tovraAsyncHandleRead(tovraAsyncContext *ac) TALMORO_NOEXCEPT;
/** The loop saw the socket writable (or in error): sends what waits. It
 * completes a connect under way, retries a receive that waited for
 * writability, and sends queued requests. The context may be released
 * before it returns.
 * \param ac the context; not null. */
TALMORO_API void tovraAsyncHandleWrite(tovraAsyncContext *ac) TALMORO_NOEXCEPT;
/** The timer the context asked for ran out: fails a connect or the replies
 * that took too long, or reports a connect that failed at once. A timer
 * that fires early only sets itself again. The context may be released
 * before it returns.
 * \param ac the context; not null. */
TALMORO_API void tovraAsyncHandleTimeout(tovraAsyncContext *ac) TALMORO_NOEXCEPT;

/* ---- The built-in poll(2) loop ------------------------------------------ */

/** A loop over poll(2) for programs without one of their own. */
typedef struct tovraPollLoop tovraPollLoop;

/** Makes an empty loop.
 * \return the loop, owned by the caller (release it with
 *         tovraPollLoopFree); null when out of memory. */
TALMORO_API tovraPollLoop *tovraPollLoopCreate(void) TALMORO_NOEXCEPT;
/** Attaches a context to the loop (any number per loop); it leaves the loop
 * by itself when released.
 * \param loop the loop; not null.
 * \param ac   a context attached to no loop; not null.
 * \return #TOVRA_OK; #TOVRA_ERR when out of memory (nothing attached). */
TALMORO_API int tovraPollLoopAttach(tovraPollLoop *loop, tovraAsyncContext *ac) TALMORO_NOEXCEPT;
/** Runs the loop until no attached context wants an event or a timer (all
 * idle or ended), or until tovraPollLoopStop. May be called again.
 * \param loop the loop; not null; not run already.
 * \return #TOVRA_OK; #TOVRA_ERR when poll(2) failed for another reason
 *         than a signal. */
TALMORO_API int tovraPollLoopRun(tovraPollLoop *loop) TALMORO_NOEXCEPT;
/** Makes tovraPollLoopRun return after the callbacks of its current turn
 * (for use inside them).
 * \param loop the loop; not null. */
TALMORO_API void tovraPollLoopStop(tovraPollLoop *loop) TALMORO_NOEXCEPT;
/** Releases the loop, and frees (as tovraAsyncFree) every context still
 * attached to it. Not to be called while it runs.
 * \param loop the loop, or null (nothing happens). */
TALMORO_API void tovraPollLoopFree(tovraPollLoop *loop) TALMORO_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
