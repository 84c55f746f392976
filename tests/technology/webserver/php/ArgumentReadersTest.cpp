// The argument readers of the database sensors: which value each reader picks for a call, the
// typed read and its mismatch message, the floating argument's positions, a collection read that
// stops at the first mismatch, and the connection handle of objects and resources.
#include "technology/webserver/php/ArgumentReaders.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "support/base/LogCapture.h"
#include "technology/webserver/php/InternalCall.h"

namespace {

namespace zend = platform::host::zend;
using namespace technology::php;

// The number lands in the integer member: the value of an IS_LONG or IS_BOOL, the id of an
// IS_RESOURCE. Strings made here carry no text, since the readers under test look only at the
// type.
zend::zval typed(unsigned char type, long number = 0) {
    zend::zval value{};
    value.type = type;
    value.value.lval = number;
    return value;
}

// A call's argument area: the arguments in order, then the count.
struct Call {
    explicit Call(std::vector<zend::zval*> values) : area(values.begin(), values.end()) {
        area.push_back(reinterpret_cast<void*>(values.size()));
    }
    // Points at the count slot, the last one, and the arguments lie below it. With three arguments
    // the count is in slot 3 and the first argument in slot 0, three slots down. The area must not
    // grow after this call, or the pointer dangles.
    void** arguments() { return &area.back(); }
    int count() const { return static_cast<int>(area.size() - 1); }
    std::vector<void*> area;
};

class ObjectEngine : public CallEngine {
public:
    zend::zend_bailout_buffer*& bailout() override { return target; }
    const zend::zend_function* currentFunction() override { return nullptr; }
    zend::zval* calledObject() override { return object; }
    void** argumentArea() override { return nullptr; }
    zend::zend_execute_data* executeData() override { return nullptr; }
    int lastErrorType() override { return 0; }
    const char* lastErrorMessage() override { return ""; }
    const char* lastErrorFile() override { return ""; }
    int lastErrorLine() override { return 0; }
    int64_t now() override { return -1; }
    void fatalError(const char*) override {}
    zend::zend_bailout_buffer* target = nullptr;
    zend::zval* object = nullptr;
};

// Installs itself as the current sensor thread for the length of a test, with an engine whose
// called object is self and a log that can be searched. The destructor clears the global pointer,
// which would otherwise dangle into the next test.
struct Thread {
    Thread() {
        thread.engine = &engine;
        thread.log = log.get();
        engine.object = &self;
        setCurrentSensorThread(&thread);
    }
    ~Thread() { setCurrentSensorThread(nullptr); }
    zend::zval self = typed(zend::IS_OBJECT);
    ObjectEngine engine;
    testsupport::LogCapture log;
    SensorThread thread;
};

TEST(ArgumentReadersTest, ReaderAndTypeTable) {
    Thread t;
    zend::zval link = typed(zend::IS_RESOURCE, 4);
    zend::zval query = typed(zend::IS_STRING);
    zend::zval mode = typed(zend::IS_LONG, 1);
    zend::zval result = typed(zend::IS_BOOL, 1);
    zend::zval null = typed(zend::IS_NULL);
    Call three({&link, &query, &mode});
    Call one({&query});
    Call withNull({&null});
    struct Case {
        const char* name;
        ArgumentReader reader;
        unsigned char expected;
        Call* call;
        bool ok;
        zend::zval* value;
    };
    // A missing argument and a type mismatch both leave the value null; only the return value
    // tells them apart. Reading argument4 of three succeeds with null, while an integer where a
    // string is expected fails.
    const std::vector<Case> cases = {
        {"first argument", &readers::argument1, zend::IS_RESOURCE, &three, true, &link},
        {"second argument", &readers::argument2, zend::IS_STRING, &three, true, &query},
        {"third argument", &readers::argument3, zend::IS_LONG, &three, true, &mode},
        {"missing optional argument", &readers::argument4, zend::IS_LONG, &three, true, nullptr},
        {"fifth of one", &readers::argument5, zend::IS_LONG, &one, true, nullptr},
        {"called object", &readers::calledObject, zend::IS_OBJECT, &one, true, &t.self},
        {"return value", &readers::returnValue, zend::IS_BOOL, &one, true, &result},
        {"string expected, integer given", &readers::argument3, zend::IS_STRING, &three, false, nullptr},
        {"any type takes null", &readers::argument1, ANY_TYPE, &withNull, true, &null},
        {"any type takes a resource", &readers::argument1, ANY_TYPE, &three, true, &link},
        {"no reader value", &readers::none, zend::IS_STRING, &three, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh argument for each row, so that no value from the row before can satisfy the
        // check.
        argument_t argument("mysql_query", "query", c.expected, c.reader);
        // The same result is passed as return value in every row, but only the returnValue reader
        // may pick it up.
        EXPECT_EQ(readArgument(c.call->arguments(), c.call->count(), argument, &result, nullptr, nullptr), c.ok);
        EXPECT_EQ(argument.value, c.value);
    }
}

TEST(ArgumentReadersTest, FloatingArgumentFollowsTheCount) {
    zend::zval link = typed(zend::IS_RESOURCE, 2);
    zend::zval query = typed(zend::IS_STRING);
    zend::zval statement = typed(zend::IS_STRING);
    // The position depends on the count: with two arguments the query is the first, with three it
    // is the second, behind the link. With one argument neither position applies, and the read
    // still succeeds with a null value.
    floating_argument_t argument("pg_query", "query", zend::IS_STRING, &readers::argument1, 2, &readers::argument2, 3);
    Call one({&query});
    Call two({&query, &statement});
    Call three({&link, &query, &statement});
    const std::vector<std::pair<Call*, zend::zval*>> cases = {{&one, nullptr}, {&two, &query}, {&three, &query}};
    for (const auto& [call, expected] : cases) {
        SCOPED_TRACE(call->count());
        EXPECT_TRUE(readArgument(call->arguments(), call->count(), argument, nullptr, nullptr, nullptr));
        EXPECT_EQ(argument.value, expected);
    }
}

TEST(ArgumentReadersTest, CollectionStopsAtTheFirstMismatch) {
    Thread t;
    zend::zval link = typed(zend::IS_RESOURCE, 9);
    zend::zval notText = typed(zend::IS_LONG, 5);
    zend::zval mode = typed(zend::IS_LONG, 1);
    Call call({&link, &notText, &mode});
    connector_t connection("mysql_query", "link", zend::IS_RESOURCE, &readers::argument1, connector_t::FLAG_2);
    argument_t query("mysql_query", "query", zend::IS_STRING, &readers::argument2);
    argument_t third("mysql_query", "mode", zend::IS_LONG, &readers::argument3);
    ArgumentCollection collection("QueryParameter");
    // The collection holds the addresses of these locals, and their order here is the order of
    // reading.
    collection.arguments = {&connection, &query, &third};

    EXPECT_FALSE(readAll(collection, call.arguments(), call.count(), nullptr, nullptr, nullptr));
    // A value read before the mismatch stays in place; a failed read does not undo it.
    EXPECT_EQ(connection.value, &link);
    EXPECT_EQ(query.value, nullptr);
    EXPECT_EQ(third.value, nullptr);  // not read
    EXPECT_TRUE(t.log.contains("Reading argument 'mysql_query:query type=6 address="));
    // The expected type comes first, then the one found: 6 is IS_STRING, 1 is IS_LONG. The address
    // in the message changes from run to run, so the text is checked in two parts around it.
    EXPECT_TRUE(t.log.contains("' failed due to type mismatch 6 != 1"));
    EXPECT_EQ(connection.handle(*connection.value), 9u);
    // The values point into one call's arguments, so they have to be cleared before those go away.
    collection.clearValues();
    EXPECT_EQ(connection.value, nullptr);

    zend::zval object = typed(zend::IS_OBJECT);
    // An object's handle comes from its own member, a resource's from the integer; a string has
    // neither and gives 0.
    object.value.obj.handle = 17;
    EXPECT_EQ(connectionHandle(object), 17u);
    EXPECT_EQ(connectionHandle(typed(zend::IS_STRING)), 0u);
}

}  // namespace
