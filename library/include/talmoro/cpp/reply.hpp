/** \file
 * C++ interface: owning replies and views of reply nodes.
 *
 * Included by <talmoro/talmoro.hpp>; see there for the overview. */
#ifndef TALMORO_CPP_REPLY_HPP
#define TALMORO_CPP_REPLY_HPP

#include <talmoro/cpp/error.hpp>

#include <compare>
#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace talmoro {

/// The type of a reply node; the values are the C API's TOVRA_REPLY_*.
enum class reply_type : int {
    string = TOVRA_REPLY_STRING,      ///< A bulk string: bytes, binary-safe.
    array = TOVRA_REPLY_ARRAY,        ///< An array of reply nodes.
    integer = TOVRA_REPLY_INTEGER,    ///< A 64-bit signed integer.
    nil = TOVRA_REPLY_NIL,            ///< No value (a missing key, a null array).
    status = TOVRA_REPLY_STATUS,      ///< A status line, such as OK.
    error = TOVRA_REPLY_ERROR,        ///< An error reply of the server.
    double_ = TOVRA_REPLY_DOUBLE,     ///< Protocol 3: a double, dval(); its text in str().
    boolean = TOVRA_REPLY_BOOL,       ///< Protocol 3: a boolean, boolean().
    map = TOVRA_REPLY_MAP,            ///< Protocol 3: keys and values alternating; pairs().
    set = TOVRA_REPLY_SET,            ///< Protocol 3: a set of reply nodes.
    attribute = TOVRA_REPLY_ATTR,     ///< Protocol 3: a map about the next reply (own tables only).
    push = TOVRA_REPLY_PUSH,          ///< Protocol 3: data sent unasked, its kind first.
    big_number = TOVRA_REPLY_BIGNUM,  ///< Protocol 3: a big number, its digits in str().
    verbatim = TOVRA_REPLY_VERB,      ///< Protocol 3: a verbatim string, str(); its format vtype().
};

/// The name of a reply type ("string", "array", "big number", ...), for
/// messages.
/// \param type the type.
/// \return the name, a static text; "unknown" for a value outside the
///         enumeration.
constexpr std::string_view to_string(reply_type type) noexcept {
    switch (type) {
        case reply_type::string: return "string";
        case reply_type::array: return "array";
        case reply_type::integer: return "integer";
        case reply_type::nil: return "nil";
        case reply_type::status: return "status";
        case reply_type::error: return "error";
        case reply_type::double_: return "double";
        case reply_type::boolean: return "boolean";
        case reply_type::map: return "map";
        case reply_type::set: return "set";
        case reply_type::attribute: return "attribute";
        case reply_type::push: return "push";
        case reply_type::big_number: return "big number";
        case reply_type::verbatim: return "verbatim string";
    }
    return "unknown";
}

class reply_view;

namespace detail {

// The conversion behind as<T>(), defined in <talmoro/cpp/convert.hpp>.
template <class T>
T convert(reply_view node, failure &f);

// Maps and attributes: keys and values alternating, twice the pairs.
inline bool holds_pairs(const tovraReply *node) noexcept {
    return node->type == TOVRA_REPLY_MAP || node->type == TOVRA_REPLY_ATTR;
}

inline bool is_aggregate(const tovraReply *node) noexcept {
    return node->type == TOVRA_REPLY_ARRAY || node->type == TOVRA_REPLY_SET ||
           node->type == TOVRA_REPLY_PUSH || holds_pairs(node);
}

// What a node is, for the message of a mismatch: "an integer reply", "a
// set reply of 3 elements", "a map reply of 2 pairs".
inline std::string describe_node(const tovraReply *node) {
    if (node == nullptr) return "no reply";
    const std::string_view name = to_string(static_cast<reply_type>(node->type));
    const bool vowel =
        name.front() == 'a' || name.front() == 'e' || name.front() == 'i' || name.front() == 'u';
    std::string text = vowel ? "an " : "a ";
    text += name;
    text += " reply";
    if (holds_pairs(node))
        text += " of " + std::to_string(node->elements / 2) + " pairs";
    else if (is_aggregate(node))
        text += " of " + std::to_string(node->elements) + " elements";
    return text;
}

inline void wrong_type(failure &f, std::string_view expected, const tovraReply *node) {
    f.set(errc::wrong_type, "expected " + std::string(expected) + ", got " + describe_node(node));
}

}  // namespace detail

/// A non-owning view of one node of a reply tree (or of no node). Cheap to
/// copy; valid while the tree it points into lives. Every accessor checks
/// the node's type: asking for a member it doesn't have throws
/// talmoro::system_error (errc::wrong_type, errc::out_of_range), or sets
/// the std::error_code (or talmoro::error_info, with the exception's
/// message) of the non-throwing form, and never reads past the node.
class reply_view {
public:
    /// A random-access iterator over the elements of an aggregate node (an
    /// array, set, push, or a map's keys and values alternating), giving a
    /// reply_view per element. It satisfies std::random_access_iterator;
    /// valid while the tree lives. Moving it outside the elements, or
    /// comparing iterators of different nodes, is undefined, as for a
    /// pointer.
    class iterator {
    public:
        /// Random access: the C++20 iterator concepts hold.
        using iterator_concept = std::random_access_iterator_tag;
        /// Input only for the older algorithms: elements are views, not
        /// references.
        using iterator_category = std::input_iterator_tag;
        using value_type = reply_view;          ///< What an element is: a view.
        using difference_type = std::ptrdiff_t; ///< A distance between elements.
        using reference = reply_view;           ///< What `*it` gives: a view, by value.

