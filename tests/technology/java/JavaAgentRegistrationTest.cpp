// ctest-labels: threads
// The Java agent in a real JVM (EmbeddedJvm) against the collector stand-in: registration with
// the blacklist and the agent classes, their definition in the bootstrap loader, the Java-side
// start (natives, BootstrapAgent's fields, the thread group), transformations, bad answers from
// the collector, and an absent collector.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/CollectorStandIn.h"
#include "support/EmbeddedJvm.h"
#include "support/ScratchDirectory.h"
#include "support/TestJavaAgent.h"
#include "technology/java/AutoJniLocalRef.h"
#include "technology/java/JavaInstrumentorClient.h"
#include "technology/java/JniUtil.h"
#include "util/BuildInfo.h"
#include "util/Log.h"
#include "util/MD5.h"
#include "util/String.h"
#include "util/TimeProvider.h"

namespace {

using technology::java::AutoJniLocalRef;
using technology::java::JavaInstrumentorClient;
using technology::java::JniUtil;
using testsupport::CollectorStandIn;
using testsupport::EmbeddedJvm;
using testsupport::TestJavaAgent;

std::string fixture(const std::string& name) { return EmbeddedJvm::fixtureDirectory() + "/" + name + ".class"; }

std::string md5Hex(const std::string& bytes) {
    uint8_t digest[util::MD5::DIGEST_LENGTH];
    util::MD5::Context context;
    util::MD5::init(context);
    util::MD5::update(context, bytes.data(), static_cast<int64_t>(bytes.size()));
    util::MD5::final(context, digest);
    return testsupport::toHex(std::string(reinterpret_cast<char*>(digest), sizeof(digest)));
}

int countOf(const std::string& text, const std::string& fragment) {
    int n = 0;
    for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++n;
    return n;
}

jint JNICALL nativeAnswer(JNIEnv*, jclass, jint value) { return value + 22; }

const JNINativeMethod CALLER_METHODS[] = {
    {const_cast<char*>("nativeAnswer"), const_cast<char*>("(I)I"), reinterpret_cast<void*>(&nativeAnswer)}};
const technology::java::NativeClassTable CALLER_TABLE[] = {
    {"qvtest/NativeCaller", CALLER_METHODS, 1, "registerNatives for NativeCaller ...",
     "Could not register native methods of NativeCaller (%d)"}};

class JavaAgentRegistrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        env = EmbeddedJvm::env();
        ASSERT_NE(nullptr, env) << EmbeddedJvm::error();
    }
    void TearDown() override {
        if (env != nullptr) {
            EXPECT_FALSE(env->ExceptionCheck()) << "a Java exception was left pending";
        }
    }

    // An agent configured for the stand-in (or a port nobody listens on) with its client.
    std::unique_ptr<TestJavaAgent> makeAgent(int port, const std::string& extra = "") {
        auto agent = std::make_unique<TestJavaAgent>();
        agent->record = false;
        std::string options = "server=127.0.0.1:" + std::to_string(port) + ",wait=5,sotimeout=10" + extra;
        EXPECT_EQ(0, agent->initConfiguration(2, EmbeddedJvm::vm(), options.c_str()));
        agent->setJavaInstrumentorClient(agent->createJavaInstrumentorClient());
        return agent;
    }

    int64_t staticCall(const char* className, const char* method, const char* signature, char type) {
        return JniUtil::callStaticMethod(nullptr, env, className, method, signature, type);
    }
    int64_t staticField(const char* className, const char* field, const char* signature) {
        AutoJniLocalRef<jclass> clazz(env, JniUtil::findClass(nullptr, env, className));
        jfieldID id = env->GetStaticFieldID(clazz.get(), field, signature);
        EXPECT_NE(nullptr, id) << field;
        if (id == nullptr) return -12345;
        if (signature[0] == 'J') return env->GetStaticLongField(clazz.get(), id);
        if (signature[0] == 'Z') return env->GetStaticBooleanField(clazz.get(), id);
        return env->GetStaticIntField(clazz.get(), id);
    }

    JNIEnv* env = nullptr;
};

