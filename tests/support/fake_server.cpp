#include "fake_server.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace talmoro::testing {

using namespace std::chrono_literals;

Script &Script::expect(std::string_view bytes) {
    steps_.push_back({Step::Kind::expect, std::string(bytes), 0, 0ms});
    return *this;
}

Script &Script::discard(std::size_t count) {
    steps_.push_back({Step::Kind::discard, {}, count, 0ms});
    return *this;
}

// A slice of 0 means one piece, so no pause is ever taken.
Script &Script::send(std::string_view bytes) { return send_slices(bytes, 0, 0ms); }

Script &Script::send_slices(std::string_view bytes, std::size_t slice, std::chrono::milliseconds pause) {
    steps_.push_back({Step::Kind::send, std::string(bytes), slice, pause});
    return *this;
}

Script &Script::pause(std::chrono::milliseconds duration) {
    steps_.push_back({Step::Kind::pause, {}, 0, duration});
    return *this;
}

Script &Script::close() {
    steps_.push_back({Step::Kind::close, {}, 0, 0ms});
    return *this;
}

Script &Script::reset() {
    steps_.push_back({Step::Kind::reset, {}, 0, 0ms});
    return *this;
}

Script &Script::stay_silent() {
    steps_.push_back({Step::Kind::stay_silent, {}, 0, 0ms});
    return *this;
}

namespace {

using Clock = std::chrono::steady_clock;

enum class Wait { ready, timed_out, stopped };

std::string system_text(const char *call) { return socket_error_text(call); }

// Waits for `events` on fd (no_socket: on nothing but the wake socket)
// until the deadline; Clock::time_point::max() waits without limit.
Wait wait_for(socket_handle fd, short events, socket_handle wake, Clock::time_point deadline) {
    for (;;) {
        int timeout_ms = -1;
        if (deadline != Clock::time_point::max()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return Wait::timed_out;
            timeout_ms = static_cast<int>(std::min<long long>(left.count(), 1000 * 1000));
        }
        socket_poll fds[2] = {{wake, poll_in, 0}, {fd, events, 0}};
        const int n = poll_sockets(fds, 2, timeout_ms);
        if (fds[0].revents != 0) return Wait::stopped;
        if (n > 0) return Wait::ready;
    }
}

// Bytes shown in a failure message: printable as they are, the rest
// escaped, long runs cut around `from`.
std::string shown(std::string_view bytes, std::size_t from = 0) {
    constexpr std::size_t window = 48;
    // Up to 8 bytes of context precede the point of interest: from = 20 starts at byte 12 and
    // shows bytes 12 to 59, with dots in front, and dots behind if the text is longer than 60
    // bytes.
    const std::size_t start = from > 8 ? from - 8 : 0;
    std::string out = start > 0 ? "..." : "";
    for (std::size_t i = start; i < bytes.size() && i < start + window; ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        if (byte == '\r')
            out += "\\r";
        else if (byte == '\n')
            out += "\\n";
        else if (byte == '\\')
            out += "\\\\";
        else if (byte >= 0x20 && byte < 0x7f)
            out += static_cast<char>(byte);
        else {
            // Four characters such as \x00 and the terminating null.
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            out += escaped;
        }
    }
    if (start + window < bytes.size()) out += "...";
    return '"' + out + '"';
}

// How a step went: as planned, cut short by stop(), or a fault to report.
struct Outcome {
    bool stopped = false;
    std::string fault;

    bool ok() const { return !stopped && fault.empty(); }
    // A stop carries no fault text, which is how play() knows not to record it as a failure.
    static Outcome stop() { return {true, {}}; }
    static Outcome failed(std::string what) { return {false, std::move(what)}; }
};

// One connection's socket, closed when the player is done with it.
class Connection {
public:
    Connection(socket_handle fd, socket_handle wake, std::chrono::milliseconds step_timeout)
        : fd_(fd), wake_(wake), step_timeout_(step_timeout) {}
    ~Connection() { close(); }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    bool open() const { return fd_ != no_socket; }
    void close() {
        if (fd_ != no_socket) close_socket(fd_);
        fd_ = no_socket;
    }
    void reset() {
        set_reset_on_close(fd_);
        close();
    }

