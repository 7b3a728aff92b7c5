// The asynchronous interface against the in-memory server (a child
// process, so that its CPU time never counts as the client's):
//
//   A1  1,000,000 GET key:<i> through asynchronous contexts, at most 1,000
//       in flight, one callback each (of a record, or of a view), on the
//       poll loop and on libuv, beside
//       the floor client's W3 (the same GETs in batches of 1,000, encoded
//       before the clock starts) and the blocking context's W3 in the same
//       run;
//   A2  10,000 connections on one poll loop, each doing 100 PING round
//       trips; heap per idle connection (mallinfo2) and descriptors after
//       the end;
//   A3  one pipeline of 100,000 to 800,000 SETs of a 1 KB value, all queued
//       before the loop runs, on the poll loop: the client's CPU per command
//       stays flat as the pipeline grows when the output path is linear.
//
//   async_bench [--runs N] [--only A1|A2|A3] [--client KEY]
//
// 3 runs by default; each figure is the median. --client narrows A1 to the
// one client of that key (floor, sync, poll-format, poll-encoded,
// poll-view-format, poll-view-encoded, libuv-format), for profiling.
//
// Exits with status 1 when a reply is wrong or a descriptor leaked.
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <talmoro/async.h>
#include <talmoro/talmoro.h>
#ifdef TALMORO_BENCH_LIBUV
#  include <talmoro/adapters/libuv.h>
#endif

#include "e2e_floor.h"
#include "e2e_server.h"
#include "e2e_timing.h"

namespace {

using talmoro::bench::encode_request;
using talmoro::bench::FloorConnection;
using talmoro::bench::header_line;
using talmoro::bench::pipelined_floor;
using talmoro::bench::ServerProcess;
using talmoro::bench::thread_cpu_seconds;

constexpr int get_count = 1'000'000;
constexpr int in_flight = 1'000;
constexpr int batch_size = 1'000;
constexpr std::size_t value_size = 16;
constexpr int connection_count = 10'000;
constexpr int round_trips = 100;
constexpr int pipeline_lengths[] = {100'000, 200'000, 400'000, 800'000};
constexpr std::size_t pipeline_value_size = 1024;

// Built by appending: GCC 12 at -O3 takes a literal plus a temporary
// string for an overlapping copy (-Wrestrict).
std::string value_of(int i) {
    const std::string digits = std::to_string(i);
    std::string value = "value-";
    // Zeros pad the number to 10 digits, so 42 gives "value-0000000042". A non-negative int has at
    // most 10 digits, which keeps the unsigned subtraction from wrapping.
    value.append(10 - digits.size(), '0').append(digits);
    return value;
}

std::string key_of(int i) {
    std::string key = "key:";
    key.append(std::to_string(i));
    return key;
}

std::size_t open_descriptors() {
    // The listing includes the descriptor the iterator itself has open. Both counts that
    // many_connections compares carry that extra one, so it cancels out.
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                  std::filesystem::directory_iterator()));
}

void store_keys(std::uint16_t port) {
    tovraContext *c = tovraConnect("127.0.0.1", port);
    if (c == nullptr || c->err != 0) throw std::runtime_error("setup connect failed");
    for (int first = 0; first < get_count; first += batch_size) {
        for (int i = first; i < first + batch_size; ++i) {
            const std::string value = value_of(i);
            tovraAppendCommand(c, "SET key:%d %b", i, value.data(), value.size());
        }
        // A batch is read to its end before the next one is queued, so at most batch_size replies
        // are outstanding.
        for (int i = first; i < first + batch_size; ++i) {
            void *reply = nullptr;
            if (tovraGetReply(c, &reply) != TOVRA_OK) throw std::runtime_error("setup failed");
            freeReplyObject(reply);
        }
    }
    tovraFree(c);
}

// ---- A1

