/** \file
 * C++ interface: replies read in place, without records (the C API's
 * tovraReplyView), for pipeline::execute_each and connection::command.
 *
 * Included by <talmoro/talmoro.hpp>; see there for the overview. */
#ifndef TALMORO_CPP_WIRE_VIEW_HPP
#define TALMORO_CPP_WIRE_VIEW_HPP

#include <talmoro/cpp/convert.hpp>
#include <talmoro/cpp/error.hpp>
#include <talmoro/cpp/reply.hpp>

#include <cstddef>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace talmoro {

class wire_view;

namespace detail {

template <class T>
T convert_wire(const wire_view &view, failure &f);
template <class T>
T convert_wire_elements(const wire_view &view, failure &f);

}  // namespace detail

/// A reply, or one of its elements, read in place in the buffer of the
/// connection (or reader) it came from: nothing is allocated or released for
/// it. Cheap to copy (a few words). It answers like a reply_view of the same
/// reply: the same types, values and checked accessors, the same messages
/// when a member is missing.
///
/// **Valid until the next call on the connection** it came from (or on the
/// C context or reader): the view, the views of its elements and every
/// std::string_view it gives point into that buffer. Copy out what must
/// last longer (as<std::string>(), as<long long>(), ...).
class wire_view {
public:
    /// A forward iterator over the elements of an aggregate view (an
    /// array, set, push, or a map's keys and values alternating), giving a
    /// wire_view per element; each step reads the bytes of the element
    /// before. Valid as the view is. Iterators of different views compare
    /// unspecified.
    class iterator {
    public:
        using iterator_concept = std::forward_iterator_tag;  ///< The C++20 concepts hold.
        using iterator_category = std::input_iterator_tag;   ///< Elements are made, not referred to.
        using value_type = wire_view;                        ///< What an element is.
        using difference_type = std::ptrdiff_t;              ///< A distance between elements.
        using reference = wire_view;                         ///< What `*it` gives, by value.

        /// An iterator at the end of no elements.
        iterator() = default;

        /// The element.
        /// \return a view of the element the iterator is at.
        wire_view operator*() const noexcept { return wire_view(current_); }
        /// Moves to the next element.
        /// \return `*this`.
        iterator &operator++() noexcept {
            step();
            return *this;
        }
        /// Moves to the next element.
        /// \return the iterator as it was before.
        // NOLINTNEXTLINE(cert-dcl21-cpp)
        iterator operator++(int) noexcept {
            const iterator before = *this;
            step();
            return before;
        }
        /// Whether two iterators of one view are at the same element.
        /// \param a one iterator.
        /// \param b another of the same view.
        /// \return true when they are.
        friend bool operator==(const iterator &a, const iterator &b) noexcept {
            return a.remaining_ == b.remaining_;
        }

    private:
        friend class wire_view;
        explicit iterator(const tovraReplyView &aggregate) noexcept {
            tovraReplyViewIterate(&aggregate, &walk_);
            step();
        }
        void step() noexcept {
            remaining_ = walk_.left;
            if (tovraReplyViewNext(&walk_, &current_) == 0) remaining_ = 0;
        }

        tovraReplyViewIterator walk_{};
        tovraReplyView current_{};
        std::size_t remaining_ = 0;  // elements from this one to the end
    };

    /// No reply: every accessor reports errc::wrong_type.
    wire_view() = default;
    /// A view of the C API's.
    /// \param view as tovraGetReplyView, tovraReaderGetReplyView or
    ///             tovraReplyViewNext filled it; a type of 0 is no reply.
    explicit wire_view(const tovraReplyView &view) noexcept : view_(view) {}

    /// The view, for the C API.
    /// \return the C view, valid as this one is.
    const tovraReplyView &native_handle() const noexcept { return view_; }
    /// Whether the view holds a reply.
    /// \return false for no reply.
    explicit operator bool() const noexcept { return view_.type != 0; }

    /// The reply's type.
    /// \return the type.
    /// \throws talmoro::system_error errc::wrong_type for no reply.
    reply_type type() const {
        if (view_.type == 0) detail::throw_failure(detail::failure{errc::wrong_type, "no reply"});
        return static_cast<reply_type>(view_.type);
    }

    /// \name Whether the reply is of one type
    /// Each is false for any other type, and for no reply.
    ///@{

