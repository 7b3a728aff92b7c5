// Where each command's keys are, learned from the server's COMMAND reply,
// and the one slot of a command's keys.
#include <talmoro/cluster.h>
#include <talmoro/mox.h>
#include <talmoro/talmoro.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "alloc.h"
#include "cluster/internal.h"

namespace talmoro::detail {
namespace {

// Positions of the fields of one COMMAND entry.
constexpr std::size_t entry_name = 0;
constexpr std::size_t entry_arity = 1;
constexpr std::size_t entry_flags = 2;
constexpr std::size_t entry_first_key = 3;
constexpr std::size_t entry_last_key = 4;
constexpr std::size_t entry_step = 5;
constexpr std::size_t entry_fields = 6;

// Far beyond any real argument count, so that the arithmetic below never wraps.
constexpr long long max_position = 1 << 20;

char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Orders a name as given against a stored lower-case one.
int compare_name(std::string_view name, mox stored) noexcept {
    const std::string_view other(stored, moxlength(stored));
    const std::size_t common = std::min(name.size(), other.size());
    for (std::size_t i = 0; i < common; ++i) {
        const char a = lower(name[i]);
        if (a != other[i])
            return static_cast<unsigned char>(a) < static_cast<unsigned char>(other[i]) ? -1 : 1;
    }
    // One name is a prefix of the other here, so the shorter sorts first: "get" comes before
    // "getex".
    if (name.size() == other.size()) return 0;
    return name.size() < other.size() ? -1 : 1;
}

// Binary search over `commands`, which learn_commands leaves sorted by the same compare_name. The
// case of `name` does not matter, and an empty table gives null. The pointer is into the table, so
// it is good only until release_commands.
const CommandKeys *find_command(const tovraClusterState *state, std::string_view name) noexcept {
    std::size_t low = 0;
    std::size_t high = state->command_count;
    while (low < high) {
        const std::size_t middle = low + (high - low) / 2;
        const int order = compare_name(name, state->commands[middle].name);
        if (order == 0) return &state->commands[middle];
        if (order < 0) {
            high = middle;
        } else {
            low = middle + 1;
        }
    }
    return nullptr;
}

// The range check also makes the casts to int in read_entry lossless and lets arity_fits negate an
// arity without overflow.
bool is_integer(const tovraReply *r) noexcept {
    return r->type == TOVRA_REPLY_INTEGER && r->integer >= -max_position && r->integer <= max_position;
}

// The match is exact, case included. Flags may come as status or string replies; elements of other
// types are passed over.
bool has_flag(const tovraReply *flags, std::string_view flag) noexcept {
    for (std::size_t i = 0; i < flags->elements; ++i) {
        const tovraReply *f = flags->element[i];
        const bool text = f->type == TOVRA_REPLY_STATUS || f->type == TOVRA_REPLY_STRING;
        if (text && std::string_view(f->str, static_cast<std::size_t>(f->len)) == flag) return true;
    }
    return false;
}

// One entry: [name, arity, [flags], first key, last key, step, ...].
// False when it is not of that shape.
bool read_entry(const tovraReply *entry, CommandKeys &keys) noexcept {
    if (entry->type != TOVRA_REPLY_ARRAY || entry->elements < entry_fields) return false;
    const tovraReply *const *field = entry->element;
    if (field[entry_name]->type != TOVRA_REPLY_STRING && field[entry_name]->type != TOVRA_REPLY_STATUS)
        return false;
    if (field[entry_flags]->type != TOVRA_REPLY_ARRAY) return false;
    for (const std::size_t i : {entry_arity, entry_first_key, entry_last_key, entry_step}) {
        if (!is_integer(field[i])) return false;
    }
    if (field[entry_first_key]->integer < 0 || field[entry_step]->integer < 0) return false;
    keys.name = moxnewlen(field[entry_name]->str, static_cast<std::size_t>(field[entry_name]->len));
    if (keys.name == nullptr) return false;
    for (std::size_t i = 0; i < moxlength(keys.name); ++i) keys.name[i] = lower(keys.name[i]);
    keys.arity = static_cast<int>(field[entry_arity]->integer);
    keys.first_key = static_cast<int>(field[entry_first_key]->integer);
    keys.last_key = static_cast<int>(field[entry_last_key]->integer);
    keys.step = static_cast<int>(field[entry_step]->integer);
    keys.movable = has_flag(field[entry_flags], "movablekeys");
    keys.read_only = has_flag(field[entry_flags], "readonly") && !has_flag(field[entry_flags], "write");
    return true;
}

// The count includes the name. With arity 2 only a count of 2 fits; with arity -2 a count of 2, 3
// or more does.
bool arity_fits(const CommandKeys &keys, int count) noexcept {
    return keys.arity >= 0 ? count == keys.arity : count >= -keys.arity;
}

// Folds one more key into the outcome so far.
void add_key(KeySlot &result, std::string_view key) noexcept {
    const auto slot = static_cast<int>(key_slot(key));
    if (result.outcome == SlotOutcome::none) {
        result = {SlotOutcome::single, slot};
    } else if (result.slot != slot) {
        // The slot stays that of the first key; the callers' loops stop at this outcome.
        result.outcome = SlotOutcome::cross_slot;
    }
}

// Walks the fixed positions. For MSET a 1 b 2 the count is 5; first key 1, last key -1 and step 2
// give last = 4, so positions 1 and 3 are hashed. When last falls before the first key, the loop
// does not run and the outcome is none.
KeySlot slot_of_positions(const CommandKeys &keys, const Arguments &args) noexcept {
    KeySlot result{SlotOutcome::none, no_slot};
    if (keys.first_key == 0 || keys.first_key >= args.count) return result;
    // A negative last key counts back from the end: -2 with 4 arguments gives 2, which leaves out
    // a trailing argument. A positive one is cut to the last argument present.
    const int last = keys.last_key < 0 ? args.count + keys.last_key : std::min(keys.last_key, args.count - 1);
    // The common case of one key, which needs no loop.
    if (last == keys.first_key) return {SlotOutcome::single, static_cast<int>(key_slot(args.at(last)))};
    // A step of 0 would keep the loop on the same argument forever.
    const int step = std::max(keys.step, 1);
    for (int i = keys.first_key; i <= last && result.outcome != SlotOutcome::cross_slot; i += step) {
        add_key(result, args.at(i));
    }
    return result;
}

// The keys as the server finds them: COMMAND GETKEYS with the arguments.
// A server that finds none, or refuses the arguments, leaves the command
// to any node, which gives the same answer.
KeySlot slot_of_movable(tovraClusterContext *cc, const Arguments &args) noexcept {
    // Two more than the arguments, for the words COMMAND and GETKEYS in front.
    const auto count = static_cast<std::size_t>(args.count) + 2;
    auto *values = static_cast<const char **>(allocate(count * sizeof(const char *)));
    auto *lengths = static_cast<std::size_t *>(allocate(count * sizeof(std::size_t)));
    if (values == nullptr || lengths == nullptr) {
        release(values);
        release(lengths);
        set_cluster_error(cc, TOVRA_ERR_OOM, "Out of memory");
        return {SlotOutcome::failed, no_slot};
    }
    values[0] = "COMMAND";
    lengths[0] = 7;
    values[1] = "GETKEYS";
    lengths[1] = 7;
    for (int i = 0; i < args.count; ++i) {
        values[i + 2] = args.values[i];
        lengths[i + 2] = args.lengths[i];
    }
    tovraReply *reply = control_request(cc, no_node, static_cast<int>(count), values, lengths);
    release(values);
    release(lengths);
    // control_request has already recorded the error.
    if (reply == nullptr) return {SlotOutcome::failed, no_slot};
    KeySlot result{SlotOutcome::none, no_slot};
    // An error reply is not an array, so it leaves the outcome at none.
    if (reply->type == TOVRA_REPLY_ARRAY) {
        for (std::size_t i = 0; i < reply->elements && result.outcome != SlotOutcome::cross_slot; ++i) {
            const tovraReply *key = reply->element[i];
            if (key->type == TOVRA_REPLY_STRING)
                add_key(result, {key->str, static_cast<std::size_t>(key->len)});
        }
    }
    freeReplyObject(reply);
    return result;
}

// A name of a few bytes compares faster in line than through memcmp.
bool same_name(std::string_view name, const char *last, std::size_t last_length) noexcept {
    // Compared by length and bytes, case included: "GET" after "get" does not match and takes the
    // full lookup.
    if (name.size() != last_length) return false;
    for (std::size_t i = 0; i < last_length; ++i)
        if (name[i] != last[i]) return false;
    return true;
}

}  // namespace

bool learn_commands(tovraClusterContext *cc) noexcept {
    tovraClusterState *state = cc->state;
    const char *argv[] = {"COMMAND"};
    tovraReply *reply = control_request(cc, no_node, 1, argv, nullptr);
    if (reply == nullptr) return false;
    if (reply->type != TOVRA_REPLY_ARRAY || reply->elements == 0) {
        freeReplyObject(reply);
        return true;  // nothing to learn: every command follows redirects
    }
    auto *commands = static_cast<CommandKeys *>(allocate(reply->elements * sizeof(CommandKeys)));
    if (commands == nullptr) {
        freeReplyObject(reply);
        set_cluster_error(cc, TOVRA_ERR_OOM, "Out of memory");
        return false;
    }
    std::size_t count = 0;
    for (std::size_t i = 0; i < reply->elements; ++i) {
        // `count` moves on only for an entry that was read, so the next one overwrites a skipped
        // slot and the table has no gaps.
        if (read_entry(reply->element[i], commands[count])) ++count;
    }
    freeReplyObject(reply);
    // find_command depends on this order.
    std::sort(commands, commands + count, [](const CommandKeys &a, const CommandKeys &b) {
        return compare_name({a.name, moxlength(a.name)}, b.name) < 0;
    });
    // The old table goes only once the new one is complete, so a failure above leaves it in use.
    release_commands(state);
    state->commands = commands;
    state->command_count = count;
    return true;
}

void release_commands(tovraClusterState *state) noexcept {
    state->last_command = nullptr;
    state->routed_command = nullptr;
    state->last_name_length = 0;
    for (std::size_t i = 0; i < state->command_count; ++i) moxfree(state->commands[i].name);
    release(state->commands);
    state->commands = nullptr;
    state->command_count = 0;
}

KeySlot slot_of_command(tovraClusterContext *cc, const Arguments &args) noexcept {
    if (args.count == 0) return {SlotOutcome::none, no_slot};
    tovraClusterState *state = cc->state;
    const std::string_view name = args.at(0);
    const bool repeated = same_name(name, state->last_name, state->last_name_length);
    const CommandKeys *keys = repeated ? state->last_command : find_command(state, name);
    if (!repeated && name.size() <= sizeof state->last_name) {
        std::memcpy(state->last_name, name.data(), name.size());
        state->last_name_length = name.size();
        state->last_command = keys;
    }
    state->routed_command = keys;
    if (keys == nullptr || !arity_fits(*keys, args.count)) return {SlotOutcome::none, no_slot};
    return keys->movable ? slot_of_movable(cc, args) : slot_of_positions(*keys, args);
}

}  // namespace talmoro::detail
