// The mox string core: creation, growth, appending, copying, printf-style
// appending, range cuts, integer text, size limits and allocation failures.
#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <talmoro/mox.h>

#include "alloc_failure.h"
#include "mox_internal.h"

namespace {

using talmoro::detail::mox_max_length;
using talmoro::detail::moxMakeRoomFor;
using talmoro::testing::AllocationTracker;
using talmoro::testing::for_each_allocation_failure;

// Strings must go back through moxfree, so the default delete of unique_ptr cannot be used.
struct MoxFree {
    void operator()(char *s) const noexcept { moxfree(s); }
};
using Mox = std::unique_ptr<char, MoxFree>;

// The count comes from moxlength, not from a search for the terminator, so embedded zeros are
// kept.
std::string bytes_of(const char *s) { return std::string(s, moxlength(s)); }

// Everything a caller can observe of a string, terminator included.
struct Snapshot {
    // Holds len + 1 bytes, so expected values spell the terminator out: "hello\0" with count 6
    // stands for a length of 5.
    std::string bytes;
    std::size_t len;
    std::size_t avail;
    friend bool operator==(const Snapshot &, const Snapshot &) = default;
    friend std::ostream &operator<<(std::ostream &out, const Snapshot &s) {
        return out << "len " << s.len << " avail " << s.avail << " bytes \"" << s.bytes << '"';
    }
};

// Reading one byte past the length is what checks that the terminator is in place.
Snapshot snapshot(const char *s) { return {std::string(s, moxlength(s) + 1), moxlength(s), moxspare(s)}; }

// Replaces the owned handle with the operation's result, which must not be null.
void replace_with(Mox &s, const std::function<mox(mox)> &op) {
    // The handle stays owned while the operation runs, so after a null result the old string is
    // still freed by its owner.
    mox result = op(s.get());
    // A fatal assertion returns from this helper only; the calling test carries on with the old
    // string.
    ASSERT_NE(result, nullptr);
    (void)s.release();
    // Ownership was given up first because the operation may return the same pointer or have freed
    // the old block. Calling reset alone would free that pointer and leave a dangling handle.
    s.reset(result);
}

TEST(MoxCreate, LengthContentsAndNoSpare) {
    const struct {
        const char *name;
        std::function<mox()> make;
        // A std::string rather than a C string, so that rows can expect zero bytes, such as four
        // of them for the null pointer.
        std::string expected;
    } cases[] = {
        {"bytes", [] { return moxnewlen("abc", 3); }, "abc"},
        {"null pointer gives zero bytes", [] { return moxnewlen(nullptr, 4); }, std::string(4, '\0')},
        {"count zero", [] { return moxnewlen("abc", 0); }, ""},
        {"embedded zero", [] { return moxnewlen("a\0b", 3); }, std::string("a\0b", 3)},
        {"empty", [] { return moxempty(); }, ""},
        {"text", [] { return moxnew("hello"); }, "hello"},
        {"text stops at zero", [] { return moxnew("hi\0there"); }, "hi"},
        {"null text", [] { return moxnew(nullptr); }, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Mox s(c.make());
        ASSERT_NE(s, nullptr);
        // The final 0 demands an exact fit: creation reserves no spare room, unlike the growing
        // operations below.
        EXPECT_EQ(snapshot(s.get()), (Snapshot{c.expected + '\0', c.expected.size(), 0}));
    }
    moxfree(nullptr);  // accepted and ignored
}

TEST(MoxCreate, DupCopiesEveryByteWithoutSpare) {
    Mox s(moxempty());
    replace_with(s, [](mox m) { return moxcatlen(m, "a\0b\0c", 5); });
    // Without spare room in the source, a copy that wrongly carried the capacity over would go
    // unnoticed. Five bytes appended to an empty string give capacity 10.
    ASSERT_GT(moxspare(s.get()), 0u);
    Mox copy(moxdup(s.get()));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(snapshot(copy.get()), (Snapshot{std::string("a\0b\0c\0", 6), 5, 0}));
}

// Capacity doubles from the needed length; appends that fit allocate nothing.
TEST(MoxGrowth, CapacityPolicyExamples) {
    const struct {
        std::size_t add;
        std::size_t len;
        std::size_t avail;
        long allocations;
    } steps[] = {
        {5, 5, 5, 1},     // capacity 10
        {3, 8, 2, 0},     // fits
        {10, 18, 18, 1},  // needs 18: capacity 36
        {18, 36, 0, 0},   // fills the spare room exactly
        {0, 36, 0, 0},    // nothing to add
        {1, 37, 37, 1},   // capacity 74
    };
    AllocationTracker tracker;
    Mox s(moxempty());
    ASSERT_NE(s, nullptr);
    std::string model;
    // Each step appends a different letter, so bytes that are lost, stale or misplaced show up in
    // the comparison with the model.
    char next = 'a';
    for (const auto &step : steps) {
        SCOPED_TRACE(::testing::Message() << "append " << step.add << " to " << model.size());
        const std::string piece(step.add, next++);
        char *const before = s.get();
        // Restarts the count for this step without making an allocation fail, so attempts() covers
        // this append alone.
        tracker.fail_at(0);
        replace_with(s, [&](mox m) { return moxcatlen(m, piece.data(), piece.size()); });
        model += piece;
        EXPECT_EQ(tracker.attempts(), step.allocations);
        if (step.allocations == 0) {
            // The handle is compared only when nothing was allocated, since growth may move the
            // string.
            EXPECT_EQ(s.get(), before);
        }
        EXPECT_EQ(snapshot(s.get()), (Snapshot{model + '\0', step.len, step.avail}));
    }
}

// Room for 10 more on a length of 5 needs 15, which doubles to capacity 30 and leaves 25 spare.
// Asking for exactly those 25 must then keep the same handle.
TEST(MoxGrowth, MakeRoomForGuaranteesSpareAndKeepsContents) {
    Mox s(moxnew("hello"));
    replace_with(s, [](mox m) { return moxMakeRoomFor(m, 10); });
    EXPECT_EQ(snapshot(s.get()), (Snapshot{std::string("hello\0", 6), 5, 25}));
    char *const before = s.get();
    replace_with(s, [](mox m) { return moxMakeRoomFor(m, 25); });
    EXPECT_EQ(s.get(), before);
    EXPECT_EQ(moxspare(s.get()), 25u);
}

// Past 2^31 - 1 bytes is an allocation failure, and sums never wrap. The
// allocation is made to fail, so the limit is observed without gigabytes:
// an allowed size reaches the heap, a refused one does not.
TEST(MoxLimits, SizesPastTheLimitAreRefusedBeforeAllocating) {
    constexpr std::size_t max = mox_max_length;
    // Only 8 bytes stand behind counts as large as SIZE_MAX, so an operation has to give up before
    // it reads from the source.
    static const char source[8] = "abcdefg";
    const struct {
        const char *name;
        // For make-room and append this is added to the 5 characters of "hello", so max - 5 is the
        // largest allowed. For zero extension and copy it is the whole new length. 0xfffffffd + 5
        // would be 2 in 32 bits, and SIZE_MAX - 2 + 5 would wrap to 2 as well; a check made on the
        // wrapped sum would let both through.
        std::size_t size;
        bool reaches_heap;
        std::function<mox(mox, std::size_t)> op;
    } cases[] = {
        {"room up to the limit", max - 5, true, [](mox s, std::size_t n) { return moxMakeRoomFor(s, n); }},
        {"room past the limit", max - 4, false, [](mox s, std::size_t n) { return moxMakeRoomFor(s, n); }},
        {"room wrapping 32 bits", std::size_t{0xfffffffd}, false,
         [](mox s, std::size_t n) { return moxMakeRoomFor(s, n); }},
        {"room wrapping size_t", SIZE_MAX - 2, false,
         [](mox s, std::size_t n) { return moxMakeRoomFor(s, n); }},
        {"room of SIZE_MAX", SIZE_MAX, false, [](mox s, std::size_t n) { return moxMakeRoomFor(s, n); }},
        {"append past the limit", max - 4, false,
         [](mox s, std::size_t n) { return moxcatlen(s, source, n); }},
        {"append wrapping", SIZE_MAX, false, [](mox s, std::size_t n) { return moxcatlen(s, source, n); }},
        {"zero extension to the limit", max, true, [](mox s, std::size_t n) { return moxgrowzero(s, n); }},
        {"zero extension past the limit", max + 1, false,
         [](mox s, std::size_t n) { return moxgrowzero(s, n); }},
        {"copy to the limit", max, true, [](mox s, std::size_t n) { return moxcpylen(s, source, n); }},
        {"copy past the limit", max + 1, false, [](mox s, std::size_t n) { return moxcpylen(s, source, n); }},
        {"copy of SIZE_MAX", SIZE_MAX, false, [](mox s, std::size_t n) { return moxcpylen(s, source, n); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Mox s(moxnew("hello"));
        ASSERT_NE(s, nullptr);
        const Snapshot before = snapshot(s.get());
        AllocationTracker tracker;
        // The first allocation fails, so sizes that are allowed also end in null without taking
        // memory.
        tracker.fail_at(1);
        // Refusal and failed allocation both give null here; the attempt count on the next line
        // tells them apart. The result is not stored, because the old string must remain owned by
        // s.
        EXPECT_EQ(c.op(s.get(), c.size), nullptr);
        EXPECT_EQ(tracker.attempts(), c.reaches_heap ? 1 : 0);
        EXPECT_EQ(snapshot(s.get()), before);
    }
}

TEST(MoxLimits, NewStringsPastTheLimitAreRefusedBeforeAllocating) {
    AllocationTracker tracker;
    tracker.fail_at(1);
    // A null source asks for zero bytes, so no real buffer of this size is needed.
    EXPECT_EQ(moxnewlen(nullptr, mox_max_length), nullptr);
    EXPECT_EQ(tracker.attempts(), 1);
    // Arming again also brings the count back to zero, where both refused calls must leave it.
    tracker.fail_at(1);
    EXPECT_EQ(moxnewlen(nullptr, mox_max_length + 1), nullptr);
    EXPECT_EQ(moxnewlen(nullptr, SIZE_MAX), nullptr);
    EXPECT_EQ(tracker.attempts(), 0);
}

// The counted append keeps the zero inside "c\0d", while the text append stops at the zero after
// "ef", which gives 7 bytes in all. Cutting at the first zero leaves length 3.
TEST(MoxAppend, EmbeddedZerosSurviveUntilUpdatelenCutsAtTheFirst) {
    Mox s(moxnew("ab"));
    replace_with(s, [](mox m) { return moxcatlen(m, "c\0d", 3); });
    replace_with(s, [](mox m) { return moxcat(m, "ef\0gh"); });
    EXPECT_EQ(bytes_of(s.get()), std::string("abc\0def", 7));
    const std::size_t capacity = moxlength(s.get()) + moxspare(s.get());

    moxupdatelen(s.get());
    // The capacity is unchanged, so the bytes cut off turn into spare room.
    EXPECT_EQ(snapshot(s.get()), (Snapshot{std::string("abc\0", 4), 3, capacity - 3}));
}

// "abc" starts without spare room, so an append of nothing that still ran the growth step would
// show up as spare bytes or a new handle.
TEST(MoxAppend, NothingAppendedKeepsTheHandle) {
    Mox s(moxnew("abc"));
    char *const before = s.get();
    replace_with(s, [](mox m) { return moxcatlen(m, "", 0); });
    replace_with(s, [](mox m) { return moxcat(m, ""); });
    EXPECT_EQ(s.get(), before);
    EXPECT_EQ(snapshot(s.get()), (Snapshot{std::string("abc\0", 4), 3, 0}));
}

TEST(MoxGrowZero, NeverShrinksAndZeroFillsOverOldSpareBytes) {
    Mox s(moxnew("hello world"));
    moxrange(s.get(), 0, 4);  // " world" stays behind in the spare room
    char *const before = s.get();
    // Asking for 3 when the length is already 5 changes nothing.
    replace_with(s, [](mox m) { return moxgrowzero(m, 3); });
    EXPECT_EQ(snapshot(s.get()), (Snapshot{std::string("hello\0", 6), 5, 6}));

    replace_with(s, [](mox m) { return moxgrowzero(m, 9); });
    EXPECT_EQ(s.get(), before);  // fitted in the spare room
    // The positions from 5 to 8 held part of " world" and must now read as zero. Capacity stays
    // 11, so 9 used leaves 2.
    EXPECT_EQ(snapshot(s.get()), (Snapshot{std::string("hello\0\0\0\0\0", 10), 9, 2}));

    replace_with(s, [](mox m) { return moxgrowzero(m, 20); });
    // Length 20 exceeds capacity 11 and doubles to 40. The 16 zeros are 15 bytes of filling and
    // the terminator.
    EXPECT_EQ(snapshot(s.get()), (Snapshot{std::string("hello") + std::string(16, '\0'), 20, 20}));
}

TEST(MoxCopy, ShorterKeepsTheCapacityLongerDoublesFromTheCount) {
    Mox s(moxnew("hello world"));
    replace_with(s, [](mox m) { return moxcpylen(m, "abc", 3); });
    // Capacity stays at the original 11, so 3 used leaves 8.
    EXPECT_EQ(snapshot(s.get()), (Snapshot{std::string("abc\0", 4), 3, 8}));

    replace_with(s, [](mox m) { return moxcpy(m, "0123456789abcdefghij"); });
    // Growth doubles from the new count alone, 20 to 40; the 3 characters being overwritten do not
    // add to it.
    EXPECT_EQ(snapshot(s.get()), (Snapshot{std::string("0123456789abcdefghij\0", 21), 20, 20}));

    replace_with(s, [](mox m) { return moxcpylen(m, "x\0y", 3); });
    EXPECT_EQ(snapshot(s.get()), (Snapshot{std::string("x\0y\0", 4), 3, 37}));
    replace_with(s, [](mox m) { return moxcpy(m, "x\0y"); });
    // The text copy stops at the zero after "x", where the counted copy above took all 3 bytes.
    // Capacity remains 40.
    EXPECT_EQ(snapshot(s.get()), (Snapshot{std::string("x\0", 2), 1, 39}));
}

// A scratch size is accepted only for texts of at most size - 2 characters.
TEST(MoxPrintf, TrialSizesDoubleFromSixteen) {
    const struct {
        std::size_t chars;
        // Sizes run 16, 32, 64 and so on, so 14 characters fit the first and 15 need the second.
        // For 1000 characters 512 is too small and 1024 is enough, which is the seventh size.
        long attempts;
    } cases[] = {{0, 1}, {14, 1}, {15, 2}, {30, 2}, {31, 3}, {62, 3}, {63, 4}, {1000, 7}};
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.chars << " characters");
        const std::string text(c.chars, 'x');
        Mox s(moxnew(">"));
        replace_with(s,
                     [](mox m) { return moxMakeRoomFor(m, 2000); });  // the append itself allocates nothing
        AllocationTracker tracker;
        replace_with(s, [&](mox m) { return moxcatprintf(m, "%s", text.c_str()); });
        EXPECT_EQ(tracker.attempts(), c.attempts);
        // The string was allocated before the tracker was made and does not count here, so zero
        // means that every rejected trial buffer and the accepted one were released.
        EXPECT_EQ(tracker.live(), 0u) << "scratch buffers released";
        EXPECT_EQ(bytes_of(s.get()), ">" + text);
    }
}

TEST(MoxPrintf, ConversionsAndAZeroByteCutTheText) {
    Mox s(moxnew("n="));
    replace_with(s, [](mox m) { return moxcatprintf(m, "%lld,%lld", LLONG_MIN, LLONG_MAX); });
    replace_with(s, [](mox m) { return moxcatprintf(m, " %s:%d%c", "x", -7, '!'); });
    EXPECT_EQ(bytes_of(s.get()), "n=-9223372036854775808,9223372036854775807 x:-7!");

    replace_with(s, [](mox m) { return moxcpy(m, ""); });
    // The conversion writes a zero byte after "ab", and the append takes the text only up to
    // there, so "de" is lost.
    replace_with(s, [](mox m) { return moxcatprintf(m, "ab%cde", 0); });
    EXPECT_EQ(snapshot(s.get()).bytes, std::string("ab\0", 3));
}

// The text of numbers is the C99 printf's on every platform: no three-digit
// exponents or rounding of the Windows C library, sizes of the target's
// own width.
TEST(MoxPrintf, NumbersReadAsOnEveryC99Printf) {
    const bool wide_size = sizeof(std::size_t) == 8;
    const bool wide_long = sizeof(long) == 8;
    const struct {
        const char *name;
        std::function<mox(mox)> print;
        std::string expected;
    } cases[] = {
        {"%zu", [](mox m) { return moxcatprintf(m, "%zu", std::size_t{3000000000U}); }, "3000000000"},
        {"%zu of SIZE_MAX", [](mox m) { return moxcatprintf(m, "%zu", SIZE_MAX); },
         wide_size ? "18446744073709551615" : "4294967295"},
        {"%zd", [](mox m) { return moxcatprintf(m, "%zd", static_cast<std::ptrdiff_t>(-5)); }, "-5"},
        {"%lld", [](mox m) { return moxcatprintf(m, "%lld", LLONG_MIN); }, "-9223372036854775808"},
        {"%llu", [](mox m) { return moxcatprintf(m, "%llu", ULLONG_MAX); }, "18446744073709551615"},
        {"%llx", [](mox m) { return moxcatprintf(m, "%llx", 0x123456789abcdefULL); }, "123456789abcdef"},
        {"%lu", [](mox m) { return moxcatprintf(m, "%lu", ULONG_MAX); },
         wide_long ? "18446744073709551615" : "4294967295"},
        {"%d", [](mox m) { return moxcatprintf(m, "%d|%5d|%-5d|%+d", INT_MIN, 42, 42, 0); },
         "-2147483648|   42|42   |+0"},
        {"%hhd", [](mox m) { return moxcatprintf(m, "%hhd", 300); }, "44"},
        {"%f", [](mox m) { return moxcatprintf(m, "%f|%.2f|%.0f", 2.5, 0.125, 2.5); }, "2.500000|0.12|2"},
        {"%e and %g", [](mox m) { return moxcatprintf(m, "%e|%g|%G", 1234.5, 0.00001, 1e100); },
         "1.234500e+03|1e-05|1E+100"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Mox s(moxempty());
        replace_with(s, c.print);
        EXPECT_EQ(bytes_of(s.get()), c.expected);
    }
}

TEST(MoxRange, IndexRulesOnHello) {
    // Both ends are inclusive and negative indexes count from the end, so -3 on length 5 is index
    // 2. Indexes still negative after that become 0, which makes 0, -100 keep "h" rather than
    // nothing. A start beyond the end or the length gives an empty string.
    const struct {
        std::int32_t start;
        std::int32_t end;
        const char *expected;
    } cases[] = {
        {0, -1, "hello"},
        {1, -1, "ello"},
        {-3, -1, "llo"},
        {2, 100, "llo"},
        {0, 0, "h"},
        {-1, -1, "o"},
        {-100, 1, "he"},
        {0, -100, "h"},
        {3, 1, ""},
        {5, 10, ""},
        {4, 4, "o"},
        {INT32_MIN, INT32_MAX, "hello"},
        {INT32_MAX, INT32_MAX, ""},
        {INT32_MIN, INT32_MIN, "h"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << "range " << c.start << ", " << c.end);
        Mox s(moxempty());
        replace_with(s, [](mox m) { return moxcat(m, "hello"); });  // capacity 10
        char *const before = s.get();
        // The cut works in place, so the caller's handle stays valid.
        EXPECT_EQ(moxrange(s.get(), c.start, c.end), before);
        const std::string expected = c.expected;
        // Capacity stays 10 whatever is cut; "ello" has length 4 and leaves 6 spare.
        EXPECT_EQ(snapshot(s.get()), (Snapshot{expected + '\0', expected.size(), 10 - expected.size()}));
    }
}

// With length zero there is no last index to limit the end to, so this case is checked apart from
// the table. The spare room must survive too.
TEST(MoxRange, EmptyStringIsReturnedUnchanged) {
    Mox s(moxempty());
    replace_with(s, [](mox m) { return moxMakeRoomFor(m, 4); });
    const Snapshot before = snapshot(s.get());
    EXPECT_EQ(moxrange(s.get(), -5, 3), s.get());
    EXPECT_EQ(snapshot(s.get()), before);
}

TEST(MoxFromLongLong, DecimalTextOverTheWholeRange) {
    // LLONG_MIN has no positive counterpart in long long, so negating it before taking digits
    // would overflow. The two extremes also supply the 19-digit values that the loop below does
    // not reach.
    const struct {
        long long value;
        const char *text;
    } fixed[] = {
        {0, "0"},
        {-1, "-1"},
        {7, "7"},
        {LLONG_MAX, "9223372036854775807"},
        {LLONG_MIN, "-9223372036854775808"},
        {LLONG_MIN + 1, "-9223372036854775807"},
    };
    for (const auto &c : fixed) {
        Mox s(moxfromlonglong(c.value));
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(snapshot(s.get()), (Snapshot{std::string(c.text) + '\0', std::strlen(c.text), 0}));
    }
    // Every digit count and both signs, against the C library's own text.
    std::vector<long long> values;
    // The bound keeps 10 * p - 1 and the final multiplication within range: the last p is 10^17,
    // and the step to 10^18 ends the loop.
    for (long long p = 1; p <= LLONG_MAX / 10; p *= 10) {
        // Values on both sides of each change in digit count; for p = 100 they are 99, 100, 101
        // and 999.
        for (long long v : {p - 1, p, p + 1, 10 * p - 1}) {
            values.push_back(v);
            values.push_back(-v);
        }
    }
    for (long long v : values) {
        // A sign, 19 digits and the terminator take 21 bytes, so the text is never cut.
        char expected[32];
        std::snprintf(expected, sizeof expected, "%lld", v);
        Mox s(moxfromlonglong(v));
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(bytes_of(s.get()), expected);
    }
}

// Every allocation of `op` on a fresh copy of `base` fails in turn. A null
// result means exactly that an allocation failed, and leaves the copy as it
// was; nothing leaks; `allocations` is how many the operation makes.
void expect_clean_failures(std::string_view base, const std::function<mox(mox)> &op,
                           std::string_view expected, long allocations) {
    long failed_runs = 0;
    for_each_allocation_failure([&](AllocationTracker &tracker) {
        mox s = moxnewlen(base.data(), base.size());
        // Creating the base string allocates as well, so its own failure also has a run. That run
        // is not counted in failed_runs, which covers the operation alone.
        if (s == nullptr) {
            EXPECT_TRUE(tracker.failure_injected());
            return;
        }
        const Snapshot before = snapshot(s);
        mox result = op(s);
        // Checked in both directions: null without an injected failure is wrong, and so is a
        // result that hides one.
        EXPECT_EQ(result == nullptr, tracker.failure_injected());
        if (result == nullptr) {
            ++failed_runs;
            EXPECT_EQ(snapshot(s), before) << "the old string must be intact";
            // After a failure the old handle still belongs to the caller and has to be freed here.
            moxfree(s);
            return;
        }
        EXPECT_EQ(bytes_of(result), expected);
        // After success only the result is freed, because the operation may have moved or replaced
        // the old block.
        moxfree(result);
    });
    // An exact count also catches an operation that makes more or fewer allocations than the table
    // states.
    EXPECT_EQ(failed_runs, allocations);
}

// Variant for functions that create a string: there is no earlier string to preserve or free, and
// exactly one allocation is expected.
void expect_clean_failures(const std::function<mox()> &make, std::string_view expected) {
    long failed_runs = 0;
    for_each_allocation_failure([&](AllocationTracker &tracker) {
        mox s = make();
        EXPECT_EQ(s == nullptr, tracker.failure_injected());
        if (s == nullptr) {
            ++failed_runs;
            return;
        }
        EXPECT_EQ(bytes_of(s), expected);
        moxfree(s);
    });
    EXPECT_EQ(failed_runs, 1);
}

TEST(MoxAllocationFailure, CreationGivesNullAndLeaksNothing) {
    const struct {
        const char *name;
        std::function<mox()> make;
        std::string expected;
    } cases[] = {
        {"newlen", [] { return moxnewlen("abc", 3); }, "abc"},
        {"empty", [] { return moxempty(); }, ""},
        {"new", [] { return moxnew("abc"); }, "abc"},
        {"fromlonglong", [] { return moxfromlonglong(LLONG_MIN); }, "-9223372036854775808"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        expect_clean_failures(c.make, c.expected);
    }
    // Made before the runs begin, so that the injected failure falls on the copy and not on its
    // source.
    Mox source(moxnewlen("a\0b", 3));
    SCOPED_TRACE("dup");
    // The explicit count keeps the embedded zero in the expected text; built from the literal
    // alone it would end after "a".
    expect_clean_failures([&] { return moxdup(source.get()); }, std::string_view("a\0b", 3));
}

TEST(MoxAllocationFailure, GrowingOperationsKeepTheOldString) {
    // Captured by reference in the last row, so it has to outlive the calls made in the loop.
    const std::string long_text(1000, 'y');
    const struct {
        const char *name;
        std::function<mox(mox)> op;
        std::string expected;
        // "base" is created without spare room, so each operation has to grow it once. Formatted
        // appends add their scratch buffers: 1 + 1 for the short text, and 7 + 1 for 1000
        // characters.
        long allocations;
    } cases[] = {
        {"make room", [](mox s) { return moxMakeRoomFor(s, 10); }, "base", 1},
        {"catlen", [](mox s) { return moxcatlen(s, "x\0y", 3); }, std::string("basex\0y", 7), 1},
        {"cat", [](mox s) { return moxcat(s, "xy"); }, "basexy", 1},
        {"cpylen", [](mox s) { return moxcpylen(s, "0123456789", 10); }, "0123456789", 1},
        {"cpy", [](mox s) { return moxcpy(s, "0123456789"); }, "0123456789", 1},
        {"growzero", [](mox s) { return moxgrowzero(s, 6); }, std::string("base\0\0", 6), 1},
        {"printf, one attempt", [](mox s) { return moxcatprintf(s, "%d-%s", 42, "x"); }, "base42-x", 2},
        {"printf, seven attempts", [&](mox s) { return moxcatprintf(s, "%s", long_text.c_str()); },
         "base" + long_text, 8},
    };
    for (const auto &c : cases) {
        // The helper reports failures from its own lines, so the row name is needed to tell which
        // operation failed.
        SCOPED_TRACE(c.name);
        expect_clean_failures("base", c.op, c.expected, c.allocations);
    }
}

}  // namespace
