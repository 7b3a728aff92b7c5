/** \file
 * C++ interface: typed command arguments, turned into the argument vector
 * of the C API without a format string.
 *
 * Each concept here names one kind of argument; command_argument is any of
 * them. Included by <talmoro/talmoro.hpp>; see there for the overview. */
#ifndef TALMORO_CPP_ARGUMENTS_HPP
#define TALMORO_CPP_ARGUMENTS_HPP

#include <talmoro/cpp/error.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstring>
#include <memory>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace talmoro {
namespace detail {

template <class T>
concept character = std::same_as<T, char> || std::same_as<T, wchar_t> || std::same_as<T, char8_t> ||
    std::same_as<T, char16_t> || std::same_as<T, char32_t>;

template <class T>
struct is_pair : std::false_type {};
template <class A, class B>
struct is_pair<std::pair<A, B>> : std::true_type {};

}  // namespace detail

/// Anything string-like: std::string, std::string_view, const char * (not
/// null), character arrays. Its bytes are one argument.
template <class T>
concept string_argument = std::convertible_to<const T &, std::string_view> && !std::is_null_pointer_v<T>;

/// A run of bytes, sent as one argument. A std::span<const std::byte>,
/// std::span<const char>, std::span<const unsigned char>, or a container
/// that converts to one (std::vector<char>, std::array<std::byte, N>, ...).
template <class T>
concept bytes_argument =
    !string_argument<T> && (std::convertible_to<const T &, std::span<const std::byte>> ||
                            std::convertible_to<const T &, std::span<const char>> ||
                            std::convertible_to<const T &, std::span<const unsigned char>>);

/// An integer of at most 64 bits (bool and character types excluded),
/// sent as its decimal text.
template <class T>
concept integer_argument =
    std::integral<T> && !std::same_as<T, bool> && !detail::character<T> && sizeof(T) <= 8;

/// A floating-point value, sent as the shortest text that reads back as
/// the same value. That is "0.1" or "1e+300"; infinities are "inf" and
/// "-inf", and every NaN is "nan".
template <class T>
concept floating_argument = std::floating_point<T>;

/// One argument of any of the kinds above.
template <class T>
concept scalar_argument =
    string_argument<T> || bytes_argument<T> || integer_argument<T> || floating_argument<T>;

/// A std::pair of scalar arguments: two arguments, first then second.
template <class T>
concept pair_argument =
    detail::is_pair<T>::value && scalar_argument<std::remove_cvref_t<typename T::first_type>> &&
    scalar_argument<std::remove_cvref_t<typename T::second_type>>;

namespace detail {

template <class T>
concept element_argument = scalar_argument<T> || pair_argument<T>;

// Bytes that live elsewhere than in the object itself, so that a range
// may hand out such objects as temporaries.
template <class T>
concept borrows_its_bytes = std::is_pointer_v<T> || std::ranges::borrowed_range<T>;

template <class T>
struct safe_as_temporary
    : std::bool_constant<integer_argument<T> || floating_argument<T> ||
                         ((string_argument<T> || bytes_argument<T>)&&borrows_its_bytes<T>)> {};
template <class A, class B>
struct safe_as_temporary<std::pair<A, B>>
    : std::conjunction<safe_as_temporary<std::remove_cvref_t<A>>, safe_as_temporary<std::remove_cvref_t<B>>> {
};

template <class R>
using element_of = std::remove_cvref_t<std::ranges::range_reference_t<const R>>;

}  // namespace detail

/// A forward range (std::vector, std::map, std::span, ...) of scalar or
/// pair arguments: each element is one argument (a pair two), in order.
template <class T>
concept range_argument = !scalar_argument<T> && std::ranges::forward_range<const T> &&
                         detail::element_argument<detail::element_of<T>> &&
                         (std::is_lvalue_reference_v<std::ranges::range_reference_t<const T>> ||
                          detail::safe_as_temporary<detail::element_of<T>>::value);

/// Anything that conn.command(...), pipeline::add(...) and encode(...) take.
template <class T>
concept command_argument =
    detail::element_argument<std::remove_cvref_t<T>> || range_argument<std::remove_cvref_t<T>>;

namespace detail {

// Room for the text of any 64-bit integer or any shortest floating-point
// text (a long double needs 29 characters at most).
inline constexpr std::size_t number_capacity = 32;
using number_text = std::array<char, number_capacity>;

template <class T>
std::size_t write_number(char *out, T value) noexcept {
    if constexpr (std::floating_point<T>) {
        if (std::isnan(value)) {
            constexpr std::string_view nan = "nan";
            std::copy(nan.begin(), nan.end(), out);
            return nan.size();
        }
    }
    return static_cast<std::size_t>(std::to_chars(out, out + number_capacity, value).ptr - out);
}

template <class T>
std::size_t argument_count(const T &value) {
    using U = std::remove_cvref_t<T>;
    if constexpr (pair_argument<U>) {
        return 2;
    } else if constexpr (scalar_argument<U>) {
        return 1;
    } else {
        const auto elements = static_cast<std::size_t>(std::ranges::distance(value));
        if constexpr (pair_argument<element_of<U>>) return 2 * elements;
        return elements;
    }
}

template <class T>
std::span<const char> as_chars(const T &value) noexcept {
    if constexpr (std::convertible_to<const T &, std::span<const char>>) {
        return std::span<const char>(value);
    } else if constexpr (std::convertible_to<const T &, std::span<const std::byte>>) {
        const std::span<const std::byte> bytes(value);
        return {reinterpret_cast<const char *>(bytes.data()), bytes.size()};
    } else {
        const std::span<const unsigned char> bytes(value);
        return {reinterpret_cast<const char *>(bytes.data()), bytes.size()};
    }
}

template <class T>
constexpr bool is_number_argument = integer_argument<T> || floating_argument<T>;

// Arguments and numbers in one element (a scalar or a pair), known when
// compiling.
template <class T>
constexpr std::size_t fixed_arguments = pair_argument<T> ? 2 : 1;
template <class T>
constexpr std::size_t fixed_numbers = [] {
    if constexpr (pair_argument<T>)
        return std::size_t{is_number_argument<std::remove_cvref_t<typename T::first_type>>} +
               std::size_t{is_number_argument<std::remove_cvref_t<typename T::second_type>>};
    else
        return std::size_t{is_number_argument<T>};
}();

// The argument vector of one command: pointers and lengths for the C API.
// Storage lives in the object itself (on the caller's stack): Arguments
// slots and Numbers texts for numbers. A list of ranges whose elements
// outgrow it moves to one heap block of the exact size. Pointers refer to
// the caller's values, which must outlive the list.
template <std::size_t Arguments, std::size_t Numbers>
class basic_argument_list {
public:
    template <class... Args>
    explicit basic_argument_list(const Args &...args) {
        if constexpr (!(element_argument<Args> && ...)) {
            const std::size_t count = (std::size_t{0} + ... + argument_count(args));
            if (count > Arguments) move_to_heap(count);
        }
        (append(args), ...);
    }
    basic_argument_list(const basic_argument_list &) = delete;
    basic_argument_list &operator=(const basic_argument_list &) = delete;