double floor_gets(std::uint16_t port, const std::string &requests, const std::vector<std::size_t> &ends) {
    FloorConnection floor(port);
    const std::string first_line = header_line('$', value_size);
    // The connection and the expected header line are ready before the clock starts.
    const double before = thread_cpu_seconds();
    pipelined_floor(requests, ends, batch_size, first_line, floor);
    return thread_cpu_seconds() - before;
}

// The blocking context on the same GETs, batched as W3 does, for what the
// asynchronous layer adds to the library's own work.
double sync_gets(std::uint16_t port) {
    tovraContext *c = tovraConnect("127.0.0.1", port);
    if (c == nullptr || c->err != 0) throw std::runtime_error("sync connect failed");
    bool wrong = false;
    const double before = thread_cpu_seconds();
    for (int first = 0; first < get_count; first += batch_size) {
        for (int i = first; i < first + batch_size; ++i) tovraAppendCommand(c, "GET key:%d", i);
        for (int i = first; i < first + batch_size; ++i) {
            void *reply = nullptr;
            if (tovraGetReply(c, &reply) != TOVRA_OK) throw std::runtime_error("sync GET failed");
            const auto *r = static_cast<const tovraReply *>(reply);
            // A wrong reply is remembered and not thrown here, so the batch is still read in full
            // and the context freed before the error is raised.
            wrong = wrong || r->type != TOVRA_REPLY_STRING || static_cast<std::size_t>(r->len) != value_size;
            freeReplyObject(reply);
        }
    }
    const double spent = thread_cpu_seconds() - before;
    tovraFree(c);
    if (wrong) throw std::runtime_error("sync: wrong replies");
    return spent;
}

struct GetRun {
    tovraAsyncContext *ac = nullptr;
    int issued = 0;
    int answered = 0;
    bool wrong = false;
    bool preencoded = false;
    bool views = false;
    const std::vector<std::string> *requests = nullptr;
};

// Declared ahead because on_get and issue_get call on each other: one sends the command, the other
// is its callback.
void issue_get(GetRun &run);

void answered(GetRun &run, bool right) {
    run.wrong = run.wrong || !right;
    ++run.answered;
    if (run.issued < get_count) issue_get(run);
    if (run.answered == get_count) tovraAsyncDisconnect(run.ac);
}

// As the floor checks them: every value is a 16-byte bulk string.
void on_get(tovraAsyncContext *, void *reply, void *privdata) {
    const auto *r = static_cast<const tovraReply *>(reply);
    answered(*static_cast<GetRun *>(privdata),
             r != nullptr && r->type == TOVRA_REPLY_STRING && static_cast<std::size_t>(r->len) == value_size);
}

void on_get_view(tovraAsyncContext *, const tovraReplyView *view, void *privdata) {
    answered(*static_cast<GetRun *>(privdata), view != nullptr && view->type == TOVRA_REPLY_STRING &&
                                                   static_cast<std::size_t>(view->len) == value_size);
}

void issue_get(GetRun &run) {
    const int i = run.issued++;
    if (run.preencoded) {
        const std::string &request = (*run.requests)[static_cast<std::size_t>(i)];
        if (run.views)
            tovraAsyncFormattedCommandView(run.ac, on_get_view, &run, request.data(), request.size());
        else
            tovraAsyncFormattedCommand(run.ac, on_get, &run, request.data(), request.size());
    } else if (run.views) {
        tovraAsyncCommandView(run.ac, on_get_view, &run, "GET key:%d", i);
    } else {
        tovraAsyncCommand(run.ac, on_get, &run, "GET key:%d", i);
    }
}

using Attach = std::function<void(tovraAsyncContext *)>;
using RunLoop = std::function<void()>;

struct GetForm {
    bool preencoded;
    bool views;
};

