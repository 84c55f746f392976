/*
 * Stores a process map beside the inherited error and prints whichever of the two hasError
 * selects. Storing clears the error first, so both setValue forms return false.
 */
#include "util/ProcessMetricInfo.h"

#include <utility>

namespace util {

bool ProcessMetricInfo::setValue(const Map<int32_t, ProcessInfo>& value) {
    clearError();
    processes = value;
    return hasError;
}

bool ProcessMetricInfo::setValue(Map<int32_t, ProcessInfo>&& value) {
    clearError();
    processes = std::move(value);
    return hasError;
}

void ProcessMetricInfo::reset() {
    ProcessMetricBase::reset();
    // The base resets only the error, so old processes would otherwise stay behind it.
    processes.clear();
}

String ProcessMetricInfo::toString() const { return hasError ? error : processes.toString(); }

}  // namespace util
