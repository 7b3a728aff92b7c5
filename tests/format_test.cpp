#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <talmoro/mox.h>
#include <talmoro/talmoro.h>

#include <array>
#include <atomic>
#include <cstring>
#include <thread>

#include "alloc.h"
#include "alloc_failure.h"
#include "format.h"
#include "format_cache.h"
#include "mox_internal.h"

using namespace std::string_literals;

namespace {

// What a target holds from an earlier call. A failing call must clear it,
// so that a caller who frees the target after every call frees nothing
// twice.
char *const stale = reinterpret_cast<char *>(0x1);

// The request as a string, checking the length and the zero byte after it;
// released the way the allocation tracker can see.
std::string take_request(char *request, int length) {
    EXPECT_NE(request, nullptr);
    EXPECT_GE(length, 0);
    // The expectations above record a failure but do not stop, so this return keeps a failed call
    // from being read through a null pointer or a negative length.
    if (request == nullptr || length < 0) return {};
    EXPECT_EQ(request[length], '\0') << "no zero byte after the request";
    std::string bytes(request, static_cast<std::size_t>(length));
    talmoro::detail::release(request);
    return bytes;
}

// Encodes through the vector form. Without lengths the encoder gets a null pointer and measures
// each argument by strlen, so arguments that contain a zero byte must be encoded with lengths.
std::string encode_argv(const std::vector<std::string> &args, bool with_lengths) {
    std::vector<const char *> argv;
    std::vector<std::size_t> lengths;
    for (const std::string &arg : args) {
        // Only pointers are stored, so args has to stay unchanged until the request is built. The
        // data of a std::string ends in a zero byte, which the strlen form relies on.
        argv.push_back(arg.data());
        lengths.push_back(arg.size());
    }
    char *request = stale;
    const int length = tovraFormatCommandArgv(&request, static_cast<int>(args.size()), argv.data(),
                                              with_lengths ? lengths.data() : nullptr);
    return take_request(request, length);
}

// The argument-list form, reached the way a caller's own wrapper would.
int format_from_list(char **target, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    const int length = tovravFormatCommand(target, format, ap);
    va_end(ap);
    return length;
}

// The body of the single argument of a one-argument request.
std::string only_argument(const std::string &request) {
    // The search starts at 4, past the line end of "*1". In "*1\r\n$9\r\nelement-3\r\n", 19 bytes
    // long, it finds 6; the body starts at 8 and has 19 - 6 - 4 = 9 bytes, the last 4 being the
    // two line ends around the body.
    const std::size_t length_line = request.find("\r\n", 4);
    if (request.compare(0, 5, "*1\r\n$") != 0 || length_line == std::string::npos) {
        ADD_FAILURE() << "not a one-argument request: " << request;
        return {};
    }
    return request.substr(length_line + 2, request.size() - length_line - 4);
}

// The call is kept as a function because variadic arguments lose their types once they are stored;
// each row writes its own call with the exact types the format needs.
struct FormatCase {
    const char *name;
    std::function<int(char **)> encode;
    std::string expected;
    std::vector<std::string> args;  // the same command as an argument vector
};

// Has no terminating zero and holds one inside, so it can be passed only with its size of 5.
const char binary[] = {'a', '\0', '\r', '\n', 'b'};

// Splitting happens on the format's own spaces alone, before values go in: spaces inside a %s
// value or made by padding stay in their argument. A percent sign with nothing after it stands for
// itself, so "50%" comes out unchanged.
const std::vector<FormatCase> format_cases = {
    {"two texts",
     [](char **t) { return tovraFormatCommand(t, "SET %s %s", "foo", "hello world"); },
     "*3\r\n$3\r\nSET\r\n$3\r\nfoo\r\n$11\r\nhello world\r\n",
     {"SET", "foo", "hello world"}},
    {"empty format", [](char **t) { return tovraFormatCommand(t, ""); }, "*0\r\n", {}},
    {"spaces only", [](char **t) { return tovraFormatCommand(t, "    "); }, "*0\r\n", {}},
    {"runs of spaces",
     [](char **t) { return tovraFormatCommand(t, "  GET   foo  "); },
     "*2\r\n$3\r\nGET\r\n$3\r\nfoo\r\n",
     {"GET", "foo"}},
    {"only the space separates",
     [](char **t) { return tovraFormatCommand(t, "a\tb\r\nc"); },
     "*1\r\n$6\r\na\tb\r\nc\r\n",
     {"a\tb\r\nc"}},
    {"empty text is an empty argument",
     [](char **t) { return tovraFormatCommand(t, "SET %s %s", "foo", ""); },
     "*3\r\n$3\r\nSET\r\n$3\r\nfoo\r\n$0\r\n\r\n",
     {"SET", "foo", ""}},
    {"text with spaces and line ends stays whole",
     [](char **t) { return tovraFormatCommand(t, "SET k %s", "a b\r\nc"); },
     "*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$6\r\na b\r\nc\r\n",
     {"SET", "k", "a b\r\nc"}},
    {"text inside a word",
     [](char **t) { return tovraFormatCommand(t, "key:%s:x", "id"); },
     "*1\r\n$8\r\nkey:id:x\r\n",
     {"key:id:x"}},
    {"binary bytes",
     [](char **t) { return tovraFormatCommand(t, "SET %b %b", "key", size_t{3}, binary, sizeof binary); },
     "*3\r\n$3\r\nSET\r\n$3\r\nkey\r\n$5\r\na\0\r\nb\r\n"s,
     {"SET", "key", "a\0\r\nb"s}},
    {"null bytes of length zero",
     [](char **t) { return tovraFormatCommand(t, "SET k %b", nullptr, size_t{0}); },
     "*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$0\r\n\r\n",
     {"SET", "k", ""}},
    {"percent signs",
     [](char **t) { return tovraFormatCommand(t, "100%% %%d 50%"); },
     "*3\r\n$4\r\n100%\r\n$2\r\n%d\r\n$3\r\n50%\r\n",
     {"100%", "%d", "50%"}},
    {"lone percent at the end",
     [](char **t) { return tovraFormatCommand(t, "%"); },
     "*1\r\n$1\r\n%\r\n",
     {"%"}},
    {"number inside a word",
     [](char **t) { return tovraFormatCommand(t, "GET element-%d", 3); },
     "*2\r\n$3\r\nGET\r\n$9\r\nelement-3\r\n",
     {"GET", "element-3"}},
    {"padding does not split",
     [](char **t) { return tovraFormatCommand(t, "X %5d|", 42); },
     "*2\r\n$1\r\nX\r\n$6\r\n   42|\r\n",
     {"X", "   42|"}},
    {"every kind of value",
     [](char **t) {
         // %b takes two arguments, a pointer and a size_t; a plain int literal as the length would
         // have the wrong type for a variadic call. 2.25 is exact in binary and lies halfway, so
         // rounding to even gives 2.2, not 2.3.
         return tovraFormatCommand(t, "%s %b %d %lld %.1f %%", "a", "bc", size_t{2}, -5, LLONG_MIN, 2.25);
     },
     "*6\r\n$1\r\na\r\n$2\r\nbc\r\n$2\r\n-5\r\n$20\r\n-9223372036854775808\r\n$3\r\n2.2\r\n"
     "$1\r\n%\r\n",
     {"a", "bc", "-5", "-9223372036854775808", "2.2", "%"}},
    {"precision zero of zero is empty",
     [](char **t) { return tovraFormatCommand(t, "%.d", 0); },
     "*1\r\n$0\r\n\r\n",
     {""}},
};

// Keeps test names readable (and stable) where the case is printed.
void PrintTo(const FormatCase &c, std::ostream *os) { *os << c.name; }

class FormatCommand : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatCommand, GivesTheExactRequest) {
    const FormatCase &c = GetParam();
    char *request = stale;
    const int length = c.encode(&request);
    EXPECT_EQ(take_request(request, length), c.expected);
}

