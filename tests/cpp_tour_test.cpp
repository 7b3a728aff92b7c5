// Runs the built C++ tour against an in-memory server on a free port and
// compares its output byte for byte; and against a port nobody listens on.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "memory_server.h"
#include "program_run.h"

namespace {

using talmoro::testing::ProgramRun;

ProgramRun run_tour(const std::string &arguments) {
    return talmoro::testing::run_program(std::string(TALMORO_TOUR_PATH) + " " + arguments);
}

TEST(CppTour, RunsAgainstTheServer) {
    talmoro::testing::MemoryServer server;
    ASSERT_TRUE(server.ok()) << server.error();
    const ProgramRun run = run_tour("127.0.0.1 " + std::to_string(server.port()));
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
    const ProgramRun run = run_tour("127.0.0.1 " + std::to_string(ntohs(address.sin_port)));
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.output.rfind("Connection error: Connection refused", 0), 0U) << run.output;
}

TEST(CppTour, RefusesABadPort) {
    const ProgramRun run = run_tour("127.0.0.1 port");
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.output, "usage: tour [host [port]]\n");
}

}  // namespace
