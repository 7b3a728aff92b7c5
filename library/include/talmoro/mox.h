/* mox: binary-safe, length-tracked, growable byte strings.
 *
 * A mox handle points at the first content byte; a moxheader with the
 * length and the spare capacity sits right before it in the same
 * allocation, and a zero byte always follows the contents, so a handle is
 * also a valid NUL-terminated text.
 *
 * Every function that may move a string returns the handle to use from
 * then on. Null means the heap is exhausted (or the size would pass
 * 2^31 - 1 bytes); the old handle is then still valid and still yours. */
#ifndef TALMORO_MOX_H
#define TALMORO_MOX_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include <talmoro/export.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef char *mox;

/* Lies immediately before the content bytes. */
struct moxheader {
    uint32_t len;   /* content bytes in use */
    uint32_t avail; /* spare capacity after them, terminator not counted */
};

/* Creation and release. */
TALMORO_API mox moxnewlen(const void *init, size_t initlen) TALMORO_NOEXCEPT;
TALMORO_API mox moxnew(const char *init) TALMORO_NOEXCEPT;
TALMORO_API mox moxempty(void) TALMORO_NOEXCEPT;
TALMORO_API mox moxdup(const char *s) TALMORO_NOEXCEPT;
TALMORO_API mox moxfromlonglong(long long value) TALMORO_NOEXCEPT;
TALMORO_API void moxfree(mox s) TALMORO_NOEXCEPT;

/* Header access. */
TALMORO_API size_t moxlength(const char *s) TALMORO_NOEXCEPT;
TALMORO_API size_t moxspare(const char *s) TALMORO_NOEXCEPT;
TALMORO_API void moxupdatelen(mox s) TALMORO_NOEXCEPT;

/* Growth, appending and copying. */
TALMORO_API mox moxgrowzero(mox s, size_t len) TALMORO_NOEXCEPT;
TALMORO_API mox moxcatlen(mox s, const void *t, size_t len) TALMORO_NOEXCEPT;
TALMORO_API mox moxcat(mox s, const char *t) TALMORO_NOEXCEPT;
TALMORO_API mox moxcpylen(mox s, const char *t, size_t len) TALMORO_NOEXCEPT;
TALMORO_API mox moxcpy(mox s, const char *t) TALMORO_NOEXCEPT;
TALMORO_API mox moxcatvprintf(mox s, const char *fmt, va_list ap) TALMORO_NOEXCEPT TALMORO_PRINTF(2, 0);
TALMORO_API mox moxcatprintf(mox s, const char *fmt, ...) TALMORO_NOEXCEPT TALMORO_PRINTF(2, 3);

/* In-place cut to the inclusive index range [start, end]; negative
 * indexes count from the end. Never fails, never reallocates. */
TALMORO_API mox moxrange(mox s, int32_t start, int32_t end) TALMORO_NOEXCEPT;

/* Utilities. */
TALMORO_API mox moxtrim(mox s, const char *cset) TALMORO_NOEXCEPT;
TALMORO_API void moxtolower(mox s) TALMORO_NOEXCEPT;
TALMORO_API void moxtoupper(mox s) TALMORO_NOEXCEPT;
TALMORO_API int moxcmp(const char *s1, const char *s2) TALMORO_NOEXCEPT;
TALMORO_API mox moxcatrepr(mox s, const char *p, size_t len) TALMORO_NOEXCEPT;

/* Split results: a heap array of handles, released with moxfreesplitres. */
TALMORO_API mox *moxsplitlen(const char *s, int len, const char *sep, int seplen,
                             int *count) TALMORO_NOEXCEPT;
TALMORO_API mox *moxsplitargs(const char *line, int *argc) TALMORO_NOEXCEPT;
TALMORO_API void moxfreesplitres(mox *tokens, int count) TALMORO_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
