// Must not compile: %d given a long long, which only %lld reads.
#include <talmoro/talmoro.hpp>

#include <cstddef>
#include <string>

void use(talmoro::connection &conn, const char *key, const char *data, std::size_t size) {
    (void)key;
    (void)data;
    (void)size;
    conn.format("INCRBY %s %d", key, 1LL);
}
