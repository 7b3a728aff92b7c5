/*
 * Drives a server over a bare blocking socket with as little client work as possible: requests are
 * encoded into one string, sent whole, and replies are counted rather than decoded. Received
 * chunks go from the connection into a scanner, which finds where replies end and compares the
 * first line of each with the expected one. The scanner keeps its state between chunks, so a reply
 * may be split at any byte. Errors surface as exceptions, after which a scanner may be left in
 * mid-reply.
 */
#include "e2e_floor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>

namespace talmoro::bench {
namespace {

// Failures leave the scanning loop out of line, keeping its fast path short.
[[noreturn, gnu::cold, gnu::noinline]] void fail(const std::string &what) {
    throw std::runtime_error("floor client: " + what);
}

[[noreturn, gnu::cold, gnu::noinline]] void throw_system_error(const char *call) {
    fail(std::string(call) + ": " + std::strerror(errno));
}

void append_decimal(std::string &out, std::size_t value) {
    // 24 bytes hold the 20 digits of the largest 64-bit value, so the conversion cannot run out of
    // room.
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, result.ptr);
}

[[noreturn, gnu::cold, gnu::noinline]] void fail_on_line(const char *what, std::string_view line) {
    fail(std::string(what) + " \"" + std::string(line) + "\"");
}

[[noreturn, gnu::cold, gnu::noinline]] void fail_on_reply(std::size_t number, const std::string &expected,
                                                          std::string_view first_line) {
    fail("reply " + std::to_string(number) + " starts with \"" + std::string(first_line) + "\", expected \"" +
         expected + "\"");
}

// The length or count of a bulk or multi bulk header line; any negative
// one (nil, or an empty array) reads as -1.
long long header_number(std::string_view line) {
    const char *digit = line.data() + 1;
    const char *const end = line.data() + line.size();
    if (digit < end && *digit == '-') return -1;
    // At most 18 digits are let through, so the sum below cannot overflow a long long; a header
    // with no digits fails here too.
    if (digit == end || end - digit > 18) fail_on_line("bad header", line);
    long long value = 0;
    for (; digit < end; ++digit) {
        // A character below '0' wraps to a large unsigned value, so one comparison rejects both
        // sides of the digit range.
        const auto decimal = static_cast<unsigned>(*digit - '0');
        if (decimal > 9) fail_on_line("bad header", line);
        value = value * 10 + decimal;
    }
    return value;
}

}  // namespace

// Appends to `out` without clearing it, so repeated calls build a pipeline. The arguments "GET"
// and "k" give *2, $3, GET, $1, k, each ended by CR LF. Lengths count bytes, so an argument may
// itself hold CR LF.
void encode_request(std::string &out, std::initializer_list<std::string_view> args) {
    out += '*';
    append_decimal(out, args.size());
    out += "\r\n";
    for (const std::string_view arg : args) {
        out += '$';
        append_decimal(out, arg.size());
        out += "\r\n";
        out += arg;
        out += "\r\n";
    }
}

// Leaves out CR LF, as the scanner strips it before comparing: '$' and 5 give "$5".
std::string header_line(char type, std::size_t number) {
    std::string line(1, type);
    append_decimal(line, number);
    return line;
}

ReplyScanner::ReplyScanner(std::string_view expected_first_line) : expected_(expected_first_line) {}

void ReplyScanner::scan(const char *at, std::size_t size) {
    const char *const end = at + size;
    while (at < end) {
        // Bulk payloads are skipped by count, so a newline within one is not taken for the end of
        // a line.
        if (payload_left_ > 0) {
            const long long skipped = std::min<long long>(payload_left_, end - at);
            at += skipped;
            payload_left_ -= skipped;
            if (payload_left_ == 0) item_done();
            continue;
        }
        // Header lines are a few bytes: a plain loop beats a library call.
        const char *newline = at;
        while (newline < end && *newline != '\n') ++newline;
        if (newline == end) {
            keep_partial(at, static_cast<std::size_t>(end - at));
            return;
        }
        std::string_view text(at, static_cast<std::size_t>(newline - at));
        if (partial_size_ > 0) {
            keep_partial(text.data(), text.size());
            text = std::string_view(partial_.data(), partial_size_);
            // Resetting the size leaves the bytes in place, so `text` stays valid until the next
            // partial line is stored.
            partial_size_ = 0;
        }
        if (text.empty() || text.back() != '\r') fail("a line without CR LF");
        text.remove_suffix(1);
        line(text);
        at = newline + 1;
    }
}

