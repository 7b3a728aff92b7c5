// Connection URLs into option records, for the core (tovra://, unix://)
// and the TLS library (tovras:// as well). Inline, because both libraries
// compile it and may be linked statically into one program.
//
// A URL is checked whole before anything is allocated, so that a refusal
// never costs memory and the only failure after the check is running out
// of it. No message quotes anything that could be part of the password:
// the host, the port, the path and the values are described, not shown.
// An option's name is shown when it looks like one, unless the URL may hold
// a password whose '/', '?' or '&' was not percent-encoded, which would
// split it into what looks like a host, a path or options.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include <talmoro/talmoro.h>

#include "options/options.h"
#include "text_slice.h"

namespace talmoro::detail::url {

// Where a record's blocks come from: the core's allocation seam, or the C
// heap for the TLS library, which cannot see that seam. Either is released
// with free() in the end (the seam's release is free() and a note).
struct Heap {
    void *(*allocate)(std::size_t size);
    void (*release)(void *block);
};

// What a tovras:// URL asks of its TLS configuration, pointing into the
// record's strings.
struct TlsRequest {
    bool secure = false;  // the URL was tovras://
    const char *ca_file = nullptr;
    const char *ca_dir = nullptr;
    const char *cert = nullptr;
    const char *key = nullptr;
    const char *server_name = nullptr;  // the host unless given
    bool insecure = false;
};

enum class Outcome { parsed, refused, out_of_memory };

// The caller's message buffer: NUL-terminated and cut to fit, or absent.
class Message {
public:
    Message(char *buffer, std::size_t size) noexcept : buffer_(buffer), size_(buffer != nullptr ? size : 0) {}

    void say(std::string_view a, std::string_view b = {}, std::string_view c = {}, std::string_view d = {},
             std::string_view e = {}, std::string_view f = {}) noexcept {
        if (size_ == 0) return;
        std::size_t used = 0;
        for (std::string_view piece : {a, b, c, d, e, f}) {
            const std::size_t room = size_ - 1 - used;
            const std::size_t n = piece.size() < room ? piece.size() : room;
            if (n > 0) std::memcpy(buffer_ + used, piece.data(), n);
            used += n;
        }
        buffer_[used] = '\0';
    }

    void refuse(std::string_view a, std::string_view b = {}, std::string_view c = {}, std::string_view d = {},
                std::string_view e = {}) noexcept {
        say("Invalid URL: ", a, b, c, d, e);
    }

private:
    char *buffer_;
    std::size_t size_;
};

// ---- Pieces of text -------------------------------------------------------

[[nodiscard]] inline bool is_digit(char ch) noexcept { return ch >= '0' && ch <= '9'; }

[[nodiscard]] inline bool is_letter(char ch) noexcept {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
}

[[nodiscard]] inline int hex_value(char ch) noexcept {
    if (is_digit(ch)) return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

[[nodiscard]] inline bool equal_ignoring_case(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Whether a piece of the URL may be shown in a message: short, and made of
// the characters of option names only.
[[nodiscard]] inline bool showable_name(std::string_view text) noexcept {
    if (text.empty() || text.size() > 32) return false;
    for (char ch : text)
        if (!is_letter(ch) && !is_digit(ch) && ch != '_') return false;
    return true;
}

enum class Decoding { ok, malformed, zero_byte };

// Every '%' of `text` must start an escape of a byte other than zero.
[[nodiscard]] inline Decoding check_escapes(std::string_view text) noexcept {
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] != '%') {
            ++i;
            continue;
        }
        if (i + 2 >= text.size()) return Decoding::malformed;
        const int high = hex_value(text[i + 1]), low = hex_value(text[i + 2]);
        if (high < 0 || low < 0) return Decoding::malformed;
        if (high == 0 && low == 0) return Decoding::zero_byte;
        i += 3;
    }
    return Decoding::ok;
}

