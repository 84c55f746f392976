// The bootstrap's native-kit entries: getNXI loads the agent core and forwards to its getNXI;
// reinitializeNXI and releaseNXI forward to the core that handed out the table, and releaseNXI
// then unloads it. Each table handed out keeps its own Bootstrap.
#include <qvnxi.h>

#include <memory>

#include "launcher/bootstrap/BootstrapFamily.h"
#include "technology/sdk/SDKConfiguration.h"

using launcher::bootstrap::Bootstrap;
using launcher::bootstrap::BootstrapFamily;
using launcher::bootstrap::entrySite;
using launcher::bootstrap::findExport;
using launcher::bootstrap::logOf;

namespace {

constexpr const char* SOURCE = "src\\technology\\sdk\\SDKAgentBootstrap";
// Keyed by the function table, so several tables can be in use at once, each leading back to the
// core that made it.
BootstrapFamily& family = BootstrapFamily::create();

using GetNxi = NxiFunctionTable* (*)(int32_t, int32_t, const char* const*);
using ReinitializeNxi = NxiFunctionTable* (*)(NxiFunctionTable*);
using ReleaseNxi = void (*)(NxiFunctionTable*);

}  // namespace

// The Bootstrap belongs to this call until the core answers a table, and then moves to the family.
// If the export is missing or the core answers null, it is destroyed on return and the caller gets
// null.
QV_BOOTSTRAP_EXPORT NxiFunctionTable* getNXI(int32_t version, int32_t optionCount, const char* const* options) {
    std::unique_ptr<Bootstrap> bootstrap;
    Bootstrap* current = nullptr;
    NxiFunctionTable* table = nullptr;
    util::guardEntry(entrySite("getNXI", SOURCE, __LINE__), logOf(current), [&] {
        bootstrap.reset(current = new Bootstrap());
        technology::sdk::SDKConfiguration configuration(&bootstrap->getLog());
        // A null options array counts as empty whatever optionCount says: a count of 3 with null
        // options parses 0 entries. The core below still receives the caller's own count and
        // pointer.
        configuration.parseOptions(options != nullptr ? optionCount : 0, options, false);
        GetNxi forward = launcher::bootstrap::loadAndFindExport<GetNxi>(*bootstrap, configuration, "getNXI",
                                                                        "qvagentcore", util::String());
        if (forward == nullptr) return;
        table = forward(version, optionCount, options);
        if (table != nullptr) family.add(table, std::move(bootstrap));
    });
    return table;
}

QV_BOOTSTRAP_EXPORT NxiFunctionTable* reinitializeNXI(NxiFunctionTable* table) {
    Bootstrap* bootstrap = family.find(table);
    // A table that the family does not know is answered with null; no core is loaded for it.
    if (bootstrap == nullptr) return nullptr;
    NxiFunctionTable* result = nullptr;
    util::guardEntry(entrySite("reinitializeNXI", SOURCE, __LINE__), logOf(bootstrap), [&] {
        bootstrap->debugLog("reinitializeNXI");
        ReinitializeNxi forward = findExport<ReinitializeNxi>(*bootstrap, "reinitializeNXI");
        if (forward == nullptr) return;
        result = forward(table);
        // The core may answer a different table. If A becomes B, the Bootstrap must move to key B,
        // or releaseNXI(B) would not find the core to unload. A null answer leaves the old key in
        // place, so the old table can still be released.
        if (result != nullptr && result != table) family.rekey(table, result);
    });
    return result;
}

QV_BOOTSTRAP_EXPORT void releaseNXI(NxiFunctionTable* table) {
    // The table appears twice: first as the key that finds the Bootstrap, then as the argument for
    // the core's releaseNXI.
    launcher::bootstrap::forwardAndTearDown<ReleaseNxi>(family, table, "releaseNXI", SOURCE, table);
}