// Encodes the row's argument vector twice, with lengths and by strlen. The second run is left out
// when an argument has a zero byte, since strlen would cut it there.
TEST_P(FormatCommand, ArgvFormGivesTheSameBytes) {
    const FormatCase &c = GetParam();
    EXPECT_EQ(encode_argv(c.args, true), c.expected);
    bool has_zero = false;
    for (const std::string &arg : c.args) has_zero |= arg.find('\0') != std::string::npos;
    if (!has_zero) {
        EXPECT_EQ(encode_argv(c.args, false), c.expected) << "lengths taken by strlen";
    }
}

// Test names may hold letters, digits and underscores, so "two texts" becomes two_texts. Two rows
// whose names differ just in punctuation would collide.
INSTANTIATE_TEST_SUITE_P(Cases, FormatCommand, ::testing::ValuesIn(format_cases), [](const auto &test) {
    std::string name = test.param.name;
    for (char &ch : name) {
        // isalnum is undefined for negative values, which a plain char can have; hence the cast.
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    }
    return name;
});

// The value goes through an ellipsis, so T must be what the specification reads: long for %ld,
// long long for %llu's width. The specification is the whole format and must yield a single
// argument.
template <class T>
std::string formatted_argument(const char *spec, T value) {
    char *request = stale;
    const int length = tovraFormatCommand(&request, spec, value);
    return only_argument(take_request(request, length));
}

// Conversions with flags, width or precision, and the floating ones.
TEST(FormatCommandNumbers, FormatLikePrintf) {
    struct IntCase {
        const char *spec;
        int value;
        const char *expected;
    };
    // A space among the flags does not split the argument. For "%0- +8.3i" of 9 the precision
    // gives 009, plus wins over space and minus over zero, so +009 is padded on the right to 8.
    // %hhd keeps the low 8 bits, 300 - 256 = 44, and %hu the low 16, 70000 - 65536 = 4464.
    for (const IntCase &c : std::vector<IntCase>{{"%+d", 5, "+5"},
                                                 {"% d", 5, " 5"},
                                                 {"%05d", -42, "-0042"},
                                                 {"%-05d", 7, "7    "},
                                                 {"%+05d", 7, "+0007"},
                                                 {"%#x", 255, "0xff"},
                                                 {"%#o", 8, "010"},
                                                 {"%.3d", 7, "007"},
                                                 {"%0- +8.3i", 9, "+009    "},
                                                 {"%hhd", 300, "44"},
                                                 {"%hu", 70000, "4464"},
                                                 {"%-0000000005d", 7, "7    "}}) {
        EXPECT_EQ(formatted_argument(c.spec, c.value), c.expected) << c.spec;
    }
    struct DoubleCase {
        const char *spec;
        double value;
        const char *expected;
    };
    // %g changes to an exponent below -4 or from the precision, 6 by default, upwards: 100000 has
    // exponent 5 and stays plain, while 0.00001 has -5 and becomes 1E-05. The # flag keeps the
    // point though no digits follow it.
    for (const DoubleCase &c : std::vector<DoubleCase>{{"%5.2f", 3.14159, " 3.14"},
                                                       {"%e", 1234.5, "1.234500e+03"},
                                                       {"%E", -0.5, "-5.000000E-01"},
                                                       {"%F", 1.5, "1.500000"},
                                                       {"%g", 100000.0, "100000"},
                                                       {"%G", 0.00001, "1E-05"},
                                                       {"%a", 1.0, "0x1p+0"},
                                                       {"%A", 0.5, "0X1P-1"},
                                                       {"%#.0f", 2.0, "2."}}) {
        EXPECT_EQ(formatted_argument(c.spec, c.value), c.expected) << c.spec;
    }
    // A long has the width of a pointer: the text of its least value shows it.
    EXPECT_EQ(formatted_argument("%ld", LONG_MIN), std::to_string(LONG_MIN));
    // The largest unsigned value would come out as -1 if it passed through a signed conversion.
    EXPECT_EQ(formatted_argument("%llu", ULLONG_MAX), "18446744073709551615");
}

