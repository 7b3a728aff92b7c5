// Differential check of the reader's object tables: whatever table builds a
// reply, it must come out the same as with the default table, with the same
// final error. Compared with the default table fed whole:
//   - two tables mixing default slots with the caller's own, written to the
//     contract (each own slot stores at element[idx] of its parent without
//     asking for room; own text has a block of its own), fed in slices;
//   - a table of small handles 1, 2, 3, ... into records kept here, fed in
//     slices, with replies taken normally, and again with every reply taken
//     with no place to put it (the reader releases it). It makes root
//     attributes, which the default table drops: they come out as replies
//     of their own, which are checked and left out of the comparison;
//   - the default table's first five slots alone, as a table written before
//     the newer protocol: the same outcome, or the replies before the first
//     reply of the newer protocol and the error that its slot is missing.
// The handle runs also check that only roots are released, each record
// exactly once, and nothing is left over.
//
// Input layout: byte 0 picks the two mixes (low and high four bits: own
// makeString, with makeDouble, makeBigNumber and makeVerbatim; makeArray,
// with makeAggregate; makeInteger, with makeBool; makeNil); byte 1 how many
// slice-size bytes follow (1 to 8), each giving a slice size of 1 to 256,
// used in turn; the rest is the byte stream of the server.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <talmoro/talmoro.h>

#include "own_slots.h"
#include "own_slots_newer.h"
#include "reader.h"
#include "reply.h"
#include "sliced_feed.h"

namespace {

[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "reader_tables_fuzz: %s\n", what);
    std::abort();
}

// One canonical rendering for both kinds of object.
void renderHead(std::int32_t type, std::string &out) { out += std::to_string(type); }

void renderText(const char *bytes, std::size_t length, std::string &out) {
    out += ' ' + std::to_string(length) + ':';
    out.append(bytes, length);
}

bool isAggregate(std::int32_t type) {
    return type == TOVRA_REPLY_ARRAY || type == TOVRA_REPLY_MAP || type == TOVRA_REPLY_SET ||
           type == TOVRA_REPLY_ATTR || type == TOVRA_REPLY_PUSH;
}

// A double's value by its bits, so that every NaN compares.
void renderDouble(double value, std::string &out) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    out += ' ' + std::to_string(bits);
}

void renderReply(const tovraReply *r, std::string &out) {
    renderHead(r->type, out);
    switch (r->type) {
        case TOVRA_REPLY_INTEGER:
        case TOVRA_REPLY_BOOL: out += ' ' + std::to_string(r->integer); break;
        case TOVRA_REPLY_NIL: break;
        case TOVRA_REPLY_ARRAY:
        case TOVRA_REPLY_MAP:
        case TOVRA_REPLY_SET:
        case TOVRA_REPLY_ATTR:
        case TOVRA_REPLY_PUSH:
            out += '[';
            for (std::uint32_t i = 0; i < r->elements; ++i) {
                if (r->element[i] == nullptr) fail("an array slot left empty");
                renderReply(r->element[i], out);
                out += ',';
            }
            out += ']';
            break;
        default:
            if (r->str[r->len] != '\0') fail("text without its NUL");
            if (r->type == TOVRA_REPLY_DOUBLE) renderDouble(r->dval, out);
            if (r->type == TOVRA_REPLY_VERB) renderText(r->vtype, std::strlen(r->vtype), out);
            renderText(r->str, static_cast<std::size_t>(r->len), out);
            break;
    }
}

struct Outcome {
    std::vector<std::string> replies;
    int err = 0;
    std::string errmsg;
};

// Slice sizes cycle through `sizes`; an empty list feeds everything at once.
// take(r, out) takes what replies are complete.
template <class Take>
Outcome feed(const std::uint8_t *wire, std::size_t size, const std::vector<std::size_t> &sizes,
             const tovraReplyObjectFunctions *table, Take take) {
    Outcome out;
    tovraReader *r = tovraReaderCreate();
    if (r == nullptr) fail("no reader");
    r->ops = table;
    feed_in_slices(r, wire, size, sizes, [&] { take(r, out); });
    out.err = r->err;
    out.errmsg = r->errmsg;
    tovraReaderFree(r);
    return out;
}

