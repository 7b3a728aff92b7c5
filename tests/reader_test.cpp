// The reply reader and the default reply objects it builds.
#include <gtest/gtest.h>

#include <malloc.h>
#ifndef _WIN32
#  include <sys/mman.h>
#  include <unistd.h>
#endif

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <talmoro/talmoro.h>

#include "alloc_failure.h"
#include "own_slots.h"
#include "own_slots_newer.h"
#include "reader.h"
#include "reply.h"

#ifdef _WIN32
#  include <windows.h>  // after the library's headers, which bring in the socket headers first
#  define malloc_usable_size _msize
#endif

namespace {

using namespace std::string_literals;

// Takes a length instead of stopping at a NUL, so binary payloads come out whole: the 7 bytes a,
// CR, LF, b, NUL, c, LF render as "a\r\nb\x00c\n". Quotes and backslashes are escaped too, so two
// different byte strings cannot render alike.
std::string quoted(const char *bytes, std::size_t length) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (std::size_t i = 0; i < length; ++i) {
        // Plain char may be signed. Without the cast 0xff would be negative, and the shift below
        // would index hex before its start; as unsigned it gives "\xff".
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else if (c == '"' || c == '\\')
            out += {'\\', static_cast<char>(c)};
        else if (c >= 0x20 && c < 0x7f)
            out += static_cast<char>(c);
        else
            out += {'\\', 'x', hex[c >> 4], hex[c & 15]};
    }
    return out + "\"";
}

