#include "memory_server.h"

#include "memory_server_cluster.h"
#include "memory_server_pubsub.h"
#include "test_sockets.h"

#ifndef _WIN32
#  include <sys/socket.h>
#  include <sys/stat.h>
#  include <sys/un.h>
#  include <unistd.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace talmoro::testing {
namespace {

// Limits that keep a faulty client from holding the server or growing it
// without bound.
constexpr std::size_t max_arguments = 1024 * 1024;
constexpr std::size_t max_bulk_length = 512 * 1024 * 1024;
constexpr std::size_t max_length_line = 20;  // bytes before the CR LF
constexpr std::size_t max_inline_length = 64 * 1024;
// Above this much unsent output a client is not read until it catches up.
constexpr std::size_t max_pending_output = 256 * 1024 * 1024;

// Every receive may fill at least this much, so that a pipelined batch
// usually arrives in one call.
constexpr std::size_t min_receive_space = 256 * 1024;
// Buffers above this size are given back once they are empty, so that one
// large value does not pin its memory for the life of the connection.
constexpr std::size_t retained_buffer = 1024 * 1024;

// ---- Requests: multi-bulk arrays, or inline lines of space-separated words.

enum class ParseStatus { complete, incomplete, malformed };

struct Parsed {
    ParseStatus status;
    std::size_t consumed = 0;  // bytes of a complete request
    std::string error = {};    // why a request is malformed
};

Parsed incomplete() { return {ParseStatus::incomplete}; }
Parsed malformed(std::string why) { return {ParseStatus::malformed, 0, std::move(why)}; }

// Decimal digits only: the lengths a correct client writes.
std::optional<std::size_t> parse_length(std::string_view text, std::size_t limit) {
    std::size_t value = 0;
    const char *end = text.data() + text.size();
    const auto [stop, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || stop != end || value > limit) return std::nullopt;
    return value;
}

struct Line {
    ParseStatus status;
    std::string_view text = {};  // without its CR LF
    std::size_t next = 0;        // offset just after the CR LF
};

// The CR LF terminated line at `from`; longer than `max_length` is malformed.
Line read_line(std::string_view input, std::size_t from, std::size_t max_length) {
    const std::string_view window = input.substr(from, max_length + 2);
    const std::size_t end = window.find("\r\n");
    if (end != std::string_view::npos) {
        return {ParseStatus::complete, window.substr(0, end), from + end + 2};
    }
    return {window.size() == max_length + 2 ? ParseStatus::malformed : ParseStatus::incomplete};
}

// A length line after its type byte at `from`: the length, or why not.
struct Length {
    ParseStatus status;
    std::size_t value = 0;
    std::size_t next = 0;
};

Length read_length(std::string_view input, std::size_t from, std::size_t limit) {
    const Line line = read_line(input, from, max_length_line);
    if (line.status != ParseStatus::complete) return {line.status};
    const auto value = parse_length(line.text, limit);
    if (!value) return {ParseStatus::malformed};
    return {ParseStatus::complete, *value, line.next};
}

Parsed parse_multibulk(std::string_view input, std::vector<std::string_view> &args) {
    const Length count = read_length(input, 1, max_arguments);
    if (count.status == ParseStatus::incomplete) return incomplete();
    if (count.status == ParseStatus::malformed) return malformed("invalid multibulk length");
    std::size_t at = count.next;
    for (std::size_t i = 0; i < count.value; ++i) {
        if (at == input.size()) return incomplete();
        if (input[at] != '$') return malformed(std::string("expected '$', got '") + input[at] + "'");
        const Length length = read_length(input, at + 1, max_bulk_length);
        if (length.status == ParseStatus::incomplete) return incomplete();
        if (length.status == ParseStatus::malformed) return malformed("invalid bulk length");
        if (input.size() - length.next < length.value + 2) return incomplete();
        if (input.substr(length.next + length.value, 2) != "\r\n") {
            return malformed("expected CRLF after bulk data");
        }
        args.push_back(input.substr(length.next, length.value));
        at = length.next + length.value + 2;
    }
    return {ParseStatus::complete, at};
}

Parsed parse_inline(std::string_view input, std::vector<std::string_view> &args) {
    const std::size_t end = input.substr(0, max_inline_length + 1).find('\n');
    if (end == std::string_view::npos) {
        if (input.size() > max_inline_length) return malformed("too big inline request");
        return incomplete();
    }
    std::string_view line = input.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    while (!line.empty()) {
        const std::size_t space = line.find(' ');
        const std::string_view word = line.substr(0, space);
        if (!word.empty()) args.push_back(word);
        line.remove_prefix(space == std::string_view::npos ? line.size() : space + 1);
    }
    return {ParseStatus::complete, end + 1};
}

// One request at the front of `input`; its arguments (views into `input`)
// replace the content of `args`. An empty request leaves `args` empty.
Parsed parse_request(std::string_view input, std::vector<std::string_view> &args) {
    args.clear();
    return input.front() == '*' ? parse_multibulk(input, args) : parse_inline(input, args);
}

// ---- Replies

class Reply {
public:
    explicit Reply(std::string &out) : out_(out) {}