double async_gets(std::uint16_t port, const Attach &attach, const RunLoop &run_loop, GetForm form,
                  const std::vector<std::string> &requests) {
    GetRun run;
    run.preencoded = form.preencoded;
    run.views = form.views;
    run.requests = &requests;
    run.ac = tovraAsyncConnect("127.0.0.1", port);
    if (run.ac == nullptr) throw std::runtime_error("out of memory");
    attach(run.ac);
    const double before = thread_cpu_seconds();
    for (int i = 0; i < in_flight; ++i) issue_get(run);
    run_loop();
    const double spent = thread_cpu_seconds() - before;
    if (run.wrong || run.answered != get_count) throw std::runtime_error("A1: wrong or missing replies");
    return spent;
}

// ---- A2

struct PingRun {
    // Replies still to come on this connection. finished and wrong point at variables that all the
    // connections share.
    int left = round_trips;
    int *finished = nullptr;
    bool *wrong = nullptr;
};

void on_pong(tovraAsyncContext *ac, void *reply, void *privdata) {
    auto &run = *static_cast<PingRun *>(privdata);
    const auto *r = static_cast<const tovraReply *>(reply);
    if (r == nullptr || r->type != TOVRA_REPLY_STATUS) *run.wrong = true;
    // many_connections sends the first PING, and replies 1 to 99 each send another, which makes
    // 100; reply 100 brings left to 0 and counts the connection as finished.
    if (--run.left > 0) {
        tovraAsyncCommand(ac, on_pong, &run, "PING");
    } else {
        ++*run.finished;
    }
}

struct PingFigures {
    double wall_seconds;
    double heap_per_idle_connection;
    long long descriptors_left;
};

PingFigures many_connections(std::uint16_t port) {
    // Taken before the loop exists and compared after it is freed, so a descriptor held by the
    // loop itself would show up as well.
    const std::size_t descriptors_before = open_descriptors();
    tovraPollLoop *loop = tovraPollLoopCreate();
    // Sized once and not changed afterwards, because the callbacks keep pointers to its elements.
    std::vector<PingRun> runs(connection_count);
    std::vector<tovraAsyncContext *> contexts;
    // Reserving before heap_before is read keeps the vector's own storage out of the heap per
    // connection.
    contexts.reserve(connection_count);
    int finished = 0;
    bool wrong = false;
    const std::size_t heap_before = mallinfo2().uordblks;
    const auto start = std::chrono::steady_clock::now();
    for (PingRun &run : runs) {
        run.finished = &finished;
        run.wrong = &wrong;
        tovraAsyncContext *ac = tovraAsyncConnect("127.0.0.1", port);
        if (ac == nullptr || ac->c->err != 0) throw std::runtime_error("A2: connect failed");
        tovraPollLoopAttach(loop, ac);
        tovraAsyncCommand(ac, on_pong, &run, "PING");
        contexts.push_back(ac);
    }
    tovraPollLoopRun(loop);  // returns once every context is idle
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
    // The contexts are idle but still open here, so the growth covers what they hold, along with
    // anything the loop allocated for them.
    const double heap = static_cast<double>(mallinfo2().uordblks - heap_before) / connection_count;
    if (wrong || finished != connection_count) throw std::runtime_error("A2: wrong or missing replies");
    for (tovraAsyncContext *ac : contexts) tovraAsyncDisconnect(ac);
    // A second run of the loop lets the disconnects complete before the loop is freed and the
    // descriptors are counted.
    tovraPollLoopRun(loop);
    tovraPollLoopFree(loop);
    return {wall.count(), heap,
            static_cast<long long>(open_descriptors()) - static_cast<long long>(descriptors_before)};
}

// ---- A3

struct PipelineRun {
    tovraAsyncContext *ac = nullptr;
    int answered = 0;
    int length = 0;
    bool wrong = false;
};

void on_set(tovraAsyncContext *, void *reply, void *privdata) {
    auto &run = *static_cast<PipelineRun *>(privdata);
    const auto *r = static_cast<const tovraReply *>(reply);
    if (r == nullptr || r->type != TOVRA_REPLY_STATUS) run.wrong = true;
    if (++run.answered == run.length) tovraAsyncDisconnect(run.ac);
}

