// Runs the built example program, unchanged, against a server on
// 127.0.0.1:6379 and compares its output byte for byte.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <talmoro/talmoro.h>

#include "fake_server.h"
#include "memory_server.h"
#include "program_run.h"
#include "test_helpers.h"
#include "test_server.h"

namespace {

using talmoro::testing::FakeServer;
using talmoro::testing::FakeServerOptions;
using talmoro::testing::ProgramRun;
using talmoro::testing::request_bytes;
using talmoro::testing::run_program;
using talmoro::testing::Script;

// The example program takes no address, so its tests have to hold this very port, and they skip
// when somebody else has it.
constexpr std::uint16_t example_port = 6379;

ProgramRun run_example() { return run_program(TALMORO_EXAMPLE_PATH); }

bool port_is_free() {
    std::string error;
    return talmoro::testing::SocketHandle{talmoro::testing::listen_loopback(example_port, 1, error)}.valid();
}

std::string expected_elements() {
    std::string lines;
    for (int j = 0; j < 10; ++j) lines += std::to_string(j) + ") element-" + std::to_string(9 - j) + "\n";
    return lines;
}

// The example's requests, in order.
std::vector<std::string> example_requests() {
    // Seven fixed requests, ten LPUSHes and the LRANGE make 18. Position matters, since scripted
    // replies are paired with these by index.
    std::vector<std::string> requests = {request_bytes({"PING"}),
                                         request_bytes({"SET", "foo", "hello world"}),
                                         request_bytes({"SET", "bar", "hello"}),
                                         request_bytes({"GET", "foo"}),
                                         request_bytes({"INCR", "counter"}),
                                         request_bytes({"INCR", "counter"}),
                                         request_bytes({"DEL", "mylist"})};
    for (int j = 0; j < 10; ++j) {
        const std::string element = "element-" + std::to_string(j);
        requests.push_back(request_bytes({"LPUSH", "mylist", element}));
    }
    requests.push_back(request_bytes({"LRANGE", "mylist", "0", "-1"}));
    return requests;
}

// Answers each of the example's requests with the next reply; the entry
// "close" closes the connection instead of answering.
Script answering(const std::vector<std::string> &replies) {
    const std::vector<std::string> requests = example_requests();
    Script script;
    // Stops at the shorter of the two lists. With the replies "+PONG\r\n" and "close" the script
    // expects PING, answers it, expects the first SET and then closes, so the later requests are
    // not scripted.
    for (std::size_t i = 0; i < replies.size() && i < requests.size(); ++i) {
        script.expect(requests[i]);
        if (replies[i] == "close") {
            script.close();
            break;
        }
        script.send(replies[i]);
    }
    return script;
}

// A fatal assertion here leaves this helper only, not the test that called it.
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
    // Filled only when no external server is named, and it lives to the end of the test. Whether
    // it is empty later tells which kind of server was used.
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

    const ProgramRun run = run_example();
    EXPECT_EQ(run.output,
              "PING: PONG\n"
              "SET: OK\n"
              "SET (binary API): OK\n"
              "GET foo: hello world\n"
              "INCR counter: 1\n"
              "INCR counter: 2\n" +
                  expected_elements());
    EXPECT_EQ(run.exit_code, 0);
    // An external server outlives the test, so the keys the example has written are removed again.
    if (!memory) delete_example_keys(host, port);
}

TEST(Example, ReportsARefusedConnection) {
    if (!port_is_free()) GTEST_SKIP() << "127.0.0.1:6379 is taken by another process";
    const ProgramRun run = run_example();
    EXPECT_EQ(run.output, "Connection error: Connection refused\n");
    EXPECT_EQ(run.exit_code, 1);
}

// One scripted conversation: replies holds the answers by request position, and the output and
// exit code are what the example must make of them.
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
    FakeServerOptions options;
    options.port = example_port;
    // Declared outside the block so that the result survives it. The fake server goes at the
    // closing brace, before the checks, and gives the port back for the next case.
    ProgramRun run;
    {
        FakeServer peer({answering(GetParam().replies)}, options);
        if (!peer.ok()) GTEST_SKIP() << "127.0.0.1:6379 is taken by another process (" << peer.error() << ")";
        run = run_example();
    }
    EXPECT_EQ(run.output, GetParam().output);
    EXPECT_EQ(run.exit_code, GetParam().exit_code);
}

// Completes a conversation: head answers PING, two SETs, GET and two INCRs, so 6 + 11 + 1 gives
// the 18 replies that the example's requests need.
std::vector<std::string> replies(std::vector<std::string> head, const std::string &lrange) {
    for (int j = 0; j < 11; ++j) head.push_back(":1\r\n");  // DEL and the ten LPUSHes
    head.push_back(lrange);
    return head;
}

const std::string prologue_lines = "PING: PONG\nSET: OK\nSET (binary API): OK\n";

// An answer of an unexpected type does not stop the example: an error reply to INCR prints as 0,
// an integer in place of the list prints no element lines, and the exit code stays 0. A lost
// connection alone ends it early with 1.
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
