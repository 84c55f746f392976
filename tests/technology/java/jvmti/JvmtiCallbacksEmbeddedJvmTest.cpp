// The JVMTI agent's class and method callbacks over the embedded JVM, the agent loaded there (as
// on a late attach) against the collector stand-in with instrumentation enabled: which classes
// ClassLoad tags and counts, what ObjectFree counts, removes and reports for each kind of tag,
// the method-to-class map of ClassPrepare with its clean-up after a class is unloaded, the agent
// classes' method ids, and the Exception log.
#include <gtest/gtest.h>
#include <jvmti.h>

#include <map>
#include <memory>
#include <string>

#include "support/base/CollectorStandIn.h"
#include "support/java/EmbeddedJvm.h"
#include "support/base/ScratchDirectory.h"
#include "technology/java/JavaConfiguration.h"
#include "technology/java/JavaInstrumentorClient.h"
#include "technology/java/jvmti/JvmtiAgent.h"
#include "technology/java/jvmti/JvmtiLoadedClasses.h"
#include "technology/shared/ClassInfo.h"
#include "util/ArrayList.h"
#include "util/Log.h"

// This program is a test build: JVMTI 9 and later count as supported, so instrumentation stays
// enabled on the embedded JDK 17.
extern "C" int qv_jvmti_test_build_supports_modern_versions(void) { return 1; }

