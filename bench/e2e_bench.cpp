// End-to-end figures: five workloads against the in-memory server running
// as a child process on loopback, one connection per workload and client,
// for talmoro's format form, its argv form, its argv form taking replies as
// views (tovraGetReplyView), the C++ interface's format(...), typed
// command(...) and views (pipeline::execute_each and command with a
// wire_view callable), and the floor client. Prints wall time and client
// CPU per operation with its ratio to the floor's (and, for the C++ rows, to
// the C form they are built on); any wrong reply ends the run with a message
// and exit status 1.
//
//   e2e_bench [--runs N] [--only W<k>]
//             [--client floor|format|argv|view|cpp-format|cpp-args|cpp-view]
//             [--transport tcp|unix] [--protocol 2|3]
//
// Figures are the median of N runs (default 5). --only and --client narrow
// the run to one workload or one client, for profiling. --transport unix
// runs the table over a Unix-domain socket of the server instead, for the
// floor and the C forms (the C++ interface connects over TCP only).
// --protocol 3 has the C forms' contexts say HELLO 3 first (the floor and
// the C++ rows keep the first protocol); the workloads' replies have the
// same bytes in both.

#include <talmoro/talmoro.h>
#include <talmoro/talmoro.hpp>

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

#include <unistd.h>

#include "e2e_context.h"
#include "e2e_floor.h"
#include "e2e_server.h"
#include "e2e_timing.h"
#include "e2e_workloads.h"

