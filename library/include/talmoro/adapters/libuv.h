/** \file
 * Runs asynchronous contexts on a libuv loop: the target `talmoro::libuv`,
 * built when libuv is found. */
#ifndef TALMORO_ADAPTERS_LIBUV_H
#define TALMORO_ADAPTERS_LIBUV_H

#include <uv.h>

#include <talmoro/async.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Attaches a context to a libuv loop. Its socket gets a poll handle and
 * its time-outs a timer handle, both closed (asynchronously, by the loop)
 * when the context is released. The loop's uv_run then returns once the
 * context is idle or has ended.
 * \param ac   a context attached to no loop; not null.
 * \param loop the loop; not null; must outlive the context.
 * \return #TOVRA_OK; #TOVRA_ERR when out of memory or libuv refuses a
 *         handle (nothing attached). */
TALMORO_API int tovraLibuvAttach(tovraAsyncContext *ac, uv_loop_t *loop) TALMORO_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
