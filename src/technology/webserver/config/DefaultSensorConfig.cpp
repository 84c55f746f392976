/*
 * Registers captureCpuTimes as the sole member, so the stored count is 1.
 */
#include "technology/webserver/config/DefaultSensorConfig.h"

namespace technology::ws::config {

DefaultSensorConfig::DefaultSensorConfig() { add(&captureCpuTimes); }

}  // namespace technology::ws::config
