// The start-up information every agent writes when it starts: its log file name and the banner
// that describes the agent build, the platform and the logging setup.
//
// Threads: the agent's start-up thread; the functions keep no state.
#pragma once

#include <apr_pools.h>

#include "util/String.h"

namespace util {
class Log;
}

namespace agent {

// The label column of the start-up tables.
constexpr int32_t STARTUP_TABLE_COLUMN = 30;

// Writes the banner for technology (null counts as "") when log takes info messages; nothing
// without log. The process command line is shown with its secret values masked. pool is a
// parent for the scratch memory of the platform queries (null: a root pool). Never throws
// other than std::bad_alloc.
void logStartupBanner(util::Log* log, const char* technology, apr_pool_t* pool);

// The process command line with its secret values masked, or "unknown" when the system gives
// none. pool as for logStartupBanner.
util::String getMaskedCommandLine(apr_pool_t* pool);

// The default log file of an agent: directory + "/qv_" + agentName (every "[" turned into "_",
// every "]" removed) + ".log".
util::String makeLogFileName(const util::String& directory, const util::String& agentName);

// Platform facts of the banner and the runtime properties that this platform does not have:
// the operating system's edition ("Standard"), its product id and the name of a Hyper-V guest
// (both "Unknown").
util::String getOsEditionText();
util::String getOsProductIdText();
util::String getVirtualMachineNameText();

}  // namespace agent
