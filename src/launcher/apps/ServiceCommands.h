// The launcher's service commands (-service install, uninstall, uninstallall, start, stop, list,
// listall; without a value: run as the service) and the check that a launcher which must run as
// a service is not started from a console.
//
// Threads: the launcher's main thread.
#pragma once

namespace apps {

class LauncherApp;

class ServiceCommands {
public:
    explicit ServiceCommands(LauncherApp& app) : app_(app) {}

    // Carries out the command given with -service (or -s); an inner launcher has none. Whether
    // the launcher ends after it (the command's success is the exit code); -service without a
    // value sets service mode and answers false.
    bool handle();
    // False (a fail) when the launcher runs interactively but may not.
    bool checkInteractive();

private:
    LauncherApp& app_;
};

}  // namespace apps
