// Typed arguments of the C++ interface, byte for byte: every kind of
// argument becomes exactly the request the protocol wants, and short
// commands cost no heap allocation.
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <talmoro/talmoro.hpp>

#include "test_helpers.h"

using namespace std::string_literals;
using talmoro::testing::request_bytes;

namespace {

// Counts the program's operator new and new[] calls while counting is on.
std::size_t news = 0;
// Off except while allocations_for builds its list, so allocations made by gtest and by the test
// data stay out of the count. Neither variable is synchronised, so nothing may allocate on another
// thread while it is on.
bool counting = false;

// Out of line, so that no inlined delete is paired with malloc by sight.
[[gnu::noinline]] void *take_block(std::size_t size) { return std::malloc(size == 0 ? 1 : size); }
// free accepts null, so deleting a null pointer stays harmless.
[[gnu::noinline]] void give_back(void *block) noexcept { std::free(block); }

}  // namespace

// Replaces the global operator for the whole test program, library templates included. Blocks
// obtained directly from malloc do not pass through here and are not counted.
void *operator new(std::size_t size) {
    if (counting) ++news;
    if (void *block = take_block(size)) return block;
    throw std::bad_alloc();
}
// Forwarding counts an array allocation once and keeps the same std::bad_alloc on failure.
void *operator new[](std::size_t size) { return operator new(size); }
// All four delete forms end in give_back, because both forms of new take their blocks from malloc.
void operator delete(void *block) noexcept { give_back(block); }
void operator delete(void *block, std::size_t) noexcept { give_back(block); }
void operator delete[](void *block) noexcept { give_back(block); }
void operator delete[](void *block, std::size_t) noexcept { give_back(block); }

