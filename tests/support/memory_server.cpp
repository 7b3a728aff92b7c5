#include "memory_server.h"

#include "memory_server_cluster.h"
#include "memory_server_pubsub.h"
#include "memory_server_sentinel.h"
#include "test_sockets.h"

#ifndef _WIN32
#  include <sys/socket.h>
#  include <sys/stat.h>
#  include <sys/un.h>
#  include <unistd.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <set>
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
// Keeps `length.value + 2` in parse_multibulk far from overflow, because read_length refuses a
// larger length before that sum is formed.
constexpr std::size_t max_bulk_length = 512 * 1024 * 1024;
// The largest 64-bit number has 20 digits, so a line that reaches this bound without its CR LF
// cannot hold a usable length.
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

// `consumed` and `error` each belong to one status: serve() advances by the first only after
// `complete` and sends the second only after `malformed`.
struct Parsed {
    ParseStatus status;
    std::size_t consumed = 0;  // bytes of a complete request
    std::string error = {};    // why a request is malformed
};

// The caller keeps the bytes and parses the request again from its start when more have arrived,
// so no parser state outlives a call.
Parsed incomplete() { return {ParseStatus::incomplete}; }
Parsed malformed(std::string why) { return {ParseStatus::malformed, 0, std::move(why)}; }

// Decimal digits only: the lengths a correct client writes.
std::optional<std::size_t> parse_length(std::string_view text, std::size_t limit) {
    // from_chars into an unsigned type takes neither sign nor blank, and the check on `stop`
    // refuses trailing bytes. So "12" gives 12, while "", "-1", "+3" and "4x" give nothing;
    // leading zeros pass.
    std::size_t value = 0;
    const char *end = text.data() + text.size();
    const auto [stop, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || stop != end || value > limit) return std::nullopt;
    return value;
}

// `text` is a view into the parsed input and lasts only as long as that buffer stays unchanged.
struct Line {
    ParseStatus status;
    std::string_view text = {};  // without its CR LF
    std::size_t next = 0;        // offset just after the CR LF
};

// The CR LF terminated line at `from`; longer than `max_length` is malformed.
Line read_line(std::string_view input, std::size_t from, std::size_t max_length) {
    // The two extra bytes make room for the CR LF of a line of exactly `max_length`. With a limit
    // of 20 the window is 22 bytes: 20 digits and their CR LF are found, while 21 digits leave
    // only the CR inside. `from` must not exceed the input's size, or substr throws.
    const std::string_view window = input.substr(from, max_length + 2);
    const std::size_t end = window.find("\r\n");
    if (end != std::string_view::npos) {
        return {ParseStatus::complete, window.substr(0, end), from + end + 2};
    }
    // A full window without CR LF can never become a valid line, so it fails now instead of
    // waiting for more input; a shorter window may still be completed.
    return {window.size() == max_length + 2 ? ParseStatus::malformed : ParseStatus::incomplete};
}

// A length line after its type byte at `from`: the length, or why not.
struct Length {
    ParseStatus status;
    std::size_t value = 0;
    std::size_t next = 0;
};

// `next` is an offset into the whole input, not into the line, so callers can go on from it
// directly.
Length read_length(std::string_view input, std::size_t from, std::size_t limit) {
    const Line line = read_line(input, from, max_length_line);
    if (line.status != ParseStatus::complete) return {line.status};
    const auto value = parse_length(line.text, limit);
    if (!value) return {ParseStatus::malformed};
    return {ParseStatus::complete, *value, line.next};
}

// Walks the array from front to back, one `$` length line and one body at a time. For
// "*1\r\n$4\r\nPING\r\n" the count line ends at offset 4, the bulk length line at 8, the body
// covers 8 to 11, and the request is complete at 14. When it returns early `args` may hold some of
// the arguments, so only a `complete` result makes them usable. A count of 0 is complete with no
// arguments, and a negative count is malformed.
Parsed parse_multibulk(std::string_view input, std::vector<std::string_view> &args) {
    const Length count = read_length(input, 1, max_arguments);
    if (count.status == ParseStatus::incomplete) return incomplete();
    if (count.status == ParseStatus::malformed) return malformed("invalid multibulk length");
    std::size_t at = count.next;
    for (std::size_t i = 0; i < count.value; ++i) {
        // The array may be cut exactly between two arguments; reading input[at] would then run
        // past the end.
        if (at == input.size()) return incomplete();
        if (input[at] != '$') return malformed(std::string("expected '$', got '") + input[at] + "'");
        const Length length = read_length(input, at + 1, max_bulk_length);
        if (length.status == ParseStatus::incomplete) return incomplete();
        if (length.status == ParseStatus::malformed) return malformed("invalid bulk length");
        // `length.next` never exceeds the input's size, so the subtraction cannot wrap. Waiting
        // for the body and its CR LF together lets the check below read both bytes.
        if (input.size() - length.next < length.value + 2) return incomplete();
        if (input.substr(length.next + length.value, 2) != "\r\n") {
            return malformed("expected CRLF after bulk data");
        }
        // Bodies are taken by length and never searched, so they may contain CR, LF or zero bytes.
        args.push_back(input.substr(length.next, length.value));
        at = length.next + length.value + 2;
    }
    return {ParseStatus::complete, at};
}

Parsed parse_inline(std::string_view input, std::vector<std::string_view> &args) {
    // One byte more than the limit is searched, so a line of exactly the maximum length still
    // finds its newline.
    const std::size_t end = input.substr(0, max_inline_length + 1).find('\n');
    if (end == std::string_view::npos) {
        if (input.size() > max_inline_length) return malformed("too big inline request");
        return incomplete();
    }
    std::string_view line = input.substr(0, end);
    // A bare LF ends an inline request too; the CR is dropped only when there is one.
    if (line.ends_with('\r')) line.remove_suffix(1);
    while (!line.empty()) {
        const std::size_t space = line.find(' ');
        const std::string_view word = line.substr(0, space);
        // Runs of spaces produce empty words, which are skipped: "GET  a" gives "GET" and "a". A
        // blank line gives no arguments but is still consumed.
        if (!word.empty()) args.push_back(word);
        line.remove_prefix(space == std::string_view::npos ? line.size() : space + 1);
    }
    return {ParseStatus::complete, end + 1};
}

// One request at the front of `input`; its arguments (views into `input`)
// replace the content of `args`. An empty request leaves `args` empty.
Parsed parse_request(std::string_view input, std::vector<std::string_view> &args) {
    // clear() keeps the vector's capacity, so a run of requests reuses the same storage. `input`
    // must not be empty, since its first byte selects the format.
    args.clear();
    return input.front() == '*' ? parse_multibulk(input, args) : parse_inline(input, args);
}

// ---- Replies

// The encoder, in the protocol the connection chose: the shapes that differ
// (nil, map, set) fall back to the older protocol's forms in protocol 2; the
// types only protocol 3 has are written as they are, for callers that check
// the protocol first.
class Reply {
public:
    Reply(std::string &out, int protocol) : out_(out), resp3_(protocol == 3) {}

    bool resp3() const { return resp3_; }