        /// A singular iterator, which may only be assigned to or compared.
        iterator() = default;
        /// An iterator at an element of a node's element array.
        /// \param element the element; `node->element + index`.
        explicit iterator(tovraReply *const *element) noexcept : element_(element) {}

        /// The element.
        /// \return a view of the element the iterator is at.
        reply_view operator*() const noexcept { return reply_view(*element_); }
        /// The element n places on.
        /// \param n the distance; may be negative.
        /// \return a view of that element.
        reply_view operator[](difference_type n) const noexcept { return reply_view(element_[n]); }
        /// Moves to the next element.
        /// \return `*this`.
        iterator &operator++() noexcept { return *this += 1; }
        /// Moves to the next element.
        /// \return the iterator as it was before.
        // std::incrementable wants a plain iterator from i++, not a const one.
        // NOLINTNEXTLINE(cert-dcl21-cpp)
        iterator operator++(int) noexcept { return std::exchange(*this, *this + 1); }
        /// Moves to the element before.
        /// \return `*this`.
        iterator &operator--() noexcept { return *this -= 1; }
        /// Moves to the element before.
        /// \return the iterator as it was before.
        // NOLINTNEXTLINE(cert-dcl21-cpp)
        iterator operator--(int) noexcept { return std::exchange(*this, *this - 1); }
        /// Moves n elements on.
        /// \param n the distance; may be negative.
        /// \return `*this`.
        iterator &operator+=(difference_type n) noexcept {
            element_ += n;
            return *this;
        }
        /// Moves n elements back.
        /// \param n the distance; may be negative.
        /// \return `*this`.
        iterator &operator-=(difference_type n) noexcept {
            element_ -= n;
            return *this;
        }
        /// An iterator n elements on.
        /// \param i the start.
        /// \param n the distance; may be negative.
        /// \return the iterator at `i` moved on by `n`.
        friend iterator operator+(iterator i, difference_type n) noexcept { return i += n; }
        /// An iterator n elements on.
        /// \param n the distance; may be negative.
        /// \param i the start.
        /// \return the iterator at `i` moved on by `n`.
        friend iterator operator+(difference_type n, iterator i) noexcept { return i += n; }
        /// An iterator n elements back.
        /// \param i the start.
        /// \param n the distance; may be negative.
        /// \return the iterator at `i` moved back by `n`.
        friend iterator operator-(iterator i, difference_type n) noexcept { return i -= n; }
        /// The distance between two iterators of one node.
        /// \param a the later one.
        /// \param b the earlier one.
        /// \return how many elements `a` lies after `b`; negative when before.
        friend difference_type operator-(iterator a, iterator b) noexcept { return a.element_ - b.element_; }
        /// Whether two iterators are at the same element.
        /// \param a one iterator.
        /// \param b another of the same node.
        /// \return true when they are.
        friend bool operator==(iterator a, iterator b) noexcept { return a.element_ == b.element_; }
        /// The order of two iterators of one node, that of their elements.
        /// \param a one iterator.
        /// \param b another of the same node.
        /// \return the order of `a` to `b`.
        friend std::strong_ordering operator<=>(iterator a, iterator b) noexcept {
            return std::compare_three_way()(a.element_, b.element_);
        }

    private:
        tovraReply *const *element_ = nullptr;
    };

    /// A random-access iterator over the key/value pairs of a map (or of an
    /// array of field, value, ...), giving a std::pair of views per pair.
    /// It satisfies std::random_access_iterator; valid while the tree
    /// lives, with the same rules as iterator.
    class pair_iterator {
    public:
        /// Random access: the C++20 iterator concepts hold.
        using iterator_concept = std::random_access_iterator_tag;
        /// Input only for the older algorithms: pairs are made, not referred to.
        using iterator_category = std::input_iterator_tag;
        using value_type = std::pair<reply_view, reply_view>;  ///< A key and its value.
        using difference_type = std::ptrdiff_t;                ///< A distance in pairs.
        using reference = value_type;                          ///< What `*it` gives, by value.

        /// A singular iterator, which may only be assigned to or compared.
        pair_iterator() = default;
        /// An iterator at a pair of a node's element array.
        /// \param key the pair's key; `node->element + 2 * index`.
        explicit pair_iterator(tovraReply *const *key) noexcept : key_(key) {}

