/* talmoro: a client library for the tovra server.
 *
 * Records, constants and functions of the C API: reply objects, the
 * streaming reply reader, the command formatter, the connection context,
 * connecting, and command execution. Every failure is reported through an
 * error code and a message in the context (or the reader). */
#ifndef TALMORO_TALMORO_H
#define TALMORO_TALMORO_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/time.h> /* struct timeval */

#include <talmoro/export.h>
#include <talmoro/mox.h>

#define TALMORO_VERSION_MAJOR 0
#define TALMORO_VERSION_MINOR 1
#define TALMORO_VERSION_PATCH 0

/* Return codes. */
#define TOVRA_ERR (-1)
#define TOVRA_OK 0

/* Error codes, in tovraContext.err and tovraReader.err. */
#define TOVRA_ERR_IO 1       /* a socket or system call failed */
#define TOVRA_ERR_OTHER 2    /* anything else, e.g. a host that can't be resolved */
#define TOVRA_ERR_EOF 3      /* the server closed the connection */
#define TOVRA_ERR_PROTOCOL 4 /* the server's bytes broke the reply grammar */
#define TOVRA_ERR_OOM 5      /* out of memory */

/* Context flags. */
#define TOVRA_BLOCK 0x1
#define TOVRA_CONNECTED 0x2

/* Reply types. */
#define TOVRA_REPLY_STRING 1
#define TOVRA_REPLY_ARRAY 2
#define TOVRA_REPLY_INTEGER 3
#define TOVRA_REPLY_NIL 4
#define TOVRA_REPLY_STATUS 5
#define TOVRA_REPLY_ERROR 6

/* Largest number of nested arrays in one reply. */
#define TOVRA_READER_MAX_DEPTH 8

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Reply objects ------------------------------------------------------ */

typedef struct tovraReply {
    int32_t type;                /* TOVRA_REPLY_* */
    long long integer;           /* TOVRA_REPLY_INTEGER */
    int32_t len;                 /* bytes in str, NUL not counted */
    char *str;                   /* STRING, STATUS, ERROR: len bytes and a NUL */
    uint32_t elements;           /* TOVRA_REPLY_ARRAY */
    struct tovraReply **element; /* TOVRA_REPLY_ARRAY, null when empty */
} tovraReply;

/* Releases a tovraReply and its whole tree. */
TALMORO_API void freeReplyObject(void *reply) TALMORO_NOEXCEPT;

/* ---- Reply reader ------------------------------------------------------- */

/* One frame of the reader's parse stack. */
typedef struct tovraReadTask {
    int32_t type;                 /* TOVRA_REPLY_*, or -1 before its type byte */
    int32_t elements;             /* element count of an array being read, else -1 */
    int32_t idx;                  /* index in the enclosing array, -1 for the root */
    void *obj;                    /* the array object whose elements are being read */
    struct tovraReadTask *parent; /* frame of the enclosing array, null for the root */
    void *userdata;               /* copy of the reader's userdata */
} tovraReadTask;

/* The operations with which a reader builds reply objects. Each making
 * operation links the new object into task->parent->obj at task->idx when
 * the task has a parent. A null result means out of memory. */
typedef struct tovraReplyObjectFunctions {
    void *(*makeString)(const tovraReadTask *task, const char *str, int32_t len);
    void *(*makeArray)(const tovraReadTask *task, int32_t elements);
    void *(*makeInteger)(const tovraReadTask *task, long long value);
    void *(*makeNil)(const tovraReadTask *task);
    void (*releaseObject)(void *root);
} tovraReplyObjectFunctions;

typedef struct tovraReader {
    int32_t err; /* 0, TOVRA_ERR_PROTOCOL or TOVRA_ERR_OOM; never reset */
    char errmsg[128];
    mox buf;           /* bytes received and not yet discarded; null after an error */
    uint32_t pos;      /* first byte of buf not yet consumed */
    uint32_t len;      /* moxlength(buf) */
    uint32_t maxspare; /* largest spare capacity an emptied buf may keep; 0: no limit */
    tovraReadTask stack[TOVRA_READER_MAX_DEPTH + 1];
    int32_t depth;                        /* frame being parsed, -1 when no reply is in progress */
    void *reply;                          /* root of the reply under construction */
    const tovraReplyObjectFunctions *ops; /* may be null: replies are checked, not built */
    void *userdata;                       /* copied into every frame */
} tovraReader;

TALMORO_API tovraReader *tovraReaderCreate(void) TALMORO_NOEXCEPT;
TALMORO_API void tovraReaderFree(tovraReader *r) TALMORO_NOEXCEPT;
TALMORO_API int tovraReaderFeed(tovraReader *r, const char *buf, uint32_t len) TALMORO_NOEXCEPT;
/* TOVRA_OK with a reply, TOVRA_OK with null (incomplete), or TOVRA_ERR. */
TALMORO_API int tovraReaderGetReply(tovraReader *r, void **reply) TALMORO_NOEXCEPT;

