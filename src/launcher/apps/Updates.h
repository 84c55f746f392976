// Updates of a launcher installation: directories "update_<a.b.c.d>" below the instance
// directory's "updates", active when they hold an entry ".active"; the newest active one newer
// than a reference version may bring a launcher executable and an update ini file that adds
// settings to, or removes them ("no:<key>") from, the configuration. Clean files in the updates
// directory ask the next inner launcher to start with clean caches.
//
// What an update brings to run (its launcher, an ini that changes exec) is trusted only when the
// file and every directory from the updates directory down to it belong to this account or root
// and no other account can write them.
#pragma once

#include <cstdint>
#include <vector>

#include "launcher/apputil/AppConfig.h"
#include "util/Log.h"
#include "util/String.h"
#include "util/Version.h"

namespace apps {

// Exactly four non-empty digit parts joined by dots; false (and 0.0.0.0) otherwise.
bool parseVersion(const util::String& text, util::Version& version);

// The subdirectories of a directory ("." and ".." left out), in the order the file system gives.
std::vector<util::String> listSubDirectories(const util::String& directory);

// Whether path and every directory from root down to it belong to this account or root and are
// writable by nobody else (symbolic links are refused). Logs the first path that fails.
bool isTrustedPath(const util::String& root, const util::String& path, util::Log* log);

class Update {
public:
    Update() = default;
    Update(const util::String& parent, const util::String& name) : parent_(parent), name_(name) {}
    virtual ~Update() = default;

    virtual bool isValid() const;
    virtual bool isActive() const;
    virtual util::Version version() const;
    util::String path() const { return parent_ + "/" + name_; }
    const util::String& getName() const { return name_; }
    bool isEmpty() const { return name_.isEmpty(); }

private:
    util::String parent_;
    util::String name_;
};

class UpdateList {
public:
    explicit UpdateList(const util::String& instanceDirectory) : instanceDirectory_(instanceDirectory) {}

    util::String updatesDirectory() const { return instanceDirectory_ + "/updates"; }
    // Every valid update of the updates directory.
    void scan();
    void log(util::Log* log) const;
    std::vector<Update> activeNewerThan(const util::Version& version) const;
    // The first of the greatest version; an empty update for an empty list.
    static Update newest(const std::vector<Update>& updates);
    const std::vector<Update>& updates() const { return updates_; }

private:
    util::String instanceDirectory_;
    std::vector<Update> updates_;
};

class UpdateManager {
public:
    UpdateManager(const util::String& instanceDirectory, const util::Version& reference, const util::String& programName,
                  const util::String& launcherFileName);

    bool hasActiveUpdate() const { return !newest_.isEmpty(); }
    const Update& newestActiveUpdate() const { return newest_; }
    util::String updateIniPath() const;
    bool hasUpdateIni() const;
    util::String launcherPath() const;
    bool hasLauncher() const;
    util::String updatesDirectory() const { return list_.updatesDirectory(); }
    UpdateList& list() { return list_; }

private:
    UpdateList list_;
    util::String programName_;
    util::String launcherFileName_;
    Update newest_;
};

class UpdateIni {
public:
    struct Disabled {
        util::String key;
        util::String value;  // empty: every value
    };

    // Reads path with the ini rules; false when it cannot be read.
    bool load(const util::String& path, util::Log* log);
    // Drops the configuration's entries that a disabled setting matches, then adds the settings.
    void apply(apputil::AppConfig& config, util::Log* log) const;
    // Whether the file adds or disables the key.
    bool touches(const char* key) const;
    const std::vector<apputil::ConfValue>& settings() const { return settings_; }
    const std::vector<Disabled>& disabled() const { return disabled_; }

private:
    std::vector<apputil::ConfValue> settings_;
    std::vector<Disabled> disabled_;
};

class CleanFile {
public:
    CleanFile(const util::String& instanceDirectory, util::Log* log) : instanceDirectory_(instanceDirectory), log_(log) {}

    bool exists(const char* name) const;
    bool remove(const char* name) const;

private:
    util::String path(const char* name) const { return instanceDirectory_ + "/updates/" + name; }

    util::String instanceDirectory_;
    util::Log* log_;
};

}  // namespace apps
