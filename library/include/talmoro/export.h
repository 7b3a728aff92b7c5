/* The one export macro of the library. The build defines TALMORO_BUILDING
 * (and TALMORO_SHARED for a shared library); users define nothing. */
#ifndef TALMORO_EXPORT_H
#define TALMORO_EXPORT_H

#if defined(_WIN32) && defined(TALMORO_SHARED)
#  if defined(TALMORO_BUILDING)
#    define TALMORO_API __declspec(dllexport)
#  else
#    define TALMORO_API __declspec(dllimport)
#  endif
#elif defined(__GNUC__)
#  define TALMORO_API __attribute__((visibility("default")))
#else
#  define TALMORO_API
#endif

/* No exception ever leaves the library. */
#ifdef __cplusplus
#  define TALMORO_NOEXCEPT noexcept
#else
#  define TALMORO_NOEXCEPT
#endif

#if defined(__GNUC__)
#  define TALMORO_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#  define TALMORO_PRINTF(fmt, args)
#endif

#endif
