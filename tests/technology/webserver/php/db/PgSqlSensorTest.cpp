// The pgsql sensor: connection texts read as libpq reads them (libpq's own parser beside ours),
// every password masked before the text is kept; queries, parameter arrays, prepared statements
// by name, reset and close through the replacement handler.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <map>
#include <string>

#include "support/ZendDriver/EngineTables.h"
#include "technology/webserver/php/db/DatabaseCallHarness.h"
#include "technology/webserver/php/db/DatabaseSensors.h"

namespace {

using namespace technology::php;
using dbtest::Call;
using dbtest::Harness;

// libpq's reading of a connection text (false when it refuses it).
bool libpqOptions(const std::string& text, std::map<std::string, std::string>& options) {
    // Set by libpq when it refuses the text. The message is allocated by libpq, so it is released
    // with PQfreemem and not with free or delete.
    char* error = nullptr;
    PQconninfoOption* parsed = PQconninfoParse(text.c_str(), &error);
    if (parsed == nullptr) {
        PQfreemem(error);
        return false;
    }
    // The array has an entry for each option libpq knows and ends with a null keyword. Options the
    // text does not set have a null value and are left out of the map, so a missing key means "not
    // given".
    for (PQconninfoOption* o = parsed; o->keyword != nullptr; ++o) {
        if (o->val != nullptr) options[o->keyword] = o->val;
    }
    // Frees the array together with its strings, which is why the values were copied into the map
    // first.
    PQconninfoFree(parsed);
    return true;
}

TEST(PgSqlSensorTest, EveryPasswordFormIsMaskedAsLibpqReadsIt) {
    const char* cases[] = {
        "host=db port=5432 dbname=shop user=app password=secret",
        "host=db dbname=shop user=app password=secret",
        "password=secret host=db dbname=shop user=app",
        "host = db dbname = shop user = app password = secret",
        "host=db dbname=shop user=app password='se cret'",
        "host=db dbname=shop user=app password='sec\\'ret x'",
        "host=db dbname=shop user=app password=sec\\ ret",
        "host=db dbname='my shop' user=app password=secret password=secret2",
        "postgresql://app:secret@db:5432/shop",
        "postgres://app:secret@db/shop?sslmode=disable&password=secret2",
        "postgresql://app@db/shop?password=secret",
        "postgresql://app:s%65cret@[::1]:5432/shop",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        const std::string masked = maskConninfo(text);
        EXPECT_EQ(masked.find("secret"), std::string::npos) << masked;
        // The shorter search finds remains that the full word misses: 'se cret' and the URI's
        // "s%65cret" do not contain "secret" but both contain "cret".
        EXPECT_EQ(masked.find("cret"), std::string::npos) << masked;
        std::map<std::string, std::string> original, seen;
        // Checks the row itself first: a text libpq refuses could not serve as the reference for
        // the comparisons below.
        ASSERT_TRUE(libpqOptions(text, original));
        // Masking must leave a text that libpq still accepts, so quotes, escapes and separators
        // around the password have to be replaced as a unit.
        ASSERT_TRUE(libpqOptions(masked, seen)) << masked;
        EXPECT_EQ(seen["password"], "*****");
        ConnectionRecord record;
        // Our parser reads the masked text while libpq's values come from the original, so a mask
        // that swallowed a neighbouring field would show up here. For dbname='my shop' both must
        // give "my shop" without the quotes.
        parseConninfo(masked, record);
        EXPECT_EQ(record.host.c_str(), original["host"]);
        EXPECT_EQ(record.database.c_str(), original["dbname"]);
        EXPECT_EQ(record.user.c_str(), original["user"]);
        // A key absent from both maps compares as two empty strings, as the port does in rows that
        // give none.
        for (const char* key : {"host", "dbname", "user", "port"}) EXPECT_EQ(seen[key], original[key]) << key;
    }
}

// Here libpq's reading cannot serve as the reference, so the exact result is compared. The
// password is masked even under the upper-case keyword, which libpq does not know, and behind a
// quote that is never closed, where the opening quote goes with it. A text without a password
// stays as it is.
TEST(PgSqlSensorTest, TextsLibpqRefusesKeepNoPassword) {
    struct Case {
        const char* text;
        const char* masked;
    } cases[] = {
        {"host=db user=app PASSWORD=secret", "host=db user=app PASSWORD=*****"},
        {"host=db password='secret", "host=db password=*****"},
        {"host=db dbname", "host=db dbname"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(maskConninfo(c.text), c.masked);
    }
}

// Builds a PHP array value over the caller's table, with keys counted from 0. The result only
// points at the table, so the table must outlive it. Each array needs a table of its own, because
// a second call on the same one would repeat the keys.
zend::zval arrayOf(testsupport::zend::EngineHashTable& table, std::initializer_list<zend::zval*> elements) {
    int key = 0;
    for (zend::zval* element : elements) table.addValue(std::to_string(key++), element);
    zend::zval array{};
    array.type = zend::IS_ARRAY;
    array.value.ht = table.table();
    return array;
}

TEST(PgSqlSensorTest, QueriesStatementsResetAndClose) {
    Harness h;
    h.sensors.activate(h.sensors.pgSql, nullptr);
    auto& v = h.values;
    zend::zval* link = v.resource(3);
    // The password is passed in plain here, and the pool event checked below must already carry
    // the masked text.
    Call connect = h.call("pg_connect", {v.text("host=db port=5432 dbname=shop user=app password=secret")}, link);
    ASSERT_TRUE(connect.hasPool);
    ASSERT_EQ(h.pools.events.size(), 1u);
    EXPECT_EQ(h.pools.events[0].connectionText, "host=db port=5432 dbname=shop user=app password=*****");
    EXPECT_EQ(h.pools.events[0].vendor, "PostgreSQL");
    const int32_t pool = connect.pool.poolId;

    const std::string long2000(2000, 'q');
    // Of the 2000 characters only the first 1024 are kept as the statement.
    Call query = h.call("pg_query", {link, v.text(long2000)});
    EXPECT_EQ(query.sql.statement, std::string(1024, 'q'));
    EXPECT_EQ(query.pool.poolId, pool);
    // The form without a connection reads no connection and attaches nothing.
    Call shortForm = h.call("pg_query", {v.text("SELECT 1")});
    EXPECT_TRUE(shortForm.node);
    EXPECT_FALSE(shortForm.hasSql);
    EXPECT_FALSE(shortForm.hasPool);

    const zend::EngineLayout& layout = *h.thread.format.layout;
    testsupport::zend::EngineHashTable nestedTable(layout);
    // An array used as a parameter is left out of the values without a marker: {1, [9], "a"} is
    // expected as "1" and "a".
    zend::zval nested = arrayOf(nestedTable, {v.number(9)});
    testsupport::zend::EngineHashTable first(layout), second(layout), third(layout);
    zend::zval params1 = arrayOf(first, {v.number(1), &nested, v.text("a")});
    zend::zval params2 = arrayOf(second, {v.number(2), v.text("b")});
    Call queryParams = h.call("pg_query_params", {link, v.text("SELECT $1, $2"), &params1});
    EXPECT_EQ(queryParams.sql.statement, "SELECT $1, $2");
    EXPECT_EQ(queryParams.sql.values, (std::vector<std::string>{"1", "a"}));

    // The text is remembered under the name "s1"; pg_execute passes only the name and gets its SQL
    // from there.
    Call prepare = h.call("pg_prepare", {link, v.text("s1"), v.text("SELECT $1, $2")});
    EXPECT_EQ(prepare.sql.statement, "SELECT $1, $2");
    Call execute1 = h.call("pg_execute", {link, v.text("s1"), &params1});
    // The same statement with another array: the values must come from this call alone, with
    // nothing left from the first execution.
    Call execute2 = h.call("pg_execute", {link, v.text("s1"), &params2});
    EXPECT_EQ(execute1.sql.statement, "SELECT $1, $2");
    EXPECT_EQ(execute1.sql.values, (std::vector<std::string>{"1", "a"}));
    EXPECT_EQ(execute2.sql.values, (std::vector<std::string>{"2", "b"}));
    // A name that was never prepared gives no SQL, but the link is still known, so the pool is
    // attached.
    Call unknown = h.call("pg_execute", {link, v.text("s2"), &params2});
    EXPECT_FALSE(unknown.hasSql);
    EXPECT_TRUE(unknown.hasPool);

    // A budget of 4096 bytes over the parameter values.
    const std::string big(3000, 'b');
    // The first 3000 bytes fit into 4096. The second 3000 would bring the sum to 6000, so that
    // value is replaced by the marker.
    zend::zval params3 = arrayOf(third, {v.text(big), v.text(big)});
    EXPECT_EQ(h.call("pg_query_params", {link, v.text("SELECT"), &params3}).sql.values,
              (std::vector<std::string>{big, BIND_MARKER}));
    EXPECT_TRUE(h.log.contains("PqSqlSensor::pg_query_params() query parameters truncated"));

    // A reset keeps the connection's parameters, pool and statements; no second pool event.
    Call reset = h.call("pg_connection_reset", {link});
    EXPECT_EQ(reset.apiName, "Database");
    EXPECT_EQ(reset.pool.poolId, pool);
    EXPECT_EQ(h.call("pg_query", {link, v.text("SELECT 2")}).pool.poolId, pool);
    // "s1" was prepared before the reset and must still be found by its name.
    EXPECT_TRUE(h.call("pg_execute", {link, v.text("s1"), &params2}).hasSql);
    EXPECT_EQ(h.pools.events.size(), 1u);

    Call close = h.call("pg_close", {link});
    EXPECT_FALSE(close.node);
    // After the close the link's resource is no longer known, so the query attaches neither SQL
    // nor pool.
    Call closed = h.call("pg_query", {link, v.text("SELECT 3")});
    EXPECT_FALSE(closed.hasSql);
    EXPECT_FALSE(closed.hasPool);
}

}  // namespace
