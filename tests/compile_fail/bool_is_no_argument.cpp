// Must not compile: bool is not a command argument (0/1 or text are meant).
#include <talmoro/talmoro.hpp>

#include <cstddef>
#include <string>

void use(talmoro::connection &conn, const char *key, const char *data, std::size_t size) {
    (void)key;
    (void)data;
    (void)size;
    conn.command("SETBIT", key, 7, true);
}
