/** \file
 * C++ interface: pipelines, and transactions built on them.
 *
 * Included by <talmoro/talmoro.hpp>; see there for the overview. */
#ifndef TALMORO_CPP_PIPELINE_HPP
#define TALMORO_CPP_PIPELINE_HPP

#include <talmoro/cpp/connection.hpp>
#include <talmoro/cpp/wire_view.hpp>

#include <concepts>
#include <cstddef>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

namespace talmoro {

namespace detail {

// The value of the reply to command `index` as T, the failure naming the
// command; nothing more once f holds a failure.
template <class T>
T command_value(const std::vector<reply> &replies, std::size_t index, failure &f) {
    if (f) return T{};
    T value = convert<T>(replies[index].view(), f);
    if (f) f.prefix("command " + std::to_string(index));
    return value;
}

// The replies take(failure &) gives as values of the types Ts, one per
// command of the `count` queued; another count of types fails before take
// sends anything. Failures are thrown or stored in out.
template <class... Ts, class Take>
std::tuple<Ts...> typed_replies(std::size_t count, Take &&take, error_sink out) {
    static_assert(!(borrows_reply_v<Ts> || ...), "the value would point into a reply that is about to go");
    out.clear();
    failure f;
    if (count != sizeof...(Ts)) {
        f.set(errc::invalid_argument, "the pipeline holds " + std::to_string(count) + " commands, " +
                                          std::to_string(sizeof...(Ts)) + " types were given");
        report(f, out);
        return {};
    }
    const std::vector<reply> replies = take(f);
    std::tuple<Ts...> values = [&]<std::size_t... I>(std::index_sequence<I...>) {
        return std::tuple<Ts...>{command_value<Ts>(replies, I, f)...};
    }
    (std::index_sequence_for<Ts...>{});
    if (!f) return values;
    report(f, out);
    return {};
}

}  // namespace detail

/// Commands queued on a connection and sent together. add() and format()
/// encode each onto the context's output buffer, execute() sends them all
/// in one write and takes their replies in order. While a pipeline holds
/// queued commands, the connection's own commands and other pipelines on
/// it fail with errc::pipeline_pending. A pipeline destroyed (or
/// discard()ed) before execute() takes its commands back unsent. Neither
/// copyable nor movable; the connection must outlive it, in place.
class pipeline {
public:
    /// A pipeline on a connection; empty, and claiming nothing yet.
    /// \param conn the connection, referred to and not owned; it must
    ///             outlive the pipeline, in place.
    explicit pipeline(connection &conn) noexcept : conn_(&conn) {}
    /// Takes the commands not executed back unsent, as discard().
    ~pipeline() { discard(); }
    pipeline(const pipeline &) = delete;
    pipeline &operator=(const pipeline &) = delete;

    /// Queues one command made of the arguments, encoded onto the context's
    /// output buffer; sends nothing and never blocks. On failure nothing is
    /// queued, and the commands queued before stay queued.
    /// \tparam Args the arguments' types, each a command_argument, and
    ///              optionally a trailing std::error_code & or
    ///              talmoro::error_info &.
    /// \param args the command's name and arguments, as connection::command
    ///             takes them; a trailing std::error_code & selects the
    ///             non-throwing form, which clears it or sets it to what the
    ///             throwing form would throw, and a trailing
    ///             talmoro::error_info & gets the exception's message too.
    /// \throws talmoro::system_error errc::invalid_argument for a bad
    ///         argument or a connection to nothing, errc::pipeline_pending
    ///         for another pipeline's commands on the connection, the
    ///         context's error when the encoding fails (errc::out_of_memory)
    ///         or the context has failed before.
    template <class... Args>
    void add(Args &&...args) {
        detail::split_error_code(
            [&](detail::error_sink out, const auto &...values) {
                static_assert((command_argument<decltype(values)> && ...),
                              "every argument must be a command_argument");
                conn_->rethrow_push_exception();
                // The failure, with its text, is made only when there is one.
                detail::argument_list<std::remove_cvref_t<decltype(values)>...> list(values...);
                if (queue(list)) [[likely]]
                    return;
                detail::failure f;
                refusal(f, list);
                detail::report(f, out);
            },
            std::forward<Args>(args)...);
    }