    void status(std::string_view text) { line('+', text); }
    void integer(long long value) { number_line(':', value); }
    void nil() { out_ += resp3_ ? "_\r\n" : "$-1\r\n"; }
    void array(std::size_t count) { number_line('*', static_cast<long long>(count)); }
    // Followed by key, value, key, value...: a flat array in protocol 2.
    void map(std::size_t pairs) {
        number_line(resp3_ ? '%' : '*', static_cast<long long>(resp3_ ? pairs : 2 * pairs));
    }
    void set(std::size_t count) { number_line(resp3_ ? '~' : '*', static_cast<long long>(count)); }
    void bulk(std::string_view bytes) { length_and_bytes('$', bytes); }

    // Protocol 3 only.
    void push(std::size_t count) { number_line('>', static_cast<long long>(count)); }
    void attribute(std::size_t pairs) { number_line('|', static_cast<long long>(pairs)); }
    void boolean(bool value) { out_ += value ? "#t\r\n" : "#f\r\n"; }
    void big_number(std::string_view digits) { line('(', digits); }
    void blob_error(std::string_view text) { length_and_bytes('!', text); }
    // `format` is three bytes ("txt", "mkd"), counted in the length with its colon.
    void verbatim(std::string_view format, std::string_view text) {
        number_line('=', static_cast<long long>(format.size() + 1 + text.size()));
        out_.append(format).append(":").append(text).append("\r\n");
    }
    void real(double value) {
        if (std::isnan(value)) return line(',', "nan");
        if (std::isinf(value)) return line(',', value > 0 ? "inf" : "-inf");
        std::array<char, 32> text;
        const auto [end, ec] = std::to_chars(text.data(), text.data() + text.size(), value);
        static_cast<void>(ec);  // the shortest form of a double always fits
        line(',', std::string_view(text.data(), static_cast<std::size_t>(end - text.data())));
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
    void length_and_bytes(char type, std::string_view bytes) {
        number_line(type, static_cast<long long>(bytes.size()));
        out_ += bytes;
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
    bool resp3_;
};

// ---- Data and commands

struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
};

// Fields or members in the order they were first added (as the server keeps
// a small hash or set), so that HGETALL and SMEMBERS answer predictably.
// Moved, never copied: the index points into the list's nodes.
template <class Mapped>
class Ordered {
public:
    using Entry = std::pair<std::string, Mapped>;

    Ordered() = default;
    Ordered(Ordered &&) = default;
    Ordered &operator=(Ordered &&) = default;
    Ordered(const Ordered &) = delete;
    Ordered &operator=(const Ordered &) = delete;

    const Mapped *find(std::string_view key) const {
        const auto found = index_.find(key);
        return found == index_.end() ? nullptr : &found->second->second;
    }
    // True when the key is new; an existing key takes the new value in place.
    bool insert(std::string_view key, Mapped value) {
        if (const auto found = index_.find(key); found != index_.end()) {
            found->second->second = std::move(value);
            return false;
        }
        entries_.emplace_back(std::string(key), std::move(value));
        const auto last = std::prev(entries_.end());
        index_.emplace(last->first, last);
        return true;
    }
    bool erase(std::string_view key) {
        const auto found = index_.find(key);
        if (found == index_.end()) return false;
        const auto entry = found->second;
        index_.erase(found);  // before the node its key views goes
        entries_.erase(entry);
        return true;
    }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }

private:
    std::list<Entry> entries_;
    std::unordered_map<std::string_view, typename std::list<Entry>::iterator, KeyHash, std::equal_to<>>
        index_;
};

using List = std::deque<std::string>;
using Hash = Ordered<std::string>;
using Set = Ordered<std::monostate>;
using Value = std::variant<std::string, List, Hash, Set>;

using Keyspace = std::unordered_map<std::string, Value, KeyHash, std::equal_to<>>;
using Args = std::span<const std::string_view>;  // the arguments after the name

// What a command did to the keys, for client tracking: the keys it read
// (found from the command's table entry) and those it changed (told by its
// handler, only when something did change). Views into the request.
struct Effects {
    std::vector<std::string_view> read;
    std::vector<std::string_view> written;
    bool flushed = false;  // every key of every database

    void clear() {
        read.clear();
        written.clear();
        flushed = false;
    }
};

constexpr std::string_view wrong_type = "WRONGTYPE Operation against a key holding the wrong kind of value";
constexpr std::string_view not_an_integer = "ERR value is not an integer or out of range";
constexpr std::string_view would_overflow = "ERR increment or decrement would overflow";

// Integers as they are stored: an optional minus, no leading zeros, 64 bits.
std::optional<long long> parse_integer(std::string_view text) {
    // The sign is set aside only to look at the first digit. "0" and "-5" pass; "-0" and "007"
    // fail on the leading zero, and "+5" and "-" are refused by from_chars.
    const std::string_view digits = text.starts_with('-') ? text.substr(1) : text;
    if (digits.empty() || (digits.front() == '0' && text.size() > 1)) return std::nullopt;
    long long value = 0;
    const char *end = text.data() + text.size();
    const auto [stop, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || stop != end) return std::nullopt;
    return value;
}

// Works on ASCII only, so matching does not depend on the process locale.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_named(std::string_view name, std::string_view lower_name) {
    return std::ranges::equal(name, lower_name, {}, ascii_lower);
}

std::string arity_error(std::string_view name) {
    return "ERR wrong number of arguments for '" + std::string(name) + "' command";
}

// The pointer stays valid until its key is erased, since an unordered_map does not move its
// elements when it grows.
Value *find(Keyspace &keys, std::string_view key) {
    const auto found = keys.find(key);
    return found == keys.end() ? nullptr : &found->second;
}

// The value at `key`, made from `initial` when the key is absent.
Value &find_or_insert(Keyspace &keys, std::string_view key, Value initial) {
    // An existing value is returned whatever its type, so callers must still check which
    // alternative it holds; `initial` is then discarded.
    if (Value *value = find(keys, key)) return *value;
    return keys.emplace(std::string(key), std::move(initial)).first->second;
}

// The value of kind `Kind` at `key` for a write, made when absent; null
// (the error replied) when the key holds another kind.
template <class Kind>
Kind *writable(Keyspace &keys, std::string_view key, Reply &reply) {
    auto *value = std::get_if<Kind>(&find_or_insert(keys, key, Kind()));
    if (value == nullptr) reply.error(wrong_type);
    return value;
}

// The same for a read: false (the error replied) when the key holds another
// kind, else `value` is the key's or null when it is absent.
template <class Kind>
bool lookup(Keyspace &keys, std::string_view key, Reply &reply, Kind *&value) {
    Value *found = find(keys, key);
    value = found == nullptr ? nullptr : std::get_if<Kind>(found);
    if (found != nullptr && value == nullptr) {
        reply.error(wrong_type);
        return false;
    }
    return true;
}

