// The connection context: creation, release, error recording, error texts.
#include "platform/winsock.h"  // before the system socket headers, whose macros clash

#include <gtest/gtest.h>

#ifndef _WIN32
#  include <fcntl.h>
#  include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <talmoro/talmoro.h>

#include "alloc_failure.h"
#include "context.h"
#include "test_helpers.h"

namespace {

using talmoro::testing::ContextPtr;

using talmoro::detail::tovraContextInit;

// EXPECT_NE only records a failure, because gtest's ASSERT macros cannot be used in a function
// that returns a value. The result can therefore still be null, and a test that dereferences it
// checks again first.
ContextPtr new_context() {
    ContextPtr c{tovraContextInit()};
    EXPECT_NE(c, nullptr);
    return c;
}

// The code the tests expect to have a platform text, as the counterpart of ENOENT, which has to
// have none.
constexpr int connection_refused = talmoro::winsock::WSAECONNREFUSED;

// The platform's own text for a code, with its CR LF; empty when it has none.
std::string platform_text(int code) {
    char text[512];
    const std::uint32_t length = talmoro::win32::FormatMessageA(
        talmoro::win32::FORMAT_MESSAGE_FROM_SYSTEM | talmoro::win32::FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<std::uint32_t>(code), 0, text, sizeof text, nullptr);
    // With a length of 0 the string is empty and nothing is read from the uninitialised array.
    return std::string(text, length);
}

// A code that the platform has no text for, so that the C library's is
// taken: ENOENT in the emulation; on Windows, whose system knows the low
// codes, a socket code Wine has no text for, or else one with the bit of
// application-defined codes, which the system never describes.
int code_without_platform_text() {
#ifdef _WIN32
    for (const int code : {talmoro::winsock::WSAETIMEDOUT, 0x20000001})
        if (platform_text(code).empty()) return code;
    ADD_FAILURE() << "every candidate code has a platform text";
    return 0x20000001;
#else
    EXPECT_EQ(platform_text(ENOENT), "") << "the platform is expected to have no text for ENOENT";
    return ENOENT;
#endif
}

std::string without_line_end(const std::string &text) {
    // The check does not stop the function. For a text shorter than two bytes, size() - 2 wraps to
    // a huge position and substr throws std::out_of_range, which fails the test as well.
    EXPECT_GE(text.size(), 2U);
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n") << "system texts end in CR LF";
    return text.substr(0, text.size() - 2);
}

TEST(ContextInit, StartsEmptyWithBufferAndReader) {
    ContextPtr c = new_context();
    ASSERT_NE(c, nullptr);
    EXPECT_CTX_ERROR(c, 0, "");
    EXPECT_EQ(c->sock, 0);
    EXPECT_EQ(c->flags, 0);
    ASSERT_NE(c->outbuf, nullptr);
    EXPECT_EQ(moxlength(c->outbuf), 0U);
    EXPECT_NE(c->reader, nullptr);
}

TEST(ContextInit, AnyFailedAllocationGivesNullAndLeaksNothing) {
    talmoro::testing::for_each_allocation_failure([](talmoro::testing::AllocationTracker &tracker) {
        tovraContext *c = tovraContextInit();
        // The callback has to accept both outcomes: null when an allocation was made to fail, and
        // a complete context when none was. The return leaves only this one call of the lambda,
        // with nothing to free.
        if (tracker.failure_injected()) {
            EXPECT_EQ(c, nullptr);
            return;
        }
        ASSERT_NE(c, nullptr);
        EXPECT_NE(c->outbuf, nullptr);
        EXPECT_NE(c->reader, nullptr);
        tovraFree(c);
    });
}

TEST(SetError, StoresAtMost127Bytes) {
    // The lengths straddle the limit: 126 and 127 bytes are stored whole, while 128 and 500 are
    // cut to 127.
    for (const std::size_t length : {0U, 1U, 126U, 127U, 128U, 500U}) {
        SCOPED_TRACE(length);
        std::string message;
        // The characters run from '!' to 'z' and start again at position 90, so neighbours differ,
        // a shifted copy shows up, and no zero byte ends the message early.
        for (std::size_t i = 0; i < length; ++i) message += static_cast<char>('!' + i % 90);
        ContextPtr c = new_context();
        __tovraSetError(c.get(), TOVRA_ERR_OTHER, message.c_str());
        // substr returns the whole message when it is shorter than 127 bytes, so one expectation
        // serves every row.
        EXPECT_CTX_ERROR(c, TOVRA_ERR_OTHER, message.substr(0, 127));
    }
}

TEST(SetError, SecondErrorReplacesTheFirst) {
    ContextPtr c = new_context();
    // The first message is longer than the second, so a leftover tail of x would show.
    __tovraSetError(c.get(), TOVRA_ERR_OTHER, std::string(200, 'x').c_str());
    __tovraSetError(c.get(), TOVRA_ERR_EOF, "Server closed the connection");
    EXPECT_CTX_ERROR(c, TOVRA_ERR_EOF, "Server closed the connection");
}

TEST(SetError, NullMessageTakesTheTextOfErrno) {
    const int missing = code_without_platform_text();
    const struct {
        int code;
        std::string expected;
    } cases[] = {
        {connection_refused, without_line_end(platform_text(connection_refused))},
        {missing, std::strerror(missing)},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.code);
        ContextPtr c = new_context();
        __tovraSetError(c.get(), TOVRA_ERR_OTHER, "an earlier error");
        errno = row.code;
        __tovraSetError(c.get(), TOVRA_ERR_IO, nullptr);
        EXPECT_CTX_ERROR(c, TOVRA_ERR_IO, row.expected);
    }
}

