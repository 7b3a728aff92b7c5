// A scripted peer on 127.0.0.1 for the faults a real server rarely shows
// on demand: replies in slices or byte by byte, a close in the middle of a
// reply, a reset, or no answer at all.
//
//   talmoro::testing::FakeServer server({
//       talmoro::testing::Script()
//           .expect("*1\r\n$4\r\nPING\r\n")
//           .send_slices("+PONG\r\n", 1, std::chrono::milliseconds(1))
//           .close(),
//   });
//   ASSERT_TRUE(server.ok()) << server.error();
//   ... connect to 127.0.0.1:server.port() ...
//   EXPECT_TRUE(server.finished()) << server.report();
//
// The scripts are fixed before anyone connects; the n-th accepted
// connection plays the n-th script, on the server's own thread. A script
// that runs out of steps keeps its connection open, reading and dropping
// whatever comes, until the client closes it or the server stops. Every
// wait for the client (to connect, to send, to make room) is bounded by the
// step time-out; mismatches and time-outs are recorded for the test
// thread, and the script of that connection ends there. The destructor
// stops everything.
//
// The server uses no library code, so allocation tracking and the
// platform fault hook of a test never reach it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "test_sockets.h"

namespace talmoro::testing {

class Script {
public:
    // Read exactly these bytes; anything else is a mismatch.
    Script &expect(std::string_view bytes);
    // Read and drop this many bytes, whatever they are.
    Script &discard(std::size_t count);
    // Send the bytes with as few calls as the socket allows.
    Script &send(std::string_view bytes);
    // Send the bytes in slices of `slice` bytes, pausing after each but
    // the last.
    Script &send_slices(std::string_view bytes, std::size_t slice, std::chrono::milliseconds pause);
    // Wait, reading nothing.
    Script &pause(std::chrono::milliseconds duration);
    // Close the connection (FIN); the script ends.
    Script &close();
    // Close with SO_LINGER 0, so the client sees a reset; the script ends.
    Script &reset();
    // Never answer and read nothing more until the server stops.
    Script &stay_silent();

    struct Step {
        enum class Kind { expect, discard, send, pause, close, reset, stay_silent };
        Kind kind;
        std::string bytes;
        std::size_t count = 0;  // discard: bytes; send: slice size (0: whole)
        std::chrono::milliseconds duration{0};
    };
    const std::vector<Step> &steps() const { return steps_; }

private:
    std::vector<Step> steps_;
};

struct FakeServerOptions {
    // The port on 127.0.0.1 to listen on; 0 picks a free one.
    std::uint16_t port = 0;
    // SO_RCVBUF of every accepted connection, 0 for the system's default;
    // small values keep the client's sends short.
    int receive_buffer = 0;
    // Bound of every wait: for a connection, for expected bytes, for room
    // to send.
    std::chrono::milliseconds step_timeout = std::chrono::seconds(10);
};

class FakeServer {
public:
    explicit FakeServer(std::vector<Script> scripts, FakeServerOptions options = {});
    ~FakeServer();
    FakeServer(const FakeServer &) = delete;
    FakeServer &operator=(const FakeServer &) = delete;

    bool ok() const { return error_.empty(); }
    const std::string &error() const { return error_; }
    std::uint16_t port() const { return port_; }

    // Waits, at most `timeout`, until every script has run its last step.
    // False when one is still running or any step failed.
    bool finished(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // The failures recorded so far, one line each ("connection 0, step 1:
    // expected ... got ...").
    std::vector<std::string> failures() const;
    // failures() as one text, for assertion messages.
    std::string report() const;

    // Closes every socket and joins the thread; idempotent.
    void stop();

private:
    void serve();
    void play(std::size_t index, socket_handle fd);
    void fail(std::size_t index, std::size_t step, std::string what);
    void mark_done();

    std::vector<Script> scripts_;
    FakeServerOptions options_;
    socket_handle listener_ = no_socket;
    socket_handle wake_[2] = {no_socket, no_socket};  // a byte written to [1] ends every wait
    std::uint16_t port_ = 0;
    std::string error_;
    std::thread thread_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t scripts_done_ = 0;
    std::vector<std::string> failures_;
};

}  // namespace talmoro::testing
