// Cost of one sensed database call of the PHP agent beside the same call without it, in the same
// run: PDOStatement::execute of a prepared SELECT with one bound value on an in-memory SQLite
// database (the test engine's PDO).
//
//   BM_PhpDatabase_Execute/0  the statement's execute handler called as the engine calls it.
//   BM_PhpDatabase_Execute/1  the same handler replaced and sensed: the PDO sensors' enter and
//                             exit, the SQL attachment with its bind name and value and the pool
//                             attachment, the method events through PhpEventSender into the event
//                             block of a report whose sink counts the datagrams.
// "nsPerCall" is the thread's CPU time per call, "dropped" the events the writers dropped during
// the run.
#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "BenchRuntime.h"
#include "PhpReportCounting.h"
#include "support/ZendDriver/PdoSqlite.h"
#include "technology/webserver/RequestFixture.h"
#include "technology/webserver/php/InternalCall.h"
#include "technology/webserver/php/PhpEventSender.h"
#include "technology/webserver/php/PhpEventWriter.h"
#include "technology/webserver/php/Sensors.h"
#include "technology/webserver/php/Whitelist.h"
#include "technology/webserver/php/db/DatabaseThreadSetup.h"

namespace {

namespace zend = platform::host::zend;
using namespace technology::php;
using testsupport::zend::PdoSqlite;

// The calling thread's CPU time in nanoseconds. Two readings can be subtracted only when the same
// thread took both. The seconds are widened before the multiplication: 2 s and 500 ns give
// 2000000500, which 32 bits could not hold.
int64_t threadNanos() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

using phpbench::CountingPool;

class BenchCore : public testsupport::MemoryCore {
public:
    BenchCore() { configuration->phpConfig.recoveryRevision.set(1); }
    // Hands out the member by address, so the core has to outlive the sender that opened a request
    // on it. The benchmark declares the core first, which destroys it last.
    technology::ws::ReportPool* getReportPool() override { return &counting; }
    CountingPool counting;
};

// The instrumented call's events into the sender.
class SenderCallEvents : public PhpCallEvents {
public:
    explicit SenderCallEvents(PhpEventSender& sender) : sender_(sender) {}
    bool hasConfiguration() const override { return !sender_.isUninitialized(); }
    int32_t methodEnter(const char* file, const char* className, const char* function, int32_t line,
                        const std::vector<agent::CapturedArgument>* arguments, const char* apiText,
                        const char* apiName) override {
        return sender_.methodEnter(file, className, function, line, arguments, apiText, apiName);
    }
    // Copies the list into attachments_, so the sender gets a valid, possibly empty list even when
    // attachments is null. The null test precedes size() in the loop condition for that reason.
    void methodExit(int32_t methodId, AttachmentList* attachments, const agent::CapturedArgument* value) override {
        attachments_.clear();
        for (uint64_t i = 0; attachments != nullptr && i < attachments->size(); ++i) {
            attachments_.push_back(attachments->get(i));
        }
        sender_.methodExit(methodId, &attachments_, value);
    }
    // Forwards nothing: an exception reported here leaves no event in the sender.
    void methodException(int32_t, int64_t, AttachmentList*, const agent::CapturedArgument&) override {}

private:
    PhpEventSender& sender_;
    PhpAttachments attachments_;
};

// Stands in for the engine's globals with plain fields. They do not follow the calls by
// themselves: function and object must be set before an instrumented handler runs, and call sets
// area.
class BenchEngine : public CallEngine {
public:
    // Returned by reference, so that a caller can put its own target in place and later restore
    // the former one.
    zend::zend_bailout_buffer*& bailout() override { return target; }
    const zend::zend_function* currentFunction() override { return function; }
    void** argumentArea() override { return area; }
    zend::zend_execute_data* executeData() override { return nullptr; }
    zend::zval* calledObject() override { return object; }
    int lastErrorType() override { return 0; }
    const char* lastErrorMessage() override { return ""; }
    const char* lastErrorFile() override { return ""; }
    int lastErrorLine() override { return 0; }
    int64_t now() override { return -1; }
    void fatalError(const char*) override {}

