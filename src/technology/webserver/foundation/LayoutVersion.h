// The four-part version of the shared configuration segment's layout, which the segment host
// compares with the version written into the segment and the sub-agent prints at start.
#pragma once

#include <cstdint>

#include "util/String.h"

namespace technology::ws {

struct LayoutVersion {
    int32_t major = 7;
    int32_t minor = 0;
    int32_t revision = 0;
    int32_t build = 368;

    bool equals(const LayoutVersion& other) const {
        return major == other.major && minor == other.minor && revision == other.revision && build == other.build;
    }
    // "%d.%d.%d.%d".
    util::String toString() const;
};

}  // namespace technology::ws
