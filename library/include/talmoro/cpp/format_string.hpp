/** \file
 * C++ interface: format strings of the C formatter, checked against their
 * arguments at compile time.
 *
 * Included by <talmoro/talmoro.hpp>; see there for the overview. */
#ifndef TALMORO_CPP_FORMAT_STRING_HPP
#define TALMORO_CPP_FORMAT_STRING_HPP

#include <talmoro/cpp/error.hpp>

#include <array>
#include <bit>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

/// Inlines the encoding of a format's layout at its call site (GCC and
/// Clang); an implementation detail of format(), not for use elsewhere.
#if defined(__GNUC__)
#  define TALMORO_FORMAT_INLINE [[gnu::always_inline]] inline
#else
#  define TALMORO_FORMAT_INLINE inline
#endif

namespace talmoro {
namespace detail {

// Called only from the compile-time check, which they stop: not being
// constexpr, each makes the compiler report its name as the reason.
inline void format_error_too_few_arguments() {}
inline void format_error_too_many_arguments() {}
inline void format_error_unsupported_conversion() {}
inline void format_error_conversion_longer_than_13_characters() {}
inline void format_error_s_needs_a_c_string() {}
inline void format_error_b_needs_a_pointer_to_bytes() {}
inline void format_error_b_length_needs_a_size_t() {}
inline void format_error_integer_conversion_needs_an_integer() {}
inline void format_error_integer_size_does_not_match_length_modifier() {}
inline void format_error_floating_conversion_needs_a_float_or_double() {}

// What the format makes of one argument: the checks at run time look at
// the values of %s and of %b.
enum class format_role : unsigned char { other, text, bytes, bytes_length };

struct format_values;
struct format_encoder;

// The command a format makes, known when compiling: its arguments, each
// a run of pieces, a piece being bytes of the format itself or the text
// of one value.
enum class format_piece_kind : unsigned char { literal, text, bytes, integer };

// An integer conversion of a value: its character (d i o u x X) and
// modifier (1 for h, 2 for hh).
struct format_integer {
    char conversion = '\0';
    unsigned char modifier = 0;
};

inline constexpr std::size_t format_piece_capacity = 12;
inline constexpr std::size_t format_argument_capacity = 12;

// The pieces as the check finds them: a literal (its first byte in the
// format and its length) or a value's text (the value's index; of %b, the
// pointer's). Kept field by field: Clang 14 fails to emit some
// consteval-made objects that hold arrays of structures.
struct format_pieces {
    unsigned char complete = 1;  // 0: more pieces or arguments than there is room for
    unsigned char piece_count = 0;
    unsigned char argument_count = 0;
    std::array<unsigned char, format_argument_capacity> argument_ends{};  // one past each one's last piece
    std::array<format_piece_kind, format_piece_capacity> kinds{};
    std::array<unsigned char, format_piece_capacity> values{};
    std::array<unsigned char, format_piece_capacity> offsets{};  // a longer format is not laid out
    std::array<unsigned char, format_piece_capacity> lengths{};
};

// The command as format() sends it, kept in the format string: each
// argument one literal of the format (its first byte and length) or one
// value's text (the value's index). A format with an argument of several
// pieces (key:%d), a conversion that the C library prints (flags, width,
// precision, floating point), or more pieces or arguments than a layout
// holds is left to the C formatter, whose parse (kept per thread) writes
// a joined argument without joining it first, which costs less than
// joining it here. Small, as the object is made at every call.
struct format_layout {
    unsigned char encodable = 1;  // 0: the C formatter encodes the command
    unsigned char argument_count = 0;
    std::uint16_t values = 0;                                       // bit a: argument a is a value's text
    std::array<unsigned char, format_argument_capacity> sources{};  // a literal's first byte, or the value's index
    std::array<unsigned char, format_argument_capacity> lengths{};  // a literal's length
};

// What the check needs to know of one argument's type, as it is passed
// through the C formatter's variable argument list.
struct format_argument {
    bool c_string = false;
    bool byte_pointer = false;
    bool size = false;
    bool integer = false;
    int integer_rank = 0;  // after promotion: 1 int, 2 long, 3 long long
    bool floating = false;
};

template <class A>
constexpr format_argument describe_format_argument() {
    using T = std::remove_cvref_t<A>;
    using D = std::decay_t<A>;
    format_argument a;
    if constexpr (std::is_pointer_v<D>) {
        using pointee = std::remove_cv_t<std::remove_pointer_t<D>>;
        a.c_string = std::is_same_v<pointee, char>;
        a.byte_pointer = std::is_same_v<pointee, char> || std::is_same_v<pointee, signed char> ||
                         std::is_same_v<pointee, unsigned char> || std::is_same_v<pointee, std::byte> ||
                         std::is_void_v<pointee>;
    } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
        using promoted = decltype(+T{});
        a.integer = true;
        a.size = std::is_same_v<T, std::size_t>;
        a.integer_rank = std::is_same_v<promoted, int> || std::is_same_v<promoted, unsigned>         ? 1
                         : std::is_same_v<promoted, long> || std::is_same_v<promoted, unsigned long> ? 2
                         : std::is_same_v<promoted, long long> || std::is_same_v<promoted, unsigned long long>
                             ? 3
                             : 0;
    } else {
        a.floating = std::is_same_v<T, float> || std::is_same_v<T, double>;
    }
    return a;
}

constexpr bool is_format_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_integer_conversion(char c) {
    return std::string_view("diouxX").find(c) != std::string_view::npos;
}
constexpr bool is_floating_conversion(char c) {
    return c != '\0' && std::string_view("eEfFgGaA").find(c) != std::string_view::npos;
}

// Walks the format as the C formatter does and checks every argument it
// would take against the type given for it; notes what each argument is
// taken as, and whether the format gives the command any argument at all.
template <class... Args>
class format_checker {
public:
    using roles_type = std::array<format_role, sizeof...(Args)>;
    // Of each value of a plain integer conversion: its character and modifier.
    using conversions_type = std::array<char, sizeof...(Args)>;
    using modifiers_type = std::array<unsigned char, sizeof...(Args)>;

