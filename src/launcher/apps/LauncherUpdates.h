// How a launcher takes its updates: the outer launcher finds the inner launcher in the newest
// active update, the inner one merges the update's ini file, the legacy one does both its way.
// An update's launcher, and an ini that changes exec, are taken only from a trusted path.
//
// Threads: the launcher's main thread.
#pragma once

#include "util/String.h"

namespace apps {

class LauncherApp;

class LauncherUpdates {
public:
    explicit LauncherUpdates(LauncherApp& app) : app_(app) {}

    // The update step of the launcher's role.
    void setup();
    // The program the outer launcher starts as inner launcher: its own, or an update's.
    const util::String& innerLauncherPath() const { return innerLauncherPath_; }
    void setInnerLauncherPath(const util::String& path) { innerLauncherPath_ = path; }

private:
    void logUpdates();
    void findLauncherInUpdate();
    void applyActiveUpdate();
    void applyLegacyUpdate();

    LauncherApp& app_;
    util::String innerLauncherPath_;
};

}  // namespace apps
