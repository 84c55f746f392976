/*
 * Maps the value of -service (or -s) to one call on LauncherApp and leaves the result as the exit
 * code. handle settles service mode, description and service name in app_ before it looks at the
 * value, because the commands and messages work with them. checkInteractive relies on the service
 * mode that handle leaves behind, so it belongs after it.
 */
#include "launcher/apps/ServiceCommands.h"

#include <cstdio>
#include <vector>

#include "launcher/apps/LauncherApp.h"

namespace apps {

using apputil::ConfValue;

bool ServiceCommands::handle() {
    app_.setServiceMode(false);
    const ConfValue* command = app_.getCommandLine().find("service");
    if (command == nullptr) command = app_.getCommandLine().find("s");
    if (command == nullptr || app_.isInner()) return false;
    // A key that already has a setting keeps it; otherwise it is applied here, before the name and
    // description are read below.
    for (const char* key : {"servicename", "servicedescription"}) {
        if (!app_.hasSetting(key)) app_.applyOption(key, ConfValue::APPLICATION);
    }
    if (!app_.setting("servicedescription").isEmpty()) app_.setDescription(app_.setting("servicedescription").c_str());
    // The instance name is the default and a non-empty servicename replaces it, so the order of
    // these two steps matters.
    app_.setServiceName(app_.instanceName_.c_str());
    if (!app_.setting("servicename").isEmpty()) app_.overrideServiceName(app_.setting("servicename").c_str());
    const util::String value = command->getValue();
    const char* name = app_.getServiceName().c_str();
    // No value means running as the service: false lets the launcher go on in service mode.
    if (value.isEmpty()) {
        app_.setServiceMode(true);
        return false;
    }
    if (value.equals("install")) {
        if (app_.allowServiceInstall()) {
            // Options handed on to install: with "-service install -servicename x -foo 1" only foo
            // remains.
            util::TypedLinkedList<ConfValue> extra;
            apputil::CommandLine& commandLine = app_.getCommandLine();
            for (ConfValue* entry = commandLine.first(); entry != nullptr; entry = commandLine.next()) {
                const util::String& key = entry->getKey();
                if (key.equals("instance") || key.equals("service") || key.equals("s") || key.equals("servicename"))
                    continue;
                extra.add(*entry);
            }
            if (app_.install(extra)) std::printf("Service \"%s\" installed successfully.\n", name);
        } else {
            app_.setFailed(1);
        }
    } else if (value.equals("uninstall")) {
        if (app_.uninstall(nullptr)) std::printf("Service \"%s\" uninstalled.\n", name);
    } else if (value.equals("uninstallall")) {
        app_.uninstallAll();
    } else if (value.equals("start")) {
        std::vector<util::String> texts;
        apputil::CommandLine& commandLine = app_.getCommandLine();
        for (ConfValue* entry = commandLine.first(); entry != nullptr; entry = commandLine.next()) {
            if (entry->getKey().equals("service") || entry->getKey().equals("s")) continue;
            texts.push_back(util::String("-") + entry->getKey());
            if (!entry->getValue().isEmpty()) texts.push_back(entry->getValue());
        }
        // The pointers are taken after texts is complete, since a growing vector could move its
        // strings and leave them dangling.
        std::vector<const char*> arguments;
        for (const util::String& text : texts) arguments.push_back(text.c_str());
        std::printf("The \"%s\" service is starting...\n", name);
        if (app_.start(static_cast<int>(arguments.size()), arguments.data())) {
            std::printf("The \"%s\" service was started successfully.\n", name);
        }
    } else if (value.equals("stop")) {
        if (app_.stop(nullptr)) std::printf("The \"%s\" service was stopped successfully.\n", name);
    } else if (value.equals("list")) {
        app_.list();
    } else if (value.equals("listall")) {
        app_.listAll();
    } else {
        app_.fail("Unkown service command detected: %s", value.c_str());
        app_.setFailed(1);
    }
    // The launcher ends after a failed or unknown command too; only the exit code differs.
    std::fflush(stdout);
    app_.exitCode_ = app_.getFailed();
    return true;
}

bool ServiceCommands::checkInteractive() {
    if (app_.isServiceMode() || app_.interactiveAllowed_) return true;
    return app_.fail(
        "\"%s\" cannot be started interactively. Please use the Service Control Manager (Control "
        "Panel/Administrative Tools/Services) to start this service.",
        app_.getServiceName().c_str());
}

}  // namespace apps