    constexpr explicit format_checker(const char *format) : format_(format) {}

    constexpr void run() {
        std::size_t i = 0;
        while (format_[i] != '\0') {
            // The formatter splits at spaces only: anything else is part of an argument.
            if (format_[i] == ' ') {
                open_ = false;
                ++i;
                continue;
            }
            gives_argument_ = true;
            // A '%' that ends the format is an ordinary character.
            if (format_[i] != '%' || format_[i + 1] == '\0') {
                std::size_t end = i + 1;
                while (format_[i] != '%' && format_[end] != '\0' && format_[end] != ' ' &&
                       format_[end] != '%')
                    ++end;
                add_literal(i, end - i);
                i = end;
                continue;
            }
            switch (format_[i + 1]) {
                case 's':
                    add_value(format_piece_kind::text);
                    if (!take(format_role::text).c_string) format_error_s_needs_a_c_string();
                    i += 2;
                    break;
                case 'b':
                    add_value(format_piece_kind::bytes);
                    if (!take(format_role::bytes).byte_pointer) format_error_b_needs_a_pointer_to_bytes();
                    if (!take(format_role::bytes_length).size) format_error_b_length_needs_a_size_t();
                    i += 2;
                    break;
                // "%%" is the first '%' as a literal byte.
                case '%':
                    add_literal(i, 1);
                    i += 2;
                    break;
                default: i = printf_conversion(i); break;
            }
        }
        close();
        if (next_ != given) format_error_too_many_arguments();
        lay_out();
    }