// Writes the decoded `text` (checked already) and its NUL at `out`; the
// byte after them.
inline char *decode_into(char *out, std::string_view text) noexcept {
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == '%') {
            *out++ = static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 3;
        } else {
            *out++ = text[i++];
        }
    }
    *out++ = '\0';
    return out;
}

// A decimal number of digits only, at most `max`.
[[nodiscard]] inline bool parse_number(std::string_view text, std::uint64_t max,
                                       std::uint64_t *value) noexcept {
    if (text.empty()) return false;
    std::uint64_t n = 0;
    for (char ch : text) {
        if (!is_digit(ch)) return false;
        n = n * 10 + static_cast<std::uint64_t>(ch - '0');
        if (n > max) return false;
    }
    *value = n;
    return true;
}

// Seconds with up to six decimals, no more than 32-bit milliseconds hold
// (the platform's time-outs are counted in them).
[[nodiscard]] inline bool parse_seconds(std::string_view text, struct timeval *tv) noexcept {
    const std::size_t dot = text.find('.');
    const std::string_view whole = slice(text, 0, dot);
    const std::string_view fraction =
        dot == std::string_view::npos ? std::string_view{} : slice(text, dot + 1);
    std::uint64_t seconds = 0, micros = 0;
    if (!parse_number(whole, 2147483, &seconds)) return false;
    if (dot != std::string_view::npos) {
        if (fraction.empty() || fraction.size() > 6 || !parse_number(fraction, 999999, &micros)) return false;
        for (std::size_t i = fraction.size(); i < 6; ++i) micros *= 10;
    }
    if (seconds * 1000 + micros / 1000 > 2147483647) return false;
    tv->tv_sec = static_cast<decltype(tv->tv_sec)>(seconds);
    tv->tv_usec = static_cast<decltype(tv->tv_usec)>(micros);
    return true;
}

[[nodiscard]] inline bool parse_int32(std::string_view text, std::int32_t *value) noexcept {
    const bool negative = !text.empty() && text[0] == '-';
    std::uint64_t n = 0;
    if (!parse_number(negative ? slice(text, 1) : text, negative ? 2147483648ULL : 2147483647ULL, &n))
        return false;
    *value =
        negative ? static_cast<std::int32_t>(-static_cast<std::int64_t>(n)) : static_cast<std::int32_t>(n);
    return true;
}

// ---- The URL's parts ------------------------------------------------------

enum class Option : unsigned char {
    connect_timeout,
    command_timeout,
    client_name,
    protocol,
    keepalive,
    db,
    user,
    password,
    ca_file,
    ca_dir,
    cert,
    key,
    server_name,
    insecure,
};

struct OptionName {
    std::string_view name;
    Option option;
};

inline constexpr OptionName option_names[] = {
    {"connect_timeout", Option::connect_timeout},
    {"command_timeout", Option::command_timeout},
    {"client_name", Option::client_name},
    {"protocol", Option::protocol},
    {"keepalive", Option::keepalive},
    {"db", Option::db},
    {"user", Option::user},
    {"password", Option::password},
    {"ca_file", Option::ca_file},
    {"ca_dir", Option::ca_dir},
    {"cert", Option::cert},
    {"key", Option::key},
    {"server_name", Option::server_name},
    {"insecure", Option::insecure},
};

[[nodiscard]] inline bool is_tls_option(Option option) noexcept {
    return option >= Option::ca_file && option <= Option::insecure;
}

// The strings of a record, as they stand in the URL (user, password, path
// and values still percent-encoded). A part not given has null data. The
// password comes first: the record's block starts with it, so that
// tovraOptionsFree finds it to overwrite whatever became of the fields.
struct Texts {
    enum Index {
        password,
        user,
        host,
        unix_path,
        client_name,
        ca_file,
        ca_dir,
        cert,
        key,
        server_name,
        count
    };
    std::string_view text[count];
    bool encoded[count];
};

