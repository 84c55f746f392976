// ctest-labels: threads
// Replacing and restoring internal handlers over the engine's function and class tables: which
// functions and methods get the replacement, what the thread's table keeps, what restoration puts
// back or leaves, and the process's table of original method handlers under threads.
#include "technology/webserver/php/HandlerTables.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "support/ZendDriver/EngineTables.h"
#include "support/base/LogCapture.h"
#include "technology/webserver/php/Whitelist.h"

namespace {

namespace zend = platform::host::zend;
using namespace technology::php;
using testsupport::zend::EngineClass;
using testsupport::zend::EngineHashTable;

void original1(int, zend::zval*, zend::zval**, zend::zval*, int) {}
void original2(int, zend::zval*, zend::zval**, zend::zval*, int) {}
void original3(int, zend::zval*, zend::zval**, zend::zval*, int) {}
void replacement(int, zend::zval*, zend::zval**, zend::zval*, int) {}

zend::zend_internal_function internalFunction(const char* name, zend::InternalHandler handler) {
    zend::zend_internal_function function{};
    function.type = zend::ZEND_INTERNAL_FUNCTION;
    function.functionName = name;
    function.handler = handler;
    return function;
}

struct Engine {
    explicit Engine(const zend::EngineLayout& layout) : layout(layout), functions(layout), classes(layout) {}
    const zend::EngineLayout& layout;
    EngineHashTable functions;
    EngineHashTable classes;
    ReplacedHandlerTable replaced;
    OriginalHandlerTable originals;
    HandlerScope scope(util::Log* log = nullptr) {
        return {functions.table(), classes.table(), &layout, &replacement, &replaced, &originals, log};
    }
};

TEST(HandlerTablesTest, ReplaceAndRestoreInBothKeyLayouts) {
    for (zend::EngineVersion version : {zend::EngineVersion::PHP53, zend::EngineVersion::PHP56}) {
        SCOPED_TRACE(static_cast<int>(version));
        Engine engine(zend::engineLayout(version));
        zend::zend_internal_function curlExec = internalFunction("curl_exec", &original1);
        zend::zend_internal_function strlenFunction = internalFunction("strlen", &original2);
        zend::zend_internal_function userFunction = internalFunction("curl_mine", &original3);
        userFunction.type = zend::ZEND_USER_FUNCTION;  // an op array: has no handler to replace
        engine.functions.add("curl_exec", &curlExec);
        engine.functions.add("strlen", &strlenFunction);
        engine.functions.add("curl_mine", &userFunction);
        EngineClass soap(engine.layout, "SoapClient");
        zend::zend_internal_function& call = soap.addMethod("__call", &original2);
        zend::zend_internal_function& other = soap.addMethod("__getTypes", &original3);
        engine.classes.add("soapclient", &soap.classPointer);

        Whitelist whitelist;
        FunctionSignature curl("curl_");
        curl.functionMatch = MATCH_STARTS_WITH;
        whitelist.add(curl, nullptr, nullptr, nullptr, nullptr, "", 0);
        whitelist.add(FunctionSignature("__call", "SoapClient"), nullptr, nullptr, nullptr, nullptr, "", 0);
        replaceHandlers(engine.scope(), whitelist);

        EXPECT_EQ(curlExec.handler, &replacement);
        EXPECT_EQ(strlenFunction.handler, &original2);
        EXPECT_EQ(userFunction.handler, &original3);
        EXPECT_EQ(call.handler, &replacement);
        EXPECT_EQ(other.handler, &original3);
        ASSERT_EQ(engine.replaced.entries().size(), 2u);
        const ReplacedHandler* function = engine.replaced.find({curlExec.functionName, nullptr});
        ASSERT_NE(function, nullptr);
        EXPECT_EQ(function->functionName, "curl_exec");
        EXPECT_EQ(function->functionKey, "curl_exec");
        EXPECT_FALSE(function->hasClass);
        EXPECT_EQ(function->originalHandler, &original1);
        EXPECT_EQ(function->binding, whitelist.findFunction("curl_exec"));
        const ReplacedHandler* method = engine.replaced.find({call.functionName, soap.entry.name});
        ASSERT_NE(method, nullptr);
        EXPECT_EQ(method->className, "SoapClient");
        EXPECT_EQ(method->classKey, "soapclient");
        EXPECT_EQ(method->functionKey, "__call");
        EXPECT_EQ(method->originalHandler, &original2);
        EXPECT_EQ(engine.originals.find({call.functionName, soap.entry.name}), &original2);

        // A second replacement without restoration keeps the true originals.
        replaceHandlers(engine.scope(), whitelist);
        EXPECT_EQ(engine.replaced.find({curlExec.functionName, nullptr})->originalHandler, &original1);
        EXPECT_EQ(engine.replaced.find({call.functionName, soap.entry.name})->originalHandler, &original2);

        restoreHandlers(engine.scope());
        EXPECT_EQ(curlExec.handler, &original1);
        EXPECT_EQ(call.handler, &original2);
        EXPECT_EQ(other.handler, &original3);
        ASSERT_EQ(engine.replaced.entries().size(), 2u);  // kept, cleared
        for (const auto& [key, entry] : engine.replaced.entries()) {
            EXPECT_TRUE(entry.functionKey.empty());
            EXPECT_EQ(entry.originalHandler, nullptr);
            EXPECT_EQ(entry.binding, nullptr);
        }
    }
}

TEST(HandlerTablesTest, RestorationLeavesWhatItCannotFindOrPutBack) {
    const zend::EngineLayout& layout = zend::engineLayout(zend::EngineVersion::PHP56);
    Engine engine(layout);
    EngineClass pdo(layout, "PDO");
    zend::zend_internal_function& query = pdo.addMethod("query", &original1);
    engine.classes.add("pdo", &pdo.classPointer);
    zend::zend_internal_function curlExec = internalFunction("curl_exec", &original2);
    engine.functions.add("curl_exec", &curlExec);
    Whitelist whitelist;
    whitelist.add(FunctionSignature("query", "PDO"), nullptr, nullptr, nullptr, nullptr, "", 0);
    whitelist.add(FunctionSignature("curl_exec"), nullptr, nullptr, nullptr, nullptr, "", 0);
    replaceHandlers(engine.scope(), whitelist);

    // Tables without the class and the function: both entries stay as they are.
    EngineHashTable noFunctions(layout);
    EngineHashTable noClasses(layout);
    HandlerScope elsewhere = engine.scope();
    elsewhere.functionTable = noFunctions.table();
    elsewhere.classTable = noClasses.table();
    restoreHandlers(elsewhere);
    EXPECT_EQ(query.handler, &replacement);
    EXPECT_EQ(engine.replaced.find({query.functionName, pdo.entry.name})->originalHandler, &original1);
    EXPECT_EQ(engine.replaced.find({curlExec.functionName, nullptr})->originalHandler, &original2);

    // The process's table without the method's original: it keeps the replacement, logged.
    testsupport::LogCapture log;
    OriginalHandlerTable empty;
    HandlerScope forgotten = engine.scope(log.get());
    forgotten.originals = &empty;
    restoreHandlers(forgotten);
    EXPECT_EQ(query.handler, &replacement);
    EXPECT_EQ(curlExec.handler, &original2);
    EXPECT_TRUE(log.hasLineEndingWith("Original Handler not found for query PDO!"));
}

// Internal classes are shared by the threads, each with its own function table copy and its
// own replaced-handler table; the first thread's replacement must not become the second's
// original, whichever comes first.
TEST(HandlerTablesTest, ThreadsReplacingTheSameMethodKeepTheTrueOriginal) {
    const zend::EngineLayout& layout = zend::engineLayout(zend::EngineVersion::PHP56);
    EngineHashTable classes(layout);
    EngineClass soap(layout, "SoapClient");
    zend::zend_internal_function& call = soap.addMethod("__call", &original1);
    classes.add("soapclient", &soap.classPointer);
    OriginalHandlerTable originals;
    std::mutex replaceInternalMethods;
    Whitelist whitelist;
    whitelist.add(FunctionSignature("__call", "SoapClient"), nullptr, nullptr, nullptr, nullptr, "", 0);

    constexpr int THREADS = 4;
    std::vector<ReplacedHandlerTable> replaced(THREADS);
    std::vector<EngineHashTable*> functionTables;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            EngineHashTable functions(layout);
            for (int round = 0; round < 50; ++round) {
                const HandlerScope scope{functions.table(), classes.table(), &layout, &replacement,
                                         &replaced[static_cast<size_t>(t)], &originals, nullptr};
                std::lock_guard<std::mutex> guard(replaceInternalMethods);
                restoreHandlers(scope);
                replaceHandlers(scope, whitelist);
            }
        });
    }
    // Lookups while the threads add: only ever the true original or nothing.
    for (int i = 0; i < 10000; ++i) {
        const zend::InternalHandler found = originals.find({call.functionName, soap.entry.name});
        ASSERT_TRUE(found == nullptr || found == &original1);
    }
    for (std::thread& thread : threads) thread.join();
    for (ReplacedHandlerTable& table : replaced) {
        EXPECT_EQ(table.find({call.functionName, soap.entry.name})->originalHandler, &original1);
    }
    EXPECT_EQ(call.handler, &replacement);
    restoreHandlers({nullptr, classes.table(), &layout, &replacement, &replaced[0], &originals, nullptr});
    EXPECT_EQ(call.handler, &original1);
}

TEST(HandlerTablesTest, OriginalHandlerLookupsDuringInsertions) {
    OriginalHandlerTable originals;
    static char names[4000];
    std::thread writer([&] {
        for (char& name : names) originals.add({&name, nullptr}, &original2);
    });
    int seen = 0;
    while (seen < 4000) {
        const zend::InternalHandler found = originals.find({&names[seen], nullptr});
        if (found != nullptr) {
            ASSERT_EQ(found, &original2);
            ++seen;
        }
    }
    writer.join();
    originals.add({&names[0], nullptr}, &original3);  // an entry is never replaced
    EXPECT_EQ(originals.find({&names[0], nullptr}), &original2);
}

}  // namespace