    /// Queues one command given as a checked format and its values. They are
    /// taken, and refused, as connection::format does (a refusal leaves the
    /// commands queued before queued); otherwise as add().
    /// \tparam Args   the values' types, which the format is checked
    ///                against, and optionally a trailing std::error_code &
    ///                or talmoro::error_info &.
    /// \param format the format (see basic_format_string), a string literal.
    /// \param args   its values; a trailing std::error_code & or
    ///               talmoro::error_info & selects the non-throwing form.
    /// \throws talmoro::system_error as add() does, errc::invalid_argument
    ///         for the values connection::format refuses.
    template <class... Args>
    void format(format_string<Args...> format, Args &&...args) {
        detail::split_error_code(
            [&](detail::error_sink out, const auto &...values) {
                conn_->rethrow_push_exception();
                if (claim() && detail::format_values::sendable(format, values...) &&
                    detail::format_encoder::append(conn_->context_, format, values...) == TOVRA_OK) [[likely]] {
                    ++count_;
                    return;
                }
                detail::failure f;
                if (claim(f) && detail::format_values::check(format, f, values...))
                    f = detail::context_failure(conn_->context_);
                settle();
                detail::report(f, out);
            },
            std::forward<Args>(args)...);
    }

    /// The number of commands queued.
    /// \return the count since the last execute() or discard().
    std::size_t size() const noexcept { return count_; }

    /// Sends the queued commands and blocks for their replies, given in
    /// order. The pipeline is empty afterwards, whatever happens. Server
    /// error replies are ordinary replies here.
    /// \return one reply per command, in the order of the adds, owned by
    ///         the caller; none for an empty pipeline.
    /// \throws talmoro::system_error with the context's code when the
    ///         connection fails on the way (final for it), the message
    ///         naming the command (its index from 0, and the count); the
    ///         replies taken before it are released.
    std::vector<reply> execute() { return execute_with(detail::error_sink()); }
    /// As execute(), setting ec instead of throwing.
    /// \param ec cleared, or set to what execute() would throw.
    /// \return the replies; none on failure.
    std::vector<reply> execute(std::error_code &ec) { return execute_with(detail::error_sink(ec)); }
    /// As execute(), filling info instead of throwing.
    /// \param info cleared, or set to the code and message execute() would
    ///             throw ("command 2 of 3: Server closed the connection").
    /// \return the replies; none on failure.
    std::vector<reply> execute(error_info &info) { return execute_with(detail::error_sink(info)); }

    /// Sends the queued commands and hands each reply to a callable, in
    /// order and as it arrives. For large batches: no vector and no batch
    /// of replies alive at once. Blocks for the replies; the pipeline is
    /// empty afterwards.
    /// \tparam Consume a callable taking a talmoro::reply.
    /// \param consume called once per reply, in the order of the adds; it
    ///                may keep the reply, which is released when it returns
    ///                otherwise.
    /// \throws talmoro::system_error as execute() does, after the replies
    ///         before the failure were consumed; and what consume throws,
    ///         once the replies still due are taken and released
    ///         (blocking), so that the connection stays in step.
    template <class Consume>
    requires std::invocable<Consume &, reply>
    void execute_each(Consume &&consume) { execute_each_with(consume, detail::error_sink()); }
    /// As execute_each(consume), setting ec instead of throwing for a
    /// failure of the connection; what consume throws still propagates.
    /// \tparam Consume a callable taking a talmoro::reply.
    /// \param consume called once per reply, as for execute_each(consume).
    /// \param ec      cleared, or set to the connection's error.
    template <class Consume>
    requires std::invocable<Consume &, reply>
    void execute_each(Consume &&consume, std::error_code &ec) {
        execute_each_with(consume, detail::error_sink(ec));
    }
    /// As execute_each(consume, ec), filling info with the code and the
    /// message of the connection's failure.
    /// \tparam Consume a callable taking a talmoro::reply.
    /// \param consume called once per reply, as for execute_each(consume).
    /// \param info    cleared, or set to the code and message
    ///                execute_each(consume) would throw.
    template <class Consume>
    requires std::invocable<Consume &, reply>
    void execute_each(Consume &&consume, error_info &info) {
        execute_each_with(consume, detail::error_sink(info));
    }

