// Must compile with every warning an error: the C++ header needs nothing
// included before it.
#include <talmoro/talmoro.hpp>
