/** \file
 * Runs asynchronous contexts on a libevent base: the target
 * `talmoro::libevent`, built when libevent is found. */
#ifndef TALMORO_ADAPTERS_LIBEVENT_H
#define TALMORO_ADAPTERS_LIBEVENT_H

#include <event2/event.h>

#include <talmoro/async.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Attaches a context to a libevent base. Its socket gets one persistent
 * event, its time-outs a timer event, both released when the context is.
 * event_base_dispatch then returns once the context is idle or has ended.
 * \param ac   a context attached to no loop; not null.
 * \param base the base; not null; must outlive the context.
 * \return #TOVRA_OK; #TOVRA_ERR when out of memory (nothing attached). */
TALMORO_API int tovraLibeventAttach(tovraAsyncContext *ac, struct event_base *base) TALMORO_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
