// ctest-labels: threads
// The Java agent in a real JVM (EmbeddedJvm) against the collector stand-in: registration with
// the blacklist and the agent classes, their definition in the bootstrap loader, the Java-side
// start (natives, BootstrapAgent's fields, the thread group), transformations, bad answers from
// the collector, and an absent collector.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/base/BootstrapLayout.h"
#include "support/base/CollectorStandIn.h"
#include "support/java/EmbeddedJvm.h"
#include "support/base/ScratchDirectory.h"
#include "support/java/TestJavaAgent.h"
#include "technology/java/AutoJniLocalRef.h"
#include "technology/java/JavaInstrumentorClient.h"
#include "technology/java/JniUtil.h"
#include "util/BuildInfo.h"
#include "util/Log.h"
#include "util/String.h"
#include "util/TimeProvider.h"

namespace {

using technology::java::AutoJniLocalRef;
using technology::java::JavaInstrumentorClient;
using technology::java::JniUtil;
using testsupport::CollectorStandIn;
using testsupport::EmbeddedJvm;
using testsupport::TestJavaAgent;

// Runs the Java agent inside a real JVM and checks it from both ends: the log and the collector's
// record on one side, Java fields and calls through JNI on the other. The full path is
// registration, definition of the received agent classes in the bootstrap loader, start of the
// Java side, class transformation and shutdown, in that order, because a later step uses what an
// earlier one left in the agent. The tests build their own agents through the fixture, but the JVM
// behind env keeps the classes defined in it, so a class name defined by one case stays taken for
// the next.
std::string fixture(const std::string& name) { return EmbeddedJvm::fixtureDirectory() + "/" + name + ".class"; }

std::string md5Hex(const std::string& bytes) { return testsupport::toHex(testsupport::md5Of(bytes)); }

// Advances by one character after a hit, so overlapping hits count: "aa" occurs twice in "aaa".
// The tests use it to prove that a line was logged exactly once, which logContains cannot show.
int countOf(const std::string& text, const std::string& fragment) {
    int n = 0;
    for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++n;
    return n;
}

// The second parameter is a jclass because the Java method is static. The offset of 22 makes the
// answer depend on the argument, so the call with 20 further down must give 42.
jint JNICALL nativeAnswer(JNIEnv*, jclass, jint value) { return value + 22; }

const JNINativeMethod CALLER_METHODS[] = {
    {const_cast<char*>("nativeAnswer"), const_cast<char*>("(I)I"), reinterpret_cast<void*>(&nativeAnswer)}};
// The 1 is the number of entries in CALLER_METHODS and has to grow with that array.
const technology::java::NativeClassTable CALLER_TABLE[] = {
    {"qvtest/NativeCaller", CALLER_METHODS, 1, "registerNatives for NativeCaller ...",
     "Could not register native methods of NativeCaller (%d)"}};

class JavaAgentRegistrationTest : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body but still run TearDown, which is
    // why TearDown tests env for null before using it.
    void SetUp() override {
        env = EmbeddedJvm::env();
        ASSERT_NE(nullptr, env) << EmbeddedJvm::error();
    }
    // Most JNI functions must not be called while an exception is pending, so one left behind
    // would disturb whatever uses this environment next. Checking after each test ties the
    // exception to the test that caused it.
    void TearDown() override {
        if (env != nullptr) {
            EXPECT_FALSE(env->ExceptionCheck()) << "a Java exception was left pending";
        }
    }

    // An agent configured for the stand-in (or a port nobody listens on) with its client.
    std::unique_ptr<TestJavaAgent> makeAgent(int port, const std::string& extra = "") {
        // The extra options are appended as they are, so they must begin with a comma. They follow
        // the defaults, and callers repeat wait there to ask for another budget than 5. The client
        // is created after initConfiguration, once the agent has its settings.
        auto agent = std::make_unique<TestJavaAgent>();
        agent->record = false;
        std::string options = "server=127.0.0.1:" + std::to_string(port) + ",wait=5,sotimeout=10" + extra;
        EXPECT_EQ(0, agent->initConfiguration(2, EmbeddedJvm::vm(), options.c_str()));
        agent->setJavaInstrumentorClient(agent->createJavaInstrumentorClient());
        return agent;
    }

