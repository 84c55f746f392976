// Class redefinition over a JVMTI environment whose RedefineClasses refuses the classes a test
// names: the halving of a refused batch down to the classes that fail alone (the calls it makes,
// the result and the error map), the results that are never split, the capability it adds, and
// the recovery bytes kept per redefined class.
#include "technology/java/jvmti/JniAgent.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/java/TestJavaAgent.h"
#include "technology/java/JavaConfiguration.h"
#include "technology/java/jvmti/JvmtiLoadedClasses.h"
#include "technology/java/jvmti/JvmtiUtil.h"
#include "technology/shared/ClassInfo.h"
#include "util/ArrayList.h"
#include "util/Bin.h"

namespace {

using technology::java::RedefinitionBatch;
using technology::java::jvmti::JniAgent;
using technology::java::jvmti::JvmtiLoadedClasses;
using technology::java::jvmti::ReportedMessageIds;
using technology::shared::ClassInfo;

jclass classAt(int i) { return reinterpret_cast<jclass>(static_cast<intptr_t>(0x1000 + 16 * i)); }

char* allocated(const std::string& text) {
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

// The JVMTI functions redefinition uses, answering as the test sets them.
struct FakeJvmti {
    FakeJvmti() {
        current = this;
        table.GetCapabilities = [](jvmtiEnv*, jvmtiCapabilities* out) {
            *out = current->possessed;
            return current->capabilitiesError;
        };
        table.GetPotentialCapabilities = [](jvmtiEnv*, jvmtiCapabilities* out) {
            *out = current->potential;
            return current->potentialError;
        };
        table.AddCapabilities = [](jvmtiEnv*, const jvmtiCapabilities* wanted) {
            current->added.push_back(*wanted);
            if (current->addError == JVMTI_ERROR_NONE) current->possessed = *wanted;
            return current->addError;
        };
        table.RedefineClasses = [](jvmtiEnv*, jint count, const jvmtiClassDefinition* definitions) {
            std::vector<jclass> call;
            bool refused = false;
            for (jint i = 0; i < count; ++i) {
                call.push_back(definitions[i].klass);
                refused = refused || current->refused.count(definitions[i].klass) != 0;
            }
            current->calls.push_back(call);
            if (current->redefineError != JVMTI_ERROR_NONE) return current->redefineError;
            return refused ? current->refusal : JVMTI_ERROR_NONE;
        };
        table.GetTag = [](jvmtiEnv*, jobject object, jlong* tag) {
            auto it = current->tags.find(object);
            *tag = it != current->tags.end() ? it->second : 0;
            return current->tagError;
        };
        table.GetClassSignature = [](jvmtiEnv*, jclass klass, char** signature, char** generic) {
            auto it = current->signatures.find(klass);
            if (it == current->signatures.end()) return JVMTI_ERROR_INVALID_CLASS;
            *signature = allocated(it->second);
            if (generic != nullptr) *generic = nullptr;
            return JVMTI_ERROR_NONE;
        };
        table.GetObjectsWithTags = [](jvmtiEnv*, jint count, const jlong* tags, jint* found, jobject** objects,
                                      jlong**) {
            for (jint i = 0; i < count; ++i) current->objectQueries.push_back(tags[i]);
            *found = 0;
            if (objects != nullptr) *objects = nullptr;
            return JVMTI_ERROR_NONE;
        };
        table.GetErrorName = [](jvmtiEnv*, jvmtiError error, char** name) {
            *name = allocated("ERROR_" + std::to_string(static_cast<int>(error)));
            return JVMTI_ERROR_NONE;
        };
        table.Deallocate = [](jvmtiEnv*, unsigned char* memory) {
            std::free(memory);
            return JVMTI_ERROR_NONE;
        };
        env.functions = &table;
        possessed.can_redefine_classes = 1;
        potential.can_redefine_classes = 1;
    }
    ~FakeJvmti() { current = nullptr; }
    jvmtiEnv* get() { return &env; }

    jvmtiInterface_1_ table{};
    _jvmtiEnv env{};
    jvmtiCapabilities possessed{};
    jvmtiCapabilities potential{};
    jvmtiError capabilitiesError = JVMTI_ERROR_NONE;
    jvmtiError potentialError = JVMTI_ERROR_NONE;
    jvmtiError addError = JVMTI_ERROR_NONE;
    std::vector<jvmtiCapabilities> added;
    std::set<jclass> refused;
    jvmtiError refusal = JVMTI_ERROR_NAMES_DONT_MATCH;
    jvmtiError redefineError = JVMTI_ERROR_NONE;  // every call, whatever the classes
    std::vector<std::vector<jclass>> calls;
    std::map<jobject, jlong> tags;
    jvmtiError tagError = JVMTI_ERROR_NONE;
    std::map<jclass, std::string> signatures;
    std::vector<jlong> objectQueries;
    static FakeJvmti* current;
};
FakeJvmti* FakeJvmti::current = nullptr;

// A JNI environment that only clears exceptions (redefinition touches nothing else of it here).
struct FakeJni {
    FakeJni() {
        table.ExceptionClear = [](JNIEnv*) {};
        env.functions = &table;
    }
    JNINativeInterface_ table{};
    JNIEnv env{};
};

struct Redefinition {
    Redefinition() { agent.getJavaConfiguration()->setRedefinitionAvailable(true); }

    RedefinitionBatch batch(int n) {
        RedefinitionBatch result;
        for (int i = 0; i < n; ++i) {
            result.names.push_back(util::String(("C" + std::to_string(i)).c_str()));
            result.classes.push_back(classAt(i));
            const uint8_t bytes[] = {0xCA, 0xFE, static_cast<uint8_t>(i)};
            result.bytes.emplace_back(bytes, 3);
            result.agentClasses.emplace_back();
            result.loaderIds.push_back(0);
            result.recovery.emplace_back();
        }
        return result;
    }
    // The sizes of the RedefineClasses calls so far.
    std::vector<size_t> callSizes() const {
        std::vector<size_t> sizes;
        for (const std::vector<jclass>& call : jvmti.calls) sizes.push_back(call.size());
        return sizes;
    }
    // A class of the registry under loader id 0, registered with a class tag.
    ClassInfo* registered(const char* name) {
        util::ArrayList<util::String> interfaces;
        ClassInfo* info = new ClassInfo(name, nullptr, 3, "Source.java", interfaces, 1);
        technology::shared::LoadedClasses::AutoLock lock(&registry);
        registry.LoadedClasses::registerClass(info);
        registry.registerClass(info);
        return info;
    }

    testsupport::TestJavaAgent agent;
    FakeJvmti jvmti;
    FakeJni jni;
    ReportedMessageIds reported{agent.getPool()};
    JvmtiLoadedClasses registry{&agent, jvmti.get(), &reported};
    JniAgent redefiner{&agent, jvmti.get(), &registry};
};

TEST(JniAgentTest, RefusedBatchIsHalvedUntilTheFailingClassesStandAlone) {
    struct Case {
        const char* name;
        int classes;
        int start;
        int count;
        std::set<int> refused;
        std::map<int32_t, int32_t> errorsBefore;
        std::vector<size_t> calls;
        int32_t result;
        std::map<int32_t, int32_t> errors;
    } cases[] = {
        {"the fourth of five fails", 5, 0, 5, {3}, {}, {5, 2, 3, 1, 2, 1, 1}, 4, {{3, 69}}},
        {"every class passes", 5, 0, 5, {}, {}, {5}, 1, {}},
        {"a single class fails", 1, 0, 1, {0}, {}, {1}, 1, {{0, 69}}},
        {"the second and the fourth of four fail", 4, 0, 4, {1, 3}, {}, {4, 2, 1, 1, 2, 1, 1}, 4, {{1, 69}, {3, 69}}},
        {"a range that starts inside the batch", 5, 2, 3, {3}, {}, {3, 1, 2, 1, 1}, 3, {{3, 69}}},
        {"an error already entered stays", 5, 0, 5, {3}, {{3, 12}}, {5, 2, 3, 1, 2, 1, 1}, 4, {{3, 12}}},
        {"an empty range makes no call", 5, 0, 0, {}, {}, {}, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Redefinition r;
        for (int i : c.refused) r.jvmti.refused.insert(classAt(i));
        RedefinitionBatch batch = r.batch(c.classes);
        batch.errors = c.errorsBefore;
        EXPECT_EQ(c.result, r.redefiner.redefineClassBatch(&r.jni.env, batch, c.start, c.count));
        EXPECT_EQ(c.calls, r.callSizes());
        EXPECT_EQ(c.errors, batch.errors);
        const std::string log = r.agent.logText();
        for (int i = c.start; i < c.start + c.count; ++i) {
            const std::string name = "C" + std::to_string(i);
            const bool failed = c.refused.count(i) != 0;
            EXPECT_EQ(failed, log.find(name + " not redefined. Error code 69.") != std::string::npos) << name;
            EXPECT_EQ(!failed, log.find(name + " successfully redefined.") != std::string::npos) << name;
        }
    }
    // Halves of the first case, in call order: the first half before the second.
    Redefinition r;
    r.jvmti.refused.insert(classAt(3));
    RedefinitionBatch batch = r.batch(5);
    r.redefiner.redefineClassBatch(&r.jni.env, batch, 0, 5);
    const std::vector<std::vector<jclass>> expected = {
        {classAt(0), classAt(1), classAt(2), classAt(3), classAt(4)}, {classAt(0), classAt(1)},
        {classAt(2), classAt(3), classAt(4)}, {classAt(2)}, {classAt(3), classAt(4)}, {classAt(3)}, {classAt(4)}};
    EXPECT_EQ(expected, r.jvmti.calls);
}

TEST(JniAgentTest, UnavailableRedefinitionAndMemoryShortageAreNeverSplit) {
    struct Case {
        const char* name;
        bool available;
        jvmtiError redefineError;
        std::vector<size_t> calls;
        int32_t error;               // entered for every class
        const char* logged;          // a line the log must hold
    } cases[] = {
        {"redefinition not available", false, JVMTI_ERROR_NONE, {}, JVMTI_ERROR_NOT_AVAILABLE, nullptr},
        {"memory shortage of the call", true, JVMTI_ERROR_OUT_OF_MEMORY, {4}, JVMTI_ERROR_INTERNAL,
         "Could not redefine classes. (ERROR_110)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Redefinition r;
        r.agent.getJavaConfiguration()->setRedefinitionAvailable(c.available);
        r.jvmti.redefineError = c.redefineError;
        RedefinitionBatch batch = r.batch(4);
        EXPECT_EQ(1, r.redefiner.redefineClassBatch(&r.jni.env, batch, 0, 4));
        EXPECT_EQ(c.calls, r.callSizes());
        const std::map<int32_t, int32_t> errors = {{0, c.error}, {1, c.error}, {2, c.error}, {3, c.error}};
        EXPECT_EQ(errors, batch.errors) << "no class counts as redefined";
        const std::string log = r.agent.logText();
        EXPECT_EQ(std::string::npos, log.find("not redefined")) << log;
        EXPECT_EQ(std::string::npos, log.find("successfully redefined")) << log;
        if (c.logged != nullptr) {
            EXPECT_NE(std::string::npos, log.find(c.logged)) << log;
        }
    }
}

TEST(JniAgentTest, CapabilityIsAddedFromThePotentialSetWhenMissing) {
    struct Case {
        const char* name;
        bool possessed;
        jvmtiError capabilitiesError;
        jvmtiError potentialError;
        jvmtiError addError;
        jvmtiError result;
        size_t adds;
        const char* warning;
    } cases[] = {
        {"already possessed", true, JVMTI_ERROR_NONE, JVMTI_ERROR_NONE, JVMTI_ERROR_NONE, JVMTI_ERROR_NONE, 0, nullptr},
        {"added", false, JVMTI_ERROR_NONE, JVMTI_ERROR_NONE, JVMTI_ERROR_NONE, JVMTI_ERROR_NONE, 1, nullptr},
        {"possessed set unreadable", false, JVMTI_ERROR_WRONG_PHASE, JVMTI_ERROR_NONE, JVMTI_ERROR_NONE,
         JVMTI_ERROR_WRONG_PHASE, 0, "Could not get capabilities. ERROR_112"},
        {"potential set unreadable", false, JVMTI_ERROR_NONE, JVMTI_ERROR_WRONG_PHASE, JVMTI_ERROR_NONE,
         JVMTI_ERROR_WRONG_PHASE, 0, "Could not get potential capabilities. ERROR_112"},
        {"refused", false, JVMTI_ERROR_NONE, JVMTI_ERROR_NONE, JVMTI_ERROR_NOT_AVAILABLE, JVMTI_ERROR_NOT_AVAILABLE, 1,
         "Could not set capabilities.  The functionality is not available in this virtual machine."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Redefinition r;
        r.jvmti.possessed = jvmtiCapabilities{};
        r.jvmti.possessed.can_redefine_classes = c.possessed;
        r.jvmti.possessed.can_tag_objects = 1;
        r.jvmti.potential = jvmtiCapabilities{};
        r.jvmti.potential.can_redefine_classes = 1;
        r.jvmti.potential.can_redefine_any_class = 1;
        r.jvmti.potential.can_generate_all_class_hook_events = 1;
        r.jvmti.potential.can_suspend = 1;
        r.jvmti.capabilitiesError = c.capabilitiesError;
        r.jvmti.potentialError = c.potentialError;
        r.jvmti.addError = c.addError;
        EXPECT_EQ(c.result, r.redefiner.ensureRedefineCapability());
        ASSERT_EQ(c.adds, r.jvmti.added.size());
        if (c.adds == 1) {
            const jvmtiCapabilities& wanted = r.jvmti.added[0];
            EXPECT_TRUE(wanted.can_redefine_classes && wanted.can_redefine_any_class &&
                        wanted.can_generate_all_class_hook_events);
            EXPECT_TRUE(wanted.can_tag_objects) << "the possessed capabilities are kept";
            EXPECT_FALSE(wanted.can_suspend) << "nothing else of the potential set";
        }
        const std::string log = r.agent.logText();
        if (c.warning != nullptr) {
            EXPECT_NE(std::string::npos, log.find(c.warning)) << log;
        }
        // A redefinition without the capability makes no call and returns the error.
        if (c.result != JVMTI_ERROR_NONE) {
            RedefinitionBatch batch = r.batch(1);
            EXPECT_EQ(c.result, r.redefiner.redefineClass(&r.jni.env, batch, 0, 1));
            EXPECT_TRUE(r.jvmti.calls.empty());
        }
    }
}

TEST(JniAgentTest, RedefinedClassesKeepTheirRecoveryBytes) {
    Redefinition r;
    ClassInfo* tagged = r.registered("qvtest/Tagged");
    ClassInfo* byName = r.registered("qvtest/ByName");
    ClassInfo* noRecovery = r.registered("qvtest/NoRecovery");
    RedefinitionBatch batch = r.batch(4);
    r.jvmti.tags[classAt(0)] = tagged->getTag();
    // Untagged: found by its signature in the loader of its id.
    r.jvmti.signatures[classAt(1)] = "Lqvtest/ByName;";
    r.jvmti.signatures[classAt(2)] = "Lqvtest/Gone;";
    r.jvmti.tags[classAt(3)] = noRecovery->getTag();
    const uint8_t recovery[] = {7, 8, 9};
    for (int i = 0; i < 3; ++i) batch.recovery[i].set(recovery, 3);

    EXPECT_EQ(0, r.redefiner.redefineClass(&r.jni.env, batch, 0, 4));
    ASSERT_NE(nullptr, tagged->getBytecode());
    EXPECT_EQ(std::vector<uint8_t>(recovery, recovery + 3),
              std::vector<uint8_t>(tagged->getBytecode()->getData(), tagged->getBytecode()->getData() + 3));
    ASSERT_NE(nullptr, byName->getBytecode());
    EXPECT_EQ(3u, byName->getBytecode()->getLength());
    EXPECT_EQ(nullptr, noRecovery->getBytecode()) << "empty recovery bytes store nothing";
    EXPECT_NE(std::string::npos,
              r.agent.logText().find("JniAgent::redefineClass() ... Class qvtest/Gone not tagged, and not found in the "
                                     "LoadedClasses map. Setting recovery info failed."));

    // After the call succeeded, nothing about the recovery bytes undoes it.
    Redefinition failing;
    failing.jvmti.tagError = JVMTI_ERROR_INVALID_OBJECT;
    RedefinitionBatch two = failing.batch(2);
    EXPECT_EQ(1, failing.redefiner.redefineClassBatch(&failing.jni.env, two, 0, 2));
    EXPECT_EQ(std::vector<size_t>{2}, failing.callSizes()) << "no second call for recovery failures";
    EXPECT_TRUE(two.errors.empty());
    EXPECT_NE(std::string::npos,
              failing.agent.logText().find("Could not get tag of class! Setting recovery info failed. (ERROR_20)"));
}

TEST(JniAgentTest, AgentClassesAreDefinedInTheLoaderOfTheClass) {
    Redefinition r;
    RedefinitionBatch batch = r.batch(2);
    batch.agentClasses[1] = {util::String("com/quorvanel/diagnostics/agent/Sensor")};
    batch.loaderIds[1] = 5;
    EXPECT_EQ(0, r.redefiner.redefineClass(&r.jni.env, batch, 0, 2));
    EXPECT_EQ(std::vector<jlong>{JvmtiLoadedClasses::makeTag(5, 0, false, true)}, r.jvmti.objectQueries)
        << "only the class with agent classes asks for its loader";
    EXPECT_NE(std::string::npos,
              r.agent.logText().find("Agent class 'com/quorvanel/diagnostics/agent/Sensor' cannot be found"));
    EXPECT_EQ(std::vector<size_t>{2}, r.callSizes());
}

}  // namespace
