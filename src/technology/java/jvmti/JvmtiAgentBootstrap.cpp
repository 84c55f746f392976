// The bootstrap's JVMTI entries: Agent_OnLoad and Agent_OnAttach load the Java agent library once
// and forward the virtual machine's call with its option string; Agent_OnUnload forwards and tears
// the Bootstrap down (the Java agent library itself stays loaded).
#include <jni.h>

#include <exception>
#include <vector>

#include "launcher/bootstrap/JavaEntry.h"

using launcher::bootstrap::Bootstrap;
using launcher::bootstrap::BootstrapFamily;
using launcher::bootstrap::JavaEntryKind;

namespace {

constexpr const char* SOURCE = "src\\technology\\java\\jvmti\\JvmtiAgentBootstrap";

// The static holds a plain pointer that is not deleted, so no destructor runs on the family at
// process exit and a late Agent_OnUnload can still reach it.
BootstrapFamily& family() {
    static BootstrapFamily* instance = new BootstrapFamily();
    return *instance;
}

using AgentEntry = jint(JNICALL*)(JavaVM*, char*, void*);
using AgentUnload = void(JNICALL*)(JavaVM*);

// Shared path of load and attach. prepareJavaEntry yields the function to call and fills the
// option buffer. Both a null function and a caught exception end in JNI_OK, because a nonzero
// result from Agent_OnLoad makes the virtual machine terminate; otherwise the agent library's own
// result is passed on.
jint forward(JavaEntryKind kind, JavaVM* vm, char* options, void* reserved) {
    std::vector<char> forwarded;
    void* function = launcher::bootstrap::prepareJavaEntry(family(), kind, options, SOURCE, forwarded);
    if (function == nullptr) return JNI_OK;
    try {
        // Load and attach share one signature, so a single cast serves both. An empty buffer is
        // passed as null, since data() of an empty vector points to no readable character.
        return reinterpret_cast<AgentEntry>(function)(vm, forwarded.empty() ? nullptr : forwarded.data(), reserved);
    } catch (const std::exception& e) {
        launcher::bootstrap::reportEntryException(family().latest(), SOURCE, __LINE__, e.what());
    } catch (...) {
        launcher::bootstrap::reportEntryException(family().latest(), SOURCE, __LINE__, "unknown exception");
    }
    return JNI_OK;
}

}  // namespace

QV_BOOTSTRAP_EXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char* options, void* reserved) {
    return forward(JavaEntryKind::JVMTI_LOAD, vm, options, reserved);
}

QV_BOOTSTRAP_EXPORT jint JNICALL Agent_OnAttach(JavaVM* vm, char* options, void* reserved) {
    return forward(JavaEntryKind::JVMTI_ATTACH, vm, options, reserved);
}

QV_BOOTSTRAP_EXPORT void JNICALL Agent_OnUnload(JavaVM* vm) {
    Bootstrap* bootstrap = family().latest();
    if (bootstrap == nullptr) return;
    try {
        bootstrap->debugLog("Agent_OnUnload");
        AgentUnload unload = nullptr;
        apr_status_t status = bootstrap->getSymbol(unload, "Agent_OnUnload");
        // A missing symbol costs just the forwarded call; the teardown below runs in either case.
        if (status != APR_SUCCESS) {
            launcher::bootstrap::logEntryFailure(*bootstrap, "Agent_OnUnload: %s", status);
        } else {
            unload(vm);
        }
        // The library's unload function has to run before this, while the bootstrap still holds
        // its agent.
        bootstrap->unloadAgent();
        family().take(nullptr);
    } catch (const std::exception& e) {
        launcher::bootstrap::reportEntryException(bootstrap, SOURCE, __LINE__, e.what());
    } catch (...) {
        launcher::bootstrap::reportEntryException(bootstrap, SOURCE, __LINE__, "unknown exception");
    }
}
