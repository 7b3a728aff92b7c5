// How the client's cost grows with the size of a reply: sequential GETs of
// values from 16 B to 16 MiB, and LRANGEs of lists from 10 to 100,000
// elements, each through talmoro's argv form and through the floor client,
// against the in-memory server running as a child process on loopback.
// Prints client CPU per byte (GET) or per element (LRANGE) for both, and
// the median of the per-run ratios with the lowest and highest run.
//
//   scaling_bench [--runs N]   (5 runs by default)
//
// Any wrong reply ends the run with a message and exit status 1.
#include <talmoro/talmoro.h>

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "e2e_context.h"
#include "e2e_floor.h"
#include "e2e_server.h"
#include "e2e_timing.h"

namespace {

using talmoro::bench::ArgumentVector;
using talmoro::bench::connect_context;
using talmoro::bench::encode_request;
using talmoro::bench::FloorConnection;
using talmoro::bench::header_line;
using talmoro::bench::median;
using talmoro::bench::Reply;
using talmoro::bench::round_trips_floor;
using talmoro::bench::ServerProcess;

enum class Kind { get, lrange };

// One row of the table: `size` bytes per value or elements per list, and
// the operations of one turn of a client; a run is `rounds` turns of each,
// enough that it takes a second or more.
struct Case {
    const char *label;
    Kind kind;
    std::size_t size;
    int operations;
};

constexpr Case cases[] = {
    {"GET 16 B", Kind::get, 16, 2'000},         {"GET 1 KiB", Kind::get, 1 << 10, 2'000},
    {"GET 64 KiB", Kind::get, 64 << 10, 1'000}, {"GET 1 MiB", Kind::get, 1 << 20, 100},
    {"GET 16 MiB", Kind::get, 16 << 20, 6},     {"LRANGE 10", Kind::lrange, 10, 2'000},
    {"LRANGE 1,000", Kind::lrange, 1'000, 500}, {"LRANGE 100,000", Kind::lrange, 100'000, 5},
};
// The two clients alternate turn by turn, so that a slow spell of the
// machine falls on both alike.
constexpr int rounds = 8;

constexpr std::string_view value_key = "scaling:value";
constexpr std::string_view list_key = "scaling:list";
constexpr int setup_batch = 1'000;

// CPU time of this thread, and its page faults (the kernel's share of a
// large reply depends on them).
struct Usage {
    double cpu_seconds = 0;
    double page_faults = 0;

    Usage &operator+=(const Usage &other) {
        cpu_seconds += other.cpu_seconds;
        page_faults += other.page_faults;
        return *this;
    }
};

Usage thread_usage() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    const auto seconds = [](const timeval &t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
    };
    return {seconds(usage.ru_utime) + seconds(usage.ru_stime),
            static_cast<double>(usage.ru_minflt + usage.ru_majflt)};
}

template <typename Run>
Usage usage_of(Run &&run) {
    const Usage before = thread_usage();
    run();
    const Usage after = thread_usage();
    return {after.cpu_seconds - before.cpu_seconds, after.page_faults - before.page_faults};
}

// A blocking talmoro connection driven through the argv form.
class Library {
public:
    explicit Library(std::uint16_t port) : context_(connect_context(port)) {}
    ~Library() { tovraFree(context_); }
    Library(const Library &) = delete;
    Library &operator=(const Library &) = delete;

    template <std::size_t N>
    Reply command(const std::array<std::string_view, N> &args) {
        ArgumentVector argv(args);
        return taken(tovraCommandArgv(context_, argv.count, argv.pointers.data(), argv.lengths.data()));
    }
    template <std::size_t N>
    void append(const std::array<std::string_view, N> &args) {
        ArgumentVector argv(args);
        if (tovraAppendCommandArgv(context_, argv.count, argv.pointers.data(), argv.lengths.data()) !=
            TOVRA_OK)
            failed();
    }
    Reply next_reply() {
        void *reply = nullptr;
        if (tovraGetReply(context_, &reply) != TOVRA_OK) reply = nullptr;
        return taken(reply);
    }

private:
    [[noreturn]] void failed() const {
        throw std::runtime_error("talmoro: error " + std::to_string(context_->err) + ": " + context_->errmsg);
    }
    Reply taken(void *reply) const {
        if (reply == nullptr) failed();
        return Reply(static_cast<tovraReply *>(reply));
    }

    tovraContext *context_;
};

void expect(bool holds, const std::string &what) {
    if (!holds) throw std::runtime_error("wrong reply: expected " + what);
}

void store(const Case &c, Library &setup) {
    if (c.kind == Kind::get) {
        std::string value(c.size, '\0');
        for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<char>(i * 7 % 251);
        expect(setup.command(std::array<std::string_view, 3>{"SET", value_key, value})->type ==
                   TOVRA_REPLY_STATUS,
               "OK to the SET");
        return;
    }
    setup.command(std::array<std::string_view, 2>{"DEL", list_key});
    for (std::size_t first = 0; first < c.size; first += setup_batch) {
        const std::size_t last = std::min(c.size, first + setup_batch);
        for (std::size_t i = first; i < last; ++i) {
            const std::string item = "item-" + std::to_string(i);
            setup.append(std::array<std::string_view, 3>{"RPUSH", list_key, item});
        }
        for (std::size_t i = first; i < last; ++i) setup.next_reply();
    }
}

std::string request_of(const Case &c) {
    std::string request;
    if (c.kind == Kind::get)
        encode_request(request, {"GET", value_key});
    else
        encode_request(request, {"LRANGE", list_key, "0", "-1"});
    return request;
}

Usage floor_turn(const Case &c, const std::string &request, FloorConnection &floor) {
    const std::string first_line = header_line(c.kind == Kind::get ? '$' : '*', c.size);
    return usage_of([&] { round_trips_floor(request, first_line, c.operations, floor); });
}

Usage library_turn(const Case &c, Library &library) {
    const std::string expected = std::to_string(c.size) + (c.kind == Kind::get ? " bytes" : " elements");
    return usage_of([&] {
        for (int i = 0; i < c.operations; ++i) {
            if (c.kind == Kind::get) {
                const Reply reply = library.command(std::array<std::string_view, 2>{"GET", value_key});
                expect(reply->type == TOVRA_REPLY_STRING && static_cast<std::size_t>(reply->len) == c.size,
                       expected);
            } else {
                const Reply reply =
                    library.command(std::array<std::string_view, 4>{"LRANGE", list_key, "0", "-1"});
                expect(reply->type == TOVRA_REPLY_ARRAY && reply->elements == c.size, expected);
            }
        }
    });
}

// Both clients on connections of their own, taking turns in an order that
// alternates; the ratio is taken run by run.
void measure(const Case &c, int runs, std::uint16_t port, Library &setup) {
    store(c, setup);
    const std::string request = request_of(c);
    FloorConnection floor(port);
    Library library(port);
    std::vector<double> floor_cpu, library_cpu, floor_faults, library_faults, ratios;
    for (int run = 0; run < runs; ++run) {
        Usage floor_usage, library_usage;
        for (int round = 0; round < rounds; ++round) {
            if (round % 2 == 0) floor_usage += floor_turn(c, request, floor);
            library_usage += library_turn(c, library);
            if (round % 2 == 1) floor_usage += floor_turn(c, request, floor);
        }
        floor_cpu.push_back(floor_usage.cpu_seconds);
        library_cpu.push_back(library_usage.cpu_seconds);
        floor_faults.push_back(floor_usage.page_faults);
        library_faults.push_back(library_usage.page_faults);
        ratios.push_back(library_usage.cpu_seconds / floor_usage.cpu_seconds);
    }
    const double operations = static_cast<double>(c.operations) * rounds;
    const double units = static_cast<double>(c.size) * operations;
    const auto [lowest, highest] = std::minmax_element(ratios.begin(), ratios.end());
    const double ratio = median(ratios);
    std::printf("%-16s %8.0f %13.3f %13.3f %11.0f %7.2fx (%5.2f..%5.2f) %5.1f%% %9.1f %9.1f\n", c.label,
                operations, median(floor_cpu) * 1e9 / units, median(library_cpu) * 1e9 / units,
                median(library_cpu) * 1e9 / operations, ratio, *lowest, *highest,
                (*highest - *lowest) / ratio * 100, median(floor_faults) / operations,
                median(library_faults) / operations);
    std::fflush(stdout);
}

int parse_runs(int argc, char **argv) {
    int runs = 5;
    if (argc == 1) return runs;
    const std::string_view value = argc == 3 ? argv[2] : "";
    const auto [last, error] = std::from_chars(value.data(), value.data() + value.size(), runs);
    if (argc != 3 || std::string_view(argv[1]) != "--runs" || error != std::errc() ||
        last != value.data() + value.size() || runs < 1)
        throw std::runtime_error("usage: scaling_bench [--runs N]");
    return runs;
}

}  // namespace

int main(int argc, char **argv) {
    try {
        const int runs = parse_runs(argc, argv);
        ServerProcess server(TOVRA_MEMORY_SERVER_PATH);
        {
            Library setup(server.port());
            std::printf(
                "client CPU (getrusage, user + system) per byte (GET) or element (LRANGE), median of %d "
                "runs;\nratio = median of the per-run ratios talmoro argv / floor, lowest and highest in "
                "brackets, spread = (highest - lowest) / median;\npf = page faults of the client thread per "
                "operation\n\n",
                runs);
            std::printf("%-16s %8s %13s %13s %11s %22s %6s %9s %9s\n", "case", "ops/run", "floor ns/unit",
                        "talmoro ns/u", "talmoro ns/op", "ratio", "spread", "floor pf", "talmoro pf");
            for (const Case &c : cases) measure(c, runs, server.port(), setup);
        }
        server.stop();
        return 0;
    } catch (const std::exception &failure) {
        std::fprintf(stderr, "scaling_bench: %s\n", failure.what());
        return 1;
    }
}