/* ---- Command formatter -------------------------------------------------- */

/* Encode one command; *target receives a malloc'ed request (release it
 * with free) and the result is its length, or -1 on failure. */
TALMORO_API int tovravFormatCommand(char **target, const char *format, va_list ap) TALMORO_NOEXCEPT;
TALMORO_API int tovraFormatCommand(char **target, const char *format, ...) TALMORO_NOEXCEPT;
TALMORO_API int tovraFormatCommandArgv(char **target, int argc, const char **argv,
                                       const size_t *argvlen) TALMORO_NOEXCEPT;

/* ---- Context ------------------------------------------------------------ */

typedef struct tovraContext {
    int32_t err;      /* 0, or a TOVRA_ERR_* code; never reset */
    char errmsg[128]; /* NUL-terminated, at most 127 characters */
    int32_t sock;     /* socket handle, 0 for none */
    int32_t flags;    /* TOVRA_BLOCK, TOVRA_CONNECTED */
    mox outbuf;       /* encoded requests not yet written */
    tovraReader *reader;
} tovraContext;

/* Records an error; a null str (only with TOVRA_ERR_IO) takes the system
 * text of the current errno. */
TALMORO_API void __tovraSetError(tovraContext *c, int type, const char *str) TALMORO_NOEXCEPT;
/* The text of an error code (socket codes included) into buf: 0, or -1
 * with errno ERANGE and buf untouched when no text fits. */
TALMORO_API int tovraStrerror(int errnum, char *buf, size_t buflen) TALMORO_NOEXCEPT;
TALMORO_API void tovraFree(tovraContext *c) TALMORO_NOEXCEPT;

/* ---- Connecting --------------------------------------------------------- */

/* The context is returned whether or not the connection succeeded (test
 * err); null only when the context itself can't be allocated. */
TALMORO_API tovraContext *tovraConnect(const char *ip, int port) TALMORO_NOEXCEPT;
TALMORO_API tovraContext *tovraConnectWithTimeout(const char *ip, int port,
                                                  struct timeval tv) TALMORO_NOEXCEPT;
TALMORO_API tovraContext *tovraConnectNonBlock(const char *ip, int port) TALMORO_NOEXCEPT;
TALMORO_API tovraContext *tovraConnectUnix(const char *path) TALMORO_NOEXCEPT;
TALMORO_API tovraContext *tovraConnectUnixWithTimeout(const char *path, struct timeval tv) TALMORO_NOEXCEPT;
TALMORO_API tovraContext *tovraConnectUnixNonBlock(const char *path) TALMORO_NOEXCEPT;
TALMORO_API int tovraSetTimeout(tovraContext *c, struct timeval tv) TALMORO_NOEXCEPT;

/* The socket layer beneath them. */
TALMORO_API int tovraContextConnectTcp(tovraContext *c, const char *addr, int port,
                                       const struct timeval *timeout) TALMORO_NOEXCEPT;
TALMORO_API int tovraContextConnectUnix(tovraContext *c, const char *path,
                                        const struct timeval *timeout) TALMORO_NOEXCEPT;
TALMORO_API int tovraContextSetTimeout(tovraContext *c, struct timeval tv) TALMORO_NOEXCEPT;
TALMORO_API int tovraCheckSocketError(tovraContext *c, int fd) TALMORO_NOEXCEPT;

/* ---- Buffered I/O and commands ------------------------------------------ */

TALMORO_API int tovraBufferRead(tovraContext *c) TALMORO_NOEXCEPT;
TALMORO_API int tovraBufferWrite(tovraContext *c, int *done) TALMORO_NOEXCEPT;
TALMORO_API int tovraGetReplyFromReader(tovraContext *c, void **reply) TALMORO_NOEXCEPT;
TALMORO_API int tovraGetReply(tovraContext *c, void **reply) TALMORO_NOEXCEPT;

TALMORO_API int __tovraAppendCommand(tovraContext *c, const char *cmd, size_t len) TALMORO_NOEXCEPT;
TALMORO_API int tovravAppendCommand(tovraContext *c, const char *format, va_list ap) TALMORO_NOEXCEPT;
TALMORO_API int tovraAppendCommand(tovraContext *c, const char *format, ...) TALMORO_NOEXCEPT;
TALMORO_API int tovraAppendCommandArgv(tovraContext *c, int argc, const char **argv,
                                       const size_t *argvlen) TALMORO_NOEXCEPT;

/* On a blocking context: the next reply, or null on failure. On a
 * non-blocking context: null, the command left queued. */
TALMORO_API void *tovravCommand(tovraContext *c, const char *format, va_list ap) TALMORO_NOEXCEPT;
TALMORO_API void *tovraCommand(tovraContext *c, const char *format, ...) TALMORO_NOEXCEPT;
TALMORO_API void *tovraCommandArgv(tovraContext *c, int argc, const char **argv,
                                   const size_t *argvlen) TALMORO_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
