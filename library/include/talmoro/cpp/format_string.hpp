// talmoro C++ interface: format strings of the C formatter, checked against
// their arguments at compile time.
// Included by <talmoro/talmoro.hpp>; see there for the overview.
#ifndef TALMORO_CPP_FORMAT_STRING_HPP
#define TALMORO_CPP_FORMAT_STRING_HPP

#include <talmoro/cpp/error.hpp>

#include <array>
#include <cstddef>
#include <string_view>
#include <type_traits>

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
// would take against the type given for it.
template <class... Args>
class format_checker {
public:
    constexpr explicit format_checker(const char *format) : format_(format) {}

    constexpr void run() {
        std::size_t i = 0;
        while (format_[i] != '\0') {
            // A '%' that ends the format is an ordinary character.
            if (format_[i] != '%' || format_[i + 1] == '\0') {
                ++i;
                continue;
            }
            switch (format_[i + 1]) {
                case 's':
                    if (!take().c_string) format_error_s_needs_a_c_string();
                    i += 2;
                    break;
                case 'b':
                    if (!take().byte_pointer) format_error_b_needs_a_pointer_to_bytes();
                    if (!take().size) format_error_b_length_needs_a_size_t();
                    i += 2;
                    break;
                case '%': i += 2; break;
                default: i = printf_conversion(i); break;
            }
        }
        if (next_ != given) format_error_too_many_arguments();
    }

private:
    static constexpr std::size_t given = sizeof...(Args) - (ends_with_error_code<Args...> ? 1 : 0);
    static constexpr std::array<format_argument, sizeof...(Args)> arguments{
        describe_format_argument<Args>()...};
    static constexpr std::size_t max_spec_length = 13;

    constexpr format_argument take() {
        if (next_ >= given) {
            format_error_too_few_arguments();
            return {};
        }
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
        const bool floating = is_floating_conversion(format_[p]);
        if (!floating) {
            if (format_[p] == 'h') {
                ++p;
                if (format_[p] == 'h') ++p;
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

    const char *format_;
    std::size_t next_ = 0;
};

}  // namespace detail

/// A format string of the C formatter (tovraCommand) whose conversions are
/// checked at compile time against the types of the arguments that follow
/// it; a trailing std::error_code & (of a non-throwing call) is not one of
/// them. The grammar is the formatter's: `%s` a C string, `%b` a pointer
/// to bytes then a std::size_t length, `%%`, and printf integer (diouxX,
/// with h, hh, l or ll) and floating (eEfFgGaA) conversions with the flags
/// `#0- +` (each at most once, in that order), a width and a precision,
/// at most 13 characters from the '%'. A '%' that ends the format is
/// literal. Argument types must be what the conversion reads: int or a
/// narrower integer for no modifier, h and hh, long for l, long long for
/// ll, float or double for floating conversions. Any mismatch is a compile
/// error naming the problem (format_error_too_few_arguments, ...).
template <class... Args>
class basic_format_string {
public:
    /// format: a string literal or other constant C string.
    consteval basic_format_string(const char *format)
        : format_(format) {  // NOLINT(google-explicit-constructor)
        detail::format_checker<Args...>(format).run();
    }

    /// The format, NUL-terminated, for the C API.
    constexpr const char *get() const noexcept { return format_; }

private:
    const char *format_;
};

/// The format string parameter of conn.format(...) and pipeline::format(...):
/// its types are those of the arguments, not deduced from it.
template <class... Args>
using format_string = basic_format_string<std::type_identity_t<Args>...>;

}  // namespace talmoro

#endif
