/*
 * Looks up the newest active update of the instance directory and lets it change which program is
 * started or with which settings. setup chooses one path by role and logs the updates found before
 * any is used. A missing update, launcher or ini file is a normal outcome that leaves the earlier
 * choice in place. The inner and legacy paths publish the update's version as a VM argument before
 * they consider its ini file, so the child gets it even when no ini is merged.
 */
#include "launcher/apps/LauncherUpdates.h"

#include "launcher/apps/LauncherApp.h"
#include "launcher/apps/Updates.h"

namespace apps {

using apputil::ConfValue;
using util::Log;

void LauncherUpdates::setup() {
    if (app_.isLegacy()) {
        applyLegacyUpdate();
        return;
    }
    logUpdates();
    if (app_.isInner()) {
        applyActiveUpdate();
    } else {
        findLauncherInUpdate();
    }
}

void LauncherUpdates::logUpdates() {
    UpdateList list(app_.instanceDirectory());
    list.scan();
    list.log(&app_.getAppLog());
}

void LauncherUpdates::findLauncherInUpdate() {
    const util::String& ownPath = app_.ownPath_;
    // The own program is set first, so each early return below leaves a usable path to start.
    innerLauncherPath_ = ownPath;
    util::String fileName = ownPath.substring(ownPath.lastIndexOf('/') + 1);
    UpdateManager updates(app_.instanceDirectory(), app_.ownVersion(), app_.getBaseName(), fileName);
    if (!updates.hasActiveUpdate()) return;
    app_.log(Log::INFO, "newest active update is %s", updates.newestActiveUpdate().version().toString().c_str());
    if (!updates.hasLauncher()) {
        app_.log(Log::INFO, "No launcher found in update.");
        return;
    }
    if (!isTrustedPath(updates.updatesDirectory(), updates.launcherPath(), &app_.getAppLog())) return;
    innerLauncherPath_ = updates.launcherPath();
    app_.log(Log::INFO, "Launcher found in update: %s", innerLauncherPath_.c_str());
}

void LauncherUpdates::applyActiveUpdate() {
    // Built with the outer launcher's version instead of the own one, since this process may
    // itself have been started from the update that is being looked for.
    UpdateManager updates(app_.instanceDirectory(), app_.outerVersion(), app_.getBaseName(), util::String());
    if (!updates.hasActiveUpdate()) return;
    util::String version = updates.newestActiveUpdate().version().toString();
    app_.log(Log::INFO, "newest active update is %s", version.c_str());
    app_.addSetting("Dcom.quorvanel.launcher.active.update", version.c_str(), ConfValue::VM_ARGUMENTS);
    if (!updates.hasUpdateIni()) return;
    UpdateIni ini;
    if (!ini.load(updates.updateIniPath(), &app_.getAppLog())) return;
    // An ini that changes the program to start is only taken from a place no other account can write.
    if (ini.touches("exec") && !isTrustedPath(updates.updatesDirectory(), updates.updateIniPath(), &app_.getAppLog())) {
        return;
    }
    ini.apply(app_.getConfiguration(), &app_.getAppLog());
}

void LauncherUpdates::applyLegacyUpdate() {
    logUpdates();
    util::Version own;
    // The version text has to parse before updates are looked up, because UpdateManager takes the
    // own version; on failure the launcher goes on without an update.
    if (!parseVersion(util::String(app_.getVersion()), own)) {
        app_.log(Log::SEVERE, "cannot determine the version from version info '%s'", app_.getVersion());
        return;
    }
    UpdateManager updates(app_.instanceDirectory(), own, app_.getBaseName(), util::String());
    if (!updates.hasActiveUpdate()) return;
    util::String version = updates.newestActiveUpdate().version().toString();
    app_.log(Log::INFO, "newest active update is %s", version.c_str());
    app_.addSetting("Dcom.quorvanel.launcher.active.update", version.c_str(), ConfValue::VM_ARGUMENTS);
    if (!updates.hasUpdateIni()) return;
    util::String path = updates.updateIniPath();
    // The file is read into a scratch configuration first. Reading it straight into the launcher's
    // configuration would merge exec before its path could be checked, and a refusal would come
    // too late.
    apputil::AppConfig probe(nullptr);
    if (probe.readFromFile(path.c_str(), true) && probe.contains("exec") &&
        !isTrustedPath(updates.updatesDirectory(), path, &app_.getAppLog())) {
        return;
    }
    app_.log(Log::INFO, "merging entries from ini file %s", path.c_str());
    app_.getConfiguration().readFromFile(path.c_str(), true);
}

}  // namespace apps
