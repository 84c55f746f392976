// ctest-labels: threads
// The instrumented call of a replaced internal function through the replacement handler: the
// functors, argument capture with its limit and mask, the events, the paths that only run the
// original handler, a bailout passed on after the exception event, the memory limit, and threads
// whose tables never replaced the method.
#include "technology/webserver/php/InternalCall.h"

#include <gtest/gtest.h>

#include <csetjmp>
#include <cstring>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "agent/Attachment.h"
#include "support/ZendDriver/EngineTables.h"
#include "support/base/LogCapture.h"
#include "technology/webserver/php/Whitelist.h"

namespace {

namespace zend = platform::host::zend;
using namespace technology::php;

// The engine of one call: its function record, argument area and bailout target.
class FakeEngine : public CallEngine {
public:
    zend::zend_bailout_buffer*& bailout() override { return target; }
    const zend::zend_function* currentFunction() override { return function; }
    void** argumentArea() override { return area.empty() ? nullptr : &area.back(); }
    zend::zend_execute_data* executeData() override { return nullptr; }
    zend::zval* calledObject() override { return nullptr; }
    int lastErrorType() override { return errorType; }
    const char* lastErrorMessage() override { return errorMessage.c_str(); }
    const char* lastErrorFile() override { return "/srv/a.php"; }
    int lastErrorLine() override { return 7; }
    int64_t now() override { return 1234; }
    void fatalError(const char* message) override { fatal = message; }

    // The arguments in order, the count last.
    void setArguments(std::vector<zend::zval*> values) {
        area.assign(values.begin(), values.end());
        area.push_back(reinterpret_cast<void*>(values.size()));
    }

