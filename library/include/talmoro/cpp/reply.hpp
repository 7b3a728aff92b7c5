// talmoro C++ interface: owning replies and views of reply nodes.
// Included by <talmoro/talmoro.hpp>; see there for the overview.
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
    string = TOVRA_REPLY_STRING,
    array = TOVRA_REPLY_ARRAY,
    integer = TOVRA_REPLY_INTEGER,
    nil = TOVRA_REPLY_NIL,
    status = TOVRA_REPLY_STATUS,
    error = TOVRA_REPLY_ERROR,
};

/// The name of a reply type ("string", "array", ...), for messages.
constexpr std::string_view to_string(reply_type type) noexcept {
    switch (type) {
        case reply_type::string: return "string";
        case reply_type::array: return "array";
        case reply_type::integer: return "integer";
        case reply_type::nil: return "nil";
        case reply_type::status: return "status";
        case reply_type::error: return "error";
    }
    return "unknown";
}

class reply_view;

namespace detail {

// The conversion behind as<T>(), defined in <talmoro/cpp/convert.hpp>.
template <class T>
T convert(reply_view node, failure &f);

// What a node is, for the message of a mismatch: "an integer reply".
inline std::string describe_node(const tovraReply *node) {
    if (node == nullptr) return "no reply";
    const std::string_view name = to_string(static_cast<reply_type>(node->type));
    const bool vowel = name.front() == 'a' || name.front() == 'e' || name.front() == 'i';
    std::string text = vowel ? "an " : "a ";
    text += name;
    text += " reply";
    if (node->type == TOVRA_REPLY_ARRAY) text += " of " + std::to_string(node->elements) + " elements";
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
/// the error_code of the non-throwing form, and never reads past the node.
class reply_view {
public:
    /// A random-access iterator over the elements of an array node, giving
    /// a reply_view per element.
    class iterator {
    public:
        using iterator_concept = std::random_access_iterator_tag;
        using iterator_category = std::input_iterator_tag;  // elements are views, not references
        using value_type = reply_view;
        using difference_type = std::ptrdiff_t;
        using reference = reply_view;

        iterator() = default;
        explicit iterator(tovraReply *const *element) noexcept : element_(element) {}

        reply_view operator*() const noexcept { return reply_view(*element_); }
        reply_view operator[](difference_type n) const noexcept { return reply_view(element_[n]); }
        iterator &operator++() noexcept { return *this += 1; }
        // std::incrementable wants a plain iterator from i++, not a const one.
        // NOLINTNEXTLINE(cert-dcl21-cpp)
        iterator operator++(int) noexcept { return std::exchange(*this, *this + 1); }
        iterator &operator--() noexcept { return *this -= 1; }
        // NOLINTNEXTLINE(cert-dcl21-cpp)
        iterator operator--(int) noexcept { return std::exchange(*this, *this - 1); }
        iterator &operator+=(difference_type n) noexcept {
            element_ += n;
            return *this;
        }
        iterator &operator-=(difference_type n) noexcept {
            element_ -= n;
            return *this;
        }
        friend iterator operator+(iterator i, difference_type n) noexcept { return i += n; }
        friend iterator operator+(difference_type n, iterator i) noexcept { return i += n; }
        friend iterator operator-(iterator i, difference_type n) noexcept { return i -= n; }
        friend difference_type operator-(iterator a, iterator b) noexcept { return a.element_ - b.element_; }
        friend bool operator==(iterator a, iterator b) noexcept { return a.element_ == b.element_; }
        friend std::strong_ordering operator<=>(iterator a, iterator b) noexcept {
            return std::compare_three_way()(a.element_, b.element_);
        }

    private:
        tovraReply *const *element_ = nullptr;
    };

    /// A view of no node: every accessor reports errc::wrong_type.
    reply_view() = default;
    /// A view of node (may be null), which stays owned by its tree.
    explicit reply_view(const tovraReply *node) noexcept : node_(node) {}

    /// The node, for the C API; null for a view of no node.
    const tovraReply *native_handle() const noexcept { return node_; }
    /// Whether the view refers to a node.
    explicit operator bool() const noexcept { return node_ != nullptr; }

    /// The node's type. Throws errc::wrong_type for a view of no node.
    reply_type type() const {
        if (node_ == nullptr) detail::throw_failure(detail::failure{errc::wrong_type, "no reply"});
        return static_cast<reply_type>(node_->type);
    }
    /// Whether the node is a nil reply (false for no node).
    bool is_nil() const noexcept { return node_ != nullptr && node_->type == TOVRA_REPLY_NIL; }
    /// Whether the node is an error reply (false for no node).
    bool is_error() const noexcept { return node_ != nullptr && node_->type == TOVRA_REPLY_ERROR; }

    /// The bytes of a string, status or error node (binary-safe; valid while
    /// the tree lives). Throws errc::wrong_type for any other node.
    std::string_view str() const { return text(nullptr); }
    /// As str(); on a wrong node sets ec and returns an empty view.
    std::string_view str(std::error_code &ec) const { return text(&ec); }

    /// The value of an integer node. Throws errc::wrong_type for any other.
    long long integer() const { return number(nullptr); }
    /// As integer(); on a wrong node sets ec and returns 0.
    long long integer(std::error_code &ec) const { return number(&ec); }

    /// The element count of an array node. Throws errc::wrong_type for any
    /// other node.
    std::size_t size() const { return count(nullptr); }
    /// As size(); on a wrong node sets ec and returns 0.
    std::size_t size(std::error_code &ec) const { return count(&ec); }

    /// Element index of an array node. Throws errc::wrong_type for another
    /// node, errc::out_of_range for an index past the end.
    reply_view operator[](std::size_t index) const { return element(index, nullptr); }
    /// As operator[].
    reply_view at(std::size_t index) const { return element(index, nullptr); }
    /// As operator[]; on failure sets ec and returns a view of no node.
    reply_view at(std::size_t index, std::error_code &ec) const { return element(index, &ec); }

    /// The elements of an array node. Throws errc::wrong_type for another node.
    iterator begin() const { return iterator(elements()); }
    iterator end() const { return iterator(elements() + node_->elements); }

    /// The node as a value of type T (see the overview in talmoro.hpp for
    /// the types and what each takes). Throws talmoro::server_error for an
    /// error reply, talmoro::system_error with errc::wrong_type or
    /// errc::out_of_range when the node can't give a T; the message says
    /// what was expected, what came and where in the tree.
    template <class T>
    T as() const {
        detail::failure f;
        T value = detail::convert<T>(*this, f);
        if (f) detail::throw_failure(f);
        return value;
    }
    /// As as<T>(); on failure sets ec and returns T{}.
    template <class T>
    T as(std::error_code &ec) const {
        ec.clear();
        detail::failure f;
        T value = detail::convert<T>(*this, f);
        if (!f) return value;
        ec = make_error_code(f.code);
        return T{};
    }

private:
    // Reports f and gives what the non-throwing form returns then.
    template <class T>
    static T failed(const detail::failure &f, std::error_code *ec) {
        detail::report(f, ec);
        return T{};
    }

    bool has_type(int type) const noexcept { return node_ != nullptr && node_->type == type; }

    std::string_view text(std::error_code *ec) const {
        if (ec != nullptr) ec->clear();
        if (has_type(TOVRA_REPLY_STRING) || has_type(TOVRA_REPLY_STATUS) || has_type(TOVRA_REPLY_ERROR))
            return {node_->str, static_cast<std::size_t>(node_->len)};
        detail::failure f;
        detail::wrong_type(f, "a string, status or error reply", node_);
        return failed<std::string_view>(f, ec);
    }
    long long number(std::error_code *ec) const {
        if (ec != nullptr) ec->clear();
        if (has_type(TOVRA_REPLY_INTEGER)) return node_->integer;
        detail::failure f;
        detail::wrong_type(f, "an integer reply", node_);
        return failed<long long>(f, ec);
    }
    std::size_t count(std::error_code *ec) const {
        if (ec != nullptr) ec->clear();
        if (has_type(TOVRA_REPLY_ARRAY)) return node_->elements;
        detail::failure f;
        detail::wrong_type(f, "an array reply", node_);
        return failed<std::size_t>(f, ec);
    }
    reply_view element(std::size_t index, std::error_code *ec) const {
        const std::size_t elements = count(ec);
        if (ec != nullptr && *ec) return {};
        if (index < elements) return reply_view(node_->element[index]);
        return failed<reply_view>(
            detail::failure{errc::out_of_range, "index " + std::to_string(index) + " past the end of " +
                                                    detail::describe_node(node_)},
            ec);
    }
    tovraReply *const *elements() const {
        count(nullptr);
        return node_->element;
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
    /// Takes ownership of a root from the C API (may be null).
    explicit reply(tovraReply *root) noexcept : root_(root) {}
    reply(reply &&other) noexcept : root_(std::exchange(other.root_, nullptr)) {}
    reply &operator=(reply &&other) noexcept {
        if (this != &other) {
            free();
            root_ = std::exchange(other.root_, nullptr);
        }
        return *this;
    }
    reply(const reply &) = delete;
    reply &operator=(const reply &) = delete;
    ~reply() { free(); }

    /// The root, still owned here; null for an empty reply.
    const tovraReply *native_handle() const noexcept { return root_; }
    /// Gives up ownership: the caller releases the root with freeReplyObject.
    [[nodiscard]] tovraReply *release() noexcept { return std::exchange(root_, nullptr); }
    /// Whether the reply holds a tree.
    explicit operator bool() const noexcept { return root_ != nullptr; }

    /// A view of the root; valid while this reply holds the tree.
    reply_view view() const &noexcept { return reply_view(root_); }
    operator reply_view() const &noexcept { return view(); }  // NOLINT(google-explicit-constructor)
    /// Refused on a temporary reply: the view would outlive its tree.
    reply_view view() const && = delete;
    operator reply_view() const && = delete;  // NOLINT(google-explicit-constructor)

    /// The accessors of reply_view, for the root.
    reply_type type() const { return view().type(); }
    bool is_nil() const noexcept { return view().is_nil(); }
    bool is_error() const noexcept { return view().is_error(); }
    std::string_view str() const { return view().str(); }
    std::string_view str(std::error_code &ec) const { return view().str(ec); }
    long long integer() const { return view().integer(); }
    long long integer(std::error_code &ec) const { return view().integer(ec); }
    std::size_t size() const { return view().size(); }
    std::size_t size(std::error_code &ec) const { return view().size(ec); }
    reply_view operator[](std::size_t index) const { return view()[index]; }
    reply_view at(std::size_t index) const { return view().at(index); }
    reply_view at(std::size_t index, std::error_code &ec) const { return view().at(index, ec); }
    reply_view::iterator begin() const { return view().begin(); }
    reply_view::iterator end() const { return view().end(); }

    /// The root as a value of type T, as reply_view::as<T>(). On a
    /// temporary reply, types that point into the tree (std::string_view,
    /// reply_view, containers of them) are refused at compile time.
    template <class T>
    T as() const & {
        return view().as<T>();
    }
    template <class T>
    T as() const && {
        static_assert(!detail::borrows_reply_v<T>, "the value would point into a reply that is about to go");
        return view().as<T>();
    }
    /// As as<T>(); on failure sets ec and returns T{}.
    template <class T>
    T as(std::error_code &ec) const & {
        return view().as<T>(ec);
    }
    template <class T>
    T as(std::error_code &ec) const && {
        static_assert(!detail::borrows_reply_v<T>, "the value would point into a reply that is about to go");
        return view().as<T>(ec);
    }

private:
    void free() noexcept {
        if (root_ != nullptr) freeReplyObject(root_);
    }

    tovraReply *root_ = nullptr;
};

}  // namespace talmoro

#endif