// The shortest text that reads back as the value: "1.5", "1e+300", "inf".
std::string shortest(double value) {
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

bool is_aggregate(std::int32_t type) {
    return type == TOVRA_REPLY_ARRAY || type == TOVRA_REPLY_MAP || type == TOVRA_REPLY_SET ||
           type == TOVRA_REPLY_ATTR || type == TOVRA_REPLY_PUSH;
}

std::string dump(const tovraReply *r);

// Elements in brackets; a map's or an attribute's as key: value pairs.
std::string dumpElements(const tovraReply *r, const char *open, const char *close) {
    EXPECT_EQ(r->element == nullptr, r->elements == 0) << "element array vs count";
    const bool pairs = r->type == TOVRA_REPLY_MAP || r->type == TOVRA_REPLY_ATTR;
    if (pairs && r->elements % 2 != 0) return "ODD COUNT";
    std::string out = open;
    for (std::uint32_t i = 0; i < r->elements && r->element != nullptr; ++i) {
        if (i != 0) out += pairs && i % 2 != 0 ? ": " : ", ";
        out += r->element[i] != nullptr ? dump(r->element[i]) : "NULL SLOT";
    }
    return out + close;
}

// One line per tree. Fields a type leaves unset must still be zero.
std::string dump(const tovraReply *r) {
    const bool text = r->type == TOVRA_REPLY_STRING || r->type == TOVRA_REPLY_STATUS ||
                      r->type == TOVRA_REPLY_ERROR || r->type == TOVRA_REPLY_DOUBLE ||
                      r->type == TOVRA_REPLY_BIGNUM || r->type == TOVRA_REPLY_VERB;
    if (r->type != TOVRA_REPLY_INTEGER && r->type != TOVRA_REPLY_BOOL) {
        EXPECT_EQ(r->integer, 0) << "type " << r->type;
    }
    if (!is_aggregate(r->type)) {
        EXPECT_EQ(r->elements, 0u) << "type " << r->type;
        EXPECT_EQ(r->element, nullptr) << "type " << r->type;
    }
    if (r->type != TOVRA_REPLY_DOUBLE) {
        EXPECT_EQ(std::bit_cast<std::uint64_t>(r->dval), 0u) << "type " << r->type;
    }
    if (r->type != TOVRA_REPLY_VERB) {
        EXPECT_EQ(std::string_view(r->vtype, 4), std::string_view("\0\0\0\0", 4)) << "type " << r->type;
    } else {
        EXPECT_EQ(r->vtype[3], '\0') << "verbatim format without its NUL";
    }
    if (!text) {
        EXPECT_EQ(r->len, 0) << "type " << r->type;
        EXPECT_EQ(r->str, nullptr) << "type " << r->type;
    } else if (r->str == nullptr || r->len < 0) {
        ADD_FAILURE() << "text reply without its bytes";
        return "?";
    } else {
        EXPECT_EQ(r->str[r->len], '\0') << "no NUL after the bytes";
    }
    switch (r->type) {
        case TOVRA_REPLY_STRING: return "str " + quoted(r->str, static_cast<std::size_t>(r->len));
        case TOVRA_REPLY_STATUS: return "status " + quoted(r->str, static_cast<std::size_t>(r->len));
        case TOVRA_REPLY_ERROR: return "error " + quoted(r->str, static_cast<std::size_t>(r->len));
        case TOVRA_REPLY_INTEGER: return "int " + std::to_string(r->integer);
        case TOVRA_REPLY_NIL: return "nil";
        case TOVRA_REPLY_ARRAY: return dumpElements(r, "[", "]");
        case TOVRA_REPLY_DOUBLE:
            return "double " + quoted(r->str, static_cast<std::size_t>(r->len)) + " " + shortest(r->dval);
        case TOVRA_REPLY_BOOL: return "bool " + std::to_string(r->integer);
        case TOVRA_REPLY_MAP: return dumpElements(r, "{", "}");
        case TOVRA_REPLY_SET: return dumpElements(r, "~[", "]");
        case TOVRA_REPLY_ATTR: return dumpElements(r, "|{", "}");
        case TOVRA_REPLY_PUSH: return dumpElements(r, ">[", "]");
        case TOVRA_REPLY_BIGNUM: return "bignum " + quoted(r->str, static_cast<std::size_t>(r->len));
        case TOVRA_REPLY_VERB:
            return "verb " + std::string(r->vtype) + " " + quoted(r->str, static_cast<std::size_t>(r->len));
        default: return "bad type " + std::to_string(r->type);
    }
}

// Takes the untyped pointer that tovraReaderGetReply hands out. The cast holds just for tables
// that make tovraReply records; tokens and the handles further down must not come here. The
// argument's exact type selects the overload above, so this does not call itself.
std::string dump(const void *reply) { return dump(static_cast<const tovraReply *>(reply)); }

// What one run of a reader produced, in a form that outlives it: rendered replies in order, then
// the error state. The defaulted comparison covers all three members, so a correct tree followed
// by a wrong message still counts as a difference.
struct Outcome {
    std::vector<std::string> replies;
    int err = 0;
    std::string errmsg;
    bool operator==(const Outcome &) const = default;
};

// Found by gtest when an Outcome comparison fails. Without it the failure would show raw bytes of
// the struct.
std::ostream &operator<<(std::ostream &os, const Outcome &o) {
    for (const auto &reply : o.replies) os << "\n  " << reply;
    return os << "\n  err " << o.err << " \"" << o.errmsg << "\"";
}

// Takes replies until none is complete or the reader fails.
void drain(tovraReader *r, Outcome &out) {
    // The two ways out look the same to the caller. OK with a null reply means that more bytes are
    // needed, while anything but OK is a failure, which the caller reads from r->err afterwards.
    for (;;) {
        void *reply = nullptr;
        if (tovraReaderGetReply(r, &reply) != TOVRA_OK || reply == nullptr) return;
        // Rendered before the free, because the string must not depend on the tree.
        out.replies.push_back(dump(reply));
        freeReplyObject(reply);
    }
}

// Feeds the wire in slices ending at the given offsets (and at the end),
// each slice in a heap copy of its exact size, taking replies after each.
// The table, when given, must make tovraReply records.
Outcome feedInSlices(std::string_view wire, const std::vector<std::size_t> &cuts,
                     const tovraReplyObjectFunctions *table = nullptr) {
    Outcome out;
    tovraReader *r = tovraReaderCreate();
    // The table is set before the first feed, so a single table makes and releases all objects of
    // this reader.
    if (table != nullptr) r->ops = table;
    std::size_t from = 0;
    // The cuts must ascend and stay within the wire: the slice size is an unsigned difference, and
    // a cut below the previous one would wrap to a huge size. For "+OK\r\n" with a cut at 4 the
    // slices are "+OK\r" and "\n".
    std::vector<std::size_t> ends = cuts;
    ends.push_back(wire.size());
    for (std::size_t end : ends) {
        const std::size_t size = end - from;
        // The copy is freed at the end of each round, so a reader that still looked into an
        // earlier slice would touch freed memory. Its exact size likewise puts the first byte past
        // the slice outside the block.
        auto slice = std::make_unique<char[]>(size);
        std::memcpy(slice.get(), wire.data() + from, size);
        from = end;
        if (tovraReaderFeed(r, slice.get(), static_cast<std::uint32_t>(size)) != TOVRA_OK) break;
        drain(r, out);
    }
    // Copied while the reader exists, since errmsg is read through it.
    out.err = r->err;
    out.errmsg = r->errmsg;
    tovraReaderFree(r);
    return out;
}

// One row of the grammar table. The name becomes part of the test's name, so it must be unique and
// made of letters, digits and underscores. The replies use the notation of dump.
struct GrammarCase {
    const char *name;
    std::string wire;
    std::vector<std::string> replies;
    int err;
    std::string errmsg;
};

// Success means that no error arose, not that the wire was used up: a row may end in the middle of
// a reply and then simply lists fewer replies, or none.
GrammarCase ok(const char *name, std::string wire, std::vector<std::string> replies) {
    return {name, std::move(wire), std::move(replies), 0, ""};
}

// The replies listed are those completed before the error. A reply that was under way when it
// struck is not among them.
GrammarCase fails(const char *name, std::string wire, std::vector<std::string> replies, int err,
                  std::string errmsg) {
    return {name, std::move(wire), std::move(replies), err, std::move(errmsg)};
}

// nested(2, ":1\r\n") gives "*1\r\n*1\r\n:1\r\n". Each level is an array of one element, so the
// innermost reply closes all of them at once.
std::string nested(int levels, const std::string &innermost) {
    std::string wire;
    for (int i = 0; i < levels; ++i) wire += "*1\r\n";
    return wire + innermost;
}

// Arrays may sit at depths 0 to 7: eight_levels opens eight around an integer and passes, and a
// ninth fails, also when a sibling came first. This string must stay above grammar_cases, because
// namespace-scope objects of one file are initialized in the order of their definitions and the
// table copies it.
const std::string too_deep = "No support for nested multi bulk replies with depth > 7";
// The argument already carries its quotes and escapes. The rows spell it out by hand instead of
// calling quoted, which would for example render a tab as \x09 where the reader says \t.
std::string typeByteError(const std::string &rendered) {
    return "Protocol error, got " + rendered + " as reply type byte";
}

const GrammarCase grammar_cases[] = {
    ok("status", "+OK\r\n", {"status \"OK\""}),
    ok("empty_status", "+\r\n", {"status \"\""}),
    ok("status_with_lone_crs", "+a\rb\r\r\n", {"status \"a\\rb\\r\""}),
    ok("error", "-ERR wrong kind\r\n", {"error \"ERR wrong kind\""}),
    ok("integers", ":-5\r\n:+7\r\n:0\r\n:\r\n:-\r\n:abc\r\n:12a\r\n:-x\r\n",
       {"int -5", "int 7", "int 0", "int 0", "int 0", "int -1", "int -1", "int -1"}),
    ok("integer_limits", ":9223372036854775807\r\n:-9223372036854775808\r\n",
       {"int 9223372036854775807", "int -9223372036854775808"}),
    ok("integer_wraps", ":18446744073709551615\r\n:18446744073709551617\r\n", {"int -1", "int 1"}),
    ok("integer_stops_at_first_cr", ":12\r34\r\n", {"int 12"}),
    ok("bulk", "$5\r\nhello\r\n", {"str \"hello\""}),
    ok("empty_bulk", "$0\r\n\r\n", {"str \"\""}),
    ok("bulk_binary_payload", "$7\r\na\r\nb\0c\n\r\n"s, {"str \"a\\r\\nb\\x00c\\n\""}),
    ok("bulk_trailer_unexamined", "$3\r\nabcXY:1\r\n", {"str \"abc\"", "int 1"}),
    ok("bulk_empty_length_line", "$\r\nxx", {"str \"\""}),
    ok("bulk_nils", "$-1\r\n$-7\r\n$abc\r\n", {"nil", "nil", "nil"}),
    ok("array_worked_example", "*3\r\n:1\r\n$5\r\nhello\r\n$-1\r\n", {"[int 1, str \"hello\", nil]"}),
    ok("nested_array", "*2\r\n*1\r\n+OK\r\n:7\r\n", {"[[status \"OK\"], int 7]"}),
    ok("array_nil_and_empty_forms", "*-1\r\n*0\r\n*-3\r\n*x\r\n", {"nil", "[]", "[]", "nil"}),
    ok("arrays_ending_together", "*2\r\n*2\r\n:1\r\n*1\r\n*0\r\n:2\r\n", {"[[int 1, [[]]], int 2]"}),
    ok("pipelined", "+OK\r\n*2\r\n-E\r\n$0\r\n\r\n:3\r\n",
       {"status \"OK\"", "[error \"E\", str \"\"]", "int 3"}),
    ok("eight_levels", nested(8, ":1\r\n"), {"[[[[[[[[int 1]]]]]]]]"}),
    fails("nine_levels", nested(9, ":1\r\n"), {}, TOVRA_ERR_PROTOCOL, too_deep),
    fails("nine_levels_after_siblings", "*2\r\n:1\r\n" + nested(8, ":1\r\n"), {}, TOVRA_ERR_PROTOCOL,
          too_deep),
    ok("largest_bulk_waits", "$2147483647\r\n", {}),
    fails("bulk_too_long", "*2\r\n$1\r\na\r\n$2147483648\r\n", {}, TOVRA_ERR_PROTOCOL,
          "Protocol error, bulk string length exceeds 2147483647"),
    fails("count_too_large", "*1\r\n*2147483648\r\n", {}, TOVRA_ERR_PROTOCOL,
          "Protocol error, multi bulk count exceeds 2147483647"),
    fails("type_byte_x", "x", {}, TOVRA_ERR_PROTOCOL, typeByteError("\"x\"")),
    fails("type_byte_lf", "\n", {}, TOVRA_ERR_PROTOCOL, typeByteError("\"\\n\"")),
    fails("type_byte_1", "\x01", {}, TOVRA_ERR_PROTOCOL, typeByteError("\"\\x01\"")),
    fails("type_byte_escapes", "\"", {}, TOVRA_ERR_PROTOCOL, typeByteError("\"\\\"\"")),
    fails("type_byte_high", "\xff", {}, TOVRA_ERR_PROTOCOL, typeByteError("\"\\xff\"")),
    fails("type_byte_nul", "\0"s, {}, TOVRA_ERR_PROTOCOL, typeByteError("\"\\x00\"")),
    fails("error_after_a_reply", "+OK\r\n\t", {"status \"OK\""}, TOVRA_ERR_PROTOCOL,
          typeByteError("\"\\t\"")),
    fails("error_inside_array", "*3\r\n:1\r\n$2\r\nab\r\n&", {}, TOVRA_ERR_PROTOCOL, typeByteError("\"&\"")),
    ok("incomplete_status", "+OK\r", {}),
    ok("incomplete_array", "*2\r\n:1\r\n", {}),
};

// Makes gtest name a failing row by its short name instead of dumping the struct's bytes.
void PrintTo(const GrammarCase &c, std::ostream *os) { *os << c.name; }

// Carries no state of its own; the tests build a fresh reader for each feeding.
class Grammar : public ::testing::TestWithParam<GrammarCase> {};

// Any slicing gives what the one-piece feed gives; partial trees and the
// buffer of a failed reader are released (the tracker sees every block).
TEST_P(Grammar, SameOutcomeInAnySlicing) {
    const GrammarCase &c = GetParam();
    // The one expectation is compared with all slicings, so a row states its outcome once and
    // cannot depend on where the cuts fall.
    const Outcome expected{c.replies, c.err, c.errmsg};
    talmoro::testing::AllocationTracker tracker;

    EXPECT_EQ(feedInSlices(c.wire, {}), expected) << "fed whole";

    // Offsets run from 1 to size - 1, because feedInSlices adds the end itself. For a wire of one
    // byte, such as "x", the list stays empty and the call repeats the whole feed.
    std::vector<std::size_t> every_byte;
    for (std::size_t i = 1; i < c.wire.size(); ++i) every_byte.push_back(i);
    EXPECT_EQ(feedInSlices(c.wire, every_byte), expected) << "fed byte by byte";

    // Two pieces reach states that single bytes do not: a token cut once and then completed
    // together with all that follows it. For "+OK\r\n" the cuts are 1 to 4, the last one between
    // CR and LF.
    for (std::size_t cut = 1; cut < c.wire.size(); ++cut)
        EXPECT_EQ(feedInSlices(c.wire, {cut}), expected) << "split at " << cut;

    EXPECT_EQ(tracker.live(), 0u) << "blocks leaked";
}

// The row's name replaces gtest's running number, so that a single row can be picked with a
// filter.
INSTANTIATE_TEST_SUITE_P(Reader, Grammar, ::testing::ValuesIn(grammar_cases),
                         [](const auto &row) { return std::string(row.param.name); });

// ---- The newer protocol ------------------------------------------------------

std::string nestedIn(const std::vector<std::string> &levels, const std::string &innermost) {
    std::string wire;
    for (const std::string &level : levels) wire += level;
    return wire + innermost;
}

const std::string streamed = "Protocol error: streamed replies are not supported";
const std::string bad_double = "Protocol error: bad double";
const std::string bad_count = "Protocol error: bad element count";
const std::string bad_verbatim = "Protocol error: bad verbatim string";
const std::string many_digits(900, '0');

const GrammarCase newer_grammar_cases[] = {
    ok("null", "_\r\n", {"nil"}),
    ok("booleans", "#t\r\n#f\r\n", {"bool 1", "bool 0"}),
    ok("doubles", ",1.5\r\n,-0.25\r\n,1e10\r\n,3.14E-2\r\n,.5\r\n,5.\r\n,000123.4500\r\n,+2\r\n",
       {"double \"1.5\" 1.5", "double \"-0.25\" -0.25", "double \"1e10\" 1e+10", "double \"3.14E-2\" 0.0314",
        "double \".5\" 0.5", "double \"5.\" 5", "double \"000123.4500\" 123.45", "double \"+2\" 2"}),
    ok("double_infinities_and_nan", ",inf\r\n,-inf\r\n,+inf\r\n,nan\r\n",
       {"double \"inf\" inf", "double \"-inf\" -inf", "double \"+inf\" inf", "double \"nan\" nan"}),
    ok("double_zeros", ",0\r\n,-0\r\n,-0.000e5\r\n",
       {"double \"0\" 0", "double \"-0\" -0", "double \"-0.000e5\" -0"}),
    ok("double_range", ",1e400\r\n,-1e400\r\n,1e-400\r\n,4.9e-324\r\n,1e0000000000000000000000001\r\n",
       {"double \"1e400\" inf", "double \"-1e400\" -inf", "double \"1e-400\" 0", "double \"4.9e-324\" 5e-324",
        "double \"1e0000000000000000000000001\" 10"}),
    // The nearest double, rounding halfway cases to even: the digits past
    // those kept still count.
    ok("double_rounding",
       ",0.1000000000000000055511151231257827021181583404541015625\r\n,9007199254740993\r\n,"
       "9007199254740993." +
           many_digits + "1\r\n,12345678901234567890123\r\n",
       {"double \"0.1000000000000000055511151231257827021181583404541015625\" 0.1",
        "double \"9007199254740993\" 9007199254740992",
        "double \"9007199254740993." + many_digits + "1\" 9007199254740994",
        "double \"12345678901234567890123\" 1.2345678901234568e+22"}),
    ok("big_numbers", "(3492890328409238509324850943850943825024385\r\n(-12\r\n(0\r\n",
       {"bignum \"3492890328409238509324850943850943825024385\"", "bignum \"-12\"", "bignum \"0\""}),
    ok("verbatim_strings", "=15\r\ntxt:Some string\r\n=4\r\nmkd:\r\n=11\r\ntxt:a\r\nb\0:\n\r\n"s,
       {"verb txt \"Some string\"", "verb mkd \"\"", "verb txt \"a\\r\\nb\\x00:\\n\""}),
    ok("blob_errors", "!21\r\nSYNTAX invalid syntax\r\n!0\r\n\r\n!4\r\na\r\nb\r\n",
       {"error \"SYNTAX invalid syntax\"", "error \"\"", "error \"a\\r\\nb\""}),
    ok("map", "%2\r\n+first\r\n:1\r\n$6\r\nsecond\r\n#f\r\n",
       {"{status \"first\": int 1, str \"second\": bool 0}"}),
    ok("empty_aggregates", "%0\r\n~0\r\n>0\r\n", {"{}", "~[]", ">[]"}),
    ok("nil_aggregates", "%-1\r\n~-1\r\n>-1\r\n", {"nil", "nil", "nil"}),
    ok("set", "~3\r\n:1\r\n$1\r\na\r\n,2.5\r\n", {"~[int 1, str \"a\", double \"2.5\" 2.5]"}),
    ok("push", ">3\r\n$7\r\nmessage\r\n$2\r\nch\r\n$2\r\nhi\r\n",
       {">[str \"message\", str \"ch\", str \"hi\"]"}),
    ok("nested_aggregates", "%2\r\n~2\r\n:1\r\n*1\r\n_\r\n%1\r\n>0\r\n~0\r\n$1\r\nk\r\n*2\r\n%0\r\n(7\r\n",
       {"{~[int 1, [nil]]: {>[]: ~[]}, str \"k\": [{}, bignum \"7\"]}"}),
    ok("pipelined_with_the_first_protocol", "+OK\r\n%1\r\n$1\r\na\r\n:1\r\n:2\r\n>1\r\n+x\r\n$-1\r\n",
       {"status \"OK\"", "{str \"a\": int 1}", "int 2", ">[status \"x\"]", "nil"}),
    // Attributes are dropped; the item after one takes its place.
    ok("attribute_before_a_reply",
       "|1\r\n+key-popularity\r\n%2\r\n$1\r\na\r\n,0.1923\r\n$1\r\nb\r\n,0.0012\r\n*2\r\n:2039123\r\n:"
       "9543892\r\n",
       {"[int 2039123, int 9543892]"}),
    ok("attributes_in_a_row", "|0\r\n|1\r\n+a\r\n+b\r\n+OK\r\n:1\r\n", {"status \"OK\"", "int 1"}),
    ok("attribute_of_every_type",
       "|3\r\n,1\r\n#t\r\n~2\r\n=5\r\ntxt:x\r\n(1\r\n>1\r\n!1\r\nE\r\n_\r\n%0\r\n:3\r\n", {"int 3"}),
    ok("attributes_inside_aggregates",
       "*3\r\n|1\r\n+ttl\r\n:3600\r\n:1\r\n:2\r\n|1\r\n+a\r\n|1\r\n+b\r\n+c\r\n+d\r\n%1\r\n|0\r\n$1\r\nk\r\n|"
       "0\r\n*1\r\n|0\r\n:9\r\n",
       {"[int 1, int 2, {str \"k\": [int 9]}]"}),
    ok("attribute_before_the_last_element", "~2\r\n:1\r\n|1\r\n+a\r\n+b\r\n:2\r\n+OK\r\n",
       {"~[int 1, int 2]", "status \"OK\""}),
    ok("attribute_waits_for_its_reply", "|1\r\n+a\r\n+b\r\n", {}),
    ok("eight_levels_of_every_aggregate",
       nestedIn({"*1\r\n", "%1\r\n+k\r\n", "~1\r\n", ">1\r\n", "%1\r\n:1\r\n", "*1\r\n", "~1\r\n", ">1\r\n"},
                "_\r\n"),
       {"[{status \"k\": ~[>[{int 1: [~[>[nil]]]}]]}]"}),
    fails("nine_levels_with_a_map", nested(8, "%1\r\n+k\r\n+v\r\n"), {}, TOVRA_ERR_PROTOCOL, too_deep),
    fails("nine_levels_with_a_push", nested(8, ">0\r\n"), {}, TOVRA_ERR_PROTOCOL, too_deep),
    ok("attribute_at_the_eighth_level", nested(7, "|1\r\n+k\r\n+v\r\n:1\r\n"), {"[[[[[[[int 1]]]]]]]"}),
    fails("attribute_is_a_level", nested(8, "|1\r\n+k\r\n+v\r\n:1\r\n"), {}, TOVRA_ERR_PROTOCOL, too_deep),
    fails("attribute_value_past_the_limit", nested(7, "|1\r\n+k\r\n*1\r\n:1\r\n:1\r\n"), {},
          TOVRA_ERR_PROTOCOL, too_deep),
    // Malformed items, each after a good reply that comes out first.
    fails("bad_boolean", "#t\r\n#x\r\n", {"bool 1"}, TOVRA_ERR_PROTOCOL, "Protocol error: bad boolean"),
    fails("empty_boolean", "#\r\n", {}, TOVRA_ERR_PROTOCOL, "Protocol error: bad boolean"),
    fails("long_boolean", "#tt\r\n", {}, TOVRA_ERR_PROTOCOL, "Protocol error: bad boolean"),
    fails("empty_double", ",\r\n", {}, TOVRA_ERR_PROTOCOL, bad_double),
    fails("double_of_letters", ",abc\r\n", {}, TOVRA_ERR_PROTOCOL, bad_double),
    fails("double_with_a_tail", ",1.5x\r\n", {}, TOVRA_ERR_PROTOCOL, bad_double),
    fails("double_without_exponent_digits", ",1e\r\n", {}, TOVRA_ERR_PROTOCOL, bad_double),
    fails("double_with_a_bare_exponent_sign", ",1e+\r\n", {}, TOVRA_ERR_PROTOCOL, bad_double),
    fails("double_of_a_sign", ",-\r\n", {}, TOVRA_ERR_PROTOCOL, bad_double),
    fails("double_of_a_point", ",.\r\n", {}, TOVRA_ERR_PROTOCOL, bad_double),
    fails("double_with_a_comma", ",1,5\r\n", {}, TOVRA_ERR_PROTOCOL, bad_double),
    fails("double_with_a_space", ", 1\r\n", {}, TOVRA_ERR_PROTOCOL, bad_double),
    fails("double_in_hex", ",0x10\r\n", {}, TOVRA_ERR_PROTOCOL, bad_double),
    fails("double_infinity_spelt_out", ",infinity\r\n", {}, TOVRA_ERR_PROTOCOL, bad_double),
    fails("double_infinity_in_capitals", ",Inf\r\n", {}, TOVRA_ERR_PROTOCOL, bad_double),
    fails("double_exponent_only", ",e5\r\n", {}, TOVRA_ERR_PROTOCOL, bad_double),
    fails("double_two_points", ",1.2.3\r\n", {}, TOVRA_ERR_PROTOCOL, bad_double),
    fails("bad_null", "_x\r\n", {}, TOVRA_ERR_PROTOCOL, "Protocol error: bad null"),
    fails("empty_big_number", "(\r\n", {}, TOVRA_ERR_PROTOCOL, "Protocol error: bad big number"),
    fails("big_number_of_a_sign", "(-\r\n", {}, TOVRA_ERR_PROTOCOL, "Protocol error: bad big number"),
    fails("big_number_with_a_plus", "(+1\r\n", {}, TOVRA_ERR_PROTOCOL, "Protocol error: bad big number"),
    fails("big_number_with_a_point", "(1.5\r\n", {}, TOVRA_ERR_PROTOCOL, "Protocol error: bad big number"),
    fails("verbatim_too_short", "=3\r\ntxt\r\n", {}, TOVRA_ERR_PROTOCOL, bad_verbatim),
    fails("verbatim_without_colon", "=5\r\ntxt-a\r\n", {}, TOVRA_ERR_PROTOCOL, bad_verbatim),
    fails("verbatim_nil", "=-1\r\n", {}, TOVRA_ERR_PROTOCOL, bad_verbatim),
    fails("verbatim_bad_length", "=1x\r\n", {}, TOVRA_ERR_PROTOCOL, bad_verbatim),
    fails("verbatim_too_long", "=2147483648\r\n", {}, TOVRA_ERR_PROTOCOL,
          "Protocol error, bulk string length exceeds 2147483647"),
    ok("verbatim_waits_for_its_colon", "=6\r\ntxt", {}),
    fails("blob_error_nil", "!-1\r\n", {}, TOVRA_ERR_PROTOCOL, "Protocol error: bad blob error length"),
    fails("blob_error_bad_length", "!+3\r\nabc\r\n", {}, TOVRA_ERR_PROTOCOL,
          "Protocol error: bad blob error length"),
    fails("map_negative_count", "%-2\r\n", {}, TOVRA_ERR_PROTOCOL, bad_count),
    fails("set_negative_count", "~-5\r\n", {}, TOVRA_ERR_PROTOCOL, bad_count),
    fails("push_bad_count", ">x\r\n", {}, TOVRA_ERR_PROTOCOL, bad_count),
    fails("map_empty_count", "%\r\n", {}, TOVRA_ERR_PROTOCOL, bad_count),
    fails("attribute_nil", "|-1\r\n", {}, TOVRA_ERR_PROTOCOL, bad_count),
    fails("map_count_doubles_past_the_limit", "%1073741824\r\n", {}, TOVRA_ERR_PROTOCOL,
          "Protocol error, multi bulk count exceeds 2147483647"),
    ok("largest_map_waits", "%1073741823\r\n", {}),
    fails("set_count_too_large", "~2147483648\r\n", {}, TOVRA_ERR_PROTOCOL,
          "Protocol error, multi bulk count exceeds 2147483647"),
    fails("error_inside_a_map", "%2\r\n:1\r\n:2\r\n:3\r\n,x\r\n", {}, TOVRA_ERR_PROTOCOL, bad_double),
    fails("error_inside_a_dropped_attribute", "|1\r\n:1\r\n#?\r\n:2\r\n", {}, TOVRA_ERR_PROTOCOL,
          "Protocol error: bad boolean"),
    // Streamed replies, and their pieces.
    fails("streamed_string", "+OK\r\n$?\r\n;4\r\nabcd\r\n;0\r\n", {"status \"OK\""}, TOVRA_ERR_PROTOCOL,
          streamed),
    fails("streamed_array", "*?\r\n:1\r\n.\r\n", {}, TOVRA_ERR_PROTOCOL, streamed),
    fails("streamed_map", "%?\r\n", {}, TOVRA_ERR_PROTOCOL, streamed),
    fails("streamed_set", "~?\r\n", {}, TOVRA_ERR_PROTOCOL, streamed),
    fails("streamed_push", ">?\r\n", {}, TOVRA_ERR_PROTOCOL, streamed),
    fails("streamed_attribute", "|?\r\n", {}, TOVRA_ERR_PROTOCOL, streamed),
    fails("streamed_verbatim", "=?\r\n", {}, TOVRA_ERR_PROTOCOL, streamed),
    fails("streamed_blob_error", "!?\r\n", {}, TOVRA_ERR_PROTOCOL, streamed),
    fails("streamed_string_element", "*2\r\n:1\r\n$?\r\n", {}, TOVRA_ERR_PROTOCOL, streamed),
    fails("streamed_array_element", "~2\r\n:1\r\n*?\r\n", {}, TOVRA_ERR_PROTOCOL, streamed),
    fails("stray_chunk", ";4\r\nabcd\r\n", {}, TOVRA_ERR_PROTOCOL, streamed),
    fails("stray_end", "*1\r\n.\r\n", {}, TOVRA_ERR_PROTOCOL, streamed),
    // Only a "?" alone announces a stream: other malformed lengths of the
    // first protocol read as they always did.
    ok("question_mark_with_more", "$?x\r\n*?1\r\n", {"nil", "nil"}),
};

INSTANTIATE_TEST_SUITE_P(NewerProtocol, Grammar, ::testing::ValuesIn(newer_grammar_cases),
                         [](const auto &row) { return std::string(row.param.name); });

// A depth of -1 stands for no reply under way, and the first array or scalar of a reply then sits
// in frame 0. The buffer exists from the start, so a null buf is a sign of failure and not of
// emptiness.
TEST(Reader, NewReaderIsIdleAndEmptyFeedsChangeNothing) {
    tovraReader *r = tovraReaderCreate();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->err, 0);
    EXPECT_STREQ(r->errmsg, "");
    ASSERT_NE(r->buf, nullptr);
    EXPECT_EQ(moxlength(r->buf), 0u);
    EXPECT_EQ(r->maxspare, 16384u);
    EXPECT_EQ(r->depth, -1);
    EXPECT_NE(r->ops, nullptr);
    EXPECT_EQ(r->userdata, nullptr);

    // Points the output at something nonnull first, so the null seen afterwards must have been
    // written by the call and is not a leftover.
    int sentinel = 0;
    void *reply = &sentinel;
    EXPECT_EQ(tovraReaderGetReply(r, &reply), TOVRA_OK);
    EXPECT_EQ(reply, nullptr);
    // Either half of an empty feed is enough: a null pointer with a length of 5 and a valid
    // pointer with a length of 0 both succeed and add nothing.
    EXPECT_EQ(tovraReaderFeed(r, nullptr, 5), TOVRA_OK);
    EXPECT_EQ(tovraReaderFeed(r, "+OK\r\n", 0), TOVRA_OK);
    EXPECT_EQ(r->len, 0u);
    EXPECT_EQ(r->depth, -1);
    tovraReaderFree(r);
}

