// Runs the plain C example, example/hello.c, against an in-memory server
// on a free port and compares its output byte for byte; and against a port
// nobody listens on, and with a bad command line.
#include <gtest/gtest.h>

#include <string>

#include "memory_server.h"
#include "program_run.h"
#include "test_helpers.h"

namespace {

using talmoro::testing::ProgramRun;

ProgramRun run_hello(const std::string &arguments) {
    return talmoro::testing::run_program(std::string(TALMORO_HELLO_PATH) + " " + arguments);
}

TEST(HelloInC, RunsAgainstTheServer) {
    talmoro::testing::MemoryServer server;
    ASSERT_TRUE(server.ok()) << server.error();
    const std::string address = "127.0.0.1 " + std::to_string(server.port());
    const ProgramRun first = run_hello(address);
    EXPECT_EQ(first.exit_code, 0);
    EXPECT_EQ(first.output, "SET: OK\nvisits: 1\ngreeting: hello world\n");
    // The counter goes on where the first run left it.
    const ProgramRun second = run_hello(address);
    EXPECT_EQ(second.output, "SET: OK\nvisits: 2\ngreeting: hello world\n");
}

TEST(HelloInC, ReportsAConnectionThatFailsAndABadCommandLine) {
    const ProgramRun refused = run_hello("127.0.0.1 " + std::to_string(talmoro::testing::closed_port()));
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.output, "Connection error: Connection refused\n");
    for (const char *arguments : {"127.0.0.1 port", "127.0.0.1 70000", "127.0.0.1 1 extra"}) {
        SCOPED_TRACE(arguments);
        const ProgramRun bad = run_hello(arguments);
        EXPECT_EQ(bad.exit_code, 2);
        EXPECT_EQ(bad.output, "usage: hello [host [port]]\n");
    }
}

}  // namespace
