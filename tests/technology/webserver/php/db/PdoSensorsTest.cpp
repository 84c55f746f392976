// The PDO sensors: the data-source name's vendor, host and database; construction, query,
// prepare and execute through the replacement handler over the test engine's PDO, which runs
// the statements on a real SQLite file and keeps its statements in PDO's record layout.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "support/ZendDriver/PdoSqlite.h"
#include "technology/webserver/php/db/DatabaseCallHarness.h"
#include "technology/webserver/php/db/DatabaseSensors.h"

namespace {

using namespace technology::php;
using dbtest::Call;
using dbtest::Harness;

// Rows differ in how the text after the driver name is read. The pgsql form accepts both
// semicolons and spaces between its pairs, and a repeated dbname takes the last value, here "b".
// An oci name such as "//db.local:1521/orcl" is split into host "db.local" and database "orcl"
// without the port, while one with no host gets "localhost", as the sqlite rows do.
TEST(PdoSensorsTest, DataSourceNameTable) {
    struct Case {
        const char* dsn;
        const char* vendor;
        const char* host;
        const char* database;
    } cases[] = {
        {"mysql:host=db.local;port=3306;dbname=shop", "MySQL", "db.local", "shop"},
        {"pgsql:host=db.local port=5432 dbname=shop", "PostgreSQL", "db.local", "shop"},
        {"pgsql:dbname=a;dbname=b", "PostgreSQL", "", "b"},
        {"firebird:dbname=x", "Firebird", "", "x"},
        {"newdriver:host=h", "newdriver", "h", ""},
        {"oci:dbname=//db.local:1521/orcl", "Oracle", "db.local", "orcl"},
        {"oci:dbname=/orcl", "Oracle", "localhost", "orcl"},
        {"oci:dbname=orcl;charset=UTF8", "Oracle", "localhost", "orcl"},
        {"sqlite:/var/data/app.db", "SQLite", "localhost", "/var/data/app.db"},
        {"sqlite::memory:", "SQLite", "localhost", ":memory:"},
        {"averyveryverylongdriver:host=h", "Unknown", "h", ""},
        {"", "Unknown", "", ""},
    };
    // One sensor serves all rows, because parseDsn may add to its driver table and the checks
    // after the loop look at what was added.
    PdoSensor sensor;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dsn);
        // A new record for each row, so an expected empty host or database cannot be hidden by a
        // value left from the row before.
        ConnectionRecord record;
        parseDsn(c.dsn, sensor.drivers, record);
        EXPECT_STREQ(record.vendor.c_str(), c.vendor);
        EXPECT_STREQ(record.host.c_str(), c.host);
        EXPECT_STREQ(record.database.c_str(), c.database);
    }
    // An unknown driver joins the table.
    EXPECT_EQ(sensor.drivers.at("newdriver"), "newdriver");
    // The 23-character driver name is reported as "Unknown" and must not enter the table, although
    // the host of that row is still read.
    EXPECT_EQ(sensor.drivers.count("averyveryverylongdriver"), 0u);
}

// Owns the path of a temporary database file and deletes the file at both ends of its lifetime.
// The process id in the name keeps test processes running at the same time apart.
class SqliteFile {
public:
    // A file left by an earlier process with the same id would already contain the table and make
    // CREATE TABLE fail. A missing file is the normal case, so the result of remove is ignored.
    SqliteFile() : path("/tmp/qv-pdo-" + std::to_string(::getpid()) + ".db") { std::remove(path.c_str()); }
    ~SqliteFile() { std::remove(path.c_str()); }
    std::string path;
};

