// A launcher program built on the framework, for the tests: reads its ini file and command line,
// writes its banner and settings to its log, and installs, lists, starts, stops and uninstalls
// itself as a service. Its exit status is the application's failed flag.
//
//   qvsample [-loglevel=<level>] [-ini=<file>] [-instance <name>] [-debugflags <n>] [-fail]
//            [-service [install|uninstall|uninstallall|start|stop|list|listall]]
#include <cstdio>

#include "launcher/apputil/WindowsService.h"
#include "platform/EventLog.h"
#include "platform/Thread.h"

namespace {

// The constructor declares the options, and run does the work both for a plain console start and
// for a service. The outcome travels through the failed flag, which main and perform read back as
// the exit status.
class SampleApp : public apputil::WindowsService {
public:
    SampleApp(int argc, const char* const* argv) : WindowsService("Sample", argc, argv) {
        apputil::CommandLine& options = getCommandLine();
        // Each list of value texts ends with a null pointer, also where an option takes no value.
        options.addParameter(new apputil::Parameter("service", "Service action; without one the program runs as the service",
                                                    " [install", "uninstall", "uninstallall", "start", "stop", "list",
                                                    "listall]", nullptr));
        options.addParameter(new apputil::Parameter("instance", "Name of the service instance", " <name>", nullptr));
        options.addParameter(new apputil::Parameter("loglevel", "Log level (finest ... severe, none)", " <level>", nullptr));
        options.addParameter(new apputil::Parameter("l", "Short form of -loglevel", " <level>", nullptr));
        options.addParameter(new apputil::Parameter("ini", "Configuration file", " <file>", nullptr));
        options.addParameter(new apputil::Parameter("outerlauncher", "Path of the outer launcher", " <path>", nullptr));
        options.addParameter(new apputil::Parameter("fail", "End with the failed flag set", nullptr));
        // The debugflags option that main and perform ask for has no entry of its own; this
        // pattern is the one that covers it.
        auto* debug = new apputil::Parameter("debug*", "Debug flags", " <flags>", nullptr);
        debug->setHidden(true);
        options.addParameter(debug);
    }

    int run() override {
        apputil::AppConfig& settings = getConfiguration();
        // A configuration that can't be read gives a warning, and the run goes on with the
        // settings it has.
        if (!settings.readFromFile(getConfigurationFile().c_str(), true)) {
            warning("%s", settings.getErrorText().c_str());
        }
        mergeSetting("greeting", apputil::ConfValue::APPLICATION, "none", 0, 0);
        log(util::Log::INFO, "Greeting: %s", settings.getValue("greeting").c_str());
        util::String vmArguments;
        for (apputil::ConfValue* entry = settings.firstInSection(apputil::ConfValue::VM_ARGUMENTS); entry != nullptr;
             entry = settings.nextInSection(apputil::ConfValue::VM_ARGUMENTS)) {
            // Each entry brings its own leading blank, which is why the log format below has none
            // after the colon.
            vmArguments.append(" ").append(entry->toString());
        }
        log(util::Log::INFO, "VM arguments:%s", vmArguments.c_str());
        // A console run skips this block and ends at once. Otherwise the loop looks at isRunning
        // every 20 ms, so a stop request takes effect after about that delay.
        if (!isConsole()) {
            reportEvent(platform::eventlog::SUCCESS, EVENT_RUN_LOOP, getServiceName().c_str());
            log(util::Log::INFO, "Service running");
            while (isRunning()) platform::sleepMillis(20);
            log(util::Log::INFO, "Service run ends");
        }
        // The return value is 0 either way; a requested failure is visible through the failed flag
        // alone.
        if (getCommandLine().has("fail")) setFailed(1);
        return 0;
    }
};

// Carries out one service action and returns the failed flag afterwards, whichever branch ran.
int perform(SampleApp& app, const util::String& action) {
    if (action.equals("install")) {
        util::TypedLinkedList<apputil::ConfValue> parameters;
        const apputil::ConfValue* flags = app.getCommandLine().find("debugflags");
        // Without the option the list stays empty and the service is installed with no extra
        // parameters.
        if (flags != nullptr) parameters.add(*flags);
        app.install(parameters);
    } else if (action.equals("uninstall")) {
        app.uninstall(nullptr);
    } else if (action.equals("uninstallall")) {
        app.uninstallAll();
    } else if (action.equals("start")) {
        app.start(0, nullptr);
    } else if (action.equals("stop")) {
        app.stop(nullptr);
    } else if (action.equals("list")) {
        app.list();
    } else if (action.equals("listall")) {
        app.listAll();
    } else if (action.isEmpty()) {
        // Reached when -service is given without an action: the program then runs as the service
        // itself.
        app.runAsService();
    } else {
        app.error("Unknown service action: %s", action.c_str());
        // Besides failing, an unknown action requests the help text; main checks shouldPrintUsage
        // before it exits.
        app.setHelpRequested(true);
        app.setFailed(1);
    }
    return app.getFailed();
}

}  // namespace

int main(int argc, char** argv) {
    SampleApp app(argc, argv);
    int status = 0;
    if (app.initialize(argc, argv)) {
        const apputil::CommandLine& options = app.getCommandLine();
        // Set before the branch below, so that service actions and a direct run both work with the
        // chosen instance name.
        app.setServiceName(options.get("instance").getValue().c_str());
        app.setVerboseEvents(options.has("debugflags"));
        if (options.has("service")) {
            status = perform(app, options.get("service").getValue());
        } else {
            // Without -service the program calls run directly and does not go through
            // runAsService.
            app.setServiceMode(false);
            app.run();
            status = app.getFailed();
        }
    } else {
        // After a failed initialize no action runs, but the usage check below still does.
        status = app.getFailed();
    }
    if (app.shouldPrintUsage()) std::fputs(app.getUsage().c_str(), stdout);
    return status;
}
