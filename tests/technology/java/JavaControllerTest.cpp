#include "technology/java/JavaController.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "agent/communication/ByteBuffer.h"
#include "support/base/CollectorStandIn.h"
#include "support/java/EmbeddedJvm.h"
#include "support/java/FakeJavaAgentAccess.h"
#include "support/java/JavaStaticFields.h"
#include "support/java/JavaThreads.h"
#include "support/base/ScratchDirectory.h"
#include "support/java/StandInJavaAgent.h"
#include "support/agent/TestChannels.h"
#include "support/java/TestJavaAgent.h"
#include "technology/java/JavaConfiguration.h"
#include "technology/java/JniExceptionHelper.h"
#include "util/HostMetrics.h"
#include "util/Properties.h"
#include "util/TimeProvider.h"

namespace {

using agent::communication::ByteBuffer;
using technology::java::JavaController;
using testsupport::eventually;

constexpr const char* JAVA_CONTROLLER = "com/quorvanel/diagnostics/agent/Controller";
constexpr const char* JAVA_AGENT = "com/quorvanel/diagnostics/agent/Agent";

// The pattern makes a shifted or truncated copy show up. The cast wraps at 256, so index 36 gives
// 253 and index 37 gives 4, and the sequence repeats after 256 bytes.
std::vector<uint8_t> bytes(size_t n) {
    std::vector<uint8_t> result(n);
    for (size_t i = 0; i < n; ++i) result[i] = static_cast<uint8_t>(i * 7 + 1);
    return result;
}

// A command payload as the dispatcher hands it over: filled and flipped for reading.
std::unique_ptr<ByteBuffer> payloadOf(const std::vector<uint8_t>& content) {
    std::unique_ptr<ByteBuffer> payload(new ByteBuffer(static_cast<uint32_t>(content.size())));
    // An empty vector may return a null data pointer, so nothing is put. After the flip such a
    // payload has no bytes to read.
    if (!content.empty()) payload->put(content.data(), static_cast<uint32_t>(content.size()));
    payload->flip();
    return payload;
}

// The set-up shared by the controller tests: agent, access to the virtual machine and the
// controller on top of them. Tests change access and the instrumentation state after construction,
// so the controller has to look at both when it is used.
struct Controller {
    Controller() {
        access.vm = testsupport::EmbeddedJvm::vmWithAgentClasses();
        access.agentClassesDefined = true;
        // State 0 is the one in which commands are forwarded. The tests use 1 for disabled
        // instrumentation and 7 for the state after out-of-memory errors.
        agent.setInstrumentationState(0);
    }
    // Runs body on a thread of its own that the controller has attached, as its command thread.
    void onCommandThread(const std::function<void(JNIEnv*)>& body) {
        // Capturing by reference works because the thread is joined before this method returns.
        std::thread thread([&] {
            // As the generic command thread: a failed set-up is logged and the thread goes on.
            try {
                controller.initializeThread();
            } catch (const std::exception& e) {
                setupError = e.what();
            }
            // After a failed set-up the environment passed here can be null. An ASSERT inside body
            // returns from body alone, so the thread is still uninitialised; an exception leaving
            // body would end the process.
            body(controller.getJniEnvironment());
            // This has to run on the thread that was initialised, because attaching and detaching
            // concern the calling thread.
            controller.uninitializeThread();
        });
        thread.join();
    }
    testsupport::TestJavaAgent agent;
    testsupport::FakeJavaAgentAccess access;
    // The controller takes the addresses of agent and access, so it is declared after them: they
    // are built before it and destroyed after it.
    JavaController controller{&agent, agent.getJavaConfiguration(), &access};
    // Written on the command thread and read by the test after the join. It stays empty when the
    // set-up succeeded.
    std::string setupError;
};

TEST(JavaControllerTest, ForwardsExactlyTheJavaSideCommands) {
    struct Case {
        int32_t command;
        bool forwarded;
    } cases[] = {{1, true},     {14, true},   {42, true},  {51, true},  {59, true},  {72, true},  {73, true},
                 {90, true},    {91, true},   {94, true},  {95, true},  {106, true}, {114, true}, {0, false},
                 {2, false},    {5, false},   {7, false},  {23, false}, {36, false}, {53, false}, {85, false},
                 {105, false},  {108, false}, {112, false}, {119, false}, {-1, false}, {400, false}};
    for (const Case& c : cases) EXPECT_EQ(c.forwarded, JavaController::isForwardedCommand(c.command)) << c.command;
}

// The rows build on each other. They share one controller, and the capacity column follows its
// command buffer: none for the empty payload, 1024 for 100 bytes, 5000 once 5000 bytes do not fit,
// and no shrinking after that. Reordering the rows changes the expected capacities.
TEST(JavaControllerTest, ListedCommandReachesTheJavaSideWithValueAndPayload) {
    ASSERT_NE(nullptr, testsupport::EmbeddedJvm::vmWithAgentClasses()) << testsupport::EmbeddedJvm::error();
    testsupport::JavaStaticFields java(testsupport::EmbeddedJvm::env(), JAVA_CONTROLLER);
    struct Case {
        const char* name;
        int32_t command;
        int32_t value;
        size_t payload;
        int32_t result;          // what the Java side answers
        int32_t capacity;        // of the command buffer afterwards
    } cases[] = {
        {"empty payload passes null", 1, 1, 0, 200, 0},
        {"a small payload gets the smallest buffer", 14, 3, 100, 201, 1024},
        {"a larger payload replaces the buffer", 114, -7, 5000, 500, 5000},
        {"a smaller payload reuses it", 63, 9, 10, 400, 5000},
        {"empty again after a payload passes null", 99, 0, 0, 200, 5000},
    };
    // Declared outside the loop so that the command buffer lives on from row to row.
    Controller c;
    c.onCommandThread([&](JNIEnv*) {
        for (const Case& row : cases) {
            // The Java side gives the prepared result to the command named here, so the pair is
            // set anew before the call.
            java.setInt("resultCommand", row.command);
            java.setInt("result", row.result);
            const std::vector<uint8_t> content = bytes(row.payload);
            std::unique_ptr<ByteBuffer> payload = payloadOf(content);
            EXPECT_EQ(row.result, c.controller.handleTechnologyCommand(row.command, row.value, *payload)) << row.name;
            EXPECT_EQ(row.command, java.getInt("lastCommand")) << row.name;
            EXPECT_EQ(row.value, java.getInt("lastValue")) << row.name;
            bool isNull = false;
            // Comparing the whole content also covers the reused buffer: with 10 bytes in a buffer
            // of 5000, the Java side must see 10 bytes and nothing left from the larger payload.
            EXPECT_EQ(content, java.getBytes("lastPayload", &isNull)) << row.name;
            // A null array and an empty one both read as no bytes, so the flag is needed to tell
            // that null was passed.
            EXPECT_EQ(row.payload == 0, isNull) << row.name;
            EXPECT_EQ(row.capacity, c.controller.getCommandBufferCapacity()) << row.name;
        }
    });
    java.setInt("result", 200);
}

// Declining means two things here: the answer is 400, and the Java side's call counter does not
// move. The answer alone would not do, since the Java side can return 400 itself, as a row of the
// test before shows.
TEST(JavaControllerTest, DeclinesCommandsTheJavaSideCannotTake) {
    ASSERT_NE(nullptr, testsupport::EmbeddedJvm::vmWithAgentClasses()) << testsupport::EmbeddedJvm::error();
    testsupport::JavaStaticFields java(testsupport::EmbeddedJvm::env(), JAVA_CONTROLLER);
    struct Case {
        const char* name;
        int32_t command;
        bool classesDefined;
        int32_t state;
    } cases[] = {
        {"unlisted command", 5, true, 0},
        {"without the agent classes", 1, false, 0},
        {"after out-of-memory errors", 1, true, 7},
        {"measure tags after out-of-memory errors", 91, true, 7},
    };
    for (const Case& row : cases) {
        Controller c;
        c.access.agentClassesDefined = row.classesDefined;
        c.agent.setInstrumentationState(row.state);
        // The counter is static and includes the calls of earlier tests, so its value before the
        // command is the base.
        const int before = java.getInt("calls");
        c.onCommandThread([&](JNIEnv*) {
            std::unique_ptr<ByteBuffer> payload = payloadOf(bytes(3));
            EXPECT_EQ(400, c.controller.handleTechnologyCommand(row.command, 1, *payload)) << row.name;
        });
        EXPECT_EQ(before, java.getInt("calls")) << row.name;
    }
    // A command thread that could not attach declines as well.
    Controller c;
    // No initializeThread has run for this controller, so it has no JNI environment to call with.
    std::unique_ptr<ByteBuffer> payload = payloadOf({});
    EXPECT_EQ(400, c.controller.handleTechnologyCommand(1, 1, *payload));
}

// Agent.isIntrospecting(name) of the Java side.
bool isIntrospecting(JNIEnv* env, const char* thread) {
    jclass agent = env->FindClass(JAVA_AGENT);
    jstring name = env->NewStringUTF(thread);
    const bool result =
        env->CallStaticBooleanMethod(agent, env->GetStaticMethodID(agent, "isIntrospecting", "(Ljava/lang/String;)Z"),
                                     name) == JNI_TRUE;
    // The calling thread stays attached and does not return to Java code, so local references
    // would pile up on it until they are deleted.
    env->DeleteLocalRef(name);
    env->DeleteLocalRef(agent);
    return result;
}

TEST(JavaControllerTest, CommandThreadIsSetUpForTheJavaSide) {
    ASSERT_NE(nullptr, testsupport::EmbeddedJvm::vmWithAgentClasses()) << testsupport::EmbeddedJvm::error();
    // A JNI environment belongs to one thread. The checks after the command thread has ended
    // therefore use the environment of the test's own thread.
    JNIEnv* env = testsupport::EmbeddedJvm::env();
    Controller c;
    bool instance = false;
    c.onCommandThread([&](JNIEnv*) {
        // Just the fact that the instance exists is noted, because the reference is released when
        // the thread ends.
        instance = c.controller.getAgentInstance() != nullptr;
    });
    EXPECT_EQ("", c.setupError);
    EXPECT_TRUE(instance);
    EXPECT_EQ(nullptr, c.controller.getAgentInstance()) << "released as the thread ends";
    // Both registrations, the introspecting thread name here and the JMX thread below, are still
    // visible after the command thread has gone.
    EXPECT_TRUE(isIntrospecting(env, JavaController::CONTROLLER_THREAD));
    jclass jmx = env->FindClass("com/quorvanel/diagnostics/agent/introspection/jmx/JMXIntrospection");
    ASSERT_NE(nullptr, jmx);
    jobject thread = env->GetStaticObjectField(jmx, env->GetStaticFieldID(jmx, "agentControlStreamThread", "Ljava/lang/Thread;"));
    EXPECT_NE(nullptr, thread) << "the command thread is the JMX introspection's control stream thread";
}

TEST(JavaControllerTest, LiveObjectsAndChannelNoticesGoToTheAgentInstance) {
    ASSERT_NE(nullptr, testsupport::EmbeddedJvm::vmWithAgentClasses()) << testsupport::EmbeddedJvm::error();
    testsupport::JavaStaticFields java(testsupport::EmbeddedJvm::env(), JAVA_AGENT);
    // The two kinds of call react differently to the state. With state 1 the live objects are
    // refused but the channel notices still go out; with state 7 neither reaches the agent
    // instance.
    struct Case {
        const char* name;
        int32_t state;
        bool runGc;
        int writes;   // live-object writes the case adds
        int notices;  // connect and disconnect notices each
        const char* line;
    } cases[] = {
        {"live objects", 0, false, 1, 1, nullptr},
        {"live objects after a collection", 0, true, 1, 1, "Run Garbage Collector"},
        {"instrumentation disabled", 1, true, 0, 1,
         "Writing live objects is not available (instrumentation is disabled)"},
        {"out-of-memory errors", 7, false, 0, 0,
         "Writing live objects is not available (instrumentation is disabled)"},
    };
    for (const Case& row : cases) {
        Controller c;
        c.agent.setInstrumentationState(row.state);
        // The counters are static, so each case adds its expected change to the values read here.
        const int writes = java.getInt("liveObjectWrites");
        const int connects = java.getInt("connects");
        const int disconnects = java.getInt("disconnects");
        c.onCommandThread([&](JNIEnv*) {
            c.controller.createWeakRefHeapDump(row.runGc);
            c.controller.notifyConnected(true);
            c.controller.cleanup();
        });
        EXPECT_EQ(writes + row.writes, java.getInt("liveObjectWrites")) << row.name;
        EXPECT_EQ(connects + row.notices, java.getInt("connects")) << row.name;
        EXPECT_EQ(disconnects + row.notices, java.getInt("disconnects")) << row.name;
        // Without a notice the field would still hold the value of an earlier case and prove
        // nothing.
        if (row.notices != 0) {
            EXPECT_TRUE(java.getBoolean("lastConnectAfterLoss")) << row.name;
        }
        if (row.line != nullptr) {
            EXPECT_TRUE(c.agent.logContains(row.line)) << row.name;
        }
        // A case that did ask for a collection but was refused, as with state 1, is left open
        // here: just the cases without the request must lack the line.
        if (!row.runGc) {
            EXPECT_FALSE(c.agent.logContains("Run Garbage Collector")) << row.name;
        }
    }
}

TEST(JavaControllerTest, ThrowingJavaCommandLeavesNoLocalFrameBehind) {
    ASSERT_NE(nullptr, testsupport::EmbeddedJvm::vmWithAgentClasses()) << testsupport::EmbeddedJvm::error();
    testsupport::JavaStaticFields java(testsupport::EmbeddedJvm::env(), JAVA_CONTROLLER);
    Controller c;
    const int before = java.getInt("calls");
    c.onCommandThread([&](JNIEnv* env) {
        ASSERT_NE(nullptr, env);
        // The high number of runs lets a frame or reference left behind by a failing call build
        // up. Every third payload is empty, so the null and the array variants both go through the
        // throwing path.
        for (int i = 0; i < 2000; ++i) {
            std::unique_ptr<ByteBuffer> payload = payloadOf(bytes(i % 3 == 0 ? 0 : 40));
            // The Java exception comes back as a C++ exception, so the code that cleans up after
            // the call has to work during stack unwinding.
            EXPECT_THROW(c.controller.handleTechnologyCommand(20, -1, *payload),
                         technology::java::JniExceptionHelper::JniException);
            // A Java exception left pending would make the following JNI calls invalid, so it must
            // be cleared before the C++ one is thrown.
            ASSERT_FALSE(env->ExceptionCheck()) << "run " << i;
        }
        // A reference made now belongs to the innermost frame: popping one frame frees it only
        // when a forwarded command left its frame pushed.
        jobject marker = env->FindClass("java/lang/Object");
        env->PopLocalFrame(nullptr);
        EXPECT_EQ(JNILocalRefType, env->GetObjectRefType(marker));
    });
    // Shows that the runs really entered the Java side and did not fail earlier in native code.
    EXPECT_EQ(before + 2000, java.getInt("calls"));
}

TEST(JavaControllerTest, CommandThreadAttachesAndReportsTheVirtualMachine) {
    JavaVM* vm = testsupport::EmbeddedJvm::vmWithAgentClasses();
    ASSERT_NE(nullptr, vm) << testsupport::EmbeddedJvm::error();
    JNIEnv* env = testsupport::EmbeddedJvm::env();
    jclass runtimeClass = env->FindClass("java/lang/Runtime");
    jobject runtime = env->CallStaticObjectMethod(
        runtimeClass, env->GetStaticMethodID(runtimeClass, "getRuntime", "()Ljava/lang/Runtime;"));
    // The limit is read from the same virtual machine that the controller reports on, so the
    // reported number can be compared exactly.
    const jlong maxMemory = env->CallLongMethod(runtime, env->GetMethodID(runtimeClass, "maxMemory", "()J"));

    struct Case {
        const char* name;
        bool redefinition;
    } cases[] = {{"redefinition available", true}, {"redefinition not available", false}};
    for (const Case& row : cases) {
        Controller c;
        // The properties have to be reported even when the Java agent classes are not defined.
        c.access.agentClassesDefined = false;
        c.access.properties = {{"java.vm.version", "17.0.15+6"}, {"java.vm.vendor", "Debian"},
                               {"java.vm.name", "OpenJDK 64-Bit Server VM"}, {"java.vm.info", "mixed mode"},
                               {"java.version", "17.0.15"}, {"java.vendor", "Debian"}};
        c.agent.getJavaConfiguration()->setRedefinitionAvailable(row.redefinition);
        ASSERT_EQ(0, c.controller.start()) << row.name;
        // start() returns before the new thread has attached, so its appearance in the virtual
        // machine has to be waited for.
        ASSERT_TRUE(eventually([] { return testsupport::liveJavaThreadsNamed(JavaController::CONTROLLER_THREAD) == 1; }))
            << row.name;
        util::Properties* reported = c.controller.getControllerClient()->getAgentProperties();
        // This property serves as the sign that reporting is done. The comparisons below do not
        // wait, so they depend on it being set no earlier than the others.
        ASSERT_TRUE(eventually([&] { return !reported->getStringCopy("java.capability.redefineclasses", "").isEmpty(); })) << row.name;
        // The expected set is what the fake access supplies plus three values worked out at run
        // time: the memory limit, the timer's resolution and the redefinition capability.
        std::map<std::string, std::string> expected = c.access.properties;
        expected["runtime.maxmemory"] = std::to_string(maxMemory);
        expected["clock.ishires"] = c.agent.getTimeProvider()->isHighResolution() ? "true" : "false";
        expected["java.capability.redefineclasses"] = row.redefinition ? "true" : "false";
        for (const auto& property : expected) {
            EXPECT_EQ(property.second, reported->getStringCopy(property.first.c_str(), "<absent>").c_str())
                << row.name << ": " << property.first;
        }
        c.controller.printStatus();
        EXPECT_TRUE(c.agent.logContains(row.redefinition ? "Hot Sensor Placement ........ available"
                                                         : "Hot Sensor Placement ........ not available"))
            << row.name;
        c.controller.shutdown();
        // The next case waits for exactly one thread of this name, so this one has to be gone from
        // the virtual machine first.
        EXPECT_TRUE(eventually([] { return testsupport::liveJavaThreadsNamed(JavaController::CONTROLLER_THREAD) == 0; }))
            << row.name << ": the thread detaches as it ends";
    }
}

TEST(JavaControllerTest, CommandThreadThatCannotAttachIsLoggedAndDeclines) {
    ASSERT_NE(nullptr, testsupport::EmbeddedJvm::vmWithAgentClasses()) << testsupport::EmbeddedJvm::error();
    Controller c;
    // Working on a copy of the function table makes just this JavaVM refuse to attach. The table
    // of the embedded virtual machine, which other tests use, stays as it was.
    JNIInvokeInterface_ functions = *c.access.vm->functions;
    functions.AttachCurrentThreadAsDaemon = [](JavaVM*, void**, void*) -> jint { return JNI_EINVAL; };
    JavaVM refusing{&functions};
    c.access.vm = &refusing;
    ASSERT_EQ(0, c.controller.start());
    // The attach error is turned into text: JNI_EINVAL appears as "invalid arguments". The message
    // is written on the controller's thread, so it is waited for.
    ASSERT_TRUE(eventually([&] { return c.agent.logContains("Could not initialize controller thread: invalid arguments"); }));
    c.controller.shutdown();
    EXPECT_EQ(nullptr, c.controller.getJniEnvironment());
    // A thread that was not attached has nothing to detach, so ending it must not log a second
    // error.
    EXPECT_FALSE(c.agent.logContains("Could not uninitialize controller thread"));
}

// JvmErrorLogHarvester.errorLogFilenames of the Java side.
void setErrorLogFiles(JNIEnv* env, const std::vector<std::string>& paths) {
    jclass harvester = env->FindClass(technology::java::JavaControllerClient::HARVESTER_CLASS);
    // ASSERT leaves this helper but not the test that called it; it is allowed here because the
    // function returns void.
    ASSERT_NE(nullptr, harvester);
    jclass stringClass = env->FindClass("java/lang/String");
    jobjectArray array = env->NewObjectArray(static_cast<jsize>(paths.size()), stringClass, nullptr);
    for (size_t i = 0; i < paths.size(); ++i) {
        jstring path = env->NewStringUTF(paths[i].c_str());
        env->SetObjectArrayElement(array, static_cast<jsize>(i), path);
        env->DeleteLocalRef(path);
    }
    // The static field keeps the array alive after the local reference is deleted below. An empty
    // path list stores an array of length zero, not null.
    env->SetStaticObjectField(harvester, env->GetStaticFieldID(harvester, "errorLogFilenames", "[Ljava/lang/String;"),
                              array);
    env->DeleteLocalRef(array);
    env->DeleteLocalRef(stringClass);
    env->DeleteLocalRef(harvester);
}

std::vector<std::string> pathsOf(agent::LogFileRequestHandler::FileInfoList& files) {
    std::vector<std::string> paths;
    // next() both returns the record and moves on, so the loop has no step of its own.
    for (auto it = files.iterator(); it.hasNext();) {
        apr_finfo_t* record = it.next();
        // A null file name must not reach std::string; it becomes a text that no expected path
        // equals.
        paths.push_back(record->fname != nullptr ? record->fname : "<no path>");
    }
    return paths;
}

TEST(JavaControllerTest, ErrorLogFilesOfTheJavaSideJoinTheLogFiles) {
    ASSERT_NE(nullptr, testsupport::EmbeddedJvm::vmWithAgentClasses()) << testsupport::EmbeddedJvm::error();
    JNIEnv* env = testsupport::EmbeddedJvm::env();
    testsupport::ScratchDirectory directory("qvjvmerrors");
    const std::string present = directory.file("hs_err_pid1.log");
    ASSERT_TRUE(testsupport::writeWholeFile(present, "crash"));
    // Two paths are registered but one file exists. The missing one is expected to drop out of the
    // list without failing the whole listing.
    setErrorLogFiles(env, {present, directory.file("missing.log")});

    struct Case {
        const char* name;
        bool classesDefined;
        bool attached;  // the listing runs on a thread the virtual machine knows
        std::vector<std::string> paths;
        bool absentLine;
    } cases[] = {
        {"the files that can be examined", true, true, {present}, false},
        {"without the agent classes", false, true, {}, true},
        {"on a thread the virtual machine does not know", true, false, {}, false},
    };
    for (const Case& row : cases) {
        Controller c;
        c.access.agentClassesDefined = row.classesDefined;
        // The client comes back as a raw pointer that the caller has to delete, hence the
        // unique_ptr.
        std::unique_ptr<agent::ControllerClient> client(c.controller.createControllerClient());
        agent::LogFileRequestHandler::FileInfoList files;
        if (row.attached) {
            client->addExtraLogFiles(files);
        } else {
            // A plain std::thread is not attached to the virtual machine. The listing then has to
            // return nothing, and the line about the absent agent must not appear, since the
            // classes are defined in this case.
            std::thread([&] { client->addExtraLogFiles(files); }).join();
        }
        EXPECT_EQ(row.paths, pathsOf(files)) << row.name;
        EXPECT_EQ(row.absentLine,
                  c.agent.logContains("No special logfiles are harvested because the java agent is not present."))
            << row.name;
    }
    // The field is static, so it is emptied to keep the scratch paths from showing up in later
    // listings.
    setErrorLogFiles(env, {});
}

// ---- against the collector stand-in ------------------------------------------------------------

std::string collectorString(const std::string& text) { return testsupport::bigEndian16(static_cast<int>(text.size())) + text; }

std::string command(int code, int value, const std::string& payload, const std::string& extra) {
    return "{\"command\": " + std::to_string(code) + ", \"value\": " + std::to_string(value) + ", \"payload\": \"" +
           testsupport::toHex(payload) + "\"" + extra + "}";
}

TEST(JavaControllerStandIn, CommandsReachTheJavaSideAndRepliesGoBack) {
    JavaVM* vm = testsupport::EmbeddedJvm::vmWithAgentClasses();
    ASSERT_NE(nullptr, vm) << testsupport::EmbeddedJvm::error();
    testsupport::JavaStaticFields java(testsupport::EmbeddedJvm::env(), JAVA_CONTROLLER);
    // The answer 201 applies to command 14 alone; the script expects 200 for the other forwarded
    // commands, 51 and 1.
    java.setInt("resultCommand", 14);
    java.setInt("result", 201);
    const int before = java.getInt("calls");

    testsupport::StandInJavaAgent agent;
    // The generic part of command 105 needs the host metrics.
    const std::string genericStatus = agent.getHostMetrics() != nullptr ? "200" : "500";
    // The payload of command 105: a 16-bit count of two pairs, then keys and values, each with a
    // 16-bit length in front. "agent.exclude" has 13 characters, so it is preceded by the bytes 00
    // 0d.
    const std::string properties = testsupport::bigEndian16(2) + collectorString("agent.exclude") +
                                   collectorString("class:com/acme/*") + collectorString("hostmetrics.exclusions") +
                                   collectorString("nic(*,eth9)");
    testsupport::JavaStaticFields javaAgent(testsupport::EmbeddedJvm::env(), JAVA_AGENT);
    // These values come back in the scripted replies. 1000 is 3e8 and 5000 is 1388 in hex, the two
    // 8-byte numbers that end the reply to command 5.
    javaAgent.setLong("freeMemory", 1000);
    javaAgent.setLong("totalMemory", 5000);
    javaAgent.setString("probeResult", "ok");
    javaAgent.setString("measureTagValue", "v");
    javaAgent.setBytes("allMeasureTags", {1, 2, 3});
    javaAgent.setBytes("baseMeasureTags", {9});
    const int connectsBefore = javaAgent.getInt("connects");

    // Strings come as the channel's character set (1209), the length (-1 for null) and the bytes.
    auto reply = [](const std::string& hexBytes) {
        // Two hex digits make one byte, so "04b9000000026f6b" means 8 reply bytes: 04b9 is 1209,
        // the length is 2 and 6f6b is "ok". Where a reply ends in a status, as with 000000c8 for
        // 200, it is compared as part of these bytes.
        return ", \"replyStatus\": false, \"replyBytes\": " + std::to_string(hexBytes.size() / 2) +
               ", \"expect\": {\"payloadHex\": \"" + hexBytes + "\"}";
    };
    // The script's order matters for the checks at the end: 1 is the last command to reach the
    // Java controller, and 94 is the last one with a measure tag payload. Command 73 has no
    // prepared value and so expects a null string, length ffffffff.
    const std::string script = "{\"channels\": {\"Controller\": {\"commands\": [" +
                               command(51, 0, "", ", \"expect\": {\"status\": 200}") + ", " +
                               command(14, 5, "\x0a\x0b\x0c", ", \"expect\": {\"status\": 201}") + ", " +
                               command(1, 1, "", ", \"expect\": {\"status\": 200}") + ", " +
                               command(7, 3, "\x01\x02", ", \"expect\": {\"status\": 400}") + ", " +
                               command(5, 0, "", reply("ffffffffffffffffffffffffffffffff00000000000003e80000000000001388")) + ", " +
                               command(72, 0, "\x05", reply("04b9000000026f6b")) + ", " +
                               command(73, 0, "", reply("04b9ffffffff")) + ", " +
                               command(91, 0, "", reply("010203000000c8")) + ", " +
                               command(92, 0, "\x07\x08", reply("09000000c8")) + ", " +
                               command(93, 0, "\x07", reply("000000c8")) + ", " +
                               command(94, 0, "\x06\x06", reply("04b90000000176000000c8")) + ", " +
                               command(105, 0, properties, ", \"expect\": {\"status\": " + genericStatus + "}") +
                               "]}}}";
    testsupport::CollectorStandIn standIn(script);
    ASSERT_TRUE(standIn.ready()) << standIn.output();

    ASSERT_TRUE(agent.connectTo(standIn, "javactl"));

    testsupport::FakeJavaAgentAccess access;
    access.vm = vm;
    access.agentClassesDefined = true;
    access.properties = {{"java.vm.version", "17.0.15+6"}, {"java.vm.vendor", "Debian"},
                         {"java.vm.name", "OpenJDK 64-Bit Server VM"}, {"java.vm.info", "mixed mode"},
                         {"java.version", "17.0.15"}, {"java.vendor", "Debian"}};
    {
        // The block ends the controller before the agent is disconnected, as the controller uses
        // the agent's channels.
        JavaController controller(&agent, agent.getJavaConfiguration(), &access);
        controller.setRetryWait(200000);
        ASSERT_EQ(0, controller.start());
        // The script holds twelve commands, refused ones included, and each gets a reply. Adding a
        // command means raising this number.
        ASSERT_TRUE(standIn.waitForFrames("controllerReply", 12, 30)) << standIn.record();
        for (const std::string& reply : standIn.frames("controllerReply")) {
            EXPECT_EQ("true", testsupport::CollectorStandIn::field(reply, "match")) << reply;
        }
        controller.shutdown();
    }
    agent.disconnect();

    // Commands 72 and 91 to 94 do not count here either: their answers come from fields of the
    // Java Agent class, not from its Controller.
    EXPECT_EQ(before + 3, java.getInt("calls")) << "51, 14 and 1 reach the Java side, 7 and 105 do not";
    EXPECT_EQ(1, java.getInt("lastCommand"));
    EXPECT_EQ(1, java.getInt("lastValue"));
    // Command 105 is split up by key: agent.exclude goes to the Java agent access, and
    // hostmetrics.exclusions is checked on the host metrics below.
    EXPECT_EQ("class:com/acme/*", access.exclusions);
    EXPECT_EQ((std::vector<uint8_t>{6, 6}), javaAgent.getBytes("lastMeasurePayload"));
    EXPECT_EQ(connectsBefore + 1, javaAgent.getInt("connects"));
    // The first connection of an agent does not follow a loss, so the flag must be false, unlike
    // after notifyConnected(true) in the earlier test.
    EXPECT_FALSE(javaAgent.getBoolean("lastConnectAfterLoss"));
    EXPECT_TRUE(agent.getHostMetrics() == nullptr || agent.getHostMetrics()->isNicExcluded("eth9"));

    std::string controllerProperties;
    for (const std::string& frame : standIn.frames("properties")) {
        // Other channels send properties too, so the frames are filtered by channel. If several
        // match, the last one is used.
        if (testsupport::CollectorStandIn::field(frame, "channel") == "103") {
            controllerProperties = testsupport::CollectorStandIn::field(frame, "properties");
        }
    }
    // The memory limit and the timer's resolution depend on the machine, so for those two just the
    // key and the opening quote are matched. The redefinition capability is false because the
    // configuration's default was not changed.
    for (const char* pair : {"[\"java.vm.version\", \"17.0.15+6\"]", "[\"java.vm.vendor\", \"Debian\"]",
                             "[\"java.vm.name\", \"OpenJDK 64-Bit Server VM\"]", "[\"java.vm.info\", \"mixed mode\"]",
                             "[\"java.version\", \"17.0.15\"]", "[\"java.vendor\", \"Debian\"]",
                             "[\"runtime.maxmemory\", \"", "[\"clock.ishires\", \"",
                             "[\"java.capability.redefineclasses\", \"false\"]"}) {
        EXPECT_NE(std::string::npos, controllerProperties.find(pair)) << pair << "\n" << standIn.record();
    }
    // Takes the prepared 201 away from command 14 again, since the field outlives this test.
    java.setInt("resultCommand", 0);
}

}  // namespace