    constexpr const roles_type &roles() const { return roles_; }
    constexpr bool gives_argument() const { return gives_argument_; }
    constexpr const format_layout &layout() const { return layout_; }

private:
    // The layout from the pieces: one piece per argument, or none.
    constexpr void lay_out() {
        layout_.encodable = pieces_.complete;
        layout_.argument_count = pieces_.argument_count;
        std::size_t first = 0;
        for (std::size_t a = 0; a < pieces_.argument_count; ++a) {
            const std::size_t end = pieces_.argument_ends[a];
            if (end != first + 1) layout_.encodable = 0;
            if (pieces_.kinds[first] == format_piece_kind::literal) {
                layout_.sources[a] = pieces_.offsets[first];
                layout_.lengths[a] = pieces_.lengths[first];
            } else {
                layout_.values = static_cast<std::uint16_t>(layout_.values | 1U << a);
                layout_.sources[a] = pieces_.values[first];
            }
            first = end;
        }
    }

public:
    constexpr const conversions_type &conversions() const { return conversions_; }
    constexpr const modifiers_type &modifiers() const { return modifiers_; }

private:
    static constexpr std::size_t given = sizeof...(Args) - (ends_with_error_output<Args...> ? 1 : 0);
    static constexpr std::array<format_argument, sizeof...(Args)> arguments{
        describe_format_argument<Args>()...};
    static constexpr std::size_t max_spec_length = 13;

    constexpr format_argument take(format_role role = format_role::other) {
        if (next_ >= given) {
            format_error_too_few_arguments();
            return {};
        }
        roles_[next_] = role;
        return arguments[next_++];
    }

    // The conversion at format_[spec] ('%' first) in the grammar of the C
    // formatter; returns where the walk goes on.
    constexpr std::size_t printf_conversion(std::size_t spec) {
        std::size_t p = spec + 1;
        for (const char flag : std::string_view("#0- +")) {
            if (format_[p] == flag) ++p;
        }
        while (is_format_digit(format_[p])) ++p;
        if (format_[p] == '.') {
            ++p;
            while (is_format_digit(format_[p])) ++p;
        }
        int rank = 1;
        unsigned char modifier = 0;
        // Flags, a width or a precision: the C library prints the value.
        const bool plain = p == spec + 1;
        const bool floating = is_floating_conversion(format_[p]);
        if (!floating) {
            if (format_[p] == 'h') {
                ++p;
                modifier = 1;
                if (format_[p] == 'h') {
                    ++p;
                    modifier = 2;
                }
            } else if (format_[p] == 'l') {
                ++p;
                rank = 2;
                if (format_[p] == 'l') {
                    ++p;
                    rank = 3;
                }
            }
            if (!is_integer_conversion(format_[p])) format_error_unsupported_conversion();
        }
        if (p + 1 - spec > max_spec_length) format_error_conversion_longer_than_13_characters();
        if (plain && !floating) {
            add_value(format_piece_kind::integer);
            if (next_ < given) {
                conversions_[next_] = format_[p];
                modifiers_[next_] = modifier;
            }
        } else {
            pieces_.complete = 0;
        }
        const format_argument a = take();
        if (floating) {
            if (!a.floating) format_error_floating_conversion_needs_a_float_or_double();
        } else if (!a.integer) {
            format_error_integer_conversion_needs_an_integer();
        } else if (a.integer_rank != rank) {
            format_error_integer_size_does_not_match_length_modifier();
        }
        return p + 1;
    }