// The wire opens an array, completes one of its elements and then fails, so there is a partial
// tree to drop as well as a buffer. The reader keeps the error and its message but holds neither
// of them any longer.
TEST(Reader, ErrorIsFinal) {
    tovraReader *r = tovraReaderCreate();
    ASSERT_EQ(tovraReaderFeed(r, "*2\r\n:1\r\n?", 9), TOVRA_OK);
    void *reply = nullptr;
    ASSERT_EQ(tovraReaderGetReply(r, &reply), TOVRA_ERR);
    // A copy, so the comparison at the end can show that later calls left the message as it was.
    const std::string message = r->errmsg;
    EXPECT_EQ(message, typeByteError("\"?\""));
    EXPECT_EQ(r->buf, nullptr);
    EXPECT_EQ(r->reply, nullptr);
    EXPECT_EQ(r->depth, -1);

    // Well-formed bytes do not revive the reader; both entry points report the first error until
    // it is freed.
    EXPECT_EQ(tovraReaderFeed(r, "+OK\r\n", 5), TOVRA_ERR);
    int sentinel = 0;
    reply = &sentinel;
    EXPECT_EQ(tovraReaderGetReply(r, &reply), TOVRA_ERR);
    EXPECT_EQ(reply, nullptr);
    // A caller without a place for the reply gets the same refusal, so the null pointer must not
    // be written through on the error path.
    EXPECT_EQ(tovraReaderGetReply(r, nullptr), TOVRA_ERR);
    EXPECT_EQ(r->err, TOVRA_ERR_PROTOCOL);
    EXPECT_EQ(r->errmsg, message);
    tovraReaderFree(r);
}