    // For static methods without arguments. The type character has to fit the return type in the
    // signature, as in 'z' with ()Z or 'i' with ()I; the result is widened to int64_t.
    int64_t staticCall(const char* className, const char* method, const char* signature, char type) {
        return JniUtil::callStaticMethod(nullptr, env, className, method, signature, type);
    }
    // The first character of the signature picks the JNI getter: J reads a long, Z a boolean, and
    // everything else is read as an int, so a field of another type needs its own branch. An
    // unknown field fails the test and yields -12345, and the NoSuchFieldError it leaves pending
    // is reported by TearDown too.
    int64_t staticField(const char* className, const char* field, const char* signature) {
        AutoJniLocalRef<jclass> clazz(env, JniUtil::findClass(nullptr, env, className));
        jfieldID id = env->GetStaticFieldID(clazz.get(), field, signature);
        EXPECT_NE(nullptr, id) << field;
        if (id == nullptr) return -12345;
        if (signature[0] == 'J') return env->GetStaticLongField(clazz.get(), id);
        if (signature[0] == 'Z') return env->GetStaticBooleanField(clazz.get(), id);
        return env->GetStaticIntField(clazz.get(), id);
    }

    // The value the Java side's static get(String) of className holds for key; "(null)" for none.
    std::string published(const char* className, const char* key) {
        jstring javaKey = env->NewStringUTF(key);
        jstring value = reinterpret_cast<jstring>(JniUtil::callStaticMethod(
            nullptr, env, className, "get", "(Ljava/lang/String;)Ljava/lang/String;", 'l', javaKey));
        env->DeleteLocalRef(javaKey);
        if (value == nullptr) return "(null)";
        // The text is copied into a std::string before the characters are released, because the
        // pointer is not valid afterwards.
        const char* chars = env->GetStringUTFChars(value, nullptr);
        std::string text(chars);
        env->ReleaseStringUTFChars(value, chars);
        env->DeleteLocalRef(value);
        return text;
    }

    JNIEnv* env = nullptr;
};

