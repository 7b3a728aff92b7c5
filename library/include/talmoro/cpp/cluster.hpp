/** \file
 * C++ interface: the cluster client and its pipelines, over the C
 * API of <talmoro/cluster.h>.
 *
 * Included by <talmoro/talmoro.hpp>; see there for the overview. */
#ifndef TALMORO_CPP_CLUSTER_HPP
#define TALMORO_CPP_CLUSTER_HPP

#include <talmoro/cluster.h>

#include <talmoro/cpp/arguments.hpp>
#include <talmoro/cpp/connection.hpp>
#include <talmoro/cpp/convert.hpp>
#include <talmoro/cpp/error.hpp>
#include <talmoro/cpp/format_string.hpp>
#include <talmoro/cpp/pipeline.hpp>
#include <talmoro/cpp/reply.hpp>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

namespace talmoro {

class cluster_pipeline;

/// How cluster::connect connects.
struct cluster_options {
    /// Bounds each node's connect; zero waits as long as the system does.
    std::chrono::microseconds connect_timeout{0};
    /// Bounds every send and receive; zero means no bound.
    std::chrono::microseconds command_timeout{0};
    /// The most redirects one command follows; 0 for the library's default (5).
    int max_redirects = 0;
    /// How every node connection is made and set up, the first ones and
    /// those made after a redirect alike: password and user, client name,
    /// keepalive, TLS (see connect_options; `{.node = {.password = pw}}`,
    /// or `{.node = connect_options::from_url(url)}`). Its host, port and
    /// unix_path are not used: the nodes come from the seeds and the slot
    /// map. Its time-outs, when not zero, take the place of the two above.
    /// Its db must stay 0: a cluster has no databases (errc::other
    /// "Invalid cluster options: ..." otherwise). Read during connect, so that
    /// node.tls may go afterwards.
    connect_options node{};
    /// Whether read-only commands (their COMMAND flags hold readonly and not
    /// write) go to a replica of their slot's primary, after READONLY, the
    /// primary answering when no replica does (see
    /// tovraClusterOptions.read_from_replicas); false sends every command to
    /// the primary.
    bool read_from_replicas = false;
};

/// A client of a cluster: the owner of a C cluster context, released with
/// tovraClusterFree when the cluster goes. Every command goes to the node
/// of its keys, redirects are followed; keys of one command must share a
/// slot (a `{hash tag}` keeps related keys together), else the command
/// fails with errc::other "CROSSSLOT ..." and nothing is sent. Move-only. A
/// cluster in use by a cluster_pipeline must stay where it is while the
/// pipeline lives. Not thread-safe: one thread at a time.
///
/// Errors come as for talmoro::connection (talmoro::system_error, or a
/// trailing std::error_code & or talmoro::error_info &), but unlike a
/// connection's they are not final: a failed command leaves the cluster usable, and the next command
/// connects again to a node that went away.
class cluster {
public:
    /// A cluster of nothing; every command on it fails with
    /// errc::invalid_argument.
    cluster() = default;
    /// Takes over another cluster's context.
    /// \param other the cluster taken over, which no pipeline may be using;
    ///              a cluster of nothing afterwards.
    cluster(cluster &&other) noexcept
        : context_(std::exchange(other.context_, nullptr)),
          queue_owner_(std::exchange(other.queue_owner_, nullptr)) {}
    /// Releases the context held before (as the destructor does), then
    /// takes over other's.
    /// \param other the cluster taken over; a cluster of nothing
    ///              afterwards. No pipeline may be using either.
    /// \return `*this`.
    cluster &operator=(cluster &&other) noexcept {
        if (this != &other) {
            tovraClusterFree(context_);
            context_ = std::exchange(other.context_, nullptr);
            queue_owner_ = std::exchange(other.queue_owner_, nullptr);
        }
        return *this;
    }
    cluster(const cluster &) = delete;
    cluster &operator=(const cluster &) = delete;
    /// Closes every node's connection and releases the context with
    /// tovraClusterFree.
    ~cluster() { tovraClusterFree(context_); }

