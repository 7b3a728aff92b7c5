// End-to-end figures over TLS: W2 to W5 of the end-to-end suite against the
// in-memory server's TLS listener (a child process on loopback, with
// certificates made for the run), for talmoro's format and argv forms and a
// TLS floor client. Both kinds of client negotiate with the same server
// through the same OpenSSL defaults, so they use the same cipher (printed).
// Prints wall time and client CPU per operation with its ratio to the
// floor's; any wrong reply ends the run with a message and exit status 1.
//
//   tls_bench [--runs N]
//
// Figures are the median of N runs (default 5).

#include <talmoro/talmoro.h>
#include <talmoro/tls.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "e2e_context.h"
#include "e2e_floor.h"
#include "e2e_timing.h"
#include "e2e_workloads.h"
#include "tls_certificates.h"

namespace {

using talmoro::bench::batch_size;
using talmoro::bench::big_key;
using talmoro::bench::big_value_size;
using talmoro::bench::Cell;
using talmoro::bench::Dataset;
using talmoro::bench::header_line;
using talmoro::bench::list_key;
using talmoro::bench::list_length;
using talmoro::bench::make_dataset;
using talmoro::bench::measure;
using talmoro::bench::median;
using talmoro::bench::pipelined_count;
using talmoro::bench::pipelined_floor;
using talmoro::bench::Reply;
using talmoro::bench::ReplyScanner;
using talmoro::bench::round_trips_floor;
using talmoro::bench::Sample;
using talmoro::bench::value_size;

// The W4 and W5 loops, their floor counterparts and the per-operation divisor in the workloads
// table share these counts, so the ratios compare equal amounts of work.
constexpr int big_get_count = 500;
constexpr int lrange_count = 2'000;
constexpr double target = 1.3;  // highest CPU ratio to the TLS floor that meets the target

// Every failure in the driver comes through here as an exception, so the destructors on the way
// out still run before main reports it.
[[noreturn]] void fail(const std::string &what) { throw std::runtime_error(what); }

// ---- The server: tovra-memory-server with a TLS port, as a child -----------

class TlsServerProcess {
public:
    // Starts the child and returns once its TLS port is known, so a constructed object can be
    // connected to at once.
    explicit TlsServerProcess(const talmoro::testing::TlsCertificates &certificates) {
        int out[2];
        if (pipe(out) != 0) fail("pipe");
        pid_ = fork();
        if (pid_ < 0) fail("fork");
        if (pid_ == 0) {
            // The child's standard output becomes the write end of the pipe. Both original
            // descriptors can go afterwards, since the duplicate stays open across execl.
            dup2(out[1], STDOUT_FILENO);
            close(out[0]);
            close(out[1]);
            // Port 0 is passed for both listeners; the TLS port actually in use is read back from
            // the server's output. The cast gives the variadic call a terminator of pointer type.
            execl(TOVRA_MEMORY_SERVER_PATH, TOVRA_MEMORY_SERVER_PATH, "--port", "0", "--tls-port", "0",
                  "--tls-cert", certificates.server.cert.c_str(), "--tls-key",
                  certificates.server.key.c_str(), static_cast<char *>(nullptr));
            // Reached when execl fails. _exit leaves out the exit handlers and stdio buffers
            // copied from the parent, which then sees the pipe end and reports the early exit.
            _exit(127);
        }
        // The parent has to drop its copy of the write end. While it is open, read would never see
        // end of file, and a child that died early would go unnoticed until the time limit.
        close(out[1]);
        output_ = out[0];
        tls_port_ = await_tls_port();
    }
    // waitpid blocks until the child has gone and leaves no zombie. The pipe is closed last, so
    // anything the server prints while stopping still has an open reader.
    ~TlsServerProcess() {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        close(output_);
    }
    // A copy would signal and wait for the same process, and close the same descriptor, a second
    // time.
    TlsServerProcess(const TlsServerProcess &) = delete;
    TlsServerProcess &operator=(const TlsServerProcess &) = delete;

