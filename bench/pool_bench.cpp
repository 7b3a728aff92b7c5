// The connection pool's figures, against the in-memory server running as a
// child process on loopback:
//
//   P1 pool   the pool's own cost, a tovraPoolGet and tovraPoolPut with no
//             command between: one thread (nothing contended), then 16
//             threads sharing 8 connections
//   P1 GET    16 threads each sending `--gets` GETs (100,000 by default),
//             every one between its own Get and Put, through 8 connections:
//             each thread's finish time against the fastest's
//   P2        GETs pipelined in batches of 100, a Get and Put around each
//             batch, `--batched` of them (8,000,000 by default) shared by
//             1, 2, 4, 8 and 16 threads through as many connections,
//             against one thread on a context of its own: the throughput
//             ratio, and the server's CPU over the wall time (near 100%:
//             the server, one thread, is what saturates)
//
//   pool_bench [--only P1-pool|P1-get|P2] [--gets N] [--pairs N] [--batched N]
//
// Wall times are the machine's, with whatever else runs on it; the CPU
// columns are this process's (getrusage) and the server's (its children's
// rusage once it is stopped, less what a server that only starts, takes
// the data set and stops costs). Any wrong reply ends the run with a
// message and exit status 1.
#include <talmoro/pool.h>
#include <talmoro/talmoro.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "e2e_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using talmoro::bench::ServerProcess;

constexpr int key_count = 1000;
constexpr std::size_t value_size = 16;
constexpr int batch_size = 100;

struct Settings {
    std::string only;
    long gets = 100'000;       // per thread, P1 GET
    long pairs = 2'000'000;    // in all, P1 pool
    long batched = 8'000'000;  // in all, each row of P2
};

