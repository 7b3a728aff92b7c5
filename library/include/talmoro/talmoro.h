/** \file
 * The C API of talmoro: reply objects, the streaming reply reader, the
 * command formatter, the connection context, connecting, and commands.
 *
 * \par What holds for every function
 *
 * - **One thread at a time per context.** A context, a reader, a reply and
 *   a mox string are not locked: one thread at a time may use each.
 *   Different ones may be used by different threads at once, because the
 *   library keeps no global state; it needs no start-up or clean-up call.
 * - **No SIGPIPE.** The library never raises SIGPIPE: a write to a
 *   connection that the server has closed fails with #TOVRA_ERR_IO.
 * - **Errors are final for a context.** A failure records a code
 *   (`TOVRA_ERR_*`) in `err` and a message of at most 127 characters in
 *   `errmsg`, and the function returns #TOVRA_ERR or null. The error is
 *   never reset: from then on nothing more is sent or received on that
 *   context (replies received before can still be taken). Release it with
 *   tovraFree and make a new context, or start the connection afresh with
 *   tovraReconnect, the one call that clears an error. A reader's errors
 *   are final in the same way.
 * - **A server error reply is no error of the context**: it is an ordinary
 *   reply of type #TOVRA_REPLY_ERROR.
 * - **Memory** comes from the C heap. What a function hands over is
 *   released with the function its documentation names: tovraFree for a
 *   context, freeReplyObject for a reply, free for an encoded request,
 *   moxfree for a string. No function throws, prints, or exits.
 * - **Blocking.** Only the connect functions, the functions that send or
 *   receive on a blocking context, and tovraFree wait; how long is said
 *   with each.
 *
 * \par Where to start
 *
 * tovraConnect or tovraConnectWithTimeout, then tovraCommand (one command,
 * one reply) or tovraAppendCommand with tovraGetReply (pipelining). For a
 * non-blocking connection, tovraConnectNonBlock, then tovraBufferWrite,
 * tovraBufferRead and tovraGetReply driven by your own poll loop. The
 * reader (tovraReaderCreate) and the formatter (tovraFormatCommand) also
 * work on their own, without a connection.
 */
#ifndef TALMORO_TALMORO_H
#define TALMORO_TALMORO_H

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
#include <talmoro/mox.h>

/** Major version of the headers: changes break the API or the ABI. */
#define TALMORO_VERSION_MAJOR 0
/** Minor version of the headers: additions that keep compatibility. */
#define TALMORO_VERSION_MINOR 1
/** Patch version of the headers: fixes only. */
#define TALMORO_VERSION_PATCH 0
/** \cond */
#define TALMORO_QUOTE_(x) #x
#define TALMORO_QUOTE_VALUE_(x) TALMORO_QUOTE_(x)
/** \endcond */
/** The version of the headers as text, "major.minor.patch"; compare it with
 * tovraVersion to learn which library a program runs with. */
#define TALMORO_VERSION                       \
  TALMORO_QUOTE_VALUE_(TALMORO_VERSION_MAJOR) \
  "." TALMORO_QUOTE_VALUE_(TALMORO_VERSION_MINOR) "." TALMORO_QUOTE_VALUE_(TALMORO_VERSION_PATCH)

/* Return codes. */
/** A function failed; the error is recorded in the context or the reader. */
#define TOVRA_ERR (-1)
/** A function succeeded. */
#define TOVRA_OK 0

/* Error codes, in tovraContext.err and tovraReader.err. */
/** A socket or system call failed; errmsg holds the system's text. */
#define TOVRA_ERR_IO 1
/** Anything else: a host that can't be resolved, an invalid format, port,
 * time-out or path. */
#define TOVRA_ERR_OTHER 2
/** The server closed the connection. */
#define TOVRA_ERR_EOF 3
/** The server's bytes broke the reply grammar. */
#define TOVRA_ERR_PROTOCOL 4
/** Out of memory. */
#define TOVRA_ERR_OOM 5

/* Context flags. */
/** tovraContext.flags: the context's socket operations block. */
#define TOVRA_BLOCK 0x1
/** tovraContext.flags: the context has a connected socket. */
#define TOVRA_CONNECTED 0x2

/* Reply types. */
/** A bulk string: `len` bytes in `str`, any byte values. */
#define TOVRA_REPLY_STRING 1
/** An array: `elements` replies in `element`. */
#define TOVRA_REPLY_ARRAY 2
/** An integer, in `integer`. */
#define TOVRA_REPLY_INTEGER 3
/** A nil bulk string or a nil array; no value. */
#define TOVRA_REPLY_NIL 4
/** A status line, such as "OK", in `str`. */
#define TOVRA_REPLY_STATUS 5
/** An error line sent by the server, in `str`. */
#define TOVRA_REPLY_ERROR 6
/* The types of the newer protocol (HELLO 3); the first protocol has none.
 * Its null (`_`) is a #TOVRA_REPLY_NIL, its blob error (`!`) a
 * #TOVRA_REPLY_ERROR. */
/** A double: its value in `dval`, the server's text in `str` (decimal
 * text, "inf", "-inf" or "nan"). */
#define TOVRA_REPLY_DOUBLE 7
/** A boolean: 0 or 1 in `integer`. */
#define TOVRA_REPLY_BOOL 8
/** A map: `elements` is twice its pairs, keys and values alternating in
 * `element`. */
#define TOVRA_REPLY_MAP 9
/** A set: `elements` replies in `element`. */
#define TOVRA_REPLY_SET 10
/** An attribute: a map that describes the reply after it, laid out like a
 * #TOVRA_REPLY_MAP. The default object table drops attributes; only a
 * table with makeAttribute receives them (see tovraReplyObjectFunctions). */
#define TOVRA_REPLY_ATTR 11
/** A push: data the server sent without a request, its kind first;
 * `elements` replies in `element`. */
#define TOVRA_REPLY_PUSH 12
/** A big number: its digits in `str`, a `-` first when negative. */
#define TOVRA_REPLY_BIGNUM 13
/** A verbatim string: its text in `str`, its format in `vtype`. */
#define TOVRA_REPLY_VERB 14

/** Largest number of nested aggregates (arrays, maps, sets, attributes,
 * pushes) in one reply; a reply nested deeper is a protocol error. */
#define TOVRA_READER_MAX_DEPTH 8

