// Long runs and resources: millions of pipelined commands on one context
// with the resident memory flat, thousands of connects with no descriptor
// left open, and a huge reply whose buffer is given back afterwards.
#include <gtest/gtest.h>

#ifdef _WIN32
#  include <winsock2.h>  // before windows.h, which would bring in the old socket header
#  include <windows.h>
#  include <psapi.h>
#else
#  include <unistd.h>
#endif

#include <talmoro/talmoro.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "test_server.h"
#include "test_helpers.h"

#if defined(__SANITIZE_ADDRESS__)
#  define TALMORO_SANITIZED 1
#elif defined(__has_feature)
#  if __has_feature(address_sanitizer)
#    define TALMORO_SANITIZED 1
#  endif
#endif

#ifdef TALMORO_SANITIZED
// The sanitizer runtime's count of heap bytes in use (declared here: not
// every compiler installation ships its interface headers).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

using talmoro::testing::ContextPtr;
using talmoro::testing::open_descriptors;
using talmoro::testing::ReplyPtr;
using talmoro::testing::SocketHandle;

#ifdef TALMORO_SANITIZED
// The sanitizer makes every command many times slower.
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

ReplyPtr next_reply(tovraContext *c) {
    void *reply = nullptr;
    EXPECT_EQ(tovraGetReply(c, &reply), TOVRA_OK) << c->errmsg;
    return ReplyPtr(static_cast<tovraReply *>(reply));
}

// The process's resident memory, from /proc/self/statm (on Windows its
// working set). Under the sanitizer, whose quarantine of freed blocks grows
// the resident memory by design, its own count of the bytes in use instead.
std::size_t memory_in_use() {
#ifdef TALMORO_SANITIZED
    return __sanitizer_get_current_allocated_bytes();
#elif defined(_WIN32)
    PROCESS_MEMORY_COUNTERS counters{};
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
    return counters.WorkingSetSize;
#else
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0;
    std::size_t resident = 0;
    if (!(statm >> size >> resident)) return 0;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
#endif
}

constexpr std::size_t mib = std::size_t{1} << 20;

class SoakTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!server_.ok()) GTEST_SKIP() << server_.skip_reason();
        context_ = ContextPtr(tovraConnect(server_.host().c_str(), server_.port()));
        ASSERT_NE(context_, nullptr);
        ASSERT_EQ(context_->err, 0) << context_->errmsg;
    }

    talmoro::testing::TestServer server_;
    ContextPtr context_;
};

// Batches of appends, then their replies, in three reply kinds. Once the
// buffers and the heap have settled, no command may cost memory for good.
TEST_F(SoakTest, MillionsOfPipelinedCommandsKeepMemoryFlat) {
    constexpr long batch = 1000;
    constexpr long total = sanitized ? 1'000'000 : 5'000'000;
    constexpr long warm_up = total / 20;
    constexpr std::size_t slack = 4 * mib;
    tovraContext *c = context_.get();
    const std::string counter = server_.key("soak-counter");
    ASSERT_EQ(tovraAppendCommand(c, "DEL %s", counter.c_str()), TOVRA_OK);
    ASSERT_NE(next_reply(c), nullptr);

    long long increments = 0;
    std::size_t baseline = 0;
    std::size_t peak = 0;
    for (long done = 0; done < total; done += batch) {
        for (long i = done; i < done + batch; ++i) {
            const int appended = i % 3 == 0   ? tovraAppendCommand(c, "ECHO %d", static_cast<int>(i))
                                 : i % 3 == 1 ? tovraAppendCommand(c, "INCR %s", counter.c_str())
                                              : tovraAppendCommand(c, "PING");
            ASSERT_EQ(appended, TOVRA_OK) << c->errmsg;
        }
        for (long i = done; i < done + batch; ++i) {
            const ReplyPtr reply = next_reply(c);
            ASSERT_NE(reply, nullptr) << "command " << i << ": " << c->errmsg;
            if (i % 3 == 0) {
                ASSERT_EQ(reply->type, TOVRA_REPLY_STRING) << "command " << i;
                ASSERT_EQ(std::string(reply->str, static_cast<std::size_t>(reply->len)), std::to_string(i));
            } else if (i % 3 == 1) {
                ASSERT_EQ(reply->type, TOVRA_REPLY_INTEGER) << "command " << i;
                ASSERT_EQ(reply->integer, ++increments);
            } else {
                ASSERT_EQ(reply->type, TOVRA_REPLY_STATUS) << "command " << i;
                ASSERT_STREQ(reply->str, "PONG");
            }
        }
        if (done + batch == warm_up) baseline = memory_in_use();
        if (done + batch > warm_up && (done / batch) % 100 == 0) peak = std::max(peak, memory_in_use());
    }
    peak = std::max(peak, memory_in_use());
    ASSERT_EQ(c->err, 0) << c->errmsg;
    ASSERT_GT(baseline, 0u) << "no memory figure";
    EXPECT_LE(peak, baseline + slack)
        << "memory in use grew from " << baseline / 1024 << " KiB to " << peak / 1024 << " KiB after warm-up";
}