    zend::zend_bailout_buffer* target = nullptr;
    const zend::zend_function* function = nullptr;
    std::vector<void*> area;
    int errorType = 0;
    std::string errorMessage;
    std::string fatal;
};

struct Captured {
    int64_t type;
    std::string text;  // of a text
    int64_t value;
};
std::vector<Captured> copyOf(const std::vector<agent::CapturedArgument>* arguments) {
    std::vector<Captured> out;
    if (arguments == nullptr) return out;
    for (const agent::CapturedArgument& a : *arguments) {
        out.push_back({a.type,
                       a.type == agent::CapturedArgument::TYPE_TEXT
                           ? std::string(reinterpret_cast<const char*>(static_cast<intptr_t>(a.value)),
                                         static_cast<size_t>(a.length))
                           : std::string(),
                       a.value});
    }
    return out;
}

struct RecordingEvents : PhpCallEvents {
    struct Enter {
        std::string file, className, function, apiText, apiName;
        int32_t line;
        bool withArguments;
        std::vector<Captured> arguments;
    };
    bool hasConfiguration() const override { return configured; }
    int32_t methodEnter(const char* fileName, const char* className, const char* functionName, int32_t line,
                        const std::vector<agent::CapturedArgument>* arguments, const char* apiText,
                        const char* apiName) override {
        enters.push_back({fileName, className != nullptr ? className : "(null)", functionName, apiText, apiName, line,
                          arguments != nullptr, copyOf(arguments)});
        return nextId++;
    }
    void methodExit(int32_t methodId, AttachmentList* attachments, const agent::CapturedArgument* value) override {
        exits.push_back({methodId, attachments != nullptr ? static_cast<int>(attachments->size()) : -1,
                         value != nullptr ? copyOf(&*std::make_unique<std::vector<agent::CapturedArgument>>(1, *value))
                                          : std::vector<Captured>()});
    }
    void methodException(int32_t methodId, int64_t time, AttachmentList* attachments,
                         const agent::CapturedArgument& message) override {
        std::vector<agent::CapturedArgument> one(1, message);
        exceptions.push_back({methodId, time, attachments == nullptr, copyOf(&one)[0].text});
    }
    struct Exit {
        int32_t methodId;
        int attachments;
        std::vector<Captured> returnValue;
    };
    struct Exception {
        int32_t methodId;
        int64_t time;
        bool noAttachments;
        std::string text;
    };
    bool configured = true;
    int32_t nextId = 5;
    std::vector<Enter> enters;
    std::vector<Exit> exits;
    std::vector<Exception> exceptions;
};

struct TestAttachment : agent::Attachment {
    int32_t getType() const override { return 3; }
    void write(agent::communication::WriteBuffer&) override {}
    void reset() override {}
};

struct Enter : EnterFunctor {
    void enter(agent::Attachment** attachment, const zend::zend_function*, void** arguments, int* count,
               const char** apiName, unsigned char* createsCallNode, zend::zend_execute_data*,
               ThreadContext) override {
        ++runs;
        seenFirst = argumentAt(arguments, *count, 0);
        *attachment = new TestAttachment();
        if (renameApi) *apiName = "curl";
        if (dropNode) *createsCallNode = 0;
    }
    int runs = 0;
    zend::zval* seenFirst = nullptr;
    bool renameApi = false;
    bool dropNode = false;
};
struct Exit : ExitFunctor {
    void exit(AttachmentList** attachments, const zend::zend_function*, void**, int*, zend::zval* returnValue,
              zend::zend_execute_data*, ThreadContext) override {
        ++runs;
        attachmentsSeen = *attachments != nullptr ? static_cast<int>((*attachments)->size()) : -1;
        returnSeen = returnValue;
    }
    int runs = 0;
    int attachmentsSeen = -2;
    zend::zval* returnSeen = nullptr;
};

// What the originals do, per thread.
thread_local int originalCalls = 0;
thread_local FakeEngine* runningEngine = nullptr;
void plainOriginal(int, zend::zval* returnValue, zend::zval**, zend::zval*, int) {
    ++originalCalls;
    returnValue->type = zend::IS_LONG;
    returnValue->value.lval = 42;
}
void exitingOriginal(int, zend::zval*, zend::zval**, zend::zval*, int) {
    ++originalCalls;
    std::longjmp(*runningEngine->target, 1);
}
// Runs what the test put there once, as an original that calls back into the script would.
thread_local std::function<void()> insideOriginal;
void nestingOriginal(int, zend::zval* returnValue, zend::zval**, zend::zval*, int) {
    ++originalCalls;
    std::function<void()> inside = std::move(insideOriginal);
    insideOriginal = nullptr;
    if (inside) inside();
    returnValue->type = zend::IS_LONG;
    returnValue->value.lval = 42;
}
void memoryOriginal(int, zend::zval*, zend::zval**, zend::zval*, int) {
    ++originalCalls;
    runningEngine->errorType = 1;
    runningEngine->errorMessage = "Allowed memory size of 134217728 bytes exhausted (tried to allocate 32 bytes)";
    std::longjmp(*runningEngine->target, 1);
}

zend::zval text(const std::string& bytes) {
    zend::zval value{};
    value.type = zend::IS_STRING;
    value.value.str.val = const_cast<char*>(bytes.data());
    value.value.str.len = static_cast<int>(bytes.size());
    return value;
}
zend::zval number(long n) {
    zend::zval value{};
    value.type = zend::IS_LONG;
    value.value.lval = n;
    return value;
}

// One thread's instrumentation of curl_exec (and of the method SoapClient::__call).
struct Fixture {
    Fixture() {
        curlExec.type = zend::ZEND_INTERNAL_FUNCTION;
        curlExec.functionName = "curl_exec";
        curlExec.requiredArgumentCount = 1;
        curlExec.handler = &plainOriginal;
        engine.function = &curlExec;
        thread.engine = &engine;
        thread.events = &events;
        thread.originals = &originals;
        thread.active = &active;
        thread.memoryFatal = &memoryFatal;
        thread.log = log.get();
        runningEngine = &engine;
        setCurrentSensorThread(&thread);
    }
    ~Fixture() {
        setCurrentSensorThread(nullptr);
        runningEngine = nullptr;
    }
    // Replaces curl_exec's handler with a binding built by configure.
    template <typename Configure>
    void instrument(Configure configure) {
        FunctionSignature signature("curl_exec");
        configure(signature);
        whitelist.add(signature, nullptr, &enterFunctor, &exitFunctor, nullptr, "api", 0);
        ReplacedHandler& entry = thread.replaced.findOrCreate({curlExec.functionName, nullptr});
        entry.functionName = "curl_exec";
        entry.functionKey = "curl_exec";
        entry.originalHandler = curlExec.handler;
        entry.binding = whitelist.findFunction("curl_exec");
        curlExec.handler = &replacementHandler;
    }
    zend::zval call() {
        zend::zval returnValue{};
        zend::zval* pointer = &returnValue;
        originalCalls = 0;
        curlExec.handler(static_cast<int>(engine.area.empty() ? 0 : engine.area.size() - 1), &returnValue, &pointer,
                         nullptr, 1);
        return returnValue;
    }