// Handlers, named after their commands (kept apart from the C library's
// functions of the same names).
namespace handlers {

void ping(Keyspace &, Args args, Reply &reply, Effects &) {
    if (args.empty()) {
        reply.status("PONG");
    } else {
        reply.bulk(args[0]);
    }
}

void echo(Keyspace &, Args args, Reply &reply, Effects &) { reply.bulk(args[0]); }

void set(Keyspace &keys, Args args, Reply &reply, Effects &effects) {
    if (Value *value = find(keys, args[0])) {
        *value = std::string(args[1]);
    } else {
        keys.emplace(std::string(args[0]), std::string(args[1]));
    }
    effects.written.push_back(args[0]);
    reply.status("OK");
}

void get(Keyspace &keys, Args args, Reply &reply, Effects &) {
    const Value *value = find(keys, args[0]);
    if (value == nullptr) return reply.nil();
    const auto *text = std::get_if<std::string>(value);
    if (text == nullptr) return reply.error(wrong_type);
    reply.bulk(*text);
}

void del(Keyspace &keys, Args args, Reply &reply, Effects &effects) {
    long long removed = 0;
    for (const std::string_view key : args) {
        const auto found = keys.find(key);
        if (found == keys.end()) continue;
        keys.erase(found);
        effects.written.push_back(key);
        ++removed;
    }
    reply.integer(removed);
}

void exists(Keyspace &keys, Args args, Reply &reply, Effects &) {
    const auto present =
        std::count_if(args.begin(), args.end(), [&](std::string_view key) { return keys.contains(key); });
    reply.integer(present);
}

void increment(Keyspace &keys, std::string_view key, long long delta, Reply &reply, Effects &effects) {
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
    effects.written.push_back(key);
    reply.integer(result);
}

void incr(Keyspace &keys, Args args, Reply &reply, Effects &effects) {
    increment(keys, args[0], 1, reply, effects);
}
void decr(Keyspace &keys, Args args, Reply &reply, Effects &effects) {
    increment(keys, args[0], -1, reply, effects);
}

void incrby(Keyspace &keys, Args args, Reply &reply, Effects &effects) {
    const auto delta = parse_integer(args[1]);
    if (!delta) return reply.error(not_an_integer);
    increment(keys, args[0], *delta, reply, effects);
}

void append(Keyspace &keys, Args args, Reply &reply, Effects &effects) {
    auto *text = std::get_if<std::string>(&find_or_insert(keys, args[0], std::string()));
    if (text == nullptr) return reply.error(wrong_type);
    *text += args[1];
    effects.written.push_back(args[0]);
    reply.integer(static_cast<long long>(text->size()));
}

void strlen(Keyspace &keys, Args args, Reply &reply, Effects &) {
    const Value *value = find(keys, args[0]);
    if (value == nullptr) return reply.integer(0);
    const auto *text = std::get_if<std::string>(value);
    if (text == nullptr) return reply.error(wrong_type);
    reply.integer(static_cast<long long>(text->size()));
}

void push(Keyspace &keys, Args args, Reply &reply, Effects &effects, bool at_head) {
    auto *list = std::get_if<List>(&find_or_insert(keys, args[0], List()));
    if (list == nullptr) return reply.error(wrong_type);
    for (const std::string_view element : args.subspan(1)) {
        if (at_head) {
            list->emplace_front(element);
        } else {
            list->emplace_back(element);
        }
    }
    effects.written.push_back(args[0]);
    reply.integer(static_cast<long long>(list->size()));
}

void lpush(Keyspace &keys, Args args, Reply &reply, Effects &effects) {
    push(keys, args, reply, effects, true);
}
void rpush(Keyspace &keys, Args args, Reply &reply, Effects &effects) {
    push(keys, args, reply, effects, false);
}

void lrange(Keyspace &keys, Args args, Reply &reply, Effects &) {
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

void llen(Keyspace &keys, Args args, Reply &reply, Effects &) {
    const Value *value = find(keys, args[0]);
    if (value == nullptr) return reply.integer(0);
    const auto *list = std::get_if<List>(value);
    if (list == nullptr) return reply.error(wrong_type);
    reply.integer(static_cast<long long>(list->size()));
}

void dbsize(Keyspace &keys, Args, Reply &reply, Effects &) {
    reply.integer(static_cast<long long>(keys.size()));
}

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
void keys_matching(Keyspace &keys, Args args, Reply &reply, Effects &) {
    std::vector<std::string_view> found;
    for (const auto &entry : keys)
        if (glob_matches(args[0], entry.first)) found.push_back(entry.first);
    std::sort(found.begin(), found.end());
    reply.array(found.size());
    for (const std::string_view key : found) reply.bulk(key);
}

void flushall(std::span<Keyspace> databases, Args, Reply &reply, Effects &effects) {
    for (Keyspace &keys : databases) keys.clear();
    effects.flushed = true;
    reply.status("OK");
}

void quit(Keyspace &, Args, Reply &reply, Effects &) { reply.status("OK"); }

void hset(Keyspace &keys, Args args, Reply &reply, Effects &effects) {
    if (args.size() % 2 == 0) return reply.error(arity_error("hset"));
    Hash *hash = writable<Hash>(keys, args[0], reply);
    if (hash == nullptr) return;
    long long added = 0;
    for (std::size_t i = 1; i < args.size(); i += 2)
        added += hash->insert(args[i], std::string(args[i + 1])) ? 1 : 0;
    effects.written.push_back(args[0]);
    reply.integer(added);
}

void hget(Keyspace &keys, Args args, Reply &reply, Effects &) {
    Hash *hash = nullptr;
    if (!lookup(keys, args[0], reply, hash)) return;
    const std::string *value = hash == nullptr ? nullptr : hash->find(args[1]);
    if (value == nullptr) return reply.nil();
    reply.bulk(*value);
}

void hmget(Keyspace &keys, Args args, Reply &reply, Effects &) {
    Hash *hash = nullptr;
    if (!lookup(keys, args[0], reply, hash)) return;
    reply.array(args.size() - 1);
    for (const std::string_view field : args.subspan(1)) {
        const std::string *value = hash == nullptr ? nullptr : hash->find(field);
        if (value == nullptr) {
            reply.nil();
        } else {
            reply.bulk(*value);
        }
    }
}

void hgetall(Keyspace &keys, Args args, Reply &reply, Effects &) {
    Hash *hash = nullptr;
    if (!lookup(keys, args[0], reply, hash)) return;
    reply.map(hash == nullptr ? 0 : hash->size());
    if (hash == nullptr) return;
    for (const auto &[field, value] : *hash) {
        reply.bulk(field);
        reply.bulk(value);
    }
}

// Removes members of a hash or set; an emptied key goes, as the server drops it.
template <class Kind>
void remove_members(Keyspace &keys, Args args, Reply &reply, Effects &effects) {
    Kind *members = nullptr;
    if (!lookup(keys, args[0], reply, members)) return;
    long long removed = 0;
    if (members != nullptr) {
        for (const std::string_view member : args.subspan(1)) removed += members->erase(member) ? 1 : 0;
        if (members->empty()) keys.erase(keys.find(args[0]));
    }
    if (removed > 0) effects.written.push_back(args[0]);
    reply.integer(removed);
}

void hdel(Keyspace &keys, Args args, Reply &reply, Effects &effects) {
    remove_members<Hash>(keys, args, reply, effects);
}

void sadd(Keyspace &keys, Args args, Reply &reply, Effects &effects) {
    Set *set = writable<Set>(keys, args[0], reply);
    if (set == nullptr) return;
    long long added = 0;
    for (const std::string_view member : args.subspan(1)) added += set->insert(member, {}) ? 1 : 0;
    if (added > 0) effects.written.push_back(args[0]);
    reply.integer(added);
}

void srem(Keyspace &keys, Args args, Reply &reply, Effects &effects) {
    remove_members<Set>(keys, args, reply, effects);
}

void smembers(Keyspace &keys, Args args, Reply &reply, Effects &) {
    Set *set = nullptr;
    if (!lookup(keys, args[0], reply, set)) return;
    reply.set(set == nullptr ? 0 : set->size());
    if (set == nullptr) return;
    for (const auto &member : *set) reply.bulk(member.first);
}

void sismember(Keyspace &keys, Args args, Reply &reply, Effects &) {
    Set *set = nullptr;
    if (!lookup(keys, args[0], reply, set)) return;
    reply.integer(set != nullptr && set->find(args[1]) != nullptr ? 1 : 0);
}

// Fixed values: enough for a client that asks before it relies on one.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> configuration = {{
    {"appendonly", "no"},
    {"databases", "16"},
    {"maxmemory", "0"},
    {"save", ""},
    {"timeout", "0"},
}};