namespace {

using talmoro::bench::ArgumentVector;
using talmoro::bench::batch_size;
using talmoro::bench::big_key;
using talmoro::bench::big_value_size;
using talmoro::bench::Cell;
using talmoro::bench::connect_context;
using talmoro::bench::connect_unix_context;
using talmoro::bench::Dataset;
using talmoro::bench::FloorConnection;
using talmoro::bench::header_line;
using talmoro::bench::list_key;
using talmoro::bench::list_length;
using talmoro::bench::make_dataset;
using talmoro::bench::measure;
using talmoro::bench::median;
using talmoro::bench::pipelined_count;
using talmoro::bench::pipelined_floor;
using talmoro::bench::Reply;
using talmoro::bench::round_trips_floor;
using talmoro::bench::Sample;
using talmoro::bench::ServerProcess;
using talmoro::bench::value_size;

constexpr int ping_count = 20'000;
constexpr int big_get_count = 100;
constexpr int lrange_count = 400;
constexpr int whole_rounds = 5;  // W1 to W3: each turn is the whole workload
constexpr int big_get_rounds = 120;
constexpr int lrange_rounds = 40;

// ---- Reply checks --------------------------------------------------------

std::string describe(const tovraReply &reply) {
    switch (reply.type) {
        case TOVRA_REPLY_STRING:
        case TOVRA_REPLY_STATUS:
        case TOVRA_REPLY_ERROR: {
            // The first bytes, readable: a value may be binary.
            std::string head(reply.str, static_cast<std::size_t>(std::min(reply.len, 40)));
            for (char &byte : head)
                if (byte < 0x20 || byte > 0x7e) byte = '.';
            return "type " + std::to_string(reply.type) + " \"" + head + "\" (" + std::to_string(reply.len) +
                   " bytes)";
        }
        case TOVRA_REPLY_INTEGER: return "integer " + std::to_string(reply.integer);
        case TOVRA_REPLY_ARRAY: return "array of " + std::to_string(reply.elements);
        default: return "type " + std::to_string(reply.type);
    }
}

[[noreturn]] void wrong_reply(const tovraReply &reply, const std::string &expected) {
    throw std::runtime_error("wrong reply: got " + describe(reply) + ", expected " + expected);
}

void expect_status(const tovraReply &reply, std::string_view text) {
    if (reply.type != TOVRA_REPLY_STATUS ||
        std::string_view(reply.str, static_cast<std::size_t>(reply.len)) != text)
        wrong_reply(reply, "status " + std::string(text));
}

void expect_string(const tovraReply &reply, std::string_view value) {
    if (reply.type != TOVRA_REPLY_STRING ||
        std::string_view(reply.str, static_cast<std::size_t>(reply.len)) != value)
        wrong_reply(reply, "string \"" + std::string(value) + "\"");
}

void expect_integer(const tovraReply &reply, long long value) {
    if (reply.type != TOVRA_REPLY_INTEGER || reply.integer != value)
        wrong_reply(reply, "integer " + std::to_string(value));
}

void expect_length(const tovraReply &reply, int length) {
    if (reply.type != TOVRA_REPLY_STRING || reply.len != length)
        wrong_reply(reply, "a string of " + std::to_string(length) + " bytes");
}

// The element count, and the first and last elements for their order.
void expect_items(const tovraReply &reply, const std::vector<std::string> &items) {
    const std::string expected = "array of " + std::to_string(items.size());
    if (reply.type != TOVRA_REPLY_ARRAY || reply.elements != items.size()) wrong_reply(reply, expected);
    expect_string(*reply.element[0], items.front());
    expect_string(*reply.element[items.size() - 1], items.back());
}

// The same checks on a reply taken as a view.
std::string_view text_of(const tovraReplyView &view) {
    return {view.str, static_cast<std::size_t>(view.len)};
}

[[noreturn]] void wrong_view(const tovraReplyView &view, const std::string &expected) {
    std::string got = "type " + std::to_string(view.type);
    if (view.str != nullptr) got += " \"" + std::string(text_of(view).substr(0, 40)) + "\"";
    throw std::runtime_error("wrong reply: got " + got + ", expected " + expected);
}

void expect_status(const tovraReplyView &view, std::string_view text) {
    if (view.type != TOVRA_REPLY_STATUS || text_of(view) != text)
        wrong_view(view, "status " + std::string(text));
}

void expect_string(const tovraReplyView &view, std::string_view value) {
    if (view.type != TOVRA_REPLY_STRING || text_of(view) != value)
        wrong_view(view, "string \"" + std::string(value) + "\"");
}

void expect_length(const tovraReplyView &view, int length) {
    if (view.type != TOVRA_REPLY_STRING || view.len != length)
        wrong_view(view, "a string of " + std::to_string(length) + " bytes");
}

// A view has no random access that is cheap: every element is walked, and
// the count, the first and the last checked as for a record.
void expect_items(const tovraReplyView &view, const std::vector<std::string> &items) {
    if (view.type != TOVRA_REPLY_ARRAY || view.elements != items.size())
        wrong_view(view, "array of " + std::to_string(items.size()));
    tovraReplyViewIterator it;
    tovraReplyViewIterate(&view, &it);
    tovraReplyView element;
    std::size_t index = 0;
    while (tovraReplyViewNext(&it, &element) != 0) {
        if (index == 0) expect_string(element, items.front());
        ++index;
    }
    expect_string(element, items.back());
}

// ---- talmoro clients -----------------------------------------------------

enum class Form { format, argv };

// Where the clients connect: the server's TCP port on 127.0.0.1, or its
// Unix-domain socket when `unix_socket` is not empty.
struct Endpoint {
    std::uint16_t port;
    std::string unix_socket;
    int protocol;  // 3: the library's contexts say HELLO 3 first
};

tovraContext *connect_to(const Endpoint &endpoint) {
    tovraContext *c = endpoint.unix_socket.empty() ? connect_context(endpoint.port)
                                                   : connect_unix_context(endpoint.unix_socket);
    if (endpoint.protocol != 3) return c;
    const Reply hello(tovraHello(c, 3, nullptr, nullptr, nullptr));
    if (hello == nullptr || hello->type != TOVRA_REPLY_MAP) {
        tovraFree(c);
        throw std::runtime_error("talmoro: HELLO 3 was not answered with a map");
    }
    return c;
}

std::unique_ptr<FloorConnection> open_floor(const Endpoint &endpoint) {
    if (endpoint.unix_socket.empty()) return std::make_unique<FloorConnection>(endpoint.port);
    return std::make_unique<FloorConnection>(endpoint.unix_socket);
}

// One blocking connection driven through either form of the command calls.
class LibraryClient {
public:
    LibraryClient(const Endpoint &endpoint, Form form, const Dataset &data)
        : context_(connect_to(endpoint)), form_(form), data_(data) {}
    ~LibraryClient() { tovraFree(context_); }
    LibraryClient(const LibraryClient &) = delete;
    LibraryClient &operator=(const LibraryClient &) = delete;

