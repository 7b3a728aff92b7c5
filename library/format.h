// Encoding commands straight onto the end of an output buffer, for the
// append family: the same requests as the public formatter functions, with
// no block of their own to copy and free.
#pragma once

#include <cstdarg>
#include <cstddef>

#include <talmoro/mox.h>

namespace talmoro::detail {

// Appends the encoded command to *out, grown once to its final size. False
// on every failure that makes the public functions return -1; *out is then
// unchanged.
[[nodiscard]] bool appendFormattedCommand(mox *out, const char *format, va_list ap) noexcept;
[[nodiscard]] bool appendFormattedCommandArgv(mox *out, int argc, const char **argv,
                                              const size_t *argvlen) noexcept;

}  // namespace talmoro::detail
