/** \file
 * C++ on Asio: talmoro::async_connection, whose commands complete through
 * any Asio completion token (standalone Asio, C++20).
 *
 * It runs over the asynchronous C API of <talmoro/async.h>. The target
 * `talmoro::asio`, header-only, is built when standalone Asio is found.
 *
 * \code
 * asio::io_context io;
 * auto conn = talmoro::async_connection::connect(io, "127.0.0.1", 6379);
 * asio::co_spawn(io, [&]() -> asio::awaitable<void> {
 *     co_await conn.async_command("SET", "greeting", "hello", asio::use_awaitable);
 *     talmoro::reply r = co_await conn.async_command("GET", "greeting", asio::use_awaitable);
 *     std::printf("%s\n", r.as<std::string>().c_str());
 * }, asio::detached);
 * io.run();
 * \endcode
 *
 * The context's socket is watched through an asio::posix::stream_descriptor
 * (which never owns it) and its time-outs run on an asio::steady_timer.
 * Coroutines (asio::use_awaitable) need a compiler with which Asio enables
 * them (ASIO_HAS_CO_AWAIT: GCC 12, not Clang 14 on libstdc++); every other
 * completion token works everywhere. */
#ifndef TALMORO_ASIO_HPP
#define TALMORO_ASIO_HPP

#include <talmoro/cpp/asio_link.hpp>

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/io_context.hpp>

#include <concepts>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <utility>

namespace talmoro {

namespace detail {

// A completion token, where hello_options could stand as well.
template <class T>
concept not_hello_options = !std::same_as<std::decay_t<T>, hello_options>;

}  // namespace detail

/// An asynchronous connection to a server on an Asio executor: the owner of
/// a C asynchronous context, driven by the executor's io_context. Commands
/// are queued at once (also before the connect completes), sent in order,
/// and complete in order, each exactly once, through its completion token
/// with the signature `void(std::error_code, talmoro::reply)`:
///
/// - a server error reply is an ordinary reply (reply::is_error());
/// - when the connection fails (a refused connect, the server closing, a
///   time-out, a protocol error), every pending command completes with the
///   failure's talmoro::errc (errc::io, errc::eof, ...), error_message()
///   holds its text, and later commands complete with it at once;
/// - close() and the destructor complete pending commands with
///   asio::error::operation_aborted; commands after close() or disconnect()
///   complete with asio::error::not_connected.
///
/// Completion handlers run on their associated executor (by default the
/// connection's), never inside async_command. The io_context must outlive
/// the connection; use it from the io_context's thread only. Move-only; a
/// command in flight keeps what it needs, so moving the connection does
/// not disturb it.
class async_connection {
public:
    /// The executor that drives the connection.
    using executor_type = asio::any_io_executor;

    /// A connection to nothing: async_command throws errc::invalid_argument.
    async_connection() = default;
    /// Takes over another connection, its pending commands included; the
    /// other is a connection to nothing afterwards.
    async_connection(async_connection &&) noexcept = default;
    /// Closes the connection held before (as close()), then takes other's.
    /// \param other the connection taken over; a connection to nothing
    ///              afterwards.
    /// \return `*this`.
    async_connection &operator=(async_connection &&other) noexcept {
        if (this != &other) {
            close();
            link_ = std::move(other.link_);
        }
        return *this;
    }
    async_connection(const async_connection &) = delete;
    async_connection &operator=(const async_connection &) = delete;
    /// Closes the connection (as close()).
    ~async_connection() { close(); }

