// talmoro C++ interface: the connection, its commands and transactions.
// Included by <talmoro/talmoro.hpp>; see there for the overview.
#ifndef TALMORO_CPP_CONNECTION_HPP
#define TALMORO_CPP_CONNECTION_HPP

#include <talmoro/cpp/arguments.hpp>
#include <talmoro/cpp/convert.hpp>
#include <talmoro/cpp/error.hpp>
#include <talmoro/cpp/format_string.hpp>
#include <talmoro/cpp/reply.hpp>

#include <chrono>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace talmoro {

class pipeline;

/// How connection::connect connects.
struct connect_options {
    /// Bounds the connect itself; zero waits as long as the system does.
    std::chrono::microseconds connect_timeout{0};
    /// Bounds every send and receive of a command; zero means no bound.
    std::chrono::microseconds command_timeout{0};
};

namespace detail {

inline timeval to_timeval(std::chrono::microseconds duration) noexcept {
    const auto micros = duration.count();
    return {static_cast<decltype(timeval::tv_sec)>(micros / 1'000'000),
            static_cast<decltype(timeval::tv_usec)>(micros % 1'000'000)};
}

// Whether host and options may go to a C connect; f says why not.
inline bool connect_arguments_valid(std::string_view host, const connect_options &options, failure &f) {
    using std::chrono::microseconds;
    if (options.connect_timeout < microseconds::zero() || options.command_timeout < microseconds::zero())
        f.set(errc::invalid_argument, "negative time-out");
    else if (host.find('\0') != std::string_view::npos)
        f.set(errc::invalid_argument, "host name holds a zero byte");
    return !f;
}

// The value of a reply as Result; a failure thrown or stored in *ec.
template <class Result>
Result value_or_report(reply_view node, failure &f, std::error_code *ec) {
    Result value = convert<Result>(node, f);
    if (!f) return value;
    report(f, ec);
    return Result{};
}

// The reply of a command as the caller asked for it: the reply itself, or
// its value as Result; failures thrown or stored in *ec.
template <class Result>
Result finish(reply r, failure &f, std::error_code *ec) {
    if (f) {
        report(f, ec);
        return Result{};
    }
    if constexpr (std::is_same_v<Result, reply>) {
        return r;
    } else {
        return value_or_report<Result>(r.view(), f, ec);
    }
}

// The reply whose root a C call returned, or none and the context's
// failure when it returned null.
template <class Context>
reply adopt_reply(void *root, const Context *context, failure &f) {
    if (root != nullptr) return reply(static_cast<tovraReply *>(root));
    f = context_failure(context);
    return {};
}

// A command's reply, from send(failure &, values...), as the caller asked
// for it (see finish()); a trailing std::error_code & of args selects the
// non-throwing form.
template <class Result, class Send, class... Args>
Result command_result(Send &&send, Args &&...args) {
    static_assert(!borrows_reply_v<Result>, "the value would point into a reply that is about to go");
    return split_error_code(
        [&](std::error_code *ec, const auto &...values) {
            failure f;
            reply r = send(f, values...);
            return finish<Result>(std::move(r), f, ec);
        },
        std::forward<Args>(args)...);
}

}  // namespace detail

/// A blocking connection to a server: the owner of a C context, released
/// with tovraFree when the connection goes. Move-only. A connection in use
/// by a pipeline must stay where it is (not moved, assigned to or
/// destroyed) while the pipeline lives. Not thread-safe: one thread at a time.
///
/// Every operation has a throwing form (talmoro::system_error with the
/// context's message, talmoro::server_error for an error reply where a
/// typed value was asked for) and a non-throwing form that takes a
/// std::error_code & as its last argument. An error of the context is
/// final, as in the C API: connect anew.
class connection {
public:
    /// A connection to nothing; every command on it fails with
    /// errc::invalid_argument.
    connection() = default;
    connection(connection &&other) noexcept
        : context_(std::exchange(other.context_, nullptr)),
          queue_owner_(std::exchange(other.queue_owner_, nullptr)) {}
    connection &operator=(connection &&other) noexcept {
        if (this != &other) {
            tovraFree(context_);
            context_ = std::exchange(other.context_, nullptr);
            queue_owner_ = std::exchange(other.queue_owner_, nullptr);
        }
        return *this;
    }
    connection(const connection &) = delete;
    connection &operator=(const connection &) = delete;
    ~connection() { tovraFree(context_); }

    /// Connects to host:port over TCP, blocking until connected or failed
    /// (bounded by options.connect_timeout when not zero), then sets the
    /// command time-out when not zero. Throws talmoro::system_error with the
    /// context's code and message (errc::io "Connection refused", ...), or
    /// errc::invalid_argument for a negative time-out or a host holding a
    /// zero byte.
    static connection connect(std::string_view host, int port, const connect_options &options = {}) {
        return open(host, port, options, nullptr);
    }
    /// As connect(); on failure sets ec and returns a connection to nothing.
    static connection connect(std::string_view host, int port, const connect_options &options,
                              std::error_code &ec) {
        ec.clear();
        return open(host, port, options, &ec);
    }

