// The library's own version, for programs that want to know which build
// they run with rather than which headers they were compiled against.
#include <talmoro/talmoro.h>

TALMORO_API const char *tovraVersion(void) noexcept { return TALMORO_VERSION; }