TEST(PdoSensorsTest, StatementsOnARealSqliteDatabase) {
    Harness h;
    h.sensors.activate(h.sensors.pdo, nullptr);
    h.sensors.activate(h.sensors.pdoBindings, nullptr);
    testsupport::zend::PdoSqlite engine(*h.thread.format.layout);
    // The hooks set below call static functions that are given no engine, so the engine has to be
    // made current before the first call.
    testsupport::zend::PdoSqlite::makeCurrent(&engine);
    // Registers the engine's PDO methods as the original functions, so that a call through the
    // harness really runs its statement on SQLite.
    for (const auto& method : testsupport::zend::PdoSqlite::methods()) h.originalsByName[method.first] = method.second;
    h.frame = [](void** area, int count) { testsupport::zend::PdoSqlite::setFrame(area, count); };
    // Lets the sensor get from a PDO object's zval to the engine's record of that object.
    h.database.objectStore = [](const zend::zval* object, ThreadContext) {
        return testsupport::zend::PdoSqlite::storeRecord(object);
    };
    // The record layout depends on the PHP version, so the index is taken from the same layout the
    // engine was built with.
    h.database.pdoLayout = zend::pdoLayoutIndex(h.thread.format.layout->version);
    auto& v = h.values;
    SqliteFile file;
    zend::zval* pdo = v.object(900);

    // The second argument is the user name. It matters here: the object at the end of this test is
    // constructed without one and gets no pool.
    Call construct = h.call("PDO::__construct", {v.text("sqlite:" + file.path), v.text("app")}, nullptr, pdo);
    EXPECT_EQ(construct.apiName, "Database");
    ASSERT_TRUE(construct.hasPool) << engine.lastError();
    ASSERT_EQ(h.pools.events.size(), 1u);
    EXPECT_EQ(h.pools.events[0].vendor, "SQLite");
    EXPECT_EQ(h.pools.events[0].database, file.path);
    const int32_t pool = construct.pool.poolId;

    h.call("PDO::exec", {v.text("CREATE TABLE fruit (name TEXT, qty INTEGER, note TEXT)")}, nullptr, pdo);
    // Stops here if the table was not created, since the inserts and the select below depend on
    // it.
    ASSERT_EQ(engine.lastError(), "");

    // Receives the statement object that prepare returns; the bind and execute calls then pass it
    // as their object.
    zend::zval named{};
    Call prepare = h.call("PDO::prepare", {v.text("INSERT INTO fruit VALUES (:name, :qty, :note)")}, nullptr, pdo,
                          &named);
    EXPECT_EQ(prepare.sql.statement, "INSERT INTO fruit VALUES (:name, :qty, :note)");
    EXPECT_EQ(prepare.pool.poolId, pool);
    h.call("PDOStatement::bindValue", {v.text(":name"), v.text("apple")}, nullptr, &named);
    h.call("PDOStatement::bindValue", {v.text(":qty"), v.number(3)}, nullptr, &named);
    // A null is neither text nor number: its value is reported as "unknown", and the log line
    // below names the parameter and its type, 0. The parameters before it keep their values.
    h.call("PDOStatement::bindValue", {v.text(":note"), v.null()}, nullptr, &named);
    Call insert = h.call("PDOStatement::execute", {}, nullptr, &named);
    EXPECT_EQ(insert.sql.statement, "INSERT INTO fruit VALUES (:name, :qty, :note)");
    EXPECT_EQ(insert.sql.names, (std::vector<std::string>{":name", ":qty", ":note"}));
    EXPECT_EQ(insert.sql.values, (std::vector<std::string>{"apple", "3", "unknown"}));
    EXPECT_EQ(insert.pool.poolId, pool);
    EXPECT_TRUE(h.log.contains("PDO::execute() unexpected parameter's type detected: p=:note, t=0, INSERT INTO fruit"));

    zend::zval positional{};
    // Positional parameters are reported under their numbers, counted from 1. The 5000-character
    // third value exceeds the budget and becomes the marker, but its name "3" stays in the list.
    h.call("PDO::prepare", {v.text("INSERT INTO fruit VALUES (?, ?, ?)")}, nullptr, pdo, &positional);
    h.call("PDOStatement::bindValue", {v.number(1), v.text("pear")}, nullptr, &positional);
    h.call("PDOStatement::bindValue", {v.number(2), v.number(5)}, nullptr, &positional);
    h.call("PDOStatement::bindValue", {v.number(3), v.text(std::string(5000, 'n'))}, nullptr, &positional);
    Call second = h.call("PDOStatement::execute", {}, nullptr, &positional);
    EXPECT_EQ(second.sql.names, (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_EQ(second.sql.values, (std::vector<std::string>{"pear", "5", BIND_MARKER}));
    EXPECT_TRUE(h.log.contains("PDO::execute() bind parameters truncated"));

    zend::zval rows{};
    Call select = h.call("PDO::query", {v.text("SELECT name FROM fruit ORDER BY name")}, nullptr, pdo, &rows);
    EXPECT_EQ(select.sql.statement, "SELECT name FROM fruit ORDER BY name");
    EXPECT_EQ(select.pool.poolId, pool);
    std::vector<std::string> names;
    // Two rows were inserted, so the third fetch must give something other than a string. It would
    // show an extra row if an insert had been run twice through the replacement handler.
    for (int i = 0; i < 3; ++i) {
        zend::zval column{};
        h.call("PDOStatement::fetchColumn", {}, nullptr, &rows, &column);
        // The engine's string is a pointer with a length, so it is copied by that length.
        if (column.type == zend::IS_STRING) names.emplace_back(column.value.str.val, column.value.str.len);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"apple", "pear"}));
    // All the calls since the constructor used the pool it created, and none of them announced
    // another.
    EXPECT_EQ(h.pools.events.size(), 1u);

    // A PDO object without a user never completes: SQL without a pool, and a warning.
    zend::zval* anonymous = v.object(901);
    h.call("PDO::__construct", {v.text("sqlite:" + file.path)}, nullptr, anonymous);
    Call anonymousPrepare = h.call("PDO::prepare", {v.text("SELECT 1")}, nullptr, anonymous, &rows);
    EXPECT_TRUE(anonymousPrepare.hasSql);
    EXPECT_FALSE(anonymousPrepare.hasPool);
    EXPECT_TRUE(h.log.contains("ConnectionPoolAttachment not created: id = -1"));
    Call anonymousQuery = h.call("PDO::query", {v.text("SELECT 2")}, nullptr, anonymous, &rows);
    EXPECT_EQ(anonymousQuery.sql.statement, "SELECT 2");
    EXPECT_FALSE(anonymousQuery.hasPool);
    // The engine is a local variable, so the current pointer is cleared before it goes out of
    // scope.
    testsupport::zend::PdoSqlite::makeCurrent(nullptr);
}

}  // namespace