    Reply ping() {
        if (form_ == Form::format) return taken(tovraCommand(context_, "PING"));
        return command(std::array<std::string_view, 1>{"PING"});
    }
    void append_set(int i) {
        if (form_ == Form::format) {
            const std::string_view value = data_.value(i);
            appended(tovraAppendCommand(context_, "SET key:%d %b", i, value.data(), value.size()));
        } else {
            append(std::array<std::string_view, 3>{"SET", key(i), data_.value(i)});
        }
    }
    void append_get(int i) {
        if (form_ == Form::format)
            appended(tovraAppendCommand(context_, "GET key:%d", i));
        else
            append(std::array<std::string_view, 2>{"GET", key(i)});
    }
    Reply get_big() {
        if (form_ == Form::format) return taken(tovraCommand(context_, "GET %s", big_key.data()));
        return command(std::array<std::string_view, 2>{"GET", big_key});
    }
    Reply lrange() {
        if (form_ == Form::format) return taken(tovraCommand(context_, "LRANGE %s 0 -1", list_key.data()));
        return command(std::array<std::string_view, 4>{"LRANGE", list_key, "0", "-1"});
    }
    Reply next_reply() {
        void *reply = nullptr;
        if (tovraGetReply(context_, &reply) != TOVRA_OK) reply = nullptr;
        return taken(reply);
    }
    // The next reply as a view, valid until the next call on the context.
    const tovraReplyView &next_view() {
        if (tovraGetReplyView(context_, &view_) != TOVRA_OK) context_failed();
        return view_;
    }
    // A command in the argv form and its reply as a view.
    template <std::size_t N>
    const tovraReplyView &command_view(const std::array<std::string_view, N> &args) {
        append(args);
        return next_view();
    }

    template <std::size_t N>
    void append(const std::array<std::string_view, N> &args) {
        ArgumentVector argv(args);
        appended(tovraAppendCommandArgv(context_, argv.count, argv.pointers.data(), argv.lengths.data()));
    }
    template <std::size_t N>
    Reply command(const std::array<std::string_view, N> &args) {
        ArgumentVector argv(args);
        return taken(tovraCommandArgv(context_, argv.count, argv.pointers.data(), argv.lengths.data()));
    }

private:
    std::string_view key(int i) const { return data_.keys[static_cast<std::size_t>(i)]; }

    [[noreturn]] void context_failed() const {
        throw std::runtime_error("talmoro: error " + std::to_string(context_->err) + ": " + context_->errmsg);
    }
    void appended(int result) const {
        if (result != TOVRA_OK) context_failed();
    }
    Reply taken(void *reply) const {
        if (reply == nullptr) context_failed();
        return Reply(static_cast<tovraReply *>(reply));
    }

    tovraContext *context_;
    Form form_;
    const Dataset &data_;
    tovraReplyView view_{};
};

// One connection driven through the C++ interface, in either form. Replies
// are checked on their C records, exactly as the C clients check theirs.
class CppClient {
public:
    CppClient(std::uint16_t port, Form form, const Dataset &data)
        : conn_(
              talmoro::connection::connect("127.0.0.1", port, {.connect_timeout = std::chrono::seconds(10)})),
          form_(form),
          data_(data) {}

