/*
 * Finds version-named update directories on disk, picks one, and merges its ini file into the
 * launcher's configuration. UpdateList scans and filters by name; UpdateManager does this once in
 * its constructor and keeps the newest active update above the reference version, from which its
 * paths are built. UpdateIni is used in two steps, load and then apply, and apply removes entries
 * before it adds any. CleanFile works apart from these on marker files in the same updates
 * directory.
 */
#include "launcher/apps/Updates.h"

#include "launcher/apputil/DirTools.h"
#include "platform/LauncherSystem.h"

namespace apps {

using util::Log;

bool parseVersion(const util::String& text, util::Version& version) {
    version = util::Version::fromParts(0, 0, 0, 0);
    int32_t parts[4] = {0, 0, 0, 0};
    int32_t count = 0;
    int32_t start = 0;
    // Runs one position past the last character, so that the end of the text closes the last part
    // just as a dot does.
    for (int32_t i = 0; i <= text.length(); ++i) {
        if (i < text.length() && text.charAt(i) != '.') {
            char c = text.charAt(i);
            if (c < '0' || c > '9') return false;
            continue;
        }
        // Refuses an empty part, a fifth part and more than nine digits; 999999999 still fits
        // int32_t. In "1..2.3" the second dot is met at i = 2 with start = 2, an empty part.
        if (i == start || count == 4 || i - start > 9) return false;
        util::String::parseInt(text.substring(start, i).c_str(), parts[count++]);
        start = i + 1;
    }
    // Too few parts end up here: "1.2.3" gives a count of 3.
    if (count != 4) return false;
    version = util::Version::fromParts(parts[0], parts[1], parts[2], parts[3]);
    return true;
}

std::vector<util::String> listSubDirectories(const util::String& directory) {
    std::vector<util::String> names;
    for (const std::string& name : platform::launcher::listDirectory(directory.c_str(), true)) {
        names.emplace_back(name.c_str());
    }
    return names;
}

bool isTrustedPath(const util::String& root, const util::String& path, Log* log) {
    if (!path.startsWith(root)) {
        Log::logAt(log, Log::WARNING, "Update file %s is outside the updates directory, not used", path.c_str());
        return false;
    }
    util::String current = root;
    util::String rest = path.substring(root.length());
    for (;;) {
        if (!platform::launcher::isOwnedAndClosed(current.c_str())) {
            Log::logAt(log, Log::WARNING,
                       "Update path %s is not owned by this account or is writable by others, update not used",
                       current.c_str());
            return false;
        }
        while (rest.startsWith("/")) rest = rest.substring(1);
        if (rest.isEmpty()) return true;
        int32_t slash = rest.indexOf('/');
        util::String piece = slash < 0 ? rest : rest.substring(0, slash);
        // The rest keeps its leading slash; the next round strips it, along with any doubled
        // slashes.
        rest = slash < 0 ? util::String() : rest.substring(slash);
        // A parent step would leave the chain of directories checked so far, so it is refused,
        // without a log line.
        if (piece.equals("..")) return false;
        current = current + "/" + piece;
    }
}

bool Update::isValid() const {
    util::Version parsed;
    return name_.startsWith("update_") && name_.length() > 7 && parseVersion(name_.substring(7), parsed);
}

// The marker is looked up on disk at each call, so the answer can change while the object lives.
bool Update::isActive() const { return isValid() && apputil::DirTools::exists((path() + "/.active").c_str()); }

util::Version Update::version() const {
    util::Version parsed;
    if (name_.startsWith("update_")) parseVersion(name_.substring(7), parsed);
    return parsed;
}

void UpdateList::scan() {
    // Cleared first, so a repeated scan replaces the list instead of doubling it. Inactive updates
    // are kept too; activeNewerThan sorts them out.
    updates_.clear();
    util::String directory = updatesDirectory();
    for (const util::String& name : listSubDirectories(directory)) {
        Update update(directory, name);
        if (update.isValid()) updates_.push_back(update);
    }
}

void UpdateList::log(Log* log) const {
    if (updates_.empty()) {
        Log::logAt(log, Log::INFO, "no updates found in %s", instanceDirectory_.c_str());
        return;
    }
    Log::logAt(log, Log::INFO, "%d update(s) found in %s", static_cast<int>(updates_.size()), instanceDirectory_.c_str());
    for (const Update& update : updates_) {
        Log::logAt(log, Log::INFO, "update %s  Version %s  %s", update.path().c_str(), update.version().toString().c_str(),
                   update.isActive() ? "is ACTIVE" : "");
    }
}

std::vector<Update> UpdateList::activeNewerThan(const util::Version& version) const {
    std::vector<Update> result;
    for (const Update& update : updates_) {
        // Strictly greater: an update of the same version as the reference is not taken.
        if (update.isActive() && update.version().compareTo(version) > 0) result.push_back(update);
    }
    return result;
}

Update UpdateList::newest(const std::vector<Update>& updates) {
    // The empty update stands for "none"; hasActiveUpdate recognises it by its empty name.
    if (updates.empty()) return Update();
    Update choice = updates.front();
    for (size_t i = 1; i < updates.size(); ++i) {
        // The strict comparison keeps the earlier entry when two versions are equal.
        if (choice.isValid() && updates[i].isValid() && updates[i].version().compareTo(choice.version()) > 0) {
            choice = updates[i];
        }
    }
    return choice;
}

UpdateManager::UpdateManager(const util::String& instanceDirectory, const util::Version& reference,
                             const util::String& programName, const util::String& launcherFileName)
    : list_(instanceDirectory), programName_(programName), launcherFileName_(launcherFileName) {
    // The choice is made once, here. Scanning again through list() changes the list but not
    // newest_.
    list_.scan();
    newest_ = UpdateList::newest(list_.activeNewerThan(reference));
}

// Meaningful only with an active update, as newest_ has an empty parent and name otherwise;
// hasUpdateIni therefore asks for one first.
util::String UpdateManager::updateIniPath() const { return newest_.path() + "/" + programName_ + ".update.ini"; }

bool UpdateManager::hasUpdateIni() const {
    return hasActiveUpdate() && apputil::DirTools::exists(updateIniPath().c_str());
}

util::String UpdateManager::launcherPath() const { return newest_.path() + "/" + launcherFileName_; }

bool UpdateManager::hasLauncher() const {
    // Without the test for an empty file name the path would be the update directory itself, which
    // exists, and the answer would be wrongly true.
    return hasActiveUpdate() && !launcherFileName_.isEmpty() && apputil::DirTools::exists(launcherPath().c_str());
}

bool UpdateIni::load(const util::String& path, Log* log) {
    Log::logAt(log, Log::INFO, "Loading %s to add and disable settings", path.c_str());
    apputil::AppConfig file(log);
    file.addMultiValueKey("-add-opens");
    file.addMultiValueKey("-add-modules");
    // The file is read into a separate object and the members are cleared only after success, so a
    // failed load keeps the settings of an earlier one.
    if (!file.readFromFile(path.c_str(), true)) return false;
    if (Log::isLoggable(log, Log::FINEST)) {
        log->logText(Log::FINEST, "---------------------------- update ini -----------------------------------");
        file.logAll(log);
        log->logText(Log::FINEST, "---------------------------------------------------------------------------");
    }
    settings_.clear();
    disabled_.clear();
    for (apputil::ConfValue* entry = file.first(); entry != nullptr; entry = file.next()) {
        const util::String& key = entry->getKey();
        // An entry with key "no:foo" and value "1" becomes the disabled pair foo and 1. If nothing
        // but blanks follows the prefix, there is no key to disable and the entry is kept as an
        // ordinary setting under its full key.
        if (key.startsWith("no:")) {
            util::String name = key.substring(3);
            name.trim();
            if (!name.isEmpty()) {
                Log::logAt(log, Log::INFO, "Disabling setting '%s' with value '%s' found.", key.c_str(),
                           entry->getValue().c_str());
                disabled_.push_back({name, entry->getValue()});
                continue;
            }
            Log::logAt(log, Log::WARNING, "Suspicious setting %s will be treated as regular setting!", key.c_str());
        }
        settings_.push_back(*entry);
    }
    return true;
}

bool UpdateIni::touches(const char* key) const {
    for (const apputil::ConfValue& entry : settings_) {
        if (entry.getKey().equals(key)) return true;
    }
    for (const Disabled& entry : disabled_) {
        if (entry.key.equals(key)) return true;
    }
    return false;
}

// Disabling comes before adding, so one ini can replace a value: "no:foo" drops the configured
// foo, then its own foo entry is set. In the reverse order the new entry would be dropped as well.
void UpdateIni::apply(apputil::AppConfig& config, Log* log) const {
    if (Log::isLoggable(log, Log::FINEST)) {
        log->logText(Log::FINEST, "Apply update ini file.");
        log->logText(Log::FINEST, "--------------- app config before disabling options -------------------");
        config.logAll(log);
        log->logText(Log::FINEST, "---------------------------------------------------------------------------");
    }
    // The entries are copied because config is emptied and refilled; those that survive go back in
    // their former order.
    std::vector<apputil::ConfValue> copy;
    for (apputil::ConfValue* entry = config.first(); entry != nullptr; entry = config.next()) copy.push_back(*entry);
    config.clear();
    for (const apputil::ConfValue& entry : copy) {
        bool dropped = false;
        for (const Disabled& disabled : disabled_) {
            // An empty disabled value matches every entry of the key. The pair foo and 1 drops foo
            // with value 1 but keeps foo with value 2.
            bool match = disabled.key.equals(entry.getKey()) &&
                         (disabled.value.isEmpty() || disabled.value.equals(entry.getValue()));
            Log::logAt(log, Log::FINEST, "DisabledSettings: matching '%s' and '%s' ==> %d", disabled.key.c_str(),
                       entry.getKey().c_str(), match ? 1 : 0);
            if (match) {
                Log::logAt(log, Log::INFO, "Setting '%s' with value '%s' was disabled", entry.getKey().c_str(),
                           entry.getValue().c_str());
                dropped = true;
                break;
            }
        }
        if (!dropped) config.add(entry);
    }
    if (Log::isLoggable(log, Log::FINEST)) {
        log->logText(Log::FINEST, "--------------- app config before adding options -------------------");
        config.logAll(log);
    }
    for (const apputil::ConfValue& entry : settings_) config.setValue(entry, false);
    if (Log::isLoggable(log, Log::FINEST)) {
        log->logText(Log::FINEST, "--------------- final app config  -----------------------------------------");
        config.logAll(log);
        log->logText(Log::FINEST, "---------------------------------------------------------------------------");
    }
}

// Only looks and logs; the file stays until remove is called, so the request is found again by a
// later start.
bool CleanFile::exists(const char* name) const {
    util::String directory = instanceDirectory_ + "/updates";
    bool found = apputil::DirTools::exists(path(name).c_str());
    Log::logAt(log_, Log::INFO, found ? "Clean file '%s' found in directory '%s'" : "No clean file '%s' found in directory '%s'",
               name, directory.c_str());
    return found;
}

bool CleanFile::remove(const char* name) const {
    // After false the file may still be there, and exists would then report the same request
    // again.
    if (!platform::launcher::removeFile(path(name).c_str())) {
        Log::logAt(log_, Log::SEVERE, "Failed to delete clean file '%s'", name);
        return false;
    }
    Log::logAt(log_, Log::INFO, "Clean file '%s' successfully deleted", name);
    return true;
}

}  // namespace apps