// CONFIG GET pattern...: each parameter that some pattern matches, once.
void config(Keyspace &, Args args, Reply &reply, Effects &) {
    if (!is_named(args[0], "get")) {
        constexpr std::size_t quoted_name = 128;
        return reply.error("ERR unknown subcommand '" + std::string(args[0].substr(0, quoted_name)) +
                           "'. Try CONFIG HELP.");
    }
    if (args.size() < 2) return reply.error(arity_error("config|get"));
    std::vector<std::string> patterns;
    for (const std::string_view pattern : args.subspan(1)) {
        std::string lowered(pattern);
        std::ranges::transform(lowered, lowered.begin(), ascii_lower);
        patterns.push_back(std::move(lowered));
    }
    std::vector<const std::pair<std::string_view, std::string_view> *> found;
    for (const auto &parameter : configuration) {
        const auto matches = [&](const std::string &pattern) {
            return glob_matches(pattern, parameter.first);
        };
        if (std::ranges::any_of(patterns, matches)) found.push_back(&parameter);
    }
    reply.map(found.size());
    for (const auto *parameter : found) {
        reply.bulk(parameter->first);
        reply.bulk(parameter->second);
    }
}

// One sample of each type of the newer protocol, for the library's tests
// (memory_server.h lists the kinds and their bytes).
struct Sample {
    std::string_view kind;
    void (*write)(Reply &);
};

constexpr Sample resp3_samples[] = {
    {"double", [](Reply &r) { r.real(3.14); }},
    {"inf", [](Reply &r) { r.real(std::numeric_limits<double>::infinity()); }},
    {"-inf", [](Reply &r) { r.real(-std::numeric_limits<double>::infinity()); }},
    {"nan", [](Reply &r) { r.real(std::numeric_limits<double>::quiet_NaN()); }},
    {"true", [](Reply &r) { r.boolean(true); }},
    {"false", [](Reply &r) { r.boolean(false); }},
    {"null", [](Reply &r) { r.nil(); }},
    {"bignum", [](Reply &r) { r.big_number("3492890328409238509324850943850943825024385"); }},
    {"verbatim", [](Reply &r) { r.verbatim("txt", "Some string"); }},
    {"bloberror", [](Reply &r) { r.blob_error("SYNTAX invalid syntax"); }},
    {"map",
     [](Reply &r) {
         r.map(2);
         r.bulk("first");
         r.integer(1);
         r.bulk("second");
         r.integer(2);
     }},
    {"set",
     [](Reply &r) {
         r.set(3);
         r.bulk("apple");
         r.bulk("banana");
         r.bulk("cherry");
     }},
    {"attribute",
     [](Reply &r) {
         r.attribute(1);
         r.bulk("ttl");
         r.integer(3600);
         r.bulk("value");
     }},
    {"push",
     [](Reply &r) {
         r.push(2);
         r.bulk("test");
         r.bulk("hello");
         r.status("OK");
     }},
    {"nested",
     [](Reply &r) {
         r.array(3);
         r.map(1);
         r.bulk("keys");
         r.set(2);
         r.bulk("a");
         r.bulk("b");
         r.array(2);
         r.real(-1.5);
         r.nil();
         r.map(2);
         r.boolean(true);
         r.big_number("-12345678901234567890");
         r.bulk("text");
         r.verbatim("txt", "inner");
     }},
};

void testresp3(Keyspace &, Args args, Reply &reply, Effects &) {
    if (!reply.resp3()) return reply.error("ERR TESTRESP3 answers in protocol 3 only: send HELLO 3 first");
    const auto found =
        std::ranges::find_if(resp3_samples, [&](const Sample &s) { return is_named(args[0], s.kind); });
    if (found == std::end(resp3_samples)) {
        constexpr std::size_t quoted_kind = 128;
        return reply.error("ERR unknown TESTRESP3 kind '" + std::string(args[0].substr(0, quoted_kind)) +
                           "'");
    }
    found->write(reply);
}

}  // namespace handlers

// The largest size_t, so the upper check in execute() can never fail for such a command.
constexpr std::size_t unlimited = static_cast<std::size_t>(-1);

// The keys a command reads, remembered for a connection that tracks them.
enum class Reads { none, first, all };

struct Command {
    std::string_view name;  // lower case, as arity errors spell it
    std::size_t min_args;   // counted after the name
    std::size_t max_args;
    void (*run)(Keyspace &, Args, Reply &, Effects &);  // on the connection's database
    Reads reads = Reads::none;
    bool closes_connection = false;
    void (*run_on_all)(std::span<Keyspace>, Args, Reply &, Effects &) = nullptr;  // in place of `run`
    bool writes = false;                                                          // refused on a replica
};

constexpr Command writer(Command command) {
    command.writes = true;
    return command;
}

constexpr std::array commands = {
    Command{"ping", 0, 1, handlers::ping},
    Command{"echo", 1, 1, handlers::echo},
    writer({"set", 2, 2, handlers::set}),
    Command{"get", 1, 1, handlers::get, Reads::first},
    writer({"del", 1, unlimited, handlers::del}),
    Command{"exists", 1, unlimited, handlers::exists, Reads::all},
    writer({"incr", 1, 1, handlers::incr}),
    writer({"incrby", 2, 2, handlers::incrby}),
    writer({"decr", 1, 1, handlers::decr}),
    writer({"append", 2, 2, handlers::append}),
    Command{"strlen", 1, 1, handlers::strlen, Reads::first},
    writer({"lpush", 2, unlimited, handlers::lpush}),
    writer({"rpush", 2, unlimited, handlers::rpush}),
    Command{"lrange", 3, 3, handlers::lrange, Reads::first},
    Command{"llen", 1, 1, handlers::llen, Reads::first},
    writer({"hset", 3, unlimited, handlers::hset}),
    Command{"hget", 2, 2, handlers::hget, Reads::first},
    Command{"hmget", 2, unlimited, handlers::hmget, Reads::first},
    Command{"hgetall", 1, 1, handlers::hgetall, Reads::first},
    writer({"hdel", 2, unlimited, handlers::hdel}),
    writer({"sadd", 2, unlimited, handlers::sadd}),
    writer({"srem", 2, unlimited, handlers::srem}),
    Command{"smembers", 1, 1, handlers::smembers, Reads::first},
    Command{"sismember", 2, 2, handlers::sismember, Reads::first},
    Command{"dbsize", 0, 0, handlers::dbsize},
    Command{"keys", 1, 1, handlers::keys_matching},
    Command{"config", 1, unlimited, handlers::config},
    Command{"testresp3", 1, 1, handlers::testresp3},
    writer({"flushall", 0, 0, nullptr, Reads::none, false, handlers::flushall}),
    Command{"quit", 0, 0, handlers::quit, Reads::none, true},
};