// The formatter's numbers read as a C99 printf writes them on every
// platform, whatever the C library's own printf would: the Windows one
// writes three-digit exponents and rounds halves up.
TEST(FormatCommandNumbers, NumbersReadAsOnEveryC99Printf) {
    EXPECT_EQ(formatted_argument("%lld", LLONG_MIN), "-9223372036854775808");
    EXPECT_EQ(formatted_argument("%lld", LLONG_MAX), "9223372036854775807");
    EXPECT_EQ(formatted_argument("%llx", 0x123456789abcdefULL), "123456789abcdef");
    EXPECT_EQ(formatted_argument("%lu", ULONG_MAX),
              sizeof(long) == 8 ? "18446744073709551615" : "4294967295");
    EXPECT_EQ(formatted_argument("%d", INT_MIN), "-2147483648");
    EXPECT_EQ(formatted_argument("%u", UINT_MAX), "4294967295");
    EXPECT_EQ(formatted_argument("%f", 2.5), "2.500000");
    EXPECT_EQ(formatted_argument("%.2f", 0.125), "0.12");
    EXPECT_EQ(formatted_argument("%.0f", 2.5), "2");
    EXPECT_EQ(formatted_argument("%e", 1e-300), "1.000000e-300");
    EXPECT_EQ(formatted_argument("%g", 1e-5), "1e-05");
}

// The C library's own text, for comparison.
std::string printf_text(const char *spec, ...) {
    // Room enough for the plain integer conversions it is used with: the longest text of a 64-bit
    // value is 22 octal digits.
    char text[64];
    va_list ap;
    va_start(ap, spec);
    // The specification comes from the test's own table of conversions.
#if defined(__clang__)
#  pragma clang diagnostic push
#  pragma clang diagnostic ignored "-Wformat-nonliteral"
#endif
    const int length = std::vsnprintf(text, sizeof text, spec, ap);
#if defined(__clang__)
#  pragma clang diagnostic pop
#endif
    va_end(ap);
    return std::string(text, static_cast<std::size_t>(length));
}

// Plain conversions get their digits without printf: every conversion
// character and modifier at the limits of each type.
TEST(FormatCommandNumbers, PlainConversionsMatchTheCLibrary) {
    // Values at and just past the limits of each width. With a short modifier they wrap, as 128
    // does to -128 under hh, and the wrapped text must match too. 6 conversions, 5 modifiers and
    // 15 values make 450 comparisons.
    const std::vector<long long> values = {0,       1,        -1,       127,       128,
                                           -129,    255,      65535,    -32769,    INT_MAX,
                                           INT_MIN, LONG_MAX, LONG_MIN, LLONG_MAX, 0x1234abcdLL};
    for (const char conversion : std::string("diouxX")) {
        for (const std::string modifier : {"", "h", "hh", "l", "ll"}) {
            const std::string spec = "%" + modifier + conversion;
            for (const long long value : values) {
                SCOPED_TRACE(spec + " of " + std::to_string(value));
                // Both encoders read the value from variadic arguments, so its type has to follow
                // the modifier. For no modifier, h and hh that type is int, because smaller
                // integers are promoted on the way; the cast to int may drop high bits, but both
                // sides get the same result.
                if (modifier == "l") {
                    const long v = static_cast<long>(value);
                    EXPECT_EQ(formatted_argument(spec.c_str(), v), printf_text(spec.c_str(), v));
                } else if (modifier == "ll") {
                    EXPECT_EQ(formatted_argument(spec.c_str(), value), printf_text(spec.c_str(), value));
                } else {
                    const int v = static_cast<int>(value);
                    EXPECT_EQ(formatted_argument(spec.c_str(), v), printf_text(spec.c_str(), v));
                }
            }
        }
    }
}

TEST(FormatCommandErrors, MalformedFormatsFailWithNothingAllocated) {
    talmoro::testing::AllocationTracker tracker;
    // Some rows differ little from accepted ones. "%0- +8.3i" passes among the number tests while
    // "%+-d" and "%0#d" fail, so the order of flags counts; and the long zero-filled width here
    // has one digit more than the one accepted there. "SET %s %c" breaks after a good argument, so
    // work already begun must be undone.
    for (const char *format :
         {"%5s",           "%-s",       "%c",    "%p",   "%n",   "%lf",   "%Lf",   "%+-d", "%0#d",
          "%*d",           "%.*d",      "%zd",   "%jd",  "%td",  "%qd",   "%hhhd", "%lc",  "%hf",
          "% s",           "SET %s %c", "x %-5", "x %.", "x %l", "x %hh", "%ll",   "%#",   "%-00000000005d",
          "%.00000000001f"}) {
        SCOPED_TRACE(format);
        // Set afresh for each format; otherwise the null left by the previous failure would hide a
        // call that does not clear its target.
        char *request = stale;
        // Spare values in case a conversion before the fault takes one.
        EXPECT_EQ(tovraFormatCommand(&request, format, "v", 1LL, 2LL), -1);
        EXPECT_EQ(request, nullptr);
        EXPECT_EQ(tracker.live(), 0u);
    }
}

