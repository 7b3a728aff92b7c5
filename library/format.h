// Encoding commands straight onto the end of an output buffer, for the
// append family: the same requests as the public formatter functions, with
// no block of their own to copy and free.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstring>

#include <talmoro/mox.h>

namespace talmoro::detail {

// Why an encoding failed, which the public functions fold into -1: the
// caller's format or vector was refused, or memory ran out (a request too
// long for an int counts as that too). An append of a format that gives
// no argument is `empty`, with nothing appended: queued, that request
// would never be answered. The public formatter encodes it.
enum class FormatResult : unsigned char { ok, refused, out_of_memory, empty };

// Whether argument `index` of a vector can be read, as the formatter takes
// it: a null entry only with a length of 0 given.
[[nodiscard]] inline bool argumentUsable(const char *const *argv, const std::size_t *argvlen,
                                         int index) noexcept {
    return argv[index] != nullptr || (argvlen != nullptr && argvlen[index] == 0);
}

// The length of a usable argument: its entry in argvlen, or the length of
// its text when argvlen is null.
[[nodiscard]] inline std::size_t givenLength(const char *const *argv, const std::size_t *argvlen,
                                             int index) noexcept {
    return argvlen != nullptr ? argvlen[index] : std::strlen(argv[index]);
}

// Where and why a format was refused: the offset of the conversion's '%'
// in the format (0 for a null format).
struct FormatRefusal {
    enum class Reason : unsigned char { null_format, unsupported, null_text, null_bytes, unprintable };
    Reason reason;
    std::size_t offset;
};

// Appends the encoded command to *out, grown once to its final size; on
// any failure *out is unchanged. Values may lie in *out itself. A refused
// format is described in *refusal, when given; one that gives no argument
// is FormatResult::empty.
[[nodiscard]] FormatResult appendFormattedCommand(mox *out, const char *format, va_list ap,
                                                  FormatRefusal *refusal = nullptr) noexcept;

// tovravFormatCommand and appendFormattedCommand with the format walked
// afresh rather than taken from the calling thread's parsed formats
// (format_cache.h): what tests and the fuzzer compare the parsed path with.
[[nodiscard]] int formatCommandWalked(char **target, const char *format, va_list ap) noexcept;
[[nodiscard]] FormatResult appendFormattedCommandWalked(mox *out, const char *format, va_list ap,
                                                        FormatRefusal *refusal = nullptr) noexcept;

// What every client records for a command of no arguments.
inline constexpr char empty_command_message[] = "Empty command: nothing to send";

// What a failed encoding records: the error code (TOVRA_ERR_OTHER, or
// TOVRA_ERR_OOM for memory) and its message in `message`, cut to fit
// `size` bytes. A refused format given with its refusal names the
// conversion ("Invalid format: '%zu' at byte 6 is not supported"); without
// one (a refused vector) the message is "Invalid format".
[[nodiscard]] int describeFormatFailure(FormatResult result, const char *format, const FormatRefusal *refusal,
                                        char *message, std::size_t size) noexcept;
[[nodiscard]] FormatResult appendFormattedCommandArgv(mox *out, int argc, const char **argv,
                                                      const size_t *argvlen) noexcept;

// Appends bytes that already form a request; they too may lie in *out.
// False when memory runs out, *out then unchanged.
[[nodiscard]] bool appendEncodedCommand(mox *out, const char *bytes, std::size_t length) noexcept;

}  // namespace talmoro::detail
