// The full path of the running process's executable file.
#pragma once

#include <apr_errno.h>
#include <apr_pools.h>

namespace util {

// Stores in *path a C-heap buffer (at least 260 characters; the caller frees it with free())
// holding the executable's path, and its length in *length. 20014 (APR_EGENERAL), *path null
// and *length 0, when the path cannot be read or either output is null. The pool is not used.
// Never throws; any thread.
apr_status_t getExecutablePath(apr_pool_t* pool, char** path, apr_size_t* length);

}  // namespace util