TEST(FormatCommandErrors, UnusableArgumentsFail) {
    // Without a target there is nowhere to put a request, so the call has to fail before writing
    // through it.
    EXPECT_EQ(tovraFormatCommand(nullptr, "PING"), -1);
    const char *argv[] = {"SET", nullptr};
    EXPECT_EQ(tovraFormatCommandArgv(nullptr, 1, argv, nullptr), -1);

    // Gives the null second entry a length of 1, which no bytes back; with a length of 0 the same
    // entry is accepted below.
    const size_t lengths[] = {3, 1};
    const std::vector<std::pair<const char *, std::function<int(char **)>>> calls = {
        {"null format", [](char **t) { return tovraFormatCommand(t, nullptr); }},
        {"null %s",
         [](char **t) { return tovraFormatCommand(t, "SET k %s", static_cast<const char *>(nullptr)); }},
        {"%b of null with a length",
         [](char **t) { return tovraFormatCommand(t, "SET k %b", nullptr, size_t{3}); }},
        {"width past what printf counts", [](char **t) { return tovraFormatCommand(t, "%99999999999d", 1); }},
        {"argument list form", [](char **t) { return format_from_list(t, "GET %q", 1); }},
        {"negative count", [&](char **t) { return tovraFormatCommandArgv(t, -1, argv, nullptr); }},
        {"null vector", [](char **t) { return tovraFormatCommandArgv(t, 1, nullptr, nullptr); }},
        {"null entry measured by strlen",
         [&](char **t) { return tovraFormatCommandArgv(t, 2, argv, nullptr); }},
        {"null entry with a length", [&](char **t) { return tovraFormatCommandArgv(t, 2, argv, lengths); }},
    };
    // Each way of failing must look the same to the caller: -1 as the result and a null target,
    // whichever argument was bad.
    for (const auto &[name, encode] : calls) {
        SCOPED_TRACE(name);
        char *request = stale;
        EXPECT_EQ(encode(&request), -1);
        EXPECT_EQ(request, nullptr);
    }

    // A null pointer with length zero is an empty argument.
    const size_t empty_lengths[] = {3, 0};
    char *request = stale;
    const int length = tovraFormatCommandArgv(&request, 2, argv, empty_lengths);
    EXPECT_EQ(take_request(request, length), "*2\r\n$3\r\nSET\r\n$0\r\n\r\n");
}

// A request must fit the int result; the boundary is found without
// allocating gigabytes by failing the one allocation that would happen.
TEST(FormatCommandErrors, RequestLongerThanAnIntFailsBeforeAllocating) {
    // "*1\r\n" + "$" + 10 digits + "\r\n" + body + "\r\n" = body + 19 bytes.
    const std::size_t largest_body = std::size_t{INT_MAX} - 19;
    // A single byte stands behind lengths of gigabytes. The encoder must therefore fail before it
    // copies the body, either at its size check or at the allocation made to fail.
    const char byte = 'x';
    talmoro::testing::AllocationTracker tracker;
    // A body length, and how many allocations the encoder may try before it gives up.
    struct Attempt {
        std::size_t body;
        long allocations;
    };
    // With largest_body the request is exactly INT_MAX bytes, so it passes the size check and
    // fails at its one allocation. One byte more must be refused before allocating. SIZE_MAX would
    // wrap to a small number if the 19 bytes were simply added.
    for (const Attempt &a : {Attempt{largest_body, 1}, Attempt{largest_body + 1, 0}, Attempt{SIZE_MAX, 0}}) {
        SCOPED_TRACE(a.body);
        char *request = stale;
        tracker.fail_at(1);
        EXPECT_EQ(tovraFormatCommand(&request, "%b", &byte, a.body), -1);
        EXPECT_EQ(tracker.attempts(), a.allocations);
        EXPECT_EQ(request, nullptr);

        const char *argv[] = {&byte};
        request = stale;
        // Arms the failure again for the second form and starts the count of attempts anew, so the
        // same number is expected for both.
        tracker.fail_at(1);
        EXPECT_EQ(tovraFormatCommandArgv(&request, 1, argv, &a.body), -1);
        EXPECT_EQ(tracker.attempts(), a.allocations);
        EXPECT_EQ(request, nullptr);
    }

    // Three arguments that each fit, whose sizes add up past 2^32: the sum
    // must not wrap where size_t has 32 bits.
    const std::size_t third = 0x60000000;
    const char *argv[] = {&byte, &byte, &byte};
    // 3 times 0x60000000 is 0x120000000; cut to 32 bits that leaves 0x20000000, which would look
    // like a request that fits.
    const std::size_t lengths[] = {third, third, third};
    char *request = stale;
    tracker.fail_at(1);
    EXPECT_EQ(tovraFormatCommand(&request, "%b %b %b", &byte, third, &byte, third, &byte, third), -1);
    EXPECT_EQ(tovraFormatCommandArgv(&request, 3, argv, lengths), -1);
    EXPECT_EQ(tracker.attempts(), 0);
    tracker.fail_at(0);
}

// Builds the expected bytes for count arguments "x": for 2 it gives
// "*2\r\n$1\r\nx\r\n$1\r\nx\r\n".
std::string repeated_request(int count) {
    std::string expected = "*";
    expected.append(std::to_string(count)).append("\r\n");
    for (int i = 0; i < count; ++i) expected += "$1\r\nx\r\n";
    return expected;
}

