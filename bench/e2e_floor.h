// The floor client: what any client must spend at least. Requests are
// encoded once before the clock starts, written with plain socket calls and
// received in 16384-byte reads, like the library's; replies are only framed
// and counted, never turned into objects.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace talmoro::bench {

// Appends one multi-bulk request holding `args` to `out`.
void encode_request(std::string &out, std::initializer_list<std::string_view> args);

// The first line of a bulk or multi bulk reply ("$16", "*1000"), as the
// floor checks it.
std::string header_line(char type, std::size_t number);

// Finds reply boundaries in a byte stream fed in pieces of any size, and
// checks the first line of every top-level reply ("+OK", "$16", "*1000", ...)
// against the one expected. Bulk payloads are skipped by their length;
// lines are looked at in place unless a piece ends inside one.
class ReplyScanner {
public:
    explicit ReplyScanner(std::string_view expected_first_line);

    // Throws on a reply whose first line differs from the expected one.
    void scan(const char *bytes, std::size_t size);
    std::size_t replies() const { return replies_; }
    bool between_replies() const { return payload_left_ == 0 && partial_size_ == 0 && open_arrays_ == 0; }

private:
    void keep_partial(const char *bytes, std::size_t size);
    void line(std::string_view text);  // one line, CR LF excluded
    void item_done();

    std::string expected_;
    long long payload_left_ = 0;       // bulk payload bytes and CR LF still to skip
    std::array<char, 128> partial_{};  // the start of a line cut by the end of a piece
    std::size_t partial_size_ = 0;
    std::array<long long, 8> elements_left_{};  // per open array, innermost last
    std::size_t open_arrays_ = 0;
    std::size_t replies_ = 0;
};

// One blocking connection, to 127.0.0.1 over TCP with the library's
// TCP_NODELAY or to a Unix-domain socket, with 10 s send and receive
// time-outs so that a stuck server fails the run.
class FloorConnection {
public:
    explicit FloorConnection(std::uint16_t port);
    explicit FloorConnection(const std::string &unix_socket);
    ~FloorConnection();
    FloorConnection(const FloorConnection &) = delete;
    FloorConnection &operator=(const FloorConnection &) = delete;

    void send_all(std::string_view bytes);
    // Receives until `scanner` has counted `count` more replies, and checks
    // that nothing beyond them arrived.
    void receive_replies(ReplyScanner &scanner, std::size_t count);

private:
    void open_socket(int family);
    void connect_to(const void *address, std::size_t size);

    int socket_ = -1;
    std::array<char, 16384> buffer_;
};

// Sends `stream` batch by batch, each up to its end in `batch_ends` and
// holding `requests_per_batch` requests, and receives a batch's replies before
// sending the next. `Floor` is this floor connection or a TLS one.
template <typename Floor>
void pipelined_floor(std::string_view stream, const std::vector<std::size_t> &batch_ends,
                     std::size_t requests_per_batch, std::string_view first_line, Floor &floor) {
    ReplyScanner scanner(first_line);
    std::size_t begin = 0;
    for (const std::size_t end : batch_ends) {
        floor.send_all(stream.substr(begin, end - begin));
        floor.receive_replies(scanner, requests_per_batch);
        begin = end;
    }
}

// `count` round trips of one encoded request.
template <typename Floor>
void round_trips_floor(std::string_view request, std::string_view first_line, int count, Floor &floor) {
    ReplyScanner scanner(first_line);
    for (int i = 0; i < count; ++i) {
        floor.send_all(request);
        floor.receive_replies(scanner, 1);
    }
}

}  // namespace talmoro::bench
