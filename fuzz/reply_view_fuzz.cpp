// Differential check of the reply views: the input fed in slices and
// taken as views must give the replies that the record path gives for it
// fed whole (types, values, texts, every element by a walk and by its
// index), and end in the same error; a reader whose takes alternate
// between views and records as the input says must give them too. Every
// text of a view must lie in the bytes the reader has consumed.
//
// Input layout: byte 0 picks how many slice-size bytes follow (1 to 8);
// each gives a slice size of 1 to 256, used in turn, its lowest bit also
// choosing the kind of take after that slice in the alternating run; the
// rest is the byte stream of the server.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <talmoro/talmoro.h>

#include "sliced_feed.h"

namespace {

[[noreturn]] void mismatch(const char *what) {
    std::fprintf(stderr, "reply_view_fuzz: %s\n", what);
    std::abort();
}

bool is_aggregate(int type) {
    return type == TOVRA_REPLY_ARRAY || type == TOVRA_REPLY_MAP || type == TOVRA_REPLY_SET ||
           type == TOVRA_REPLY_PUSH;
}

void dumpScalar(int type, long long integer, double dval, const char *vtype, const char *str,
                std::int32_t len, std::string &out) {
    out += std::to_string(type);
    switch (type) {
        case TOVRA_REPLY_INTEGER:
        case TOVRA_REPLY_BOOL: out += ' ' + std::to_string(integer); break;
        case TOVRA_REPLY_NIL: break;
        default:
            if (type == TOVRA_REPLY_DOUBLE) out += ' ' + std::to_string(std::bit_cast<std::uint64_t>(dval));
            if (type == TOVRA_REPLY_VERB) out.append(" ").append(vtype, 3);
            out += ' ' + std::to_string(len) + ':';
            out.append(str, static_cast<std::size_t>(len));
            break;
    }
}

void dumpRecord(const tovraReply *r, std::string &out) {
    if (!is_aggregate(r->type))
        return dumpScalar(r->type, r->integer, r->dval, r->vtype, r->str, r->len, out);
    out += std::to_string(r->type) + '[';
    for (std::uint32_t i = 0; i < r->elements; ++i) {
        dumpRecord(r->element[i], out);
        out += ',';
    }
    out += ']';
}

// The bytes the reader has consumed, where every view's text must lie.
struct Window {
    const char *begin;
    const char *end;
};

void dumpView(const tovraReplyView &v, const Window &window, std::string &out) {
    if (v.str != nullptr && (v.str < window.begin || v.len < 0 || v.str + v.len > window.end))
        mismatch("a view's text outside the bytes consumed");
    if (!is_aggregate(v.type)) return dumpScalar(v.type, v.integer, v.dval, v.vtype, v.str, v.len, out);
    out += std::to_string(v.type) + '[';
    tovraReplyViewIterator it;
    tovraReplyViewIterate(&v, &it);
    tovraReplyView element;
    std::uint32_t index = 0;
    while (tovraReplyViewNext(&it, &element) == 1) {
        std::string text;
        dumpView(element, window, text);
        // The index form walks from the first each time: checked on small aggregates.
        if (v.elements <= 16) {
            tovraReplyView by_index;
            if (tovraReplyViewElement(&v, index, &by_index) != TOVRA_OK)
                mismatch("an element refused by its index");
            std::string again;
            dumpView(by_index, window, again);
            if (again != text) mismatch("an element by its index is not the walk's");
        }
        out += text + ',';
        ++index;
    }
    if (index != v.elements) mismatch("a walk of another length than the count");
    if (tovraReplyViewElement(&v, v.elements, &element) != TOVRA_ERR) mismatch("an index past the end given");
    out += ']';
}

struct Outcome {
    std::vector<std::string> replies;
    int err = 0;
    std::string errmsg;
};

bool takeRecord(tovraReader *r, Outcome &out) {
    void *reply = nullptr;
    if (tovraReaderGetReply(r, &reply) != TOVRA_OK || reply == nullptr) return false;
    std::string dump;
    dumpRecord(static_cast<const tovraReply *>(reply), dump);
    out.replies.push_back(dump);
    freeReplyObject(reply);
    return true;
}

bool takeView(tovraReader *r, Outcome &out) {
    tovraReplyView view;
    if (tovraReaderGetReplyView(r, &view) != TOVRA_OK) return false;
    if (view.type == 0) return false;
    std::string dump;
    dumpView(view, {r->buf, r->buf + r->pos}, dump);
    out.replies.push_back(dump);
    return true;
}

// kinds: per slice, true for views; empty: views throughout. No slices
// feeds everything at once.
Outcome run(const std::uint8_t *wire, std::size_t size, const std::vector<std::size_t> &sizes,
            const std::vector<bool> &kinds, bool records) {
    Outcome out;
    tovraReader *r = tovraReaderCreate();
    if (r == nullptr) std::abort();
    std::size_t turn = 0;
    feed_in_slices(r, wire, size, sizes, [&] {
        const bool views = !records && (kinds.empty() || kinds[turn++ % kinds.size()]);
        while (views ? takeView(r, out) : takeRecord(r, out)) {
        }
    });
    out.err = r->err;
    out.errmsg = r->errmsg;
    tovraReaderFree(r);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t size_bytes = data[0] % 8 + 1;
    if (size < 1 + size_bytes) return 0;
    std::vector<std::size_t> sizes;
    std::vector<bool> kinds;
    for (std::size_t i = 1; i <= size_bytes; ++i) {
        sizes.push_back(std::size_t{data[i]} + 1);
        kinds.push_back((data[i] & 1) != 0);
    }
    const std::uint8_t *wire = data + 1 + size_bytes;
    const std::size_t wire_size = size - 1 - size_bytes;

    const Outcome records = run(wire, wire_size, {}, {}, true);
    // Building can run out of memory where checking cannot.
    if (records.err == TOVRA_ERR_OOM) return 0;
    const Outcome views = run(wire, wire_size, sizes, {}, false);
    if (views.replies != records.replies) mismatch("views gave other replies than records");
    if (views.err != records.err || views.errmsg != records.errmsg) mismatch("views ended in another error");
    const Outcome mixed = run(wire, wire_size, sizes, kinds, false);
    if (mixed.replies != records.replies) mismatch("alternating takes gave other replies");
    if (mixed.err != records.err || mixed.errmsg != records.errmsg)
        mismatch("alternating takes ended in another error");
    return 0;
}