namespace {

using technology::java::jvmti::JvmtiAgent;
using technology::java::jvmti::JvmtiLoadedClasses;
using technology::shared::ClassInfo;
using testsupport::CollectorStandIn;
using testsupport::EmbeddedJvm;

// Tags carry their kind in high-level bits next to an id, so the cases can build one by hand:
// CLASS | 77 is a class tag with id 77, LOADER | 3 a loader tag with id 3.
constexpr int64_t CLASS = JvmtiLoadedClasses::CLASS_BIT;
constexpr int64_t LOADER = JvmtiLoadedClasses::LOADER_BIT;

// The classes the cases use, loaded before the agent (with the agent classes), so that no
// callback of the agent has seen them.
const char* const CLASSES[] = {"qvtest/Plain",
                               "qvtest/Shape",
                               "qvtest/Square",
                               "qvtest/Fields",
                               "qvtest/Sleeper",
                               "qvtest/Throwing",
                               "qvtest/NegotiationApp",
                               "java/util/BitSet",
                               "java/lang/System",
                               "java/lang/IllegalStateException",
                               "com/quorvanel/diagnostics/agent/Agent",
                               "com/quorvanel/diagnostics/agent/BufferManager"};

struct Loaded {
    std::unique_ptr<CollectorStandIn> standIn;
    std::unique_ptr<testsupport::ScratchDirectory> storage;
    JvmtiAgent* agent = nullptr;
    std::map<std::string, jclass> classes;  // global references
};

// The agent, loaded once for the program.
Loaded& loaded() {
    static Loaded state = [] {
        Loaded s;
        // Two of CLASSES are agent classes, so these must be defined before the loop looks them
        // up. A non-empty result of installAgentClasses ends the load.
        if (EmbeddedJvm::vmWithAgentClasses() == nullptr || !EmbeddedJvm::installAgentClasses().empty()) return s;
        JNIEnv* env = EmbeddedJvm::env();
        for (const char* name : CLASSES) {
            jclass klass = env->FindClass(name);
            // A failed FindClass leaves an exception pending, and most JNI calls are not allowed
            // until it is cleared.
            env->ExceptionClear();
            if (klass == nullptr) return s;
            // The global reference keeps the class reachable, so it cannot be unloaded and lose
            // its tag between cases.
            s.classes[name] = static_cast<jclass>(env->NewGlobalRef(klass));
            env->DeleteLocalRef(klass);
        }
        s.standIn.reset(new CollectorStandIn());
        s.storage.reset(new testsupport::ScratchDirectory("qvjvmticallbacks"));
        const std::string options =
            "server=127.0.0.1:" + std::to_string(s.standIn->port()) +
            ",wait=10,agentname=jvmticallbacks,loglevelcon=off,loglevelfile=finest,storage=" + s.storage->path() +
            ",guardmethods=true,debugExceptionNative=true";
        if (JvmtiAgent::onLoad(EmbeddedJvm::vm(), options.c_str()) == 0) s.agent = JvmtiAgent::getInstance();
        return s;
    }();
    return state;
}

std::string logText() {
    util::Log* log = loaded().agent->getLog();
    // Lines still in the log's buffer would be missing from the file read next.
    log->flush();
    return testsupport::readWholeFile(log->getFileName().c_str());
}

class JvmtiCallbacksTest : public ::testing::Test {
protected:
    // A fatal assertion here keeps the case's body from running, so the bodies use these pointers
    // without checking them. The env check also comes before the first call of loaded(), which
    // needs the virtual machine.
    void SetUp() override {
        env = EmbeddedJvm::env();
        ASSERT_NE(nullptr, env) << EmbeddedJvm::error();
        agent = loaded().agent;
        ASSERT_NE(nullptr, agent) << "the agent did not load";
        ASSERT_EQ(0, agent->getInstrumentationState()) << "instrumentation enabled";
        jvmti = agent->getJvmti();
        registry = agent->getJvmtiLoadedClasses();
        standIn = loaded().standIn.get();
    }
    // One of CLASSES, or another class found now.
    jclass findClass(const char* name) {
        // The reference returned for one of CLASSES is the shared global one and must not be
        // deleted by a case; for another class it is a new local reference. A class that is not
        // found gives null with no exception pending.
        auto found = loaded().classes.find(name);
        if (found != loaded().classes.end()) return found->second;
        jclass klass = env->FindClass(name);
        env->ExceptionClear();
        return klass;
    }
    jlong tagOf(jobject object) {
        // JVMTI reports 0 for an object without a tag, so 0 in the tables below means untagged.
        jlong tag = 0;
        jvmti->GetTag(object, &tag);
        return tag;
    }
    // Registers a class record under the loader of klass, as the class-file hook does.
    ClassInfo* registerRecord(jclass klass, const char* name) {
        // The loader stays null for a class of the bootstrap loader.
        jobject loader = nullptr;
        jvmti->GetClassLoader(klass, &loader);
        // One hold covers both the loader's id and the registration, so no other thread can change
        // the registry between the two steps.
        technology::shared::LoadedClasses::AutoLock hold(registry);
        const int32_t loaderId = registry->classLoaderToId(loader);
        util::ArrayList<util::String> interfaces;
        ClassInfo* info = new ClassInfo(name, nullptr, 100, "Source.java", interfaces, 1);
        info->setValue(loaderId);
        // The qualified name calls the base class's registerClass, whatever JvmtiLoadedClasses
        // declares itself. Only a refused record, with a negative result, is deleted here; a
        // registered one is left to the registry, so callers must not delete the pointer they get.
        if (registry->LoadedClasses::registerClass(info) < 0) {
            delete info;
            return nullptr;
        }
        if (loader != nullptr) env->DeleteLocalRef(loader);
        return info;
    }
    // The agent's buffered notices reach the stand-in.
    void flushChannel() { agent->getJavaInstrumentorClient()->flush(); }
    // The frames cover the whole run of the program, not one case. An exact count therefore holds
    // only while no other case causes the same request.
    std::vector<std::string> requests(int request) const {
        std::vector<std::string> out;
        for (const std::string& frame : standIn->frames("request")) {
            if (CollectorStandIn::field(frame, "request") == std::to_string(request)) out.push_back(frame);
        }
        return out;
    }
    jmethodID firstMethod(jclass klass) {
        jint count = 0;
        jmethodID* methods = nullptr;
        // JVMTI lists methods only for a class that is already prepared; for an earlier state it
        // returns an error, and the result is null.
        if (jvmti->GetClassMethods(klass, &count, &methods) != JVMTI_ERROR_NONE || count == 0) return nullptr;
        jmethodID first = methods[0];
        // The array is JVMTI's memory and goes back through Deallocate; the method id copied out
        // of it stays usable.
        jvmti->Deallocate(reinterpret_cast<unsigned char*>(methods));
        return first;
    }

