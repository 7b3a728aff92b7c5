// The mox string utilities: trimming, case mapping, comparison, splitting,
// quoted representations, argument lines, and their allocation failures.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <talmoro/mox.h>

#include "alloc_failure.h"
#include "mox_internal.h"

namespace {

using talmoro::testing::AllocationTracker;
using talmoro::testing::for_each_allocation_failure;
using Strings = std::vector<std::string>;

// A mox handle is a plain char pointer, so unique_ptr needs this deleter to release it through
// moxfree instead of delete. It is not called for a null handle.
struct MoxFree {
    void operator()(char *s) const noexcept { moxfree(s); }
};
using Mox = std::unique_ptr<char, MoxFree>;

// The length comes from moxlength, not from the first zero byte, so "a\0b" is copied as three
// bytes.
std::string bytes_of(const char *s) { return std::string(s, moxlength(s)); }

Mox make(std::string_view bytes) {
    Mox s(moxnewlen(bytes.data(), bytes.size()));
    // EXPECT, not ASSERT: the fatal form expands to a plain return, which does not compile in a
    // function that returns a value. Callers get a null handle back and must check it before
    // reading from it.
    EXPECT_NE(s, nullptr);
    return s;
}

// The elements of a split result as byte strings; releases the result.
Strings take_split(mox *tokens, int count) {
    // The bytes are copied out first, because moxfreesplitres releases the elements together with
    // the array that holds them.
    Strings out;
    for (int i = 0; i < count; ++i) out.push_back(bytes_of(tokens[i]));
    moxfreesplitres(tokens, count);
    return out;
}

// Appends the representation of `bytes` to the owned string.
void cat_repr(Mox &s, std::string_view bytes) {
    // moxcatrepr may move the string when it grows. On success the returned handle replaces the
    // old one; on failure the old one stays valid, so s must still own it when the assertion
    // returns.
    mox result = moxcatrepr(s.get(), bytes.data(), bytes.size());
    ASSERT_NE(result, nullptr);
    (void)s.release();
    // release() has already dropped the old pointer without freeing it. A plain reset(result)
    // would free it, although the string has either moved away from there or still lives there.
    s.reset(result);
}

// The arguments of a line; nullopt when it is refused.
std::optional<Strings> split_args(const std::string &line) {
    // Starts at a value that neither null outcome uses, so the check below shows that the call
    // wrote argc.
    int argc = 42;
    mox *tokens = moxsplitargs(line.c_str(), &argc);
    // A null array has two meanings that argc alone tells apart: 0 for a line without arguments,
    // -1 for a refused one.
    if (tokens == nullptr) {
        EXPECT_TRUE(argc == 0 || argc == -1) << argc;
        if (argc == -1) return std::nullopt;
        return Strings{};
    }
    EXPECT_GT(argc, 0);
    return take_split(tokens, argc);
}

TEST(MoxTrim, RemovesSetMembersAtBothEndsInPlace) {
    const struct {
        const char *set;
        std::string input;
        std::string expected;
    } cases[] = {
        {"x", "xxhixx", "hi"},
        {"xy", "yxyhelloxyx", "hello"},
        {"a", "aaa", ""},
        {"x", "axa", "axa"},
        {"x", "xax", "a"},
        {"h", "h", ""},
        {"x", "", ""},
        {" ", std::string("\0 hi \0", 6), "hi"},  // the zero byte is in every set
        {"", std::string("\0\0a\0b\0", 6), std::string("a\0b", 3)},
        {" \t", " \ta b\t ", "a b"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << "set \"" << c.set << "\" on \"" << c.input << '"');
        Mox s = make(c.input);
        ASSERT_NE(s, nullptr);
        // Trimming must turn the removed bytes into spare room, so this total has to stay the
        // same. For "xxhixx" the length falls from 6 to 2 and the spare room grows by 4.
        const std::size_t capacity = moxlength(s.get()) + moxspare(s.get());

        AllocationTracker tracker;
        EXPECT_EQ(moxtrim(s.get(), c.set), s.get());
        EXPECT_EQ(tracker.attempts(), 0);
        EXPECT_EQ(bytes_of(s.get()), c.expected);
        EXPECT_EQ(s.get()[c.expected.size()], '\0');
        EXPECT_EQ(moxspare(s.get()), capacity - c.expected.size());
    }
}

TEST(MoxTrim, NullSetTrimsOnlyZeroBytes) {
    // The two outer zero bytes go. The spaces stay, because a null set adds nothing to the zero
    // byte.
    Mox s = make(std::string("\0 a \0", 5));
    moxtrim(s.get(), nullptr);
    EXPECT_EQ(bytes_of(s.get()), " a ");
}

// Only A-Z and a-z change, whatever the byte; the length never does.
TEST(MoxCase, MapsOnlyAsciiLettersOverAllBytes) {
    std::string all;
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
    std::string lower = all;
    std::string upper = all;
    // The expected bytes come from arithmetic, not from tolower, whose result depends on the
    // locale: 'C' is 67 - 65 + 97 = 99, which is 'c'.
    for (int b = 'A'; b <= 'Z'; ++b) lower[static_cast<std::size_t>(b)] = static_cast<char>(b - 'A' + 'a');
    for (int b = 'a'; b <= 'z'; ++b) upper[static_cast<std::size_t>(b)] = static_cast<char>(b - 'a' + 'A');

    Mox s = make(all);
    moxtolower(s.get());
    EXPECT_EQ(bytes_of(s.get()), lower);
    // This runs on the lowered bytes. 'A' has become 'a' and now goes back to 'A', so the result
    // equals mapping the original bytes directly.
    moxtoupper(s.get());
    EXPECT_EQ(bytes_of(s.get()), upper);

    Mox word = make("HeLLo-1");
    moxtolower(word.get());
    EXPECT_EQ(bytes_of(word.get()), "hello-1");
}

TEST(MoxCompare, BytesUnsignedThenLengthDifference) {
    enum Expect { negative, zero, positive };
    const struct {
        std::string a;
        std::string b;
        Expect sign;
        // Set where one string is a prefix of the other: the result is then the difference in
        // length, such as 0 - 5 = -5 for "" against "hello". Where a byte differs, just the sign
        // is checked.
        std::optional<int> exact;
    } cases[] = {
        {"abc", "abd", negative, {}},
        {"abd", "abc", positive, {}},
        {"abc", "ab", positive, 1},
        {"ab", "abc", negative, -1},
        {"", "", zero, 0},
        {"", "hello", negative, -5},
        {"abc", "abc", zero, 0},
        {"\x80", "\x7f", positive, {}},
        {"\xff", "a", positive, {}},
        {std::string("a\0b", 3), std::string("a\0c", 3), negative, {}},  // past a zero byte
        {std::string("a\0", 2), "a", positive, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << '"' << c.a << "\" vs \"" << c.b << '"');
        Mox a = make(c.a);
        Mox b = make(c.b);
        const int result = moxcmp(a.get(), b.get());
        EXPECT_EQ(result < 0 ? negative : result == 0 ? zero : positive, c.sign) << result;
        if (c.exact) {
            EXPECT_EQ(result, *c.exact);
        }
    }
}

// Matching goes from left to right and continues after a whole separator. In "aaa" the separator
// "aa" matches at 0, the scan goes on at 2 and the rest is "a"; the possible match at 1 is not
// taken. A separator at either end leaves an empty element there.
TEST(MoxSplitLen, ElementsBetweenNonOverlappingSeparators) {
    const struct {
        std::string text;
        std::string sep;
        Strings expected;
    } cases[] = {
        {"a,b,c", ",", {"a", "b", "c"}},
        {"a,,b", ",", {"a", "", "b"}},
        {",a,", ",", {"", "a", ""}},
        {",", ",", {"", ""}},
        {"abc", ",", {"abc"}},
        {"a--b--c", "--", {"a", "b", "c"}},
        {"aaa", "aa", {"", "a"}},
        {"abab", "ab", {"", "", ""}},
        {"ab", "abc", {"ab"}},
        {std::string("a\0b\0", 4), std::string("\0", 1), {"a", "b", ""}},
        {std::string("x\0\1y", 4), std::string("\0\1", 2), {"x", "y"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << '"' << c.text << "\" at \"" << c.sep << '"');
        int count = -7;
        mox *tokens = moxsplitlen(c.text.data(), static_cast<int>(c.text.size()), c.sep.data(),
                                  static_cast<int>(c.sep.size()), &count);
        ASSERT_NE(tokens, nullptr);
        ASSERT_EQ(count, static_cast<int>(c.expected.size()));
        // Checked before take_split, which releases the elements. No spare room means that an
        // element is allocated for its exact length.
        for (int i = 0; i < count; ++i) EXPECT_EQ(moxspare(tokens[i]), 0u);
        EXPECT_EQ(take_split(tokens, count), c.expected);
    }
}

TEST(MoxSplitLen, EmptyTextGivesAnEmptyArrayToRelease) {
    AllocationTracker tracker;
    int count = -7;
    mox *tokens = moxsplitlen("", 0, ",", 1, &count);
    ASSERT_NE(tokens, nullptr);
    EXPECT_EQ(count, 0);
    // Even without elements the array itself is an allocation, so a caller that releases it just
    // for a positive count would leak it.
    EXPECT_EQ(tracker.live(), 1u);
    moxfreesplitres(tokens, count);
    EXPECT_EQ(tracker.live(), 0u);
    moxfreesplitres(nullptr, 0);  // ignored
}

TEST(MoxSplitLen, InvalidArgumentsGiveNullWithoutAllocating) {
    // The rows share this variable, and it must keep its 42: refused arguments leave the caller's
    // count unwritten.
    int count = 42;
    const struct {
        const char *name;
        const char *text;
        int len;
        const char *sep;
        int seplen;
        int *count;
    } cases[] = {
        {"empty separator", "a,b", 3, ",", 0, &count},
        {"negative separator length", "a,b", 3, ",", -1, &count},
        {"negative text length", "a,b", -1, ",", 1, &count},
        {"null text", nullptr, 3, ",", 1, &count},
        {"null separator", "a,b", 3, nullptr, 1, &count},
        {"null count", "a,b", 3, ",", 1, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        AllocationTracker tracker;
        EXPECT_EQ(moxsplitlen(c.text, c.len, c.sep, c.seplen, c.count), nullptr);
        EXPECT_EQ(count, 42);
        EXPECT_EQ(tracker.attempts(), 0);
    }
}

// The array starts with 5 slots and doubles whenever fewer than elements + 2
// remain before a scanned position: one allocation for the array, one per
// resize, one per element.
TEST(MoxSplitLen, ArrayGrowsFromFiveSlotsByDoubling) {
    const struct {
        const char *text;
        // Written as array + resizes + elements. In "a,b,c,d,e" text is left after four elements,
        // and 5 slots are fewer than 4 + 2, so the array grows to 10. With eleven elements the
        // same happens again at nine, since 10 < 9 + 2.
        long allocations;
    } cases[] = {
        {"a", 1 + 1},
        {"a,b,c,d", 1 + 4},
        {"a,b,c,d,", 1 + 5},  // the last separator ends the scan: 5 slots suffice
        {"a,b,c,d,e", 1 + 1 + 5},
        {"a,b,c,d,e,f,g,h,i,j,k", 1 + 2 + 11},  // 5 -> 10 -> 20
        {",,,,,,,,,,", 1 + 2 + 11},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        AllocationTracker tracker;
        const std::string text = c.text;
        int count = 0;
        mox *tokens = moxsplitlen(text.data(), static_cast<int>(text.size()), ",", 1, &count);
        ASSERT_NE(tokens, nullptr);
        EXPECT_EQ(tracker.attempts(), c.allocations);
        moxfreesplitres(tokens, count);
        EXPECT_EQ(tracker.live(), 0u);
    }
}

TEST(MoxSplitLen, AnyFailedAllocationReleasesEverything) {
    const std::string text = "a,b,c,d,e,f,g,h,i,j,k";
    long failed_runs = 0;
    for_each_allocation_failure([&](AllocationTracker &tracker) {
        // Must survive a failed run, unlike the argc of moxsplitargs, which becomes -1.
        int count = 42;
        mox *tokens = moxsplitlen(text.data(), static_cast<int>(text.size()), ",", 1, &count);
        EXPECT_EQ(tokens == nullptr, tracker.failure_injected());
        if (tokens == nullptr) {
            ++failed_runs;
            EXPECT_EQ(count, 42);
            return;
        }
        EXPECT_EQ(take_split(tokens, count),
                  (Strings{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"}));
    });
    // One failed run for each allocation this text needs: the array, two resizes and eleven
    // elements, 1 + 2 + 11.
    EXPECT_EQ(failed_runs, 14);
}

// Bytes 0x20 to 0x7e are written as they are, except that the quote and the backslash get a
// backslash. \n, \r, \t, \a and \b have short forms; the rest, \v and \f included, become \x and
// two digits. The "%s%%" row shows that the contents are not read as a format.
TEST(MoxRepr, QuotesAndEscapesEveryByteClass) {
    const struct {
        std::string bytes;
        std::string expected;
    } cases[] = {
        {std::string("a\"b\\\n\x01\xff ", 8), R"("a\"b\\\n\x01\xff ")"},
        {"", R"("")"},
        {std::string("\0", 1), R"("\x00")"},
        {"\x06\a\b\t\n\v\f\r\x0e\x1f", R"("\x06\a\b\t\n\x0b\x0c\r\x0e\x1f")"},
        {" !'~\x7f\x80\xfe", R"(" !'~\x7f\x80\xfe")"},
        {"%s%%", R"("%s%%")"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.expected);
        Mox s = make("");
        cat_repr(s, c.bytes);
        EXPECT_EQ(bytes_of(s.get()), c.expected);
        EXPECT_EQ(s.get()[moxlength(s.get())], '\0');
    }
}

TEST(MoxRepr, AppendsAfterTheContentsInOneGrowth) {
    Mox s = make("key=");
    AllocationTracker tracker;
    cat_repr(s, std::string(100, '\x01'));
    // The final size has to be worked out before the string grows; growing along the way would
    // take several attempts.
    EXPECT_EQ(tracker.attempts(), 1);
    std::string expected = "key=\"";
    for (int i = 0; i < 100; ++i) expected += "\\x01";
    EXPECT_EQ(bytes_of(s.get()), expected + '"');
    // The new length is 4 + 1 + 100 * 4 + 1 = 406, and the growth reserves twice that, which
    // leaves 406 bytes spare.
    EXPECT_EQ(moxspare(s.get()), moxlength(s.get()));

    // Room for the whole representation already there: nothing allocated.
    tracker.fail_at(0);
    // Calls moxcatrepr directly instead of cat_repr, as the handle is expected to stay the same
    // and s can go on owning it.
    char *const before = s.get();
    EXPECT_EQ(moxcatrepr(s.get(), "ab", 2), before);
    EXPECT_EQ(tracker.attempts(), 0);
    // The expected string still lacks its closing quote, so the text added here is that quote
    // followed by "ab" in quotes of its own.
    EXPECT_EQ(bytes_of(s.get()), expected + "\"\"ab\"");
}

TEST(MoxRepr, ItsOwnContentsAsSourceSurviveTheMove) {
    Mox s = make("a\"b\n");
    // Without spare room the append has to reallocate. The source below points into the old block,
    // so its bytes must be picked up again after a move.
    ASSERT_EQ(moxspare(s.get()), 0u);
    cat_repr(s, std::string_view(s.get(), moxlength(s.get())));
    EXPECT_EQ(bytes_of(s.get()), "a\"b\n\"a\\\"b\\n\"");
}

TEST(MoxRepr, LengthPastTheLimitIsRefusedUnread) {
    Mox s = make("abc");
    AllocationTracker tracker;
    // Four real bytes stand behind a claimed length far beyond them, so the refusal has to come
    // before the first read. With SIZE_MAX, adding the quotes to the length would wrap round.
    const char small[4] = "xyz";
    EXPECT_EQ(moxcatrepr(s.get(), small, talmoro::detail::mox_max_length + 1), nullptr);
    EXPECT_EQ(moxcatrepr(s.get(), small, SIZE_MAX), nullptr);
    EXPECT_EQ(tracker.attempts(), 0);
    EXPECT_EQ(bytes_of(s.get()), "abc");
}

// A failed growth leaves the caller's handle valid and the string unchanged.
TEST(MoxRepr, FailedAllocationLeavesTheStringUnchanged) {
    const std::string bytes = "a\"b\\\n\x01\xff ";
    long failed_runs = 0;
    for_each_allocation_failure([&](AllocationTracker &tracker) {
        // A raw handle, because ownership follows the outcome: s is still ours to free after a
        // failed append, while after a successful one only result may be freed.
        mox s = moxnew("prefix:");
        if (s == nullptr) {
            EXPECT_TRUE(tracker.failure_injected());
            return;
        }
        mox result = moxcatrepr(s, bytes.data(), bytes.size());
        EXPECT_EQ(result == nullptr, tracker.failure_injected());
        if (result == nullptr) {
            ++failed_runs;
            EXPECT_EQ(bytes_of(s), "prefix:");
            EXPECT_EQ(moxspare(s), 0u);
            moxfree(s);
            return;
        }
        EXPECT_EQ(bytes_of(result), R"(prefix:"a\"b\\\n\x01\xff ")");
        moxfree(result);
    });
    // The run in which moxnew itself fails returns early and is not counted, which leaves the
    // single growth of the append.
    EXPECT_EQ(failed_runs, 1);
}

// A quote may open in the middle of a word, but a closing quote must be followed by white space or
// the end. Backslashes are special inside quotes only, and an unknown escape loses its backslash,
// so \x41 gives x41. A vertical tab or form feed is skipped before an argument, yet inside an
// unquoted word it is an ordinary byte.
TEST(MoxSplitArgs, ArgumentLines) {
    const struct {
        std::string line;
        std::optional<Strings> expected;  // nullopt: the line is refused
    } cases[] = {
        {"set key value", Strings{"set", "key", "value"}},
        {"  a  b  ", Strings{"a", "b"}},
        {"a\tb\nc\rd", Strings{"a", "b", "c", "d"}},
        {"\v\f a", Strings{"a"}},  // leading white space is the full class
        {"\"hello world\" x", Strings{"hello world", "x"}},
        {"\"\"", Strings{""}},
        {"x\"\"", Strings{"x"}},
        {"foo\"bar baz\"", Strings{"foobar baz"}},
        {"\"abc\"\vdef", Strings{"abc", "def"}},
        {"\"abc\"\tdef", Strings{"abc", "def"}},
        {"\"a\\\"b\"", Strings{"a\"b"}},
        {"\"a\\\\b\"", Strings{"a\\b"}},
        {"\"\\x41\"", Strings{"x41"}},
        {"\"a\\nb\\r\\t\\b\\a\\q\"", Strings{"a\nb\r\t\b\aq"}},
        {"a\\ b", Strings{"a\\", "b"}},
        {"a\\", Strings{"a\\"}},
        {"a\vb", Strings{"a\vb"}},
        {"a\fb", Strings{"a\fb"}},
        {"'a b'", Strings{"'a", "b'"}},
        {"\x01\xff z", Strings{"\x01\xff", "z"}},
        {"", Strings{}},
        {"   ", Strings{}},
        {" \t\n\v\f\r", Strings{}},
        {"\"", std::nullopt},
        {"\"abc\"def", std::nullopt},
        {"\"a\"\"b\"", std::nullopt},
        {"\"abc\\\"", std::nullopt},  // the escaped quote does not close
        {"\"abc\\", std::nullopt},    // a lone backslash before the end
        {"ok \"unbalanced", std::nullopt},
        {"a b \"c\"d", std::nullopt},
    };
    AllocationTracker tracker;
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.line));
        EXPECT_EQ(split_args(c.line), c.expected);
        EXPECT_EQ(tracker.live(), 0u) << "everything released, refused lines included";
    }
}

TEST(MoxSplitArgs, NullLineIsAnEmptyLine) {
    int argc = 42;
    EXPECT_EQ(moxsplitargs(nullptr, &argc), nullptr);
    EXPECT_EQ(argc, 0);
    // Without argc the caller could not tell how many elements to release, so no array is handed
    // out.
    EXPECT_EQ(moxsplitargs("a b", nullptr), nullptr);
}

TEST(MoxSplitArgs, AnyFailedAllocationReleasesEverything) {
    const std::string line = "set \"a long key\" value extra";
    long failed_runs = 0;
    for_each_allocation_failure([&](AllocationTracker &tracker) {
        int argc = 42;
        mox *tokens = moxsplitargs(line.c_str(), &argc);
        EXPECT_EQ(tokens == nullptr, tracker.failure_injected());
        if (tokens == nullptr) {
            ++failed_runs;
            // A failed allocation is reported with -1, the same as a refused line.
            EXPECT_EQ(argc, -1);
            return;
        }
        EXPECT_EQ(take_split(tokens, argc), (Strings{"set", "a long key", "value", "extra"}));
    });
    // Per argument: its empty string, one growth at lengths 1, 3 and 7, and
    // exactly one more array slot.
    EXPECT_EQ(failed_runs, 4 + 5 + 4 + 4);
}

// What a representation writes, an argument line reads back: the bytes
// themselves, or x and two digits for a hexadecimal escape.
TEST(MoxReprSplitArgs, RepresentationRoundTrips) {
    std::string printable;
    for (int b = 0x20; b <= 0x7e; ++b) printable.push_back(static_cast<char>(b));
    const struct {
        std::string bytes;
        std::string back;
    } cases[] = {
        {printable, printable}, {"\n\r\t\a\b", "\n\r\t\a\b"}, {"", ""},
        {"  \"\\", "  \"\\"},   {"a\x01z\xff", "ax01zxff"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.bytes));
        Mox repr = make("");
        cat_repr(repr, c.bytes);
        // The representation is passed on as a C string. Nothing is cut off, because a zero byte
        // is written as \x00 and never appears in it.
        EXPECT_EQ(split_args(repr.get()), Strings{c.back});
    }
}

}  // namespace