    /// Sends the queued commands and hands each reply to a callable as a
    /// wire_view, read in place in the connection's buffer: no record is
    /// made or released, so this is the cheapest way to take many replies.
    /// Blocks for the replies; the pipeline is empty afterwards. Pushes go
    /// to the push handler as ever.
    /// \tparam Consume a callable taking a talmoro::wire_view (and not a
    ///                 talmoro::reply: a callable that takes either gets
    ///                 replies).
    /// \param consume called once per reply, in the order of the adds. The
    ///                view is valid until consume returns: copy out what
    ///                must last longer. It must not use the connection.
    /// \throws talmoro::system_error as execute() does, after the replies
    ///         before the failure were consumed; and what consume throws,
    ///         once the replies still due are taken and dropped (blocking),
    ///         so that the connection stays in step.
    template <class Consume>
    requires(std::invocable<Consume &, wire_view> && !std::invocable<Consume &, reply>)
    void execute_each(Consume &&consume) { execute_each_view(consume, detail::error_sink()); }
    /// As execute_each(consume) with a wire_view callable, setting ec
    /// instead of throwing for a failure of the connection; what consume
    /// throws still propagates.
    /// \tparam Consume a callable taking a talmoro::wire_view.
    /// \param consume called once per reply, as for execute_each(consume).
    /// \param ec      cleared, or set to the connection's error.
    template <class Consume>
    requires(std::invocable<Consume &, wire_view> && !std::invocable<Consume &, reply>)
    void execute_each(Consume &&consume, std::error_code &ec) {
        execute_each_view(consume, detail::error_sink(ec));
    }
    /// As execute_each(consume, ec) with a wire_view callable, filling info
    /// with the code and the message of the connection's failure.
    /// \tparam Consume a callable taking a talmoro::wire_view.
    /// \param consume called once per reply, as for execute_each(consume).
    /// \param info    cleared, or set to the code and message
    ///                execute_each(consume) would throw ("command 2 of 3:
    ///                Server closed the connection").
    template <class Consume>
    requires(std::invocable<Consume &, wire_view> && !std::invocable<Consume &, reply>)
    void execute_each(Consume &&consume, error_info &info) {
        execute_each_view(consume, detail::error_sink(info));
    }

