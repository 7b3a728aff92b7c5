// Must not compile: a push handler that can't be called with the push, a
// talmoro::reply.
#include <talmoro/talmoro.hpp>

void use(talmoro::connection &conn) {
    conn.on_push([](int kind) { (void)kind; });
}
