// Reads of this process's memory at addresses that may not be mapped (structures of another
// library found by searching its code): a missing page is a failed read, never a fault.
#pragma once

#include <cstddef>

namespace platform {

// Copies size bytes from address into buffer; false when any of them cannot be read. Any thread.
bool readOwnMemory(const void* address, void* buffer, size_t size);

}  // namespace platform