    /// Starts connecting as the options say and returns at once, through
    /// tovraAsyncConnectWithOptions: to options.host and options.port over
    /// TCP, or to options.unix_path. A host name is looked up now, which
    /// waits; a numeric address does not. Once connected come keepalive,
    /// the TLS handshake (which waits, bounded by the connect time-out) and
    /// the set-up (`AUTH`, `SELECT`, `CLIENT SETNAME`, as asked for), sent
    /// ahead of every command queued meanwhile. A failed connect or a
    /// refused step fails the commands queued with its errc and text
    /// (errc::io "Connection refused", errc::other "AUTH failed: ...", in
    /// error_message()).
    /// \param executor drives the connection; its execution context must
    ///                 outlive it.
    /// \param options  how to connect and what to set up (see
    ///                 connect_options): options.connect_timeout bounds the
    ///                 connect and its set-up, options.command_timeout every
    ///                 wait for replies (errc::io with the system's time-out
    ///                 text); zero means no bound. options.tls must live
    ///                 until this returns.
    /// \return the connection, connecting; owned by the caller.
    /// \throws talmoro::system_error errc::invalid_argument for a negative
    ///         time-out or keepalive or a text holding a zero byte,
    ///         errc::out_of_memory.
    static async_connection connect(const executor_type &executor, const connect_options &options) {
        return open(executor, options, nullptr, 0, detail::error_sink());
    }
    /// As connect(executor, options), on the io_context's executor.
    /// \param io      drives the connection; must outlive it.
    /// \param options how to connect, as for connect(executor, options).
    /// \return the connection, connecting.
    /// \throws talmoro::system_error as connect(executor, options) does.
    static async_connection connect(asio::io_context &io, const connect_options &options) {
        return connect(io.get_executor(), options);
    }
    /// As connect(executor, options), setting ec instead of throwing.
    /// \param executor drives the connection.
    /// \param options  how to connect, as for connect(executor, options).
    /// \param ec       cleared, or set to what connect(executor, options)
    ///                 would throw. A connect that fails later says why in
    ///                 error_message().
    /// \return the connection, connecting; a connection to nothing on
    ///         failure.
    static async_connection connect(const executor_type &executor, const connect_options &options,
                                    std::error_code &ec) {
        return open(executor, options, nullptr, 0, detail::error_sink(ec));
    }
    /// As connect(executor, options), filling info instead of throwing.
    /// \param executor drives the connection.
    /// \param options  how to connect, as for connect(executor, options).
    /// \param info     cleared, or set to the code and message
    ///                 connect(executor, options) would throw ("negative
    ///                 time-out"). A connect that fails later says why in
    ///                 error_message().
    /// \return the connection, connecting; a connection to nothing on
    ///         failure.
    static async_connection connect(const executor_type &executor, const connect_options &options,
                                    error_info &info) {
        return open(executor, options, nullptr, 0, detail::error_sink(info));
    }

    /// Starts connecting to host:port over TCP and returns at once;
    /// otherwise as connect(executor, options), whose endpoint (host, port,
    /// unix_path) host and port take the place of.
    /// \param executor drives the connection; its execution context must
    ///                 outlive it.
    /// \param host     a host name or a numeric IPv4 or IPv6 address.
    /// \param port     the TCP port.
    /// \param options  the rest, as for connect(executor, options):
    ///                 options.connect_timeout bounds the connect,
    ///                 options.command_timeout every wait for replies
    ///                 (errc::io with the system's time-out text); zero
    ///                 means no bound.
    /// \return the connection, connecting; owned by the caller.
    /// \throws talmoro::system_error errc::invalid_argument for a negative
    ///         time-out or a host holding a zero byte, errc::out_of_memory.
    static async_connection connect(const executor_type &executor, std::string_view host, int port,
                                    const connect_options &options = {}) {
        return open(executor, options, &host, port, detail::error_sink());
    }
    /// As connect(executor, host, port, options), on the io_context's
    /// executor.
    /// \param io      drives the connection; must outlive it.
    /// \param host    a host name or a numeric address.
    /// \param port    the TCP port.
    /// \param options the rest, as for connect(executor, options).
    /// \return the connection, connecting.
    /// \throws talmoro::system_error as connect(executor, ...) does.
    static async_connection connect(asio::io_context &io, std::string_view host, int port,
                                    const connect_options &options = {}) {
        return connect(io.get_executor(), host, port, options);
    }
    /// As connect(executor, host, port, options), setting ec instead of
    /// throwing.
    /// \param executor drives the connection.
    /// \param host     a host name or a numeric address.
    /// \param port     the TCP port.
    /// \param options  the rest, as for connect(executor, options).
    /// \param ec       cleared, or set to what connect() would throw.
    /// \return the connection, connecting; a connection to nothing on
    ///         failure.
    static async_connection connect(const executor_type &executor, std::string_view host, int port,
                                    const connect_options &options, std::error_code &ec) {
        return open(executor, options, &host, port, detail::error_sink(ec));
    }
    /// As connect(executor, host, port, options), filling info instead of
    /// throwing.
    /// \param executor drives the connection.
    /// \param host     a host name or a numeric address.
    /// \param port     the TCP port.
    /// \param options  the rest, as for connect(executor, options).
    /// \param info     cleared, or set to the code and message connect()
    ///                 would throw ("negative time-out"). A connect that
    ///                 fails later says why in error_message().
    /// \return the connection, connecting; a connection to nothing on
    ///         failure.
    static async_connection connect(const executor_type &executor, std::string_view host, int port,
                                    const connect_options &options, error_info &info) {
        return open(executor, options, &host, port, detail::error_sink(info));
    }

