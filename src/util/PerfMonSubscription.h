// A performance-counter subscription of the collector: object, counter and instance of one
// counter, identified by the collector's runtime id.
#pragma once

#include <cstdint>

#include "util/String.h"

namespace util {

struct PerfMonSubscription {
    PerfMonSubscription() = default;
    PerfMonSubscription(int32_t id, const String& objectName, const String& counterName, const String& instanceName)
        : runtimeId(id), object(objectName), counter(counterName), instance(instanceName) {}

    int32_t runtimeId = 0;
    String object;
    String counter;
    String instance;
    // 1 when added; the reader sets it to 1 after a successful read and to 0 after a failed one.
    uint8_t available = 1;
};

}  // namespace util
