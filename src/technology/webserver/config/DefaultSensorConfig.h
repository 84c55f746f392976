// The sensor configuration every web-server agent has.
#pragma once

#include "technology/webserver/config/Attribute.h"

namespace technology::ws::config {

class DefaultSensorConfig : public AttributeCollection {
public:
    DefaultSensorConfig();
    DefaultSensorConfig(const DefaultSensorConfig&) = default;
    DefaultSensorConfig& operator=(const DefaultSensorConfig&) = default;

    BoolAttribute captureCpuTimes;
};

}  // namespace technology::ws::config
