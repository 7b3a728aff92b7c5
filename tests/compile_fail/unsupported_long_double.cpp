// Must not compile: %Lf is no conversion of the formatter.
#include <talmoro/talmoro.hpp>

#include <cstddef>
#include <string>

void use(talmoro::connection &conn, const char *key, const char *data, std::size_t size) {
    (void)key;
    (void)data;
    (void)size;
    conn.format("INCRBYFLOAT %s %Lf", key, 1.5L);
}
