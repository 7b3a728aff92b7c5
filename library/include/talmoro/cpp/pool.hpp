/** \file
 * C++ interface: talmoro::pool, the thread-safe pool of connections of
 * <talmoro/pool.h>, and its leases.
 *
 * \code
 * auto pool = talmoro::pool::create({.connect = {.host = "cache"}, .max_connections = 16});
 * ...                                                  // in any thread:
 * {
 *     auto conn = pool.get();                          // a lease: use it as a connection
 *     conn->command("INCR", "visits");
 *     talmoro::pipeline p(*conn);
 *     ...
 * }                                                    // given back here
 * \endcode
 *
 * Included by <talmoro/talmoro.hpp>; see there for the overview, and
 * <talmoro/pool.h> for the hand-out rules. */
#ifndef TALMORO_CPP_POOL_HPP
#define TALMORO_CPP_POOL_HPP

#include <talmoro/cpp/connection.hpp>
#include <talmoro/cpp/error.hpp>
#include <talmoro/cpp/options.hpp>
#include <talmoro/cpp/sentinel.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <talmoro/pool.h>

namespace talmoro {

/// How a pool connects and how far it grows: the C++ form of
/// tovraPoolOptions, taken by pool::create. Every field has the default of
/// #TOVRA_POOL_OPTIONS_INIT (`{.connect = {.host = "cache"},
/// .max_connections = 16}`, fields in this order). pool::create copies
/// what it needs: the options may go afterwards.
struct pool_options {
    /// How every connection is made and set up, as for
    /// connection::connect, when `sentinels` is empty.
    connect_options connect{};
    /// The sentinels of the service, `host:port` separated by commas, as
    /// for connection::sentinel; empty (the default) to connect as
    /// `connect` says. Every new connection asks them where the node is.
    std::string sentinels{};
    /// With `sentinels`: the name under which they watch the primary.
    std::string service{};
    /// With `sentinels`: how the nodes are set up and which role is asked
    /// for, as for connection::sentinel.
    sentinel_options sentinel{};
    /// The most connections the pool holds, handed out and idle together;
    /// 0 also means 8. Negative is refused.
    int max_connections = 8;
    /// How long get() without a time-out waits for a connection to come
    /// back when all are out; zero: no waiting. Negative, or more than
    /// 2^31 - 1 ms, is refused.
    std::chrono::milliseconds checkout_timeout{1000};
    /// An idle connection is checked (`PING`; `ROLE` through sentinels)
    /// before it is handed out once it has idled this long; zero: every
    /// idle one is; negative: none ever is. More than 2^31 - 1 ms is
    /// refused.
    std::chrono::milliseconds idle_check{5000};
};

namespace detail {

// What a lease needs of a connection: one that uses a context the pool
// lends, and the context back from it when the lease ends.
struct connection_access {
    static connection borrow(tovraContext *c) noexcept { return connection(c); }

    // The push handler goes with the connection object, so the context is
    // told to drop it; an exception it threw and no call rethrew goes too.
    static tovraContext *give_back(connection &conn) noexcept {
        conn.remove_push_handler();
        conn.push_.reset();
        return std::exchange(conn.context_, nullptr);
    }
};

// A failure of the pool, from its per-thread text.
inline failure pool_failure(const tovraPool *p) {
    failure f;
    const std::string_view text = tovraPoolError(p);
    f.set(text == "Out of memory" ? errc::out_of_memory : errc::other,
          text.empty() ? std::string("the pool gave no connection") : std::string(text));
    return f;
}

// A pool_options as the C API takes it. It points into the options and
// into itself: the options must outlive it, and it stays where it is made.
class native_pool_options {
public:
    native_pool_options() = default;
    native_pool_options(const native_pool_options &) = delete;
    native_pool_options &operator=(const native_pool_options &) = delete;

