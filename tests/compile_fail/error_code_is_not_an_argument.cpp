// Must not compile: a trailing error_code is not a format argument.
#include <talmoro/talmoro.hpp>

#include <cstddef>
#include <string>

void use(talmoro::connection &conn, const char *key, const char *data, std::size_t size) {
    (void)key;
    (void)data;
    (void)size;
    std::error_code ec;
    conn.format("GET %s", ec);
}