    // The index of the next piece, in an argument opened if need be; the
    // layout gives up when it has no room.
    constexpr bool add_piece(std::size_t &piece) {
        if (pieces_.complete == 0 || pieces_.piece_count == format_piece_capacity ||
            (!open_ && pieces_.argument_count == format_argument_capacity)) {
            pieces_.complete = 0;
            return false;
        }
        if (!open_) {
            open_ = true;
            ++pieces_.argument_count;
        }
        piece = pieces_.piece_count;
        pieces_.argument_ends[pieces_.argument_count - 1] = ++pieces_.piece_count;
        return true;
    }
    // Bytes that follow the argument's last literal in the format lengthen it.
    constexpr void add_literal(std::size_t offset, std::size_t length) {
        if (offset + length > 0xff) pieces_.complete = 0;
        std::size_t piece = pieces_.piece_count - 1;
        if (open_ && pieces_.complete != 0 && pieces_.piece_count != 0 &&
            pieces_.kinds[piece] == format_piece_kind::literal &&
            pieces_.offsets[piece] + pieces_.lengths[piece] == offset) {
            pieces_.lengths[piece] = static_cast<unsigned char>(pieces_.lengths[piece] + length);
            return;
        }
        if (add_piece(piece)) {
            pieces_.offsets[piece] = static_cast<unsigned char>(offset);
            pieces_.lengths[piece] = static_cast<unsigned char>(length);
        }
    }
    constexpr void add_value(format_piece_kind kind) {
        if (next_ > 0xff) pieces_.complete = 0;
        if (std::size_t piece = 0; add_piece(piece)) {
            pieces_.kinds[piece] = kind;
            pieces_.values[piece] = static_cast<unsigned char>(next_);
        }
    }
    constexpr void close() { open_ = false; }

    const char *format_;
    std::size_t next_ = 0;
    roles_type roles_{};
    bool gives_argument_ = false;
    bool open_ = false;  // an argument has begun
    format_pieces pieces_{};
    format_layout layout_{};
    conversions_type conversions_{};
    modifiers_type modifiers_{};
};

}  // namespace detail

/// A format string of the C formatter (tovraCommand), checked at compile
/// time. Its conversions are checked against the types of the arguments
/// that follow it. A trailing std::error_code & or talmoro::error_info & (of a
/// non-throwing call) is not one of them. The grammar is the formatter's:
/// `%s` a C string, `%b` a pointer to bytes then a std::size_t length,
/// `%%`, and printf integer (diouxX, with h, hh, l or ll) and floating
/// (eEfFgGaA) conversions with the flags `#0- +` (each at most once, in
/// that order), a width and a precision, at most 13 characters from the
/// '%'. A '%' that ends the format is literal. Argument types must be
/// what the conversion reads: int or a narrower integer for no modifier,
/// h and hh, long for l, long long for ll, float or double for floating
/// conversions. Any mismatch is a compile error naming the problem
/// (format_error_too_few_arguments, ...). What only the values can show is
/// refused when the command is sent, before it reaches the C API, as
/// errc::invalid_argument: a format of no argument ("" or only spaces), a
/// null `%s` value, and `%b` given a null pointer with a length other
/// than 0.
/// \tparam Args the types of the values that follow the format.
template <class... Args>
class basic_format_string {
public:
    /// Checks a format against Args when compiling; implicit, so that a
    /// string literal is the argument.
    /// \param format a string literal or other constant C string; it must
    ///               outlive the object.
    consteval basic_format_string(const char *format)
        : format_(format) {  // NOLINT(google-explicit-constructor)
        detail::format_checker<Args...> checker(format);
        checker.run();
        roles_ = checker.roles();
        gives_argument_ = checker.gives_argument();
        layout_ = checker.layout();
        conversions_ = checker.conversions();
        modifiers_ = checker.modifiers();
    }

    /// The format, for the C API.
    /// \return the format as given, NUL-terminated.
    constexpr const char *get() const noexcept { return format_; }

private:
    friend struct detail::format_values;
    friend struct detail::format_encoder;

    const char *format_;
    typename detail::format_checker<Args...>::roles_type roles_{};
    bool gives_argument_ = false;
    detail::format_layout layout_{};
    typename detail::format_checker<Args...>::conversions_type conversions_{};
    typename detail::format_checker<Args...>::modifiers_type modifiers_{};
};

namespace detail {

// The values of a checked format that the C formatter would refuse, found
// before the format reaches a context: a connection's error is final, and a
// refused format would end it for the caller's mistake, as a refused
// argument of command() does not.
struct format_values {
    static constexpr std::size_t none = static_cast<std::size_t>(-1);
    static constexpr std::size_t no_argument = none - 1;

    // Whether the formatter takes the values; cheap, for the hot path.
    template <class... Args, class... Values>
    static bool sendable(const basic_format_string<Args...> &format, const Values &...values) noexcept {
        return refused(format, values...) == none;
    }