    talmoro::reply ping() { return form_ == Form::format ? conn_.format("PING") : conn_.command("PING"); }
    void add_set(talmoro::pipeline &p, int i) const {
        if (form_ == Form::format) {
            const std::string_view value = data_.value(i);
            p.format("SET key:%d %b", i, value.data(), value.size());
        } else {
            p.add("SET", key(i), data_.value(i));
        }
    }
    void add_get(talmoro::pipeline &p, int i) const {
        if (form_ == Form::format)
            p.format("GET key:%d", i);
        else
            p.add("GET", key(i));
    }
    talmoro::reply get_big() {
        return form_ == Form::format ? conn_.format("GET %s", big_key.data()) : conn_.command("GET", big_key);
    }
    talmoro::reply lrange() {
        return form_ == Form::format ? conn_.format("LRANGE %s 0 -1", list_key.data())
                                     : conn_.command("LRANGE", list_key, 0, -1);
    }
    talmoro::connection &connection() { return conn_; }
    const std::string &key(int i) const { return data_.keys[static_cast<std::size_t>(i)]; }

private:
    talmoro::connection conn_;
    Form form_;
    const Dataset &data_;
};

// ---- Workloads -----------------------------------------------------------

void flush_all(const Dataset &, LibraryClient &setup) {
    expect_status(*setup.command(std::array<std::string_view, 1>{"FLUSHALL"}), "OK");
}

void store_big_value(const Dataset &data, LibraryClient &setup) {
    expect_status(*setup.command(std::array<std::string_view, 3>{"SET", big_key, data.big_value}), "OK");
}

void store_keys(const Dataset &data, LibraryClient &setup) {
    flush_all(data, setup);
    for (int first = 0; first < pipelined_count; first += batch_size) {
        for (int i = first; i < first + batch_size; ++i)
            setup.append(std::array<std::string_view, 3>{"SET", data.keys[static_cast<std::size_t>(i)],
                                                         data.value(i)});
        for (int i = first; i < first + batch_size; ++i) expect_status(*setup.next_reply(), "OK");
    }
}

void build_list(const Dataset &data, LibraryClient &setup) {
    setup.command(std::array<std::string_view, 2>{"DEL", list_key});
    for (const std::string &item : data.items)
        setup.append(std::array<std::string_view, 3>{"RPUSH", list_key, item});
    for (int i = 1; i <= list_length; ++i) expect_integer(*setup.next_reply(), i);
}

void pings_floor(const Dataset &data, FloorConnection &floor) {
    round_trips_floor(data.ping, "+PONG", ping_count, floor);
}

void pings(const Dataset &, LibraryClient &client) {
    for (int i = 0; i < ping_count; ++i) expect_status(*client.ping(), "PONG");
}

void pings_cpp(const Dataset &, CppClient &client) {
    for (int i = 0; i < ping_count; ++i) expect_status(*client.ping().native_handle(), "PONG");
}

void sets_floor(const Dataset &data, FloorConnection &floor) {
    pipelined_floor(data.sets, data.set_batch_ends, batch_size, "+OK", floor);
}

void sets(const Dataset &, LibraryClient &client) {
    for (int first = 0; first < pipelined_count; first += batch_size) {
        for (int i = first; i < first + batch_size; ++i) client.append_set(i);
        for (int i = first; i < first + batch_size; ++i) expect_status(*client.next_reply(), "OK");
    }
}

void sets_cpp(const Dataset &, CppClient &client) {
    talmoro::pipeline p(client.connection());
    for (int first = 0; first < pipelined_count; first += batch_size) {
        for (int i = first; i < first + batch_size; ++i) client.add_set(p, i);
        p.execute_each([](talmoro::reply reply) { expect_status(*reply.native_handle(), "OK"); });
    }
}

void gets_floor(const Dataset &data, FloorConnection &floor) {
    pipelined_floor(data.gets, data.get_batch_ends, batch_size, header_line('$', value_size), floor);
}

void gets(const Dataset &data, LibraryClient &client) {
    for (int first = 0; first < pipelined_count; first += batch_size) {
        for (int i = first; i < first + batch_size; ++i) client.append_get(i);
        for (int i = first; i < first + batch_size; ++i) expect_string(*client.next_reply(), data.value(i));
    }
}

void gets_cpp(const Dataset &data, CppClient &client) {
    talmoro::pipeline p(client.connection());
    for (int first = 0; first < pipelined_count; first += batch_size) {
        for (int i = first; i < first + batch_size; ++i) client.add_get(p, i);
        int i = first;
        p.execute_each([&](talmoro::reply reply) { expect_string(*reply.native_handle(), data.value(i++)); });
    }
}

void big_gets_floor(const Dataset &data, FloorConnection &floor) {
    round_trips_floor(data.get_big, header_line('$', big_value_size), big_get_count, floor);
}

void big_gets(const Dataset &, LibraryClient &client) {
    for (int i = 0; i < big_get_count; ++i) expect_length(*client.get_big(), big_value_size);
}

void big_gets_cpp(const Dataset &, CppClient &client) {
    for (int i = 0; i < big_get_count; ++i) expect_length(*client.get_big().native_handle(), big_value_size);
}

void lranges_floor(const Dataset &data, FloorConnection &floor) {
    round_trips_floor(data.lrange, header_line('*', list_length), lrange_count, floor);
}

void lranges(const Dataset &data, LibraryClient &client) {
    for (int i = 0; i < lrange_count; ++i) expect_items(*client.lrange(), data.items);
}

void lranges_cpp(const Dataset &data, CppClient &client) {
    for (int i = 0; i < lrange_count; ++i) expect_items(*client.lrange().native_handle(), data.items);
}

// The view clients: argv encoding, replies taken as views.

void pings_view(const Dataset &, LibraryClient &client) {
    for (int i = 0; i < ping_count; ++i)
        expect_status(client.command_view(std::array<std::string_view, 1>{"PING"}), "PONG");
}

void pings_cpp_view(const Dataset &, CppClient &client) {
    for (int i = 0; i < ping_count; ++i)
        client.connection().command([](talmoro::wire_view v) { expect_status(v.native_handle(), "PONG"); },
                                    "PING");
}

void sets_view(const Dataset &data, LibraryClient &client) {
    for (int first = 0; first < pipelined_count; first += batch_size) {
        for (int i = first; i < first + batch_size; ++i)
            client.append(std::array<std::string_view, 3>{"SET", data.keys[static_cast<std::size_t>(i)],
                                                          data.value(i)});
        for (int i = first; i < first + batch_size; ++i) expect_status(client.next_view(), "OK");
    }
}

void sets_cpp_view(const Dataset &data, CppClient &client) {
    talmoro::pipeline p(client.connection());
    for (int first = 0; first < pipelined_count; first += batch_size) {
        for (int i = first; i < first + batch_size; ++i) p.add("SET", client.key(i), data.value(i));
        p.execute_each([](talmoro::wire_view v) { expect_status(v.native_handle(), "OK"); });
    }
}

void gets_view(const Dataset &data, LibraryClient &client) {
    for (int first = 0; first < pipelined_count; first += batch_size) {
        for (int i = first; i < first + batch_size; ++i)
            client.append(std::array<std::string_view, 2>{"GET", data.keys[static_cast<std::size_t>(i)]});
        for (int i = first; i < first + batch_size; ++i) expect_string(client.next_view(), data.value(i));
    }
}

void gets_cpp_view(const Dataset &data, CppClient &client) {
    talmoro::pipeline p(client.connection());
    for (int first = 0; first < pipelined_count; first += batch_size) {
        for (int i = first; i < first + batch_size; ++i) p.add("GET", client.key(i));
        int i = first;
        p.execute_each([&](talmoro::wire_view v) { expect_string(v.native_handle(), data.value(i++)); });
    }
}

void big_gets_view(const Dataset &, LibraryClient &client) {
    for (int i = 0; i < big_get_count; ++i)
        expect_length(client.command_view(std::array<std::string_view, 2>{"GET", big_key}), big_value_size);
}

void big_gets_cpp_view(const Dataset &, CppClient &client) {
    for (int i = 0; i < big_get_count; ++i)
        client.connection().command(
            [](talmoro::wire_view v) { expect_length(v.native_handle(), big_value_size); }, "GET", big_key);
}

void lranges_view(const Dataset &data, LibraryClient &client) {
    for (int i = 0; i < lrange_count; ++i)
        expect_items(client.command_view(std::array<std::string_view, 4>{"LRANGE", list_key, "0", "-1"}),
                     data.items);
}

void lranges_cpp_view(const Dataset &data, CppClient &client) {
    for (int i = 0; i < lrange_count; ++i)
        client.connection().command(
            [&](talmoro::wire_view v) { expect_items(v.native_handle(), data.items); }, "LRANGE", list_key, 0,
            -1);
}

struct Workload {
    const char *name;
    int operations;
    double format_target;  // highest CPU ratio to the floor that meets the target
    double argv_target;
    double view_target;
    void (*setup)(const Dataset &, LibraryClient &);  // untimed, before each client; may be null
    void (*floor)(const Dataset &, FloorConnection &);
    void (*library)(const Dataset &, LibraryClient &);
    void (*cpp)(const Dataset &, CppClient &);
    void (*view)(const Dataset &, LibraryClient &);
    void (*cpp_view)(const Dataset &, CppClient &);
    // Rounds per run in which every client takes its turn, on connections
    // kept open across them, so that a slow spell of the machine falls on
    // all clients alike; each round runs `operations`.
    int rounds;
};

constexpr Workload workloads[] = {
    {"W1 sequential PING", ping_count, 1.1, 1.1, 1.1, nullptr, pings_floor, pings, pings_cpp, pings_view,
     pings_cpp_view, whole_rounds},
    {"W2 pipelined SET", pipelined_count, 1.6, 1.3, 1.15, flush_all, sets_floor, sets, sets_cpp, sets_view,
     sets_cpp_view, whole_rounds},
    {"W3 pipelined GET", pipelined_count, 1.6, 1.3, 1.15, store_keys, gets_floor, gets, gets_cpp, gets_view,
     gets_cpp_view, whole_rounds},
    {"W4 1 MiB GET", big_get_count, 1.2, 1.2, 1.2, store_big_value, big_gets_floor, big_gets, big_gets_cpp,
     big_gets_view, big_gets_cpp_view, big_get_rounds},
    {"W5 LRANGE of 1,000", lrange_count, 1.5, 1.5, 1.1, build_list, lranges_floor, lranges, lranges_cpp,
     lranges_view, lranges_cpp_view, lrange_rounds},
};

// Highest CPU ratio of a C++ client to the C form it is built on.
constexpr double cpp_target = 1.05;

// ---- Measuring -----------------------------------------------------------

enum class Client { floor, format, argv, view, cpp_format, cpp_args, cpp_view };
constexpr Client clients[] = {Client::floor,      Client::format,   Client::argv,    Client::view,
                              Client::cpp_format, Client::cpp_args, Client::cpp_view};
constexpr const char *client_names[] = {"floor",      "format",   "argv",    "view",
                                        "cpp-format", "cpp-args", "cpp-view"};
constexpr std::size_t client_count = std::size(clients);

// The C client a C++ client is built on.
constexpr Client c_form_of(Client client) {
    if (client == Client::cpp_format) return Client::format;
    return client == Client::cpp_view ? Client::view : Client::argv;
}
constexpr bool is_cpp(Client client) {
    return client == Client::cpp_format || client == Client::cpp_args || client == Client::cpp_view;
}

// The connections of every selected client, open for a whole run of a
// workload.
class RoundClients {
public:
    RoundClients(const Endpoint &endpoint, const Dataset &data,
                 const std::array<bool, client_count> &selected) {
        for (const Client client : clients) {
            const auto c = static_cast<std::size_t>(client);
            if (!selected[c]) continue;
            if (client == Client::floor)
                floor_ = open_floor(endpoint);
            else if (is_cpp(client))
                cpp_[c] = std::make_unique<CppClient>(endpoint.port, form_of(client), data);
            else
                library_[c] = std::make_unique<LibraryClient>(endpoint, form_of(client), data);
        }
    }

