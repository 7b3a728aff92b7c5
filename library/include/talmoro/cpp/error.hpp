/** \file
 * C++ interface: error codes, their category and the exceptions.
 *
 * Included by <talmoro/talmoro.hpp>; see there for the overview. */
#ifndef TALMORO_CPP_ERROR_HPP
#define TALMORO_CPP_ERROR_HPP

#if !defined(__cplusplus) || __cplusplus < 202002L
#  error "the talmoro C++ interface needs C++20 (compile with -std=c++20 or later)"
#endif

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <utility>

#include <talmoro/talmoro.h>

namespace talmoro {

/// Error codes of the C++ interface. The first five are the context's (and
/// the reader's) own codes, with the same values as TOVRA_ERR_*; the rest
/// come from this interface. Their category is talmoro::category().
enum class errc : int {
    io = TOVRA_ERR_IO,              ///< A socket or system call failed.
    other = TOVRA_ERR_OTHER,        ///< Anything else, such as a host that can't be resolved.
    eof = TOVRA_ERR_EOF,            ///< The server closed the connection.
    protocol = TOVRA_ERR_PROTOCOL,  ///< The server's bytes broke the reply grammar.
    out_of_memory = TOVRA_ERR_OOM,  ///< Out of memory.
    wrong_type = 64,                ///< A reply node lacks the member or value asked of it.
    out_of_range,                   ///< An index past the end, a number the asked type can't hold.
    server_error,                   ///< An error reply where a value was asked for.
    invalid_argument,               ///< A null C string, an empty command, a negative time-out.
    pipeline_pending,               ///< A pipeline's commands are queued on the connection.
};

namespace detail {

class error_category final : public std::error_category {
public:
    const char *name() const noexcept override { return "talmoro"; }
    std::string message(int code) const override {
        switch (static_cast<errc>(code)) {
            case errc::io: return "I/O error";
            case errc::other: return "other error";
            case errc::eof: return "connection closed by the server";
            case errc::protocol: return "protocol error";
            case errc::out_of_memory: return "out of memory";
            case errc::wrong_type: return "unexpected reply type";
            case errc::out_of_range: return "out of range";
            case errc::server_error: return "server error reply";
            case errc::invalid_argument: return "invalid argument";
            case errc::pipeline_pending: return "pipeline commands pending";
        }
        return "unknown talmoro error";
    }
};

}  // namespace detail

/// The category of talmoro::errc, named "talmoro". Never fails.
/// \return the one instance of the program.
inline const std::error_category &category() noexcept {
    static const detail::error_category instance;
    return instance;
}

/// An error_code of talmoro::category(). Found by argument-dependent lookup,
/// so that `std::error_code ec = talmoro::errc::eof;` works. Never fails.
/// \param code the code.
/// \return the code in talmoro::category().
inline std::error_code make_error_code(errc code) noexcept { return {static_cast<int>(code), category()}; }

/// What every throwing operation of the interface throws (except for
/// std::bad_alloc from the standard library). code() is a talmoro::errc;
/// what() holds the context's (or the interface's) message, then ": " and
/// the code's text.
class system_error : public std::system_error {
public:
    /// An error with the given code and message.
    /// \param code    the code; code() gives it in talmoro::category().
    /// \param message the context's or the interface's message, which
    ///                what() starts with.
    /// \throws std::bad_alloc when the message can't be copied.
    system_error(errc code, const std::string &message) : std::system_error(make_error_code(code), message) {}
};

/// Thrown when the server answered with an error reply and a typed value
/// was asked for. code() is errc::server_error.
class server_error : public system_error {
public:
    /// An error reply, with the server's text.
    /// \param message the full description: the server's text, with where
    ///                it came from ("command 2: ERR ...").
    /// \param text    the server's text alone.
    /// \throws std::bad_alloc when the texts can't be copied.
    server_error(const std::string &message, std::string text)
        : system_error(errc::server_error, message),
          text_(std::make_shared<const std::string>(std::move(text))) {}

    /// The text of the server's error reply, such as "ERR unknown command".
    /// \return the text, valid while the exception (or a copy of it) lives.
    const std::string &text() const noexcept { return *text_; }

private:
    // Shared, so that copying the exception never throws.
    std::shared_ptr<const std::string> text_;
};

/// A failure of a non-throwing call in full: its code and the texts that
/// the throwing form's exception would carry. Every operation that takes a
/// trailing std::error_code & takes an error_info & in its place; the
/// texts are copied on failure only, and a call that succeeds clears them.
struct error_info {
    /// The code, as the std::error_code form sets it
    /// (`info.code == talmoro::errc::eof`); no error after a success.
    std::error_code code;
    /// What the exception's what() starts with. That is the context's
    /// message ("Connection refused"), the interface's ("expected an integer
    /// reply, got a string reply"), or the server's text with where it came
    /// from ("command 2: ERR ..."); empty when there is no error.
    std::string message;
    /// For errc::server_error the server's text alone, as
    /// talmoro::server_error::text() gives it; empty otherwise.
    std::string server_text;