    void status(std::string_view text) { line('+', text); }
    void integer(long long value) { number_line(':', value); }
    void nil() { out_ += "$-1\r\n"; }
    void array(std::size_t count) { number_line('*', static_cast<long long>(count)); }
    void bulk(std::string_view bytes) {
        number_line('$', static_cast<long long>(bytes.size()));
        out_ += bytes;
        out_ += "\r\n";
    }
    // Texts that quote a client's bytes must not break the line.
    void error(std::string_view text) {
        const std::size_t start = out_.size();
        line('-', text);
        std::replace_if(
            out_.begin() + static_cast<std::ptrdiff_t>(start) + 1, out_.end() - 2,
            [](char c) { return c == '\r' || c == '\n'; }, ' ');
    }

private:
    void line(char type, std::string_view text) {
        out_ += type;
        out_ += text;
        out_ += "\r\n";
    }
    void number_line(char type, long long value) {
        std::array<char, 24> text;
        text[0] = type;
        const auto [end, ec] = std::to_chars(text.data() + 1, text.data() + text.size() - 2, value);
        static_cast<void>(ec);  // 20 digits and a sign always fit
        end[0] = '\r';
        end[1] = '\n';
        out_.append(text.data(), end + 2);
    }

    std::string &out_;
};

// ---- Data and commands

using List = std::deque<std::string>;
using Value = std::variant<std::string, List>;

struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
};
using Keyspace = std::unordered_map<std::string, Value, KeyHash, std::equal_to<>>;
using Args = std::span<const std::string_view>;  // the arguments after the name

constexpr std::string_view wrong_type = "WRONGTYPE Operation against a key holding the wrong kind of value";
constexpr std::string_view not_an_integer = "ERR value is not an integer or out of range";
constexpr std::string_view would_overflow = "ERR increment or decrement would overflow";

// Integers as they are stored: an optional minus, no leading zeros, 64 bits.
std::optional<long long> parse_integer(std::string_view text) {
    const std::string_view digits = text.starts_with('-') ? text.substr(1) : text;
    if (digits.empty() || (digits.front() == '0' && text.size() > 1)) return std::nullopt;
    long long value = 0;
    const char *end = text.data() + text.size();
    const auto [stop, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || stop != end) return std::nullopt;
    return value;
}

Value *find(Keyspace &keys, std::string_view key) {
    const auto found = keys.find(key);
    return found == keys.end() ? nullptr : &found->second;
}

// The value at `key`, made from `initial` when the key is absent.
Value &find_or_insert(Keyspace &keys, std::string_view key, Value initial) {
    if (Value *value = find(keys, key)) return *value;
    return keys.emplace(std::string(key), std::move(initial)).first->second;
}

