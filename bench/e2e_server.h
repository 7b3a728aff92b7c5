// The in-memory server as a child process of the benchmark driver, so that
// its CPU time never counts as the client's.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace talmoro::bench {

class ServerProcess {
public:
    // Runs `path --port 0` (with `--unixsocket unix_socket` unless that is
    // empty) and waits, at most 10 s, for its "listening on 127.0.0.1:<port>"
    // line, which it prints once both sockets listen. Throws when it does
    // not come.
    explicit ServerProcess(const std::string &path, std::string unix_socket = {});
    ~ServerProcess();  // stops a server still running, without complaint
    ServerProcess(const ServerProcess &) = delete;
    ServerProcess &operator=(const ServerProcess &) = delete;

    std::uint16_t port() const { return port_; }

    // SIGTERM, then at most 5 s for the exit (SIGKILL after that); removes
    // the Unix socket a killed server leaves behind. Throws when the server
    // had already died or exited with a failure status.
    void stop();

private:
    std::uint16_t await_port();
    void remove_unix_socket() const;

    pid_t pid_ = -1;
    int output_ = -1;  // read end of the server's standard output
    std::uint16_t port_ = 0;
    std::string unix_socket_;
};

}  // namespace talmoro::bench
