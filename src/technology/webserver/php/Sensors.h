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

// Captures the configured session variables when the script starts its session (session_start's
// exit), unless request start captured them already: the values go to the request's exit
// attachment, which request end sends with the root call's exit.
class PhpSessionSensor : public Sensor {
public:
    PhpSessionSensor();
    void attach(PhpAgentGlobals* globals) { exit_.globals = globals; }

    // The session variables whose values are captured.
    std::set<std::string> sessionNames;

private:
    struct SessionStartExit : ExitFunctor {
        void exit(AttachmentList** attachments, const zend::zend_function* function, void** arguments,
                  int* argumentCount, zend::zval* returnValue, zend::zend_execute_data* executeData,
                  ThreadContext context) override;
        PhpSessionSensor* sensor = nullptr;
        PhpAgentGlobals* globals = nullptr;
    };
    SessionStartExit exit_;
};
// Turns the test methods PHPUnit runs into call nodes, each on a nested path of its own: runTest
// starts a test (unit-test mode 4, runTest itself no node), ReflectionClass::getMethod names the
// test method, the first ReflectionMethod::invokeArgs of the test opens its path and enters its
// node (later ones only update the texts), runTest's exit or exception ends both with a
// TestNodeAttachment (failed with the exception's message). A test that never reaches invokeArgs
// (skipped) sends nothing.
class PhpUnitSensor : public Sensor {
public:
    PhpUnitSensor();
    void attach(PhpAgentGlobals* globals) { globals_ = globals; }

    int32_t testMethodId() const { return testMethodId_; }
    const std::string& testMethodName() const { return testMethodName_; }
    const std::string& testClass() const { return testClass_; }
    const std::string& testArguments() const { return arguments_; }

private:
    struct TestMethodEnter : EnterFunctor {
        void enter(agent::Attachment** attachment, const zend::zend_function* function, void** arguments,
                   int* argumentCount, const char** apiName, unsigned char* createsCallNode,
                   zend::zend_execute_data* executeData, ThreadContext context) override;
        PhpUnitSensor* sensor = nullptr;
    };
    struct GetMethodEnter : EnterFunctor {
        void enter(agent::Attachment** attachment, const zend::zend_function* function, void** arguments,
                   int* argumentCount, const char** apiName, unsigned char* createsCallNode,
                   zend::zend_execute_data* executeData, ThreadContext context) override;
        PhpUnitSensor* sensor = nullptr;
    };
    struct InvokeArgsEnter : EnterFunctor {
        void enter(agent::Attachment** attachment, const zend::zend_function* function, void** arguments,
                   int* argumentCount, const char** apiName, unsigned char* createsCallNode,
                   zend::zend_execute_data* executeData, ThreadContext context) override;
        PhpUnitSensor* sensor = nullptr;
    };
    struct TestMethodExit : ExitFunctor {
        void exit(AttachmentList** attachments, const zend::zend_function* function, void** arguments,
                  int* argumentCount, zend::zval* returnValue, zend::zend_execute_data* executeData,
                  ThreadContext context) override;
        PhpUnitSensor* sensor = nullptr;
    };
    struct TestMethodException : ExceptionFunctor {
        void exception(AttachmentList** attachments, const zend::zend_function* function, void** arguments,
                       int* argumentCount, zend::zend_execute_data* executeData, ThreadContext context) override;
        PhpUnitSensor* sensor = nullptr;
    };
    // Ends the running test: its node with the attachment, then its nested path.
    void endTest(AttachmentList** attachments, bool failed);

    PhpAgentGlobals* globals_ = nullptr;
    TestMethodEnter testMethodEnter_;
    GetMethodEnter getMethodEnter_;
    InvokeArgsEnter invokeArgsEnter_;
    TestMethodExit testMethodExit_;
    TestMethodException testMethodException_;
    bool running_ = false;  // a test began (its node is kept until the next one begins)
    int32_t testMethodId_ = -1;
    std::string testMethodName_;
    std::string testClass_;
    std::string arguments_;
};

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
