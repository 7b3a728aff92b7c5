/** \file
 * The machinery under talmoro::async_connection, which ties an asynchronous
 * C context to an Asio executor.
 *
 * Included by <talmoro/asio.hpp>; nothing here is for direct use: it all
 * lies in talmoro::detail, which is no part of the API. */
#ifndef TALMORO_CPP_ASIO_LINK_HPP
#define TALMORO_CPP_ASIO_LINK_HPP

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <talmoro/async.h>
#include <talmoro/talmoro.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace talmoro::detail {

// ---- Replies outliving their callback

inline void append_reply_bytes(std::string &out, const tovraReply *node) {
    const auto line = [&](char type, std::string_view text) {
        out += type;
        out += text;
        out += "\r\n";
    };
    const std::string_view text = node->str == nullptr
                                      ? std::string_view()
                                      : std::string_view(node->str, static_cast<std::size_t>(node->len));
    const auto aggregate = [&](char type, std::uint32_t count) {
        line(type, std::to_string(count));
        for (std::uint32_t i = 0; i < node->elements; ++i) append_reply_bytes(out, node->element[i]);
    };
    const auto blob = [&](char type, std::string_view prefix) {
        line(type, std::to_string(prefix.size() + text.size()));
        out += prefix;
        out += text;
        out += "\r\n";
    };
    switch (node->type) {
        case TOVRA_REPLY_STRING: blob('$', {}); break;
        case TOVRA_REPLY_ARRAY: aggregate('*', node->elements); break;
        case TOVRA_REPLY_INTEGER: line(':', std::to_string(node->integer)); break;
        case TOVRA_REPLY_STATUS: line('+', text); break;
        // A blob error, which holds any bytes: protocol 3's may hold line ends.
        case TOVRA_REPLY_ERROR: blob('!', {}); break;
        // The reader takes protocol 3's type bytes whatever the connection speaks.
        case TOVRA_REPLY_DOUBLE: line(',', text); break;
        case TOVRA_REPLY_BOOL: line('#', node->integer != 0 ? "t" : "f"); break;
        case TOVRA_REPLY_MAP: aggregate('%', node->elements / 2); break;
        case TOVRA_REPLY_SET: aggregate('~', node->elements); break;
        case TOVRA_REPLY_PUSH: aggregate('>', node->elements); break;
        case TOVRA_REPLY_BIGNUM: line('(', text); break;
        case TOVRA_REPLY_VERB: blob('=', std::string(node->vtype, 3) + ":"); break;
        // Attributes never reach a tree of the default table.
        default: line('$', "-1"); break;
    }
}

