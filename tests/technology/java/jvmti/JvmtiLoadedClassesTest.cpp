// The JVMTI registry of loaded classes over the embedded JVM's real tags (a JVMTI environment with
// can_tag_objects): the tag layout and its arithmetic, loader ids, class tags, the lookups and the
// removal branches; the JVMTI error texts, the logging of failed calls and system properties.
#include <gtest/gtest.h>
#include <jvmti.h>

#include <memory>
#include <string>

#include "support/java/EmbeddedJvm.h"
#include "support/java/TestJavaAgent.h"
#include "technology/java/jvmti/JvmtiError.h"
#include "technology/java/jvmti/JvmtiLoadedClasses.h"
#include "technology/java/jvmti/JvmtiUtil.h"
#include "technology/shared/ClassInfo.h"
#include "util/ArrayList.h"
#include "util/Log.h"

namespace {

using technology::java::jvmti::JvmtiError;
using technology::java::jvmti::JvmtiLoadedClasses;
using technology::java::jvmti::JvmtiUtil;
using technology::java::jvmti::ReportedMessageIds;
using technology::shared::ClassInfo;
using testsupport::EmbeddedJvm;
using testsupport::TestJavaAgent;

// The expected tags below are written as one of these flags or-ed with an id in the low 31 bits,
// so CLASS | 1 reads as class id 1 and CLASS alone as a class with id 0.
constexpr int64_t CLASS = JvmtiLoadedClasses::CLASS_BIT;
constexpr int64_t LOADER = JvmtiLoadedClasses::LOADER_BIT;
// A code the virtual machine has no name for (between two named ones).
const jvmtiError UNNAMED_ERROR = static_cast<jvmtiError>(105);

// One JVMTI environment serves every test, made on the first call and kept in a static. Each
// GetEnv call for a JVMTI version creates a new environment, and tags set through one environment
// cannot be read through another. A failed creation is kept as well: later calls return null again
// without another try.
jvmtiEnv* taggingEnvironment() {
    static jvmtiEnv* jvmti = [] {
        jvmtiEnv* env = nullptr;
        if (EmbeddedJvm::vm() == nullptr ||
            EmbeddedJvm::vm()->GetEnv(reinterpret_cast<void**>(&env), JVMTI_VERSION_1_2) != JNI_OK) {
            return static_cast<jvmtiEnv*>(nullptr);
        }
        // Value initialisation clears all the other capability bits, so tagging is the only one
        // requested. Without it SetTag and GetTag fail with JVMTI_ERROR_MUST_POSSESS_CAPABILITY.
        jvmtiCapabilities capabilities{};
        capabilities.can_tag_objects = 1;
        if (env->AddCapabilities(&capabilities) != JVMTI_ERROR_NONE) return static_cast<jvmtiEnv*>(nullptr);
        return env;
    }();
    return jvmti;
}

// The value set here is the loader id under which the registry files the class: the base
// registerClass returns it in the tests below. Callers need not register a Java loader for it, so
// an invented id such as 3 works too.
ClassInfo* classInfo(const char* name, int32_t loaderId) {
    util::ArrayList<util::String> interfaces;
    ClassInfo* info = new ClassInfo(name, nullptr, 100, "Source.java", interfaces, 1);
    info->setValue(loaderId);
    return info;
}

TEST(JvmtiTagTest, CompositionAndAdvance) {
    struct Row {
        const char* name;
        int64_t id;
        int64_t field;
        bool isClass;
        bool isLoader;
        int64_t tag;
    };
    // The masks can be followed by hand. 0x80000005 has bit 31 set, which does not belong to the
    // id, so 5 remains. A field of 0x40000001 has bit 30 set, one more than its 30 bits can hold,
    // so 1 remains and lands at bit 31.
    const Row rows[] = {
        {"class id 1", 1, 0, true, false, CLASS | 1},
        {"loader id 1", 1, 0, false, true, LOADER | 1},
        {"untracked class", 0, 0, true, false, CLASS},
        {"id cut to 31 bits", 0x80000005LL, 0, true, false, CLASS | 5},
        {"field in bits 31 to 60", 2, 3, false, false, (int64_t{3} << 31) | 2},
        {"field cut to 30 bits", 0, 0x40000001LL, false, false, int64_t{1} << 31},
        {"both flags", 0x7FFFFFFF, 0, true, true, CLASS | LOADER | 0x7FFFFFFF},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const int64_t tag = JvmtiLoadedClasses::makeTag(row.id, row.field, row.isClass, row.isLoader);
        EXPECT_EQ(row.tag, tag);
        EXPECT_EQ(row.tag & 0x7FFFFFFF, JvmtiLoadedClasses::idOf(tag));
        EXPECT_EQ(row.isClass, JvmtiLoadedClasses::isClassTag(tag));
        EXPECT_EQ(row.isLoader, JvmtiLoadedClasses::isLoaderTag(tag));
        EXPECT_GE(tag, 0) << "bit 63 stays clear";
    }
    // The id counts up within its own 31 bits: 0x7FFFFFFF plus 1 would be 0x80000000, which is cut
    // to 0. The carry must not reach the field above, which is why the last case starts with a
    // field of 7 and expects 7 again.
    EXPECT_EQ(CLASS | 6, JvmtiLoadedClasses::advance(CLASS | 5));
    EXPECT_EQ(LOADER, JvmtiLoadedClasses::advance(LOADER | 0x7FFFFFFF)) << "wraps at 2^31, flags kept";
    EXPECT_EQ((int64_t{7} << 31) | CLASS, JvmtiLoadedClasses::advance((int64_t{7} << 31) | CLASS | 0x7FFFFFFF));
}

class JvmtiLoadedClassesTest : public ::testing::Test {
protected:
    void SetUp() override {
        env = EmbeddedJvm::env();
        ASSERT_NE(nullptr, env) << EmbeddedJvm::error();
        jvmti = taggingEnvironment();
        ASSERT_NE(nullptr, jvmti);
        agent = std::make_unique<TestJavaAgent>();
        reported = std::make_unique<ReportedMessageIds>(agent->getPool());
        // The registry receives plain pointers to the agent and the reported ids, so both must be
        // built before it and outlive it. TearDown resets it first, and the member order gives the
        // same destruction order.
        registry = std::make_unique<JvmtiLoadedClasses>(agent.get(), jvmti, reported.get());
    }
    void TearDown() override {
        registry.reset();
        // Tags stay on the JVM's objects: clear those the test set, so that the next test starts
        // from untagged loaders.
        for (jobject loader : loaders()) {
            // JVMTI treats a tag of 0 as no tag. The environment outlives the fixture, so a
            // leftover LOADER | 1 would meet the next test's new registry, which has not given out
            // that id.
            jvmti->SetTag(loader, 0);
            env->DeleteLocalRef(loader);
        }
    }