    /// Connects to a cluster through its seeds and learns the slot map.
    /// Blocks for it, each connect and reply bounded by the options.
    /// \param nodes   the seeds: a comma-separated list of `host:port`
    ///                (`[::1]:7000` for IPv6).
    /// \param options the time-outs, the redirect limit and how the nodes
    ///                are connected to and set up (options.node).
    /// \return the cluster, owned by the caller.
    /// \throws talmoro::system_error errc::other "No node of the cluster
    ///         answered: ..." (with the last seed's error, such as its
    ///         "AUTH failed: ..."), "Invalid node list: ..." or "Invalid
    ///         cluster options: ..." and "Invalid options: ..." for node
    ///         options the C side refuses (a db other than 0, a user
    ///         without a password); errc::invalid_argument for a negative time-out,
    ///         keepalive or redirect limit or a list or text holding a zero
    ///         byte; errc::out_of_memory.
    static cluster connect(std::string_view nodes, const cluster_options &options = {}) {
        detail::failure f;
        cluster opened = open(nodes, options, f);
        if (f) detail::throw_failure(f);
        return opened;
    }
    /// As connect(), setting ec instead of throwing.
    /// \param nodes   the seeds, as for connect().
    /// \param options as for connect().
    /// \param ec      cleared, or set to what connect() would throw.
    /// \return the cluster. When the seeds failed (no node answered, a
    ///         malformed list) it is still returned beside ec, and asks the
    ///         seeds again on its next command; on the other failures it is
    ///         a cluster of nothing.
    static cluster connect(std::string_view nodes, const cluster_options &options, std::error_code &ec) {
        return open(nodes, options, detail::error_sink(ec));
    }
    /// As connect(), filling info instead of throwing.
    /// \param nodes   the seeds, as for connect().
    /// \param options as for connect().
    /// \param info    cleared, or set to the code and message connect()
    ///                would throw ("No node of the cluster answered: ...").
    /// \return the cluster, as connect(nodes, options, ec) gives it.
    static cluster connect(std::string_view nodes, const cluster_options &options, error_info &info) {
        return open(nodes, options, detail::error_sink(info));
    }

    /// The C cluster context, for calls of the cluster C API.
    /// \return the context, still owned here (never release it); null for
    ///         a cluster of nothing.
    tovraClusterContext *native_handle() const noexcept { return context_; }
    /// Whether the cluster holds a context.
    /// \return false for a cluster of nothing.
    explicit operator bool() const noexcept { return context_ != nullptr; }
    /// The error of the last failed call; every command clears it.
    /// \return the error as a talmoro::errc; no error when the last call
    ///         succeeded, and for a cluster of nothing.
    std::error_code error() const noexcept { return detail::context_error(context_); }
    /// The message of error().
    /// \return the message, valid until the next call; empty when there is
    ///         none.
    std::string_view error_message() const noexcept { return detail::context_message(context_); }

    /// Sends one command made of the arguments to the node of its keys,
    /// follows redirects, and blocks for its reply.
    /// \tparam Result what to give, as for connection::command.
    /// \tparam Args   the arguments' types, each a command_argument, and
    ///                optionally a trailing std::error_code & or
    ///                talmoro::error_info &.
    /// \param args the command's name and arguments, as connection::command
    ///             takes them; a trailing std::error_code & or
    ///             talmoro::error_info & selects the non-throwing form.
    /// \return the reply or its value, as for connection::command.
    /// \throws talmoro::system_error as connection::command does, but no
    ///         error is final: errc::other "CROSSSLOT ..." for keys in
    ///         different slots (nothing sent), errc::pipeline_pending while
    ///         a cluster_pipeline holds queued commands, a node's error when
    ///         its connection fails.
    /// \throws talmoro::server_error for an error reply, when Result is not
    ///         reply.
    template <class Result = reply, class... Args>
    Result command(Args &&...args) {
        return detail::command_result<Result>(
            [&](detail::failure &f, const auto &...values) { return send(f, values...); },
            std::forward<Args>(args)...);
    }

