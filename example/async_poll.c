/* Sets a key and reads it back through an asynchronous context on
 * the built-in poll loop, then disconnects.
 *
 *   async_poll [host [port]]      (default 127.0.0.1 6379)
 *
 * Exits with 0 when every reply came, 1 otherwise (the error on stderr). */
#include <stdio.h>
#include <stdlib.h>

#include <talmoro/async.h>

static void on_connect(tovraAsyncContext *ac, int status) {
    if (status != TOVRA_OK) fprintf(stderr, "connect: %s\n", ac->c->errmsg);
}

/* The context is released once this returns. */
static void on_disconnect(tovraAsyncContext *ac, int status) {
    if (status != TOVRA_OK) fprintf(stderr, "disconnected: %s\n", ac->c->errmsg);
    *(int *)ac->data = status == TOVRA_OK ? 0 : 1;
}

static void on_get(tovraAsyncContext *ac, void *reply, void *privdata) {
    const tovraReply *r = reply;
    if (r != NULL) printf("%s: %s\n", (const char *)privdata, r->type == TOVRA_REPLY_STRING ? r->str : "?");
    tovraAsyncDisconnect(ac);
}

int main(int argc, char **argv) {
    const char *host = argc > 1 ? argv[1] : "127.0.0.1";
    const int port = argc > 2 ? atoi(argv[2]) : 6379;
    int status = 1;
#ifdef _WIN32
    /* The program starts Windows Sockets; the library never does. */
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) {
        fprintf(stderr, "Error initialising Windows sockets.\n");
        return 1;
    }
#endif

    tovraPollLoop *loop = tovraPollLoopCreate();
    tovraAsyncContext *ac = tovraAsyncConnect(host, port);
    if (loop == NULL || ac == NULL) {
        fprintf(stderr, "out of memory\n");
        return 1;
    }
    ac->data = &status;
    tovraAsyncSetConnectCallback(ac, on_connect);
    tovraAsyncSetDisconnectCallback(ac, on_disconnect);
    if (tovraPollLoopAttach(loop, ac) != TOVRA_OK) {
        tovraAsyncFree(ac);
        return 1;
    }
    /* Queued at once; sent when the connect is made. */
    tovraAsyncCommand(ac, NULL, NULL, "SET %s %s", "greeting", "hello from poll");
    tovraAsyncCommand(ac, on_get, "greeting", "GET greeting");
    tovraPollLoopRun(loop);
    tovraPollLoopFree(loop);
#ifdef _WIN32
    WSACleanup();
#endif
    return status;
}
