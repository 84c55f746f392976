// The bootstrap's directory as the loader of the master library hands it over
// (setBootstrapAgentPath): a process-wide buffer of BUFFER_SIZE characters.
//
// Threads: any thread; the buffer is read and written under its own mutex.
#pragma once

#include <cstddef>

#include "util/String.h"

namespace agent::wsmaster {

constexpr std::size_t BOOTSTRAP_AGENT_PATH_BUFFER_SIZE = 8192;

// Keeps at most BUFFER_SIZE - 1 characters of path (null: empty).
void storeBootstrapAgentPath(const char* path);
util::String getBootstrapAgentPath();

}  // namespace agent::wsmaster
