// The processes one collection found, keyed by process id, or the error that replaced them.
#pragma once

#include <cstdint>

#include "util/Map.h"
#include "util/ProcessInfo.h"
#include "util/ProcessMetricBase.h"

namespace util {

class ProcessMetricInfo : public ProcessMetricBase {
public:
    ProcessMetricInfo() = default;
    ProcessMetricInfo(const ProcessMetricInfo&) = default;
    ProcessMetricInfo& operator=(const ProcessMetricInfo&) = default;
    ProcessMetricInfo(ProcessMetricInfo&&) = default;
    ProcessMetricInfo& operator=(ProcessMetricInfo&&) = default;

    bool setValue(const Map<int32_t, ProcessInfo>& value) override;
    // As above, taking the entries of value, which is left empty.
    bool setValue(Map<int32_t, ProcessInfo>&& value);
    // The base's reset, then an empty 16-bucket map.
    void reset() override;
    // The error when hasError is set, else "{ pid: { ... }, ... }".
    String toString() const;

    Map<int32_t, ProcessInfo> processes;
};

}  // namespace util
