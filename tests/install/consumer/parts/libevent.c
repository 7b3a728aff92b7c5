/* Links through pkg-config's talmoro-libevent: the adapter, the core and
 * libevent, with a context run to its end on the base. */
#include <talmoro/adapters/libevent.h>

#include "loop.h"

int main(void) {
    struct event_base *base = event_base_new();
    tovraAsyncContext *ac = refused_context();
    if (base == NULL || ac == NULL || tovraLibeventAttach(ac, base) != TOVRA_OK) return 1;
    event_base_dispatch(base);
    event_base_free(base);
    return refusal_reported ? 0 : 1;
}