    std::uint16_t tls_port() const { return tls_port_; }

private:
    // The "listening with TLS on 127.0.0.1:<port>" line, within 10 s.
    std::uint16_t await_tls_port() {
        constexpr std::string_view marker = "listening with TLS on 127.0.0.1:";
        std::string seen;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < give_up) {
            // Waiting in slices of 100 ms brings the loop back to its deadline even when the
            // server prints nothing. A timeout and an interrupted poll both just go round again.
            pollfd readable{output_, POLLIN, 0};
            if (poll(&readable, 1, 100) <= 0) continue;
            char buffer[256];
            const ssize_t n = read(output_, buffer, sizeof buffer);
            // poll reported the pipe ready, so zero bytes here means end of file: the child closed
            // its output, normally by exiting.
            if (n <= 0) fail("the server exited before listening");
            seen.append(buffer, static_cast<std::size_t>(n));
            const std::size_t at = seen.find(marker);
            const std::size_t end = at == std::string::npos ? at : seen.find('\n', at);
            if (end == std::string::npos) continue;
            std::uint16_t port = 0;
            std::from_chars(seen.data() + at + marker.size(), seen.data() + end, port);
            return port;
        }
        fail("the server did not start listening with TLS within 10 s");
    }

    pid_t pid_ = -1;
    int output_ = -1;
    std::uint16_t tls_port_ = 0;
};

// ---- The TLS floor: what any TLS client must spend at least ---------------

// One blocking TLS connection: requests written with SSL_write, replies
// read with SSL_read of at most 16384 bytes and only framed and counted.
class TlsFloor {
public:
    TlsFloor(std::uint16_t port, const std::string &ca_file) {
        ctx_ = SSL_CTX_new(TLS_client_method());
        // The run's own CA file is loaded as the trust anchor, which the peer verification set
        // below relies on.
        if (ctx_ == nullptr || SSL_CTX_load_verify_locations(ctx_, ca_file.c_str(), nullptr) != 1)
            fail("floor: SSL_CTX");
        SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
        socket_ = socket(AF_INET, SOCK_STREAM, 0);
        const int on = 1;
        // Without this, Nagle's algorithm could hold back a small request until earlier data is
        // acknowledged, and that wait would show up in the wall time.
        setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(socket_, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
            fail("floor: connect");
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, socket_);
        // With this mode a client handshake fails when the server's certificate does not chain to
        // the loaded CA.
        SSL_set_verify(ssl_, SSL_VERIFY_PEER, nullptr);
        // This sends the server name in the handshake; it is the call behind the
        // SSL_set_tlsext_host_name macro. It does not check anything, which is left to
        // SSL_set1_host.
        SSL_ctrl(ssl_, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                 const_cast<char *>("localhost"));
        SSL_set1_host(ssl_, "localhost");
        if (SSL_connect(ssl_) != 1) fail("floor: handshake");
    }
    ~TlsFloor() {
        // SSL_set_fd does not hand over the descriptor, so SSL_free leaves the socket open and it
        // is closed separately.
        SSL_free(ssl_);
        SSL_CTX_free(ctx_);
        close(socket_);
    }
    TlsFloor(const TlsFloor &) = delete;
    TlsFloor &operator=(const TlsFloor &) = delete;

    const char *cipher() const { return SSL_get_cipher_name(ssl_); }