    /// Whether the connection holds a context that has not ended.
    /// \return true while the context lives, also while it is still
    ///         connecting; false once it has ended, or for a connection to
    ///         nothing.
    bool is_open() const noexcept { return link_ != nullptr && link_->context() != nullptr; }
    /// Whether the connection was made by connect() (and not moved from).
    /// \return true for a connection made by connect(), even one that has
    ///         ended since.
    explicit operator bool() const noexcept { return link_ != nullptr; }
    /// The executor that drives the connection.
    /// \return the executor; a default-constructed one for a connection to
    ///         nothing.
    executor_type get_executor() const noexcept {
        return link_ == nullptr ? executor_type() : link_->executor();
    }
    /// The C context, for calls of the asynchronous C API.
    /// \return the context, still owned here (never release it); null once
    ///         it has ended, or for a connection to nothing.
    tovraAsyncContext *native_handle() const noexcept {
        return link_ == nullptr ? nullptr : link_->context();
    }
    /// The last failure, of a command or of the connection.
    /// \return a talmoro::errc or an asio::error code; no error at first.
    std::error_code error() const noexcept { return link_ == nullptr ? std::error_code() : link_->error(); }
    /// The text of error(), such as "Connection refused".
    /// \return the text, valid until the next failure; empty when there is
    ///         none.
    std::string_view error_message() const noexcept {
        return link_ == nullptr ? std::string_view() : link_->message();
    }

    /// Queues one command made of the arguments, to complete through a
    /// completion token. The arguments are those of connection::command
    /// (text, bytes, numbers, pairs, ranges; binary-safe), encoded at once,
    /// so that they may go as soon as this returns; never waits. A bad
    /// argument, or SUBSCRIBE, PSUBSCRIBE and SSUBSCRIBE (whose messages do
    /// not fit one completion), complete with errc::invalid_argument.
    /// \tparam Args the types of the command's arguments, then that of the
    ///              token.
    /// \param args_then_token the command's arguments (each a
    ///        command_argument, at least one), then the completion token:
    ///        `co_await conn.async_command("GET", key, asio::use_awaitable)`,
    ///        a callable `void(std::error_code, talmoro::reply)`, or
    ///        `asio::use_future`.
    /// \return what the token makes of the operation (nothing for a
    ///         callable, an awaitable for asio::use_awaitable, ...).
    /// \throws talmoro::system_error errc::invalid_argument on a connection
    ///         to nothing; std::bad_alloc when memory runs out.
    template <class... Args>
    auto async_command(Args &&...args_then_token) {
        static_assert(sizeof...(Args) >= 2, "async_command takes a command and then a completion token");
        if (link_ == nullptr) throw system_error(errc::invalid_argument, "no connection");
        auto all = std::forward_as_tuple(std::forward<Args>(args_then_token)...);
        constexpr std::size_t count = sizeof...(Args) - 1;
        return [&]<std::size_t... I>(std::index_sequence<I...>) {
            using token_type = std::tuple_element_t<count, std::tuple<Args &&...>>;
            return asio::async_initiate<token_type, void(std::error_code, reply)>(
                initiate_command{link_}, std::get<count>(all), detail::encode_command(std::get<I>(all)...));
        }
        (std::make_index_sequence<count>{});
    }

    /// Queues `HELLO protover [AUTH user password] [SETNAME client_name]`
    /// (tovraAsyncHello), to complete through a completion token as
    /// async_command does. Once a `HELLO 3` is answered, the connection
    /// speaks protocol 3 (protocol()): the commands after it get maps,
    /// sets, doubles and the other new replies, and pushes go to the
    /// handler of on_push(). connect_options::protocol = 3 does the same
    /// in the set-up, ahead of every command.
    /// \tparam Token the completion token's type.
    /// \param protover the version asked for, 2 or 3.
    /// \param options  the user, password and client name to send along;
    ///                 empty ones are left out.
    /// \param token    completes with the server's reply (a map under
    ///                 protocol 3); a refusal completes with
    ///                 errc::server_error and the error reply, and
    ///                 error_message() says "HELLO failed: " and the
    ///                 server's text; a user without a password or a text
    ///                 holding a zero byte with errc::invalid_argument.
    /// \return what the token makes of the operation.
    /// \throws talmoro::system_error errc::invalid_argument on a connection
    ///         to nothing; std::bad_alloc when memory runs out.
    template <class Token>
    auto async_hello(int protover, const hello_options &options, Token &&token) {
        if (link_ == nullptr) throw system_error(errc::invalid_argument, "no connection");
        return asio::async_initiate<Token, void(std::error_code, reply)>(
            initiate_hello{link_}, token, detail::make_hello_request(protover, options));
    }
    /// As async_hello(protover, {}, token): the version alone.
    /// \tparam Token the completion token's type.
    /// \param protover the version asked for, 2 or 3.
    /// \param token    completes as for async_hello(protover, options, token).
    /// \return what the token makes of the operation.
    /// \throws talmoro::system_error errc::invalid_argument on a connection
    ///         to nothing.
    template <detail::not_hello_options Token>
    auto async_hello(int protover, Token &&token) {
        return async_hello(protover, hello_options{}, std::forward<Token>(token));
    }

