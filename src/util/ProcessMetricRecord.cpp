/*
 * Starts a record in the error state and prints it, leaving the last part to ProcessMetricInfo.
 */
#include "util/ProcessMetricRecord.h"

#include <apr.h>

namespace util {

ProcessMetricRecord::ProcessMetricRecord() { processInfo.setError(NOT_SUPPORTED); }

String ProcessMetricRecord::toString() const {
    String text;
    // The APR macro fits apr_uint64_t, hence the cast of timestamp.
    text.format("{ Timestamp: %" APR_UINT64_T_FMT ", ProcessPatternString: %s, ProcessInfo: %s }",
                static_cast<apr_uint64_t>(timestamp), processPatternString.c_str(),
                processInfo.toString().c_str());
    return text;
}

}  // namespace util
