// One watched process: id, the pattern elements it matched, name, command line and state.
#pragma once

#include <cstdint>

#include "util/ProcessState.h"
#include "util/Set.h"
#include "util/String.h"

namespace util {

class ProcessInfo {
public:
    // pid -1, empty strings, state Unknown.
    ProcessInfo();
    explicit ProcessInfo(int32_t pid);
    ProcessInfo(int32_t pid, const String& name);
    virtual ~ProcessInfo() = default;
    ProcessInfo(const ProcessInfo&) = default;
    ProcessInfo& operator=(const ProcessInfo&) = default;
    ProcessInfo(ProcessInfo&&) = default;
    ProcessInfo& operator=(ProcessInfo&&) = default;

    // pid -1, no matched elements, empty strings, state Unknown.
    void clear();
    // "{ [%8d], <matched set>, <name>, <state text>, <command line> }".
    String toString() const;

    int32_t pid = -1;
    Set<String> matchedPatterns;
    String name;         // the executable's name
    String commandLine;  // trimmed; empty when it could not be read
    int32_t state = ProcessState::UNKNOWN;
};

}  // namespace util