// Handlers, named after their commands (kept apart from the C library's
// functions of the same names).
namespace handlers {

void ping(Keyspace &, Args args, Reply &reply) {
    if (args.empty()) {
        reply.status("PONG");
    } else {
        reply.bulk(args[0]);
    }
}

void echo(Keyspace &, Args args, Reply &reply) { reply.bulk(args[0]); }

void set(Keyspace &keys, Args args, Reply &reply) {
    if (Value *value = find(keys, args[0])) {
        *value = std::string(args[1]);
    } else {
        keys.emplace(std::string(args[0]), std::string(args[1]));
    }
    reply.status("OK");
}

void get(Keyspace &keys, Args args, Reply &reply) {
    const Value *value = find(keys, args[0]);
    if (value == nullptr) return reply.nil();
    const auto *text = std::get_if<std::string>(value);
    if (text == nullptr) return reply.error(wrong_type);
    reply.bulk(*text);
}

void del(Keyspace &keys, Args args, Reply &reply) {
    long long removed = 0;
    for (const std::string_view key : args) {
        const auto found = keys.find(key);
        if (found == keys.end()) continue;
        keys.erase(found);
        ++removed;
    }
    reply.integer(removed);
}

void exists(Keyspace &keys, Args args, Reply &reply) {
    const auto present =
        std::count_if(args.begin(), args.end(), [&](std::string_view key) { return keys.contains(key); });
    reply.integer(present);
}

void increment(Keyspace &keys, std::string_view key, long long delta, Reply &reply) {
    Value *value = find(keys, key);
    long long current = 0;
    if (value != nullptr) {
        const auto *text = std::get_if<std::string>(value);
        if (text == nullptr) return reply.error(wrong_type);
        const auto stored = parse_integer(*text);
        if (!stored) return reply.error(not_an_integer);
        current = *stored;
    }
    long long result = 0;
    if (__builtin_add_overflow(current, delta, &result)) return reply.error(would_overflow);
    const std::string text = std::to_string(result);
    if (value != nullptr) {
        *value = text;
    } else {
        keys.emplace(std::string(key), text);
    }
    reply.integer(result);
}

void incr(Keyspace &keys, Args args, Reply &reply) { increment(keys, args[0], 1, reply); }
void decr(Keyspace &keys, Args args, Reply &reply) { increment(keys, args[0], -1, reply); }

void incrby(Keyspace &keys, Args args, Reply &reply) {
    const auto delta = parse_integer(args[1]);
    if (!delta) return reply.error(not_an_integer);
    increment(keys, args[0], *delta, reply);
}

void append(Keyspace &keys, Args args, Reply &reply) {
    auto *text = std::get_if<std::string>(&find_or_insert(keys, args[0], std::string()));
    if (text == nullptr) return reply.error(wrong_type);
    *text += args[1];
    reply.integer(static_cast<long long>(text->size()));
}

void strlen(Keyspace &keys, Args args, Reply &reply) {
    const Value *value = find(keys, args[0]);
    if (value == nullptr) return reply.integer(0);
    const auto *text = std::get_if<std::string>(value);
    if (text == nullptr) return reply.error(wrong_type);
    reply.integer(static_cast<long long>(text->size()));
}

void push(Keyspace &keys, Args args, Reply &reply, bool at_head) {
    auto *list = std::get_if<List>(&find_or_insert(keys, args[0], List()));
    if (list == nullptr) return reply.error(wrong_type);
    for (const std::string_view element : args.subspan(1)) {
        if (at_head) {
            list->emplace_front(element);
        } else {
            list->emplace_back(element);
        }
    }
    reply.integer(static_cast<long long>(list->size()));
}

void lpush(Keyspace &keys, Args args, Reply &reply) { push(keys, args, reply, true); }
void rpush(Keyspace &keys, Args args, Reply &reply) { push(keys, args, reply, false); }

void lrange(Keyspace &keys, Args args, Reply &reply) {
    const auto first = parse_integer(args[1]);
    const auto last = parse_integer(args[2]);
    if (!first || !last) return reply.error(not_an_integer);
    const Value *value = find(keys, args[0]);
    if (value == nullptr) return reply.array(0);
    const auto *list = std::get_if<List>(value);
    if (list == nullptr) return reply.error(wrong_type);

    // Negative indexes count from the end; the range is clamped to the list.
    const auto size = static_cast<long long>(list->size());
    const long long start = std::max(*first < 0 ? *first + size : *first, 0LL);
    const long long stop = std::min(*last < 0 ? *last + size : *last, size - 1);
    if (start > stop) return reply.array(0);
    reply.array(static_cast<std::size_t>(stop - start + 1));
    for (long long i = start; i <= stop; ++i) reply.bulk((*list)[static_cast<std::size_t>(i)]);
}

void llen(Keyspace &keys, Args args, Reply &reply) {
    const Value *value = find(keys, args[0]);
    if (value == nullptr) return reply.integer(0);
    const auto *list = std::get_if<List>(value);
    if (list == nullptr) return reply.error(wrong_type);
    reply.integer(static_cast<long long>(list->size()));
}

void dbsize(Keyspace &keys, Args, Reply &reply) { reply.integer(static_cast<long long>(keys.size())); }

// Glob matching as KEYS takes it: * any run, ? any byte, [abc], [a-z] and
// [^a] classes, a backslash for the byte after it.
bool class_matches(std::string_view &pattern, char c) {
    pattern.remove_prefix(1);  // the '['
    const bool negated = !pattern.empty() && pattern.front() == '^';
    if (negated) pattern.remove_prefix(1);
    bool matched = false;
    while (!pattern.empty() && pattern.front() != ']') {
        if (pattern.front() == '\\' && pattern.size() > 1) pattern.remove_prefix(1);
        if (pattern.size() > 2 && pattern[1] == '-' && pattern[2] != ']') {
            matched |= pattern[0] <= c && c <= pattern[2];
            pattern.remove_prefix(3);
        } else {
            matched |= pattern.front() == c;
            pattern.remove_prefix(1);
        }
    }
    if (!pattern.empty()) pattern.remove_prefix(1);  // the ']'
    return matched != negated;
}

bool glob_matches(std::string_view pattern, std::string_view text) {
    while (!pattern.empty()) {
        const char p = pattern.front();
        if (p == '*') {
            pattern.remove_prefix(1);
            for (std::size_t skip = 0; skip <= text.size(); ++skip)
                if (glob_matches(pattern, text.substr(skip))) return true;
            return false;
        }
        if (text.empty()) return false;
        if (p == '?') {
            pattern.remove_prefix(1);
        } else if (p == '[') {
            if (!class_matches(pattern, text.front())) return false;
        } else {
            if (p == '\\' && pattern.size() > 1) pattern.remove_prefix(1);
            if (pattern.front() != text.front()) return false;
            pattern.remove_prefix(1);
        }
        text.remove_prefix(1);
    }
    return text.empty();
}

// In sorted order, so that what a test sees does not depend on the table.
void keys_matching(Keyspace &keys, Args args, Reply &reply) {
    std::vector<std::string_view> found;
    for (const auto &entry : keys)
        if (glob_matches(args[0], entry.first)) found.push_back(entry.first);
    std::sort(found.begin(), found.end());
    reply.array(found.size());
    for (const std::string_view key : found) reply.bulk(key);
}

void flushall(std::span<Keyspace> databases, Args, Reply &reply) {
    for (Keyspace &keys : databases) keys.clear();
    reply.status("OK");
}

void quit(Keyspace &, Args, Reply &reply) { reply.status("OK"); }

}  // namespace handlers

