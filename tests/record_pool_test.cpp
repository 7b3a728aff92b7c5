// The blocks of released reply records are reused per thread: reuse must
// never hand out a block too small for its record, keep large blocks, or
// outlive the thread that holds them.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <malloc.h>
#ifdef _WIN32
#  define usable_size _msize
#else
#  define usable_size malloc_usable_size
#endif

#include <talmoro/talmoro.h>

#if defined(__SANITIZE_ADDRESS__)
#  include <sanitizer/lsan_interface.h>
#endif

#include "record_pool.h"
#include "reply.h"

namespace {

// One reply of the wire, made by the given table (null: the default one).
void *parse_one(const std::string &wire, const tovraReplyObjectFunctions *ops) {
    tovraReader *r = tovraReaderCreate();
    EXPECT_NE(r, nullptr);
    if (r == nullptr) return nullptr;
    if (ops != nullptr) r->ops = ops;
    void *reply = nullptr;
    EXPECT_EQ(tovraReaderFeed(r, wire.data(), static_cast<std::uint32_t>(wire.size())), TOVRA_OK);
    EXPECT_EQ(tovraReaderGetReply(r, &reply), TOVRA_OK);
    tovraReaderFree(r);
    return reply;
}

// Appended piece by piece: a literal in front of a string trips a false
// -Wrestrict of the 32-bit optimiser.
std::string bulk(std::size_t length) {
    std::string wire = "$";
    wire.append(std::to_string(length)).append("\r\n").append(length, 'v').append("\r\n");
    return wire;
}

// A caller's table making the smallest records there are: a block just
// large enough for the record, which freeReplyObject releases like any.
void *make_small_integer(const tovraReadTask *, long long value) {
    auto *reply = static_cast<tovraReply *>(std::malloc(sizeof(tovraReply)));
    if (reply != nullptr) *reply = tovraReply{TOVRA_REPLY_INTEGER, value, 0, nullptr, 0, nullptr, 0.0, {}};
    return reply;
}

TEST(RecordPool, EveryRecordHasRoomForItsTextWhateverWasReleasedBefore) {
    tovraReplyObjectFunctions small = talmoro::detail::defaultFunctions;
    small.makeInteger = make_small_integer;
    for (int round = 0; round < 3; ++round) {
        // Blocks of every size go back: a caller's small ones, a large
        // value's, and the library's own.
        for (int i = 0; i < 50; ++i) freeReplyObject(parse_one(":7\r\n", &small));
        freeReplyObject(parse_one(bulk(1 << 20), nullptr));
        freeReplyObject(parse_one(bulk(200), nullptr));
        for (std::size_t length = 0; length <= 100; ++length) {
            SCOPED_TRACE(length);
            auto *reply = static_cast<tovraReply *>(parse_one(bulk(length), nullptr));
            ASSERT_NE(reply, nullptr);
            const std::size_t usable = usable_size(reply);
            EXPECT_GE(usable, sizeof(tovraReply) + length + 1);
            // A large block kept for small records would hold its memory
            // for as long as the thread lives.
            if (sizeof(tovraReply) + length + 1 <= talmoro::detail::record_block_size) {
                EXPECT_LT(usable, 2 * talmoro::detail::record_block_size);
            }
            EXPECT_EQ(std::string(reply->str, static_cast<std::size_t>(reply->len)),
                      std::string(length, 'v'));
            freeReplyObject(reply);
        }
    }
}

#if !defined(__SANITIZE_ADDRESS__)
// Bytes of the C heap in use.
std::size_t heap_in_use() {
#  ifdef _WIN32
    std::size_t used = 0;
    _HEAPINFO entry{};
    while (_heapwalk(&entry) == _HEAPOK)
        if (entry._useflag == _USEDENTRY) used += entry._size;
    return used;
#  else
    return mallinfo2().uordblks;
#  endif
}

// The sanitizer's allocator keeps no such figures; there its leak check at
// exit finds blocks a thread's end did not give back.
TEST(RecordPool, AThreadsEndGivesItsBlocksBack) {
    std::string wire = "*1000\r\n";
    for (int i = 0; i < 1000; ++i) wire += "+item\r\n";
    const std::size_t before = heap_in_use();
    std::thread([&] {
        for (int i = 0; i < 3; ++i) freeReplyObject(parse_one(wire, nullptr));
    }).join();
    // A thousand pooled blocks would be some 96 KiB.
    EXPECT_LT(heap_in_use(), before + 16 * 1024);
}
#endif

#if defined(__SANITIZE_ADDRESS__)
// A leak check in the middle of a run (as a fuzzer makes after every
// input) must find the pooled blocks through the pool, hidden as they are.
TEST(RecordPool, PooledBlocksAreNoLeak) {
    for (int i = 0; i < 3; ++i) freeReplyObject(parse_one("*2\r\n+a\r\n:1\r\n", nullptr));
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
}

TEST(RecordPoolDeathTest, ARecordReadAfterItsReleaseIsReported) {
    EXPECT_DEATH(
        {
            auto *reply = static_cast<tovraReply *>(parse_one("+OK\r\n", nullptr));
            freeReplyObject(reply);
            std::exit(reply->type == TOVRA_REPLY_STATUS ? 0 : 1);
        },
        "use-after-poison");
}
#endif

}  // namespace
