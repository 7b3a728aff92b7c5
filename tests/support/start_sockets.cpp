// Linked into every test program on Windows: the library leaves the start
// of Windows Sockets to the application, and many tests connect before any
// fixture has run.
#include "test_sockets.h"

namespace {

[[maybe_unused]] const bool sockets_started = (talmoro::testing::start_sockets(), true);

}  // namespace
