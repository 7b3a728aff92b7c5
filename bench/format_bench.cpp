// Encoding cost of the two forms against a floor that only allocates the
// request and copies its bytes: what any encoder must at least pay. The
// format form encodes a format used again from its kept parse.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <talmoro/talmoro.h>

namespace {

// Its length is also written out as "$1024" in BM_Floor_LargeValue; change both together.
const std::string large_value(1024, 'v');

// The request is built once, outside the timed loop. DoNotOptimize and ClobberMemory make the copy
// count as used, so the compiler cannot drop it.
void floor_of(benchmark::State &state, const std::string &request) {
    for (auto _ : state) {
        auto *copy = static_cast<char *>(std::malloc(request.size() + 1));
        std::memcpy(copy, request.c_str(), request.size() + 1);
        benchmark::DoNotOptimize(copy);
        benchmark::ClobberMemory();
        std::free(copy);
    }
}

// Takes the request once the encoding call has stored it.
void release_request(benchmark::State &state, int length, char *request) {
    // A negative length marks a failed encoding and ends the benchmark with an error instead of a
    // time.
    if (length < 0) state.SkipWithError("encoding failed");
    benchmark::DoNotOptimize(request);
    std::free(request);
}

void BM_Floor_SmallSet(benchmark::State &state) {
    // The same command as the two encoders below produce: three arguments of 3, 6 and 5 bytes.
    floor_of(state, "*3\r\n$3\r\nSET\r\n$6\r\nkey:42\r\n$5\r\nvalue\r\n");
}

void BM_Format_SmallSet(benchmark::State &state) {
    int id = 42;
    for (auto _ : state) {
        // Hides the value from the compiler, so the number is formatted anew in each iteration.
        benchmark::DoNotOptimize(id);
        // Reset each time, so that a failed call cannot leave the pointer freed in the previous
        // iteration to be freed again.
        char *request = nullptr;
        const int length = tovraFormatCommand(&request, "SET key:%d value", id);
        release_request(state, length, request);
    }
}

void BM_Argv_SmallSet(benchmark::State &state) {
    const char *argv[] = {"SET", "key:42", "value"};
    const size_t lengths[] = {3, 6, 5};
    for (auto _ : state) {
        char *request = nullptr;
        const int length = tovraFormatCommandArgv(&request, 3, argv, lengths);
        release_request(state, length, request);
    }
}

void BM_Floor_LargeValue(benchmark::State &state) {
    floor_of(state, "*3\r\n$3\r\nSET\r\n$3\r\nkey\r\n$1024\r\n" + large_value + "\r\n");
}

void BM_Format_LargeValue(benchmark::State &state) {
    for (auto _ : state) {
        char *request = nullptr;
        // %b takes two arguments, a pointer and a size_t length, so the value is not measured by
        // its terminator.
        const int length = tovraFormatCommand(&request, "SET key %b", large_value.data(), large_value.size());
        release_request(state, length, request);
    }
}

void BM_Argv_LargeValue(benchmark::State &state) {
    const char *argv[] = {"SET", "key", large_value.data()};
    // The lengths go in the order of argv and are passed ready-made, so finding them is not part
    // of the timed loop.
    const size_t lengths[] = {3, 3, large_value.size()};
    for (auto _ : state) {
        char *request = nullptr;
        const int length = tovraFormatCommandArgv(&request, 3, argv, lengths);
        release_request(state, length, request);
    }
}

// The end-to-end bench's pipelined commands (W2 and W3): a format used
// again and again, whose parse is kept, against the argument vector.
const std::string set_value(16, 'v');

void BM_Format_PipelinedSet(benchmark::State &state) {
    int id = 0;
    for (auto _ : state) {
        char *request = nullptr;
        const int length =
            tovraFormatCommand(&request, "SET key:%d %b", id++, set_value.data(), set_value.size());
        release_request(state, length, request);
    }
}

void BM_Argv_PipelinedSet(benchmark::State &state) {
    const std::string key = "key:123456";
    const char *argv[] = {"SET", key.data(), set_value.data()};
    const size_t lengths[] = {3, key.size(), set_value.size()};
    for (auto _ : state) {
        char *request = nullptr;
        const int length = tovraFormatCommandArgv(&request, 3, argv, lengths);
        release_request(state, length, request);
    }
}

void BM_Format_PipelinedGet(benchmark::State &state) {
    int id = 0;
    for (auto _ : state) {
        char *request = nullptr;
        const int length = tovraFormatCommand(&request, "GET key:%d", id++);
        release_request(state, length, request);
    }
}

void BM_Argv_PipelinedGet(benchmark::State &state) {
    const std::string key = "key:123456";
    const char *argv[] = {"GET", key.data()};
    const size_t lengths[] = {3, key.size()};
    for (auto _ : state) {
        char *request = nullptr;
        const int length = tovraFormatCommandArgv(&request, 2, argv, lengths);
        release_request(state, length, request);
    }
}

}  // namespace

BENCHMARK(BM_Format_PipelinedSet);
BENCHMARK(BM_Argv_PipelinedSet);
BENCHMARK(BM_Format_PipelinedGet);
BENCHMARK(BM_Argv_PipelinedGet);
BENCHMARK(BM_Floor_SmallSet);
BENCHMARK(BM_Format_SmallSet);
BENCHMARK(BM_Argv_SmallSet);
BENCHMARK(BM_Floor_LargeValue);
BENCHMARK(BM_Format_LargeValue);
BENCHMARK(BM_Argv_LargeValue);