        /// The pair.
        /// \return views of the key and the value the iterator is at.
        value_type operator*() const noexcept { return {reply_view(key_[0]), reply_view(key_[1])}; }
        /// The pair n places on.
        /// \param n the distance in pairs; may be negative.
        /// \return views of that pair's key and value.
        value_type operator[](difference_type n) const noexcept { return *(*this + n); }
        /// Moves to the next pair.
        /// \return `*this`.
        pair_iterator &operator++() noexcept { return *this += 1; }
        /// Moves to the next pair.
        /// \return the iterator as it was before.
        // NOLINTNEXTLINE(cert-dcl21-cpp)
        pair_iterator operator++(int) noexcept { return std::exchange(*this, *this + 1); }
        /// Moves to the pair before.
        /// \return `*this`.
        pair_iterator &operator--() noexcept { return *this -= 1; }
        /// Moves to the pair before.
        /// \return the iterator as it was before.
        // NOLINTNEXTLINE(cert-dcl21-cpp)
        pair_iterator operator--(int) noexcept { return std::exchange(*this, *this - 1); }
        /// Moves n pairs on.
        /// \param n the distance; may be negative.
        /// \return `*this`.
        pair_iterator &operator+=(difference_type n) noexcept {
            key_ += 2 * n;
            return *this;
        }
        /// Moves n pairs back.
        /// \param n the distance; may be negative.
        /// \return `*this`.
        pair_iterator &operator-=(difference_type n) noexcept {
            key_ -= 2 * n;
            return *this;
        }
        /// An iterator n pairs on.
        /// \param i the start.
        /// \param n the distance; may be negative.
        /// \return the iterator at `i` moved on by `n`.
        friend pair_iterator operator+(pair_iterator i, difference_type n) noexcept { return i += n; }
        /// An iterator n pairs on.
        /// \param n the distance; may be negative.
        /// \param i the start.
        /// \return the iterator at `i` moved on by `n`.
        friend pair_iterator operator+(difference_type n, pair_iterator i) noexcept { return i += n; }
        /// An iterator n pairs back.
        /// \param i the start.
        /// \param n the distance; may be negative.
        /// \return the iterator at `i` moved back by `n`.
        friend pair_iterator operator-(pair_iterator i, difference_type n) noexcept { return i -= n; }
        /// The distance between two iterators of one node.
        /// \param a the later one.
        /// \param b the earlier one.
        /// \return how many pairs `a` lies after `b`; negative when before.
        friend difference_type operator-(pair_iterator a, pair_iterator b) noexcept {
            return (a.key_ - b.key_) / 2;
        }
        /// Whether two iterators are at the same pair.
        /// \param a one iterator.
        /// \param b another of the same node.
        /// \return true when they are.
        friend bool operator==(pair_iterator a, pair_iterator b) noexcept { return a.key_ == b.key_; }
        /// The order of two iterators of one node, that of their pairs.
        /// \param a one iterator.
        /// \param b another of the same node.
        /// \return the order of `a` to `b`.
        friend std::strong_ordering operator<=>(pair_iterator a, pair_iterator b) noexcept {
            return std::compare_three_way()(a.key_, b.key_);
        }

    private:
        tovraReply *const *key_ = nullptr;
    };

    /// The key/value pairs of a map node, a range of pair_iterator (a
    /// std::ranges::random_access_range and sized_range). Cheap to copy;
    /// valid while the tree lives.
    class pair_range {
    public:
        /// No pairs.
        pair_range() = default;
        /// The pairs of a node's element array.
        /// \param keys  the first key, `node->element`.
        /// \param pairs the number of pairs, half the node's elements.
        pair_range(tovraReply *const *keys, std::size_t pairs) noexcept : keys_(keys), pairs_(pairs) {}
        /// The first pair.
        /// \return an iterator at the first pair; end() when there is none.
        pair_iterator begin() const noexcept { return pair_iterator(keys_); }
        /// The end of the pairs.
        /// \return an iterator past the last pair.
        pair_iterator end() const noexcept {
            return pair_iterator(keys_) + static_cast<std::ptrdiff_t>(pairs_);
        }
        /// The number of pairs.
        /// \return half the node's elements.
        std::size_t size() const noexcept { return pairs_; }
        /// Whether there are no pairs.
        /// \return true for an empty map.
        bool empty() const noexcept { return pairs_ == 0; }

    private:
        tovraReply *const *keys_ = nullptr;
        std::size_t pairs_ = 0;
    };

    /// A view of no node: every accessor reports errc::wrong_type.
    reply_view() = default;
    /// A view of a node of a tree from the C API.
    /// \param node the node, which stays owned by its tree and must outlive
    ///             the view; null gives a view of no node.
    explicit reply_view(const tovraReply *node) noexcept : node_(node) {}

    /// The node, for the C API.
    /// \return the node, still owned by its tree; null for a view of no
    ///         node.
    const tovraReply *native_handle() const noexcept { return node_; }
    /// Whether the view refers to a node.
    /// \return false for a view of no node.
    explicit operator bool() const noexcept { return node_ != nullptr; }

    /// The node's type.
    /// \return the type.
    /// \throws talmoro::system_error errc::wrong_type for a view of no node.
    reply_type type() const {
        if (node_ == nullptr) detail::throw_failure(detail::failure{errc::wrong_type, "no reply"});
        return static_cast<reply_type>(node_->type);
    }

    /// \name Whether the node is of one type
    /// Each is false for any other type, and for a view of no node.
    ///@{