constexpr std::size_t unlimited = static_cast<std::size_t>(-1);

struct Command {
    std::string_view name;  // lower case, as arity errors spell it
    std::size_t min_args;   // counted after the name
    std::size_t max_args;
    void (*run)(Keyspace &, Args, Reply &);  // on the connection's database
    bool closes_connection;
    void (*run_on_all)(std::span<Keyspace>, Args, Reply &) = nullptr;  // in place of `run`
};

constexpr std::array commands = {
    Command{"ping", 0, 1, handlers::ping, false},
    Command{"echo", 1, 1, handlers::echo, false},
    Command{"set", 2, 2, handlers::set, false},
    Command{"get", 1, 1, handlers::get, false},
    Command{"del", 1, unlimited, handlers::del, false},
    Command{"exists", 1, unlimited, handlers::exists, false},
    Command{"incr", 1, 1, handlers::incr, false},
    Command{"incrby", 2, 2, handlers::incrby, false},
    Command{"decr", 1, 1, handlers::decr, false},
    Command{"append", 2, 2, handlers::append, false},
    Command{"strlen", 1, 1, handlers::strlen, false},
    Command{"lpush", 2, unlimited, handlers::lpush, false},
    Command{"rpush", 2, unlimited, handlers::rpush, false},
    Command{"lrange", 3, 3, handlers::lrange, false},
    Command{"llen", 1, 1, handlers::llen, false},
    Command{"dbsize", 0, 0, handlers::dbsize, false},
    Command{"keys", 1, 1, handlers::keys_matching, false},
    Command{"flushall", 0, 0, nullptr, false, handlers::flushall},
    Command{"quit", 0, 0, handlers::quit, true},
};

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