const Command *find_command(std::string_view name) {
    const auto matches = [name](const Command &command) { return is_named(name, command.name); };
    const auto found = std::ranges::find_if(commands, matches);
    return found == commands.end() ? nullptr : &*found;
}

constexpr std::string_view read_only = "READONLY You can't write against a read only replica.";

// Runs one request on database `selected`, telling `effects` what it read
// and changed (a replica refusing writers); false when the connection is to
// close after its replies.
bool execute(std::span<Keyspace> databases, std::size_t selected, std::span<const std::string_view> request,
             bool replica, Reply &reply, Effects &effects) {
    const std::string_view name = request.front();
    const Command *command = find_command(name);
    if (command == nullptr) {
        constexpr std::size_t quoted_name = 128;
        reply.error("ERR unknown command '" + std::string(name.substr(0, quoted_name)) + "'");
        return true;
    }
    const Args args = request.subspan(1);
    if (args.size() < command->min_args || args.size() > command->max_args) {
        reply.error(arity_error(command->name));
        return true;
    }
    if (replica && command->writes) {
        reply.error(read_only);
        return true;
    }
    if (command->run_on_all != nullptr) {
        command->run_on_all(databases, args, reply, effects);
    } else {
        command->run(databases[selected], args, reply, effects);
    }
    if (command->reads == Reads::first) effects.read.push_back(args[0]);
    if (command->reads == Reads::all) effects.read.insert(effects.read.end(), args.begin(), args.end());
    return !command->closes_connection;
}

// ---- Connection state: AUTH, HELLO, SELECT, CLIENT SETNAME GETNAME ID TRACKING

constexpr std::size_t database_count = 16;
constexpr std::string_view no_auth = "NOAUTH Authentication required.";
constexpr std::string_view wrong_pass = "WRONGPASS invalid username-password pair or user is disabled";
constexpr std::string_view no_password_set =
    "ERR AUTH <password> called without any password configured for the default user. Are you sure your "
    "configuration is correct?";
constexpr std::string_view hello_no_auth =
    "NOAUTH HELLO must be called with the client already authenticated, otherwise the HELLO <proto> AUTH "
    "<user> <pass> option can be used to authenticate the client and select the RESP protocol version at "
    "the same time";
constexpr std::string_view bad_client_name =
    "ERR Client names cannot contain spaces, newlines or special characters.";
constexpr std::size_t quoted_word = 128;  // of a client's word quoted in an error

// What a connection carries between its requests.
struct Session {
    bool authenticated = false;
    std::size_t database = 0;
    std::string name;
    int protocol = 2;       // until HELLO 3
    bool tracking = false;  // CLIENT TRACKING ON, in protocol 3 only
};

// HELLO refuses on its own unless it carries a right AUTH.
bool may_run_unauthenticated(std::string_view name) {
    return is_named(name, "auth") || is_named(name, "hello") || is_named(name, "quit");
}

bool right_password(const MemoryServerAccess &access, std::string_view user, std::string_view password) {
    // Without a password the default user takes any, as a user without one does.
    if (user == "default") return access.password.empty() || password == access.password;
    return std::ranges::any_of(
        access.users, [&](const auto &entry) { return entry.first == user && entry.second == password; });
}

void authenticate(const MemoryServerAccess &access, Session &session, Args args, Reply &reply) {
    if (args.empty() || args.size() > 2) return reply.error(arity_error("auth"));
    if (args.size() == 1 && access.password.empty()) return reply.error(no_password_set);
    const std::string_view user = args.size() == 1 ? std::string_view("default") : args[0];
    // A failed try leaves the connection as it was.
    if (!right_password(access, user, args.back())) return reply.error(wrong_pass);
    session.authenticated = true;
    reply.status("OK");
}

bool valid_client_name(std::string_view name) {
    return std::ranges::all_of(name, [](char c) { return c >= '!' && c <= '~'; });
}

// What a connection learns of its server from HELLO.
struct ServerFacts {
    std::uint64_t client_id;
    std::string_view mode;  // standalone, cluster or sentinel
    bool replica;
};

