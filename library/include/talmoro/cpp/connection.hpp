/** \file
 * C++ interface: the connection, its commands and transactions.
 *
 * Included by <talmoro/talmoro.hpp>; see there for the overview. */
#ifndef TALMORO_CPP_CONNECTION_HPP
#define TALMORO_CPP_CONNECTION_HPP

#include <talmoro/cpp/arguments.hpp>
#include <talmoro/cpp/convert.hpp>
#include <talmoro/cpp/error.hpp>
#include <talmoro/cpp/format_string.hpp>
#include <talmoro/cpp/options.hpp>
#include <talmoro/cpp/reply.hpp>
#include <talmoro/cpp/sentinel.hpp>
#include <talmoro/cpp/wire_view.hpp>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

namespace talmoro {

class pipeline;

namespace detail {
// How a pool's lease lends a connection a context it does not own (pool.hpp).
struct connection_access;
}  // namespace detail

/// What connection::hello sends besides the version; an empty text is not
/// sent.
struct hello_options {
    /// The user to authenticate as (`AUTH user password`); empty for the
    /// server's default user. Needs a password.
    std::string_view user{};
    /// The password; empty for no `AUTH`.
    std::string_view password{};
    /// A name for the connection (`SETNAME`); empty for none.
    std::string_view client_name{};
};

/// What a connection's client-side cache has done since
/// connection::enable_client_cache (tovraClientCacheStats).
struct client_cache_stats {
    std::uint64_t hits = 0;           ///< Commands answered from the cache, without a round trip.
    std::uint64_t misses = 0;         ///< Cacheable commands that went to the server.
    std::uint64_t invalidations = 0;  ///< Keys the server said had changed (a flush counts one).
    std::size_t entries = 0;          ///< Replies cached now.
    std::size_t bytes = 0;            ///< The memory the cached entries hold now.
};

/// What on_push takes (connection::on_push, async_connection::on_push): a
/// callable that can be called with the push, a talmoro::reply.
template <class Handler>
concept push_handler = std::invocable<std::add_lvalue_reference_t<std::decay_t<Handler>>, reply>;

namespace detail {

// A push handler of any callable type, behind one virtual call.
class push_handler_base {
public:
    push_handler_base() = default;
    push_handler_base(const push_handler_base &) = delete;
    push_handler_base &operator=(const push_handler_base &) = delete;
    virtual ~push_handler_base() = default;
    virtual void call(reply push) = 0;
};

template <class Handler>
class push_handler_for final : public push_handler_base {
public:
    explicit push_handler_for(Handler handler) : handler_(std::move(handler)) {}
    void call(reply push) override { std::invoke(handler_, std::move(push)); }

private:
    Handler handler_;
};

// Where the C context hands a connection's pushes. On the heap, so that the
// pointer the C side keeps stays valid when the connection moves.
struct push_state {
    std::unique_ptr<push_handler_base> handler;
    // A handler replaced while it runs, kept until it returns.
    std::unique_ptr<push_handler_base> retired;
    // The first exception of the handler not rethrown yet: none may cross
    // the C call that runs the handler.
    std::exception_ptr thrown;
    bool running = false;

