// Must not compile before C++20, and must say why.
#include <talmoro/talmoro.hpp>
