/*
 * Releases free heap pages through malloc_trim, with no spare top padding.
 */
#include "platform/HeapMemory.h"

#include <malloc.h>

namespace platform {

void returnFreeHeapMemory() { malloc_trim(0); }

}  // namespace platform
