// Differential check of the reader's object tables: whatever table builds a
// reply, it must come out the same as with the default table, with the same
// final error. Compared with the default table fed whole:
//   - two tables mixing default slots with the caller's own, written to the
//     contract (each own slot stores at element[idx] of its parent without
//     asking for room; own text has a block of its own), fed in slices;
//   - a table of small handles 1, 2, 3, ... into records kept here, fed in
//     slices, with replies taken normally, and again with every reply taken
//     with no place to put it (the reader releases it).
// The handle runs also check that only roots are released, each record
// exactly once, and nothing is left over.
//
// Input layout: byte 0 picks the two mixes (low and high four bits: own
// makeString, makeArray, makeInteger, makeNil); byte 1 how many slice-size
// bytes follow (1 to 8), each giving a slice size of 1 to 256, used in
// turn; the rest is the byte stream of the server.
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

void renderReply(const tovraReply *r, std::string &out) {
    renderHead(r->type, out);
    switch (r->type) {
        case TOVRA_REPLY_INTEGER: out += ' ' + std::to_string(r->integer); break;
        case TOVRA_REPLY_NIL: break;
        case TOVRA_REPLY_ARRAY:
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

tovraReplyObjectFunctions mixedTable(unsigned own) {
    tovraReplyObjectFunctions table = talmoro::testing::own_slots::mixed_table(own);
    if ((own & 2) != 0) table.makeArray = makeCappedOwnArray;
    return table;
}

// ---- Small handles ----------------------------------------------------------

struct Record {
    std::int32_t type;
    long long integer;  // the value, or an array's count
    std::string text;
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
        if (array.type != TOVRA_REPLY_ARRAY) fail("a parent that is no array");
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
        case TOVRA_REPLY_INTEGER: out += ' ' + std::to_string(record.integer); return true;
        case TOVRA_REPLY_NIL: return true;
        case TOVRA_REPLY_ARRAY: {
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

const tovraReplyObjectFunctions handle_table = {
    [](const tovraReadTask *t, const char *s, std::int32_t n) {
        return addRecord(t, t->type, 0, std::string(s, static_cast<std::size_t>(n)));
    },
    [](const tovraReadTask *t, std::int32_t n) { return addRecord(t, TOVRA_REPLY_ARRAY, n, {}); },
    [](const tovraReadTask *t, long long v) { return addRecord(t, TOVRA_REPLY_INTEGER, v, {}); },
    [](const tovraReadTask *t) { return addRecord(t, TOVRA_REPLY_NIL, 0, {}); },
    releaseHandle,
};

// Replies taken, rendered, then released by the caller.
void takeHandles(tovraReader *r, Outcome &out) {
    for (;;) {
        void *reply = nullptr;
        if (tovraReaderGetReply(r, &reply) != TOVRA_OK || reply == nullptr) return;
        const std::size_t before = handles.released.size();
        releaseHandle(reply);
        if (handles.released.size() != before + 1 || !handles.released.back().complete)
            fail("a reply handed over incomplete");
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

// What a refusal of a large own array allows: the replies before it, then
// out of memory.
void expectRefusal(const Outcome &got, const Outcome &expected, const char *what) {
    const bool prefix = got.replies.size() <= expected.replies.size() &&
                        std::equal(got.replies.begin(), got.replies.end(), expected.replies.begin());
    if (!prefix || got.err != TOVRA_ERR_OOM) {
        std::fprintf(stderr, "reader_tables_fuzz: %s: a refused array gave more than a prefix\n", what);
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
    return 0;
}