struct Parts {
    Texts texts{};
    bool secure = false;
    bool unix_socket = false;
    std::int32_t port = 6379;
    std::int32_t db = 0;
    bool db_in_path = false;
    struct timeval connect_timeout {};
    struct timeval command_timeout {};
    bool has_connect_timeout = false;
    bool has_command_timeout = false;
    std::int32_t protocol = 0;
    std::int32_t keepalive = 0;
    bool insecure = false;
    unsigned given = 0;  // a bit per Option seen in the query
};

class Parser {
public:
    explicit Parser(Message &message) noexcept : message_(message) {}

    [[nodiscard]] bool parse(std::string_view url, bool tls_allowed, Parts *parts) noexcept {
        parts_ = parts;
        if (url.find('#') != std::string_view::npos)
            return refuse("a fragment ('#') is not allowed (write '#' as %23)");
        const std::size_t colon = url.find("://");
        const std::string_view scheme = slice(url, 0, colon);
        if (colon == std::string_view::npos || !showable_name(scheme))
            return refuse("no scheme (tovra://, tovras:// or unix://)");
        const std::string_view rest = slice(url, colon + 3);
        if (equal_ignoring_case(scheme, "unix")) {
            parts_->unix_socket = true;
            return parse_unix(rest);
        }
        if (equal_ignoring_case(scheme, "tovras")) {
            if (!tls_allowed)
                return refuse("tovras:// is for the TLS library: parse it with tovraTlsOptionsFromUrl");
            parts_->secure = true;
        } else if (!equal_ignoring_case(scheme, "tovra")) {
            return refuse("unknown scheme '", scheme, "' (tovra://, tovras:// or unix://)");
        }
        return parse_tcp(rest);
    }

private:
    bool refuse(std::string_view a, std::string_view b = {}, std::string_view c = {}, std::string_view d = {},
                std::string_view e = {}) noexcept {
        message_.refuse(a, b, c, d, e);
        return false;
    }

    void keep(Texts::Index index, std::string_view text, bool encoded) noexcept {
        parts_->texts.text[index] = text;
        parts_->texts.encoded[index] = encoded;
    }

    // Checks the escapes of a text that will be decoded; `what` names it.
    bool check_encoded(std::string_view text, std::string_view what, std::string_view name = {}) noexcept {
        switch (check_escapes(text)) {
            case Decoding::ok: return true;
            case Decoding::malformed:
                return refuse("malformed percent escape in ", what, name, name.empty() ? "" : "'");
            case Decoding::zero_byte:
                return refuse("percent escape of a zero byte (%00) in ", what, name, name.empty() ? "" : "'");
        }
        return false;
    }

    bool parse_unix(std::string_view rest) noexcept {
        const std::size_t question = rest.find('?');
        const std::string_view path = slice(rest, 0, question);
        if (path.empty()) return refuse("unix:// needs the socket's absolute path (unix:///path/to/socket)");
        if (path[0] != '/')
            return refuse("unix:// takes no host, only an absolute path (unix:///path/to/socket)");
        if (!check_encoded(path, "the path")) return false;
        keep(Texts::unix_path, path, true);
        if (question != std::string_view::npos && !parse_query(slice(rest, question + 1))) return false;
        if (parts_->texts.text[Texts::user].data() != nullptr &&
            parts_->texts.text[Texts::password].data() == nullptr)
            return refuse("option 'user' needs option 'password' as well");
        return true;
    }

    bool parse_tcp(std::string_view rest) noexcept {
        const std::size_t end = rest.find_first_of("/?");
        std::string_view authority = slice(rest, 0, end);
        // Past the host only a query value may hold an '@' (rarely): more
        // often it ends a password whose '/' or '?' was not encoded.
        if (end != std::string_view::npos && rest.find('@', end) != std::string_view::npos) discreet_ = true;
        const std::size_t at = authority.rfind('@');
        if (at != std::string_view::npos) {
            if (!parse_userinfo(slice(authority, 0, at))) return false;
            authority = slice(authority, at + 1);
        }
        if (!parse_host_and_port(authority)) return false;
        if (end == std::string_view::npos) return true;
        rest = slice(rest, end);
        const std::size_t question = rest.find('?');
        const std::string_view path = slice(rest, 0, question);
        if (!path.empty() && !parse_db_path(slice(path, 1))) return false;
        return question == std::string_view::npos || parse_query(slice(rest, question + 1));
    }

