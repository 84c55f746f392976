// Session values: the text of each engine type and which variables the configured names take.
#include "technology/webserver/php/SessionCapture.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "agent/WebRequestAttachment.h"
#include "support/ZendDriver/EngineTables.h"
#include "technology/webserver/php/ValueFormatter.h"

namespace technology::php {
namespace {

namespace z = platform::host::zend;

// One engine version serves all tests here, so the formatter, the hash tables and the session
// lookup agree on the same layout.
const z::EngineLayout& layout() { return z::engineLayout(z::EngineVersion::PHP56); }

// Zeroes the whole value first, then stores the number as a long. String, double and array values
// overwrite that part afterwards, so callers leave number at 0 for them.
z::zval valueOf(unsigned char type, long number = 0) {
    z::zval value{};
    value.type = type;
    value.value.lval = number;
    return value;
}

TEST(SessionCaptureTest, EachEngineTypeHasItsText) {
    ValueFormat format;
    format.layout = &layout();
    char text[] = "not cut even when it is long";
    z::zval string = valueOf(z::IS_STRING);
    string.value.str.val = text;
    // The length excludes the terminating zero: the array has 29 bytes, the text 28.
    string.value.str.len = static_cast<int>(sizeof text - 1);
    z::zval number = valueOf(z::IS_DOUBLE);
    number.value.dval = 2.5;
    const struct {
        z::zval value;
        const char* text;
    } rows[] = {
        {valueOf(z::IS_NULL), "NULL"},         {valueOf(z::IS_LONG, 5), "5"},
        {valueOf(z::IS_BOOL, 1), "true"},      {valueOf(z::IS_BOOL, 0), "false"},
        {string, "not cut even when it is long"}, {number, "2.5"},
        {valueOf(z::IS_CONSTANT), "<CONSTANT>"}, {valueOf(z::IS_CONSTANT_ARRAY), "<CONSTANT_ARRAY>"},
        {valueOf(10), "<UNRECOGNIZED>"},
    };
    // The expected text is streamed as the failure message, which identifies the row that failed.
    for (const auto& row : rows) EXPECT_EQ(sessionValueText(row.value, format), row.text) << row.text;
}

TEST(SessionCaptureTest, TheNamesTakeTheirVariablesAndTheStarTakesAll) {
    ValueFormat format;
    format.layout = &layout();
    z::HashTable table{};
    testsupport::zend::EngineHashTable session(layout(), &table);
    // The tables are given the addresses of these elements, so the container is filled once and
    // not changed afterwards.
    std::deque<z::zval> values{valueOf(z::IS_LONG, 5), valueOf(z::IS_BOOL, 1)};
    session.addValue("user", &values[0]);
    session.addValue("admin", &values[1]);
    z::HashTable symbolTable{};
    testsupport::zend::EngineHashTable symbols(layout(), &symbolTable);
    z::zval array = valueOf(z::IS_ARRAY);
    array.value.ht = &table;
    symbols.addValue("_SESSION", &array);
    // The lookup finds the _SESSION variable and returns the very table it points to, not a copy.
    ASSERT_EQ(sessionTable(&symbolTable, layout()), &table);
    const struct {
        std::set<std::string> names;
        bool captured;
    } rows[] = {{{"user"}, true}, {{"missing"}, false}, {{"*"}, true}, {{""}, true}, {{}, false}};
    // The result tells whether anything was captured: a name without a variable gives false, as
    // does an empty set of names. Each row gets a fresh attachment, so values from an earlier row
    // cannot affect it.
    for (const auto& row : rows) {
        agent::WebRequestExitAttachment attachment(false);
        EXPECT_EQ(captureSessionValues(attachment, &table, row.names, format), row.captured);
    }
    agent::WebRequestExitAttachment none(false);
    // Without a session table even the star captures nothing, and a null symbol table yields a
    // null session table.
    EXPECT_FALSE(captureSessionValues(none, nullptr, {"*"}, format));
    EXPECT_EQ(sessionTable(nullptr, layout()), nullptr);
}

}  // namespace
}  // namespace technology::php
