/*
 * Fills, empties and prints the record of one process; the constructors leave fields they are not
 * given to the initialisers in the class.
 */
#include "util/ProcessInfo.h"

namespace util {

ProcessInfo::ProcessInfo() = default;

ProcessInfo::ProcessInfo(int32_t processId) : pid(processId) {}

ProcessInfo::ProcessInfo(int32_t processId, const String& processName)
    : pid(processId), name(processName) {}

void ProcessInfo::clear() {
    pid = -1;
    matchedPatterns.clear();
    name.clear();
    commandLine.clear();
    state = ProcessState::UNKNOWN;
}

String ProcessInfo::toString() const {
    String text;
    // The id is padded to eight places, so 42 is preceded by six blanks.
    text.format("{ [%8d], %s, %s, %s, %s }", pid, matchedPatterns.toString().c_str(), name.c_str(),
                ProcessState::toString(state).c_str(), commandLine.c_str());
    return text;
}

}  // namespace util