    zend::zend_internal_function curlExec{};
    FakeEngine engine;
    RecordingEvents events;
    OriginalHandlerTable originals;
    Whitelist whitelist;
    Enter enterFunctor;
    Exit exitFunctor;
    bool active = true;
    bool memoryFatal = false;
    testsupport::LogCapture log;
    SensorThread thread;
};

TEST(InternalCallTest, ArgumentCaptureTable) {
    std::deque<std::string> texts;
    std::deque<zend::zval> values;
    const auto strings = [&](int count) {
        std::vector<zend::zval*> out;
        for (int i = 0; i < count; ++i) {
            texts.push_back("v" + std::to_string(i));
            values.push_back(text(texts.back()));
            out.push_back(&values.back());
        }
        return out;
    };
    const auto names = [](int from, int to) {
        std::vector<std::string> out;
        for (int i = from; i <= to; ++i) out.push_back("v" + std::to_string(i));
        return out;
    };
    struct Case {
        const char* name;
        bool all;
        std::set<int32_t> indices;
        int32_t masked;
        std::vector<zend::zval*> arguments;
        std::vector<std::string> expected;
    };
    texts.push_back("host=db user=u password=hunter2");
    values.push_back(text(texts.back()));
    texts.push_back("https://u:hunter2@example.com/");
    values.push_back(text(texts.back()));
    const std::vector<zend::zval*> secrets = {&values[values.size() - 2], &values.back()};
    std::vector<zend::zval*> withAbsent = strings(3);
    withAbsent[1] = nullptr;
    const std::vector<Case> cases = {
        {"all of 40 stop at 31", true, {}, -1, strings(40), names(0, 30)},
        {"masked second", true, {}, 1, strings(2), {"v0", "*****"}},
        {"masked but not chosen", false, {0}, 1, strings(2), {"v0"}},
        {"chosen positions", false, {1, 3, 9}, -1, strings(5), {"v1", "v3"}},
        {"absent value skipped", true, {}, -1, withAbsent, {"v0", "v2"}},
        {"nothing chosen", false, {}, -1, strings(3), {}},
        {"no arguments", true, {}, -1, {}, {}},
        {"secrets masked", true, {}, -1, secrets, {"host=db user=u password=***", "https://u:***@example.com/"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.instrument([&](FunctionSignature& s) {
            s.captureAllArguments = c.all;
            s.argumentIndices = c.indices;
            s.maskedArgument = c.masked;
        });
        f.curlExec.requiredArgumentCount = 0;
        f.engine.setArguments(c.arguments);
        f.call();
        ASSERT_EQ(f.events.enters.size(), 1u);
        std::vector<std::string> captured;
        for (const Captured& a : f.events.enters[0].arguments) captured.push_back(a.text);
        EXPECT_EQ(captured, c.expected);
        EXPECT_EQ(f.events.enters[0].withArguments, !c.expected.empty());
    }
}

TEST(InternalCallTest, InstrumentedCallRunsFunctorsEventsAndTheOriginal) {
    Fixture f;
    f.instrument([](FunctionSignature& s) {
        s.argumentIndices = {0, 1};
        s.captureReturnValue = true;
    });
    f.enterFunctor.renameApi = true;
    std::deque<zend::zval> elements;
    testsupport::zend::EngineHashTable array(f.thread.format.layout[0]);
    for (long n = 0; n < 100; ++n) {
        elements.push_back(number(n));
        array.addValue("k" + std::to_string(n), &elements.back());
    }
    // An array's text goes through a pooled buffer: cut to the capture length with its marker.
    zend::zval handle = number(3);
    zend::zval list{};
    list.type = zend::IS_ARRAY;
    list.value.ht = array.table();
    f.engine.setArguments({&handle, &list});
    const zend::zval result = f.call();

    EXPECT_EQ(originalCalls, 1);
    EXPECT_EQ(result.value.lval, 42);
    EXPECT_EQ(f.enterFunctor.runs, 1);
    EXPECT_EQ(f.enterFunctor.seenFirst, &handle);
    EXPECT_EQ(f.exitFunctor.runs, 1);
    EXPECT_EQ(f.exitFunctor.attachmentsSeen, 1);
    ASSERT_EQ(f.events.enters.size(), 1u);
    const RecordingEvents::Enter& enter = f.events.enters[0];
    EXPECT_EQ(enter.file, "<internal>");
    EXPECT_EQ(enter.className, "(null)");
    EXPECT_EQ(enter.function, "curl_exec");
    EXPECT_EQ(enter.line, -2);
    EXPECT_EQ(enter.apiText, "api");
    EXPECT_EQ(enter.apiName, "curl");
    ASSERT_EQ(enter.arguments.size(), 2u);
    EXPECT_EQ(enter.arguments[0].type, agent::CapturedArgument::TYPE_INT64);
    EXPECT_EQ(enter.arguments[0].value, 3);
    EXPECT_EQ(enter.arguments[1].text.size(), 250u);
    EXPECT_EQ(enter.arguments[1].text.substr(0, 10), "[0, 1, 2, ");
    EXPECT_EQ(enter.arguments[1].text.substr(246), "...]");
    ASSERT_EQ(f.events.exits.size(), 1u);
    EXPECT_EQ(f.events.exits[0].methodId, 5);
    EXPECT_EQ(f.events.exits[0].attachments, 1);
    ASSERT_EQ(f.events.exits[0].returnValue.size(), 1u);
    EXPECT_EQ(f.events.exits[0].returnValue[0].value, 42);
    // The borrowed buffer went back to the pool.
    EXPECT_EQ(f.thread.wrappers.pool().size(), 1u);
}

// Calls of one thread capture only their own arguments: a call inside another's original has a
// list of its own, and a call after an ended one finds its list empty.
TEST(InternalCallTest, NestedAndLaterCallsCaptureOnlyTheirOwnArguments) {
    Fixture f;
    f.curlExec.handler = &nestingOriginal;
    f.instrument([](FunctionSignature& s) { s.captureAllArguments = true; });
    f.curlExec.requiredArgumentCount = 0;
    f.engine.area.reserve(8);
    const std::string outerText = "outer", firstText = "inner1", secondText = "inner2", laterText = "later";
    zend::zval outer = text(outerText), first = text(firstText), second = text(secondText), later = text(laterText);
    insideOriginal = [&] {
        f.engine.setArguments({&first, &second});
        f.call();
        f.engine.setArguments({&outer});
    };
    f.engine.setArguments({&outer});
    f.call();
    f.engine.setArguments({&later});
    f.call();
    f.engine.setArguments({});
    f.call();

    ASSERT_EQ(f.events.enters.size(), 4u);
    const auto texts = [&](size_t call) {
        std::vector<std::string> out;
        for (const Captured& a : f.events.enters[call].arguments) out.push_back(a.text);
        return out;
    };
    EXPECT_EQ(texts(0), (std::vector<std::string>{"outer"}));
    EXPECT_EQ(texts(1), (std::vector<std::string>{"inner1", "inner2"}));
    EXPECT_EQ(texts(2), (std::vector<std::string>{"later"}));
    EXPECT_FALSE(f.events.enters[3].withArguments);
    EXPECT_EQ(f.events.exits.size(), 4u);
}

// A new capture length renews the pool: its buffers have the new size; calls reuse them.
TEST(InternalCallTest, CapturedTextsLiveInThePoolsBuffers) {
    Fixture f;
    f.instrument([](FunctionSignature& s) { s.captureAllArguments = true; });
    f.thread.format.maxLength = 20;
    f.thread.wrappers.setMaxLength(20);
    std::deque<zend::zval> elements;
    testsupport::zend::EngineHashTable array(f.thread.format.layout[0]);
    for (long n = 0; n < 30; ++n) {
        elements.push_back(number(n));
        array.addValue("k" + std::to_string(n), &elements.back());
    }
    zend::zval list{};
    list.type = zend::IS_ARRAY;
    list.value.ht = array.table();
    f.engine.setArguments({&list, &list});
    f.call();
    f.call();
    ASSERT_EQ(f.events.enters.size(), 2u);
    std::vector<std::set<int64_t>> buffers;
    for (const RecordingEvents::Enter& enter : f.events.enters) {
        ASSERT_EQ(enter.arguments.size(), 2u);
        EXPECT_EQ(enter.arguments[0].text, "[0, 1, 2, 3, 4, ...]");
        EXPECT_EQ(enter.arguments[1].text, "[0, 1, 2, 3, 4, ...]");
        buffers.push_back({enter.arguments[0].value, enter.arguments[1].value});
    }
    EXPECT_EQ(buffers[0].size(), 2u);
    EXPECT_EQ(buffers[1], buffers[0]);  // the second call reuses the first one's buffers
    EXPECT_EQ(f.thread.wrappers.pool().size(), 2u);
    f.thread.wrappers.setMaxLength(30);
    EXPECT_EQ(f.thread.wrappers.pool().size(), 0u);
    RetValAndArgsWrapper* renewed = f.thread.wrappers.pool().acquire();
    EXPECT_EQ(renewed->length, 30u);
    f.thread.wrappers.pool().release(renewed);
}

TEST(InternalCallTest, CallNodeFlagAndRequiredArguments) {
    struct Case {
        const char* name;
        uint32_t required;
        uint32_t flags;
        bool dropNode;
        int enterRuns;
        size_t events;
    };
    const std::vector<Case> cases = {
        {"enough arguments", 1, 0, false, 1, 1},
        {"too few: no functor, still a node", 2, 0, false, 0, 1},
        {"too few through a call handler", 2, zend::ZEND_ACC_CALL_VIA_HANDLER, false, 1, 1},
        {"functor drops the node", 1, 0, true, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.instrument([](FunctionSignature& s) { s.captureAllArguments = true; });
        f.curlExec.requiredArgumentCount = c.required;
        f.curlExec.flags = c.flags;
        f.enterFunctor.dropNode = c.dropNode;
        const std::string url = "http://x";
        zend::zval argument = text(url);
        f.engine.setArguments({&argument});
        f.call();
        EXPECT_EQ(originalCalls, 1);
        EXPECT_EQ(f.enterFunctor.runs, c.enterRuns);
        EXPECT_EQ(f.exitFunctor.runs, 1);
        ASSERT_EQ(f.events.enters.size(), c.events);
        EXPECT_EQ(f.events.exits.size(), c.events);
        if (c.events == 1) {
            EXPECT_EQ(f.events.enters[0].arguments.size(), c.enterRuns == 1 ? 1u : 0u);
        }
    }
}

TEST(InternalCallTest, UninstrumentedPathsReachTheOriginal) {
    struct Case {
        const char* name;
        bool active;
        bool configured;
        bool entry;
        bool binding;
        bool inProcessTable;
        bool reached;
    };
    const std::vector<Case> cases = {
        {"request not monitored", false, true, true, true, false, true},
        {"sender without configuration", true, false, true, true, false, true},
        {"entry restored (no binding)", true, true, true, false, false, true},
        {"no entry, the process's table", true, true, false, false, true, true},
        {"no original anywhere", true, true, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.instrument([](FunctionSignature&) {});
        ReplacedHandler* entry = f.thread.replaced.find({f.curlExec.functionName, nullptr});
        if (!c.binding) entry->binding = nullptr;
        if (!c.entry) f.thread.replaced.entries().clear();
        if (c.inProcessTable) f.originals.add({f.curlExec.functionName, nullptr}, &plainOriginal);
        f.active = c.active;
        f.events.configured = c.configured;
        f.engine.setArguments({});
        const zend::zval result = f.call();
        EXPECT_EQ(originalCalls, c.reached ? 1 : 0);
        EXPECT_EQ(result.value.lval, c.reached ? 42 : 0);
        EXPECT_TRUE(f.events.enters.empty());
        EXPECT_EQ(f.enterFunctor.runs, 0);
        EXPECT_EQ(f.engine.fatal, c.reached ? "" : "Original Handler not found!");
        EXPECT_EQ(f.log.hasLineEndingWith("Original Handler not found for curl_exec !"), !c.reached);
    }
}

TEST(InternalCallTest, BailoutSendsTheExceptionEventAndReachesTheEnginesTarget) {
    for (bool memory : {false, true}) {
        SCOPED_TRACE(memory ? "memory limit" : "exit()");
        Fixture f;
        f.instrument([](FunctionSignature& s) { s.captureAllArguments = true; });
        f.curlExec.handler = &replacementHandler;
        f.thread.replaced.find({f.curlExec.functionName, nullptr})->originalHandler =
            memory ? &memoryOriginal : &exitingOriginal;
        std::vector<zend::zval> values(1, number(1));
        f.engine.setArguments({&values[0]});
        zend::zend_bailout_buffer engineTarget;
        f.engine.target = &engineTarget;
        volatile bool reachedEngine = false;
        if (setjmp(engineTarget) == 0) {
            f.call();
        } else {
            reachedEngine = true;
        }
        EXPECT_TRUE(reachedEngine);
        EXPECT_EQ(f.engine.target, &engineTarget);
        EXPECT_EQ(f.events.enters.size(), 1u);
        EXPECT_TRUE(f.events.exits.empty());
        EXPECT_EQ(f.exitFunctor.runs, 0);
        if (memory) {
            EXPECT_TRUE(f.events.exceptions.empty());
            EXPECT_TRUE(f.memoryFatal);
            EXPECT_TRUE(f.log.hasLineEndingWith("PHP memory fatal error; consider extending PHP memory limit"));
        } else {
            ASSERT_EQ(f.events.exceptions.size(), 1u);
            EXPECT_EQ(f.events.exceptions[0].methodId, 5);
            EXPECT_EQ(f.events.exceptions[0].time, 1234);
            EXPECT_TRUE(f.events.exceptions[0].noAttachments);
            EXPECT_EQ(f.events.exceptions[0].text, "Unexpected termination of execution of PHP script");
            EXPECT_FALSE(f.memoryFatal);
        }
    }
}

// Thread A replaced the method; thread B's table has no entry: B's calls run the true original
// from the process's table, uninstrumented, while A's are instrumented.
TEST(InternalCallTest, ThreadsWithoutTheirOwnEntryRunTheTrueOriginal) {
    OriginalHandlerTable originals;
    zend::zend_class_entry soap{};
    soap.name = "SoapClient";
    zend::zend_internal_function call{};
    call.type = zend::ZEND_INTERNAL_FUNCTION;
    call.functionName = "__call";
    call.scope = &soap;
    call.handler = &replacementHandler;
    originals.add({call.functionName, soap.name}, &plainOriginal);
    Whitelist whitelist;
    whitelist.add(FunctionSignature("__call", "SoapClient"), nullptr, nullptr, nullptr, nullptr, "", 0);

    const auto run = [&](bool replacedHere, int& reached, size_t& events) {
        FakeEngine engine;
        engine.function = &call;
        engine.setArguments({});
        RecordingEvents recording;
        bool active = true;
        SensorThread thread;
        thread.engine = &engine;
        thread.events = &recording;
        thread.originals = &originals;
        thread.active = &active;
        if (replacedHere) {
            ReplacedHandler& entry = thread.replaced.findOrCreate({call.functionName, soap.name});
            entry.hasClass = true;
            entry.originalHandler = originals.find({call.functionName, soap.name});
            entry.binding = whitelist.findMethod("SoapClient", "__call");
        }
        setCurrentSensorThread(&thread);
        originalCalls = 0;
        for (int i = 0; i < 200; ++i) {
            zend::zval returnValue{};
            zend::zval* pointer = &returnValue;
            call.handler(0, &returnValue, &pointer, nullptr, 1);
        }
        setCurrentSensorThread(nullptr);
        reached = originalCalls;
        events = recording.enters.size();
    };
    int reachedA = 0, reachedB = 0;
    size_t eventsA = 0, eventsB = 0;
    std::thread a([&] { run(true, reachedA, eventsA); });
    std::thread b([&] { run(false, reachedB, eventsB); });
    a.join();
    b.join();
    EXPECT_EQ(reachedA, 200);
    EXPECT_EQ(eventsA, 200u);
    EXPECT_EQ(reachedB, 200);
    EXPECT_EQ(eventsB, 0u);
}

}  // namespace
