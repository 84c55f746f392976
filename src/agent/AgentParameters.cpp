/*
 * Builds and measures sensor-type lists that end at the first 0.
 */
#include "agent/AgentParameters.h"

namespace agent {

int32_t AgentParameters::SensorTypeList::count() const {
    int32_t n = 0;
    while (n < SENSOR_TYPE_SLOTS && ids[n] != 0) ++n;
    return n;
}

AgentParameters::AgentParameters() = default;

AgentParameters::~AgentParameters() = default;

int32_t AgentParameters::makeSensorTypeList(const int32_t* ids, int32_t count, SensorTypeList& target) {
    // Clearing all slots first supplies the closing 0: ids 5, 0, 7 leave just 5 and return 1.
    target = SensorTypeList();
    int32_t kept = 0;
    for (int32_t i = 0; ids != nullptr && i < count && kept < MAX_SENSOR_TYPES; ++i) {
        if (ids[i] == 0) break;
        target.ids[kept++] = ids[i];
    }
    return kept;
}

}  // namespace agent
