#include "e2e_floor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>

namespace talmoro::bench {
namespace {

[[noreturn]] void throw_system_error(const std::string &what) {
    throw std::runtime_error("floor client: " + what + ": " + std::strerror(errno));
}

void append_decimal(std::string &out, std::size_t value) {
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, result.ptr);
}

long long parse_count(std::string_view text) {
    long long value = 0;
    const auto [last, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || last != text.data() + text.size())
        throw std::runtime_error("floor client: bad length line \"" + std::string(text) + "\"");
    return value;
}

}  // namespace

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

ReplyScanner::ReplyScanner(std::string_view expected_first_line) : expected_(expected_first_line) {}

void ReplyScanner::scan(const char *at, std::size_t size) {
    const char *const end = at + size;
    while (at < end) {
        switch (state_) {
        case State::type:
            type_ = *at++;
            line_size_ = 0;
            state_ = State::line;
            break;
        case State::line:
            at = scan_line(at, end);
            break;
        case State::payload: {
            const long long taken = std::min<long long>(payload_left_, end - at);
            at += taken;
            payload_left_ -= taken;
            if (payload_left_ == 0) finish_item();
            break;
        }
        }
    }
}

const char *ReplyScanner::scan_line(const char *at, const char *end) {
    const auto *newline = static_cast<const char *>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
    const char *const stop = newline != nullptr ? newline : end;
    const auto piece = static_cast<std::size_t>(stop - at);
    if (line_size_ < line_.size())
        std::memcpy(line_.data() + line_size_, at, std::min(piece, line_.size() - line_size_));
    line_size_ += piece;
    if (newline == nullptr) return end;
    finish_line();
    return newline + 1;
}

void ReplyScanner::finish_line() {
    const bool whole = line_size_ > 0 && line_size_ <= line_.size() && line_[line_size_ - 1] == '\r';
    const std::string_view text(line_.data(), whole ? line_size_ - 1 : std::min(line_size_, line_.size()));
    if (open_arrays_ == 0 && (!whole || type_ != expected_[0] || text != std::string_view(expected_).substr(1)))
        throw std::runtime_error("floor client: reply " + std::to_string(replies_ + 1) + " starts with \"" +
                                 std::string(1, type_) + std::string(text) + "\", expected \"" + expected_ + "\"");
    switch (type_) {
    case '+':
    case '-':
    case ':':
        break;
    case '$': {
        if (!whole) throw std::runtime_error("floor client: bulk length line too long");
        const long long length = parse_count(text);
        if (length >= 0) {
            payload_left_ = length + 2;
            state_ = State::payload;
            return;
        }
        break;
    }
    case '*': {
        if (!whole) throw std::runtime_error("floor client: element count line too long");
        const long long count = parse_count(text);
        if (count > 0) {
            if (open_arrays_ == elements_left_.size()) throw std::runtime_error("floor client: arrays nested too deep");
            elements_left_[open_arrays_++] = count;
            state_ = State::type;
            return;
        }
        break;
    }
    default:
        throw std::runtime_error("floor client: bad reply type byte " + std::to_string(static_cast<unsigned char>(type_)));
    }
    finish_item();
}

void ReplyScanner::finish_item() {
    state_ = State::type;
    for (; open_arrays_ > 0; --open_arrays_)
        if (--elements_left_[open_arrays_ - 1] > 0) return;
    ++replies_;
}

FloorConnection::FloorConnection(std::uint16_t port) {
    socket_ = socket(AF_INET, SOCK_STREAM, 0);
    if (socket_ < 0) throw_system_error("socket");
    const int on = 1;
    const timeval limit{10, 0};
    if (setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0 ||
        setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
        setsockopt(socket_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) {
        close(socket_);
        throw_system_error("setsockopt");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(socket_, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        close(socket_);
        throw_system_error("connect");
    }
}

FloorConnection::~FloorConnection() { close(socket_); }

void FloorConnection::send_all(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            throw_system_error("send");
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
}

void FloorConnection::receive_replies(ReplyScanner &scanner, std::size_t count) {
    const std::size_t goal = scanner.replies() + count;
    while (scanner.replies() < goal) {
        const ssize_t got = recv(socket_, buffer_.data(), buffer_.size(), 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw_system_error("recv");
        }
        if (got == 0) throw std::runtime_error("floor client: the server closed the connection");
        scanner.scan(buffer_.data(), static_cast<std::size_t>(got));
    }
    if (scanner.replies() != goal || !scanner.between_replies())
        throw std::runtime_error("floor client: bytes arrived beyond the replies due");
}

}  // namespace talmoro::bench
