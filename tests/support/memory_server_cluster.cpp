#include "memory_server_cluster.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>

namespace talmoro::testing {
namespace {

// Slots run from 0 to 16383. A slot is either reduced modulo this or range-checked on input before
// it indexes a per-slot table.
constexpr int slot_count = 16384;

// Key positions as COMMAND reports them: first, last (negative: from the
// end), step; movable ones are found from the arguments. The access is the
// readonly or write flag a client routes reads to replicas by.
enum class Access { none, read, write };

struct KeySpec {
    std::string_view name;
    int arity;  // n: exactly n words, -n: at least n (the name counted)
    int first;
    int last;
    int step;
    bool movable;
    Access access;
};

constexpr std::array key_specs = {
    KeySpec{"append", 3, 1, 1, 1, false, Access::write},
    KeySpec{"asking", 1, 0, 0, 0, false, Access::none},
    KeySpec{"auth", -2, 0, 0, 0, false, Access::none},
    KeySpec{"client", -2, 0, 0, 0, false, Access::none},
    KeySpec{"cluster", -2, 0, 0, 0, false, Access::none},
    KeySpec{"command", -1, 0, 0, 0, false, Access::none},
    KeySpec{"config", -2, 0, 0, 0, false, Access::none},
    KeySpec{"countkeys", -3, 0, 0, 0, true, Access::read},
    KeySpec{"dbsize", 1, 0, 0, 0, false, Access::read},
    KeySpec{"decr", 2, 1, 1, 1, false, Access::write},
    KeySpec{"del", -2, 1, -1, 1, false, Access::write},
    KeySpec{"echo", 2, 0, 0, 0, false, Access::none},
    KeySpec{"exists", -2, 1, -1, 1, false, Access::read},
    KeySpec{"flushall", 1, 0, 0, 0, false, Access::write},
    KeySpec{"get", 2, 1, 1, 1, false, Access::read},
    KeySpec{"hdel", -3, 1, 1, 1, false, Access::write},
    KeySpec{"hello", -1, 0, 0, 0, false, Access::none},
    KeySpec{"hget", 3, 1, 1, 1, false, Access::read},
    KeySpec{"hgetall", 2, 1, 1, 1, false, Access::read},
    KeySpec{"hmget", -3, 1, 1, 1, false, Access::read},
    KeySpec{"hset", -4, 1, 1, 1, false, Access::write},
    KeySpec{"incr", 2, 1, 1, 1, false, Access::write},
    KeySpec{"incrby", 3, 1, 1, 1, false, Access::write},
    KeySpec{"keys", 2, 0, 0, 0, false, Access::read},
    KeySpec{"llen", 2, 1, 1, 1, false, Access::read},
    KeySpec{"lpush", -3, 1, 1, 1, false, Access::write},
    KeySpec{"lrange", 4, 1, 1, 1, false, Access::read},
    KeySpec{"mget", -2, 1, -1, 1, false, Access::read},
    KeySpec{"mset", -3, 1, -1, 2, false, Access::write},
    KeySpec{"ping", -1, 0, 0, 0, false, Access::none},
    KeySpec{"psubscribe", -2, 0, 0, 0, false, Access::none},
    KeySpec{"publish", 3, 0, 0, 0, false, Access::none},
    KeySpec{"punsubscribe", -1, 0, 0, 0, false, Access::none},
    KeySpec{"quit", 1, 0, 0, 0, false, Access::none},
    KeySpec{"readonly", 1, 0, 0, 0, false, Access::none},
    KeySpec{"readwrite", 1, 0, 0, 0, false, Access::none},
    KeySpec{"rpush", -3, 1, 1, 1, false, Access::write},
    KeySpec{"sadd", -3, 1, 1, 1, false, Access::write},
    KeySpec{"select", 2, 0, 0, 0, false, Access::none},
    KeySpec{"set", 3, 1, 1, 1, false, Access::write},
    KeySpec{"sismember", 3, 1, 1, 1, false, Access::read},
    KeySpec{"smembers", 2, 1, 1, 1, false, Access::read},
    KeySpec{"srem", -3, 1, 1, 1, false, Access::write},
    KeySpec{"strlen", 2, 1, 1, 1, false, Access::read},
    KeySpec{"subscribe", -2, 0, 0, 0, false, Access::none},
    KeySpec{"testresp3", 2, 0, 0, 0, false, Access::none},
    KeySpec{"unsubscribe", -1, 0, 0, 0, false, Access::none},
};

// Folds ASCII letters only and ignores the locale; bytes of 0x80 and above pass unchanged.
char lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view text) {
    std::string result(text);
    std::ranges::transform(result, result.begin(), lower_char);
    return result;
}

// Orders a name as the client spelled it against a lower-case one, without
// making a lower-case copy for every request.
int compare_name(std::string_view name, std::string_view lower_name) {
    // The first differing character decides. When one name is a prefix of the other, the shorter
    // sorts first, so "GET" comes before "getkeys".
    const std::size_t common = std::min(name.size(), lower_name.size());
    for (std::size_t i = 0; i < common; ++i) {
        const char c = lower_char(name[i]);
        // Compared as unsigned bytes to match the order string_view uses, which is the order the
        // table is checked against. With a signed char, bytes from 0x80 up would sort before the
        // letters and the search could go astray.
        if (c != lower_name[i])
            return static_cast<unsigned char>(c) < static_cast<unsigned char>(lower_name[i]) ? -1 : 1;
    }
    if (name.size() == lower_name.size()) return 0;
    return name.size() < lower_name.size() ? -1 : 1;
}

bool is_named(std::string_view name, std::string_view lower_name) {
    return compare_name(name, lower_name) == 0;
}

static_assert(std::ranges::is_sorted(key_specs, {}, &KeySpec::name));

// Returns null for an unknown name. The result points into the static table, so it stays valid.
const KeySpec *find_spec(std::string_view name) {
    // The comparator is turned round: a table name is less than the wanted one when the wanted one
    // compares greater. lower_bound then stops at the first name not below it, which still has to
    // be tested for equality.
    const auto found = std::ranges::lower_bound(
        key_specs, name,
        [](std::string_view spec, std::string_view wanted) { return compare_name(wanted, spec) > 0; },
        &KeySpec::name);
    return found != key_specs.end() && is_named(name, found->name) ? &*found : nullptr;
}

bool arity_fits(const KeySpec &spec, std::size_t words) {
    const auto count = static_cast<int>(words);
    // DEL has arity -2, so two words or more fit and a bare DEL does not; GET has 2 and needs
    // exactly two.
    return spec.arity >= 0 ? count == spec.arity : count >= -spec.arity;
}

std::optional<long long> parse_number(std::string_view text) {
    long long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be one number. Empty text, a leading plus or space, trailing characters
    // such as "12x", and values too large for long long all give nullopt.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Calls `visit` with every key of a request (the name first) that fits its
// command's arity, in order, without collecting them.
template <class Visit>
void for_each_key(const KeySpec &spec, std::span<const std::string_view> request, Visit &&visit) {
    // Reading request[1] relies on the arity having been checked by the caller. For COUNTKEYS 2 a
    // b c the request has 5 words, 2 is within the limit of 3, and words 2 and 3 (a and b) are
    // visited. A bad count visits nothing.
    if (spec.movable) {  // COUNTKEYS numkeys key ...
        const auto count = parse_number(request[1]);
        if (!count || *count < 1 || *count > static_cast<long long>(request.size()) - 2) return;
        for (long long i = 0; i < *count; ++i) visit(request[static_cast<std::size_t>(2 + i)]);
        return;
    }
    if (spec.first == 0) return;
    const int words = static_cast<int>(request.size());
    // A negative last counts from the end. MSET a 1 b 2 has 5 words, so last is 5 - 1 = 4, and
    // stepping by 2 from 1 visits words 1 and 3, the keys a and b.
    const int last = spec.last < 0 ? words + spec.last : spec.last;
    for (int i = spec.first; i <= last && i < words; i += spec.step)
        visit(request[static_cast<std::size_t>(i)]);
}

// The views point into the request's own bytes, so they must not outlive it.
std::vector<std::string_view> keys_of(const KeySpec &spec, std::span<const std::string_view> request) {
    std::vector<std::string_view> keys;
    for_each_key(spec, request, [&keys](std::string_view key) { keys.push_back(key); });
    return keys;
}

// One CRC16/XMODEM step, bit by bit: the reference everything else is
// checked against.
unsigned crc16_bitwise_step(unsigned crc, unsigned char byte) {
    // The byte enters at the top of the 16-bit register and is shifted out over eight rounds, with
    // 0x1021 folded in whenever a set bit leaves. For crc 0 and byte 1, the register reaches
    // 0x8000 after seven shifts, and the eighth gives 0x1021.
    crc ^= static_cast<unsigned>(byte) << 8;
    for (int bit = 0; bit < 8; ++bit)
        crc = (crc & 0x8000U) ? ((crc << 1) ^ 0x1021U) & 0xFFFFU : (crc << 1) & 0xFFFFU;
    return crc;
}

// The same a byte at a time, from a table the bitwise step makes: what the
// server routes every request by.
const std::array<std::uint16_t, 256> crc16_byte_table = [] {
    std::array<std::uint16_t, 256> table{};
    for (unsigned byte = 0; byte < 256; ++byte)
        table[byte] = static_cast<std::uint16_t>(crc16_bitwise_step(0, static_cast<unsigned char>(byte)));
    return table;
}();

// Keys that share a {tag} hash by the tag alone, so they land in one slot: "{user}.a" and
// "{user}.b" both hash "user". An unclosed or empty tag, as in "a{}b", leaves the whole key. The
// first closing brace after the first opening one ends the tag, so "{{x}}" hashes "{x".
std::string_view hashed_part(std::string_view key) {
    const std::size_t open = key.find('{');
    if (open == std::string_view::npos) return key;
    const std::size_t close = key.find('}', open + 1);
    if (close == std::string_view::npos || close == open + 1) return key;
    return key.substr(open + 1, close - open - 1);
}

int server_key_slot(std::string_view key) {
    unsigned crc = 0;
    // The mask keeps crc within 16 bits, so crc >> 8 is below 256, and the cast to unsigned char
    // keeps the other half of the index there too. A negative char would otherwise index far
    // outside the table.
    for (const char c : hashed_part(key))
        crc = ((crc << 8) ^ crc16_byte_table[(crc >> 8) ^ static_cast<unsigned char>(c)]) & 0xFFFFU;
    return static_cast<int>(crc % slot_count);
}

// The text goes out unescaped, so it must hold no line break; bytes that might contain one belong
// in append_bulk(), which states their length first.
void append_line(std::string &out, char type, std::string_view text) {
    out += type;
    out += text;
    out += "\r\n";
}
void append_integer(std::string &out, long long value) { append_line(out, ':', std::to_string(value)); }
void append_array(std::string &out, std::size_t count) { append_line(out, '*', std::to_string(count)); }
void append_bulk(std::string &out, std::string_view bytes) {
    append_line(out, '$', std::to_string(bytes.size()));
    out += bytes;
    out += "\r\n";
}
void append_error(std::string &out, std::string_view text) { append_line(out, '-', text); }

std::optional<NodeAddress> parse_address(std::string_view text) {
    // Splits at the last colon, so a host that contains colons itself stays whole.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto port = parse_number(text.substr(colon + 1));
    if (!port || *port < 0 || *port > 65535) return std::nullopt;
    return NodeAddress{std::string(text.substr(0, colon)), static_cast<std::uint16_t>(*port)};
}

constexpr std::string_view try_again = "TRYAGAIN Multiple keys request during rehashing of slot";

}  // namespace

std::optional<std::vector<NodeLayout>> parse_layout(std::string_view text) {
    std::vector<NodeLayout> layout;
    for (bool more = true; more;) {
        const std::size_t comma = text.find(',');
        const std::string_view entry = text.substr(0, comma);
        more = comma != std::string_view::npos;
        if (more) text.remove_prefix(comma + 1);
        const std::size_t at = entry.find('@');
        const std::size_t dash = entry.find('-');
        // The first dash must come before the @, so a dash in the host name is not taken for the
        // one in the range.
        if (at == std::string_view::npos || dash == std::string_view::npos || dash > at) return std::nullopt;
        const auto first = parse_number(entry.substr(0, dash));
        const auto last = parse_number(entry.substr(dash + 1, at - dash - 1));
        const auto address = parse_address(entry.substr(at + 1));
        if (!first || !last || !address || *first < 0 || *first > *last || *last >= slot_count)
            return std::nullopt;
        const SlotRange range{static_cast<int>(*first), static_cast<int>(*last)};
        // A node may appear in several entries; its ranges are gathered under one address, in
        // order of first appearance.
        const auto node = std::ranges::find(layout, *address, &NodeLayout::address);
        if (node == layout.end()) {
            layout.push_back({*address, {range}});
        } else {
            node->ranges.push_back(range);
        }
    }
    return layout;
}

// Uses the bitwise step throughout and never the table, so comparing its results with
// server_key_slot() tests the table as well. "123456789" gives 0x31C3, which is slot 12739.
std::uint16_t fixture_crc16(std::string_view bytes) {
    unsigned crc = 0;
    for (const char c : bytes) crc = crc16_bitwise_step(crc, static_cast<unsigned char>(c));
    return static_cast<std::uint16_t>(crc);
}

int fixture_key_slot(std::string_view key) { return fixture_crc16(hashed_part(key)) % slot_count; }

void ClusterMode::configure(NodeAddress self, const std::vector<NodeLayout> &nodes) {
    const std::lock_guard lock(mutex_);
    self_ = node_index(self);
    std::ranges::fill(owner_, -1);
    std::ranges::fill(primary_of_, -1);
    for (const NodeLayout &node : nodes) {
        const int index = node_index(node.address);
        for (const SlotRange range : node.ranges) {
            for (int slot = range.first; slot <= range.last; ++slot)
                owner_[static_cast<std::size_t>(slot)] = index;
        }
        for (const NodeAddress &replica : node.replicas)
            primary_of_[static_cast<std::size_t>(node_index(replica))] = index;
    }
}

ClusterMode::Counts ClusterMode::counts() {
    const std::lock_guard lock(mutex_);
    return counts_;
}

int ClusterMode::node_index(const NodeAddress &address) {
    const auto found = std::ranges::find(nodes_, address, &Node::address);
    if (found != nodes_.end()) return static_cast<int>(found - nodes_.begin());
    nodes_.push_back({address});
    primary_of_.push_back(-1);
    return static_cast<int>(nodes_.size() - 1);
}

std::string ClusterMode::address_text(int node) const {
    const NodeAddress &address = nodes_[static_cast<std::size_t>(node)].address;
    return address.host + ":" + std::to_string(address.port);
}

bool ClusterMode::serve(std::uint64_t client, std::span<const std::string_view> request, std::string &out,
                        const Store &store) {
    const std::lock_guard lock(mutex_);
    ++counts_.requests;
    // ASKING counts for the one command after it.
    const bool asking = !asking_.empty() && asking_.erase(client) > 0;
    const std::string_view name = request.front();
    const Args args = request.subspan(1);
    if (is_named(name, "asking")) {
        asking_.insert(client);
        append_line(out, '+', "OK");
        return true;
    }
    if ((is_named(name, "readonly") || is_named(name, "readwrite")) && args.empty()) {
        if (is_named(name, "readonly")) {
            ++counts_.readonly;
            read_only_.insert(client);
        } else {
            read_only_.erase(client);
        }
        append_line(out, '+', "OK");
        return true;
    }
    if (is_named(name, "cluster")) return serve_cluster(args, out, store);
    if (is_named(name, "command")) {
        serve_command(args, out);
        return true;
    }
    if (!check_keys(asking, read_only_.contains(client), request, out, store)) return true;
    if (is_named(name, "mget")) {
        append_array(out, args.size());
        for (const std::string_view key : args) {
            const std::array get = {std::string_view("GET"), key};
            store.execute(get, out);
        }
        return true;
    }
    if (is_named(name, "mset")) {
        if (args.empty() || args.size() % 2 != 0) {
            append_error(out, "ERR wrong number of arguments for 'mset' command");
            return true;
        }
        for (std::size_t i = 0; i < args.size(); i += 2) {
            std::string ignored;
            const std::array set = {std::string_view("SET"), args[i], args[i + 1]};
            store.execute(set, ignored);
        }
        append_line(out, '+', "OK");
        return true;
    }
    if (is_named(name, "countkeys")) {
        const KeySpec &spec = *find_spec(name);
        const auto keys =
            arity_fits(spec, request.size()) ? keys_of(spec, request) : std::vector<std::string_view>{};
        if (keys.empty()) {
            append_error(out, "ERR numkeys should be greater than 0 and at most the number of keys given");
            return true;
        }
        append_integer(out, std::ranges::count_if(keys, store.contains));
        return true;
    }
    return false;
}

// False when the request was answered with a redirect or an error instead.
bool ClusterMode::check_keys(bool asking, bool read_only, Args request, std::string &out,
                             const Store &store) {
    const KeySpec *spec = find_spec(request.front());
    if (spec == nullptr || !arity_fits(*spec, request.size())) return true;
    int slot = -1;
    std::size_t key_count = 0;
    bool cross_slot = false;
    for_each_key(*spec, request, [&](std::string_view key) {
        const int own = server_key_slot(key);
        cross_slot = cross_slot || (key_count > 0 && own != slot);
        slot = own;
        ++key_count;
    });
    if (key_count == 0) return true;
    if (cross_slot) {
        append_error(out, "CROSSSLOT Keys in request don't hash to the same slot");
        return false;
    }
    if (tryagain_left_ > 0) {
        --tryagain_left_;
        ++counts_.try_again;
        append_error(out, try_again);
        return false;
    }
    const auto at = static_cast<std::size_t>(slot);
    if (owner_[at] == self_ && self_ >= 0) {
        if (migrating_to_[at] < 0) return true;
        std::size_t present = 0;
        for_each_key(*spec, request, [&](std::string_view key) { present += store.contains(key) ? 1 : 0; });
        if (present == key_count) return true;
        if (present == 0) {
            ++counts_.ask;
            append_error(out, "ASK " + std::to_string(slot) + " " + address_text(migrating_to_[at]));
        } else {
            ++counts_.try_again;
            append_error(out, try_again);
        }
        return false;
    }
    if (importing_from_[at] >= 0 && asking) return true;
    const bool replica_of_owner =
        self_ >= 0 && owner_[at] >= 0 && primary_of_[static_cast<std::size_t>(self_)] == owner_[at];
    if (replica_of_owner && read_only && spec->access == Access::read) {
        ++counts_.replica_reads;
        return true;
    }
    if (owner_[at] < 0) {
        append_error(out, "CLUSTERDOWN Hash slot not served");
    } else {
        ++counts_.moved;
        append_error(out, "MOVED " + std::to_string(slot) + " " + address_text(owner_[at]));
    }
    return false;
}

// Runs of slots with one owner, each with the owner and then its replicas.
void ClusterMode::append_slots(std::string &out) const {
    std::vector<std::array<int, 3>> ranges;  // first, last, node
    for (int slot = 0; slot < slot_count; ++slot) {
        const int node = owner_[static_cast<std::size_t>(slot)];
        if (node < 0) continue;
        if (!ranges.empty() && ranges.back()[2] == node && ranges.back()[1] == slot - 1) {
            ranges.back()[1] = slot;
        } else {
            ranges.push_back({slot, slot, node});
        }
    }
    const auto append_node = [&out](const NodeAddress &address) {
        append_array(out, 2);
        append_bulk(out, address.host);
        append_integer(out, address.port);
    };
    append_array(out, ranges.size());
    for (const auto &[first, last, node] : ranges) {
        std::vector<const NodeAddress *> replicas;
        for (std::size_t i = 0; i < nodes_.size(); ++i) {
            if (primary_of_[i] == node) replicas.push_back(&nodes_[i].address);
        }
        append_array(out, 3 + replicas.size());
        append_integer(out, first);
        append_integer(out, last);
        append_node(nodes_[static_cast<std::size_t>(node)].address);
        for (const NodeAddress *replica : replicas) append_node(*replica);
    }
}

bool ClusterMode::serve_cluster(Args args, std::string &out, const Store &store) {
    const std::string sub = args.empty() ? std::string() : lower(args[0]);
    if (sub == "slots" && args.size() == 1) {
        append_slots(out);
        return true;
    }
    if (sub == "testlocal" && args.size() >= 2) {
        store.execute(args.subspan(1), out);
        return true;
    }
    if (sub == "keyslot" && args.size() == 2) {
        append_integer(out, server_key_slot(args[1]));
        return true;
    }
    if (sub == "setslot") return serve_setslot(args.subspan(1), out);
    if (sub == "testtryagain" && args.size() == 2) {
        const auto count = parse_number(args[1]);
        if (!count || *count < 0) {
            append_error(out, "ERR invalid count");
            return true;
        }
        tryagain_left_ = *count;
        append_line(out, '+', "OK");
        return true;
    }
    append_error(out, "ERR unknown CLUSTER subcommand or wrong number of arguments");
    return true;
}

// <slot> NODE|MIGRATING|IMPORTING <host:port>, or <slot> STABLE.
bool ClusterMode::serve_setslot(Args args, std::string &out) {
    const auto slot = args.empty() ? std::nullopt : parse_number(args[0]);
    const std::string how = args.size() < 2 ? std::string() : lower(args[1]);
    if (!slot || *slot < 0 || *slot >= slot_count) {
        append_error(out, "ERR Invalid or out of range slot");
        return true;
    }
    const auto at = static_cast<std::size_t>(*slot);
    if (how == "stable" && args.size() == 2) {
        // Drops both migration marks but leaves the owner as it is.
        migrating_to_[at] = importing_from_[at] = -1;
        append_line(out, '+', "OK");
        return true;
    }
    const auto address = args.size() == 3 ? parse_address(args[2]) : std::nullopt;
    if (!address || (how != "node" && how != "migrating" && how != "importing")) {
        append_error(out, "ERR Invalid CLUSTER SETSLOT action or node");
        return true;
    }
    // Comes after all the checks because it may add the address to nodes_; a rejected command
    // leaves no new node behind.
    const int node = node_index(*address);
    // Assigning an owner also ends any migration of the slot. The other two actions only set a
    // mark and leave the owner alone, so MOVED keeps naming the old node until NODE is sent.
    if (how == "node") {
        owner_[at] = node;
        migrating_to_[at] = importing_from_[at] = -1;
    } else if (how == "migrating") {
        migrating_to_[at] = node;
    } else {
        importing_from_[at] = node;
    }
    append_line(out, '+', "OK");
    return true;
}

void ClusterMode::serve_command(Args args, std::string &out) const {
    const std::string sub = args.empty() ? std::string() : lower(args[0]);
    if (sub.empty()) {
        append_array(out, key_specs.size());
        for (const KeySpec &spec : key_specs) {
            append_array(out, 6);
            append_bulk(out, spec.name);
            append_integer(out, spec.arity);
            append_array(out, (spec.access != Access::none ? 1 : 0) + (spec.movable ? 1 : 0));
            if (spec.access == Access::read) append_line(out, '+', "readonly");
            if (spec.access == Access::write) append_line(out, '+', "write");
            if (spec.movable) append_line(out, '+', "movablekeys");
            append_integer(out, spec.first);
            append_integer(out, spec.last);
            append_integer(out, spec.step);
        }
        return;
    }
    if (sub == "count" && args.size() == 1)
        return append_integer(out, static_cast<long long>(key_specs.size()));
    if (sub == "getkeys" && args.size() >= 2) {
        const KeySpec *spec = find_spec(args[1]);
        const Args request = args.subspan(1);
        if (spec == nullptr) return append_error(out, "ERR Invalid command specified");
        if (!arity_fits(*spec, request.size())) {
            return append_error(out, "ERR Invalid number of arguments specified for command");
        }
        const std::vector<std::string_view> keys = keys_of(*spec, request);
        if (keys.empty()) return append_error(out, "ERR The command has no key arguments");
        append_array(out, keys.size());
        for (const std::string_view key : keys) append_bulk(out, key);
        return;
    }
    append_error(out, "ERR unknown COMMAND subcommand or wrong number of arguments");
}

}  // namespace talmoro::testing
