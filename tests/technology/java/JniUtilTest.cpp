// The JNI utilities against the machine's JDK, embedded in this test program: exception texts
// from real throwables, the out-of-memory counter, the lookups and calls with their failures, the
// bootstrap-agent field setters and the scoped holders.
#include <gtest/gtest.h>

#include <cstdarg>
#include <functional>
#include <memory>
#include <string>

#include "support/java/EmbeddedJvm.h"
#include "support/java/TestJavaAgent.h"
#include "technology/java/AutoJniLocalFrame.h"
#include "technology/java/AutoJniLocalRef.h"
#include "technology/java/AutoJniString.h"
#include "technology/java/JniError.h"
#include "technology/java/JniExceptionHelper.h"
#include "technology/java/JniUtil.h"
#include "util/Bitset.h"
#include "util/Exceptions.h"

namespace {

using technology::java::AutoJniLocalFrame;
using technology::java::AutoJniLocalRef;
using technology::java::AutoJniString;
using technology::java::JniError;
using technology::java::JniUtil;
using JniException = technology::java::JniExceptionHelper::JniException;
using testsupport::EmbeddedJvm;
using testsupport::TestJavaAgent;

// Gives each test the JNI environment of the embedded JVM and a new agent, so the out-of-memory
// count and the captured log do not carry over from one test to the next. Most JNI functions must
// not be called while a Java exception is pending, so TearDown fails the test that leaves one
// behind.
class JniUtilTest : public ::testing::Test {
protected:
    void SetUp() override {
        env = EmbeddedJvm::env();
        ASSERT_NE(nullptr, env) << EmbeddedJvm::error();
        agent = std::make_unique<TestJavaAgent>();
        agent->setJavaVM(EmbeddedJvm::vm());
    }
    void TearDown() override {
        // When the assertion in SetUp fails, GoogleTest skips the test body but still runs
        // TearDown, so env can be null here.
        if (env != nullptr) {
            EXPECT_FALSE(env->ExceptionCheck()) << "a Java exception was left pending";
        }
    }

    // Calls the static void method of qvtest/Throwing directly and returns the JniException that
    // the exception test makes of what it threw.
    std::string thrownText(const char* method, bool withStackText) {
        AutoJniLocalRef<jclass> clazz(env, JniUtil::findClass(agent.get(), env, "qvtest/Throwing"));
        jmethodID id = JniUtil::getStaticMethodID(agent.get(), env, clazz.get(), method, "()V");
        // Raw JNI leaves the Java exception pending. checkJniException then has something to turn
        // into a C++ exception, and the caller can choose the stack text, which callStaticMethod
        // does not offer.
        env->CallStaticVoidMethod(clazz.get(), id);
        EXPECT_TRUE(env->ExceptionCheck());
        try {
            JniUtil::checkJniException(agent.get(), env, withStackText);
        } catch (const JniException& e) {
            return e.what();
        }
        return "<no exception>";
    }

