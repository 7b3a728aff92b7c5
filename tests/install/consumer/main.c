/*
 * Formats one command and one integer string through the two public headers, and exits with 1 at
 * the first mismatch.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <talmoro/mox.h>
#include <talmoro/talmoro.h>

int main(void) {
    char *cmd = NULL;
    int len = tovraFormatCommand(&cmd, "PING");
    if (len != 14 || memcmp(cmd, "*1\r\n$4\r\nPING\r\n", 14) != 0) return 1;
    free(cmd);
    mox s = moxfromlonglong(-42);
    if (s == NULL || strcmp(s, "-42") != 0) return 1;
    moxfree(s);
    puts("consumer ok");
    return 0;
}