    /// \return true for a bulk string node.
    bool is_string() const noexcept { return has_type(TOVRA_REPLY_STRING); }
    /// \return true for an array node.
    bool is_array() const noexcept { return has_type(TOVRA_REPLY_ARRAY); }
    /// \return true for an integer node.
    bool is_integer() const noexcept { return has_type(TOVRA_REPLY_INTEGER); }
    /// \return true for a nil node (protocol 3's null included).
    bool is_nil() const noexcept { return has_type(TOVRA_REPLY_NIL); }
    /// \return true for a status node.
    bool is_status() const noexcept { return has_type(TOVRA_REPLY_STATUS); }
    /// \return true for an error reply of the server (protocol 3's blob
    ///         error included).
    bool is_error() const noexcept { return has_type(TOVRA_REPLY_ERROR); }
    /// \return true for a double node.
    bool is_double() const noexcept { return has_type(TOVRA_REPLY_DOUBLE); }
    /// \return true for a boolean node.
    bool is_bool() const noexcept { return has_type(TOVRA_REPLY_BOOL); }
    /// \return true for a map node.
    bool is_map() const noexcept { return has_type(TOVRA_REPLY_MAP); }
    /// \return true for a set node.
    bool is_set() const noexcept { return has_type(TOVRA_REPLY_SET); }
    /// \return true for an attribute node.
    bool is_attribute() const noexcept { return has_type(TOVRA_REPLY_ATTR); }
    /// \return true for a push node.
    bool is_push() const noexcept { return has_type(TOVRA_REPLY_PUSH); }
    /// \return true for a big number node.
    bool is_big_number() const noexcept { return has_type(TOVRA_REPLY_BIGNUM); }
    /// \return true for a verbatim string node.
    bool is_verbatim() const noexcept { return has_type(TOVRA_REPLY_VERB); }
    /// \return true for a node with elements: an array, map, set, attribute
    ///         or push.
    bool is_aggregate() const noexcept { return node_ != nullptr && detail::is_aggregate(node_); }
    ///@}

    /// The text of a node that has one: the bytes of a string, status or
    /// error node, a double's text as the server wrote it ("3.14", "inf"),
    /// a big number's digits, a verbatim string's text without its format.
    /// \return the bytes, binary-safe, valid while the tree lives.
    /// \throws talmoro::system_error errc::wrong_type for any other node.
    std::string_view str() const { return text(detail::error_sink()); }
    /// As str(), setting ec instead of throwing.
    /// \param ec cleared, or set to errc::wrong_type.
    /// \return the bytes; an empty view on a wrong node.
    std::string_view str(std::error_code &ec) const { return text(detail::error_sink(ec)); }
    /// As str(), filling info instead of throwing.
    /// \param info cleared, or set to the code and message str() would
    ///             throw ("expected a string, status, error, double, big
    ///             number or verbatim string reply, got an integer reply").
    /// \return the bytes; an empty view on a wrong node.
    std::string_view str(error_info &info) const { return text(detail::error_sink(info)); }

    /// The value of an integer node.
    /// \return the value.
    /// \throws talmoro::system_error errc::wrong_type for any other node.
    long long integer() const { return number(detail::error_sink()); }
    /// As integer(), setting ec instead of throwing.
    /// \param ec cleared, or set to errc::wrong_type.
    /// \return the value; 0 on a wrong node.
    long long integer(std::error_code &ec) const { return number(detail::error_sink(ec)); }
    /// As integer(), filling info instead of throwing.
    /// \param info cleared, or set to the code and message integer() would
    ///             throw.
    /// \return the value; 0 on a wrong node.
    long long integer(error_info &info) const { return number(detail::error_sink(info)); }

    /// The value of a double node (protocol 3).
    /// \return the value; infinities and NaN as the server sent them.
    /// \throws talmoro::system_error errc::wrong_type for any other node
    ///         (as<double>() also reads integers and texts).
    double dval() const { return floating(detail::error_sink()); }
    /// As dval(), setting ec instead of throwing.
    /// \param ec cleared, or set to errc::wrong_type.
    /// \return the value; 0 on a wrong node.
    double dval(std::error_code &ec) const { return floating(detail::error_sink(ec)); }
    /// As dval(), filling info instead of throwing.
    /// \param info cleared, or set to the code and message dval() would
    ///             throw.
    /// \return the value; 0 on a wrong node.
    double dval(error_info &info) const { return floating(detail::error_sink(info)); }

    /// The value of a boolean node (protocol 3).
    /// \return the value.
    /// \throws talmoro::system_error errc::wrong_type for any other node
    ///         (as<bool>() also reads the integers 0 and 1).
    bool boolean() const { return truth(detail::error_sink()); }
    /// As boolean(), setting ec instead of throwing.
    /// \param ec cleared, or set to errc::wrong_type.
    /// \return the value; false on a wrong node.
    bool boolean(std::error_code &ec) const { return truth(detail::error_sink(ec)); }
    /// As boolean(), filling info instead of throwing.
    /// \param info cleared, or set to the code and message boolean() would
    ///             throw.
    /// \return the value; false on a wrong node.
    bool boolean(error_info &info) const { return truth(detail::error_sink(info)); }

    /// The format of a verbatim string node (protocol 3), such as "txt" or
    /// "mkd"; its text is str().
    /// \return the three bytes as the server sent them, valid while the
    ///         tree lives.
    /// \throws talmoro::system_error errc::wrong_type for any other node.
    std::string_view vtype() const { return verbatim_format(detail::error_sink()); }
    /// As vtype(), setting ec instead of throwing.
    /// \param ec cleared, or set to errc::wrong_type.
    /// \return the format; an empty view on a wrong node.
    std::string_view vtype(std::error_code &ec) const { return verbatim_format(detail::error_sink(ec)); }
    /// As vtype(), filling info instead of throwing.
    /// \param info cleared, or set to the code and message vtype() would
    ///             throw.
    /// \return the format; an empty view on a wrong node.
    std::string_view vtype(error_info &info) const { return verbatim_format(detail::error_sink(info)); }

