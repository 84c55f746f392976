// The unit-test sensor over PHPUnit's sequence (runTest, getMethod, invokeArgs): one nested path
// and one call node per test however often the test calls invokeArgs, the test's node attachment
// (failed with the exception's message), and nothing sent for a test that never reached
// invokeArgs.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "agent/TestNodeAttachment.h"
#include "support/ZendDriver/EngineTables.h"
#include "technology/webserver/RequestFixture.h"
#include "technology/webserver/php/InternalCall.h"
#include "technology/webserver/php/PhpAgentGlobals.h"
#include "technology/webserver/php/PhpEventSender.h"
#include "technology/webserver/php/PhpRequest.h"
#include "technology/webserver/php/Sensors.h"
#include "technology/webserver/php/Whitelist.h"

namespace technology::php {
namespace {

namespace z = platform::host::zend;

const z::EngineLayout& layout() { return z::engineLayout(z::EngineVersion::PHP56); }

// One shared empty table stands for every object's properties and, until a test sets another, for
// the content of the argument array. Nothing in the fixture writes elements to it.
z::HashTable emptyTable{};
z::HashTable* properties(z::zval*) { return &emptyTable; }
// The name is a fresh strdup copy because the formatter is given engineFree, here std::free, to
// release engine memory. A literal handed out instead would be freed. The length 8 leaves out the
// terminating zero.
int className(const z::zval*, const char** name, unsigned int* length, int) {
    *name = strdup("CartTest");
    *length = 8;
    return z::SUCCESS;
}
void engineFree(void* memory) { std::free(memory); }

// The calls' argument areas: the values, then the count.
struct Arguments {
    explicit Arguments(std::vector<z::zval*> values) : area(values.begin(), values.end()) {
        area.push_back(reinterpret_cast<void*>(values.size()));
    }
    // Points at the last slot, the count, with the values just below it. For two values the area
    // is {object, array, 2}: get() is the address of slot 2, argument 0 sits two slots lower, and
    // count() is 3 - 1 = 2. With no values the area still holds its zero count.
    void** get() { return &area.back(); }
    int count() const { return static_cast<int>(area.size() - 1); }
    std::vector<void*> area;
};

class UnitTestSensorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Has to run first: the lines below reach through globals.request to the sensor thread,
        // the sender and the sensors.
        requestObjects(globals);
        globals.request.sensorThread->format.layout = &layout();
        globals.request.sensorThread->format.engineFree = &engineFree;
        globals.request.sender->openRequest(core);
        handlers.getProperties = &properties;
        handlers.getClassName = &className;
        object.type = z::IS_OBJECT;
        object.value.obj.handlers = &handlers;
        object.value.obj.handle = 3;
        name.type = z::IS_STRING;
        name.value.str.val = methodName;
        name.value.str.len = static_cast<int>(std::strlen(methodName));
        array.type = z::IS_ARRAY;
        array.value.ht = &emptyTable;
        // Copies the registrations by function name, so the tests drive the very functors the
        // sensor registers. All three names must be found, because the placeholders they replace
        // hold null functors and enter() calls through them.
        for (const SensorRegistration& r : sensor().registrations()) {
            if (r.signature.functionName == "runTest") runTest = r;
            if (r.signature.functionName == "getMethod") getMethod = r;
            if (r.signature.functionName == "invokeArgs") invokeArgs = r;
        }
    }
    void TearDown() override { globals.request.sender->closeRequest(); }

    PhpUnitSensor& sensor() { return globals.request.sensors->phpUnit; }
    void enter(const SensorRegistration& r, Arguments& arguments) {
        // api and node are in-out values. They start as "PHP" and 1, which differ from what
        // runTest must leave, so the checks below prove that its functor wrote both.
        agent::Attachment* attachment = nullptr;
        const char* api = "PHP";
        unsigned char node = 1;
        int count = arguments.count();
        r.enter->enter(&attachment, nullptr, arguments.get(), &count, &api, &node, nullptr, nullptr);
        // Compares addresses, not contents: callers must pass the fixture's own runTest member,
        // since a copy would skip the two checks.
        if (&r == &runTest) {
            EXPECT_STREQ(api, "PHP Unit");
            EXPECT_EQ(node, 0);
        }
    }
    // runTest, then the reflection calls the test makes (none when skipped), then its end; the
    // attachments runTest's call got.
    AttachmentList* runOne(int invokeCalls, bool fails) {
        Arguments none({});
        Arguments method({&name});
        Arguments invoke({&object, &array});
        enter(runTest, none);
        EXPECT_EQ(globals.mode, PhpAgentGlobals::MODE_TEST_RUNNING);
        if (invokeCalls > 0) enter(getMethod, method);
        for (int i = 0; i < invokeCalls; ++i) enter(invokeArgs, invoke);
        AttachmentList* attachments = nullptr;
        // Matches the empty argument area of none, which is passed along with it.
        int count = 0;
        if (fails) {
            // The message has to be in place before the exception functor runs, as the node's
            // optional text is expected from it.
            globals.pendingException = "expected 3, got 2";
            runTest.exception->exception(&attachments, nullptr, none.get(), &count, nullptr, nullptr);
        } else {
            runTest.exit->exit(&attachments, nullptr, none.get(), &count, nullptr, nullptr, nullptr);
        }
        EXPECT_EQ(globals.mode, PhpAgentGlobals::MODE_UNIT_TEST);
        return attachments;
    }
    // Frees the attachments before the list that points to them. A null list is accepted and does
    // nothing.
    static void release(AttachmentList* list) {
        for (uint64_t i = 0; list != nullptr && i < list->size(); ++i) delete list->get(i);
        delete list;
    }