    JNIEnv* env = nullptr;
    std::unique_ptr<TestJavaAgent> agent;
};

// Needs no JVM, so it stays outside the fixture. The codes -2 to -6 have texts of their own; -1
// and the undefined -7 share "unknown error". An error built from a message reports code -1.
TEST(JniErrorTest, CodeTexts) {
    struct Row {
        int32_t code;
        const char* text;
    };
    const Row rows[] = {{0, "success"},           {-2, "thread detached from the VM"}, {-3, "JNI version error"},
                        {-4, "not enough memory"}, {-5, "VM already created"},         {-6, "invalid arguments"},
                        {-1, "unknown error"},     {-7, "unknown error"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.code);
        JniError error(row.code);
        EXPECT_STREQ(row.text, error.what());
        EXPECT_EQ(row.code, error.getCode());
    }
    JniError fromMessage("Could not find Class.");
    EXPECT_STREQ("Could not find Class.", fromMessage.what());
    EXPECT_EQ(-1, fromMessage.getCode());
}

TEST_F(JniUtilTest, ExceptionTextsFromARealThrowable) {
    EXPECT_EQ("Exception java.lang.IllegalStateException: outer failed", thrownText("withCause", false));
    EXPECT_EQ("Exception java.lang.IllegalStateException: outer failed"
              "\n\tat qvtest.Throwing.outer(Throwing.java:18)"
              "\n\tat qvtest.Throwing.withCause(Throwing.java:11)"
              "\nCaused by java.lang.IllegalArgumentException: inner failed"
              "\n\tat qvtest.Throwing.inner(Throwing.java:23)"
              "\n\tat qvtest.Throwing.outer(Throwing.java:16)"
              "\n\tat qvtest.Throwing.withCause(Throwing.java:11)",
              thrownText("withCause", true));
    // Through the call operations the test runs without stack text.
    try {
        JniUtil::callStaticMethod(agent.get(), env, "qvtest/Throwing", "withCause", "()V", 'v');
        ADD_FAILURE() << "no exception";
    } catch (const JniException& e) {
        EXPECT_STREQ("Exception java.lang.IllegalStateException: outer failed", e.what());
    }
    EXPECT_EQ(0, agent->getOutOfMemoryCount());
}

// Exception a has cause b, and b leads back to a. The text must stop after b: following the causes
// without noticing the repeat would never end.
TEST_F(JniUtilTest, CyclicCausesEndTheWalk) {
    EXPECT_EQ("Exception java.lang.Exception: a"
              "\n\tat qvtest.Throwing.cyclic(Throwing.java:28)"
              "\nCaused by java.lang.Exception: b"
              "\n\tat qvtest.Throwing.cyclic(Throwing.java:29)",
              thrownText("cyclic", true));
}

// When toString fails, the description stays empty but "Exception " and the frames are still
// written. The failure inside toString must not stay pending either, or TearDown would report it.
TEST_F(JniUtilTest, FailingToStringStillGivesAText) {
    EXPECT_EQ("Exception ", thrownText("badToString", false));
    EXPECT_EQ("Exception \n\tat qvtest.Throwing.badToString(Throwing.java:37)", thrownText("badToString", true));
}

TEST_F(JniUtilTest, OutOfMemoryErrorRaisesTheCounter) {
    // The count has to rise by exactly one with and without stack text, so it goes from 0 to 1 and
    // then to 2.
    for (bool withStackText : {false, true}) {
        SCOPED_TRACE(withStackText);
        const int32_t before = agent->getOutOfMemoryCount();
        AutoJniLocalRef<jclass> clazz(env, JniUtil::findClass(agent.get(), env, "qvtest/Throwing"));
        // The method returns a long array, hence the object call here in place of thrownText,
        // which calls void methods.
        jmethodID id = JniUtil::getStaticMethodID(agent.get(), env, clazz.get(), "outOfMemory", "()[J");
        jobject result = env->CallStaticObjectMethod(clazz.get(), id);
        EXPECT_EQ(nullptr, result);
        try {
            JniUtil::checkJniException(agent.get(), env, withStackText);
            ADD_FAILURE() << "no exception";
        } catch (const JniException& e) {
            // Position 0 makes this a prefix check; the message after the class name is the JVM's,
            // and stack frames may follow it.
            EXPECT_EQ(0, std::string(e.what()).find("Exception java.lang.OutOfMemoryError")) << e.what();
        }
        EXPECT_EQ(before + 1, agent->getOutOfMemoryCount());
    }
    // With no throwable there is a fixed text and nothing to count, so the total stays at the 2
    // reached in the loop.
    JniException none(agent.get(), env, nullptr, true);
    EXPECT_STREQ("Unknown exception occurred.", none.what());
    EXPECT_EQ(2, agent->getOutOfMemoryCount());
}

// callStaticMethodV and callMethodV take a va_list.
int64_t callStaticV(JNIEnv* env, jclass clazz, jmethodID method, int type, ...) {
    va_list args;
    // The type is passed as int because va_start needs a last named parameter that default
    // promotion leaves unchanged, which char is not. Once started, the list must be ended in this
    // same function, so the catch block calls va_end before passing the exception on.
    va_start(args, type);
    try {
        int64_t result = JniUtil::callStaticMethodV(nullptr, env, clazz, method, static_cast<char>(type), args);
        va_end(args);
        return result;
    } catch (...) {
        va_end(args);
        throw;
    }
}

// The instance counterpart of callStaticV. Both pass a null agent, so the calls tested through
// them have to work without one.
int64_t callV(JNIEnv* env, jobject obj, jmethodID method, int type, ...) {
    va_list args;
    va_start(args, type);
    try {
        int64_t result = JniUtil::callMethodV(nullptr, env, obj, method, static_cast<char>(type), args);
        va_end(args);
        return result;
    } catch (...) {
        va_end(args);
        throw;
    }
}

// Each row makes one needed argument null and keeps the others valid, so the message must name
// that argument. The real class and ids are looked up first for this purpose. A class reference
// can stand in as the object for callMethodV, since jclass is a jobject and the call is refused
// before it reaches Java.
TEST_F(JniUtilTest, NullArgumentMessages) {
    AutoJniLocalRef<jclass> fields(env, JniUtil::findClass(agent.get(), env, "qvtest/Fields"));
    jclass clazz = fields.get();
    jmethodID twice = JniUtil::getStaticMethodID(agent.get(), env, clazz, "twice", "(I)I");
    jmethodID hash = JniUtil::getMethodID(agent.get(), env, clazz, "hashCode", "()I");
    jfieldID number = JniUtil::getStaticFieldID(agent.get(), env, clazz, "number", "I");
    jvalue value;
    value.i = 1;
    struct Row {
        const char* text;
        std::function<void()> call;
    };
    const Row rows[] = {
        {"JniUtil::findClass: env is NULL!", [&] { JniUtil::findClass(nullptr, nullptr, "qvtest/Fields"); }},
        {"JniUtil::getMethodID: env is NULL!", [&] { JniUtil::getMethodID(nullptr, nullptr, clazz, "a", "()V"); }},
        {"JniUtil::getMethodID: clazz is NULL!", [&] { JniUtil::getMethodID(nullptr, env, nullptr, "a", "()V"); }},
        {"JniUtil::getStaticMethodID: env is NULL!",
         [&] { JniUtil::getStaticMethodID(nullptr, nullptr, clazz, "a", "()V"); }},
        {"JniUtil::getStaticFieldID: env is NULL!",
         [&] { JniUtil::getStaticFieldID(nullptr, nullptr, clazz, "a", "I"); }},
        {"callStaticMethodV: env is NULL!", [&] { callStaticV(nullptr, clazz, twice, 'i', 1); }},
        {"callStaticMethodV: clazz is NULL!", [&] { callStaticV(env, nullptr, twice, 'i', 1); }},
        {"callStaticMethodV: method is NULL!", [&] { callStaticV(env, clazz, nullptr, 'i', 1); }},
        {"callMethodV: env is NULL!", [&] { callV(nullptr, clazz, hash, 'i'); }},
        {"callMethodV: obj is NULL!", [&] { callV(env, nullptr, hash, 'i'); }},
        {"callMethodV: method is NULL!", [&] { callV(env, clazz, nullptr, 'i'); }},
        {"callStaticField: env is NULL!", [&] { JniUtil::callStaticField(nullptr, nullptr, clazz, number, 'i', value); }},
        {"callStaticField: clazz is NULL!", [&] { JniUtil::callStaticField(nullptr, env, nullptr, number, 'i', value); }},
        {"callStaticField: field is NULL!", [&] { JniUtil::callStaticField(nullptr, env, clazz, nullptr, 'i', value); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        try {
            row.call();
            ADD_FAILURE() << "no exception";
        } catch (const util::NullPointerException& e) {
            EXPECT_STREQ(row.text, e.what());
        }
    }
    // A null property name is no error here: the result is null, as for a property that does not
    // exist.
    EXPECT_EQ(nullptr, JniUtil::getSystemProperty(agent.get(), env, nullptr));
}

// A failed JNI lookup leaves a Java error such as NoSuchMethodError pending. The utilities must
// clear it and throw a JniError instead, here even without an agent.
TEST_F(JniUtilTest, LookupFailuresLeaveNoJavaExceptionPending) {
    AutoJniLocalRef<jclass> fields(env, JniUtil::findClass(agent.get(), env, "qvtest/Fields"));
    jclass clazz = fields.get();
    jfieldID number = JniUtil::getStaticFieldID(agent.get(), env, clazz, "number", "I");
    jvalue value;
    value.i = 1;
    struct Row {
        const char* name;
        const char* text;
        std::function<void()> call;
    };
    const Row rows[] = {
        {"unknown class", "Could not find Class.", [&] { JniUtil::findClass(nullptr, env, "qvtest/NoSuchClass"); }},
        {"unknown method", "Could not find Method.", [&] { JniUtil::getMethodID(nullptr, env, clazz, "nope", "()V"); }},
        {"unknown static method", "Could not find Method.",
         [&] { JniUtil::getStaticMethodID(nullptr, env, clazz, "twice", "(J)J"); }},
        {"unknown field", "Could not find Field.",
         [&] { JniUtil::getStaticFieldID(nullptr, env, clazz, "missing", "I"); }},
        {"field of another type", "Could not find Field.",
         [&] { JniUtil::setStaticField(nullptr, env, "qvtest/Fields", "number", "J", 'j', value); }},
        {"call of an unknown class", "Could not find Class.",
         [&] { JniUtil::callStaticMethod(nullptr, env, "qvtest/Missing", "run", "()V", 'v'); }},
        {"void field type", "callStaticField: invalid field type",
         [&] { JniUtil::callStaticField(nullptr, env, clazz, number, 'v', value); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        try {
            row.call();
            ADD_FAILURE() << "no exception";
        } catch (const JniError& e) {
            EXPECT_STREQ(row.text, e.what());
        }
        // Checked after each row, because a leftover exception would make the next row's JNI calls
        // invalid.
        EXPECT_FALSE(env->ExceptionCheck());
    }
}

TEST_F(JniUtilTest, CallsFieldsAndProperties) {
    EXPECT_EQ(42, JniUtil::callStaticMethod(agent.get(), env, "qvtest/Fields", "twice", "(I)I", 'i', 21));
    jvalue value;
    // jvalue is a union, so the member set here has to agree with the type character 'i' passed
    // below.
    value.i = 7;
    JniUtil::setStaticField(agent.get(), env, "qvtest/Fields", "number", "I", 'i', value);
    AutoJniLocalRef<jclass> fields(env, JniUtil::findClass(agent.get(), env, "qvtest/Fields"));
    EXPECT_EQ(7, env->GetStaticIntField(fields.get(), env->GetStaticFieldID(fields.get(), "number", "I")));

    AutoJniLocalRef<jclass> plain(env, JniUtil::findClass(agent.get(), env, "qvtest/Plain"));
    // AllocObject creates the instance without running a constructor.
    AutoJniLocalRef<jobject> object(env, env->AllocObject(plain.get()));
    EXPECT_STREQ("qvtest.Plain", JniUtil::getObjectClassName(agent.get(), env, object.get()).c_str());
    // An unknown type character calls nothing on an instance.
    EXPECT_EQ(0, JniUtil::callMethod(agent.get(), env, object.get(), "hashCode", "()I", '?'));

    std::unique_ptr<char[]> version = JniUtil::getSystemProperty(agent.get(), env, "java.class.version");
    ASSERT_NE(nullptr, version);
    // Class file version 61 belongs to Java 17, so this line ties the test to that JDK release.
    EXPECT_STREQ("61.0", version.get());
    EXPECT_EQ(nullptr, JniUtil::getSystemProperty(agent.get(), env, "qv.no.such.property"));
}

TEST_F(JniUtilTest, BootstrapAgentFieldSetters) {
    AutoJniLocalRef<jclass> fields(env, JniUtil::findClass(agent.get(), env, "qvtest/Fields"));
    jclass clazz = fields.get();
    EXPECT_TRUE(JniUtil::setBootstrapAgentStringField(agent.get(), env, clazz, "text", "hello"));
    // 1LL << 40 does not fit in 32 bits, so a value cut down to an int on the way would show up as
    // 0.
    EXPECT_TRUE(JniUtil::setBootstrapAgentLongField(agent.get(), env, clazz, "count", 1LL << 40));
    EXPECT_TRUE(JniUtil::setBootstrapAgentIntField(agent.get(), env, clazz, "number", -3));
    EXPECT_TRUE(JniUtil::setBootstrapAgentBooleanField(agent.get(), env, clazz, "flag", JNI_TRUE));
    // The fields are read back with plain JNI calls, so the setters are not checked by the code
    // they belong to.
    AutoJniLocalRef<jstring> text(
        env, static_cast<jstring>(env->GetStaticObjectField(clazz, env->GetStaticFieldID(clazz, "text", "Ljava/lang/String;"))));
    AutoJniString characters(agent.get(), env, text.get());
    EXPECT_STREQ("hello", characters.getCharacters());
    EXPECT_EQ(1LL << 40, env->GetStaticLongField(clazz, env->GetStaticFieldID(clazz, "count", "J")));
    EXPECT_EQ(-3, env->GetStaticIntField(clazz, env->GetStaticFieldID(clazz, "number", "I")));
    EXPECT_EQ(JNI_TRUE, env->GetStaticBooleanField(clazz, env->GetStaticFieldID(clazz, "flag", "Z")));

    // These setters report a failure by returning false and logging the field name, where the
    // lookups of JniUtil throw. The field count does exist, but as a long, so looking it up as a
    // string fails in the same way as a missing field.
    EXPECT_FALSE(JniUtil::setBootstrapAgentIntField(agent.get(), env, clazz, "missing", 1));
    EXPECT_FALSE(JniUtil::setBootstrapAgentStringField(agent.get(), env, clazz, "count", "wrong type"));
    EXPECT_FALSE(env->ExceptionCheck());
    EXPECT_TRUE(agent->logContains("Unable to get the field 'missing' of the bootstrap agent class"));
    EXPECT_TRUE(agent->logContains("Unable to get the field 'count' of the bootstrap agent class"));
}

TEST_F(JniUtilTest, EnvironmentAndPendingExceptions) {
    JNIEnv* place = nullptr;
    // A null place is filled with the environment obtained from the agent's JVM. An environment
    // that is already there is handed back as it is, which is why the second call can do without
    // an agent.
    EXPECT_EQ(env, JniUtil::getJniEnv(agent.get(), &place));
    EXPECT_EQ(env, place);
    JNIEnv* given = env;
    EXPECT_EQ(env, JniUtil::getJniEnv(nullptr, &given));

    // Without a JVM the lookup returns null and logs -2, the JNI code for a detached thread.
    agent->setJavaVM(nullptr);
    place = nullptr;
    EXPECT_EQ(nullptr, JniUtil::getJniEnv(agent.get(), &place));
    EXPECT_TRUE(agent->logContains("Unable to get the JNI Env. Return value was: -2"));

    // The return value tells whether there was an exception to clear: false first, true once one
    // has been thrown.
    EXPECT_FALSE(JniUtil::clearPendingException(env));
    env->ThrowNew(env->FindClass("java/lang/RuntimeException"), "pending");
    EXPECT_TRUE(JniUtil::clearPendingException(env));
    EXPECT_FALSE(env->ExceptionCheck());
}

TEST_F(JniUtilTest, JavaBitSetToBitset) {
    AutoJniLocalRef<jclass> clazz(env, JniUtil::findClass(agent.get(), env, "java/util/BitSet"));
    AutoJniLocalRef<jobject> bits(env, env->NewObject(clazz.get(), env->GetMethodID(clazz.get(), "<init>", "()V")));
    jmethodID set = env->GetMethodID(clazz.get(), "set", "(I)V");
    // Bit 64 is the first bit of the ninth byte, so the converted set holds 9 * 8 = 72 bits. Bits
    // 1 and 9 lie in different bytes, which would expose a wrong byte or bit order.
    for (jint bit : {1, 9, 64}) env->CallVoidMethod(bits.get(), set, bit);
    std::unique_ptr<util::Bitset> bitset = JniUtil::toBitset(agent.get(), env, bits.get());
    EXPECT_EQ(72, bitset->size());
    for (int32_t bit = 0; bit < 72; ++bit) EXPECT_EQ(bit == 1 || bit == 9 || bit == 64, bitset->isSet(bit)) << bit;
    // The conversion also leaves the BitSet lookups resolved in the agent's JNI cache.
    EXPECT_TRUE(agent->getJniCache().isBitSetResolved());
}

TEST_F(JniUtilTest, ScopedHolders) {
    {
        // Declared first so that it is destroyed last: both strings let go of what they hold
        // before the frame releases its local references.
        AutoJniLocalFrame frame(env);
        // The accented letter takes two bytes in UTF-8 but one UTF-16 unit, so five bytes become a
        // Java string of length 4. The second holder converts it back to the same five bytes.
        AutoJniString created(agent.get(), env, "caf\xc3\xa9");
        ASSERT_NE(nullptr, created.getJavaString());
        EXPECT_EQ(4, env->GetStringLength(created.getJavaString()));
        AutoJniString borrowed(agent.get(), env, created.getJavaString());
        EXPECT_STREQ("caf\xc3\xa9", borrowed.getCharacters());
    }
    // The cast picks the constructor that takes C characters; a bare nullptr would also match the
    // one taking a jstring.
    AutoJniString none(agent.get(), env, static_cast<const char*>(nullptr));
    EXPECT_EQ(nullptr, none.getJavaString());
}

TEST_F(JniUtilTest, PublicationWithoutTheJavaSideClassesFailsCleanly) {
    // With this off the publication really goes to JNI, as the logged lookup failures show. The
    // Java classes are absent from the embedded JVM, so the agent has to log the failed call and
    // return normally.
    agent->record = false;
    JNIEnv* none = nullptr;
    EXPECT_FALSE(agent->readJavaOption("debugXJava", "true", none, true));
    // The environment pointer is filled in although publishing failed, and initAgentOptions below
    // continues with it.
    EXPECT_EQ(env, none);
    EXPECT_TRUE(agent->logContains("[AgentOptions] Unable to invoke com/quorvanel/diagnostics/agent/DebugFlags."
                                   "publishAgentOption(Ljava/lang/String;Ljava/lang/String;)V: Could not find Class."));
    agent->initAgentOptions(none);
    EXPECT_TRUE(agent->logContains("[AgentOptions] Unable to invoke com/quorvanel/diagnostics/agent/AgentOptions."
                                   "initAgentOptionsWithDeprecatedSystemProperties()V: Could not find Class."));
}

}  // namespace
