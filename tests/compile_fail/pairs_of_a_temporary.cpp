// Must not compile: the pairs of a reply that is a temporary, which goes at
// the end of the statement.
#include <talmoro/talmoro.hpp>

void use(talmoro::connection &conn) {
    const auto pairs = conn.command("HGETALL", "hash").pairs();
    (void)pairs;
}