    /// The protocol the connection speaks, with tovraProtocol on the
    /// context: 2 until a HELLO agreed on 3.
    /// \return 2 or 3; 0 once the connection has ended, or for a
    ///         connection to nothing.
    int protocol() const noexcept { return link_ == nullptr ? 0 : link_->protocol(); }

    /// Sets the function that gets the pushes that are no pub/sub frame
    /// (invalidations of client-side caching, for instance), through
    /// tovraAsyncSetPushHandler; under protocol 3 only, which has pushes.
    /// Each push is posted to the connection's executor with a copy of its
    /// own (a talmoro::reply the handler may keep by moving it away), and
    /// runs there after the read that brought it, as completions do; a
    /// push whose handler was removed before it ran is dropped. What the
    /// handler throws propagates out of the io_context's run(), as for
    /// any handler posted there. Subscriptions do not fit async_command
    /// (see there), so no pub/sub message comes here.
    /// \tparam Handler a callable taking a talmoro::reply; moved or copied
    ///                 into the connection.
    /// \param handler the handler, kept until replaced or the connection
    ///                goes; an empty std::function or a null pointer
    ///                removes it.
    /// \throws talmoro::system_error errc::invalid_argument on a connection
    ///         to nothing; std::bad_alloc.
    template <push_handler Handler>
    void on_push(Handler &&handler) {
        using stored = std::decay_t<Handler>;
        if (link_ == nullptr) throw system_error(errc::invalid_argument, "no connection");
        if constexpr (detail::is_nullable_handler<stored>::value) {
            if (!handler) return link_->set_push_handler(nullptr);
        }
        link_->set_push_handler(
            std::make_shared<detail::push_handler_for<stored>>(std::forward<Handler>(handler)));
    }
    /// Removes the push handler: pushes are released unseen, those posted
    /// already dropped. Nothing happens on a connection to nothing. Never
    /// fails.
    void on_push(std::nullptr_t) noexcept {
        if (link_ != nullptr) link_->set_push_handler(nullptr);
    }

    /// Ends the connection cleanly: no new command is accepted, the
    /// pending ones get their replies, then the socket closes. Never waits;
    /// nothing happens on a connection to nothing.
    /// \throws std::bad_alloc when memory for the waits runs out.
    void disconnect() {
        if (link_ != nullptr) link_->disconnect();
    }
    /// Ends the connection at once: pending commands complete with
    /// asio::error::operation_aborted, and the socket closes. Never waits,
    /// never fails; nothing happens when it has ended already.
    void close() noexcept {
        if (link_ != nullptr) link_->close();
    }

private:
    struct initiate_hello {
        std::shared_ptr<detail::asio_link> link;
        template <class Handler>
        void operator()(Handler &&handler, detail::hello_request request) const {
            link->start_hello(std::forward<Handler>(handler), std::move(request));
        }
    };

    struct initiate_command {
        std::shared_ptr<detail::asio_link> link;
        template <class Handler>
        void operator()(Handler &&handler, detail::encoded_command command) const {
            link->start(std::forward<Handler>(handler), std::move(command));
        }
    };

    // Connects as options say, or at host:port when host is given.
    static async_connection open(const executor_type &executor, const connect_options &options,
                                 const std::string_view *host, int port, detail::error_sink out) {
        return detail::made_or_report(
            [&](detail::failure &f) { return open(executor, options, host, port, f); }, out);
    }

    static async_connection open(const executor_type &executor, const connect_options &options,
                                 const std::string_view *host, int port, detail::failure &f) {
        detail::native_options native;
        if (!native.fill(options, host, port, f)) return {};
        async_connection opened;
        opened.link_ = std::make_shared<detail::asio_link>(executor);
        tovraAsyncContext *context = tovraAsyncConnectWithOptions(native.get());
        if (context == nullptr) {
            f.set(errc::out_of_memory, "Out of memory");
            return {};
        }
        opened.link_->attach(context);
        return opened;
    }

    std::shared_ptr<detail::asio_link> link_;
};

}  // namespace talmoro

#endif
