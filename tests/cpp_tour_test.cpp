// Runs the built C++ tour against an in-memory server on a free port and
// compares its output byte for byte; and against a port nobody listens on.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "memory_server.h"

namespace {

struct TourRun {
    std::string output;
    int exit_code = -1;
};

TourRun run_tour(const std::string &arguments) {
    TourRun run;
    const std::string command = std::string(TALMORO_TOUR_PATH) + " " + arguments + " 2>&1";
    FILE *pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    char chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) run.output.append(chunk, n);
    const int status = ::pclose(pipe);
    if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
    return run;
}

TEST(CppTour, RunsAgainstTheServer) {
    talmoro::testing::MemoryServer server;
    ASSERT_TRUE(server.ok()) << server.error();
    const TourRun run = run_tour("127.0.0.1 " + std::to_string(server.port()));
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.output,
              "SET: OK\n"
              "visits: 42, greeting: hello world, nobody: (nil)\n"
              "fruit: apple\n"
              "fruit: pear\n"
              "fruit: plum\n"
              "error reply: yes\n");
}

TEST(CppTour, ReportsAConnectionThatFails) {
    // A port that was free a moment ago.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length), 0);
    ::close(fd);
    const TourRun run = run_tour("127.0.0.1 " + std::to_string(ntohs(address.sin_port)));
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.output.rfind("Connection error: Connection refused", 0), 0U) << run.output;
}

TEST(CppTour, RefusesABadPort) {
    const TourRun run = run_tour("127.0.0.1 port");
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.output, "usage: tour [host [port]]\n");
}

}  // namespace