#ifdef __cplusplus
extern "C" {
#endif

/** The version of the library the program runs with, as text
 * "major.minor.patch": the TALMORO_VERSION its headers had when it was
 * built.
 * \return a static string, never null; not to be freed or changed. */
TALMORO_API const char *tovraVersion(void) TALMORO_NOEXCEPT;

/* ---- Reply objects ------------------------------------------------------ */

/** One reply, as the default object table builds it. Fields that do not
 * belong to the reply's type are zero or null. A reply, with everything it
 * points to, belongs to whoever took it; release the root of the tree with
 * freeReplyObject and nothing else.
 *
 * The aggregates are #TOVRA_REPLY_ARRAY, #TOVRA_REPLY_MAP, #TOVRA_REPLY_SET,
 * #TOVRA_REPLY_ATTR and #TOVRA_REPLY_PUSH; the text replies
 * #TOVRA_REPLY_STRING, #TOVRA_REPLY_STATUS, #TOVRA_REPLY_ERROR,
 * #TOVRA_REPLY_DOUBLE, #TOVRA_REPLY_BIGNUM and #TOVRA_REPLY_VERB. */
typedef struct tovraReply {
    int32_t type; /**< One of the `TOVRA_REPLY_*` types. */
    /** The value of a #TOVRA_REPLY_INTEGER reply; 0 or 1 for a
     * #TOVRA_REPLY_BOOL. */
    long long integer;
    int32_t len; /**< Bytes in `str`, the terminating NUL not counted. */
    /** A text reply's `len` bytes (a bulk string or a verbatim string may
     * contain zero bytes) and a NUL after them: a double's text as the
     * server wrote it, a big number's digits, a verbatim string's text
     * without its format. Owned by the reply, usually in the same heap
     * block: never free it, or keep it, past freeReplyObject of the reply. */
    char *str;
    /** The number of elements of an aggregate (twice the pairs of a map or
     * an attribute). */
    uint32_t elements;
    /** The elements of an aggregate, owned by it (a map's keys and values
     * alternating); null when it has none. */
    struct tovraReply **element;
    double dval; /**< The value of a #TOVRA_REPLY_DOUBLE reply. */
    /** The format of a #TOVRA_REPLY_VERB reply ("txt", "mkd", ...): three
     * bytes as the server sent them and a NUL. */
    char vtype[4];
} tovraReply;

/** Releases a reply and its whole tree: the elements of an aggregate, their
 * elements, and every text. A `str` that lies outside its record's own heap
 * block (a caller's table may allocate it separately) is released on its
 * own.
 * \param reply the root of a tree made by the default object table (never an
 *              element still held by its array, never a reply released
 *              before), or null (nothing happens). */
TALMORO_API void freeReplyObject(void *reply) TALMORO_NOEXCEPT;

/* ---- Reply reader ------------------------------------------------------- */

/** One frame of the reader's parse stack: the item being read, and where
 * it goes. The making operations of a tovraReplyObjectFunctions table get
 * the frame of the item they make. */
typedef struct tovraReadTask {
    int32_t type; /**< The item's `TOVRA_REPLY_*` type, or -1 before its type byte. */
    /** Element count of an aggregate being read (twice the pairs of a map or
     * an attribute), else -1. */
    int32_t elements;
    int32_t idx; /**< Index in the enclosing aggregate, -1 for the root. */
    void *obj;   /**< The aggregate object whose elements are being read. */
    /** Frame of the enclosing aggregate, whose `obj` the item is linked
     * into. Null for the root, and for the elements of an aggregate that
     * has no object (a token: see tovraReplyObjectFunctions). */
    struct tovraReadTask *parent;
    void *userdata; /**< A copy of the reader's `userdata`. */
} tovraReadTask;

/** The operations with which a reader builds reply objects: the reply-object
 * table.
 *
 * The contract:
 * - Each making operation returns the new object, or null when out of
 *   memory (the reader then fails with #TOVRA_ERR_OOM and releases the
 *   reply built so far).
 * - When `task->parent` is not null, the making operation links the new
 *   object into the aggregate `task->parent->obj` at index `task->idx`;
 *   the reader guarantees that `idx` lies below the count that was passed
 *   to makeArray, makeAggregate or makeAttribute for that aggregate. When
 *   the default makeArray or makeAggregate made the aggregate, the reader
 *   has reserved `element[idx]` before any making operation runs for it,
 *   so a caller's own operation may store there. Elements are made in
 *   order, after their aggregate.
 * - releaseObject releases a whole tree. The reader calls it only on roots:
 *   for a reply that nobody takes, and for the partly built reply when the
 *   bytes break the grammar or the reader is released.
 * - A null table, or a null slot among the first five, makes the item's
 *   type code (1 to 14, cast to a pointer) stand in for its object: such a
 *   "token" is never dereferenced or released by the reader, and the
 *   caller must not do so either. Whether an item is a token is decided by
 *   the slot being null, never by the value an operation returns.
 * - The slots after releaseObject build the replies of the newer protocol
 *   only: a table written for the first five (the rest null) works
 *   unchanged on every stream of the first protocol. When a table that is
 *   not null lacks the slot for a reply of the newer protocol (a double, a
 *   boolean, a map, a set, a push, a big number, a verbatim string), the
 *   reader fails with #TOVRA_ERR_PROTOCOL "Protocol error: reply type not
 *   supported by the reply functions". Its null (`_`) is made with makeNil,
 *   its blob error (`!`) with makeString.
 * - Attributes: a root attribute is made with makeAttribute and handed out
 *   by tovraReaderGetReply as a reply of its own, before the reply that it
 *   describes. Without makeAttribute (the default table has none), and
 *   with every table for an attribute inside an aggregate, the attribute is
 *   parsed and dropped: none of its items is made, and the item after it
 *   takes its place.
 *
 * A table is not copied: it must outlive every reader that uses it. */
typedef struct tovraReplyObjectFunctions {
    /** Makes a #TOVRA_REPLY_STRING, #TOVRA_REPLY_STATUS or #TOVRA_REPLY_ERROR
     * item (`task->type` says which) of the `len` bytes at `str`. Those
     * bytes lie in the reader's buffer, are not NUL-terminated and are valid
     * only during the call: copy them. */
    void *(*makeString)(const tovraReadTask *task, const char *str, int32_t len);
    /** Makes an array that will hold `elements` items (0 or more); they
     * follow, each made with `task->parent->obj` set to the object returned
     * here. */
    void *(*makeArray)(const tovraReadTask *task, int32_t elements);
    /** Makes a #TOVRA_REPLY_INTEGER item. A number the server wrote
     * malformed arrives as -1 (0 for an empty line or a bare sign); one
     * out of range wraps. */
    void *(*makeInteger)(const tovraReadTask *task, long long value);
    /** Makes a #TOVRA_REPLY_NIL item: a nil bulk string or array
     * (`task->type` is #TOVRA_REPLY_STRING or #TOVRA_REPLY_ARRAY), a nil
     * map, set or push of the newer protocol (their type), or its null
     * (#TOVRA_REPLY_NIL). */
    void *(*makeNil)(const tovraReadTask *task);
    /** Releases the reply tree under `root`. */
    void (*releaseObject)(void *root);
    /** Makes a #TOVRA_REPLY_DOUBLE item: `value` read from the `len` bytes
     * of the server's text at `str` (decimal text with an optional
     * exponent, "inf", "-inf" or "nan"), which are valid only during the
     * call, as for makeString. */
    void *(*makeDouble)(const tovraReadTask *task, double value, const char *str, int32_t len);
    /** Makes a #TOVRA_REPLY_BOOL item; `value` is 0 or 1. */
    void *(*makeBool)(const tovraReadTask *task, int value);
    /** Makes a #TOVRA_REPLY_MAP, #TOVRA_REPLY_SET or #TOVRA_REPLY_PUSH
     * (`task->type` says which) that will hold `elements` items (0 or
     * more; twice the pairs of a map, keys and values alternating); they
     * follow as for makeArray. */
    void *(*makeAggregate)(const tovraReadTask *task, int32_t elements);
    /** Makes a #TOVRA_REPLY_BIGNUM item of the `len` bytes at `str`: a `-`
     * when negative, then digits; valid only during the call. */
    void *(*makeBigNumber)(const tovraReadTask *task, const char *str, int32_t len);
    /** Makes a #TOVRA_REPLY_VERB item: `format` is its three bytes and a
     * NUL, `str` the `len` bytes of text after them (the colon not
     * included); both are valid only during the call. */
    void *(*makeVerbatim)(const tovraReadTask *task, const char *format, const char *str, int32_t len);
    /** Makes a root #TOVRA_REPLY_ATTR that will hold `elements` items
     * (twice its pairs), which follow as for makeArray. The reader hands
     * it out as a reply of its own; the reply it describes comes with the
     * next call of tovraReaderGetReply. Null (as in the default table):
     * attributes are dropped. Never called for an attribute inside an
     * aggregate, which is always dropped. */
    void *(*makeAttribute)(const tovraReadTask *task, int32_t elements);
} tovraReplyObjectFunctions;

/** A streaming reply parser: bytes in (in slices of any size), reply trees
 * out. It knows nothing of sockets. It reads both protocols: the replies
 * of the newer one (`HELLO 3`) begin with type bytes that the first never
 * sends. Streamed strings and aggregates (`$?`, `*?`, `%?`, `~?`, and the
 * `;` and `.` that would follow them) are refused as protocol errors: the
 * server never sends them as replies.
 *
 * Callers may set `ops` and `userdata` after tovraReaderCreate and before
 * the first feed, and `maxspare` at any time; every other field is the
 * reader's own and is only to be read. */
typedef struct tovraReader {
    /** 0, #TOVRA_ERR_PROTOCOL or #TOVRA_ERR_OOM; never reset. */
    int32_t err;
    char errmsg[128]; /**< The error's message, NUL-terminated, at most 127 characters. */
    mox buf;          /**< Bytes received and not yet discarded; null after an error. */
    uint32_t pos;     /**< First byte of `buf` not yet consumed. */
    uint32_t len;     /**< moxlength(buf). */
    /** Largest spare capacity that an emptied `buf` may keep (16384 bytes by
     * default): past it the next feed gives the memory of a large reply back.
     * 0: no limit. */
    uint32_t maxspare;
    tovraReadTask stack[TOVRA_READER_MAX_DEPTH + 1]; /**< The parse stack, one frame per nesting level. */
    int32_t depth; /**< Frame being parsed, -1 when no reply is in progress. */
    void *reply;   /**< Root of the reply under construction. */
    /** The reply-object table; tovraReaderCreate sets the default one, which
     * builds tovraReply trees. May be null: replies of every type are then
     * checked, not built, and each root's type code is handed out for it
     * (see tovraReplyObjectFunctions). */
    const tovraReplyObjectFunctions *ops;
    void *userdata; /**< The caller's; copied into every frame. */
} tovraReader;

/** Makes a reader that builds tovraReply trees (the default object table).
 * \return a new reader owned by the caller (release it with
 *         tovraReaderFree); null when out of memory. */
TALMORO_API tovraReader *tovraReaderCreate(void) TALMORO_NOEXCEPT;
/** Releases a reader: its buffer, and through its table the reply it was
 * building. Replies already taken stay the caller's.
 * \param r the reader, or null (nothing happens). */
TALMORO_API void tovraReaderFree(tovraReader *r) TALMORO_NOEXCEPT;
/** Adds bytes received from the server to the reader's buffer (copied); no
 * parsing happens yet.
 * \param r   the reader; not null.
 * \param buf the bytes; a null `buf`, like a `len` of 0, adds nothing.
 * \param len the number of bytes.
 * \return #TOVRA_OK; #TOVRA_ERR when the reader is in error already, or out
 *         of memory (also when the buffer would pass 2^31 - 1 bytes): the
 *         reader records #TOVRA_ERR_OOM "Out of memory" and releases its
 *         buffer and partial reply. */
TALMORO_API int tovraReaderFeed(tovraReader *r, const char *buf, uint32_t len) TALMORO_NOEXCEPT;
/** Takes the next complete reply out of the bytes fed so far. A reply whose
 * bytes have not all arrived is kept, parsed as far as they go, and
 * completed by later feeds. An attribute before a reply is dropped, unless
 * the table has makeAttribute: it then comes out as a reply of its own.
 * \param r     the reader; not null.
 * \param reply receives the root of the reply, owned by the caller from then
 *              on (release it through the table: freeReplyObject for the
 *              default one), or null when no reply is complete yet; with no
 *              table a token stands in for it. May be null: a complete reply
 *              is then taken and released.
 * \return #TOVRA_OK, with or without a reply; #TOVRA_ERR when the reader was
 *         in error already, or now: #TOVRA_ERR_PROTOCOL with a message when
 *         the bytes break the reply grammar (an unknown type byte,
 *         aggregates nested deeper than #TOVRA_READER_MAX_DEPTH, a length or
 *         count past 2147483647, a malformed item of the newer protocol, a
 *         streamed reply) or the table lacks the slot for a reply of the
 *         newer protocol, #TOVRA_ERR_OOM when a making operation returns
 *         null. The partly built reply and the buffer are then released. */
TALMORO_API int tovraReaderGetReply(tovraReader *r, void **reply) TALMORO_NOEXCEPT;

/* ---- Reply views -------------------------------------------------------- */

/** A reply read in place: its fields point into the reader's buffer, and
 * no record is made or released for it. Taken with tovraGetReplyView or
 * tovraReaderGetReplyView; the elements of an aggregate are views too,
 * walked with tovraReplyViewIterate and tovraReplyViewNext.
 *
 * A view reads a reply as the default object table would build it: the
 * same types (a null of the newer protocol and a nil string, array, map,
 * set or push are #TOVRA_REPLY_NIL; a blob error is #TOVRA_REPLY_ERROR),
 * the same values, attributes dropped. Fields that do not belong to the
 * type are zero or null.
 *
 * **Validity.** A view, the views of its elements and the bytes their
 * `str` points to stay valid until the next call on the reader or the
 * context the view came from (any call that takes a reply, feeds, reads,
 * sends, appends a command to or releases it): copy what must outlive that. */
typedef struct tovraReplyView {
    int32_t type; /**< One of the `TOVRA_REPLY_*` types; 0 when no reply was given. */
    int32_t len;  /**< Bytes at `str`. */
    /** A text reply's `len` bytes, in the reader's buffer and *not*
     * followed by a NUL: a string, status or error; a double's text as the
     * server wrote it, a big number's digits, a verbatim string's text
     * without its format. Null for other types. */
    const char *str;
    /** The value of a #TOVRA_REPLY_INTEGER; 0 or 1 for a #TOVRA_REPLY_BOOL. */
    long long integer;
    double dval; /**< The value of a #TOVRA_REPLY_DOUBLE. */
    /** The element count of an aggregate (twice the pairs of a map). */
    uint32_t elements;
    /** The format of a #TOVRA_REPLY_VERB ("txt", "mkd", ...) and a NUL. */
    char vtype[4];
    /** The library's own: where the view's elements begin. */
    const char *first;
    /** The library's own: where the reply's bytes end. */
    const char *end;
} tovraReplyView;

/** A walk over the elements of an aggregate view, from the first to the
 * last (a map's keys and values alternating). Set up with
 * tovraReplyViewIterate; valid as long as the view it walks. */
typedef struct tovraReplyViewIterator {
    const char *next; /**< The library's own. */
    const char *end;  /**< The library's own. */
    uint32_t left;    /**< The elements not given yet. */
    uint32_t skip;    /**< The library's own. */
} tovraReplyViewIterator;

/** Takes the next complete reply out of the bytes fed so far as a view,
 * without building records: tovraReaderGetReply's parse, resumable at any
 * byte, with the same nesting limit and the same errors, whatever the
 * reader's table (the table is not used). A reply whose bytes have not all
 * arrived is never handed out: it is kept, checked as far as its bytes go,
 * and completed by later feeds; its bytes stay in the buffer until then.
 * The view handed out before is no longer valid. A reply that
 * tovraReaderGetReply left half-read is read again from its first byte
 * (and the records made of it so far released), as is one that this
 * function left half-read when tovraReaderGetReply is called next.
 * \param r    the reader; not null.
 * \param view receives the reply (see tovraReplyView for how long it stays
 *             valid); its type is 0 when no reply is complete yet. Not null.
 * \return #TOVRA_OK, with or without a reply; #TOVRA_ERR when the reader
 *         was in error already, or now: #TOVRA_ERR_PROTOCOL with the
 *         message tovraReaderGetReply records for the same bytes. */
TALMORO_API int tovraReaderGetReplyView(tovraReader *r, tovraReplyView *view) TALMORO_NOEXCEPT;
/** Starts a walk over the elements of a view, in order.
 * \param aggregate the view of an array, map, set or push; any other view
 *                  gives a walk of no elements. Not null.
 * \param it        receives the walk; not null. */
TALMORO_API void tovraReplyViewIterate(const tovraReplyView *aggregate,
                                       tovraReplyViewIterator *it) TALMORO_NOEXCEPT;
/** The next element of a walk. Costs a step over the element before (and
 * everything nested in it), so a whole walk reads each byte of the
 * aggregate a few times at most.
 * \param it      the walk; not null.
 * \param element receives the element's view, valid as the aggregate's
 *                is; not null.
 * \return 1 with the element; 0 when every element was given (element
 *         left as it was). */
TALMORO_API int tovraReplyViewNext(tovraReplyViewIterator *it, tovraReplyView *element) TALMORO_NOEXCEPT;
/** An element of a view by its index: a walk from the first element, so
 * its cost grows with `index` (walk with tovraReplyViewNext to read them
 * all).
 * \param aggregate the view of an array, map, set or push; not null.
 * \param index     the element's index from 0 (of a map: key 0, value 0,
 *                  key 1, ...).
 * \param element   receives the element's view; not null.
 * \return #TOVRA_OK; #TOVRA_ERR, with nothing recorded and element left as
 *         it was, for a view of another type or an index past the end. */
TALMORO_API int tovraReplyViewElement(const tovraReplyView *aggregate, size_t index,
                                      tovraReplyView *element) TALMORO_NOEXCEPT;

/* ---- Command formatter -------------------------------------------------- */

/** Encodes one command, given as a format and its values, into a request
 * for the server (a multi-bulk request), without a connection.
 *
 * The format is split into arguments at its spaces, and only there: runs of
 * spaces count as one, and an interpolated value is never split, whatever
 * bytes it holds. Each argument is the format's bytes between spaces, with
 * these conversions replaced by their values:
 * - \%s: a NUL-terminated text (`const char *`, not null);
 * - \%b: binary-safe bytes, a pointer and a `size_t` length (the pointer
 *   may be null only when the length is 0);
 * - \%\%: one \% (a \% that ends the format is an ordinary character);
 * - printf integer conversions `d i o u x X`, with the modifiers `h`, `hh`,
 *   `l` or `ll`, and floating-point conversions `e E f F g G a A` (a
 *   `double`), each with the flags `#0- +` (each at most once, in that
 *   order), a width and a precision given as digits; one specification is
 *   at most 13 characters from the \% to its conversion character.
 *
 * Any other conversion (\%zu, \%c, \%q, \%*d, \%Lf, ...) refuses the
 * whole format, rather than making a request with a missing argument.
 *
 * Formats are parsed once: each thread keeps the parse of the short
 * formats it is given (under 64 bytes, each argument literal text or text
 * around one \%s, \%b or integer conversion without flags, width or
 * precision), found by the format's address and used only while the bytes
 * there are still those parsed, so a buffer rewritten with another format
 * is parsed again. This and the append and command families share it. A
 * thread's parses take one block of about 14 KiB, from its first format to
 * its end. Other formats are read anew at every call. The request is the
 * same either way.
 *
 * \param target receives the request, in a block from malloc with a NUL
 *               after its bytes, owned by the caller (release it with free);
 *               set to null when the call fails. Not null.
 * \param format the format; not null.
 * \param ap     the values of its conversions.
 * \return the request's length in bytes, NUL not counted; -1 when `target`
 *         or `format` is null, a conversion is refused, a \%s value is
 *         null, a \%b value is null with a non-zero length, the request
 *         would be longer than an `int` can report, or memory runs out. */
TALMORO_API int tovravFormatCommand(char **target, const char *format, va_list ap) TALMORO_NOEXCEPT;
/** Encodes one command into a request; tovravFormatCommand with the values
 * given inline.
 * \param target receives the request (release it with free); set to null
 *               on failure. Not null.
 * \param format the format, as for tovravFormatCommand; not null.
 * \return the request's length in bytes; -1 on failure. */
TALMORO_API int tovraFormatCommand(char **target, const char *format, ...) TALMORO_NOEXCEPT;
/** Encodes one command, given as an argument vector, into a request.
 * Arguments are binary-safe.
 * \param target  receives the request, in a block from malloc with a NUL
 *                after its bytes, owned by the caller (release it with
 *                free); set to null when the call fails. Not null.
 * \param argc    the number of arguments, at least 0.
 * \param argv    the arguments; may be null only when `argc` is 0.
 * \param argvlen the length of each argument, or null: each `argv[i]` is
 *                then a NUL-terminated text. With lengths, `argv[i]` may be
 *                null when its length is 0.
 * \return the request's length in bytes, NUL not counted; -1 when `target`
 *         is null, the vector is refused (a negative `argc`, a null `argv`
 *         or entry where bytes are needed), the request would be longer
 *         than an `int` can report, or memory runs out. */
TALMORO_API int tovraFormatCommandArgv(char **target, int argc, const char **argv,
                                       const size_t *argvlen) TALMORO_NOEXCEPT;

/* ---- Context ------------------------------------------------------------ */

/** One connection to a server: its socket, the requests not yet sent, the
 * reader of its replies, and its error. Made by the tovraConnect functions,
 * released with tovraFree. Callers read the fields; they write none of them
 * (the reader's table may be replaced before the first reply). */
typedef struct tovraContext {
    int32_t err;      /**< 0, or a `TOVRA_ERR_*` code; reset only by tovraReconnect. */
    char errmsg[128]; /**< The error's message, NUL-terminated, at most 127 characters. */
    /** The socket handle, usable with poll or select; 0 for none. */
    int32_t sock;
    int32_t flags; /**< #TOVRA_BLOCK, #TOVRA_CONNECTED. */
    mox outbuf;    /**< Encoded requests not yet written. */
    /** The reader of the replies; what its table builds is what the reply
     * functions return. */
    tovraReader *reader;
} tovraContext;

/** Records an error in a context, replacing the one recorded before. The
 * library's own layers report through it; code built on a context may too.
 * \param c    the context; not null.
 * \param type the `TOVRA_ERR_*` code.
 * \param str  the message, cut to 127 characters (it may be `c->errmsg`
 *             itself); null only with #TOVRA_ERR_IO, to take the system's
 *             text for the current errno. */
TALMORO_API void __tovraSetError(tovraContext *c, int type, const char *str) TALMORO_NOEXCEPT;
/** Looks up the text of an error code, without a line end. The code is an
 * errno value, or a socket code as the platform layer reports it (10035 for
 * a call that would block, 10060 for a time-out, 10061 for a refused
 * connect, ...). When the platform's text does not fit, the C library's
 * text for the code is tried.
 * \param errnum the code.
 * \param buf    receives the NUL-terminated text; not null unless `buflen`
 *               is 0.
 * \param buflen the size of `buf` in bytes.
 * \return 0; -1 with errno set to ERANGE, `buf` untouched, when no text
 *         fits. */
TALMORO_API int tovraStrerror(int errnum, char *buf, size_t buflen) TALMORO_NOEXCEPT;
/** Closes the context's socket and releases the context. Its output buffer
 * (requests not yet sent are dropped), its reader and the reply it was
 * building go with it; replies already taken stay the caller's. A transport set with
 * tovraSetTransport is closed before the socket. The close may block for up
 * to 2 seconds while the system still sends data it was given.
 * \param c the context, or null (nothing happens). */
TALMORO_API void tovraFree(tovraContext *c) TALMORO_NOEXCEPT;

/* ---- Connecting --------------------------------------------------------- */

/* Every connect function returns the context whether or not the connection
 * succeeded: test err (0 means connected) and read errmsg. */

/** Connects to a server over TCP, in blocking mode.
 *
 * Every address the name resolves to is tried in turn until one connects;
 * when none does, the last one's error is reported. Blocks while the name
 * is looked up and, for each address, until the system's own connect
 * attempt ends (which can take minutes for a host that does not answer);
 * use tovraConnectWithTimeout to bound it. Sends and receives then have no
 * time-out until tovraSetTimeout sets one.
 * \param ip   a numeric IPv4 or IPv6 address, or a host name; a null or
 *             unknown one fails with #TOVRA_ERR_OTHER "Can't resolve:
 *             <name>".
 * \param port the port, 0 to 65535; any other is refused with
 *             #TOVRA_ERR_OTHER "Invalid port: <port> (must be 0 to 65535)".
 * \return a new context owned by the caller (release it with tovraFree),
 *         connected or with the failure in `err` and `errmsg` (a refused
 *         connect is #TOVRA_ERR_IO "Connection refused"); null only when the
 *         context itself can't be allocated. */
TALMORO_API tovraContext *tovraConnect(const char *ip, int port) TALMORO_NOEXCEPT;
/** Connects to a server over TCP, in blocking mode, waiting at most `tv`
 * for the connection to be made. The time-out is one budget for all the
 * addresses of the name, each getting what the ones before it left. It
 * bounds the connect only: not the name lookup, before it, nor later sends
 * and receives (see tovraSetTimeout).
 * \param ip   a numeric address or a host name, as for tovraConnect.
 * \param port the port, 0 to 65535, as for tovraConnect.
 * \param tv   the longest wait, in whole milliseconds (finer parts are
 *             dropped); `{0, 0}` gives up at once unless the connection is
 *             made at once; one above 2^31 - 1 ms (about 24.8 days) is
 *             that longest wait. A negative field is refused with
 *             #TOVRA_ERR_OTHER "Invalid timeout: negative field".
 * \return a new context owned by the caller (release it with tovraFree),
 *         connected or with the failure recorded: a wait that runs out is
 *         #TOVRA_ERR_IO with the system's text for a time-out. Null only
 *         when the context itself can't be allocated. */
TALMORO_API tovraContext *tovraConnectWithTimeout(const char *ip, int port,
                                                  struct timeval tv) TALMORO_NOEXCEPT;
/** Connects to a server over TCP and leaves the socket in non-blocking
 * mode: afterwards sends and receives never wait. The connect itself waits
 * as tovraConnect's does.
 * \param ip   a numeric address or a host name, as for tovraConnect.
 * \param port the port, 0 to 65535, as for tovraConnect.
 * \return a new context owned by the caller (release it with tovraFree),
 *         connected or with the failure recorded; null only when the context
 *         itself can't be allocated. */
TALMORO_API tovraContext *tovraConnectNonBlock(const char *ip, int port) TALMORO_NOEXCEPT;
/** Connects to a server's Unix-domain socket, in blocking mode. Blocks until
 * the connect ends (while the server's queue is full, as long as the system
 * waits); sends and receives have no time-out until tovraSetTimeout sets
 * one.
 * \param path the socket's path. A path too long for the address structure
 *             (more than 107 bytes on Linux) is refused with
 *             #TOVRA_ERR_OTHER "Unix socket path too long: <n> bytes (at
 *             most <max>)", never cut; a null or empty one with
 *             #TOVRA_ERR_OTHER "Invalid Unix socket path: empty".
 * \return a new context owned by the caller (release it with tovraFree),
 *         connected or with the failure recorded (a missing path or a socket
 *         nothing listens on is #TOVRA_ERR_IO with the system's text); null
 *         only when the context itself can't be allocated. */
TALMORO_API tovraContext *tovraConnectUnix(const char *path) TALMORO_NOEXCEPT;
/** Connects to a server's Unix-domain socket, in blocking mode, waiting at
 * most `tv` for the connection to be made. A Unix-domain connect never goes
 * on in the background, so with a time-out it succeeds or fails at once (a
 * server whose queue is full refuses it).
 * \param path the socket's path, as for tovraConnectUnix.
 * \param tv   the longest wait, as for tovraConnectWithTimeout (`{0, 0}`
 *             gives up at once; a negative field is refused with
 *             #TOVRA_ERR_OTHER "Invalid timeout: negative field").
 * \return a new context owned by the caller (release it with tovraFree),
 *         connected or with the failure recorded; null only when the context
 *         itself can't be allocated. */
TALMORO_API tovraContext *tovraConnectUnixWithTimeout(const char *path, struct timeval tv) TALMORO_NOEXCEPT;
/** Connects to a server's Unix-domain socket and leaves the socket in
 * non-blocking mode.
 * \param path the socket's path, as for tovraConnectUnix.
 * \return a new context owned by the caller (release it with tovraFree),
 *         connected or with the failure recorded; null only when the context
 *         itself can't be allocated. */
TALMORO_API tovraContext *tovraConnectUnixNonBlock(const char *path) TALMORO_NOEXCEPT;
/** Bounds every later send and receive of a blocking context. A call that
 * waits longer fails with #TOVRA_ERR_IO and the system's text for a
 * time-out (and, like every error, ends the context's use).
 * \param c  a blocking context; null, or a non-blocking context, gives
 *           #TOVRA_ERR with nothing recorded.
 * \param tv the longest wait of one send or receive, in whole milliseconds
 *           (finer parts are dropped, computed in 32-bit arithmetic); a value
 *           below one millisecond, `{0, 0}` included, means no time-out;
 *           one above 2^31 - 1 ms (about 24.8 days) is that longest wait. A
 *           negative field is refused with #TOVRA_ERR_OTHER "Invalid
 *           timeout: negative field", the socket's time-outs left as they
 *           were.
 * \return #TOVRA_OK (tovraReconnect then sets the time-out again on its new
 *         socket); #TOVRA_ERR with the error recorded when the value is
 *         refused or the context has no socket or the socket refuses the
 *         option. */
TALMORO_API int tovraSetTimeout(tovraContext *c, struct timeval tv) TALMORO_NOEXCEPT;

/* ---- Connecting with options ------------------------------------------- */

/** A TLS configuration, made by tovraTlsConfigCreate of the TLS library
 * (<talmoro/tls.h>); opaque here, so that the core links without it. */
typedef struct tovraTlsConfig tovraTlsConfig;

/** How to connect and how to set the connection up, one record for every
 * client (contexts, asynchronous contexts, cluster nodes). Initialise it
 * with #TOVRA_OPTIONS_INIT, which gives every field its default, then set
 * what you need: fields added later get their defaults there, so the code
 * keeps compiling. The strings are read during the call they are given to
 * (and copied where they are kept); none is released by the library. */
typedef struct tovraOptions {
    /** TCP: a numeric address or a host name. Null (the default) for
     * "127.0.0.1" unless `unix_path` is set; giving both is refused. */
    const char *host;
    /** TCP: the port, 0 to 65535; default 6379. */
    int32_t port;
    /** A Unix-domain socket's path instead of TCP; default null. */
    const char *unix_path;
    /** The longest wait for the connect, as for tovraConnectWithTimeout;
     * it also bounds the set-up (TLS handshake and the set-up commands).
     * Default null: as long as the system takes. */
    const struct timeval *connect_timeout;
    /** The longest wait of each send and receive, as for tovraSetTimeout;
     * it bounds the set-up when there is no connect time-out. Default null:
     * none. For a blocking context only: with `nonblock` it is refused. */
    const struct timeval *command_timeout;
    /** Non-zero: the connection is non-blocking once set up, as made by
     * tovraConnectNonBlock (connecting and the set-up still wait). Default
     * 0: blocking. Ignored by the asynchronous and cluster clients. */
    int32_t nonblock;
    /** TCP keepalive's idle time in seconds, as for tovraEnableKeepAlive;
     * default 0: off. */
    int32_t keepalive_seconds;
    /** The user to authenticate as (`AUTH user password`); default null:
     * `AUTH password`, the server's default user. Needs `password`. */
    const char *user;
    /** The password; default null: no `AUTH`. */
    const char *password;
    /** The database to select (`SELECT db`) when not 0; default 0. */
    int32_t db;
    /** A name for the connection (`CLIENT SETNAME`); default null: none.
     * It may not hold spaces or line ends (the server refuses them). */
    const char *client_name;
    /** The protocol version: 0 (the default) or 2 for the first protocol;
     * 3 for the newer one, asked for with `HELLO 3` in the set-up, which
     * then carries the authentication and the client name (a refusal
     * fails the connect). Any other is refused. */
    int32_t protocol;
    /** TLS for the connection, from tovraTlsConfigCreate; default null:
     * plain TCP. Every connection made with these options, reconnects
     * included, is secured with it before any byte of a command is sent.
     * The configuration may be released once the connect call returned. */
    const tovraTlsConfig *tls;
} tovraOptions;

/** Every field of a #tovraOptions at its default: 127.0.0.1:6379 over plain
 * TCP, blocking, no time-outs, no keepalive, no set-up. */
#define TOVRA_OPTIONS_INIT \
  { NULL, 6379, NULL, NULL, NULL, 0, 0, NULL, NULL, 0, NULL, 0, NULL }

/** Connects as the options say and sets the connection up. Connects (TCP
 * or Unix-domain, bounded by the connect time-out), turns keepalive on,
 * sets the command time-out, runs the TLS handshake, then sends the set-up
 * in one pipelined round trip, in this order: `AUTH`, `SELECT`, `CLIENT
 * SETNAME` (each only when asked for); with `protocol` 3, `HELLO 3` with
 * the authentication and the name, then `SELECT`. tovraReconnect repeats all of it on
 * its new connection. Blocks for all of it, as the options' time-outs allow.
 * \param o the options; null gives a context in error (#TOVRA_ERR_OTHER
 *          "Invalid options: null"), as do options that contradict each
 *          other or hold a value out of range (#TOVRA_ERR_OTHER "Invalid
 *          options: " and why).
 * \return a new context owned by the caller (release it with tovraFree),
 *         connected and set up, or with the failure in `err` and `errmsg`:
 *         the connect's or the handshake's own, or #TOVRA_ERR_OTHER with
 *         the step and the server's text for a refused step ("AUTH failed:
 *         WRONGPASS invalid username-password pair or user is disabled",
 *         "SELECT failed: ...", "CLIENT SETNAME failed: ..."). The password
 *         never appears in an error text. Null only when the context itself
 *         can't be allocated. */
TALMORO_API tovraContext *tovraConnectWithOptions(const tovraOptions *o) TALMORO_NOEXCEPT;

/** Parses a URL into options.
 *
 * Forms (the scheme in any case):
 * `tovra://[[user]:password@]host[:port][/db][?option=value&...]` and
 * `unix:///path/to/socket[?option=value&...]`. The host is a name, an IPv4
 * address or an IPv6 address in brackets (`tovra://[::1]:6380`); the port
 * 1 to 65535, default 6379; `/db` a database number (`/` alone: 0). A user
 * needs a password (`user:password@`, or `:password@` for the default
 * user). The user, the password, the path and the option values are
 * percent-decoded (`%40` for `@`; `/`, `?`, `&` and `#` must be encoded).
 * Options, each at most once: `connect_timeout` and `command_timeout`
 * (seconds, up to 6 decimals: `0.5`, `1.250`), `client_name`, `protocol`
 * (a whole number, checked by tovraConnectWithOptions), `keepalive`
 * (whole seconds, at least 1), `db` (not with `/db` as well), and for
 * `unix:` URLs `user` and `password`. `tovras://` URLs (TLS) and their
 * options are for tovraTlsOptionsFromUrl of the TLS library: here they are
 * refused.
 * \param url    the URL; null is refused.
 * \param err    receives why a URL was refused ("Invalid URL: " and what is
 *               wrong: "Invalid URL: unknown option 'foo'"; never the
 *               password), NUL-terminated and cut to fit; may be null.
 * \param errlen the size of `err`.
 * \return a new record that owns its strings, owned by the caller (release
 *         it with tovraOptionsFree; change its fields only to values that
 *         outlive it); null when the URL is refused or memory runs out
 *         ("Out of memory" in `err`). */
TALMORO_API tovraOptions *tovraOptionsFromUrl(const char *url, char *err, size_t errlen) TALMORO_NOEXCEPT;

/** Releases a record made by tovraOptionsFromUrl or tovraTlsOptionsFromUrl,
 * its strings (the password overwritten first) and the TLS configuration it
 * made (its reference: another holder's stays valid).
 * \param o the record, or null (nothing happens). Never a record of the
 *          caller's own. */
TALMORO_API void tovraOptionsFree(tovraOptions *o) TALMORO_NOEXCEPT;

/** Connects as a URL says (see tovraOptionsFromUrl), as
 * tovraConnectWithOptions does.
 * \param url the URL.
 * \return a new context owned by the caller (release it with tovraFree);
 *         a URL that is refused (a null one included) gives a context in
 *         error (#TOVRA_ERR_OTHER "Invalid URL: ..."). Null only when memory
 *         runs out. */
TALMORO_API tovraContext *tovraConnectUrl(const char *url) TALMORO_NOEXCEPT;

/* The socket layer beneath them. */

/** Connects an existing context over TCP, in the mode its #TOVRA_BLOCK flag
 * gives, and keeps the endpoint for tovraReconnect. Before the attempt, a
 * socket the context has already is closed (and #TOVRA_CONNECTED cleared),
 * and so is a transport it had; requests queued and bytes received are
 * kept.
 * Waits as tovraConnect does, or as tovraConnectWithTimeout does when a
 * time-out is given on a blocking context.
 * \param c       the context; null gives #TOVRA_ERR.
 * \param addr    a numeric address or a host name, as for tovraConnect.
 * \param port    the port, 0 to 65535, as for tovraConnect.
 * \param timeout the longest wait for the connect, as for
 *                tovraConnectWithTimeout; null for none.
 * \return #TOVRA_OK with `sock` set and #TOVRA_CONNECTED in `flags`;
 *         #TOVRA_ERR with the failure recorded. */
TALMORO_API int tovraContextConnectTcp(tovraContext *c, const char *addr, int port,
                                       const struct timeval *timeout) TALMORO_NOEXCEPT;
/** Connects an existing context to a Unix-domain socket, in the mode its
 * #TOVRA_BLOCK flag gives, and keeps the endpoint for tovraReconnect. Before
 * the attempt, a socket the context has already is closed, and so is a
 * transport it had.
 * \param c       the context; null gives #TOVRA_ERR.
 * \param path    the socket's path, as for tovraConnectUnix (a null, empty
 *                or too long one fails with #TOVRA_ERR_OTHER).
 * \param timeout the longest wait for the connect, as for
 *                tovraConnectWithTimeout; null for none.
 * \return #TOVRA_OK when connected; #TOVRA_ERR with the failure recorded. */
TALMORO_API int tovraContextConnectUnix(tovraContext *c, const char *path,
                                        const struct timeval *timeout) TALMORO_NOEXCEPT;
/** Sets the send and receive time-out of the context's socket, whatever its
 * mode; tovraSetTimeout without the check for a blocking context.
 * \param c  the context; null gives #TOVRA_ERR.
 * \param tv the time-out, as for tovraSetTimeout (below one millisecond: no
 *           time-out; a negative field is refused with #TOVRA_ERR_OTHER
 *           "Invalid timeout: negative field").
 * \return #TOVRA_OK; #TOVRA_ERR with the error recorded (#TOVRA_ERR_IO when
 *         the context has no socket or the socket refuses the option). */
TALMORO_API int tovraContextSetTimeout(tovraContext *c, struct timeval tv) TALMORO_NOEXCEPT;
/** Reads and clears the pending error of a socket, such as the outcome of a
 * connect under way on a non-blocking socket. Does not wait.
 * \param c  the context the error is recorded in; null gives #TOVRA_ERR.
 * \param fd the socket, usually `c->sock`.
 * \return #TOVRA_OK when the socket has no pending error; otherwise
 *         #TOVRA_ERR with #TOVRA_ERR_IO recorded, and `fd` closed (`sock` set
 *         to 0 when it was the context's own). A handle of 0 or below is
 *         refused with an error, without closing anything. */
TALMORO_API int tovraCheckSocketError(tovraContext *c, int fd) TALMORO_NOEXCEPT;
/** Turns on TCP keepalive for the context's socket, so that a peer that
 * went away without a word is noticed. After `seconds` of quiet the system
 * probes every `seconds / 3` seconds (at least 1) and drops the connection
 * after 3 unanswered probes, about twice `seconds` in all; the next send or
 * receive then fails with #TOVRA_ERR_IO. tovraReconnect keeps the setting.
 * Does not block.
 * \param c       the context; null gives #TOVRA_ERR.
 * \param seconds the idle time before the first probe, 1 or more (the
 *                system takes at most 32767); below 1 is refused with
 *                #TOVRA_ERR_OTHER "Invalid keepalive interval: <seconds>
 *                (must be at least 1 second)".
 * \return #TOVRA_OK, also for a Unix-domain socket, where nothing needs
 *         doing (the system notices a local peer's end at once); #TOVRA_ERR
 *         with the error recorded when the value is refused, the context has
 *         no socket, or the socket refuses an option (#TOVRA_ERR_IO). */
TALMORO_API int tovraEnableKeepAlive(tovraContext *c, int seconds) TALMORO_NOEXCEPT;
/** Connects the context again to the endpoint of its last connect, and
 * clears its error. The endpoint is the TCP host and port, or the
 * Unix-domain path; the mode and the connect time-out are the same, and the
 * command time-out set with tovraSetTimeout / tovraContextSetTimeout and
 * the keepalive set with tovraEnableKeepAlive are restored. The old socket
 * is closed first.
 * A transport set with tovraSetTransport is kept: its reconnect operation
 * runs then (TLS redoes its handshake with the same configuration), and
 * its failure is the call's. A context made by tovraConnectWithOptions (or
 * tovraConnectUrl) then gets the set-up of its options again: TLS when it
 * has none yet, then `AUTH`, `SELECT` and `CLIENT SETNAME`, with their
 * failures as there; a new connect with tovraContextConnectTcp or
 * tovraContextConnectUnix drops that set-up.
 * Nothing queued before is resent: requests not yet written and bytes
 * received but not yet taken as replies are dropped (the reader's object
 * functions, userdata and spare-capacity limit are kept), so replies still
 * owed by the old connection never arrive. Blocks as the original connect
 * did.
 * \param c the context, made by any connect function or given an endpoint
 *          with tovraContextConnectTcp / tovraContextConnectUnix; null gives
 *          #TOVRA_ERR.
 * \return #TOVRA_OK when connected again (with the settings restored);
 *         #TOVRA_ERR with the failure recorded: the connect's own, or
 *         #TOVRA_ERR_OTHER "Nothing to reconnect to: the context never
 *         connected", or #TOVRA_ERR_OOM "Out of memory" (when the fresh
 *         buffers can't be made, the old connection is left as it was). */
TALMORO_API int tovraReconnect(tovraContext *c) TALMORO_NOEXCEPT;

/* ---- Buffered I/O and commands ------------------------------------------ */

/** Receives once from the socket (at most 16 KiB) and feeds what arrived
 * to the context's reader; take the replies with tovraGetReply. On a
 * blocking context it waits until bytes arrive, at most the time-out set
 * with tovraSetTimeout; on a non-blocking one it never waits.
 * \param c a context; not null.
 * \return #TOVRA_OK, also when a non-blocking socket had nothing to read;
 *         #TOVRA_ERR when the context is in error already, or now:
 *         #TOVRA_ERR_EOF "Server closed the connection", #TOVRA_ERR_IO for a
 *         failed or timed-out receive, #TOVRA_ERR_OOM. */
TALMORO_API int tovraBufferRead(tovraContext *c) TALMORO_NOEXCEPT;
/** Sends once from the output buffer: as much of the queued requests as the
 * socket takes. On a blocking context it waits until the socket takes some,
 * at most the time-out set with tovraSetTimeout; on a non-blocking one it
 * never waits. With nothing queued it sends nothing.
 * \param c    a context; not null.
 * \param done receives 1 when the output buffer is empty afterwards, else 0;
 *             not written on failure. May be null.
 * \return #TOVRA_OK, also when a non-blocking socket took nothing;
 *         #TOVRA_ERR when the context is in error already, or now
 *         (#TOVRA_ERR_IO for a failed or timed-out send, a closed peer
 *         included). */
TALMORO_API int tovraBufferWrite(tovraContext *c, int *done) TALMORO_NOEXCEPT;
/** Takes the next complete reply out of the bytes already received, without
 * any I/O: tovraReaderGetReply on the context's reader. Never waits.
 * \param c     a context; not null.
 * \param reply receives the reply, owned by the caller (release it with
 *              freeReplyObject), or null when none is complete. May be null:
 *              a complete reply is then taken and released.
 * \return #TOVRA_OK, with or without a reply; #TOVRA_ERR with the reader's
 *         error (#TOVRA_ERR_PROTOCOL or #TOVRA_ERR_OOM) copied into the
 *         context. */
TALMORO_API int tovraGetReplyFromReader(tovraContext *c, void **reply) TALMORO_NOEXCEPT;
/** Takes the next reply. A complete reply already received comes first. When
 * there is none, a blocking context sends every queued request, then
 * receives until a reply is complete: each send and receive waits at most
 * the time-out set with tovraSetTimeout (with none, as long as the server
 * takes). A non-blocking context does no I/O here: drive tovraBufferWrite
 * and tovraBufferRead, then call this again.
 * \param c     a context; not null.
 * \param reply receives the reply, owned by the caller (release it with
 *              freeReplyObject), or null when a non-blocking context has
 *              none complete yet; left as it was on failure. May be null: the
 *              reply is then taken (waited for on a blocking context) and
 *              released.
 * \return #TOVRA_OK; #TOVRA_ERR with the failure recorded in the context. A
 *         server error reply is a reply (#TOVRA_REPLY_ERROR), not a
 *         failure. */
TALMORO_API int tovraGetReply(tovraContext *c, void **reply) TALMORO_NOEXCEPT;
/** Takes the next reply as a view into the reader's buffer, with no record
 * made or released (see tovraReplyView, and tovraReaderGetReplyView for the
 * parse). Blocks as tovraGetReply does: a reply already received comes
 * first; when there is none, a blocking context sends every queued request,
 * then receives until a reply is complete, the whole reply landing in the
 * reader's buffer. A non-blocking context does no I/O here: it gives a view
 * only of a reply whose bytes are all buffered already (drive
 * tovraBufferWrite and tovraBufferRead, then call this again). Pushes are
 * routed as tovraGetReply routes them: built with the reader's table and
 * given to the push handler (or released), never handed out; the
 * subscribe family's confirmations and every other reply are handed out as
 * views. The client-side cache answers none of these replies (it answers
 * the command family only) but sees the invalidations among them.
 * \param c    a context; not null.
 * \param view receives the reply, valid until the next call on the context
 *             (see tovraReplyView); its type is 0 when a non-blocking
 *             context has none complete yet. Not null.
 * \return #TOVRA_OK; #TOVRA_ERR with the failure recorded in the context. A
 *         server error reply is a reply (#TOVRA_REPLY_ERROR), not a
 *         failure. */
TALMORO_API int tovraGetReplyView(tovraContext *c, tovraReplyView *view) TALMORO_NOEXCEPT;

/* The append family queues a command without any I/O, for pipelining: the
 * replies come, in order, from tovraGetReply. */

/** Queues bytes that already form a request (as the formatter encodes
 * them), unchecked. Never waits.
 * \param c   a context; not null.
 * \param cmd the bytes, copied; may be null when `len` is 0; may lie in
 *            `c->outbuf` itself.
 * \param len the number of bytes.
 * \return #TOVRA_OK; #TOVRA_ERR with the failure recorded, the queue
 *         unchanged: #TOVRA_ERR_OOM "Out of memory", or #TOVRA_ERR_OTHER
 *         "Empty command: nothing to send" for exactly the 4 bytes of a
 *         request of no arguments (the server never answers it). */
TALMORO_API int __tovraAppendCommand(tovraContext *c, const char *cmd, size_t len) TALMORO_NOEXCEPT;
/** Encodes a command, given as a format and its values, and queues it. Never
 * waits. The values may lie anywhere, `c->outbuf` included.
 * \param c      a context; not null.
 * \param format the format, as for tovravFormatCommand.
 * \param ap     the values of its conversions.
 * \return #TOVRA_OK; #TOVRA_ERR with the failure recorded and the queue
 *         unchanged: #TOVRA_ERR_OTHER for anything the formatter refuses,
 *         naming the conversion and its offset in the format ("Invalid
 *         format: '%zu' at byte 6 is not supported", "... was given a null
 *         pointer", "Invalid format: null"), #TOVRA_ERR_OTHER "Empty
 *         command: nothing to send" for a format that gives no argument,
 *         #TOVRA_ERR_OOM "Out of memory" (also for a request longer than an
 *         `int` can report). */
TALMORO_API int tovravAppendCommand(tovraContext *c, const char *format, va_list ap) TALMORO_NOEXCEPT;
/** Encodes a command and queues it; tovravAppendCommand with the values
 * given inline.
 * \param c      a context; not null.
 * \param format the format, as for tovravFormatCommand.
 * \return as tovravAppendCommand. */
TALMORO_API int tovraAppendCommand(tovraContext *c, const char *format, ...) TALMORO_NOEXCEPT;
/** Encodes a command, given as an argument vector, and queues it. Never
 * waits. The arguments may lie anywhere, `c->outbuf` included.
 * \param c       a context; not null.
 * \param argc    the number of arguments, as for tovraFormatCommandArgv.
 * \param argv    the arguments, as for tovraFormatCommandArgv.
 * \param argvlen their lengths, or null for NUL-terminated texts.
 * \return #TOVRA_OK; #TOVRA_ERR with the failure recorded and the queue
 *         unchanged: #TOVRA_ERR_OTHER "Invalid format" for a vector the
 *         formatter refuses, #TOVRA_ERR_OTHER "Empty command: nothing to
 *         send" for `argc` 0, #TOVRA_ERR_OOM "Out of memory" (also for a
 *         request longer than an `int` can report). */
TALMORO_API int tovraAppendCommandArgv(tovraContext *c, int argc, const char **argv,
                                       const size_t *argvlen) TALMORO_NOEXCEPT;

/* The command family queues a command and, on a blocking context, waits for
 * the next reply. That is this command's reply only when no earlier reply
 * is still to be taken. On a non-blocking context it returns null with the
 * command left queued, and records nothing. */

/** Queues a command (as tovravAppendCommand) and, on a blocking context,
 * takes the next reply (as tovraGetReply), waiting as that does.
 * \param c      a context; not null.
 * \param format the format, as for tovravFormatCommand.
 * \param ap     the values of its conversions.
 * \return the reply, owned by the caller (release it with freeReplyObject);
 *         null on failure, with the error recorded in the context, and
 *         always null on a non-blocking context. */
TALMORO_API void *tovravCommand(tovraContext *c, const char *format, va_list ap) TALMORO_NOEXCEPT;
/** Queues a command and, on a blocking context, takes the next reply;
 * tovravCommand with the values given inline.
 * \param c      a context; not null.
 * \param format the format, as for tovravFormatCommand.
 * \return the reply, owned by the caller (release it with freeReplyObject);
 *         null on failure (the error recorded) and on a non-blocking
 *         context. */
TALMORO_API void *tovraCommand(tovraContext *c, const char *format, ...) TALMORO_NOEXCEPT;
/** Queues a command given as an argument vector and, on a blocking
 * context, takes the next reply: tovraAppendCommandArgv, then
 * tovraGetReply.
 * \param c       a context; not null.
 * \param argc    the number of arguments, as for tovraFormatCommandArgv.
 * \param argv    the arguments, as for tovraFormatCommandArgv.
 * \param argvlen their lengths, or null for NUL-terminated texts.
 * \return the reply, owned by the caller (release it with freeReplyObject);
 *         null on failure (the error recorded) and on a non-blocking
 *         context. */
TALMORO_API void *tovraCommandArgv(tovraContext *c, int argc, const char **argv,
                                   const size_t *argvlen) TALMORO_NOEXCEPT;

/* ---- The newer protocol ------------------------------------------------- */

/** Chooses the connection's protocol: sends `HELLO protover [AUTH user
 * password] [SETNAME clientname]` and blocks for its reply, as tovraCommand
 * does. On success (a map under protocol 3, an array under 2) the context
 * speaks that protocol from then on. A `HELLO 3` sent by hand (any command
 * form) is noted the same way when its map arrives.
 * \param c          a blocking context; not null.
 * \param protover   the version asked for, 2 or 3 (the server refuses
 *                   others).
 * \param user       the user to authenticate as; null for the default user
 *                   when `password` is given.
 * \param password   a password to authenticate with (`AUTH`), or null for
 *                   none.
 * \param clientname a name for the connection (`SETNAME`), or null.
 * \return the server's reply, owned by the caller (freeReplyObject; with a
 *         reply-object table of the caller's own it is that table's object,
 *         and the protocol is noted only from the default table's map). A
 *         refusal (an older server answers `HELLO` with an error, a wrong
 *         password) is an ordinary error reply: the context keeps its
 *         protocol and stays usable. Null on failure, with the error in the
 *         context, as for tovraCommand. */
TALMORO_API tovraReply *tovraHello(tovraContext *c, int protover, const char *user, const char *password,
                                   const char *clientname) TALMORO_NOEXCEPT;

/** The function a context hands pushes to (see tovraSetPushHandler).
 * \param priv  the pointer given with the handler.
 * \param reply the push, owned by the handler from now on (release it with
 *              freeReplyObject, or the release of the reader's own table). */
typedef void tovraPushHandler(void *priv, void *reply);

/** Sets where pushes go: data the server sends without a request, over
 * protocol 3 (invalidations of client-side caching, pub/sub messages).
 * A push that arrives while the context takes replies, blocking or not, is
 * given to the handler and never handed out as a command's reply; without
 * a handler it is released. The confirmations of the subscribe family
 * (`subscribe`, `psubscribe`, `ssubscribe` and their `un` forms) are the
 * replies of the commands that asked for them, as over protocol 2. With a
 * reply-object table of the caller's own, pushes cannot be looked into:
 * every push, confirmations included, goes to the handler; with the null
 * table (replies checked, not built) the handler gets a push's type code,
 * never to be released. The handler is never called with null.
 * \param c    the context; not null.
 * \param fn   the handler, or null to release pushes.
 * \param priv passed to the handler. */
TALMORO_API void tovraSetPushHandler(tovraContext *c, tovraPushHandler *fn, void *priv) TALMORO_NOEXCEPT;

/** The protocol the context's connection speaks: 2 until a HELLO agreed on
 * 3 (tovraHello, a `HELLO 3` of the caller's own, or the options' set-up);
 * back to 2 on every new connection until its HELLO.
 * \param c the context; not null.
 * \return 2 or 3. */
TALMORO_API int tovraProtocol(const tovraContext *c) TALMORO_NOEXCEPT;

/* ---- Client-side caching ------------------------------------------------ */

/** What a context's client-side cache has done since tovraEnableClientCache
 * (see tovraGetClientCacheStats). */
typedef struct tovraClientCacheStats {
    /** Commands answered from the cache, without a round trip. */
    uint64_t hits;
    /** Cacheable commands that went to the server: not cached yet, dropped
     * since, or asked while pushes were still arriving. */
    uint64_t misses;
    /** Keys the server said had changed, each flush (an invalidation of
     * every key) counting one. */
    uint64_t invalidations;
    /** Replies cached now. */
    size_t entries;
    /** The memory the cached entries hold now: their reply trees (records,
     * texts and element slots), their requests' bytes, and a record of the
     * cache's own per entry. */
    size_t bytes;
} tovraClientCacheStats;

/** Turns on client-side caching: sends `CLIENT TRACKING ON` and blocks for
 * its reply, as tovraCommand does, then keeps the replies of read-only
 * single-key commands (`GET`, `STRLEN`, `EXISTS` of one key, `LLEN`,
 * `HGET`, `HMGET`, `HGETALL`, `SMEMBERS`, `SISMEMBER`, `LRANGE`; names in
 * any case), keyed by the command's request bytes, until the server says
 * their key changed.
 *
 * tovraCommand, tovravCommand and tovraCommandArgv (not the append family,
 * whose requests and replies the cache never sees) then first take in,
 * without waiting, the pushes that have reached the socket, so that an
 * invalidation that has arrived is honoured; then look the command up. A
 * hit sends nothing and returns a new reply tree equal to the one the server
 * sent, owned by the caller (freeReplyObject). A miss sends the command as
 * usual and keeps a copy of its reply, unless the reply is an error or a
 * status line, or an invalidation of its key (or a flush) arrived between
 * the request and the reply. An invalidation drops every cached command of
 * its keys, a flush every entry; the pushes then go on to the push handler
 * (tovraSetPushHandler) as before. At either limit the least recently used
 * entry goes first; a reply that alone passes `max_bytes` is not kept.
 *
 * A command is answered only when its reply is the next one owed: after
 * requests queued with the append family and not yet sent, after a reply
 * already received and not yet taken (which is returned, as without a
 * cache), inside a `MULTI` sent with the command family, and while a push
 * is half received, it goes its usual way. Replies of appended requests
 * that were sent but are still to come can't be seen: take them before the
 * next cached command. The cache learns of the connection's changes from
 * the command family alone: `SELECT` drops every entry; `HELLO`, `RESET`
 * and `CLIENT TRACKING` switch the cache off (they may end the tracking);
 * sent with the append family, they leave it unaware.
 *
 * The cache goes, every entry and its counters, on tovraFree and on every
 * new connection: tovraReconnect and tovraContextConnectTcp /
 * tovraContextConnectUnix switch it off (the new connection tracks nothing),
 * so call this again once the connection speaks protocol 3. A context error
 * drops every entry: no command is answered from the cache of a context in
 * error. A reply-object table set later in place of the default one is
 * bypassed (its pushes can't be read: each drops every entry).
 *
 * \param c           a blocking context whose connection speaks protocol 3
 *                    (tovraProtocol), with the default reply objects; null
 *                    gives #TOVRA_ERR.
 * \param max_entries most replies kept, at least 1.
 * \param max_bytes   most memory kept, as tovraClientCacheStats::bytes
 *                    counts it, at least 1.
 * \return #TOVRA_OK with the cache on, empty (a cache the context had is
 *         dropped first, its counters with it); #TOVRA_ERR with the
 *         failure recorded, which is final for the context like every
 *         error (tovraReconnect clears it): #TOVRA_ERR_OTHER "Client-side
 *         caching needs protocol 3", "Client-side caching needs a blocking
 *         context", "Client-side caching needs the default reply objects",
 *         "Client-side cache limits must be at least 1" (all refused before
 *         anything is sent: check tovraProtocol first), the server's text
 *         when it refuses `CLIENT TRACKING ON` (#TOVRA_ERR_OTHER),
 *         #TOVRA_ERR_OOM, or the failure of the command's I/O. A context
 *         already in error gives #TOVRA_ERR and keeps its error. */
TALMORO_API int tovraEnableClientCache(tovraContext *c, size_t max_entries,
                                       size_t max_bytes) TALMORO_NOEXCEPT;

/** Reads the counters and the size of the context's client-side cache.
 * Does no I/O and never waits; records nothing. A context in error drops
 * its entries first.
 * \param c     the context; null gives #TOVRA_ERR.
 * \param stats receives the figures, all 0 when caching is off (never
 *              enabled, or switched off); null gives #TOVRA_ERR.
 * \return #TOVRA_OK; #TOVRA_ERR only for a null argument. */
TALMORO_API int tovraGetClientCacheStats(tovraContext *c, tovraClientCacheStats *stats) TALMORO_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