    /// The element count of an aggregate node: an array, set, push, or a
    /// map or attribute, whose keys and values count one each (as the C
    /// record's `elements`, and as an array of field, value, ... under
    /// protocol 2; pairs() counts pairs).
    /// \return the number of elements, 0 included.
    /// \throws talmoro::system_error errc::wrong_type for any other node.
    std::size_t size() const { return count(detail::error_sink()); }
    /// As size(), setting ec instead of throwing.
    /// \param ec cleared, or set to errc::wrong_type.
    /// \return the count; 0 on a wrong node.
    std::size_t size(std::error_code &ec) const { return count(detail::error_sink(ec)); }
    /// As size(), filling info instead of throwing.
    /// \param info cleared, or set to the code and message size() would
    ///             throw.
    /// \return the count; 0 on a wrong node.
    std::size_t size(error_info &info) const { return count(detail::error_sink(info)); }

    /// An element of an aggregate node (of a map: key 0, value 0, key 1,
    /// ...).
    /// \param index the element's index from 0.
    /// \return a view of the element, valid while the tree lives.
    /// \throws talmoro::system_error errc::wrong_type for another node,
    ///         errc::out_of_range for an index past the end.
    reply_view operator[](std::size_t index) const { return element(index, detail::error_sink()); }
    /// An element of an aggregate node, as operator[].
    /// \param index the element's index from 0.
    /// \return a view of the element.
    /// \throws talmoro::system_error as operator[] does.
    reply_view at(std::size_t index) const { return element(index, detail::error_sink()); }
    /// As at(index), setting ec instead of throwing.
    /// \param index the element's index from 0.
    /// \param ec    cleared, or set to errc::wrong_type or
    ///              errc::out_of_range.
    /// \return a view of the element; a view of no node on failure.
    reply_view at(std::size_t index, std::error_code &ec) const {
        return element(index, detail::error_sink(ec));
    }
    /// As at(index), filling info instead of throwing.
    /// \param index the element's index from 0.
    /// \param info  cleared, or set to the code and message at(index)
    ///              would throw ("index 5 past the end of an array reply
    ///              of 2 elements").
    /// \return a view of the element; a view of no node on failure.
    reply_view at(std::size_t index, error_info &info) const {
        return element(index, detail::error_sink(info));
    }

    /// The first element of an aggregate node.
    /// \return an iterator at the first element; equal to end() for no
    ///         elements.
    /// \throws talmoro::system_error errc::wrong_type for another node.
    iterator begin() const { return iterator(elements()); }
    /// The end of the elements of an aggregate node.
    /// \return an iterator past the last element.
    /// \throws talmoro::system_error errc::wrong_type for another node.
    iterator end() const { return iterator(elements() + node_->elements); }

    /// The key/value pairs of a map or attribute node, or of an array of
    /// field, value, ... (what protocol 2 sends in place of a map), so
    /// that one loop reads both:
    /// `for (auto [field, value] : r.pairs()) ...`.
    /// \return the pairs, valid while the tree lives.
    /// \throws talmoro::system_error errc::wrong_type for another node and
    ///         for an array of an odd count.
    pair_range pairs() const { return pair_list(detail::error_sink()); }
    /// As pairs(), setting ec instead of throwing.
    /// \param ec cleared, or set to errc::wrong_type.
    /// \return the pairs; none on a wrong node.
    pair_range pairs(std::error_code &ec) const { return pair_list(detail::error_sink(ec)); }
    /// As pairs(), filling info instead of throwing.
    /// \param info cleared, or set to the code and message pairs() would
    ///             throw ("expected a map reply or an array reply of
    ///             field/value pairs, got a set reply of 3 elements").
    /// \return the pairs; none on a wrong node.
    pair_range pairs(error_info &info) const { return pair_list(detail::error_sink(info)); }

    /// The node as a value of type T. Nil is refused unless T is a
    /// std::optional, and an error reply whatever T is; otherwise each type
    /// takes:
    ///
    /// - std::string, std::string_view: a string or status node, and of
    ///   protocol 3 a verbatim string (its text), a big number (its digits)
    ///   or a double (the server's text); the view points into the tree;
    /// - an integer type: an integer node whose value the type holds;
    /// - double, float: a double node, an integer node, a big number, or a
    ///   string or status node holding a number;
    /// - bool: a boolean node, an integer node 0 or 1, or the status OK;
    /// - std::optional<U>: nil as std::nullopt, anything else as U;
    /// - std::vector<U>: an array, set or push node, each element as U; a
    ///   std::vector of std::pair also a map node, a pair per key;
    /// - std::map<K, V>, std::unordered_map<K, V>: a map node, or an array
    ///   node of field/value pairs (protocol 2's form), a key given twice
    ///   keeping its last value;
    /// - std::set<U>, std::unordered_set<U>: a set or array node, each
    ///   element as U;
    /// - std::pair<A, B>, std::tuple<A, ...>: an array or push node of
    ///   that many elements;
    /// - reply_view: any node, as it is.
    ///
    /// \tparam T one of the types above; any other is a compile error.
    /// \return the value. Texts are copied, except into std::string_view.
    /// \throws talmoro::server_error for an error node.
    /// \throws talmoro::system_error errc::wrong_type or errc::out_of_range
    ///         when the node can't give a T; the message says what was
    ///         expected, what came and where in the tree, such as "element
    ///         3: expected an integer reply, got a string reply" or
    ///         "expected a map reply or an array reply of field/value
    ///         pairs, got a set reply of 3 elements".
    template <class T>
    T as() const {
        return as_value<T>(detail::error_sink());
    }
    /// As as<T>(), setting ec instead of throwing.
    /// \tparam T the type asked for, as for as<T>().
    /// \param ec cleared, or set to what as<T>() would throw:
    ///           errc::server_error, errc::wrong_type, errc::out_of_range.
    /// \return the value; T{} on failure.
    template <class T>
    T as(std::error_code &ec) const {
        return as_value<T>(detail::error_sink(ec));
    }
    /// As as<T>(), filling info instead of throwing.
    /// \tparam T the type asked for, as for as<T>().
    /// \param info cleared, or set to the code and message as<T>() would
    ///             throw (where in the tree included), with the server's
    ///             text in info.server_text for an error reply.
    /// \return the value; T{} on failure.
    template <class T>
    T as(error_info &info) const {
        return as_value<T>(detail::error_sink(info));
    }

private:
    // Reports f and gives what the non-throwing form returns then.
    template <class T>
    static T failed(const detail::failure &f, detail::error_sink out) {
        detail::report(f, out);
        return T{};
    }