// A bulk reply of 64 MiB, then small ones: the reader gives the capacity back.
// A loop-driven caller takes the reply through the reader's buffer, which
// must grow to hold it; the blocking reply loop receives it straight into
// the reply, and its buffer never grows at all.
TEST_F(SoakTest, HugeReplyGivesItsBufferBack) {
    constexpr std::size_t huge = 64 * mib;
    tovraContext *c = context_.get();
    const std::string key = server_.key("huge");
    std::string value(huge, '\0');
    for (std::size_t i = 0; i < huge; ++i) value[i] = static_cast<char>(i * 131 % 251);
    const ReplyPtr stored(
        static_cast<tovraReply *>(tovraCommand(c, "SET %s %b", key.c_str(), value.data(), huge)));
    ASSERT_NE(stored, nullptr) << c->errmsg;
    ASSERT_EQ(stored->type, TOVRA_REPLY_STATUS);
    const tovraReader *r = c->reader;
    const auto expect_buffer_given_back = [&] {
        for (int i = 0; i < 3; ++i) {
            const ReplyPtr pong(static_cast<tovraReply *>(tovraCommand(c, "PING")));
            ASSERT_NE(pong, nullptr) << c->errmsg;
            EXPECT_STREQ(pong->str, "PONG");
        }
        EXPECT_EQ(moxlength(r->buf), r->len);
        EXPECT_LE(moxspare(r->buf), r->maxspare) << "the reader kept " << moxspare(r->buf) << " spare bytes";
        EXPECT_LE(moxlength(r->buf), r->maxspare);
    };

    ASSERT_EQ(tovraAppendCommand(c, "GET %s", key.c_str()), TOVRA_OK);
    for (int done = 0; done == 0;) ASSERT_EQ(tovraBufferWrite(c, &done), TOVRA_OK) << c->errmsg;
    void *taken = nullptr;
    while (taken == nullptr) {
        ASSERT_EQ(tovraBufferRead(c), TOVRA_OK) << c->errmsg;
        ASSERT_EQ(tovraGetReplyFromReader(c, &taken), TOVRA_OK) << c->errmsg;
    }
    const ReplyPtr read(static_cast<tovraReply *>(taken));
    ASSERT_EQ(read->type, TOVRA_REPLY_STRING);
    ASSERT_EQ(static_cast<std::size_t>(read->len), huge);
    EXPECT_EQ(std::memcmp(read->str, value.data(), huge), 0) << "the value came back changed";
    ASSERT_GE(moxlength(r->buf) + moxspare(r->buf), huge) << "the reply never filled the reader's buffer";
    expect_buffer_given_back();

    const ReplyPtr fetched(static_cast<tovraReply *>(tovraCommand(c, "GET %s", key.c_str())));
    ASSERT_NE(fetched, nullptr) << c->errmsg;
    ASSERT_EQ(fetched->type, TOVRA_REPLY_STRING);
    ASSERT_EQ(static_cast<std::size_t>(fetched->len), huge);
    EXPECT_EQ(std::memcmp(fetched->str, value.data(), huge), 0) << "the value came back changed";
    expect_buffer_given_back();
}

// A TCP socket on 127.0.0.1 with a port of the kernel's choice. Listening,
// this thread accepts each connection itself, so that every descriptor of
// both ends is accounted for at once; bound only, it refuses every connect.
class LocalPort {
public:
    explicit LocalPort(bool listening) {
        std::string error;
        socket_ = SocketHandle{listening ? talmoro::testing::listen_loopback(0, 16, error)
                                         : talmoro::testing::bind_loopback(error)};
        port_ = socket_.valid() ? talmoro::testing::local_port(socket_.get()) : 0;
        ok_ = port_ != 0;
    }

    bool ok() const { return ok_; }
    int port() const { return port_; }
    // Closes the server's end of a connection that the backlog already
    // holds; the client's end keeps no waiting state behind.
    bool close_accepted() const {
        return SocketHandle{talmoro::testing::accept_within(socket_.get(), 5000)}.valid();
    }

private:
    SocketHandle socket_;
    int port_ = 0;
    bool ok_ = false;
};

// Each cycle takes the next of the three TCP constructors: plain, with a
// time-out (a connect bounded by a wait) and non-blocking.
tovraContext *connect_with(long cycle, int port) {
    switch (cycle % 3) {
        case 0: return tovraConnect("127.0.0.1", port);
        case 1: return tovraConnectWithTimeout("127.0.0.1", port, timeval{1, 0});
        default: return tovraConnectNonBlock("127.0.0.1", port);
    }
}

TEST(DescriptorSoakTest, ConnectsAndRefusalsLeaveNoDescriptorOpen) {
    constexpr long cycles = 2000;
    LocalPort listening(true);
    LocalPort refusing(false);
    ASSERT_TRUE(listening.ok() && refusing.ok());
    const std::size_t descriptors = open_descriptors();

    for (long i = 0; i < cycles; ++i) {
        ContextPtr c(connect_with(i, listening.port()));
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(c->err, 0) << "cycle " << i << ": " << c->errmsg;
        ASSERT_TRUE(listening.close_accepted()) << talmoro::testing::socket_error_text("accept");
    }
    EXPECT_EQ(open_descriptors(), descriptors) << "after " << cycles << " connect and free cycles";

    for (long i = 0; i < cycles; ++i) {
        ContextPtr c(connect_with(i, refusing.port()));
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(c->err, TOVRA_ERR_IO) << "cycle " << i;
        ASSERT_STREQ(c->errmsg, "Connection refused");
        ASSERT_EQ(c->sock, 0);
    }
    EXPECT_EQ(open_descriptors(), descriptors) << "after " << cycles << " refused connects";
}

}  // namespace
