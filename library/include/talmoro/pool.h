/** \file
 * A thread-safe pool of blocking connections, made with the same options
 * as tovraConnectWithOptions or through sentinels (tovraSentinelConnect),
 * shared by the threads of a program.
 *
 * \code
 * tovraPoolOptions o = TOVRA_POOL_OPTIONS_INIT;
 * o.connect.host = "cache";
 * o.max_connections = 16;
 * tovraPool *pool = tovraPoolCreate(&o);        // connects nothing yet
 * ...                                           // in any thread:
 * tovraContext *c = tovraPoolGet(pool, -1);     // the options' checkout time-out
 * if (c == NULL) { fprintf(stderr, "%s\n", tovraPoolError(pool)); return; }
 * tovraReply *r = tovraCommand(c, "GET %s", key);
 * ...
 * tovraPoolPut(pool, c);                        // whatever happened to it
 * ...
 * tovraPoolFree(pool);
 * \endcode
 *
 * \par Hand-out rules
 *
 * - tovraPoolGet hands out an idle connection when there is one (the one
 *   put back last first), makes a new one while fewer than
 *   `max_connections` exist, and otherwise waits, at most its time-out,
 *   for one to come back. Waiting threads are served in the order they
 *   came: a connection put back goes to the one that has waited longest.
 * - Connections are made (and closed) outside the pool's lock: a slow
 *   connect holds up no other thread.
 * - A connection idle for at least `idle_check_ms` is checked before it is
 *   handed out: `PING` (`ROLE`, which must name the role asked for, when
 *   the pool goes through sentinels). One that fails the check is closed
 *   and the next idle one is tried, or a new one made in its place.
 * - tovraPoolPut closes a context in error (`err` set), one with requests
 *   not yet sent, and one that still owes replies (commands appended whose
 *   replies were not taken, or bytes received and not yet read as
 *   replies): none of them is ever handed out again. Anything else goes
 *   back as it is: state the caller changed on the connection (`SELECT`,
 *   `MULTI` without `EXEC`, `CLIENT TRACKING`, a subscription whose
 *   confirmations were all taken, a push handler) stays with it.
 * - tovraPoolFree closes every idle connection; those handed out are
 *   closed as they come back with tovraPoolPut, the last of which releases
 *   the pool.
 *
 * Every function may be called from any thread at the same time, except
 * that tovraPoolFree is called once, and no tovraPoolGet may start after it
 * (threads already waiting in one are woken and fail). A context handed out
 * belongs to the thread that got it until it is put back, as any context
 * belongs to one thread at a time; it must not be released with tovraFree.
 */
#ifndef TALMORO_POOL_H
#define TALMORO_POOL_H

#include <stdint.h>

#include <talmoro/export.h>
#include <talmoro/sentinel.h>
#include <talmoro/talmoro.h>

