#include "test_server.h"

#include <charconv>
#include <cstdlib>

#include <talmoro/talmoro.h>

#include "test_sockets.h"

namespace talmoro::testing {

bool parse_endpoint(std::string_view text, std::string &host, std::uint16_t &port) {
    // The last colon splits, so "::1:7000" gives host "::1" and port 7000.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    const std::string_view digits = text.substr(colon + 1);
    unsigned value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The end check refuses trailing characters, as in "70x". Both outputs are written after it,
    // so a failed parse leaves them untouched.
    if (error != std::errc{} || end != digits.data() + digits.size() || value == 0 || value > 65535)
        return false;
    host.assign(text.substr(0, colon));
    port = static_cast<std::uint16_t>(value);
    return true;
}

TestServer::TestServer() : prefix_("talmoro-test:" + std::to_string(process_id()) + ":") {
    if (const char *endpoint = std::getenv("TOVRA_TEST_SERVER"); endpoint != nullptr && *endpoint) {
        ok_ = parse_endpoint(endpoint, host_, port_);
        if (!ok_) skip_reason_ = "TOVRA_TEST_SERVER is not host:port";
        return;
    }
    memory_ = std::make_unique<MemoryServer>();
    ok_ = memory_->ok();
    port_ = memory_->port();
    if (!ok_) skip_reason_ = "the in-memory server could not start";
}

TestServer::~TestServer() {
    if (ok_ && external()) remove_keys();
}

std::string TestServer::key(std::string_view name) {
    keys_.push_back(prefix_ + std::string(name));
    return keys_.back();
}

// Best effort: a server that has gone away keeps what it had.
void TestServer::remove_keys() {
    const char *flush = std::getenv("TOVRA_TEST_FLUSH");
    const bool flush_all = flush != nullptr && std::string_view(flush) == "1";
    if (!flush_all && keys_.empty()) return;
    tovraContext *c = tovraConnect(host_.c_str(), port_);
    if (c == nullptr) return;
    if (c->err == 0) {
        // The pointers borrow from keys_, which must not change until the command has been sent.
        std::vector<const char *> argv{flush_all ? "FLUSHALL" : "DEL"};
        if (!flush_all)
            for (const auto &k : keys_) argv.push_back(k.c_str());
        void *reply = tovraCommandArgv(c, static_cast<int>(argv.size()), argv.data(), nullptr);
        if (reply != nullptr) freeReplyObject(reply);
    }
    tovraFree(c);
}

}  // namespace talmoro::testing
