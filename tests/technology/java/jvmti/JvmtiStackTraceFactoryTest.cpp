// Stack traces through JVMTI in the embedded JVM: qvtest/StackProbe calls outer → middle →
// inner → the native capture, which this program implements with the factory and the frame
// resolution; and the line lookup over line-number tables.
#include <gtest/gtest.h>
#include <jvmti.h>

#include <functional>
#include <string>

#include "support/java/EmbeddedJvm.h"
#include "technology/java/jvmti/JvmtiError.h"
#include "technology/java/jvmti/JvmtiStackTraceFactory.h"
#include "util/Log.h"

namespace {

using technology::java::JavaStackFrame;
using technology::java::JavaStackTrace;
using technology::java::jvmti::JvmtiStackTraceFactory;
using testsupport::EmbeddedJvm;

// Checks stack capture on a live stack of known depth: a test calls stack(), which enters the Java
// method outer, and the call chain ends in capture, which builds the trace and returns it as one
// line of text for comparison. The JVM reaches capture through a plain function pointer, so the
// fixture hands it data through two file-level variables, jvmti and agentMethods. SetUp has to
// fill jvmti and register capture before stack() runs. The line lookup is tested apart from this,
// on hand-made tables without a JVM.
jvmtiEnv* jvmti = nullptr;
// The methods the capture treats as the agent's own.
std::function<bool(jmethodID)> agentMethods;

// "<class signature>.<method>@<source>:<line>" per frame, top first, separated by " | "; an
// error's text when the factory threw.
jstring JNICALL capture(JNIEnv* env, jclass, jint frameLimit, jboolean skipAgentFrames, jint skipCount) {
    std::string out;
    // A C++ exception must not unwind through the Java frames that called this function, so it is
    // turned into text, which then fails the comparison.
    try {
        JvmtiStackTraceFactory factory(jvmti, agentMethods);
        JavaStackTrace frames;
        factory.createStackTrace(frames, frameLimit, skipAgentFrames == JNI_TRUE, skipCount);
        for (uint64_t i = 0; i < frames.size(); ++i) {
            // A class, method or source that the resolution leaves unset shows up as --- and fails
            // the comparison. The line's initial -1 is also the value expected for the native
            // frame.
            util::String classText("---"), methodText("---"), sourceText("---"), lineText("-1");
            JvmtiStackTraceFactory::parseFrameJVMTI(jvmti, env, nullptr, frames[i], classText, methodText, sourceText,
                                                    lineText);
            // An empty trace leaves out empty, which the rows that skip the whole stack expect.
            if (i > 0) out += " | ";
            out += std::string(classText.c_str()) + "." + methodText.c_str() + "@" + sourceText.c_str() + ":" +
                   lineText.c_str();
        }
    } catch (const std::exception& e) {
        out = std::string("error: ") + e.what();
    }
    return env->NewStringUTF(out.c_str());
}

class JvmtiStackTraceFactoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        env = EmbeddedJvm::env();
        ASSERT_NE(nullptr, env) << EmbeddedJvm::error();
        // gtest makes a new fixture for each test, and each GetEnv call for JVMTI creates a new
        // environment, so one is obtained once and kept for later tests.
        if (jvmti == nullptr) {
            ASSERT_EQ(JNI_OK, EmbeddedJvm::vm()->GetEnv(reinterpret_cast<void**>(&jvmti), JVMTI_VERSION_1_2));
            jvmtiCapabilities capabilities{};
            // JVMTI gives line tables and source file names only to an environment that holds
            // these capabilities.
            capabilities.can_get_line_numbers = 1;
            capabilities.can_get_source_file_name = 1;
            ASSERT_EQ(JVMTI_ERROR_NONE, jvmti->AddCapabilities(&capabilities));
        }
        probe = env->FindClass("qvtest/StackProbe");
        ASSERT_NE(nullptr, probe);
        // The descriptor (IZI) stands for frameLimit, skipAgentFrames and skipCount; JNIEnv and
        // jclass are passed to a native method without appearing in it.
        JNINativeMethod method = {const_cast<char*>("capture"), const_cast<char*>("(IZI)Ljava/lang/String;"),
                                  reinterpret_cast<void*>(capture)};
        ASSERT_EQ(0, env->RegisterNatives(probe, &method, 1));
        agentMethods = nullptr;
    }
    void TearDown() override {
        // gtest runs TearDown even after a fatal failure in SetUp, when probe, and perhaps env, is
        // still null.
        if (probe != nullptr) env->DeleteLocalRef(probe);
    }

    std::string stack(int frameLimit, bool skipAgentFrames, int skipCount) {
        jmethodID outer = env->GetStaticMethodID(probe, "outer", "(IZI)Ljava/lang/String;");
        jstring result = static_cast<jstring>(env->CallStaticObjectMethod(
            probe, outer, frameLimit, skipAgentFrames ? JNI_TRUE : JNI_FALSE, skipCount));
        EXPECT_FALSE(env->ExceptionCheck());
        const char* chars = env->GetStringUTFChars(result, nullptr);
        // Copied before the release, after which chars is no longer valid.
        std::string text = chars;
        env->ReleaseStringUTFChars(result, chars);
        env->DeleteLocalRef(result);
        return text;
    }
    jmethodID methodOf(const char* name) {
        return env->GetStaticMethodID(probe, name, "(IZI)Ljava/lang/String;");
    }

    JNIEnv* env = nullptr;
    jclass probe = nullptr;
};

