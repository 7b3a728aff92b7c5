// Differential check of the reply reader: the input fed whole and fed in
// slices must give the same replies and the same final error, and a reader
// without a table must accept and refuse exactly the same input. Both
// protocols' replies are read; every double's value must be what strtod
// makes of its text, and the reader must report each root's type as the
// last one it handed out.
//
// Input layout: byte 0 picks how many slice-size bytes follow (1 to 8);
// each of them gives a slice size of 1 to 256, used in turn; the rest is the
// byte stream of the server. The building readers use the default table,
// whose arrays reserve slots only as elements arrive, so a claimed count
// costs nothing; reader_tables_fuzz compares other tables with it.
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <talmoro/talmoro.h>

#include "reader.h"
#include "sliced_feed.h"

namespace {

[[noreturn]] void mismatch(const char *what) {
    std::fprintf(stderr, "reader_fuzz: %s\n", what);
    std::abort();
}

// The value a double's text stands for, read by the C library (this
// program keeps the "C" locale).
void checkDouble(const tovraReply *r) {
    const std::string text(r->str, static_cast<std::size_t>(r->len));
    const char *digits = text.c_str() + (text[0] == '-' || text[0] == '+' ? 1 : 0);
    double expected = 0;
    if (std::strcmp(digits, "nan") == 0)
        expected = std::nan("");
    else
        expected = std::strtod(text.c_str(), nullptr);
    if (text[0] == '-') expected = std::copysign(expected, -1.0);
    if (std::bit_cast<std::uint64_t>(expected) != std::bit_cast<std::uint64_t>(r->dval))
        mismatch("a double's value is not its text's");
}

void dumpInto(const tovraReply *r, std::string &out) {
    out += std::to_string(r->type);
    switch (r->type) {
        case TOVRA_REPLY_INTEGER:
        case TOVRA_REPLY_BOOL: out += ' ' + std::to_string(r->integer); break;
        case TOVRA_REPLY_ARRAY:
        case TOVRA_REPLY_MAP:
        case TOVRA_REPLY_SET:
        case TOVRA_REPLY_ATTR:
        case TOVRA_REPLY_PUSH:
            if ((r->type == TOVRA_REPLY_MAP || r->type == TOVRA_REPLY_ATTR) && r->elements % 2 != 0)
                mismatch("a map of an odd count");
            out += '[';
            for (std::uint32_t i = 0; i < r->elements; ++i) {
                if (r->element[i] == nullptr) {
                    out += "NULL";
                } else {
                    dumpInto(r->element[i], out);
                }
                out += ',';
            }
            out += ']';
            break;
        case TOVRA_REPLY_NIL: break;
        default:
            if (r->type == TOVRA_REPLY_DOUBLE) {
                checkDouble(r);
                out += ' ' + std::to_string(std::bit_cast<std::uint64_t>(r->dval));
            }
            if (r->type == TOVRA_REPLY_VERB) {
                if (r->vtype[3] != '\0') mismatch("a verbatim format without its NUL");
                out += ' ';
                out.append(r->vtype, 3);
            }
            out += ' ' + std::to_string(r->len) + ':';
            out.append(r->str, static_cast<std::size_t>(r->len));
            if (r->str[r->len] != '\0') out += "NO-NUL";
            break;
    }
}

struct Outcome {
    std::vector<std::string> replies;  // dumps, or the token for a reader without a table
    int err = 0;
    std::string errmsg;
};

void drain(tovraReader *r, bool built, Outcome &out) {
    for (;;) {
        void *reply = nullptr;
        if (tovraReaderGetReply(r, &reply) != TOVRA_OK || reply == nullptr) return;
        const int root_type = built ? static_cast<const tovraReply *>(reply)->type
                                    : static_cast<int>(reinterpret_cast<std::uintptr_t>(reply));
        if (talmoro::detail::lastRootType(r) != root_type) mismatch("the last root's type is not the root's");
        if (built) {
            std::string dump;
            dumpInto(static_cast<const tovraReply *>(reply), dump);
            out.replies.push_back(dump);
            freeReplyObject(reply);
        } else {
            out.replies.push_back(std::to_string(reinterpret_cast<std::uintptr_t>(reply)));
        }
    }
}

// Slice sizes cycle through `sizes`; an empty list feeds everything at once.
Outcome run(const std::uint8_t *wire, std::size_t size, const std::vector<std::size_t> &sizes, bool built) {
    Outcome out;
    tovraReader *r = tovraReaderCreate();
    if (r == nullptr) std::abort();
    if (!built) r->ops = nullptr;
    feed_in_slices(r, wire, size, sizes, [&] { drain(r, built, out); });
    out.err = r->err;
    out.errmsg = r->errmsg;
    tovraReaderFree(r);
    return out;
}

// The root type of a dump, which is what a reader without a table hands over.
std::string rootType(const std::string &dump) { return dump.substr(0, dump.find_first_of(" [")); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t size_bytes = data[0] % 8 + 1;
    if (size < 1 + size_bytes) return 0;
    std::vector<std::size_t> sizes;
    for (std::size_t i = 1; i <= size_bytes; ++i) sizes.push_back(std::size_t{data[i]} + 1);
    const std::uint8_t *wire = data + 1 + size_bytes;
    const std::size_t wire_size = size - 1 - size_bytes;

    const Outcome whole = run(wire, wire_size, {}, true);
    const Outcome sliced = run(wire, wire_size, sizes, true);
    if (whole.replies != sliced.replies) mismatch("sliced feeding gave other replies");
    if (whole.err != sliced.err || whole.errmsg != sliced.errmsg)
        mismatch("sliced feeding ended in another error");

    // Building can run out of memory where checking cannot.
    if (whole.err == TOVRA_ERR_OOM) return 0;
    const Outcome unbuilt = run(wire, wire_size, sizes, false);
    if (unbuilt.replies.size() != whole.replies.size())
        mismatch("a reader without a table took other replies");
    for (std::size_t i = 0; i < whole.replies.size(); ++i)
        if (unbuilt.replies[i] != rootType(whole.replies[i])) mismatch("a token is not the root's type");
    if (unbuilt.err != whole.err || unbuilt.errmsg != whole.errmsg)
        mismatch("a reader without a table ended in another error");
    return 0;
}
