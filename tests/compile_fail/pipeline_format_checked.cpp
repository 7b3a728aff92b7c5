// Must not compile: the pipeline's format is checked too.
#include <talmoro/talmoro.hpp>

#include <cstddef>
#include <string>

void use(talmoro::connection &conn, const char *key, const char *data, std::size_t size) {
    (void)key;
    (void)data;
    (void)size;
    talmoro::pipeline p(conn);
    p.format("SET %s %d", key);
}