    // Reads exactly `count` bytes into `into`.
    Outcome read(std::size_t count, std::string &into) {
        const auto deadline = Clock::now() + step_timeout_;
        const auto progress = [&] {
            return std::to_string(into.size()) + " of " + std::to_string(count) + " bytes";
        };
        into.clear();
        char chunk[65536];
        while (into.size() < count) {
            const Wait w = wait_for(fd_, poll_in, wake_, deadline);
            if (w == Wait::stopped) return Outcome::stop();
            if (w == Wait::timed_out) return Outcome::failed("timed out after " + progress());
            const long n = receive_bytes(fd_, chunk, std::min(sizeof chunk, count - into.size()));
            if (n == 0) return Outcome::failed("client closed after " + progress());
            if (n < 0) {
                if (would_block(last_socket_error())) continue;
                return Outcome::failed(system_text("recv"));
            }
            into.append(chunk, static_cast<std::size_t>(n));
        }
        return {};
    }

    // Sends all the bytes, in slices of `slice` (0: whole) with a pause
    // after each but the last.
    Outcome send(std::string_view bytes, std::size_t slice, std::chrono::milliseconds pause_between) {
        if (slice == 0) slice = bytes.size();
        // Ten bytes in slices of 4 go out as 4, 4 and 2, with a pause before the second and the
        // third. Empty input skips the loop, so a slice of 0 cannot make it spin.
        for (std::size_t at = 0; at < bytes.size(); at += slice) {
            if (at > 0) {
                if (Outcome paused = pause(pause_between); !paused.ok()) return paused;
            }
            if (Outcome sent = send_all(bytes.substr(at, slice)); !sent.ok()) return sent;
        }
        return {};
    }

    Outcome pause(std::chrono::milliseconds duration) {
        return wait_for(no_socket, 0, wake_, Clock::now() + duration) == Wait::stopped ? Outcome::stop()
                                                                                       : Outcome{};
    }

    void wait_for_stop() { wait_for(no_socket, 0, wake_, Clock::time_point::max()); }

