// The example program: connects to the server on 127.0.0.1:6379, runs a
// fixed sequence of commands and prints the replies of interest.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include <talmoro/talmoro.h>

#include "platform/winsock.h"

namespace {

namespace winsock = talmoro::winsock;

constexpr std::uint16_t requested_version = 0x0202;

void start_sockets() {
    winsock::WSADATA data{};
    if (winsock::WSAStartup(requested_version, &data) != 0 || data.wVersion != requested_version)
        std::fputs("Error initialising Windows sockets.\n", stderr);
}

[[noreturn]] void fail(tovraContext *c) {
    std::printf("Connection error: %s\n", c->errmsg);
    tovraFree(c);
    winsock::WSACleanup();
    std::exit(1);
}

// The reply to one command; a broken connection ends the program, so no
// line is ever printed from a reply that isn't there.
tovraReply *command(tovraContext *c, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    void *reply = tovravCommand(c, format, ap);
    va_end(ap);
    if (reply == nullptr) fail(c);
    return static_cast<tovraReply *>(reply);
}

// printf's %s of a reply's text, with a reply that has none shown as (null).
const char *text(const tovraReply *reply) { return reply->str != nullptr ? reply->str : "(null)"; }

// Prints "<label>: <text>" and releases the reply.
void print_text(const char *label, tovraReply *reply) {
    std::printf("%s: %s\n", label, text(reply));
    freeReplyObject(reply);
}

// Prints "<label>: <integer>" and releases the reply.
void print_integer(const char *label, tovraReply *reply) {
    std::printf("%s: %lld\n", label, reply->integer);
    freeReplyObject(reply);
}

}  // namespace

int main() {
    start_sockets();

    const struct timeval timeout = {1, 500000};
    tovraContext *c = tovraConnectWithTimeout("127.0.0.1", 6379, timeout);
    if (c == nullptr) {
        std::puts("Connection error: can't allocate the connection context");
        winsock::WSACleanup();
        return 1;
    }
    if (c->err != 0) fail(c);

    print_text("PING", command(c, "PING"));
    print_text("SET", command(c, "SET %s %s", "foo", "hello world"));
    print_text("SET (binary API)", command(c, "SET %b %b", "bar", std::size_t{3}, "hello", std::size_t{5}));
    print_text("GET foo", command(c, "GET foo"));
    print_integer("INCR counter", command(c, "INCR counter"));
    print_integer("INCR counter", command(c, "INCR counter"));

    freeReplyObject(command(c, "DEL mylist"));
    for (int j = 0; j < 10; ++j) {
        char number[64];
        std::snprintf(number, sizeof number, "%d", j);
        freeReplyObject(command(c, "LPUSH mylist element-%s", number));
    }

    tovraReply *list = command(c, "LRANGE mylist 0 -1");
    if (list->type == TOVRA_REPLY_ARRAY) {
        for (unsigned int j = 0; j < list->elements; ++j) std::printf("%u) %s\n", j, text(list->element[j]));
    }
    freeReplyObject(list);

    tovraFree(c);
    winsock::WSACleanup();
    return 0;
}
