// Runs the built C++ tour against an in-memory server on a free port and
// compares its output byte for byte; and against a port nobody listens on.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "memory_server.h"
#include "program_run.h"
#include "test_helpers.h"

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
    const ProgramRun run = run_tour("127.0.0.1 " + std::to_string(talmoro::testing::closed_port()));
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.output.rfind("Connection error: Connection refused", 0), 0U) << run.output;
}

TEST(CppTour, RefusesABadPort) {
    const ProgramRun run = run_tour("127.0.0.1 port");
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.output, "usage: tour [host [port]]\n");
}

}  // namespace