    bool has_type(int type) const noexcept { return node_ != nullptr && node_->type == type; }

    template <class T>
    T as_value(detail::error_sink out) const {
        out.clear();
        detail::failure f;
        T value = detail::convert<T>(*this, f);
        if (!f) return value;
        return failed<T>(f, out);
    }

    // A member of the node when check(node) holds it, else the mismatch.
    template <class T, class Check, class Get>
    T member(detail::error_sink out, std::string_view expected, Check check, Get get) const {
        out.clear();
        if (node_ != nullptr && check(node_)) return get(node_);
        detail::failure f;
        detail::wrong_type(f, expected, node_);
        return failed<T>(f, out);
    }

    std::string_view text(detail::error_sink out) const {
        return member<std::string_view>(
            out, "a string, status, error, double, big number or verbatim string reply",
            [](const tovraReply *n) {
                return n->type == TOVRA_REPLY_STRING || n->type == TOVRA_REPLY_STATUS ||
                       n->type == TOVRA_REPLY_ERROR || n->type == TOVRA_REPLY_DOUBLE ||
                       n->type == TOVRA_REPLY_BIGNUM || n->type == TOVRA_REPLY_VERB;
            },
            [](const tovraReply *n) { return std::string_view(n->str, static_cast<std::size_t>(n->len)); });
    }
    long long number(detail::error_sink out) const {
        return member<long long>(
            out, "an integer reply", [](const tovraReply *n) { return n->type == TOVRA_REPLY_INTEGER; },
            [](const tovraReply *n) { return n->integer; });
    }
    double floating(detail::error_sink out) const {
        return member<double>(
            out, "a double reply", [](const tovraReply *n) { return n->type == TOVRA_REPLY_DOUBLE; },
            [](const tovraReply *n) { return n->dval; });
    }
    bool truth(detail::error_sink out) const {
        return member<bool>(
            out, "a boolean reply", [](const tovraReply *n) { return n->type == TOVRA_REPLY_BOOL; },
            [](const tovraReply *n) { return n->integer != 0; });
    }
    std::string_view verbatim_format(detail::error_sink out) const {
        return member<std::string_view>(
            out, "a verbatim string reply", [](const tovraReply *n) { return n->type == TOVRA_REPLY_VERB; },
            [](const tovraReply *n) { return std::string_view(n->vtype, 3); });
    }
    std::size_t count(detail::error_sink out) const {
        return member<std::size_t>(
            out, "an array, map, set, attribute or push reply",
            [](const tovraReply *n) { return detail::is_aggregate(n); },
            [](const tovraReply *n) { return std::size_t{n->elements}; });
    }
    reply_view element(std::size_t index, detail::error_sink out) const {
        const std::size_t elements = count(out);
        if (out.failed()) return {};
        if (index < elements) return reply_view(node_->element[index]);
        return failed<reply_view>(
            detail::failure{errc::out_of_range, "index " + std::to_string(index) + " past the end of " +
                                                    detail::describe_node(node_)},
            out);
    }
    tovraReply *const *elements() const {
        count(detail::error_sink());
        return node_->element;
    }
    pair_range pair_list(detail::error_sink out) const {
        out.clear();
        if (node_ != nullptr &&
            (detail::holds_pairs(node_) || (node_->type == TOVRA_REPLY_ARRAY && node_->elements % 2 == 0)))
            return {node_->element, node_->elements / 2};
        detail::failure f;
        detail::wrong_type(f, "a map reply or an array reply of field/value pairs", node_);
        return failed<pair_range>(f, out);
    }

    const tovraReply *node_ = nullptr;
};

namespace detail {

// Types whose values point into the reply they came from.
template <class T>
struct borrows_reply : std::false_type {};
template <>
struct borrows_reply<std::string_view> : std::true_type {};
template <>
struct borrows_reply<reply_view> : std::true_type {};
template <template <class...> class Template, class... Ts>
struct borrows_reply<Template<Ts...>> : std::disjunction<borrows_reply<Ts>...> {};

template <class T>
inline constexpr bool borrows_reply_v = borrows_reply<T>::value;

}  // namespace detail

