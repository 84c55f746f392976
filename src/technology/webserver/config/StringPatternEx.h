// An injection pattern and whether it was detected automatically.
#pragma once

#include "agent/InjectionPattern.h"

namespace technology::ws::config {

struct StringPatternEx {
    agent::InjectionPattern pattern;
    bool autoDetected = false;
};

}  // namespace technology::ws::config
