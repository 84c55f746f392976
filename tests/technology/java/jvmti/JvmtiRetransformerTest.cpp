// The late attach's retransformation over a virtual machine and JVMTI environment that answer as
// the test says: which loaded classes are marked and retransformed, the marks they carry only
// while that runs, the class-load callback that registers them again, and the thread's attach
// and detach on every way out; a chooser that picks among the modifiable classes, and the end
// callback that runs on every way out.
#include "technology/java/jvmti/JvmtiRetransformer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/java/TestJavaAgent.h"

namespace {

using technology::java::jvmti::JvmtiRetransformer;

// The handle is a made-up address that no code here dereferences: classAt(2) is 0x2020.
// FakeMachine::of() turns it back into an index, so the base 0x2000 and the step 16 must change in
// both places together.
jclass classAt(int i) { return reinterpret_cast<jclass>(static_cast<intptr_t>(0x2000 + 16 * i)); }

// One loaded class as the environment reports it.
struct Loaded {
    // The tests fill these fields by position, so adding or reordering one silently changes the
    // meaning of their initializer rows.
    bool modifiable;
    jvmtiError modifiableError;
    jint status;
    jvmtiError statusError;
    jvmtiError markError;
};

// The function tables hold plain C function pointers, so the lambdas below cannot capture this and
// reach the machine through the static current instead. That allows one live machine at a time.
// Table entries not set here stay null, so a JNI or JVMTI function the retransformer newly calls
// needs an entry first.
struct FakeMachine {
    FakeMachine() {
        current = this;
        invoke.AttachCurrentThreadAsDaemon = [](JavaVM*, void** env, void* arguments) -> jint {
            const JavaVMAttachArgs* attach = static_cast<JavaVMAttachArgs*>(arguments);
            // The name is kept even when the attach is then refused; a null name becomes ""
            // because a std::string must not be built from a null pointer.
            current->attachedAs = attach->name != nullptr ? attach->name : "";
            if (!current->attachable) return JNI_ERR;
            *env = &current->jni;
            ++current->attached;
            return JNI_OK;
        };
        invoke.DetachCurrentThread = [](JavaVM*) -> jint {
            --current->attached;
            return JNI_OK;
        };
        vm.functions = &invoke;
        native.DeleteLocalRef = [](JNIEnv*, jobject) {};
        jni.functions = &native;
        table.GetLoadedClasses = [](jvmtiEnv*, jint* count, jclass** classes) {
            // Counted before the error check, so a listing that fails still shows as one attempt.
            ++current->listings;
            if (current->listError != JVMTI_ERROR_NONE) return current->listError;
            *count = static_cast<jint>(current->loaded.size());
            *classes = static_cast<jclass*>(std::malloc(sizeof(jclass) * (current->loaded.size() + 1)));
            // The array comes from malloc because the caller gives it back through Deallocate,
            // which uses free. Its one spare element keeps the request above zero bytes when no
            // class is loaded, where malloc may return null.
            for (size_t i = 0; i < current->loaded.size(); ++i) (*classes)[i] = classAt(static_cast<int>(i));
            return JVMTI_ERROR_NONE;
        };
        table.IsModifiableClass = [](jvmtiEnv*, jclass klass, jboolean* modifiable) {
            const Loaded& c = current->of(klass);
            *modifiable = c.modifiable ? JNI_TRUE : JNI_FALSE;
            // The answer is written even when an error goes with it, so a caller that ignored the
            // error would take the class for modifiable.
            return c.modifiableError;
        };
        table.GetClassStatus = [](jvmtiEnv*, jclass klass, jint* status) {
            const Loaded& c = current->of(klass);
            *status = c.status;
            return c.statusError;
        };
        table.SetTag = [](jvmtiEnv*, jobject object, jlong tag) {
            jclass klass = static_cast<jclass>(object);
            // Only setting the mark can fail; another tag value, such as 0 to clear it, is
            // accepted. A refused mark leaves no entry in tags.
            if (tag == JvmtiRetransformer::MARK && current->of(klass).markError != JVMTI_ERROR_NONE) {
                return current->of(klass).markError;
            }
            current->tags[klass] = tag;
            return JVMTI_ERROR_NONE;
        };
        table.RetransformClasses = [](jvmtiEnv*, jint count, const jclass* classes) {
            std::vector<jclass> call(classes, classes + count);
            // Reads the tags during the call, the only moment the marks can be observed. A class
            // without an entry reads as 0, so a missing mark shows up as 0 in marksSeen.
            for (jclass klass : call) current->marksSeen.push_back(current->tags[klass]);
            // Recorded before the result is returned, so a failing retransformation is still seen
            // with its classes.
            current->retransformed.push_back(call);
            return current->retransformError;
        };
        table.GetCurrentThread = [](jvmtiEnv*, jthread* thread) {
            *thread = nullptr;
            return JVMTI_ERROR_NONE;
        };
        table.Deallocate = [](jvmtiEnv*, unsigned char* memory) {
            std::free(memory);
            return JVMTI_ERROR_NONE;
        };
        jvmti.functions = &table;
    }
    ~FakeMachine() { current = nullptr; }
    // The inverse of classAt: 0x2070 less 0x2000 is 112, and 112 / 16 gives index 7. There is no
    // range check, so the handle must belong to an entry of loaded.
    const Loaded& of(jclass klass) const {
        return loaded[static_cast<size_t>((reinterpret_cast<intptr_t>(klass) - 0x2000) / 16)];
    }
    // The class-load callback: what it was called for and each class's tag at that moment.
    static void JNICALL classLoad(jvmtiEnv*, JNIEnv* env, jthread, jclass klass) {
        current->registeredAgain.push_back(klass);
        current->tagsAtRegistration.push_back(current->tags[klass]);
        // The flag starts true and one call with another JNIEnv turns it false for good. It also
        // stays true if no call comes, so it means something only beside a check of
        // registeredAgain.
        current->registeredOnAttachedThread = current->registeredOnAttachedThread && env == &current->jni;
    }

