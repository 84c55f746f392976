/*
 * Turns the generic launcher into one for a particular child program and runs it from the
 * program's entry. The constructor registers the options; configure lets the base class read its
 * settings first and then applies three options as pass-through entries. finalizeArguments moves
 * such entries to the child's section, so it has work to do only after configure. A standard
 * exception on the way becomes a message on stderr and an exit code.
 */
#include "launcher/apps/ZAgentLauncher.h"

#include <cstdio>
#include <cstring>
#include <exception>

#include "launcher/apputil/Parameter.h"

namespace apps {

using apputil::ConfValue;
using apputil::Parameter;

// Virtual calls made while the base constructor runs do not reach this class, so the options are
// registered here, once the base part exists.
ZAgentLauncher::ZAgentLauncher(int argc, const char* const* argv) : LauncherApp(KIND, APPLICATION_NAME, argc, argv) {
    ZAgentLauncher::defineParameters();
    setWatchdogTimeout(0);
    setAutomaticStart(true);
}

ZAgentLauncher::~ZAgentLauncher() = default;

void ZAgentLauncher::defineParameters() {
    apputil::CommandLine& c = getCommandLine();
    util::String iniHelp;
    iniHelp.format("ini file to use, default is %s.ini", getBaseName().c_str());
    // addParameter takes ownership of the raw pointer, so the hidden flag is set before the
    // hand-over.
    auto hidden = [&c](Parameter* parameter) {
        parameter->setHidden(true);
        c.addParameter(parameter);
    };
    c.addParameter(new Parameter("name", "The name for this Quorvanel Qvzagent instance", " <name>", nullptr));
    c.addParameter(new Parameter("exec", "Name/path of executable to be launched", " <executable>", nullptr));
    c.addParameter(new Parameter("ini", iniHelp.c_str(), " <config>", nullptr));
    c.addParameter(new Parameter("osrlistenerport",
                                 "The listener port for this Quorvanel Qvzagent instance\nDefault value: 8898", " <name>",
                                 nullptr));
    c.addParameter(new Parameter("server", "Connect to quorVanel Collector/Server at <host>[:<port>]", " <host>[:<port>]",
                                 nullptr));
    c.addParameter(new Parameter("service", "Install/uninstall Windows Service\n(uninstall might require you to log off)",
                                 " [install", "uninstall", "start", "stop", "list(all)]", nullptr));
    hidden(new Parameter("servicename", "Set a specific service name, overriding the default one", " <servicename>", nullptr));
    hidden(new Parameter("servicedescription", "Set a specific service description, overriding the default one",
                         " <servicename>", nullptr));
    hidden(new Parameter("basedir", "Set relative working directory for application", " <dir>", nullptr));
    hidden(new Parameter("logdir", "Override default log directory (command line argument only)", " <dir>", nullptr));
    hidden(new Parameter("restartonfailure",
                         "Perform a restart if application terminates unexpectedly\n(usually set in the ini file)", nullptr));
}

bool ZAgentLauncher::configure() {
    if (!LauncherApp::configure()) return false;
    if (!applyOption("name", PASS_THROUGH, nullptr, 0, '=')) return false;
    if (!applyOption("osrlistenerport", PASS_THROUGH, "8898", 0, '=')) return false;
    return applyOption("server", PASS_THROUGH, "localhost", 0, '=');
}

void ZAgentLauncher::finalizeArguments() {
    apputil::AppConfig& config = getConfiguration();
    // Only the section of an entry changes and the list keeps its shape, so walking on with next()
    // still works. setSection also derives the prefix and separator anew from the section,
    // replacing the format the entry had.
    for (ConfValue* entry = config.first(); entry != nullptr; entry = config.next()) {
        if (entry->getSection() == PASS_THROUGH) entry->setSection(CHILD_ARGUMENT);
    }
}

// A null name is tested first because strcmp must not get one; names other than basedir give null.
const char* ZAgentLauncher::defaultValue(const char* name) {
    return name != nullptr && std::strcmp(name, "basedir") == 0 ? "." : nullptr;
}

int launcherMain(int argc, const char* const* argv) {
    try {
        // Built inside the try block, so a throwing constructor is handled too, and the launcher
        // is already destroyed when the handler prints.
        ZAgentLauncher launcher(argc, argv);
        return launcher.execute();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", ZAgentLauncher::APPLICATION_NAME, e.what());
        return 2;
    }
}

}  // namespace apps
