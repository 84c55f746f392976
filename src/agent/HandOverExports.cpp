// The exports through which the bootstrap library hands over to the agent library, in the order
// it calls them: setBootstrapped, setAgentCorePath, setWaitConsumed. They run on the bootstrap's
// loading thread before the technology entry point, take plain values, allocate nothing the
// caller frees and never let an exception out.
#include <cstdint>

#include "util/HandOverState.h"

extern "C" {

// The bootstrap's version numbers; marks the library as bootstrapped.
__attribute__((visibility("default"))) void setBootstrapped(int32_t major, int32_t minor, int32_t revision,
                                                            int32_t build) {
    try {
        util::setBootstrapped(major, minor, revision, build);
    } catch (...) {
    }
}

// The full path of this library as the bootstrap loaded it; a null path stores "". When the copy
// cannot be made, the path stays unset and the module lookup asks the system instead.
__attribute__((visibility("default"))) void setAgentCorePath(const char* path) {
    try {
        util::storeAgentCorePath(path);
    } catch (...) {
    }
}

// Microseconds the bootstrap already waited for the collector.
__attribute__((visibility("default"))) void setWaitConsumed(int64_t micros) {
    try {
        util::setWaitConsumed(micros);
    } catch (...) {
    }
}

}  // extern "C"
