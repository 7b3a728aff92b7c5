// Must not compile: a view of a reply that is a temporary, which goes at the
// end of the statement.
#include <talmoro/talmoro.hpp>

void use(talmoro::connection &conn) {
    const talmoro::reply_view view = conn.command("GET", "key");
    (void)view;
}
