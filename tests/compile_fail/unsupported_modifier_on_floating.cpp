// Must not compile: floating conversions take no length modifier (%hf).
#include <talmoro/talmoro.hpp>

#include <cstddef>
#include <string>

void use(talmoro::connection &conn, const char *key, const char *data, std::size_t size) {
    (void)key;
    (void)data;
    (void)size;
    conn.format("INCRBYFLOAT %s %hf", key, 1.5);
}
