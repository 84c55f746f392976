/*
 * Changes error and hasError together, so that after each of these calls the flag is true exactly
 * when the text is not empty.
 */
#include "util/ProcessMetricBase.h"

namespace util {

ProcessMetricBase::ProcessMetricBase() : error(NOT_SET) {}

void ProcessMetricBase::reset() {
    error = NOT_SET;
    hasError = true;
}

void ProcessMetricBase::setError(const String& text) {
    error = text;
    hasError = !text.isEmpty();
}

void ProcessMetricBase::clearError() {
    error.clear();
    hasError = false;
}

}  // namespace util