TEST_F(JavaAgentRegistrationTest, RegistersDefinesTheAgentClassesAndStartsTheJavaSide) {
    const std::string plain = testsupport::readWholeFile(fixture("qvtest/Plain"));
    const std::string square = testsupport::readWholeFile(fixture("qvtest/Square"));
    // The blacklist entry carries the MD5 of the very bytes that are offered to TransformClass
    // later. Both the name and the digest have to agree, so a rebuilt fixture still matches
    // without an edit here.
    CollectorStandIn standIn("{\"channels\": {\"Instrumentation\": {\"blacklist\": [{\"name\": \"qvtest.Plain\", "
                             "\"digest\": \"" + md5Hex(plain) + "\"}]}}}");
    ASSERT_TRUE(standIn.ready()) << standIn.output();
    auto agent = makeAgent(standIn.port(), ",debugSampleJava=true,optionSampleJava=x");

    ASSERT_TRUE(agent->registerWithCollector()) << agent->logText();
    EXPECT_TRUE(agent->logContains("Received instrumentation blacklist (1 classes, 0 KiB)")) << agent->logText();
    EXPECT_TRUE(agent->logContains("Agent class caching completed"));
    JavaInstrumentorClient* client = agent->getJavaInstrumentorClient();
    ASSERT_NE(nullptr, client->getAgentClassList());
    EXPECT_EQ(1u, client->getBlacklistSize());

    // The test passes the outcome of the definition on to the agent itself; defineAgentClasses
    // reports success and setAgentClassesDefined records it for the steps that follow.
    agent->setAgentClassesDefined(agent->defineAgentClasses(env));
    ASSERT_TRUE(agent->areAgentClassesDefined()) << agent->logText();
    EXPECT_TRUE(agent->logContains("Agent classes defined successfully"));
    EXPECT_EQ(nullptr, client->getAgentClassList()) << "the first list is dropped once defined";

    // The table has to be in place before startAgent, which registers the natives. Without it
    // callNative would end in an UnsatisfiedLinkError instead of answering 20 + 22 = 42.
    agent->setNativeClassTables(CALLER_TABLE, 1);
    agent->startAgent(env);
    EXPECT_FALSE(agent->logContains("Could not start agent!")) << agent->logText();
    EXPECT_TRUE(agent->isInitialized());
    EXPECT_EQ(42, JniUtil::callStaticMethod(nullptr, env, "qvtest/NativeCaller", "callNative", "(I)I", 'i',
                                            static_cast<jint>(20)))
        << "the registered native answers";
    EXPECT_EQ(1, staticCall("com/quorvanel/diagnostics/agent/introspection/Introspection", "isStarted", "()Z", 'z'));

    const char* bootstrap = "com/quorvanel/diagnostics/agent/BootstrapAgent";
    // The expected value is an int64_t because staticField widens ints, longs and booleans to that
    // one type, which lets a single loop compare them.
    struct Field {
        const char* name;
        const char* signature;
        int64_t expected;
    };
    // The agent id is cast to int32_t because a Java int is signed: an id of 0xFFFFFFFF would be
    // read back as -1, and without the cast the comparison would be against 4294967295.
    const Field fields[] = {
        {"agentConsoleLogLevel", "I", agent->getLog()->getConsoleLevel()},
        {"agentLogfileLogLevel", "I", agent->getLog()->getFileLevel()},
        {"tickFrequency", "J", static_cast<int64_t>(agent->getTimeProvider()->getFrequency())},
        {"enforcepci", "Z", 0},
        {"agentId", "I", static_cast<int32_t>(agent->getAgentId())},
        {"nativeAgentVersionMajor", "I", util::BuildInfo::getMajorVersion()},
        {"nativeAgentVersionMinor", "I", util::BuildInfo::getMinorVersion()},
        {"nativeAgentVersionRevision", "I", util::BuildInfo::getRevision()},
        {"nativeAgentVersionBuild", "I", util::BuildInfo::getBuildNumber()},
    };
    for (const Field& field : fields) {
        EXPECT_EQ(field.expected, staticField(bootstrap, field.name, field.signature)) << field.name;
    }
    EXPECT_TRUE(agent->logContains("Properties set in bootstrap agent"));
    EXPECT_EQ(1, staticCall("com/quorvanel/diagnostics/agent/AgentOptions",
                            "getDeprecatedPropertyReads", "()I", 'i'));
    EXPECT_EQ("true", published("com/quorvanel/diagnostics/agent/DebugFlags", "debugSampleJava"));
    EXPECT_EQ("x", published("com/quorvanel/diagnostics/agent/AgentOptions", "optionSampleJava"));

    ASSERT_NE(nullptr, agent->getAgentThreadGroup());
    util::String groupName;
    {
        jstring name = reinterpret_cast<jstring>(JniUtil::callMethod(nullptr, env, agent->getAgentThreadGroup(),
                                                                     "getName", "()Ljava/lang/String;", 'l'));
        // The name is assigned to groupName before the release, and the local references are
        // dropped by hand since this code does not return to Java, which would free them.
        const char* chars = env->GetStringUTFChars(name, nullptr);
        groupName = chars;
        env->ReleaseStringUTFChars(name, chars);
        env->DeleteLocalRef(name);
    }
    EXPECT_STREQ("quorvanel", groupName.c_str());

    // A blacklisted name and digest costs no round trip; the notice leaves with the next flush.
    JavaInstrumentorClient::TransformResult result;
    // The blacklist decides this one locally, so the result has no bytes and the caller keeps the
    // class it has.
    EXPECT_EQ(JavaInstrumentorClient::STATUS_NOT_TRANSFORMED,
              client->TransformClass("qvtest/Plain", 5, reinterpret_cast<const uint8_t*>(plain.data()),
                                     static_cast<int32_t>(plain.size()), &result));
    EXPECT_EQ(nullptr, result.bytes);
    // The collector sends the class back unchanged, so status 0 comes with bytes equal to the
    // input. Length is asserted first because the comparison after it reads square.size() bytes
    // from the result.
    EXPECT_EQ(0, client->TransformClass("qvtest/Square", 6, reinterpret_cast<const uint8_t*>(square.data()),
                                        static_cast<int32_t>(square.size()), &result));
    ASSERT_EQ(static_cast<int32_t>(square.size()), result.length);
    EXPECT_EQ(square, std::string(reinterpret_cast<const char*>(result.bytes.get()), square.size()));
    // The collector writes its record in another process or thread of control, so the test polls
    // for the request with code 3 instead of reading the record straight away.
    ASSERT_TRUE(standIn.waitFor(10, [](const CollectorStandIn& s) {
        for (const std::string& line : s.frames("request")) {
            if (CollectorStandIn::field(line, "request") == "3") return true;
        }
        return false;
    })) << standIn.record();
    // Registration leaves requests of its own in the record, so the others are filtered out. What
    // remains shows the order: the notice about Plain was held back and went out ahead of the
    // exchange for Square.
    std::vector<std::string> requests;
    for (const std::string& line : standIn.frames("request")) {
        const std::string code = CollectorStandIn::field(line, "request");
        if (code == "37" || code == "3") requests.push_back(line);
    }
    ASSERT_EQ(2u, requests.size()) << standIn.record();
    EXPECT_EQ("\"qvtest/Plain\"", CollectorStandIn::field(requests[0], "className"));
    EXPECT_EQ("5", CollectorStandIn::field(requests[0], "loader"));
    EXPECT_EQ("\"qvtest/Square\"", CollectorStandIn::field(requests[1], "className"));
    EXPECT_EQ("true", CollectorStandIn::field(requests[1], "digestOk"));

    // Disabling instrumentation reaches the Java side too.
    const char* agentClass = "com/quorvanel/diagnostics/agent/Agent";
    EXPECT_EQ(1, staticField(agentClass, "instrumentationEnabled", "Z"));
    // With 5 the Java field drops from 1 to 0, and TransformClass then answers STATUS_NOT_SENT for
    // the same class and loader it transformed a moment ago.
    agent->setInstrumentationEnabled(5);
    EXPECT_EQ(0, staticField(agentClass, "instrumentationEnabled", "Z"));
    EXPECT_EQ(JavaInstrumentorClient::STATUS_NOT_SENT,
              client->TransformClass("qvtest/Square", 6, reinterpret_cast<const uint8_t*>(square.data()),
                                     static_cast<int32_t>(square.size()), &result));

    // The second call must add nothing, which the counts of 1 below confirm.
    agent->shutdown();
    agent->shutdown();
    EXPECT_EQ(1, countOf(agent->logText(), "Shutdown successful"));
    EXPECT_EQ(1, countOf(agent->logText(), "Shutting down Instrumentor"));
    EXPECT_EQ(1, countOf(agent->logText(), "Code received from the collector over an unauthenticated connection"))
        << "warned once, at the first code installed";
}