TEST(FormatCommandErrors, EveryFailingAllocationLeavesNothing) {
    // Enough arguments that their bookkeeping leaves the inline slots.
    const int many = 100;
    std::string many_format;
    for (int i = 0; i < many; ++i) many_format += "x ";
    // The bad conversion comes after a hundred good arguments, so there is grown bookkeeping to
    // give back when the call fails.
    const std::string many_then_malformed = many_format + "%c";
    const std::vector<std::string> many_args(many, "x");
    // Values, a number text and a word each too long for the inline space.
    const std::string value(100, 'v');
    const std::string word(300, 'w');
    // Six values, one padded number and one literal word make the 8 arguments of the expected
    // header. %300d of 7 is 299 spaces and the digit.
    const std::string long_format = "%b %b %b %b %b %b %300d " + word;
    std::string long_expected = "*8\r\n";
    for (int i = 0; i < 6; ++i) long_expected += "$100\r\n" + value + "\r\n";
    long_expected += "$300\r\n" + std::string(299, ' ') + "7\r\n$300\r\n" + word + "\r\n";

    struct Call {
        const char *name;
        std::function<int(char **)> encode;
        std::string expected;  // empty: the call always fails
    };
    const std::vector<Call> calls = {
        {"format", [](char **t) { return tovraFormatCommand(t, "SET %s %d", "k", 1); },
         "*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$1\r\n1\r\n"},
        {"many arguments", [&](char **t) { return tovraFormatCommand(t, many_format.c_str()); },
         repeated_request(many)},
        {"long pieces",
         [&](char **t) {
             const char *v = value.data();
             const size_t n = value.size();
             // The arguments must follow the format exactly: six pairs of pointer and size_t for
             // the %b, then the int.
             return tovraFormatCommand(t, long_format.c_str(), v, n, v, n, v, n, v, n, v, n, v, n, 7);
         },
         long_expected},
        {"many then malformed",
         [&](char **t) { return tovraFormatCommand(t, many_then_malformed.c_str(), 'c'); }, ""},
        {"argv",
         [&](char **t) {
             std::vector<const char *> argv;
             for (const std::string &arg : many_args) argv.push_back(arg.c_str());
             return tovraFormatCommandArgv(t, many, argv.data(), nullptr);
         },
         repeated_request(many)},
    };
    for (const Call &call : calls) {
        SCOPED_TRACE(call.name);
        // The encoder runs again and again under injected failures. The target is set to stale
        // inside the callback, so each run has to clear it by itself.
        talmoro::testing::for_each_allocation_failure([&](auto &tracker) {
            char *request = stale;
            const int length = call.encode(&request);
            // A run with an injected failure must report it; a result built in spite of it would
            // be an error. A run without one must give the full request, which shows that the row
            // works at all.
            if (tracker.failure_injected() || call.expected.empty()) {
                EXPECT_EQ(length, -1);
                EXPECT_EQ(request, nullptr);
                return;
            }
            EXPECT_EQ(take_request(request, length), call.expected);
        });
    }
}

// Counts and lengths are written in decimal by a path of their own; every
// number of digits, and both sides of each step up, must come out as text.
TEST(FormatCommandArgv, CountsAndLengthsAtEveryDigitStep) {
    // The values sit on both sides of the powers of ten, where the decimal text grows by a digit:
    // 99 needs two, 100 and 101 need three.
    for (const std::size_t n : {1UL, 9UL, 10UL, 11UL, 99UL, 100UL, 101UL, 999UL, 1000UL, 9999UL, 10000UL,
                                10001UL, 99999UL, 100000UL, 123456UL, 1000000UL}) {
        SCOPED_TRACE(n);
        const std::string value(n, 'v');
        // Appended piece by piece: a literal in front of a string trips a
        // false -Wrestrict of the 32-bit optimiser.
        std::string one = "*1\r\n$";
        one.append(std::to_string(n)).append("\r\n").append(value).append("\r\n");
        EXPECT_EQ(encode_argv({value}, true), one);
        // The largest sizes are tried as a length only; as a count they would need vectors of up
        // to a million strings.
        if (n > 100000) continue;
        const std::vector<std::string> args(n, "a");
        std::string expected = "*";
        expected.append(std::to_string(n)).append("\r\n");
        for (std::size_t i = 0; i < n; ++i) expected += "$1\r\na\r\n";
        EXPECT_EQ(encode_argv(args, false), expected);
    }
}

// A null vector is accepted because a count of zero leaves nothing to read from it; with a count
// of 1 the same null is an error.
TEST(FormatCommandArgv, CountZeroGivesTheHeaderAlone) {
    char *request = stale;
    const int length = tovraFormatCommandArgv(&request, 0, nullptr, nullptr);
    EXPECT_EQ(take_request(request, length), "*0\r\n");
}

// ---- Formats parsed once ----------------------------------------------------

// A call of the formatter, made once through the calling thread's parsed
// formats and once with the format walked afresh.
using FormatCall = int (*)(char **target, const char *format, ...);

int parsed_format(char **target, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    const int length = tovravFormatCommand(target, format, ap);
    va_end(ap);
    return length;
}

int walked_format(char **target, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    const int length = talmoro::detail::formatCommandWalked(target, format, ap);
    va_end(ap);
    return length;
}

// What an append family call makes of a format: the result, the refusal's
// reason and offset, and the buffer's bytes after it.
struct Appended {
    talmoro::detail::FormatResult result;
    talmoro::detail::FormatRefusal::Reason reason;
    std::size_t offset;
    std::string buffer;

    bool operator==(const Appended &) const = default;
};

void PrintTo(const Appended &a, std::ostream *os) {
    *os << "result " << static_cast<int>(a.result) << ", reason " << static_cast<int>(a.reason) << " at "
        << a.offset << ", buffer \"" << a.buffer << "\"";
}

Appended append_with(bool walked, mox *out, const char *format, va_list ap) {
    talmoro::detail::FormatRefusal refusal{talmoro::detail::FormatRefusal::Reason::null_format, 999};
    const auto result = walked ? talmoro::detail::appendFormattedCommandWalked(out, format, ap, &refusal)
                               : talmoro::detail::appendFormattedCommand(out, format, ap, &refusal);
    return {result, refusal.reason, refusal.offset, std::string(*out, moxlength(*out))};
}

