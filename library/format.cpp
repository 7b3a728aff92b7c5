// Request encoding: a command, given as a printf-style format with its
// values or as an argument vector, becomes one multi-bulk request, in a
// heap block of exactly its size or on the end of an output buffer.
//
// The format form encodes a short format from its parse, kept per thread
// (format_cache.h) and made on the format's first use: the values are
// taken in the parse's order and the request written, each value copied
// once. Any other format is walked once per call, gathering the arguments'
// bytes, then the request is written from them. Appended to a buffer with
// the spare room for it, a parsed format or a vector is written in one
// pass; otherwise the sizes are added up first and the buffer grown once.
// Nothing but the request itself is allocated unless a command outgrows
// the inline space for its arguments, or takes a value from the very
// buffer it is appended to.
#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <charconv>
#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>

#include <talmoro/talmoro.h>

#include "alloc.h"
#include "copy_bytes.h"
#include "format.h"
#include "format_cache.h"
#include "format_compiled.h"
#include "mox_internal.h"
#include "platform/printf.h"

namespace {

using talmoro::detail::allocate;
using talmoro::detail::argumentUsable;
using talmoro::detail::CompiledFormat;
using talmoro::detail::copy_bytes;
using talmoro::detail::FormatRefusal;
using talmoro::detail::FormatResult;
using talmoro::detail::givenLength;
using talmoro::detail::mox_avail;
using talmoro::detail::mox_extend;
using talmoro::detail::mox_header;
using talmoro::detail::mox_len;
using talmoro::detail::moxMakeRoomFor;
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

enum class ConversionClass : unsigned char { other, integer, floating };

constexpr auto conversion_classes = [] {
    std::array<ConversionClass, 256> table{};
    for (char c : intfmts) table[static_cast<unsigned char>(c)] = ConversionClass::integer;
    for (char c : floatfmts) table[static_cast<unsigned char>(c)] = ConversionClass::floating;
    return table;
}();

constexpr ConversionClass conversion_class(char c) noexcept {
    return conversion_classes[static_cast<unsigned char>(c)];
}

constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Lengths and counts are mostly below 100.
constexpr std::size_t decimal_digits(std::size_t value) noexcept {
    if (value < 10) return 1;
    if (value < 100) return 2;
    std::size_t digits = 3;
    for (value /= 1000; value != 0; value /= 10) ++digits;
    return digits;
}

// "*<count>\r\n" or "$<length>\r\n".
constexpr std::size_t line_size(std::size_t value) noexcept { return 1 + decimal_digits(value) + 2; }

// Length line, body and CR LF of one argument.
constexpr std::size_t argument_size(std::size_t length) noexcept { return line_size(length) + length + 2; }

// The end of every line of a request.
constexpr std::array<char, 2> crlf{'\r', '\n'};

// "00" to "99": two digits a step.
constexpr auto digit_pairs = [] {
    std::array<char, 200> pairs{};
    for (std::size_t i = 0; i < 100; ++i) {
        pairs[2 * i] = static_cast<char>('0' + i / 10);
        pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
    return pairs;
}();

// Writes a header or length line at out, which has room for it; returns
// the number of bytes written.
inline std::size_t write_line(char *out, char marker, std::size_t value) noexcept {
    out[0] = marker;
    if (value < 10) {
        out[1] = static_cast<char>('0' + value);
        std::memcpy(out + 2, crlf.data(), crlf.size());
        return 4;
    }
    if (value < 100) {
        std::memcpy(out + 1, &digit_pairs[2 * value], 2);
        std::memcpy(out + 3, crlf.data(), crlf.size());
        return 5;
    }
    const std::size_t digits = decimal_digits(value);
    char *p = out + 1 + digits;
    std::memcpy(p, crlf.data(), crlf.size());
    for (; value >= 100; value /= 100) {
        p -= 2;
        std::memcpy(p, &digit_pairs[2 * (value % 100)], 2);
    }
    if (value >= 10)
        std::memcpy(p - 2, &digit_pairs[2 * value], 2);
    else
        p[-1] = static_cast<char>('0' + value);
    return digits + 3;
}

// The text of an int at out, which has room for 11 bytes; returns its
// length. Its digits are counted from its bit width, then written two at
// a time from the last.
constexpr std::uint32_t powers_of_ten[] = {1,      10,      100,      1000,      10000,
                                           100000, 1000000, 10000000, 100000000, 1000000000};

inline std::size_t write_int(char *out, int value) noexcept {
    auto magnitude = static_cast<std::uint32_t>(value);
    std::size_t sign = 0;
    if (value < 0) {
        *out = '-';
        magnitude = 0U - magnitude;
        sign = 1;
    }
    // floor(log10(2^width)) is width * 1233 >> 12 for every 32-bit width.
    const auto estimate = static_cast<std::size_t>(std::bit_width(magnitude | 1U)) * 1233 >> 12;
    const std::size_t digits = estimate + 1 - ((magnitude | 1U) < powers_of_ten[estimate] ? 1 : 0);
    char *p = out + sign + digits;
    for (; magnitude >= 100; magnitude /= 100) {
        p -= 2;
        std::memcpy(p, &digit_pairs[std::size_t{2} * (magnitude % 100)], 2);
    }
    if (magnitude >= 10)
        std::memcpy(p - 2, &digit_pairs[std::size_t{2} * magnitude], 2);
    else
        p[-1] = static_cast<char>('0' + magnitude);
    return sign + digits;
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
    ShortModifier modifier;  // h or hh on an int conversion
    char conversion;         // the conversion character
    bool plain;              // no flags, width or precision
    std::size_t length;      // from the '%' to the conversion character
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
    if (conversion_class(*p) == ConversionClass::floating) {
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
        if (conversion_class(*p) != ConversionClass::integer) return std::nullopt;
    }
    c.conversion = *p;
    c.length = static_cast<std::size_t>(p + 1 - spec);
    if (c.length > max_spec_length) return std::nullopt;
    return c;
}

// How much of the format at spec ('%' first) a message names as its
// conversion: flags, width, precision, length modifiers and the character
// after them, whether or not it is one that is supported.
[[nodiscard]] std::size_t refusal_span(const char *spec) noexcept {
    const char *p = spec + 1;
    const auto any_of = [](std::string_view set, char c) { return c != '\0' && set.find(c) != set.npos; };
    while (any_of(flag_order, *p)) ++p;
    while (is_digit(*p) || *p == '.') ++p;
    while (any_of("hlLjzt", *p)) ++p;
    if (*p != '\0' && *p != ' ') ++p;
    return static_cast<std::size_t>(p - spec);
}

// A refused format's message: its conversion (the first 16 characters of
// it) and where it starts.
void describe_refusal(const char *format, const FormatRefusal &refusal, char *message,
                      std::size_t size) noexcept {
    using Reason = FormatRefusal::Reason;
    if (refusal.reason == Reason::null_format) {
        std::snprintf(message, size, "Invalid format: null");
        return;
    }
    const char *at = format + refusal.offset;
    std::size_t length = refusal_span(at);
    constexpr std::size_t shown = 16;
    const char *more = length > shown ? "..." : "";
    length = std::min(length, shown);
    const char *why = "is not supported";
    if (refusal.reason == Reason::null_text) why = "was given a null pointer";
    if (refusal.reason == Reason::null_bytes) why = "was given a null pointer with a length";
    if (refusal.reason == Reason::unprintable) why = "can't be printed";
    std::snprintf(message, size, "Invalid format: '%.*s%s' at byte %zu %s", static_cast<int>(length), at,
                  more, refusal.offset, why);
}

void skip_argument(ArgumentType type, va_list *ap) noexcept {
    // The branches differ in the type va_arg takes, which the check can't see.
    // NOLINTBEGIN(bugprone-branch-clone)
    switch (type) {
        case ArgumentType::int_value: (void)va_arg(*ap, int); break;
        case ArgumentType::long_value: (void)va_arg(*ap, long); break;
        case ArgumentType::long_long_value: (void)va_arg(*ap, long long); break;
        case ArgumentType::double_value: (void)va_arg(*ap, double); break;
    }
    // NOLINTEND(bugprone-branch-clone)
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
                    // Sign extension from a signed char is what %hhd means.
                    as_signed =
                        static_cast<signed char>(value);  // NOLINT(bugprone-signed-char-misuse,cert-str34-c)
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

// ---- Assembling the arguments ---------------------------------------------

// A list whose first entries live inline, so that common commands need no
// allocation for their bookkeeping; beyond them it moves to the heap,
// doubling. Released with the list.
template <class T, std::size_t InlineCapacity>
class SmallList {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    // The inline entries are written before they are read; zeroing them
    // would cost more than the whole encoding of a small command.
    // cppcheck-suppress uninitMemberVar
    SmallList() noexcept = default;
    SmallList(const SmallList &) = delete;
    SmallList &operator=(const SmallList &) = delete;
    ~SmallList() {
        if (data_ != inline_) release(data_);
    }

    [[nodiscard]] bool push(const T &item) noexcept {
        if (!reserve_more(1)) return false;
        data_[size_++] = item;
        return true;
    }
    // Room for at least n more entries after the last one.
    [[nodiscard]] bool reserve_more(std::size_t n) noexcept {
        return room() >= n || grow_to(std::max(capacity_ * 2, size_ + n));
    }
    // Counts n entries written into the room.
    void extend(std::size_t n) noexcept { size_ += n; }

    T *end() noexcept { return data_ + size_; }
    const T *data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    std::size_t room() const noexcept { return capacity_ - size_; }
    const T &operator[](std::size_t index) const noexcept { return data_[index]; }

private:
    [[nodiscard]] bool grow_to(std::size_t capacity) noexcept {
        if (capacity > SIZE_MAX / sizeof(T)) return false;
        const bool on_heap = data_ != inline_;
        void *block = on_heap ? reallocate(data_, capacity * sizeof(T)) : allocate(capacity * sizeof(T));
        if (block == nullptr) return false;
        if (!on_heap) std::memcpy(block, inline_, size_ * sizeof(T));
        data_ = static_cast<T *>(block);
        capacity_ = capacity;
        return true;
    }

    T inline_[InlineCapacity];
    T *data_ = inline_;
    std::size_t size_ = 0;
    std::size_t capacity_ = InlineCapacity;
};

// The bytes that writing into a destination may move or overwrite.
struct MovableBytes {
    std::uintptr_t begin;
    std::uintptr_t size;

    // A value is the bytes of one object, so it lies in them only if it
    // starts there.
    [[nodiscard]] bool hold(const char *value) const noexcept {
        return reinterpret_cast<std::uintptr_t>(value) - begin < size;
    }
};

// printf of one conversion specification, its argument next in ap (which
// is left where it is); a negative result on failure. The specification
// comes from the caller's format and was checked by parse_conversion, so
// its argument type is known to match.
int print_conversion(char *out, std::size_t size, const char *spec, va_list *ap) noexcept {
    va_list copy;
    va_copy(copy, *ap);
#if defined(__clang__)
#  pragma clang diagnostic push
#  pragma clang diagnostic ignored "-Wformat-nonliteral"
#endif
    const int length = talmoro::platform::vsnprintf(out, size, spec, copy);
#if defined(__clang__)
#  pragma clang diagnostic pop
#endif
    va_end(copy);
    return length;
}

// The arguments of a format command, gathered in one walk over the format.
// Their bytes are copied, in order, into one buffer that lives on the
// stack for common commands; %s and %b values of some size are instead
// referenced where they lie, so that they are copied only once, into the
// request. The request is then written in one go.
//
// A failed add tells the caller to stop; failure() then says whether the
// format was refused or memory ran out.
class CommandArguments {
public:
    [[nodiscard]] bool add_copy(const char *bytes, std::size_t length) noexcept {
        if (!reserve_bytes(length)) return false;
        copy_bytes(bytes_.end(), bytes, length);
        bytes_.extend(length);
        return true;
    }

    // A %s text or %b bytes, which stay valid until the request is written.
    [[nodiscard]] bool add_value(const char *bytes, std::size_t length) noexcept {
        if (length < reference_threshold) return add_copy(bytes, length);
        return (add_within_limit(referenced_, length) && references_.push({bytes_.size(), bytes, length})) ||
               ran_out();
    }

    // What a plain %d makes of the value.
    [[nodiscard]] bool add_decimal(int value) noexcept {
        constexpr std::size_t max_length = std::numeric_limits<int>::digits10 + 2;
        if (!reserve_bytes(max_length)) return false;
        char *const begin = bytes_.end();
        bytes_.extend(static_cast<std::size_t>(std::to_chars(begin, begin + max_length, value).ptr - begin));
        return true;
    }

    // The digits of a conversion without flags, width or precision.
    [[nodiscard]] bool add_plain_integer(const Conversion &c, va_list *ap) noexcept {
        if (!reserve_bytes(max_plain_integer_length)) return false;
        bytes_.extend(format_plain_integer(c, ap, bytes_.end()));
        return true;
    }

    // The C library's text of the conversion; its argument stays in ap.
    // A conversion the C library will not print (a width past what it can
    // count) is refused.
    [[nodiscard]] bool add_printf(const char *spec, va_list *ap) noexcept {
        const int length = print_conversion(bytes_.end(), bytes_.room(), spec, ap);
        if (length < 0) return false;
        const auto size = static_cast<std::size_t>(length);
        if (size >= bytes_.room()) {
            // printf needs room for its terminating zero as well.
            if (!reserve_bytes(size + 1) ||
                print_conversion(bytes_.end(), bytes_.room(), spec, ap) != length) {
                return false;
            }
        }
        bytes_.extend(size);
        return true;
    }

    [[nodiscard]] bool finish_argument() noexcept {
        const std::size_t length = bytes_.size() - argument_start_ + referenced_;
        argument_start_ = bytes_.size();
        referenced_ = 0;
        return (arguments_.push({bytes_.size(), references_.size(), length}) &&
                length <= max_request_length && add_within_limit(total_, argument_size(length))) ||
               ran_out();
    }

    [[nodiscard]] std::size_t count() const noexcept { return arguments_.size(); }

    // Why the add that returned false failed.
    [[nodiscard]] FormatResult failure() const noexcept {
        return out_of_memory_ ? FormatResult::out_of_memory : FormatResult::refused;
    }

    // The walk stops at a conversion it refuses; null for the caller to return.
    [[nodiscard]] const char *refuse(const char *at, FormatRefusal::Reason reason) noexcept {
        refused_at_ = at;
        reason_ = reason;
        return nullptr;
    }
    // After a refusal: what it was, relative to the format.
    [[nodiscard]] FormatRefusal refusal(const char *format) const noexcept {
        return {reason_, static_cast<std::size_t>(refused_at_ - format)};
    }

    // Whether a value referenced where it lies, which write() reads, lies
    // in what the destination may move. Most commands reference nothing.
    template <class Destination>
    [[nodiscard]] bool references_movable(const Destination &destination) const noexcept {
        if (references_.size() == 0) return false;
        const MovableBytes movable = destination.movable();
        bool any = false;
        for (std::size_t r = 0; r < references_.size(); ++r) any |= movable.hold(references_[r].bytes);
        return any;
    }

    // The whole request, header included; false when it would be too long.
    [[nodiscard]] bool request_length(std::size_t &length) const noexcept {
        length = total_;
        return add_within_limit(length, line_size(arguments_.size()));
    }

    // Writes the request of request_length() bytes; returns that length.
    std::size_t write(char *request) const noexcept {
        const char *const bytes = bytes_.data();
        std::size_t pos = write_line(request, '*', arguments_.size());
        std::size_t copied = 0;  // bytes of the buffer written so far
        std::size_t reference = 0;
        for (std::size_t a = 0; a < arguments_.size(); ++a) {
            const Argument argument = arguments_[a];
            pos += write_line(request + pos, '$', argument.length);
            for (; reference < argument.references_end; ++reference) {
                const Reference r = references_[reference];
                copy_bytes(request + pos, bytes + copied, r.offset - copied);
                pos += r.offset - copied;
                copied = r.offset;
                copy_bytes(request + pos, r.bytes, r.length);
                pos += r.length;
            }
            copy_bytes(request + pos, bytes + copied, argument.bytes_end - copied);
            pos += argument.bytes_end - copied;
            copied = argument.bytes_end;
            request[pos++] = '\r';
            request[pos++] = '\n';
        }
        return pos;
    }

private:
    [[nodiscard]] bool reserve_bytes(std::size_t n) noexcept { return bytes_.reserve_more(n) || ran_out(); }
    // Memory, or the size limit, gave out; false for the caller to return.
    [[nodiscard]] bool ran_out() noexcept {
        out_of_memory_ = true;
        return false;
    }

    // Shorter values are cheaper to copy twice than to note.
    static constexpr std::size_t reference_threshold = 64;

    struct Reference {
        std::size_t offset;  // where in the buffer's bytes the value goes
        const char *bytes;
        std::size_t length;
    };
    struct Argument {
        std::size_t bytes_end;       // one past its last byte in the buffer
        std::size_t references_end;  // one past its last reference
        std::size_t length;
    };

    SmallList<char, 256> bytes_;
    SmallList<Reference, 4> references_;
    SmallList<Argument, 16> arguments_;
    std::size_t argument_start_ = 0;  // where the current argument's bytes begin
    std::size_t referenced_ = 0;      // bytes of the current argument's references
    std::size_t total_ = 0;           // sizes of the finished arguments
    bool out_of_memory_ = false;      // why the last failed add failed
    const char *refused_at_ = nullptr;
    FormatRefusal::Reason reason_ = FormatRefusal::Reason::unsupported;
};

// ---- Walking the format --------------------------------------------------

// The bytes that end a literal run, as bits: the end of the format, the
// space and '%'. A mask test avoids a table load per byte.
constexpr std::uint64_t literal_stops = (1ULL << '\0') | (1ULL << ' ') | (1ULL << '%');

constexpr bool ends_literal(char c) noexcept {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 64 && ((literal_stops >> byte) & 1) != 0;
}

// The bytes from p up to the next space, '%' or the end of the format.
std::size_t literal_run(const char *p) noexcept {
    const char *end = p;
    while (!ends_literal(*end)) ++end;
    return static_cast<std::size_t>(end - p);
}

// A printf conversion at p ('%' first).
[[nodiscard]] const char *walk_printf_conversion(const char *p, va_list *ap,
                                                 CommandArguments &arguments) noexcept {
    const std::optional<Conversion> c = parse_conversion(p);
    if (!c) return arguments.refuse(p, FormatRefusal::Reason::unsupported);
    if (c->plain && c->type != ArgumentType::double_value) {
        return arguments.add_plain_integer(*c, ap) ? p + c->length : nullptr;
    }
    char spec[max_spec_length + 1];
    std::memcpy(spec, p, c->length);
    spec[c->length] = '\0';
    const bool added = arguments.add_printf(spec, ap);
    skip_argument(c->type, ap);
    if (added) return p + c->length;
    return arguments.failure() == FormatResult::refused
               ? arguments.refuse(p, FormatRefusal::Reason::unprintable)
               : nullptr;
}

// The conversion at p ('%' first); returns where the scan goes on, or
// null on failure.
[[nodiscard]] const char *walk_conversion(const char *p, va_list *ap, CommandArguments &arguments) noexcept {
    switch (p[1]) {
        case 's': {
            const char *text = va_arg(*ap, const char *);
            if (text == nullptr) return arguments.refuse(p, FormatRefusal::Reason::null_text);
            return arguments.add_value(text, std::strlen(text)) ? p + 2 : nullptr;
        }
        case 'b': {
            const char *bytes = va_arg(*ap, const char *);
            const std::size_t length = va_arg(*ap, std::size_t);
            if (length != 0 && bytes == nullptr)
                return arguments.refuse(p, FormatRefusal::Reason::null_bytes);
            return arguments.add_value(bytes, length) ? p + 2 : nullptr;
        }
        case '%': return arguments.add_copy(p, 1) ? p + 2 : nullptr;
        case 'd':
        case 'i':
            // The most common conversion, without the parse.
            return arguments.add_decimal(va_arg(*ap, int)) ? p + 2 : nullptr;
        default: return walk_printf_conversion(p, ap, arguments);
    }
}

// Splits the format into arguments at its spaces (only there: interpolated
// values never split) and gathers their bytes. False when the format is
// malformed, a value is unusable, or memory runs out.
[[nodiscard]] bool walk_format(const char *format, va_list *ap, CommandArguments &arguments) noexcept {
    bool present = false;
    const char *p = format;
    while (*p != '\0') {
        if (*p == ' ') {
            if (present && !arguments.finish_argument()) return false;
            present = false;
            ++p;
            continue;
        }
        present = true;
        if (*p == '%' && p[1] != '\0') {
            p = walk_conversion(p, ap, arguments);
            if (p == nullptr) return false;
            continue;
        }
        // A '%' that ends the format is an ordinary character.
        const std::size_t run = *p == '%' ? 1 : literal_run(p);
        if (!arguments.add_copy(p, run)) return false;
        p += run;
    }
    return !present || arguments.finish_argument();
}

// What an encoding gives: the request's length when it succeeded.
struct Encoding {
    FormatResult result;
    int length;
};

constexpr Encoding failed(FormatResult why) noexcept { return {why, -1}; }

constexpr Encoding encoded(std::size_t length) noexcept {
    return {FormatResult::ok, static_cast<int>(length)};
}

// A request's destination: a fresh block of exactly its size (the public
// functions), or the end of a mox output buffer (appending commands). Both
// are grown once, to the final size, before anything is written.
class FreshBlock {
public:
    // The block is handed to the caller: it is allocated at the request's size.
    static constexpr bool sized_exactly = true;
    // A request of no arguments is the caller's to have.
    static constexpr bool takes_empty = true;

    explicit FreshBlock(char **target) noexcept : target_(target) {}

    // Nothing of the caller's lies in a block not yet allocated.
    [[nodiscard]] static constexpr MovableBytes movable() noexcept { return {0, 0}; }

    [[nodiscard]] char *reserve(std::size_t length, bool /*values_in_movable*/) noexcept {
        block_ = static_cast<char *>(allocate(length + 1));
        return block_;
    }
    [[nodiscard]] Encoding commit(std::size_t length) noexcept {
        block_[length] = '\0';
        *target_ = block_;
        return encoded(length);
    }

private:
    char **target_;
    char *block_ = nullptr;
};

// A value lying anywhere in the output buffer's allocation would be moved
// by its growth or overwritten by the request, so such a request is
// encoded into a block of its own, then appended. The usual request goes
// straight onto the end of the buffer.
class MoxEnd {
public:
    // Room beyond the request stays the buffer's spare room.
    static constexpr bool sized_exactly = false;
    // A queue of requests has no place for one the server never answers.
    static constexpr bool takes_empty = false;

    explicit MoxEnd(mox *out) noexcept : out_(out) {}

    [[nodiscard]] MovableBytes movable() const noexcept {
        const mox s = *out_;
        return {reinterpret_cast<std::uintptr_t>(mox_header(s)),
                sizeof(moxheader) + std::uintptr_t{mox_len(s)} + mox_avail(s) + 1};
    }

    [[nodiscard]] char *reserve(std::size_t length, bool values_in_movable) noexcept {
        if (values_in_movable) {
            block_ = static_cast<char *>(allocate(length));
            return block_;
        }
        grown_ = moxMakeRoomFor(*out_, length);
        return grown_ == nullptr ? nullptr : grown_ + mox_len(grown_);
    }
    [[nodiscard]] Encoding commit(std::size_t length) noexcept {
        if (block_ != nullptr) return append_block(length);
        mox_extend(grown_, length);
        *out_ = grown_;
        return encoded(length);
    }

    // The buffer's spare room, written into directly where it suffices.
    [[nodiscard]] char *spare(std::size_t &room) const noexcept {
        const mox s = *out_;
        room = mox_avail(s);
        return s + mox_len(s);
    }
    // Counts length bytes written into the spare room.
    [[nodiscard]] Encoding commit_spare(std::size_t length) noexcept {
        mox_extend(*out_, length);
        return encoded(length);
    }

private:
    [[nodiscard]] Encoding append_block(std::size_t length) noexcept {
        const mox grown = moxcatlen(*out_, block_, length);
        release(block_);
        if (grown == nullptr) return failed(FormatResult::out_of_memory);
        *out_ = grown;
        return encoded(length);
    }

    mox *out_;
    mox grown_ = nullptr;
    char *block_ = nullptr;  // the request's own block, for values in the buffer
};

// ---- Formats parsed once --------------------------------------------------

using talmoro::detail::compiled_slot_capacity;
using talmoro::detail::compiled_template_capacity;
using talmoro::detail::FormatSlot;
using talmoro::detail::SlotKind;

// Parses a format as walk_format reads it, into a template and its slots:
// the same arguments, conversions and refusal. A format of another shape,
// or too large for a parse, is marked walked.
class FormatCompiler {
public:
    FormatCompiler(const char *format, CompiledFormat &parsed) noexcept : format_(format), parsed_(parsed) {}

    void run() noexcept {
        // Runs of the template are read as whole words, past their end too.
        std::memset(parsed_.bytes, 0, sizeof parsed_.bytes);
        parsed_.walked = !split() || !render();
    }

private:
    // An argument as the walk gathers it: its literal bytes (in literal_),
    // split around its conversion, if it has one.
    struct Argument {
        std::uint8_t literal_begin;
        std::uint8_t prefix_length;
        std::uint8_t suffix_length;
        bool converted;
        FormatSlot conversion;
    };

    // Splits the format into arguments; false for a shape of its own.
    [[nodiscard]] bool split() noexcept {
        const char *p = format_;
        while (*p != '\0') {
            if (*p == ' ') {
                open_ = false;
                ++p;
                continue;
            }
            if (!open_) {
                if (count_ == max_arguments) return false;
                arguments_[count_++] = {static_cast<std::uint8_t>(literal_length_), 0, 0, false, {}};
                open_ = true;
            }
            if (*p != '%' || p[1] == '\0') {
                // A '%' that ends the format is an ordinary character.
                const std::size_t run = *p == '%' ? 1 : literal_run(p);
                add_literal(p, run);
                p += run;
                continue;
            }
            switch (p[1]) {
                case 's':
                    if (!convert(SlotKind::text, p)) return false;
                    break;
                case 'b':
                    if (!convert(SlotKind::bytes, p)) return false;
                    break;
                case 'd':
                case 'i':
                    if (!convert(SlotKind::decimal, p)) return false;
                    break;
                case '%': add_literal(p, 1); break;
                default: {
                    const std::optional<Conversion> c = parse_conversion(p);
                    // The walk stops at a refused conversion: so does the parse.
                    if (!c) return convert(SlotKind::refused, p);
                    // The C library's texts are left to the walk.
                    if (!c->plain || c->type == ArgumentType::double_value) return false;
                    if (!convert(SlotKind::integer, p)) return false;
                    FormatSlot &slot = arguments_[count_ - 1].conversion;
                    slot.type = static_cast<std::uint8_t>(c->type);
                    slot.modifier = static_cast<std::uint8_t>(c->modifier);
                    slot.conversion = c->conversion;
                    p += c->length - 2;
                    break;
                }
            }
            p += 2;
        }
        return true;
    }

    void add_literal(const char *bytes, std::size_t length) noexcept {
        // Within the format's length, which is below compiled_format_length.
        std::memcpy(literal_ + literal_length_, bytes, length);
        literal_length_ += length;
        Argument &argument = arguments_[count_ - 1];
        std::uint8_t &part = argument.converted ? argument.suffix_length : argument.prefix_length;
        part = static_cast<std::uint8_t>(part + length);
    }

    // The conversion of the current argument: false when it has one already.
    [[nodiscard]] bool convert(SlotKind kind, const char *at) noexcept {
        Argument &argument = arguments_[count_ - 1];
        if (argument.converted) return false;
        argument.converted = true;
        argument.conversion = {kind, 0, 0, '\0', static_cast<std::uint8_t>(at - format_), 0, 0, 0, 0, 0, 0};
        return true;
    }

    // Writes the template out: false when it, or its slots, would not fit.
    [[nodiscard]] bool render() noexcept {
        parsed_.argument_count = static_cast<std::uint8_t>(count_);
        parsed_.slot_count = 0;
        FormatSlot *slot = nullptr;     // the last slot
        std::size_t literal_sizes = 0;  // of the literal arguments since it
        // The header line is at most "*32\r\n", well within the template.
        std::size_t pos = write_line(parsed_.bytes, '*', count_);
        for (std::size_t a = 0; a < count_; ++a) {
            const Argument &argument = arguments_[a];
            // Always so, as split() gathers them; checked for the compiler's sight.
            if (std::size_t{argument.literal_begin} + argument.prefix_length + argument.suffix_length >
                sizeof literal_)
                return false;
            const char *literal = literal_ + argument.literal_begin;
            if (!argument.converted) {
                const std::size_t length = argument.prefix_length;
                if (pos + argument_size(length) > compiled_template_capacity) return false;
                pos += write_line(parsed_.bytes + pos, '$', length);
                std::memcpy(parsed_.bytes + pos, literal, length);
                pos += length;
                std::memcpy(parsed_.bytes + pos, crlf.data(), crlf.size());
                pos += 2;
                literal_sizes += argument_size(length);
                continue;
            }
            if (parsed_.slot_count == compiled_slot_capacity) return false;
            if (slot != nullptr) {
                slot->after_length = static_cast<std::uint8_t>(pos - slot->after_begin);
            } else {
                parsed_.head_length = static_cast<std::uint8_t>(pos);
            }
            slot = &parsed_.slots[parsed_.slot_count++];
            *slot = argument.conversion;
            slot->before = static_cast<std::uint16_t>(literal_sizes);
            literal_sizes = 0;
            const std::size_t around = std::size_t{argument.prefix_length} + argument.suffix_length;
            if (pos + around + 2 > compiled_template_capacity) return false;
            slot->literal_length = static_cast<std::uint8_t>(around);
            slot->prefix_begin = static_cast<std::uint8_t>(pos);
            slot->prefix_length = argument.prefix_length;
            std::memcpy(parsed_.bytes + pos, literal, argument.prefix_length);
            pos += argument.prefix_length;
            slot->after_begin = static_cast<std::uint8_t>(pos);
            std::memcpy(parsed_.bytes + pos, literal + argument.prefix_length, argument.suffix_length);
            pos += argument.suffix_length;
            std::memcpy(parsed_.bytes + pos, crlf.data(), crlf.size());
            pos += 2;
        }
        if (slot != nullptr) {
            slot->after_length = static_cast<std::uint8_t>(pos - slot->after_begin);
        } else {
            parsed_.head_length = static_cast<std::uint8_t>(pos);
        }
        parsed_.after_slots = static_cast<std::uint16_t>(literal_sizes);
        return true;
    }

    // Every argument has at least one byte of the format and a space after it.
    static constexpr std::size_t max_arguments = talmoro::detail::compiled_format_length / 2;

    const char *format_;
    CompiledFormat &parsed_;
    Argument arguments_[max_arguments]{};
    std::size_t count_ = 0;
    bool open_ = false;  // the current argument has a byte
    char literal_[talmoro::detail::compiled_format_length]{};
    std::size_t literal_length_ = 0;
};

// A short format's parse: the calling thread's kept one, else made now and
// kept. Null for a format that is walked: a long one, one of another
// shape, or one whose parse can't be kept (no memory for the thread's
// cache).
[[gnu::noinline]] const CompiledFormat *parse_and_keep(const char *format) noexcept {
    const std::size_t length = std::strlen(format);
    if (length >= talmoro::detail::compiled_format_length) return nullptr;
    CompiledFormat parsed;
    FormatCompiler(format, parsed).run();
    const CompiledFormat *kept = talmoro::detail::keepCompiledFormat(format, length, parsed);
    return kept == nullptr || kept->walked ? nullptr : kept;
}

[[nodiscard]] inline const CompiledFormat *parsed_format(const char *format) noexcept {
    if (const CompiledFormat *kept = talmoro::detail::findCompiledFormat(format); kept != nullptr) [[likely]]
        return kept->walked ? nullptr : kept;
    return parse_and_keep(format);
}

// The template's runs up to this long are copied as two words where the
// destination has room past the request for them.
constexpr std::size_t template_word_run = 16;
static_assert(talmoro::detail::compiled_template_padding >= template_word_run);

// Copies n bytes of a parse's template; returns n.
template <class Destination>
inline std::size_t copy_template(char *out, const char *in, std::size_t n) noexcept {
    if constexpr (Destination::sized_exactly) {
        copy_bytes(out, in, n);
    } else if (n <= template_word_run) {
        std::memcpy(out, in, template_word_run);
    } else {
        std::memcpy(out, in, n);
    }
    return n;
}

// A converted argument's value, once taken.
struct SlotValue {
    const char *bytes;
    std::size_t length;
};

// The format form from a parse: the values taken and checked in the walk's
// order, with its refusals and limits, then the request written in one go.
// A parse's request written in one pass straight into the output
// buffer's spare room, which the usual pipelined command finds there. The
// values are taken in the walk's order as encode_parsed takes them; should
// the room run short, or a value lie in the buffer itself, nothing is
// counted and *fits is false, for encode_parsed to start again. A request
// that fits the room is within the size limit, so the only failures are
// the refusals.
//
// The buffer's string ends at the NUL where the request begins: given back
// when the request does not stay, for a value that ends there.
inline Encoding give_back(char *request) noexcept {
    *request = '\0';
    return failed(FormatResult::out_of_memory);
}

template <std::size_t Slots>
Encoding encode_parsed_in_place(MoxEnd destination, const CompiledFormat &parsed, va_list *ap,
                                FormatRefusal *refusal, bool *fits) noexcept {
    const std::size_t slot_count = Slots != 0 ? Slots : parsed.slot_count;
    std::size_t room = 0;
    char *const request = destination.spare(room);
    const MovableBytes movable = destination.movable();
    const char *const bytes = parsed.bytes;
    // Each run of the template may be written as whole words, and a
    // length line takes at most 13 bytes.
    constexpr std::size_t slack = template_word_run + 13;
    *fits = false;
    if (room < std::size_t{parsed.head_length} + slack) return failed(FormatResult::out_of_memory);
    std::size_t pos = copy_template<MoxEnd>(request, bytes, parsed.head_length);
    char digits[max_plain_integer_length];
    for (std::size_t k = 0; k < slot_count; ++k) {
        const FormatSlot &slot = parsed.slots[k];
        SlotValue value;
        switch (slot.kind) {
            case SlotKind::text: {
                const char *text = va_arg(*ap, const char *);
                if (text == nullptr) {
                    *fits = true;
                    *request = '\0';
                    if (refusal != nullptr) *refusal = {FormatRefusal::Reason::null_text, slot.offset};
                    return failed(FormatResult::refused);
                }
                // Checked before it is read: the text may end at the NUL
                // that the bytes written here have covered.
                if (movable.hold(text)) return give_back(request);
                value = {text, std::strlen(text)};
                break;
            }
            case SlotKind::bytes: {
                const char *data = va_arg(*ap, const char *);
                const std::size_t size = va_arg(*ap, std::size_t);
                if (size != 0 && data == nullptr) {
                    *fits = true;
                    *request = '\0';
                    if (refusal != nullptr) *refusal = {FormatRefusal::Reason::null_bytes, slot.offset};
                    return failed(FormatResult::refused);
                }
                if (size != 0 && movable.hold(data)) return give_back(request);
                value = {data, size};
                break;
            }
            case SlotKind::decimal: value = {digits, write_int(digits, va_arg(*ap, int))}; break;
            case SlotKind::integer: {
                const Conversion c{static_cast<ArgumentType>(slot.type),
                                   static_cast<ShortModifier>(slot.modifier), slot.conversion, true, 0};
                value = {digits, format_plain_integer(c, ap, digits)};
                break;
            }
            default:
                *fits = true;
                *request = '\0';
                if (refusal != nullptr) *refusal = {FormatRefusal::Reason::unsupported, slot.offset};
                return failed(FormatResult::refused);
        }
        // The line, the runs (each perhaps a word longer) and the value.
        const std::size_t need =
            13 + std::size_t{slot.prefix_length} + slot.after_length + 2 * template_word_run;
        if (value.length > room || room - value.length < pos + need) return give_back(request);
        pos += write_line(request + pos, '$', slot.literal_length + value.length);
        pos += copy_template<MoxEnd>(request + pos, bytes + slot.prefix_begin, slot.prefix_length);
        copy_bytes(request + pos, value.bytes, value.length);
        pos += value.length;
        pos += copy_template<MoxEnd>(request + pos, bytes + slot.after_begin, slot.after_length);
    }
    *fits = true;
    if (parsed.argument_count == 0) {
        *request = '\0';
        return failed(FormatResult::empty);
    }
    return destination.commit_spare(pos);
}

// Slots is the parse's slot count for the few counts that formats mostly
// have, so that the loops unroll and the values stay in registers; 0 for
// any count.
template <std::size_t Slots, class Destination>
Encoding encode_parsed(Destination destination, const CompiledFormat &parsed, va_list *ap,
                       FormatRefusal *refusal) noexcept {
    const std::size_t slot_count = Slots != 0 ? Slots : parsed.slot_count;
    // Filled before they are read; clearing them would cost more than the encoding.
    SlotValue values[compiled_slot_capacity];
    char digits[compiled_slot_capacity][max_plain_integer_length];

    const MovableBytes movable = destination.movable();
    bool values_in_movable = false;
    // The request's size so far, header aside. Every value is at most
    // max_request_length, so twelve arguments' sizes never wrap 64 bits:
    // the limit is checked once at the end, and before a refusal, which the
    // walk reports only when the arguments before it are within the limit.
    std::uint64_t total = 0;
    const auto refuse = [&](FormatRefusal::Reason reason, std::uint8_t offset) {
        if (total > max_request_length) return failed(FormatResult::out_of_memory);
        if (refusal != nullptr) *refusal = {reason, offset};
        return failed(FormatResult::refused);
    };
    for (std::size_t k = 0; k < slot_count; ++k) {
        const FormatSlot &slot = parsed.slots[k];
        total += slot.before;
        SlotValue &value = values[k];
        switch (slot.kind) {
            case SlotKind::text: {
                const char *text = va_arg(*ap, const char *);
                if (text == nullptr) return refuse(FormatRefusal::Reason::null_text, slot.offset);
                value = {text, std::strlen(text)};
                values_in_movable |= movable.hold(text);
                break;
            }
            case SlotKind::bytes: {
                const char *bytes = va_arg(*ap, const char *);
                const std::size_t size = va_arg(*ap, std::size_t);
                if (size != 0 && bytes == nullptr)
                    return refuse(FormatRefusal::Reason::null_bytes, slot.offset);
                value = {bytes, size};
                values_in_movable |= size != 0 && movable.hold(bytes);
                break;
            }
            case SlotKind::decimal: value = {digits[k], write_int(digits[k], va_arg(*ap, int))}; break;
            case SlotKind::integer: {
                const Conversion c{static_cast<ArgumentType>(slot.type),
                                   static_cast<ShortModifier>(slot.modifier), slot.conversion, true, 0};
                value = {digits[k], format_plain_integer(c, ap, digits[k])};
                break;
            }
            // SlotKind::refused, the only other kind a parse holds.
            default: return refuse(FormatRefusal::Reason::unsupported, slot.offset);
        }
        // The walk refuses a value past the limit as it takes it.
        if (value.length > max_request_length) return failed(FormatResult::out_of_memory);
        total += argument_size(slot.literal_length + value.length);
    }
    total += parsed.after_slots;
    if (total > max_request_length) return failed(FormatResult::out_of_memory);
    if (!Destination::takes_empty && parsed.argument_count == 0) return failed(FormatResult::empty);
    std::size_t length = static_cast<std::size_t>(total);
    if (!add_within_limit(length, line_size(parsed.argument_count)))
        return failed(FormatResult::out_of_memory);

    // A destination with spare room takes the template's short runs as
    // whole words, what lies past a run being overwritten by what follows
    // it or left in the spare room.
    constexpr std::size_t slack = Destination::sized_exactly ? 0 : template_word_run;
    char *request = destination.reserve(length + slack, values_in_movable);
    if (request == nullptr) return failed(FormatResult::out_of_memory);
    const char *const bytes = parsed.bytes;
    std::size_t pos = copy_template<Destination>(request, bytes, parsed.head_length);
    for (std::size_t k = 0; k < slot_count; ++k) {
        const FormatSlot &slot = parsed.slots[k];
        const SlotValue value = values[k];
        pos += write_line(request + pos, '$', slot.literal_length + value.length);
        pos += copy_template<Destination>(request + pos, bytes + slot.prefix_begin, slot.prefix_length);
        copy_bytes(request + pos, value.bytes, value.length);
        pos += value.length;
        pos += copy_template<Destination>(request + pos, bytes + slot.after_begin, slot.after_length);
    }
    assert(pos == length);
    return destination.commit(length);
}

template <class Destination>
Encoding encode_parsed_counted(Destination destination, const CompiledFormat &parsed, va_list *ap,
                               FormatRefusal *refusal) noexcept {
    switch (parsed.slot_count) {
        case 1: return encode_parsed<1>(destination, parsed, ap, refusal);
        case 2: return encode_parsed<2>(destination, parsed, ap, refusal);
        case 3: return encode_parsed<3>(destination, parsed, ap, refusal);
        default: return encode_parsed<0>(destination, parsed, ap, refusal);
    }
}

// The format form from a parse: straight into the buffer's spare room
// first where the caller can start again from its own copy of the values
// (fits given), counted otherwise.
template <class Destination>
Encoding encode_parsed(Destination destination, const CompiledFormat &parsed, va_list *ap,
                       FormatRefusal *refusal, bool *fits) noexcept {
    if constexpr (std::is_same_v<Destination, MoxEnd>) {
        if (fits != nullptr) {
            switch (parsed.slot_count) {
                case 1: return encode_parsed_in_place<1>(destination, parsed, ap, refusal, fits);
                case 2: return encode_parsed_in_place<2>(destination, parsed, ap, refusal, fits);
                case 3: return encode_parsed_in_place<3>(destination, parsed, ap, refusal, fits);
                default: return encode_parsed_in_place<0>(destination, parsed, ap, refusal, fits);
            }
        }
    }
    return encode_parsed_counted(destination, parsed, ap, refusal);
}

// Whether the format form takes a format's kept parse, or walks it.
enum class Parse : unsigned char { kept, walked };

// The format form on an argument list of the caller's.
// Inlined into each public function: a command's encoding is one call.
template <class Destination>
[[gnu::always_inline]] inline Encoding format_command(Destination destination, const char *format,
                                                      va_list *ap, FormatRefusal *refusal = nullptr,
                                                      Parse parse = Parse::kept,
                                                      bool *fits = nullptr) noexcept {
    if (format == nullptr) {
        if (refusal != nullptr) *refusal = {FormatRefusal::Reason::null_format, 0};
        return failed(FormatResult::refused);
    }
    if (parse == Parse::kept) {
        if (const CompiledFormat *parsed = parsed_format(format); parsed != nullptr) [[likely]]
            return encode_parsed(destination, *parsed, ap, refusal, fits);
    }

    CommandArguments arguments;
    if (!walk_format(format, ap, arguments)) {
        if (refusal != nullptr && arguments.failure() == FormatResult::refused)
            *refusal = arguments.refusal(format);
        return failed(arguments.failure());
    }
    if (!Destination::takes_empty && arguments.count() == 0) return failed(FormatResult::empty);
    std::size_t totlen = 0;
    if (!arguments.request_length(totlen)) return failed(FormatResult::out_of_memory);

    char *request = destination.reserve(totlen, arguments.references_movable(destination));
    if (request == nullptr) return failed(FormatResult::out_of_memory);
    [[maybe_unused]] const std::size_t pos = arguments.write(request);
    assert(pos == totlen);
    return destination.commit(totlen);
}

// The longest length line: the ten digits of a length up to INT_MAX.
constexpr std::size_t longest_length_line = 1 + 10 + 2;

// The request's exact size, once every argument is known to be usable.
std::uint64_t exact_request_size(std::size_t count, const char *const *argv,
                                 const std::size_t *argvlen) noexcept {
    std::uint64_t size = line_size(count);
    for (std::size_t j = 0; j < count; ++j)
        size += argument_size(givenLength(argv, argvlen, static_cast<int>(j)));
    return size;
}

// The vector form: the arguments checked and their bytes counted first,
// then every line written once. A buffer that keeps spare room is grown
// for the longest lines the arguments can have, which spares working out
// their digits twice; a block handed to the caller is counted exactly as
// the arguments are checked.
template <class Destination>
Encoding format_command_argv(Destination destination, int argc, const char *const *argv,
                             const std::size_t *argvlen) noexcept {
    if (argc < 0 || (argc > 0 && argv == nullptr)) return failed(FormatResult::refused);
    const auto count = static_cast<std::size_t>(argc);

    // No sum of argc sizes of at most max_request_length + 15 can wrap 64
    // bits, so the limit on the total is checked once at the end.
    std::uint64_t payload = 0;
    std::uint64_t exact = line_size(count);  // counted where the destination is sized exactly
    const MovableBytes movable = destination.movable();
    bool values_in_movable = false;
    for (std::size_t j = 0; j < count; ++j) {
        if (!argumentUsable(argv, argvlen, static_cast<int>(j))) return failed(FormatResult::refused);
        const std::size_t length = givenLength(argv, argvlen, static_cast<int>(j));
        if (length > max_request_length) return failed(FormatResult::out_of_memory);
        values_in_movable |= movable.hold(argv[j]);
        payload += length;
        if constexpr (Destination::sized_exactly) exact += argument_size(length);
    }
    std::uint64_t room = exact;
    if constexpr (!Destination::sized_exactly) {
        room = line_size(count) + payload + count * (longest_length_line + 2);
        if (room > max_request_length) room = exact_request_size(count, argv, argvlen);
    }
    if (room > max_request_length) return failed(FormatResult::out_of_memory);

    char *request = destination.reserve(static_cast<std::size_t>(room), values_in_movable);
    if (request == nullptr) return failed(FormatResult::out_of_memory);
    std::size_t pos = write_line(request, '*', count);
    for (std::size_t j = 0; j < count; ++j) {
        const std::size_t length = givenLength(argv, argvlen, static_cast<int>(j));
        pos += write_line(request + pos, '$', length);
        copy_bytes(request + pos, argv[j], length);
        pos += length;
        std::memcpy(request + pos, crlf.data(), crlf.size());
        pos += 2;
    }
    assert(pos <= room);
    return destination.commit(pos);
}

// The vector form in one pass straight into the output buffer's spare
// room, as the pipelined command mostly finds it: each argument checked,
// then written, in the order format_command_argv checks them. Should the
// room run short, or an argument lie in the buffer itself, nothing is
// counted and *fits is false, for format_command_argv to do it all. A
// request that fits the room is within the size limit.
// Measured is whether the lengths are taken by strlen (argvlen null),
// decided once for the vector.
template <bool Measured>
Encoding append_argv_in_place(MoxEnd destination, std::size_t count, const char *const *argv,
                              const std::size_t *argvlen, bool *fits) noexcept {
    std::size_t room = 0;
    char *const request = destination.spare(room);
    const MovableBytes movable = destination.movable();
    *fits = false;
    // The header line takes at most 13 bytes, as each length line does.
    constexpr std::size_t line_room = longest_length_line;
    if (room < line_room) return failed(FormatResult::out_of_memory);
    const auto refuse = [&](FormatResult why) {
        *fits = true;
        *request = '\0';  // the buffer's string ends where the request began
        return failed(why);
    };
    std::size_t pos = write_line(request, '*', count);
    for (std::size_t j = 0; j < count; ++j) {
        // As argumentUsable and givenLength take them.
        std::size_t length = 0;
        if constexpr (Measured) {
            if (argv[j] == nullptr) return refuse(FormatResult::refused);
            length = std::strlen(argv[j]);
        } else {
            length = argvlen[j];
            if (argv[j] == nullptr && length != 0) return refuse(FormatResult::refused);
        }
        if (length > max_request_length) return refuse(FormatResult::out_of_memory);
        if ((length != 0 && movable.hold(argv[j])) || length > room || room - length < pos + line_room + 2) {
            *request = '\0';
            return failed(FormatResult::out_of_memory);
        }
        pos += write_line(request + pos, '$', length);
        copy_bytes(request + pos, argv[j], length);
        pos += length;
        std::memcpy(request + pos, crlf.data(), crlf.size());
        pos += 2;
    }
    *fits = true;
    return destination.commit_spare(pos);
}

// -1 on every failure, with the target cleared: what it held before must
// not look like a fresh request to free.
int public_result(Encoding encoding, char **target) noexcept {
    if (encoding.result != FormatResult::ok) *target = nullptr;
    return encoding.length;
}

}  // namespace

namespace talmoro::detail {

FormatResult appendFormattedCommand(mox *out, const char *format, va_list ap,
                                    FormatRefusal *refusal) noexcept {
    va_list args;
    va_copy(args, ap);
    bool fits = true;
    Encoding encoding = format_command(MoxEnd(out), format, &args, refusal, Parse::kept, &fits);
    va_end(args);
    if (!fits) [[unlikely]] {
        // The spare room was short: counted, from the values taken again.
        va_copy(args, ap);
        encoding = format_command(MoxEnd(out), format, &args, refusal);
        va_end(args);
    }
    return encoding.result;
}

int formatCommandWalked(char **target, const char *format, va_list ap) noexcept {
    va_list args;
    va_copy(args, ap);
    const Encoding encoding = format_command(FreshBlock(target), format, &args, nullptr, Parse::walked);
    va_end(args);
    return public_result(encoding, target);
}

FormatResult appendFormattedCommandWalked(mox *out, const char *format, va_list ap,
                                          FormatRefusal *refusal) noexcept {
    va_list args;
    va_copy(args, ap);
    const Encoding encoding = format_command(MoxEnd(out), format, &args, refusal, Parse::walked);
    va_end(args);
    return encoding.result;
}

int describeFormatFailure(FormatResult result, const char *format, const FormatRefusal *refusal,
                          char *message, std::size_t size) noexcept {
    if (result == FormatResult::out_of_memory) {
        std::snprintf(message, size, "Out of memory");
        return TOVRA_ERR_OOM;
    }
    if (result == FormatResult::empty) {
        std::snprintf(message, size, "%s", empty_command_message);
        return TOVRA_ERR_OTHER;
    }
    if (refusal != nullptr) {
        describe_refusal(format, *refusal, message, size);
    } else {
        std::snprintf(message, size, "Invalid format");
    }
    return TOVRA_ERR_OTHER;
}

FormatResult appendFormattedCommandArgv(mox *out, int argc, const char **argv,
                                        const size_t *argvlen) noexcept {
    if (argc > 0 && argv != nullptr) [[likely]] {
        bool fits = false;
        const auto count = static_cast<std::size_t>(argc);
        const Encoding encoding = argvlen != nullptr
                                      ? append_argv_in_place<false>(MoxEnd(out), count, argv, argvlen, &fits)
                                      : append_argv_in_place<true>(MoxEnd(out), count, argv, argvlen, &fits);
        if (fits) return encoding.result;
    }
    return format_command_argv(MoxEnd(out), argc, argv, argvlen).result;
}

bool appendEncodedCommand(mox *out, const char *bytes, std::size_t length) noexcept {
    // Growing the buffer may move bytes that lie in it: those are copied out first.
    char *copy = nullptr;
    if (length != 0 && MoxEnd(out).movable().hold(bytes)) {
        copy = static_cast<char *>(allocate(length));
        if (copy == nullptr) return false;
        std::memcpy(copy, bytes, length);
        bytes = copy;
    }
    const mox grown = moxMakeRoomFor(*out, length);
    if (grown != nullptr) {
        copy_bytes(grown + mox_len(grown), bytes, length);
        mox_extend(grown, length);
        *out = grown;
    }
    release(copy);
    return grown != nullptr;
}

}  // namespace talmoro::detail

TALMORO_API int tovravFormatCommand(char **target, const char *format, va_list ap) noexcept {
    if (target == nullptr) return -1;
    va_list args;
    va_copy(args, ap);
    const Encoding encoding = format_command(FreshBlock(target), format, &args);
    va_end(args);
    return public_result(encoding, target);
}

TALMORO_API int tovraFormatCommand(char **target, const char *format, ...) noexcept {
    if (target == nullptr) return -1;
    va_list ap;
    va_start(ap, format);
    const Encoding encoding = format_command(FreshBlock(target), format, &ap);
    va_end(ap);
    return public_result(encoding, target);
}

TALMORO_API int tovraFormatCommandArgv(char **target, int argc, const char **argv,
                                       const size_t *argvlen) noexcept {
    if (target == nullptr) return -1;
    return public_result(format_command_argv(FreshBlock(target), argc, argv, argvlen), target);
}