    // Sends the whole view, advancing by what each call accepted. An empty view makes no call at
    // all. The size is narrowed to int, so one view must stay below 2 GiB.
    void send_all(std::string_view bytes) {
        while (!bytes.empty()) {
            const int sent = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
            if (sent <= 0) fail("floor: SSL_write");
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
    }
    // Reads until count more replies have been framed. The goal builds on the scanner's running
    // total: with 30 replies already seen and a count of 10, it stops at 40. A reply may span
    // several reads, so the same scanner has to be passed for the whole connection.
    void receive_replies(ReplyScanner &scanner, std::size_t count) {
        const std::size_t goal = scanner.replies() + count;
        while (scanner.replies() < goal) {
            const int got = SSL_read(ssl_, buffer_.data(), static_cast<int>(buffer_.size()));
            if (got <= 0) fail("floor: SSL_read");
            scanner.scan(buffer_.data(), static_cast<std::size_t>(got));
        }
        // The last read may bring more than was due. A total above the goal means extra whole
        // replies, and a scanner stopped inside a reply means a partial one; both show that
        // requests and replies are out of step.
        if (scanner.replies() != goal || !scanner.between_replies())
            fail("floor: bytes beyond the replies due");
    }

private:
    SSL_CTX *ctx_ = nullptr;
    int socket_ = -1;
    SSL *ssl_ = nullptr;
    // 16384 bytes is the largest plaintext of one TLS record, and SSL_read returns data from at
    // most one record per call, so a larger buffer would not save calls.
    std::array<char, 16384> buffer_;
};

// ---- talmoro over TLS -------------------------------------------------------

void expect_text(const tovraReply &reply, int type, std::string_view text) {
    // The type is compared first, so text and length are read just from a reply of the expected
    // kind. Comparing by length keeps zero bytes in a value significant.
    if (reply.type != type || std::string_view(reply.str, static_cast<std::size_t>(reply.len)) != text)
        fail("wrong reply: expected \"" + std::string(text) + "\"");
}

// The two ways of passing a command: a format string that is parsed on each call, or arrays of
// pointers and lengths.
enum class Form { format, argv };

// One talmoro connection over TLS that turns each error into an exception. The append methods
// queue commands, and next_reply must then be called once for each, in the same order.
class LibraryClient {
public:
    LibraryClient(std::uint16_t port, const tovraTlsConfig *tls, Form form, const Dataset &data)
        : form_(form), data_(data) {
        context_ = tovraConnectWithTimeout("127.0.0.1", port, timeval{10, 0});
        // The order matters: the null test guards the read of err, and TLS has to be set up before
        // the first command is sent. The 10 s limit then applies to later commands as well, so a
        // stuck server fails the run.
        if (context_ == nullptr || context_->err != 0 || tovraSecureConnection(context_, tls) != TOVRA_OK ||
            tovraSetTimeout(context_, timeval{10, 0}) != TOVRA_OK)
            failed();
    }
    ~LibraryClient() { tovraFree(context_); }
    LibraryClient(const LibraryClient &) = delete;
    LibraryClient &operator=(const LibraryClient &) = delete;

    void append_set(int i) {
        const std::string_view value = data_.value(i);
        if (form_ == Form::format) {
            // %b takes a pointer and a size_t length, so the value needs no terminator and may
            // hold any byte.
            check(tovraAppendCommand(context_, "SET key:%d %b", i, value.data(), value.size()));
        } else {
            // keys[i] has to spell the same text as "key:%d" with i, because store_keys writes in
            // the argv form and the format client reads those keys back.
            const std::string &key = data_.keys[static_cast<std::size_t>(i)];
            const char *argv[] = {"SET", key.data(), value.data()};
            const std::size_t lengths[] = {3, key.size(), value.size()};
            check(tovraAppendCommandArgv(context_, 3, argv, lengths));
        }
    }
    void append_get(int i) {
        if (form_ == Form::format) {
            check(tovraAppendCommand(context_, "GET key:%d", i));
        } else {
            const std::string &key = data_.keys[static_cast<std::size_t>(i)];
            const char *argv[] = {"GET", key.data()};
            const std::size_t lengths[] = {3, key.size()};
            check(tovraAppendCommandArgv(context_, 2, argv, lengths));
        }
    }
    // The format form passes just a pointer for %s, so big_key must be null-terminated; the argv
    // form uses its size.
    Reply get_big() {
        if (form_ == Form::format) return taken(tovraCommand(context_, "GET %s", big_key.data()));
        const char *argv[] = {"GET", big_key.data()};
        const std::size_t lengths[] = {3, big_key.size()};
        return taken(tovraCommandArgv(context_, 2, argv, lengths));
    }
    Reply lrange() {
        if (form_ == Form::format) return taken(tovraCommand(context_, "LRANGE %s 0 -1", list_key.data()));
        // The range 0 to -1 covers the whole list. Each length must match its literal: 6 for
        // LRANGE, 1 for "0" and 2 for "-1".
        const char *argv[] = {"LRANGE", list_key.data(), "0", "-1"};
        const std::size_t lengths[] = {6, list_key.size(), 1, 2};
        return taken(tovraCommandArgv(context_, 4, argv, lengths));
    }
    Reply next_reply() {
        void *reply = nullptr;
        // On failure the pointer is reset to null, so taken() raises the context's error whatever
        // the call left in it.
        if (tovraGetReply(context_, &reply) != TOVRA_OK) reply = nullptr;
        return taken(reply);
    }
    // The line serves as the format string itself, so a percent sign in it would be read as a
    // conversion.
    Reply command(const char *line) { return taken(tovraCommand(context_, line)); }
    Reply set_big() {
        return taken(tovraCommand(context_, "SET %s %b", big_key.data(), data_.big_value.data(),
                                  data_.big_value.size()));
    }
    void append_item(const std::string &item) {
        check(tovraAppendCommand(context_, "RPUSH %s %s", list_key.data(), item.c_str()));
    }

private:
    // The message is copied into a string before the throw, so it outlives the context that
    // unwinding may free.
    [[noreturn]] void failed() const {
        fail(context_ == nullptr ? std::string("talmoro: no memory for a context")
                                 : "talmoro: " + std::string(context_->errmsg));
    }
    void check(int result) const {
        if (result != TOVRA_OK) failed();
    }
    // Null means the connection failed. An error reply from the server is not null and passes
    // through, so callers check type or content themselves.
    Reply taken(void *reply) const {
        if (reply == nullptr) failed();
        return Reply(static_cast<tovraReply *>(reply));
    }

