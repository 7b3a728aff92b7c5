// C1: 1,000,000 pipelined SET (batches of 1,000) through the cluster client
// over three in-memory cluster nodes, against W2 (the same commands through
// one context, argv form) on one in-memory server, in the same run. Every
// server is a child process, so its CPU time never counts as the client's.
// Prints wall time and client CPU per operation for both, with the ratios
// the targets are set on; any wrong reply ends the run with status 1.
//
//   cluster_bench [--runs N]      (median of N runs, default 3)

#include <talmoro/cluster.h>
#include <talmoro/talmoro.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "e2e_server.h"
#include "e2e_timing.h"

namespace {

using talmoro::bench::measure;
using talmoro::bench::median;
using talmoro::bench::Sample;

// Compares pipelined SETs on one server with the same SETs on a three-node cluster. run builds the
// data once, starts the servers and keeps them for all runs; each run then times run_single and
// run_cluster one after the other. Both pass their own append and reply calls to pipelined_sets,
// so batching and checking are the same code for the two. A failure is thrown by fail, ends the
// nodes through their destructors on its way out, and is reported by main.
constexpr int operations = 1'000'000;
// operations has to be a multiple of this, since a batch runs to first + batch_size without
// looking at the end.
constexpr int batch_size = 1'000;
constexpr std::size_t value_size = 16;
constexpr double cpu_target = 1.3;   // cluster CPU per operation over one node's
constexpr double wall_target = 0.6;  // cluster wall time over one node's
// Together the ranges cover the 16,384 hash slots of a cluster with no gap or overlap: 5,461,
// 5,462 and 5,461 slots. There is one entry for each port that run picks.
constexpr std::array<std::string_view, 3> node_ranges = {"0-5460", "5461-10922", "10923-16383"};

// Throws and does not exit, so that nodes already started are stopped as the stack unwinds.
[[noreturn]] void fail(const std::string &what) { throw std::runtime_error(what); }

// A free loopback port, as the system hands one out; the node binds it next.
std::uint16_t free_port() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, which asks the kernel to choose one; getsockname then reads back which it
    // was.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr *>(&address), &size) != 0)
        fail("no free port");
    ::close(s);
    return ntohs(address.sin_port);
}

