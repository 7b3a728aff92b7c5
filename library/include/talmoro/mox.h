/** \file
 * The mox strings: binary-safe, length-tracked, growable byte strings.
 *
 * A mox handle points at the first content byte; a moxheader with the
 * length and the spare capacity sits right before it in the same
 * allocation, and a zero byte always follows the contents, so a handle is
 * also a valid NUL-terminated text (which ends early if the contents hold
 * a zero byte themselves).
 *
 * Every function that may move a string returns the handle to use from
 * then on. Null means the heap is exhausted (or the size would pass
 * 2^31 - 1 bytes); the old handle is then still valid and still yours.
 *
 * Functions that take a `mox` or read a string's header need a live handle
 * made by this API: never null unless the function says so, never a plain
 * C string. None of them blocks. A string is not locked: one thread at a
 * time may use it. */
#ifndef TALMORO_MOX_H
#define TALMORO_MOX_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include <talmoro/export.h>

#ifdef __cplusplus
extern "C" {
#endif

/** A handle to a mox string: the address of its first content byte. */
typedef char *mox;

/** The bookkeeping of a string; lies immediately before the content bytes. */
struct moxheader {
    uint32_t len;   /**< Content bytes in use. */
    uint32_t avail; /**< Spare capacity after them, terminator not counted. */
};

/* Creation and release. */

/** Makes a string of `initlen` bytes.
 * \param init    the bytes to copy, or null for `initlen` zero bytes.
 * \param initlen the length, at most 2^31 - 1.
 * \return a new string with no spare capacity, owned by the caller (release
 *         it with moxfree); null when out of memory or `initlen` is too
 *         large. */
TALMORO_API mox moxnewlen(const void *init, size_t initlen) TALMORO_NOEXCEPT;
/** Makes a string from a NUL-terminated text.
 * \param init the text, or null for an empty string.
 * \return a new string owned by the caller; null when out of memory. */
TALMORO_API mox moxnew(const char *init) TALMORO_NOEXCEPT;
/** Makes an empty string.
 * \return a new string owned by the caller; null when out of memory. */
TALMORO_API mox moxempty(void) TALMORO_NOEXCEPT;
/** Copies a string, zero bytes included.
 * \param s a mox string (not a plain C string: its length is read from its
 *          header); not null.
 * \return a new string owned by the caller; null when out of memory. */
TALMORO_API mox moxdup(const char *s) TALMORO_NOEXCEPT;
/** Makes the decimal text of an integer.
 * \param value the integer; a negative one gets a leading minus sign.
 * \return a new string owned by the caller; null when out of memory. */
TALMORO_API mox moxfromlonglong(long long value) TALMORO_NOEXCEPT;
/** Releases a string. The handle is invalid afterwards.
 * \param s the string, or null (nothing happens). */
TALMORO_API void moxfree(mox s) TALMORO_NOEXCEPT;

/* Header access. */

/** The content length of a string.
 * \param s a mox string; not null.
 * \return the number of content bytes, terminator not counted. */
TALMORO_API size_t moxlength(const char *s) TALMORO_NOEXCEPT;
/** The spare capacity of a string.
 * \param s a mox string; not null.
 * \return how many bytes can be appended without a reallocation. */
TALMORO_API size_t moxspare(const char *s) TALMORO_NOEXCEPT;
/** Sets the length to that of the NUL-terminated text the contents now
 * hold, after the caller wrote a zero byte into them. The capacity is kept:
 * the bytes given up become spare room.
 * \param s a mox string; not null. */
TALMORO_API void moxupdatelen(mox s) TALMORO_NOEXCEPT;

/* Growth, appending and copying. */

/** Lengthens a string to `len` bytes, the new ones zero. A `len` at or
 * below the current length leaves the string as it is.
 * \param s   a mox string; not null.
 * \param len the new length, at most 2^31 - 1.
 * \return the handle to use from now on (the string may have moved); null
 *         when out of memory or `len` is too large, `s` then unchanged. */
TALMORO_API mox moxgrowzero(mox s, size_t len) TALMORO_NOEXCEPT;
/** Appends `len` bytes. A growth reserves twice the length needed (where
 * the address space allows), so a series of appends costs amortised linear
 * time.
 * \param s   a mox string; not null.
 * \param t   the bytes; may be null when `len` is 0. They must not lie in
 *            `s` itself, which the growth may move.
 * \param len the number of bytes.
 * \return the handle to use from now on; null when out of memory or the
 *         length would pass 2^31 - 1, `s` then unchanged. */
TALMORO_API mox moxcatlen(mox s, const void *t, size_t len) TALMORO_NOEXCEPT;
/** Appends a NUL-terminated text, as moxcatlen does.
 * \param s a mox string; not null.
 * \param t the text; not null, not within `s`.
 * \return the handle to use from now on; null on failure, `s` unchanged. */
TALMORO_API mox moxcat(mox s, const char *t) TALMORO_NOEXCEPT;
/** Replaces the contents with `len` bytes of `t`.
 * \param s   a mox string; not null.
 * \param t   the bytes; may be null when `len` is 0; must not overlap `s`.
 * \param len the new length, at most 2^31 - 1.
 * \return the handle to use from now on; null when out of memory or `len`
 *         is too large, `s` then unchanged. */
TALMORO_API mox moxcpylen(mox s, const char *t, size_t len) TALMORO_NOEXCEPT;
/** Replaces the contents with a NUL-terminated text, as moxcpylen does.
 * \param s a mox string; not null.
 * \param t the text; not null, not overlapping `s`.
 * \return the handle to use from now on; null on failure, `s` unchanged. */
TALMORO_API mox moxcpy(mox s, const char *t) TALMORO_NOEXCEPT;
/** Appends the text that vsnprintf makes of `fmt` and `ap`. The text is
 * made in a scratch block first, so the values may point into `s`.
 * \param s   a mox string; not null.
 * \param fmt a printf format of the C library; not null.
 * \param ap  its values.
 * \return the handle to use from now on; null when out of memory, when the
 *         text would pass the size limit, or when vsnprintf fails; `s` is
 *         then unchanged. */
TALMORO_API mox moxcatvprintf(mox s, const char *fmt, va_list ap) TALMORO_NOEXCEPT TALMORO_PRINTF(2, 0);
/** Appends formatted text; moxcatvprintf with the values given inline.
 * \param s   a mox string; not null.
 * \param fmt a printf format of the C library; not null.
 * \return the handle to use from now on; null on failure, `s` unchanged. */
TALMORO_API mox moxcatprintf(mox s, const char *fmt, ...) TALMORO_NOEXCEPT TALMORO_PRINTF(2, 3);

/** Cuts a string in place to the inclusive index range [start, end]. A start
 * after the end, or past the last byte, leaves the string empty. The
 * capacity is kept.
 * \param s     a mox string; not null.
 * \param start the first byte kept; a negative index counts from the end
 *              (-1 is the last byte), clamped to 0.
 * \param end   the last byte kept, counted the same way; an index past the
 *              last byte means the last byte.
 * \return `s`: never fails, never reallocates. */
TALMORO_API mox moxrange(mox s, int32_t start, int32_t end) TALMORO_NOEXCEPT;

/* Utilities. */

/** Removes, at both ends, every byte that occurs in `cset`. Zero bytes are
 * always removed too (the set's terminator counts as a member).
 * \param s    a mox string; not null.
 * \param cset a NUL-terminated set of bytes, or null for the empty set.
 * \return `s`, cut in place: never fails, never reallocates. */
TALMORO_API mox moxtrim(mox s, const char *cset) TALMORO_NOEXCEPT;
/** Maps the ASCII letters A to Z to lower case, in place; every other byte
 * is kept, whatever locale the program sets.
 * \param s a mox string; not null. */
TALMORO_API void moxtolower(mox s) TALMORO_NOEXCEPT;
/** Maps the ASCII letters a to z to upper case, in place; every other byte
 * is kept, whatever locale the program sets.
 * \param s a mox string; not null. */
TALMORO_API void moxtoupper(mox s) TALMORO_NOEXCEPT;
/** Compares two strings byte by byte, as unsigned bytes (like memcmp). Of
 * two strings that agree up to the shorter one's length, the shorter one
 * comes first.
 * \param s1 a mox string; not null.
 * \param s2 a mox string; not null.
 * \return a negative value, 0 or a positive value as `s1` orders before,
 *         equal to or after `s2`. */
TALMORO_API int moxcmp(const char *s1, const char *s2) TALMORO_NOEXCEPT;
/** Appends a quoted, escaped representation of `len` bytes. That is a
 * double quote, then `\n`, `\r`, `\t`, `\a`, `\b`, `\"` and `\\` for those bytes,
 * printable ASCII as it is, `\xhh` (lower-case hexadecimal) for every other
 * byte, and a closing double quote. moxsplitargs reads it back as the same
 * bytes, except that a `\xhh` escape comes back as `x` and the two digits.
 * \param s   a mox string; not null.
 * \param p   the bytes; may be null when `len` is 0; may lie in `s` itself.
 * \param len the number of bytes.
 * \return the handle to use from now on; null when out of memory or the
 *         result would pass the size limit, `s` then unchanged. */
TALMORO_API mox moxcatrepr(mox s, const char *p, size_t len) TALMORO_NOEXCEPT;

/* Split results: a heap array of handles, released with moxfreesplitres. */

/** Splits `len` bytes at every occurrence of a separator. Matches do not
 * overlap, and empty pieces are kept: "a,,b" split at "," gives "a", "" and
 * "b"; text without the separator gives one piece.
 * \param s      the bytes (any buffer, not only a mox string); may be null
 *               when `len` is 0.
 * \param len    the number of bytes, at least 0. With 0 the result is an
 *               array of no pieces, which still needs moxfreesplitres.
 * \param sep    the separator's bytes; not null.
 * \param seplen the separator's length, at least 1.
 * \param count  receives the number of pieces; not null.
 * \return an array of `*count` new strings, all owned by the caller
 *         (release with moxfreesplitres); null, with `*count` not written,
 *         when an argument is refused or memory runs out (nothing is then
 *         left allocated). */
TALMORO_API mox *moxsplitlen(const char *s, int len, const char *sep, int seplen,
                             int *count) TALMORO_NOEXCEPT;
/** Splits a command line into arguments, separated by white space. Within
 * double quotes white space is kept and a backslash escapes the next byte
 * (`\n`, `\r`, `\t`, `\b`, `\a` stand for those bytes, any other byte for
 * itself); a closing quote must be followed by white space or the end of
 * the line.
 * \param line  the NUL-terminated line, or null (taken as an empty line).
 * \param argc  receives the number of arguments, 0 for an empty or blank
 *              line, -1 on failure; not null (else the result is null).
 * \return an array of `*argc` new strings owned by the caller (release with
 *         moxfreesplitres); null for no arguments (`*argc` 0), and null with
 *         `*argc` -1 for unbalanced quotes, a closing quote followed by
 *         anything but white space, or memory running out (nothing is then
 *         left allocated). */
TALMORO_API mox *moxsplitargs(const char *line, int *argc) TALMORO_NOEXCEPT;
/** Releases a split result: every string in it, then the array.
 * \param tokens the array, or null (nothing happens).
 * \param count  the number of strings in it, as the split reported. */
TALMORO_API void moxfreesplitres(mox *tokens, int count) TALMORO_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
