// The process-wide Bootstraps of one entry family, and the helpers every bootstrap entry shares.
//
// A family whose loading entry refuses a second load (the Java entries, the broker) keeps one
// Bootstrap. A family whose loading entry runs again (getNXI, getHostAgentService) keeps one
// Bootstrap per result it handed out, so that a second load neither leaks the first Bootstrap nor
// unloads the library the first result still uses; the release entry tears down the Bootstrap of
// its own result.
//
// Threads: the runtime calls a family's entries one at a time; the list is guarded all the same.
// A family lives for the whole process (never destroyed, so that no library is unloaded at exit),
// unless the bootstrap library leaves the process without an agent library.
#pragma once

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "launcher/bootstrap/Bootstrap.h"
#include "util/EntryGuard.h"

#define QV_BOOTSTRAP_EXPORT extern "C" __attribute__((visibility("default")))

namespace launcher::bootstrap {

class BootstrapFamily {
public:
    // A family for the whole process (never destroyed, unless releaseEmptyFamilies).
    static BootstrapFamily& create();
    // Deletes every family of this library when none holds a Bootstrap: for a library that takes
    // itself out of the process, from its destructor. False (nothing deleted) otherwise.
    static bool releaseEmptyFamilies();

    BootstrapFamily() = default;
    BootstrapFamily(const BootstrapFamily&) = delete;
    BootstrapFamily& operator=(const BootstrapFamily&) = delete;

    // The Bootstrap kept for key; with an unknown or null key the only one (null when there are
    // none or several).
    Bootstrap* find(const void* key);
    // The Bootstrap most recently added, or null.
    Bootstrap* latest();
    void add(const void* key, std::unique_ptr<Bootstrap> bootstrap);
    // Gives key's Bootstrap to a new key.
    void rekey(const void* from, const void* to);
    // Removes and returns the Bootstrap that find(key) answers.
    std::unique_ptr<Bootstrap> take(const void* key);
    bool isEmpty();

private:
    std::vector<std::pair<const void*, std::unique_ptr<Bootstrap>>>::iterator locate(const void* key);

    std::mutex mutex_;
    std::vector<std::pair<const void*, std::unique_ptr<Bootstrap>>> members_;
};

// The entry's name as a debug line when the configuration's debugbootstrap is set.
void logEntry(Bootstrap& bootstrap, agent::Configuration& configuration, const char* name);
// "<entry>: <status text>" at severe level.
void logEntryFailure(Bootstrap& bootstrap, const char* entry, apr_status_t status);

// The guard's site of the bootstrap entry name in the family whose source path is source: without
// a Bootstrap the caught exception goes to the standard error stream.
inline util::EntrySite entrySite(const char* name, const char* source, int line) {
    return {name, source, line, util::EntrySite::STANDARD_ERROR};
}

// The guard's log: that of the Bootstrap that bootstrap points to when an exception is caught.
inline auto logOf(Bootstrap* const& bootstrap) {
    return [&bootstrap]() -> util::Log* { return bootstrap != nullptr ? &bootstrap->getLog() : nullptr; };
}

// The export name of the loaded library as a Function; null (the failure logged as the entry's)
// when it is missing.
template <typename Function>
Function findExport(Bootstrap& bootstrap, const char* name) {
    Function function = nullptr;
    apr_status_t status = bootstrap.getSymbol(function, name);
    if (status != APR_SUCCESS) {
        logEntryFailure(bootstrap, name, status);
        return nullptr;
    }
    return function;
}

// The road of a loading entry up to its forward: logs the entry, loads library for configuration
// and answers the loaded library's export entry as a Function. Null, the failure logged as the
// entry's, when the library does not load or lacks the export.
template <typename Function>
Function loadAndFindExport(Bootstrap& bootstrap, agent::Configuration& configuration, const char* entry,
                           const util::String& library, const util::String& addInfo,
                           PrepareCallback prepare = nullptr) {
    logEntry(bootstrap, configuration, entry);
    apr_status_t status =
        bootstrap.loadAgent(Bootstrap::TECHNOLOGY_NATIVE, configuration, library, addInfo, prepare, nullptr);
    if (status != APR_SUCCESS) {
        logEntryFailure(bootstrap, entry, status);
        return nullptr;
    }
    return findExport<Function>(bootstrap, entry);
}

// The road of a tearing-down entry: forwards arguments to the agent library's export name,
// unloads the library and tears key's Bootstrap down. Nothing without a Bootstrap.
template <typename Function, typename... Arguments>
void forwardAndTearDown(BootstrapFamily& family, const void* key, const char* name, const char* source,
                        Arguments... arguments) noexcept {
    Bootstrap* bootstrap = family.find(key);
    if (bootstrap == nullptr) return;
    util::guardEntry(entrySite(name, source, __LINE__), logOf(bootstrap), [&] {
        bootstrap->debugLog("%s", name);
        if (Function forward = findExport<Function>(*bootstrap, name)) forward(arguments...);
        bootstrap->unloadAgent();
        family.take(key);
    });
}

}  // namespace launcher::bootstrap