TEST(Reader, ConsumedBytesAreDiscardedFrom1024On) {
    tovraReader *r = tovraReaderCreate();
    std::string wire;
    for (int i = 0; i < 300; ++i) wire += "+OK\r\n";
    ASSERT_EQ(tovraReaderFeed(r, wire.data(), static_cast<std::uint32_t>(wire.size())), TOVRA_OK);
    // Each reply takes 5 bytes. After 204 of them pos is 1020, below the threshold; the 205th
    // brings it to 1025, and the remaining 1500 - 1025 = 475 bytes move to the front. Moving them
    // in larger lots spares a copy for each small reply. The loop goes on to the end to show that
    // the moved bytes still parse.
    for (int taken = 1; taken <= 300; ++taken) {
        void *reply = nullptr;
        ASSERT_EQ(tovraReaderGetReply(r, &reply), TOVRA_OK);
        ASSERT_NE(reply, nullptr) << "reply " << taken;
        freeReplyObject(reply);
        if (taken == 204) {  // 1020 bytes consumed: kept in place
            EXPECT_EQ(r->pos, 1020u);
            EXPECT_EQ(r->len, 1500u);
        } else if (taken == 205) {  // 1025: moved to the front
            EXPECT_EQ(r->pos, 0u);
            EXPECT_EQ(r->len, 475u);
            EXPECT_EQ(moxlength(r->buf), 475u);
        }
    }
    void *reply = nullptr;
    EXPECT_EQ(tovraReaderGetReply(r, &reply), TOVRA_OK);
    EXPECT_EQ(reply, nullptr);
    tovraReaderFree(r);
}

TEST(Reader, EmptiedBufferWithMoreSpareThanMaxspareIsReplaced) {
    // The wire is 8 + 65536 + 2 = 65546 bytes, so once the reply is taken the buffer is empty but
    // has more than 65536 bytes to spare.
    const std::string big = "$65536\r\n" + std::string(65536, 'b') + "\r\n";
    struct Case {
        std::uint32_t maxspare;
        bool replaced;
    };
    // A maxspare of 16384 is exceeded and the buffer goes, one of 1048576 is not, and 0 switches
    // the rule off instead of allowing no spare at all.
    for (const Case c : {Case{16384, true}, Case{0, false}, Case{1u << 20, false}}) {
        SCOPED_TRACE(c.maxspare);
        tovraReader *r = tovraReaderCreate();
        r->maxspare = c.maxspare;
        ASSERT_EQ(tovraReaderFeed(r, big.data(), static_cast<std::uint32_t>(big.size())), TOVRA_OK);
        void *reply = nullptr;
        ASSERT_EQ(tovraReaderGetReply(r, &reply), TOVRA_OK);
        ASSERT_NE(reply, nullptr);
        EXPECT_EQ(static_cast<tovraReply *>(reply)->len, 65536);
        freeReplyObject(reply);
        // Taking the reply empties the buffer but leaves its spare in place. The replacement
        // happens in the next feed, which is why spare is measured on both sides of that call.
        ASSERT_EQ(r->len, 0u);
        ASSERT_GT(moxspare(r->buf), 65536u);

        ASSERT_EQ(tovraReaderFeed(r, "+OK\r\n", 5), TOVRA_OK);
        // A new buffer for five bytes has little to spare, while a kept one still has tens of
        // thousands, so the exact bound of 100 does not matter.
        EXPECT_EQ(moxspare(r->buf) < 100, c.replaced) << "spare " << moxspare(r->buf);
        ASSERT_EQ(tovraReaderGetReply(r, &reply), TOVRA_OK);
        ASSERT_NE(reply, nullptr);
        EXPECT_EQ(dump(reply), "status \"OK\"");
        freeReplyObject(reply);
        tovraReaderFree(r);
    }
}

// Without a table a reader checks replies without building anything and
// hands over each root's type code.
TEST(Reader, NullTableHandsOverTypeCodesAndAllocatesNothing) {
    talmoro::testing::AllocationTracker tracker;
    tovraReader *r = tovraReaderCreate();
    // A new reader comes with the default table, so the null has to be set explicitly and before
    // any reply is read.
    r->ops = nullptr;
    const std::string wire = "+OK\r\n-E\r\n:1\r\n$1\r\na\r\n$-1\r\n*-1\r\n*0\r\n*2\r\n*1\r\n:1\r\n$-1\r\n";
    ASSERT_EQ(tovraReaderFeed(r, wire.data(), static_cast<std::uint32_t>(wire.size())), TOVRA_OK);
    tracker.fail_at(0);  // counts attempts from here
    std::vector<std::uintptr_t> tokens;
    void *reply = nullptr;
    while (tovraReaderGetReply(r, &reply) == TOVRA_OK && reply != nullptr)
        tokens.push_back(reinterpret_cast<std::uintptr_t>(reply));
    // One token for each root, in wire order: status 5, error 6, integer 3, string 1, both nil
    // forms 4, and arrays 2. The last array holds a nested array and a nil, yet it yields a single
    // 2, since elements are checked but not handed over.
    EXPECT_EQ(tokens, (std::vector<std::uintptr_t>{5, 6, 3, 1, 4, 4, 2, 2}));
    EXPECT_EQ(tracker.attempts(), 0);
    EXPECT_EQ(r->err, 0);

    // An error mid-reply releases nothing: the root is a token.
    ASSERT_EQ(tovraReaderFeed(r, "*2\r\n:1\r\n&", 9), TOVRA_OK);
    EXPECT_EQ(tovraReaderGetReply(r, &reply), TOVRA_ERR);
    EXPECT_EQ(r->errmsg, typeByteError("\"&\""));
    tovraReaderFree(r);
    EXPECT_EQ(tracker.live(), 0u);
}

// A table that logs every call, with objects of its own: an object is the
// address of its number.
struct Recorder {
    tovraReader *reader = nullptr;
    // A deque, because its push_back leaves earlier elements where they are. The reader keeps the
    // addresses in its frames and hands the root's back; a vector would move them as it grows.
    std::deque<int> objects;
    std::vector<std::string> log;
    // Calls are counted from 1, so the default of 0 matches none of them.
    int fail_on_call = 0;  // this making call returns null
    int calls = 0;
};

// The table holds plain function pointers, which cannot capture, and the release function gets
// just the root and no frame with userdata. It must be set before the reader parses and stay set
// until the reader is freed.
Recorder *current_recorder = nullptr;

// Shared by the four making functions. It numbers the new object, logs what the frame said about
// it and returns its address, which the reader then stores in the frame, so that elements find it
// as parent->obj.
void *record(const tovraReadTask *task, const std::string &what) {
    Recorder &rec = *current_recorder;
    EXPECT_EQ(task->userdata, &rec) << "the frame lacks the reader's userdata";
    // Fails before an object or a log line exists, so the log shows just the objects that were
    // made.
    if (++rec.calls == rec.fail_on_call) return nullptr;
    rec.objects.push_back(static_cast<int>(rec.objects.size()) + 1);
    std::string line = "#" + std::to_string(rec.objects.back()) + " " + what + " frame " +
                       std::to_string(task - rec.reader->stack) + " idx " + std::to_string(task->idx);
    if (task->parent != nullptr) {
        // The parent is the frame directly below in the reader's stack, so the frame number in the
        // log is also the nesting depth.
        EXPECT_EQ(task->parent, task - 1);
        line += " in #" + std::to_string(*static_cast<int *>(task->parent->obj));
    }
    rec.log.push_back(line);
    return &rec.objects.back();
}

const tovraReplyObjectFunctions recording_table = {
    [](const tovraReadTask *t, const char *s, std::int32_t n) {
        return record(t, "type " + std::to_string(t->type) + " " + quoted(s, static_cast<std::size_t>(n)));
    },
    [](const tovraReadTask *t, std::int32_t n) { return record(t, "array " + std::to_string(n)); },
    [](const tovraReadTask *t, long long v) { return record(t, "integer " + std::to_string(v)); },
    [](const tovraReadTask *t) { return record(t, "nil"); },
    [](void *root) {
        current_recorder->log.push_back("release #" + std::to_string(*static_cast<int *>(root)));
    },
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

TEST(Reader, CustomTableGetsFramesWithParentIndexAndUserdata) {
    Recorder rec;
    current_recorder = &rec;
    rec.reader = tovraReaderCreate();
    rec.reader->ops = &recording_table;
    rec.reader->userdata = &rec;
    // The root is in frame 0 with idx -1, as it is no element. The inner array is element 1 of the
    // root, and its own elements use frame 2 and count from 0 again. Once it is full, "ab"
    // continues in frame 1 with idx 2.
    const std::string wire = "*3\r\n+OK\r\n*2\r\n:7\r\n$-1\r\n$2\r\nab\r\n";
    ASSERT_EQ(tovraReaderFeed(rec.reader, wire.data(), static_cast<std::uint32_t>(wire.size())), TOVRA_OK);
    void *reply = nullptr;
    ASSERT_EQ(tovraReaderGetReply(rec.reader, &reply), TOVRA_OK);
    EXPECT_EQ(reply, &rec.objects.front());
    EXPECT_EQ(rec.log, (std::vector<std::string>{
                           "#1 array 3 frame 0 idx -1",
                           "#2 type 5 \"OK\" frame 1 idx 0 in #1",
                           "#3 array 2 frame 1 idx 1 in #1",
                           "#4 integer 7 frame 2 idx 0 in #3",
                           "#5 nil frame 2 idx 1 in #3",
                           "#6 type 1 \"ab\" frame 1 idx 2 in #1",
                       }));

    // A null result is the out-of-memory error, and the partial tree goes.
    rec.log.clear();
    // Counting restarts with this wire, so the third call is the inner array, after the root and
    // the status. Objects are not reset, and the numbers go on from 7. Just root #7 is released:
    // freeing what is linked below it is the table's duty, not the reader's.
    rec.calls = 0;
    rec.fail_on_call = 3;
    ASSERT_EQ(tovraReaderFeed(rec.reader, wire.data(), static_cast<std::uint32_t>(wire.size())), TOVRA_OK);
    EXPECT_EQ(tovraReaderGetReply(rec.reader, &reply), TOVRA_ERR);
    EXPECT_EQ(rec.reader->err, TOVRA_ERR_OOM);
    EXPECT_STREQ(rec.reader->errmsg, "Out of memory");
    EXPECT_EQ(rec.log, (std::vector<std::string>{
                           "#7 array 3 frame 0 idx -1",
                           "#8 type 5 \"OK\" frame 1 idx 0 in #7",
                           "release #7",
                       }));
    tovraReaderFree(rec.reader);
    current_recorder = nullptr;
}

// With makeArray missing an array is a token, so its elements get no parent
// to link into; the reader releases what they would have leaked.
TEST(Reader, TableWithoutMakeArrayGivesElementsNoParent) {
    talmoro::testing::AllocationTracker tracker;
    tovraReader *r = tovraReaderCreate();
    tovraReplyObjectFunctions table = *r->ops;
    table.makeArray = nullptr;
    r->ops = &table;
    const std::string wire = "*3\r\n+OK\r\n*2\r\n:7\r\n$-1\r\n$2\r\nab\r\n:5\r\n";
    ASSERT_EQ(tovraReaderFeed(r, wire.data(), static_cast<std::uint32_t>(wire.size())), TOVRA_OK);
    void *reply = nullptr;
    ASSERT_EQ(tovraReaderGetReply(r, &reply), TOVRA_OK);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(reply), std::uintptr_t{TOVRA_REPLY_ARRAY});
    ASSERT_EQ(tovraReaderGetReply(r, &reply), TOVRA_OK);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(dump(reply), "int 5");
    freeReplyObject(reply);

    // The token root of a failed reply is not handed to releaseObject.
    ASSERT_EQ(tovraReaderFeed(r, "*2\r\n:1\r\n&", 9), TOVRA_OK);
    EXPECT_EQ(tovraReaderGetReply(r, &reply), TOVRA_ERR);
    EXPECT_EQ(r->err, TOVRA_ERR_PROTOCOL);
    tovraReaderFree(r);
    EXPECT_EQ(tracker.live(), 0u);
}

