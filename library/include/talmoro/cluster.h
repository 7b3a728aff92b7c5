/** \file
 * The cluster client: one handle for a server's sharded cluster mode. The
 * keyspace is split into 16384 hash slots spread over several primaries;
 * the client learns which node serves which slot, sends every command to
 * the node of its keys, follows the nodes' redirects and keeps one
 * blocking connection per node. Optionally, read-only commands go to the
 * replicas of their slot's primary (tovraClusterOptions.read_from_replicas).
 *
 * One thread at a time per cluster context, as for a context. */
#ifndef TALMORO_CLUSTER_H
#define TALMORO_CLUSTER_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
/* struct timeval: Windows Sockets' on Windows, POSIX's elsewhere. */
#ifdef _WIN32
#  include <winsock2.h>
#else
#  include <sys/time.h>
#endif

#include <talmoro/export.h>
#include <talmoro/talmoro.h>

#ifdef __cplusplus
extern "C" {
#endif

/** The number of hash slots of a cluster. */
#define TOVRA_CLUSTER_SLOTS 16384
/** The most redirects one command follows when the options give 0. */
#define TOVRA_CLUSTER_DEFAULT_MAX_REDIRECTS 5

/** Settings of a cluster context; zero-initialise and set what you need. */
typedef struct tovraClusterOptions {
    /** The longest wait for each node's connect; `{0, 0}` for none. */
    struct timeval connect_timeout;
    /** The longest wait of each send and receive; `{0, 0}` for none. */
    struct timeval command_timeout;
    /** The most redirects (`MOVED`, `ASK`, `TRYAGAIN`) one command follows;
     * 0 for #TOVRA_CLUSTER_DEFAULT_MAX_REDIRECTS. */
    int32_t max_redirects;
    /** How every node connection is made and set up (authentication, TLS,
     * client name, keepalive; see tovraConnectWithOptions), the control
     * connection and those made after a redirect included; null for plain
     * connections without set-up. Its `host`, `port`, `unix_path` and
     * `nonblock` are not used; its time-outs, when not null, take the
     * place of the two above. A cluster has no databases: a `db` other than
     * 0 is refused. Read during tovraClusterConnect and copied (its TLS
     * configuration kept by reference), so it may go afterwards. */
    const tovraOptions *node;
    /** 0 (the default): every command goes to the primary of its slot, and
     * replicas are never connected to. Positive: a command whose `COMMAND`
     * flags hold `readonly` and not `write`, and whose keys have a slot,
     * goes to a replica of that slot's primary as `CLUSTER SLOTS` lists
     * them, the replicas of a primary taking its reads in turn
     * (round-robin, from a starting point that differs between contexts).
     * Every node connection is then set up with `READONLY` after the node
     * record's set-up (a primary takes it and serves as before, so a
     * failover changes nothing). A replica that cannot be connected to, or
     * whose connection fails, passes the read to the primary, the reply
     * order kept, and is left out of its turn for a second; with no replica
     * (or none but resting) reads go to the primary. Writes, commands
     * without keys and commands the server does not list go where they go
     * with 0. Replicas may lag behind their primary: a read there need not
     * see a write just made. Negative is refused. */
    int32_t read_from_replicas;
} tovraClusterOptions;

struct tovraClusterState;

/** A client of one cluster. Made by tovraClusterConnect, released with
 * tovraClusterFree. Callers read the fields and write none of them. Unlike
 * a context's, an error here is not final: it describes the last call that
 * failed, and every command, append or reply call clears it first. */
typedef struct tovraClusterContext {
    int32_t err;                     /**< 0, or a `TOVRA_ERR_*` code of the last failed call. */
    char errmsg[128];                /**< The error's message, NUL-terminated, at most 127 characters. */
    struct tovraClusterState *state; /**< The library's own; opaque. */
} tovraClusterContext;

/** The hash slot of a key: CRC16/XMODEM of the key modulo 16384. When the
 * key holds a `{`, and a `}` after it with at least one byte between, only
 * the bytes between the first `{` and the first `}` after it are hashed (the
 * hash tag), so that related keys can share a slot.
 * \param key the key's bytes; may be null when `len` is 0.
 * \param len the number of bytes.
 * \return the slot, 0 to 16383. Never fails, never blocks. */
TALMORO_API uint32_t tovraClusterKeySlot(const char *key, size_t len) TALMORO_NOEXCEPT;

/** Connects to a cluster through its seeds. It asks them in turn, until one
 * answers, for the slot map (`CLUSTER SLOTS`) and the key positions of
 * every command (`COMMAND`). Blocks for those connects and replies, each bounded by the
 * options' time-outs.
 * \param nodes   the seeds, a comma-separated list of `host:port` (an IPv6
 *                address in brackets: `[::1]:7000`). A null, empty or
 *                malformed list gives #TOVRA_ERR_OTHER "Invalid node list:
 *                <why>".
 * \param options the settings, copied; null for the defaults (no
 *                time-outs, 5 redirects). A negative field is refused with
 *                #TOVRA_ERR_OTHER.
 * \return a new cluster context owned by the caller (release it with
 *         tovraClusterFree), whether or not the cluster answered: test
 *         `err` (0 means the map was learned) and read `errmsg` ("No node
 *         of the cluster answered: <last error>"). A context whose map is
 *         missing tries the seeds again on its next command. Null only when
 *         memory runs out. */
TALMORO_API tovraClusterContext *tovraClusterConnect(const char *nodes,
                                                     const tovraClusterOptions *options) TALMORO_NOEXCEPT;
/** Closes every node's connection and releases the cluster context, with
 * the commands still queued and the replies not yet taken.
 * \param cc the cluster context, or null (nothing happens). */
TALMORO_API void tovraClusterFree(tovraClusterContext *cc) TALMORO_NOEXCEPT;

/** Runs a command on the node of its keys and returns its reply, following
 * redirects (see tovraClusterGetReply). Commands without keys go to any
 * node. Replies appended before and not yet taken are taken and released
 * first. Blocks until the reply arrives, each send and receive bounded by
 * the command time-out.
 * \param cc     the cluster context; not null.
 * \param format the format, as for tovravFormatCommand.
 * \param ap     the values of its conversions.
 * \return the reply, owned by the caller (release it with freeReplyObject);
 *         a server error that is not a redirect is a reply. Null on failure,
 *         with the error in `cc`: #TOVRA_ERR_OTHER for a refused format,
 *         as tovravAppendCommand names it ("Invalid format: '%zu' at byte 6
 *         is not supported"), or
 *         "Empty command: nothing to send" for a format that gives no
 *         argument ("" or only spaces; nothing is sent), or "CROSSSLOT
 *         Keys in request don't hash to the same slot" when the keys lie
 *         in different slots (nothing is sent), or a node's
 *         connection error after the node's address ("127.0.0.1:7001:
 *         Connection refused"; that connection is dropped and made again on
 *         its next use), #TOVRA_ERR_OOM. */
TALMORO_API void *tovravClusterCommand(tovraClusterContext *cc, const char *format,
                                       va_list ap) TALMORO_NOEXCEPT;
/** tovravClusterCommand with the values given inline.
 * \param cc     the cluster context; not null.
 * \param format the format, as for tovraFormatCommand, followed by the
 *               values of its conversions.
 * \return the reply, or null with the error in `cc`, as for
 *         tovravClusterCommand. */
TALMORO_API void *tovraClusterCommand(tovraClusterContext *cc, const char *format, ...) TALMORO_NOEXCEPT;
/** tovravClusterCommand for a command given as an argument vector.
 * \param cc      the cluster context; not null.
 * \param argc    the number of arguments, as for tovraFormatCommandArgv.
 * \param argv    the arguments, as for tovraFormatCommandArgv.
 * \param argvlen their lengths, or null for NUL-terminated texts.
 * \return the reply, or null with the error in `cc`, as for
 *         tovravClusterCommand; an `argc` of 0 is #TOVRA_ERR_OTHER "Empty
 *         command: nothing to send". */
TALMORO_API void *tovraClusterCommandArgv(tovraClusterContext *cc, int argc, const char **argv,
                                          const size_t *argvlen) TALMORO_NOEXCEPT;

/** Queues a command for pipelining, without any I/O. It is routed now and
 * sent, with every command queued for the same node in one write, by the
 * next tovraClusterGetReply. For a command with movable keys the node is
 * asked for the keys (`COMMAND GETKEYS`), which blocks.
 * \param cc     the cluster context; not null.
 * \param format the format, as for tovravFormatCommand.
 * \param ap     the values of its conversions.
 * \return #TOVRA_OK; #TOVRA_ERR with the error in `cc` and nothing queued
 *         (an invalid format, #TOVRA_ERR_OTHER "Empty command: nothing to
 *         send" for a format that gives no argument, keys in different
 *         slots, out of memory). A command of no arguments is never
 *         answered, so queued it would take the next command's reply. */
TALMORO_API int tovravClusterAppendCommand(tovraClusterContext *cc, const char *format,
                                           va_list ap) TALMORO_NOEXCEPT;
/** tovravClusterAppendCommand with the values given inline.
 * \param cc     the cluster context; not null.
 * \param format the format, as for tovraFormatCommand, followed by the
 *               values of its conversions.
 * \return #TOVRA_OK; #TOVRA_ERR with the error in `cc`, nothing queued. */
TALMORO_API int tovraClusterAppendCommand(tovraClusterContext *cc, const char *format, ...) TALMORO_NOEXCEPT;
/** tovravClusterAppendCommand for a command given as an argument vector.
 * \param cc      the cluster context; not null.
 * \param argc    the number of arguments, as for tovraFormatCommandArgv.
 * \param argv    the arguments, as for tovraFormatCommandArgv.
 * \param argvlen their lengths, or null for NUL-terminated texts.
 * \return #TOVRA_OK; #TOVRA_ERR with the error in `cc`, nothing queued, as
 *         for tovravClusterAppendCommand; an `argc` of 0 is #TOVRA_ERR_OTHER
 *         "Empty command: nothing to send". */
TALMORO_API int tovraClusterAppendCommandArgv(tovraClusterContext *cc, int argc, const char **argv,
                                              const size_t *argvlen) TALMORO_NOEXCEPT;
/** Takes the reply of the oldest queued command. Queued commands not yet
 * sent go out first, every node written before any is read. A reply
 * `MOVED <slot> <host:port>` updates the slot's node (and has the whole
 * map learned again before the next command) and the command is sent
 * again there; `ASK <slot> <host:port>` sends `ASKING` and the command to
 * that node once, the map unchanged; `TRYAGAIN` sends it again after a
 * short pause. After the redirect limit the last such error is the reply.
 * A node that cannot be connected to makes the client learn the map from
 * another node and try once more. A read sent to a replica
 * (tovraClusterOptions.read_from_replicas) whose connection fails is sent
 * to the slot's primary at its turn instead, without an error. Blocks
 * while replies are awaited.
 * \param cc    the cluster context; not null.
 * \param reply receives the reply, owned by the caller (release it with
 *              freeReplyObject); null when nothing is queued. May be null:
 *              the reply is then released.
 * \return #TOVRA_OK, also with nothing queued (then `*reply` is null);
 *         #TOVRA_ERR with the command's failure in `cc` (a node's
 *         connection error after the node's address, as for
 *         tovravClusterCommand; the command's turn is used up, the next call
 *         takes the next command's reply). */
TALMORO_API int tovraClusterGetReply(tovraClusterContext *cc, void **reply) TALMORO_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