// A copy of a reply tree that the caller owns, or null when memory runs
// out. The asynchronous context releases its replies as their callback
// returns, and the public API can make trees only through a reader: the
// tree goes back to protocol bytes and through one.
inline tovraReply *copy_reply(const tovraReply *root) noexcept {
    try {
        std::string bytes;
        append_reply_bytes(bytes, root);
        const std::unique_ptr<tovraReader, decltype(&tovraReaderFree)> reader(tovraReaderCreate(),
                                                                              &tovraReaderFree);
        if (reader == nullptr) return nullptr;
        constexpr std::size_t chunk = std::size_t{1} << 30;
        for (std::size_t at = 0; at < bytes.size(); at += chunk) {
            const auto length = static_cast<std::uint32_t>(std::min(chunk, bytes.size() - at));
            if (tovraReaderFeed(reader.get(), bytes.data() + at, length) != TOVRA_OK) return nullptr;
        }
        void *copy = nullptr;
        if (tovraReaderGetReply(reader.get(), &copy) != TOVRA_OK) return nullptr;
        return static_cast<tovraReply *>(copy);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

// ---- Commands on their way

// One encoded command: the formatter's bytes, or why there are none.
struct encoded_command {
    std::unique_ptr<char, decltype(&std::free)> bytes{nullptr, &std::free};
    std::size_t length = 0;
    failure why;
};

// Subscriptions call their callback once per message: they do not fit an
// operation that completes once.
inline bool is_subscription(std::string_view name) noexcept {
    const auto equals = [&](std::string_view word) {
        return name.size() == word.size() &&
               std::equal(name.begin(), name.end(), word.begin(), [](char a, char b) {
                   return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
               });
    };
    return equals("subscribe") || equals("psubscribe") || equals("ssubscribe");
}

template <class... Args>
encoded_command encode_command(const Args &...args) {
    static_assert((command_argument<Args> && ...), "every argument must be a command_argument");
    encoded_command command;
    argument_list<Args...> list(args...);
    if (!list.check(command.why)) return command;
    if (is_subscription(std::string_view(list.pointers()[0], list.lengths()[0]))) {
        command.why.set(errc::invalid_argument, "subscriptions are not commands of async_command");
        return command;
    }
    char *request = nullptr;
    const int length = tovraFormatCommandArgv(&request, list.count(), list.pointers(), list.lengths());
    if (length < 0) {
        command.why.set(errc::out_of_memory, "the request could not be encoded");
        return command;
    }
    command.bytes.reset(request);
    command.length = static_cast<std::size_t>(length);
    return command;
}

// A HELLO to send, or why it is refused before anything is sent.
struct hello_request {
    int protover = 0;
    std::string user;
    std::string password;
    std::string client_name;
    failure why;
};

inline hello_request make_hello_request(int protover, const hello_options &o) {
    hello_request request;
    request.protover = protover;
    if (holds_zero_byte(o.user))
        request.why.set(errc::invalid_argument, "user holds a zero byte");
    else if (holds_zero_byte(o.password))
        request.why.set(errc::invalid_argument, "password holds a zero byte");
    else if (holds_zero_byte(o.client_name))
        request.why.set(errc::invalid_argument, "client name holds a zero byte");
    else if (!o.user.empty() && o.password.empty())
        request.why.set(errc::invalid_argument, "user given without a password");
    if (request.why) return request;
    request.user.assign(o.user);
    request.password.assign(o.password);
    request.client_name.assign(o.client_name);
    return request;
}

// A command waiting for its reply. complete() hands the result to the
// handler's executor (never inline) and deletes the operation.
class asio_operation {
public:
    virtual void complete(std::error_code ec, reply result) noexcept = 0;

protected:
    ~asio_operation() = default;
};

template <class Handler>
class asio_operation_for final : public asio_operation {
public:
    using executor_type = asio::associated_executor_t<Handler, asio::any_io_executor>;

    asio_operation_for(Handler handler, const executor_type &executor)
        : handler_(std::move(handler)), work_(executor) {}

    void complete(std::error_code ec, reply result) noexcept override {
        // Posted before the guard goes, so that the executor never runs out
        // of work in between (an io_context would stop).
        asio::post(work_.get_executor(),
                   [handler = std::move(handler_), ec, result = std::move(result)]() mutable {
                       std::move(handler)(ec, std::move(result));
                   });
        delete this;
    }

private:
    Handler handler_;
    asio::executor_work_guard<executor_type> work_;  // the handler's executor has work until it runs
};

// ---- The context on the loop

// What an async_connection owns: the C context, the descriptor and timer
// that stand for it on the executor, and why it ended. Shared with the
// waits in flight, so that it outlives the connection until they are done.
class asio_link : public std::enable_shared_from_this<asio_link> {
public:
    explicit asio_link(const asio::any_io_executor &executor)
        : executor_(executor), descriptor_(executor), timer_(executor) {}
    asio_link(const asio_link &) = delete;
    asio_link &operator=(const asio_link &) = delete;
    ~asio_link() { close(); }

    const asio::any_io_executor &executor() const noexcept { return executor_; }
    tovraAsyncContext *context() const noexcept { return context_; }
    // The last failure (of a command or of the connection) and its text.
    const std::error_code &error() const noexcept { return last_; }
    std::string_view message() const noexcept { return message_; }

    // Takes over the context: from now on this link drives it.
    void attach(tovraAsyncContext *context) {
        context_ = context;
        context->data = this;
        tovraAsyncSetDisconnectCallback(context, &on_disconnect);
        tovraAsyncSetCleanupCallback(context, &on_cleanup, this);
        tovraAsyncSetWatchCallback(context, &on_watch, this);
        tovraAsyncSetTimerCallback(context, &on_timer, this);
        settle();
    }

    template <class Handler>
    void start(Handler handler, encoded_command command) {
        issue(std::move(handler), command.why, [&](tovraAsyncContext *context, void *operation) {
            return tovraAsyncFormattedCommand(context, &on_reply<false>, operation, command.bytes.get(),
                                              command.length);
        });
    }

    // A refused HELLO completes with errc::server_error and its reply.
    template <class Handler>
    void start_hello(Handler handler, hello_request request) {
        issue(std::move(handler), request.why, [&](tovraAsyncContext *context, void *operation) {
            return tovraAsyncHello(context, &on_reply<true>, operation, request.protover, given(request.user),
                                   given(request.password), given(request.client_name));
        });
    }

    // Where pushes that are no pub/sub frame go: posted to the executor,
    // each with a copy of its push, never run inside the C call. Null: none.
    void set_push_handler(std::shared_ptr<push_handler_base> handler) noexcept {
        push_handler_ = std::move(handler);
        if (context_ != nullptr)
            tovraAsyncSetPushHandler(context_, push_handler_ == nullptr ? nullptr : &on_push, this);
    }

    // The protocol the context speaks; 0 once it has ended.
    int protocol() const noexcept { return context_ == nullptr ? 0 : tovraProtocol(context_->c); }

    template <class Handler, class Submit>
    void issue(Handler handler, const failure &why, Submit submit) {
        const auto executor = asio::get_associated_executor(handler, executor_);
        auto *operation = new asio_operation_for<Handler>(std::move(handler), executor);
        if (why) {
            record(make_error_code(why.code), why.message);
            operation->complete(make_error_code(why.code), {});
            return;
        }
        if (context_ == nullptr) {
            operation->complete(final_, {});
            return;
        }
        issuing_ = operation;
        issued_completed_ = false;
        const int result = submit(context_, static_cast<asio_operation *>(operation));
        issuing_ = nullptr;
        settle();
        if (result == TOVRA_OK || issued_completed_) return;
        if (ended_by_caller_)
            record(asio::error::not_connected, "the connection is closing");
        else
            record(make_error_code(errc::other), "the command was refused");
        operation->complete(last_, {});
    }

    // Sends what is owed, then ends.
    void disconnect() {
        if (context_ == nullptr) return;
        ended_by_caller_ = true;
        tovraAsyncDisconnect(context_);
        settle();
    }

    // Ends at once: pending commands complete with operation_aborted.
    void close() noexcept {
        if (context_ == nullptr) return;
        ended_by_caller_ = true;
        aborting_ = true;
        tovraAsyncFree(context_);
        aborting_ = false;
        cancel_timer();
    }

private:
    void record(std::error_code ec, std::string_view text) noexcept {
        last_ = ec;
        const std::size_t length = std::min(text.size(), sizeof message_ - 1);
        std::memcpy(message_, text.data(), length);
        message_[length] = '\0';
    }

    // Why a command got no reply.
    std::error_code missing_reply(const tovraAsyncContext *ac) noexcept {
        if (aborting_) return asio::error::operation_aborted;
        if (ac->c->err != 0) {
            record(make_error_code(static_cast<errc>(ac->c->err)), ac->c->errmsg);
            return last_;
        }
        record(make_error_code(errc::other), "no reply");
        return last_;
    }

    template <bool RefusalFails>
    static void on_reply(tovraAsyncContext *ac, void *root, void *privdata) noexcept {
        auto *link = static_cast<asio_link *>(ac->data);
        auto *operation = static_cast<asio_operation *>(privdata);
        if (operation == link->issuing_) link->issued_completed_ = true;
        if (root == nullptr) return operation->complete(link->missing_reply(ac), {});
        tovraReply *copy = copy_reply(static_cast<const tovraReply *>(root));
        if (copy == nullptr) {
            link->record(make_error_code(errc::out_of_memory), "Out of memory");
            return operation->complete(make_error_code(errc::out_of_memory), {});
        }
        if (RefusalFails && copy->type == TOVRA_REPLY_ERROR) {
            link->refused("HELLO failed: ", copy);
            return operation->complete(make_error_code(errc::server_error), reply(copy));
        }
        operation->complete({}, reply(copy));
    }

    void refused(std::string_view step, const tovraReply *refusal) noexcept {
        char text[sizeof message_];
        const std::size_t room = sizeof text - 1;
        const std::size_t head = std::min(step.size(), room);
        std::memcpy(text, step.data(), head);
        const std::size_t tail = std::min(static_cast<std::size_t>(refusal->len), room - head);
        std::memcpy(text + head, refusal->str, tail);
        record(make_error_code(errc::server_error), std::string_view(text, head + tail));
    }

    static void on_push(tovraAsyncContext * /*ac*/, void *root, void *data) noexcept {
        auto *link = static_cast<asio_link *>(data);
        if (root == nullptr || link->push_handler_ == nullptr) return;
        tovraReply *copy = copy_reply(static_cast<const tovraReply *>(root));
        if (copy == nullptr) {
            link->record(make_error_code(errc::out_of_memory), "Out of memory: a push was dropped");
            return;
        }
        reply push(copy);
        try {
            // The handler in place when it runs; one removed meanwhile gets nothing.
            asio::post(link->executor_, [self = link->shared_from_this(), push = std::move(push)]() mutable {
                if (const std::shared_ptr<push_handler_base> handler = self->push_handler_)
                    handler->call(std::move(push));
            });
        } catch (const std::bad_alloc &) {
            link->record(make_error_code(errc::out_of_memory), "Out of memory: a push was dropped");
        }
    }

    // Ends the connection's life: commands from now on complete with ec.
    void end(std::error_code ec, std::string_view text) noexcept {
        final_ = ec;
        record(ec, text);
    }

    static void on_disconnect(tovraAsyncContext *ac, int status) noexcept {
        auto *link = static_cast<asio_link *>(ac->data);
        if (status != TOVRA_OK && ac->c->err != 0)
            link->end(make_error_code(static_cast<errc>(ac->c->err)), ac->c->errmsg);
    }

    // The context's own calls only note what it wants: arming waits may
    // throw (std::bad_alloc), which must not cross the C API, and freeing
    // the context from inside them is not allowed. settle() acts on it once
    // the C call has returned.
    static void on_watch(void *data, int fd, int events) noexcept {
        auto *link = static_cast<asio_link *>(data);
        link->wanted_ = events;
        link->fd_ = fd;
    }

    static void on_timer(void *data, long long ms) noexcept {
        auto *link = static_cast<asio_link *>(data);
        link->timer_ms_ = ms;
        link->timer_changed_ = true;
    }

    // The context is gone and closes its socket next: the descriptor lets
    // go of it first, without closing it.
    static void on_cleanup(void *data) noexcept {
        auto *link = static_cast<asio_link *>(data);
        link->context_ = nullptr;
        link->wanted_ = 0;
        if (link->ended_by_caller_)
            link->end(asio::error::not_connected, "the connection was closed");
        else if (!link->final_)
            link->end(make_error_code(errc::eof), "the connection ended");
        link->let_go_of_socket();
    }

    void let_go_of_socket() noexcept {
        try {
            if (descriptor_.is_open()) (void)descriptor_.release();
        } catch (const std::system_error &) {
            // Deregistering takes the reactor's lock, which fails only when
            // the system refuses a lock; the socket is closed next anyway.
        }
    }

    void cancel_timer() noexcept {
        ++timer_generation_;
        try {
            timer_.cancel();
        } catch (const std::system_error &) {
            // Cancelling a steady timer reports no error; its stale wait is
            // ignored anyway, being of an older generation.
        }
    }

    // After every call into the context: the waits and the timer it wants.
    void settle() {
        if (context_ == nullptr) {
            cancel_timer();
            return;
        }
        if (wanted_ != 0 && !watch_socket()) return;
        arm();
        if (timer_changed_) {
            timer_changed_ = false;
            set_timer();
        }
    }

    bool watch_socket() {
        if (descriptor_.is_open() && descriptor_.native_handle() == fd_) return true;
        let_go_of_socket();
        std::error_code ec;
        descriptor_.assign(fd_, ec);
        if (!ec) return true;
        end(ec, "the event loop refused the socket");
        tovraAsyncFree(context_);
        cancel_timer();
        return false;
    }

    // Starts a wait for every wanted event that has none.
    void arm() {
        if ((wanted_ & TOVRA_WATCH_READ) != 0 && !reading_)
            start_wait(asio::posix::descriptor_base::wait_read);
        if ((wanted_ & TOVRA_WATCH_WRITE) != 0 && !writing_)
            start_wait(asio::posix::descriptor_base::wait_write);
    }

    void start_wait(asio::posix::descriptor_base::wait_type type) {
        descriptor_.async_wait(
            type, [self = shared_from_this(), type](std::error_code ec) { self->waited(type, ec); });
        (type == asio::posix::descriptor_base::wait_read ? reading_ : writing_) = true;
    }

    void waited(asio::posix::descriptor_base::wait_type type, std::error_code ec) {
        const bool read = type == asio::posix::descriptor_base::wait_read;
        (read ? reading_ : writing_) = false;
        if (context_ == nullptr || ec == asio::error::operation_aborted) return;
        // No longer wanted: settle() starts again when it is.
        if ((wanted_ & (read ? TOVRA_WATCH_READ : TOVRA_WATCH_WRITE)) == 0) return;
        if (read)
            tovraAsyncHandleRead(context_);
        else
            tovraAsyncHandleWrite(context_);
        settle();
    }

    void set_timer() {
        const unsigned long generation = ++timer_generation_;
        if (timer_ms_ < 0) {
            cancel_timer();
            return;
        }
        timer_.expires_after(std::chrono::milliseconds(timer_ms_));
        timer_.async_wait([self = shared_from_this(), generation](std::error_code ec) {
            if (ec || generation != self->timer_generation_ || self->context_ == nullptr) return;
            tovraAsyncHandleTimeout(self->context_);
            self->settle();
        });
    }

    asio::any_io_executor executor_;
    asio::posix::stream_descriptor descriptor_;
    asio::steady_timer timer_;
    tovraAsyncContext *context_ = nullptr;
    int wanted_ = 0;  // what the context last asked to watch, on fd_
    int fd_ = -1;
    long long timer_ms_ = -1;  // what it last asked of the timer
    bool timer_changed_ = false;
    bool reading_ = false;  // a read wait is in flight
    bool writing_ = false;
    unsigned long timer_generation_ = 0;  // only the newest timer wait may fire
    bool ended_by_caller_ = false;
    bool aborting_ = false;
    asio_operation *issuing_ = nullptr;  // the command being queued, whose callback may run at once
    std::shared_ptr<push_handler_base> push_handler_;
    bool issued_completed_ = false;
    std::error_code last_;
    std::error_code final_;  // why the context ended, once it has
    char message_[128] = "";
};

}  // namespace talmoro::detail

#endif