[[noreturn]] void fail(const std::string &what) { throw std::runtime_error(what); }

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double seconds(const timeval &tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

// User and system time of the process, or of its reaped children.
double cpu_seconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct PoolDeleter {
    void operator()(tovraPool *p) const { tovraPoolFree(p); }
};
using Pool = std::unique_ptr<tovraPool, PoolDeleter>;

const timeval ten_seconds{10, 0};

Pool make_pool(std::uint16_t port, int max) {
    tovraPoolOptions o = TOVRA_POOL_OPTIONS_INIT;
    o.connect.host = "127.0.0.1";
    o.connect.port = port;
    o.connect.connect_timeout = &ten_seconds;
    o.connect.command_timeout = &ten_seconds;
    o.max_connections = max;
    o.checkout_timeout_ms = 60'000;
    Pool p(tovraPoolCreate(&o));
    if (p == nullptr) fail(std::string("tovraPoolCreate: ") + tovraPoolError(nullptr));
    return p;
}

tovraContext *get(tovraPool *p) {
    tovraContext *c = tovraPoolGet(p, -1);
    if (c == nullptr) fail(std::string("tovraPoolGet: ") + tovraPoolError(p));
    return c;
}

// Every connection the pool may hold made up front, so that no run counts
// a connect.
void fill(tovraPool *p, int max) {
    std::vector<tovraContext *> out;
    for (int i = 0; i < max; ++i) out.push_back(get(p));
    for (tovraContext *c : out) tovraPoolPut(p, c);
}

std::string key(int i) { return "key:" + std::to_string(i % key_count); }

void store_keys(std::uint16_t port) {
    tovraContext *c = tovraConnect("127.0.0.1", port);
    if (c == nullptr || c->err != 0) fail("connect for the data set failed");
    const std::string value(value_size, 'v');
    for (int i = 0; i < key_count; ++i) {
        const std::string k = key(i);
        const char *argv[] = {"SET", k.c_str(), value.c_str()};
        tovraAppendCommandArgv(c, 3, argv, nullptr);
    }
    for (int i = 0; i < key_count; ++i) {
        void *reply = nullptr;
        if (tovraGetReply(c, &reply) != TOVRA_OK) fail(std::string("SET: ") + c->errmsg);
        freeReplyObject(reply);
    }
    tovraFree(c);
}

void append_get(tovraContext *c, const std::string &k) {
    const char *argv[] = {"GET", k.c_str()};
    if (tovraAppendCommandArgv(c, 2, argv, nullptr) != TOVRA_OK) fail(std::string("append: ") + c->errmsg);
}

void take_value(tovraContext *c) {
    void *reply = nullptr;
    if (tovraGetReply(c, &reply) != TOVRA_OK) fail(std::string("GET: ") + c->errmsg);
    const auto *r = static_cast<const tovraReply *>(reply);
    const bool right = r->type == TOVRA_REPLY_STRING && static_cast<std::size_t>(r->len) == value_size;
    freeReplyObject(reply);
    if (!right) fail("GET: a wrong reply");
}

// Runs `work(index)` on `threads` threads started together; each thread's
// finish time from the common start, in seconds.
template <class Work>
std::vector<double> run_threads(int threads, Work work) {
    std::vector<double> finished(static_cast<std::size_t>(threads));
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> running;
    std::vector<std::exception_ptr> errors(static_cast<std::size_t>(threads));
    Clock::time_point start;
    for (int t = 0; t < threads; ++t)
        running.emplace_back([&, t] {
            ++ready;
            while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
            try {
                work(t);
            } catch (...) {
                errors[static_cast<std::size_t>(t)] = std::current_exception();
            }
            finished[static_cast<std::size_t>(t)] = seconds_since(start);
        });
    while (ready.load() < threads) std::this_thread::yield();
    start = Clock::now();
    go.store(true, std::memory_order_release);
    for (std::thread &t : running) t.join();
    for (const std::exception_ptr &e : errors)
        if (e != nullptr) std::rethrow_exception(e);
    return finished;
}

void p1_pool(const Settings &settings) {
    ServerProcess server(TOVRA_MEMORY_SERVER_PATH);
    std::printf("P1 pool: tovraPoolGet + tovraPoolPut, no command between\n");
    {
        Pool pool = make_pool(server.port(), 8);
        fill(pool.get(), 1);
        const double cpu_before = cpu_seconds(RUSAGE_SELF);
        const auto start = Clock::now();
        for (long i = 0; i < settings.pairs; ++i) tovraPoolPut(pool.get(), get(pool.get()));
        const double wall = seconds_since(start);
        const double cpu = cpu_seconds(RUSAGE_SELF) - cpu_before;
        const auto pairs = static_cast<double>(settings.pairs);
        std::printf("  1 thread, pool of 8:   %8.1f ns wall per pair, %8.1f ns CPU   (target < 150 ns)\n",
                    wall / pairs * 1e9, cpu / pairs * 1e9);
    }
    {
        constexpr int threads = 16;
        Pool pool = make_pool(server.port(), 8);
        fill(pool.get(), 8);
        const long each = settings.pairs / threads;
        const double cpu_before = cpu_seconds(RUSAGE_SELF);
        const std::vector<double> finished = run_threads(threads, [&](int) {
            for (long i = 0; i < each; ++i) tovraPoolPut(pool.get(), get(pool.get()));
        });
        const double cpu = cpu_seconds(RUSAGE_SELF) - cpu_before;
        const double wall = *std::max_element(finished.begin(), finished.end());
        const double first = *std::min_element(finished.begin(), finished.end());
        const auto pairs = static_cast<double>(each * threads);
        std::printf(
            "  16 threads, pool of 8: %8.1f ns wall per pair (all threads' pairs over the run), "
            "%8.1f ns CPU; each thread %.1f ns per pair of its own   (target < 2 us)\n",
            wall / pairs * 1e9, cpu / pairs * 1e9, wall / static_cast<double>(each) * 1e9);
        std::printf("  finish times: fastest %.3f s, slowest %.3f s (%.2fx)\n", first, wall, wall / first);
    }
    server.stop();
}

void p1_get(const Settings &settings) {
    constexpr int threads = 16;
    ServerProcess server(TOVRA_MEMORY_SERVER_PATH);
    store_keys(server.port());
    Pool pool = make_pool(server.port(), 8);
    fill(pool.get(), 8);
    const std::vector<double> finished = run_threads(threads, [&](int t) {
        for (long i = 0; i < settings.gets; ++i) {
            tovraContext *c = get(pool.get());
            append_get(c, key(static_cast<int>(i) + t));
            take_value(c);
            tovraPoolPut(pool.get(), c);
        }
    });
    std::vector<double> sorted = finished;
    std::sort(sorted.begin(), sorted.end());
    const double total = static_cast<double>(settings.gets) * threads;
    std::printf("P1 GET: 16 threads x %ld GETs, a Get and Put around each, pool of 8\n", settings.gets);
    std::printf(
        "  %.0f GETs/s in all; finish times %.2f s (fastest) to %.2f s (slowest): %.2fx   (target <= 2x)\n",
        total / sorted.back(), sorted.front(), sorted.back(), sorted.back() / sorted.front());
    std::printf("  each thread:");
    for (double f : finished) std::printf(" %.2f", f);
    std::printf("\n");
    pool.reset();
    server.stop();
}

// One row of P2: GETs per second, and the server's CPU over the wall time.
struct Throughput {
    double per_second;
    double server_share;
};

// The CPU of a server that starts, takes the data set and stops; run's
// server is charged that much less.
double server_overhead() {
    const double before = cpu_seconds(RUSAGE_CHILDREN);
    ServerProcess server(TOVRA_MEMORY_SERVER_PATH);
    store_keys(server.port());
    server.stop();
    return cpu_seconds(RUSAGE_CHILDREN) - before;
}

template <class Run>
Throughput measured_against_server(double overhead, Run run) {
    const double children_before = cpu_seconds(RUSAGE_CHILDREN);
    ServerProcess server(TOVRA_MEMORY_SERVER_PATH);
    store_keys(server.port());
    const auto [gets, wall] = run(server.port());
    server.stop();
    const double server_cpu = cpu_seconds(RUSAGE_CHILDREN) - children_before - overhead;
    return {gets / wall, server_cpu / wall};
}

void pipeline_batches(tovraContext *c, long gets, int offset) {
    for (long first = 0; first < gets; first += batch_size) {
        for (int i = 0; i < batch_size; ++i) append_get(c, key(static_cast<int>(first) + i + offset));
        for (int i = 0; i < batch_size; ++i) take_value(c);
    }
}

void p2(const Settings &settings) {
    std::printf("P2: %ld GETs in all, pipelined in batches of %d\n", settings.batched, batch_size);
    const double overhead = server_overhead();
    const long gets = settings.batched / batch_size * batch_size;
    const Throughput single = measured_against_server(overhead, [&](std::uint16_t port) {
        tovraContext *c = tovraConnect("127.0.0.1", port);
        if (c == nullptr || c->err != 0) fail("connect failed");
        const auto start = Clock::now();
        pipeline_batches(c, gets, 0);
        const double wall = seconds_since(start);
        tovraFree(c);
        return std::pair{static_cast<double>(gets), wall};
    });
    std::printf("  1 thread, own context:   %10.0f GETs/s, server CPU %3.0f%% of the wall time\n",
                single.per_second, single.server_share * 100);
    for (int threads : {1, 2, 4, 8, 16}) {
        const long each = settings.batched / threads / batch_size * batch_size;
        const Throughput pooled = measured_against_server(overhead, [&](std::uint16_t port) {
            Pool pool = make_pool(port, threads);
            fill(pool.get(), threads);
            const std::vector<double> finished = run_threads(threads, [&](int t) {
                for (long first = 0; first < each; first += batch_size) {
                    tovraContext *c = get(pool.get());
                    pipeline_batches(c, batch_size, static_cast<int>(first) + t);
                    tovraPoolPut(pool.get(), c);
                }
            });
            return std::pair{static_cast<double>(each) * threads,
                             *std::max_element(finished.begin(), finished.end())};
        });
        std::printf(
            "  %2d threads, pool of %2d: %10.0f GETs/s (%.2fx), server CPU %3.0f%% of the wall time%s\n",
            threads, threads, pooled.per_second, pooled.per_second / single.per_second,
            pooled.server_share * 100, threads == 16 ? "   (target >= 4x)" : "");
    }
}

long parse_count(std::string_view text) {
    long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || value <= 0)
        fail("not a count: " + std::string(text));
    return value;
}

Settings parse(int argc, char **argv) {
    Settings settings;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (i + 1 >= argc)
            fail("usage: pool_bench [--only P1-pool|P1-get|P2] [--gets N] [--pairs N] [--batched N]");
        const std::string_view value = argv[++i];
        if (arg == "--only" && (value == "P1-pool" || value == "P1-get" || value == "P2"))
            settings.only = value;
        else if (arg == "--gets")
            settings.gets = parse_count(value);
        else if (arg == "--pairs")
            settings.pairs = parse_count(value);
        else if (arg == "--batched")
            settings.batched = parse_count(value);
        else
            fail("usage: pool_bench [--only P1-pool|P1-get|P2] [--gets N] [--pairs N] [--batched N]");
    }
    return settings;
}

}  // namespace

int main(int argc, char **argv) {
    try {
        const Settings settings = parse(argc, argv);
        if (settings.only.empty() || settings.only == "P1-pool") p1_pool(settings);
        if (settings.only.empty() || settings.only == "P1-get") p1_get(settings);
        if (settings.only.empty() || settings.only == "P2") p2(settings);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "pool_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
