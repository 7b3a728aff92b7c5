// The short tour in C++: the README's C tour through <talmoro/talmoro.hpp>.
//
//   tour [host [port]]      (default 127.0.0.1 6379)
#include <charconv>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <talmoro/talmoro.hpp>

int main(int argc, char **argv) {
    using namespace std::chrono_literals;
    const char *host = argc > 1 ? argv[1] : "127.0.0.1";
    int port = 6379;
    if (argc > 2) {
        const std::string_view text = argv[2];
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
        if (error != std::errc() || end != text.data() + text.size() || argc > 3) {
            std::fputs("usage: tour [host [port]]\n", stderr);
            return 2;
        }
    }

#ifdef _WIN32
    // The program starts Windows Sockets; the library never does.
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) {
        std::fputs("Error initialising Windows sockets.\n", stderr);
        return 1;
    }
    struct SocketsEnd {
        ~SocketsEnd() { WSACleanup(); }
    } sockets_end;
#endif

    try {
        auto conn = talmoro::connection::connect(host, port, {.connect_timeout = 1500ms});

        // Arguments are typed: text, bytes, numbers and ranges, never split.
        std::printf("SET: %s\n", conn.command<std::string>("SET", "greeting", "hello world").c_str());

        // A format of the C formatter, checked against its values when compiling.
        conn.format("SET %s %d", "visits", 41);

        // Pipelining: queue several commands, send them at once, take typed replies.
        talmoro::pipeline p(conn);
        p.add("INCR", "visits");
        p.add("GET", "greeting");
        p.add("GET", "nobody");
        const auto [visits, greeting, nobody] =
            p.execute<long long, std::string, std::optional<std::string>>();
        std::printf("visits: %lld, greeting: %s, nobody: %s\n", visits, greeting.c_str(),
                    nobody.value_or("(nil)").c_str());

        const std::vector<std::string> fruit{"apple", "pear", "plum"};
        conn.command("DEL", "fruit");
        conn.command("RPUSH", "fruit", fruit);
        for (const std::string &name : conn.command<std::vector<std::string>>("LRANGE", "fruit", 0, -1))
            std::printf("fruit: %s\n", name.c_str());

        // A server error is an ordinary reply, until a value is asked of it.
        const talmoro::reply reply = conn.command("NO-SUCH-COMMAND");
        std::printf("error reply: %s\n", reply.is_error() ? "yes" : "no");
    } catch (const talmoro::system_error &e) {
        std::printf("Connection error: %s\n", e.what());
        return 1;
    }
    return 0;
}
