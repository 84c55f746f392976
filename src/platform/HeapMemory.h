// The C library's heap as the system sees it.
#pragma once

namespace platform {

// Hands the heap's free memory back to the system (pages of freed blocks inside the heap too, not
// only its top), so that resident memory falls once a burst's buffers are freed. Takes as long as
// a walk over the heap's free blocks; call it after freeing many blocks, not for each.
void returnFreeHeapMemory();

}  // namespace platform
