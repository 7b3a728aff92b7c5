// The server that integration tests talk to: the one named by
// TOVRA_TEST_SERVER=host:port when that is set, otherwise an in-memory
// server of this process on a free loopback port.
//
// Tests name their keys through key(), which makes them unique to the run;
// the destructor removes them again. Only with TOVRA_TEST_FLUSH=1 is an
// external server flushed instead (the in-memory one is private anyway).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "memory_server.h"

namespace talmoro::testing {

class TestServer {
public:
    TestServer();
    ~TestServer();
    TestServer(const TestServer &) = delete;
    TestServer &operator=(const TestServer &) = delete;

    // False when the in-memory server could not start or the external
    // address is malformed; skip_reason() says why.
    bool ok() const { return ok_; }
    const std::string &skip_reason() const { return skip_reason_; }
    bool external() const { return memory_ == nullptr; }
    const std::string &host() const { return host_; }
    std::uint16_t port() const { return port_; }

    // A key name of this run's own, removed when the server object goes.
    std::string key(std::string_view name);

private:
    void remove_keys();

    std::unique_ptr<MemoryServer> memory_;
    std::string host_ = "127.0.0.1";
    std::uint16_t port_ = 0;
    bool ok_ = false;
    std::string skip_reason_;
    std::string prefix_;
    std::vector<std::string> keys_;
};

// "host:port" into its parts; false when it isn't of that form.
bool parse_endpoint(std::string_view text, std::string &host, std::uint16_t &port);

}  // namespace talmoro::testing