namespace {

TEST(CppArguments, TextAndBytesAreCopiedExactly) {
    // The s suffix keeps the embedded zero byte; built from a plain character pointer, the string
    // would end after "a".
    const std::string with_zero = "a\0b"s;
    const std::array<std::byte, 3> bytes{std::byte{0}, std::byte{0xff}, std::byte{'\r'}};
    const std::vector<char> chars{'\n', '\0'};
    const std::array<unsigned char, 2> high{0x80, 0x00};
    const char *pointer = "ptr";
    char array[] = "arr";
    // A default string_view has a null data pointer, yet it counts as an empty argument. Only a
    // null C string is refused, as a later test shows.
    EXPECT_EQ(talmoro::encode("SET", with_zero, std::string_view(), ""s),
              request_bytes({"SET", "a\0b"s, "", ""}));
    EXPECT_EQ(talmoro::encode(pointer, array, std::span<const std::byte>(bytes), chars, high),
              request_bytes({"ptr", "arr", "\0\xff\r"s, "\n\0"s, "\x80\0"s}));
    // A character array ends at its first zero byte, or at its end without one.
    const char unterminated[3] = {'a', 'b', 'c'};
    const char roomy[8] = "ab";
    EXPECT_EQ(talmoro::encode(unterminated, roomy), request_bytes({"abc", "ab"}));
}

TEST(CppArguments, IntegersAreDecimal) {
    struct Case {
        std::string request;
        std::string_view expected;
    };
    // encode already runs while the table is built, since each row passes a different type and
    // only the finished request can be stored. The int8_t and uint8_t rows show that these
    // character-sized types are written as numbers, not as single bytes.
    const Case cases[] = {
        {talmoro::encode(0), "0"},
        {talmoro::encode(-1), "-1"},
        {talmoro::encode(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
        {talmoro::encode(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
        {talmoro::encode(std::int8_t{-128}), "-128"},
        {talmoro::encode(std::uint8_t{255}), "255"},
        {talmoro::encode(static_cast<short>(-32768)), "-32768"},
        {talmoro::encode(4294967295U), "4294967295"},
    };
    for (const Case &c : cases) EXPECT_EQ(c.request, request_bytes({c.expected})) << c.expected;
}

TEST(CppArguments, FloatingValuesAreTheShortestRoundTrip) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::string request;
        std::string_view expected;
    };
    // The shortest text is chosen for the argument's own type: 0.1F gives "0.1", where widening it
    // to double first would give 0.10000000149011612. Negative zero keeps its sign, while NaN
    // loses it.
    const Case cases[] = {
        {talmoro::encode(0.1), "0.1"},
        {talmoro::encode(0.1F), "0.1"},
        {talmoro::encode(-0.0), "-0"},
        {talmoro::encode(1.0), "1"},
        {talmoro::encode(1e300), "1e+300"},
        {talmoro::encode(5e-324), "5e-324"},
        {talmoro::encode(1.0 / 3), "0.3333333333333333"},
        {talmoro::encode(inf), "inf"},
        {talmoro::encode(-inf), "-inf"},
        {talmoro::encode(std::numeric_limits<double>::quiet_NaN()), "nan"},
        {talmoro::encode(-std::numeric_limits<double>::quiet_NaN()), "nan"},
    };
    for (const Case &c : cases) EXPECT_EQ(c.request, request_bytes({c.expected})) << c.expected;

    // The widest text there is reads back as the same value.
    const std::string widest = talmoro::encode(-std::numeric_limits<long double>::max());
    // The search starts at 4 to skip "*1\r\n" and finds the end of the length line. In
    // "*1\r\n$3\r\n0.1\r\n" that is position 6, so the body starts at 8 and is 13 - 8 - 2 = 3
    // bytes long.
    const std::size_t body = widest.find("\r\n", 4) + 2;
    const std::string text = widest.substr(body, widest.size() - body - 2);
    // Building the request again from the extracted text checks that the length prefix agrees with
    // the body.
    EXPECT_EQ(widest, request_bytes({text}));
    EXPECT_EQ(std::strtold(text.c_str(), nullptr), -std::numeric_limits<long double>::max()) << text;
}

TEST(CppArguments, RangesGiveOneArgumentPerElement) {
    const std::vector<std::string> keys{"k1", "", "k\0"s};
    // A map iterates in key order, so the expected order is fixed. Each entry becomes two
    // arguments, the key and then the value.
    const std::map<std::string, std::string> fields{{"a", "1"}, {"b", "2"}};
    const std::vector<std::pair<std::string_view, int>> scores{{"x", 7}, {"y", -8}};
    const std::vector<double> numbers{0.5, 2};
    const std::vector<std::string> none;
    EXPECT_EQ(talmoro::encode("DEL", keys), request_bytes({"DEL", "k1", "", "k\0"s}));
    EXPECT_EQ(talmoro::encode("HSET", "h", fields), request_bytes({"HSET", "h", "a", "1", "b", "2"}));
    // Several ranges may follow each other in one command, and an empty one adds nothing: 1 + 4 +
    // 2 + 0 gives seven arguments.
    EXPECT_EQ(talmoro::encode("ZADD", scores, numbers, none),
              request_bytes({"ZADD", "x", "7", "y", "-8", "0.5", "2"}));
}

// Past the inline room every argument, and every number's text, still
// lands where it belongs.
TEST(CppArguments, LongCommandsKeepEveryArgument) {
    std::vector<long long> values;
    std::vector<std::string> texts{"MSET"};
    for (int i = 0; i < 40; ++i) {
        values.push_back(1000LL * i - 7);
        texts.push_back(std::to_string(1000LL * i - 7));
    }
    std::string expected = "*41\r\n";
    // Appended piece by piece: GCC 12 takes a literal plus a temporary for an
    // overlapping copy in 32-bit optimised builds.
    for (const std::string &text : texts) {
        expected += '$';
        expected += std::to_string(text.size());
        expected += "\r\n";
        expected += text;
        expected += "\r\n";
    }
    EXPECT_EQ(talmoro::encode("MSET", values), expected);
}

TEST(CppArguments, UnusableArgumentsAreRefused) {
    const char *null_text = nullptr;
    const std::vector<std::string> none;
    struct Case {
        std::string name;
        std::error_code ec;
        std::string request;
    };
    // The vector has its final size before encode is given references to the ec members, so they
    // stay valid.
    std::vector<Case> cases(2);
    cases[0].name = "null C string";
    // A trailing std::error_code is not sent as an argument; it receives the error, and the call
    // returns an empty string instead of throwing.
    cases[0].request = talmoro::encode("GET", null_text, cases[0].ec);
    cases[1].name = "no arguments at all";
    cases[1].request = talmoro::encode(none, cases[1].ec);
    for (const Case &c : cases) {
        EXPECT_EQ(c.ec, talmoro::errc::invalid_argument) << c.name;
        EXPECT_EQ(c.request, "") << c.name;
    }
    try {
        (void)talmoro::encode("GET", null_text);
        // Reached only when encode returns normally, which would otherwise let the test pass
        // without checking anything.
        ADD_FAILURE() << "no exception";
    } catch (const talmoro::system_error &e) {
        EXPECT_EQ(e.code(), talmoro::errc::invalid_argument);
        // Positions count from 0 with the command name included, so the argument after "GET" is
        // number 1.
        EXPECT_NE(std::string(e.what()).find("argument 1 is a null C string"), std::string::npos) << e.what();
    }
}

// operator new calls made while the argument vector of args is built.
template <class... Args>
std::size_t allocations_for(const Args &...args) {
    // Reset on each call, so the results do not add up from one expectation to the next.
    news = 0;
    counting = true;
    {
        const talmoro::detail::argument_list<Args...> list(args...);
        // Counting stops before the EXPECT, whose own allocations would otherwise be included. The
        // list is still alive here, and destroying it later does not change the count.
        counting = false;
        EXPECT_GT(list.count(), 0);
    }
    return news;
}

TEST(CppArguments, SixteenArgumentsNeedNoHeapBlockOfTheirOwn) {
    const std::string key = "key";
    // "DEL" and fifteen keys make exactly sixteen arguments, the most that stay inline; with
    // sixteen keys there are seventeen. The vectors are built before counting starts, so their own
    // blocks do not matter.
    const std::vector<std::string> fifteen(15, key);
    const std::vector<std::string> sixteen(16, key);
    const std::vector<long long> numbers(16, -1);
    // Sixteen arguments again, mixing text with integers and floating values, so the texts of the
    // numbers must also fit without a heap block.
    EXPECT_EQ(allocations_for("MSET", key, 1, 2.5, key, 3U, key, -4LL, key, 5.5F, key, 6, key, 7, key, 8),
              0U);
    EXPECT_EQ(allocations_for("DEL", fifteen), 0U);
    EXPECT_EQ(allocations_for(numbers), 0U);
    // Seventeen from a range move to the heap, which the counter sees.
    EXPECT_GT(allocations_for("DEL", sixteen), 0U);
}

// ---- Formats encoded from their compile-time layout ------------------------

// The command of a checked format as format() sends it: the argument
// vector made from the layout, encoded by the C API; "C formatter" when the
// layout leaves it to tovraCommand.
template <class... Values>
std::string from_layout(talmoro::format_string<Values...> format, const Values &...values) {
    using command = talmoro::detail::format_encoder::command<talmoro::format_string<Values...>, Values...>;
    const command made(format, values...);
    if (!made.encodable()) return "C formatter";
    const char *pointers[talmoro::detail::format_argument_capacity];
    std::size_t lengths[talmoro::detail::format_argument_capacity];
    made.write_vector(pointers, lengths);
    char *request = nullptr;
    const int length = tovraFormatCommandArgv(&request, made.argument_count(), pointers, lengths);
    EXPECT_GE(length, 0);
    std::string bytes(request, static_cast<std::size_t>(length < 0 ? 0 : length));
    std::free(request);
    return bytes;
}

// The same command from the C formatter's walk of the format.
template <class... Values>
std::string from_c_formatter(talmoro::format_string<Values...> format, const Values &...values) {
    char *request = nullptr;
    const int length = tovraFormatCommand(&request, format.get(), values...);
    EXPECT_GE(length, 0) << format.get();
    std::string bytes(request, static_cast<std::size_t>(length < 0 ? 0 : length));
    std::free(request);
    return bytes;
}

#define EXPECT_LAYOUT_AS_C(format, ...) \
  EXPECT_EQ(from_layout(format, __VA_ARGS__), from_c_formatter(format, __VA_ARGS__)) << (format)
#define EXPECT_LAYOUT_AS_C0(format) EXPECT_EQ(from_layout(format), from_c_formatter(format)) << (format)

TEST(CppFormatLayout, GivesTheCFormattersBytes) {
    const char *key = "user:1";
    const char empty[] = "";
    const std::array<std::byte, 3> bytes{std::byte{0}, std::byte{'\r'}, std::byte{0xff}};
    const std::array<unsigned char, 2> high{0x80, 0x7f};
    const void *untyped = high.data();
    EXPECT_LAYOUT_AS_C0("PING");
    EXPECT_LAYOUT_AS_C0("  GET   k  ");
    EXPECT_LAYOUT_AS_C0("100%% 50%");
    EXPECT_LAYOUT_AS_C0("%");
    EXPECT_LAYOUT_AS_C("SET %s %s", key, "value");
    EXPECT_LAYOUT_AS_C("SET %s %s", key, empty);
    EXPECT_LAYOUT_AS_C("SET key %d %b", 42, "value", std::size_t{5});
    EXPECT_LAYOUT_AS_C("SET %b %b %b", bytes.data(), bytes.size(), high.data(), high.size(), untyped,
                       std::size_t{1});
    EXPECT_LAYOUT_AS_C("SET k %b", static_cast<const char *>(nullptr), std::size_t{0});
    EXPECT_LAYOUT_AS_C("%d %i %d %d", INT_MIN, INT_MAX, 0, -1);
    EXPECT_LAYOUT_AS_C("%u %d %x %X %o", UINT_MAX, 3000000000U, 0xbeefU, 0xbeef, 8);
    EXPECT_LAYOUT_AS_C("%hhd %hhu %hhx %hd %hu", 300, 300, -1, 70000, 70000);
    EXPECT_LAYOUT_AS_C("%hhd %hd %d", static_cast<signed char>(-5), static_cast<short>(-300), 'A');
    EXPECT_LAYOUT_AS_C("%ld %lu %lx %lX", LONG_MIN, ULONG_MAX, -1L, 0xabcL);
    EXPECT_LAYOUT_AS_C("%lld %llu %llo %llX", LLONG_MIN, ULLONG_MAX, 0777LL, 0xabcdefULL);
    // Every digit count of the decimal writer.
    EXPECT_LAYOUT_AS_C("%llu %llu %llu %llu %llu %llu", 9ULL, 10ULL, 99ULL, 100ULL, 9999999999ULL,
                       10000000000000000000ULL);
    // Twelve pieces, the most a layout holds.
    EXPECT_LAYOUT_AS_C("a %d b %d c %d d %d e %d f %d", 1, 2, 3, 4, 5, 6);
}

// Arguments of several pieces, printed conversions and layouts past their
// room go to the C formatter, which gives the bytes wanted.
TEST(CppFormatLayout, WhatItLeavesToTheCFormatter) {
    const char *key = "user:1";
    EXPECT_EQ(from_layout("SET key:%d %b", 42, "value", std::size_t{5}), "C formatter");
    EXPECT_EQ(from_c_formatter("SET key:%d %b", 42, "value", std::size_t{5}),
              request_bytes({"SET", "key:42", "value"}));
    EXPECT_EQ(from_layout("a%sb%dc%%d%s", key, -7, "x"), "C formatter");
    EXPECT_EQ(from_c_formatter("a%sb%dc%%d%s", key, -7, "x"), request_bytes({"auser:1b-7c%dx"}));
    // "%%" then more text: the '%' kept and the text after it are two pieces.
    EXPECT_EQ(from_layout("100%% %%d"), "C formatter");
    EXPECT_EQ(from_c_formatter("100%% %%d"), request_bytes({"100%", "%d"}));
    EXPECT_EQ(from_layout("X %5d", 1), "C formatter");
    EXPECT_EQ(from_c_formatter("X %5d", 1), request_bytes({"X", "    1"}));
    EXPECT_EQ(from_layout("X %.2f", 0.5), "C formatter");
    EXPECT_EQ(from_layout("a %d b %d c %d d %d e %d f %d g", 1, 2, 3, 4, 5, 6), "C formatter");
    EXPECT_EQ(from_c_formatter("a %d b %d c %d d %d e %d f %d g", 1, 2, 3, 4, 5, 6),
              request_bytes({"a", "1", "b", "2", "c", "3", "d", "4", "e", "5", "f", "6", "g"}));
}

}  // namespace