    /// As execute(), giving the replies as values of the types Ts, one per
    /// command. Each is given as reply::as<T>() gives it:
    /// `auto [ok, value] = p.execute<std::string, std::optional<std::string>>();`.
    /// \tparam Ts one type per command queued, as for reply::as<T>(); not
    ///            a type that points into the reply.
    /// \return the values, in the order of the adds.
    /// \throws talmoro::system_error errc::invalid_argument for a count of
    ///         types other than the count of commands, before anything is
    ///         sent (the commands stay queued); as execute() does for a failure of the connection;
    ///         errc::wrong_type or errc::out_of_range for a reply that can't
    ///         give its type, naming its command.
    /// \throws talmoro::server_error for an error reply, naming its command.
    template <class... Ts>
    requires(sizeof...(Ts) > 0) std::tuple<Ts...> execute() {
        return execute_typed<Ts...>(detail::error_sink());
    }
    /// As execute<Ts...>(), setting ec instead of throwing.
    /// \tparam Ts one type per command queued.
    /// \param ec cleared, or set to what execute<Ts...>() would throw.
    /// \return the values; std::tuple<Ts...>{} on failure.
    template <class... Ts>
    requires(sizeof...(Ts) > 0) std::tuple<Ts...> execute(std::error_code &ec) {
        return execute_typed<Ts...>(detail::error_sink(ec));
    }
    /// As execute<Ts...>(), filling info instead of throwing.
    /// \tparam Ts one type per command queued.
    /// \param info cleared, or set to the code and texts execute<Ts...>()
    ///             would throw: the message naming the command ("command
    ///             1: expected an integer reply, got a string reply"), the
    ///             server's text alone for an error reply.
    /// \return the values; std::tuple<Ts...>{} on failure.
    template <class... Ts>
    requires(sizeof...(Ts) > 0) std::tuple<Ts...> execute(error_info &info) {
        return execute_typed<Ts...>(detail::error_sink(info));
    }

    /// Takes the queued commands back unsent: the output buffer is cut back
    /// to what it held before the first add. Never blocks, never fails;
    /// nothing happens when the pipeline holds no commands.
    void discard() noexcept {
        if (conn_->queue_owner_ != this) return;
        tovraContext *context = conn_->context_;
        if (context->outbuf != nullptr) {
            // Cuts the output buffer back to what it held before the first add.
            const auto start = static_cast<int32_t>(start_);
            context->outbuf =
                start == 0 ? moxrange(context->outbuf, 1, 0) : moxrange(context->outbuf, 0, start - 1);
        }
        release();
    }

private:
    friend class connection;

    // Makes this pipeline the one whose commands the output buffer holds.
    // The check before every add: cheap once the pipeline holds the queue.
    bool claim() noexcept {
        if (conn_->queue_owner_ == this) [[likely]]
            return !conn_->in_push_handler();
        if (conn_->queue_owner_ != nullptr || conn_->context_ == nullptr || conn_->in_push_handler())
            return false;
        conn_->queue_owner_ = this;
        tovraContext *context = conn_->context_;
        start_ = context->outbuf == nullptr ? 0 : moxlength(context->outbuf);
        return true;
    }

    // As claim(), with the reason for a refusal in f.
    bool claim(detail::failure &f) {
        if (claim()) return true;
        if (conn_->context_ == nullptr)
            f.set(errc::invalid_argument, "no connection");
        else if (conn_->in_push_handler())
            f.set(errc::invalid_argument, "the connection is in use: a command from inside its push handler");
        else
            f.set(errc::pipeline_pending, "another pipeline's commands are queued on this connection");
        return false;
    }

    // Queues the list's command when the pipeline may and the context takes it.
    template <class List>
    bool queue(List &list) noexcept {
        if (!claim() || !list.sendable() ||
            tovraAppendCommandArgv(conn_->context_, list.count(), list.pointers(), list.lengths()) !=
                TOVRA_OK)
            return false;
        ++count_;
        return true;
    }

    // Why queue(list) refused, in f; gives up a claim that queued nothing.
    template <class List>
    void refusal(detail::failure &f, const List &list) {
        if (claim(f) && list.check(f)) f = detail::context_failure(conn_->context_);
        settle();
    }

    // After an add: gives up a claim that queued nothing.
    void settle() noexcept {
        if (count_ == 0 && conn_->queue_owner_ == this) release();
    }

    void release() noexcept {
        conn_->queue_owner_ = nullptr;
        count_ = 0;
    }

    template <class... Args>
    bool append_argv(detail::failure &f, const Args &...args) {
        static_assert((command_argument<Args> && ...), "every argument must be a command_argument");
        detail::argument_list<Args...> list(args...);
        if (queue(list)) return true;
        refusal(f, list);
        return false;
    }

