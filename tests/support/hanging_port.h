// A loopback listener whose accept queue is full: it drops further
// connection requests, so that a connect to it stays under way until
// whatever waits for it gives up (a time-out under test).
//
//   talmoro::testing::HangingPort hanging;
//   if (!hanging.hangs()) GTEST_SKIP() << "...";   // a kernel that accepts anyway
//   ... connect to 127.0.0.1:hanging.port() with a time-out ...
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "test_sockets.h"

namespace talmoro::testing {

class HangingPort {
public:
    HangingPort() {
        std::string error;
        listener_ = SocketHandle{listen_loopback(0, 0, error)};
        if (!listener_.valid()) return;
        port_ = local_port(listener_.get());
        // Connections that the kernel completes fill the queue; the first
        // one that stays under way shows it is full.
        for (int i = 0; i < 8 && !full_; ++i) {
            SocketHandle filler{tcp_socket()};
            if (!filler.valid() || !set_nonblocking(filler.get())) return;
            const bool connected = connect_loopback(filler.get(), port_) == 0;
            const bool under_way = !connected && connect_under_way(last_socket_error());
            const socket_handle fd = fillers_.emplace_back(std::move(filler)).get();
            if (connected) continue;
            if (!under_way) return;
            full_ = !wait_socket(fd, poll_out, 200);
        }
    }

    // False when the kernel took every connection in: nothing would hang.
    bool hangs() const { return full_; }
    std::uint16_t port() const { return port_; }

private:
    SocketHandle listener_;
    std::vector<SocketHandle> fillers_;
    std::uint16_t port_ = 0;
    bool full_ = false;
};

}  // namespace talmoro::testing
