/** \file
 * C++ interface: reply nodes as typed values, for reply::as<T>() and the
 * typed forms of commands and pipelines.
 *
 * The types and what each takes from a reply are listed with
 * reply_view::as(); the conversions themselves are no part of the API.
 * Included by <talmoro/talmoro.hpp>; see there for the overview. */
#ifndef TALMORO_CPP_CONVERT_HPP
#define TALMORO_CPP_CONVERT_HPP

#include <talmoro/cpp/reply.hpp>

#include <charconv>
#include <concepts>
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace talmoro::detail {

// Turns a reply node into a C++ value by recursion: convert() picks a branch from the requested
// type at compile time, and the container converters call back into it through convert_element()
// for their elements. The type traits here serve only that choice. A single failure object travels
// through the whole descent; once it is set, the values returned are placeholders for the caller
// to drop, and each enclosing element adds its index to the message on the way out.
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};

template <class T>
struct is_map : std::false_type {};
template <class K, class V, class C, class A>
struct is_map<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class E, class A>
struct is_map<std::unordered_map<K, V, H, E, A>> : std::true_type {};

template <class T>
struct is_set : std::false_type {};
template <class K, class C, class A>
struct is_set<std::set<K, C, A>> : std::true_type {};
template <class K, class H, class E, class A>
struct is_set<std::unordered_set<K, H, E, A>> : std::true_type {};

template <class T>
struct is_pair_of_values : std::false_type {};
template <class A, class B>
struct is_pair_of_values<std::pair<A, B>> : std::true_type {};

template <class T>
struct is_tuple_like : std::false_type {};
template <class A, class B>
struct is_tuple_like<std::pair<A, B>> : std::true_type {};
template <class... Ts>
struct is_tuple_like<std::tuple<Ts...>> : std::true_type {};

// Leaves out bool, a standard integral type, because convert_bool() accepts a narrower range and
// also the status OK.
template <class T>
concept reply_integer = std::integral<T> && !std::same_as<T, bool>;

// An error reply where a value was asked for.
inline bool server_failure(const tovraReply *node, failure &f) {
    if (node->type != TOVRA_REPLY_ERROR) return false;
    f.set(errc::server_error, std::string(node->str, static_cast<std::size_t>(node->len)));
    // Measured while the message is the server's text alone, before convert_element() prefixes an
    // index.
    f.server_text_length = f.message.size();
    return true;
}

inline bool is_text(const tovraReply *node) {
    return node->type == TOVRA_REPLY_STRING || node->type == TOVRA_REPLY_STATUS;
}

// What gives a std::string: protocol 3's texts as well, so that a command
// reads the same under both protocols (ZSCORE is a string under 2, a double
// under 3).
inline bool gives_text(const tovraReply *node) {
    return is_text(node) || node->type == TOVRA_REPLY_VERB || node->type == TOVRA_REPLY_BIGNUM ||
           node->type == TOVRA_REPLY_DOUBLE;
}

inline bool is_sequence(const tovraReply *node) {
    return node->type == TOVRA_REPLY_ARRAY || node->type == TOVRA_REPLY_SET || node->type == TOVRA_REPLY_PUSH;
}

inline std::string_view text_of(const tovraReply *node) {
    return {node->str, static_cast<std::size_t>(node->len)};
}

// The start of a text in quotes, for messages.
inline std::string quoted(std::string_view text) {
    constexpr std::size_t shown = 40;
    // Text of 40 bytes is shown whole; from 41 on, the first 40 are followed by "...".
    if (text.size() <= shown) return "\"" + std::string(text) + "\"";
    return "\"" + std::string(text.substr(0, shown)) + "...\"";
}

// Takes integer replies only: a string reply "42" is a wrong type here, though convert_floating()
// would parse it.
template <class T>
T convert_number(const tovraReply *node, failure &f) {
    if (node->type != TOVRA_REPLY_INTEGER) {
        wrong_type(f, "an integer reply", node);
        return T{};
    }
    // Compares by value whatever the signedness, so -1 for an unsigned type or 300 for an 8-bit
    // one fails instead of wrapping in the cast below.
    if (!std::in_range<T>(node->integer)) {
        f.set(errc::out_of_range,
              "integer reply " + std::to_string(node->integer) + " out of the range of the type");
        return T{};
    }
    return static_cast<T>(node->integer);
}

template <class T>
T convert_floating(const tovraReply *node, failure &f) {
    if (node->type == TOVRA_REPLY_DOUBLE) return static_cast<T>(node->dval);
    if (node->type == TOVRA_REPLY_INTEGER) return static_cast<T>(node->integer);
    if (is_text(node) || node->type == TOVRA_REPLY_BIGNUM) {
        const std::string_view text = text_of(node);
        T value{};
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error == std::errc() && end == text.data() + text.size()) return value;
        wrong_type(f, "a number", node);
        f.message += " " + quoted(text);
        return T{};
    }
    wrong_type(f, "a double or integer reply or a string reply holding a number", node);
    return T{};
}

inline bool convert_bool(const tovraReply *node, failure &f) {
    if (node->type == TOVRA_REPLY_BOOL) return node->integer != 0;
    if (node->type == TOVRA_REPLY_INTEGER) {
        if (node->integer == 0 || node->integer == 1) return node->integer == 1;
        f.set(errc::out_of_range, "integer reply " + std::to_string(node->integer) + " is neither 0 nor 1");
        return false;
    }
    if (node->type == TOVRA_REPLY_STATUS && text_of(node) == "OK") return true;
    wrong_type(f, "a boolean reply, an integer reply 0 or 1 or the status OK", node);
    if (is_text(node)) f.message += " " + quoted(text_of(node));
    return false;
}