TEST(Reader, ReplyNobodyTakesIsReleased) {
    talmoro::testing::AllocationTracker tracker;
    tovraReader *r = tovraReaderCreate();
    const std::string wire = "*2\r\n$3\r\nabc\r\n:1\r\n+OK\r\n";
    ASSERT_EQ(tovraReaderFeed(r, wire.data(), static_cast<std::uint32_t>(wire.size())), TOVRA_OK);
    // Counted after the feed, so that the buffer is included. Equality afterwards then means that
    // the blocks of the discarded tree are gone while the reader's own remain.
    const std::size_t reader_blocks = tracker.live();
    // One call takes one reply, even with nowhere to put it: the status behind the array is still
    // there for the next call.
    EXPECT_EQ(tovraReaderGetReply(r, nullptr), TOVRA_OK);
    EXPECT_EQ(tracker.live(), reader_blocks);
    EXPECT_EQ(r->reply, nullptr);
    void *reply = nullptr;
    ASSERT_EQ(tovraReaderGetReply(r, &reply), TOVRA_OK);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(dump(reply), "status \"OK\"");
    freeReplyObject(reply);
    tovraReaderFree(r);
}

// A nested reply cut inside a payload (so a partial tree exists when a later
// allocation fails), then a status at the root.
// Two slices fed one after the other, with the k-th allocation failing for
// every k: out of memory then, the replies before the failure as they
// would have been, and no leak.
void expect_every_allocation_failure_handled(const std::string &first, const std::string &second,
                                             const std::vector<std::string> &expected) {
    talmoro::testing::for_each_allocation_failure([&](talmoro::testing::AllocationTracker &tracker) {
        tovraReader *r = tovraReaderCreate();
        if (r == nullptr) {
            EXPECT_TRUE(tracker.failure_injected());
            return;
        }
        void *reply = nullptr;
        int rc = tovraReaderFeed(r, first.data(), static_cast<std::uint32_t>(first.size()));
        if (rc == TOVRA_OK) rc = tovraReaderGetReply(r, &reply);
        if (rc == TOVRA_OK) {
            EXPECT_EQ(reply, nullptr);
            rc = tovraReaderFeed(r, second.data(), static_cast<std::uint32_t>(second.size()));
        }
        std::vector<std::string> got;
        while (rc == TOVRA_OK) {
            rc = tovraReaderGetReply(r, &reply);
            if (reply == nullptr) break;
            got.push_back(dump(reply));
            freeReplyObject(reply);
        }
        if (tracker.failure_injected()) {
            EXPECT_EQ(rc, TOVRA_ERR);
            EXPECT_EQ(reply, nullptr);
            EXPECT_EQ(r->err, TOVRA_ERR_OOM);
            EXPECT_STREQ(r->errmsg, "Out of memory");
            EXPECT_LT(got.size(), expected.size());
            got.resize(std::min(got.size(), expected.size()));
            EXPECT_TRUE(std::equal(got.begin(), got.end(), expected.begin())) << "replies before the failure";
        } else {
            EXPECT_EQ(rc, TOVRA_OK) << r->errmsg;
            EXPECT_EQ(got, expected);
        }
        tovraReaderFree(r);
    });
}

TEST(Reader, EveryFailingAllocationIsOutOfMemoryWithoutLeak) {
    const std::string first = "*3\r\n$5\r\nhel";
    const std::string second = "lo\r\n*2\r\n:1\r\n+OK\r\n$-1\r\n-ERR x\r\n" + std::string(100, '+');
    const std::vector<std::string> expected = {"[str \"hello\", [int 1, status \"OK\"], nil]",
                                               "error \"ERR x\""};
    expect_every_allocation_failure_handled(first, second, expected);
}

// Tables mixing the default making operations with own ones to the contract.
using talmoro::testing::own_slots::mixed_table;

// Arrays past the default's first block of slots, one inside another, with
// every kind of element: whatever mix of slots builds them, the tree is the
// same, and a caller's slot storing at element[idx] always finds room.
TEST(Reader, EveryMixOfDefaultAndOwnSlotsBuildsTheSameTree) {
    // The first inner array cycles through five kinds, the fifth being an array itself, so arrays
    // open and close while their parent is still filling. The second holds 4097 different
    // integers, so a misplaced element would show in the text.
    std::string wire = "*2\r\n*5000\r\n";
    std::string expected = "[[";
    for (int i = 0; i < 5000; ++i) {
        static const char *const kinds[][2] = {
            {":7\r\n", "int 7"},          {"$3\r\nabc\r\n", "str \"abc\""},  {"$-1\r\n", "nil"},
            {"+OK\r\n", "status \"OK\""}, {"*1\r\n-E\r\n", "[error \"E\"]"},
        };
        wire += kinds[i % 5][0];
        expected += (i == 0 ? "" : ", ") + std::string(kinds[i % 5][1]);
    }
    wire += "*4097\r\n";
    expected += "], [";
    for (int i = 0; i < 4097; ++i) {
        wire.append(":").append(std::to_string(i)).append("\r\n");
        expected += (i == 0 ? "int " : ", int ") + std::to_string(i);
    }
    expected += "]]";
    std::vector<std::size_t> cuts;
    // Five elements take 4 + 9 + 5 + 5 + 8 = 31 bytes. As 7 and 31 have no common factor, the cuts
    // come to fall on each offset of that pattern in turn.
    for (std::size_t cut = 7; cut < wire.size(); cut += 7) cuts.push_back(cut);

    talmoro::testing::AllocationTracker tracker;
    // own is a set of four bits, so 0 to 15 runs through each combination, from the default
    // operations alone to the caller's own throughout.
    for (unsigned own = 0; own < 16; ++own) {
        SCOPED_TRACE(::testing::Message() << "own slots " << own);
        const tovraReplyObjectFunctions table = mixed_table(own);
        EXPECT_EQ(feedInSlices(wire, {}, &table).replies, std::vector<std::string>{expected}) << "fed whole";
        EXPECT_EQ(feedInSlices(wire, cuts, &table).replies, std::vector<std::string>{expected})
            << "fed in slices";
    }
    // A makeArray of the caller's that hands out the default's arrays: the
    // default making operations still find room in them.
    tovraReplyObjectFunctions wrapping = talmoro::detail::defaultFunctions;
    // Does the same as the default but has another address, so a reader that recognised the
    // default array maker by its pointer would take this one for a stranger's.
    wrapping.makeArray = [](const tovraReadTask *task, std::int32_t elements) {
        return talmoro::detail::defaultFunctions.makeArray(task, elements);
    };
    EXPECT_EQ(feedInSlices(wire, {}, &wrapping).replies, std::vector<std::string>{expected}) << "wrapped";
    EXPECT_EQ(tracker.live(), 0u);
}

// The decision behind freeReplyObject's release of str: only a str lying in
// its record's own block is the record's inline text. Whatever an allocator
// puts right behind a record, a block of its own never starts inside it.
TEST(Reader, InlineTextIsTextInsideTheRecordsOwnBlock) {
    auto *record = static_cast<tovraReply *>(std::malloc(sizeof(tovraReply)));
    ASSERT_NE(record, nullptr);
    const std::size_t room = malloc_usable_size(record) - sizeof(tovraReply);
    // str right behind the record with bytes that reach past its block: a
    // separate block that happens to sit there (the bytes are never read).
    for (const std::size_t len : {room, room + 1, std::size_t{100}}) {
        *record = tovraReply{TOVRA_REPLY_STRING,
                             0,
                             static_cast<std::int32_t>(len),
                             reinterpret_cast<char *>(record + 1),
                             0,
                             nullptr,
                             0.0,
                             {}};
        EXPECT_FALSE(talmoro::detail::isInlineText(record)) << "len " << len;
    }
    // A str of its own anywhere else.
    char text[] = "abc";
    *record = tovraReply{TOVRA_REPLY_STRING, 0, 3, text, 0, nullptr, 0.0, {}};
    EXPECT_FALSE(talmoro::detail::isInlineText(record));
    std::free(record);

    // Every text reply the library makes, up to one that gets a mapping of
    // its own from the C library.
    const std::string large(1 << 20, 'x');
    for (const std::string &wire :
         {"+OK\r\n"s, "-ERR x\r\n"s, "$0\r\n\r\n"s, "*1\r\n$2\r\nab\r\n"s, ",1.5\r\n"s, "(123\r\n"s,
          "=5\r\ntxt:a\r\n"s, "!3\r\nERR\r\n"s, "%1\r\n$1\r\nk\r\n=4\r\ntxt:\r\n"s,
          "$" + std::to_string(large.size()) + "\r\n" + large + "\r\n",
          "=" + std::to_string(large.size() + 4) + "\r\ntxt:" + large + "\r\n"}) {
        SCOPED_TRACE(wire.substr(0, 16));
        tovraReader *r = tovraReaderCreate();
        ASSERT_EQ(tovraReaderFeed(r, wire.data(), static_cast<std::uint32_t>(wire.size())), TOVRA_OK);
        void *reply = nullptr;
        ASSERT_EQ(tovraReaderGetReply(r, &reply), TOVRA_OK);
        ASSERT_NE(reply, nullptr);
        const auto *root = static_cast<const tovraReply *>(reply);
        EXPECT_TRUE(talmoro::detail::isInlineText(root->type == TOVRA_REPLY_ARRAY ? root->element[0]
                                                  : root->type == TOVRA_REPLY_MAP ? root->element[1]
                                                                                  : root));
        freeReplyObject(reply);
        tovraReaderFree(r);
    }
}

