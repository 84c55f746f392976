// The bootstrap's JVMTI entries: Agent_OnLoad and Agent_OnAttach load the Java agent library once
// and forward the virtual machine's call with its option string; Agent_OnUnload forwards and tears
// the Bootstrap down (the Java agent library itself stays loaded).
#include <jni.h>
#include <qvbootstrap.h>

#include <vector>

#include "launcher/bootstrap/JavaEntry.h"

using launcher::bootstrap::Bootstrap;
using launcher::bootstrap::BootstrapFamily;
using launcher::bootstrap::entrySite;
using launcher::bootstrap::JavaEntryKind;
using launcher::bootstrap::logOf;

namespace {

constexpr const char* SOURCE = "src\\technology\\java\\jvmti\\JvmtiAgentBootstrap";
BootstrapFamily& family = BootstrapFamily::create();

using AgentEntry = jint(JNICALL*)(JavaVM*, char*, void*);
using AgentUnload = void(JNICALL*)(JavaVM*);

jint forward(const char* name, JavaEntryKind kind, JavaVM* vm, char* options, void* reserved) {
    std::vector<char> forwarded;
    void* function = launcher::bootstrap::prepareJavaEntry(family, kind, options, SOURCE, forwarded);
    if (function == nullptr) return JNI_OK;
    Bootstrap* bootstrap = family.latest();
    return util::guardEntry<jint>(entrySite(name, SOURCE, __LINE__), logOf(bootstrap), JNI_OK, [&] {
        return reinterpret_cast<AgentEntry>(function)(vm, forwarded.empty() ? nullptr : forwarded.data(), reserved);
    });
}

}  // namespace

QV_BOOTSTRAP_EXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char* options, void* reserved) {
    return forward("Agent_OnLoad", JavaEntryKind::JVMTI_LOAD, vm, options, reserved);
}

QV_BOOTSTRAP_EXPORT jint JNICALL Agent_OnAttach(JavaVM* vm, char* options, void* reserved) {
    return forward("Agent_OnAttach", JavaEntryKind::JVMTI_ATTACH, vm, options, reserved);
}

QV_BOOTSTRAP_EXPORT void JNICALL Agent_OnUnload(JavaVM* vm) {
    launcher::bootstrap::forwardAndTearDown<AgentUnload>(family, nullptr, "Agent_OnUnload", SOURCE, vm);
}
