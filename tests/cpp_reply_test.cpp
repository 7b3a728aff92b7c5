// Replies of the C++ interface: checked accessors of reply nodes, every
// typed value with its success and its mismatch, ownership and moves, and
// the reader on its own. Replies are made by the reader from wire bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <talmoro/talmoro.hpp>

#include "cpp_error_forms.h"

using namespace std::string_literals;
using talmoro::testing::expect_forms_agree;
using talmoro::testing::failing;

namespace {

// Runs one complete reply through a fresh reader, so no bytes carry over from one call to the
// next. The reader gives an empty optional while bytes are lacking; that becomes an exception
// here, so a literal cut short by mistake stops the test instead of passing as an empty reply.
talmoro::reply parse(std::string_view wire) {
    talmoro::reader reader;
    reader.feed(wire);
    std::optional<talmoro::reply> reply = reader.next();
    if (!reply) throw std::runtime_error("incomplete reply in the test");
    // The dereferenced optional is an lvalue, so without the move this would ask for a copy; the
    // move hands the tree itself to the caller.
    return std::move(*reply);
}

// The parsed reply is a temporary that dies as this function returns, so T must own its data. A
// string_view or reply_view would dangle; the test of those keeps a named reply.
template <class T>
T value_of(std::string_view wire) {
    return parse(wire).as<T>();
}

TEST(CppReplyValues, ComeFromTheMatchingReplies) {
    // The s suffix keeps the zero byte in the literal, where a plain C string would end. The four
    // counted bytes are a, zero, CR and LF, so the body must be taken by its length and not up to
    // the first line end.
    EXPECT_EQ(value_of<std::string>("$4\r\na\0\r\n\r\n"s), "a\0\r\n"s);
    EXPECT_EQ(value_of<std::string>("+OK\r\n"), "OK");
    // The least long long has no positive counterpart, so reading the digits as a positive value
    // and negating it afterwards would overflow.
    EXPECT_EQ(value_of<long long>(":-9223372036854775808\r\n"), std::numeric_limits<long long>::min());
    EXPECT_EQ(value_of<std::uint8_t>(":255\r\n"), 255);
    EXPECT_EQ(value_of<int>(":-7\r\n"), -7);
    EXPECT_EQ(value_of<double>(":12\r\n"), 12.0);
    EXPECT_EQ(value_of<double>("$4\r\n-2.5\r\n"), -2.5);
    EXPECT_EQ(value_of<double>("$3\r\ninf\r\n"), std::numeric_limits<double>::infinity());
    EXPECT_EQ(value_of<float>("+0.25\r\n"), 0.25F);
    EXPECT_TRUE(value_of<bool>(":1\r\n"));
    EXPECT_FALSE(value_of<bool>(":0\r\n"));
    EXPECT_TRUE(value_of<bool>("+OK\r\n"));
    // Nil becomes an empty optional because T is one; the same bytes asked for as a plain string
    // are a mismatch in the table further down.
    EXPECT_EQ(value_of<std::optional<std::string>>("$-1\r\n"), std::nullopt);
    EXPECT_EQ(value_of<std::optional<std::string>>("$1\r\nx\r\n"), "x");
    EXPECT_EQ(value_of<std::vector<std::optional<std::string>>>("*3\r\n$1\r\na\r\n$-1\r\n+b\r\n"),
              (std::vector<std::optional<std::string>>{"a", std::nullopt, "b"}));
    // The inner *0 gives an empty vector in its place, so the outer size stays 2.
    EXPECT_EQ(value_of<std::vector<std::vector<int>>>("*2\r\n*2\r\n:1\r\n:2\r\n*0\r\n"),
              (std::vector<std::vector<int>>{{1, 2}, {}}));
    // A map comes from a flat array that alternates field and value, so 4 elements make 2 entries.
    // The extra parentheses keep the macro from splitting its argument at the comma between the
    // template arguments.
    EXPECT_EQ((value_of<std::map<std::string, long long>>("*4\r\n$1\r\nb\r\n:2\r\n$1\r\na\r\n:1\r\n")),
              (std::map<std::string, long long>{{"a", 1}, {"b", 2}}));
    EXPECT_EQ((value_of<std::unordered_map<std::string, std::string>>("*4\r\n+f\r\n+1\r\n+f\r\n+2\r\n")),
              (std::unordered_map<std::string, std::string>{{"f", "2"}}));  // the last value of a field wins
    EXPECT_EQ((value_of<std::pair<std::string, int>>("*2\r\n$1\r\nk\r\n:5\r\n")),
              (std::pair<std::string, int>{"k", 5}));
    EXPECT_EQ(
        (value_of<std::tuple<std::string, long long, std::optional<int>>>("*3\r\n+OK\r\n:3\r\n$-1\r\n")),
        (std::tuple<std::string, long long, std::optional<int>>{"OK", 3, std::nullopt}));
}

TEST(CppReplyValues, ViewsPointIntoTheReply) {
    const talmoro::reply reply = parse("*2\r\n$3\r\nabc\r\n:4\r\n");
    const auto [text, node] = reply.as<std::tuple<std::string_view, talmoro::reply_view>>();
    EXPECT_EQ(text, "abc");
    // Comparing addresses, not text, proves that the view refers to the node's own bytes. Such a
    // view is good only while the reply lives, which is why the reply is a named variable here.
    EXPECT_EQ(text.data(), reply.native_handle()->element[0]->str);
    EXPECT_EQ(node.native_handle(), reply.native_handle()->element[1]);
    EXPECT_EQ(node.integer(), 4);
}

// One row of the mismatch table. The target type is hidden inside convert, which lets rows for
// different types stand in one array.
struct Mismatch {
    std::string name;
    std::string wire;
    std::function<void(const talmoro::reply &)> convert;
    talmoro::errc code;
    std::string message;  // a part of what() that says what went wrong
};

template <class T>
std::function<void(const talmoro::reply &)> as() {
    return [](const talmoro::reply &reply) { (void)reply.as<T>(); };
}

TEST(CppReplyValues, MismatchesSayWhatWasExpectedAndWhatCame) {
    using talmoro::errc;
    const Mismatch cases[] = {
        {"string of integer", ":1\r\n", as<std::string>(), errc::wrong_type,
         "expected a string, status, verbatim string, big number or double reply, got an integer reply"},
        {"string of nil", "$-1\r\n", as<std::string>(), errc::wrong_type, "got a nil reply"},
        {"integer of string", "$1\r\n1\r\n", as<long long>(), errc::wrong_type,
         "expected an integer reply, got a string reply"},
        {"narrow integer", ":300\r\n", as<std::int8_t>(), errc::out_of_range, "integer reply 300"},
        {"negative unsigned", ":-1\r\n", as<unsigned>(), errc::out_of_range, "integer reply -1"},
        {"double of text", "$3\r\nabc\r\n", as<double>(), errc::wrong_type,
         "expected a number, got a string reply \"abc\""},
        {"double of trailing text", "$4\r\n1.5x\r\n", as<double>(), errc::wrong_type, "expected a number"},
        {"double of array", "*0\r\n", as<double>(), errc::wrong_type, "got an array reply of 0 elements"},
        {"bool of 2", ":2\r\n", as<bool>(), errc::out_of_range, "integer reply 2 is neither 0 nor 1"},
        {"bool of other status", "+QUEUED\r\n", as<bool>(), errc::wrong_type,
         "got a status reply \"QUEUED\""},
        {"vector of string", "$1\r\na\r\n", as<std::vector<std::string>>(), errc::wrong_type,
         "expected an array, set or push reply, got a string reply"},
        {"vector of nil", "*-1\r\n", as<std::vector<std::string>>(), errc::wrong_type, "got a nil reply"},
        {"element of the wrong type", "*2\r\n:1\r\n$1\r\nx\r\n", as<std::vector<long long>>(),
         errc::wrong_type, "element 1: expected an integer reply, got a string reply"},
        {"nested element", "*1\r\n*2\r\n:1\r\n+x\r\n", as<std::vector<std::vector<int>>>(), errc::wrong_type,
         "element 0: element 1: expected an integer reply"},
        {"map of odd array", "*3\r\n+a\r\n+b\r\n+c\r\n", (as<std::map<std::string, std::string>>()),
         errc::wrong_type, "expected an array reply of field/value pairs, got an array reply of 3 elements"},
        {"map value", "*2\r\n+a\r\n+b\r\n", (as<std::map<std::string, int>>()), errc::wrong_type,
         "element 1: expected an integer reply"},
        {"pair of three", "*3\r\n:1\r\n:2\r\n:3\r\n", (as<std::pair<int, int>>()), errc::wrong_type,
         "expected an array or push reply of 2 elements, got an array reply of 3 elements"},
        {"tuple element", "*2\r\n:1\r\n:2\r\n", (as<std::tuple<int, std::string>>()), errc::wrong_type,
         "element 1: expected a string, status, verbatim string, big number or double reply"},
    };
    for (const Mismatch &c : cases) {
        SCOPED_TRACE(c.name);
        const talmoro::reply reply = parse(c.wire);
        try {
            c.convert(reply);
            ADD_FAILURE() << "no exception";
        } catch (const talmoro::server_error &e) {
            ADD_FAILURE() << "a server error: " << e.what();
        } catch (const talmoro::system_error &e) {
            EXPECT_EQ(e.code(), c.code);
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

// An error reply is not a mismatch: it throws server_error for each target type in the table, even
// for an optional, which must not turn it into an empty value. Inside an array the element's index
// goes in front of the text in what(), while text() stays as the server sent it.
TEST(CppReplyValues, ServerErrorsThrowWithTheServersText) {
    const struct {
        std::string wire;
        std::function<void(const talmoro::reply &)> convert;
        std::string where;
    } cases[] = {
        {"-ERR no such key\r\n", as<std::string>(), ""},
        {"-ERR no such key\r\n", as<std::optional<long long>>(), ""},
        {"*2\r\n:1\r\n-ERR no such key\r\n", as<std::vector<int>>(), "element 1: "},
    };
    for (const auto &c : cases) {
        const talmoro::reply reply = parse(c.wire);
        try {
            c.convert(reply);
            ADD_FAILURE() << "no exception for " << c.wire;
        } catch (const talmoro::server_error &e) {
            EXPECT_EQ(e.code(), talmoro::errc::server_error);
            EXPECT_EQ(e.text(), "ERR no such key");
            // Searching backwards from position 0 can match only at the very start, so this is a
            // prefix test: what() must begin with, say, "element 1: ERR no such key" and may go on
            // after it.
            EXPECT_EQ(std::string(e.what()).rfind(c.where + "ERR no such key", 0), 0U) << e.what();
        }
    }
    // The reply itself is no exception.
    EXPECT_TRUE(parse("-ERR x\r\n").is_error());
    EXPECT_EQ(parse("-ERR x\r\n").str(), "ERR x");
}

TEST(CppReplyValues, ErrorCodeFormsReturnAnEmptyValue) {
    const talmoro::reply reply = parse("$2\r\nab\r\n");
    std::error_code ec = talmoro::errc::eof;  // cleared on success
    EXPECT_EQ(reply.as<std::string>(ec), "ab");
    EXPECT_FALSE(ec);
    // On a mismatch nothing is thrown; the result is the empty value of the type, here 0. That
    // cannot be told from a real 0, so the caller has to look at the code.
    EXPECT_EQ(reply.as<long long>(ec), 0);
    EXPECT_EQ(ec, talmoro::errc::wrong_type);
    EXPECT_EQ(parse("-ERR x\r\n").as<std::vector<std::string>>(ec), std::vector<std::string>{});
    EXPECT_EQ(ec, talmoro::errc::server_error);
}

TEST(CppReplyAccess, WrongMembersAreErrorsNotReads) {
    const talmoro::reply integer = parse(":5\r\n");
    const talmoro::reply array = parse("*2\r\n+a\r\n:1\r\n");
    // Holds no tree at all, which differs from holding a nil reply: is_nil() is false for it, and
    // even a conversion to an optional fails instead of giving an empty one.
    const talmoro::reply empty;
    using talmoro::errc;
    // The lambdas capture the three replies by reference, so these must be declared before the
    // table and outlive it.
    const struct {
        std::string name;
        std::function<void()> access;
        errc code;
    } cases[] = {
        {"str of integer", [&] { (void)integer.str(); }, errc::wrong_type},
        {"size of integer", [&] { (void)integer.size(); }, errc::wrong_type},
        {"element of integer", [&] { (void)integer[0]; }, errc::wrong_type},
        {"iteration of integer", [&] { (void)integer.begin(); }, errc::wrong_type},
        {"integer of array", [&] { (void)array.integer(); }, errc::wrong_type},
        {"index past the end", [&] { (void)array[2]; }, errc::out_of_range},
        {"integer of element", [&] { (void)array[0].integer(); }, errc::wrong_type},
        {"type of nothing", [&] { (void)empty.type(); }, errc::wrong_type},
        {"str of nothing", [&] { (void)empty.str(); }, errc::wrong_type},
        {"value of nothing", [&] { (void)empty.as<std::optional<int>>(); }, errc::wrong_type},
    };
    for (const auto &c : cases) {
        try {
            c.access();
            ADD_FAILURE() << "no exception: " << c.name;
        } catch (const talmoro::system_error &e) {
            EXPECT_EQ(e.code(), c.code) << c.name << ": " << e.what();
        }
    }
    std::error_code ec;
    // Index 5 of a two-element array gives a view without a node rather than one pointing past the
    // elements.
    EXPECT_EQ(array.at(5, ec).native_handle(), nullptr);
    EXPECT_EQ(ec, errc::out_of_range);
    // The code still holds out_of_range from the call before; finding it cleared afterwards shows
    // that success resets it.
    EXPECT_EQ(array.at(1, ec).integer(ec), 1);
    EXPECT_FALSE(ec);
    EXPECT_EQ(integer.str(ec), "");
    EXPECT_EQ(ec, errc::wrong_type);
    EXPECT_FALSE(empty.is_nil());
    EXPECT_FALSE(empty.is_error());
}

TEST(CppReplyAccess, ArraysAreRandomAccessRangesOfViews) {
    static_assert(std::ranges::random_access_range<talmoro::reply_view>);
    static_assert(std::ranges::random_access_range<const talmoro::reply &>);
    const talmoro::reply reply = parse("*4\r\n:3\r\n:1\r\n$-1\r\n:2\r\n");
    EXPECT_EQ(reply.type(), talmoro::reply_type::array);
    // The distance counts each element, the nil included.
    EXPECT_EQ(reply.end() - reply.begin(), 4);
    EXPECT_EQ(reply.begin()[3].integer(), 2);
    EXPECT_TRUE(reply[2].is_nil());
    // Walked backwards, skipping the nil. (No views here: clang 14 can't
    // build libstdc++ 12's views of any range.)
    std::vector<long long> numbers;
    // The end iterator stands past the last element, so the step back comes before the
    // dereference. The elements 3, 1, nil, 2 are thus met as 2, nil, 1, 3. The nil test has to
    // precede integer(), which throws for a node of the wrong type.
    for (auto it = reply.end(); it != reply.begin();) {
        --it;
        if (!(*it).is_nil()) numbers.push_back((*it).integer());
    }
    EXPECT_EQ(std::ranges::count_if(reply, [](talmoro::reply_view e) { return e.is_nil(); }), 1);
    EXPECT_EQ(numbers, (std::vector<long long>{2, 1, 3}));
    // The temporary reply lives to the end of the full expression, so the iterators stay valid
    // while the distance is taken.
    EXPECT_EQ(std::ranges::distance(parse("*0\r\n")), 0);
}

TEST(CppReplyOwnership, MovesPassTheTreeAndReleaseItOnce) {
    talmoro::reply first = parse("*1\r\n$5\r\nfirst\r\n");
    // Kept for comparison only; ownership stays with the reply objects, and the same address must
    // turn up in each new owner.
    const tovraReply *tree = first.native_handle();
    talmoro::reply second(std::move(first));
    EXPECT_FALSE(first);  // NOLINT(bugprone-use-after-move): moved-from is empty by contract
    EXPECT_EQ(second.native_handle(), tree);

    talmoro::reply third = parse("$5\r\nthird\r\n");
    third = std::move(second);  // the old tree of third goes here
    EXPECT_EQ(third.native_handle(), tree);
    EXPECT_EQ(third[0].str(), "first");

    std::vector<talmoro::reply> replies;
    // Without a reserve, twenty insertions make the vector grow several times, and each growth
    // moves the replies already stored to new memory.
    for (int i = 0; i < 20; ++i)
        replies.push_back(parse(std::string(":").append(std::to_string(i)).append("\r\n")));
    EXPECT_EQ(replies[19].integer(), 19);

    // After release() the object is empty and its destructor has nothing to free, so the tree must
    // be freed by hand.
    tovraReply *released = third.release();
    EXPECT_FALSE(third);
    freeReplyObject(released);
    // Under the sanitizer build, any tree released twice or never fails here.
}

TEST(CppReader, GivesRepliesAsTheirBytesComplete) {
    talmoro::reader reader;
    const std::string wire = "*2\r\n$3\r\nabc\r\n:7\r\n+OK\r\n";
    // The last 5 of the 22 bytes are "+OK\r\n", so the first reply ends at byte 17.
    const std::size_t first_end = wire.size() - 5;
    // next() is asked before byte i is fed, so it has seen exactly i bytes. The 17th byte goes in
    // on the last pass without a question after it, which leaves the finished reply for the call
    // below the loop.
    for (std::size_t i = 0; i < first_end; ++i) {
        EXPECT_FALSE(reader.next()) << "after " << i << " bytes";
        reader.feed(std::string_view(wire).substr(i, 1));
    }
    const std::optional<talmoro::reply> first = reader.next();
    ASSERT_TRUE(first);
    EXPECT_EQ((first->as<std::tuple<std::string, int>>()), (std::tuple<std::string, int>{"abc", 7}));
    reader.feed(std::string_view(wire).substr(first_end));
    EXPECT_EQ(reader.next()->str(), "OK");
    EXPECT_FALSE(reader.next());
}

TEST(CppReader, BrokenBytesAreAProtocolError) {
    talmoro::reader reader;
    reader.feed(std::string_view("?what\r\n"));
    try {
        (void)reader.next();
        ADD_FAILURE() << "no exception";
    } catch (const talmoro::system_error &e) {
        EXPECT_EQ(e.code(), talmoro::errc::protocol);
        // The exception must carry the reader's own error text, not just the code.
        EXPECT_NE(std::string(e.what()).find(reader.native_handle()->errmsg), std::string::npos) << e.what();
    }
    std::error_code ec;
    // No bytes were fed since the failure, yet the error is reported again: it stays with the
    // reader, and the error-code form gives it without throwing.
    EXPECT_FALSE(reader.next(ec));
    EXPECT_EQ(ec, talmoro::errc::protocol);
}

// The error_info forms carry what the exceptions say; the error_code forms
// the same code.
TEST(CppErrorForms, RepliesReadersAndTheFormatterReportWhatTheExceptionSays) {
    const talmoro::reply integer = parse(":5\r\n");
    const talmoro::reply text = parse("$1\r\nx\r\n");
    const talmoro::reply array = parse("*2\r\n+a\r\n:300\r\n");
    const talmoro::reply refusal = parse("-ERR no such key\r\n");
    const talmoro::reply nested_refusal = parse("*2\r\n:1\r\n-ERR inside\r\n");
    const talmoro::reply empty;
    const char *null_text = nullptr;
    const talmoro::testing::failing_call cases[] = {
        failing("str of an integer", [&](auto &...out) { (void)integer.str(out...); }),
        failing("integer of a string", [&](auto &...out) { (void)text.integer(out...); }),
        failing("size of an integer", [&](auto &...out) { (void)integer.size(out...); }),
        failing("size of no reply", [&](auto &...out) { (void)empty.size(out...); }),
        failing("index past the end", [&](auto &...out) { (void)array.at(2, out...); }),
        failing("element of an integer", [&](auto &...out) { (void)integer.at(0, out...); }),
        failing("integer of a view's status",
                [&](auto &...out) { (void)array.view().at(0).integer(out...); }),
        failing("value of the wrong type", [&](auto &...out) { (void)text.as<long long>(out...); }),
        failing("element out of range",
                [&](auto &...out) { (void)array.as<std::tuple<std::string, std::int8_t>>(out...); }),
        failing("value of a view",
                [&](auto &...out) { (void)array.view().as<std::vector<long long>>(out...); }),
        failing("value of a temporary", [&](auto &...out) { (void)parse(":1\r\n").as<std::string>(out...); }),
        failing("server error", [&](auto &...out) { (void)refusal.as<std::string>(out...); }),
        failing("server error in an array",
                [&](auto &...out) { (void)nested_refusal.as<std::vector<int>>(out...); }),
        failing("broken bytes",
                [](auto &...out) {
                    talmoro::reader reader;
                    reader.feed(std::string_view("?what\r\n"));
                    (void)reader.next(out...);
                }),
        failing("null C string to encode",
                [&](auto &...out) { (void)talmoro::encode("GET", null_text, out...); }),
        failing("nothing to encode",
                [](auto &...out) { (void)talmoro::encode(std::vector<std::string>{}, out...); }),
    };
    for (const auto &c : cases) expect_forms_agree(c);

    // The texts themselves, as a caller would read them.
    talmoro::error_info info;
    EXPECT_EQ(text.as<long long>(info), 0);
    EXPECT_EQ(info.code, talmoro::errc::wrong_type);
    EXPECT_EQ(info.message, "expected an integer reply, got a string reply");
    EXPECT_EQ(info.server_text, "");
    (void)nested_refusal.as<std::vector<int>>(info);
    EXPECT_EQ(info.code, talmoro::errc::server_error);
    EXPECT_EQ(info.message, "element 1: ERR inside");
    EXPECT_EQ(info.server_text, "ERR inside");
}

TEST(CppErrorForms, ASuccessClearsTheErrorInfo) {
    const talmoro::reply array = parse("*2\r\n+a\r\n:7\r\n");
    const std::function<bool(talmoro::error_info &)> successes[] = {
        [&](talmoro::error_info &info) { return array.at(0, info).str(info) == "a"; },
        [&](talmoro::error_info &info) { return array.at(1, info).integer(info) == 7; },
        [&](talmoro::error_info &info) { return array.size(info) == 2; },
        [&](talmoro::error_info &info) {
            return array.as<std::tuple<std::string, int>>(info) == std::tuple<std::string, int>{"a", 7};
        },
        [](talmoro::error_info &info) {
            talmoro::reader reader(info);
            reader.feed(std::string_view("+OK\r\n"), info);
            return reader.next(info)->str() == "OK";
        },
        [](talmoro::error_info &info) { return talmoro::encode("PING", info) == "*1\r\n$4\r\nPING\r\n"; },
    };
    for (const auto &succeeds : successes) {
        talmoro::error_info info{talmoro::errc::eof, "stale", "stale"};
        EXPECT_TRUE(succeeds(info));
        EXPECT_FALSE(info);
        EXPECT_EQ(info.message, "");
        EXPECT_EQ(info.server_text, "");
    }
}

}  // namespace