    static void deliver(void *priv, void *root) noexcept {
        auto *state = static_cast<push_state *>(priv);
        reply push(static_cast<tovraReply *>(root));  // released here unless the handler keeps it
        if (state->handler == nullptr) return;
        state->running = true;
        try {
            state->handler->call(std::move(push));
        } catch (...) {
            if (state->thrown == nullptr) state->thrown = std::current_exception();
        }
        state->running = false;
        state->retired.reset();
    }
};

// Handlers whose emptiness says "no handler".
template <class T>
struct is_nullable_handler : std::is_pointer<T> {};
template <class Signature>
struct is_nullable_handler<std::function<Signature>> : std::true_type {};

// The value of a reply as Result; a failure thrown or stored in out.
template <class Result>
Result value_or_report(reply_view node, failure &f, error_sink out) {
    Result value = convert<Result>(node, f);
    if (!f) return value;
    report(f, out);
    return Result{};
}

// The reply of a command as the caller asked for it: the reply itself, or
// its value as Result; failures thrown or stored in out.
template <class Result>
Result finish(reply r, failure &f, error_sink out) {
    if (f) {
        report(f, out);
        return Result{};
    }
    if constexpr (std::is_same_v<Result, reply>) {
        return r;
    } else {
        return value_or_report<Result>(r.view(), f, out);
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
// for it (see finish()); a trailing std::error_code & or error_info & of
// args selects the non-throwing form.
template <class Result, class Send, class... Args>
Result command_result(Send &&send, Args &&...args) {
    static_assert(!borrows_reply_v<Result>, "the value would point into a reply that is about to go");
    return split_error_code(
        [&](error_sink out, const auto &...values) {
            failure f;
            reply r = send(f, values...);
            return finish<Result>(std::move(r), f, out);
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
/// std::error_code & as its last argument, or a talmoro::error_info & that
/// gets the exception's message (and the server's text) beside the code.
/// An error of the context is final, as in the C API: connect anew.
class connection {
public:
    /// A connection to nothing; every command on it fails with
    /// errc::invalid_argument.
    connection() = default;
    /// Takes over another connection's context.
    /// \param other the connection taken over, which no pipeline may be
    ///              using; a connection to nothing afterwards.
    connection(connection &&other) noexcept
        : context_(std::exchange(other.context_, nullptr)),
          queue_owner_(std::exchange(other.queue_owner_, nullptr)),
          push_(std::move(other.push_)) {}
    /// Releases the context held before (as the destructor does), then
    /// takes over other's.
    /// \param other the connection taken over; a connection to nothing
    ///              afterwards. No pipeline may be using either.
    /// \return `*this`.
    connection &operator=(connection &&other) noexcept {
        if (this != &other) {
            tovraFree(context_);
            context_ = std::exchange(other.context_, nullptr);
            queue_owner_ = std::exchange(other.queue_owner_, nullptr);
            push_ = std::move(other.push_);
        }
        return *this;
    }
    connection(const connection &) = delete;
    connection &operator=(const connection &) = delete;
    /// Closes the socket and releases the context with tovraFree, which may
    /// block for up to 2 seconds while the system still sends data.
    ~connection() { tovraFree(context_); }

    /// Connects as the options say and sets the connection up, blocking
    /// until both are done or failed (bounded by the time-outs), through
    /// tovraConnectWithOptions: over TCP to options.host and options.port,
    /// or to options.unix_path; then keepalive, the command time-out, TLS,
    /// and `AUTH`, `SELECT` and `CLIENT SETNAME` in one round trip, each
    /// when asked for. tovraReconnect on native_handle() repeats all of it.
    /// \param options how to connect and what to set up (see
    ///                connect_options); options.tls must live until this
    ///                returns.
    /// \return the connection, connected and set up; owned by the caller.
    /// \throws talmoro::system_error with the context's code and message:
    ///         the connect's (errc::io "Connection refused", errc::other for
    ///         a host that can't be resolved, ...), the handshake's, a
    ///         refused set-up step (errc::other "AUTH failed: WRONGPASS
    ///         ...", "SELECT failed: ...", "CLIENT SETNAME failed: ..."),
    ///         options the C side refuses (errc::other "Invalid options:
    ///         ..."); errc::invalid_argument for what is refused before
    ///         connecting (a negative time-out or keepalive, a text holding
    ///         a zero byte); errc::out_of_memory.
    static connection connect(const connect_options &options) {
        return open(options, nullptr, 0, detail::error_sink());
    }
    /// As connect(options), setting ec instead of throwing.
    /// \param options how to connect, as for connect(options).
    /// \param ec      cleared, or set to what connect(options) would throw.
    /// \return the connection. When the connect or the set-up failed it
    ///         holds the failed context, as for connect(host, port, options,
    ///         ec): error_message() says why ("AUTH failed: ..."). A
    ///         connection to nothing for what is refused before connecting
    ///         (errc::invalid_argument) and errc::out_of_memory.
    static connection connect(const connect_options &options, std::error_code &ec) {
        return open(options, nullptr, 0, detail::error_sink(ec));
    }
    /// As connect(options), filling info instead of throwing.
    /// \param options how to connect, as for connect(options).
    /// \param info    cleared, or set to the code and message
    ///                connect(options) would throw ("AUTH failed: ...",
    ///                "negative time-out").
    /// \return the connection, as connect(options, ec) gives it.
    static connection connect(const connect_options &options, error_info &info) {
        return open(options, nullptr, 0, detail::error_sink(info));
    }

    /// Connects to host:port over TCP, blocking until connected or failed;
    /// otherwise as connect(options), whose endpoint (host, port,
    /// unix_path) host and port take the place of.
    /// \param host    a host name (looked up now, which waits) or a numeric
    ///                IPv4 or IPv6 address.
    /// \param port    the TCP port.
    /// \param options the rest, as for connect(options):
    ///                options.connect_timeout bounds the connect,
    ///                options.command_timeout every send and receive of a
    ///                command (zero means none), and the set-up they ask
    ///                for is done.
    /// \return the connection, connected; owned by the caller.
    /// \throws talmoro::system_error with the context's code and message
    ///         (errc::io "Connection refused", errc::other for a host that
    ///         can't be resolved or a refused set-up step, ...),
    ///         errc::invalid_argument for a negative time-out or a host
    ///         holding a zero byte, errc::out_of_memory.
    static connection connect(std::string_view host, int port, const connect_options &options = {}) {
        return open(options, &host, port, detail::error_sink());
    }
    /// As connect(), setting ec instead of throwing.
    /// \param host    a host name or a numeric address.
    /// \param port    the TCP port.
    /// \param options the rest, as for connect().
    /// \param ec      cleared, or set to what connect() would throw.
    /// \return the connection. When the connect itself failed (refused,
    ///         timed out, a name that can't be resolved) it holds the
    ///         failed context: error() and error_message() say why
    ///         ("Connection refused", the system's text for a time-out),
    ///         and every command on it fails with that error. A connection
    ///         to nothing for what is refused before connecting
    ///         (errc::invalid_argument) and errc::out_of_memory.
    static connection connect(std::string_view host, int port, const connect_options &options,
                              std::error_code &ec) {
        return open(options, &host, port, detail::error_sink(ec));
    }
    /// As connect(), filling info instead of throwing.
    /// \param host    a host name or a numeric address.
    /// \param port    the TCP port.
    /// \param options the rest, as for connect().
    /// \param info    cleared, or set to the code and message connect()
    ///                would throw, also for the failures found before
    ///                connecting ("negative time-out").
    /// \return the connection, as connect(host, port, options, ec) gives it.
    static connection connect(std::string_view host, int port, const connect_options &options,
                              error_info &info) {
        return open(options, &host, port, detail::error_sink(info));
    }

    /// Finds the service's primary (or a replica, as options.role says)
    /// through the sentinels and connects to it, blocking until done or
    /// failed (options.node.connect_timeout bounds all of it), through
    /// tovraSentinelConnect: the sentinels are asked in the order given,
    /// each node named is connected to and set up as connect(options.node)
    /// would, and checked with `ROLE`. tovraReconnect on native_handle()
    /// asks the sentinels again, so that a connection that meets
    /// `READONLY` after a failover reaches the new primary.
    /// \param sentinels the sentinels, `host:port` separated by commas (an
    ///                  IPv6 address in brackets).
    /// \param service   the name under which they watch the primary.
    /// \param options   how the sentinels and the nodes are connected to
    ///                  (see sentinel_options); options.node.tls must live
    ///                  until this returns.
    /// \return the connection, connected and set up; owned by the caller.
    /// \throws talmoro::system_error with the context's code and message:
    ///         errc::other "No sentinel could name a primary for service
    ///         '<service>': <the last failure>", "Invalid sentinel list:
    ///         ...", "Invalid options: ..." and the other refusals of
    ///         tovraSentinelConnect; errc::invalid_argument for what is
    ///         refused before any C call (what connect(options) refuses in
    ///         options.node, a text holding a zero byte);
    ///         errc::out_of_memory.
    static connection sentinel(std::string_view sentinels, std::string_view service,
                               const sentinel_options &options = {}) {
        return open_sentinel(sentinels, service, options, detail::error_sink());
    }
    /// As sentinel(sentinels, service, options), setting ec instead of
    /// throwing.
    /// \param sentinels the sentinels, as for sentinel().
    /// \param service   the service, as for sentinel().
    /// \param options   how to connect, as for sentinel().
    /// \param ec        cleared, or set to what sentinel() would throw.
    /// \return the connection. When the discovery or the set-up failed it
    ///         holds the failed context: error_message() says why, and a
    ///         tovraReconnect on native_handle() runs the discovery again.
    ///         A connection to nothing for what is refused before any C
    ///         call (errc::invalid_argument) and errc::out_of_memory.
    static connection sentinel(std::string_view sentinels, std::string_view service,
                               const sentinel_options &options, std::error_code &ec) {
        return open_sentinel(sentinels, service, options, detail::error_sink(ec));
    }
    /// As sentinel(sentinels, service, options), filling info instead of
    /// throwing.
    /// \param sentinels the sentinels, as for sentinel().
    /// \param service   the service, as for sentinel().
    /// \param options   how to connect, as for sentinel().
    /// \param info      cleared, or set to the code and message sentinel()
    ///                  would throw.
    /// \return the connection, as sentinel(sentinels, service, options, ec)
    ///         gives it.
    static connection sentinel(std::string_view sentinels, std::string_view service,
                               const sentinel_options &options, error_info &info) {
        return open_sentinel(sentinels, service, options, detail::error_sink(info));
    }

    /// The C context, for calls of the C API.
    /// \return the context, still owned here (never release it); null for
    ///         a connection to nothing.
    tovraContext *native_handle() const noexcept { return context_; }
    /// The socket handle, for poll or select.
    /// \return the socket; 0 when there is none.
    int fd() const noexcept { return context_ == nullptr ? 0 : context_->sock; }
    /// Whether the connection holds a context.
    /// \return false for a connection to nothing; true even when the
    ///         context has failed (see error()), as one returned by a
    ///         non-throwing connect that could not connect.
    explicit operator bool() const noexcept { return context_ != nullptr; }
    /// The context's error, final once set.
    /// \return the error as a talmoro::errc; no error when there is none,
    ///         and for a connection to nothing.
    std::error_code error() const noexcept { return detail::context_error(context_); }
    /// The context's error message.
    /// \return the message, valid while the connection lives; empty when
    ///         there is no error.
    std::string_view error_message() const noexcept { return detail::context_message(context_); }

    /// Sends one command made of the arguments and blocks for its reply
    /// (bounded by the command time-out). Nothing is allocated but the
    /// context's output buffer and the reply, unless ranges bring more than
    /// 16 arguments (then one block for their vector).
    /// \tparam Result what to give: reply (the default), in which a server
    ///                error reply is an ordinary reply, or any type that
    ///                reply::as<Result>() gives, an error reply being a
    ///                talmoro::server_error. Not a type that points into
    ///                the reply (std::string_view, reply_view).
    /// \tparam Args   the arguments' types, each a command_argument, and
    ///                optionally a trailing std::error_code & or
    ///                talmoro::error_info &.
    /// \param args the command's name and arguments: text, bytes, numbers,
    ///             pairs, ranges of them (see command_argument;
    ///             binary-safe), at least one. A trailing std::error_code &
    ///             selects the non-throwing form, which clears it or sets it
    ///             to what the throwing form would throw; a trailing
    ///             talmoro::error_info & gets the exception's message, and
    ///             for a server error reply the server's text, as well.
    /// \return the reply, owned by the caller, or its value as Result; an
    ///         empty reply (or Result{}) on failure in the non-throwing
    ///         form.
    /// \throws talmoro::system_error with the context's code and message
    ///         when sending or receiving fails (final for the connection);
    ///         errc::invalid_argument for a bad argument (a null C string,
    ///         no argument) or a connection to nothing, and
    ///         errc::pipeline_pending while a pipeline holds queued
    ///         commands, which leave the connection usable; errc::wrong_type
    ///         or errc::out_of_range when the reply can't give a Result.
    /// \throws talmoro::server_error for an error reply, when Result is not
    ///         reply.
    template <class Result = reply, class... Args>
    Result command(Args &&...args) {
        return detail::command_result<Result>(
            [&](detail::failure &f, const auto &...values) { return send(f, values...); },
            std::forward<Args>(args)...);
    }

    /// Sends one command made of the arguments, blocks for its reply and
    /// hands it to a callable as a wire_view, read in place in the
    /// connection's buffer: no record is made or released. A server error
    /// reply is an ordinary reply here, handed over like any other. The
    /// client-side cache answers none of these commands (as for pipelines).
    /// `auto n = conn.command([](talmoro::wire_view v) { return v.integer(); }, "INCR", "hits");`
    /// \tparam Consume a callable taking a talmoro::wire_view.
    /// \tparam Args    the arguments' types, as for command(), and
    ///                 optionally a trailing std::error_code & or
    ///                 talmoro::error_info &.
    /// \param consume called once with the reply, valid until consume
    ///                returns; it must not use the connection. Not called
    ///                on failure.
    /// \param args    the command's name and arguments, as for command(); a
    ///                trailing std::error_code & or talmoro::error_info &
    ///                selects the non-throwing form.
    /// \return what consume returns; in the non-throwing form, a
    ///         value-initialised one on failure.
    /// \throws talmoro::system_error as command() does for the connection
    ///         and the arguments; what consume throws.
    template <class Consume, class... Args>
    requires std::invocable<Consume &, wire_view>
    decltype(auto) command(Consume &&consume, Args &&...args) {
        using result = std::invoke_result_t<Consume &, wire_view>;
        return detail::split_error_code(
            [&](detail::error_sink out, const auto &...values) -> result {
                detail::failure f;
                tovraReplyView view;
                if (send_for_view(f, view, values...)) return std::invoke(consume, wire_view(view));
                detail::report(f, out);
                if constexpr (!std::is_void_v<result>) return result{};
            },
            std::forward<Args>(args)...);
    }

    /// Sends one command given as a format of the C formatter (tovraCommand)
    /// and its values, checked at compile time, and blocks for its reply.
    /// A format that gives no argument, a null `%s` value, and `%b` of a
    /// null pointer with a length are errc::invalid_argument, found before
    /// anything reaches the context, which stays usable.
    /// \tparam Result what to give, as for command().
    /// \tparam Args   the values' types, which the format is checked
    ///                against, and optionally a trailing std::error_code &
    ///                or talmoro::error_info &.
    /// \param format the format (see basic_format_string), a string literal.
    /// \param args   its values, as tovraCommand takes them; a trailing
    ///               std::error_code & or talmoro::error_info & selects the
    ///               non-throwing form, as for command().
    /// \return the reply or its value, as for command().
    /// \throws talmoro::system_error, talmoro::server_error as command()
    ///         does.
    template <class Result = reply, class... Args>
    Result format(format_string<Args...> format, Args &&...args) {
        return detail::command_result<Result>(
            [&](detail::failure &f, const auto &...values) {
                if (!usable(f) || !detail::format_values::check(format, f, values...)) return reply();
                void *root = detail::format_encoder::run(context_, format, values...);
                return detail::adopt_reply(root, context_, f);
            },
            std::forward<Args>(args)...);
    }

    /// Runs a transaction: the commands that body queues go between MULTI
    /// and EXEC, all sent in one write, and the reply of EXEC comes back.
    /// Blocks for the replies. What body throws propagates, and nothing of
    /// the transaction is sent.
    /// \tparam Result reply (the default) or the type of the EXEC reply's
    ///                value, as for command(); std::optional<...> takes the
    ///                nil of a changed WATCHed key.
    /// \tparam Body   a callable taking a pipeline &.
    /// \param body called once with the pipeline on which to queue the
    ///             commands, with add() and format().
    /// \return the reply of EXEC: an array of the commands' replies, nil
    ///         when a WATCHed key changed, an error reply when the server
    ///         refused a queued command; or its value as Result.
    /// \throws talmoro::system_error as for command() (errc::pipeline_pending
    ///         while another pipeline holds queued commands), and what body
    ///         throws.
    /// \throws talmoro::server_error for an error reply, when Result is not
    ///         reply.
    template <class Result = reply, class Body>
    Result transaction(Body &&body) {
        return run_transaction<Result>(body, detail::error_sink());
    }
    /// As transaction(body), setting ec instead of throwing. That is for
    /// failures of the connection and of the reply's value; what body
    /// throws still propagates.
    /// \tparam Result as for transaction(body).
    /// \tparam Body   a callable taking a pipeline &.
    /// \param body the commands, as for transaction(body); it may queue
    ///             them with the non-throwing forms.
    /// \param ec   cleared, or set to what transaction(body) would throw.
    /// \return the reply of EXEC or its value; an empty reply (or
    ///         Result{}) on failure.
    template <class Result = reply, class Body>
    Result transaction(Body &&body, std::error_code &ec) {
        return run_transaction<Result>(body, detail::error_sink(ec));
    }
    /// As transaction(body, ec), filling info with the code and the texts
    /// that transaction(body) would throw.
    /// \tparam Result as for transaction(body).
    /// \tparam Body   a callable taking a pipeline &.
    /// \param body the commands, as for transaction(body).
    /// \param info cleared, or set to the code and texts of what
    ///             transaction(body) would throw.
    /// \return the reply of EXEC or its value; an empty reply (or
    ///         Result{}) on failure.
    template <class Result = reply, class Body>
    Result transaction(Body &&body, error_info &info) {
        return run_transaction<Result>(body, detail::error_sink(info));
    }

    /// Chooses the connection's protocol with tovraHello: sends `HELLO
    /// protover [AUTH user password] [SETNAME client_name]` and blocks for
    /// its reply (bounded by the command time-out). Once a `HELLO 3` is
    /// answered, the connection speaks protocol 3 (protocol() says so):
    /// maps, sets, doubles, booleans and the other new replies, and pushes
    /// (see on_push). connect_options::protocol = 3 does the same in the
    /// connect's set-up, and again on every reconnect.
    /// \param protover the version asked for, 2 or 3 (the server refuses
    ///                 others).
    /// \param options  the user, password and client name to send along;
    ///                 empty ones are left out.
    /// \return the server's reply, owned by the caller: a map of the
    ///         server's details under protocol 3 (`server`, `version`,
    ///         `proto`, `id`, ...), the same as a flat array under 2; read
    ///         either with pairs() or as<std::map<...>>().
    /// \throws talmoro::server_error when the server refuses (a version it
    ///         does not speak, a wrong password, a server without HELLO):
    ///         what() is "HELLO failed: " and the server's text, text() the
    ///         server's text alone; the connection stays usable, at the
    ///         protocol it had.
    /// \throws talmoro::system_error as command() does; errc::invalid_argument
    ///         for a user without a password or a text holding a zero byte,
    ///         before anything is sent.
    reply hello(int protover, const hello_options &options = {}) {
        return say_hello(protover, options, detail::error_sink());
    }
    /// As hello(protover, options), setting ec instead of throwing.
    /// \param protover the version asked for.
    /// \param options  what to send along, as for hello().
    /// \param ec       cleared, or set to what hello() would throw
    ///                 (errc::server_error for a refusal).
    /// \return the reply; an empty reply on failure.
    reply hello(int protover, const hello_options &options, std::error_code &ec) {
        return say_hello(protover, options, detail::error_sink(ec));
    }
    /// As hello(protover, options), filling info instead of throwing.
    /// \param protover the version asked for.
    /// \param options  what to send along, as for hello().
    /// \param info     cleared, or set to the code and texts hello() would
    ///                 throw ("HELLO failed: NOPROTO ...", with the server's
    ///                 text alone in info.server_text).
    /// \return the reply; an empty reply on failure.
    reply hello(int protover, const hello_options &options, error_info &info) {
        return say_hello(protover, options, detail::error_sink(info));
    }
    /// As hello(protover), setting ec instead of throwing.
    /// \param protover the version asked for.
    /// \param ec       cleared, or set to what hello() would throw.
    /// \return the reply; an empty reply on failure.
    reply hello(int protover, std::error_code &ec) { return say_hello(protover, {}, detail::error_sink(ec)); }
    /// As hello(protover), filling info instead of throwing.
    /// \param protover the version asked for.
    /// \param info     cleared, or set to the code and texts hello() would
    ///                 throw.
    /// \return the reply; an empty reply on failure.
    reply hello(int protover, error_info &info) { return say_hello(protover, {}, detail::error_sink(info)); }

    /// Connects again the way the connection was made, with tovraReconnect:
    /// the same endpoint and the whole set-up of its options (a connection
    /// made by sentinel() asks the sentinels again and reaches the node they
    /// name now, as after a failover). The way out of an error, errors
    /// being final: replies not taken are dropped with the old socket, and
    /// the push handler stays. Blocks as the connect does.
    /// \throws talmoro::system_error with the context's code and message
    ///         when the connect or its set-up fails (the connection stays in
    ///         that error, and may be reconnected again); errc::invalid_argument
    ///         for a connection to nothing, from inside its push handler, or
    ///         with a pipeline's commands queued.
    void reconnect() { reconnect_now(detail::error_sink()); }
    /// As reconnect(), setting ec instead of throwing.
    /// \param ec cleared, or set to what reconnect() would throw.
    void reconnect(std::error_code &ec) { reconnect_now(detail::error_sink(ec)); }
    /// As reconnect(), filling info instead of throwing.
    /// \param info cleared, or set to the code and message reconnect()
    ///             would throw.
    void reconnect(error_info &info) { reconnect_now(detail::error_sink(info)); }

    /// The protocol the connection speaks, with tovraProtocol: 2 until a
    /// HELLO agreed on 3 (hello(), the options' set-up, or a `HELLO 3` sent
    /// as a command), and 2 again after a reconnect until its set-up's.
    /// \return 2 or 3; 0 for a connection to nothing.
    int protocol() const noexcept { return context_ == nullptr ? 0 : tovraProtocol(context_); }

    /// Sets the function that gets the connection's pushes: what a server
    /// speaking protocol 3 sends without a request (pub/sub messages,
    /// invalidations of client-side caching), through tovraSetPushHandler.
    /// Pushes arrive while the connection takes replies (a command, a
    /// pipeline's execute, hello()), each handed to the handler as it is
    /// read and never given as a command's reply; one that comes while
    /// nothing is asked waits in the socket until the next command. The
    /// confirmations of SUBSCRIBE and its kin are the replies of their
    /// commands. Without a handler (and under protocol 2, which has no
    /// pushes) they are released unseen.
    ///
    /// The handler gets the push as a talmoro::reply of its own: it may
    /// move it away to keep it; otherwise the push is released when the
    /// handler returns. It runs inside the connection's call, so it must
    /// not use the connection: a command from inside it fails with
    /// errc::invalid_argument (on_push itself may be called, and the
    /// handler replaced, there). What it throws never crosses the C call:
    /// the first exception is kept and rethrown, as it is, by the
    /// connection's next call (command, format, hello, transaction, a
    /// pipeline's add, format or execute), whatever its form, before that
    /// call does anything; the call during which the push came completes
    /// as usual. Later pushes still go to the handler.
    /// \tparam Handler a callable taking a talmoro::reply (a lambda,
    ///                 std::function<void(talmoro::reply)>, a function
    ///                 pointer); moved or copied into the connection. An
    ///                 empty std::function or a null pointer removes the
    ///                 handler.
    /// \param handler the handler, kept until it is replaced or the
    ///                connection goes (a move of the connection takes it
    ///                along).
    /// \throws talmoro::system_error errc::invalid_argument on a
    ///         connection to nothing; std::bad_alloc.
    template <push_handler Handler>
    void on_push(Handler &&handler) {
        set_push_handler(std::forward<Handler>(handler), detail::error_sink());
    }
    /// As on_push(handler), setting ec instead of throwing.
    /// \tparam Handler a callable taking a talmoro::reply.
    /// \param handler the handler, as for on_push(handler).
    /// \param ec      cleared, or set to errc::invalid_argument on a
    ///                connection to nothing.
    template <push_handler Handler>
    void on_push(Handler &&handler, std::error_code &ec) {
        set_push_handler(std::forward<Handler>(handler), detail::error_sink(ec));
    }
    /// As on_push(handler), filling info instead of throwing.
    /// \tparam Handler a callable taking a talmoro::reply.
    /// \param handler the handler, as for on_push(handler).
    /// \param info    cleared, or set to the code and message on_push
    ///                would throw ("no connection").
    template <push_handler Handler>
    void on_push(Handler &&handler, error_info &info) {
        set_push_handler(std::forward<Handler>(handler), detail::error_sink(info));
    }
    /// Removes the push handler: pushes are released unseen from now on.
    /// An exception it threw and no call has rethrown yet is still
    /// rethrown by the next call. Nothing happens on a connection to
    /// nothing. Never fails.
    void on_push(std::nullptr_t) noexcept { remove_push_handler(); }

    /// Turns on client-side caching with tovraEnableClientCache: sends
    /// `CLIENT TRACKING ON` and blocks for its reply, then keeps the
    /// replies of read-only single-key commands (GET, STRLEN, EXISTS of one
    /// key, LLEN, HGET, HMGET, HGETALL, SMEMBERS, SISMEMBER, LRANGE) until
    /// the server says their key changed. command() and format() then take
    /// in the invalidations already arrived and answer a cached command
    /// without a round trip, with a reply of their own as from the server;
    /// pipelines and transactions go around the cache. Invalidations still
    /// reach the push handler. The cache goes with a reconnect, a hello()
    /// and a `CLIENT TRACKING` or `RESET` command (call this again), and is
    /// emptied by `SELECT`. Calling it again starts an empty cache.
    /// \param max_entries most replies kept, at least 1.
    /// \param max_bytes   most memory kept (reply trees, requests and the
    ///                    cache's own records), at least 1; at either limit
    ///                    the least recently used entry goes first.
    /// \throws talmoro::system_error errc::invalid_argument, before
    ///         anything reaches the context (which stays usable), when the
    ///         connection does not speak protocol 3 (connect with
    ///         connect_options::protocol = 3, or call hello(3) first) or a
    ///         limit is 0; the context's error when the server refuses
    ///         tracking (errc::other with its text) or the I/O fails, final
    ///         for the connection; as command() for a connection to
    ///         nothing, a pending pipeline and a call from the push handler.
    void enable_client_cache(std::size_t max_entries, std::size_t max_bytes) {
        start_cache(max_entries, max_bytes, detail::error_sink());
    }
    /// As enable_client_cache(max_entries, max_bytes), setting ec instead
    /// of throwing.
    /// \param max_entries most replies kept, at least 1.
    /// \param max_bytes   most memory kept, at least 1.
    /// \param ec          cleared, or set to what enable_client_cache()
    ///                    would throw.
    void enable_client_cache(std::size_t max_entries, std::size_t max_bytes, std::error_code &ec) {
        start_cache(max_entries, max_bytes, detail::error_sink(ec));
    }
    /// As enable_client_cache(max_entries, max_bytes), filling info
    /// instead of throwing.
    /// \param max_entries most replies kept, at least 1.
    /// \param max_bytes   most memory kept, at least 1.
    /// \param info        cleared, or set to the code and message
    ///                    enable_client_cache() would throw.
    void enable_client_cache(std::size_t max_entries, std::size_t max_bytes, error_info &info) {
        start_cache(max_entries, max_bytes, detail::error_sink(info));
    }

    /// The counters and the size of the client-side cache, with
    /// tovraGetClientCacheStats. Does no I/O; never fails.
    /// \return the figures; all 0 while caching is off (never enabled, or
    ///         switched off since) and for a connection to nothing.
    client_cache_stats cache_stats() const noexcept {
        tovraClientCacheStats stats{};
        if (context_ == nullptr || tovraGetClientCacheStats(context_, &stats) != TOVRA_OK) return {};
        return {stats.hits, stats.misses, stats.invalidations, stats.entries, stats.bytes};
    }

private:
    friend class pipeline;
    friend struct detail::connection_access;

    void start_cache(std::size_t max_entries, std::size_t max_bytes, detail::error_sink out) {
        out.clear();
        detail::failure f;
        if (!usable(f)) return detail::report(f, out);
        // The C side's refusals would be final for the context: these are found first.
        if (tovraProtocol(context_) != 3)
            f.set(errc::invalid_argument,
                  "client-side caching needs protocol 3: connect with protocol 3 or call hello(3) first");
        else if (max_entries == 0 || max_bytes == 0)
            f.set(errc::invalid_argument, "client-side cache limits must be at least 1");
        else if (tovraEnableClientCache(context_, max_entries, max_bytes) != TOVRA_OK)
            f = detail::context_failure(context_);
        if (f) detail::report(f, out);
    }

    template <class Handler>
    void set_push_handler(Handler &&handler, detail::error_sink out) {
        using stored = std::decay_t<Handler>;
        out.clear();
        if (context_ == nullptr)
            return detail::report(detail::failure{errc::invalid_argument, "no connection"}, out);
        if constexpr (detail::is_nullable_handler<stored>::value) {
            if (!handler) return remove_push_handler();
        }
        auto made = std::make_unique<detail::push_handler_for<stored>>(std::forward<Handler>(handler));
        if (push_ == nullptr) push_ = std::make_unique<detail::push_state>();
        replace_push_handler(std::move(made));
        tovraSetPushHandler(context_, &detail::push_state::deliver, push_.get());
    }

    void remove_push_handler() noexcept {
        if (context_ == nullptr || push_ == nullptr) return;
        tovraSetPushHandler(context_, nullptr, nullptr);
        replace_push_handler(nullptr);
    }

    // The handler running now lives on until it returns.
    void replace_push_handler(std::unique_ptr<detail::push_handler_base> next) noexcept {
        if (push_->running && push_->retired == nullptr)
            push_->retired = std::exchange(push_->handler, std::move(next));
        else
            push_->handler = std::move(next);
    }

    void reconnect_now(detail::error_sink out) {
        detail::made_or_report(
            [&](detail::failure &f) {
                if (usable(f) && tovraReconnect(context_) != TOVRA_OK) f = detail::context_failure(context_);
                return 0;
            },
            out);
    }

    reply say_hello(int protover, const hello_options &o, detail::error_sink out) {
        return detail::made_or_report([&](detail::failure &f) { return say_hello(protover, o, f); }, out);
    }

    reply say_hello(int protover, const hello_options &o, detail::failure &f) {
        if (!usable(f)) return {};
        if (detail::holds_zero_byte(o.user))
            f.set(errc::invalid_argument, "user holds a zero byte");
        else if (detail::holds_zero_byte(o.password))
            f.set(errc::invalid_argument, "password holds a zero byte");
        else if (detail::holds_zero_byte(o.client_name))
            f.set(errc::invalid_argument, "client name holds a zero byte");
        else if (!o.user.empty() && o.password.empty())
            f.set(errc::invalid_argument, "user given without a password");
        if (f) return {};
        const std::string user(o.user);
        const std::string password(o.password);
        const std::string name(o.client_name);
        tovraReply *root =
            tovraHello(context_, protover, detail::given(user), detail::given(password), detail::given(name));
        reply r = detail::adopt_reply(root, context_, f);
        if (r.is_error()) {
            const std::string_view text = r.str();
            f.set(errc::server_error, "HELLO failed: " + std::string(text));
            f.server_text_length = text.size();
            return {};
        }
        return r;
    }

    explicit connection(tovraContext *context) noexcept : context_(context) {}

    // Connects as options say, or at host:port when host is given.
    static connection open(const connect_options &options, const std::string_view *host, int port,
                           detail::error_sink out) {
        return detail::made_or_report([&](detail::failure &f) { return open(options, host, port, f); }, out);
    }

    static connection open(const connect_options &options, const std::string_view *host, int port,
                           detail::failure &f) {
        detail::native_options native;
        if (!native.fill(options, host, port, f)) return {};
        tovraContext *context = tovraConnectWithOptions(native.get());
        if (context == nullptr) {
            f.set(errc::out_of_memory, "Out of memory");
            return {};
        }
        // A context that failed is kept: its error and message say why.
        if (context->err != 0) f = detail::context_failure(context);
        return connection(context);
    }

    static connection open_sentinel(std::string_view sentinels, std::string_view service,
                                    const sentinel_options &options, detail::error_sink out) {
        return detail::made_or_report(
            [&](detail::failure &f) { return open_sentinel(sentinels, service, options, f); }, out);
    }

    static connection open_sentinel(std::string_view sentinels, std::string_view service,
                                    const sentinel_options &options, detail::failure &f) {
        detail::native_sentinel_options native;
        if (!native.fill(sentinels, service, options, f)) return {};
        tovraContext *context = tovraSentinelConnect(native.sentinels(), native.service(), native.get());
        if (context == nullptr) {
            f.set(errc::out_of_memory, "Out of memory");
            return {};
        }
        // A context that failed is kept: its error and message say why.
        if (context->err != 0) f = detail::context_failure(context);
        return connection(context);
    }

    // What the push handler threw during an earlier call comes out of the
    // next one, before it does anything.
    void rethrow_push_exception() const {
        if (push_ != nullptr && push_->thrown != nullptr)
            std::rethrow_exception(std::exchange(push_->thrown, nullptr));
    }

    // The context is inside a C call, which the handler runs in.
    bool in_push_handler() const noexcept { return push_ != nullptr && push_->running; }

    // Whether commands may be sent now.
    bool usable(detail::failure &f) const {
        rethrow_push_exception();
        if (context_ == nullptr) {
            f.set(errc::invalid_argument, "no connection");
        } else if (in_push_handler()) {
            f.set(errc::invalid_argument, "the connection is in use: a command from inside its push handler");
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

    // The command's reply as a view; false with the failure in f.
    template <class... Args>
    bool send_for_view(detail::failure &f, tovraReplyView &view, const Args &...args) {
        static_assert((command_argument<Args> && ...), "every argument must be a command_argument");
        if (!usable(f)) return false;
        detail::argument_list<Args...> list(args...);
        if (!list.check(f)) return false;
        if (tovraAppendCommandArgv(context_, list.count(), list.pointers(), list.lengths()) == TOVRA_OK &&
            tovraGetReplyView(context_, &view) == TOVRA_OK) [[likely]]
            return true;
        f = detail::context_failure(context_);
        return false;
    }

    template <class Result, class Body>
    Result run_transaction(Body &body, detail::error_sink out);

    tovraContext *context_ = nullptr;
    const pipeline *queue_owner_ = nullptr;     // the pipeline whose commands are in the output buffer
    std::unique_ptr<detail::push_state> push_;  // made by the first on_push
};

}  // namespace talmoro

#endif
