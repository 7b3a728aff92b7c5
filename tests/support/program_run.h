// Runs a program through the shell and keeps what it printed, for the tests
// that check an example program's output byte for byte.
#pragma once

#include <sys/wait.h>

#include <cstddef>
#include <cstdio>
#include <string>

namespace talmoro::testing {

struct ProgramRun {
    std::string output;  // standard output and error together
    int exit_code = -1;  // -1 when the program could not start or did not exit
};

// Blocks until the command has exited; its standard error is merged into
// the output.
inline ProgramRun run_program(const std::string &command) {
    ProgramRun result;
    FILE *pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return result;
    char chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) result.output.append(chunk, n);
    const int status = ::pclose(pipe);
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    return result;
}

}  // namespace talmoro::testing
