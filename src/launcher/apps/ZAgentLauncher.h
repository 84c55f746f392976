// The remote-agent launcher: the generic launcher configured to start the program its exec
// option names, with the child arguments name, osrlistenerport and server as key=value.
#pragma once

#include "launcher/apps/LauncherApp.h"

namespace apps {

class ZAgentLauncher : public LauncherApp {
public:
    static constexpr int32_t KIND = 7;
    static constexpr const char* APPLICATION_NAME = "Quorvanel Qvzagent";

    ZAgentLauncher(int argc, const char* const* argv);
    ~ZAgentLauncher() override;

    bool configure() override;
    void defineParameters() override;
    // Every child argument is written key=value.
    void finalizeArguments() override;
    // "." for basedir.
    const char* defaultValue(const char* name) override;
};

// The program's entry: one launcher, executed; its exit code.
int launcherMain(int argc, const char* const* argv);

}  // namespace apps
