// Sets a key and reads it back through a talmoro::async_connection on an
// Asio io_context, each command completing into a callback.
//
//   asio_example [host [port]]      (default 127.0.0.1 6379)
//
// Exits with 0 when every reply came, 1 otherwise (the error on stderr).
#include <asio/io_context.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

#include <talmoro/asio.hpp>

namespace {

int port_of(const char *text) {
    char *end = nullptr;
    const long port = std::strtol(text, &end, 10);
    return *end == '\0' && port >= 0 && port <= 65535 ? static_cast<int>(port) : -1;
}

}  // namespace

int main(int argc, char **argv) {
    const char *host = argc > 1 ? argv[1] : "127.0.0.1";
    const int port = argc > 2 ? port_of(argv[2]) : 6379;
    int status = 1;
    try {
        asio::io_context io;
        auto conn = talmoro::async_connection::connect(io, host, port);
        bool reported = false;  // a failed connection fails both commands: told once
        const auto failed = [&](std::error_code ec) {
            if (ec && !reported)
                std::fprintf(stderr, "error: %s\n", std::string(conn.error_message()).c_str());
            reported = reported || ec;
            return static_cast<bool>(ec);
        };
        // Queued at once, sent when the connect is made, completed in order.
        conn.async_command("SET", "greeting", "hello from asio",
                           [&](std::error_code ec, const talmoro::reply &) { (void)failed(ec); });
        conn.async_command("GET", "greeting", [&](std::error_code ec, const talmoro::reply &greeting) {
            if (failed(ec)) return;
            std::printf("greeting: %s\n", greeting.as<std::string>().c_str());
            status = 0;
        });
        io.run();
    } catch (const std::exception &e) {  // no memory, or a reply of the wrong kind
        std::fprintf(stderr, "error: %s\n", e.what());
        status = 1;
    }
    return status;
}
