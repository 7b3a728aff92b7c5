/** \file
 * Sentinel discovery: connecting to the primary (or a replica) of a
 * replicated service through the sentinel processes that watch it, and
 * finding it again after a failover.
 *
 * \par Discovery
 *
 * The sentinels are asked in the order given. For the primary role each is
 * asked `SENTINEL get-master-addr-by-name <service>`; the node it names is
 * connected to with the node options and asked `ROLE`, which must say
 * `master`. For the replica role each is asked `SENTINEL replicas
 * <service>`; one of the replicas it lists that is neither flagged
 * `s_down`, `o_down` nor `disconnected` and whose `master-link-status` is
 * `ok` is chosen at random, connected to, and must say `slave` to `ROLE`
 * (the next candidate of the same list is tried when one fails). A
 * sentinel that can't be reached, refuses the question, does not know the
 * service, or names no node that passes is skipped for the next one. The
 * whole discovery, every sentinel and node connect and the node's set-up,
 * shares one budget: the node options' `connect_timeout`.
 *
 * \par Sentinel connections
 *
 * A sentinel is connected to with `user` and `password` of the sentinel
 * options (`AUTH`), the node options' TLS configuration (a deployment that
 * secures its data nodes secures its sentinels with the same
 * certificates; the one configuration has one server name, which every
 * certificate must answer to), its `connect_timeout` (what is left of the
 * budget) and
 * its `command_timeout`; nothing else of the node options (no database,
 * client name, keepalive or protocol 3). Sentinel connections are closed
 * as soon as they have answered.
 *
 * \par Failover
 *
 * A context made here remembers how it was made: tovraReconnect runs the
 * discovery again and connects to the node named now, instead of the old
 * address. Errors stay final as for every context: a `-READONLY` or
 * `-LOADING` reply to a write is an ordinary error reply, and it is the
 * caller who decides to reconnect.
 */
#ifndef TALMORO_SENTINEL_H
#define TALMORO_SENTINEL_H

#include <stdint.h>

#include <talmoro/async.h>
#include <talmoro/export.h>
#include <talmoro/talmoro.h>