// One key, overwritten: the server's memory stays flat while the client's
// output buffer holds the whole pipeline.
double pipeline(std::uint16_t port, int length) {
    const std::string value(pipeline_value_size, 'p');
    PipelineRun run;
    run.length = length;
    tovraPollLoop *loop = tovraPollLoopCreate();
    run.ac = tovraAsyncConnect("127.0.0.1", port);
    if (loop == nullptr || run.ac == nullptr) throw std::runtime_error("out of memory");
    tovraPollLoopAttach(loop, run.ac);
    const double before = thread_cpu_seconds();
    for (int i = 0; i < length; ++i)
        if (tovraAsyncCommand(run.ac, on_set, &run, "SET pipeline %b", value.data(), value.size()) !=
            TOVRA_OK)
            throw std::runtime_error("A3: queuing failed");
    tovraPollLoopRun(loop);
    const double spent = thread_cpu_seconds() - before;
    tovraPollLoopFree(loop);
    if (run.wrong || run.answered != length) throw std::runtime_error("A3: wrong or missing replies");
    return spent;
}

// Sorts its own copy, so the caller's order stays. An even count gives the upper of the two middle
// values: of four, the third. The list must not be empty.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void raise_descriptor_limit() {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    // A process may raise its soft limit as far as the hard one without privileges.
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    // The 64 are spare room for descriptors other than the 10,000 connections, so 10,064 is the
    // least that will do.
    if (limit.rlim_cur < connection_count + 64)
        throw std::runtime_error("A2 needs more descriptors than the hard limit allows");
}

struct Client {
    const char *key;
    const char *name;
    std::function<double()> run;
    std::vector<double> cpu;
};

void print_gets(const std::vector<Client> &clients, int runs) {
    std::printf("A1: %d GET, at most %d in flight; client CPU (user + system), median of %d\n", get_count,
                in_flight, runs);
    const bool with_floor = std::string_view(clients[0].key) == "floor";
    const double floor_cpu = median(clients[0].cpu);
    for (const Client &client : clients) {
        const double cpu = median(client.cpu);
        std::printf("  %-22s %7.3f s  %6.0f ns/op", client.name, cpu, cpu / get_count * 1e9);
        if (with_floor) std::printf("  %.2fx floor", cpu / floor_cpu);
        std::printf("\n");
    }
}

void print_pings(const std::vector<PingFigures> &pings, int runs) {
    std::vector<double> walls;
    std::vector<double> heaps;
    long long leaked = 0;
    for (const PingFigures &p : pings) {
        walls.push_back(p.wall_seconds);
        heaps.push_back(p.heap_per_idle_connection);
        // The worst run is kept, not the median, so that a leak in a single run still shows.
        leaked = std::max(leaked, p.descriptors_left);
    }
    std::printf(
        "A2: %d connections x %d PING on one poll loop: %.2f s wall, %.0f bytes of heap per idle "
        "connection, %lld descriptors left after the end (medians of %d)\n",
        connection_count, round_trips, median(walls), median(heaps), leaked, runs);
}

void print_pipelines(const std::vector<std::vector<double>> &cpu, int runs) {
    std::printf(
        "A3: one pipeline of %zu-byte SETs queued before the poll loop runs; client CPU, median of %d\n",
        pipeline_value_size, runs);
    for (std::size_t i = 0; i < cpu.size(); ++i) {
        const int length = pipeline_lengths[i];
        const double spent = median(cpu[i]);
        std::printf("  %7d commands %8.3f s  %6.0f ns/command\n", length, spent, spent / length * 1e9);
    }
}

}  // namespace

