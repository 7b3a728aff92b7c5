/* What the loop consumers share: a connect to a port nothing listens on
 * (1), which must end in the connect callback with the refusal. */
#include <stdio.h>
#include <string.h>

#include <talmoro/async.h>

static int refusal_reported = 0;

static void on_connect(tovraAsyncContext *ac, int status) {
    refusal_reported = status == TOVRA_ERR && strcmp(ac->c->errmsg, "Connection refused") == 0;
    if (!refusal_reported) fprintf(stderr, "connect callback: %d %s\n", status, ac->c->errmsg);
}

static tovraAsyncContext *refused_context(void) {
    tovraAsyncContext *ac = tovraAsyncConnect("127.0.0.1", 1);
    if (ac != NULL) tovraAsyncSetConnectCallback(ac, on_connect);
    return ac;
}
