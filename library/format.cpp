// Request encoding: a command, given as a printf-style format with its
// values or as an argument vector, becomes one multi-bulk request in a
// single heap block allocated at exactly its final size.
//
// The format form walks the format twice with the same code: a first walk
// measures every argument, a second one writes the request. Nothing but the
// request itself is allocated unless a command has more arguments than fit
// in the inline list of lengths.
#include <cassert>
#include <charconv>
#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

#include <talmoro/talmoro.h>

#include "alloc.h"

namespace {

using talmoro::detail::allocate;
using talmoro::detail::reallocate;
using talmoro::detail::release;

// The length is returned as an int, so no request may be longer.
constexpr std::size_t max_request_length = INT_MAX;
// A conversion specification, from the '%' to its conversion character.
constexpr std::size_t max_spec_length = 13;

constexpr std::string_view intfmts = "diouxX";
constexpr std::string_view floatfmts = "eEfFgGaA";
// Each flag at most once, and only in this order.
constexpr std::string_view flag_order = "#0- +";

constexpr bool is_one_of(std::string_view set, char c) noexcept {
    return c != '\0' && set.find(c) != std::string_view::npos;
}

constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

constexpr std::size_t decimal_digits(std::size_t value) noexcept {
    std::size_t digits = 1;
    for (; value >= 10; value /= 10) ++digits;
    return digits;
}

// "*<count>\r\n" or "$<length>\r\n".
constexpr std::size_t line_size(std::size_t value) noexcept { return 1 + decimal_digits(value) + 2; }

// Length line, body and CR LF of one argument.
constexpr std::size_t argument_size(std::size_t length) noexcept {
    return line_size(length) + length + 2;
}

// Writes a header or length line at out, which has room for it; returns
// the number of bytes written.
std::size_t write_line(char *out, char marker, std::size_t value) noexcept {
    const std::size_t digits = decimal_digits(value);
    out[0] = marker;
    std::to_chars(out + 1, out + 1 + digits, value);
    out[1 + digits] = '\r';
    out[2 + digits] = '\n';
    return digits + 3;
}

// Adds n to total (at most max_request_length) unless the sum would pass it.
[[nodiscard]] bool add_within_limit(std::size_t &total, std::size_t n) noexcept {
    if (n > max_request_length - total) return false;
    total += n;
    return true;
}

// ---- Conversion specifications ---------------------------------------------

enum class ArgumentType { int_value, long_value, long_long_value, double_value };
enum class ShortModifier { none, h, hh };

struct Conversion {
    ArgumentType type;
    ShortModifier modifier; // h or hh on an int conversion
    char conversion;        // the conversion character
    bool plain;             // no flags, width or precision
    std::size_t length;     // from the '%' to the conversion character
};

// Parses the printf specification at spec ('%' first); nullopt when it is
// malformed, cut off by the end of the format, or too long.
[[nodiscard]] std::optional<Conversion> parse_conversion(const char *spec) noexcept {
    const char *p = spec + 1;
    for (char flag : flag_order) {
        if (*p == flag) ++p;
    }
    while (is_digit(*p)) ++p;
    if (*p == '.') {
        ++p;
        while (is_digit(*p)) ++p;
    }
    Conversion c{ArgumentType::int_value, ShortModifier::none, '\0', p == spec + 1, 0};
    if (is_one_of(floatfmts, *p)) {
        c.type = ArgumentType::double_value;
    } else {
        if (*p == 'h') {
            ++p;
            c.modifier = ShortModifier::h;
            if (*p == 'h') {
                ++p;
                c.modifier = ShortModifier::hh;
            }
        } else if (*p == 'l') {
            ++p;
            c.type = ArgumentType::long_value;
            if (*p == 'l') {
                ++p;
                c.type = ArgumentType::long_long_value;
            }
        }
        if (!is_one_of(intfmts, *p)) return std::nullopt;
    }
    c.conversion = *p;
    c.length = static_cast<std::size_t>(p + 1 - spec);
    if (c.length > max_spec_length) return std::nullopt;
    return c;
}

void skip_argument(ArgumentType type, va_list *ap) noexcept {
    switch (type) {
    case ArgumentType::int_value: (void)va_arg(*ap, int); break;
    case ArgumentType::long_value: (void)va_arg(*ap, long); break;
    case ArgumentType::long_long_value: (void)va_arg(*ap, long long); break;
    case ArgumentType::double_value: (void)va_arg(*ap, double); break;
    }
}

struct IntegerValue {
    unsigned long long magnitude;
    bool negative;
};

// Takes the argument of an integer conversion and converts it the way
// printf does for that modifier and conversion character.
IntegerValue take_integer(const Conversion &c, va_list *ap) noexcept {
    long long as_signed = 0;
    unsigned long long as_unsigned = 0;
    switch (c.type) {
    case ArgumentType::long_value: {
        const long value = va_arg(*ap, long);
        as_signed = value;
        as_unsigned = static_cast<unsigned long>(value);
        break;
    }
    case ArgumentType::long_long_value: {
        const long long value = va_arg(*ap, long long);
        as_signed = value;
        as_unsigned = static_cast<unsigned long long>(value);
        break;
    }
    default: {
        const int value = va_arg(*ap, int);
        switch (c.modifier) {
        case ShortModifier::hh:
            as_signed = static_cast<signed char>(value);
            as_unsigned = static_cast<unsigned char>(value);
            break;
        case ShortModifier::h:
            as_signed = static_cast<short>(value);
            as_unsigned = static_cast<unsigned short>(value);
            break;
        case ShortModifier::none:
            as_signed = value;
            as_unsigned = static_cast<unsigned>(value);
            break;
        }
        break;
    }
    }
    if (c.conversion != 'd' && c.conversion != 'i') return {as_unsigned, false};
    if (as_signed < 0) return {0ULL - static_cast<unsigned long long>(as_signed), true};
    return {static_cast<unsigned long long>(as_signed), false};
}

// Room for a sign and the 22 octal digits of a 64-bit value.
constexpr std::size_t max_plain_integer_length = 24;

// The text of a conversion without flags, width or precision, which is
// just the digits (and a minus sign): cheaper than a printf call.
std::size_t format_plain_integer(const Conversion &c, va_list *ap, char *out) noexcept {
    const IntegerValue value = take_integer(c, ap);
    const int base = c.conversion == 'o' ? 8 : (c.conversion == 'x' || c.conversion == 'X') ? 16 : 10;
    char *p = out;
    if (value.negative) *p++ = '-';
    char *const end = std::to_chars(p, out + max_plain_integer_length, value.magnitude, base).ptr;
    if (c.conversion == 'X') {
        for (; p != end; ++p) {
            if (*p >= 'a' && *p <= 'f') *p = static_cast<char>(*p - 'a' + 'A');
        }
    }
    return static_cast<std::size_t>(end - out);
}

// ---- Walking the format --------------------------------------------------

// Handles the conversion at p ('%' first); returns where the scan goes on,
// or null on failure.
template <class Sink>
[[nodiscard]] const char *walk_conversion(const char *p, va_list *ap, Sink &sink) noexcept {
    switch (p[1]) {
    case 's': {
        const char *text = va_arg(*ap, const char *);
        if (text == nullptr) return nullptr;
        return sink.text(text, std::strlen(text)) ? p + 2 : nullptr;
    }
    case 'b': {
        const char *bytes = va_arg(*ap, const char *);
        const std::size_t length = va_arg(*ap, std::size_t);
        if (length == 0) return p + 2;
        if (bytes == nullptr) return nullptr;
        return sink.text(bytes, length) ? p + 2 : nullptr;
    }
    case '%':
        return sink.text(p, 1) ? p + 2 : nullptr;
    default:
        break;
    }
    const std::optional<Conversion> c = parse_conversion(p);
    if (!c) return nullptr;
    if (c->plain && c->type != ArgumentType::double_value) {
        char digits[max_plain_integer_length];
        const std::size_t length = format_plain_integer(*c, ap, digits);
        return sink.text(digits, length) ? p + c->length : nullptr;
    }
    char spec[max_spec_length + 1];
    std::memcpy(spec, p, c->length);
    spec[c->length] = '\0';
    const bool done = sink.formatted(spec, ap);
    skip_argument(c->type, ap);
    return done ? p + c->length : nullptr;
}

// Feeds the arguments of the format to the sink: begin_argument() before
// the first byte of an argument, text() and formatted() for its bytes,
// end_argument() after it. Only spaces separate; interpolated values never
// split. False when the format is malformed, a value is unusable, or the
// sink refuses.
template <class Sink>
[[nodiscard]] bool walk_format(const char *format, va_list *ap, Sink &sink) noexcept {
    bool present = false;
    const char *p = format;
    while (*p != '\0') {
        if (*p == ' ') {
            if (present && !sink.end_argument()) return false;
            present = false;
            ++p;
            continue;
        }
        if (!present && !sink.begin_argument()) return false;
        present = true;
        if (*p == '%' && p[1] != '\0') {
            p = walk_conversion(p, ap, sink);
            if (p == nullptr) return false;
            continue;
        }
        // A '%' that ends the format is an ordinary character.
        const std::size_t run = *p == '%' ? 1 : std::strcspn(p, " %");
        if (!sink.text(p, run)) return false;
        p += run;
    }
    return !present || sink.end_argument();
}

// printf of one conversion specification, its argument next in ap (which
// is left where it is); a negative result on failure.
int print_conversion(char *out, std::size_t size, const char *spec, va_list *ap) noexcept {
    va_list copy;
    va_copy(copy, *ap);
    const int length = std::vsnprintf(out, size, spec, copy);
    va_end(copy);
    return length;
}

// The lengths of the finished arguments, noted by the first walk so that
// the second can write each length line before its body. Most commands fit
// in the inline slots; longer ones move to the heap, doubling.
class ArgumentLengths {
public:
    ArgumentLengths() noexcept = default;
    ArgumentLengths(const ArgumentLengths &) = delete;
    ArgumentLengths &operator=(const ArgumentLengths &) = delete;
    ~ArgumentLengths() {
        if (data_ != inline_) release(data_);
    }