const Command *find_command(std::string_view name) {
    const auto matches = [name](const Command &command) {
        return std::ranges::equal(name, command.name, {}, ascii_lower);
    };
    const auto found = std::ranges::find_if(commands, matches);
    return found == commands.end() ? nullptr : &*found;
}

// Runs one request on database `selected`; false when the connection is to
// close after its replies.
bool execute(std::span<Keyspace> databases, std::size_t selected, std::span<const std::string_view> request,
             Reply &reply) {
    const std::string_view name = request.front();
    const Command *command = find_command(name);
    if (command == nullptr) {
        constexpr std::size_t quoted_name = 128;
        reply.error("ERR unknown command '" + std::string(name.substr(0, quoted_name)) + "'");
        return true;
    }
    const Args args = request.subspan(1);
    if (args.size() < command->min_args || args.size() > command->max_args) {
        reply.error("ERR wrong number of arguments for '" + std::string(command->name) + "' command");
        return true;
    }
    if (command->run_on_all != nullptr) {
        command->run_on_all(databases, args, reply);
    } else {
        command->run(databases[selected], args, reply);
    }
    return !command->closes_connection;
}

// ---- Connection state: AUTH, SELECT, CLIENT SETNAME and GETNAME

constexpr std::size_t database_count = 16;
constexpr std::string_view no_auth = "NOAUTH Authentication required.";
constexpr std::string_view wrong_pass = "WRONGPASS invalid username-password pair or user is disabled";
constexpr std::string_view no_password_set =
    "ERR AUTH <password> called without any password configured for the default user. Are you sure your "
    "configuration is correct?";

bool is_named(std::string_view name, std::string_view lower_name) {
    return std::ranges::equal(name, lower_name, {}, ascii_lower);
}

std::string arity_error(std::string_view name) {
    return "ERR wrong number of arguments for '" + std::string(name) + "' command";
}

// What a connection carries between its requests.
struct Session {
    bool authenticated = false;
    std::size_t database = 0;
    std::string name;
};

bool may_run_unauthenticated(std::string_view name) {
    return is_named(name, "auth") || is_named(name, "quit");
}

void authenticate(const MemoryServerAccess &access, Session &session, Args args, Reply &reply) {
    if (args.empty() || args.size() > 2) return reply.error(arity_error("auth"));
    if (args.size() == 1 && access.password.empty()) return reply.error(no_password_set);
    const std::string_view user = args.size() == 1 ? std::string_view("default") : args[0];
    const std::string_view password = args.back();
    bool right = false;
    if (user == "default") {
        // Without a password the default user takes any, as a user without one does.
        right = access.password.empty() || password == access.password;
    } else {
        right = std::ranges::any_of(
            access.users, [&](const auto &entry) { return entry.first == user && entry.second == password; });
    }
    // A failed try leaves the connection as it was.
    if (!right) return reply.error(wrong_pass);
    session.authenticated = true;
    reply.status("OK");
}

void select_database(bool cluster, Session &session, Args args, Reply &reply) {
    if (args.size() != 1) return reply.error(arity_error("select"));
    const auto index = parse_integer(args[0]);
    if (!index) return reply.error(not_an_integer);
    if (cluster && *index != 0) return reply.error("ERR SELECT is not allowed in cluster mode");
    if (*index < 0 || *index >= static_cast<long long>(database_count)) {
        return reply.error("ERR DB index is out of range");
    }
    session.database = static_cast<std::size_t>(*index);
    reply.status("OK");
}

