// The bootstrap's native-kit entries: getNXI loads the agent core and forwards to its getNXI;
// reinitializeNXI and releaseNXI forward to the core that handed out the table, and releaseNXI
// then unloads it. Each table handed out keeps its own Bootstrap.
#include <qvnxi.h>

#include <exception>
#include <memory>

#include "launcher/bootstrap/BootstrapFamily.h"
#include "technology/sdk/SDKConfiguration.h"

using launcher::bootstrap::Bootstrap;
using launcher::bootstrap::BootstrapFamily;

namespace {

constexpr const char* SOURCE = "src\\technology\\sdk\\SDKAgentBootstrap";

// Allocated on first use and never deleted, so no static destructor at process exit can take the
// family away while a table is still in use. C++ makes this first initialisation thread-safe.
BootstrapFamily& family() {
    static BootstrapFamily* instance = new BootstrapFamily();
    return *instance;
}

using GetNxi = NxiFunctionTable* (*)(int32_t, int32_t, const char* const*);
using ReinitializeNxi = NxiFunctionTable* (*)(NxiFunctionTable*);
using ReleaseNxi = void (*)(NxiFunctionTable*);

}  // namespace

// Builds a fresh Bootstrap for each call, loads the core through it and passes the caller's
// arguments on. The pointer is declared outside the try so that the handlers can report through
// it; it is null there if the Bootstrap constructor itself threw. A failed load, a missing symbol
// and an exception all return null.
QV_BOOTSTRAP_EXPORT NxiFunctionTable* getNXI(int32_t version, int32_t optionCount, const char* const* options) {
    std::unique_ptr<Bootstrap> bootstrap;
    try {
        bootstrap.reset(new Bootstrap());
        technology::sdk::SDKConfiguration configuration(&bootstrap->getLog());
        // A null options array is parsed as zero options, whatever count came with it.
        configuration.parseOptions(options != nullptr ? optionCount : 0, options, false);
        launcher::bootstrap::logEntry(*bootstrap, configuration, "getNXI");
        apr_status_t status = bootstrap->loadAgent(Bootstrap::TECHNOLOGY_NATIVE, configuration, "qvagentcore",
                                                   util::String(), nullptr, nullptr);
        if (status != APR_SUCCESS) {
            launcher::bootstrap::logEntryFailure(*bootstrap, "getNXI: %s", status);
            return nullptr;
        }
        GetNxi forward = nullptr;
        status = bootstrap->getSymbol(forward, "getNXI");
        if (status != APR_SUCCESS) {
            launcher::bootstrap::logEntryFailure(*bootstrap, "getNXI: %s", status);
            return nullptr;
        }
        NxiFunctionTable* table = forward(version, optionCount, options);
        // Ownership moves to the family only for a real table, which becomes the key for later
        // calls. With null the Bootstrap stays in the local pointer and is destroyed on return.
        if (table != nullptr) family().add(table, std::move(bootstrap));
        return table;
    } catch (const std::exception& e) {
        launcher::bootstrap::reportEntryException(bootstrap.get(), SOURCE, __LINE__, e.what());
    } catch (...) {
        launcher::bootstrap::reportEntryException(bootstrap.get(), SOURCE, __LINE__, "unknown exception");
    }
    return nullptr;
}

QV_BOOTSTRAP_EXPORT NxiFunctionTable* reinitializeNXI(NxiFunctionTable* table) {
    Bootstrap* bootstrap = family().find(table);
    // A table the family does not know gives null without reaching a core.
    if (bootstrap == nullptr) return nullptr;
    try {
        if (bootstrap->isDebug()) bootstrap->debugLog("reinitializeNXI");
        ReinitializeNxi forward = nullptr;
        apr_status_t status = bootstrap->getSymbol(forward, "reinitializeNXI");
        if (status != APR_SUCCESS) {
            launcher::bootstrap::logEntryFailure(*bootstrap, "reinitializeNXI: %s", status);
            return nullptr;
        }
        NxiFunctionTable* result = forward(table);
        // The core may answer with a different table, and the entry must follow it, or releaseNXI
        // on the new pointer would find no Bootstrap. After a null result the entry keeps its old
        // key.
        if (result != nullptr && result != table) family().rekey(table, result);
        return result;
    } catch (const std::exception& e) {
        launcher::bootstrap::reportEntryException(bootstrap, SOURCE, __LINE__, e.what());
    } catch (...) {
        launcher::bootstrap::reportEntryException(bootstrap, SOURCE, __LINE__, "unknown exception");
    }
    return nullptr;
}

QV_BOOTSTRAP_EXPORT void releaseNXI(NxiFunctionTable* table) {
    Bootstrap* bootstrap = family().find(table);
    if (bootstrap == nullptr) return;
    try {
        bootstrap->debugLog("releaseNXI");
        ReleaseNxi forward = nullptr;
        apr_status_t status = bootstrap->getSymbol(forward, "releaseNXI");
        if (status != APR_SUCCESS) {
            launcher::bootstrap::logEntryFailure(*bootstrap, "releaseNXI: %s", status);
        } else {
            forward(table);
        }
        // Must come after forward, whose code lives in the library being unloaded. It also runs
        // when the symbol was not found.
        bootstrap->unloadAgent();
        // Removed last, because bootstrap is borrowed from the family and used up to here.
        family().take(table);
    } catch (const std::exception& e) {
        launcher::bootstrap::reportEntryException(bootstrap, SOURCE, __LINE__, e.what());
    } catch (...) {
        launcher::bootstrap::reportEntryException(bootstrap, SOURCE, __LINE__, "unknown exception");
    }
}