    /// \return true for a bulk string.
    bool is_string() const noexcept { return view_.type == TOVRA_REPLY_STRING; }
    /// \return true for an array.
    bool is_array() const noexcept { return view_.type == TOVRA_REPLY_ARRAY; }
    /// \return true for an integer.
    bool is_integer() const noexcept { return view_.type == TOVRA_REPLY_INTEGER; }
    /// \return true for nil (protocol 3's null included).
    bool is_nil() const noexcept { return view_.type == TOVRA_REPLY_NIL; }
    /// \return true for a status line.
    bool is_status() const noexcept { return view_.type == TOVRA_REPLY_STATUS; }
    /// \return true for an error reply (protocol 3's blob error included).
    bool is_error() const noexcept { return view_.type == TOVRA_REPLY_ERROR; }
    /// \return true for a double.
    bool is_double() const noexcept { return view_.type == TOVRA_REPLY_DOUBLE; }
    /// \return true for a boolean.
    bool is_bool() const noexcept { return view_.type == TOVRA_REPLY_BOOL; }
    /// \return true for a map.
    bool is_map() const noexcept { return view_.type == TOVRA_REPLY_MAP; }
    /// \return true for a set.
    bool is_set() const noexcept { return view_.type == TOVRA_REPLY_SET; }
    /// \return true for a push.
    bool is_push() const noexcept { return view_.type == TOVRA_REPLY_PUSH; }
    /// \return true for a big number.
    bool is_big_number() const noexcept { return view_.type == TOVRA_REPLY_BIGNUM; }
    /// \return true for a verbatim string.
    bool is_verbatim() const noexcept { return view_.type == TOVRA_REPLY_VERB; }
    /// \return true for a reply with elements: an array, map, set or push.
    bool is_aggregate() const noexcept { return is_array() || is_map() || is_set() || is_push(); }
    ///@}

    /// The text of a reply that has one, as reply_view::str() gives it.
    /// \return the bytes, binary-safe, valid as the view is.
    /// \throws talmoro::system_error errc::wrong_type for any other reply.
    std::string_view str() const { return text(detail::error_sink()); }
    /// As str(), setting ec instead of throwing.
    /// \param ec cleared, or set to errc::wrong_type.
    /// \return the bytes; an empty view on a wrong reply.
    std::string_view str(std::error_code &ec) const { return text(detail::error_sink(ec)); }
    /// As str(), filling info instead of throwing.
    /// \param info cleared, or set to the code and message str() would throw.
    /// \return the bytes; an empty view on a wrong reply.
    std::string_view str(error_info &info) const { return text(detail::error_sink(info)); }

    /// The value of an integer reply.
    /// \return the value.
    /// \throws talmoro::system_error errc::wrong_type for any other reply.
    long long integer() const { return number(detail::error_sink()); }
    /// As integer(), setting ec instead of throwing.
    /// \param ec cleared, or set to errc::wrong_type.
    /// \return the value; 0 on a wrong reply.
    long long integer(std::error_code &ec) const { return number(detail::error_sink(ec)); }
    /// As integer(), filling info instead of throwing.
    /// \param info cleared, or set to the code and message integer() would
    ///             throw.
    /// \return the value; 0 on a wrong reply.
    long long integer(error_info &info) const { return number(detail::error_sink(info)); }

    /// The value of a double reply (protocol 3).
    /// \return the value.
    /// \throws talmoro::system_error errc::wrong_type for any other reply
    ///         (as<double>() also reads integers and texts).
    double dval() const { return floating(detail::error_sink()); }
    /// As dval(), setting ec instead of throwing.
    /// \param ec cleared, or set to errc::wrong_type.
    /// \return the value; 0 on a wrong reply.
    double dval(std::error_code &ec) const { return floating(detail::error_sink(ec)); }
    /// As dval(), filling info instead of throwing.
    /// \param info cleared, or set to the code and message dval() would throw.
    /// \return the value; 0 on a wrong reply.
    double dval(error_info &info) const { return floating(detail::error_sink(info)); }

    /// The value of a boolean reply (protocol 3).
    /// \return the value.
    /// \throws talmoro::system_error errc::wrong_type for any other reply.
    bool boolean() const { return truth(detail::error_sink()); }
    /// As boolean(), setting ec instead of throwing.
    /// \param ec cleared, or set to errc::wrong_type.
    /// \return the value; false on a wrong reply.
    bool boolean(std::error_code &ec) const { return truth(detail::error_sink(ec)); }
    /// As boolean(), filling info instead of throwing.
    /// \param info cleared, or set to the code and message boolean() would
    ///             throw.
    /// \return the value; false on a wrong reply.
    bool boolean(error_info &info) const { return truth(detail::error_sink(info)); }

