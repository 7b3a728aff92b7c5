// Runs a program through the shell and keeps what it printed, for the tests
// that check an example program's output byte for byte (on Windows with the
// CR LF of text mode read as LF).
#pragma once

#ifndef _WIN32
#  include <sys/wait.h>
#endif

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

namespace talmoro::testing {

struct ProgramRun {
    std::string output;  // standard output and error together
    int exit_code = -1;  // -1 when the program could not start or did not exit
};

// Blocks until the command has exited; its standard error is merged into
// the output.
inline ProgramRun run_program(const std::string &command) {
    ProgramRun result;
#ifdef _WIN32
#  ifdef TALMORO_PROGRAM_DLL_PATH
    // Where the program finds the library's DLL and the runtime's.
    static const bool path_set = [] {
        std::string directories = TALMORO_PROGRAM_DLL_PATH;  // separated by '|'
        for (char &c : directories)
            if (c == '|') c = ';';
        const char *path = std::getenv("PATH");
        return ::_putenv_s("PATH", (directories + ";" + (path ? path : "")).c_str()) == 0;
    }();
    static_cast<void>(path_set);
#  endif
    // The shell takes the program's path with backslashes only.
    std::string line = command;
    for (char &c : line) {
        if (c == ' ') break;
        if (c == '/') c = '\\';
    }
    FILE *pipe = ::_popen((line + " 2>&1").c_str(), "rb");
#else
    FILE *pipe = ::popen((command + " 2>&1").c_str(), "r");
#endif
    if (pipe == nullptr) return result;
    char chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) result.output.append(chunk, n);
#ifdef _WIN32
    result.exit_code = ::_pclose(pipe);  // the exit code itself
    // The programs print in text mode, where each line ends in CR LF.
    std::string lines;
    for (std::size_t i = 0; i < result.output.size(); ++i)
        if (!(result.output[i] == '\r' && i + 1 < result.output.size() && result.output[i + 1] == '\n'))
            lines += result.output[i];
    result.output = std::move(lines);
#else
    const int status = ::pclose(pipe);
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
#endif
    return result;
}

}  // namespace talmoro::testing