#ifdef __cplusplus
extern "C" {
#endif

/** How a pool connects and how far it grows. Initialise it with
 * #TOVRA_POOL_OPTIONS_INIT, then set what you need. tovraPoolCreate copies
 * it deeply (strings and time-outs; a TLS configuration by reference), so
 * nothing of it need outlive that call. */
typedef struct tovraPoolOptions {
    /** How every connection is made and set up, as for
     * tovraConnectWithOptions, when `sentinels` is null. `nonblock` must be
     * 0: a pool hands out blocking contexts. Not used with `sentinels`. */
    tovraOptions connect;
    /** Null (the default) to connect as `connect` says; otherwise the
     * sentinels of the service, as for tovraSentinelConnect (a
     * comma-separated list of `host:port`), through which every connection
     * is made: each new connection asks them where the node is now. */
    const char *sentinels;
    /** With `sentinels`: the name under which they watch the primary. */
    const char *service;
    /** With `sentinels`: how nodes are set up and which role is asked for,
     * as for tovraSentinelConnect; null for #TOVRA_SENTINEL_OPTIONS_INIT.
     * Its `node.nonblock` must be 0. */
    const tovraSentinelOptions *sentinel_options;
    /** The most connections the pool holds, handed out and idle together;
     * default 8; 0 also means 8; negative is refused. */
    int32_t max_connections;
    /** How long tovraPoolGet waits, in milliseconds, when every connection
     * is handed out and no more may be made, if its caller gives a negative
     * time-out; default 1000; 0: no waiting; negative is refused. */
    int32_t checkout_timeout_ms;
    /** An idle connection is checked before it is handed out once it has
     * been idle this many milliseconds; default 5000; 0: every idle
     * connection is checked; negative: none ever is. */
    int32_t idle_check_ms;
} tovraPoolOptions;

/** Every field of a #tovraPoolOptions at its default: connections to
 * 127.0.0.1:6379 as #TOVRA_OPTIONS_INIT makes them, at most 8, a checkout
 * wait of at most 1 s, the health check after 5 s of idling. */
#define TOVRA_POOL_OPTIONS_INIT \
  { TOVRA_OPTIONS_INIT, NULL, NULL, NULL, 8, 1000, 5000 }

/** A pool of connections; opaque. Made by tovraPoolCreate, released with
 * tovraPoolFree. */
typedef struct tovraPool tovraPool;

/** Makes a pool. Connects nothing: connections are made by tovraPoolGet as
 * they are needed. Does not block.
 * \param options how to connect, copied; null for
 *                #TOVRA_POOL_OPTIONS_INIT.
 * \return a new pool owned by the caller (release it with tovraPoolFree);
 *         null, with the reason in tovraPoolError(NULL) of the calling
 *         thread, for options refused ("Invalid pool options: <why>", or
 *         what tovraConnectWithOptions would refuse in `connect`: "Invalid
 *         options: <why>") or when memory runs out ("Out of memory"). */
TALMORO_API tovraPool *tovraPoolCreate(const tovraPoolOptions *options) TALMORO_NOEXCEPT;

/** Hands out a connected context for the calling thread alone (see the
 * hand-out rules above). Blocks while a connection is made or checked
 * (bounded by the connect options' time-outs) and, when none is free and no
 * more may be made, at most the time-out for one to come back.
 * \param p          the pool; null fails ("Invalid pool: null").
 * \param timeout_ms the longest wait for a connection to come back, in
 *                   milliseconds; 0: none; negative: the options'
 *                   `checkout_timeout_ms`. It does not bound a connect
 *                   (the connect options' time-outs do).
 * \return a context, lent to the caller until tovraPoolPut (never release
 *         it with tovraFree); null, with the reason in tovraPoolError(p),
 *         when the wait ran out ("No connection came back within <n> ms
 *         (<max> in use)"), when a new connection could not be made (its
 *         context's message: "Connection refused", "No sentinel could name
 *         a primary for service '<service>': ...", ...), when the pool is
 *         being released ("The pool is closed") or memory runs out. */
TALMORO_API tovraContext *tovraPoolGet(tovraPool *p, long timeout_ms) TALMORO_NOEXCEPT;

/** Takes back a context that tovraPoolGet handed out, in whatever state it
 * is: a context in error, with requests unsent or replies owed is closed
 * (and a thread waiting for a connection may then make a new one), any
 * other goes back to the idle ones, or straight to the thread that has
 * waited longest. After tovraPoolFree every context put back is closed,
 * and the last one releases the pool. Does not block, except to close a
 * context (as tovraFree does).
 * \param p the pool that handed it out; null fails ("Invalid pool: null").
 * \param c the context; null does nothing.
 * \return #TOVRA_OK when the pool took it back; #TOVRA_ERR, with the
 *         reason in tovraPoolError(p), when `c` is not a context the pool
 *         has handed out and not yet taken back ("Not a connection handed
 *         out by this pool"): `c` is left as it is. */
TALMORO_API int tovraPoolPut(tovraPool *p, tovraContext *c) TALMORO_NOEXCEPT;

/** Closes the pool: every idle connection is closed now, and every thread
 * waiting in tovraPoolGet fails ("The pool is closed"). Contexts still
 * handed out stay usable by their threads until they come back with
 * tovraPoolPut, which closes them; the pool's record is released by
 * whichever comes last: this call when nothing is out, or the last
 * tovraPoolPut. Call it once; after it, `p` may be given only to
 * tovraPoolPut (for the contexts still out) and tovraPoolError. Blocks
 * while the idle connections are closed, as tovraFree does.
 * \param p the pool, or null (nothing happens). */
TALMORO_API void tovraPoolFree(tovraPool *p) TALMORO_NOEXCEPT;

/** Why the calling thread's last call on a pool failed: ask right after a
 * call that failed. Each thread keeps the texts of the few pools it failed
 * on last, by the pool's address, which is never read: a pool released
 * since may be given (as after a tovraPoolGet that failed because another
 * thread released the pool). A text stays until the same thread fails on
 * the same pool again, so it may also be an earlier pool's at that address.
 * \param p the pool; null for the calling thread's last failed
 *          tovraPoolCreate (and calls given a null pool).
 * \return the message, NUL-terminated, owned by the calling thread and
 *         valid until its next call on a pool; "" when it has not failed
 *         on that pool (or its text gave way to other pools'). Never null. */
TALMORO_API const char *tovraPoolError(const tovraPool *p) TALMORO_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