    /// Whether there is an error.
    /// \return true when code holds one.
    explicit operator bool() const noexcept { return static_cast<bool>(code); }
    /// Clears the code and both texts, keeping their storage. Never fails.
    void clear() noexcept {
        code.clear();
        message.clear();
        server_text.clear();
    }
};

namespace detail {

// A failure on its way to the caller: thrown, or stored by an error_sink.
struct failure {
    errc code{};
    std::string message;
    std::size_t server_text_length = 0;  // errc::server_error: the server's text ends the message

    explicit operator bool() const noexcept { return code != errc{}; }
    void set(errc c, std::string text) {
        code = c;
        message = std::move(text);
    }
    // Says where a failure of a part happened: "element 3: ...".
    void prefix(std::string_view where) { message.insert(0, std::string(where) + ": "); }
};

// The recorded error of a context (tovraContext, tovraClusterContext); a
// missing reply without one (which a blocking context never gives) is
// reported as errc::other.
template <class Context>
failure context_failure(const Context *context) {
    failure f;
    if (context->err != 0)
        f.set(static_cast<errc>(context->err), context->errmsg);
    else
        f.set(errc::other, "no reply");
    return f;
}

// The error a context (tovraContext, tovraClusterContext) holds, or no
// error; none for a null context.
template <class Context>
std::error_code context_error(const Context *context) noexcept {
    if (context == nullptr || context->err == 0) return {};
    return make_error_code(static_cast<errc>(context->err));
}

// The message of context_error(); empty for a null context.
template <class Context>
std::string_view context_message(const Context *context) noexcept {
    return context == nullptr ? std::string_view() : std::string_view(context->errmsg);
}

[[noreturn]] inline void throw_failure(const failure &f) {
    if (f.code == errc::server_error)
        throw server_error(f.message, f.message.substr(f.message.size() - f.server_text_length));
    throw system_error(f.code, f.message);
}

// Where a failure goes: thrown (the default, for a throwing form), or
// stored in the std::error_code or the error_info of a non-throwing one.
// Two pointers, passed by value: the success path only carries it along.
class error_sink {
public:
    error_sink() = default;
    explicit error_sink(std::error_code &ec) noexcept : code_(&ec) {}
    explicit error_sink(error_info &info) noexcept : code_(&info.code), info_(&info) {}

    bool throws() const noexcept { return code_ == nullptr; }
    // Whether a failure has been stored since clear().
    bool failed() const noexcept { return code_ != nullptr && *code_; }
    void clear() const noexcept {
        if (info_ != nullptr)
            info_->clear();
        else if (code_ != nullptr)
            code_->clear();
    }
    void store(const failure &f) const {
        *code_ = make_error_code(f.code);
        if (info_ == nullptr) return;
        info_->message = f.message;
        if (f.code == errc::server_error)
            info_->server_text.assign(f.message, f.message.size() - f.server_text_length);
        else
            info_->server_text.clear();
    }

private:
    std::error_code *code_ = nullptr;
    error_info *info_ = nullptr;
};

// Throws the failure, or stores it in the non-throwing form's output.
inline void report(const failure &f, error_sink out) {
    if (out.throws()) throw_failure(f);
    out.store(f);
}

// What make(failure &) gives, its failure thrown or stored in out (cleared
// first); in the non-throwing forms make's result is given either way.
template <class Make>
auto made_or_report(Make &&make, error_sink out) {
    out.clear();
    failure f;
    auto made = make(f);
    if (f) report(f, out);
    return made;
}

// Whether a parameter pack ends in the std::error_code & or error_info &
// of a non-throwing overload.
template <class... Args>
constexpr bool ends_with_error_output = [] {
    if constexpr (sizeof...(Args) == 0) {
        return false;
    } else {
        using last = std::tuple_element_t<sizeof...(Args) - 1, std::tuple<Args...>>;
        return std::is_same_v<last, std::error_code &> || std::is_same_v<last, error_info &>;
    }
}();

// Calls run(out, args...) with out the sink of the trailing output of a
// non-throwing call, cleared first, or a throwing sink.
template <class Run, class... Args>
decltype(auto) split_error_code(Run &&run, Args &&...args) {
    if constexpr (ends_with_error_output<Args...>) {
        auto all = std::forward_as_tuple(std::forward<Args>(args)...);
        constexpr std::size_t count = sizeof...(Args) - 1;
        return [&]<std::size_t... I>(std::index_sequence<I...>)->decltype(auto) {
            const error_sink out(std::get<count>(all));
            out.clear();
            return run(out, std::get<I>(all)...);
        }
        (std::make_index_sequence<count>{});
    } else {
        return run(error_sink(), args...);
    }
}

}  // namespace detail
}  // namespace talmoro

/// \cond
// Lets a talmoro::errc convert to std::error_code; the standard library's
// own trait, which has no place in this reference.
template <>
struct std::is_error_code_enum<talmoro::errc> : std::true_type {};
/// \endcond

#endif
