// Client-side caching against the in-memory server running as a child
// process on loopback: a GET answered from the cache against the same GET
// as a round trip, and a read-mostly workload (90% GET of 1,000 hot keys,
// 10% SET, in a fixed pseudo-random order) with and without the cache.
// Prints wall time and client CPU per operation, and their ratios; every
// reply is checked (a GET against the last value SET), and a wrong one ends
// the run with a message and exit status 1.
//
//   cache_bench [--runs N]
//
// Figures are the median of N runs (default 5).

#include <talmoro/talmoro.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "e2e_context.h"
#include "e2e_server.h"
#include "e2e_timing.h"

namespace {

using talmoro::bench::connect_context;
using talmoro::bench::measure;
using talmoro::bench::median;
using talmoro::bench::Reply;
using talmoro::bench::Sample;
using talmoro::bench::ServerProcess;

constexpr int round_trip_count = 20'000;
constexpr int hit_count = 1'000'000;
constexpr int mixed_count = 50'000;
constexpr int hot_keys = 1'000;
constexpr std::size_t value_size = 64;

[[noreturn]] void failed(tovraContext *c, const char *what) {
    throw std::runtime_error(std::string(what) + ": error " + std::to_string(c->err) + ": " + c->errmsg);
}

Reply taken(tovraContext *c, void *reply) {
    if (reply == nullptr) failed(c, "command");
    return Reply(static_cast<tovraReply *>(reply));
}

void expect_value(const tovraReply &reply, std::string_view value) {
    if (reply.type != TOVRA_REPLY_STRING ||
        std::string_view(reply.str, static_cast<std::size_t>(reply.len)) != value)
        throw std::runtime_error("wrong reply: expected \"" + std::string(value) + "\"");
}

struct Context {
    explicit Context(std::uint16_t port, bool cached) : c(connect_context(port)) {
        const Reply hello(tovraHello(c, 3, nullptr, nullptr, nullptr));
        if (hello == nullptr || tovraProtocol(c) != 3) failed(c, "HELLO 3");
        if (cached && tovraEnableClientCache(c, 10'000, 64 << 20) != TOVRA_OK)
            failed(c, "enabling the cache");
    }
    ~Context() { tovraFree(c); }
    Context(const Context &) = delete;
    Context &operator=(const Context &) = delete;

    Reply get(std::string_view key) const {
        const char *argv[] = {"GET", key.data()};
        const std::size_t lengths[] = {3, key.size()};
        return taken(c, tovraCommandArgv(c, 2, argv, lengths));
    }
    void set(std::string_view key, std::string_view value) const {
        const char *argv[] = {"SET", key.data(), value.data()};
        const std::size_t lengths[] = {3, key.size(), value.size()};
        const Reply reply = taken(c, tovraCommandArgv(c, 3, argv, lengths));
        if (reply->type != TOVRA_REPLY_STATUS) throw std::runtime_error("wrong reply to SET");
    }
    // A round trip: the pushes the server sent before it have arrived.
    void ping() const { taken(c, tovraCommand(c, "PING")); }
    tovraClientCacheStats stats() const {
        tovraClientCacheStats s{};
        tovraGetClientCacheStats(c, &s);
        return s;
    }

    tovraContext *c;
};

std::string key_of(int i) { return "hot:" + std::to_string(i); }

// A value of its own for every write, so that a stale hit shows.
std::string value_of(int key, int version) {
    std::string value = std::to_string(key) + "/" + std::to_string(version) + "/";
    value.resize(value_size, 'v');
    return value;
}

struct Figures {
    double wall_ns;
    double cpu_ns;
};

Figures per_op(const std::vector<Sample> &samples, int ops) {
    std::vector<double> wall, cpu;
    for (const Sample &s : samples) {
        wall.push_back(s.wall_seconds);
        cpu.push_back(s.cpu_seconds);
    }
    return {median(wall) * 1e9 / ops, median(cpu) * 1e9 / ops};
}

void print_row(const char *name, const Figures &f) {
    std::printf("  %-34s %10.1f ns wall %10.1f ns CPU\n", name, f.wall_ns, f.cpu_ns);
}

void print_ratio(const char *name, const Figures &slow, const Figures &fast) {
    std::printf("  %-34s %10.1fx wall %10.1fx CPU\n", name, slow.wall_ns / fast.wall_ns,
                slow.cpu_ns / fast.cpu_ns);
}

// One GET of one key, answered by the server every time or by the cache.
void hit_against_round_trip(std::uint16_t port, int runs) {
    const Context plain(port, false);
    const Context cached(port, true);
    const std::string value = value_of(0, 0);
    plain.set("single", value);
    expect_value(*cached.get("single"), value);  // the miss that fills the entry
    std::vector<Sample> round_trips, hits;
    for (int run = 0; run < runs; ++run) {
        round_trips.push_back(measure([&] {
            for (int i = 0; i < round_trip_count; ++i) expect_value(*plain.get("single"), value);
        }));
        hits.push_back(measure([&] {
            for (int i = 0; i < hit_count; ++i) expect_value(*cached.get("single"), value);
        }));
    }
    const tovraClientCacheStats stats = cached.stats();
    if (stats.hits != static_cast<std::uint64_t>(hit_count) * runs)
        throw std::runtime_error("the cached GETs were not all hits");
    const Figures trip = per_op(round_trips, round_trip_count);
    const Figures hit = per_op(hits, hit_count);
    std::printf("GET of one key (%zu-byte value), per operation\n", value_size);
    print_row("round trip (no cache)", trip);
    print_row("cache hit", hit);
    print_ratio("round trip / hit", trip, hit);
}

// A fixed pseudo-random sequence: the same for both clients.
struct Step {
    int key;
    bool write;
};

std::vector<Step> mixed_steps() {
    std::vector<Step> steps;
    std::uint64_t state = 0x2545f4914f6cdd1dULL;
    for (int i = 0; i < mixed_count; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        steps.push_back({static_cast<int>(state % hot_keys), (state >> 32) % 10 == 0});
    }
    return steps;
}

Sample run_mixed(const Context &client, const std::vector<Step> &steps, std::vector<int> &versions) {
    return measure([&] {
        for (const Step &step : steps) {
            const std::string key = key_of(step.key);
            int &version = versions[static_cast<std::size_t>(step.key)];
            if (step.write) {
                client.set(key, value_of(step.key, ++version));
            } else {
                expect_value(*client.get(key), value_of(step.key, version));
            }
        }
    });
}

void read_mostly(std::uint16_t port, int runs) {
    const Context plain(port, false);
    const Context cached(port, true);
    std::vector<int> versions(hot_keys, 0);
    for (int k = 0; k < hot_keys; ++k) plain.set(key_of(k), value_of(k, 0));
    const std::vector<Step> steps = mixed_steps();
    std::vector<Sample> without, with;
    for (int run = 0; run < runs; ++run) {
        without.push_back(run_mixed(plain, steps, versions));
        cached.ping();  // the invalidations of the other client's writes are in
        with.push_back(run_mixed(cached, steps, versions));
    }
    const tovraClientCacheStats stats = cached.stats();
    const Figures off = per_op(without, mixed_count);
    const Figures on = per_op(with, mixed_count);
    std::printf("\nRead-mostly: 90%% GET of %d hot keys, 10%% SET, per operation\n", hot_keys);
    print_row("without the cache", off);
    print_row("with the cache", on);
    print_ratio("without / with", off, on);
    const double lookups = static_cast<double>(stats.hits + stats.misses);
    std::printf("  cache: %llu hits, %llu misses (%.1f%% hits), %llu invalidations, %zu entries, %zu bytes\n",
                static_cast<unsigned long long>(stats.hits), static_cast<unsigned long long>(stats.misses),
                lookups > 0 ? 100.0 * static_cast<double>(stats.hits) / lookups : 0.0,
                static_cast<unsigned long long>(stats.invalidations), stats.entries, stats.bytes);
}

int parse_runs(int argc, char **argv) {
    int runs = 5;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--runs" && i + 1 < argc) {
            const std::string_view text = argv[++i];
            const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), runs);
            if (ec != std::errc() || end != text.data() + text.size() || runs < 1)
                throw std::runtime_error("--runs takes a count of 1 or more");
        } else {
            throw std::runtime_error("usage: cache_bench [--runs N]");
        }
    }
    return runs;
}

}  // namespace

int main(int argc, char **argv) {
    try {
        const int runs = parse_runs(argc, argv);
        ServerProcess server(TOVRA_MEMORY_SERVER_PATH);
        hit_against_round_trip(server.port(), runs);
        read_mostly(server.port(), runs);
        server.stop();
        return 0;
    } catch (const std::exception &failure) {
        std::fprintf(stderr, "cache_bench: %s\n", failure.what());
        return 1;
    }
}