    JNIInvokeInterface_ invoke{};
    JavaVM vm{};
    JNINativeInterface_ native{};
    JNIEnv jni{};
    jvmtiInterface_1_ table{};
    _jvmtiEnv jvmti{};
    bool attachable = true;
    std::string attachedAs;
    // Attaches less detaches: 0 after a run means they balance, 1 a thread left attached, and -1 a
    // detach without an attach.
    int attached = 0;
    int listings = 0;
    jvmtiError listError = JVMTI_ERROR_NONE;
    jvmtiError retransformError = JVMTI_ERROR_NONE;
    std::vector<Loaded> loaded;
    // An entry exists once a tag was set, even to 0, or once a lookup with [] created it; count()
    // tells an untouched class from one whose tag was cleared.
    std::map<jclass, jlong> tags;
    std::vector<std::vector<jclass>> retransformed;
    std::vector<jlong> marksSeen;
    std::vector<jclass> registeredAgain;
    std::vector<jlong> tagsAtRegistration;
    bool registeredOnAttachedThread = true;
    static FakeMachine* current;
};
FakeMachine* FakeMachine::current = nullptr;

constexpr jint PREPARED = JVMTI_CLASS_STATUS_VERIFIED | JVMTI_CLASS_STATUS_PREPARED;

// The agent over the fake machine; run() is the thread's body on the test's thread.
struct Retransformation {
    Retransformation() { agent.setJavaVM(&machine.vm); }
    // Members are destroyed in reverse order, machine before agent, so the agent's pointer to the
    // machine's JavaVM is cleared while both still exist.
    ~Retransformation() { agent.setJavaVM(nullptr); }
    void run() { JvmtiRetransformer(&agent, &machine.jvmti, &FakeMachine::classLoad).run(); }