    [[nodiscard]] bool push(std::size_t length) noexcept {
        if (count_ == capacity_ && !grow()) return false;
        data_[count_++] = length;
        return true;
    }
    std::size_t count() const noexcept { return count_; }
    std::size_t operator[](std::size_t index) const noexcept { return data_[index]; }

private:
    [[nodiscard]] bool grow() noexcept {
        const std::size_t capacity = capacity_ * 2;
        const bool on_heap = data_ != inline_;
        void *block = on_heap ? reallocate(data_, capacity * sizeof *data_)
                              : allocate(capacity * sizeof *data_);
        if (block == nullptr) return false;
        if (!on_heap) std::memcpy(block, inline_, sizeof inline_);
        data_ = static_cast<std::size_t *>(block);
        capacity_ = capacity;
        return true;
    }

    static constexpr std::size_t inline_capacity = 32;
    std::size_t inline_[inline_capacity];
    std::size_t *data_ = inline_;
    std::size_t count_ = 0;
    std::size_t capacity_ = inline_capacity;
};

// First walk: the length of every argument and the size of the request.
class Measure {
public:
    explicit Measure(ArgumentLengths &lengths) noexcept : lengths_(lengths) {}

    bool begin_argument() noexcept {
        current_ = 0;
        return true;
    }
    bool text(const char *, std::size_t length) noexcept { return add_within_limit(current_, length); }
    bool formatted(const char *spec, va_list *ap) noexcept {
        const int length = print_conversion(nullptr, 0, spec, ap);
        return length >= 0 && add_within_limit(current_, static_cast<std::size_t>(length));
    }
    bool end_argument() noexcept {
        return lengths_.push(current_) && add_within_limit(total_, argument_size(current_));
    }