    /// The format of a verbatim string (protocol 3), such as "txt".
    /// \return the three bytes, valid as the view is.
    /// \throws talmoro::system_error errc::wrong_type for any other reply.
    std::string_view vtype() const { return verbatim_format(detail::error_sink()); }
    /// As vtype(), setting ec instead of throwing.
    /// \param ec cleared, or set to errc::wrong_type.
    /// \return the format; an empty view on a wrong reply.
    std::string_view vtype(std::error_code &ec) const { return verbatim_format(detail::error_sink(ec)); }
    /// As vtype(), filling info instead of throwing.
    /// \param info cleared, or set to the code and message vtype() would throw.
    /// \return the format; an empty view on a wrong reply.
    std::string_view vtype(error_info &info) const { return verbatim_format(detail::error_sink(info)); }

    /// The element count of an aggregate (a map's keys and values count
    /// one each, as reply_view::size()).
    /// \return the count, 0 included.
    /// \throws talmoro::system_error errc::wrong_type for any other reply.
    std::size_t size() const { return count(detail::error_sink()); }
    /// As size(), setting ec instead of throwing.
    /// \param ec cleared, or set to errc::wrong_type.
    /// \return the count; 0 on a wrong reply.
    std::size_t size(std::error_code &ec) const { return count(detail::error_sink(ec)); }
    /// As size(), filling info instead of throwing.
    /// \param info cleared, or set to the code and message size() would throw.
    /// \return the count; 0 on a wrong reply.
    std::size_t size(error_info &info) const { return count(detail::error_sink(info)); }

    /// The first element of an aggregate: a walk, which reads each element
    /// in turn (prefer it to at() for more than one element).
    /// \return an iterator at the first element; equal to end() for none.
    /// \throws talmoro::system_error errc::wrong_type for another reply.
    iterator begin() const {
        (void)count(detail::error_sink());
        return iterator(view_);
    }
    /// The end of the elements of an aggregate.
    /// \return an iterator past the last element.
    /// \throws talmoro::system_error errc::wrong_type for another reply.
    iterator end() const {
        (void)count(detail::error_sink());
        return {};
    }

    /// An element of an aggregate by its index (of a map: key 0, value 0,
    /// key 1, ...), found by a walk from the first: its cost grows with
    /// the index.
    /// \param index the element's index from 0.
    /// \return a view of the element, valid as this one is.
    /// \throws talmoro::system_error errc::wrong_type for another reply,
    ///         errc::out_of_range for an index past the end.
    wire_view at(std::size_t index) const { return element(index, detail::error_sink()); }
    /// As at(index), setting ec instead of throwing.
    /// \param index the element's index from 0.
    /// \param ec    cleared, or set to errc::wrong_type or errc::out_of_range.
    /// \return a view of the element; no reply on failure.
    wire_view at(std::size_t index, std::error_code &ec) const {
        return element(index, detail::error_sink(ec));
    }
    /// As at(index), filling info instead of throwing.
    /// \param index the element's index from 0.
    /// \param info  cleared, or set to the code and message at(index) would
    ///              throw ("index 5 past the end of an array reply of 2
    ///              elements").
    /// \return a view of the element; no reply on failure.
    wire_view at(std::size_t index, error_info &info) const {
        return element(index, detail::error_sink(info));
    }
    /// An element by its index, as at(index).
    /// \param index the element's index from 0.
    /// \return a view of the element.
    /// \throws talmoro::system_error as at(index) does.
    wire_view operator[](std::size_t index) const { return at(index); }

