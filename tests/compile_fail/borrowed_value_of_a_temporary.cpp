// Must not compile: a view into a reply that is a temporary.
#include <talmoro/talmoro.hpp>

#include <cstddef>
#include <string>

void use(talmoro::connection &conn, const char *key, const char *data, std::size_t size) {
    (void)key;
    (void)data;
    (void)size;
    (void)conn.command("GET", key).as<std::string_view>();
}