int main(int argc, char **argv) {
    int runs = 3;
    std::string only;
    std::string client_key;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--only") == 0) only = argv[i + 1];
        if (std::strcmp(argv[i], "--client") == 0) client_key = argv[i + 1];
    }
    const bool a1 = only.empty() || only == "A1";
    const bool a2 = only.empty() || only == "A2";
    const bool a3 = only.empty() || only == "A3";
    try {
        // The server, a process of its own, inherits the raised limit: it
        // holds the other ends.
        raise_descriptor_limit();
        ServerProcess server(TOVRA_MEMORY_SERVER_PATH);
        // A1's keys and requests only when it runs: they take a while.
        if (a1) store_keys(server.port());

        std::string floor_requests;
        std::vector<std::size_t> floor_ends;
        std::vector<std::string> requests(a1 ? get_count : 0);
        for (int i = 0; a1 && i < get_count; ++i) {
            const std::string key = key_of(i);
            encode_request(floor_requests, {"GET", key});
            if ((i + 1) % batch_size == 0) floor_ends.push_back(floor_requests.size());
            encode_request(requests[static_cast<std::size_t>(i)], {"GET", key});
        }

        const std::uint16_t port = server.port();
        auto on_poll = [port](GetForm form, const std::vector<std::string> &bytes) {
            tovraPollLoop *loop = tovraPollLoopCreate();
            const double spent = async_gets(
                port, [loop](tovraAsyncContext *ac) { tovraPollLoopAttach(loop, ac); },
                [loop] { tovraPollLoopRun(loop); }, form, bytes);
            tovraPollLoopFree(loop);
            return spent;
        };
        auto on_poll_as = [&](GetForm form) { return [&, form] { return on_poll(form, requests); }; };
        std::vector<Client> clients = {
            {"floor", "floor (W3)", [&] { return floor_gets(port, floor_requests, floor_ends); }, {}},
            {"sync", "sync, format (W3)", [&] { return sync_gets(port); }, {}},
            {"poll-format", "async poll, format", on_poll_as(GetForm{false, false}), {}},
            {"poll-encoded", "async poll, encoded", on_poll_as(GetForm{true, false}), {}},
            {"poll-view-format", "async poll, view fmt", on_poll_as(GetForm{false, true}), {}},
            {"poll-view-encoded", "async poll, view enc", on_poll_as(GetForm{true, true}), {}},
#ifdef TALMORO_BENCH_LIBUV
            {"libuv-format",
             "async libuv, format",
             [&] {
                 uv_loop_t loop;
                 uv_loop_init(&loop);
                 const double spent = async_gets(
                     port, [&loop](tovraAsyncContext *ac) { tovraLibuvAttach(ac, &loop); },
                     [&loop] { uv_run(&loop, UV_RUN_DEFAULT); }, {false, false}, requests);
                 uv_run(&loop, UV_RUN_DEFAULT);
                 uv_loop_close(&loop);
                 return spent;
             },
             {}},
#endif
        };
        if (!client_key.empty()) {
            std::erase_if(clients, [&](const Client &client) { return client.key != client_key; });
            if (clients.empty()) throw std::runtime_error("no client of the key " + client_key);
        }
        std::vector<PingFigures> pings;
        std::vector<std::vector<double>> pipelines(std::size(pipeline_lengths));
        for (int r = 0; r < runs; ++r) {
            if (a1)
                for (Client &client : clients) client.cpu.push_back(client.run());
            if (a2) pings.push_back(many_connections(port));
            if (a3)
                for (std::size_t i = 0; i < pipelines.size(); ++i)
                    pipelines[i].push_back(pipeline(port, pipeline_lengths[i]));
        }
        server.stop();
        if (a1) print_gets(clients, runs);
        if (a2) print_pings(pings, runs);
        if (a3) print_pipelines(pipelines, runs);
        return std::all_of(pings.begin(), pings.end(),
                           [](const PingFigures &p) { return p.descriptors_left == 0; })
                   ? 0
                   : 1;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "async_bench: %s\n", e.what());
        return 1;
    }
}
