/** \file
 * C++ interface: talmoro::sentinel_options, how connection::sentinel finds
 * and sets up a node of a service that sentinels watch.
 *
 * Included by <talmoro/talmoro.hpp>; see <talmoro/sentinel.h> for the
 * discovery itself: the order in which sentinels and nodes are tried, the
 * one time budget, and reconnecting after a failover. */
#ifndef TALMORO_CPP_SENTINEL_HPP
#define TALMORO_CPP_SENTINEL_HPP

#include <talmoro/cpp/error.hpp>
#include <talmoro/cpp/options.hpp>

#include <string>
#include <string_view>

#include <talmoro/sentinel.h>

namespace talmoro {

/// Which node of the service connection::sentinel connects to.
enum class sentinel_role {
    primary = TOVRA_ROLE_PRIMARY,  ///< The primary (`SENTINEL get-master-addr-by-name`).
    replica = TOVRA_ROLE_REPLICA,  ///< A replica that is up and in sync, at random (`SENTINEL replicas`).
};

/// The C++ form of tovraSentinelOptions, taken by connection::sentinel.
/// Every field has the default of #TOVRA_SENTINEL_OPTIONS_INIT. The strings
/// are its own; an empty one means "not given".
struct sentinel_options {
    /// How every node connection is made and set up (time-outs, keepalive,
    /// authentication, database, client name, protocol, TLS), as for
    /// connection::connect. Its endpoint (host, port, unix_path) is not
    /// used: the sentinels name the node. Its connect_timeout bounds the
    /// whole discovery; its TLS secures the sentinel connections too.
    connect_options node{};
    /// The user to authenticate to the sentinels as; empty for the default
    /// user. Needs a password.
    std::string user{};
    /// The sentinels' password; empty for no `AUTH` to sentinels.
    std::string password{};
    /// The primary (the default) or a replica.
    sentinel_role role = sentinel_role::primary;
};

namespace detail {

// A sentinel_options, the list and the service as the C API takes them. It
// points into the options and into itself: the options must outlive it,
// and it stays where it is made.
class native_sentinel_options {
public:
    native_sentinel_options() = default;
    native_sentinel_options(const native_sentinel_options &) = delete;
    native_sentinel_options &operator=(const native_sentinel_options &) = delete;

    // False, with f saying why, for what the interface refuses before any C
    // call: what connection::connect refuses in the node options, and zero
    // bytes in the texts. The rest the C side checks.
    bool fill(std::string_view sentinels, std::string_view service, const sentinel_options &o, failure &f) {
        if (holds_zero_byte(sentinels))
            f.set(errc::invalid_argument, "sentinel list holds a zero byte");
        else if (holds_zero_byte(service))
            f.set(errc::invalid_argument, "service name holds a zero byte");
        else if (holds_zero_byte(o.user))
            f.set(errc::invalid_argument, "sentinel user holds a zero byte");
        else if (holds_zero_byte(o.password))
            f.set(errc::invalid_argument, "sentinel password holds a zero byte");
        if (f || !node_.fill(o.node, f)) return false;
        sentinels_.assign(sentinels);
        service_.assign(service);
        record_.node = *node_.get();
        record_.user = given(o.user);
        record_.password = given(o.password);
        record_.role = static_cast<std::int32_t>(o.role);
        return true;
    }

    const char *sentinels() const noexcept { return sentinels_.c_str(); }
    const char *service() const noexcept { return service_.c_str(); }
    const tovraSentinelOptions *get() const noexcept { return &record_; }

private:
    native_options node_;
    std::string sentinels_;
    std::string service_;
    tovraSentinelOptions record_ = TOVRA_SENTINEL_OPTIONS_INIT;
};

}  // namespace detail

}  // namespace talmoro

#endif