    testsupport::TestJavaAgent agent;
    FakeMachine machine;
};

TEST(JvmtiRetransformerTest, OnlyModifiableClassesInAGoodStateAreRetransformed) {
    struct Case {
        const char* name;
        jvmtiError retransformError;
        const char* outcome;  // logged after the retransformation
    } cases[] = {
        {"retransformation succeeds", JVMTI_ERROR_NONE, "Successfully transformed 2 classes."},
        {"retransformation fails", JVMTI_ERROR_UNSUPPORTED_REDEFINITION_SCHEMA_CHANGED,
         "Could not retransform classes, error 64"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Retransformation r;
        FakeMachine& machine = r.machine;
        machine.retransformError = c.retransformError;
        // A row's position is its classAt index. Rows 1 to 6 each differ from row 0 in a single
        // answer, so each tests one reason to skip; row 7 shows that the verified bit without the
        // prepared bit is enough.
        machine.loaded = {
            {true, JVMTI_ERROR_NONE, PREPARED, JVMTI_ERROR_NONE, JVMTI_ERROR_NONE},             // 0: chosen
            {false, JVMTI_ERROR_NONE, PREPARED, JVMTI_ERROR_NONE, JVMTI_ERROR_NONE},            // not modifiable
            {true, JVMTI_ERROR_INVALID_CLASS, PREPARED, JVMTI_ERROR_NONE, JVMTI_ERROR_NONE},    // no answer
            {true, JVMTI_ERROR_NONE, 0, JVMTI_ERROR_NONE, JVMTI_ERROR_NONE},                    // no status bits
            {true, JVMTI_ERROR_NONE, PREPARED | JVMTI_CLASS_STATUS_ERROR, JVMTI_ERROR_NONE,
             JVMTI_ERROR_NONE},                                                                 // error state
            {true, JVMTI_ERROR_NONE, PREPARED, JVMTI_ERROR_WRONG_PHASE, JVMTI_ERROR_NONE},      // status unknown
            {true, JVMTI_ERROR_NONE, PREPARED, JVMTI_ERROR_NONE, JVMTI_ERROR_INVALID_OBJECT},   // cannot be marked
            {true, JVMTI_ERROR_NONE, JVMTI_CLASS_STATUS_VERIFIED, JVMTI_ERROR_NONE, JVMTI_ERROR_NONE},  // 7: chosen
        };
        r.run();

        EXPECT_EQ("qvretransformer", machine.attachedAs);
        EXPECT_EQ(0, machine.attached) << "the thread detaches";
        ASSERT_EQ(1u, machine.retransformed.size());
        // Both retransformError cases expect the same calls, marks and registrations: a failed
        // retransformation must still clear the marks and register the classes again. Only the
        // logged outcome differs.
        EXPECT_EQ((std::vector<jclass>{classAt(0), classAt(7)}), machine.retransformed[0]);
        EXPECT_EQ((std::vector<jlong>{-1, -1}), machine.marksSeen) << "marked while they are retransformed";
        EXPECT_EQ((std::vector<jclass>{classAt(0), classAt(7)}), machine.registeredAgain);
        // marksSeen has shown -1 for these classes, so a 0 here proves the mark was cleared before
        // the callback ran, not merely that no tag was ever set.
        EXPECT_EQ((std::vector<jlong>{0, 0}), machine.tagsAtRegistration) << "each registered from tag 0";
        EXPECT_TRUE(machine.registeredOnAttachedThread);
        for (const auto& tag : machine.tags) EXPECT_NE(-1, tag.second) << "no class keeps the mark";
        EXPECT_EQ(0u, machine.tags.count(classAt(1)) + machine.tags.count(classAt(3)) + machine.tags.count(classAt(4)))
            << "skipped classes are never tagged";
        const std::string log = r.agent.logText();
        // Error 20 is JVMTI_ERROR_INVALID_OBJECT, the markError of row 6. That class passes the
        // other checks and drops out only at marking, which leaves 2 in the next message.
        EXPECT_NE(std::string::npos, log.find("Could not tag class, error 20. Class will be skipped.")) << log;
        EXPECT_NE(std::string::npos, log.find("About to retransform 2 classes.")) << log;
        EXPECT_NE(std::string::npos, log.find(c.outcome)) << log;
    }
}

TEST(JvmtiRetransformerTest, EndsEarlyWithoutAThreadOrAClassList) {
    struct Case {
        const char* name;
        bool attachable;
        jvmtiError listError;
        int listings;
    } cases[] = {
        {"the thread cannot attach", false, JVMTI_ERROR_NONE, 0},
        {"the loaded classes cannot be listed", true, JVMTI_ERROR_WRONG_PHASE, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Retransformation r;
        r.machine.attachable = c.attachable;
        r.machine.listError = c.listError;
        r.machine.loaded = {{true, JVMTI_ERROR_NONE, PREPARED, JVMTI_ERROR_NONE, JVMTI_ERROR_NONE}};
        r.run();
        // Without an attached thread the class list must not even be requested (0); when the
        // listing itself fails, it was tried once and not repeated (1).
        EXPECT_EQ(c.listings, r.machine.listings);
        EXPECT_TRUE(r.machine.retransformed.empty());
        EXPECT_EQ(0, r.machine.attached) << "never left attached";
        EXPECT_EQ(std::string::npos, r.agent.logText().find("About to retransform"));
    }
}

TEST(JvmtiRetransformerTest, AChooserPicksAmongTheModifiableClassesAndTheEndIsAlwaysTold) {
    struct Case {
        const char* name;
        std::set<int> wanted;  // the classes the chooser takes
        bool attachable;
        std::vector<jclass> retransformed;  // empty: no retransformation
    } cases[] = {
        {"some chosen", {0, 2}, true, {classAt(0), classAt(2)}},
        {"none chosen", {}, true, {}},
        {"the thread cannot attach", {0}, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Retransformation r;
        r.machine.attachable = c.attachable;
        r.machine.loaded = {
            {true, JVMTI_ERROR_NONE, PREPARED, JVMTI_ERROR_NONE, JVMTI_ERROR_NONE},
            {false, JVMTI_ERROR_NONE, PREPARED, JVMTI_ERROR_NONE, JVMTI_ERROR_NONE},  // not modifiable: never asked
            {true, JVMTI_ERROR_NONE, PREPARED, JVMTI_ERROR_NONE, JVMTI_ERROR_NONE},
        };
        std::vector<jclass> asked;
        int ended = 0;
        // run() does its work on this thread before it returns, so both lambdas can capture the
        // loop's locals by reference.
        JvmtiRetransformer(
            &r.agent, &r.machine.jvmti, &FakeMachine::classLoad,
            [&](JNIEnv*, jclass klass) {
                // Noted before deciding, so asked also holds the classes the chooser turns down.
                asked.push_back(klass);
                for (int i : c.wanted) {
                    if (klass == classAt(i)) return true;
                }
                return false;
            },
            [&ended] { ++ended; })
            .run();
        // Exactly once in each case, including the one where the thread never attaches and the
        // chooser has nothing to do.
        EXPECT_EQ(1, ended);
        if (c.attachable) {
            // Independent of what is wanted: with none chosen, classes 0 and 2 are still offered,
            // while class 1 is filtered out before the chooser.
            EXPECT_EQ((std::vector<jclass>{classAt(0), classAt(2)}), asked);
        }
        if (c.retransformed.empty()) {
            // Choosing nothing must lead to no RetransformClasses call at all, not to a call with
            // a count of 0, which would add an empty list here.
            EXPECT_TRUE(r.machine.retransformed.empty());
            EXPECT_EQ(std::string::npos, r.agent.logText().find("About to retransform"));
        } else {
            ASSERT_EQ(1u, r.machine.retransformed.size());
            EXPECT_EQ(c.retransformed, r.machine.retransformed[0]);
            EXPECT_EQ(c.retransformed, r.machine.registeredAgain);
        }
        for (const auto& tag : r.machine.tags) EXPECT_NE(-1, tag.second) << "no class keeps the mark";
    }
}

}  // namespace