    // As sendable(), with the reason for a refusal in f.
    template <class... Args, class... Values>
    static bool check(const basic_format_string<Args...> &format, failure &f, const Values &...values) {
        const std::size_t index = refused(format, values...);
        if (index == none) return true;
        if (index == no_argument) {
            f.set(errc::invalid_argument, "a command needs at least one argument");
        } else if (format.roles_[index] == format_role::text) {
            f.set(errc::invalid_argument,
                  "value " + std::to_string(index) + " of the format (%s) is a null C string");
        } else {
            f.set(errc::invalid_argument,
                  "value " + std::to_string(index) + " of the format (%b) is a null pointer with a length");
        }
        return false;
    }

private:
    // The index of the first value refused, no_argument for a format that
    // gives none, or none.
    template <class... Args, class... Values>
    static std::size_t refused(const basic_format_string<Args...> &format, const Values &...values) noexcept {
        if (!format.gives_argument_) return no_argument;
        const std::tuple<const Values &...> all(values...);
        return [&]<std::size_t... I>(std::index_sequence<I...>) {
            std::size_t first = none;
            static_cast<void>(((refuses<I>(format.roles_, all) ? (first = I, true) : false) || ...));
            return first;
        }
        (std::index_sequence_for<Values...>{});
    }

    // Whether value I is a null pointer that its conversion may not take.
    template <std::size_t I, class Roles, class Tuple>
    static bool refuses(const Roles &roles, const Tuple &all) noexcept {
        using value_type = std::remove_cvref_t<std::tuple_element_t<I, Tuple>>;
        if constexpr (std::is_pointer_v<value_type>) {
            if (std::get<I>(all) != nullptr) return false;
            if (roles[I] == format_role::text) return true;
            if constexpr (I + 1 < std::tuple_size_v<Tuple>) {
                using length_type = std::remove_cvref_t<std::tuple_element_t<I + 1, Tuple>>;
                if constexpr (std::is_integral_v<length_type>)
                    return roles[I] == format_role::bytes && std::get<I + 1>(all) != 0;
            }
        }
        return false;
    }
};

// Room for the text of any integer an integer conversion makes: a sign
// and the 22 octal digits of a 64-bit value.
inline constexpr std::size_t format_number_room = 24;

// "00" to "99": decimal text two digits at a time.
inline constexpr char format_digit_pairs[] =
    "0001020304050607080910111213141516171819202122232425262728293031323334353637383940414243444546474849"
    "5051525354555657585960616263646566676869707172737475767778798081828384858687888990919293949596979899";

// 10^k for every k a 64-bit value has digits for.
inline constexpr std::uint64_t format_powers_of_ten[] = {1U,
                                                         10U,
                                                         100U,
                                                         1000U,
                                                         10000U,
                                                         100000U,
                                                         1000000U,
                                                         10000000U,
                                                         100000000U,
                                                         1000000000U,
                                                         10000000000U,
                                                         100000000000U,
                                                         1000000000000U,
                                                         10000000000000U,
                                                         100000000000000U,
                                                         1000000000000000U,
                                                         10000000000000000U,
                                                         100000000000000000U,
                                                         1000000000000000000U,
                                                         10000000000000000000U};

// The number of decimal digits of value.
TALMORO_FORMAT_INLINE std::size_t format_decimal_digits(std::uint64_t value) noexcept {
    if (value < 10) return 1;
    if (value < 100) return 2;
    // floor(log10(2^width)) is width * 1233 >> 12 for every 64-bit width.
    const auto estimate = static_cast<std::size_t>(std::bit_width(value)) * 1233 >> 12;
    return estimate + (value >= format_powers_of_ten[estimate] ? 1 : 0);
}

// The decimal text of value at out (20 bytes of room); returns its length.
TALMORO_FORMAT_INLINE std::size_t write_format_decimal(char *out, std::uint64_t value) noexcept {
    const std::size_t digits = format_decimal_digits(value);
    char *p = out + digits;
    // Below 2^32, the divisions are the cheaper 32-bit ones.
    if (value <= UINT32_MAX) {
        auto small = static_cast<std::uint32_t>(value);
        for (; small >= 100; small /= 100) {
            p -= 2;
            std::memcpy(p, &format_digit_pairs[std::size_t{2} * (small % 100)], 2);
        }
        value = small;
    }
    for (; value >= 100; value /= 100) {
        p -= 2;
        std::memcpy(p, &format_digit_pairs[std::size_t{2} * (value % 100)], 2);
    }
    if (value >= 10)
        std::memcpy(p - 2, &format_digit_pairs[2 * value], 2);
    else
        p[-1] = static_cast<char>('0' + value);
    return digits;
}

// The text printf gives a plain integer conversion (no flags, width or
// precision) of the value, as the C formatter takes it from its argument
// list: the promoted value read as the conversion's type, cut to h or hh.
template <class T>
TALMORO_FORMAT_INLINE std::size_t write_format_integer(char *out, T value, format_integer form) noexcept {
    using promoted = decltype(+value);
    long long as_signed = 0;
    unsigned long long as_unsigned = 0;
    if constexpr (sizeof(promoted) == sizeof(long long) && !std::is_same_v<promoted, long> &&
                  !std::is_same_v<promoted, unsigned long>) {
        const auto v = static_cast<long long>(+value);
        as_signed = v;
        as_unsigned = static_cast<unsigned long long>(v);
    } else if constexpr (std::is_same_v<promoted, long> || std::is_same_v<promoted, unsigned long>) {
        const auto v = static_cast<long>(+value);
        as_signed = v;
        as_unsigned = static_cast<unsigned long>(v);
    } else {
        const auto v = static_cast<int>(+value);
        if (form.modifier == 2) {
            // The low byte read as a signed char, as %hhd prints it.
            const auto low = static_cast<unsigned char>(v);
            as_signed = low < 0x80 ? low : low - 0x100;
            as_unsigned = low;
        } else if (form.modifier == 1) {
            as_signed = static_cast<short>(v);
            as_unsigned = static_cast<unsigned short>(v);
        } else {
            as_signed = v;
            as_unsigned = static_cast<unsigned>(v);
        }
    }
    char *p = out;
    unsigned long long magnitude = as_unsigned;
    if (form.conversion == 'd' || form.conversion == 'i') {
        magnitude = static_cast<unsigned long long>(as_signed);
        if (as_signed < 0) {
            *p++ = '-';
            magnitude = 0ULL - magnitude;
        }
    }
    if (form.conversion == 'd' || form.conversion == 'i' || form.conversion == 'u')
        return static_cast<std::size_t>(p - out) + write_format_decimal(p, magnitude);
    const int base = form.conversion == 'o' ? 8 : 16;
    char *const end = std::to_chars(p, out + format_number_room, magnitude, base).ptr;
    if (form.conversion == 'X') {
        for (; p != end; ++p)
            if (*p >= 'a' && *p <= 'f') *p = static_cast<char>(*p - 'a' + 'A');
    }
    return static_cast<std::size_t>(end - out);
}

// A checked format's command made from its layout, known when compiling,
// rather than by the C formatter's reading of the format: the values'
// texts, then the argument vector. Arguments of several pieces, values
// whose text the C library prints, and layouts too large leave the command
// to the C formatter (encodable() is false).
struct format_encoder {
    template <class Format, class... Values>
    class command {
    public:
        static constexpr std::size_t count = sizeof...(Values);

