// The sensor registry: which sensors each setting switches on (with the limits copied into them),
// the exception sensor's switch of the globals, a second configure starting from nothing, and a
// configured entry merging with a sensor's registration of the same function.
#include "technology/webserver/php/Sensors.h"

#include <gtest/gtest.h>

#include <vector>

#include "technology/webserver/php/PhpAgentGlobals.h"
#include "technology/webserver/php/Whitelist.h"

namespace {

using namespace technology::php;

// Does nothing when called. The tests only need an object whose address can be recognised in a
// binding's functor list.
struct NoEnter : EnterFunctor {
    void enter(agent::Attachment**, const zend::zend_function*, void**, int*, const char**, unsigned char*,
               zend::zend_execute_data*, ThreadContext) override {}
};

// Member order matters: sensors is built from references to both whitelists and a pointer to
// globals, so it is declared last, which constructs it after them and destroys it before them.
struct Registry {
    Whitelist main;
    Whitelist unitTest;
    PhpAgentGlobals globals;
    Sensors sensors{main, unitTest, &globals};
};

TEST(SensorsTest, EachSettingActivatesItsSensors) {
    // Each setting with the sensors it switches on.
    using S = Sensors;
    // Each row pairs a pointer to a settings flag with a function that picks the expected sensors.
    // A function is needed because the sensors belong to a Registry created anew for every row, so
    // their addresses are not known when the table is built. The lambdas capture nothing and
    // therefore convert to plain function pointers.
    const std::vector<std::pair<bool PhpSettings::*, std::vector<Sensor*>(*)(S&)>> cases = {
        {&PhpSettings::mysqlSensors,
         [](S& s) -> std::vector<Sensor*> {
             return {&s.mySqliQuery, &s.mySqliConnect, &s.mySqlConnect, &s.mySqlDisconnect, &s.mySqliBindingsP,
                     &s.mySqliBindingsO};
         }},
        {&PhpSettings::pgsqlSensor, [](S& s) -> std::vector<Sensor*> { return {&s.pgSql}; }},
        {&PhpSettings::pdoSensors, [](S& s) -> std::vector<Sensor*> { return {&s.pdoBindings, &s.pdo}; }},
        {&PhpSettings::oracleSensor, [](S& s) -> std::vector<Sensor*> { return {&s.oracle}; }},
        {&PhpSettings::webRequestSensors,
         [](S& s) -> std::vector<Sensor*> { return {&s.cUrl, &s.stream, &s.httpRequest, &s.soapClient}; }},
        {&PhpSettings::exceptionSensor, [](S& s) -> std::vector<Sensor*> { return {&s.exception}; }},
        {&PhpSettings::sessionCapture, [](S& s) -> std::vector<Sensor*> { return {&s.phpSession}; }},
        {&PhpSettings::loggingSensor, [](S& s) -> std::vector<Sensor*> { return {&s.logging}; }},
        {&PhpSettings::unitTestSensor, [](S& s) -> std::vector<Sensor*> { return {&s.phpUnit}; }},
    };
    for (size_t row = 0; row < cases.size(); ++row) {
        SCOPED_TRACE(row);
        Registry r;
        // Everything on first: the row's configure must switch the others off again.
        PhpSettings all;
        for (const auto& c : cases) all.*c.first = true;
        r.sensors.configure(all, {}, nullptr);
        PhpSettings settings;
        settings.*cases[row].first = true;
        // Only this row's flag is set here. A configure that merely added sensors would still have
        // those of the previous call active.
        r.sensors.configure(settings, {"cart"}, nullptr);
        const std::vector<Sensor*> expected = cases[row].second(r.sensors);
        // The count and the loop below work together: if the count matches and each expected
        // sensor is active, no other can be. For the mysqlSensors row that means exactly six.
        EXPECT_EQ(r.sensors.activeCount(), expected.size());
        for (Sensor* sensor : expected) EXPECT_TRUE(r.sensors.isActive(*sensor));
        // The first configure had exceptionSensor on, so for every other row this also checks that
        // reportErrors goes back to false.
        EXPECT_EQ(r.globals.reportErrors, cases[row].first == &PhpSettings::exceptionSensor);
    }
}

TEST(SensorsTest, LimitsAndSessionNamesReachTheSensors) {
    Registry r;
    PhpSettings settings;
    settings.mysqlSensors = settings.pgsqlSensor = settings.pdoSensors = settings.oracleSensor = true;
    settings.sessionCapture = true;
    settings.mysqlStatementLength = 11;
    settings.pgsqlStatementLength = 12;
    settings.pdoStatementLength = 13;
    settings.oracleStatementLength = 14;
    // Configured with another name first, so the final comparison shows that the session names are
    // replaced and not merged: "old" must be gone.
    r.sensors.configure(settings, {"old"}, nullptr);
    r.sensors.configure(settings, {"cart", "user"}, nullptr);
    // One mysql limit is shared by several sensors, so two of them are sampled; the four settings
    // have different values so that a mix-up between databases would show.
    EXPECT_EQ(r.sensors.mySqliBindingsO.maxStatementLength, 11);
    EXPECT_EQ(r.sensors.mySqlDisconnect.maxStatementLength, 11);
    EXPECT_EQ(r.sensors.pgSql.maxStatementLength, 12);
    EXPECT_EQ(r.sensors.pdoBindings.maxStatementLength, 13);
    EXPECT_EQ(r.sensors.oracle.maxStatementLength, 14);
    EXPECT_EQ(r.sensors.phpSession.sessionNames, (std::set<std::string>{"cart", "user"}));
}

TEST(SensorsTest, ConfiguringTwiceLeavesOneFunctorPerRegistration) {
    Registry r;
    NoEnter testMethodEnter;
    r.sensors.phpUnit.addRegistration(FunctionSignature("runTest", "", MATCH_ANY, "", MATCH_ANY), &testMethodEnter,
                                      nullptr, nullptr);
    PhpSettings settings;
    settings.unitTestSensor = true;
    // The test clears only main between rounds. The unitTest whitelist has to be emptied by
    // configure itself, otherwise the second round could add the same functors again.
    for (int round = 0; round < 2; ++round) {
        r.main.clear();  // as request start does before configuring
        r.sensors.configure(settings, {}, nullptr);
    }
    // The registration must be found in both whitelists, so the same checks run on each.
    for (const Whitelist* whitelist : {&r.unitTest, &r.main}) {
        const SensorBinding* binding = whitelist->findUserMethod("/t/CartTest.php", "CartTest", "runTest");
        ASSERT_NE(binding, nullptr);
        // The sensor's own runTest functor and the one added here, once each.
        ASSERT_EQ(binding->enterFunctors.size(), 2u);
        // A registration added from outside comes after the sensor's own, so its functor is last
        // in the list.
        EXPECT_EQ(binding->enterFunctors.back(), &testMethodEnter);
    }
    settings.unitTestSensor = false;
    r.sensors.configure(settings, {}, nullptr);
    // Only unitTest is checked, since main was not cleared before this configure.
    EXPECT_EQ(r.unitTest.findUserMethod("/t/CartTest.php", "CartTest", "runTest"), nullptr);
}

TEST(SensorsTest, ConfiguredEntryKeepsTheSensorsFunctors) {
    Registry r;
    NoEnter curlEnter;
    // A function the curl sensor does not hook itself.
    FunctionSignature curlExec("curl_escape");
    // Gives the sensor's registration an argument index that the configured entry below lacks, so
    // the merged binding shows whose indices win.
    curlExec.argumentIndices = {0};
    r.sensors.cUrl.addRegistration(curlExec, &curlEnter, nullptr, nullptr);
    PhpSettings settings;
    settings.webRequestSensors = true;
    r.sensors.configure(settings, {}, nullptr);
    FunctionSignature entry("curl_escape");
    entry.captureReturnValue = true;
    // The entry brings no functors of its own, and the null pointers must neither replace
    // curlEnter nor be added to the list beside it.
    r.main.add(entry, nullptr, nullptr, nullptr, nullptr, "curl", 7);
    const SensorBinding* binding = r.main.findFunction("curl_escape");
    ASSERT_NE(binding, nullptr);
    EXPECT_EQ(binding->enterFunctors, std::vector<EnterFunctor*>{&curlEnter});
    EXPECT_TRUE(binding->captureReturnValue);
    // The indices come from the configured entry, which has none, so the sensor's index 0 is gone
    // while its functor stays.
    EXPECT_TRUE(binding->argumentIndices.empty());
    EXPECT_STREQ(binding->apiText, "curl");
    EXPECT_EQ(binding->entryValue, 7u);
}

}  // namespace