void client_command(Session &session, Args args, Reply &reply) {
    if (args.empty()) return reply.error(arity_error("client"));
    const std::string_view sub = args[0];
    if (is_named(sub, "setname")) {
        if (args.size() != 2) return reply.error(arity_error("client|setname"));
        const bool printable = std::ranges::all_of(args[1], [](char c) { return c >= '!' && c <= '~'; });
        if (!printable) {
            return reply.error("ERR Client names cannot contain spaces, newlines or special characters.");
        }
        session.name = args[1];  // an empty name clears it
        return reply.status("OK");
    }
    if (is_named(sub, "getname")) {
        if (args.size() != 1) return reply.error(arity_error("client|getname"));
        if (session.name.empty()) return reply.nil();
        return reply.bulk(session.name);
    }
    constexpr std::size_t quoted_name = 128;
    reply.error("ERR unknown subcommand '" + std::string(sub.substr(0, quoted_name)) + "'. Try CLIENT HELP.");
}

// ---- Connections

struct Connection {
    explicit Connection(SocketHandle accepted) : socket(std::move(accepted)) {}

    SocketHandle socket;
    std::uint64_t id = 0;  // the client's number for publish/subscribe
    Session session;
    std::vector<char> input;  // its size is the space in use; `received` bytes hold data
    std::size_t received = 0;
    std::string output;
    std::size_t sent = 0;
    bool closing = false;  // takes no more requests; closes once its output is out
    bool dead = false;     // to be dropped now

    std::size_t pending() const { return output.size() - sent; }
    bool wants_input() const { return !closing && pending() < max_pending_output; }
};

// Non-blocking, so that the accept loop ends when none is left.
SocketHandle open_listener(std::uint16_t port, std::string &error) {
    SocketHandle listener{listen_loopback(port, 128, error)};
    if (listener.valid() && !set_nonblocking(listener.get())) {
        error = socket_error_text("ioctlsocket(FIONBIO)");
        return {};
    }
    return listener;
}

// A socket file left by an earlier run is replaced; any other file is not.
SocketHandle open_unix_listener(const std::string &path, std::string &error) {
#ifdef _WIN32
    static_cast<void>(path);
    error = "unixsocket: not served on Windows";
    return {};
#else
    sockaddr_un address{};
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        error =
            "unixsocket: path empty or longer than " + std::to_string(sizeof address.sun_path - 1) + " bytes";
        return {};
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    SocketHandle listener{::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
    if (!listener.valid()) {
        error = socket_error_text("socket");
        return {};
    }
    struct stat status {};
    if (::lstat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode)) ::unlink(path.c_str());
    if (::bind(listener.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        error = socket_error_text("bind");
        return {};
    }
    if (::listen(listener.get(), SOMAXCONN) != 0) {
        error = socket_error_text("listen");
        ::unlink(path.c_str());
        return {};
    }
    return listener;
#endif
}

std::uint16_t bound_port(const SocketHandle &listener) { return local_port(listener.get()); }

}  // namespace

// The serving thread: one poll() over the wake-up socket, the listener and
// every client.
class MemoryServer::Loop {
public:
    Loop(SocketHandle listener, SocketHandle unix_listener, SocketHandle wake_read, SocketHandle wake_write,
         std::shared_ptr<ClusterMode> cluster, MemoryServerAccess access)
        : cluster_(std::move(cluster)),
          access_(std::move(access)),
          listener_(std::move(listener)),
          unix_listener_(std::move(unix_listener)),
          wake_read_(std::move(wake_read)),
          wake_write_(std::move(wake_write)),
          thread_([this] { run(); }) {}
    Loop(const Loop &) = delete;
    Loop &operator=(const Loop &) = delete;
    ~Loop() { stop(); }

    void stop() {
        if (!thread_.joinable()) return;
        const char byte = 0;
        while (send_bytes(wake_write_.get(), &byte, 1) < 0 && would_block(last_socket_error())) {
        }
        thread_.join();
    }

private:
    void run() {
        while (wait_for_events()) {
            for (std::size_t i = 0; i < connections_.size(); ++i) {
                handle(connections_[i], polls_[i + first_client].revents);
            }
            std::erase_if(connections_, [this](const Connection &c) {
                if (c.dead) pubsub_.forget(c.id);
                return c.dead;
            });
            if (polls_[listener_slot].revents & poll_in) accept_clients(listener_);
            if (polls_[unix_listener_slot].revents & poll_in) accept_clients(unix_listener_);
        }
        connections_.clear();
        listener_.reset();
        unix_listener_.reset();
    }

