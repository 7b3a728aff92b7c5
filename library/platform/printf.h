// The C library's vsnprintf, as the library formats with it: C99's
// conversions (%zu, %lld, ...) with the same text everywhere.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>

namespace talmoro::platform {

#if defined(_WIN32)
// mingw-w64's C99 printf family (the build's __USE_MINGW_ANSI_STDIO), with
// what it can't do refused as glibc refuses a width past INT_MAX: -1 with
// errno EOVERFLOW. It builds an integer conversion's padding on the stack,
// so one wider (or more precise) than integer_field_limit would overflow
// the stack instead, and it wraps a width past INT_MAX around.
inline constexpr long long integer_field_limit = 1 << 16;
int vsnprintf(char *out, std::size_t size, const char *format, va_list ap) noexcept;
#else
inline int vsnprintf(char *out, std::size_t size, const char *format, va_list ap) noexcept {
#  if defined(__clang__)
#    pragma clang diagnostic push
#    pragma clang diagnostic ignored "-Wformat-nonliteral"
#  elif defined(__GNUC__)
#    pragma GCC diagnostic push
#    pragma GCC diagnostic ignored "-Wformat-nonliteral"
#  endif
    return std::vsnprintf(out, size, format, ap);
#  if defined(__clang__)
#    pragma clang diagnostic pop
#  elif defined(__GNUC__)
#    pragma GCC diagnostic pop
#  endif
}
#endif

}  // namespace talmoro::platform