// Like free: a null pointer is no object, and nothing happens.
TEST(Reader, ReleasingNullDoesNothing) {
    // The calls run in a child process. A crash then fails this expectation instead of ending the
    // whole test program, and exit code 0 proves that both calls returned.
    EXPECT_EXIT(
        {
            freeReplyObject(nullptr);
            tovraReaderFree(nullptr);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// A table whose objects are small numbers, 1, 2, 3, ... in the order made:
// indexes (from 1) into records kept here. Releasing a root releases its
// tree; every call is logged so that the reader's releases can be checked.
struct HandleRecord {
    std::int32_t type;
    std::string text;
    long long integer;
    // Handles start at 1, so 0 is free to mean no parent here and an unfilled slot in children.
    std::uintptr_t parent;
    std::vector<std::uintptr_t> children;
    int releases;
};

struct Handles {
    std::vector<HandleRecord> records;
    std::vector<std::uintptr_t> released_roots;

    // Handle 1 is records[0]. Handle 0 wraps to the largest index, so it throws from vector::at
    // just like one not yet given out.
    HandleRecord &at(std::uintptr_t handle) { return records.at(handle - 1); }

    void *add(const tovraReadTask *task, std::int32_t type, std::string text = {}, long long integer = 0) {
        records.push_back({type, std::move(text), integer, 0, {}, 0});
        const std::uintptr_t handle = records.size();
        if (task->parent != nullptr) {
            const auto parent = reinterpret_cast<std::uintptr_t>(task->parent->obj);
            HandleRecord &array = at(parent);
            EXPECT_TRUE(is_aggregate(array.type)) << "linked into type " << array.type;
            EXPECT_LT(task->idx, task->parent->elements);
            if (array.children.size() <= static_cast<std::size_t>(task->idx))
                array.children.resize(static_cast<std::size_t>(task->idx) + 1);
            array.children[static_cast<std::size_t>(task->idx)] = handle;
            at(handle).parent = parent;
        }
        return reinterpret_cast<void *>(handle);  // NOLINT(performance-no-int-to-ptr)
    }

    // Counts releases and keeps the records, so a second release shows up as 2 instead of passing
    // unnoticed or touching freed memory.
    void releaseTree(std::uintptr_t handle) {
        HandleRecord &record = at(handle);
        ++record.releases;
        for (const std::uintptr_t child : record.children)
            if (child != 0) releaseTree(child);
    }

    std::string render(std::uintptr_t handle) {
        const HandleRecord &record = at(handle);
        switch (record.type) {
            case TOVRA_REPLY_INTEGER: return "int " + std::to_string(record.integer);
            case TOVRA_REPLY_NIL: return "nil";
            case TOVRA_REPLY_STRING: return "str " + quoted(record.text.data(), record.text.size());
            case TOVRA_REPLY_STATUS: return "status " + quoted(record.text.data(), record.text.size());
            case TOVRA_REPLY_ERROR: return "error " + quoted(record.text.data(), record.text.size());
            case TOVRA_REPLY_BOOL: return "bool " + std::to_string(record.integer);
            // The double's value was checked against its text when made.
            case TOVRA_REPLY_DOUBLE: return "double " + quoted(record.text.data(), record.text.size());
            case TOVRA_REPLY_BIGNUM: return "bignum " + quoted(record.text.data(), record.text.size());
            case TOVRA_REPLY_VERB: return "verb " + record.text;
            default: {
                const bool pairs = record.type == TOVRA_REPLY_MAP || record.type == TOVRA_REPLY_ATTR;
                std::string out = record.type == TOVRA_REPLY_ARRAY  ? "["
                                  : record.type == TOVRA_REPLY_MAP  ? "{"
                                  : record.type == TOVRA_REPLY_ATTR ? "|{"
                                  : record.type == TOVRA_REPLY_SET  ? "~["
                                                                    : ">[";
                for (std::size_t i = 0; i < record.children.size(); ++i)
                    out += (i == 0 ? "" : pairs && i % 2 != 0 ? ": " : ", ") + render(record.children[i]);
                return out + (pairs ? "}" : "]");
            }
        }
    }
};

Handles *current_handles = nullptr;

const tovraReplyObjectFunctions handle_table = {
    [](const tovraReadTask *t, const char *s, std::int32_t n) {
        return current_handles->add(t, t->type, std::string(s, static_cast<std::size_t>(n)));
    },
    [](const tovraReadTask *t, std::int32_t) { return current_handles->add(t, TOVRA_REPLY_ARRAY); },
    [](const tovraReadTask *t, long long v) { return current_handles->add(t, TOVRA_REPLY_INTEGER, {}, v); },
    [](const tovraReadTask *t) { return current_handles->add(t, TOVRA_REPLY_NIL); },
    [](void *root) {
        const auto handle = reinterpret_cast<std::uintptr_t>(root);
        current_handles->released_roots.push_back(handle);
        // Releasing a tree covers its elements, so a release of a linked element would count it
        // twice.
        EXPECT_EQ(current_handles->at(handle).parent, 0u) << "released #" << handle << ", which is no root";
        current_handles->releaseTree(handle);
    },
    [](const tovraReadTask *t, double v, const char *s, std::int32_t n) {
        const std::string text(s, static_cast<std::size_t>(n));
        EXPECT_EQ(shortest(v), text) << "the value is not its text's";
        return current_handles->add(t, TOVRA_REPLY_DOUBLE, text);
    },
    [](const tovraReadTask *t, int v) { return current_handles->add(t, TOVRA_REPLY_BOOL, {}, v); },
    [](const tovraReadTask *t, std::int32_t) { return current_handles->add(t, t->type); },
    [](const tovraReadTask *t, const char *s, std::int32_t n) {
        return current_handles->add(t, TOVRA_REPLY_BIGNUM, std::string(s, static_cast<std::size_t>(n)));
    },
    [](const tovraReadTask *t, const char *f, const char *s, std::int32_t n) {
        return current_handles->add(t, TOVRA_REPLY_VERB,
                                    std::string(f) + " " + quoted(s, static_cast<std::size_t>(n)));
    },
    [](const tovraReadTask *t, std::int32_t) {
        EXPECT_EQ(t->parent, nullptr) << "an attribute made inside an aggregate";
        return current_handles->add(t, TOVRA_REPLY_ATTR);
    },
};

// How a handle table's replies leave the reader.
enum class Taking {
    with_place,           // taken, rendered, released by the caller
    without_place,        // tovraReaderGetReply(r, nullptr)
    released_as_dropped,  // taken, then handed back as a reply nobody takes
};

// The replies are rendered just when taken with a place; the rows for the other two ways leave
// them empty and rely on released_roots.
struct HandleCase {
    const char *name;
    std::string wire;
    Taking taking;
    std::vector<std::string> replies;  // as taken with a place
    std::vector<std::uintptr_t> released_roots;
    int err;
};

const HandleCase handle_cases[] = {
    {"nested_tree",
     "*2\r\n*1\r\n:1\r\n$1\r\na\r\n+OK\r\n",
     Taking::with_place,
     {"[[int 1], str \"a\"]", "status \"OK\""},
     {1, 5},
     0},
    {"six_handles_deep",
     "*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*2\r\n:6\r\n$-1\r\n",
     Taking::with_place,
     {"[[[[[[int 6, nil]]]]]]"},
     {1},
     0},
    {"protocol_error_mid_array",
     "*3\r\n:1\r\n*2\r\n:2\r\n&",
     Taking::with_place,
     {},
     {1},
     TOVRA_ERR_PROTOCOL},
    {"no_place_to_put_it", "*2\r\n:1\r\n$-1\r\n:2\r\n", Taking::without_place, {}, {1, 4}, 0},
    {"dropped_after_taking", "*2\r\n:1\r\n$-1\r\n:2\r\n", Taking::released_as_dropped, {}, {1, 4}, 0},
    {"freed_mid_reply", "*2\r\n*2\r\n:1\r\n", Taking::with_place, {}, {1}, 0},
    {"newer_types",
     "%2\r\n#t\r\n,1.5\r\n(12\r\n~1\r\n=7\r\ntxt:abc\r\n>1\r\n_\r\n",
     Taking::with_place,
     {"{bool 1: double \"1.5\", bignum \"12\": ~[verb txt \"abc\"]}", ">[nil]"},
     {1, 7},
     0},
    // A root attribute is a reply of its own; one inside an aggregate is
    // never made.
    {"attributes",
     "|1\r\n+ttl\r\n:60\r\n*2\r\n|1\r\n+k\r\n:1\r\n:5\r\n:6\r\n",
     Taking::with_place,
     {"|{status \"ttl\": int 60}", "[int 5, int 6]"},
     {1, 4},
     0},
    {"attribute_nobody_takes", "|1\r\n+ttl\r\n:60\r\n:1\r\n", Taking::without_place, {}, {1, 4}, 0},
    {"error_mid_map", "%2\r\n+a\r\n~1\r\n#x\r\n", Taking::with_place, {}, {1}, TOVRA_ERR_PROTOCOL},
};

void PrintTo(const HandleCase &c, std::ostream *os) { *os << c.name; }

class HandleTable : public ::testing::TestWithParam<HandleCase> {};

// Handles 1 to 6 are objects like any other: parents are linked, only
// roots are released, each exactly once, and nothing is left after an
// error, a reply nobody takes, or a reader freed mid-reply.
TEST_P(HandleTable, SmallHandlesAreObjectsNotTypeCodes) {
    const HandleCase &c = GetParam();
    Handles handles;
    current_handles = &handles;
    tovraReader *r = tovraReaderCreate();
    r->ops = &handle_table;
    ASSERT_EQ(tovraReaderFeed(r, c.wire.data(), static_cast<std::uint32_t>(c.wire.size())), TOVRA_OK);
    std::vector<std::string> replies;
    for (;;) {
        void *reply = nullptr;
        if (tovraReaderGetReply(r, c.taking == Taking::without_place ? nullptr : &reply) != TOVRA_OK) break;
        if (c.taking == Taking::without_place) {
            // Without a place the caller cannot see a null reply, so the end is recognised by the
            // buffer being used up. A row of this kind must end with a complete reply, or the loop
            // might not stop.
            if (r->pos == r->len) break;  // every reply taken
            continue;
        }
        if (reply == nullptr) break;
        const auto root = reinterpret_cast<std::uintptr_t>(reply);
        if (c.taking == Taking::released_as_dropped) {
            // True means that the object went to the table's release function. The caller has
            // nothing further to free.
            EXPECT_TRUE(talmoro::detail::releaseReply(r, reply));
            continue;
        }
        replies.push_back(handles.render(root));
        handle_table.releaseObject(reply);
    }
    EXPECT_EQ(r->err, c.err) << r->errmsg;
    // Must come before current_handles is cleared, because freeing a reader with a reply under way
    // calls the release function.
    tovraReaderFree(r);
    current_handles = nullptr;

    EXPECT_EQ(replies, c.replies);
    EXPECT_EQ(handles.released_roots, c.released_roots);
    for (std::size_t i = 0; i < handles.records.size(); ++i) {
        const HandleRecord &record = handles.records[i];
        // Checks the links in both directions: an unlinked record must be among the released
        // roots, and a released root must be unlinked. Handles are one more than their index.
        EXPECT_EQ(record.parent == 0, std::find(c.released_roots.begin(), c.released_roots.end(), i + 1) !=
                                          c.released_roots.end())
            << "#" << i + 1 << " linked wrongly";
        EXPECT_EQ(record.releases, 1) << "#" << i + 1;
    }
}

INSTANTIATE_TEST_SUITE_P(Reader, HandleTable, ::testing::ValuesIn(handle_cases),
                         [](const auto &row) { return std::string(row.param.name); });

// A type code stands in for an object only where a slot is missing, and is
// never handed to releaseObject: here arrays are tokens, so their elements,
// having no parent, are released as they are made.
TEST(Reader, TokensAreNeverReleased) {
    Handles handles;
    current_handles = &handles;
    tovraReplyObjectFunctions table = handle_table;
    table.makeArray = nullptr;
    tovraReader *r = tovraReaderCreate();
    r->ops = &table;
    const std::string wire = "*2\r\n:1\r\n:2\r\n*2\r\n:3\r\n&";
    ASSERT_EQ(tovraReaderFeed(r, wire.data(), static_cast<std::uint32_t>(wire.size())), TOVRA_OK);
    void *reply = nullptr;
    ASSERT_EQ(tovraReaderGetReply(r, &reply), TOVRA_OK);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(reply), std::uintptr_t{TOVRA_REPLY_ARRAY});
    EXPECT_FALSE(talmoro::detail::releaseReply(r, reply));
    EXPECT_EQ(tovraReaderGetReply(r, &reply), TOVRA_ERR);
    tovraReaderFree(r);
    current_handles = nullptr;
    EXPECT_EQ(handles.released_roots, (std::vector<std::uintptr_t>{1, 2, 3}));
    for (const HandleRecord &record : handles.records) EXPECT_EQ(record.releases, 1);
}

// A server can claim any count in 13 bytes; memory follows the elements
// that actually arrive, so the claim alone reserves nothing large.
// That holds too when the elements come from the caller's own slots, for
// which the reader reserves each slot before it is made.
TEST(Reader, ClaimedElementCountReservesNothingUntilElementsArrive) {
    std::string wire = "*2147483647\r\n";
    for (int i = 0; i < 5000; ++i) wire += ":1\r\n";
    // A second oversized claim, nested as element 5001 and followed by one string. Neither array
    // can complete, so the reader is freed with both under way.
    wire += "*1000000000\r\n$1\r\na\r\n";
    for (const unsigned own : {0u, 4u, 1u | 4u | 8u}) {
        SCOPED_TRACE(::testing::Message() << "own slots " << own);
        const tovraReplyObjectFunctions table = mixed_table(own);
        talmoro::testing::AllocationTracker tracker;
        tovraReader *r = tovraReaderCreate();
        ASSERT_NE(r, nullptr);
        r->ops = &table;
        ASSERT_EQ(tovraReaderFeed(r, wire.data(), static_cast<std::uint32_t>(wire.size())), TOVRA_OK);
        void *reply = nullptr;
        ASSERT_EQ(tovraReaderGetReply(r, &reply), TOVRA_OK);
        EXPECT_EQ(reply, nullptr);
        // At 8 bytes a slot the outer claim alone would need about 16 GiB. The 5000 slots in use
        // take 40000 bytes, so 1 MiB leaves room for growth and still catches a reservation by
        // count.
        EXPECT_LT(tracker.largest_request(), std::size_t{1} << 20);
        tovraReaderFree(r);
        EXPECT_EQ(tracker.live(), 0u);
    }
}

// Arrays longer than the first block of slots grow as they fill: the
// finished tree is the same, and a growth that fails is out of memory.
TEST(Reader, LongArraysGrowTheirSlotsAsElementsArrive) {
    constexpr int count = 10000;
    std::string wire = "*" + std::to_string(count) + "\r\n";
    std::string expected = "[";
    for (int i = 0; i < count; ++i) {
        wire.append(":").append(std::to_string(i)).append("\r\n");
        expected += (i == 0 ? "int " : ", int ") + std::to_string(i);
    }
    expected += "]";
    EXPECT_EQ(feedInSlices(wire, {}).replies, std::vector<std::string>{expected});

    talmoro::testing::AllocationTracker tracker;
    tovraReader *r = tovraReaderCreate();
    ASSERT_NE(r, nullptr);
    // The feed must come before the limit is armed: the wire is 68898 bytes, more than the 65536
    // that 8192 slots of 8 bytes make, so the reader's buffer could otherwise be the request that
    // fails.
    ASSERT_EQ(tovraReaderFeed(r, wire.data(), static_cast<std::uint32_t>(wire.size())), TOVRA_OK);
    // Past the first block: the slots of the 8193rd element on.
    tracker.fail_from_size(8192 * sizeof(void *));
    void *reply = nullptr;
    EXPECT_EQ(tovraReaderGetReply(r, &reply), TOVRA_ERR);
    EXPECT_TRUE(tracker.failure_injected());
    EXPECT_EQ(r->err, TOVRA_ERR_OOM);
    tovraReaderFree(r);
    EXPECT_EQ(tracker.live(), 0u);
}

// A buffer past what the 32-bit lengths count is refused as out of memory,
// before a byte is copied: the bytes lie on an inaccessible page, so any
// read of them faults (and the test needs no 4 GiB of address space).
TEST(Reader, FeedPastThe32BitLengthIsOutOfMemory) {
#ifdef _WIN32
    const std::size_t size = 4096;
    void *map = VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS);
    ASSERT_NE(map, nullptr);
#else
    const auto size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void *map = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
#endif
    const auto *bytes = static_cast<const char *>(map);
    struct Case {
        std::uint32_t buffered;
        std::uint32_t fed;
    };
    for (const Case c : {Case{5, 0x7ffffffbu}, Case{0, 0xffffffffu}, Case{0, 0x80000000u}}) {
        SCOPED_TRACE(c.fed);
        tovraReader *r = tovraReaderCreate();
        ASSERT_EQ(tovraReaderFeed(r, "+OK\r\n", c.buffered), TOVRA_OK);
        EXPECT_EQ(tovraReaderFeed(r, bytes, c.fed), TOVRA_ERR);
        EXPECT_EQ(r->err, TOVRA_ERR_OOM);
        EXPECT_STREQ(r->errmsg, "Out of memory");
        EXPECT_EQ(r->buf, nullptr);
        tovraReaderFree(r);
    }
#ifdef _WIN32
    VirtualFree(map, 0, MEM_RELEASE);
#else
    munmap(map, size);
#endif
}

}  // namespace