    // False once stop() has asked the loop to end.
    bool wait_for_events() {
        polls_.clear();
        polls_.push_back({wake_read_.get(), poll_in, 0});
        polls_.push_back({listener_.get(), poll_in, 0});
        polls_.push_back({unix_listener_.get(), poll_in, 0});  // no_socket when there is none: ignored
        for (const Connection &c : connections_) {
            const short events =
                static_cast<short>((c.wants_input() ? poll_in : 0) | (c.pending() > 0 ? poll_out : 0));
            polls_.push_back({c.socket.get(), events, 0});
        }
        if (poll_sockets(polls_.data(), polls_.size(), -1) < 0) return false;
        return polls_[wake_slot].revents == 0;
    }

    void handle(Connection &c, short revents) {
        if ((revents & (poll_in | poll_hup | poll_err)) && c.wants_input()) receive(c);
        if (!c.dead && c.pending() > 0 && (revents & (poll_out | poll_hup | poll_err))) flush(c);
        if (c.closing && c.pending() == 0) c.dead = true;
    }

    void accept_clients(const SocketHandle &listener) {
        for (;;) {
            SocketHandle client{accept_socket(listener.get())};
            if (!client.valid()) {
                if (interrupted(last_socket_error())) continue;
                return;  // none left, or none to be had now: the next wake-up retries
            }
            set_nonblocking(client.get());
            // Replies go out as soon as they are written (a Unix-domain
            // socket refuses the option and needs none).
            set_no_delay(client.get());
            Connection &added = connections_.emplace_back(std::move(client));
            added.id = ++last_client_id_;
            added.session.authenticated = access_.password.empty();
        }
    }

    void receive(Connection &c) {
        if (c.input.size() - c.received < min_receive_space) {
            c.input.resize(std::max(c.input.size() * 2, c.received + min_receive_space));
        }
        const long n =
            receive_bytes(c.socket.get(), c.input.data() + c.received, c.input.size() - c.received);
        if (n > 0) {
            c.received += static_cast<std::size_t>(n);
            serve(c);
            flush(c);
        } else if (n == 0) {
            c.closing = true;  // an unfinished request is dropped
        } else if (!would_block(last_socket_error())) {
            c.dead = true;
        }
    }

    // Answers every complete request in the input buffer.
    void serve(Connection &c) {
        const std::string_view input(c.input.data(), c.received);
        Reply reply(c.output);
        std::size_t consumed = 0;
        while (!c.closing && consumed < input.size()) {
            const Parsed parsed = parse_request(input.substr(consumed), args_);
            if (parsed.status == ParseStatus::incomplete) break;
            if (parsed.status == ParseStatus::malformed) {
                reply.error("ERR Protocol error: " + parsed.error);
                c.closing = true;
                break;
            }
            consumed += parsed.consumed;
            if (args_.empty()) continue;
            // Before pub/sub and the cluster mode, so that nothing of theirs
            // is served either.
            if (!c.session.authenticated && !may_run_unauthenticated(args_.front())) {
                reply.error(no_auth);
                continue;
            }
            if (serve_pubsub(c) || serve_cluster(c) || serve_session(c, reply)) continue;
            if (!execute(databases_, c.session.database, args_, reply)) c.closing = true;
        }
        if (c.closing) consumed = c.received;
        if (consumed == 0) return;
        std::memmove(c.input.data(), c.input.data() + consumed, c.received - consumed);
        c.received -= consumed;
        if (c.received == 0 && c.input.size() > retained_buffer) c.input = {};
    }

    bool serve_pubsub(Connection &c) {
        return pubsub_.serve(c.id, args_, c.output, [this](std::uint64_t id) -> std::string * {
            const auto found = std::ranges::find(connections_, id, &Connection::id);
            return found == connections_.end() ? nullptr : &found->output;
        });
    }

    bool serve_cluster(Connection &c) {
        if (!cluster_) return false;
        const std::size_t database = c.session.database;
        const ClusterMode::Store store{
            [this, database](std::string_view key) { return databases_[database].contains(key); },
            [this, database](std::span<const std::string_view> request, std::string &out) {
                Reply reply(out);
                execute(databases_, database, request, reply);
            }};
        return cluster_->serve(c.id, args_, c.output, store);
    }