    /// Sends one command given as a checked format of the C formatter
    /// (tovraClusterCommand) and its values; otherwise as command(). Values
    /// the formatter would refuse are errc::invalid_argument, as for
    /// connection::format, and nothing is sent.
    /// \tparam Result what to give, as for connection::command.
    /// \tparam Args   the values' types, which the format is checked
    ///                against, and optionally a trailing std::error_code &
    ///                or talmoro::error_info &.
    /// \param format the format (see basic_format_string), a string literal.
    /// \param args   its values; a trailing std::error_code & or
    ///               talmoro::error_info & selects the non-throwing form.
    /// \return the reply or its value, as for command().
    /// \throws talmoro::system_error, talmoro::server_error as command()
    ///         does.
    template <class Result = reply, class... Args>
    Result format(format_string<Args...> format, Args &&...args) {
        return detail::command_result<Result>(
            [&](detail::failure &f, const auto &...values) {
                if (!usable(f) || !detail::format_values::check(format, f, values...)) return reply();
                void *root = tovraClusterCommand(context_, format.get(), values...);
                return detail::adopt_reply(root, context_, f);
            },
            std::forward<Args>(args)...);
    }

private:
    friend class cluster_pipeline;

    explicit cluster(tovraClusterContext *context) noexcept : context_(context) {}

    static cluster open(std::string_view nodes, const cluster_options &options, detail::error_sink out) {
        return detail::made_or_report([&](detail::failure &f) { return open(nodes, options, f); }, out);
    }

    static cluster open(std::string_view nodes, const cluster_options &options, detail::failure &f) {
        using std::chrono::microseconds;
        if (options.connect_timeout < microseconds::zero() ||
            options.command_timeout < microseconds::zero()) {
            f.set(errc::invalid_argument, "negative time-out");
            return {};
        }
        if (options.max_redirects < 0) {
            f.set(errc::invalid_argument, "negative redirect limit");
            return {};
        }
        if (nodes.find('\0') != std::string_view::npos) {
            f.set(errc::invalid_argument, "node list holds a zero byte");
            return {};
        }
        detail::native_options node;
        if (!node.fill(options.node, f)) return {};
        const tovraClusterOptions c_options = {
            detail::to_timeval(options.connect_timeout), detail::to_timeval(options.command_timeout),
            static_cast<int32_t>(options.max_redirects), node.get(), options.read_from_replicas ? 1 : 0};
        const std::string list(nodes);
        tovraClusterContext *context = tovraClusterConnect(list.c_str(), &c_options);
        if (context == nullptr) {
            f.set(errc::out_of_memory, "Out of memory");
            return {};
        }
        cluster opened(context);
        if (context->err != 0) f = detail::context_failure(context);
        return opened;
    }

    bool usable(detail::failure &f) const {
        if (context_ == nullptr) {
            f.set(errc::invalid_argument, "no cluster");
        } else if (queue_owner_ != nullptr) {
            f.set(errc::pipeline_pending, "a pipeline's commands are queued on this cluster");
        }
        return !f;
    }

    template <class... Args>
    reply send(detail::failure &f, const Args &...args) {
        static_assert((command_argument<Args> && ...), "every argument must be a command_argument");
        if (!usable(f)) return {};
        detail::argument_list<Args...> list(args...);
        if (!list.check(f)) return {};
        void *root = tovraClusterCommandArgv(context_, list.count(), list.pointers(), list.lengths());
        return detail::adopt_reply(root, context_, f);
    }