    // Reads and drops until the client closes or the server stops.
    void drain() {
        char chunk[65536];
        while (wait_for(fd_, poll_in, wake_, Clock::time_point::max()) == Wait::ready) {
            const long n = receive_bytes(fd_, chunk, sizeof chunk);
            if (n == 0 || (n < 0 && !would_block(last_socket_error()))) return;
        }
    }

private:
    Outcome send_all(std::string_view bytes) {
        const auto deadline = Clock::now() + step_timeout_;
        while (!bytes.empty()) {
            const Wait w = wait_for(fd_, poll_out, wake_, deadline);
            if (w == Wait::stopped) return Outcome::stop();
            if (w == Wait::timed_out)
                return Outcome::failed("timed out with " + std::to_string(bytes.size()) + " bytes unsent");
            const long n = send_bytes(fd_, bytes.data(), bytes.size());
            if (n < 0) {
                if (would_block(last_socket_error())) continue;
                return Outcome::failed(system_text("send"));
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return {};
    }

    socket_handle fd_;
    socket_handle wake_;
    std::chrono::milliseconds step_timeout_;
};

// The first byte at which `got` and `wanted` differ (or where the shorter ends).
std::size_t first_difference(const std::string &got, const std::string &wanted) {
    // If one text is a prefix of the other, the result is the shorter length: "abc" against "abcd"
    // gives 3.
    const std::size_t common = std::min(got.size(), wanted.size());
    std::size_t at = 0;
    while (at < common && got[at] == wanted[at]) ++at;
    return at;
}

}  // namespace

FakeServer::FakeServer(std::vector<Script> scripts, FakeServerOptions options)
    : scripts_(std::move(scripts)), options_(options) {
    if (!socket_pair(wake_)) {
        error_ = system_text("socket pair");
        return;
    }
    listener_ = listen_loopback(options_.port, 16, error_, options_.receive_buffer);
    if (listener_ == no_socket) return;
    port_ = local_port(listener_);
    thread_ = std::thread([this] { serve(); });
}

FakeServer::~FakeServer() { stop(); }

void FakeServer::stop() {
    if (thread_.joinable()) {
        const char wake = 1;
        while (send_bytes(wake_[1], &wake, 1) < 0 && would_block(last_socket_error())) {
        }
        thread_.join();
    }
    for (socket_handle *fd : {&listener_, &wake_[0], &wake_[1]}) {
        if (*fd != no_socket) close_socket(*fd);
        *fd = no_socket;
    }
}

void FakeServer::serve() {
    std::vector<std::thread> players;
    for (std::size_t i = 0; i < scripts_.size(); ++i) {
        const Wait w = wait_for(listener_, poll_in, wake_[0], Clock::now() + options_.step_timeout);
        if (w == Wait::stopped) break;
        const socket_handle fd = w == Wait::ready ? accept_socket(listener_) : no_socket;
        if (fd == no_socket) {
            for (std::size_t j = i; j < scripts_.size(); ++j) {
                fail(j, 0, w == Wait::timed_out ? "no client connected" : system_text("accept"));
                mark_done();
            }
            break;
        }
        set_nonblocking(fd);
        players.emplace_back([this, i, fd] { play(i, fd); });
    }
    for (std::thread &player : players) player.join();
}

void FakeServer::play(std::size_t index, socket_handle fd) {
    using Kind = Script::Step::Kind;
    Connection connection(fd, wake_[0], options_.step_timeout);
    const std::vector<Script::Step> &steps = scripts_[index].steps();
    std::string got;
    for (std::size_t s = 0; s < steps.size() && connection.open(); ++s) {
        const Script::Step &step = steps[s];
        Outcome outcome;
        switch (step.kind) {
            case Kind::expect:
                outcome = connection.read(step.bytes.size(), got);
                if (outcome.ok() && got != step.bytes) {
                    const std::size_t at = first_difference(got, step.bytes);
                    outcome = Outcome::failed("expected " + shown(step.bytes, at) + " got " + shown(got, at) +
                                              " (first difference at byte " + std::to_string(at) + ")");
                }
                break;
            case Kind::discard: outcome = connection.read(step.count, got); break;
            case Kind::send: outcome = connection.send(step.bytes, step.count, step.duration); break;
            case Kind::pause: outcome = connection.pause(step.duration); break;
            case Kind::close: connection.close(); break;
            case Kind::reset: connection.reset(); break;
            case Kind::stay_silent:
                mark_done();
                connection.wait_for_stop();
                return;
        }
        if (!outcome.ok()) {
            // A stop ends the script as planned; anything else is a fault.
            if (!outcome.fault.empty()) fail(index, s, outcome.fault);
            mark_done();
            return;
        }
    }
    mark_done();
    if (connection.open()) connection.drain();
}

// Callers record the fault before mark_done(), so that finished() cannot see the last script done
// while its failure is still missing.
void FakeServer::fail(std::size_t index, std::size_t step, std::string what) {
    std::lock_guard lock(mutex_);
    failures_.push_back("connection " + std::to_string(index) + ", step " + std::to_string(step) + ": " +
                        std::move(what));
}

void FakeServer::mark_done() {
    {
        std::lock_guard lock(mutex_);
        ++scripts_done_;
    }
    changed_.notify_all();
}

bool FakeServer::finished(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    const bool all_done =
        changed_.wait_for(lock, timeout, [this] { return scripts_done_ == scripts_.size(); });
    // False means either a time-out or a recorded failure; report() shows the failures, if there
    // are any.
    return all_done && failures_.empty();
}

std::vector<std::string> FakeServer::failures() const {
    std::lock_guard lock(mutex_);
    return failures_;
}

std::string FakeServer::report() const {
    std::string text;
    // failures() takes the lock and returns a copy, so this method must not hold mutex_ itself.
    for (const std::string &line : failures()) text += line + "\n";
    return text.empty() ? "no failures recorded" : text;
}

}  // namespace talmoro::testing