    // The commands that change the connection rather than the data.
    bool serve_session(Connection &c, Reply &reply) {
        const std::string_view name = args_.front();
        const Args args = std::span(args_).subspan(1);
        if (is_named(name, "auth")) {
            authenticate(access_, c.session, args, reply);
        } else if (is_named(name, "select")) {
            select_database(cluster_ != nullptr, c.session, args, reply);
        } else if (is_named(name, "client")) {
            client_command(c.session, args, reply);
        } else {
            return false;
        }
        return true;
    }

    void flush(Connection &c) {
        if (c.pending() == 0) return;
        const long n = send_bytes(c.socket.get(), c.output.data() + c.sent, c.pending());
        if (n < 0) {
            if (!would_block(last_socket_error())) c.dead = true;
            return;
        }
        c.sent += static_cast<std::size_t>(n);
        if (c.pending() == 0) {
            c.output.clear();
            c.sent = 0;
            if (c.output.capacity() > retained_buffer) c.output.shrink_to_fit();
        } else if (c.sent > retained_buffer && c.sent > c.pending()) {
            // The rest waits for the socket; drop what is out so it does not pile up.
            c.output.erase(0, c.sent);
            c.sent = 0;
        }
    }

    static constexpr std::size_t wake_slot = 0;
    static constexpr std::size_t listener_slot = 1;
    static constexpr std::size_t unix_listener_slot = 2;
    static constexpr std::size_t first_client = 3;

    std::shared_ptr<ClusterMode> cluster_;  // null unless the server is a cluster node
    const MemoryServerAccess access_;
    SocketHandle listener_;
    SocketHandle unix_listener_;
    SocketHandle wake_read_;
    SocketHandle wake_write_;
    std::array<Keyspace, database_count> databases_;
    std::vector<Connection> connections_;
    std::vector<socket_poll> polls_;
    std::vector<std::string_view> args_;
    PubSub pubsub_;
    std::uint64_t last_client_id_ = 0;
    std::thread thread_;  // last: starts once everything above exists
};

MemoryServer::MemoryServer(std::uint16_t port) : MemoryServer(port, std::string()) {}

MemoryServer::MemoryServer(std::uint16_t port, std::shared_ptr<ClusterMode> cluster)
    : MemoryServer(port, std::string(), std::move(cluster)) {}

MemoryServer::MemoryServer(std::uint16_t port, std::string unix_socket_path,
                           std::shared_ptr<ClusterMode> cluster)
    : MemoryServer(port, std::move(unix_socket_path), std::move(cluster), MemoryServerAccess{}) {}

MemoryServer::MemoryServer(std::uint16_t port, MemoryServerAccess access)
    : MemoryServer(port, std::string(), nullptr, std::move(access)) {}

MemoryServer::MemoryServer(std::uint16_t port, std::string unix_socket_path,
                           std::shared_ptr<ClusterMode> cluster, MemoryServerAccess access) {
    SocketHandle listener = open_listener(port, error_);
    if (!listener.valid()) return;
    port_ = bound_port(listener);
    SocketHandle unix_listener;
    if (!unix_socket_path.empty()) {
        unix_listener = open_unix_listener(unix_socket_path, error_);
        if (!unix_listener.valid()) return;
        unix_socket_ = std::move(unix_socket_path);
    }
    socket_handle wake[2];
    if (!socket_pair(wake)) {
        error_ = socket_error_text("socket pair");
        stop();
        return;
    }
    loop_ = std::make_unique<Loop>(std::move(listener), std::move(unix_listener), SocketHandle{wake[0]},
                                   SocketHandle{wake[1]}, std::move(cluster), std::move(access));
}

MemoryServer::~MemoryServer() { stop(); }

bool MemoryServer::ok() const { return error_.empty(); }

std::uint16_t MemoryServer::port() const { return port_; }

const std::string &MemoryServer::unix_socket() const { return unix_socket_; }

const std::string &MemoryServer::error() const { return error_; }

void MemoryServer::stop() {
    if (loop_) loop_->stop();
    loop_.reset();
#ifndef _WIN32
    if (!unix_socket_.empty()) ::unlink(unix_socket_.c_str());
#endif
    unix_socket_.clear();
}

}  // namespace talmoro::testing
