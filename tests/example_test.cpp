// Runs the built example program, unchanged, against a server on
// 127.0.0.1:6379 and compares its output byte for byte.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <talmoro/talmoro.h>

#include "memory_server.h"
#include "test_server.h"

namespace {

constexpr std::uint16_t example_port = 6379;

struct ExampleRun {
    std::string output;
    int exit_code = -1;
};

ExampleRun run_example() {
    ExampleRun run;
    FILE *pipe = ::popen(TALMORO_EXAMPLE_PATH " 2>&1", "r");
    if (pipe == nullptr) return run;
    char chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) run.output.append(chunk, n);
    const int status = ::pclose(pipe);
    if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
    return run;
}

// A listener on the example's port, or nothing when the port is taken.
std::optional<int> listen_on_example_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(example_port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    return fd;
}

bool port_is_free() {
    auto fd = listen_on_example_port();
    if (!fd) return false;
    ::close(*fd);
    return true;
}

std::string expected_elements() {
    std::string lines;
    for (int j = 0; j < 10; ++j) lines += std::to_string(j) + ") element-" + std::to_string(9 - j) + "\n";
    return lines;
}

// Answers the example's requests one by one from a script; the entry
// "close" closes the connection instead of answering.
class ScriptedPeer {
public:
    ScriptedPeer(int listener, std::vector<std::string> replies)
        : listener_(listener), replies_(std::move(replies)), thread_([this] { serve(); }) {}
    ~ScriptedPeer() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }

private:
    bool wait_readable(int fd) {
        pollfd p{fd, POLLIN, 0};
        for (int waited = 0; waited < 10000 && !stop_; waited += 50)
            if (::poll(&p, 1, 50) > 0) return true;
        return false;
    }

    void serve() {
        if (!wait_readable(listener_)) return;
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        std::string pending;
        for (const std::string &reply : replies_) {
            while (!take_request(pending)) {
                char chunk[4096];
                if (!wait_readable(fd)) return ::close(fd), void();
                const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
                if (n <= 0) return ::close(fd), void();
                pending.append(chunk, static_cast<std::size_t>(n));
            }
            if (reply == "close") break;
            if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) break;
        }
        ::close(fd);
    }

    // Drops one complete multi-bulk request from the front of buf.
    static bool take_request(std::string &buf) {
        std::size_t pos = 0;
        auto line = [&](long &value, char type) {
            const auto end = buf.find("\r\n", pos);
            if (end == std::string::npos || buf[pos] != type) return false;
            value = std::strtol(buf.c_str() + pos + 1, nullptr, 10);
            pos = end + 2;
            return true;
        };
        long count = 0;
        if (buf.empty() || !line(count, '*')) return false;
        for (long i = 0; i < count; ++i) {
            long length = 0;
            if (pos >= buf.size() || !line(length, '$')) return false;
            if (buf.size() < pos + static_cast<std::size_t>(length) + 2) return false;
            pos += static_cast<std::size_t>(length) + 2;
        }
        buf.erase(0, pos);
        return true;
    }

    int listener_;
    std::vector<std::string> replies_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void delete_example_keys(const std::string &host, std::uint16_t port) {
    tovraContext *c = tovraConnect(host.c_str(), port);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->err, 0) << c->errmsg;
    if (void *reply = tovraCommand(c, "DEL foo bar counter mylist"); reply != nullptr) freeReplyObject(reply);
    tovraFree(c);
}

TEST(Example, RunsTheSequenceAgainstTheServer) {
    // Against an external server the example's own keys are removed before
    // the run, so that the counter starts from nothing.
    std::string host;
    std::uint16_t port = 0;
    std::optional<talmoro::testing::MemoryServer> memory;
    if (const char *endpoint = std::getenv("TOVRA_TEST_SERVER"); endpoint != nullptr && *endpoint) {
        ASSERT_TRUE(talmoro::testing::parse_endpoint(endpoint, host, port));
        if (host != "127.0.0.1" || port != example_port)
            GTEST_SKIP() << "the example only talks to 127.0.0.1:6379";
        delete_example_keys(host, port);
    } else {
        if (!port_is_free()) GTEST_SKIP() << "127.0.0.1:6379 is taken by another process";
        memory.emplace(example_port);
        ASSERT_TRUE(memory->ok());
    }

    const ExampleRun run = run_example();
    EXPECT_EQ(run.output,
              "PING: PONG\n"
              "SET: OK\n"
              "SET (binary API): OK\n"
              "GET foo: hello world\n"
              "INCR counter: 1\n"
              "INCR counter: 2\n" +
                  expected_elements());
    EXPECT_EQ(run.exit_code, 0);
    if (!memory) delete_example_keys(host, port);
}

TEST(Example, ReportsARefusedConnection) {
    if (!port_is_free()) GTEST_SKIP() << "127.0.0.1:6379 is taken by another process";
    const ExampleRun run = run_example();
    EXPECT_EQ(run.output, "Connection error: Connection refused\n");
    EXPECT_EQ(run.exit_code, 1);
}

struct ScriptCase {
    const char *name;
    std::vector<std::string> replies;
    std::string output;
    int exit_code;
};

// Keeps the generated test names readable.
void PrintTo(const ScriptCase &c, std::ostream *out) { *out << c.name; }

class ExampleScript : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(ExampleScript, PrintsWhatTheServerAnswered) {
    auto listener = listen_on_example_port();
    if (!listener) GTEST_SKIP() << "127.0.0.1:6379 is taken by another process";
    const ExampleRun run = [&] {
        ScriptedPeer peer(*listener, GetParam().replies);
        return run_example();
    }();
    EXPECT_EQ(run.output, GetParam().output);
    EXPECT_EQ(run.exit_code, GetParam().exit_code);
}

std::vector<std::string> replies(std::vector<std::string> head, const std::string &lrange) {
    for (int j = 0; j < 11; ++j) head.push_back(":1\r\n");  // DEL and the ten LPUSHes
    head.push_back(lrange);
    return head;
}

const std::string prologue_lines = "PING: PONG\nSET: OK\nSET (binary API): OK\n";

INSTANTIATE_TEST_SUITE_P(
    Replies, ExampleScript,
    ::testing::Values(
        ScriptCase{"MissingValueAndNonIntegerCounter",
                   replies({"+PONG\r\n", "+OK\r\n", "+OK\r\n", "$-1\r\n",
                            "-ERR value is not an integer or out of range\r\n",
                            "-ERR value is not an integer or out of range\r\n"},
                           "*0\r\n"),
                   prologue_lines + "GET foo: (null)\nINCR counter: 0\nINCR counter: 0\n", 0},
        ScriptCase{"ListReplyThatIsNoArray",
                   replies({"+PONG\r\n", "+OK\r\n", "+OK\r\n", "$2\r\nhi\r\n", ":1\r\n", ":2\r\n"}, ":5\r\n"),
                   prologue_lines + "GET foo: hi\nINCR counter: 1\nINCR counter: 2\n", 0},
        ScriptCase{"ElementsWithoutText",
                   replies({"+PONG\r\n", "+OK\r\n", "+OK\r\n", "$2\r\nhi\r\n", ":1\r\n", ":2\r\n"},
                           "*2\r\n$1\r\na\r\n$-1\r\n"),
                   prologue_lines + "GET foo: hi\nINCR counter: 1\nINCR counter: 2\n0) a\n1) (null)\n", 0},
        ScriptCase{"ConnectionBrokenMidway",
                   {"+PONG\r\n", "close"},
                   "PING: PONG\nConnection error: Server closed the connection\n",
                   1}),
    [](const auto &test_info) { return std::string(test_info.param.name); });

}  // namespace