    tovraClusterContext *context_ = nullptr;
    const cluster_pipeline *queue_owner_ = nullptr;  // the pipeline whose commands are queued
};

/// Commands queued on a cluster and sent together. add() and format() route
/// each to its node and queue it, execute() writes every node's commands
/// before reading any and gives the replies in the order of the adds. While
/// it holds queued commands, the cluster's own commands and other pipelines
/// on it fail with errc::pipeline_pending. The C cluster API cannot take
/// queued commands back: a pipeline destroyed (or discard()ed) before
/// execute() sends them and drops their replies, blocking, so that the
/// cluster stays in step. Neither copyable nor movable; the cluster must
/// outlive it, in place.
class cluster_pipeline {
public:
    /// A pipeline on a cluster; empty, and claiming nothing yet.
    /// \param c the cluster, referred to and not owned; it must outlive the
    ///          pipeline, in place.
    explicit cluster_pipeline(cluster &c) noexcept : cluster_(&c) {}
    /// Sends the commands not executed and drops their replies, as
    /// discard(), which blocks.
    ~cluster_pipeline() { discard(); }
    cluster_pipeline(const cluster_pipeline &) = delete;
    cluster_pipeline &operator=(const cluster_pipeline &) = delete;

    /// Queues one command made of the arguments, routed to the node of its
    /// keys. Sends nothing, but asks a node for the keys of a command whose
    /// keys move, which blocks. On failure nothing is queued.
    /// \tparam Args the arguments' types, each a command_argument, and
    ///              optionally a trailing std::error_code & or
    ///              talmoro::error_info &.
    /// \param args the command's name and arguments, as cluster::command
    ///             takes them; a trailing std::error_code & selects the
    ///             non-throwing form, which clears it or sets it to what the
    ///             throwing form would throw, and a trailing
    ///             talmoro::error_info & gets the exception's message too.
    /// \throws talmoro::system_error errc::invalid_argument for a bad
    ///         argument or a cluster of nothing, errc::other "CROSSSLOT ..."
    ///         for keys in different slots, errc::pipeline_pending for
    ///         another pipeline's commands on the cluster.
    template <class... Args>
    void add(Args &&...args) {
        detail::split_error_code(
            [&](detail::error_sink out, const auto &...values) {
                detail::failure f;
                append_argv(f, values...);
                if (f) detail::report(f, out);
            },
            std::forward<Args>(args)...);
    }

    /// Queues one command given as a checked format and its values. They are
    /// taken, and refused, as cluster::format does (a refusal leaves the
    /// commands queued before queued); otherwise as add().
    /// \tparam Args   the values' types, which the format is checked
    ///                against, and optionally a trailing std::error_code &
    ///                or talmoro::error_info &.
    /// \param format the format (see basic_format_string), a string literal.
    /// \param args   its values; a trailing std::error_code & or
    ///               talmoro::error_info & selects the non-throwing form.
    /// \throws talmoro::system_error as add() does, errc::invalid_argument
    ///         for the values cluster::format refuses.
    template <class... Args>
    void format(format_string<Args...> format, Args &&...args) {
        detail::split_error_code(
            [&](detail::error_sink out, const auto &...values) {
                detail::failure f;
                if (claim(f) && detail::format_values::check(format, f, values...))
                    appended(f, tovraClusterAppendCommand(cluster_->context_, format.get(), values...));
                settle();
                if (f) detail::report(f, out);
            },
            std::forward<Args>(args)...);
    }

    /// The number of commands queued.
    /// \return the count since the last execute() or discard().
    std::size_t size() const noexcept { return count_; }

    /// Sends the queued commands and blocks for every reply, given in
    /// order. Every node's commands are written before any reply is read;
    /// the pipeline is empty afterwards. Server error replies are ordinary
    /// replies here.
    /// \return one reply per command, in the order of the adds, owned by
    ///         the caller; none for an empty pipeline.
    /// \throws talmoro::system_error for the first command that failed (a
    ///         node's connection error), its message naming the command
    ///         (its index from 0, and the count). The replies of the others
    ///         are taken and released first, so that the cluster stays in
    ///         step.
    std::vector<reply> execute() { return execute_with(detail::error_sink()); }
    /// As execute(), setting ec instead of throwing.
    /// \param ec cleared, or set to what execute() would throw.
    /// \return the replies; none on failure.
    std::vector<reply> execute(std::error_code &ec) { return execute_with(detail::error_sink(ec)); }
    /// As execute(), filling info instead of throwing.
    /// \param info cleared, or set to the code and message execute() would
    ///             throw.
    /// \return the replies; none on failure.
    std::vector<reply> execute(error_info &info) { return execute_with(detail::error_sink(info)); }

