// Must not compile: a conversion of 15 characters, past the limit of 13.
#include <talmoro/talmoro.hpp>

#include <cstddef>
#include <string>

void use(talmoro::connection &conn, const char *key, const char *data, std::size_t size) {
    (void)key;
    (void)data;
    (void)size;
    conn.format("INCRBY %s %#0- +12345678d", key, 1);
}
