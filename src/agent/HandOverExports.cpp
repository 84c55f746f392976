// The hand-over exports (declared in qvhandover.h); no exception leaves them.
#include <qvhandover.h>

#include <cstdint>

#include "util/HandOverState.h"

extern "C" {

__attribute__((visibility("default"))) void setBootstrapped(int32_t major, int32_t minor, int32_t revision,
                                                            int32_t build) {
    try {
        util::setBootstrapped(major, minor, revision, build);
    } catch (...) {
    }
}

__attribute__((visibility("default"))) void setAgentCorePath(const char* path) {
    try {
        util::storeAgentCorePath(path);
    } catch (...) {
    }
}

__attribute__((visibility("default"))) void setWaitConsumed(int64_t micros) {
    try {
        util::setWaitConsumed(micros);
    } catch (...) {
    }
}

}  // extern "C"
