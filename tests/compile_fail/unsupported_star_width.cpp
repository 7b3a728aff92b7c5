// Must not compile: a width from an argument (%*d) is not supported.
#include <talmoro/talmoro.hpp>

#include <cstddef>
#include <string>

void use(talmoro::connection &conn, const char *key, const char *data, std::size_t size) {
    (void)key;
    (void)data;
    (void)size;
    conn.format("INCRBY %s %*d", key, 4, 1);
}
