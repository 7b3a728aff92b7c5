// Runs each asynchronous example program against an in-memory server on a
// free port, and against a port nobody listens on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "memory_server.h"
#include "program_run.h"

namespace {

// Runs each asynchronous example program as a parameterized test. examples lists a loop name and a
// program path for each loop that was built, and the tests start that program and compare its exit
// code and its exact output. The loop name serves both as the test's suffix and as the last word
// of the greeting the program must print.
struct Example {
    std::string loop;
    std::string path;
};

std::vector<Example> examples() {
    return {
        {"poll", TALMORO_ASYNC_POLL_PATH},
#ifdef TALMORO_ASYNC_LIBUV_PATH
        {"libuv", TALMORO_ASYNC_LIBUV_PATH},
#endif
#ifdef TALMORO_ASYNC_LIBEVENT_PATH
        {"libevent", TALMORO_ASYNC_LIBEVENT_PATH},
#endif
    };
}

using talmoro::testing::ProgramRun;
using talmoro::testing::run_program;

class AsyncExamples : public ::testing::TestWithParam<Example> {};

INSTANTIATE_TEST_SUITE_P(Loops, AsyncExamples, ::testing::ValuesIn(examples()),
                         [](const auto &param_info) { return param_info.param.loop; });

TEST_P(AsyncExamples, SetsAndReadsBackItsKey) {
    talmoro::testing::MemoryServer server;
    ASSERT_TRUE(server.ok()) << server.error();
    const ProgramRun result = run_program(GetParam().path + " 127.0.0.1 " + std::to_string(server.port()));
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.output, "greeting: hello from " + GetParam().loop + "\n");
}

TEST_P(AsyncExamples, ReportsARefusedConnect) {
    talmoro::testing::MemoryServer gone;
    // Read before stop, which leaves a port number that was in use a moment ago and now has no
    // listener.
    const std::string port = std::to_string(gone.port());
    gone.stop();
    const ProgramRun result = run_program(GetParam().path + " 127.0.0.1 " + port);
    EXPECT_EQ(result.exit_code, 1);
    // The failed connect is reported twice, first as the connect's result and then as the reason
    // for the disconnect.
    EXPECT_EQ(result.output, "connect: Connection refused\ndisconnected: Connection refused\n");
}

}  // namespace