// The index is not checked, so callers keep it below node->elements. In nested arrays the inner
// index is added first and the outer one after it.
template <class T>
T convert_element(const tovraReply *node, std::size_t index, failure &f) {
    T value = convert<T>(reply_view(node->element[index]), f);
    if (f) f.prefix("element " + std::to_string(index));
    return value;
}

// A key and its value of a map node, the failure naming the key's index.
template <class T>
T convert_pair(const tovraReply *node, std::size_t key, failure &f) {
    auto first = convert_element<typename T::first_type>(node, key, f);
    if (f) return T{};
    auto second = convert_element<typename T::second_type>(node, key + 1, f);
    if (f) return T{};
    return T(std::move(first), std::move(second));
}

template <class T>
T convert_vector(const tovraReply *node, failure &f) {
    using element_type = typename T::value_type;
    T values{};
    if constexpr (is_pair_of_values<element_type>::value) {
        if (holds_pairs(node)) {
            values.reserve(node->elements / 2);
            for (std::size_t i = 0; i + 1 < node->elements; i += 2) {
                values.push_back(convert_pair<element_type>(node, i, f));
                if (f) return T{};
            }
            return values;
        }
    }
    if (!is_sequence(node)) {
        wrong_type(f,
                   is_pair_of_values<element_type>::value ? "an array, set, push or map reply"
                                                          : "an array, set or push reply",
                   node);
        return values;
    }
    values.reserve(node->elements);
    for (std::size_t i = 0; i < node->elements; ++i) {
        values.push_back(convert_element<element_type>(node, i, f));
        if (f) return T{};
    }
    return values;
}

// A set's members, or an array's; a member that comes twice is kept once.
template <class T>
T convert_set(const tovraReply *node, failure &f) {
    T values{};
    if (node->type != TOVRA_REPLY_SET && node->type != TOVRA_REPLY_ARRAY) {
        wrong_type(f, "a set or array reply", node);
        return values;
    }
    for (std::size_t i = 0; i < node->elements; ++i) {
        values.insert(convert_element<typename T::value_type>(node, i, f));
        if (f) return T{};
    }
    return values;
}

// Maps of protocol 3, and the field/value replies of protocol 2, which
// come as a flat array: field, value, field, value... Both lie the same in
// the record. A field that comes twice keeps its last value.
template <class T>
T convert_map(const tovraReply *node, failure &f) {
    T values{};
    if (node->type == TOVRA_REPLY_ARRAY && node->elements % 2 != 0) {
        wrong_type(f, "an array reply of field/value pairs", node);
        return values;
    }
    if (node->type != TOVRA_REPLY_ARRAY && !holds_pairs(node)) {
        wrong_type(f, "a map reply or an array reply of field/value pairs", node);
        return values;
    }
    for (std::size_t i = 0; i < node->elements; i += 2) {
        auto key = convert_element<typename T::key_type>(node, i, f);
        if (f) return T{};
        auto value = convert_element<typename T::mapped_type>(node, i + 1, f);
        if (f) return T{};
        values.insert_or_assign(std::move(key), std::move(value));
    }
    return values;
}

template <class T>
T convert_tuple(const tovraReply *node, failure &f) {
    constexpr std::size_t size = std::tuple_size_v<T>;
    if ((node->type != TOVRA_REPLY_ARRAY && node->type != TOVRA_REPLY_PUSH) || node->elements != size) {
        wrong_type(f, "an array or push reply of " + std::to_string(size) + " elements", node);
        return T{};
    }
    T values{};
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        // Stops at the first element that fails.
        (void)((std::get<I>(values) = convert_element<std::tuple_element_t<I, T>>(node, I, f), !f) && ...);
    }
    (std::make_index_sequence<size>{});
    if (f) return T{};
    return values;
}

template <class T>
T convert(reply_view view, failure &f) {
    const tovraReply *node = view.native_handle();
    if (node == nullptr) {
        wrong_type(f, "a reply", node);
        return T{};
    }
    if constexpr (std::same_as<T, reply_view>) {
        return view;
    } else if constexpr (is_optional<T>::value) {
        if (node->type == TOVRA_REPLY_NIL) return std::nullopt;
        return convert<typename T::value_type>(view, f);
    } else {
        if (server_failure(node, f)) return T{};
        if constexpr (std::same_as<T, std::string> || std::same_as<T, std::string_view>) {
            if (gives_text(node)) return T(text_of(node));
            wrong_type(f, "a string, status, verbatim string, big number or double reply", node);
            return T{};
        } else if constexpr (std::same_as<T, bool>) {
            return convert_bool(node, f);
        } else if constexpr (reply_integer<T>) {
            return convert_number<T>(node, f);
        } else if constexpr (std::same_as<T, double> || std::same_as<T, float>) {
            return convert_floating<T>(node, f);
        } else if constexpr (is_vector<T>::value) {
            return convert_vector<T>(node, f);
        } else if constexpr (is_map<T>::value) {
            return convert_map<T>(node, f);
        } else if constexpr (is_set<T>::value) {
            return convert_set<T>(node, f);
        } else if constexpr (is_tuple_like<T>::value) {
            return convert_tuple<T>(node, f);
        } else {
            static_assert(!sizeof(T *), "no conversion from a reply to this type");
        }
    }
}

}  // namespace talmoro::detail

#endif