    bool parse_userinfo(std::string_view userinfo) noexcept {
        const std::size_t colon = userinfo.find(':');
        if (colon == std::string_view::npos)
            return refuse("the user needs a password: user:password@ or :password@");
        const std::string_view user = slice(userinfo, 0, colon);
        const std::string_view password = slice(userinfo, colon + 1);
        if (password.empty()) return refuse("empty password");
        if (!check_encoded(user, "the user") || !check_encoded(password, "the password")) return false;
        if (!user.empty()) keep(Texts::user, user, true);
        keep(Texts::password, password, true);
        return true;
    }

    bool parse_host_and_port(std::string_view authority) noexcept {
        std::string_view host, port;
        bool has_port = false;
        if (!authority.empty() && authority[0] == '[') {
            const std::size_t close = authority.find(']');
            if (close == std::string_view::npos) return refuse("missing ']' after the IPv6 address");
            host = slice(authority, 1, close - 1);
            if (host.empty()) return refuse("empty host");
            if (!valid_ipv6(host)) return refuse("malformed IPv6 address in brackets");
            const std::string_view after = slice(authority, close + 1);
            if (!after.empty()) {
                if (after[0] != ':') return refuse("only ':' and a port may follow the IPv6 address's ']'");
                port = slice(after, 1);
                has_port = true;
            }
        } else {
            const std::size_t colon = authority.find(':');
            host = slice(authority, 0, colon);
            if (colon != std::string_view::npos) {
                if (authority.find(':', colon + 1) != std::string_view::npos)
                    return refuse("an IPv6 address goes in brackets (tovra://[::1]:6379)");
                port = slice(authority, colon + 1);
                has_port = true;
            }
            if (host.empty()) return refuse("empty host");
            if (!valid_host_name(host))
                return refuse("malformed host name (letters, digits, '-', '.' and '_')");
        }
        keep(Texts::host, host, false);
        if (has_port) {
            std::uint64_t value = 0;
            if (!parse_number(port, 65535, &value) || value == 0)
                return refuse("the port must be a number from 1 to 65535");
            parts_->port = static_cast<std::int32_t>(value);
        }
        return true;
    }

    [[nodiscard]] static bool valid_ipv6(std::string_view address) noexcept {
        if (address.find(':') == std::string_view::npos) return false;
        for (char ch : address)
            if (hex_value(ch) < 0 && ch != ':' && ch != '.') return false;
        return true;
    }

    [[nodiscard]] static bool valid_host_name(std::string_view host) noexcept {
        for (char ch : host)
            if (!is_letter(ch) && !is_digit(ch) && ch != '-' && ch != '.' && ch != '_') return false;
        return true;
    }

    // "/" alone is database 0, as no path at all.
    bool parse_db_path(std::string_view path) noexcept {
        if (path.empty()) return true;
        std::uint64_t value = 0;
        if (!parse_number(path, 2147483647, &value))
            return refuse("the database after '/' must be a number from 0 to 2147483647");
        parts_->db = static_cast<std::int32_t>(value);
        parts_->db_in_path = true;
        return true;
    }

    bool parse_query(std::string_view query) noexcept {
        for (;;) {
            const std::size_t amp = query.find('&');
            if (!parse_option(slice(query, 0, amp))) return false;
            if (amp == std::string_view::npos) return true;
            query = slice(query, amp + 1);
        }
    }

