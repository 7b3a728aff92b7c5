// Must not compile: a string literal fed to the reader, which would take its
// terminating zero byte too.
#include <talmoro/talmoro.hpp>

void use(talmoro::reader &reader) { reader.feed("+OK\r\n"); }
