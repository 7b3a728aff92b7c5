/** \file
 * The macros that every public declaration carries. The build defines
 * TALMORO_BUILDING (and TALMORO_SHARED for a shared library); users define
 * nothing: the CMake package and the pkg-config file pass TALMORO_SHARED
 * when they link the shared library. */
#ifndef TALMORO_EXPORT_H
#define TALMORO_EXPORT_H

/** \def TALMORO_API
 * Marks a function as part of the exported API. That is default visibility
 * in a shared library built with hidden visibility, or the import and
 * export attributes where the platform needs them. */
#if defined(_WIN32)
#  if !defined(TALMORO_SHARED)
#    define TALMORO_API
#  elif defined(TALMORO_BUILDING)
#    define TALMORO_API __declspec(dllexport)
#  else
#    define TALMORO_API __declspec(dllimport)
#  endif
#elif defined(__GNUC__)
#  define TALMORO_API __attribute__((visibility("default")))
#else
#  define TALMORO_API
#endif

/** \def TALMORO_NOEXCEPT
 * No exception ever leaves the library: `noexcept` on every function when
 * the headers are compiled as C++, nothing in C. */
#ifdef __cplusplus
#  define TALMORO_NOEXCEPT noexcept
#else
#  define TALMORO_NOEXCEPT
#endif

/** \def TALMORO_PRINTF(fmt, args)
 * Lets the compiler check the calls of a printf-style function. `fmt` is
 * the position of the format parameter, `args` that of its first value (0
 * for a va_list). */
#if defined(__MINGW32__)
/* The library formats as C99 says (mingw-w64's own printf family), which
 * the C runtime's printf checks would not accept for %zu or %lld. */
#  define TALMORO_PRINTF(fmt, args) __attribute__((format(gnu_printf, fmt, args)))
#elif defined(__GNUC__)
#  define TALMORO_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#  define TALMORO_PRINTF(fmt, args)
#endif

#endif
