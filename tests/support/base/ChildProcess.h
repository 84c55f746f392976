// Child processes of tests (servers the test starts and stops). For tests only.
#pragma once

#include <apr_pools.h>
#include <apr_thread_proc.h>

#include <string>

namespace testsupport {

// Runs command through /bin/sh in pool; false when it could not be started.
bool startShell(apr_proc_t* process, const std::string& command, apr_pool_t* pool);
// SIGTERM, at most 5 seconds for the child to end, then SIGKILL; waits for it.
void stopChild(apr_proc_t* process);

}  // namespace testsupport