TEST_F(JavaAgentRegistrationTest, DefinesInPassesAndReportsAClassThatCannotBeDefined) {
    struct Case {
        const char* name;
        std::string classes;  // the stand-in's first list
        bool defined;
        int cannotBeDefinedLines;
    };
    // Derived comes first and cannot be defined until Base is, so it takes a second pass; that
    // first attempt must not be logged as a failure, hence 0 lines. The six bytes of Broken can
    // never succeed and give one line. An empty list counts as success because nothing was left
    // undefined.
    const Case cases[] = {
        {"a subclass before its superclass",
         "[{\"name\": \"qvboot/Derived\", \"file\": \"" + fixture("qvboot/Derived") +
             "\"}, {\"name\": \"qvboot/Base\", \"file\": \"" + fixture("qvboot/Base") + "\"}]",
         true, 0},
        {"a class that is no class file", "[{\"name\": \"qvboot/Broken\", \"hex\": \"cafebabe0000\"}]", false, 1},
        {"an empty list", "[]", true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CollectorStandIn standIn("{\"channels\": {\"Instrumentation\": {\"agentClasses\": " + c.classes + "}}}");
        ASSERT_TRUE(standIn.ready()) << standIn.output();
        auto agent = makeAgent(standIn.port());
        ASSERT_TRUE(agent->registerWithCollector()) << agent->logText();
        EXPECT_EQ(c.defined, agent->defineAgentClasses(env));
        const std::string log = agent->logText();
        EXPECT_EQ(c.cannotBeDefinedLines, countOf(log, "cannot be defined."));
        EXPECT_EQ(c.defined ? 0 : 1, countOf(log, "There have been errors while defining the agent classes."));
        // The list is dropped after a failed definition as well, so the same classes are not tried
        // again from it.
        EXPECT_EQ(nullptr, agent->getJavaInstrumentorClient()->getAgentClassList());
        EXPECT_FALSE(env->ExceptionCheck());
    }
    // The class defined in the second pass is the bootstrap loader's, with its superclass.
    AutoJniLocalRef<jclass> derived(env, env->FindClass("qvboot/Derived"));
    ASSERT_NE(nullptr, derived.get());
    // Class.getClassLoader returns null for a class of the bootstrap loader, so null is the
    // expected answer here and not an error.
    jobject loader = reinterpret_cast<jobject>(
        JniUtil::callMethod(nullptr, env, derived.get(), "getClassLoader", "()Ljava/lang/ClassLoader;", 'l'));
    EXPECT_EQ(nullptr, loader) << "defined by the bootstrap loader";
}

TEST_F(JavaAgentRegistrationTest, AgentClassesInFurtherLoadersComeFromTheCache) {
    auto agent = makeAgent(1);
    jobject system = reinterpret_cast<jobject>(JniUtil::callStaticMethod(
        nullptr, env, "java/lang/ClassLoader", "getSystemClassLoader", "()Ljava/lang/ClassLoader;", 'l'));
    const std::string sourced = testsupport::readWholeFile(fixture("qvboot/Sourced"));
    // The cache is filled directly, so no collector is needed and port 1 is never expected to
    // answer. A second entry under the same name is refused and leaves the first one usable, which
    // the definitions below depend on.
    EXPECT_TRUE(agent->cacheAgentClass("qvboot/Sourced", util::Bin(sourced.data(), static_cast<uint32_t>(sourced.size()))));
    EXPECT_FALSE(agent->cacheAgentClass("qvboot/Sourced", util::Bin("garbage", 7))) << "the first bytes stay";

    struct Case {
        const char* name;
        const char* vendor;
        const char* resolvedLine;  // null: defined through JNI
        bool warned;
    };
    const Case cases[] = {
        // The road through the JVM's own export, with its source name.
        {"first definition", "Oracle Corporation", "Resolved JVM_DefineClassWithSource dynamically", false},
        // Defined already: a debug line, no warning.
        {"second definition", "IBM Corporation", nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        agent->setVmVendor(c.vendor);
        agent->setVmGeneration(technology::java::JavaAgent::VM_GENERATION_5);
        agent->setVerboseClassLoading(true);
        // The log keeps growing over both cases. Only the text added after this point is searched,
        // or the second case would find the "Resolved" line of the first.
        const size_t before = agent->logText().size();
        agent->defineCachedAgentClass(env, system, "qvboot/Sourced");
        const std::string added = agent->logText().substr(before);
        if (c.resolvedLine != nullptr) {
            EXPECT_NE(std::string::npos, added.find(c.resolvedLine)) << added;
        } else {
            EXPECT_EQ(std::string::npos, added.find("JVM_DefineClassWithSource")) << added;
        }
        // Defining a class twice in one loader raises a LinkageError in the JVM. The agent has to
        // clear it and stay below warning level, because meeting a class that is already there is
        // normal.
        EXPECT_EQ(c.warned, added.find("Exception defining Agent class") != std::string::npos) << added;
        EXPECT_FALSE(env->ExceptionCheck());
    }
    agent->defineCachedAgentClass(env, system, "qvboot/Missing");
    EXPECT_TRUE(agent->logContains("Agent class 'qvboot/Missing' cannot be found"));
    // Six bytes end inside the version fields that follow the class file magic, so the JVM rejects
    // the class with an exception. Unlike a repeated definition, this has to show up as a warning.
    const uint8_t truncated[] = {0xca, 0xfe, 0xba, 0xbe, 0, 0};
    agent->defineAgentClass(env, system, "qvboot/Plain", truncated, sizeof(truncated));
    EXPECT_TRUE(agent->logContains("Exception defining Agent class 'qvboot/Plain' for ClassLoader"))
        << "a class file the JVM refuses is a warning: " << agent->logText();
    env->DeleteLocalRef(system);
}

TEST_F(JavaAgentRegistrationTest, WithoutCollectorTheJvmRunsOnWithoutInstrumentation) {
    auto agent = makeAgent(1, ",wait=0");
    EXPECT_FALSE(agent->registerWithCollector());
    EXPECT_TRUE(agent->logContains("CONTINUING WITHOUT INSTRUMENTATION.")) << agent->logText();
    // Instrumentation is switched on by hand so that defineAgentClasses is refused for want of a
    // class list and not because of the state. A list that never arrived is a failure, while the
    // empty list of the earlier test is a success.
    agent->setInstrumentationEnabled(1);
    EXPECT_EQ(1, agent->getInstrumentationState());
    EXPECT_FALSE(agent->defineAgentClasses(env));
    agent->startAgent(env);
    EXPECT_FALSE(agent->logContains("Could not start agent!")) << agent->logText();
    EXPECT_FALSE(agent->logContains("registerNatives for")) << "no natives without agent classes";
    EXPECT_NE(nullptr, agent->getAgentThreadGroup());
    agent->shutdown();
    // A plain Java call proves that the JVM still works after the failed registration and the
    // shutdown.
    EXPECT_EQ(1, JniUtil::callStaticMethod(nullptr, env, "java/lang/Math", "abs", "(I)I", 'i', static_cast<jint>(-1)));
}

TEST_F(JavaAgentRegistrationTest, BadAnswersFromTheCollectorLeaveTheJvmRunning) {
    struct Case {
        const char* name;
        const char* rule;
        const char* logLine;
    };
    // Counts come from the network and are checked before use: 100000 is over the limit of 65536,
    // and -5 must end in an error line instead of an allocation. Each row names the piece of log
    // text that identifies its own failure, so one refusal cannot pass for another.
    const Case cases[] = {
        {"oversized agent class count", "{\"agentClassesCount\": 100000}", "exceeds 65536"},
        {"negative agent class count", "{\"agentClassesCount\": -5}", "requestAgentClasses(): Out of memory"},
        {"refused agent classes", "{\"agentClassesStatus\": 404}", "Unable to load agent classes from server"},
        {"oversized blacklist", "{\"blacklistCount\": 2000000}", "Blacklist of 2000000 classes exceeds"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The rule is placed inside the Instrumentation channel of the collector's script, so it
        // has to be a complete JSON object.
        CollectorStandIn standIn(std::string("{\"channels\": {\"Instrumentation\": ") + c.rule + "}}");
        ASSERT_TRUE(standIn.ready()) << standIn.output();
        auto agent = makeAgent(standIn.port(), ",wait=10");  // the bad answer ends it long before
        EXPECT_FALSE(agent->registerWithCollector());
        EXPECT_TRUE(agent->logContains(c.logLine)) << agent->logText();
        agent->setInstrumentationEnabled(1);
        EXPECT_FALSE(agent->defineAgentClasses(env));
        EXPECT_EQ(7, JniUtil::callStaticMethod(nullptr, env, "java/lang/Math", "abs", "(I)I", 'i',
                                               static_cast<jint>(-7)));
    }
}

}  // namespace
