// Hot sensor placement on the Java controller's command thread, in the embedded virtual machine,
// against the collector stand-in, which sends command 7 and decodes the replies: payloads cut
// short or announcing more classes than they hold, freed class loaders (and the later classes of
// such a loader), the system class loader, classes that do not exist, classes that fail, the
// global recovery blob and a JVMTI failure. The redefinition itself is a double that records
// what reaches it.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/base/CollectorStandIn.h"
#include "support/java/EmbeddedJvm.h"
#include "support/java/FakeJavaAgentAccess.h"
#include "support/java/StandInJavaAgent.h"
#include "technology/java/ClassRedefiner.h"
#include "technology/java/JavaConfiguration.h"
#include "technology/java/JavaController.h"
#include "technology/java/jvmti/JvmtiError.h"
#include "technology/shared/RecoveryInformation.h"
#include "util/Bin.h"

namespace {

using technology::java::JavaController;
using technology::java::RedefinitionBatch;
using testsupport::CollectorStandIn;

// These ids select the branch in RecordingRedefiner::getClassLoaderForId: 66 throws, 5 resolves to
// a real loader, and 77, like any other id, gets null, the answer for a loader that is gone.
// Loader 0 in the requests means the system class loader and must never reach that method.
constexpr int32_t THROWING_LOADER = 66;
constexpr int32_t FREED_LOADER = 77;
constexpr int32_t LIVE_LOADER = 5;

// Looks the environment up on each call because a JNIEnv is valid only on its own thread, and the
// redefiner is called from the controller's thread, not the test's. The result stays null if the
// calling thread is not attached to the VM.
JNIEnv* currentEnvironment() {
    JNIEnv* env = nullptr;
    testsupport::EmbeddedJvm::vm()->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_4);
    return env;
}

// What hot sensor placement asks of the JVMTI agent, recorded; classes whose name is in failing
// fail with that error.
class RecordingRedefiner : public technology::java::ClassRedefiner {
public:
    void clearRedefinedClasses() override { ++clears; }
    // Only non-null classes count, so a null class handed over would show as a total below the
    // expected 6.
    void markRedefinedClass(jclass klass) override { marked += klass != nullptr ? 1 : 0; }
    jobject getClassLoaderForId(int32_t loaderId) override {
        // Recorded before the outcome is chosen, so the id that throws appears in the list too.
        loaderQueries.push_back(loaderId);
        if (loaderId == THROWING_LOADER) {
            // JVMTI_ERROR_WRONG_PHASE has the value 112, which is the failure code the last
            // command expects back from the collector's side.
            throw technology::java::jvmti::JvmtiError(nullptr, JVMTI_ERROR_WRONG_PHASE, "Couldn't get classLoader.");
        }
        if (loaderId != LIVE_LOADER) return nullptr;
        JNIEnv* env = currentEnvironment();
        jclass clazz = env->FindClass("java/lang/ClassLoader");
        // The system class loader serves as the live loader, since it can find the fixture
        // classes. It is returned as a local reference, valid only on this thread; the class
        // reference used to get it is released here.
        jobject loader = env->CallStaticObjectMethod(
            clazz, env->GetStaticMethodID(clazz, "getSystemClassLoader", "()Ljava/lang/ClassLoader;"));
        env->DeleteLocalRef(clazz);
        return loader;
    }
    // Records the window [start, start + count) of the batch and reports one step for it. A call
    // with count 0 still records an empty list and reports 0 steps, which is how a request without
    // any usable class shows up in the expectations.
    int32_t redefineClassBatch(JNIEnv* env, RedefinitionBatch& batch, int32_t start, int32_t count) override {
        std::vector<std::string> names;
        for (int32_t i = start; i < start + count; ++i) {
            const std::string name = batch.names[i].c_str();
            names.push_back(name);
            // The class object is the named class.
            std::string internal = name;
            // FindClass wants slashes where the batch has dots: qvtest.Plain becomes qvtest/Plain.
            for (char& c : internal) c = c == '.' ? '/' : c;
            jclass named = env->FindClass(internal.c_str());
            // Two references to one class may differ as pointers, so IsSameObject compares them.
            // The flag is sticky: one mismatch or failed lookup keeps it false for the rest of the
            // test.
            classesMatch = classesMatch && named != nullptr && env->IsSameObject(named, batch.classes[i]);
            env->DeleteLocalRef(named);
            auto failure = failing.find(name);
            // The index is the position in the batch, not in the request. For NoSuchClass, Plain,
            // Square the batch holds only Plain and Square, so Square's error 63 is reported as
            // [1, 63].
            if (failure != failing.end()) batch.errors[i] = failure->second;
        }
        batches.push_back(names);
        return count > 0 ? 1 : 0;
    }

