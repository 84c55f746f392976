// Stack sizes of the threads the system creates through the portable runtime.
#pragma once

#include <apr_thread_proc.h>

namespace util {

// The stack size every agent thread asks for: 1 MiB.
apr_size_t getRequiredThreadStackSize();

// Would set the stack size on attributes when the platform had a minimum and size reached it.
// This platform has none: attributes stay unchanged (default stack size) and 0 is returned.
apr_status_t applyThreadStackSize(apr_threadattr_t* attributes, apr_size_t size);

}  // namespace util
