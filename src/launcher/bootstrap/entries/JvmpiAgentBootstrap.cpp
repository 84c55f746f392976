// The bootstrap's JVMPI entry: JVM_OnLoad loads the Java agent library once, only when the option
// "enablejvmpi" asks for the retired profiling interface, and forwards the virtual machine's call.
#include <jni.h>
#include <qvbootstrap.h>

#include <vector>

#include "launcher/bootstrap/JavaEntry.h"

using launcher::bootstrap::BootstrapFamily;
using launcher::bootstrap::entrySite;
using launcher::bootstrap::logOf;

namespace {

constexpr const char* SOURCE = "src\\technology\\java\\jvmpi\\JvmpiAgentBootstrap";
BootstrapFamily& family = BootstrapFamily::create();

using VmEntry = jint(JNICALL*)(JavaVM*, char*, void*);

}  // namespace

QV_BOOTSTRAP_EXPORT jint JNICALL JVM_OnLoad(JavaVM* vm, char* options, void* reserved) {
    std::vector<char> forwarded;
    void* function = launcher::bootstrap::prepareJavaEntry(family, launcher::bootstrap::JavaEntryKind::JVMPI_LOAD,
                                                           options, SOURCE, forwarded);
    if (function == nullptr) return JNI_OK;
    launcher::bootstrap::Bootstrap* bootstrap = family.latest();
    return util::guardEntry<jint>(entrySite("JVM_OnLoad", SOURCE, __LINE__), logOf(bootstrap), JNI_OK, [&] {
        return reinterpret_cast<VmEntry>(function)(vm, forwarded.empty() ? nullptr : forwarded.data(), reserved);
    });
}
