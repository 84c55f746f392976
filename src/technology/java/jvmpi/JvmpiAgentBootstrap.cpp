// The bootstrap's JVMPI entry: JVM_OnLoad loads the Java agent library once, only when the option
// "enablejvmpi" asks for the retired profiling interface, and forwards the virtual machine's call.
#include <jni.h>

#include <exception>
#include <vector>

#include "launcher/bootstrap/JavaEntry.h"

using launcher::bootstrap::BootstrapFamily;

namespace {

constexpr const char* SOURCE = "src\\technology\\java\\jvmpi\\JvmpiAgentBootstrap";

BootstrapFamily& family() {
    static BootstrapFamily* instance = new BootstrapFamily();
    return *instance;
}

using VmEntry = jint(JNICALL*)(JavaVM*, char*, void*);

}  // namespace

QV_BOOTSTRAP_EXPORT jint JNICALL JVM_OnLoad(JavaVM* vm, char* options, void* reserved) {
    std::vector<char> forwarded;
    void* function = launcher::bootstrap::prepareJavaEntry(family(), launcher::bootstrap::JavaEntryKind::JVMPI_LOAD,
                                                           options, SOURCE, forwarded);
    if (function == nullptr) return JNI_OK;
    try {
        return reinterpret_cast<VmEntry>(function)(vm, forwarded.empty() ? nullptr : forwarded.data(), reserved);
    } catch (const std::exception& e) {
        launcher::bootstrap::reportEntryException(family().latest(), SOURCE, __LINE__, e.what());
    } catch (...) {
        launcher::bootstrap::reportEntryException(family().latest(), SOURCE, __LINE__, "unknown exception");
    }
    return JNI_OK;
}