    // Takes every queued reply in order into consume(reply), stopping at a
    // failure of the connection.
    template <class Consume>
    void take_each(detail::failure &f, Consume &consume) {
        const std::size_t total = count_;
        release();
        tovraContext *context = conn_->context_;
        for (std::size_t i = 0; i < total; ++i) {
            void *root = nullptr;
            if (tovraGetReply(context, &root) != TOVRA_OK || root == nullptr) {
                f = detail::context_failure(context);
                f.prefix("command " + std::to_string(i) + " of " + std::to_string(total));
                return;
            }
            consume(reply(static_cast<tovraReply *>(root)), i);
        }
    }

    // Every reply, or none and the failure.
    std::vector<reply> take(detail::failure &f) {
        std::vector<reply> replies;
        replies.reserve(count_);
        auto keep = [&](reply r, std::size_t) { replies.push_back(std::move(r)); };
        take_each(f, keep);
        if (f) replies.clear();
        return replies;
    }

    template <class Consume>
    void execute_each_with(Consume &consume, detail::error_sink out) {
        conn_->rethrow_push_exception();
        out.clear();
        const std::size_t total = count_;
        std::size_t next = 0;  // the reply consume gets next
        auto hand_over = [&](reply r, std::size_t index) {
            next = index + 1;
            consume(std::move(r));
        };
        detail::failure f;
        try {
            take_each(f, hand_over);
        } catch (...) {
            // The replies still due are read and dropped, so the next command gets its own.
            for (; next < total; ++next) {
                void *root = nullptr;
                if (tovraGetReply(conn_->context_, &root) != TOVRA_OK) break;
                freeReplyObject(root);
            }
            throw;
        }
        if (f) detail::report(f, out);
    }

    template <class Consume>
    void execute_each_view(Consume &consume, detail::error_sink out) {
        conn_->rethrow_push_exception();
        out.clear();
        const std::size_t total = count_;
        release();
        tovraContext *context = conn_->context_;
        detail::failure f;
        std::size_t next = 0;  // the reply consume gets next
        try {
            for (; next < total; ++next) {
                tovraReplyView view;
                if (tovraGetReplyView(context, &view) != TOVRA_OK || view.type == 0) [[unlikely]] {
                    f = detail::context_failure(context);
                    f.prefix("command " + std::to_string(next) + " of " + std::to_string(total));
                    break;
                }
                consume(wire_view(view));
            }
        } catch (...) {
            // The replies still due are read and dropped, so the next command gets its own.
            for (++next; next < total; ++next) {
                tovraReplyView view;
                if (tovraGetReplyView(context, &view) != TOVRA_OK) break;
            }
            throw;
        }
        if (f) detail::report(f, out);
    }

    std::vector<reply> execute_with(detail::error_sink out) {
        conn_->rethrow_push_exception();
        return detail::made_or_report([this](detail::failure &f) { return take(f); }, out);
    }

    template <class... Ts>
    std::tuple<Ts...> execute_typed(detail::error_sink out) {
        conn_->rethrow_push_exception();
        return detail::typed_replies<Ts...>(
            count_, [this](detail::failure &f) { return take(f); }, out);
    }

    connection *conn_;
    std::size_t count_ = 0;
    std::size_t start_ = 0;  // the output buffer's length before the first command
};

template <class Result, class Body>
Result connection::run_transaction(Body &body, detail::error_sink out) {
    static_assert(!detail::borrows_reply_v<Result>, "the value would point into a reply that is about to go");
    rethrow_push_exception();
    out.clear();
    detail::failure f;
    reply result;
    {
        pipeline queued(*this);
        if (queued.append_argv(f, "MULTI")) {
            body(queued);
            if (queued.append_argv(f, "EXEC")) {
                std::vector<reply> replies = queued.take(f);
                if (!f) result = std::move(replies.back());
            }
        }
    }
    return detail::finish<Result>(std::move(result), f, out);
}

}  // namespace talmoro

#endif