// The line numbers are those of the calls in progress in StackProbe.java, so moving code there
// means changing these constants. A native method has no line table, hence -1.
const char* const CAPTURE = "Lqvtest/StackProbe;.capture@StackProbe.java:-1";
const char* const INNER = "Lqvtest/StackProbe;.inner@StackProbe.java:20";
const char* const MIDDLE = "Lqvtest/StackProbe;.middle@StackProbe.java:16";
const char* const OUTER = "Lqvtest/StackProbe;.outer@StackProbe.java:12";

TEST_F(JvmtiStackTraceFactoryTest, FramesTopFirstWithLinesAndTheNativeFrameWithout) {
    EXPECT_EQ(std::string(CAPTURE) + " | " + INNER + " | " + MIDDLE + " | " + OUTER, stack(1, true, 0));
}

TEST_F(JvmtiStackTraceFactoryTest, SkippingAgentFramesAndACount) {
    jmethodID captureId = methodOf("capture");
    jmethodID innerId = methodOf("inner");
    jmethodID middleId = methodOf("middle");
    struct Row {
        const char* name;
        std::function<bool(jmethodID)> agent;
        bool skipAgentFrames;
        int skipCount;
        std::string expected;
    };
    // The full stack is capture, inner, middle, outer. In the second row the predicate drops
    // capture and the count of 1 drops inner. In the third the top frame does not match, so
    // skipping stops at once and middle stays. In the fourth the predicate is not applied and the
    // count of 2 drops capture and inner. A count of 9 against four frames gives an empty trace,
    // not an error.
    const Row rows[] = {
        {"leading agent frames", [=](jmethodID m) { return m == captureId || m == innerId; }, true, 0,
         std::string(MIDDLE) + " | " + OUTER},
        {"agent frames, then one more", [=](jmethodID m) { return m == captureId; }, true, 1,
         std::string(MIDDLE) + " | " + OUTER},
        {"only leading ones count as the agent's", [=](jmethodID m) { return m == middleId; }, true, 0,
         std::string(CAPTURE) + " | " + INNER + " | " + MIDDLE + " | " + OUTER},
        {"agent frames kept when not asked to skip", [=](jmethodID m) { return m == captureId; }, false, 2,
         std::string(MIDDLE) + " | " + OUTER},
        {"a stack of agent frames only", [](jmethodID) { return true; }, true, 0, ""},
        {"a skip count beyond the stack", nullptr, true, 9, ""},
    };
    for (const Row& row : rows) {
        // Set before the call, because capture reads it while stack() runs.
        agentMethods = row.agent;
        EXPECT_EQ(row.expected, stack(1, row.skipAgentFrames, row.skipCount)) << row.name;
    }
}

TEST_F(JvmtiStackTraceFactoryTest, TheLimitBoundsTheRequestNotTheResult) {
    // A limit of 0 still asks for 16 frames, more than the probe has.
    EXPECT_EQ(std::string(CAPTURE) + " | " + INNER + " | " + MIDDLE + " | " + OUTER, stack(0, false, 0));
}

TEST(JvmtiLineLookupTest, LastEntryAtOrBeforeTheLocation) {
    const jvmtiLineNumberEntry seven[] = {{0, 10}, {4, 11}, {9, 12}, {15, 14}, {20, 15}, {31, 17}, {40, 18}};
    const jvmtiLineNumberEntry one[] = {{5, 30}};
    struct Row {
        const char* name;
        const jvmtiLineNumberEntry* table;
        jint count;
        jlocation location;
        int32_t line;
    };
    const Row rows[] = {
        {"no table", nullptr, 3, 5, -1},
        {"empty table", seven, 0, 5, -1},
        {"single entry, before it", one, 1, 4, -1},
        {"single entry, at it", one, 1, 5, 30},
        {"single entry, after it", one, 1, 99, 30},
        {"at the first start", seven, 7, 0, 10},
        {"between two starts", seven, 7, 7, 11},
        {"at a middle start", seven, 7, 15, 14},
        {"just before a start", seven, 7, 30, 15},
        {"at the last start", seven, 7, 40, 18},
        {"after the last start", seven, 7, 500, 18},
        {"two entries, before the second", seven, 2, 3, 10},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.line, JvmtiStackTraceFactory::lineLookup(row.count, row.table, row.location)) << row.name;
    }
    // Location 2 precedes the first start, 5, so no entry applies even though the table has
    // several.
    const jvmtiLineNumberEntry late[] = {{5, 30}, {8, 31}};
    EXPECT_EQ(-1, JvmtiStackTraceFactory::lineLookup(2, late, 2)) << "before the first of two";
}

}  // namespace