    // Whether the list can be sent; when not (a null C string, no
    // arguments, too many for an int count), records why in f. The check
    // stays cheap when all is well: commands are the hot path.
    [[nodiscard]] bool check(failure &f) const {
        if (sendable()) return true;
        explain(f);
        return false;
    }
    // As check(), for a caller that asks for the reason only when it is needed.
    [[nodiscard]] bool sendable() const noexcept {
        return null_index_ == no_null && size_ - 1 < static_cast<std::size_t>(INT_MAX);
    }
    int count() const noexcept { return static_cast<int>(size_); }
    const char **pointers() noexcept { return pointers_; }
    const std::size_t *lengths() const noexcept { return lengths_; }

private:
    static constexpr std::size_t no_null = static_cast<std::size_t>(-1);

    void explain(failure &f) const {
        if (null_index_ != no_null) {
            f.set(errc::invalid_argument, "argument " + std::to_string(null_index_) + " is a null C string");
        } else if (size_ == 0) {
            f.set(errc::invalid_argument, "a command needs at least one argument");
        } else {
            f.set(errc::invalid_argument, "too many arguments");
        }
    }

    // One block: the pointers, then the lengths, then room for every
    // argument to be a number.
    void move_to_heap(std::size_t count) {
        static_assert(alignof(const char *) == alignof(std::size_t) && alignof(number_text) == 1);
        const std::size_t bytes = count * (sizeof(const char *) + sizeof(std::size_t) + sizeof(number_text));
        heap_ = std::make_unique_for_overwrite<std::byte[]>(bytes);
        pointers_ = reinterpret_cast<const char **>(heap_.get());
        lengths_ = reinterpret_cast<std::size_t *>(pointers_ + count);
        numbers_ = reinterpret_cast<number_text *>(lengths_ + count);
    }

    void push(const char *data, std::size_t length) noexcept {
        pointers_[size_] = data;
        lengths_[size_] = length;
        ++size_;
    }

    template <class T>
    void append(const T &value) {
        if constexpr (std::is_pointer_v<T> && string_argument<T>) {
            const char *text = value;
            if (text == nullptr) {
                if (null_index_ == no_null) null_index_ = size_;
                push("", 0);
            } else {
                push(text, std::strlen(text));
            }
        } else if constexpr (std::is_array_v<T> && string_argument<T>) {
            // Up to the first zero byte, and never past the array; a search
            // the compiler folds for a string literal.
            const char *const zero = std::char_traits<char>::find(value, std::extent_v<T>, '\0');
            push(value, zero == nullptr ? std::extent_v<T> : static_cast<std::size_t>(zero - value));
        } else if constexpr (string_argument<T>) {
            const std::string_view text(value);
            push(text.data(), text.size());
        } else if constexpr (bytes_argument<T>) {
            const std::span<const char> bytes = as_chars(value);
            push(bytes.data(), bytes.size());
        } else if constexpr (is_number_argument<T>) {
            char *text = numbers_[numbers_used_++].data();
            push(text, write_number(text, value));
        } else if constexpr (pair_argument<T>) {
            append(value.first);
            append(value.second);
        } else {
            for (auto &&element : value) append(element);
        }
    }

    // Filled before they are read; clearing them would cost more than a
    // short command's encoding.
    std::array<const char *, Arguments> inline_pointers_;
    std::array<std::size_t, Arguments> inline_lengths_;
    std::array<number_text, Numbers> inline_numbers_;
    std::unique_ptr<std::byte[]> heap_;
    const char **pointers_ = inline_pointers_.data();
    std::size_t *lengths_ = inline_lengths_.data();
    number_text *numbers_ = inline_numbers_.data();
    std::size_t size_ = 0;
    std::size_t numbers_used_ = 0;
    std::size_t null_index_ = no_null;
};

// Room inline for lists with ranges; beyond it they move to the heap.
inline constexpr std::size_t inline_capacity = 16;

// The list for these arguments: sized exactly when their count is known
// when compiling, else inline_capacity slots.
template <class... Args>
using argument_list = std::conditional_t<(element_argument<Args> && ...),
                                         basic_argument_list<(std::size_t{0} + ... + fixed_arguments<Args>),
                                                             (std::size_t{0} + ... + fixed_numbers<Args>)>,
                                         basic_argument_list<inline_capacity, inline_capacity>>;

}  // namespace detail
}  // namespace talmoro

#endif
