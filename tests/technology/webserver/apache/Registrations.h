// The lines in which the Apache module tests write down what a module registered with a server:
// one per hook with its order, one per filter with its direction, name, type and whether it has a
// filter-init function. The played 2.2 server and the in-process 2.4 registration write the same.
#pragma once

#include <string>

namespace testsupport::apache {

inline std::string hookLine(const char* hook, int order) {
    return std::string("hook ") + hook + " " + std::to_string(order);
}

inline std::string filterLine(const char* direction, const char* name, int type, bool hasInit) {
    return std::string("filter ") + direction + " " + (name != nullptr ? name : "(null)") + " " + std::to_string(type) +
           (hasInit ? " init" : " -");
}

}  // namespace testsupport::apache