TEST_F(JavaAgentRegistrationTest, RegistersDefinesTheAgentClassesAndStartsTheJavaSide) {
    const std::string plain = testsupport::readWholeFile(fixture("qvtest/Plain"));
    const std::string square = testsupport::readWholeFile(fixture("qvtest/Square"));
    CollectorStandIn standIn("{\"channels\": {\"Instrumentation\": {\"blacklist\": [{\"name\": \"qvtest.Plain\", "
                             "\"digest\": \"" + md5Hex(plain) + "\"}]}}}");
    ASSERT_TRUE(standIn.ready()) << standIn.output();
    auto agent = makeAgent(standIn.port());

    ASSERT_TRUE(agent->registerWithCollector()) << agent->logText();
    EXPECT_TRUE(agent->logContains("Received instrumentation blacklist (1 classes, 0 KiB)")) << agent->logText();
    EXPECT_TRUE(agent->logContains("Agent class caching completed"));
    JavaInstrumentorClient* client = agent->getJavaInstrumentorClient();
    ASSERT_NE(nullptr, client->getAgentClassList());
    EXPECT_EQ(1u, client->getBlacklistSize());

    agent->setAgentClassesDefined(agent->defineAgentClasses(env));
    ASSERT_TRUE(agent->areAgentClassesDefined()) << agent->logText();
    EXPECT_TRUE(agent->logContains("Agent classes defined successfully"));
    EXPECT_EQ(nullptr, client->getAgentClassList()) << "the first list is dropped once defined";

    agent->setNativeClassTables(CALLER_TABLE, 1);
    agent->startAgent(env);
    EXPECT_FALSE(agent->logContains("Could not start agent!")) << agent->logText();
    EXPECT_TRUE(agent->isInitialized());
    EXPECT_EQ(42, JniUtil::callStaticMethod(nullptr, env, "qvtest/NativeCaller", "callNative", "(I)I", 'i',
                                            static_cast<jint>(20)))
        << "the registered native answers";
    EXPECT_EQ(1, staticCall("com/quorvanel/diagnostics/agent/introspection/Introspection", "isStarted", "()Z", 'z'));

    const char* bootstrap = "com/quorvanel/diagnostics/agent/BootstrapAgent";
    struct Field {
        const char* name;
        const char* signature;
        int64_t expected;
    };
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

    ASSERT_NE(nullptr, agent->getAgentThreadGroup());
    util::String groupName;
    {
        jstring name = reinterpret_cast<jstring>(JniUtil::callMethod(nullptr, env, agent->getAgentThreadGroup(),
                                                                     "getName", "()Ljava/lang/String;", 'l'));
        const char* chars = env->GetStringUTFChars(name, nullptr);
        groupName = chars;
        env->ReleaseStringUTFChars(name, chars);
        env->DeleteLocalRef(name);
    }
    EXPECT_STREQ("quorvanel", groupName.c_str());

    // A blacklisted name and digest costs no round trip; the notice leaves with the next flush.
    JavaInstrumentorClient::TransformResult result;
    EXPECT_EQ(JavaInstrumentorClient::STATUS_NOT_TRANSFORMED,
              client->TransformClass("qvtest/Plain", 5, reinterpret_cast<const uint8_t*>(plain.data()),
                                     static_cast<int32_t>(plain.size()), &result));
    EXPECT_EQ(nullptr, result.bytes);
    EXPECT_EQ(0, client->TransformClass("qvtest/Square", 6, reinterpret_cast<const uint8_t*>(square.data()),
                                        static_cast<int32_t>(square.size()), &result));
    ASSERT_EQ(static_cast<int32_t>(square.size()), result.length);
    EXPECT_EQ(square, std::string(reinterpret_cast<const char*>(result.bytes.get()), square.size()));
    ASSERT_TRUE(standIn.waitFor(10, [](const CollectorStandIn& s) {
        for (const std::string& line : s.frames("request")) {
            if (CollectorStandIn::field(line, "request") == "3") return true;
        }
        return false;
    })) << standIn.record();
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

    agent->shutdown();
    agent->shutdown();
    EXPECT_EQ(1, countOf(agent->logText(), "Shutdown successful"));
    EXPECT_EQ(1, countOf(agent->logText(), "Shutting down Instrumentor"));
}

}  // namespace
