// What one process collection delivers: when it began, the pattern in force and the processes.
#pragma once

#include <cstdint>

#include "util/ProcessMetricInfo.h"
#include "util/String.h"

namespace util {

class ProcessMetricRecord {
public:
    static constexpr const char* NOT_SUPPORTED = "Process metric 'info' not supported!";

    // Timestamp 0, no pattern, processInfo holding "Process metric 'info' not supported!".
    ProcessMetricRecord();

    // "{ Timestamp: <ticks>, ProcessPatternString: <pattern>, ProcessInfo: <processes or error> }".
    String toString() const;

    uint64_t timestamp = 0;  // time-provider ticks when the collection began
    String processPatternString;
    ProcessMetricInfo processInfo;
};

}  // namespace util