    // The recorded values have no lock; the test reads them only after controller.shutdown().
    int clears = 0;
    int marked = 0;
    bool classesMatch = true;
    std::vector<int32_t> loaderQueries;
    std::vector<std::vector<std::string>> batches;
    std::map<std::string, int32_t> failing = {{"qvtest.Square", 63}, {"qvtest.Fields", 69}};
};

std::string plainClass(const std::string& name, int loader) {
    return "{\"name\": \"" + name + "\", \"classHex\": \"cafebabe\", \"loader\": " + std::to_string(loader) + "}";
}

// extra lands inside the redefine object and expect beside it. Each must be empty or begin with
// its own comma, or the JSON breaks.
std::string redefine(const std::string& classes, const std::string& extra, const std::string& expect) {
    return "{\"command\": 7, \"redefine\": {\"classes\": [" + classes + "]" + extra + "}" + expect + "}";
}

TEST(JavaHotSensorPlacementTest, RequestsAreAnsweredWithFreedLoadersAndErrors) {
    JavaVM* vm = testsupport::EmbeddedJvm::vmWithAgentClasses();
    ASSERT_NE(nullptr, vm) << testsupport::EmbeddedJvm::error();
    const std::string failure103 = ", \"expect\": {\"failure\": 103}";
    // The seven commands run in this order over one connection, and each carries the reply it
    // expects. The later checks on batches, clears and marks depend on this order and count.
    const std::string commands[] = {
        // Cut inside the class file, and a value beyond the classes: the request fails alone.
        redefine(plainClass("qvtest.Plain", 0), ", \"cut\": 20", failure103),
        "{\"command\": 7, \"value\": 3, \"redefine\": {\"classes\": [" + plainClass("qvtest.Plain", 0) + "]}" +
            failure103 + "}",
        // The second class's loader is gone; so is the fourth's, which is skipped unasked.
        redefine(plainClass("qvtest.Plain", 0) + ", " + plainClass("qvtest.Square", FREED_LOADER) + ", " +
                     plainClass("qvtest.Shape", LIVE_LOADER) + ", " + plainClass("qvtest.Fields", FREED_LOADER),
                 "", ", \"expect\": {\"freedLoaders\": [77], \"status\": 200}"),
        redefine(plainClass("qvtest.NoSuchClass", 0) + ", " + plainClass("qvtest\\u0000Plain", 0), "",
                 ", \"expect\": {\"freedLoaders\": [], \"status\": 200}"),
        // Every found class fails: the global recovery blob is not kept.
        redefine(plainClass("qvtest.Square", 0) + ", " + plainClass("qvtest.Fields", 0), ", \"globalRecovery\": \"0102\"",
                 ", \"expect\": {\"freedLoaders\": [], \"status\": 500, \"errors\": [[0, 63], [1, 69]]}"),
        // One of two fails: it is.
        redefine(plainClass("qvtest.NoSuchClass", 0) + ", " + plainClass("qvtest.Plain", 0) + ", " +
                     plainClass("qvtest.Square", 0),
                 ", \"globalRecovery\": \"0a0b\"",
                 ", \"expect\": {\"freedLoaders\": [], \"status\": 500, \"errors\": [[1, 63]]}"),
        redefine(plainClass("qvtest.Plain", THROWING_LOADER), "", ", \"expect\": {\"failure\": 112}"),
    };
    std::string list;
    for (const std::string& command : commands) list += (list.empty() ? "" : ", ") + command;
    CollectorStandIn standIn("{\"channels\": {\"Controller\": {\"commands\": [" + list + "]}}}");
    ASSERT_TRUE(standIn.ready()) << standIn.output();

    testsupport::StandInJavaAgent agent;
    ASSERT_TRUE(agent.connectTo(standIn, "javahsp"));

    testsupport::FakeJavaAgentAccess access;
    access.vm = vm;
    RecordingRedefiner redefiner;
    {
        // The inner scope ends the controller before the agent disconnects and before the
        // redefiner and access objects it points to go away.
        JavaController controller(&agent, agent.getJavaConfiguration(), &access);
        controller.setClassRedefiner(&redefiner);
        controller.setRetryWait(200000);
        ASSERT_EQ(0, controller.start());
        ASSERT_TRUE(standIn.waitForFrames("controllerReply", 7, 30)) << standIn.record();
        controller.shutdown();
    }
    agent.disconnect();

    const std::vector<std::string> replies = standIn.frames("controllerReply");
    ASSERT_EQ(7u, replies.size());
    for (const std::string& reply : replies) EXPECT_EQ("true", CollectorStandIn::field(reply, "match")) << reply;
    EXPECT_EQ(2u, standIn.frames("connect").size()) << "instrumentation and one controller connection: no reconnect";

    // Four batches come from seven commands: the two malformed ones and the one whose loader
    // lookup throws never get this far. The request with only unknown names still passes an empty
    // batch.
    const std::vector<std::vector<std::string>> batches = {
        {"qvtest.Plain", "qvtest.Shape"}, {}, {"qvtest.Square", "qvtest.Fields"}, {"qvtest.Plain", "qvtest.Square"}};
    EXPECT_EQ(batches, redefiner.batches);
    EXPECT_TRUE(redefiner.classesMatch);
    // Seven commands less the two malformed ones.
    EXPECT_EQ(5, redefiner.clears) << "every request that was read forgets the previous marks";
    // The batches hold 2 + 0 + 2 + 2 classes.
    EXPECT_EQ(6, redefiner.marked);
    EXPECT_EQ((std::vector<int32_t>{FREED_LOADER, LIVE_LOADER, THROWING_LOADER}), redefiner.loaderQueries)
        << "a freed loader is asked once, the system loader never";

    // The blob 0a0b belongs to the request in which Plain succeeded; 0102 came with the request in
    // which both classes failed and must not have been stored.
    util::Bin* kept = agent.getRecoveryInformation()->getApiStringData();
    ASSERT_NE(nullptr, kept);
    EXPECT_EQ((std::vector<uint8_t>{0x0a, 0x0b}), std::vector<uint8_t>(kept->getData(), kept->getData() + kept->getLength()));

    // The totals count requested classes, found or not: 1/3 is Plain redefined, Square failed and
    // NoSuchClass missing, with only Square counted as an error. Lines ending in a colon or a
    // space are prefixes whose remainder varies. Their order in the log is not checked.
    const std::string log = agent.logText();
    for (const char* line :
         {"Hot sensor placement request for 1 class(es) is malformed: ", "Hot sensor placement failed (103).",
          "Hot sensor placement request for 3 class(es) is malformed: ",
          "Skipping Class qvtest.Square for Hot Sensor Placement, because classloader with id 77 has been freed!",
          "Skipping Class qvtest.Fields for Hot Sensor Placement, because classloader with id 77 has been freed! "
          "(black list)",
          "Skipping Class qvtest.NoSuchClass for Hot Sensor Placement, because the class could not be found!",
          "java.lang.ClassNotFoundException: qvtest.NoSuchClass",
          "  0 error(s) occurred, 2/4 class(es) redefined in 1 step(s).",
          "  0 error(s) occurred, 0/2 class(es) redefined in 0 step(s).",
          "  2 error(s) occurred, 0/2 class(es) redefined in 1 step(s).",
          "  1 error(s) occurred, 1/3 class(es) redefined in 1 step(s).", "  redefineClasses took ",
          "Hot sensor placement failed (112)."}) {
        EXPECT_NE(std::string::npos, log.find(line)) << line << "\n" << log;
    }
}

}  // namespace