#ifdef __cplusplus
extern "C" {
#endif

/** tovraSentinelOptions.role: the service's primary (the default). */
#define TOVRA_ROLE_PRIMARY 0
/** tovraSentinelOptions.role: one of the service's replicas, at random. */
#define TOVRA_ROLE_REPLICA 1

/** How to find and set up a node through sentinels. Initialise it with
 * #TOVRA_SENTINEL_OPTIONS_INIT, then set what you need. The strings are
 * read during the connect call and copied for reconnects; none is released
 * by the library. */
typedef struct tovraSentinelOptions {
    /** How every data node connection is made and set up, as for
     * tovraConnectWithOptions: its time-outs, keepalive, authentication,
     * database, client name, protocol and TLS. Its `host`, `port` and
     * `unix_path` are not used (the sentinels name the node);
     * `connect_timeout` bounds the whole discovery; `nonblock` makes the
     * context of tovraSentinelConnect non-blocking once connected (the
     * discovery itself blocks) and is ignored by tovraAsyncSentinelConnect. */
    tovraOptions node;
    /** The user to authenticate to the sentinels as; default null: the
     * default user. Needs `password`. */
    const char *user;
    /** The sentinels' password; default null: no `AUTH` to sentinels. */
    const char *password;
    /** #TOVRA_ROLE_PRIMARY (default) or #TOVRA_ROLE_REPLICA; any other
     * value is refused. */
    int32_t role;
} tovraSentinelOptions;

/** Every field of a #tovraSentinelOptions at its default: node options at
 * #TOVRA_OPTIONS_INIT, no sentinel authentication, the primary role. */
#define TOVRA_SENTINEL_OPTIONS_INIT \
  { TOVRA_OPTIONS_INIT, NULL, NULL, TOVRA_ROLE_PRIMARY }

/** Finds the service's node through the sentinels (see the file's notes for
 * the order) and connects to it as tovraConnectWithOptions does with the
 * node options, the host and port being the ones a sentinel named. Blocks
 * for all of it, at most the node options' `connect_timeout` in all (none:
 * as long as the connects take, each sentinel and node in turn).
 * \param sentinels a comma-separated list of `host:port` (an IPv6 address
 *                  in brackets: `[::1]:26379`), no spaces, ports 1 to
 *                  65535. A null, empty or malformed list gives a context
 *                  in error with #TOVRA_ERR_OTHER "Invalid sentinel list:
 *                  <why>".
 * \param service   the name under which the sentinels watch the primary;
 *                  a null or empty one gives #TOVRA_ERR_OTHER "Invalid
 *                  service name: null or empty".
 * \param options   the settings, copied (deeply: strings and timeouts;
 *                  the TLS configuration by reference); null for
 *                  #TOVRA_SENTINEL_OPTIONS_INIT. What
 *                  tovraConnectWithOptions refuses in `node`, a role out of
 *                  range or a `user` without `password` gives
 *                  #TOVRA_ERR_OTHER "Invalid options: <why>".
 * \return a new context owned by the caller (release it with tovraFree;
 *         the copied passwords are overwritten then), connected and set
 *         up, or with the failure in `err` and `errmsg`: when no sentinel
 *         gave a usable node, #TOVRA_ERR_OTHER "No sentinel could name a
 *         primary for service '<service>'" ("... a replica ..." for the
 *         replica role), then ": " and the last failure's text, cut to
 *         fit (a password never appears in it); a failed set-up of the
 *         chosen node as for tovraConnectWithOptions. tovraReconnect on it
 *         runs the discovery again (also after a failed first one). Null
 *         only when the context itself can't be allocated. */
TALMORO_API tovraContext *tovraSentinelConnect(const char *sentinels, const char *service,
                                               const tovraSentinelOptions *options) TALMORO_NOEXCEPT;

/** Starts the same discovery as tovraSentinelConnect without waiting, and
 * returns at once: each sentinel connect, its question, the node's connect
 * and its `ROLE` check run in the loop, non-blocking, then the node's TLS
 * handshake and set-up as for tovraAsyncConnectWithOptions, then the
 * connect callback. The socket changes during the discovery (each
 * sentinel, then the node): the loop is told each time through the watch
 * callback with the new one (the old socket's stop first); `ac->c->sock`
 * stays 0 until the context's own connect starts. The node's `ROLE` is
 * asked on a connection of the discovery's own, after the node options'
 * set-up (a server with a password answers nothing before `AUTH`); a node
 * that passes is then connected to by the context itself, as
 * tovraAsyncConnectWithOptions connects, so that commands queued meanwhile
 * (allowed at once) never reach a node that failed the check. The node
 * options' `connect_timeout` bounds the whole discovery and the connect
 * after it, as tovraAsyncSetConnectTimeout does (a call of that on the
 * context bounds both the same way; none: unbounded, each connect as the
 * system allows); their `command_timeout` bounds each reply of the
 * discovery, and is set as with tovraAsyncSetTimeout. Host names in the
 * list or in a sentinel's answer are looked up when they are connected
 * to, which waits (numeric addresses avoid it). tovraAsyncFree during the
 * discovery releases it with the context.
 * \param sentinels the sentinels, as for tovraSentinelConnect.
 * \param service   the service, as for tovraSentinelConnect.
 * \param options   the settings, as for tovraSentinelConnect; read during
 *                  the call and copied; null for the defaults.
 * \return a new asynchronous context, as tovraAsyncConnect returns. A
 *         refused argument, and the failure of every sentinel, reach the
 *         connect callback as #TOVRA_ERR with the same messages as
 *         tovraSentinelConnect in `ac->c`. Null only when out of memory. */
TALMORO_API tovraAsyncContext *tovraAsyncSentinelConnect(
    const char *sentinels, const char *service, const tovraSentinelOptions *options) TALMORO_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
