/*
 * Switches the built-in sensors on and off to match the settings and registers their functors in
 * the Whitelists. The PhpConfig overload of configure gathers the settings and session names for
 * the other one, which disables what was active and then activates group by group. The active set
 * holds plain pointers, so a sensor passed to activate must live until the next configure has
 * disabled it.
 */
#include "technology/webserver/php/Sensors.h"

#include "technology/webserver/php/PhpAgentGlobals.h"
#include "technology/webserver/php/Whitelist.h"

namespace technology::php {

void ExceptionSensor::enable() {
    if (globals_ != nullptr) globals_->reportErrors = true;
}

void ExceptionSensor::disable() {
    if (globals_ != nullptr) globals_->reportErrors = false;
}

Sensors::Sensors(Whitelist& main, Whitelist& unitTest, PhpAgentGlobals* globals)
    : main_(main), unitTest_(unitTest), exception(globals) {
    // These two sensors are default-constructed without globals and receive them here, whereas the
    // exception sensor takes them in its constructor.
    phpSession.attach(globals);
    phpUnit.attach(globals);
}

void Sensors::activate(Sensor& sensor, ThreadContext, Whitelist* target) {
    Whitelist& into = target != nullptr ? *target : main_;
    // Being a set, it keeps one entry for a sensor activated into two Whitelists, so that sensor
    // is later disabled once.
    active_.insert(&sensor);
    for (const SensorRegistration& registration : sensor.registrations()) {
        // The change below is made to a copy; the sensor's own registration stays as declared for
        // the next activation.
        FunctionSignature signature = registration.signature;
        // A file that is not named matches user code of every file only by MATCH_ANY.
        if (signature.fileName.empty() && signature.fileMatch != MATCH_ANY) signature.fileMatch = MATCH_EXACT;
        into.add(std::move(signature), &sensor, registration.enter, registration.exit, registration.exception, "", 0);
    }
    sensor.enable();
}

void Sensors::configure(const PhpSettings& settings, const std::vector<std::string>& sessionNames,
                        ThreadContext context) {
    // This must come before the clear, as the set is the only record of what is enabled. An
    // exception sensor that is now switched off gets reportErrors reset here and is not activated
    // again.
    for (Sensor* sensor : active_) sensor->disable();
    active_.clear();
    unitTest_.clear();
    const auto activateAll = [&](std::initializer_list<Sensor*> sensors) {
        for (Sensor* sensor : sensors) activate(*sensor, context);
    };
    // Limits are set only for groups that are switched on; a sensor that is off keeps its earlier
    // limit.
    const auto limitAll = [](std::initializer_list<StatementSensor*> sensors, int32_t limit) {
        for (StatementSensor* sensor : sensors) sensor->maxStatementLength = limit;
    };
    if (settings.mysqlSensors) {
        limitAll({&mySqliQuery, &mySqliConnect, &mySqlConnect, &mySqlDisconnect, &mySqliBindingsP, &mySqliBindingsO},
                 settings.mysqlStatementLength);
        activateAll({&mySqliQuery, &mySqliConnect, &mySqlConnect, &mySqlDisconnect, &mySqliBindingsP,
                     &mySqliBindingsO});
    }
    if (settings.pgsqlSensor) {
        limitAll({&pgSql}, settings.pgsqlStatementLength);
        activateAll({&pgSql});
    }
    if (settings.pdoSensors) {
        limitAll({&pdoBindings, &pdo}, settings.pdoStatementLength);
        activateAll({&pdoBindings, &pdo});
    }
    if (settings.oracleSensor) {
        limitAll({&oracle}, settings.oracleStatementLength);
        activateAll({&oracle});
    }
    if (settings.webRequestSensors) activateAll({&cUrl, &stream, &httpRequest, &soapClient});
    if (settings.exceptionSensor) activateAll({&exception});
    if (settings.sessionCapture) {
        // Without the clear, names dropped from the configuration would still be captured.
        // Duplicate names collapse in the set.
        phpSession.sessionNames.clear();
        phpSession.sessionNames.insert(sessionNames.begin(), sessionNames.end());
        activateAll({&phpSession});
    }
    if (settings.loggingSensor) activateAll({&logging});
    if (settings.unitTestSensor) {
        activate(phpUnit, context, &unitTest_);
        activate(phpUnit, context, &main_);
    }
}

// The session names are copied even when session capture is off; the other overload then ignores
// them.
void Sensors::configure(const config::PhpConfig& config, ThreadContext context) {
    std::vector<std::string> sessionNames;
    const auto& names = config.namedSensorGroupNames.get();
    for (uint64_t i = 0; i < names.size(); ++i) sessionNames.emplace_back(names.get(i).c_str());
    configure(PhpSettings::fromConfig(config), sessionNames, context);
}

}  // namespace technology::php