// One cluster node as a child process, started with its port and the layout.
class NodeProcess {
public:
    // Returns once the node has said that it is listening, so a client may connect right after
    // construction.
    NodeProcess(const std::string &path, std::uint16_t port, const std::string &layout) {
        int out[2];
        if (::pipe(out) != 0) fail("pipe");
        pid_ = ::fork();
        if (pid_ < 0) fail("fork");
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::close(out[0]);
            ::close(out[1]);
            const std::string port_text = std::to_string(port);
            ::execl(path.c_str(), path.c_str(), "--port", port_text.c_str(), "--cluster", layout.c_str(),
                    static_cast<char *>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        // The parent keeps the read end open for the node's whole life; the child's standard
        // output is the other end.
        output_ = out[0];
        await_ready();
    }
    ~NodeProcess() {
        ::kill(pid_, SIGTERM);
        // Waits up to 500 times 10 ms, 5 s in all. waitpid gives 0 while the child still runs, so
        // the loop ends early once it has been reaped.
        for (int waited = 0; waited < 500 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++waited) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // After a successful wait above there is no such child any more and waitpid gives -1, so 0
        // here means that the node ignored SIGTERM and has to be killed.
        if (::waitpid(pid_, nullptr, WNOHANG) == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(output_);
    }
    // A copy would signal and reap the same process a second time, and close the same descriptor
    // again.
    NodeProcess(const NodeProcess &) = delete;
    NodeProcess &operator=(const NodeProcess &) = delete;

private:
    void await_ready() {
        std::string line;
        char byte = 0;
        // Reads byte by byte, so nothing beyond the first line is taken from the pipe.
        while (line.find('\n') == std::string::npos) {
            pollfd entry{output_, POLLIN, 0};
            // The 10 s limit applies to each byte. A node that exits early closes its end, read
            // then gives 0, and this fails without waiting for the limit.
            if (::poll(&entry, 1, 10'000) != 1 || ::read(output_, &byte, 1) != 1)
                fail("a node did not start");
            line += byte;
        }
        // Searching backwards from position 0 can match at the very start only, which makes this a
        // test for the prefix.
        if (line.rfind("listening on 127.0.0.1:", 0) != 0) fail("a node said: " + line);
    }

    pid_t pid_ = -1;
    int output_ = -1;
};

struct Dataset {
    std::vector<std::string> keys;
    std::string values;  // 16 bytes each, back to back

    // The view points into values, so it is good for as long as the Dataset is left alone. Value 2
    // is bytes 32 to 47.
    std::string_view value(int i) const {
        return std::string_view(values).substr(value_size * static_cast<std::size_t>(i), value_size);
    }
};

Dataset make_dataset() {
    Dataset data;
    data.keys.reserve(operations);
    for (int i = 0; i < operations; ++i) {
        data.keys.push_back("key:" + std::to_string(i));
        // One byte more than a value, for the zero that snprintf writes; the append below leaves
        // that byte out.
        char value[value_size + 1];
        // 6 bytes of prefix and 10 padded digits make the 16: 42 gives "value-0000000042".
        std::snprintf(value, sizeof value, "value-%010d", i);
        data.values.append(value, value_size);
    }
    return data;
}

void expect_ok(const tovraReply *reply, const char *who) {
    // The type is tested before str is read, as other types of reply need not carry a string.
    if (reply == nullptr || reply->type != TOVRA_REPLY_STATUS || std::string_view(reply->str) != "OK")
        fail(std::string(who) + ": a SET was not answered OK");
}

// The SETs of W2 in batches: `append(argv, lengths)` queues one, and
// `next_reply(&reply)` takes a reply; both fail the run themselves.
template <typename Append, typename NextReply>
void pipelined_sets(const Dataset &data, const char *who, Append &&append, NextReply &&next_reply) {
    for (int first = 0; first < operations; first += batch_size) {
        for (int i = first; i < first + batch_size; ++i) {
            const std::string_view value = data.value(i);
            const std::string &key = data.keys[static_cast<std::size_t>(i)];
            const char *argv[] = {"SET", key.data(), value.data()};
            // The lengths are needed as well as the pointers: the values lie back to back with no
            // zero after each.
            const std::size_t lengths[] = {3, key.size(), value.size()};
            append(argv, lengths);
        }
        // The whole batch is read before the next is queued, so at most 1,000 replies are
        // outstanding on either client.
        for (int i = 0; i < batch_size; ++i) {
            void *reply = nullptr;
            next_reply(&reply);
            expect_ok(static_cast<tovraReply *>(reply), who);
            freeReplyObject(reply);
        }
    }
}

Sample run_single(std::uint16_t port, const Dataset &data) {
    tovraContext *c = tovraConnectWithTimeout("127.0.0.1", port, timeval{10, 0});
    if (c == nullptr || c->err != 0) fail("single node: cannot connect");
    // Connecting and freeing stay outside the measured part here, as they do in run_cluster, so
    // the figures hold the SETs and the checks of their replies.
    const Sample sample = measure([&] {
        pipelined_sets(
            data, "single node",
            [c](const char **argv, const std::size_t *lengths) {
                if (tovraAppendCommandArgv(c, 3, argv, lengths) != TOVRA_OK)
                    fail("single node: append failed");
            },
            [c](void **reply) {
                if (tovraGetReply(c, reply) != TOVRA_OK) fail(std::string("single node: ") + c->errmsg);
            });
    });
    tovraFree(c);
    return sample;
}

Sample run_cluster(const std::string &seeds, const Dataset &data) {
    const tovraClusterOptions options = {{10, 0}, {10, 0}, 0, nullptr, 0};
    tovraClusterContext *cc = tovraClusterConnect(seeds.c_str(), &options);
    if (cc == nullptr || cc->err != 0) fail("cluster: cannot connect");
    const Sample sample = measure([&] {
        pipelined_sets(
            data, "cluster",
            [cc](const char **argv, const std::size_t *lengths) {
                if (tovraClusterAppendCommandArgv(cc, 3, argv, lengths) != TOVRA_OK)
                    fail(std::string("cluster: ") + cc->errmsg);
            },
            [cc](void **reply) {
                if (tovraClusterGetReply(cc, reply) != TOVRA_OK) fail(std::string("cluster: ") + cc->errmsg);
            });
    });
    tovraClusterFree(cc);
    return sample;
}

int parse_runs(int argc, char **argv) {
    if (argc == 1) return 3;
    // Any other form of arguments gives 0, as atoi does for text that is no number, so these all
    // end in the usage message and status 2.
    const int runs = argc == 3 && std::string_view(argv[1]) == "--runs" ? std::atoi(argv[2]) : 0;
    if (runs < 1) {
        std::fputs("usage: cluster_bench [--runs N]\n", stderr);
        std::exit(2);
    }
    return runs;
}

void run(int runs) {
    const std::string server = TOVRA_MEMORY_SERVER_PATH;
    const Dataset data = make_dataset();
    talmoro::bench::ServerProcess single(server);
    // All ports are chosen before the first node starts, because every node is given the full
    // layout with the addresses of all three.
    std::array<std::uint16_t, 3> ports{};
    std::string layout, seeds;
    for (std::size_t i = 0; i < ports.size(); ++i) {
        ports[i] = free_port();
        // Appended piece by piece: GCC 12 at -O3 takes a literal plus a
        // temporary string for an overlapping copy (-Wrestrict).
        std::string address = "127.0.0.1:";
        address.append(std::to_string(ports[i]));
        if (i > 0) {
            layout.append(",");
            seeds.append(",");
        }
        // An entry is the slot range, an @ and the address, with commas between entries; seeds
        // holds the same addresses without the ranges.
        layout.append(node_ranges[i]).append("@").append(address);
        seeds.append(address);
    }
    // Held by pointer because a NodeProcess can be neither copied nor moved into a vector.
    std::vector<std::unique_ptr<NodeProcess>> nodes;
    for (const std::uint16_t port : ports)
        nodes.push_back(std::make_unique<NodeProcess>(server, port, layout));

    std::vector<double> single_wall, single_cpu, single_system, cluster_wall, cluster_cpu, cluster_system;
    std::vector<double> cpu_ratios, wall_ratios;
    for (int r = 0; r < runs; ++r) {
        const Sample one = run_single(single.port(), data);
        const Sample three = run_cluster(seeds, data);
        single_wall.push_back(one.wall_seconds);
        single_cpu.push_back(one.cpu_seconds);
        single_system.push_back(one.system_seconds);
        cluster_wall.push_back(three.wall_seconds);
        cluster_cpu.push_back(three.cpu_seconds);
        cluster_system.push_back(three.system_seconds);
        // Each ratio comes from two measurements taken one after the other, so a slow spell that
        // covers both largely cancels out. Their median can differ from the ratio of the medians:
        // single 1, 2, 4 and cluster 1, 4, 3 give ratios 1, 2 and 0.75, median 1, while the
        // medians give 3 / 2 = 1.5.
        cpu_ratios.push_back(three.cpu_seconds / one.cpu_seconds);
        wall_ratios.push_back(three.wall_seconds / one.wall_seconds);
    }
    std::printf("client CPU = user + system time of the client thread (getrusage), median of %d run%s\n\n",
                runs, runs == 1 ? "" : "s");
    std::printf("%-34s %8s %11s %15s\n", "workload", "wall s", "CPU ns/op", "of it system");
    // Seconds for the whole run become nanoseconds per SET: 0.4 s over 1,000,000 is 400 ns.
    std::printf("%-34s %8.3f %11.0f %15.0f\n", "W2 pipelined SET, one node (argv)", median(single_wall),
                median(single_cpu) * 1e9 / operations, median(single_system) * 1e9 / operations);
    std::printf("%-34s %8.3f %11.0f %15.0f\n", "C1 pipelined SET, three nodes", median(cluster_wall),
                median(cluster_cpu) * 1e9 / operations, median(cluster_system) * 1e9 / operations);
    const double cpu_ratio = median(cpu_ratios);
    const double wall_ratio = median(wall_ratios);
    // A missed target is only printed; it does not change the exit status.
    std::printf("\nC1 / W2 client CPU per operation: %.2fx (target at most %.1fx: %s)\n", cpu_ratio,
                cpu_target, cpu_ratio <= cpu_target ? "met" : "MISSED");
    std::printf("C1 / W2 wall time:                %.2fx (target at most %.1fx: %s)\n", wall_ratio,
                wall_target, wall_ratio <= wall_target ? "met" : "MISSED");
    // The machine is shared: how far the runs lie apart tells how much the medians say.
    const auto [cpu_low, cpu_high] = std::ranges::minmax(cpu_ratios);
    const auto [wall_low, wall_high] = std::ranges::minmax(wall_ratios);
    std::printf("over the runs: CPU %.2f-%.2fx, wall %.2f-%.2fx\n", cpu_low, cpu_high, wall_low, wall_high);
    // The nodes need no such call, as their destructors stop them when this function returns.
    single.stop();
}

}  // namespace

int main(int argc, char **argv) {
    try {
        run(parse_runs(argc, argv));
    } catch (const std::exception &e) {
        // Reached when something threw, such as a wrong reply or a node that did not start.
        std::fprintf(stderr, "cluster_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