/// The owner of a whole reply tree, released exactly once (with
/// freeReplyObject) when the reply goes. Move-only. Gives the accessors
/// of reply_view for its root.
class reply {
public:
    /// An empty reply (no tree).
    reply() = default;
    /// Takes ownership of a tree from the C API.
    /// \param root the tree's root, as tovraGetReply or tovraReaderGetReply
    ///             gave it, released by this reply from now on; null gives
    ///             an empty reply.
    explicit reply(tovraReply *root) noexcept : root_(root) {}
    /// Takes over another reply's tree.
    /// \param other the reply taken over; empty afterwards.
    reply(reply &&other) noexcept : root_(std::exchange(other.root_, nullptr)) {}
    /// Releases the tree held before, then takes over other's.
    /// \param other the reply taken over; empty afterwards.
    /// \return `*this`.
    reply &operator=(reply &&other) noexcept {
        if (this != &other) {
            free();
            root_ = std::exchange(other.root_, nullptr);
        }
        return *this;
    }
    reply(const reply &) = delete;
    reply &operator=(const reply &) = delete;
    /// Releases the tree, if any, with freeReplyObject.
    ~reply() { free(); }

    /// The root, for the C API.
    /// \return the root, still owned here (never release it); null for an
    ///         empty reply.
    const tovraReply *native_handle() const noexcept { return root_; }
    /// Gives up ownership of the tree; the reply is empty afterwards.
    /// \return the root, which the caller releases with freeReplyObject;
    ///         null for an empty reply.
    [[nodiscard]] tovraReply *release() noexcept { return std::exchange(root_, nullptr); }
    /// Whether the reply holds a tree.
    /// \return false for an empty reply.
    explicit operator bool() const noexcept { return root_ != nullptr; }

    /// A view of the root.
    /// \return the view, valid while this reply holds the tree; a view of
    ///         no node for an empty reply.
    reply_view view() const &noexcept { return reply_view(root_); }
    /// A view of the root, as view().
    /// \return the view, valid while this reply holds the tree.
    operator reply_view() const &noexcept { return view(); }  // NOLINT(google-explicit-constructor)
    /// Refused on a temporary reply: the view would outlive its tree.
    reply_view view() const && = delete;
    /// Refused on a temporary reply: the view would outlive its tree.
    operator reply_view() const && = delete;  // NOLINT(google-explicit-constructor)

    /// \name The accessors of reply_view, for the root
    /// An empty reply answers as a view of no node does.
    ///@{

    /// \copydoc reply_view::type()
    reply_type type() const { return view().type(); }
    /// \copydoc reply_view::is_string()
    bool is_string() const noexcept { return view().is_string(); }
    /// \copydoc reply_view::is_array()
    bool is_array() const noexcept { return view().is_array(); }
    /// \copydoc reply_view::is_integer()
    bool is_integer() const noexcept { return view().is_integer(); }
    /// \copydoc reply_view::is_nil()
    bool is_nil() const noexcept { return view().is_nil(); }
    /// \copydoc reply_view::is_status()
    bool is_status() const noexcept { return view().is_status(); }
    /// \copydoc reply_view::is_error()
    bool is_error() const noexcept { return view().is_error(); }
    /// \copydoc reply_view::is_double()
    bool is_double() const noexcept { return view().is_double(); }
    /// \copydoc reply_view::is_bool()
    bool is_bool() const noexcept { return view().is_bool(); }
    /// \copydoc reply_view::is_map()
    bool is_map() const noexcept { return view().is_map(); }
    /// \copydoc reply_view::is_set()
    bool is_set() const noexcept { return view().is_set(); }
    /// \copydoc reply_view::is_attribute()
    bool is_attribute() const noexcept { return view().is_attribute(); }
    /// \copydoc reply_view::is_push()
    bool is_push() const noexcept { return view().is_push(); }
    /// \copydoc reply_view::is_big_number()
    bool is_big_number() const noexcept { return view().is_big_number(); }
    /// \copydoc reply_view::is_verbatim()
    bool is_verbatim() const noexcept { return view().is_verbatim(); }
    /// \copydoc reply_view::is_aggregate()
    bool is_aggregate() const noexcept { return view().is_aggregate(); }
    /// \copydoc reply_view::str() const
    std::string_view str() const { return view().str(); }
    /// \copydoc reply_view::str(std::error_code &) const
    std::string_view str(std::error_code &ec) const { return view().str(ec); }
    /// \copydoc reply_view::str(error_info &) const
    std::string_view str(error_info &info) const { return view().str(info); }
    /// \copydoc reply_view::integer() const
    long long integer() const { return view().integer(); }
    /// \copydoc reply_view::integer(std::error_code &) const
    long long integer(std::error_code &ec) const { return view().integer(ec); }
    /// \copydoc reply_view::integer(error_info &) const
    long long integer(error_info &info) const { return view().integer(info); }
    /// \copydoc reply_view::dval() const
    double dval() const { return view().dval(); }
    /// \copydoc reply_view::dval(std::error_code &) const
    double dval(std::error_code &ec) const { return view().dval(ec); }
    /// \copydoc reply_view::dval(error_info &) const
    double dval(error_info &info) const { return view().dval(info); }
    /// \copydoc reply_view::boolean() const
    bool boolean() const { return view().boolean(); }
    /// \copydoc reply_view::boolean(std::error_code &) const
    bool boolean(std::error_code &ec) const { return view().boolean(ec); }
    /// \copydoc reply_view::boolean(error_info &) const
    bool boolean(error_info &info) const { return view().boolean(info); }
    /// \copydoc reply_view::vtype() const
    std::string_view vtype() const { return view().vtype(); }
    /// \copydoc reply_view::vtype(std::error_code &) const
    std::string_view vtype(std::error_code &ec) const { return view().vtype(ec); }
    /// \copydoc reply_view::vtype(error_info &) const
    std::string_view vtype(error_info &info) const { return view().vtype(info); }
    /// \copydoc reply_view::size() const
    std::size_t size() const { return view().size(); }
    /// \copydoc reply_view::size(std::error_code &) const
    std::size_t size(std::error_code &ec) const { return view().size(ec); }
    /// \copydoc reply_view::size(error_info &) const
    std::size_t size(error_info &info) const { return view().size(info); }
    /// \copydoc reply_view::operator[]()
    reply_view operator[](std::size_t index) const { return view()[index]; }
    /// \copydoc reply_view::at(std::size_t) const
    reply_view at(std::size_t index) const { return view().at(index); }
    /// \copydoc reply_view::at(std::size_t, std::error_code &) const
    reply_view at(std::size_t index, std::error_code &ec) const { return view().at(index, ec); }
    /// \copydoc reply_view::at(std::size_t, error_info &) const
    reply_view at(std::size_t index, error_info &info) const { return view().at(index, info); }
    /// \copydoc reply_view::begin()
    reply_view::iterator begin() const { return view().begin(); }
    /// \copydoc reply_view::end()
    reply_view::iterator end() const { return view().end(); }
    /// \copydoc reply_view::pairs() const
    reply_view::pair_range pairs() const & { return view().pairs(); }
    /// \copydoc reply_view::pairs(std::error_code &) const
    reply_view::pair_range pairs(std::error_code &ec) const & { return view().pairs(ec); }
    /// \copydoc reply_view::pairs(error_info &) const
    reply_view::pair_range pairs(error_info &info) const & { return view().pairs(info); }
    /// Refused on a temporary reply: the pairs would outlive their tree.
    reply_view::pair_range pairs() const && = delete;
    /// Refused on a temporary reply: the pairs would outlive their tree.
    reply_view::pair_range pairs(std::error_code &) const && = delete;
    /// Refused on a temporary reply: the pairs would outlive their tree.
    reply_view::pair_range pairs(error_info &) const && = delete;
    ///@}

