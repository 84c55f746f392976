// Process-wide state that the bootstrap library hands over to the agent library through its
// exports setBootstrapped, setWaitConsumed and setAgentCorePath. Every function may be called
// from any thread, also before the portable runtime is initialised.
#pragma once

#include <cstdint>

#include "util/String.h"

namespace util {

// Sets the bootstrapped flag and stores the bootstrap's four version numbers together.
void setBootstrapped(int32_t major, int32_t minor, int32_t revision, int32_t build);
bool isBootstrapped();
// The four numbers given to setBootstrapped (all 0 before); null results are skipped.
void getBootstrapVersion(int32_t* major, int32_t* minor, int32_t* revision, int32_t* build);
// "%d.%d.%d.%d" of them.
String getBootstrapVersionString();

// Sets the wait-consumed flag and stores the time the bootstrap already waited, in microseconds.
void setWaitConsumed(int64_t micros);
bool isWaitConsumed();
int64_t getConsumedWait();

// Body of setAgentCorePath: sets the flag and keeps a copy of the path (null stores ""); a path
// of 8192 bytes or more is not kept and leaves the flag as it was.
void storeAgentCorePath(const char* path);
bool hasAgentCorePath();
// A copy of the stored path; empty before storeAgentCorePath.
String getAgentCorePath();

}  // namespace util
