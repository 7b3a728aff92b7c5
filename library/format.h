// Encoding commands straight onto the end of an output buffer, for the
// append family: the same requests as the public formatter functions, with
// no block of their own to copy and free.
#pragma once

#include <cstdarg>
#include <cstddef>

#include <talmoro/mox.h>

namespace talmoro::detail {

// Why an encoding failed, which the public functions fold into -1: the
// caller's format or vector was refused, or memory ran out (a request too
// long for an int counts as that too).
enum class FormatResult : unsigned char { ok, refused, out_of_memory };

// Appends the encoded command to *out, grown once to its final size; on
// any failure *out is unchanged. Values may lie in *out itself.
[[nodiscard]] FormatResult appendFormattedCommand(mox *out, const char *format, va_list ap) noexcept;
[[nodiscard]] FormatResult appendFormattedCommandArgv(mox *out, int argc, const char **argv,
                                                      const size_t *argvlen) noexcept;

// Appends bytes that already form a request; they too may lie in *out.
// False when memory runs out, *out then unchanged.
[[nodiscard]] bool appendEncodedCommand(mox *out, const char *bytes, std::size_t length) noexcept;

}  // namespace talmoro::detail