    /// The root as a value of type T, as reply_view::as<T>() gives it.
    /// \tparam T the type asked for, as for reply_view::as<T>().
    /// \return the value; an empty reply is errc::wrong_type, as a view of
    ///         no node is.
    /// \throws talmoro::server_error, talmoro::system_error as
    ///         reply_view::as<T>() does.
    template <class T>
    T as() const & {
        return view().as<T>();
    }
    /// As as<T>(), on a temporary reply. Types that point into the tree
    /// (std::string_view, reply_view, containers of them) are refused at
    /// compile time: the tree goes with the reply.
    /// \tparam T the type asked for; one that owns its value.
    /// \return the value.
    /// \throws talmoro::server_error, talmoro::system_error as
    ///         reply_view::as<T>() does.
    template <class T>
    T as() const && {
        static_assert(!detail::borrows_reply_v<T>, "the value would point into a reply that is about to go");
        return view().as<T>();
    }
    /// As as<T>(), setting ec instead of throwing.
    /// \tparam T the type asked for.
    /// \param ec cleared, or set to what as<T>() would throw.
    /// \return the value; T{} on failure.
    template <class T>
    T as(std::error_code &ec) const & {
        return view().as<T>(ec);
    }
    /// As as<T>(ec) on a temporary reply, refusing at compile time the
    /// types that point into the tree.
    /// \tparam T the type asked for; one that owns its value.
    /// \param ec cleared, or set to what as<T>() would throw.
    /// \return the value; T{} on failure.
    template <class T>
    T as(std::error_code &ec) const && {
        static_assert(!detail::borrows_reply_v<T>, "the value would point into a reply that is about to go");
        return view().as<T>(ec);
    }
    /// As as<T>(), filling info instead of throwing.
    /// \tparam T the type asked for.
    /// \param info cleared, or set to the code and texts as<T>() would
    ///             throw, as for reply_view::as<T>(error_info &).
    /// \return the value; T{} on failure.
    template <class T>
    T as(error_info &info) const & {
        return view().as<T>(info);
    }
    /// As as<T>(info) on a temporary reply, refusing at compile time the
    /// types that point into the tree.
    /// \tparam T the type asked for; one that owns its value.
    /// \param info cleared, or set to the code and texts as<T>() would
    ///             throw.
    /// \return the value; T{} on failure.
    template <class T>
    T as(error_info &info) const && {
        static_assert(!detail::borrows_reply_v<T>, "the value would point into a reply that is about to go");
        return view().as<T>(info);
    }

private:
    void free() noexcept {
        if (root_ != nullptr) freeReplyObject(root_);
    }

    tovraReply *root_ = nullptr;
};

}  // namespace talmoro

#endif
