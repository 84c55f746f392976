/*
 * Loads the JVM library at run time, starts one JVM in the test process and can define the agent's
 * classes in it. The accessors go through one function-local static, so whichever runs first
 * creates the JVM and fixes its class path. A failure is kept in the same record as a null JVM
 * with its reason. Installing the agent classes reads them from the build folder, defines them in
 * passes and then binds their native methods.
 */
#include "support/java/EmbeddedJvm.h"

#include <dlfcn.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>
#include <vector>

#include "support/base/BuildPaths.h"
#include "technology/java/JavaNatives.h"

namespace testsupport {

namespace {

using CreateJavaVM = jint (*)(JavaVM**, void**, void*);

struct Jvm {
    JavaVM* vm = nullptr;
    JNIEnv* env = nullptr;
    std::string error;
};

// Read once, when create() builds the class path. Setting it after the JVM exists changes nothing.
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
    // The options hold pointers into this string, so it must be complete before the list is built
    // and live until createVm returns.
    std::string classPath = "-Djava.class.path=" + EmbeddedJvm::fixtureDirectory();
    if (agentClassesWanted()) classPath += ":" + EmbeddedJvm::agentClassDirectory();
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
    // An option the JVM does not know makes the creation fail instead of being skipped.
    arguments.ignoreUnrecognized = JNI_FALSE;
    jint result = createVm(&jvm.vm, reinterpret_cast<void**>(&jvm.env), &arguments);
    if (result != JNI_OK) {
        jvm.error = "JNI_CreateJavaVM returned " + std::to_string(result);
        jvm.vm = nullptr;
        jvm.env = nullptr;
    }
    return jvm;
}

// The static keeps a failed creation too, so later calls get the same error and nothing is
// retried.
Jvm& instance() {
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

std::string EmbeddedJvm::fixtureDirectory() { return std::string(QV_BINARY_DIR) + "/java-fixtures"; }

std::string EmbeddedJvm::agentClassDirectory() { return std::string(QV_BINARY_DIR) + "/agentclasses"; }

namespace {

std::string installClasses(JNIEnv* env) {
    if (env == nullptr) return "no JVM: " + EmbeddedJvm::error();
    const std::filesystem::path root(std::string(QV_BINARY_DIR) + "/agentclasses");
    std::vector<std::pair<std::string, std::string>> pending;  // name, bytes
    std::error_code error;
    // With the error code a missing folder yields no entries instead of throwing, and the check
    // for an empty list reports it.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root, error)) {
        if (entry.path().extension() != ".class") continue;
        std::string name = entry.path().lexically_relative(root).replace_extension().generic_string();
        std::ifstream in(entry.path(), std::ios::binary);
        pending.emplace_back(name, std::string(std::istreambuf_iterator<char>(in), {}));
    }
    if (pending.empty()) return "no agent classes under " + root.string();
    // Repeats until every class is defined. If A extends B and A is read first, pass one defines B
    // and pass two defines A.
    while (!pending.empty()) {
        std::vector<std::pair<std::string, std::string>> failed;
        for (const auto& c : pending) {
            jclass defined = env->DefineClass(c.first.c_str(), nullptr, reinterpret_cast<const jbyte*>(c.second.data()),
                                              static_cast<jsize>(c.second.size()));
            if (defined == nullptr) {
                // The failed definition leaves an exception pending, which must be cleared before
                // the next JNI call.
                env->ExceptionClear();
                failed.push_back(c);
            } else {
                env->DeleteLocalRef(defined);
            }
        }
        // A pass that defined nothing would repeat forever, so it ends the work with the first
        // class still failing.
        if (failed.size() == pending.size()) return "cannot define " + failed.front().first;
        pending.swap(failed);
    }
    int count = 0;
    const technology::java::NativeClassTable* tables = technology::java::getNativeClassTables(&count);
    for (int i = 0; i < count; ++i) {
        jclass clazz = env->FindClass(tables[i].className);
        if (clazz == nullptr) {
            env->ExceptionClear();
            return std::string("no class ") + tables[i].className;
        }
        const jint result = env->RegisterNatives(clazz, tables[i].methods, tables[i].count);
        env->DeleteLocalRef(clazz);
        if (result != 0) {
            env->ExceptionClear();
            return std::string("RegisterNatives failed for ") + tables[i].className;
        }
    }
    return "";
}

}  // namespace

const std::string& EmbeddedJvm::installAgentClasses() {
    // If this is the first use, env() creates the JVM without the agent classes on its class path.
    // Call vmWithAgentClasses() before it to have them there.
    static const std::string result = installClasses(env());
    return result;
}

}  // namespace testsupport
