// A metric value that holds either a value or the text of the error that replaced it.
#pragma once

#include <cstdint>

#include "util/Map.h"
#include "util/String.h"

namespace util {

class ProcessInfo;

class ProcessMetricBase {
public:
    static constexpr const char* NOT_SET = "Metric value not set!";

    // Holds the error "Metric value not set!".
    ProcessMetricBase();
    virtual ~ProcessMetricBase() = default;
    ProcessMetricBase(const ProcessMetricBase&) = default;
    ProcessMetricBase& operator=(const ProcessMetricBase&) = default;
    ProcessMetricBase(ProcessMetricBase&&) = default;
    ProcessMetricBase& operator=(ProcessMetricBase&&) = default;

    // Stores a copy of processes and clears the error; returns hasError (false).
    virtual bool setValue(const Map<int32_t, ProcessInfo>& processes) = 0;
    // Back to the error "Metric value not set!".
    virtual void reset();

    // hasError becomes whether text is not empty.
    void setError(const String& text);
    void clearError();

    String error;
    bool hasError = true;
};

}  // namespace util