    // False, with f saying why, for what the interface refuses before the
    // C call (what connection::connect or connection::sentinel refuse, and
    // durations out of range); the rest tovraPoolCreate checks.
    bool fill(const pool_options &o, failure &f) {
        constexpr auto longest = std::chrono::milliseconds(std::numeric_limits<std::int32_t>::max());
        if (o.checkout_timeout < std::chrono::milliseconds::zero())
            f.set(errc::invalid_argument, "negative checkout time-out");
        else if (o.checkout_timeout > longest)
            f.set(errc::invalid_argument, "checkout time-out out of range (at most 2^31 - 1 ms)");
        else if (o.idle_check > longest)
            f.set(errc::invalid_argument, "idle check out of range (at most 2^31 - 1 ms)");
        if (f) return false;
        if (o.sentinels.empty()) {
            if (!o.service.empty()) {
                f.set(errc::invalid_argument, "a service given without sentinels");
                return false;
            }
            if (!connect_.fill(o.connect, f)) return false;
            record_.connect = *connect_.get();
        } else {
            if (!sentinel_.fill(o.sentinels, o.service, o.sentinel, f)) return false;
            record_.sentinels = sentinel_.sentinels();
            record_.service = o.service.empty() ? nullptr : sentinel_.service();
            record_.sentinel_options = sentinel_.get();
        }
        record_.max_connections = static_cast<std::int32_t>(o.max_connections);
        record_.checkout_timeout_ms = static_cast<std::int32_t>(o.checkout_timeout.count());
        record_.idle_check_ms = o.idle_check < std::chrono::milliseconds::zero()
                                    ? -1
                                    : static_cast<std::int32_t>(o.idle_check.count());
        return true;
    }

    const tovraPoolOptions *get() const noexcept { return &record_; }

private:
    native_options connect_;
    native_sentinel_options sentinel_;
    tovraPoolOptions record_ = TOVRA_POOL_OPTIONS_INIT;
};

}  // namespace detail

/// A thread-safe pool of blocking connections, the owner of a tovraPool
/// (see <talmoro/pool.h> for the hand-out rules). Move-only. get() may be
/// called from any number of threads at once; creating, moving and
/// destroying the pool object itself are one thread's, as for any object.
///
/// Destroying the pool closes its idle connections; the leases still out
/// stay usable and close theirs when they end, the last one releasing the
/// C pool, so a lease may outlive its pool object.
class pool {
public:
    class lease;

    /// A pool of nothing: get() fails with errc::invalid_argument.
    pool() = default;
    /// Takes over another pool's C pool.
    /// \param other the pool taken over; a pool of nothing afterwards.
    pool(pool &&other) noexcept : pool_(std::exchange(other.pool_, nullptr)) {}
    /// Closes the pool held before (as the destructor does), then takes
    /// over other's.
    /// \param other the pool taken over; a pool of nothing afterwards.
    /// \return `*this`.
    pool &operator=(pool &&other) noexcept {
        if (this != &other) {
            tovraPoolFree(pool_);
            pool_ = std::exchange(other.pool_, nullptr);
        }
        return *this;
    }
    pool(const pool &) = delete;
    pool &operator=(const pool &) = delete;
    /// Closes the pool with tovraPoolFree: its idle connections now, those
    /// leased when their leases end. Threads waiting in get() fail
    /// (errc::other "The pool is closed"), but none may still be calling
    /// get() on this object once it is gone.
    ~pool() { tovraPoolFree(pool_); }

