// Must compile: the formatter's grammar at its edges, and the argument
// kinds that the failing cases stop short of.
#include <talmoro/talmoro.hpp>

#include <cstddef>
#include <span>
#include <string>
#include <vector>

void use(talmoro::connection &conn, const char *key, const std::byte *data, std::size_t size) {
    std::error_code ec;
    const char small = 'x';
    conn.format("SET %s %b", key, data, size);
    conn.format("SET %s %b", key, "text", size, ec);
    conn.format("INCRBY %s %#0- +5.2d", key, 1);  // 13 characters, the limit
    conn.format("SET %s %hhd%hd%ld%lld%lu%u", key, small, short{1}, 1L, 1LL, 1UL, 1U);
    conn.format("SET %s % d%.3f%e%G%a", key, 1, 1.5F, 1.5, 1.5, 1.5);
    conn.format("SET %s 100%% 5%", key);  // "%%", and a '%' that ends the format
    talmoro::pipeline p(conn);
    p.format("GET %s", key);
    conn.command("SET", key, std::string("v"), std::span<const std::byte>(data, size), 1, 2.5, ec);
    const talmoro::reply reply = conn.command("GET", key);
    (void)reply.as<std::string_view>();
    (void)conn.command<std::vector<std::string>>("LRANGE", key, 0, -1);
}
