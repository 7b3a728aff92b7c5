#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <talmoro/mox.h>
#include <talmoro/talmoro.h>

#ifdef _WIN32
#  include <winsock2.h>
#endif

int main(void) {
#ifdef _WIN32
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 1;
#endif
    char *cmd = NULL;
    int len = tovraFormatCommand(&cmd, "PING");
    if (len != 14 || memcmp(cmd, "*1\r\n$4\r\nPING\r\n", 14) != 0) return 1;
    free(cmd);
    mox s = moxfromlonglong(-42);
    if (s == NULL || strcmp(s, "-42") != 0) return 1;
    moxfree(s);
    /* The socket layer links too (a static library brings its system
     * libraries through the package): nothing listens on port 1. */
    tovraContext *c = tovraConnect("127.0.0.1", 1);
    if (c == NULL || c->err != TOVRA_ERR_IO || strcmp(c->errmsg, "Connection refused") != 0) return 1;
    tovraFree(c);
#ifdef _WIN32
    WSACleanup();
#endif
    puts("consumer ok");
    return 0;
}
