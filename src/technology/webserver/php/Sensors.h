// The built-in sensors and their registry: one Sensors per PHP thread, with the globals. Which
// sensors are active follows the PHP settings (configure); activating a sensor adds its
// registrations to a Whitelist and enables it.
//
// The concrete sensors' hooks (databases, web requests, sessions, logging, unit tests) are added
// to their registrations by those sensors; here they are the registry's members with the state
// configure sets (statement limits, session names).
//
// Threads: one PHP thread uses its Sensors.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "technology/webserver/php/PhpSettings.h"
#include "technology/webserver/php/Sensor.h"
#include "technology/webserver/php/db/DatabaseSensors.h"
#include "technology/webserver/php/web/WebSensors.h"

namespace technology::php {

class Whitelist;
struct PhpAgentGlobals;

// Reports PHP errors while active (the globals' reportErrors); no registrations.
class ExceptionSensor : public Sensor {
public:
    explicit ExceptionSensor(PhpAgentGlobals* globals = nullptr) : globals_(globals) {}
    void enable() override;
    void disable() override;

private:
    PhpAgentGlobals* globals_;
};

class PhpSessionSensor : public Sensor {
public:
    // The session variables whose values are captured.
    std::set<std::string> sessionNames;
};
class PhpUnitSensor : public Sensor {};

class Sensors {
public:
    // globals: whose reportErrors the exception sensor sets (may be null).
    Sensors(Whitelist& main, Whitelist& unitTest, PhpAgentGlobals* globals = nullptr);
    Sensors(const Sensors&) = delete;
    Sensors& operator=(const Sensors&) = delete;

    // Makes the active set match the settings: every active sensor disabled, the set and the
    // unit-test Whitelist emptied, then the switched-on sensors activated (the unit-test sensor
    // into both Whitelists). The main Whitelist is the caller's to clear.
    void configure(const PhpSettings& settings, const std::vector<std::string>& sessionNames, ThreadContext context);
    void configure(const config::PhpConfig& config, ThreadContext context);
    // Adds the sensor's registrations to target (the main Whitelist when null) and enables it.
    void activate(Sensor& sensor, ThreadContext context, Whitelist* target = nullptr);

    bool isActive(const Sensor& sensor) const { return active_.count(const_cast<Sensor*>(&sensor)) != 0; }
    size_t activeCount() const { return active_.size(); }

private:
    Whitelist& main_;
    Whitelist& unitTest_;
    std::set<Sensor*> active_;

public:
    // In the order of construction (destroyed in reverse).
    MySqliQuerySensor mySqliQuery;
    MySqliConnectSensor mySqliConnect;
    MySqlConnectSensor mySqlConnect;
    MySqlDisconnectSensor mySqlDisconnect;
    MySqliBindings_p mySqliBindingsP;
    MySqliBindings_o mySqliBindingsO;
    PgSqlSensor pgSql;
    PdoBindingsSensor pdoBindings;
    PdoSensor pdo;
    OracleSensor oracle;
    CUrlSensor cUrl;
    StreamSensor stream;
    SoapClientSensor soapClient;
    HttpRequestSensor httpRequest;
    ExceptionSensor exception;
    PhpSessionSensor phpSession;
    LoggingSensor logging;
    PhpUnitSensor phpUnit;
};

}  // namespace technology::php