    tovraContext *context_ = nullptr;
    Form form_;
    // Held by reference: the dataset must outlive the client.
    const Dataset &data_;
};

// ---- Workloads -----------------------------------------------------------------

struct Setup {
    std::uint16_t port;
    const tovraTlsConfig *tls;
    const Dataset &data;
};

// Gives each W2 run an empty store, so SET creates keys anew instead of overwriting those of the
// previous client.
void flush_all(const Setup &setup) {
    LibraryClient client(setup.port, setup.tls, Form::argv, setup.data);
    expect_text(*client.command("FLUSHALL"), TOVRA_REPLY_STATUS, "OK");
}

void store_keys(const Setup &setup) {
    LibraryClient client(setup.port, setup.tls, Form::argv, setup.data);
    expect_text(*client.command("FLUSHALL"), TOVRA_REPLY_STATUS, "OK");
    // Each batch is queued whole and its replies are drained before the next. The inner loops do
    // not clip the last batch, so pipelined_count must be a multiple of batch_size.
    for (int first = 0; first < pipelined_count; first += batch_size) {
        for (int i = first; i < first + batch_size; ++i) client.append_set(i);
        for (int i = first; i < first + batch_size; ++i)
            expect_text(*client.next_reply(), TOVRA_REPLY_STATUS, "OK");
    }
}

void store_big_value(const Setup &setup) {
    LibraryClient client(setup.port, setup.tls, Form::argv, setup.data);
    expect_text(*client.set_big(), TOVRA_REPLY_STATUS, "OK");
}

void build_list(const Setup &setup) {
    LibraryClient client(setup.port, setup.tls, Form::argv, setup.data);
    // The reply is not checked, since the list may or may not exist yet. The key written here must
    // be the one list_key names.
    client.command("DEL list");
    for (const std::string &item : setup.data.items) client.append_item(item);
    // RPUSH answers with the new length, so the i-th reply must be i. This also proves that the
    // list began empty: with 1,000 items left over, the first answer would be 1001.
    for (int i = 1; i <= list_length; ++i)
        if (client.next_reply()->integer != i) fail("wrong reply to RPUSH");
}

void sets_floor(const Dataset &data, TlsFloor &floor) {
    pipelined_floor(data.sets, data.set_batch_ends, batch_size, "+OK", floor);
}

// The dataset parameter is unused because the client holds its own reference; it is there to fit
// the function pointer in Workload.
void sets(const Dataset &, LibraryClient &client) {
    for (int first = 0; first < pipelined_count; first += batch_size) {
        for (int i = first; i < first + batch_size; ++i) client.append_set(i);
        for (int i = first; i < first + batch_size; ++i)
            expect_text(*client.next_reply(), TOVRA_REPLY_STATUS, "OK");
    }
}

void gets_floor(const Dataset &data, TlsFloor &floor) {
    pipelined_floor(data.gets, data.get_batch_ends, batch_size, header_line('$', value_size), floor);
}

void gets(const Dataset &data, LibraryClient &client) {
    for (int first = 0; first < pipelined_count; first += batch_size) {
        for (int i = first; i < first + batch_size; ++i) client.append_get(i);
        // Each value is compared in full inside the timed section, so this cost counts towards
        // talmoro's CPU time, while the floor is given just the header line to expect.
        for (int i = first; i < first + batch_size; ++i)
            expect_text(*client.next_reply(), TOVRA_REPLY_STRING, data.value(i));
    }
}

void big_gets_floor(const Dataset &data, TlsFloor &floor) {
    round_trips_floor(data.get_big, header_line('$', big_value_size), big_get_count, floor);
}

void big_gets(const Dataset &, LibraryClient &client) {
    // Comparing the length alone keeps a 1 MiB comparison out of each timed operation, and still
    // catches a missing value or an error reply.
    for (int i = 0; i < big_get_count; ++i)
        if (client.get_big()->len != big_value_size) fail("wrong length of the 1 MiB value");
}

void lranges_floor(const Dataset &data, TlsFloor &floor) {
    round_trips_floor(data.lrange, header_line('*', list_length), lrange_count, floor);
}

void lranges(const Dataset &data, LibraryClient &client) {
    for (int i = 0; i < lrange_count; ++i) {
        const Reply reply = client.lrange();
        // Type and count are checked before any element is touched. The index list_length - 1
        // below relies on the dataset holding list_length items.
        if (reply->type != TOVRA_REPLY_ARRAY || reply->elements != data.items.size())
            fail("wrong LRANGE reply");
        expect_text(*reply->element[0], TOVRA_REPLY_STRING, data.items.front());
        expect_text(*reply->element[list_length - 1], TOVRA_REPLY_STRING, data.items.back());
    }
}

// One row of the suite. setup runs untimed before every client's turn, and operations must equal
// the number of commands that both floor and library issue, since CPU time is divided by it.
struct Workload {
    const char *name;
    int operations;
    void (*setup)(const Setup &);
    void (*floor)(const Dataset &, TlsFloor &);
    void (*library)(const Dataset &, LibraryClient &);
};

constexpr Workload workloads[] = {
    {"W2 pipelined SET", pipelined_count, flush_all, sets_floor, sets},
    {"W3 pipelined GET", pipelined_count, store_keys, gets_floor, gets},
    {"W4 1 MiB GET", big_get_count, store_big_value, big_gets_floor, big_gets},
    {"W5 LRANGE of 1,000", lrange_count, build_list, lranges_floor, lranges},
};

// ---- Measuring -------------------------------------------------------------------

enum class Client { floor, format, argv };
// The order must follow the Client enumeration, because run() casts an index into this array to a
// Client. The floor has to stay at index 0, where print_table looks for the divisor.
constexpr const char *client_names[] = {"tls-floor", "format", "argv"};
constexpr std::size_t client_count = std::size(client_names);

// Prepares the server's data, connects, and then measures the workload alone, so the handshake and
// the closing of the connection stay out of the figures. cipher is written just on floor runs and
// otherwise keeps its value.
Sample run_once(const Workload &workload, Client client, const Setup &setup, const std::string &ca_file,
                std::string &cipher) {
    workload.setup(setup);
    if (client == Client::floor) {
        TlsFloor floor(setup.port, ca_file);
        cipher = floor.cipher();
        return measure([&] { workload.floor(setup.data, floor); });
    }
    LibraryClient library(setup.port, setup.tls, client == Client::format ? Form::format : Form::argv,
                          setup.data);
    return measure([&] { workload.library(setup.data, library); });
}

// Gives 5 without arguments. The whole text must be a positive number that fits an int, so "0",
// "-2" and "3x" all end in the usage message.
int parse_runs(int argc, char **argv) {
    if (argc == 1) return 5;
    int runs = 0;
    if (argc == 3 && std::string_view(argv[1]) == "--runs") {
        const std::string_view text = argv[2];
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), runs);
        if (ec == std::errc() && end == text.data() + text.size() && runs > 0) return runs;
    }
    fail("usage: tls_bench [--runs N]");
}

