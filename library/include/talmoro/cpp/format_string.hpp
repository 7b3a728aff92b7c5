/** \file
 * C++ interface: format strings of the C formatter, checked against their
 * arguments at compile time.
 *
 * Included by <talmoro/talmoro.hpp>; see there for the overview. */
#ifndef TALMORO_CPP_FORMAT_STRING_HPP
#define TALMORO_CPP_FORMAT_STRING_HPP

#include <talmoro/cpp/error.hpp>

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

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

    constexpr explicit format_checker(const char *format) : format_(format) {}

    constexpr void run() {
        std::size_t i = 0;
        while (format_[i] != '\0') {
            // The formatter splits at spaces only: anything else is part of an argument.
            if (format_[i] != ' ') gives_argument_ = true;
            // A '%' that ends the format is an ordinary character.
            if (format_[i] != '%' || format_[i + 1] == '\0') {
                ++i;
                continue;
            }
            switch (format_[i + 1]) {
                case 's':
                    if (!take(format_role::text).c_string) format_error_s_needs_a_c_string();
                    i += 2;
                    break;
                case 'b':
                    if (!take(format_role::bytes).byte_pointer) format_error_b_needs_a_pointer_to_bytes();
                    if (!take(format_role::bytes_length).size) format_error_b_length_needs_a_size_t();
                    i += 2;
                    break;
                case '%': i += 2; break;
                default: i = printf_conversion(i); break;
            }
        }
        if (next_ != given) format_error_too_many_arguments();
    }

    constexpr const roles_type &roles() const { return roles_; }
    constexpr bool gives_argument() const { return gives_argument_; }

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
    roles_type roles_{};
    bool gives_argument_ = false;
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
    }

    /// The format, for the C API.
    /// \return the format as given, NUL-terminated.
    constexpr const char *get() const noexcept { return format_; }

private:
    friend struct detail::format_values;

    const char *format_;
    typename detail::format_checker<Args...>::roles_type roles_{};
    bool gives_argument_ = false;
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

}  // namespace detail

/// The format string parameter of conn.format(...) and pipeline::format(...).
/// Its types are those of the arguments, not deduced from it.
/// \tparam Args the types of the values that follow the format.
template <class... Args>
using format_string = basic_format_string<std::type_identity_t<Args>...>;

}  // namespace talmoro

#endif
