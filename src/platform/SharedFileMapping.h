// A file mapped into memory for reading and writing, shared with every process that maps it.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

enum class MappingStep { NONE, FILE, MAPPING, VIEW };

// Opens the file at path for reading and writing, creating it with exactly mode (the process's
// file-creation mask does not apply) when missing; an existing file keeps its mode. Extends the
// file to size bytes when shorter, reserves its blocks (a file system without room for them fails
// the mapping step) and maps its first size bytes shared. On success view is the
// base address; on failure failed names the step and error the system's text. Sizes of 0 and of
// 4 GiB or more are refused at the mapping step. Any thread.
bool mapSharedFile(const char* path, uint64_t size, uint32_t mode, void** view, MappingStep& failed,
                   std::string& error);
// Writes the view's dirty pages back to the file and unmaps it.
void unmapSharedFile(void* view, uint64_t size);

// Test seam: makes the given step fail with EACCES's text (NONE restores the system's behaviour).
void setFailingMappingStep(MappingStep step);

}  // namespace platform
