// The file name of the module that holds the agent, without directory and extension.
#pragma once

#include "util/String.h"

namespace technology::ws {

// Empty when the loader names no module for the agent's code.
util::String getModuleBaseName();

}  // namespace technology::ws