    zend::zend_bailout_buffer* target = nullptr;
    const zend::zend_function* function = nullptr;
    zend::zval* object = nullptr;
    void** area = nullptr;  // the running call's count slot
};

// Wraps text without copying it: the value points into the string's own buffer, so the string must
// outlive the value and must not be changed meanwhile. The length leaves out the terminator, 5 for
// ":name".
zend::zval textValue(std::string& text) {
    zend::zval value{};
    value.type = zend::IS_STRING;
    value.value.str.val = &text[0];
    value.value.str.len = static_cast<int>(text.size());
    return value;
}

// Points to a local of the running benchmark, which sets it before its first call; call uses it
// without a null test.
BenchEngine* runningEngine = nullptr;

// Calls a handler with the arguments laid out as on the engine's stack: in order, with one more
// slot behind them. Readers get the address of that last slot and count back from it; with two
// arguments it is index 2, and the first argument lies two slots below.
void call(PdoSqlite::Handler handler, zend::zval* self, std::vector<zend::zval*> arguments, zend::zval* into) {
    std::vector<void*> area(arguments.begin(), arguments.end());
    // The addresses are taken only after this push, which may move the vector's storage. They hold
    // until call returns, so each call sets them anew.
    area.push_back(nullptr);
    // The frame serves the PdoSqlite handlers and area the sensors, so both must describe the same
    // arguments. The count travels separately here, as the slot itself stays null.
    PdoSqlite::setFrame(&area.back(), static_cast<int>(arguments.size()));
    runningEngine->area = &area.back();
    zend::zval* pointer = into;
    // The closing 1 tells the handler that its return value is used.
    handler(static_cast<int>(arguments.size()), into, &pointer, self, 1);
}

// Both variants share the whole setup, including sender, request and root path. They differ only
// in whether instrumented replaces the handlers, so the difference of their figures is the cost of
// the sensing.
void BM_PhpDatabase_Execute(benchmark::State& state) {
    const bool sensed = state.range(0) != 0;
    const zend::EngineLayout& layout = zend::engineLayout(zend::EngineVersion::PHP56);
    PdoSqlite pdo(layout);
    PdoSqlite::makeCurrent(&pdo);
    const auto& methods = PdoSqlite::methods();
    zend::zval database{};
    database.type = zend::IS_OBJECT;
    database.value.obj.handle = 1;
    // Named locals because textValue borrows their buffers; they have to live until the last
    // execute.
    std::string dsn = "sqlite::memory:", user = "app", create = "CREATE TABLE fruit (name TEXT, qty INTEGER)",
                insert = "INSERT INTO fruit VALUES ('apple', 3)", select = "SELECT qty FROM fruit WHERE name = :name",
                name = ":name", apple = "apple";
    zend::zval dsnValue = textValue(dsn), userValue = textValue(user), createValue = textValue(create),
               insertValue = textValue(insert), selectValue = textValue(select), nameValue = textValue(name),
               appleValue = textValue(apple), result{};

    Whitelist whitelist, unitTest;
    Sensors sensors(whitelist, unitTest);
    BenchCore core;
    PhpEventSender sender;
    SenderCallEvents events(sender);
    SenderPoolEvents pools(sender);
    BenchEngine engine;
    runningEngine = &engine;
    OriginalHandlerTable originals;
    bool active = true, memoryFatal = false;
    // The thread record holds only pointers to the locals above, so it must not stay installed
    // beyond this function.
    SensorThread thread;
    thread.engine = &engine;
    thread.events = &events;
    thread.originals = &originals;
    thread.active = &active;
    thread.memoryFatal = &memoryFatal;
    thread.format.layout = &layout;
    DatabaseThread databaseThread;
    databaseThread.poolEvents = &pools;
    databaseThread.objectStore = [](const zend::zval* object, ThreadContext) { return PdoSqlite::storeRecord(object); };
    databaseThread.pdoLayout = zend::pdoLayoutIndex(layout.version);
    setCurrentSensorThread(&thread);
    setCurrentDatabaseThread(&databaseThread);
    // Activation comes before instrumented looks up its bindings in the whitelist these sensors
    // were built with.
    sensors.activate(sensors.pdo, nullptr);
    sensors.activate(sensors.pdoBindings, nullptr);
    sender.openRequest(core);
    sender.startRootPath(-1, 0, 0, 0);

    // Construction through the sensor, so that the statement's connection has its pool.
    zend::zend_class_entry pdoClass{}, statementClass{};
    pdoClass.name = "PDO";
    statementClass.name = "PDOStatement";
    // Fills in the function with its original handler, then replaces it in the sensed variant if
    // the whitelist has a binding. Without a binding the function keeps the original and would run
    // unsensed.
    const auto instrumented = [&](zend::zend_internal_function& function, const char* functionName,
                                  zend::zend_class_entry& ofClass, PdoSqlite::Handler original) {
        function.type = zend::ZEND_INTERNAL_FUNCTION;
        function.functionName = functionName;
        function.scope = &ofClass;
        function.handler = original;
        const SensorBinding* binding = whitelist.findMethod(ofClass.name, functionName);
        if (!sensed || binding == nullptr) return;
        ReplacedHandler& entry = thread.replaced.findOrCreate({function.functionName, ofClass.name});
        entry.functionName = functionName;
        entry.functionKey = functionName;
        // Kept in the entry because function.handler is about to be overwritten and would no
        // longer lead to the original.
        entry.originalHandler = original;
        entry.binding = binding;
        function.handler = &replacementHandler;
    };
    zend::zend_internal_function construct{}, execute{};
    instrumented(construct, "__construct", pdoClass, methods.at("PDO::__construct"));
    instrumented(execute, "execute", statementClass, methods.at("PDOStatement::execute"));
    engine.function = &construct;
    engine.object = &database;
    call(construct.handler, &database, {&dsnValue, &userValue}, &result);
    // The calls up to bindValue take their handlers straight from the table, so they run
    // unreplaced in both variants.
    call(methods.at("PDO::exec"), &database, {&createValue}, &result);
    call(methods.at("PDO::exec"), &database, {&insertValue}, &result);
    zend::zval statement{};
    call(methods.at("PDO::prepare"), &database, {&selectValue}, &statement);
    // The bound value stays with the statement, which is why the measured execute passes no
    // arguments.
    call(methods.at("PDOStatement::bindValue"), &statement, {&nameValue, &appleValue}, &result);

    // The setup left the constructor and the database here; the sensors must now see execute and
    // its statement.
    engine.function = &execute;
    engine.object = &statement;
    // The total runs on across benchmark runs, so only its growth from here belongs to this one.
    const uint64_t droppedBefore = PhpEventWriter::getDroppedTotal();
    const int64_t start = threadNanos();
    for (auto _ : state) {
        // The time includes building the argument area in call, which is the same in both variants
        // and cancels out in their difference.
        call(execute.handler, &statement, {}, &result);
        benchmark::DoNotOptimize(result);
    }
    const int64_t used = threadNanos() - start;
    // Checks the last result only: a successful execute returns boolean true.
    if (result.type != zend::IS_BOOL || result.value.lval != 1) state.SkipWithError(pdo.lastError().c_str());
    // The path ends before its request closes, and both happen after the clock was read, so they
    // do not count towards nsPerCall.
    sender.endPath();
    sender.closeRequest();
    setCurrentSensorThread(nullptr);
    setCurrentDatabaseThread(nullptr);
    PdoSqlite::makeCurrent(nullptr);
    state.counters["nsPerCall"] = benchmark::Counter(static_cast<double>(used) / static_cast<double>(state.iterations()));
    state.counters["dropped"] =
        benchmark::Counter(static_cast<double>(PhpEventWriter::getDroppedTotal() - droppedBefore));
    // Covers the whole run, with the request and the root path, and is not divided by the calls.
    state.counters["datagrams"] = benchmark::Counter(static_cast<double>(core.counting.sink.datagrams.load()));
}

BENCHMARK(BM_PhpDatabase_Execute)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
