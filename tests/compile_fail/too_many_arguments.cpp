// Must not compile: an argument no conversion takes.
#include <talmoro/talmoro.hpp>

#include <cstddef>
#include <string>

void use(talmoro::connection &conn, const char *key, const char *data, std::size_t size) {
    (void)key;
    (void)data;
    (void)size;
    conn.format("GET %s", key, key);
}
