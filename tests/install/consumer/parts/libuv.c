/* Links through pkg-config's talmoro-libuv: the adapter, the core and
 * libuv, with a context run to its end on the loop. */
#include <talmoro/adapters/libuv.h>

#include "loop.h"

int main(void) {
    uv_loop_t *loop = uv_default_loop();
    tovraAsyncContext *ac = refused_context();
    if (ac == NULL || tovraLibuvAttach(ac, loop) != TOVRA_OK) return 1;
    uv_run(loop, UV_RUN_DEFAULT);
    uv_loop_close(loop);
    return refusal_reported ? 0 : 1;
}