void takeReplies(tovraReader *r, Outcome &out) {
    for (;;) {
        void *reply = nullptr;
        if (tovraReaderGetReply(r, &reply) != TOVRA_OK || reply == nullptr) return;
        if (talmoro::detail::lastRootType(r) != static_cast<const tovraReply *>(reply)->type)
            fail("the last root's type is not the root's");
        std::string rendering;
        renderReply(static_cast<const tovraReply *>(reply), rendering);
        out.replies.push_back(rendering);
        freeReplyObject(reply);
    }
}

// ---- Own slots, to the contract --------------------------------------------

// Arrays of the own makeArray allocate every slot up front; a larger claimed
// count is refused as out of memory, which the comparison allows for.
constexpr std::int32_t largest_own_array = 1 << 16;
bool own_array_refused = false;

void *makeCappedOwnArray(const tovraReadTask *task, std::int32_t elements) {
    if (elements > largest_own_array) {
        own_array_refused = true;
        return nullptr;
    }
    return talmoro::testing::own_slots::make_array(task, elements);
}

void *makeCappedOwnAggregate(const tovraReadTask *task, std::int32_t elements) {
    if (elements > largest_own_array) {
        own_array_refused = true;
        return nullptr;
    }
    return talmoro::testing::own_slots::make_aggregate(task, elements);
}

// The newer protocol's slots go with the first protocol's of their kind.
tovraReplyObjectFunctions mixedTable(unsigned own) {
    const unsigned newer =
        ((own & 1) != 0 ? 16u | 128u | 256u : 0u) | ((own & 2) != 0 ? 64u : 0u) | ((own & 4) != 0 ? 32u : 0u);
    tovraReplyObjectFunctions table = talmoro::testing::own_slots::mixed_table_newer(own | newer);
    if ((own & 2) != 0) {
        table.makeArray = makeCappedOwnArray;
        table.makeAggregate = makeCappedOwnAggregate;
    }
    return table;
}

// A table written for the first five slots.
const tovraReplyObjectFunctions &defaults = talmoro::detail::defaultFunctions;
const tovraReplyObjectFunctions first_five = talmoro::testing::own_slots::first_protocol_table(
    defaults.makeString, defaults.makeArray, defaults.makeInteger, defaults.makeNil, defaults.releaseObject);

// ---- Small handles ----------------------------------------------------------

struct Record {
    std::int32_t type;
    long long integer;  // the value, or an aggregate's count
    std::string text;   // with a double's value, a verbatim string's format
    bool has_parent;
    std::vector<std::size_t> children;  // handles; 0 for a slot not filled yet
    int releases;
};

struct Released {
    std::string rendering;
    bool complete;
};

struct Handles {
    std::vector<Record> records;
    std::vector<Released> released;  // each root, as it was released
};

Handles handles;

Record &recordOf(std::uintptr_t handle) {
    if (handle == 0 || handle > handles.records.size()) fail("not a handle");
    return handles.records[handle - 1];
}

void *addRecord(const tovraReadTask *task, std::int32_t type, long long integer, std::string text) {
    handles.records.push_back({type, integer, std::move(text), false, {}, 0});
    const std::uintptr_t handle = handles.records.size();
    if (task->parent != nullptr) {
        Record &array = recordOf(reinterpret_cast<std::uintptr_t>(task->parent->obj));
        if (!isAggregate(array.type)) fail("a parent that is no aggregate");
        if (task->idx < 0 || task->idx >= task->parent->elements) fail("idx outside the parent");
        const auto idx = static_cast<std::size_t>(task->idx);
        if (array.children.size() <= idx) array.children.resize(idx + 1);
        if (array.children[idx] != 0) fail("a slot filled twice");
        array.children[idx] = handle;
        recordOf(handle).has_parent = true;
    }
    return reinterpret_cast<void *>(handle);  // NOLINT(performance-no-int-to-ptr)
}

// False for a tree still being filled.
bool renderHandle(std::uintptr_t handle, std::string &out) {
    const Record &record = recordOf(handle);
    renderHead(record.type, out);
    switch (record.type) {
        case TOVRA_REPLY_INTEGER:
        case TOVRA_REPLY_BOOL: out += ' ' + std::to_string(record.integer); return true;
        case TOVRA_REPLY_NIL: return true;
        case TOVRA_REPLY_ARRAY:
        case TOVRA_REPLY_MAP:
        case TOVRA_REPLY_SET:
        case TOVRA_REPLY_ATTR:
        case TOVRA_REPLY_PUSH: {
            bool complete = record.children.size() == static_cast<std::size_t>(record.integer);
            out += '[';
            for (const std::size_t child : record.children) {
                if (child == 0) return false;
                complete = renderHandle(child, out) && complete;
                out += ',';
            }
            out += ']';
            return complete;
        }
        // Rendered when made, with the value or format before the text.
        case TOVRA_REPLY_DOUBLE:
        case TOVRA_REPLY_VERB: out += record.text; return true;
        default: renderText(record.text.data(), record.text.size(), out); return true;
    }
}

