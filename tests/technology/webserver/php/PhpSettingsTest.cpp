// The PHP agent's settings read from the PHP configuration as the master stores it: the members
// in their wire order (as the collector's payload gives them), each setting from its own member.
#include <gtest/gtest.h>

#include <string>

#include "agent/communication/ByteBuffer.h"
#include "technology/webserver/php/PhpSettings.h"

namespace {

using technology::php::PhpSettings;

// Each kind stands for one way readWith writes a member: LIST as an int count of zero, FLAG as one
// byte, NUMBER as an int and LONG as a long.
enum Kind { LIST, FLAG, NUMBER, LONG };
// The wire kinds of members 1 to 30.
constexpr Kind MEMBERS[30] = {LIST, LIST,   LIST, LIST,   FLAG, FLAG,   FLAG,   FLAG,   FLAG,   FLAG,
                              FLAG, FLAG,   FLAG, FLAG,   FLAG, NUMBER, NUMBER, NUMBER, NUMBER, NUMBER,
                              FLAG, NUMBER, FLAG, NUMBER, FLAG, LIST,   LIST,   NUMBER, LONG,   NUMBER};

// The configuration read from a payload in which only member `set` (1-based) is true, and every
// number member n holds n * 1000 + 7.
PhpSettings readWith(int set) {
    // With four-byte ints and an eight-byte long the payload takes 86 bytes: 4 for the member
    // count, 24 for six lists, 14 for the flags, 36 for nine numbers and 8 for the long.
    agent::communication::ByteBuffer payload(1024);
    payload.putInt(30);
    for (int n = 1; n <= 30; ++n) {
        switch (MEMBERS[n - 1]) {
            case LIST:
                // An empty list is its count alone. Members carry no names on the wire, so even an
                // empty one must be written to keep those after it in place.
                payload.putInt(0);
                break;
            case FLAG:
                payload.put(static_cast<uint8_t>(n == set ? 1 : 0));
                break;
            case NUMBER:
                payload.putInt(n * 1000 + 7);
                break;
            case LONG:
                payload.putLong(n);
                break;
        }
    }
    // The flip ends writing and sets the limit to the last byte written, so the remaining count
    // below covers the payload and not the unused buffer.
    payload.flip();
    technology::php::config::PhpConfig config;
    config.readFrom(payload);
    // Nothing left over means the reader took as many bytes as MEMBERS gives. It is an EXPECT
    // because gtest's ASSERT macros need a function that returns void.
    EXPECT_EQ(payload.remaining(), 0u);
    return PhpSettings::fromConfig(config);
}

TEST(PhpSettingsTest, EachSettingComesFromItsMember) {
    const struct {
        const char* name;
        bool PhpSettings::*flag;
        int member;
    } flags[] = {
        {"compileReport", &PhpSettings::compileReport, 5},
        {"captureIncludes", &PhpSettings::captureIncludes, 6},
        {"unitTest", &PhpSettings::unitTest, 7},
        {"webRequestSensors", &PhpSettings::webRequestSensors, 8},
        {"unitTestSensor", &PhpSettings::unitTestSensor, 9},
        {"mysqlSensors", &PhpSettings::mysqlSensors, 10},
        {"pgsqlSensor", &PhpSettings::pgsqlSensor, 11},
        {"pdoSensors", &PhpSettings::pdoSensors, 12},
        {"oracleSensor", &PhpSettings::oracleSensor, 13},
        {"exceptionSensor", &PhpSettings::exceptionSensor, 14},
        {"loggingSensor", &PhpSettings::loggingSensor, 15},
        {"phpCapture", &PhpSettings::phpCapture, 21},
        {"exceptionStackTrace", &PhpSettings::exceptionStackTrace, 23},
        {"sessionCapture", &PhpSettings::sessionCapture, 25},
    };
    // If compileReport were read from member 6, it would be false in the round for member 5 and
    // true in the round for member 6, so both checks are needed.
    for (const auto& c : flags) {
        const PhpSettings settings = readWith(c.member);
        EXPECT_TRUE(settings.*c.flag) << c.name;
        // And no other flag.
        for (const auto& other : flags) {
            if (other.flag != c.flag) {
                EXPECT_FALSE(settings.*other.flag) << c.name << " sets " << other.name;
            }
        }
    }
    const struct {
        const char* name;
        int32_t PhpSettings::*number;
        int member;
    } numbers[] = {
        {"mysqlStatementLength", &PhpSettings::mysqlStatementLength, 16},
        {"pgsqlStatementLength", &PhpSettings::pgsqlStatementLength, 17},
        {"pdoStatementLength", &PhpSettings::pdoStatementLength, 18},
        {"oracleStatementLength", &PhpSettings::oracleStatementLength, 19},
        {"errorTypeMask", &PhpSettings::errorTypeMask, 20},
        {"maxCapturedLength", &PhpSettings::maxCapturedLength, 22},
        {"maxStackDepth", &PhpSettings::maxStackDepth, 24},
        {"autosensorRate", &PhpSettings::autosensorRate, 28},
        {"recoveryRevision", &PhpSettings::recoveryRevision, 30},
    };
    // No member is numbered 0, so every flag is false here. One payload serves all numbers because
    // each value tells its member: 17007 in mysqlStatementLength would mean that member 17 was
    // read instead of 16.
    const PhpSettings settings = readWith(0);
    for (const auto& c : numbers) EXPECT_EQ(settings.*c.number, c.member * 1000 + 7) << c.name;
}

// No payload is read here, so these values hold until a configuration arrives. Some are neither
// zero nor false, such as a maxStackDepth of 32.
TEST(PhpSettingsTest, AFreshConfigurationGivesTheDocumentedDefaults) {
    const PhpSettings settings = PhpSettings::fromConfig(technology::php::config::PhpConfig());
    EXPECT_TRUE(settings.compileReport);
    EXPECT_TRUE(settings.captureIncludes);
    EXPECT_TRUE(settings.exceptionStackTrace);
    EXPECT_FALSE(settings.phpCapture);
    EXPECT_FALSE(settings.unitTest);
    EXPECT_FALSE(settings.sessionCapture);
    EXPECT_EQ(settings.errorTypeMask, 0);
    EXPECT_EQ(settings.mysqlStatementLength, 1024);
    EXPECT_EQ(settings.oracleStatementLength, 1024);
    EXPECT_EQ(settings.maxCapturedLength, 250);
    EXPECT_EQ(settings.maxStackDepth, 32);
    EXPECT_EQ(settings.autosensorRate, 0);
}

}  // namespace
