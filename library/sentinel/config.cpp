// The settings of a discovery: the sentinel list parsed, the service and the
// options checked, all copied into one block that a context keeps for its
// reconnects.
#include <talmoro/sentinel.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "alloc.h"
#include "options/options.h"
#include "options/options_copy.h"
#include "options/setup.h"
#include "sentinel/internal.h"
#include "text_slice.h"

namespace talmoro::detail {

namespace {

constexpr std::size_t max_port_digits = 5;

void refuse_list(tovraContext *c, std::string_view entry, const char *why) noexcept {
    char message[sizeof(tovraContext::errmsg)];
    std::snprintf(message, sizeof message, "Invalid sentinel list: '%.*s' %s",
                  static_cast<int>(entry.size() < 64 ? entry.size() : 64), entry.data(), why);
    __tovraSetError(c, TOVRA_ERR_OTHER, message);
}

[[nodiscard]] bool has_blank(std::string_view text) noexcept {
    for (const char ch : text)
        if (ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n') return true;
    return false;
}

// "host:port" or "[v6]:port", the port 1 to 65535 in plain digits; false
// with why recorded.
[[nodiscard]] bool parse_entry(tovraContext *c, std::string_view entry, std::string_view &host,
                               int &port) noexcept {
    std::size_t colon = 0;
    if (!entry.empty() && entry.front() == '[') {
        const std::size_t close = entry.find(']');
        if (close == std::string_view::npos || close + 1 >= entry.size() || entry[close + 1] != ':') {
            refuse_list(c, entry, "is not [address]:port");
            return false;
        }
        host = slice(entry, 1, close - 1);
        colon = close + 1;
    } else {
        colon = entry.rfind(':');
        if (colon == std::string_view::npos) {
            refuse_list(c, entry, "is not host:port");
            return false;
        }
        host = slice(entry, 0, colon);
        if (host.find(':') != std::string_view::npos) {
            refuse_list(c, entry, "is not host:port (an IPv6 address goes in brackets)");
            return false;
        }
    }
    if (host.empty() || has_blank(host) || host.find_first_of("[]") != std::string_view::npos) {
        refuse_list(c, entry, "has no valid host");
        return false;
    }
    const std::string_view digits = slice(entry, colon + 1);
    const char *end = digits.data() + digits.size();
    int value = 0;
    const auto [stop, ec] = std::from_chars(digits.data(), end, value);
    if (digits.empty() || digits.size() > max_port_digits || digits.front() < '0' || digits.front() > '9' ||
        ec != std::errc() || stop != end || value < 1 || value > 65535) {
        refuse_list(c, entry, "has no port from 1 to 65535");
        return false;
    }
    port = value;
    return true;
}

// Checks the whole list; its entry count into `count`.
[[nodiscard]] bool check_list(tovraContext *c, const char *sentinels, std::size_t &count) noexcept {
    if (sentinels == nullptr || *sentinels == '\0') {
        __tovraSetError(c, TOVRA_ERR_OTHER, "Invalid sentinel list: null or empty");
        return false;
    }
    std::string_view rest(sentinels);
    count = 0;
    for (;;) {
        const std::size_t comma = rest.find(',');
        std::string_view host;
        int port = 0;
        if (!parse_entry(c, slice(rest, 0, comma), host, port)) return false;
        ++count;
        if (comma == std::string_view::npos) return true;
        rest.remove_prefix(comma + 1);
    }
}

[[nodiscard]] bool check_options(tovraContext *c, const tovraSentinelOptions &options,
                                 const tovraOptions &node) noexcept {
    if (options.role != TOVRA_ROLE_PRIMARY && options.role != TOVRA_ROLE_REPLICA) {
        __tovraSetError(c, TOVRA_ERR_OTHER,
                        "Invalid options: role must be TOVRA_ROLE_PRIMARY or TOVRA_ROLE_REPLICA");
        return false;
    }
    if (options.user != nullptr && options.password == nullptr) {
        __tovraSetError(c, TOVRA_ERR_OTHER, "Invalid options: sentinel user given without a password");
        return false;
    }
    return checkOptions(c, &node);
}

[[nodiscard]] const char *copy_view(std::string_view text, char *&cursor) noexcept {
    char *copy = cursor;
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    cursor += text.size() + 1;
    return copy;
}

// Fills the sentinels of a list check_list accepted.
void fill_sentinels(tovraContext *c, const char *sentinels, SentinelEndpoint *out, char *&cursor) noexcept {
    std::string_view rest(sentinels);
    for (std::size_t i = 0;; ++i) {
        const std::size_t comma = rest.find(',');
        std::string_view host;
        int port = 0;
        (void)parse_entry(c, slice(rest, 0, comma), host, port);
        out[i] = SentinelEndpoint{copy_view(host, cursor), port};
        if (comma == std::string_view::npos) return;
        rest.remove_prefix(comma + 1);
    }
}

}  // namespace

SentinelConfig *makeSentinelConfig(tovraContext *c, const char *sentinels, const char *service,
                                   const tovraSentinelOptions *given, bool asynchronous) noexcept {
    std::size_t count = 0;
    if (!check_list(c, sentinels, count)) return nullptr;
    if (service == nullptr || *service == '\0') {
        __tovraSetError(c, TOVRA_ERR_OTHER, "Invalid service name: null or empty");
        return nullptr;
    }
    const tovraSentinelOptions defaults = TOVRA_SENTINEL_OPTIONS_INIT;
    const tovraSentinelOptions &options = given != nullptr ? *given : defaults;
    tovraOptions node = options.node;
    // The sentinels name the node.
    node.host = nullptr;
    node.unix_path = nullptr;
    if (asynchronous) node.nonblock = 0;
    if (!check_options(c, options, node)) return nullptr;

    // The hosts of the list take at most its own length with their ends.
    const std::size_t strings = std::strlen(sentinels) + 1 + std::strlen(service) + 1 +
                                optionTextsSize(node) + textSize(options.user) + textSize(options.password);
    const std::size_t size = sizeof(SentinelConfig) + count * sizeof(SentinelEndpoint) + strings;
    auto *config = static_cast<SentinelConfig *>(allocate_zeroed(1, size));
    if (config == nullptr) {
        __tovraSetError(c, TOVRA_ERR_OOM, "Out of memory");
        return nullptr;
    }
    config->size = size;
    config->sentinels = reinterpret_cast<SentinelEndpoint *>(config + 1);
    config->sentinel_count = count;
    char *cursor = reinterpret_cast<char *>(config->sentinels + count);
    fill_sentinels(c, sentinels, config->sentinels, cursor);
    config->service = copyText(service, cursor);
    config->user = copyText(options.user, cursor);
    config->password = copyText(options.password, cursor);
    keepOptions(node, cursor, config->connect_timeout, config->command_timeout);
    config->node = node;
    config->role = options.role;
    return config;
}

void releaseSentinelConfig(SentinelConfig *config) noexcept {
    if (config == nullptr) return;
    releaseOptionsTls(config->node);
    // Volatile writes, so that no compiler drops them before the free: the
    // passwords among the strings go with everything else.
    const std::size_t size = config->size;
    auto *bytes = reinterpret_cast<volatile unsigned char *>(config);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = 0;
    release(config);
}

}  // namespace talmoro::detail
