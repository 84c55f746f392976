/*
 * Copies a published PhpConfig into a plain PhpSettings by way of a table of member pointers. The
 * helpers flag and number build the rows, each filling one pair of pointers, and fromConfig walks
 * the table and copies through the pair that is set. The result holds values, so it does not
 * follow later changes of the configuration.
 */
#include "technology/webserver/php/PhpSettings.h"

namespace technology::php {

namespace {

using C = config::PhpConfig;
using S = PhpSettings;

// The null number pair marks a bool row. The parameter types tie a bool field to a BoolAttribute,
// so pairing it with an IntAttribute does not compile.
constexpr PhpSettingRow flag(const char* name, bool S::*field, ws::config::BoolAttribute C::*member) {
    return {name, field, member, nullptr, nullptr};
}
constexpr PhpSettingRow number(const char* name, int32_t S::*field, ws::config::IntAttribute C::*member) {
    return {name, nullptr, nullptr, field, member};
}

}  // namespace

// By the meaning of each member where the configuration gives one (the four sensor groups with
// their four limits, the group that takes the session names, the string capture length, the
// autosensor rate and recovery revision), else in declaration order.
const PhpSettingRow SETTINGS[] = {
    flag("compileReport", &S::compileReport, &C::option5),
    flag("captureIncludes", &S::captureIncludes, &C::option6),
    flag("unitTest", &S::unitTest, &C::option7),
    flag("webRequestSensors", &S::webRequestSensors, &C::furtherSensorGroup1),
    flag("unitTestSensor", &S::unitTestSensor, &C::furtherSensorGroup2),
    flag("mysqlSensors", &S::mysqlSensors, &C::sensorGroup1),
    flag("pgsqlSensor", &S::pgsqlSensor, &C::sensorGroup2),
    flag("pdoSensors", &S::pdoSensors, &C::sensorGroup3),
    flag("oracleSensor", &S::oracleSensor, &C::sensorGroup4),
    flag("exceptionSensor", &S::exceptionSensor, &C::furtherSensorGroup3),
    flag("loggingSensor", &S::loggingSensor, &C::furtherSensorGroup4),
    flag("phpCapture", &S::phpCapture, &C::option21),
    flag("exceptionStackTrace", &S::exceptionStackTrace, &C::option23),
    flag("sessionCapture", &S::sessionCapture, &C::namedSensorGroup),
    number("mysqlStatementLength", &S::mysqlStatementLength, &C::sensorGroupLimit1),
    number("pgsqlStatementLength", &S::pgsqlStatementLength, &C::sensorGroupLimit2),
    number("pdoStatementLength", &S::pdoStatementLength, &C::sensorGroupLimit3),
    number("oracleStatementLength", &S::oracleStatementLength, &C::sensorGroupLimit4),
    number("errorTypeMask", &S::errorTypeMask, &C::option20),
    number("maxCapturedLength", &S::maxCapturedLength, &C::stringCaptureLength),
    number("maxStackDepth", &S::maxStackDepth, &C::option24),
    number("autosensorRate", &S::autosensorRate, &C::autosensorRate),
    number("recoveryRevision", &S::recoveryRevision, &C::recoveryRevision),
};
// Users of the header see SETTINGS as an array of unknown length and need this count to walk it;
// it follows the table when rows are added.
const int SETTING_COUNT = static_cast<int>(sizeof(SETTINGS) / sizeof(SETTINGS[0]));

// The defaults in PhpSettings are all overwritten here, because each field has a row; a field
// added without one would silently keep its default.
PhpSettings PhpSettings::fromConfig(const config::PhpConfig& config) {
    PhpSettings settings;
    for (const PhpSettingRow& row : SETTINGS) {
        // The row for mysqlStatementLength has a null flag, so this line skips it and the next one
        // copies sensorGroupLimit1.
        if (row.flag != nullptr) settings.*row.flag = (config.*row.flagMember).get();
        if (row.number != nullptr) settings.*row.number = (config.*row.numberMember).get();
    }
    return settings;
}

}  // namespace technology::php
