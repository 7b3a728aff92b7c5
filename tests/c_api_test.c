/* Compiled as C11: the public headers must stay plain C, and a C program
 * must link the library. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <talmoro/mox.h>
#include <talmoro/pool.h>
#include <talmoro/sentinel.h>
#include <talmoro/talmoro.h>

/* Counts failed checks instead of stopping at the first one, so a run reports every mismatch it
   reaches; main turns a non-zero count into exit status 1. */
static int failures;

/* The do-while wrapper makes the macro one statement, so it needs its semicolon and fits under an
   unbraced if. */
#define CHECK(cond)                                                            \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                              \
    }                                                                          \
  } while (0)

/* The run-time version is the one the headers name, in both spellings. */
static void check_version(void) {
    char expected[32];
    snprintf(expected, sizeof expected, "%d.%d.%d", TALMORO_VERSION_MAJOR, TALMORO_VERSION_MINOR,
             TALMORO_VERSION_PATCH);
    const char *version = tovraVersion();
    CHECK(version != NULL && strcmp(version, expected) == 0);
    CHECK(strcmp(TALMORO_VERSION, expected) == 0);
    /* Compares the pointers, not the text: both calls must return the same storage. */
    CHECK(version == tovraVersion());
}

int main(void) {
    check_version();

    mox s = moxnew("hello");
    CHECK(s != NULL);
    s = moxcatprintf(s, " %d", 42);
    CHECK(s != NULL && strcmp(s, "hello 42") == 0 && moxlength(s) == 8);
    moxfree(s);

    char *cmd = NULL;
    int len = tovraFormatCommand(&cmd, "SET %s %s", "foo", "hello world");
    CHECK(len == 40);
    free(cmd);

    tovraReader *reader = tovraReaderCreate();
    CHECK(reader != NULL);
    CHECK(tovraReaderFeed(reader, ":7\r\n", 4) == TOVRA_OK);
    void *reply = NULL;
    CHECK(tovraReaderGetReply(reader, &reply) == TOVRA_OK);
    CHECK(reply != NULL && ((tovraReply *)reply)->type == TOVRA_REPLY_INTEGER &&
          ((tovraReply *)reply)->integer == 7);
    freeReplyObject(reply);
    tovraReaderFree(reader);

    tovraContext *c = tovraConnectUnix("/tmp/none");
    CHECK(c != NULL && c->err == TOVRA_ERR_IO);
    tovraFree(c);

    /* The sentinel and pool parts link from C too; both refuse at once. */
    c = tovraSentinelConnect("", "mymaster", NULL);
    CHECK(c != NULL && c->err == TOVRA_ERR_OTHER && strstr(c->errmsg, "sentinel list") != NULL);
    tovraFree(c);
    tovraPoolOptions pool_options = TOVRA_POOL_OPTIONS_INIT;
    pool_options.max_connections = -1;
    CHECK(tovraPoolCreate(&pool_options) == NULL && strstr(tovraPoolError(NULL), "max_connections") != NULL);

    if (failures != 0) return 1;
    puts("c api: all checks passed");
    return 0;
}
