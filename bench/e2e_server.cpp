/*
 * Forks and execs the server with its standard output joined to a pipe, and reads that pipe until
 * a line gives the port. A ServerProcess whose constructor returns therefore has a port, a child
 * to reap and an open read end. stop() gives these up again and judges from the wait status how
 * the child ended. It marks the object as stopped before doing anything that can throw, so a later
 * call, such as the destructor's, does nothing.
 */
#include "e2e_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace talmoro::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view ready_prefix = "listening on 127.0.0.1:";
constexpr auto start_limit = std::chrono::seconds(10);
constexpr int stop_limit_ms = 5000;

[[noreturn]] void throw_system_error(const std::string &what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Never negative, because poll takes a negative time-out as no limit at all; a deadline already
// past gives 0, which only checks.
int milliseconds_until(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Reaps the process if it exits within the limit; false when it did not.
// Waits on a process descriptor where the kernel has them, else polls.
bool reaped_within(pid_t pid, int limit_ms, int &status) {
    const auto handle = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (handle >= 0) {
        pollfd entry{handle, POLLIN, 0};
        // A process descriptor turns readable when its process exits, so the waitpid below finds
        // the status ready and does not block.
        const bool exited = poll(&entry, 1, limit_ms) == 1;
        close(handle);
        return exited && waitpid(pid, &status, 0) == pid;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
    for (;;) {
        // Checked before the clock, so an exit during the last pause still counts as in time.
        if (waitpid(pid, &status, WNOHANG) == pid) return true;
        if (Clock::now() >= deadline) return false;
        const timespec pause{0, 10'000'000};
        nanosleep(&pause, nullptr);
    }
}

std::string describe_exit(int status) {
    if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::string("was killed by signal ") + strsignal(WTERMSIG(status));
    return "stopped abnormally";
}

}  // namespace

ServerProcess::ServerProcess(const std::string &path, std::string unix_socket)
    : unix_socket_(std::move(unix_socket)) {
    int pipe_ends[2];
    // Close-on-exec drops both original descriptors in the server; the copy dup2 makes on standard
    // output does not inherit the flag and survives.
    if (pipe2(pipe_ends, O_CLOEXEC) != 0) throw_system_error("pipe2");
    pid_ = fork();
    if (pid_ < 0) {
        close(pipe_ends[0]);
        close(pipe_ends[1]);
        throw_system_error("fork");
    }
    if (pid_ == 0) {
        // A driver that dies (a crash, a kill) takes its server with it.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        dup2(pipe_ends[1], STDOUT_FILENO);
        if (unix_socket_.empty())
            execl(path.c_str(), path.c_str(), "--port", "0", static_cast<char *>(nullptr));
        else
            execl(path.c_str(), path.c_str(), "--port", "0", "--unixsocket", unix_socket_.c_str(),
                  static_cast<char *>(nullptr));
        // Reached only if execl failed. _exit skips the exit handlers and stdio buffers copied
        // from the parent, and the closing pipe tells await_port that nothing will come.
        _exit(127);
    }
    // If the parent kept this write end, read would not report end of file when the child dies.
    close(pipe_ends[1]);
    output_ = pipe_ends[0];
    try {
        port_ = await_port();
    } catch (...) {
        // A constructor that throws gets no destructor call, so the child, the pipe and the socket
        // file are cleaned up here.
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        close(output_);
        remove_unix_socket();
        throw;
    }
}

ServerProcess::~ServerProcess() {
    // An exception leaving a destructor would end the program, and stop() reports its findings by
    // throwing.
    try {
        stop();
    } catch (...) {
        // Already stopped or failed; the run's outcome was decided elsewhere.
    }
}

void ServerProcess::remove_unix_socket() const {
    if (!unix_socket_.empty()) unlink(unix_socket_.c_str());  // already gone after a clean exit
}

std::uint16_t ServerProcess::await_port() {
    // Fixed once, so other lines the server prints do not extend the wait.
    const auto deadline = Clock::now() + start_limit;
    std::string received;
    for (;;) {
        for (std::size_t end; (end = received.find('\n')) != std::string::npos; received.erase(0, end + 1)) {
            const std::string_view line(received.data(), end);
            if (!line.starts_with(ready_prefix)) continue;
            const std::string_view digits = line.substr(ready_prefix.size());
            unsigned port = 0;
            const auto [last, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
            // The number must fill the rest of the line: "6379" passes, while "6379x", "0" and
            // "70000" are refused.
            if (error != std::errc() || last != digits.data() + digits.size() || port == 0 || port > 65535)
                throw std::runtime_error("the in-memory server announced a bad port: " + std::string(line));
            return static_cast<std::uint16_t>(port);
        }
        pollfd entry{output_, POLLIN, 0};
        const int ready = poll(&entry, 1, milliseconds_until(deadline));
        if (ready < 0 && errno != EINTR) throw_system_error("poll");
        if (ready == 0) throw std::runtime_error("the in-memory server did not report its port within 10 s");
        char chunk[256];
        const ssize_t got = read(output_, chunk, sizeof chunk);
        if (got < 0 && errno != EINTR) throw_system_error("read");
        if (got == 0) throw std::runtime_error("the in-memory server exited before listening");
        if (got > 0) received.append(chunk, static_cast<std::size_t>(got));
    }
}

void ServerProcess::stop() {
    if (pid_ < 0) return;
    const pid_t pid = pid_;
    pid_ = -1;
    int status = 0;
    // Zero means the child still runs. Otherwise it has been reaped here, and its pid must not be
    // signalled, since the system may give it to another process.
    const bool was_running = waitpid(pid, &status, WNOHANG) == 0;
    bool ignored_sigterm = false;
    if (was_running) {
        kill(pid, SIGTERM);
        if (!reaped_within(pid, stop_limit_ms, status)) {
            ignored_sigterm = true;
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
    }
    close(output_);
    output_ = -1;
    remove_unix_socket();
    // The throws come last so that the descriptor and the socket file are released whatever the
    // outcome.
    if (ignored_sigterm) throw std::runtime_error("the in-memory server did not stop within 5 s of SIGTERM");
    if (!was_running)
        throw std::runtime_error("the in-memory server died during the run: it " + describe_exit(status));
    // Death by SIGTERM itself is accepted too, as that is how a server without a handler for it
    // ends.
    const bool clean = (WIFEXITED(status) && WEXITSTATUS(status) == 0) ||
                       (WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    if (!clean) throw std::runtime_error("the in-memory server " + describe_exit(status) + " when stopped");
}

}  // namespace talmoro::bench
