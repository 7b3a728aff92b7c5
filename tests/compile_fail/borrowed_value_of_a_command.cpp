// Must not compile: a std::string_view into the reply of a command, which goes at once.
#include <talmoro/talmoro.hpp>

#include <cstddef>
#include <string>

void use(talmoro::connection &conn, const char *key, const char *data, std::size_t size) {
    (void)key;
    (void)data;
    (void)size;
    (void)conn.command<std::string_view>("GET", key);
}