    Sample turn(const Workload &workload, Client client, const Dataset &data) {
        const auto c = static_cast<std::size_t>(client);
        if (client == Client::floor) return measure([&] { workload.floor(data, *floor_); });
        if (client == Client::view) return measure([&] { workload.view(data, *library_[c]); });
        if (client == Client::cpp_view) return measure([&] { workload.cpp_view(data, *cpp_[c]); });
        if (is_cpp(client)) return measure([&] { workload.cpp(data, *cpp_[c]); });
        return measure([&] { workload.library(data, *library_[c]); });
    }

private:
    static Form form_of(Client client) {
        return client == Client::format || client == Client::cpp_format ? Form::format : Form::argv;
    }

    std::unique_ptr<FloorConnection> floor_;
    std::array<std::unique_ptr<LibraryClient>, client_count> library_;
    std::array<std::unique_ptr<CppClient>, client_count> cpp_;
};

// One run of a workload: set up once, then the clients take turns, round
// after round, starting with another one in each round; a client's sample
// is the sum of its turns.
void run_rounds(const Workload &workload, const Dataset &data, const Endpoint &endpoint, LibraryClient &setup,
                const std::array<bool, client_count> &selected, int run,
                std::array<Cell, client_count> &cells) {
    if (workload.setup != nullptr) workload.setup(data, setup);
    RoundClients connections(endpoint, data, selected);
    // An untimed turn each first: a new connection's socket buffers grow
    // with what it receives, to sizes that then decide how many wake-ups a
    // reply costs, and that growth belongs to no client's figure.
    for (std::size_t c = 0; c < client_count; ++c)
        if (selected[c]) (void)connections.turn(workload, clients[c], data);
    std::array<Sample, client_count> sums{};
    std::array<std::vector<double>, client_count> turns;
    for (int round = 0; round < workload.rounds; ++round) {
        for (std::size_t k = 0; k < client_count; ++k) {
            const auto c = (k + static_cast<std::size_t>(run + round)) % client_count;
            if (!selected[c]) continue;
            const Sample sample = connections.turn(workload, clients[c], data);
            sums[c].wall_seconds += sample.wall_seconds;
            sums[c].cpu_seconds += sample.cpu_seconds;
            turns[c].push_back(sample.cpu_seconds);
        }
    }
    for (std::size_t c = 0; c < client_count; ++c) {
        if (!selected[c]) continue;
        cells[c].wall.push_back(sums[c].wall_seconds);
        cells[c].cpu.push_back(sums[c].cpu_seconds);
        cells[c].turn_cpu.push_back(std::move(turns[c]));
    }
}

struct Options {
    int runs = 5;
    std::array<bool, std::size(workloads)> selected_workloads{true, true, true, true, true};
    std::array<bool, client_count> selected_clients{true, true, true, true, true, true, true};
    bool over_unix = false;
    int protocol = 2;
};

// The CPU ratio of a client to another (the floor, or a C form), run by
// run: the median of the rounds' ratios, each of two turns taken moments
// apart, so that a slow spell of the machine that falls on one turn moves
// one ratio of many, not the run's figure.
std::vector<double> ratios_to(const Cell &cell, const Cell &base) {
    std::vector<double> ratios;
    for (std::size_t run = 0; run < cell.turn_cpu.size(); ++run) {
        std::vector<double> rounds;
        for (std::size_t round = 0; round < cell.turn_cpu[run].size(); ++round)
            rounds.push_back(cell.turn_cpu[run][round] / base.turn_cpu[run][round]);
        ratios.push_back(median(rounds));
    }
    return ratios;
}

// " 1.02x ( 0.91.. 1.26)  34%": the median ratio, lowest and highest in
// brackets, and the spread: highest less lowest, over the median.
double print_ratio(const std::vector<double> &ratios) {
    const double ratio = median(ratios);
    const auto [lowest, highest] = std::minmax_element(ratios.begin(), ratios.end());
    std::printf(" %6.2fx (%5.2f..%5.2f) %3.0f%%", ratio, *lowest, *highest,
                (*highest - *lowest) / ratio * 100);
    return ratio;
}

void print_table(const std::vector<std::array<Cell, client_count>> &cells, const Options &options) {
    std::printf(
        "over %s, protocol %d for the C forms; client CPU = user + system time of the client thread\n"
        "(getrusage), median of %d run%s;\n"
        "vs floor = median of the per-run CPU ratios to the floor, lowest and highest in brackets,\n"
        "then their spread (highest - lowest) / median; a run is rounds of turns of every client, and its\n"
        "ratio is the median of the rounds' ratios\n\n",
        options.over_unix ? "a Unix-domain socket" : "TCP on 127.0.0.1", options.protocol, options.runs,
        options.runs == 1 ? "" : "s");
    std::printf("%-20s %-10s %8s %11s %27s  %s\n", "workload", "client", "wall s", "CPU ns/op",
                "vs floor, spread", "target");
    const bool with_floor = options.selected_clients[0];
    for (std::size_t w = 0; w < std::size(workloads); ++w) {
        if (!options.selected_workloads[w]) continue;
        const Workload &workload = workloads[w];
        for (const Client client : clients) {
            const auto c = static_cast<std::size_t>(client);
            if (!options.selected_clients[c]) continue;
            const Cell &cell = cells[w][c];
            std::printf("%-20s %-10s %8.3f %11.0f", workload.name, client_names[c], median(cell.wall),
                        median(cell.cpu) * 1e9 / (workload.operations * workload.rounds));
            if (with_floor && client != Client::floor) {
                const double ratio = print_ratio(ratios_to(cell, cells[w][0]));
                if (!is_cpp(client)) {
                    const double target = client == Client::format ? workload.format_target
                                          : client == Client::view ? workload.view_target
                                                                   : workload.argv_target;
                    std::printf("  within %.2fx: %s", target, ratio <= target ? "met" : "MISSED");
                }
            }
            const auto base = static_cast<std::size_t>(c_form_of(client));
            if (is_cpp(client) && options.selected_clients[base]) {
                std::printf("  vs %s", client_names[base]);
                const double ratio = print_ratio(ratios_to(cell, cells[w][base]));
                std::printf("  within %.2fx: %s", cpp_target, ratio <= cpp_target ? "met" : "MISSED");
            }
            std::printf("\n");
        }
    }
}

// Keeps only entry `wanted` of `selected`; false when there is no such entry.
template <std::size_t N>
bool select_only(std::array<bool, N> &selected, int wanted) {
    if (wanted < 0 || wanted >= static_cast<int>(N)) return false;
    selected.fill(false);
    selected[static_cast<std::size_t>(wanted)] = true;
    return true;
}

int workload_index(std::string_view id) {  // "W1" .. "W5"
    for (std::size_t w = 0; w < std::size(workloads); ++w)
        if (std::string_view(workloads[w].name).substr(0, id.size() + 1) == std::string(id) + ' ')
            return static_cast<int>(w);
    return -1;
}

int client_index(std::string_view name) {
    for (std::size_t c = 0; c < std::size(client_names); ++c)
        if (name == client_names[c]) return static_cast<int>(c);
    return -1;
}

Options parse_options(int argc, char **argv) {
    const std::runtime_error usage(
        "usage: e2e_bench [--runs N] [--only W1..W5] "
        "[--client floor|format|argv|view|cpp-format|cpp-args|cpp-view] "
        "[--transport tcp|unix] [--protocol 2|3]");
    Options options;
    if (argc % 2 == 0) throw usage;
    for (int k = 1; k < argc; k += 2) {
        const std::string_view option = argv[k];
        const std::string_view value = argv[k + 1];
        bool valid = false;
        if (option == "--runs") {
            const auto [last, error] =
                std::from_chars(value.data(), value.data() + value.size(), options.runs);
            valid = error == std::errc() && last == value.data() + value.size() && options.runs > 0;
        } else if (option == "--only") {
            valid = select_only(options.selected_workloads, workload_index(value));
        } else if (option == "--client") {
            valid = select_only(options.selected_clients, client_index(value));
        } else if (option == "--transport") {
            options.over_unix = value == "unix";
            valid = options.over_unix || value == "tcp";
        } else if (option == "--protocol") {
            options.protocol = value == "3" ? 3 : 2;
            valid = value == "2" || value == "3";
        }
        if (!valid) throw usage;
    }
    if (options.over_unix) {
        options.selected_clients[static_cast<std::size_t>(Client::cpp_format)] = false;
        options.selected_clients[static_cast<std::size_t>(Client::cpp_args)] = false;
        options.selected_clients[static_cast<std::size_t>(Client::cpp_view)] = false;
        if (std::find(options.selected_clients.begin(), options.selected_clients.end(), true) ==
            options.selected_clients.end())
            throw usage;  // a C++ client alone
    }
    return options;
}

void run_suite(const Options &options) {
    std::fprintf(stderr, "preparing the requests...\n");
    const Dataset data = make_dataset();
    // Unique to the process, so that concurrent runs never share a socket.
    const std::string unix_socket =
        options.over_unix ? "/tmp/talmoro-e2e-" + std::to_string(getpid()) + ".sock" : std::string();
    ServerProcess server(TOVRA_MEMORY_SERVER_PATH, unix_socket);
    const Endpoint endpoint{server.port(), unix_socket, options.protocol};
    std::vector<std::array<Cell, client_count>> cells(std::size(workloads));
    {
        LibraryClient setup(endpoint, Form::argv, data);
        for (int run = 1; run <= options.runs; ++run) {
            for (std::size_t w = 0; w < std::size(workloads); ++w) {
                if (!options.selected_workloads[w]) continue;
                std::fprintf(stderr, "run %d/%d: %s, %d rounds\n", run, options.runs, workloads[w].name,
                             workloads[w].rounds);
                run_rounds(workloads[w], data, endpoint, setup, options.selected_clients, run, cells[w]);
            }
        }
    }
    server.stop();
    print_table(cells, options);
}

}  // namespace

int main(int argc, char **argv) {
    try {
        run_suite(parse_options(argc, argv));
        return 0;
    } catch (const std::exception &failure) {
        std::fprintf(stderr, "e2e_bench: %s\n", failure.what());
        return 1;
    }
}