// Where append_call appends: a case hands its values to a plain variadic
// function, which finds its buffer here.
struct AppendTarget {
    mox out;
    bool walked;
    Appended result;
};
AppendTarget *append_target = nullptr;

int append_call(char **, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    append_target->result = append_with(append_target->walked, &append_target->out, format, ap);
    va_end(ap);
    return 0;
}

// The request a call gives, or "-1" when it fails (the target cleared).
std::string request_of(const std::function<int(char **)> &encode) {
    char *request = stale;
    const int length = encode(&request);
    if (length < 0) {
        EXPECT_EQ(request, nullptr);
        return "-1";
    }
    return take_request(request, length);
}

// One command, given to whichever formatter call the test hands it.
struct ParsedCase {
    const char *name;
    std::function<int(FormatCall, char **)> encode;
};

const char fifteen[] = "fifteen bytes!!";
const std::string long_text(300, 't');
// Past what the walk copies and what a parse's room is.
const std::string long_format = "SET " + std::string(80, 'k') + " %s";

const std::vector<ParsedCase> parsed_cases = {
    {"literal words", [](FormatCall f, char **t) { return f(t, "PING"); }},
    {"empty", [](FormatCall f, char **t) { return f(t, ""); }},
    {"spaces only", [](FormatCall f, char **t) { return f(t, "   "); }},
    {"runs of spaces", [](FormatCall f, char **t) { return f(t, "  GET   %s  ", "k"); }},
    {"set of text and bytes", [](FormatCall f, char **t) { return f(t, "SET %s %b", "key", fifteen, size_t{15}); }},
    {"key number inside a word",
     [](FormatCall f, char **t) { return f(t, "SET key:%d %b", 123456, fifteen, size_t{15}); }},
    {"text between literals", [](FormatCall f, char **t) { return f(t, "GET user:%s:name", "42"); }},
    {"literal arguments around values",
     [](FormatCall f, char **t) { return f(t, "LRANGE %s 0 -1 x %d y", "list", 7); }},
    {"empty values", [](FormatCall f, char **t) { return f(t, "SET %s %b", "", nullptr, size_t{0}); }},
    {"null bytes of length zero inside a word",
     [](FormatCall f, char **t) { return f(t, "a%bz", nullptr, size_t{0}); }},
    {"percent signs", [](FormatCall f, char **t) { return f(t, "100%% %%d 50% %%%d", 5); }},
    {"lone percent", [](FormatCall f, char **t) { return f(t, "%"); }},
    {"ints at their edges",
     [](FormatCall f, char **t) { return f(t, "%d %i %d %d %d %i", INT_MIN, INT_MAX, 0, -1, 9, 10); }},
    {"every digit count",
     [](FormatCall f, char **t) {
         return f(t, "%d %d %d %d %d %d %d %d %d %d", 9, 99, 999, 9999, 99999, 999999, 9999999, 99999999,
                  999999999, 1000000000);
     }},
    {"plain integer conversions",
     [](FormatCall f, char **t) {
         return f(t, "%u %x %X %o %hhd %hhu %hd %hu", UINT_MAX, 0xbeef, 0xbeef, 8, 300, 300, 70000, 70000);
     }},
    {"long integer conversions",
     [](FormatCall f, char **t) { return f(t, "%ld %lu %lx %lld %llu %llX", LONG_MIN, ULONG_MAX, -1L, LLONG_MIN,
                                          ULLONG_MAX, 0xabcdefULL); }},
    {"printed conversions are walked",
     [](FormatCall f, char **t) { return f(t, "X %5d %-3d| %.2f %e", 42, 7, 0.125, 1e300); }},
    {"two conversions in one word are walked",
     [](FormatCall f, char **t) { return f(t, "SET %s:%d %s", "user", 7, "v"); }},
    {"long format is walked", [](FormatCall f, char **t) { return f(t, long_format.c_str(), "v"); }},
    {"more slots than a parse holds",
     [](FormatCall f, char **t) { return f(t, "%d %d %d %d %d %d %d %d %d %d %d %d %d", 1, 2, 3, 4, 5, 6, 7, 8, 9, 10,
                                          11, 12, 13); }},
    {"many literal arguments", [](FormatCall f, char **t) { return f(t, "a b c d e f g h i j k l m n o p q r s t u v"); }},
    {"long value", [](FormatCall f, char **t) { return f(t, "SET k %s", long_text.c_str()); }},
    {"refused conversion", [](FormatCall f, char **t) { return f(t, "SET %s %zu", "k", size_t{1}); }},
    {"refused after a refused value", [](FormatCall f, char **t) {
         return f(t, "SET %s %zu", static_cast<const char *>(nullptr), size_t{1});
     }},
    {"refused conversion inside a word", [](FormatCall f, char **t) { return f(t, "SET k:%q", 1); }},
    {"null text", [](FormatCall f, char **t) { return f(t, "SET k %s", static_cast<const char *>(nullptr)); }},
    {"null bytes with a length", [](FormatCall f, char **t) { return f(t, "SET k %b", nullptr, size_t{3}); }},
    {"unprintable width", [](FormatCall f, char **t) { return f(t, "%99999999999d", 1); }},
    // Lengths past the limit, never read: the walk stops at the limit
    // before it reaches the refusal after it.
    {"argument past the limit before a null text",
     [](FormatCall f, char **t) {
         return f(t, "x%b %s", "v", std::size_t{INT_MAX} - 1, static_cast<const char *>(nullptr));
     }},
    {"arguments past the limit before a refused conversion",
     [](FormatCall f, char **t) {
         const std::size_t half = std::size_t{INT_MAX} / 2;
         return f(t, "%b %b x %q", "v", half, "v", half, 1);
     }},
    {"value past the limit", [](FormatCall f, char **t) { return f(t, "SET %b", "v", std::size_t{INT_MAX} + 1); }},
};