void releaseTree(std::uintptr_t handle) {
    Record &record = recordOf(handle);
    if (++record.releases != 1) fail("a record released twice");
    for (const std::size_t child : record.children)
        if (child != 0) releaseTree(child);
}

void releaseHandle(void *root) {
    const auto handle = reinterpret_cast<std::uintptr_t>(root);
    if (recordOf(handle).has_parent) fail("released an object that is no root");
    Released released{"", false};
    released.complete = renderHandle(handle, released.rendering);
    handles.released.push_back(std::move(released));
    releaseTree(handle);
}

std::string textOf(const char *str, std::int32_t len) {
    return std::string(str, static_cast<std::size_t>(len));
}

const tovraReplyObjectFunctions handle_table = {
    [](const tovraReadTask *t, const char *s, std::int32_t n) {
        return addRecord(t, t->type, 0, textOf(s, n));
    },
    [](const tovraReadTask *t, std::int32_t n) { return addRecord(t, TOVRA_REPLY_ARRAY, n, {}); },
    [](const tovraReadTask *t, long long v) { return addRecord(t, TOVRA_REPLY_INTEGER, v, {}); },
    [](const tovraReadTask *t) { return addRecord(t, TOVRA_REPLY_NIL, 0, {}); },
    releaseHandle,
    [](const tovraReadTask *t, double v, const char *s, std::int32_t n) {
        std::string text;
        renderDouble(v, text);
        renderText(s, static_cast<std::size_t>(n), text);
        return addRecord(t, TOVRA_REPLY_DOUBLE, 0, text);
    },
    [](const tovraReadTask *t, int v) {
        if (v != 0 && v != 1) fail("a boolean other than 0 or 1");
        return addRecord(t, TOVRA_REPLY_BOOL, v, {});
    },
    [](const tovraReadTask *t, std::int32_t n) {
        if (t->type != TOVRA_REPLY_MAP && t->type != TOVRA_REPLY_SET && t->type != TOVRA_REPLY_PUSH)
            fail("makeAggregate for another type");
        if (t->type == TOVRA_REPLY_MAP && n % 2 != 0) fail("a map of an odd count");
        return addRecord(t, t->type, n, {});
    },
    [](const tovraReadTask *t, const char *s, std::int32_t n) {
        return addRecord(t, TOVRA_REPLY_BIGNUM, 0, textOf(s, n));
    },
    [](const tovraReadTask *t, const char *f, const char *s, std::int32_t n) {
        if (std::strlen(f) > 3) fail("a verbatim format of more than three bytes");
        std::string text;
        renderText(f, std::strlen(f), text);
        renderText(s, static_cast<std::size_t>(n), text);
        return addRecord(t, TOVRA_REPLY_VERB, 0, text);
    },
    [](const tovraReadTask *t, std::int32_t n) {
        if (t->parent != nullptr || t->idx != -1) fail("an attribute made inside an aggregate");
        if (n % 2 != 0) fail("an attribute of an odd count");
        return addRecord(t, TOVRA_REPLY_ATTR, n, {});
    },
};

// An attribute, which only a table with makeAttribute hands out: left out
// of the comparison with the default table, which drops it.
bool is_attribute(const std::string &rendering) {
    return rendering.compare(0, 3, std::to_string(TOVRA_REPLY_ATTR) + "[") == 0;
}

// Replies taken, rendered, then released by the caller.
void takeHandles(tovraReader *r, Outcome &out) {
    for (;;) {
        void *reply = nullptr;
        if (tovraReaderGetReply(r, &reply) != TOVRA_OK || reply == nullptr) return;
        if (talmoro::detail::lastRootType(r) != recordOf(reinterpret_cast<std::uintptr_t>(reply)).type)
            fail("the last root's type is not the root's");
        const std::size_t before = handles.released.size();
        releaseHandle(reply);
        if (handles.released.size() != before + 1 || !handles.released.back().complete)
            fail("a reply handed over incomplete");
        if (!is_attribute(handles.released.back().rendering))
            out.replies.push_back(handles.released.back().rendering);
    }
}

