// Helpers shared by the wrapping fragments.
#pragma once

#include <cstdint>

#include "util/String.h"

namespace technology::ws::filter {

class FragmentUtils {
public:
    // A noted insertion: position is absolute in the inner fragment of the pass that set it. The
    // marker list's sentinels are markers with position -1 and empty text.
    struct Marker {
        int64_t position = -1;
        util::String text;
    };
};

}  // namespace technology::ws::filter