    // The system (application) and platform class loaders.
    std::vector<jobject> loaders() {
        // The result holds the system loader first and the platform loader second; the expected
        // ids depend on this order. Both are local references that the caller must delete, because
        // no native method returns here to release them.
        jclass clazz = env->FindClass("java/lang/ClassLoader");
        jobject system = env->CallStaticObjectMethod(
            clazz, env->GetStaticMethodID(clazz, "getSystemClassLoader", "()Ljava/lang/ClassLoader;"));
        jobject platform = env->CallStaticObjectMethod(
            clazz, env->GetStaticMethodID(clazz, "getPlatformClassLoader", "()Ljava/lang/ClassLoader;"));
        env->DeleteLocalRef(clazz);
        return {system, platform};
    }

    JNIEnv* env = nullptr;
    jvmtiEnv* jvmti = nullptr;
    std::unique_ptr<TestJavaAgent> agent;
    std::unique_ptr<ReportedMessageIds> reported;
    std::unique_ptr<JvmtiLoadedClasses> registry;
};

TEST_F(JvmtiLoadedClassesTest, LoaderIdsAreGivenOnceAndLeadBackToTheLoader) {
    std::vector<jobject> l = loaders();
    // Null stands for the bootstrap loader and takes the fixed id 0 without using up a number, so
    // the first real loader still gets 1.
    EXPECT_EQ(0, registry->classLoaderToId(nullptr));
    EXPECT_EQ(1, registry->classLoaderToId(l[0]));
    EXPECT_EQ(2, registry->classLoaderToId(l[1]));
    EXPECT_EQ(1, registry->classLoaderToId(l[0])) << "seen before: same id";
    jlong tag = 0;
    ASSERT_EQ(JVMTI_ERROR_NONE, jvmti->GetTag(l[0], &tag));
    EXPECT_EQ(LOADER | 1, tag);

    jobject found = registry->getClassLoaderForId(2);
    ASSERT_NE(nullptr, found);
    // Two references to one object may have different values, so the loader found is compared with
    // IsSameObject and not by pointer. It is a reference of its own, deleted apart from those in
    // the list.
    EXPECT_TRUE(env->IsSameObject(found, l[1]));
    env->DeleteLocalRef(found);
    EXPECT_EQ(nullptr, registry->getClassLoaderForId(77));
    for (jobject o : l) env->DeleteLocalRef(o);
}

TEST_F(JvmtiLoadedClassesTest, ClassTagsAreKeptAndFoundAgain) {
    ClassInfo* first = classInfo("qvtest/Plain", 0);
    ClassInfo* second = classInfo("qvtest/Shape", 0);
    // The qualified call runs the base class's version, which files the class under its loader and
    // returns the loader id, here 0. The unqualified call further down returns a tag instead, so
    // the two results must not be mixed up.
    ASSERT_EQ(0, registry->LoadedClasses::registerClass(first));
    ASSERT_EQ(0, registry->LoadedClasses::registerClass(second));
    EXPECT_EQ(CLASS | 1, registry->registerClass(first)) << "the first class after a reset gets id 1";
    EXPECT_EQ(CLASS | 1, registry->registerClass(first)) << "registered again: same tag";
    EXPECT_EQ(CLASS | 2, registry->registerClass(second));
    EXPECT_EQ(first, registry->findClassByTag(CLASS | 1));
    EXPECT_EQ(nullptr, registry->findClassByTag(LOADER | 1)) << "not a class tag";
    EXPECT_EQ(CLASS, registry->getUntrackedClassTag());

    // Ids that wrap skip 0 and the ids 1 and 2 still held.
    EXPECT_EQ(CLASS | 3, registry->nextClassTag(CLASS | 0x7FFFFFFF));
    EXPECT_EQ(CLASS | 5, registry->nextClassTag(CLASS | 4));

    registry->clearClassLoaders();
    EXPECT_EQ(nullptr, registry->findClassByTag(CLASS | 1)) << "a reset forgets the tags";
    ClassInfo* again = classInfo("qvtest/Plain", 0);
    ASSERT_EQ(0, registry->LoadedClasses::registerClass(again));
    EXPECT_EQ(CLASS | 1, registry->registerClass(again)) << "a reset restarts the ids at 1";
}

TEST_F(JvmtiLoadedClassesTest, LoaderIdsThatWrapSkipLoadersStillRegistered) {
    std::vector<jobject> l = loaders();
    const int32_t id = registry->classLoaderToId(l[0]);
    ASSERT_EQ(1, id);
    // Registering a class under loader 1 is what keeps that id occupied. In the next step the
    // wrapped id passes 0 and 1 and stops at 2.
    ASSERT_EQ(id, registry->LoadedClasses::registerClass(classInfo("qvtest/Plain", id)));
    EXPECT_EQ(LOADER | 2, registry->nextLoaderTag(LOADER | 0x7FFFFFFF));
    for (jobject o : l) env->DeleteLocalRef(o);
}

TEST_F(JvmtiLoadedClassesTest, ClassInfoOfAClassObject) {
    std::vector<jobject> l = loaders();
    const int32_t appLoader = registry->classLoaderToId(l[0]);
    ClassInfo* plain = classInfo("qvtest/Plain", appLoader);
    ASSERT_EQ(appLoader, registry->LoadedClasses::registerClass(plain));
    ClassInfo* string = classInfo("java/lang/Object", 0);
    // Only the base registration is done for both classes, so neither carries a class tag and
    // getClassInfo has to find them by other means than a tag. Loader 0 is the id of the bootstrap
    // loader.
    ASSERT_EQ(0, registry->LoadedClasses::registerClass(string));

    struct Row {
        const char* name;
        const char* className;
        ClassInfo* expected;
    };
    const Row rows[] = {
        {"an application class", "qvtest/Plain", plain},
        {"a bootstrap class", "java/lang/Object", string},
        {"an array class", "[Lqvtest/Plain;", nullptr},
        {"a class not registered", "qvtest/Shape", nullptr},
    };
    // The array row expects null although its element class is registered, so an array must not be
    // resolved to its element's entry.
    for (const Row& row : rows) {
        jclass clazz = env->FindClass(row.className);
        ASSERT_NE(nullptr, clazz) << row.className;
        EXPECT_EQ(row.expected, registry->getClassInfo(clazz)) << row.name;
        env->DeleteLocalRef(clazz);
    }
    for (jobject o : l) env->DeleteLocalRef(o);
}

TEST_F(JvmtiLoadedClassesTest, RemovalOfFreedObjects) {
    int untrackedReports = 0;
    registry->setUntrackedUnloadReporter([&] { ++untrackedReports; });
    ClassInfo* alone = classInfo("qvtest/Plain", 3);
    ClassInfo* first = classInfo("qvtest/Shape", 4);
    ClassInfo* second = classInfo("qvtest/Square", 4);
    // Each class is filed under its loader first and then given a tag, as removal goes by tag.
    // Loader 3 holds one class and loader 4 two, which separates the case where the loader goes
    // from the one where it stays.
    for (ClassInfo* info : {alone, first, second}) {
        ASSERT_NE(-1, registry->LoadedClasses::registerClass(info));
        registry->registerClass(info);
    }
    ASSERT_EQ(3, registry->getClassCount());

    // A loader tag removes nothing here, even though loader 3 exists in the registry: the class
    // count and the loader entry stay as they were.
    EXPECT_EQ(nullptr, registry->removeClass(LOADER | 3)) << "a freed loader";
    EXPECT_EQ(3, registry->getClassCount());
    EXPECT_NE(nullptr, registry->getClassLoader(3));

    EXPECT_EQ(nullptr, registry->removeClass(registry->getUntrackedClassTag()));
    EXPECT_EQ(1, untrackedReports);

    EXPECT_EQ(nullptr, registry->removeClass(CLASS | 999));
    EXPECT_TRUE(agent->logContains("Can't find class with TagId"));

    // The removed entry passes to the caller, who must delete it. Holding it in removed also keeps
    // first valid for the getTag call below.
    std::unique_ptr<ClassInfo> removed(registry->removeClass(first->getTag()));
    EXPECT_EQ(first, removed.get());
    EXPECT_NE(nullptr, registry->getClassLoader(4)) << "the loader keeps its other class";
    EXPECT_EQ(nullptr, registry->findClassByTag(first->getTag()));

    removed.reset(registry->removeClass(alone->getTag()));
    EXPECT_EQ(alone, removed.get());
    EXPECT_EQ(nullptr, registry->getClassLoader(3)) << "the loader's last class took the loader with it";
    EXPECT_EQ(1, registry->getClassCount());
    EXPECT_EQ(second, registry->findClassByTag(second->getTag()));
}

TEST_F(JvmtiLoadedClassesTest, ErrorTextsAndLoggedFailures) {
    struct Row {
        jvmtiEnv* environment;
        jvmtiError code;
        std::string text;
    };
    // The rows show the order in which a text is chosen. Two codes have a fixed sentence, which
    // needs no environment; other codes take the name the environment gives; without an
    // environment or a name the number is used, as 10 for JVMTI_ERROR_INVALID_THREAD.
    const Row rows[] = {
        {jvmti, JVMTI_ERROR_MUST_POSSESS_CAPABILITY, "Tagging (The capability being used is false in this environment.)"},
        {nullptr, JVMTI_ERROR_NOT_AVAILABLE, "Tagging (The functionality is not available in this virtual machine.)"},
        {jvmti, JVMTI_ERROR_INVALID_THREAD, "Tagging (JVMTI_ERROR_INVALID_THREAD)"},
        {jvmti, UNNAMED_ERROR, "Tagging (105)"},
        {nullptr, JVMTI_ERROR_INVALID_THREAD, "Tagging (10)"},
    };
    for (const Row& row : rows) {
        const JvmtiError error(row.environment, row.code, "Tagging");
        EXPECT_EQ(row.text, error.what());
        EXPECT_EQ(static_cast<uint32_t>(row.code), error.getCode());
    }

    util::Log* log = agent->getLog();
    // The return value tells whether the code was an error, not whether a line was written. The
    // last argument decides if the error text follows the message: with false the line ends right
    // after it.
    EXPECT_FALSE(JvmtiUtil::logIfError(log, util::Log::WARNING, jvmti, JVMTI_ERROR_NONE, "never logged", true));
    EXPECT_TRUE(JvmtiUtil::logIfError(log, util::Log::WARNING, jvmti, JVMTI_ERROR_INVALID_CLASS, "with text", true));
    EXPECT_TRUE(JvmtiUtil::logIfError(log, util::Log::WARNING, jvmti, JVMTI_ERROR_INVALID_CLASS, "alone", false));
    // All three calls report the error to their caller, but only the first writes a line, since
    // the site is then remembered in reported. Another site string is counted separately and still
    // logs.
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(JvmtiUtil::logOnceIfError(log, util::Log::WARNING, jvmti, UNNAMED_ERROR,
                                              "once only", *reported, "site A", true));
    }
    EXPECT_TRUE(JvmtiUtil::logOnceIfError(log, util::Log::WARNING, jvmti, JVMTI_ERROR_INVALID_CLASS,
                                          "another site", *reported, "site B", true));
    const std::string text = agent->logText();
    EXPECT_EQ(std::string::npos, text.find("never logged"));
    EXPECT_NE(std::string::npos, text.find("with text JVMTI_ERROR_INVALID_CLASS"));
    EXPECT_NE(std::string::npos, text.find("alone\n")) << text;
    const size_t once = text.find("once only 105");
    ASSERT_NE(std::string::npos, once);
    EXPECT_EQ(std::string::npos, text.find("once only", once + 1)) << "logged once per call site";
    EXPECT_NE(std::string::npos, text.find("another site JVMTI_ERROR_INVALID_CLASS"));
}

TEST_F(JvmtiLoadedClassesTest, SystemPropertiesAreCopies) {
    // The result is freed with delete[], whereas memory handed out by JVMTI must go back through
    // Deallocate, so it has to be a copy. An unknown property gives null and not an empty string.
    std::unique_ptr<char[]> vendor = JvmtiUtil::getSystemProperty(jvmti, "java.vm.vendor");
    ASSERT_NE(nullptr, vendor);
    EXPECT_GT(std::string(vendor.get()).size(), 0u);
    EXPECT_EQ(nullptr, JvmtiUtil::getSystemProperty(jvmti, "qv.no.such.property"));
}

}  // namespace