// Reached only for lines split between chunks; the limit covers all their pieces together,
// including the CR.
void ReplyScanner::keep_partial(const char *bytes, std::size_t size) {
    if (size > partial_.size() - partial_size_) fail("a reply line of over 128 bytes");
    std::memcpy(partial_.data() + partial_size_, bytes, size);
    partial_size_ += size;
}

void ReplyScanner::line(std::string_view text) {
    // Only the outermost line of a reply is compared; array elements may hold anything well
    // formed.
    if (open_arrays_ == 0 && text != expected_) fail_on_reply(replies_ + 1, expected_, text);
    switch (text.empty() ? '\0' : text[0]) {
        case '+':
        case '-':
        case ':': break;
        case '$': {
            const long long length = header_number(text);
            if (length >= 0) {
                // The CR LF after the payload is skipped with it: "$5" leaves 7 bytes to pass, and
                // "$0" leaves 2.
                payload_left_ = length + 2;
                return;
            }
            break;
        }
        case '*': {
            const long long count = header_number(text);
            if (count > 0) {
                if (open_arrays_ == elements_left_.size()) fail("arrays nested too deep");
                // The array completes only with its last element, so nothing is counted yet.
                elements_left_[open_arrays_++] = count;
                return;
            }
            break;
        }
        default: fail_on_line("bad reply line", text);
    }
    // Single-line items, nil, and empty arrays are complete at once.
    item_done();
}

// Closes each array whose last element this was. With a 2-element array holding a 1-element array
// first, the inner item takes the counts from 2, 1 to 1, 0: the inner array closes and the outer
// waits. The next item brings it to 0, and one reply is counted.
void ReplyScanner::item_done() {
    for (; open_arrays_ > 0; --open_arrays_)
        if (--elements_left_[open_arrays_ - 1] > 0) return;
    ++replies_;
}

FloorConnection::FloorConnection(std::uint16_t port) {
    open_socket(AF_INET);
    const int on = 1;
    if (setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
        // The destructor does not run when a constructor throws, so each failing step closes the
        // socket itself.
        close(socket_);
        throw_system_error("setsockopt");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect_to(&address, sizeof address);
}

FloorConnection::FloorConnection(const std::string &unix_socket) {
    sockaddr_un address{};
    // Equal length is refused too, since the terminating NUL must fit; no socket is open yet, so
    // none needs closing.
    if (unix_socket.size() >= sizeof address.sun_path) fail("Unix socket path too long: " + unix_socket);
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, unix_socket.c_str(), unix_socket.size() + 1);
    open_socket(AF_UNIX);
    connect_to(&address, sizeof address);
}

void FloorConnection::open_socket(int family) {
    socket_ = socket(family, SOCK_STREAM, 0);
    if (socket_ < 0) throw_system_error("socket");
    // A send or receive that stalls for 10 s fails with an error instead of hanging the run.
    const timeval limit{10, 0};
    if (setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
        setsockopt(socket_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) {
        close(socket_);
        throw_system_error("setsockopt");
    }
}

void FloorConnection::connect_to(const void *address, std::size_t size) {
    if (connect(socket_, static_cast<const sockaddr *>(address), static_cast<socklen_t>(size)) != 0) {
        close(socket_);
        throw_system_error("connect");
    }
}

FloorConnection::~FloorConnection() { close(socket_); }

void FloorConnection::send_all(std::string_view bytes) {
    while (!bytes.empty()) {
        // A send may take only part of the bytes, hence the loop; MSG_NOSIGNAL turns a closed peer
        // into an error rather than a SIGPIPE.
        const ssize_t sent = send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            throw_system_error("send");
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
}

// `count` must cover every reply still due, since one read may bring several and any surplus is an
// error. The scanner must be between replies on entry.
void FloorConnection::receive_replies(ReplyScanner &scanner, std::size_t count) {
    const std::size_t goal = scanner.replies() + count;
    while (scanner.replies() < goal) {
        const ssize_t got = recv(socket_, buffer_.data(), buffer_.size(), 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw_system_error("recv");
        }
        if (got == 0) fail("the server closed the connection");
        scanner.scan(buffer_.data(), static_cast<std::size_t>(got));
    }
    // The last chunk is scanned to its end, so an extra whole reply overshoots the goal and a
    // fragment leaves the scanner in mid-reply.
    if (scanner.replies() != goal || !scanner.between_replies()) fail("bytes arrived beyond the replies due");
}

}  // namespace talmoro::bench