namespace {

// The type of every root handed out, as the reader reports it after each.
std::vector<int> lastRootTypes(const std::string &wire, const tovraReplyObjectFunctions *table) {
    tovraReader *r = tovraReaderCreate();
    r->ops = table;
    std::vector<int> types;
    EXPECT_EQ(talmoro::detail::lastRootType(r), 0) << "before any";
    EXPECT_EQ(tovraReaderFeed(r, wire.data(), static_cast<std::uint32_t>(wire.size())), TOVRA_OK);
    for (;;) {
        void *reply = nullptr;
        if (tovraReaderGetReply(r, &reply) != TOVRA_OK || reply == nullptr) break;
        types.push_back(talmoro::detail::lastRootType(r));
        if (table != nullptr) table->releaseObject(reply);
    }
    EXPECT_EQ(r->err, 0) << r->errmsg;
    tovraReaderFree(r);
    return types;
}

}  // namespace

// What the layer above routes by: the reply's own type (a nil bulk string
// or array is a nil), whatever the table, attributes dropped or not.
TEST(Reader, LastRootTypeIsTheTypeOfTheReplyHandedOut) {
    const std::string wire =
        "+OK\r\n$-1\r\n*-1\r\n>2\r\n+message\r\n:1\r\n|1\r\n+a\r\n+b\r\n%0\r\n_\r\n!1\r\nE\r\n~-1\r\n"
        "$1\r\nx\r\n*1\r\n:1\r\n,1\r\n#t\r\n(1\r\n=5\r\ntxt:x\r\n~0\r\n:5\r\n-E\r\n";
    const std::vector<int> types = {5, 4, 4, 12, 9, 4, 6, 4, 1, 2, 7, 8, 13, 14, 10, 3, 6};
    EXPECT_EQ(lastRootTypes(wire, &talmoro::detail::defaultFunctions), types) << "default table";
    EXPECT_EQ(lastRootTypes(wire, nullptr), types) << "no table";
    const tovraReplyObjectFunctions with_attributes = talmoro::testing::own_slots::mixed_table_newer(1023);
    std::vector<int> with_attribute = types;
    with_attribute.insert(with_attribute.begin() + 4, TOVRA_REPLY_ATTR);
    EXPECT_EQ(lastRootTypes(wire, &with_attributes), with_attribute) << "a table that makes attributes";
}

// Only a root handed out changes it: not a reply taken with no place to
// put it, nor a call that completes none; a bulk string received straight
// into its reply counts like any other.
TEST(Reader, LastRootTypeChangesOnlyWithARootHandedOut) {
    talmoro::testing::AllocationTracker tracker;
    tovraReader *r = tovraReaderCreate();
    const std::string wire = ">1\r\n:1\r\n+OK\r\n*2\r\n:1\r\n$200\r\nab";
    ASSERT_EQ(tovraReaderFeed(r, wire.data(), static_cast<std::uint32_t>(wire.size())), TOVRA_OK);
    void *reply = nullptr;
    ASSERT_EQ(tovraReaderGetReply(r, &reply), TOVRA_OK);
    ASSERT_NE(reply, nullptr);
    freeReplyObject(reply);
    EXPECT_EQ(talmoro::detail::lastRootType(r), TOVRA_REPLY_PUSH);
    ASSERT_EQ(tovraReaderGetReply(r, nullptr), TOVRA_OK);  // the status, released
    EXPECT_EQ(talmoro::detail::lastRootType(r), TOVRA_REPLY_PUSH);
    ASSERT_EQ(tovraReaderGetReply(r, &reply), TOVRA_OK);  // the array, incomplete
    EXPECT_EQ(reply, nullptr);
    EXPECT_EQ(talmoro::detail::lastRootType(r), TOVRA_REPLY_PUSH);

    // A push, then a top-level bulk string taken straight into its reply.
    tovraReaderFree(r);
    r = tovraReaderCreate();
    const std::string pushed = ">1\r\n:1\r\n$200\r\nab";
    ASSERT_EQ(tovraReaderFeed(r, pushed.data(), static_cast<std::uint32_t>(pushed.size())), TOVRA_OK);
    ASSERT_EQ(tovraReaderGetReply(r, &reply), TOVRA_OK);
    freeReplyObject(reply);
    ASSERT_EQ(tovraReaderGetReply(r, &reply), TOVRA_OK);
    ASSERT_EQ(reply, nullptr);
    talmoro::detail::DirectBulk bulk{};
    ASSERT_TRUE(talmoro::detail::beginDirectBulk(r, 0, bulk));
    const std::string rest = std::string(198, 'c') + "\r\n";
    std::memcpy(bulk.next(), rest.data(), rest.size());
    talmoro::detail::advanceDirectBulk(bulk, static_cast<std::uint32_t>(rest.size()));
    talmoro::detail::finishDirectBulk(r, bulk, &reply);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(static_cast<tovraReply *>(reply)->len, 200);
    EXPECT_EQ(talmoro::detail::lastRootType(r), TOVRA_REPLY_STRING);
    freeReplyObject(reply);
    tovraReaderFree(r);
    EXPECT_EQ(tracker.live(), 0u);
}

namespace {

// A table written before the newer protocol: the default's first five
// slots, the rest null.
const tovraReplyObjectFunctions &defaults = talmoro::detail::defaultFunctions;
const tovraReplyObjectFunctions first_five = talmoro::testing::own_slots::first_protocol_table(
    defaults.makeString, defaults.makeArray, defaults.makeInteger, defaults.makeNil, defaults.releaseObject);

const std::string not_supported = "Protocol error: reply type not supported by the reply functions";

struct TableCase {
    const char *name;
    std::string wire;
    std::vector<std::string> replies;
    std::string errmsg;
};

}  // namespace

// It reads the first protocol as ever, and of the newer one what it has
// slots for: its null, its blob error, attributes (dropped, their items
// never made). Any other reply of the newer protocol, at the root or deep
// in an aggregate, is a protocol error that releases the partial reply.
TEST(Reader, TableOfTheFirstFiveSlotsRefusesOnlyTheRepliesItHasNoSlotFor) {
    const TableCase cases[] = {
        {"first protocol",
         "*3\r\n$1\r\na\r\n:1\r\n*-1\r\n+OK\r\n-E\r\n$-1\r\n",
         {"[str \"a\", int 1, nil]", "status \"OK\"", "error \"E\"", "nil"},
         ""},
        {"null and blob error", "_\r\n!3\r\nERR\r\n*1\r\n_\r\n", {"nil", "error \"ERR\"", "[nil]"}, ""},
        {"attributes",
         "|2\r\n,1\r\n#t\r\n%1\r\n(1\r\n~0\r\n_\r\n+OK\r\n*1\r\n|1\r\n>0\r\n=5\r\ntxt:x\r\n:1\r\n",
         {"status \"OK\"", "[int 1]"},
         ""},
        {"double", "+OK\r\n,1.5\r\n", {"status \"OK\""}, not_supported},
        {"boolean in an array", "*3\r\n:1\r\n$1\r\na\r\n#t\r\n", {}, not_supported},
        {"map", "%1\r\n:1\r\n:2\r\n", {}, not_supported},
        {"set deep inside", "*2\r\n*2\r\n:1\r\n~0\r\n", {}, not_supported},
        {"push", ">1\r\n+x\r\n", {}, not_supported},
        {"big number", "(12\r\n", {}, not_supported},
        {"verbatim string", "*1\r\n=5\r\ntxt:x\r\n", {}, not_supported},
    };
    talmoro::testing::AllocationTracker tracker;
    for (const TableCase &c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome expected{c.replies, c.errmsg.empty() ? 0 : TOVRA_ERR_PROTOCOL, c.errmsg};
        EXPECT_EQ(feedInSlices(c.wire, {}, &first_five), expected) << "fed whole";
        std::vector<std::size_t> every_byte;
        for (std::size_t i = 1; i < c.wire.size(); ++i) every_byte.push_back(i);
        EXPECT_EQ(feedInSlices(c.wire, every_byte, &first_five), expected) << "fed byte by byte";
    }
    EXPECT_EQ(tracker.live(), 0u) << "blocks leaked";
}