    // Declared before globals and so destroyed after it, which keeps the core alive as long as the
    // sender that was opened on it.
    testsupport::MemoryCore core;
    PhpAgentGlobals globals;
    z::zend_object_handlers handlers{};
    // A writable array because the value's string pointer is not const. The seven letters and the
    // zero fill it exactly.
    char methodName[8] = "testAdd";
    z::zval object{}, name{}, array{};
    // Placeholders until SetUp copies the real registrations over them. The next two are copies of
    // this one, so it has to stay declared first.
    SensorRegistration runTest{FunctionSignature(""), nullptr, nullptr, nullptr};
    SensorRegistration getMethod = runTest;
    SensorRegistration invokeArgs = runTest;
};

TEST_F(UnitTestSensorTest, EachTestIsOneCallNodeOnANestedPath) {
    PhpEventSender& sender = *globals.request.sender;
    const int32_t outerPath = sender.getPathId();
    const struct {
        const char* name;
        int invokeCalls;
        bool fails;
        int nodes;  // method enters sent
    } rows[] = {{"passed, invoked twice", 2, false, 1}, {"failed", 1, true, 1}, {"skipped", 0, false, 0}};
    // The skipped row comes last on purpose of the check on testMethodId: after two tests that had
    // a method, -1 shows that the earlier id was cleared and not just never set.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The counters run on through the whole request, so each row compares differences. The
        // first row invokes twice and still expects 1 enter and 1 exit.
        const int32_t enters = sender.getMethodEnterCount();
        const int32_t exits = sender.getMethodExitCount();
        AttachmentList* attachments = runOne(row.invokeCalls, row.fails);
        EXPECT_EQ(sender.getMethodEnterCount() - enters, row.nodes);
        EXPECT_EQ(sender.getMethodExitCount() - exits, row.nodes);
        // Back on the path read before the first row: the nested path is left after a pass, a
        // failure and a skip alike.
        EXPECT_EQ(sender.getPathId(), outerPath);
        ASSERT_NE(attachments, nullptr);
        ASSERT_EQ(attachments->size(), 1u);
        auto* node = dynamic_cast<agent::TestNodeAttachment*>(attachments->get(0));
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->hasOptionalText(), row.fails);
        if (row.invokeCalls > 0) {
            EXPECT_EQ(sensor().testMethodName(), "testAdd");
            EXPECT_EQ(sensor().testClass(), "CartTest");
        } else {
            EXPECT_EQ(sensor().testMethodId(), -1);
        }
        release(attachments);
    }
}

TEST_F(UnitTestSensorTest, ADataProviderArrayLongerThanTheLimitIsCut) {
    // Twenty numbers of four digits need at least 80 characters, well over this limit. The result
    // is 16 characters of content and the four of "... ", 20 in all.
    globals.request.sensorThread->format.maxLength = 20;
    z::HashTable table{};
    testsupport::zend::EngineHashTable values(layout(), &table);
    // A deque, since growing it leaves earlier elements in place and the table is handed their
    // addresses. A vector would move them.
    std::deque<z::zval> numbers;
    for (long i = 0; i < 20; ++i) {
        z::zval& v = numbers.emplace_back();
        v.type = z::IS_LONG;
        v.value.lval = 1000 + i;
        values.addValue(std::to_string(i), &v);
    }
    array.value.ht = &table;
    release(runOne(1, false));
    EXPECT_EQ(sensor().testArguments().size(), 20u);
    EXPECT_EQ(sensor().testArguments().substr(16), "... ");
}

}  // namespace
}  // namespace technology::php
