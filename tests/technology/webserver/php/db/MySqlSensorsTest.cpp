// The mysql and mysqli sensors through the replacement handler: connections found by link or as
// the last one, the pool attachment once host, database and user are known, prepared statements
// with their bound values (types s, i and d), the limits on texts and on the bind budget.
#include <gtest/gtest.h>

#include <string>

#include "technology/webserver/php/db/DatabaseCallHarness.h"
#include "technology/webserver/php/db/DatabaseThreadSetup.h"

namespace {

using namespace technology::php;
using dbtest::Call;
using dbtest::Harness;

TEST(MySqlSensorsTest, MysqlLinksTheLastConnectionAndRegistersAtTheDatabase) {
    Harness h;
    h.sensors.activate(h.sensors.mySqlConnect, nullptr);
    h.sensors.activate(h.sensors.mySqlDisconnect, nullptr);
    auto& v = h.values;

    Call connect = h.call("mysql_connect", {v.text("db.local"), v.text("app")}, v.resource(11));
    EXPECT_EQ(connect.apiName, "Database");
    EXPECT_FALSE(connect.hasPool);

    Call query = h.call("mysql_query", {v.text("SELECT 1")});
    ASSERT_TRUE(query.hasSql);
    EXPECT_EQ(query.sql.statement, "SELECT 1");
    EXPECT_FALSE(query.hasPool);

    Call select = h.call("mysql_select_db", {v.text("shop")});
    ASSERT_TRUE(select.hasPool);
    EXPECT_EQ(select.pool.user, "app");
    ASSERT_EQ(h.pools.events.size(), 1u);
    EXPECT_EQ(h.pools.events[0].host, "db.local");
    EXPECT_EQ(h.pools.events[0].database, "shop");
    EXPECT_EQ(h.pools.events[0].vendor, "MySQL");
    EXPECT_EQ(select.pool.poolId, h.pools.events[0].poolId);

    Call again = h.call("mysql_query", {v.text("SELECT 2"), v.resource(11)});
    EXPECT_EQ(again.poolCount, 1);
    EXPECT_EQ(again.pool.poolId, select.pool.poolId);
    EXPECT_EQ(h.pools.events.size(), 1u);

    // A "USE " statement completes a second connection on its own node.
    h.call("mysql_connect", {v.text("db2"), v.text("app")}, v.resource(12));
    Call use = h.call("mysql_query", {v.text("USE stock"), v.resource(12)});
    ASSERT_TRUE(use.hasPool);
    EXPECT_EQ(h.pools.events.back().database, "stock");

    // mysql_close without a link removes only the last connection.
    Call close = h.call("mysql_close", {});
    EXPECT_FALSE(close.node);
    EXPECT_TRUE(h.call("mysql_query", {v.text("q"), v.resource(11)}).hasSql);
    EXPECT_FALSE(h.call("mysql_query", {v.text("q"), v.resource(12)}).hasSql);
    // Without a last connection a query has nothing to attach.
    EXPECT_FALSE(h.call("mysql_query", {v.text("q")}).hasSql);

    // mysql_db_query names the database and never applies the "USE " rule.
    h.call("mysql_connect", {v.text("db3"), v.text("app")}, v.resource(13));
    Call dbQuery = h.call("mysql_db_query", {v.text("books"), v.text("USE other")});
    EXPECT_EQ(dbQuery.sql.statement, "USE other");
    EXPECT_TRUE(dbQuery.hasPool);
    EXPECT_EQ(h.pools.events.back().database, "books");

    // Request end forgets the connections.
    endDatabaseRequest(h.database, h.sensors);
    EXPECT_FALSE(h.call("mysql_query", {v.text("q"), v.resource(11)}).hasSql);
}

TEST(MySqlSensorsTest, StatementTextsAreCutToTheConfiguredLength) {
    Harness h;
    h.sensors.activate(h.sensors.mySqliQuery, nullptr);
    h.sensors.activate(h.sensors.mySqliConnect, nullptr);
    auto& v = h.values;
    zend::zval* link = v.object(5);
    h.call("mysqli_connect", {v.text("h"), v.text("u"), v.text("pw"), v.text("d")}, link);
    const std::string statement(5000, 's');
    EXPECT_EQ(h.call("mysqli_query", {link, v.text(statement)}).sql.statement.size(), 1024u);
    h.sensors.mySqliQuery.maxStatementLength = 10;
    EXPECT_EQ(h.call("mysqli::query", {v.text(statement)}, nullptr, link).sql.statement, std::string(10, 's'));

    // A connect with an argument that is not a string records nothing.
    zend::zval* other = v.object(6);
    h.call("mysqli_connect", {v.null(), v.text("u"), v.text("pw"), v.text("d")}, other);
    Call query = h.call("mysqli_query", {other, v.text("SELECT 1")});
    EXPECT_TRUE(query.node);
    EXPECT_EQ(query.apiName, "Database");
    EXPECT_FALSE(query.hasSql);
}

struct BindCase {
    const char* name;
    std::string types;
    std::vector<zend::zval*> variables;
    std::vector<std::string> values;
};

TEST(MySqlSensorsTest, BoundValuesAtExecution) {
    Harness h;
    h.sensors.activate(h.sensors.mySqliConnect, nullptr);
    h.sensors.activate(h.sensors.mySqliBindingsP, nullptr);
    h.sensors.activate(h.sensors.mySqliBindingsO, nullptr);
    auto& v = h.values;
    zend::zval* link = v.object(5);
    h.call("mysqli_connect", {v.text("h"), v.text("u"), v.text("pw"), v.text("d")}, link);
    const std::string long150(150, 'L');
    std::vector<zend::zval*> forty;
    std::vector<std::string> fortyValues;
    for (int i = 0; i < 41; ++i) {
        forty.push_back(v.text(std::string(100, static_cast<char>('a' + i % 26))));
        fortyValues.push_back(i < 40 ? std::string(100, static_cast<char>('a' + i % 26)) : BIND_MARKER);
    }
    const BindCase cases[] = {
        {"string, integer, double", "sid", {v.text("x"), v.number(7), v.real(2.5)}, {"x", "7", "2.500000"}},
        // Request input is a string: its number, never the string's address.
        {"integer from a string", "id", {v.text("42abc"), v.text("1.5")}, {"42", "1.500000"}},
        {"string cut", "s", {v.text(long150)}, {std::string(100, 'L')}},
        {"null stops", "sss", {v.text("a"), v.null(), v.text("c")}, {"a"}},
        {"string type of a number stops", "ss", {v.text("a"), v.number(3)}, {"a"}},
        {"blob stops", "sb", {v.text("a"), v.text("b")}, {"a"}},
        {"budget", std::string(41, 's'), forty, fortyValues},
    };
    for (const BindCase& c : cases) {
        SCOPED_TRACE(c.name);
        zend::zval statement{};
        Call prepare = h.call("mysqli_prepare", {link, v.text("INSERT INTO t VALUES (?)")}, v.object(40), nullptr,
                              &statement);
        EXPECT_EQ(prepare.sql.statement, "INSERT INTO t VALUES (?)");
        EXPECT_TRUE(prepare.hasPool);
        std::vector<zend::zval*> bind{&statement, v.text(c.types)};
        bind.insert(bind.end(), c.variables.begin(), c.variables.end());
        EXPECT_FALSE(h.call("mysqli_stmt_bind_param", bind).node);
        Call execute = h.call("mysqli_stmt_execute", {&statement});
        EXPECT_EQ(execute.sql.statement, "INSERT INTO t VALUES (?)");
        EXPECT_TRUE(execute.sql.names.empty());
        EXPECT_EQ(execute.sql.values, c.values);
        EXPECT_EQ(execute.pool.poolId, prepare.pool.poolId);
    }
    EXPECT_EQ(h.log.countLines("bind parameters truncated"), 1);

    // The object form reads the variables when the statement executes.
    zend::zval statement{};
    h.call("mysqli::prepare", {v.text("SELECT ?")}, v.object(41), link, &statement);
    zend::zval* number = v.number(7);
    h.call("mysqli_stmt::bind_param", {v.text("i"), number}, nullptr, &statement);
    number->value.lval = 8;
    EXPECT_EQ(h.call("mysqli_stmt::execute", {}, nullptr, &statement).sql.values, std::vector<std::string>{"8"});

    // Types and variables that disagree: the statement alone.
    h.call("mysqli_stmt::bind_param", {v.text("ii"), number}, nullptr, &statement);
    Call mismatched = h.call("mysqli_stmt::execute", {}, nullptr, &statement);
    EXPECT_EQ(mismatched.sql.statement, "SELECT ?");
    EXPECT_TRUE(mismatched.sql.values.empty());
    EXPECT_FALSE(mismatched.hasPool);

    // A closed statement is gone; its execution still makes a node.
    h.call("mysqli_stmt::close", {}, nullptr, &statement);
    Call closed = h.call("mysqli_stmt::execute", {}, nullptr, &statement);
    EXPECT_TRUE(closed.node);
    EXPECT_FALSE(closed.hasSql);

    // A statement whose connection was closed keeps its text but loses the pool.
    h.sensors.activate(h.sensors.mySqlDisconnect, nullptr);
    zend::zval other{};
    h.call("mysqli_prepare", {link, v.text("SELECT 3")}, v.object(42), nullptr, &other);
    h.call("mysqli_close", {link});
    Call orphan = h.call("mysqli_stmt_execute", {&other});
    EXPECT_EQ(orphan.sql.statement, "SELECT 3");
    EXPECT_FALSE(orphan.hasPool);

    endDatabaseRequest(h.database, h.sensors);
    EXPECT_FALSE(h.call("mysqli_stmt_execute", {&other}).hasSql);
}

}  // namespace
