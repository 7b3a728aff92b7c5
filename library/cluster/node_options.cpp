// How a cluster context connects to its nodes: the options given to
// tovraClusterConnect, the node record copied out of them, and every node
// connection made and set up with it.
#include <talmoro/cluster.h>
#include <talmoro/talmoro.h>

#include <cstring>

#include "alloc.h"
#include "cluster/internal.h"
#include "options/options.h"
#include "options/options_copy.h"
#include "options/setup.h"

namespace talmoro::detail {

namespace {

[[nodiscard]] bool valid_timeout(const struct timeval &tv) noexcept {
    return tv.tv_sec >= 0 && tv.tv_usec >= 0;
}

[[nodiscard]] bool is_zero(const struct timeval &tv) noexcept { return tv.tv_sec == 0 && tv.tv_usec == 0; }

// What the node record may not say for a cluster; the rest is checked as
// every options connect checks it.
[[nodiscard]] bool check_node(tovraClusterContext *cc, const tovraOptions &node) noexcept {
    if (node.db != 0) {
        set_cluster_error(cc, TOVRA_ERR_OTHER,
                          "Invalid cluster options: a cluster has no databases (the node's db must be 0)");
        return false;
    }
    tovraContext scratch{};
    if (checkOptions(&scratch, &node)) return true;
    set_cluster_error(cc, TOVRA_ERR_OTHER, "%s", scratch.errmsg);
    return false;
}

[[nodiscard]] bool keep_node(tovraClusterContext *cc, const tovraOptions &given) noexcept {
    tovraClusterState *state = cc->state;
    tovraOptions node = given;
    node.host = nullptr;
    node.unix_path = nullptr;
    node.nonblock = 0;
    if (!check_node(cc, node)) return false;
    const std::size_t size = textSize(node.user) + textSize(node.password) + textSize(node.client_name);
    if (size > 0) {
        state->node_strings = static_cast<char *>(allocate(size));
        if (state->node_strings == nullptr) {
            set_cluster_error(cc, TOVRA_ERR_OOM, "Out of memory");
            return false;
        }
        char *cursor = state->node_strings;
        node.user = copyText(node.user, cursor);
        node.password = copyText(node.password, cursor);
        node.client_name = copyText(node.client_name, cursor);
    }
    if (node.connect_timeout != nullptr) state->options.connect_timeout = *node.connect_timeout;
    if (node.command_timeout != nullptr) state->options.command_timeout = *node.command_timeout;
    // Pointed at per connection: the state's own values.
    node.connect_timeout = nullptr;
    node.command_timeout = nullptr;
    if (node.tls != nullptr) tlsHooksOf(node.tls).retain(node.tls);
    state->node = node;
    return true;
}

}  // namespace

bool keep_options(tovraClusterContext *cc, const tovraClusterOptions *options) noexcept {
    tovraClusterState *state = cc->state;
    state->node = TOVRA_OPTIONS_INIT;
    state->options.max_redirects = TOVRA_CLUSTER_DEFAULT_MAX_REDIRECTS;
    if (options == nullptr) return true;
    if (!valid_timeout(options->connect_timeout) || !valid_timeout(options->command_timeout) ||
        options->max_redirects < 0 || options->read_from_replicas < 0) {
        set_cluster_error(cc, TOVRA_ERR_OTHER, "Invalid cluster options: negative field");
        return false;
    }
    state->options = *options;
    state->options.node = nullptr;
    if (options->max_redirects == 0) state->options.max_redirects = TOVRA_CLUSTER_DEFAULT_MAX_REDIRECTS;
    return options->node == nullptr || keep_node(cc, *options->node);
}

tovraContext *connect_node(const tovraClusterState *state, const char *host, int port) noexcept {
    tovraOptions o = state->node;
    o.host = host;
    o.port = port;
    // {0, 0} is no bound for a cluster.
    if (!is_zero(state->options.connect_timeout)) o.connect_timeout = &state->options.connect_timeout;
    if (!is_zero(state->options.command_timeout)) o.command_timeout = &state->options.command_timeout;
    return tovraConnectWithOptions(&o);
}

void release_node_options(tovraClusterState *state) noexcept {
    if (state->node_strings != nullptr && state->node.password != nullptr)
        std::memset(state->node_strings, 0,
                    static_cast<std::size_t>(state->node.password - state->node_strings) +
                        std::strlen(state->node.password));
    release(state->node_strings);
    state->node_strings = nullptr;
    if (state->node.tls != nullptr) tlsHooksOf(state->node.tls).release(state->node.tls);
    state->node.tls = nullptr;
}

}  // namespace talmoro::detail