        TALMORO_FORMAT_INLINE explicit command(const Format &format, const Values &...values) noexcept
            : format_(format.format_), layout_(format.layout_) {
            if constexpr (count == 0) {
                // Only literals then, but the compiler can't tell.
                texts_[0] = nullptr;
                sizes_[0] = 0;
            }
            if (layout_.encodable == 0) return;
            const std::tuple<const Values &...> all(values...);
            [&]<std::size_t... I>(std::index_sequence<I...>) { (take<I>(format, all), ...); }
            (std::index_sequence_for<Values...>{});
        }

        [[nodiscard]] bool encodable() const noexcept { return layout_.encodable != 0; }

        // Fills the argument vector, one pointer and length per argument.
        TALMORO_FORMAT_INLINE void write_vector(const char **pointers, std::size_t *lengths) const noexcept {
            for (std::size_t a = 0; a < layout_.argument_count; ++a) {
                const std::size_t source = layout_.sources[a];
                if ((layout_.values >> a & 1U) != 0) {
                    pointers[a] = texts_[source];
                    lengths[a] = sizes_[source];
                } else {
                    pointers[a] = format_ + source;
                    lengths[a] = layout_.lengths[a];
                }
            }
        }

        [[nodiscard]] int argument_count() const noexcept { return layout_.argument_count; }
        [[nodiscard]] const char *format() const noexcept { return format_; }