// HELLO [protover [AUTH user password] [SETNAME name]]. Every check comes
// before any change, so that a refused HELLO leaves the connection as it
// was (but a right AUTH stays done, as the server has it, when SETNAME is
// refused after it). The answer is in the protocol just chosen.
void hello(const MemoryServerAccess &access, Session &session, const ServerFacts &facts, Args args,
           std::string &out) {
    Reply refusal(out, session.protocol);
    int protocol = session.protocol;
    std::size_t next = 0;
    if (!args.empty()) {
        const auto version = parse_integer(args[0]);
        if (!version) return refusal.error("ERR Protocol version is not an integer or out of range");
        if (*version != 2 && *version != 3) return refusal.error("NOPROTO unsupported protocol version");
        protocol = static_cast<int>(*version);
        next = 1;
    }
    std::optional<std::pair<std::string_view, std::string_view>> credentials;
    std::optional<std::string_view> name;
    while (next < args.size()) {
        const std::string_view option = args[next];
        const std::size_t more = args.size() - next - 1;
        if (is_named(option, "auth") && more >= 2) {
            credentials.emplace(args[next + 1], args[next + 2]);
            next += 3;
        } else if (is_named(option, "setname") && more >= 1) {
            name = args[next + 1];
            next += 2;
        } else {
            return refusal.error("ERR Syntax error in HELLO option '" +
                                 std::string(option.substr(0, quoted_word)) + "'");
        }
    }
    if (credentials) {
        if (!right_password(access, credentials->first, credentials->second))
            return refusal.error(wrong_pass);
        session.authenticated = true;
    }
    if (!session.authenticated) return refusal.error(hello_no_auth);
    if (name && !valid_client_name(*name)) return refusal.error(bad_client_name);
    if (name) session.name = *name;
    session.protocol = protocol;
    // Protocol 2 cannot carry the invalidations.
    if (protocol == 2) session.tracking = false;

    Reply reply(out, protocol);
    reply.map(7);
    reply.bulk("server");
    reply.bulk("tovra-memory");
    reply.bulk("version");
    reply.bulk("1.0.0");
    reply.bulk("proto");
    reply.integer(protocol);
    reply.bulk("id");
    reply.integer(static_cast<long long>(facts.client_id));
    reply.bulk("mode");
    reply.bulk(facts.mode);
    reply.bulk("role");
    reply.bulk(facts.replica ? "replica" : "master");
    reply.bulk("modules");
    reply.array(0);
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

// CLIENT TRACKING ON|OFF, with none of the server's further options.
void client_tracking(Session &session, Args args, Reply &reply) {
    if (args.size() < 2) return reply.error(arity_error("client|tracking"));
    if (args.size() > 2) {
        return reply.error("ERR unsupported CLIENT TRACKING option '" +
                           std::string(args[2].substr(0, quoted_word)) +
                           "': this server knows ON and OFF alone");
    }
    if (is_named(args[1], "off")) {
        session.tracking = false;
        return reply.status("OK");
    }
    if (!is_named(args[1], "on")) return reply.error("ERR syntax error");
    // Without REDIRECT, which this server lacks, the invalidations are pushes.
    if (session.protocol != 3) {
        return reply.error(
            "ERR CLIENT TRACKING ON needs protocol 3 (HELLO 3): protocol 2 cannot carry the "
            "invalidation pushes");
    }
    session.tracking = true;
    reply.status("OK");
}

void client_command(Session &session, std::uint64_t id, Args args, Reply &reply) {
    if (args.empty()) return reply.error(arity_error("client"));
    const std::string_view sub = args[0];
    if (is_named(sub, "setname")) {
        if (args.size() != 2) return reply.error(arity_error("client|setname"));
        if (!valid_client_name(args[1])) return reply.error(bad_client_name);
        session.name = args[1];  // an empty name clears it
        return reply.status("OK");
    }
    if (is_named(sub, "getname")) {
        if (args.size() != 1) return reply.error(arity_error("client|getname"));
        if (session.name.empty()) return reply.nil();
        return reply.bulk(session.name);
    }
    if (is_named(sub, "id")) {
        if (args.size() != 1) return reply.error(arity_error("client|id"));
        return reply.integer(static_cast<long long>(id));
    }
    if (is_named(sub, "tracking")) return client_tracking(session, args, reply);
    reply.error("ERR unknown subcommand '" + std::string(sub.substr(0, quoted_word)) + "'. Try CLIENT HELP.");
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
    // Its own invalidations, held until the reply to the request that
    // caused them is out, as the server orders them.
    std::string deferred;
    bool closing = false;  // takes no more requests; closes once its output is out
    bool dead = false;     // to be dropped now

    // Bytes of `output` before `sent` are already out; flush() keeps `sent` at or below the size,
    // so this cannot wrap.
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

// ---- Replication links: which servers of this process replicate which
// address, so that a primary's ROLE can list its replicas without any
// connection between them.

bool same_host(std::string_view a, std::string_view b) {
    const auto loopback = [](std::string_view host) { return host == "127.0.0.1" || host == "localhost"; };
    return a == b || (loopback(a) && loopback(b));
}

class ReplicationLinks {
public:
    void link(const void *owner, NodeAddress self, NodeAddress primary) {
        const std::lock_guard lock(mutex_);
        unlink_locked(owner);
        links_.push_back({owner, std::move(self), std::move(primary)});
    }
    void unlink(const void *owner) {
        const std::lock_guard lock(mutex_);
        unlink_locked(owner);
    }
    // In the order they became replicas.
    std::vector<NodeAddress> replicas_of(const NodeAddress &primary) {
        const std::lock_guard lock(mutex_);
        std::vector<NodeAddress> found;
        for (const Link &l : links_)
            if (l.primary.port == primary.port && same_host(l.primary.host, primary.host))
                found.push_back(l.self);
        return found;
    }

private:
    struct Link {
        const void *owner;
        NodeAddress self;
        NodeAddress primary;
    };
    void unlink_locked(const void *owner) {
        std::erase_if(links_, [owner](const Link &l) { return l.owner == owner; });
    }

    std::mutex mutex_;
    std::vector<Link> links_;
};

ReplicationLinks &replication_links() {
    static ReplicationLinks links;
    return links;
}

constexpr std::string_view loading_error = "LOADING Tovra is loading the dataset in memory";

// What a loading server still serves: the connection's own commands.
bool served_while_loading(std::string_view name) {
    constexpr std::array<std::string_view, 8> names = {"ping", "role",  "quit",   "debug",
                                                       "auth", "hello", "select", "client"};
    return std::ranges::any_of(names, [name](std::string_view n) { return is_named(name, n); });
}

// The filters of CLIENT KILL ID <id> / TYPE <type> / SKIPME yes|no.
struct KillFilter {
    std::optional<std::uint64_t> id;
    bool type_matches_none = false;  // TYPE master, replica or slave
    bool skip_me = true;
};

// The filters, or the error to answer (left in `error`).
std::optional<KillFilter> parse_kill_filter(Args args, std::string &error) {
    if (args.empty()) {
        error = arity_error("client|kill");
        return std::nullopt;
    }
    if (args.size() == 1) {
        error = "ERR CLIENT KILL <ip:port> is not served here: use the ID or TYPE filters";
        return std::nullopt;
    }
    if (args.size() % 2 != 0) {
        error = "ERR syntax error";
        return std::nullopt;
    }
    KillFilter filter;
    for (std::size_t i = 0; i < args.size(); i += 2) {
        const std::string_view option = args[i];
        const std::string_view value = args[i + 1];
        if (is_named(option, "id")) {
            const auto id = parse_integer(value);
            if (!id || *id <= 0) {
                error = "ERR client-id should be greater than 0";
                return std::nullopt;
            }
            filter.id = static_cast<std::uint64_t>(*id);
        } else if (is_named(option, "type")) {
            if (is_named(value, "master") || is_named(value, "replica") || is_named(value, "slave")) {
                filter.type_matches_none = true;
            } else if (is_named(value, "pubsub")) {
                error = "ERR CLIENT KILL TYPE pubsub is not served here: subscribers are of TYPE normal";
                return std::nullopt;
            } else if (!is_named(value, "normal")) {
                error = "ERR Unknown client type '" + std::string(value.substr(0, quoted_word)) + "'";
                return std::nullopt;
            }
        } else if (is_named(option, "skipme")) {
            if (!is_named(value, "yes") && !is_named(value, "no")) {
                error = "ERR syntax error";
                return std::nullopt;
            }
            filter.skip_me = is_named(value, "yes");
        } else {
            error = "ERR syntax error";
            return std::nullopt;
        }
    }
    return filter;
}

}  // namespace

// The serving thread: one poll() over the wake-up socket, the listener and
// every client.
class MemoryServer::Loop {
public:
    Loop(SocketHandle listener, SocketHandle unix_listener, SocketHandle wake_read, SocketHandle wake_write,
         std::shared_ptr<ClusterMode> cluster, std::shared_ptr<SentinelMode> sentinel,
         MemoryServerAccess access)
        : cluster_(std::move(cluster)),
          sentinel_(std::move(sentinel)),
          access_(std::move(access)),
          self_{"127.0.0.1", bound_port(listener)},
          listener_(std::move(listener)),
          unix_listener_(std::move(unix_listener)),
          wake_read_(std::move(wake_read)),
          wake_write_(std::move(wake_write)),
          thread_([this] { run(); }) {}
    Loop(const Loop &) = delete;
    Loop &operator=(const Loop &) = delete;
    ~Loop() {
        stop();
        replication_links().unlink(this);
    }

    void stop() {
        if (!thread_.joinable()) return;
        stopping_ = true;
        wake();
        thread_.join();
    }

    void make_replica_of(NodeAddress primary) {
        const std::lock_guard lock(role_mutex_);
        replication_links().link(this, self_, primary);
        primary_ = std::move(primary);
        replica_ = true;
    }

    void make_primary() {
        const std::lock_guard lock(role_mutex_);
        replication_links().unlink(this);
        primary_.reset();
        replica_ = false;
    }

    std::optional<NodeAddress> primary_of() const {
        const std::lock_guard lock(role_mutex_);
        return primary_;
    }

    void set_loading(bool loading) { loading_ = loading; }

    std::size_t kill_clients() {
        std::unique_lock lock(kills_mutex_);
        if (!running_) return 0;
        const std::uint64_t ticket = ++kills_asked_;
        wake();
        kills_done_signal_.wait(lock, [&] { return kills_done_ >= ticket || !running_; });
        return kills_done_ >= ticket ? last_kill_count_ : 0;
    }

    std::size_t client_count() const { return client_count_; }

private:
    void wake() {
        const char byte = 0;
        while (send_bytes(wake_write_.get(), &byte, 1) < 0 && would_block(last_socket_error())) {
        }
    }

    void run() {
        while (wait_for_events()) {
            for (std::size_t i = 0; i < connections_.size(); ++i) {
                handle(connections_[i], polls_[i + first_client].revents);
            }
            drop_dead();
            // After the turn above, so that the new connections it accepts
            // do not upset the poll entries' order.
            if (woken_) serve_kill_requests();
            if (polls_[listener_slot].revents & poll_in) accept_clients(listener_);
            if (polls_[unix_listener_slot].revents & poll_in) accept_clients(unix_listener_);
            client_count_ = connections_.size();
        }
        connections_.clear();
        client_count_ = 0;
        listener_.reset();
        unix_listener_.reset();
        const std::lock_guard lock(kills_mutex_);
        running_ = false;
        kills_done_signal_.notify_all();
    }

    void drop_dead() {
        std::erase_if(connections_, [this](const Connection &c) {
            if (!c.dead) return false;
            pubsub_.forget(c.id);
            if (c.session.tracking) untrack(c.id);
            return true;
        });
    }

    // kill_clients(): every client, those the listeners hold too, closes
    // before the callers hear that it did.
    void serve_kill_requests() {
        std::uint64_t asked = 0;
        {
            const std::lock_guard lock(kills_mutex_);
            asked = kills_asked_;
        }
        if (asked == kills_done_) return;
        accept_clients(listener_);
        accept_clients(unix_listener_);
        const std::size_t killed = connections_.size();
        for (Connection &c : connections_) c.dead = true;
        drop_dead();
        client_count_ = 0;
        const std::lock_guard lock(kills_mutex_);
        kills_done_ = asked;
        last_kill_count_ = killed;
        kills_done_signal_.notify_all();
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
        woken_ = polls_[wake_slot].revents != 0;
        if (woken_) {
            // One byte per wake-up: any more are taken on the next turns.
            char byte = 0;
            static_cast<void>(receive_bytes(wake_read_.get(), &byte, 1));
        }
        return !stopping_;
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
            // Invalidations for other connections go out before the writer's
            // reply, so that a client told its write is done finds them sent.
            for (Connection &other : connections_)
                if (&other != &c && !other.dead && other.pending() > 0) flush(other);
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
        std::size_t consumed = 0;
        while (!c.closing && consumed < input.size()) {
            const Parsed parsed = parse_request(input.substr(consumed), args_);
            if (parsed.status == ParseStatus::incomplete) break;
            // Made for each request: HELLO may change the protocol between them.
            Reply reply(c.output, c.session.protocol);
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
            if (sentinel_) {
                if (!serve_as_sentinel(c, reply)) c.closing = true;
                continue;
            }
            if (loading_ && !served_while_loading(args_.front())) {
                reply.error(loading_error);
                continue;
            }
            if (!serve_pubsub(c) && !serve_cluster(c, reply) && !serve_session(c, reply) &&
                !run(c, args_, reply)) {
                c.closing = true;
            }
            if (!c.deferred.empty()) {
                c.output += c.deferred;
                c.deferred.clear();
            }
        }
        if (c.closing) consumed = c.received;
        if (consumed == 0) return;
        std::memmove(c.input.data(), c.input.data() + consumed, c.received - consumed);
        c.received -= consumed;
        if (c.received == 0 && c.input.size() > retained_buffer) c.input = {};
    }

    Connection *connection(std::uint64_t id) {
        const auto found = std::ranges::find(connections_, id, &Connection::id);
        return found == connections_.end() ? nullptr : &*found;
    }

    bool serve_pubsub(Connection &c) {
        return pubsub_.serve(c.id, c.session.protocol, args_, c.output, [this](std::uint64_t id) {
            Connection *found = connection(id);
            return found == nullptr ? PubSub::Subscriber{}
                                    : PubSub::Subscriber{&found->output, found->session.protocol};
        });
    }

    // A sentinel knows no data: what its mode does not answer, the
    // connection's own commands aside, is unknown. False when the
    // connection is to close.
    bool serve_as_sentinel(Connection &c, Reply &reply) {
        const std::string_view name = args_.front();
        if (sentinel_->serve(args_, c.session.protocol, c.output)) return true;
        if (is_named(name, "auth") || is_named(name, "hello") || is_named(name, "client")) {
            serve_session(c, reply);
            return true;
        }
        if (is_named(name, "ping") || is_named(name, "quit")) return run(c, args_, reply);
        constexpr std::size_t quoted_name = 128;
        reply.error("ERR unknown command '" + std::string(name.substr(0, quoted_name)) + "'");
        return true;
    }

    bool serve_cluster(Connection &c, Reply &reply) {
        if (!cluster_) return false;
        // The cluster mode writes MSET through SET and answers for it: a
        // replica refuses it whole, before any key is looked at.
        if (replica_ && is_named(args_.front(), "mset")) {
            reply.error(read_only);
            return true;
        }
        const std::size_t database = c.session.database;
        const ClusterMode::Store store{
            [this, database](std::string_view key) { return databases_[database].contains(key); },
            [this, &c](std::span<const std::string_view> request, std::string &out) {
                Reply inner(out, c.session.protocol);
                run(c, request, inner);
            }};
        return cluster_->serve(c.id, args_, c.output, store);
    }

    // The commands that change the connection rather than the data.
    bool serve_session(Connection &c, Reply &reply) {
        const std::string_view name = args_.front();
        const Args args = std::span(args_).subspan(1);
        const bool was_tracking = c.session.tracking;
        if (is_named(name, "auth")) {
            authenticate(access_, c.session, args, reply);
        } else if (is_named(name, "hello")) {
            const std::string_view mode = sentinel_ ? "sentinel" : cluster_ ? "cluster" : "standalone";
            hello(access_, c.session, {c.id, mode, replica_}, args, c.output);
        } else if (is_named(name, "select")) {
            select_database(cluster_ != nullptr, c.session, args, reply);
        } else if (is_named(name, "client")) {
            if (!args.empty() && is_named(args[0], "kill")) {
                kill_command(c, args.subspan(1), reply);
            } else {
                client_command(c.session, c.id, args, reply);
            }
        } else if (is_named(name, "role")) {
            role(args, reply);
        } else if (is_named(name, "replicaof") || is_named(name, "slaveof")) {
            replicaof(name, args, reply);
        } else if (is_named(name, "debug")) {
            debug(args, reply);
        } else {
            return false;
        }
        if (was_tracking && !c.session.tracking) untrack(c.id);
        return true;
    }

    // Runs one of the data commands for `c`, then does what client tracking
    // asks of it: the keys it read are remembered when `c` tracks, those it
    // changed are invalidated. False when the connection is to close.
    bool run(Connection &c, std::span<const std::string_view> request, Reply &reply) {
        effects_.clear();
        const bool keep_open = execute(databases_, c.session.database, request, replica_, reply, effects_);
        if (c.session.tracking) {
            for (const std::string_view key : effects_.read) {
                const auto found = tracked_.find(key);
                if (found != tracked_.end()) {
                    found->second.insert(c.id);
                } else {
                    tracked_.emplace(std::string(key), std::set<std::uint64_t>{c.id});
                }
            }
        }
        if (effects_.flushed) {
            invalidate_everything(c);
        } else {
            for (const std::string_view key : effects_.written) invalidate(key, c);
        }
        return keep_open;
    }

    void kill_command(Connection &caller, Args args, Reply &reply) {
        std::string error;
        const auto filter = parse_kill_filter(args, error);
        if (!filter) return reply.error(error);
        long long killed = 0;
        for (Connection &c : connections_) {
            if (c.dead || filter->type_matches_none || (filter->id && c.id != *filter->id)) continue;
            if (&c == &caller) {
                if (filter->skip_me) continue;
                c.closing = true;  // once this reply is out
            } else {
                c.closing = c.dead = true;
            }
            ++killed;
        }
        reply.integer(killed);
    }

    void role(Args args, Reply &reply) {
        if (!args.empty()) return reply.error(arity_error("role"));
        const std::optional<NodeAddress> primary = primary_of();
        if (primary) {
            reply.array(5);
            reply.bulk("slave");
            reply.bulk(primary->host);
            reply.integer(primary->port);
            reply.bulk("connected");
            return reply.integer(0);
        }
        const std::vector<NodeAddress> replicas = replication_links().replicas_of(self_);
        reply.array(3);
        reply.bulk("master");
        reply.integer(0);
        reply.array(replicas.size());
        for (const NodeAddress &replica : replicas) {
            reply.array(3);
            reply.bulk(replica.host);
            reply.bulk(std::to_string(replica.port));
            reply.bulk("0");
        }
    }

    void replicaof(std::string_view name, Args args, Reply &reply) {
        if (args.size() != 2)
            return reply.error(arity_error(is_named(name, "slaveof") ? "slaveof" : "replicaof"));
        if (is_named(args[0], "no") && is_named(args[1], "one")) {
            make_primary();
            return reply.status("OK");
        }
        const auto port = parse_integer(args[1]);
        if (!port) return reply.error(not_an_integer);
        if (*port <= 0 || *port > 65535) return reply.error("ERR Invalid master port");
        make_replica_of({std::string(args[0]), static_cast<std::uint16_t>(*port)});
        reply.status("OK");
    }

    void debug(Args args, Reply &reply) {
        if (args.empty()) return reply.error(arity_error("debug"));
        if (!is_named(args[0], "loading")) {
            return reply.error("ERR unknown subcommand '" + std::string(args[0].substr(0, quoted_word)) +
                               "': this server knows DEBUG LOADING 0|1 alone");
        }
        if (args.size() != 2 || (args[1] != "0" && args[1] != "1")) {
            return reply.error("ERR DEBUG LOADING takes 0 or 1");
        }
        set_loading(args[1] == "1");
        reply.status("OK");
    }

    // Where an invalidation for `target` goes: after the reply when `target`
    // caused it.
    static std::string &invalidations_of(Connection &target, const Connection &writer) {
        return &target == &writer ? target.deferred : target.output;
    }

    // Every connection that read `key` since it was last invalidated hears
    // once that it changed, and must read it again to hear of the next change.
    void invalidate(std::string_view key, Connection &writer) {
        if (tracked_.empty()) return;
        const auto found = tracked_.find(key);
        if (found == tracked_.end()) return;
        for (const std::uint64_t id : found->second) {
            Connection *target = connection(id);
            if (target == nullptr || !target->session.tracking) continue;
            Reply push(invalidations_of(*target, writer), 3);
            push.push(2);
            push.bulk("invalidate");
            push.array(1);
            push.bulk(key);
        }
        tracked_.erase(found);
    }

    // FLUSHALL: a null in place of the keys, to every tracking connection.
    void invalidate_everything(Connection &writer) {
        tracked_.clear();
        for (Connection &target : connections_) {
            if (!target.session.tracking) continue;
            Reply push(invalidations_of(target, writer), 3);
            push.push(2);
            push.bulk("invalidate");
            push.nil();
        }
    }

    // Tracking ended for the connection: none of its keys are remembered.
    void untrack(std::uint64_t id) {
        for (auto entry = tracked_.begin(); entry != tracked_.end();) {
            entry->second.erase(id);
            entry = entry->second.empty() ? tracked_.erase(entry) : std::next(entry);
        }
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

    std::shared_ptr<ClusterMode> cluster_;    // null unless the server is a cluster node
    std::shared_ptr<SentinelMode> sentinel_;  // null unless the server is a sentinel
    const MemoryServerAccess access_;
    const NodeAddress self_;  // as replicas and ROLE name this server
    SocketHandle listener_;
    SocketHandle unix_listener_;
    SocketHandle wake_read_;
    SocketHandle wake_write_;
    std::array<Keyspace, database_count> databases_;
    std::vector<Connection> connections_;
    std::vector<socket_poll> polls_;
    std::vector<std::string_view> args_;
    Effects effects_;  // of the request being run, kept for its capacity
    // The connections that read each key while tracking (key names only:
    // a change in any database invalidates, as the server has it).
    std::unordered_map<std::string, std::set<std::uint64_t>, KeyHash, std::equal_to<>> tracked_;
    PubSub pubsub_;
    std::uint64_t last_client_id_ = 0;

    // Set from other threads.
    std::atomic<bool> stopping_{false};
    std::atomic<bool> loading_{false};
    std::atomic<bool> replica_{false};  // follows primary_, read without its lock on every command
    mutable std::mutex role_mutex_;
    std::optional<NodeAddress> primary_;  // set on a replica
    bool woken_ = false;                  // by the wake-up socket this turn

    // kill_clients(): callers take a ticket and wait until a round served it.
    std::mutex kills_mutex_;
    std::condition_variable kills_done_signal_;
    std::uint64_t kills_asked_ = 0;
    std::uint64_t kills_done_ = 0;  // written by the loop alone
    std::size_t last_kill_count_ = 0;
    bool running_ = true;
    std::atomic<std::size_t> client_count_{0};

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
    start(port, std::move(unix_socket_path), std::move(cluster), nullptr, std::move(access));
}

MemoryServer::MemoryServer(std::uint16_t port, std::shared_ptr<SentinelMode> sentinel,
                           MemoryServerAccess access) {
    start(port, std::string(), nullptr, std::move(sentinel), std::move(access));
}

void MemoryServer::start(std::uint16_t port, std::string unix_socket_path,
                         std::shared_ptr<ClusterMode> cluster, std::shared_ptr<SentinelMode> sentinel,
                         MemoryServerAccess access) {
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
                                   SocketHandle{wake[1]}, std::move(cluster), std::move(sentinel),
                                   std::move(access));
}

// Joins the serving thread, so the destructor must not run on that thread.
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

void MemoryServer::make_replica_of(NodeAddress primary) {
    if (loop_) loop_->make_replica_of(std::move(primary));
}

void MemoryServer::make_primary() {
    if (loop_) loop_->make_primary();
}

std::optional<NodeAddress> MemoryServer::primary_of() const {
    return loop_ ? loop_->primary_of() : std::nullopt;
}

void MemoryServer::set_loading(bool loading) {
    if (loop_) loop_->set_loading(loading);
}

std::size_t MemoryServer::kill_clients() { return loop_ ? loop_->kill_clients() : 0; }

std::size_t MemoryServer::client_count() const { return loop_ ? loop_->client_count() : 0; }

bool MemoryServer::await_client_count(std::size_t count, std::chrono::milliseconds patience) const {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        if (client_count() == count) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace talmoro::testing
