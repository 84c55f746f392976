// The PHP agent's settings by their meaning, read from the PHP part of the published
// configuration (PhpConfig, whose members carry no names of their own). SETTINGS is the one
// place that says which member holds which setting; fromConfig reads them all.
#pragma once

#include <cstdint>

#include "technology/webserver/php/config/PhpConfig.h"

namespace technology::php {

struct PhpSettings {
    bool compileReport = true;
    bool captureIncludes = true;
    bool unitTest = false;
    bool phpCapture = false;
    bool exceptionStackTrace = true;
    // Session values are captured; also the session sensor's switch (it takes the session names).
    bool sessionCapture = false;
    bool webRequestSensors = false;
    bool unitTestSensor = false;
    bool exceptionSensor = false;
    bool mysqlSensors = false;
    bool pgsqlSensor = false;
    bool pdoSensors = false;
    bool oracleSensor = false;
    bool loggingSensor = false;
    int32_t errorTypeMask = 0;
    int32_t mysqlStatementLength = 1024;
    int32_t pgsqlStatementLength = 1024;
    int32_t pdoStatementLength = 1024;
    int32_t oracleStatementLength = 1024;
    int32_t maxCapturedLength = 250;  // -1: no limit (logging sensor)
    int32_t maxStackDepth = 32;
    int32_t autosensorRate = 0;
    int32_t recoveryRevision = 0;

    static PhpSettings fromConfig(const config::PhpConfig& config);
};

// One row per setting: its name, where it is kept in PhpSettings and in PhpConfig.
struct PhpSettingRow {
    const char* name;
    bool PhpSettings::*flag;
    ws::config::BoolAttribute config::PhpConfig::*flagMember;
    int32_t PhpSettings::*number;
    ws::config::IntAttribute config::PhpConfig::*numberMember;
};

extern const PhpSettingRow SETTINGS[];
extern const int SETTING_COUNT;

}  // namespace technology::php