    // The whole request, header included; false when it would be too long.
    [[nodiscard]] bool request_length(std::size_t &length) const noexcept {
        length = total_;
        return add_within_limit(length, line_size(lengths_.count()));
    }

private:
    ArgumentLengths &lengths_;
    std::size_t current_ = 0;
    std::size_t total_ = 0;
};

// Second walk: writes the arguments into the request. Every write is
// bounded and every body checked against its measured length, so a value
// that changed between the walks can only fail the call.
class Writer {
public:
    Writer(char *begin, char *end, const ArgumentLengths &lengths) noexcept
        : pos_(begin), end_(end), lengths_(lengths) {}

    bool header() noexcept { return line('*', lengths_.count()); }
    bool begin_argument() noexcept {
        if (next_ == lengths_.count() || !line('$', lengths_[next_])) return false;
        body_ = pos_;
        return true;
    }
    bool text(const char *bytes, std::size_t length) noexcept {
        if (length > room()) return false;
        std::memcpy(pos_, bytes, length);
        pos_ += length;
        return true;
    }
    bool formatted(const char *spec, va_list *ap) noexcept {
        // The request block has one byte after end_ for printf's zero.
        const int length = print_conversion(pos_, room() + 1, spec, ap);
        if (length < 0 || static_cast<std::size_t>(length) > room()) return false;
        pos_ += length;
        return true;
    }
    bool end_argument() noexcept {
        if (static_cast<std::size_t>(pos_ - body_) != lengths_[next_++]) return false;
        return text("\r\n", 2);
    }

