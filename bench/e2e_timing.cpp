/*
 * Reads the calling thread's user and system CPU time from getrusage, adds them up on request, and
 * takes the median of a list of samples.
 */
#include "e2e_timing.h"

#include <sys/resource.h>

#include <algorithm>

namespace talmoro::bench {

ThreadCpu thread_cpu() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    const auto seconds = [](const timeval &t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
    };
    return {seconds(usage.ru_utime), seconds(usage.ru_stime)};
}

double thread_cpu_seconds() {
    const ThreadCpu cpu = thread_cpu();
    return cpu.user + cpu.system;
}

// Takes its own copy to sort: {3, 1, 2} gives 2, and {4, 1, 3, 2} gives 2.5.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

}  // namespace talmoro::bench
