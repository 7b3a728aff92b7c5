// The reply reader against what its work costs at the least:
//   small replies: a stream of status and integer replies, against doing only
//     the allocations each reply needs (its zero-filled record, plus the
//     string block of a status), and taken as views, which need none;
//   an array of 1,000 bulk strings (W5's LRANGE reply), as records and as a
//     view walked to its end;
//   one 1 MiB bulk string fed in 16 KiB slices, against one memcpy of it,
//     as a record and as a view.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <talmoro/talmoro.h>

#include "alloc.h"

namespace {

constexpr int small_reply_count = 1000;

std::string smallReplies() {
    std::string wire;
    for (int i = 0; i < small_reply_count; ++i) wire += i % 2 == 0 ? "+OK\r\n" : ":12345\r\n";
    return wire;
}

void takeAll(tovraReader *r) {
    void *reply = nullptr;
    while (tovraReaderGetReply(r, &reply) == TOVRA_OK && reply != nullptr) {
        benchmark::DoNotOptimize(reply);
        freeReplyObject(reply);
    }
}

void BM_SmallReplies(benchmark::State &state) {
    const std::string wire = smallReplies();
    tovraReader *r = tovraReaderCreate();
    for (auto _ : state) {
        if (tovraReaderFeed(r, wire.data(), static_cast<std::uint32_t>(wire.size())) != TOVRA_OK) {
            state.SkipWithError("feed failed");
            break;
        }
        takeAll(r);
    }
    if (r->err != 0) state.SkipWithError(r->errmsg);
    state.SetItemsProcessed(state.iterations() * small_reply_count);
    tovraReaderFree(r);
}
BENCHMARK(BM_SmallReplies);

void BM_SmallRepliesAsViews(benchmark::State &state) {
    const std::string wire = smallReplies();
    tovraReader *r = tovraReaderCreate();
    for (auto _ : state) {
        if (tovraReaderFeed(r, wire.data(), static_cast<std::uint32_t>(wire.size())) != TOVRA_OK) {
            state.SkipWithError("feed failed");
            break;
        }
        tovraReplyView view;
        while (tovraReaderGetReplyView(r, &view) == TOVRA_OK && view.type != 0)
            benchmark::DoNotOptimize(view);
    }
    if (r->err != 0) state.SkipWithError(r->errmsg);
    state.SetItemsProcessed(state.iterations() * small_reply_count);
    tovraReaderFree(r);
}
BENCHMARK(BM_SmallRepliesAsViews);

void BM_SmallRepliesAllocationFloor(benchmark::State &state) {
    using talmoro::detail::allocate;
    using talmoro::detail::allocate_zeroed;
    using talmoro::detail::release;
    for (auto _ : state) {
        for (int i = 0; i < small_reply_count; ++i) {
            auto *reply = static_cast<tovraReply *>(allocate_zeroed(1, sizeof(tovraReply)));
            if (reply == nullptr) std::abort();
            if (i % 2 == 0) {
                reply->str = static_cast<char *>(allocate(3));
                if (reply->str == nullptr) std::abort();
                std::memcpy(reply->str, "OK", 3);
            }
            benchmark::DoNotOptimize(reply);
            release(reply->str);
            release(reply);
        }
    }
    state.SetItemsProcessed(state.iterations() * small_reply_count);
}
BENCHMARK(BM_SmallRepliesAllocationFloor);

constexpr int list_length = 1000;

// Appended piece by piece: GCC 12 misreads a chain of operator+ at -O3.
std::string listReply() {
    std::string wire(1, '*');
    wire += std::to_string(list_length);
    wire += "\r\n";
    for (int i = 0; i < list_length; ++i) {
        wire += "$9\r\nitem-";
        wire += std::to_string(1000 + i);  // four digits
        wire += "\r\n";
    }
    return wire;
}

void BM_ListAsRecords(benchmark::State &state) {
    const std::string wire = listReply();
    tovraReader *r = tovraReaderCreate();
    for (auto _ : state) {
        tovraReaderFeed(r, wire.data(), static_cast<std::uint32_t>(wire.size()));
        void *reply = nullptr;
        if (tovraReaderGetReply(r, &reply) != TOVRA_OK || reply == nullptr) {
            state.SkipWithError("no reply");
            break;
        }
        for (std::uint32_t i = 0; i < static_cast<tovraReply *>(reply)->elements; ++i)
            benchmark::DoNotOptimize(static_cast<tovraReply *>(reply)->element[i]->str);
        freeReplyObject(reply);
    }
    state.SetItemsProcessed(state.iterations() * list_length);
    tovraReaderFree(r);
}
BENCHMARK(BM_ListAsRecords);

void BM_ListAsView(benchmark::State &state) {
    const std::string wire = listReply();
    tovraReader *r = tovraReaderCreate();
    for (auto _ : state) {
        tovraReaderFeed(r, wire.data(), static_cast<std::uint32_t>(wire.size()));
        tovraReplyView view;
        if (tovraReaderGetReplyView(r, &view) != TOVRA_OK || view.type != TOVRA_REPLY_ARRAY) {
            state.SkipWithError("no reply");
            break;
        }
        tovraReplyViewIterator it;
        tovraReplyViewIterate(&view, &it);
        tovraReplyView element;
        while (tovraReplyViewNext(&it, &element) != 0) benchmark::DoNotOptimize(element.str);
    }
    state.SetItemsProcessed(state.iterations() * list_length);
    tovraReaderFree(r);
}
BENCHMARK(BM_ListAsView);

constexpr std::size_t bulk_size = std::size_t{1} << 20;
constexpr std::size_t slice_size = 16 * 1024;

// Fed the way a connection feeds it: one slice per receive, a reply asked
// for after each, as a record or as a view.
void feed_in_slices(benchmark::State &state, const std::string &wire, bool views = false) {
    tovraReader *r = tovraReaderCreate();
    for (auto _ : state) {
        bool complete = false;
        for (std::size_t from = 0; from < wire.size(); from += slice_size) {
            const std::size_t n = std::min(slice_size, wire.size() - from);
            tovraReaderFeed(r, wire.data() + from, static_cast<std::uint32_t>(n));
            if (views) {
                tovraReplyView view;
                if (tovraReaderGetReplyView(r, &view) == TOVRA_OK && view.type != 0) {
                    benchmark::DoNotOptimize(view);
                    complete = true;
                }
                continue;
            }
            void *reply = nullptr;
            if (tovraReaderGetReply(r, &reply) == TOVRA_OK && reply != nullptr) {
                benchmark::DoNotOptimize(reply);
                freeReplyObject(reply);
                complete = true;
            }
        }
        if (!complete) {
            state.SkipWithError("no reply");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
    tovraReaderFree(r);
}

void BM_BulkIn16KiBSlices(benchmark::State &state) {
    // Appended piece by piece: GCC 12 misreads a chain of operator+ at -O3.
    std::string wire(1, '$');
    wire += std::to_string(bulk_size);
    wire += "\r\n";
    wire.append(bulk_size, 'v');
    wire += "\r\n";
    feed_in_slices(state, wire);
}
BENCHMARK(BM_BulkIn16KiBSlices);

void BM_BulkIn16KiBSlicesAsView(benchmark::State &state) {
    std::string wire(1, '$');
    wire += std::to_string(bulk_size);
    wire += "\r\n";
    wire.append(bulk_size, 'v');
    wire += "\r\n";
    feed_in_slices(state, wire, true);
}
BENCHMARK(BM_BulkIn16KiBSlicesAsView);

// A line is searched for its end once, however many slices it comes in:
// the throughput stays near the bulk string's rather than falling with the
// line's length.
void BM_LongStatusLineIn16KiBSlices(benchmark::State &state) {
    std::string wire(1, '+');
    wire.append(static_cast<std::size_t>(state.range(0)), 'v');
    wire += "\r\n";
    feed_in_slices(state, wire);
}
BENCHMARK(BM_LongStatusLineIn16KiBSlices)->Arg(1 << 20)->Arg(8 << 20);

void BM_Memcpy1MiB(benchmark::State &state) {
    const std::vector<char> source(bulk_size, 'v');
    std::vector<char> target(bulk_size);
    for (auto _ : state) {
        std::memcpy(target.data(), source.data(), bulk_size);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bulk_size));
}
BENCHMARK(BM_Memcpy1MiB);

}  // namespace
