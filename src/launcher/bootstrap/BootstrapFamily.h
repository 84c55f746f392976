// The process-wide Bootstraps of one entry family, and the helpers every bootstrap entry shares.
//
// A family whose loading entry refuses a second load (the Java entries, the broker) keeps one
// Bootstrap. A family whose loading entry runs again (getNXI, getHostAgentService) keeps one
// Bootstrap per result it handed out, so that a second load neither leaks the first Bootstrap nor
// unloads the library the first result still uses; the release entry tears down the Bootstrap of
// its own result.
//
// Threads: the runtime calls a family's entries one at a time; the list is guarded all the same.
// A family lives for the whole process (never destroyed, so that no library is unloaded at exit).
#pragma once

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "launcher/bootstrap/Bootstrap.h"

#define QV_BOOTSTRAP_EXPORT extern "C" __attribute__((visibility("default")))

namespace launcher::bootstrap {

class BootstrapFamily {
public:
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

// "Caught exception at %s:%i - %s" at severe level to bootstrap's log, or to the standard error
// stream without one. source is the entry family's source path.
void reportEntryException(Bootstrap* bootstrap, const char* source, int line, const char* text);
// The entry's name as a debug line when the configuration's debugbootstrap is set.
void logEntry(Bootstrap& bootstrap, agent::Configuration& configuration, const char* name);
// A severe line of the entry: format with one %s for the status text of status.
void logEntryFailure(Bootstrap& bootstrap, const char* format, apr_status_t status);

}  // namespace launcher::bootstrap