    /// The C context, still owned here; null for a connection to nothing.
    tovraContext *native_handle() const noexcept { return context_; }
    /// The socket handle; 0 when there is none.
    int fd() const noexcept { return context_ == nullptr ? 0 : context_->sock; }
    /// Whether the connection holds a context.
    explicit operator bool() const noexcept { return context_ != nullptr; }
    /// The context's error (final once set), or no error.
    std::error_code error() const noexcept { return detail::context_error(context_); }
    /// The context's error message; empty when there is no error.
    std::string_view error_message() const noexcept { return detail::context_message(context_); }

    /// Sends one command made of the arguments (see command_argument: text,
    /// bytes, numbers, pairs, ranges of them; binary-safe) and blocks for
    /// its reply. With Result = reply (the default) a server error reply is
    /// an ordinary reply; with any other Result the reply's value is given
    /// as reply::as<Result>() does, an error reply being a
    /// talmoro::server_error. Nothing is allocated but the context's
    /// output buffer and the reply, unless ranges bring more than 16
    /// arguments (then one block for their vector). A trailing
    /// std::error_code & selects the non-throwing form, which returns an
    /// empty reply (or Result{}) on failure. Fails with
    /// errc::pipeline_pending while a pipeline holds queued commands.
    template <class Result = reply, class... Args>
    Result command(Args &&...args) {
        return detail::command_result<Result>(
            [&](detail::failure &f, const auto &...values) { return send(f, values...); },
            std::forward<Args>(args)...);
    }

    /// Sends one command given as a format of the C formatter (tovraCommand)
    /// and its values, checked at compile time (see basic_format_string),
    /// and blocks for its reply. Result, errors and the trailing
    /// std::error_code & as for command(). A format that gives no argument,
    /// a null `%s` value, and `%b` of a null pointer with a length are
    /// errc::invalid_argument, found before anything reaches the context,
    /// which stays usable.
    template <class Result = reply, class... Args>
    Result format(format_string<Args...> format, Args &&...args) {
        return detail::command_result<Result>(
            [&](detail::failure &f, const auto &...values) {
                if (!usable(f) || !detail::format_values::check(format, f, values...)) return reply();
                void *root = tovraCommand(context_, format.get(), values...);
                return detail::adopt_reply(root, context_, f);
            },
            std::forward<Args>(args)...);
    }

    /// Runs body(pipeline &) to queue commands between MULTI and EXEC, sends
    /// them all in one write and gives the reply of EXEC: an array of the
    /// commands' replies, nil when a WATCHed key changed, an error reply
    /// when the server refused a queued command. With a Result other than
    /// reply, that reply's value (std::optional<...> takes the nil). What
    /// body throws propagates and nothing of the transaction is sent.
    template <class Result = reply, class Body>
    Result transaction(Body &&body) {
        return run_transaction<Result>(body, nullptr);
    }
    /// As transaction(body); failures of the connection set ec.
    template <class Result = reply, class Body>
    Result transaction(Body &&body, std::error_code &ec) {
        ec.clear();
        return run_transaction<Result>(body, &ec);
    }

private:
    friend class pipeline;

    explicit connection(tovraContext *context) noexcept : context_(context) {}

    static connection open(std::string_view host, int port, const connect_options &options,
                           std::error_code *ec) {
        detail::failure f;
        connection opened = open(host, port, options, f);
        if (f) detail::report(f, ec);
        return opened;
    }

    static connection open(std::string_view host, int port, const connect_options &options,
                           detail::failure &f) {
        using std::chrono::microseconds;
        if (!detail::connect_arguments_valid(host, options, f)) return {};
        const std::string name(host);
        tovraContext *context =
            options.connect_timeout == microseconds::zero()
                ? tovraConnect(name.c_str(), port)
                : tovraConnectWithTimeout(name.c_str(), port, detail::to_timeval(options.connect_timeout));
        if (context == nullptr) {
            f.set(errc::out_of_memory, "Out of memory");
            return {};
        }
        connection opened(context);
        if (context->err == 0 && options.command_timeout != microseconds::zero() &&
            tovraSetTimeout(context, detail::to_timeval(options.command_timeout)) != TOVRA_OK &&
            context->err == 0)
            f.set(errc::other, "the command time-out could not be set");
        if (context->err != 0) f = detail::context_failure(context);
        if (f) return {};
        return opened;
    }

    // Whether commands may be sent now.
    bool usable(detail::failure &f) const {
        if (context_ == nullptr) {
            f.set(errc::invalid_argument, "no connection");
        } else if (queue_owner_ != nullptr) {
            f.set(errc::pipeline_pending, "a pipeline's commands are queued on this connection");
        }
        return !f;
    }

    template <class... Args>
    reply send(detail::failure &f, const Args &...args) {
        static_assert((command_argument<Args> && ...), "every argument must be a command_argument");
        if (!usable(f)) return {};
        detail::argument_list<Args...> list(args...);
        if (!list.check(f)) return {};
        void *root = tovraCommandArgv(context_, list.count(), list.pointers(), list.lengths());
        return detail::adopt_reply(root, context_, f);
    }

    template <class Result, class Body>
    Result run_transaction(Body &body, std::error_code *ec);

    tovraContext *context_ = nullptr;
    const pipeline *queue_owner_ = nullptr;  // the pipeline whose commands are in the output buffer
};

}  // namespace talmoro

#endif