    /// As execute(), giving the replies as values of the types Ts, one per
    /// command, as reply::as<T>() gives them.
    /// \tparam Ts one type per command queued, as for reply::as<T>(); not
    ///            a type that points into the reply.
    /// \return the values, in the order of the adds.
    /// \throws talmoro::system_error errc::invalid_argument for a count of
    ///         types other than the count of commands, before anything is
    ///         sent (the commands stay queued); as execute() does for a
    ///         failed command; errc::wrong_type or errc::out_of_range for a
    ///         reply that can't give its type, naming its command.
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
    ///             would throw, the server's text alone in info.server_text
    ///             for an error reply.
    /// \return the values; std::tuple<Ts...>{} on failure.
    template <class... Ts>
    requires(sizeof...(Ts) > 0) std::tuple<Ts...> execute(error_info &info) {
        return execute_typed<Ts...>(detail::error_sink(info));
    }

    /// Sends the queued commands and drops their replies: the cluster C API
    /// cannot take them back. Blocks for the replies; never fails (a
    /// failure is dropped with them). Nothing happens when the pipeline
    /// holds no commands.
    void discard() noexcept {
        if (cluster_->queue_owner_ != this) return;
        const std::size_t total = count_;
        release();
        for (std::size_t i = 0; i < total; ++i) (void)tovraClusterGetReply(cluster_->context_, nullptr);
    }

private:
    bool claim(detail::failure &f) {
        if (cluster_->queue_owner_ == this) return true;
        if (cluster_->context_ == nullptr) {
            f.set(errc::invalid_argument, "no cluster");
        } else if (cluster_->queue_owner_ != nullptr) {
            f.set(errc::pipeline_pending, "another pipeline's commands are queued on this cluster");
        } else {
            cluster_->queue_owner_ = this;
        }
        return !f;
    }

    void appended(detail::failure &f, int result) {
        if (result == TOVRA_OK)
            ++count_;
        else
            f = detail::context_failure(cluster_->context_);
    }

    // After an add: gives up a claim that queued nothing.
    void settle() noexcept {
        if (count_ == 0 && cluster_->queue_owner_ == this) release();
    }

    void release() noexcept {
        cluster_->queue_owner_ = nullptr;
        count_ = 0;
    }

    template <class... Args>
    void append_argv(detail::failure &f, const Args &...args) {
        static_assert((command_argument<Args> && ...), "every argument must be a command_argument");
        if (claim(f)) {
            detail::argument_list<Args...> list(args...);
            if (list.check(f))
                appended(f, tovraClusterAppendCommandArgv(cluster_->context_, list.count(), list.pointers(),
                                                          list.lengths()));
        }
        settle();
    }

    // Every reply in order, or none and the first failure.
    std::vector<reply> take(detail::failure &f) {
        const std::size_t total = count_;
        release();
        std::vector<reply> replies;
        replies.reserve(total);
        tovraClusterContext *context = cluster_->context_;
        for (std::size_t i = 0; i < total; ++i) {
            void *root = nullptr;
            if (tovraClusterGetReply(context, &root) == TOVRA_OK && root != nullptr) {
                replies.emplace_back(static_cast<tovraReply *>(root));
            } else if (!f) {
                f = detail::context_failure(context);
                f.prefix("command " + std::to_string(i) + " of " + std::to_string(total));
            }
        }
        if (f) replies.clear();
        return replies;
    }

    std::vector<reply> execute_with(detail::error_sink out) {
        return detail::made_or_report([this](detail::failure &f) { return take(f); }, out);
    }

    template <class... Ts>
    std::tuple<Ts...> execute_typed(detail::error_sink out) {
        return detail::typed_replies<Ts...>(
            count_, [this](detail::failure &f) { return take(f); }, out);
    }

    cluster *cluster_;
    std::size_t count_ = 0;
};

}  // namespace talmoro

#endif