void print_table(const std::vector<std::array<Cell, client_count>> &cells, int runs,
                 const std::string &cipher) {
    std::printf(
        "over TLS (%s); client CPU = user + system time of the client thread (getrusage), median of %d "
        "run%s;\n"
        "vs floor = median of the per-run CPU ratios to the TLS floor, lowest and highest in brackets\n\n",
        cipher.c_str(), runs, runs == 1 ? "" : "s");
    std::printf("%-20s %-10s %8s %11s %22s  %s\n", "workload", "client", "wall s", "CPU ns/op", "vs floor",
                "target");
    for (std::size_t w = 0; w < std::size(workloads); ++w) {
        for (std::size_t c = 0; c < client_count; ++c) {
            const Cell &cell = cells[w][c];
            // CPU seconds become nanoseconds per operation: 0.25 s for the 500 GETs of W4 prints
            // as 500000.
            std::printf("%-20s %-10s %8.3f %11.0f", workloads[w].name, client_names[c], median(cell.wall),
                        median(cell.cpu) * 1e9 / workloads[w].operations);
            if (c != 0) {
                // Client and floor are paired within the same run before the median is taken, so a
                // slow spell of the machine affects both sides of a ratio. Client times of 2.4,
                // 3.3 and 2.6 s against floor times of 2.0, 3.0 and 2.0 s give 1.2, 1.1 and 1.3:
                // the row shows 1.20x (1.10..1.30) and meets the target.
                std::vector<double> ratios;
                for (std::size_t run = 0; run < cell.cpu.size(); ++run)
                    ratios.push_back(cell.cpu[run] / cells[w][0].cpu[run]);
                const double ratio = median(ratios);
                const auto [lowest, highest] = std::minmax_element(ratios.begin(), ratios.end());
                std::printf(" %6.2fx (%5.2f..%5.2f)  within %.1fx: %s", ratio, *lowest, *highest, target,
                            ratio <= target ? "met" : "MISSED");
            }
            std::printf("\n");
        }
    }
}

