/*
 * Keeps Bootstraps in lists keyed by a pointer, one list per family, and records each family made
 * through create() in a process-wide vector. Lookup by key, rekeying and removal share locate(),
 * which takes no lock itself and relies on its caller holding mutex_. A Bootstrap belongs to its
 * family until take() moves it out; find() and latest() only lend a plain pointer to it. The two
 * log helpers write an entry's name or its failure to the Bootstrap's own log.
 */
#include "launcher/bootstrap/BootstrapFamily.h"

#include "agent/Configuration.h"
#include "agent/DebugFlags.h"
#include "util/Log.h"

namespace launcher::bootstrap {

namespace {

// Every family made in this library; reached through the pointer while the library is loaded.
std::vector<BootstrapFamily*>*& families() {
    static std::vector<BootstrapFamily*>* made = nullptr;
    return made;
}

}  // namespace

BootstrapFamily& BootstrapFamily::create() {
    std::vector<BootstrapFamily*>*& made = families();
    if (made == nullptr) made = new std::vector<BootstrapFamily*>();
    auto* family = new BootstrapFamily();
    made->push_back(family);
    return *family;
}

bool BootstrapFamily::releaseEmptyFamilies() {
    std::vector<BootstrapFamily*>*& made = families();
    if (made == nullptr) return true;
    // Checked in a pass of its own, so that one family still holding a Bootstrap leaves the whole
    // list untouched.
    for (BootstrapFamily* family : *made) {
        if (!family->isEmpty()) return false;
    }
    for (BootstrapFamily* family : *made) delete family;
    delete made;
    // made refers to the static itself, so a later create() starts a new vector.
    made = nullptr;
    return true;
}

std::vector<std::pair<const void*, std::unique_ptr<Bootstrap>>>::iterator BootstrapFamily::locate(const void* key) {
    for (auto it = members_.begin(); it != members_.end(); ++it) {
        if (key != nullptr && it->first == key) return it;
    }
    // With only A held, locate(B) and locate(nullptr) both answer A; with A and B held, an unknown
    // key gives end().
    return members_.size() == 1 ? members_.begin() : members_.end();
}

Bootstrap* BootstrapFamily::find(const void* key) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = locate(key);
    return it == members_.end() ? nullptr : it->second.get();
}

Bootstrap* BootstrapFamily::latest() {
    std::lock_guard<std::mutex> guard(mutex_);
    return members_.empty() ? nullptr : members_.back().second.get();
}

void BootstrapFamily::add(const void* key, std::unique_ptr<Bootstrap> bootstrap) {
    std::lock_guard<std::mutex> guard(mutex_);
    members_.emplace_back(key, std::move(bootstrap));
}

void BootstrapFamily::rekey(const void* from, const void* to) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = locate(from);
    if (it != members_.end()) it->first = to;
}

std::unique_ptr<Bootstrap> BootstrapFamily::take(const void* key) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = locate(key);
    if (it == members_.end()) return nullptr;
    // Moved out before the erase, so the Bootstrap outlives the guard and is destroyed by the
    // caller, outside mutex_.
    std::unique_ptr<Bootstrap> result = std::move(it->second);
    members_.erase(it);
    return result;
}

bool BootstrapFamily::isEmpty() {
    std::lock_guard<std::mutex> guard(mutex_);
    return members_.empty();
}

void logEntry(Bootstrap& bootstrap, agent::Configuration& configuration, const char* name) {
    if (configuration.getDebugFlags()->debugBootstrapNative &&
        util::Log::isLoggable(&bootstrap.getLog(), util::Log::DEBUG)) {
        bootstrap.getLog().log(util::Log::DEBUG, "%s", name);
    }
}

void logEntryFailure(Bootstrap& bootstrap, const char* entry, apr_status_t status) {
    util::String text = bootstrap.getDsoErrorText(status);
    if (util::Log::isLoggable(&bootstrap.getLog(), util::Log::SEVERE)) {
        bootstrap.getLog().log(util::Log::SEVERE, "%s: %s", entry, text.c_str());
    }
}

}  // namespace launcher::bootstrap
