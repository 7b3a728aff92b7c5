// Must not compile: %b given its pointer but no length.
#include <talmoro/talmoro.hpp>

#include <cstddef>
#include <string>

void use(talmoro::connection &conn, const char *key, const char *data, std::size_t size) {
    (void)key;
    (void)data;
    (void)size;
    conn.format("SET %s %b", key, data);
}