    bool parse_option(std::string_view pair) noexcept {
        if (pair.empty()) return refuse("empty option after '?' or '&'");
        const std::size_t equals = pair.find('=');
        const std::string_view name = slice(pair, 0, equals);
        if (name.empty()) return refuse("an option without a name");
        if (!showable_name(name)) return refuse("malformed option name (name=value)");
        const OptionName *found = nullptr;
        for (const OptionName &candidate : option_names)
            if (candidate.name == name) found = &candidate;
        // Our own names are safe to show; a name that is not one of them
        // may be a piece of a password.
        const bool shown = found != nullptr || !discreet_;
        if (equals == std::string_view::npos) {
            if (!shown) return refuse("an option without a value", not_shown);
            return refuse("option '", name, "' has no value (", name, "=value)");
        }
        if (found == nullptr) {
            if (!shown) return refuse("unknown option", not_shown);
            return refuse("unknown option '", name, "'");
        }
        const Option option = found->option;
        if (is_tls_option(option) && !parts_->secure)
            return refuse("option '", name, "' needs a tovras:// URL");
        if ((option == Option::user || option == Option::password) && !parts_->unix_socket)
            return refuse("option '", name, "' is for unix:// URLs (tovra://user:password@host)");
        const unsigned bit = 1U << static_cast<unsigned>(option);
        if ((parts_->given & bit) != 0) return refuse("option '", name, "' given twice");
        if (option == Option::db && parts_->db_in_path)
            return refuse("option 'db' given twice (the database is after '/' already)");
        parts_->given |= bit;
        const std::string_view value = slice(pair, equals + 1);
        if (value.empty()) return refuse("option '", name, "' has an empty value");
        // A '&' the password should have escaped starts what looks like
        // the next option.
        if (option == Option::password) discreet_ = true;
        return take_value(option, name, value);
    }

    bool take_string(Texts::Index index, std::string_view name, std::string_view value) noexcept {
        if (!check_encoded(value, "option '", name)) return false;
        keep(index, value, true);
        return true;
    }

    bool take_value(Option option, std::string_view name, std::string_view value) noexcept {
        Parts &p = *parts_;
        std::uint64_t number = 0;
        switch (option) {
            case Option::connect_timeout:
            case Option::command_timeout: {
                const bool connect = option == Option::connect_timeout;
                if (!parse_seconds(value, connect ? &p.connect_timeout : &p.command_timeout))
                    return refuse("option '", name,
                                  "' takes seconds, at most 6 decimals, up to 2147483.647 (0.5, 2, 1.250)");
                (connect ? p.has_connect_timeout : p.has_command_timeout) = true;
                return true;
            }
            case Option::protocol:
                if (!parse_int32(value, &p.protocol)) return refuse("option 'protocol' takes a whole number");
                return true;
            case Option::keepalive:
                if (!parse_number(value, 2147483647, &number) || number == 0)
                    return refuse("option 'keepalive' takes whole seconds, at least 1");
                p.keepalive = static_cast<std::int32_t>(number);
                return true;
            case Option::db:
                if (!parse_number(value, 2147483647, &number))
                    return refuse("option 'db' takes a number from 0 to 2147483647");
                p.db = static_cast<std::int32_t>(number);
                return true;
            case Option::insecure:
                if (value == "1" || value == "true")
                    p.insecure = true;
                else if (value == "0" || value == "false")
                    p.insecure = false;
                else
                    return refuse("option 'insecure' takes 1, true, 0 or false");
                return true;
            case Option::client_name: return take_string(Texts::client_name, name, value);
            case Option::user: return take_string(Texts::user, name, value);
            case Option::password: return take_string(Texts::password, name, value);
            case Option::ca_file: return take_string(Texts::ca_file, name, value);
            case Option::ca_dir: return take_string(Texts::ca_dir, name, value);
            case Option::cert: return take_string(Texts::cert, name, value);
            case Option::key: return take_string(Texts::key, name, value);
            case Option::server_name: return take_string(Texts::server_name, name, value);
        }
        return false;
    }

    static constexpr std::string_view not_shown =
        " (not shown, as it may be part of a password: percent-encode the password)";

    Message &message_;
    Parts *parts_ = nullptr;
    bool discreet_ = false;  // names outside our own are not shown
};

// ---- The record -----------------------------------------------------------