    private:
        template <std::size_t I, class Tuple>
        TALMORO_FORMAT_INLINE void take(const Format &format, const Tuple &all) noexcept {
            // An array is passed to the C formatter as its first element's address.
            using value_type = std::decay_t<std::tuple_element_t<I, Tuple>>;
            if constexpr (std::is_pointer_v<value_type>) {
                const value_type pointer = std::get<I>(all);
                const auto *bytes = static_cast<const char *>(static_cast<const void *>(pointer));
                if (format.roles_[I] == format_role::text) {
                    texts_[I] = bytes;
                    sizes_[I] = std::strlen(bytes);
                } else if constexpr (I + 1 < count) {
                    using length_type = std::remove_cvref_t<std::tuple_element_t<I + 1, Tuple>>;
                    if constexpr (std::is_integral_v<length_type>) {
                        texts_[I] = bytes;
                        sizes_[I] = static_cast<std::size_t>(std::get<I + 1>(all));
                    }
                }
            } else if constexpr (std::is_integral_v<value_type>) {
                if (format.roles_[I] == format_role::other) {
                    texts_[I] = numbers_[I];
                    sizes_[I] = write_format_integer(numbers_[I], std::get<I>(all),
                                                     {format.conversions_[I], format.modifiers_[I]});
                }
            }
        }

        const char *format_;
        const format_layout &layout_;
        // Filled for the values the layout takes before they are read.
        const char *texts_[count == 0 ? 1 : count];
        std::size_t sizes_[count == 0 ? 1 : count];
        char numbers_[count == 0 ? 1 : count][format_number_room]{};
    };

    // Queues the command on the context, as tovraAppendCommand would: as
    // its argument vector.
    template <class Format, class... Values>
    static int append(tovraContext *c, const Format &format, const Values &...values) noexcept {
        const command<Format, Values...> made(format, values...);
        if (!made.encodable()) return tovraAppendCommand(c, made.format(), values...);
        const char *pointers[format_argument_capacity];
        std::size_t lengths[format_argument_capacity];
        made.write_vector(pointers, lengths);
        return tovraAppendCommandArgv(c, made.argument_count(), pointers, lengths);
    }

    // Sends the command and takes its reply, as tovraCommand would: as its
    // argument vector, which the client-side cache sees as it sees the
    // format.
    template <class Format, class... Values>
    static void *run(tovraContext *c, const Format &format, const Values &...values) noexcept {
        const command<Format, Values...> made(format, values...);
        if (!made.encodable()) return tovraCommand(c, made.format(), values...);
        const char *pointers[format_argument_capacity];
        std::size_t lengths[format_argument_capacity];
        made.write_vector(pointers, lengths);
        return tovraCommandArgv(c, made.argument_count(), pointers, lengths);
    }
};

}  // namespace detail

/// The format string parameter of conn.format(...) and pipeline::format(...).
/// Its types are those of the arguments, not deduced from it.
/// \tparam Args the types of the values that follow the format.
template <class... Args>
using format_string = basic_format_string<std::type_identity_t<Args>...>;

}  // namespace talmoro

#endif