int run(int argc, char **argv) {
    const int runs = parse_runs(argc, argv);
    // Declared before the server, and so destroyed after it: the child is given paths to these
    // files and is stopped before they go.
    const talmoro::testing::TlsCertificates certificates;
    if (!certificates.ok()) fail("certificates: " + certificates.error());
    char why[128] = "";
    const std::unique_ptr<tovraTlsConfig, void (*)(tovraTlsConfig *)> tls(
        tovraTlsConfigCreate(certificates.ca_file.c_str(), nullptr, nullptr, nullptr, "localhost", why,
                             sizeof why),
        tovraTlsConfigFree);
    if (!tls) fail(std::string("TLS configuration: ") + why);
    const Dataset data = make_dataset();
    TlsServerProcess server(certificates);
    const Setup setup{server.tls_port(), tls.get(), data};

    std::vector<std::array<Cell, client_count>> cells(std::size(workloads));
    std::string cipher;
    for (int r = 0; r < runs; ++r) {
        for (std::size_t w = 0; w < std::size(workloads); ++w) {
            // The order rotates, so that no client always runs first.
            for (std::size_t k = 0; k < client_count; ++k) {
                // With three clients, run 0 goes floor, format, argv; run 1 format, argv, floor;
                // run 2 argv, floor, format.
                const std::size_t c = (k + static_cast<std::size_t>(r)) % client_count;
                // Progress goes to stderr, which leaves the table alone on stdout.
                std::fprintf(stderr, "run %d/%d: %s, %s\n", r + 1, runs, workloads[w].name, client_names[c]);
                const Sample sample =
                    run_once(workloads[w], static_cast<Client>(c), setup, certificates.ca_file, cipher);
                // Each client adds one sample per run, so the position in the vector is the run
                // number; the ratios in print_table depend on that.
                cells[w][c].wall.push_back(sample.wall_seconds);
                cells[w][c].cpu.push_back(sample.cpu_seconds);
            }
        }
    }
    print_table(cells, runs, cipher);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    // A server that dies mid-run must fail the run, not kill the driver.
    signal(SIGPIPE, SIG_IGN);
    // An exception nobody catches may end the program without unwinding. Catching it here ensures
    // that a server already started is stopped before the message is printed.
    try {
        return run(argc, argv);
    } catch (const std::exception &failure) {
        std::fprintf(stderr, "tls_bench: %s\n", failure.what());
        return 1;
    }
}
