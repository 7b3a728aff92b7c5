// talmoro C++ interface: pipelines, and transactions built on them.
// Included by <talmoro/talmoro.hpp>; see there for the overview.
#ifndef TALMORO_CPP_PIPELINE_HPP
#define TALMORO_CPP_PIPELINE_HPP

#include <talmoro/cpp/connection.hpp>

#include <concepts>
#include <cstddef>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

namespace talmoro {

namespace detail {

// The replies take(failure &) gives, or none and its failure thrown or
// stored in *ec.
template <class Take>
std::vector<reply> replies_or_report(Take &&take, std::error_code *ec) {
    failure f;
    std::vector<reply> replies = take(f);
    if (f) report(f, ec);
    return replies;
}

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
// sends anything. Failures are thrown or stored in *ec.
template <class... Ts, class Take>
std::tuple<Ts...> typed_replies(std::size_t count, Take &&take, std::error_code *ec) {
    static_assert(!(borrows_reply_v<Ts> || ...), "the value would point into a reply that is about to go");
    failure f;
    if (count != sizeof...(Ts)) {
        f.set(errc::invalid_argument, "the pipeline holds " + std::to_string(count) + " commands, " +
                                          std::to_string(sizeof...(Ts)) + " types were given");
        report(f, ec);
        return {};
    }
    const std::vector<reply> replies = take(f);
    std::tuple<Ts...> values = [&]<std::size_t... I>(std::index_sequence<I...>) {
        return std::tuple<Ts...>{command_value<Ts>(replies, I, f)...};
    }
    (std::index_sequence_for<Ts...>{});
    if (!f) return values;
    report(f, ec);
    return {};
}

}  // namespace detail

/// Commands queued on a connection and sent together: add() and format()
/// encode each onto the context's output buffer, execute() sends them all
/// in one write and takes their replies in order. While a pipeline holds
/// queued commands, the connection's own commands and other pipelines on
/// it fail with errc::pipeline_pending. A pipeline destroyed (or
/// discard()ed) before execute() takes its commands back unsent. Neither
/// copyable nor movable; the connection must outlive it, in place.
class pipeline {
public:
    /// A pipeline on conn, which it refers to (and does not own).
    explicit pipeline(connection &conn) noexcept : conn_(&conn) {}
    ~pipeline() { discard(); }
    pipeline(const pipeline &) = delete;
    pipeline &operator=(const pipeline &) = delete;

    /// Queues one command made of the arguments, as connection::command
    /// takes them; sends nothing. Throws talmoro::system_error (or, with a
    /// trailing std::error_code &, sets it) for a bad argument, a failed
    /// encoding, or another pipeline's commands on the connection.
    template <class... Args>
    void add(Args &&...args) {
        detail::split_error_code(
            [&](std::error_code *ec, const auto &...values) {
                static_assert((command_argument<decltype(values)> && ...),
                              "every argument must be a command_argument");
                // The failure, with its text, is made only when there is one.
                detail::argument_list<std::remove_cvref_t<decltype(values)>...> list(values...);
                if (queue(list)) [[likely]]
                    return;
                detail::failure f;
                refusal(f, list);
                detail::report(f, ec);
            },
            std::forward<Args>(args)...);
    }

    /// Queues one command given as a checked format and its values, as
    /// connection::format takes them (and refuses them: the commands queued
    /// before stay queued); otherwise as add().
    template <class... Args>
    void format(format_string<Args...> format, Args &&...args) {
        detail::split_error_code(
            [&](std::error_code *ec, const auto &...values) {
                if (claim() && detail::format_values::sendable(format, values...) &&
                    tovraAppendCommand(conn_->context_, format.get(), values...) == TOVRA_OK) [[likely]] {
                    ++count_;
                    return;
                }
                detail::failure f;
                if (claim(f) && detail::format_values::check(format, f, values...))
                    f = detail::context_failure(conn_->context_);
                settle();
                detail::report(f, ec);
            },
            std::forward<Args>(args)...);
    }

    /// The number of commands queued.
    std::size_t size() const noexcept { return count_; }

    /// Sends the queued commands and blocks for their replies, given in
    /// order; the pipeline is empty afterwards, whatever happens. A failure
    /// of the connection on the way throws talmoro::system_error whose
    /// message names the command (its index from 0, and the count); the
    /// replies taken before it are released. Server error replies are
    /// ordinary replies here.
    std::vector<reply> execute() { return execute_with(nullptr); }
    /// As execute(); on failure sets ec and returns no replies.
    std::vector<reply> execute(std::error_code &ec) {
        ec.clear();
        return execute_with(&ec);
    }

    /// Sends the queued commands and hands each reply, in order and as it
    /// arrives, to consume(talmoro::reply), which may keep it; a reply not
    /// kept is released when consume returns. For large batches: no vector
    /// and no batch of replies alive at once. The pipeline is empty
    /// afterwards. A failure of the connection throws as execute() does,
    /// after the replies before it were consumed. When consume throws, the
    /// replies still due are taken and released (blocking) before the
    /// exception goes on, so that the connection stays in step.
    template <class Consume>
    requires std::invocable<Consume &, reply>
    void execute_each(Consume &&consume) { execute_each_with(consume, nullptr); }
    /// As execute_each(consume); a failure of the connection sets ec.
    template <class Consume>
    requires std::invocable<Consume &, reply>
    void execute_each(Consume &&consume, std::error_code &ec) {
        ec.clear();
        execute_each_with(consume, &ec);
    }

    /// As execute(), giving the replies as values of the types Ts, one per
    /// command (as reply::as<T>()), e.g.
    /// `auto [ok, value] = p.execute<std::string, std::optional<std::string>>();`.
    /// A count of types other than the count of commands is
    /// errc::invalid_argument before anything is sent; an error reply is a
    /// talmoro::server_error naming its command.
    template <class... Ts>
    requires(sizeof...(Ts) > 0) std::tuple<Ts...> execute() { return execute_typed<Ts...>(nullptr); }
    /// As execute<Ts...>(); on failure sets ec and returns std::tuple<Ts...>{}.
    template <class... Ts>
    requires(sizeof...(Ts) > 0) std::tuple<Ts...> execute(std::error_code &ec) {
        ec.clear();
        return execute_typed<Ts...>(&ec);
    }

    /// Takes the queued commands back unsent. Never fails.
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
        if (conn_->queue_owner_ == this) return true;
        if (conn_->queue_owner_ != nullptr || conn_->context_ == nullptr) return false;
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
    void execute_each_with(Consume &consume, std::error_code *ec) {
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
        if (f) detail::report(f, ec);
    }

    std::vector<reply> execute_with(std::error_code *ec) {
        return detail::replies_or_report([this](detail::failure &f) { return take(f); }, ec);
    }

    template <class... Ts>
    std::tuple<Ts...> execute_typed(std::error_code *ec) {
        return detail::typed_replies<Ts...>(
            count_, [this](detail::failure &f) { return take(f); }, ec);
    }

    connection *conn_;
    std::size_t count_ = 0;
    std::size_t start_ = 0;  // the output buffer's length before the first command
};

template <class Result, class Body>
Result connection::run_transaction(Body &body, std::error_code *ec) {
    static_assert(!detail::borrows_reply_v<Result>, "the value would point into a reply that is about to go");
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
    return detail::finish<Result>(std::move(result), f, ec);
}

}  // namespace talmoro

#endif
