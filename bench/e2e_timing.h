// How the end-to-end drivers take a client's time: wall time and the CPU
// time of the calling thread, a sample a run, the median over the runs.
#pragma once

#include <chrono>
#include <vector>

namespace talmoro::bench {

struct Sample {
    double wall_seconds = 0;
    double cpu_seconds = 0;  // user and system
    double system_seconds = 0;
};

// The CPU time of the calling thread so far, from getrusage.
struct ThreadCpu {
    double user;
    double system;
};
ThreadCpu thread_cpu();

// User and system time of the calling thread.
double thread_cpu_seconds();

template <typename Run>
Sample measure(Run &&run) {
    const ThreadCpu before = thread_cpu();
    const auto wall_before = std::chrono::steady_clock::now();
    run();
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - wall_before;
    const ThreadCpu after = thread_cpu();
    const double system = after.system - before.system;
    return {wall.count(), after.user - before.user + system, system};
}

// The middle value, or the mean of the two middle ones; `values` must not
// be empty.
double median(std::vector<double> values);

// The samples of one client on one workload, a run each; for a workload
// run in rounds, also the CPU time of every turn, run by run.
struct Cell {
    std::vector<double> wall, cpu;
    std::vector<std::vector<double>> turn_cpu;
};

}  // namespace talmoro::bench