void PrintTo(const ParsedCase &c, std::ostream *os) { *os << c.name; }

class ParsedFormats : public ::testing::TestWithParam<ParsedCase> {};

// The first call parses the format and keeps the parse, the second takes
// the kept one: both must give the walk's bytes, or fail as it does.
TEST_P(ParsedFormats, GiveTheWalksRequest) {
    const ParsedCase &c = GetParam();
    talmoro::detail::forgetCompiledFormats();
    const std::string walked = request_of([&](char **t) { return c.encode(walked_format, t); });
    EXPECT_EQ(request_of([&](char **t) { return c.encode(parsed_format, t); }), walked) << "parsed now";
    EXPECT_EQ(request_of([&](char **t) { return c.encode(parsed_format, t); }), walked) << "kept";
}

// The append family's form: the same bytes appended, the same result and
// refusal (whose reason and offset make the context's message).
TEST_P(ParsedFormats, AppendAsTheWalkDoes) {
    const ParsedCase &c = GetParam();
    // A buffer with no spare room, and one with plenty, which a parsed
    // format is written into directly.
    const auto append = [&](bool walked, std::size_t spare) {
        mox out = talmoro::detail::moxMakeRoomFor(moxnew("queued"), spare);
        AppendTarget target{out, walked, {}};
        append_target = &target;
        c.encode(append_call, nullptr);
        append_target = nullptr;
        // What a failure leaves is the buffer as it was, its NUL included.
        if (target.result.result != talmoro::detail::FormatResult::ok) {
            EXPECT_EQ(std::strlen(target.out), moxlength(target.out));
        }
        moxfree(target.out);
        return target.result;
    };
    for (const std::size_t spare : {std::size_t{0}, std::size_t{4096}}) {
        SCOPED_TRACE(spare);
        talmoro::detail::forgetCompiledFormats();
        const Appended walked = append(true, spare);
        EXPECT_EQ(append(false, spare), walked) << "parsed now";
        EXPECT_EQ(append(false, spare), walked) << "kept";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ParsedFormats, ::testing::ValuesIn(parsed_cases), [](const auto &test) {
    std::string name = test.param.name;
    for (char &ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    }
    return name;
});

// A buffer rewritten with another format between calls, at the same
// address: the parse kept for the old bytes must not serve the new ones,
// whose conversions take other values (a text read as a number, or the
// reverse, would crash or give other bytes).
TEST(ParsedFormatsKept, FormatRewrittenInPlaceIsParsedAgain) {
    talmoro::detail::forgetCompiledFormats();
    char format[32];
    const auto encode_as = [&](const char *text, auto... values) {
        std::strcpy(format, text);
        const std::string parsed = request_of([&](char **t) { return parsed_format(t, format, values...); });
        EXPECT_EQ(parsed, request_of([&](char **t) { return walked_format(t, format, values...); })) << text;
        return parsed;
    };
    EXPECT_EQ(encode_as("SET %s %d", "k", 1), "*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$1\r\n1\r\n");
    EXPECT_EQ(encode_as("SET %d %s", 2, "v"), "*3\r\n$3\r\nSET\r\n$1\r\n2\r\n$1\r\nv\r\n");
    // Shorter, then longer again: the old bytes past the new end stay.
    EXPECT_EQ(encode_as("GET %s", "k"), "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n");
    EXPECT_EQ(encode_as("SET %d %s", 3, "w"), "*3\r\n$3\r\nSET\r\n$1\r\n3\r\n$1\r\nw\r\n");
    EXPECT_EQ(encode_as("SET %d %d", 4, 5), "*3\r\n$3\r\nSET\r\n$1\r\n4\r\n$1\r\n5\r\n");
    // One byte changed, at the end.
    EXPECT_EQ(encode_as("SET %d %x", 4, 255), "*3\r\n$3\r\nSET\r\n$1\r\n4\r\n$2\r\nff\r\n");
}

// More formats than the thread keeps, many of them sharing sets: every
// one, kept, evicted or parsed again, gives the walk's bytes.
TEST(ParsedFormatsKept, ManyFormatsThroughTheCache) {
    talmoro::detail::forgetCompiledFormats();
    std::vector<std::string> formats;
    for (int i = 0; i < 100; ++i) formats.push_back("CMD" + std::to_string(i) + " %s x%d");
    for (int round = 0; round < 3; ++round) {
        for (std::size_t i = 0; i < formats.size(); ++i) {
            const char *format = formats[i].c_str();
            const int number = static_cast<int>(i) * 7 - round;
            ASSERT_EQ(request_of([&](char **t) { return parsed_format(t, format, "v", number); }),
                      request_of([&](char **t) { return walked_format(t, format, "v", number); }))
                << format << ", round " << round;
        }
    }
}

// An appended value that lies in the output buffer itself, which growing
// the buffer moves: it is read before the buffer grows, as the walk reads it.
TEST(ParsedFormatsKept, ValueInTheOutputBuffer) {
    const auto appended = [](bool walked) {
        mox out = moxnew("abcdefghij");
        // Enough bytes that the buffer must grow, each value from inside it.
        for (int i = 0; i < 20; ++i) {
            const std::size_t length = moxlength(out);
            AppendTarget target{out, walked, {}};
            append_target = &target;
            (void)append_call(nullptr, "SET %b %s", out + 2, std::size_t{5}, out + length - 3);
            append_target = nullptr;
            out = target.out;
            EXPECT_EQ(target.result.result, talmoro::detail::FormatResult::ok);
        }
        std::string bytes(out, moxlength(out));
        moxfree(out);
        return bytes;
    };
    const std::string walked = appended(true);
    EXPECT_EQ(walked.substr(10, 33), "*3\r\n$3\r\nSET\r\n$5\r\ncdefg\r\n$3\r\nhij\r\n");
    EXPECT_EQ(appended(false), walked);
}

// Threads format the same formats at the same addresses at once, each
// with a cache of its own that goes with the thread (the sanitizer build
// reports one that does not).
TEST(ParsedFormatsKept, ThreadsEachKeepTheirOwn) {
    constexpr int threads = 8;
    constexpr int rounds = 2000;
    std::atomic<int> mismatches{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < threads; ++w) {
        workers.emplace_back([w, &mismatches] {
            char rewritten[32];
            for (int i = 0; i < rounds; ++i) {
                const int number = w * rounds + i;
                std::snprintf(rewritten, sizeof rewritten, i % 2 == 0 ? "SET k%d %%d" : "GET %%s k%d", w);
                char *a = nullptr;
                char *b = nullptr;
                const int la =
                    i % 2 == 0 ? parsed_format(&a, rewritten, number) : parsed_format(&a, rewritten, "x");
                const int lb =
                    i % 2 == 0 ? walked_format(&b, rewritten, number) : walked_format(&b, rewritten, "x");
                char *c = nullptr;
                char *d = nullptr;
                const int lc = parsed_format(&c, "SET key:%d %s", number, "value");
                const int ld = walked_format(&d, "SET key:%d %s", number, "value");
                if (la != lb || lc != ld || std::memcmp(a, b, static_cast<std::size_t>(la)) != 0 ||
                    std::memcmp(c, d, static_cast<std::size_t>(lc)) != 0)
                    ++mismatches;
                std::free(a);
                std::free(b);
                std::free(c);
                std::free(d);
            }
        });
    }
    for (std::thread &worker : workers) worker.join();
    EXPECT_EQ(mismatches.load(), 0);
}

// A kept parse costs no allocation but the request's, and none at all
// when it is refused.
TEST(ParsedFormatsKept, KeptParseAllocatesOnlyTheRequest) {
    (void)request_of([](char **t) { return parsed_format(t, "SET %s %d", "k", 1); });
    talmoro::testing::AllocationTracker tracker;
    tracker.fail_at(0);
    char *request = stale;
    EXPECT_GT(parsed_format(&request, "SET %s %d", "k", 1), 0);
    EXPECT_EQ(tracker.attempts(), 1);
    talmoro::detail::release(request);
    tracker.fail_at(0);
    EXPECT_EQ(parsed_format(&request, "SET %s %d", static_cast<const char *>(nullptr), 1), -1);
    EXPECT_EQ(tracker.attempts(), 0);
    EXPECT_EQ(tracker.live(), 0u);
}

// The vector form appended straight into spare room, or counted where the
// buffer has none: the same bytes, the same refusals, the buffer and its
// NUL as they were after a failure, and values from inside the buffer.
TEST(FormatCommandArgv, AppendedWithAndWithoutSpareRoom) {
    struct Vector {
        const char *name;
        std::vector<const char *> argv;
        std::vector<std::size_t> lengths;  // empty: measured by strlen
        talmoro::detail::FormatResult result;
    };
    using talmoro::detail::FormatResult;
    const std::vector<Vector> vectors = {
        {"set", {"SET", "key", "value"}, {3, 3, 5}, FormatResult::ok},
        {"measured by strlen", {"GET", "key"}, {}, FormatResult::ok},
        {"null of length zero", {"SET", "k", nullptr}, {3, 1, 0}, FormatResult::ok},
        {"null entry after others", {"SET", "k", nullptr}, {3, 1, 2}, FormatResult::refused},
        {"null measured by strlen", {"SET", nullptr}, {}, FormatResult::refused},
        {"length past the limit", {"SET", "k"}, {3, std::size_t{INT_MAX} + 1}, FormatResult::out_of_memory},
        {"long value", {"SET", long_text.c_str()}, {3, long_text.size()}, FormatResult::ok},
    };
    for (const Vector &v : vectors) {
        for (const std::size_t spare : {std::size_t{0}, std::size_t{64}, std::size_t{4096}}) {
            SCOPED_TRACE(std::string(v.name) + ", spare " + std::to_string(spare));
            mox out = talmoro::detail::moxMakeRoomFor(moxnew("queued"), spare);
            const auto result = talmoro::detail::appendFormattedCommandArgv(
                &out, static_cast<int>(v.argv.size()), const_cast<const char **>(v.argv.data()),
                v.lengths.empty() ? nullptr : v.lengths.data());
            EXPECT_EQ(result, v.result);
            std::string expected = "queued";
            if (v.result == FormatResult::ok) {
                char *request = nullptr;
                const int length = tovraFormatCommandArgv(&request, static_cast<int>(v.argv.size()),
                                                          const_cast<const char **>(v.argv.data()),
                                                          v.lengths.empty() ? nullptr : v.lengths.data());
                expected += take_request(request, length);
            }
            EXPECT_EQ(std::string(out, moxlength(out)), expected);
            EXPECT_EQ(std::strlen(out), moxlength(out));
            moxfree(out);
        }
    }
    // Arguments from inside the buffer, which grows under them.
    mox out = talmoro::detail::moxMakeRoomFor(moxnew("abcdefghij"), 4096);
    for (int i = 0; i < 200; ++i) {
        const std::size_t length = moxlength(out);
        const char *argv[] = {"SET", out + 2, out + length - 3};
        const std::size_t lengths[] = {3, 5, 3};
        ASSERT_EQ(talmoro::detail::appendFormattedCommandArgv(&out, 3, argv, lengths), FormatResult::ok);
    }
    EXPECT_EQ(std::string(out + 10, 33), "*3\r\n$3\r\nSET\r\n$5\r\ncdefg\r\n$3\r\nhij\r\n");
    moxfree(out);
}

}  // namespace