    /// Makes a pool with tovraPoolCreate; it connects nothing yet. Does
    /// not block.
    /// \param options how to connect and how far to grow (see
    ///                pool_options); copied.
    /// \return the pool, owned by the caller.
    /// \throws talmoro::system_error errc::other with tovraPoolCreate's
    ///         text for options it refuses ("Invalid pool options: negative
    ///         max_connections", "Invalid options: ..."),
    ///         errc::invalid_argument for what is refused before (a
    ///         negative checkout time-out, a text holding a zero byte),
    ///         errc::out_of_memory.
    static pool create(const pool_options &options) { return make(options, detail::error_sink()); }
    /// As create(options), setting ec instead of throwing.
    /// \param options how to connect, as for create(options).
    /// \param ec      cleared, or set to what create(options) would throw.
    /// \return the pool; a pool of nothing on failure.
    static pool create(const pool_options &options, std::error_code &ec) {
        return make(options, detail::error_sink(ec));
    }
    /// As create(options), filling info instead of throwing.
    /// \param options how to connect, as for create(options).
    /// \param info    cleared, or set to the code and message
    ///                create(options) would throw.
    /// \return the pool; a pool of nothing on failure.
    static pool create(const pool_options &options, error_info &info) {
        return make(options, detail::error_sink(info));
    }

    /// Leases a connection with tovraPoolGet, waiting at most the options'
    /// checkout time-out for one to come back when all are out. Blocks
    /// while a connection is made or checked.
    /// \return the lease, holding a connected connection for the calling
    ///         thread alone until the lease ends.
    /// \throws talmoro::system_error errc::other with the pool's text: the
    ///         wait ran out ("No connection came back within 1000 ms (8 in
    ///         use)"), a new connection failed (its message: "Connection
    ///         refused", ...), the pool closed meanwhile ("The pool is
    ///         closed"); errc::invalid_argument for a pool of nothing;
    ///         errc::out_of_memory.
    lease get();
    /// As get(), waiting at most `timeout` (zero: not at all; negative:
    /// the options' checkout time-out).
    /// \param timeout the longest wait for a connection to come back.
    /// \return the lease.
    /// \throws talmoro::system_error as get() does.
    lease get(std::chrono::milliseconds timeout);
    /// As get(), setting ec instead of throwing.
    /// \param ec cleared, or set to what get() would throw.
    /// \return the lease; one holding nothing on failure.
    lease get(std::error_code &ec);
    /// As get(timeout), setting ec instead of throwing.
    /// \param timeout the longest wait, as for get(timeout).
    /// \param ec      cleared, or set to what get(timeout) would throw.
    /// \return the lease; one holding nothing on failure.
    lease get(std::chrono::milliseconds timeout, std::error_code &ec);
    /// As get(), filling info instead of throwing.
    /// \param info cleared, or set to the code and message get() would throw.
    /// \return the lease; one holding nothing on failure.
    lease get(error_info &info);
    /// As get(timeout), filling info instead of throwing.
    /// \param timeout the longest wait, as for get(timeout).
    /// \param info    cleared, or set to the code and message get(timeout)
    ///                would throw.
    /// \return the lease; one holding nothing on failure.
    lease get(std::chrono::milliseconds timeout, error_info &info);

    /// The C pool, for calls of the C API.
    /// \return the pool, still owned here; null for a pool of nothing.
    tovraPool *native_handle() const noexcept { return pool_; }
    /// Whether the object holds a pool.
    /// \return false for a pool of nothing.
    explicit operator bool() const noexcept { return pool_ != nullptr; }

private:
    explicit pool(tovraPool *p) noexcept : pool_(p) {}

    static pool make(const pool_options &options, detail::error_sink out) {
        return detail::made_or_report(
            [&](detail::failure &f) {
                detail::native_pool_options native;
                if (!native.fill(options, f)) return pool();
                tovraPool *p = tovraPoolCreate(native.get());
                if (p == nullptr) f = detail::pool_failure(nullptr);
                return pool(p);
            },
            out);
    }

    lease lend(long timeout_ms, detail::error_sink out);