// Replies taken with no place to put them: the reader releases each one,
// which is where it is seen.
void dropHandles(tovraReader *r, Outcome &out) {
    for (;;) {
        const std::size_t before = handles.released.size();
        if (tovraReaderGetReply(r, nullptr) != TOVRA_OK) return;
        if (handles.released.size() == before) return;
        if (handles.released.size() != before + 1 || !handles.released.back().complete)
            fail("a dropped reply released other than once, whole");
        if (!is_attribute(handles.released.back().rendering))
            out.replies.push_back(handles.released.back().rendering);
    }
}

// Every record made was released exactly once, by the end of a run.
void checkAllReleased() {
    for (const Record &record : handles.records)
        if (record.releases != 1) fail("a record never released");
    handles = {};
}

void expectSame(const Outcome &got, const Outcome &expected, const char *what) {
    if (got.replies != expected.replies) {
        std::fprintf(stderr, "reader_tables_fuzz: %s: other replies\n", what);
        std::abort();
    }
    if (got.err != expected.err || got.errmsg != expected.errmsg) {
        std::fprintf(stderr, "reader_tables_fuzz: %s: error %d \"%s\", expected %d \"%s\"\n", what, got.err,
                     got.errmsg.c_str(), expected.err, expected.errmsg.c_str());
        std::abort();
    }
}

bool is_prefix(const Outcome &got, const Outcome &expected) {
    return got.replies.size() <= expected.replies.size() &&
           std::equal(got.replies.begin(), got.replies.end(), expected.replies.begin());
}

// What a refusal of a large own array allows: the replies before it, then
// out of memory.
void expectRefusal(const Outcome &got, const Outcome &expected, const char *what) {
    if (!is_prefix(got, expected) || got.err != TOVRA_ERR_OOM) {
        std::fprintf(stderr, "reader_tables_fuzz: %s: a refused array gave more than a prefix\n", what);
        std::abort();
    }
}

// What a missing slot allows: the replies before the reply that needs it.
void expectPrefix(const Outcome &got, const Outcome &expected, const char *what) {
    if (!is_prefix(got, expected) || got.err != TOVRA_ERR_PROTOCOL) {
        std::fprintf(stderr, "reader_tables_fuzz: %s: a missing slot gave more than a prefix\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 2) return 0;
    const unsigned mixes[] = {data[0] & 15u, static_cast<unsigned>(data[0]) >> 4u};
    const std::size_t size_bytes = data[1] % 8 + 1;
    if (size < 2 + size_bytes) return 0;
    std::vector<std::size_t> sizes;
    for (std::size_t i = 2; i < 2 + size_bytes; ++i) sizes.push_back(std::size_t{data[i]} + 1);
    const std::uint8_t *wire = data + 2 + size_bytes;
    const std::size_t wire_size = size - 2 - size_bytes;

    const Outcome expected = feed(wire, wire_size, {}, &talmoro::detail::defaultFunctions, takeReplies);
    // The default table runs out of memory only on a claimed size past what
    // the machine holds; there is nothing to compare then.
    if (expected.err == TOVRA_ERR_OOM) return 0;

    expectSame(feed(wire, wire_size, sizes, &talmoro::detail::defaultFunctions, takeReplies), expected,
               "default table in slices");
    for (const unsigned own : mixes) {
        const tovraReplyObjectFunctions table = mixedTable(own);
        own_array_refused = false;
        const Outcome mixed = feed(wire, wire_size, sizes, &table, takeReplies);
        if (own_array_refused)
            expectRefusal(mixed, expected, "mixed table");
        else
            expectSame(mixed, expected, "mixed table");
    }

    expectSame(feed(wire, wire_size, sizes, &handle_table, takeHandles), expected, "handle table");
    checkAllReleased();
    expectSame(feed(wire, wire_size, sizes, &handle_table, dropHandles), expected, "handles dropped");
    checkAllReleased();

    const Outcome older = feed(wire, wire_size, sizes, &first_five, takeReplies);
    if (older.errmsg == "Protocol error: reply type not supported by the reply functions")
        expectPrefix(older, expected, "a table of the first five slots");
    else
        expectSame(older, expected, "a table of the first five slots");
    return 0;
}