    [[nodiscard]] bool complete() const noexcept { return pos_ == end_ && next_ == lengths_.count(); }

private:
    std::size_t room() const noexcept { return static_cast<std::size_t>(end_ - pos_); }
    bool line(char marker, std::size_t value) noexcept {
        if (line_size(value) > room()) return false;
        pos_ += write_line(pos_, marker, value);
        return true;
    }

    char *pos_;
    char *const end_;
    const ArgumentLengths &lengths_;
    std::size_t next_ = 0;
    char *body_ = nullptr;
};

[[nodiscard]] bool measure_format(const char *format, va_list ap, Measure &measure) noexcept {
    va_list args;
    va_copy(args, ap);
    const bool measured = walk_format(format, &args, measure);
    va_end(args);
    return measured;
}

[[nodiscard]] bool write_format(const char *format, va_list ap, Writer &writer) noexcept {
    va_list args;
    va_copy(args, ap);
    const bool written = writer.header() && walk_format(format, &args, writer) && writer.complete();
    va_end(args);
    return written;
}

[[nodiscard]] bool argument_length(const char *const *argv, const std::size_t *argvlen, int index,
                                   std::size_t &length) noexcept {
    if (argvlen != nullptr) {
        length = argvlen[index];
        return length == 0 || argv[index] != nullptr;
    }
    if (argv[index] == nullptr) return false;
    length = std::strlen(argv[index]);
    return true;
}

}  // namespace

TALMORO_API int tovravFormatCommand(char **target, const char *format, va_list ap) noexcept {
    if (target == nullptr || format == nullptr) return -1;

    ArgumentLengths lengths;
    Measure measure(lengths);
    std::size_t totlen = 0;
    if (!measure_format(format, ap, measure) || !measure.request_length(totlen)) return -1;

    auto *request = static_cast<char *>(allocate(totlen + 1));
    if (request == nullptr) return -1;
    Writer writer(request, request + totlen, lengths);
    if (!write_format(format, ap, writer)) {
        release(request);
        return -1;
    }
    request[totlen] = '\0';
    *target = request;
    return static_cast<int>(totlen);
}

TALMORO_API int tovraFormatCommand(char **target, const char *format, ...) noexcept {
    va_list ap;
    va_start(ap, format);
    const int length = tovravFormatCommand(target, format, ap);
    va_end(ap);
    return length;
}

TALMORO_API int tovraFormatCommandArgv(char **target, int argc, const char **argv,
                                       const size_t *argvlen) noexcept {
    if (target == nullptr || argc < 0 || (argc > 0 && argv == nullptr)) return -1;

    std::size_t totlen = line_size(static_cast<std::size_t>(argc));
    for (int j = 0; j < argc; ++j) {
        std::size_t length = 0;
        if (!argument_length(argv, argvlen, j, length) || length > max_request_length ||
            !add_within_limit(totlen, argument_size(length))) {
            return -1;
        }
    }

    auto *request = static_cast<char *>(allocate(totlen + 1));
    if (request == nullptr) return -1;
    std::size_t pos = write_line(request, '*', static_cast<std::size_t>(argc));
    for (int j = 0; j < argc; ++j) {
        std::size_t length = 0;
        (void)argument_length(argv, argvlen, j, length);
        pos += write_line(request + pos, '$', length);
        if (length != 0) std::memcpy(request + pos, argv[j], length);
        pos += length;
        request[pos++] = '\r';
        request[pos++] = '\n';
    }
    assert(pos == totlen);
    request[totlen] = '\0';
    *target = request;
    return static_cast<int>(totlen);
}