    tovraPool *pool_ = nullptr;
};

/// A connection leased from a pool: use it as a talmoro::connection (`*`,
/// `->`, or where a `connection &` is taken); it goes back to the pool,
/// with tovraPoolPut, when the lease ends or give_back() is called. What
/// the pool does with it then (keep it, or close it when it is in error,
/// has commands queued, or owes replies) is the pool's rule. Move-only; a
/// lease in use by a pipeline must stay where it is, as a connection must.
/// One thread at a time, as for a connection.
class pool::lease {
public:
    /// A lease of nothing.
    lease() = default;
    /// Takes over another lease's connection.
    /// \param other the lease taken over; a lease of nothing afterwards.
    lease(lease &&other) noexcept
        : pool_(std::exchange(other.pool_, nullptr)), connection_(std::move(other.connection_)) {}
    /// Gives back the connection held before, then takes over other's.
    /// \param other the lease taken over; a lease of nothing afterwards.
    /// \return `*this`.
    lease &operator=(lease &&other) noexcept {
        if (this != &other) {
            give_back();
            pool_ = std::exchange(other.pool_, nullptr);
            connection_ = std::move(other.connection_);
        }
        return *this;
    }
    lease(const lease &) = delete;
    lease &operator=(const lease &) = delete;
    /// Gives the connection back, as give_back() does.
    ~lease() { give_back(); }

    /// The connection, for its commands.
    /// \return the connection, valid while the lease holds it; a connection
    ///         to nothing for a lease of nothing.
    connection &operator*() noexcept { return connection_; }
    /// \copydoc operator*()
    connection *operator->() noexcept { return &connection_; }
    /// \copydoc operator*()
    operator connection &() noexcept { return connection_; }
    /// Whether the lease holds a connection.
    /// \return false for a lease of nothing, and after give_back().
    explicit operator bool() const noexcept { return pool_ != nullptr; }

    /// Gives the connection back to the pool now, with tovraPoolPut; the
    /// lease holds nothing afterwards. A push handler set on the
    /// connection is removed first. Does not block, except while the pool
    /// closes a connection it does not keep. Nothing happens for a lease of
    /// nothing. Never fails.
    void give_back() noexcept {
        if (pool_ == nullptr) return;
        tovraContext *c = detail::connection_access::give_back(connection_);
        (void)tovraPoolPut(std::exchange(pool_, nullptr), c);
    }

private:
    friend class pool;
    lease(tovraPool *p, tovraContext *c) noexcept
        : pool_(p), connection_(detail::connection_access::borrow(c)) {}

    tovraPool *pool_ = nullptr;
    connection connection_;
};

inline pool::lease pool::lend(long timeout_ms, detail::error_sink out) {
    return detail::made_or_report(
        [&](detail::failure &f) {
            if (pool_ == nullptr) {
                f.set(errc::invalid_argument, "no pool");
                return lease();
            }
            tovraContext *c = tovraPoolGet(pool_, timeout_ms);
            if (c == nullptr) {
                f = detail::pool_failure(pool_);
                return lease();
            }
            return lease(pool_, c);
        },
        out);
}

namespace detail {

// A duration as tovraPoolGet takes it: negative for the options' own.
inline long pool_timeout(std::chrono::milliseconds timeout) noexcept {
    constexpr auto longest = std::chrono::milliseconds(std::numeric_limits<std::int32_t>::max());
    if (timeout < std::chrono::milliseconds::zero()) return -1;
    return static_cast<long>(std::min(timeout, longest).count());
}

}  // namespace detail

inline pool::lease pool::get() { return lend(-1, detail::error_sink()); }

inline pool::lease pool::get(std::chrono::milliseconds timeout) {
    return lend(detail::pool_timeout(timeout), detail::error_sink());
}

inline pool::lease pool::get(std::error_code &ec) { return lend(-1, detail::error_sink(ec)); }

inline pool::lease pool::get(std::chrono::milliseconds timeout, std::error_code &ec) {
    return lend(detail::pool_timeout(timeout), detail::error_sink(ec));
}

inline pool::lease pool::get(error_info &info) { return lend(-1, detail::error_sink(info)); }

inline pool::lease pool::get(std::chrono::milliseconds timeout, error_info &info) {
    return lend(detail::pool_timeout(timeout), detail::error_sink(info));
}

}  // namespace talmoro

#endif
