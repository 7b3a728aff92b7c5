// tovra-memory-server [--port N]: serves the in-memory server on
// 127.0.0.1:N (6379 by default, 0 for a free port) until SIGINT or SIGTERM.
#include <signal.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>

#include "memory_server.h"

namespace {

constexpr std::uint16_t default_port = 6379;

std::optional<std::uint16_t> parse_port(std::string_view text) {
    std::uint16_t port = 0;
    const char *end = text.data() + text.size();
    const auto [stop, ec] = std::from_chars(text.data(), end, port);
    if (ec != std::errc() || stop != end) return std::nullopt;
    return port;
}

std::optional<std::uint16_t> parse_arguments(int argc, char **argv) {
    if (argc == 1) return default_port;
    if (argc == 3 && std::string_view(argv[1]) == "--port") return parse_port(argv[2]);
    return std::nullopt;
}

}  // namespace

int main(int argc, char **argv) {
    const auto port = parse_arguments(argc, argv);
    if (!port) {
        std::fputs("usage: tovra-memory-server [--port N]\n", stderr);
        return 2;
    }

    // Blocked before the serving thread starts, so that it inherits the mask
    // and the signals reach only the sigwait below.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    talmoro::testing::MemoryServer server(*port);
    if (!server.ok()) {
        std::fprintf(stderr, "tovra-memory-server: cannot listen on 127.0.0.1:%u: %s\n",
                     static_cast<unsigned>(*port), server.error().c_str());
        return 1;
    }
    std::printf("listening on 127.0.0.1:%u\n", static_cast<unsigned>(server.port()));
    std::fflush(stdout);

    int received = 0;
    sigwait(&stop_signals, &received);
    server.stop();
    return 0;
}