    /// The reply as a value of type T, as reply_view::as<T>() gives it, for
    /// these types: std::string and std::string_view (pointing into the
    /// buffer: valid as the view is), the integer types (range-checked),
    /// double and float, bool, std::optional<U> (nil is std::nullopt),
    /// std::vector<U> (an array, set or push; a std::vector of std::pair
    /// also a map), std::pair<A, B> (an array or push of two), and
    /// wire_view itself.
    /// \tparam T one of the types above; any other is a compile error.
    /// \return the value.
    /// \throws talmoro::server_error for an error reply.
    /// \throws talmoro::system_error errc::wrong_type or errc::out_of_range
    ///         when the reply can't give a T, with reply_view::as<T>()'s
    ///         messages ("element 3: expected an integer reply, got a string
    ///         reply").
    template <class T>
    T as() const {
        return as_value<T>(detail::error_sink());
    }
    /// As as<T>(), setting ec instead of throwing.
    /// \tparam T the type asked for, as for as<T>().
    /// \param ec cleared, or set to what as<T>() would throw.
    /// \return the value; T{} on failure.
    template <class T>
    T as(std::error_code &ec) const {
        return as_value<T>(detail::error_sink(ec));
    }
    /// As as<T>(), filling info instead of throwing.
    /// \tparam T the type asked for, as for as<T>().
    /// \param info cleared, or set to the code and texts as<T>() would throw,
    ///             the server's text in info.server_text for an error reply.
    /// \return the value; T{} on failure.
    template <class T>
    T as(error_info &info) const {
        return as_value<T>(detail::error_sink(info));
    }

private:
    template <class T>
    friend T detail::convert_wire(const wire_view &view, detail::failure &f);
    template <class T>
    friend T detail::convert_wire_elements(const wire_view &view, detail::failure &f);

    // A record of the same fields on the stack, for the checks and messages
    // of the record path; its elements are never read. Null for no reply.
    struct node_copy {
        tovraReply node{};
        explicit node_copy(const tovraReplyView &view) noexcept {
            node.type = view.type;
            node.integer = view.integer;
            node.len = view.len;
            // Read through, never written: the record type has no const text.
            node.str = const_cast<char *>(view.str);  // NOLINT(cppcoreguidelines-pro-type-const-cast)
            node.elements = view.elements;
            node.dval = view.dval;
            std::memcpy(node.vtype, view.vtype, sizeof node.vtype);
        }
        const tovraReply *get() const noexcept { return node.type == 0 ? nullptr : &node; }
    };

    template <class T>
    static T failed(const detail::failure &f, detail::error_sink out) {
        detail::report(f, out);
        return T{};
    }

    template <class T, class Check, class Get>
    T member(detail::error_sink out, std::string_view expected, Check check, Get get) const {
        out.clear();
        if (view_.type != 0 && check(view_.type)) return get(view_);
        detail::failure f;
        const node_copy copy(view_);
        detail::wrong_type(f, expected, copy.get());
        return failed<T>(f, out);
    }

    std::string_view text(detail::error_sink out) const {
        return member<std::string_view>(
            out, "a string, status, error, double, big number or verbatim string reply",
            [](int t) {
                return t == TOVRA_REPLY_STRING || t == TOVRA_REPLY_STATUS || t == TOVRA_REPLY_ERROR ||
                       t == TOVRA_REPLY_DOUBLE || t == TOVRA_REPLY_BIGNUM || t == TOVRA_REPLY_VERB;
            },
            [](const tovraReplyView &v) { return std::string_view(v.str, static_cast<std::size_t>(v.len)); });
    }
    long long number(detail::error_sink out) const {
        return member<long long>(
            out, "an integer reply", [](int t) { return t == TOVRA_REPLY_INTEGER; },
            [](const tovraReplyView &v) { return v.integer; });
    }
    double floating(detail::error_sink out) const {
        return member<double>(
            out, "a double reply", [](int t) { return t == TOVRA_REPLY_DOUBLE; },
            [](const tovraReplyView &v) { return v.dval; });
    }
    bool truth(detail::error_sink out) const {
        return member<bool>(
            out, "a boolean reply", [](int t) { return t == TOVRA_REPLY_BOOL; },
            [](const tovraReplyView &v) { return v.integer != 0; });
    }
    std::string_view verbatim_format(detail::error_sink out) const {
        return member<std::string_view>(
            out, "a verbatim string reply", [](int t) { return t == TOVRA_REPLY_VERB; },
            [](const tovraReplyView &v) { return std::string_view(v.vtype, 3); });
    }
    std::size_t count(detail::error_sink out) const {
        return member<std::size_t>(
            out, "an array, map, set, attribute or push reply",
            [](int t) {
                return t == TOVRA_REPLY_ARRAY || t == TOVRA_REPLY_MAP || t == TOVRA_REPLY_SET ||
                       t == TOVRA_REPLY_PUSH;
            },
            [](const tovraReplyView &v) { return std::size_t{v.elements}; });
    }
    wire_view element(std::size_t index, detail::error_sink out) const {
        const std::size_t elements = count(out);
        if (out.failed()) return {};
        tovraReplyView found;
        if (index < elements && tovraReplyViewElement(&view_, index, &found) == TOVRA_OK)
            return wire_view(found);
        const node_copy copy(view_);
        return failed<wire_view>(
            detail::failure{errc::out_of_range, "index " + std::to_string(index) + " past the end of " +
                                                    detail::describe_node(copy.get())},
            out);
    }

