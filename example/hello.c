/* The first program of a C user: connect, set a key, pipeline two
 * commands, read their replies. Built against the installed package
 * alone, as yours would be:
 *
 *   cc hello.c $(pkg-config --cflags --libs talmoro) -o hello
 *   hello [host [port]]      (default 127.0.0.1 6379)
 *
 * Exits with 0 when every reply came, 1 when the connection failed or
 * broke (the error printed), 2 for a bad command line. */
#include <stdio.h>
#include <stdlib.h>

#include <talmoro/talmoro.h>

#ifdef _WIN32
#  include <winsock2.h>
#endif

static int fail(tovraContext *c) {
    printf("Connection error: %s\n", c->errmsg);
    tovraFree(c);
    return 1;
}

static int run(const char *host, int port) {
    struct timeval timeout = {1, 500000};
    tovraContext *c = tovraConnectWithTimeout(host, port, timeout);
    if (c == NULL) return 1; /* out of memory */
    if (c->err) return fail(c);

    /* Spaces separate arguments; %s and %b values are never split. */
    tovraReply *reply = tovraCommand(c, "SET %s %s", "greeting", "hello world");
    if (reply == NULL) return fail(c);
    printf("SET: %s\n", reply->str);
    freeReplyObject(reply);

    /* Pipelining: append several commands, then take their replies in order. */
    tovraAppendCommand(c, "INCRBY hello:visits %d", 1);
    tovraAppendCommand(c, "GET greeting");
    if (tovraGetReply(c, (void **)&reply) != TOVRA_OK) return fail(c);
    printf("visits: %lld\n", reply->integer);
    freeReplyObject(reply);
    if (tovraGetReply(c, (void **)&reply) != TOVRA_OK) return fail(c);
    printf("greeting: %s\n", reply->str);
    freeReplyObject(reply);

    tovraFree(c);
    return 0;
}

int main(int argc, char **argv) {
    const char *host = argc > 1 ? argv[1] : "127.0.0.1";
    char *end = NULL;
    const long port = argc > 2 ? strtol(argv[2], &end, 10) : 6379;
    if (argc > 3 || (end != NULL && (*end != '\0' || end == argv[2])) || port < 0 || port > 65535) {
        printf("usage: hello [host [port]]\n");
        return 2;
    }
#ifdef _WIN32
    /* The program starts Windows Sockets; the library never does. */
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) {
        printf("Error initialising Windows sockets.\n");
        return 1;
    }
#endif
    const int status = run(host, (int)port);
#ifdef _WIN32
    WSACleanup();
#endif
    return status;
}
