// The OCI8 sensor: the connect text's host and database (descriptor, easy connect, the
// environment's alias or home and SID), parse, bind by name, execute, free and close.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "technology/webserver/php/db/DatabaseCallHarness.h"
#include "technology/webserver/php/db/DatabaseSensors.h"

namespace {

using namespace technology::php;
using dbtest::Call;
using dbtest::Harness;

// Kept at namespace scope because fromEnvironment takes only a name and has no other way to reach
// a test's own variables.
std::map<std::string, std::string> environment;
const char* fromEnvironment(const char* name) {
    auto it = environment.find(name);
    // An unset name gives null, not an empty text, as getenv does. The pointer refers to the
    // string inside the map, so it stays valid only until that entry is replaced or cleared.
    return it != environment.end() ? it->second.c_str() : nullptr;
}

// A row either gives the connect text itself or leaves it null and supplies the variables it is
// built from. With ORACLE_HOME "/opt/ora" and ORACLE_SID "XE" the record must hold "/opt/ora/XE";
// with neither variable it holds "/".
TEST(OracleSensorTest, ConnectTextTable) {
    struct Case {
        const char* text;  // null: from the environment
        std::map<std::string, std::string> environment;
        // Null where the record must keep the given text unchanged. The rows without a text all
        // set it, which the trace below relies on.
        const char* connectionText;
        const char* host;
        const char* database;
    } cases[] = {
        {"(DESCRIPTION=(ADDRESS=(PROTOCOL=TCP)(HOST= db.local)(PORT=1521))(CONNECT_DATA=(SERVICE_NAME= orcl)))",
         {}, nullptr, " db.local", " orcl"},
        {"(DESCRIPTION=(ADDRESS=(HOST=db))(CONNECT_DATA=(INSTANCE_NAME=inst1)))", {}, nullptr, "db", "inst1"},
        {"(DESCRIPTION=(ADDRESS=(HOST=d))(CONNECT_DATA=(SERVICE_NAME=x)))", {}, nullptr, "", ""},
        {"db.local/orcl", {}, nullptr, "db.local", "orcl"},
        {"db.local:1521/orcl", {}, nullptr, "db.local:1521", "orcl"},
        {"//db.local/orcl", {}, nullptr, "", "db.local/orcl"},
        {"//db.local:1521/orcl", {}, nullptr, "", "/db.local"},
        {"db.local/orcl/extra", {}, nullptr, "db.local", "orcl"},
        {"alias", {}, nullptr, "alias", ""},
        {nullptr, {{"LOCAL", "tnsalias"}}, "tnsalias", "tnsalias", ""},
        {nullptr, {{"ORACLE_HOME", "/opt/ora"}, {"ORACLE_SID", "XE"}}, "/opt/ora/XE", "", "opt"},
        {nullptr, {}, "/", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text != nullptr ? c.text : c.connectionText);
        // Assigning the whole map drops the previous row's variables; otherwise LOCAL from the
        // alias row would still be set in the home and SID row.
        environment = c.environment;
        ConnectionRecord record;
        parseOracleConnect(c.text, &fromEnvironment, record);
        EXPECT_STREQ(record.connectionText.c_str(), c.connectionText != nullptr ? c.connectionText : c.text);
        EXPECT_STREQ(record.host.c_str(), c.host);
        EXPECT_STREQ(record.database.c_str(), c.database);
        EXPECT_STREQ(record.vendor.c_str(), "Oracle");
    }
    environment.clear();
}

TEST(OracleSensorTest, ParseBindExecuteFreeAndClose) {
    Harness h;
    h.sensors.activate(h.sensors.oracle, nullptr);
    auto& v = h.values;
    // The same value first serves as the result of oci_connect and then as the argument of later
    // calls, so the sensor can find the connection again by its resource.
    zend::zval* link = v.resource(4);
    Call connect = h.call("oci_connect", {v.text("scott"), v.text("tiger"), v.text("db.local/orcl")}, link);
    ASSERT_TRUE(connect.hasPool);
    EXPECT_EQ(h.pools.events.at(0).user, "scott");

    zend::zval* statement = v.resource(20);
    Call parse = h.call("oci_parse", {link, v.text("SELECT * FROM t WHERE a = :a AND b = :b")}, statement);
    EXPECT_EQ(parse.sql.statement, "SELECT * FROM t WHERE a = :a AND b = :b");
    EXPECT_EQ(parse.pool.poolId, connect.pool.poolId);
    // Held in a variable because the test changes it after the bind.
    zend::zval* number = v.number(7);
    EXPECT_FALSE(h.call("oci_bind_by_name", {statement, v.text(":a"), number}).node);
    EXPECT_FALSE(h.call("ocibindbyname", {statement, v.text(":b"), v.text("x")}).node);
    // Changed between bind and execute: the expected value is "8", not "7", so the sensor has to
    // read a bound variable when the statement executes.
    number->value.lval = 8;
    Call execute = h.call("oci_execute", {statement});
    EXPECT_EQ(execute.sql.names, (std::vector<std::string>{":a", ":b"}));
    EXPECT_EQ(execute.sql.values, (std::vector<std::string>{"8", "x"}));
    EXPECT_EQ(execute.pool.poolId, connect.pool.poolId);

    // A value that does not fit the budget becomes the marker; a name that does not fit, too.
    zend::zval* wide = v.resource(21);
    h.call("ociparse", {link, v.text("UPDATE t")}, wide);
    h.call("oci_bind_by_name", {wide, v.text(":a"), v.text(std::string(4000, 'w'))});
    h.call("oci_bind_by_name", {wide, v.text(":b"), v.text(std::string(200, 'w'))});
    // This one-byte value comes after the one that did not fit and is expected in neither list:
    // collecting ends at the marker.
    h.call("oci_bind_by_name", {wide, v.text(":c"), v.text("c")});
    Call truncated = h.call("ociexecute", {wide});
    EXPECT_EQ(truncated.sql.names, (std::vector<std::string>{":a", ":b"}));
    EXPECT_EQ(truncated.sql.values, (std::vector<std::string>{std::string(4000, 'w'), BIND_MARKER}));
    EXPECT_TRUE(h.log.contains("OciExecute() bind parameters truncated"));

    // A value of another type stops the values silently.
    zend::zval* typed = v.resource(22);
    h.call("oci_parse", {link, v.text("SELECT 1")}, typed);
    h.call("oci_bind_by_name", {typed, v.text(":a"), v.real(1.5)});
    EXPECT_TRUE(h.call("oci_execute", {typed}).sql.values.empty());

    EXPECT_FALSE(h.call("ocifreecursor", {statement}).node);
    // Executing a freed statement still makes a call node, but the statement's text is gone, so no
    // SQL is attached.
    Call freed = h.call("oci_execute", {statement});
    EXPECT_TRUE(freed.node);
    EXPECT_FALSE(freed.hasSql);

    EXPECT_FALSE(h.call("ocilogoff", {link}).node);
    // Uses the second statement, since the first was freed above. Closing the link removes the
    // connection but not the statements parsed on it: the SQL is still attached, the pool is not.
    Call afterClose = h.call("oci_execute", {wide});
    EXPECT_TRUE(afterClose.hasSql);
    EXPECT_FALSE(afterClose.hasPool);
    EXPECT_FALSE(h.call("oci_parse", {link, v.text("SELECT 2")}, v.resource(23)).hasPool);
}

}  // namespace
