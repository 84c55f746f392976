/*
 * Starts one Java virtual machine inside the test process on first use and hands out its pointers,
 * or the reason it could not start. All accessors for the machine go through one shared instance,
 * so success or failure is settled once. Agent classes are on the class path only if
 * vmWithAgentClasses is the first of these calls.
 */
#include "support/EmbeddedJvm.h"

#include <dlfcn.h>

#include <vector>

namespace testsupport {

namespace {

using CreateJavaVM = jint (*)(JavaVM**, void**, void*);

struct Jvm {
    JavaVM* vm = nullptr;
    JNIEnv* env = nullptr;
    std::string error;
};

// Read once, while the machine is being created; setting it later changes nothing.
bool& agentClassesWanted() {
    static bool wanted = false;
    return wanted;
}

Jvm create() {
    Jvm jvm;
    void* library = dlopen(QV_JVM_LIBRARY, RTLD_NOW | RTLD_GLOBAL);
    if (library == nullptr) {
        const char* reason = dlerror();
        jvm.error = std::string("dlopen " QV_JVM_LIBRARY ": ") + (reason != nullptr ? reason : "");
        return jvm;
    }
    auto createVm = reinterpret_cast<CreateJavaVM>(dlsym(library, "JNI_CreateJavaVM"));
    if (createVm == nullptr) {
        jvm.error = "JNI_CreateJavaVM not found";
        return jvm;
    }
    std::string classPath = "-Djava.class.path=" + EmbeddedJvm::fixtureDirectory();
    if (agentClassesWanted()) classPath += ":" + EmbeddedJvm::agentClassDirectory();
    // The options point into classPath, so that string must be complete by now and stay alive
    // until createVm returns.
    std::vector<JavaVMOption> options = {
        {const_cast<char*>(classPath.c_str()), nullptr},
        {const_cast<char*>("-Xmx64m"), nullptr},
        // The test program keeps its own signal handling for SIGINT, SIGTERM and SIGQUIT.
        {const_cast<char*>("-Xrs"), nullptr},
        {const_cast<char*>("-XX:+UseSerialGC"), nullptr},
        {const_cast<char*>("-XX:TieredStopAtLevel=1"), nullptr},
    };
    JavaVMInitArgs arguments;
    arguments.version = JNI_VERSION_1_8;
    arguments.nOptions = static_cast<jint>(options.size());
    arguments.options = options.data();
    // An option the machine does not know makes creation fail instead of being skipped.
    arguments.ignoreUnrecognized = JNI_FALSE;
    jint result = createVm(&jvm.vm, reinterpret_cast<void**>(&jvm.env), &arguments);
    if (result != JNI_OK) {
        jvm.error = "JNI_CreateJavaVM returned " + std::to_string(result);
        // Both pointers are reset so that a caller can test either for null after a failure.
        jvm.vm = nullptr;
        jvm.env = nullptr;
    }
    return jvm;
}

Jvm& instance() {
    // The static runs create() once, and a failed attempt is kept and not retried.
    static Jvm jvm = create();
    return jvm;
}

}  // namespace

JavaVM* EmbeddedJvm::vm() { return instance().vm; }

JavaVM* EmbeddedJvm::vmWithAgentClasses() {
    agentClassesWanted() = true;
    return instance().vm;
}

JNIEnv* EmbeddedJvm::env() { return instance().env; }

const std::string& EmbeddedJvm::error() { return instance().error; }

std::string EmbeddedJvm::fixtureDirectory() { return QV_BINARY_DIR "/java-fixtures"; }

std::string EmbeddedJvm::agentClassDirectory() { return QV_BINARY_DIR "/agentclasses"; }

}  // namespace testsupport