TEST(SetErrorDeathTest, NullMessageIsOnlyForIoErrors) {
#ifdef NDEBUG
    GTEST_SKIP() << "assertions are compiled out";
#else
    ContextPtr c = new_context();
    // The statement runs in a child process, and the pattern is matched against what that process
    // prints. It quotes the asserted expression, so renaming the parameter or the constant there
    // means changing it here too.
    EXPECT_DEATH(__tovraSetError(c.get(), TOVRA_ERR_OTHER, nullptr), "type == TOVRA_ERR_IO");
#endif
}

// The lookup falls back from the platform's text to the C library's, and
// fails without touching the buffer when neither fits.
TEST(Strerror, FallsBackAndReportsWhatDoesNotFit) {
    const int missing = code_without_platform_text();
    const std::string refused = platform_text(connection_refused);
    const std::string refused_fallback = std::strerror(connection_refused);
    const std::string missing_fallback = std::strerror(missing);
    ASSERT_GT(refused.size(), refused_fallback.size()) << "the fallback row needs a longer platform text";

    const struct {
        const char *name;
        int code;
        std::size_t buflen;
        int result;
        std::string text;  // for result 0
    } cases[] = {
        {"platform text without CR LF", connection_refused, 256, 0, without_line_end(refused)},
        {"platform text and terminator just fit", connection_refused, refused.size() + 1, 0,
         without_line_end(refused)},
        {"platform text too long, fallback fits", connection_refused, refused.size(), 0, refused_fallback},
        {"fallback and terminator just fit", connection_refused, refused_fallback.size() + 1, 0,
         refused_fallback},
        {"fallback one byte short", connection_refused, refused_fallback.size(), -1, ""},
        {"no platform text", missing, 256, 0, missing_fallback},
        {"no platform text, fallback too long", missing, missing_fallback.size(), -1, ""},
        {"empty buffer", connection_refused, 0, -1, ""},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.name);
        std::vector<char> buffer(row.buflen + 8, '#');
        errno = 0;
        EXPECT_EQ(tovraStrerror(row.code, buffer.data(), row.buflen), row.result);
        if (row.result == 0) {
            EXPECT_EQ(std::string(buffer.data()), row.text);
        } else {
            EXPECT_EQ(errno, ERANGE);
            EXPECT_EQ(std::string(buffer.begin(), buffer.end()), std::string(buffer.size(), '#'));
        }
    }
}

TEST(Free, WithoutSocketClosesNothing) {
#ifdef _WIN32
    GTEST_SKIP() << "POSIX only: descriptor 0 is standard input there, and no Windows socket handle is 0";
#else
    // A context without a socket holds 0, which must not be taken for a handle.
    const bool stdin_was_closed = fcntl(0, F_GETFD) == -1;
    if (stdin_was_closed) {
        ASSERT_EQ(open("/dev/null", O_RDONLY), 0);
    }
    tovraFree(tovraContextInit());
    EXPECT_NE(fcntl(0, F_GETFD), -1) << "descriptor 0 was closed";
    if (stdin_was_closed) close(0);
#endif
}

TEST(Free, ReleasesEverythingAndSendsNothingPending) {
    talmoro::testing::socket_handle pair[2];
    ASSERT_TRUE(talmoro::testing::socket_pair(pair));
    talmoro::testing::SocketHandle peer{pair[1]};
    talmoro::testing::AllocationTracker tracker;
    const std::size_t before = tracker.live();

    tovraContext *c = tovraContextInit();
    ASSERT_NE(c, nullptr);
    c->sock = static_cast<std::int32_t>(pair[0]);
    constexpr char request[] = "*1\r\n$4\r\nPING\r\n";
    c->outbuf = moxcatlen(c->outbuf, request, sizeof request - 1);
    ASSERT_NE(c->outbuf, nullptr);
    // A reply still under construction belongs to the reader.
    constexpr char partial[] = "*2\r\n:1\r\n";
    ASSERT_EQ(tovraReaderFeed(c->reader, partial, sizeof partial - 1), TOVRA_OK);
    void *reply = nullptr;
    ASSERT_EQ(tovraReaderGetReply(c->reader, &reply), TOVRA_OK);
    ASSERT_EQ(reply, nullptr);

    tovraFree(c);
    EXPECT_EQ(tracker.live(), before) << "blocks leaked";
    char byte;
    ASSERT_TRUE(talmoro::testing::wait_socket(peer.get(), talmoro::testing::poll_in, 5000))
        << "the socket was not closed";
    EXPECT_EQ(talmoro::testing::receive_bytes(peer.get(), &byte, 1), 0)
        << "the socket was not closed, or bytes were sent";
}

}  // namespace