    template <class T>
    T as_value(detail::error_sink out) const {
        out.clear();
        detail::failure f;
        T value = detail::convert_wire<T>(*this, f);
        if (!f) return value;
        return failed<T>(f, out);
    }

    tovraReplyView view_{};
};

namespace detail {

template <>
struct borrows_reply<wire_view> : std::true_type {};

template <class T>
T convert_wire_elements(const wire_view &view, failure &f) {
    using element_type = typename T::value_type;
    T values{};
    const bool pairs = view.is_map();
    if constexpr (!is_pair_of_values<element_type>::value) {
        if (!view.is_array() && !view.is_set() && !view.is_push()) {
            const wire_view::node_copy copy(view.view_);
            wrong_type(f, "an array, set or push reply", copy.get());
            return values;
        }
    } else if (!pairs && !view.is_array() && !view.is_set() && !view.is_push()) {
        const wire_view::node_copy copy(view.view_);
        wrong_type(f, "an array, set, push or map reply", copy.get());
        return values;
    }
    values.reserve(pairs ? view.view_.elements / 2 : view.view_.elements);
    std::size_t index = 0;
    // The failure names the element it happened at.
    const auto failed_at_element = [&] {
        f.prefix("element " + std::to_string(index));
        return T{};
    };
    for (auto it = view.begin(); it != view.end(); ++it, ++index) {
        if constexpr (is_pair_of_values<element_type>::value) {
            if (pairs) {
                auto key = convert_wire<typename element_type::first_type>(*it, f);
                if (f) return failed_at_element();
                ++it;
                ++index;
                auto value = convert_wire<typename element_type::second_type>(*it, f);
                if (f) return failed_at_element();
                values.emplace_back(std::move(key), std::move(value));
                continue;
            }
        }
        values.push_back(convert_wire<element_type>(*it, f));
        if (f) return failed_at_element();
    }
    return values;
}

template <class T>
T convert_wire(const wire_view &view, failure &f) {
    if constexpr (std::same_as<T, wire_view>) {
        if (!view) wrong_type(f, "a reply", nullptr);
        return view;
    } else if constexpr (is_optional<T>::value) {
        if (view.is_nil()) return std::nullopt;
        return convert_wire<typename T::value_type>(view, f);
    } else if constexpr (is_vector<T>::value) {
        const wire_view::node_copy copy(view.view_);
        if (copy.get() == nullptr) {
            wrong_type(f, "a reply", nullptr);
            return T{};
        }
        if (server_failure(copy.get(), f)) return T{};
        return convert_wire_elements<T>(view, f);
    } else if constexpr (is_pair_of_values<T>::value) {
        // An array or push of two elements, as reply_view reads a std::pair.
        const wire_view::node_copy copy(view.view_);
        if (copy.get() == nullptr) {
            wrong_type(f, "a reply", nullptr);
            return T{};
        }
        if (server_failure(copy.get(), f)) return T{};
        if ((!view.is_array() && !view.is_push()) || view.view_.elements != 2) {
            wrong_type(f, "an array or push reply of 2 elements", copy.get());
            return T{};
        }
        auto it = view.begin();
        auto first = convert_wire<typename T::first_type>(*it, f);
        if (f) {
            f.prefix("element 0");
            return T{};
        }
        auto second = convert_wire<typename T::second_type>(*++it, f);
        if (f) {
            f.prefix("element 1");
            return T{};
        }
        return T(std::move(first), std::move(second));
    } else {
        static_assert(std::same_as<T, std::string> || std::same_as<T, std::string_view> ||
                          std::same_as<T, bool> || reply_integer<T> || std::same_as<T, double> ||
                          std::same_as<T, float>,
                      "no conversion from a wire_view to this type");
        // A scalar reads from its fields alone, as the record of the same reply.
        const wire_view::node_copy copy(view.view_);
        return convert<T>(reply_view(copy.get()), f);
    }
}

}  // namespace detail
}  // namespace talmoro

#endif
