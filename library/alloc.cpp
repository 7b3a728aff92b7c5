/*
 * Holds the one hook pointer that the inline allocation helpers share.
 */
#include "alloc.h"

namespace talmoro::detail {

// Constant-initialised, so allocations made during static start-up already read null.
const AllocationHooks *allocation_hooks = nullptr;

}  // namespace talmoro::detail