// The record and its strings, in two blocks (the caller may change the
// record's fields, never the block's place).
[[nodiscard]] inline OwnedOptions *make_record(const Parts &parts, const Heap &heap,
                                               TlsRequest *tls) noexcept {
    std::size_t size = 0;
    for (int i = 0; i < Texts::count; ++i) size += parts.texts.text[i].size() + 1;
    auto *record = static_cast<OwnedOptions *>(heap.allocate(sizeof(OwnedOptions)));
    if (record == nullptr) return nullptr;
    auto *strings = static_cast<char *>(heap.allocate(size));
    if (strings == nullptr) {
        heap.release(record);
        return nullptr;
    }
    *record = OwnedOptions{};
    record->options = TOVRA_OPTIONS_INIT;
    record->strings = strings;
    const char *placed[Texts::count] = {};
    char *out = strings;
    for (int i = 0; i < Texts::count; ++i) {
        const std::string_view text = parts.texts.text[i];
        if (text.data() == nullptr) {
            // An absent password still takes its empty place at the front.
            if (i == Texts::password) *out++ = '\0';
            continue;
        }
        placed[i] = out;
        if (parts.texts.encoded[i]) {
            out = decode_into(out, text);
        } else {
            std::memcpy(out, text.data(), text.size());
            out += text.size();
            *out++ = '\0';
        }
    }
    tovraOptions &o = record->options;
    o.host = placed[Texts::host];
    o.port = parts.port;
    o.unix_path = placed[Texts::unix_path];
    o.user = placed[Texts::user];
    o.password = placed[Texts::password];
    o.db = parts.db;
    o.client_name = placed[Texts::client_name];
    o.protocol = parts.protocol;
    o.keepalive_seconds = parts.keepalive;
    if (parts.has_connect_timeout) {
        record->connect_timeout = parts.connect_timeout;
        o.connect_timeout = &record->connect_timeout;
    }
    if (parts.has_command_timeout) {
        record->command_timeout = parts.command_timeout;
        o.command_timeout = &record->command_timeout;
    }
    if (tls != nullptr) {
        tls->secure = parts.secure;
        tls->ca_file = placed[Texts::ca_file];
        tls->ca_dir = placed[Texts::ca_dir];
        tls->cert = placed[Texts::cert];
        tls->key = placed[Texts::key];
        tls->server_name = placed[Texts::server_name] != nullptr ? placed[Texts::server_name] : o.host;
        tls->insecure = parts.insecure;
    }
    return record;
}

// Parses `url` into a new record. `tls` is null for the core, which
// refuses tovras://; the TLS library gets there what the URL asks of TLS.
// Null when refused or out of memory (which `outcome` tells), with the
// reason in `message`.
[[nodiscard]] inline OwnedOptions *parse(const char *url, const Heap &heap, TlsRequest *tls, Message &message,
                                         Outcome *outcome) noexcept {
    *outcome = Outcome::refused;
    if (url == nullptr) {
        message.refuse("null");
        return nullptr;
    }
    Parts parts;
    Parser parser{message};
    if (!parser.parse(url, tls != nullptr, &parts)) return nullptr;
    if (parts.secure && (parts.texts.text[Texts::cert].data() == nullptr) !=
                            (parts.texts.text[Texts::key].data() == nullptr)) {
        message.refuse("options 'cert' and 'key' go together: give both or neither");
        return nullptr;
    }
    OwnedOptions *record = make_record(parts, heap, tls);
    if (record == nullptr) {
        *outcome = Outcome::out_of_memory;
        message.say("Out of memory");
        return nullptr;
    }
    *outcome = Outcome::parsed;
    return record;
}

// Overwrites the record's password (the front of its strings, whatever the
// fields say now) and frees the record, after the caller released its TLS.
// The writes are volatile, so that no compiler drops them before the free.
inline void destroy(OwnedOptions *record, void (*release)(void *)) noexcept {
    if (record->strings != nullptr)
        for (volatile char *p = record->strings; *p != '\0'; ++p) *p = '\0';
    release(record->strings);
    release(record);
}

}  // namespace talmoro::detail::url
