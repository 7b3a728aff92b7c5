// Replies taken as views: over a bare reader against the record path on
// the same bytes (every type of both protocols, nesting, errors, slices),
// the validity of a view, the walks, a take of one kind after the other,
// and the blocking and non-blocking context (pipelines, pushes, HELLO).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <talmoro/talmoro.h>

#include "fake_server.h"
#include "memory_server.h"
#include "test_helpers.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using talmoro::testing::ContextPtr;
using talmoro::testing::FakeServer;
using talmoro::testing::FakeServerOptions;
using talmoro::testing::owned;
using talmoro::testing::request_bytes;
using talmoro::testing::Script;

struct ReaderDeleter {
    void operator()(tovraReader *r) const { tovraReaderFree(r); }
};
using ReaderPtr = std::unique_ptr<tovraReader, ReaderDeleter>;

ReaderPtr make_reader() {
    ReaderPtr r(tovraReaderCreate());
    if (r == nullptr) ADD_FAILURE() << "no reader";
    return r;
}

std::string quoted(const char *bytes, std::int32_t length) {
    std::string out = "\"";
    for (std::int32_t i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else if (c < 0x20 || c > 0x7e) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else
            out += static_cast<char>(c);
    }
    return out + "\"";
}

std::string number(double value) {
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

const char *type_name(int type) {
    switch (type) {
        case TOVRA_REPLY_STRING: return "str";
        case TOVRA_REPLY_ARRAY: return "array";
        case TOVRA_REPLY_INTEGER: return "int";
        case TOVRA_REPLY_NIL: return "nil";
        case TOVRA_REPLY_STATUS: return "status";
        case TOVRA_REPLY_ERROR: return "error";
        case TOVRA_REPLY_DOUBLE: return "double";
        case TOVRA_REPLY_BOOL: return "bool";
        case TOVRA_REPLY_MAP: return "map";
        case TOVRA_REPLY_SET: return "set";
        case TOVRA_REPLY_ATTR: return "attr";
        case TOVRA_REPLY_PUSH: return "push";
        case TOVRA_REPLY_BIGNUM: return "bignum";
        case TOVRA_REPLY_VERB: return "verb";
        default: return "?";
    }
}

bool is_aggregate(int type) {
    return type == TOVRA_REPLY_ARRAY || type == TOVRA_REPLY_MAP || type == TOVRA_REPLY_SET ||
           type == TOVRA_REPLY_PUSH;
}

// One line per reply, the same for a record and a view of the same reply.
// Fields a type leaves unset must be zero in either.
struct Fields {
    int type;
    long long integer;
    double dval;
    const char *str;
    std::int32_t len;
    std::uint32_t elements;
    const char *vtype;
};

std::string dump_fields(const Fields &f, const std::string &elements) {
    std::string out = type_name(f.type);
    const bool text = f.type == TOVRA_REPLY_STRING || f.type == TOVRA_REPLY_STATUS ||
                      f.type == TOVRA_REPLY_ERROR || f.type == TOVRA_REPLY_DOUBLE ||
                      f.type == TOVRA_REPLY_BIGNUM || f.type == TOVRA_REPLY_VERB;
    if (f.type == TOVRA_REPLY_INTEGER || f.type == TOVRA_REPLY_BOOL)
        out += " " + std::to_string(f.integer);
    else if (f.integer != 0)
        out += " INTEGER SET";
    if (f.type == TOVRA_REPLY_DOUBLE)
        out += " " + number(f.dval);
    else if (f.dval != 0)
        out += " DVAL SET";
    if (f.type == TOVRA_REPLY_VERB) out += " " + std::string(f.vtype, 3);
    if (text)
        out += " " + quoted(f.str, f.len);
    else if (f.str != nullptr || f.len != 0)
        out += " STR SET";
    if (is_aggregate(f.type))
        out += "[" + elements + "]";
    else if (f.elements != 0)
        out += " ELEMENTS SET";
    return out;
}

std::string dump_record(const tovraReply *r) {
    std::string elements;
    for (std::uint32_t i = 0; i < r->elements; ++i)
        elements += (i == 0 ? "" : ", ") + dump_record(r->element[i]);
    return dump_fields({r->type, r->integer, r->dval, r->str, r->len, r->elements, r->vtype}, elements);
}

// Walks every aggregate with the iterator, and checks the index form on
// each element it meets.
std::string dump_view(const tovraReplyView &v) {
    std::string elements;
    if (is_aggregate(v.type)) {
        tovraReplyViewIterator it;
        tovraReplyViewIterate(&v, &it);
        tovraReplyView element;
        std::size_t index = 0;
        while (tovraReplyViewNext(&it, &element) == 1) {
            const std::string text = dump_view(element);
            tovraReplyView by_index;
            EXPECT_EQ(tovraReplyViewElement(&v, index, &by_index), TOVRA_OK);
            EXPECT_EQ(dump_view(by_index), text) << "element " << index << " by its index";
            elements += (index++ == 0 ? "" : ", ") + text;
        }
        EXPECT_EQ(index, v.elements) << "a walk of another length than the count";
        EXPECT_EQ(it.left, 0u);
        EXPECT_EQ(tovraReplyViewNext(&it, &element), 0) << "a walk past its end";
        EXPECT_EQ(tovraReplyViewElement(&v, v.elements, &element), TOVRA_ERR) << "an index past the end";
    }
    return dump_fields({v.type, v.integer, v.dval, v.str, v.len, v.elements, v.vtype}, elements);
}

struct Outcome {
    std::vector<std::string> replies;
    int err = 0;
    std::string errmsg;
};

// Feeds `wire` in slices of `slice` bytes (0: all at once) and takes
// every reply there is after each slice, as records or as views.
Outcome take_all(std::string_view wire, std::size_t slice, bool views) {
    Outcome out;
    ReaderPtr r = make_reader();
    std::size_t from = 0;
    do {
        const std::size_t n = slice == 0 ? wire.size() : std::min(slice, wire.size() - from);
        if (tovraReaderFeed(r.get(), wire.data() + from, static_cast<std::uint32_t>(n)) != TOVRA_OK) break;
        from += n;
        for (;;) {
            if (views) {
                tovraReplyView view;
                if (tovraReaderGetReplyView(r.get(), &view) != TOVRA_OK) break;
                if (view.type == 0) break;
                out.replies.push_back(dump_view(view));
            } else {
                void *reply = nullptr;
                if (tovraReaderGetReply(r.get(), &reply) != TOVRA_OK || reply == nullptr) break;
                out.replies.push_back(dump_record(static_cast<tovraReply *>(reply)));
                freeReplyObject(reply);
            }
        }
    } while (from < wire.size() && r->err == 0);
    out.err = r->err;
    out.errmsg = r->errmsg;
    return out;
}

std::string joined(const std::vector<std::string> &lines) {
    std::string out;
    for (const std::string &line : lines) out += (out.empty() ? "" : " | ") + line;
    return out;
}

// A case's description as a test name: letters, the rest '_'.
std::string test_name(const char *description) {
    std::string name;
    for (const char *p = description; *p != '\0'; ++p)
        name += (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') ? *p : '_';
    return name;
}

struct Case {
    const char *name;
    std::string wire;
    std::string expected;  // the replies' dumps, joined with " | "
};

const Case valid_cases[] = {
    {"status", "+OK\r\n", R"(status "OK")"},
    {"error line", "-ERR wrong\r\n", R"(error "ERR wrong")"},
    {"integer", ":-42\r\n", "int -42"},
    {"malformed integer reads -1", ":12a\r\n", "int -1"},
    {"bare sign reads 0", ":-\r\n", "int 0"},
    {"bulk string", "$5\r\nhello\r\n", R"(str "hello")"},
    {"empty bulk string", "$0\r\n\r\n", R"(str "")"},
    {"binary bulk string", "$6\r\na\r\n\0b\n\r\n"s, R"(str "a\r\n\x00b\n")"},
    {"nil bulk string", "$-1\r\n", "nil"},
    // A length's digits wrap past the range, as any first-protocol number's.
    {"wrapped lengths", "*2\r\n$9223372036854775808\r\n$18446744073709551619\r\nabc\r\n",
     R"(array[nil, str "abc"])"},
    {"nil array", "*-1\r\n", "nil"},
    {"empty array", "*0\r\n", "array[]"},
    {"negative count is an empty array", "*-3\r\n", "array[]"},
    {"array of every simple kind", "*5\r\n+a\r\n-b\r\n:3\r\n$1\r\nd\r\n$-1\r\n",
     R"(array[status "a", error "b", int 3, str "d", nil])"},
    {"nested arrays", "*3\r\n*2\r\n:1\r\n*1\r\n:2\r\n*0\r\n$1\r\nx\r\n",
     R"(array[array[int 1, array[int 2]], array[], str "x"])"},
    {"nesting at the limit", "*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n:8\r\n",
     "array[array[array[array[array[array[array[array[int 8]]]]]]]]"},
    {"pipelined replies", "+OK\r\n:1\r\n$2\r\nab\r\n*1\r\n+c\r\n",
     R"(status "OK" | int 1 | str "ab" | array[status "c"])"},
    {"null", "_\r\n", "nil"},
    {"booleans", "*2\r\n#t\r\n#f\r\n", "array[bool 1, bool 0]"},
    {"doubles", "*4\r\n,3.25\r\n,-inf\r\n,1e3\r\n,-0\r\n",
     R"(array[double 3.25 "3.25", double -inf "-inf", double 1000 "1e3", double -0 "-0"])"},
    {"big number", "(-12345678901234567890\r\n", R"(bignum "-12345678901234567890")"},
    {"verbatim string", "=9\r\ntxt:hello\r\n", R"(verb txt "hello")"},
    {"blob error", "!10\r\nERR broken\r\n", R"(error "ERR broken")"},
    {"map", "%2\r\n+a\r\n:1\r\n$1\r\nb\r\n*1\r\n:2\r\n", R"(map[status "a", int 1, str "b", array[int 2]])"},
    {"empty map", "%0\r\n", "map[]"},
    {"nil map, set and push", "*3\r\n%-1\r\n~-1\r\n>-1\r\n", "array[nil, nil, nil]"},
    {"set", "~2\r\n+x\r\n+y\r\n", R"(set[status "x", status "y"])"},
    {"push", ">2\r\n$7\r\nmessage\r\n$2\r\nhi\r\n", R"(push[str "message", str "hi"])"},
    {"root attribute dropped", "|1\r\n+ttl\r\n:3\r\n+value\r\n", R"(status "value")"},
    {"attribute inside an aggregate dropped",
     "*2\r\n|1\r\n+k\r\n*2\r\n:1\r\n:2\r\n:7\r\n|1\r\n+k\r\n+v\r\n:8\r\n", "array[int 7, int 8]"},
    {"aggregates stepped over on a walk",
     "%2\r\n~2\r\n*1\r\n$3\r\nabc\r\n=7\r\nmkd:# h\r\n%1\r\n:1\r\n_\r\n(7\r\n,0.5\r\n",
     R"(map[set[array[str "abc"], verb mkd "# h"], map[int 1, nil], bignum "7", double 0.5 "0.5"])"},
};

class ViewsAgreeWithRecords : public ::testing::TestWithParam<Case> {};

TEST_P(ViewsAgreeWithRecords, WholeAndInEverySliceSize) {
    const Case &c = GetParam();
    const Outcome records = take_all(c.wire, 0, false);
    EXPECT_EQ(records.err, 0) << records.errmsg;
    EXPECT_EQ(joined(records.replies), c.expected) << "the record path";
    for (std::size_t slice = 0; slice <= c.wire.size(); ++slice) {
        const Outcome views = take_all(c.wire, slice, true);
        EXPECT_EQ(views.err, 0) << views.errmsg;
        EXPECT_EQ(views.replies, records.replies) << "slices of " << slice;
    }
}

INSTANTIATE_TEST_SUITE_P(EveryType, ViewsAgreeWithRecords, ::testing::ValuesIn(valid_cases),
                         [](const ::testing::TestParamInfo<Case> &param) {
                             return test_name(param.param.name);
                         });

struct ErrorCase {
    const char *name;
    std::string wire;
    std::string replies_before;
    std::string message;
};

const ErrorCase error_cases[] = {
    {"unknown type byte", "+OK\r\n?\r\n", R"(status "OK")", R"(Protocol error, got "?" as reply type byte)"},
    {"nested past the limit", "*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n:9\r\n", "",
     "No support for nested multi bulk replies with depth > 7"},
    {"bulk string too long", "$2147483648\r\n", "", "Protocol error, bulk string length exceeds 2147483647"},
    {"count too large", "*2147483648\r\n", "", "Protocol error, multi bulk count exceeds 2147483647"},
    {"streamed string", "$?\r\n", "", "Protocol error: streamed replies are not supported"},
    {"streamed piece", ":1\r\n;4\r\n", "int 1", "Protocol error: streamed replies are not supported"},
    {"bad boolean", "#x\r\n", "", "Protocol error: bad boolean"},
    {"bad double", ",1.5x\r\n", "", "Protocol error: bad double"},
    {"bad null", "_x\r\n", "", "Protocol error: bad null"},
    {"bad big number", "(12a\r\n", "", "Protocol error: bad big number"},
    {"bad verbatim string", "=5\r\ntxt;a\r\n", "", "Protocol error: bad verbatim string"},
    {"bad count inside an array", "*2\r\n:1\r\n%x\r\n", "", "Protocol error: bad element count"},
    {"nil attribute", "|-1\r\n", "", "Protocol error: bad element count"},
};

class ViewErrorsAreTheRecordPaths : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ViewErrorsAreTheRecordPaths, SameMessageWholeAndByteByByte) {
    const ErrorCase &c = GetParam();
    const Outcome records = take_all(c.wire, 0, false);
    EXPECT_EQ(records.err, TOVRA_ERR_PROTOCOL);
    EXPECT_EQ(records.errmsg, c.message);
    for (const std::size_t slice : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
        const Outcome views = take_all(c.wire, slice, true);
        EXPECT_EQ(views.err, TOVRA_ERR_PROTOCOL) << "slices of " << slice;
        EXPECT_EQ(views.errmsg, c.message) << "slices of " << slice;
        EXPECT_EQ(joined(views.replies), c.replies_before) << "slices of " << slice;
    }
}

INSTANTIATE_TEST_SUITE_P(Grammar, ViewErrorsAreTheRecordPaths, ::testing::ValuesIn(error_cases),
                         [](const ::testing::TestParamInfo<ErrorCase> &param) {
                             return test_name(param.param.name);
                         });

TEST(ReplyView, IncompleteReplyIsNeverHandedOut) {
    const std::string wire = "*2\r\n$5\r\nhello\r\n%1\r\n+k\r\n,2.5\r\n";
    ReaderPtr r = make_reader();
    tovraReplyView view;
    for (std::size_t i = 0; i + 1 < wire.size(); ++i) {
        ASSERT_EQ(tovraReaderFeed(r.get(), wire.data() + i, 1), TOVRA_OK);
        ASSERT_EQ(tovraReaderGetReplyView(r.get(), &view), TOVRA_OK);
        ASSERT_EQ(view.type, 0) << "a view after " << i + 1 << " of " << wire.size() << " bytes";
    }
    ASSERT_EQ(tovraReaderFeed(r.get(), &wire.back(), 1), TOVRA_OK);
    ASSERT_EQ(tovraReaderGetReplyView(r.get(), &view), TOVRA_OK);
    EXPECT_EQ(dump_view(view), R"(array[str "hello", map[status "k", double 2.5 "2.5"]])");
    ASSERT_EQ(tovraReaderGetReplyView(r.get(), &view), TOVRA_OK);
    EXPECT_EQ(view.type, 0);
}

// The reader moves its unconsumed bytes to the front once a kilobyte or so
// has been consumed: never while a view of them is out.
TEST(ReplyView, ViewStaysValidUntilTheNextCall) {
    std::string wire;
    std::vector<std::string> values;
    // Appended piece by piece: GCC 12 takes a literal plus a temporary for an
    // overlapping copy in 32-bit optimised builds.
    for (int i = 0; i < 400; ++i) {
        values.emplace_back("value-");
        values.back() += std::to_string(i * 7919);
        wire += '$';
        wire += std::to_string(values.back().size());
        wire += "\r\n";
        wire += values.back();
        wire += "\r\n*2\r\n:";
        wire += std::to_string(i);
        wire += "\r\n+elem\r\n";
    }
    ReaderPtr r = make_reader();
    ASSERT_EQ(tovraReaderFeed(r.get(), wire.data(), static_cast<std::uint32_t>(wire.size())), TOVRA_OK);
    for (int i = 0; i < 400; ++i) {
        tovraReplyView text;
        ASSERT_EQ(tovraReaderGetReplyView(r.get(), &text), TOVRA_OK);
        ASSERT_EQ(text.type, TOVRA_REPLY_STRING);
        // Fed again between takes: a feed may move the buffer, but only
        // the take after it lets go of the view's bytes.
        ASSERT_EQ(std::string_view(text.str, static_cast<std::size_t>(text.len)), values[i]) << i;
        tovraReplyView array;
        ASSERT_EQ(tovraReaderGetReplyView(r.get(), &array), TOVRA_OK);
        ASSERT_EQ(dump_view(array), "array[int " + std::to_string(i) + R"(, status "elem"])");
    }
}

// A reply left half-read by one kind of take is read whole by the other.
TEST(ReplyView, TakesOfEitherKindFinishWhatTheOtherBegan) {
    std::string elements;
    for (int i = 0; i < 300; ++i) elements += "$6\r\nitem" + std::to_string(10 + i % 90) + "\r\n";
    const std::string array = "*300\r\n" + elements;
    const std::string wire = "+first\r\n" + array + array + "+last\r\n";
    const std::size_t half = 8 + array.size() / 2;  // into the first array
    const std::string expected_array = dump_record(
        owned([&] {
            ReaderPtr r = make_reader();
            void *reply = nullptr;
            EXPECT_EQ(tovraReaderFeed(r.get(), array.data(), static_cast<std::uint32_t>(array.size())),
                      TOVRA_OK);
            EXPECT_EQ(tovraReaderGetReply(r.get(), &reply), TOVRA_OK);
            return reply;
        }())
            .get());

    ReaderPtr r = make_reader();
    ASSERT_EQ(tovraReaderFeed(r.get(), wire.data(), static_cast<std::uint32_t>(half)), TOVRA_OK);
    void *record = nullptr;
    ASSERT_EQ(tovraReaderGetReply(r.get(), &record), TOVRA_OK);
    EXPECT_EQ(dump_record(owned(record).get()), R"(status "first")");
    ASSERT_EQ(tovraReaderGetReply(r.get(), &record), TOVRA_OK);
    ASSERT_EQ(record, nullptr) << "the array is not complete yet";
    // Its records so far are released (the leak check sees them), and it
    // is read again from its first byte.
    const std::size_t second = 8 + array.size() + array.size() / 3;  // into the second array
    ASSERT_EQ(tovraReaderFeed(r.get(), wire.data() + half, static_cast<std::uint32_t>(second - half)),
              TOVRA_OK);
    tovraReplyView view;
    ASSERT_EQ(tovraReaderGetReplyView(r.get(), &view), TOVRA_OK);
    EXPECT_EQ(dump_view(view), expected_array);
    ASSERT_EQ(tovraReaderGetReplyView(r.get(), &view), TOVRA_OK);
    ASSERT_EQ(view.type, 0) << "the second array is not complete yet";
    ASSERT_EQ(
        tovraReaderFeed(r.get(), wire.data() + second, static_cast<std::uint32_t>(wire.size() - second)),
        TOVRA_OK);
    ASSERT_EQ(tovraReaderGetReply(r.get(), &record), TOVRA_OK);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(dump_record(owned(record).get()), expected_array);
    ASSERT_EQ(tovraReaderGetReplyView(r.get(), &view), TOVRA_OK);
    EXPECT_EQ(dump_view(view), R"(status "last")");
}

TEST(ReplyView, ReadsWhateverTheReadersTable) {
    // A table that makes nothing at all: the view path never calls it.
    static const tovraReplyObjectFunctions refusing{};
    ReaderPtr r = make_reader();
    r->ops = &refusing;
    const std::string wire = "*2\r\n%1\r\n+k\r\n#t\r\n$1\r\nv\r\n";
    ASSERT_EQ(tovraReaderFeed(r.get(), wire.data(), static_cast<std::uint32_t>(wire.size())), TOVRA_OK);
    tovraReplyView view;
    ASSERT_EQ(tovraReaderGetReplyView(r.get(), &view), TOVRA_OK) << r->errmsg;
    EXPECT_EQ(dump_view(view), R"(array[map[status "k", bool 1], str "v"])");
}

TEST(ReplyView, WalksRefuseWhatHasNoElements) {
    ReaderPtr r = make_reader();
    ASSERT_EQ(tovraReaderFeed(r.get(), "+OK\r\n*-1\r\n", 10), TOVRA_OK);
    for (int k = 0; k < 2; ++k) {
        tovraReplyView view;
        ASSERT_EQ(tovraReaderGetReplyView(r.get(), &view), TOVRA_OK);
        tovraReplyViewIterator it;
        tovraReplyViewIterate(&view, &it);
        tovraReplyView element;
        element.type = -7;
        EXPECT_EQ(it.left, 0u);
        EXPECT_EQ(tovraReplyViewNext(&it, &element), 0);
        EXPECT_EQ(tovraReplyViewElement(&view, 0, &element), TOVRA_ERR);
        EXPECT_EQ(element.type, -7) << "the element was written";
    }
}

// ---- Contexts -----------------------------------------------------------

FakeServerOptions quick() {
    FakeServerOptions options;
    options.step_timeout = 2s;
    return options;
}

ContextPtr connect_to(const FakeServer &server) {
    return ContextPtr(tovraConnect("127.0.0.1", server.port()));
}

struct Pushes {
    std::vector<std::string> seen;
};

void collect(void *priv, void *reply) {
    static_cast<Pushes *>(priv)->seen.push_back(dump_record(static_cast<tovraReply *>(reply)));
    freeReplyObject(reply);
}

std::string next_view(tovraContext *c) {
    tovraReplyView view;
    if (tovraGetReplyView(c, &view) != TOVRA_OK) return "failed: " + std::string(c->errmsg);
    return view.type == 0 ? "none" : dump_view(view);
}

TEST(ReplyViewContext, PushesGoToTheHandlerAndConfirmationsStayReplies) {
    const std::string hello = "%1\r\n$5\r\nproto\r\n:3\r\n";
    FakeServer server({Script()
                           .expect(request_bytes({"HELLO", "3"}))
                           .send(hello)
                           .expect(request_bytes({"SUBSCRIBE", "ch"}) + request_bytes({"GET", "k"}))
                           .send_slices(">3\r\n$9\r\nsubscribe\r\n$2\r\nch\r\n:1\r\n"
                                        ">3\r\n$7\r\nmessage\r\n$2\r\nch\r\n$2\r\nhi\r\n"
                                        "|1\r\n+ttl\r\n:1\r\n$1\r\nv\r\n",
                                        7, 1ms)},
                      quick());
    ASSERT_TRUE(server.ok()) << server.error();
    const ContextPtr c = connect_to(server);
    ASSERT_CONNECTED(c.get());
    Pushes pushes;
    tovraSetPushHandler(c.get(), collect, &pushes);
    ASSERT_EQ(tovraAppendCommand(c.get(), "HELLO 3"), TOVRA_OK);
    EXPECT_EQ(next_view(c.get()), R"(map[str "proto", int 3])");
    EXPECT_EQ(tovraProtocol(c.get()), 3) << "HELLO's map was not noted";
    ASSERT_EQ(tovraAppendCommand(c.get(), "SUBSCRIBE ch"), TOVRA_OK);
    ASSERT_EQ(tovraAppendCommand(c.get(), "GET k"), TOVRA_OK);
    EXPECT_EQ(next_view(c.get()), R"(push[str "subscribe", str "ch", int 1])");
    EXPECT_EQ(next_view(c.get()), R"(str "v")");
    EXPECT_EQ(pushes.seen, std::vector<std::string>{R"(push[str "message", str "ch", str "hi"])"});
    EXPECT_TRUE(server.finished()) << server.report();
}

TEST(ReplyViewContext, ProtocolErrorIsTheContextsAsOnTheRecordPath) {
    FakeServer server({Script().expect(request_bytes({"PING"})).send("+PONG\r\n*2\r\n:1\r\n&\r\n")}, quick());
    ASSERT_TRUE(server.ok()) << server.error();
    const ContextPtr c = connect_to(server);
    ASSERT_CONNECTED(c.get());
    ASSERT_EQ(tovraAppendCommand(c.get(), "PING"), TOVRA_OK);
    EXPECT_EQ(next_view(c.get()), R"(status "PONG")");
    tovraReplyView view;
    EXPECT_EQ(tovraGetReplyView(c.get(), &view), TOVRA_ERR);
    EXPECT_EQ(view.type, 0);
    EXPECT_CTX_ERROR(c.get(), TOVRA_ERR_PROTOCOL, R"(Protocol error, got "&" as reply type byte)");
}

TEST(ReplyViewContext, NonBlockingGivesOnlyWhatIsBuffered) {
    FakeServer server({Script()
                           .expect(request_bytes({"LRANGE", "l", "0", "-1"}))
                           .send("*2\r\n+a\r\n")
                           .pause(300ms)
                           .send("+b\r\n")},
                      quick());
    ASSERT_TRUE(server.ok()) << server.error();
    const ContextPtr c(tovraConnectNonBlock("127.0.0.1", server.port()));
    ASSERT_CONNECTED(c.get());
    ASSERT_EQ(tovraAppendCommand(c.get(), "LRANGE l 0 -1"), TOVRA_OK);
    int done = 0;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (done == 0 && std::chrono::steady_clock::now() < deadline)
        ASSERT_EQ(tovraBufferWrite(c.get(), &done), TOVRA_OK);
    ASSERT_EQ(done, 1);
    EXPECT_EQ(next_view(c.get()), "none") << "nothing read yet";
    const auto buffered = [&] { return c->reader->len - c->reader->pos; };
    while (buffered() < 8 && std::chrono::steady_clock::now() < deadline) {
        ASSERT_EQ(tovraBufferRead(c.get()), TOVRA_OK) << c->errmsg;
        std::this_thread::sleep_for(1ms);
    }
    if (buffered() == 8) {
        EXPECT_EQ(next_view(c.get()), "none") << "half a reply was handed out";
    }
    std::string got = "none";
    while (got == "none" && std::chrono::steady_clock::now() < deadline) {
        ASSERT_EQ(tovraBufferRead(c.get()), TOVRA_OK) << c->errmsg;
        got = next_view(c.get());
        if (got == "none") std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(got, R"(array[status "a", status "b"])");
}

// A value larger than a receive goes into the buffer whole, in receives
// as large as what is missing; cut short, the context fails as on the
// record path and the bytes received stay where a later look finds them.
TEST(ReplyViewContext, LargeValueCutShortFailsAsTheRecordPathDoes) {
    const std::string value(100000, 'v');
    const std::string wire = "$100000\r\n" + value + "\r\n";
    FakeServer server({Script().expect(request_bytes({"GET", "a"})).send(wire),
                       Script().expect(request_bytes({"GET", "a"})).send(wire.substr(0, 60000)).close()},
                      quick());
    ASSERT_TRUE(server.ok()) << server.error();
    const ContextPtr whole = connect_to(server);
    ASSERT_CONNECTED(whole.get());
    ASSERT_EQ(tovraAppendCommand(whole.get(), "GET a"), TOVRA_OK);
    tovraReplyView view;
    ASSERT_EQ(tovraGetReplyView(whole.get(), &view), TOVRA_OK) << whole->errmsg;
    ASSERT_EQ(view.type, TOVRA_REPLY_STRING);
    EXPECT_TRUE(std::string_view(view.str, static_cast<std::size_t>(view.len)) == value);
    const ContextPtr cut = connect_to(server);
    ASSERT_CONNECTED(cut.get());
    ASSERT_EQ(tovraAppendCommand(cut.get(), "GET a"), TOVRA_OK);
    EXPECT_EQ(tovraGetReplyView(cut.get(), &view), TOVRA_ERR);
    EXPECT_EQ(view.type, 0);
    EXPECT_CTX_ERROR(cut.get(), TOVRA_ERR_EOF, "Server closed the connection");
    EXPECT_EQ(cut->reader->len - cut->reader->pos, 60000u - 1) << "the bytes received, past the type byte";
    EXPECT_TRUE(server.finished()) << server.report();
}

class ReplyViewServer : public ::testing::Test {
protected:
    void SetUp() override {
        if (!server_.ok()) GTEST_SKIP() << "no in-memory server";
        context_ = ContextPtr(tovraConnect("127.0.0.1", server_.port()));
        ASSERT_CONNECTED(context_.get());
    }

    talmoro::testing::MemoryServer server_;
    ContextPtr context_;
};

TEST_F(ReplyViewServer, PipelinesOfManyRepliesInOrder) {
    constexpr int count = 5000;
    tovraContext *c = context_.get();
    for (int i = 0; i < count; ++i)
        ASSERT_EQ(tovraAppendCommand(c, "SET key:%d value-%d", i, i * 31), TOVRA_OK);
    for (int i = 0; i < count; ++i) ASSERT_EQ(next_view(c), R"(status "OK")") << i;
    for (int i = 0; i < count; ++i) ASSERT_EQ(tovraAppendCommand(c, "GET key:%d", i), TOVRA_OK);
    for (int i = 0; i < count; ++i)
        ASSERT_EQ(next_view(c), "str \"value-" + std::to_string(i * 31) + "\"") << i;
    for (int i = 0; i < 300; ++i) ASSERT_EQ(tovraAppendCommand(c, "RPUSH list %d", i), TOVRA_OK);
    for (int i = 1; i <= 300; ++i) ASSERT_EQ(next_view(c), "int " + std::to_string(i));
    std::string expected = "array[";
    for (int i = 0; i < 300; ++i) expected += (i == 0 ? "str \"" : ", str \"") + std::to_string(i) + "\"";
    expected += "]";
    for (int round = 0; round < 3; ++round) ASSERT_EQ(tovraAppendCommand(c, "LRANGE list 0 -1"), TOVRA_OK);
    for (int round = 0; round < 3; ++round) EXPECT_EQ(next_view(c), expected);
    EXPECT_EQ(c->err, 0) << c->errmsg;
}

// Larger than a receive: the reply lands whole in the reader's buffer.
TEST_F(ReplyViewServer, ValueOfManyReceivesArrivesWhole) {
    std::string value(300000, '\0');
    for (std::size_t i = 0; i < value.size(); ++i) value[i] = "\r\nab\0"[i % 5];
    tovraContext *c = context_.get();
    const char *set[] = {"SET", "big", value.data()};
    const std::size_t lengths[] = {3, 3, value.size()};
    ASSERT_EQ(tovraAppendCommandArgv(c, 3, set, lengths), TOVRA_OK);
    ASSERT_EQ(tovraAppendCommand(c, "GET big"), TOVRA_OK);
    ASSERT_EQ(next_view(c), R"(status "OK")");
    tovraReplyView view;
    ASSERT_EQ(tovraGetReplyView(c, &view), TOVRA_OK) << c->errmsg;
    ASSERT_EQ(view.type, TOVRA_REPLY_STRING);
    EXPECT_TRUE(std::string_view(view.str, static_cast<std::size_t>(view.len)) == value);
}

}  // namespace
