// The command line of the running process as one text.
#pragma once

#include <apr_errno.h>
#include <apr_pools.h>

namespace util {

// Copies the process command line (arguments joined by single blanks) into a new C string that the
// caller frees with free(). On success answers 0, stores the text, its length and sets allocated
// to true; answers 20014 (APR_EGENERAL) when the system gives no command line, and leaves the
// outputs null/0/false. Null output pointers are skipped (text null: nothing is allocated). The
// pool is not used (kept for callers that pass one). Never throws; any thread.
apr_status_t getProcessCommandLine(apr_pool_t* pool, char** text, apr_size_t* length,
                                   bool* allocated);

}  // namespace util