// Checked, not built: every type of the newer protocol hands over its type
// code, attributes are dropped, and nothing is allocated.
TEST(Reader, NullTableHandsOverTheNewerProtocolsTypeCodes) {
    talmoro::testing::AllocationTracker tracker;
    tovraReader *r = tovraReaderCreate();
    r->ops = nullptr;
    const std::string wire =
        "_\r\n#t\r\n,1\r\n(1\r\n=5\r\ntxt:x\r\n!1\r\nE\r\n%1\r\n:1\r\n:2\r\n~0\r\n>1\r\n:1\r\n"
        "|1\r\n:1\r\n:2\r\n+OK\r\n%-1\r\n*1\r\n|0\r\n#f\r\n";
    ASSERT_EQ(tovraReaderFeed(r, wire.data(), static_cast<std::uint32_t>(wire.size())), TOVRA_OK);
    tracker.fail_at(0);  // counts attempts from here
    std::vector<std::uintptr_t> tokens;
    void *reply = nullptr;
    while (tovraReaderGetReply(r, &reply) == TOVRA_OK && reply != nullptr)
        tokens.push_back(reinterpret_cast<std::uintptr_t>(reply));
    EXPECT_EQ(tokens, (std::vector<std::uintptr_t>{4, 8, 7, 13, 14, 6, 9, 10, 12, 5, 4, 2}));
    EXPECT_EQ(tracker.attempts(), 0);
    EXPECT_EQ(r->err, 0) << r->errmsg;

    // Malformed items are refused all the same.
    ASSERT_EQ(tovraReaderFeed(r, "%1\r\n#x\r\n", 8), TOVRA_OK);
    EXPECT_EQ(tovraReaderGetReply(r, &reply), TOVRA_ERR);
    EXPECT_STREQ(r->errmsg, "Protocol error: bad boolean");
    tovraReaderFree(r);
    EXPECT_EQ(tracker.live(), 0u);
}

namespace {

// The recording table with the newer slots: every call logged with what
// it received.
const tovraReplyObjectFunctions recording_newer_table = {
    recording_table.makeString,
    recording_table.makeArray,
    recording_table.makeInteger,
    [](const tovraReadTask *t) { return record(t, "nil type " + std::to_string(t->type)); },
    recording_table.releaseObject,
    [](const tovraReadTask *t, double v, const char *s, std::int32_t n) {
        return record(t, "double " + shortest(v) + " " + quoted(s, static_cast<std::size_t>(n)));
    },
    [](const tovraReadTask *t, int v) { return record(t, "bool " + std::to_string(v)); },
    [](const tovraReadTask *t, std::int32_t n) {
        return record(t, "aggregate " + std::to_string(t->type) + " " + std::to_string(n));
    },
    [](const tovraReadTask *t, const char *s, std::int32_t n) {
        return record(t, "bignum " + quoted(s, static_cast<std::size_t>(n)));
    },
    [](const tovraReadTask *t, const char *f, const char *s, std::int32_t n) {
        return record(t, "verbatim " + std::string(f) + " " + quoted(s, static_cast<std::size_t>(n)));
    },
    [](const tovraReadTask *t, std::int32_t n) {
        return record(t, "attribute " + std::to_string(t->type) + " " + std::to_string(n));
    },
};

}  // namespace

// Each newer slot gets its value, its frame, its parent and index, and the
// reader's userdata; a root attribute comes out before its reply, one
// inside an aggregate is never made, and the item after it takes its index.
TEST(Reader, CustomTableGetsTheNewerProtocolsItemsWithTheirFrames) {
    Recorder rec;
    current_recorder = &rec;
    rec.reader = tovraReaderCreate();
    rec.reader->ops = &recording_newer_table;
    rec.reader->userdata = &rec;
    const std::string wire =
        "|1\r\n+ttl\r\n:60\r\n%2\r\n,1.5\r\n#t\r\n(12\r\n~1\r\n=7\r\ntxt:abc\r\n>2\r\n*1\r\n|1\r\n+a\r\n+"
        "b\r\n_\r\n"
        "%-1\r\n";
    ASSERT_EQ(tovraReaderFeed(rec.reader, wire.data(), static_cast<std::uint32_t>(wire.size())), TOVRA_OK);
    std::vector<int> roots;
    std::vector<int> types;
    for (;;) {
        void *reply = nullptr;
        ASSERT_EQ(tovraReaderGetReply(rec.reader, &reply), TOVRA_OK) << rec.reader->errmsg;
        if (reply == nullptr) break;
        roots.push_back(*static_cast<int *>(reply));
        types.push_back(talmoro::detail::lastRootType(rec.reader));
    }
    EXPECT_EQ(roots, (std::vector<int>{1, 4, 10}));
    EXPECT_EQ(types, (std::vector<int>{TOVRA_REPLY_ATTR, TOVRA_REPLY_MAP, TOVRA_REPLY_PUSH}));
    EXPECT_EQ(rec.log, (std::vector<std::string>{
                           "#1 attribute 11 2 frame 0 idx -1",
                           "#2 type 5 \"ttl\" frame 1 idx 0 in #1",
                           "#3 integer 60 frame 1 idx 1 in #1",
                           "#4 aggregate 9 4 frame 0 idx -1",
                           "#5 double 1.5 \"1.5\" frame 1 idx 0 in #4",
                           "#6 bool 1 frame 1 idx 1 in #4",
                           "#7 bignum \"12\" frame 1 idx 2 in #4",
                           "#8 aggregate 10 1 frame 1 idx 3 in #4",
                           "#9 verbatim txt \"abc\" frame 2 idx 0 in #8",
                           "#10 aggregate 12 2 frame 0 idx -1",
                           "#11 array 1 frame 1 idx 0 in #10",
                           "#12 nil type 4 frame 2 idx 0 in #11",
                           "#13 nil type 9 frame 1 idx 1 in #10",
                       }));
    tovraReaderFree(rec.reader);
    current_recorder = nullptr;
}

// Every kind of item of both protocols, in aggregates of every kind past the
// default's first block of slots, attributes among them: whatever mix of
// default and own slots builds them, the tree is the same, and an own slot
// storing at element[idx] of a default aggregate always finds room.
TEST(Reader, EveryMixOfDefaultAndOwnNewerSlotsBuildsTheSameTree) {
    static const char *const kinds[][2] = {
        {":7\r\n", "int 7"},
        {"$3\r\nabc\r\n", "str \"abc\""},
        {"_\r\n", "nil"},
        {",2.5\r\n", "double \"2.5\" 2.5"},
        {"#f\r\n", "bool 0"},
        {"(-9\r\n", "bignum \"-9\""},
        {"=6\r\nmkd:ab\r\n", "verb mkd \"ab\""},
        {"!2\r\nNO\r\n", "error \"NO\""},
        {"~1\r\n+s\r\n", "~[status \"s\"]"},
        {">0\r\n", ">[]"},
        {"%1\r\n#t\r\n*0\r\n", "{bool 1: []}"},
        {"|1\r\n:1\r\n:2\r\n+after\r\n", "status \"after\""},
    };
    std::string wire = "%2\r\n$1\r\nk\r\n~5000\r\n";
    std::string expected = "{str \"k\": ~[";
    for (int i = 0; i < 5000; ++i) {
        wire += kinds[i % 12][0];
        expected += (i == 0 ? "" : ", ") + std::string(kinds[i % 12][1]);
    }
    wire += ">1\r\n(1\r\n%4097\r\n";
    expected += "], >[bignum \"1\"]: {";
    for (int i = 0; i < 4097; ++i) {
        wire.append(",").append(std::to_string(i)).append("\r\n").append(kinds[(i + 3) % 12][0]);
        expected += (i == 0 ? "double \"" : ", double \"") + std::to_string(i) + "\" " + std::to_string(i) +
                    ": " + kinds[(i + 3) % 12][1];
    }
    expected += "}}";
    std::vector<std::size_t> cuts;
    for (std::size_t cut = 7; cut < wire.size(); cut += 7) cuts.push_back(cut);

    talmoro::testing::AllocationTracker tracker;
    // The first protocol's slots both default and own, with every mix of
    // the newer ones.
    for (const unsigned first : {0u, 15u, 5u}) {
        for (unsigned newer = 0; newer < 32; ++newer) {
            const unsigned own = first | newer << 4;
            SCOPED_TRACE(::testing::Message() << "own slots " << own);
            const tovraReplyObjectFunctions table = talmoro::testing::own_slots::mixed_table_newer(own);
            EXPECT_EQ(feedInSlices(wire, {}, &table).replies, std::vector<std::string>{expected})
                << "fed whole";
            EXPECT_EQ(feedInSlices(wire, cuts, &table).replies, std::vector<std::string>{expected})
                << "fed in slices";
        }
    }
    EXPECT_EQ(tracker.live(), 0u);
}

// A claimed count of a map, set or push costs no memory until its elements
// arrive, with the default's slots or own ones for the elements.
TEST(Reader, ClaimedCountsOfTheNewerAggregatesReserveNothingUntilElementsArrive) {
    std::string wire = "%1073741823\r\n";
    for (int i = 0; i < 5000; ++i) wire += ",1\r\n";
    wire += "~2147483647\r\n>2147483647\r\n#t\r\n";
    for (const unsigned own : {0u, 16u | 32u, 1u | 4u | 16u | 32u | 128u | 256u}) {
        SCOPED_TRACE(::testing::Message() << "own slots " << own);
        const tovraReplyObjectFunctions table = talmoro::testing::own_slots::mixed_table_newer(own);
        talmoro::testing::AllocationTracker tracker;
        tovraReader *r = tovraReaderCreate();
        ASSERT_NE(r, nullptr);
        r->ops = &table;
        ASSERT_EQ(tovraReaderFeed(r, wire.data(), static_cast<std::uint32_t>(wire.size())), TOVRA_OK);
        void *reply = nullptr;
        ASSERT_EQ(tovraReaderGetReply(r, &reply), TOVRA_OK) << r->errmsg;
        EXPECT_EQ(reply, nullptr);
        EXPECT_LT(tracker.largest_request(), std::size_t{1} << 20);
        tovraReaderFree(r);
        EXPECT_EQ(tracker.live(), 0u);
    }
}

// Replies of the newer protocol cut inside a payload and inside a dropped
// attribute, so that a partial tree exists when a later allocation fails.
TEST(Reader, EveryFailingAllocationInTheNewerProtocolIsOutOfMemoryWithoutLeak) {
    const std::string first = "%1\r\n=9\r\ntxt:he";
    const std::string second =
        "llo\r\n~2\r\n,1.5\r\n(12\r\n|1\r\n+a\r\n*1\r\n:1\r\n>2\r\n_\r\n!2\r\nNO\r\n+ignored" +
        std::string(100, '+') + "\r\n#t\r\n";
    const std::vector<std::string> expected = {"{verb txt \"hello\": ~[double \"1.5\" 1.5, bignum \"12\"]}",
                                               ">[nil, error \"NO\"]",
                                               "status \"ignored" + std::string(100, '+') + "\"", "bool 1"};
    expect_every_allocation_failure_handled(first, second, expected);
}