    JNIEnv* env = nullptr;
    JvmtiAgent* agent = nullptr;
    jvmtiEnv* jvmti = nullptr;
    JvmtiLoadedClasses* registry = nullptr;
    CollectorStandIn* standIn = nullptr;
};

TEST_F(JvmtiCallbacksTest, ClassLoadTagsRegisteredClassesAndCountsThemOnce) {
    jclass plain = findClass("qvtest/Plain");
    jclass shape = findClass("qvtest/Shape");
    jclass square = findClass("qvtest/Square");
    jclass fields = findClass("qvtest/Fields");
    jclass bitset = findClass("java/util/BitSet");
    jclass sleeper = findClass("qvtest/Sleeper");
    ASSERT_TRUE(plain && shape && square && fields && bitset && sleeper);
    ClassInfo* plainInfo = registerRecord(plain, "qvtest/Plain");
    ASSERT_NE(nullptr, plainInfo);
    ASSERT_NE(nullptr, registerRecord(shape, "qvtest/Shape"));
    // Sleeper gets a class tag with no record behind it, so the last row can tell a kept tag from
    // one set anew.
    jvmti->SetTag(sleeper, CLASS | 77);

    struct Row {
        const char* name;
        jclass klass;
        bool trackExcluded;
        int64_t tag;  // -2: the registered record's tag
        int counted;
    };
    const int64_t untracked = registry->getUntrackedClassTag();
    // The order matters: the second row needs the tag set by the first, and the row for Square
    // relies on the records above having made the loader known. Shape is registered too, so its 0
    // comes from being an interface and not from a missing record.
    const Row rows[] = {
        {"registered class: its record's class tag, counted", plain, true, -2, 1},
        {"loaded again: same tag, not counted again", plain, true, -2, 0},
        {"interface: never tagged", shape, true, 0, 0},
        {"not registered, loader known: the untracked tag", square, true, untracked, 1},
        {"not registered, untracked classes not followed", fields, false, 0, 0},
        {"loader unknown to the registry", bitset, true, 0, 0},
        {"a class tag already set stays", sleeper, true, CLASS | 77, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The setting belongs to the shared agent, so each row sets it anew. The last row leaves
        // it true for the cases that follow.
        agent->getJavaConfiguration()->parseOptionString(row.trackExcluded ? "trackexcludedclasses=true"
                                                                           : "trackexcludedclasses=false");
        const int32_t before = agent->getLoadedClassCount();
        // The classes were loaded before the agent, so the virtual machine will not report them;
        // the case calls the callback itself, with no thread.
        JvmtiAgent::ClassLoad(jvmti, env, nullptr, row.klass);
        // The record's tag is read after the callback, so the row also holds if the tag is only
        // assigned there.
        const int64_t expected = row.tag == -2 ? plainInfo->getTag() : row.tag;
        EXPECT_EQ(expected, tagOf(row.klass));
        EXPECT_EQ(before + row.counted, agent->getLoadedClassCount());
    }
    // With the id masked out, nothing but the class bit may remain, and the id itself must not be
    // 0. A tag of CLASS | 5 would pass both checks, CLASS alone only the first.
    EXPECT_EQ(CLASS, plainInfo->getTag() & ~JvmtiLoadedClasses::ID_MASK);
    EXPECT_NE(0, JvmtiLoadedClasses::idOf(plainInfo->getTag()));
    flushChannel();
    // The request arrives on another process's time, hence the wait of up to 10 s. Of the seven
    // rows only Square's may cause it; the repeated load of Plain must not.
    EXPECT_TRUE(standIn->waitFor(10, [this](const CollectorStandIn&) { return requests(14).size() == 1; }))
        << "the untracked class load told once\n"
        << standIn->record();
}

TEST_F(JvmtiCallbacksTest, ObjectFreeCountsAndReportsByTag) {
    jclass throwing = findClass("qvtest/Throwing");
    ASSERT_NE(nullptr, throwing);
    ClassInfo* info = registerRecord(throwing, "qvtest/Throwing");
    ASSERT_NE(nullptr, info);
    int64_t classTag = 0;
    {
        technology::shared::LoadedClasses::AutoLock hold(registry);
        // Registering the same record again through the registry's own method returns its class
        // tag. The tag is kept in a variable because the record is not to be used once ObjectFree
        // has removed it.
        classTag = registry->registerClass(info);
    }
    struct Row {
        const char* name;
        int64_t tag;
        int unloaded;
    };
    // The last row repeats the tag of the row before, which has removed the class by then. As a
    // 64-bit value, -1 has every bit set, the class bit included, so it has to be told apart
    // before the kind bits are looked at.
    const Row rows[] = {
        {"a class loader's tag", LOADER | 3, 0},
        {"the retransformer's mark", -1, 0},
        {"the untracked-class tag", registry->getUntrackedClassTag(), 1},
        {"a registered class", classTag, 1},
        {"that class again: no longer registered", classTag, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const int64_t before = agent->getUnloadedClassCount();
        // The object is already gone when JVMTI sends this event, so the tag is all the callback
        // has to go by.
        JvmtiAgent::ObjectFree(jvmti, row.tag);
        EXPECT_EQ(before + row.unloaded, agent->getUnloadedClassCount());
    }
    EXPECT_EQ(nullptr, registry->findClassByTag(classTag));
    flushChannel();
    // Three rows raise the unloaded count, yet only two requests are expected: the tag that is no
    // longer registered is counted but not reported. The assertion is fatal because the next line
    // takes the first element.
    ASSERT_TRUE(standIn->waitFor(10, [this](const CollectorStandIn&) {
        return requests(7).size() == 1 && requests(15).size() == 1;
    })) << standIn->record();
    EXPECT_EQ("\"qvtest/Throwing\"", CollectorStandIn::field(requests(7)[0], "className"));
}

TEST_F(JvmtiCallbacksTest, MethodClassMapFollowsPreparedClassesUntilTheyAreUnloaded) {
    jclass plain = findClass("qvtest/Plain");
    ASSERT_NE(nullptr, plain);
    jmethodID plainMethod = firstMethod(plain);
    ASSERT_NE(nullptr, plainMethod);
    // This is the size before the case's own entries, not necessarily 0, as the map belongs to the
    // shared agent.
    const size_t empty = agent->getMethodClassMapSize();
    JvmtiAgent::ClassPrepare(jvmti, env, nullptr, plain);
    const size_t withPlain = agent->getMethodClassMapSize();
    EXPECT_GT(withPlain, empty);
    JvmtiAgent::ClassPrepare(jvmti, env, nullptr, plain);
    EXPECT_EQ(withPlain, agent->getMethodClassMapSize()) << "prepared again: the entries replaced, none added";
    jclass declaring = agent->getMethodDeclaringClass(env, plainMethod);
    EXPECT_TRUE(env->IsSameObject(declaring, plain));
    env->DeleteLocalRef(declaring);
    {
        // The thread already holds the map for reading when the lookup runs, and the lookup must
        // still finish with the same class. The block ends the hold before the next ClassPrepare
        // call.
        JvmtiAgent::MethodClassMapReadHold hold(agent);
        declaring = agent->getMethodDeclaringClass(env, plainMethod);
        EXPECT_TRUE(env->IsSameObject(declaring, plain)) << "inside a capture's read hold";
        env->DeleteLocalRef(declaring);
    }
    // Bootstrap classes are not kept; their lookup goes to the virtual machine.
    jclass string = findClass("java/lang/String");
    JvmtiAgent::ClassPrepare(jvmti, env, nullptr, string);
    EXPECT_EQ(withPlain, agent->getMethodClassMapSize());
    declaring = agent->getMethodDeclaringClass(env, firstMethod(string));
    EXPECT_TRUE(env->IsSameObject(declaring, string));

    // A class of a throw-away loader, prepared, then unloaded.
    jclass app = findClass("qvtest/NegotiationApp");
    ASSERT_NE(nullptr, app);
    jmethodID throwAway =
        env->GetStaticMethodID(app, "throwAway", "(Ljava/lang/String;Ljava/lang/String;)Ljava/lang/Class;");
    ASSERT_NE(nullptr, throwAway);
    jstring directory = env->NewStringUTF((EmbeddedJvm::fixtureDirectory() + "/").c_str());
    jstring name = env->NewStringUTF("qvtest.Unloadable");
    jclass unloadable = static_cast<jclass>(env->CallStaticObjectMethod(app, throwAway, directory, name));
    ASSERT_FALSE(env->ExceptionCheck());
    ASSERT_NE(nullptr, unloadable);
    // The id has to be fetched while the class is alive; afterwards it serves only as a key for
    // the lookup.
    jmethodID unloadableMethod = firstMethod(unloadable);
    JvmtiAgent::ClassPrepare(jvmti, env, nullptr, unloadable);
    const size_t withUnloadable = agent->getMethodClassMapSize();
    EXPECT_GT(withUnloadable, withPlain);
    // The weak reference is made while the local one still keeps the class alive. Once the local
    // one is deleted, nothing in this case holds the class.
    jweak watch = env->NewWeakGlobalRef(unloadable);
    env->DeleteLocalRef(unloadable);
    jclass system = findClass("java/lang/System");
    jmethodID gc = env->GetStaticMethodID(system, "gc", "()V");
    // System.gc is only a request, so it is repeated up to 100 times until the weak reference
    // compares equal to null. A strong reference in the agent's map would keep the class alive and
    // fail the assertion below.
    for (int i = 0; i < 100 && !env->IsSameObject(watch, nullptr); ++i) env->CallStaticVoidMethod(system, gc);
    ASSERT_TRUE(env->IsSameObject(watch, nullptr)) << "the class was not unloaded";
    // The lookup comes before the clean-up this case asks for, so it must cope with an entry whose
    // class is gone.
    EXPECT_EQ(nullptr, agent->getMethodDeclaringClass(env, unloadableMethod)) << "unloaded: null, no JVMTI lookup";
    EXPECT_TRUE(agent->cleanupMethods());
    // As an example, if Plain adds 2 entries to 10 and the unloaded class adds 3, the size goes
    // from 10 to 12 to 15 and must come back to exactly 12.
    EXPECT_EQ(withPlain, agent->getMethodClassMapSize()) << "the unloaded class's entries dropped, the others kept";
    declaring = agent->getMethodDeclaringClass(env, plainMethod);
    EXPECT_TRUE(env->IsSameObject(declaring, plain));
    env->DeleteWeakGlobalRef(watch);
}

TEST_F(JvmtiCallbacksTest, AgentClassMethodsBecomeAgentMethodIds) {
    jclass agentClass = findClass("com/quorvanel/diagnostics/agent/Agent");
    jclass bufferManager = findClass("com/quorvanel/diagnostics/agent/BufferManager");
    ASSERT_TRUE(agentClass && bufferManager);
    jmethodID first = firstMethod(agentClass);
    jmethodID prepared = firstMethod(bufferManager);
    ASSERT_NE(nullptr, first);
    ASSERT_NE(nullptr, prepared);
    // Agent was defined before the agent loaded and no case prepares it, so its methods are
    // unknown until registerAgentClassMethods runs below. BufferManager takes the other way,
    // through ClassPrepare.
    EXPECT_FALSE(agent->isAgentMethodId(first));
    const size_t mapped = agent->getMethodClassMapSize();
    JvmtiAgent::ClassPrepare(jvmti, env, nullptr, bufferManager);
    EXPECT_TRUE(agent->isAgentMethodId(prepared)) << "prepared agent class";
    EXPECT_EQ(mapped, agent->getMethodClassMapSize()) << "agent classes stay out of the map";
    agent->registerAgentClassMethods();
    EXPECT_TRUE(agent->isAgentMethodId(first)) << "every loaded agent class";
    EXPECT_FALSE(agent->isAgentMethodId(firstMethod(findClass("qvtest/Plain"))));
}

TEST_F(JvmtiCallbacksTest, ExceptionIsLoggedWithItsStack) {
    jclass type = findClass("java/lang/IllegalStateException");
    jthrowable thrown = static_cast<jthrowable>(
        env->NewObject(type, env->GetMethodID(type, "<init>", "(Ljava/lang/String;)V"), env->NewStringUTF("boom")));
    ASSERT_NE(nullptr, thrown);
    // The thread and both methods are null, so the callback has only the exception object to work
    // from; a null catch method is how JVMTI reports an exception with no known handler.
    JvmtiAgent::Exception(jvmti, env, nullptr, nullptr, 0, thrown, nullptr, 0);
    // An exception left pending by the callback would disturb the code that runs after it.
    EXPECT_FALSE(env->ExceptionCheck());
    EXPECT_NE(std::string::npos, logText().find("Exception: java.lang.IllegalStateException: boom")) << logText();
}

}  // namespace
