// Must not compile: %f given an int.
#include <talmoro/talmoro.hpp>

#include <cstddef>
#include <string>

void use(talmoro::connection &conn, const char *key, const char *data, std::size_t size) {
    (void)key;
    (void)data;
    (void)size;
    conn.format("INCRBYFLOAT %s %f", key, 1);
}
