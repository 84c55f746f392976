/*
 * Runs the launcher as a service and also installs, removes, starts, stops and lists services
 * through platform::service. As a service, control passes from runAsService through the dispatcher
 * to serviceMain, which registers controlHandler, calls startService and then run. Both callbacks
 * are plain function pointers and find the object through current(). They share status_ and
 * statusHandle_, guarded by statusMutex_. The administrative methods mostly query a service before
 * they change it, and mark a failure with setFailed so that it outlives the returned false.
 */
#include "launcher/apputil/WindowsService.h"

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/EventLog.h"
#include "platform/Thread.h"
#include "util/BuildInfo.h"

namespace apputil {

namespace svc = platform::service;
namespace events = platform::eventlog;

namespace {

constexpr int32_t LISTING_WIDTH = 48;

}  // namespace

WindowsService::WindowsService(const char* name, int argc, const char* const* argv)
    : ConsoleApp(name, argc, argv) {
    status_.state = svc::STOPPED;
    status_.controlsAccepted = 5;  // stop and shutdown
    // Gives the object a usable service name from the start, before an instance is known.
    setServiceName("");
}

// Passing the invalid handle destroys a pipe that is still held and stores nothing in its place.
WindowsService::~WindowsService() { setShutdownPipe(platform::pipe::INVALID_HANDLE, ""); }

void WindowsService::setShutdownPipe(platform::pipe::Handle handle, const char* pipeName) {
    // The old pipe is destroyed with its own name, so this has to come before both fields are
    // overwritten. The new handle must not be the one already stored.
    if (shutdownPipe_ != platform::pipe::INVALID_HANDLE) {
        platform::pipe::destroy(shutdownPipe_, shutdownPipeName_.c_str());
    }
    shutdownPipe_ = handle;
    shutdownPipeName_ = util::String(pipeName);
}

WindowsService* WindowsService::current() { return dynamic_cast<WindowsService*>(ConsoleApp::getInstance()); }

void WindowsService::setServiceName(const char* instance) {
    instance_ = util::String(instance);
    // Name "demo", version "1.2", bitness 64 and instance "a" give "demo 1.2 x64 (a)". The
    // instance comes last, so the name without it is a prefix of the names of all its instances;
    // list and uninstallAll rely on that.
    serviceName_.format("%s %s x%d", getName().c_str(), getShortVersion().c_str(),
                        util::BuildInfo::getBitness());
    if (!instance_.isEmpty()) serviceName_.append(" (").append(instance_).append(")");
    // Only an empty description is filled. Once set by the first call, it stays as it is when a
    // later call adds an instance to the name.
    if (getDescription().isEmpty()) setDescription(serviceName_.c_str());
}

// Replaces the name alone. The instance is kept, so install still writes the -instance argument of
// the last setServiceName call.
void WindowsService::overrideServiceName(const char* text) { serviceName_ = util::String(text); }

int32_t WindowsService::getState() {
    std::lock_guard<std::mutex> lock(statusMutex_);
    return status_.state;
}

// Null selects this object's own service. An empty string does not; it is used as given.
util::String WindowsService::nameOr(const char* serviceName) const {
    return serviceName != nullptr ? util::String(serviceName) : serviceName_;
}

void WindowsService::reportEvent(int32_t type, int32_t eventId, const char* text1, const char* text2) {
    // The source needs no registration here: a service name that is not a valid source name
    // reports nothing.
    std::vector<std::string> strings{text1 != nullptr ? text1 : ""};
    // A null text1 stays in the list as an empty string, while a null text2 is left out, so an
    // event carries one or two strings.
    if (text2 != nullptr) strings.emplace_back(text2);
    events::report(serviceName_.c_str(), type, EVENT_CATEGORY, eventId, strings);
}

// The caller holds statusMutex_. Until serviceMain has stored a handle, the status is only kept in
// status_ and nothing is sent.
void WindowsService::reportStatusLocked() {
    if (statusHandle_ != 0) svc::setStatus(statusHandle_, status_);
}

void WindowsService::setStatus(int32_t state, int32_t exitCode) {
    {
        // Update and report happen under one lock, so two threads cannot send their states in the
        // wrong order. The mutex is not recursive: calling getState or setStatus inside this block
        // would deadlock. The event is written after the lock is released.
        std::lock_guard<std::mutex> lock(statusMutex_);
        status_.state = state;
        status_.win32ExitCode = exitCode;
        if (state == svc::RUNNING) {
            status_.checkPoint = 0;
            status_.waitHint = 0;
        }
        reportStatusLocked();
    }
    if (verboseEvents_) {
        util::String text;
        if (exitCode != 0) {
            text.format("Service status: %s, exit code: %d", stateName(state), exitCode);
        } else {
            text.format("Service status: %s", stateName(state));
        }
        reportEvent(events::INFORMATION, EVENT_MESSAGE, serviceName_.c_str(), text.c_str());
    }
}

bool WindowsService::isInstalled() {
    svc::Config config;
    // Every failure of the query reads as "not installed", whatever its cause.
    return svc::queryConfig(serviceName_.c_str(), config) == svc::OK;
}

bool WindowsService::isInState(int32_t state, const char* serviceName) {
    svc::Status status;
    return svc::queryStatus(nameOr(serviceName).c_str(), status) == svc::OK && status.state == state;
}

void WindowsService::reportWindowsError(int32_t code, const char* text) {
    std::string system = svc::errorText(code);
    // A code without a system text prints nothing, so silence does not mean success; the failed
    // mark is set by the callers.
    if (system.empty()) return;
    // System texts may contain line breaks; blanks in their place keep the message on one line.
    for (char& c : system) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    if (code == 0) {
        error("%s: Service probably still running.", text);
    } else if (code == svc::ERROR_NONE_MAPPED) {
        error("%s.", text);
    } else if (code == svc::ERROR_ACCESS_DENIED) {
        error("%s: %s (Windows error code: %d) This task requires Administrator privileges. ", text,
              system.c_str(), code);
    } else {
        error("%s: %s (Windows error code: %d)", text, system.c_str(), code);
    }
}

// Always answers false, so that a caller can report the error, mark the run as failed and leave in
// a single return statement. The mark is set even when reportWindowsError prints nothing.
bool WindowsService::actionFailed(int32_t code, const char* format, ...) {
    char text[MESSAGE_SIZE];
    va_list args;
    va_start(args, format);
    util::String::vformatInto(text, sizeof(text), format, args);
    va_end(args);
    reportWindowsError(code, text);
    setFailed(1);
    return false;
}

bool WindowsService::install() {
    util::TypedLinkedList<ConfValue> none;
    return install(none);
}

bool WindowsService::install(const util::TypedLinkedList<ConfValue>& parameters) {
    // Points into serviceName_, so the name must not be changed while this method runs.
    const char* name = serviceName_.c_str();
    if (isInstalled()) {
        error("Service \"%s\" is already installed", name);
        setFailed(1);
        return false;
    }
    log(util::Log::INFO, "Installing \"%s\" as service ...", name);
    svc::Config config;
    config.name = name;
    config.displayName = name;
    // Instance "a" and one parameter with key "port" and value "80" give: "<executable>" -service
    // -instance "a" -port 80. An entry without a key adds only its value, and one with an empty
    // value only its key. Values are written without quotes, so one that holds blanks has to bring
    // its own.
    util::String commandLine;
    commandLine.append("\"").append(getExecutablePath()).append("\" -service");
    if (!instance_.isEmpty()) commandLine.append(" -instance \"").append(instance_).append("\"");
    for (auto it = parameters.iterator(); it.hasNext();) {
        const ConfValue& entry = it.next();
        if (entry.hasKey()) commandLine.append(" -").append(entry.getKey());
        if (!entry.getValue().isEmpty()) commandLine.append(" ").append(entry.getValue());
    }
    config.commandLine = commandLine.c_str();
    config.account = "NT AUTHORITY\\LocalService";
    int32_t lookup = svc::lookupAccount(config.account);
    // A failed lookup does not end the installation. It goes on with the other account, and the
    // run is not marked as failed for it.
    if (lookup != svc::OK) {
        reportWindowsError(lookup, "Failed to lookup \"LocalService\" account on this system");
        log(util::Log::WARNING, "Using \"LocalSystem\" account for installing \"%s\"", name);
        config.account = "LocalSystem";
    }
    config.startType = automaticStart_ ? svc::AUTO_START : svc::DEMAND_START;
    config.description = getDescription().c_str();
    int32_t created = svc::createService(config);
    if (created != svc::OK) {
        return actionFailed(created, "Failed to install \"%s\" as service", name);
    }
    // Written only once the service exists, so a failed creation leaves no event source behind.
    // The result of the write does not affect the answer.
    events::SourceEntry source;
    source.messageFile = getExecutablePath().c_str();
    source.typesSupported = 7;
    source.categoryMessageFile = getExecutablePath().c_str();
    source.categoryCount = 1;
    events::writeSourceEntry(name, source);
    return true;
}

// Does not mark the run as failed; that is left to the caller, as uninstall does.
bool WindowsService::setStartType(const char* serviceName, int32_t startType) {
    util::String name = nameOr(serviceName);
    int32_t result = svc::changeStartType(name.c_str(), startType);
    if (result == svc::OK) {
        if (getAppLog().isLoggable(util::Log::FINEST)) {
            std::printf("Startup type of service \"%s\" has been changed to \"%s\".\n", name.c_str(),
                        startTypeName(startType));
        }
        return true;
    }
    util::String text;
    text.format("Failed to update startup type for service \"%s\" to \"%s\".", name.c_str(), startTypeName(startType));
    reportWindowsError(result, text.c_str());
    return false;
}

bool WindowsService::uninstall(const char* serviceName) {
    util::String name = nameOr(serviceName);
    // A failure here marks the run as failed, but the removal is still tried. When the change
    // works and the deletion then fails, the service that remains no longer starts by itself.
    if (!setStartType(name.c_str(), svc::DEMAND_START)) setFailed(1);
    svc::Status status;
    int32_t result = svc::queryStatus(name.c_str(), status);
    if (result == svc::OK && status.state == svc::STOPPED) {
        result = svc::deleteService(name.c_str());
        if (result == svc::OK) {
            events::removeSourceEntry(name.c_str());
            return true;
        }
    }
    // Also reached with result still OK, when the query worked but the service was not in state
    // STOPPED. In that case no deletion was tried.
    return actionFailed(result, "Failed to uninstall service \"%s\"", name.c_str());
}

bool WindowsService::waitForState(const util::String& service, int32_t pendingState, int32_t targetState) {
    // The first state other than the pending one decides. When stopping, STOP_PENDING twice and
    // then STOPPED gives true after two sleeps; when starting, START_PENDING followed by STOPPED
    // gives false without waiting further. A service that stays pending gives false after
    // WAIT_POLLS polls.
    for (int32_t poll = 0; poll < WAIT_POLLS; ++poll) {
        svc::Status status;
        if (svc::queryStatus(service.c_str(), status) != svc::OK) return false;
        if (status.state != pendingState) return status.state == targetState;
        platform::sleepMillis(WAIT_INTERVAL_MILLIS);
    }
    return false;
}

// Marks the run as failed but prints nothing, unlike actionFailed.
bool WindowsService::awaitRequestedState(const util::String& service, int32_t pendingState, int32_t targetState) {
    if (waitForState(service, pendingState, targetState)) return true;
    setFailed(1);
    return false;
}

bool WindowsService::start(int argc, const char* const* argv) {
    svc::Status status;
    int32_t result = svc::queryStatus(serviceName_.c_str(), status);
    // Only a stopped service is started, and one that already runs counts as success. In a pending
    // or paused state nothing is requested, and the failure is reported with result still OK.
    if (result == svc::OK && status.state == svc::STOPPED) {
        std::vector<std::string> arguments;
        // A null argument becomes an empty string, so the ones after it keep their positions. A
        // null argv gives no arguments, whatever argc says.
        for (int i = 0; i < argc && argv != nullptr; ++i) arguments.emplace_back(argv[i] != nullptr ? argv[i] : "");
        result = svc::startService(serviceName_.c_str(), arguments);
        if (result == svc::OK) return awaitRequestedState(serviceName_, svc::START_PENDING, svc::RUNNING);
    } else if (result == svc::OK && status.state == svc::RUNNING) {
        return true;
    }
    return actionFailed(result, "Failed to start \"%s\"", serviceName_.c_str());
}

bool WindowsService::stop(const char* serviceName) {
    util::String name = nameOr(serviceName);
    std::printf("The \"%s\" service is stopping...\n", name.c_str());
    // The wait below can last for many polls; without the flush the line might appear only after
    // it.
    std::fflush(stdout);
    svc::Status status;
    int32_t result = svc::queryStatus(name.c_str(), status);
    if (result == svc::OK && status.state == svc::RUNNING) {
        result = svc::controlService(name.c_str(), svc::CONTROL_STOP, status);
        if (result == svc::OK) return awaitRequestedState(name, svc::STOP_PENDING, svc::STOPPED);
    } else if (result == svc::OK && status.state == svc::STOPPED) {
        return true;
    }
    return actionFailed(result, "Failed to stop \"%s\"", name.c_str());
}

bool WindowsService::enumerate(std::vector<svc::Entry>& services) {
    int32_t result = svc::enumerate(services);
    if (result != svc::OK) {
        reportWindowsError(result, "Failed to enumerate services");
        setFailed(1);
        return false;
    }
    return true;
}

util::String WindowsService::listingLine(const util::String& name, int32_t state) {
    util::String line;
    // The name "demo" takes 7 characters with its blanks, so 41 dots follow up to width 48, then a
    // blank and the state. A name of 45 characters or more gets no dots.
    line.append("  ").append(name).append(" ");
    while (line.length() < LISTING_WIDTH) line.append('.');
    line.append(" ").append(stateListingName(state));
    return line;
}

void WindowsService::printListing(const svc::Entry& entry) {
    std::printf("%s\n", listingLine(entry.name.c_str(), entry.status.state).c_str());
    if (getAppLog().isLoggable(util::Log::CONFIG)) {
        svc::Config config;
        // The configuration needs a further query for each service, made only at this log level.
        // If it fails, an empty line takes the place of the details and the listing goes on.
        if (svc::queryConfig(entry.name, config) == svc::OK) {
            std::printf("    Command: %s\n    Account: %s\n    Startup: %s\n", config.commandLine.c_str(),
                        config.account.c_str(), startTypeListingName(config.startType).c_str());
        } else {
            std::printf("\n");
        }
    }
}

bool WindowsService::list() {
    std::vector<svc::Entry> services;
    if (!enumerate(services)) return false;
    std::printf("Currently installed \"%s\" services:\n", serviceName_.c_str());
    for (const svc::Entry& entry : services) {
        // A prefix match: without an instance set, "demo 1.2 x64" also finds "demo 1.2 x64 (a)".
        // With an instance set, the closing bracket narrows it to that one.
        if (util::String(entry.name.c_str()).startsWith(serviceName_)) printListing(entry);
    }
    std::fflush(stdout);
    return true;
}

bool WindowsService::listAll() {
    std::vector<svc::Entry> services;
    if (!enumerate(services)) return false;
    std::printf("Currently installed quorVanel services:\n");
    for (const svc::Entry& entry : services) {
        util::String name(entry.name.c_str());
        // The length is tested first so that substring never asks for more characters than a short
        // name has. The first prefix is compared without regard to case, the second exactly.
        bool ours = (name.length() >= 9 && name.substring(0, 9).equalsIgnoreCase("quorVanel")) ||
                    name.startsWith("Halvering");
        if (ours) printListing(entry);
    }
    std::fflush(stdout);
    return true;
}

bool WindowsService::uninstallAll() {
    std::vector<svc::Entry> services;
    if (!enumerate(services)) return false;
    std::printf("Uninstalling all instances of \"%s\" service:\n", serviceName_.c_str());
    std::fflush(stdout);
    for (const svc::Entry& entry : services) {
        if (!util::String(entry.name.c_str()).startsWith(serviceName_)) continue;
        // The state comes from the listing made before the loop. A service that was not stopped
        // then must be stopped first, and uninstall is not called if that fails.
        bool done = (entry.status.state == svc::STOPPED || stop(entry.name.c_str())) && uninstall(entry.name.c_str());
        if (!done) {
            setFailed(1);
            // The first failure ends the loop. Services removed before it stay removed, and those
            // after it are not touched.
            return false;
        }
        std::printf("The \"%s\" service was uninstalled.\n", entry.name.c_str());
        std::fflush(stdout);
    }
    return true;
}

// The service that is changed is the one named by the argument: it gains or loses a dependency on
// this object's service.
bool WindowsService::setDependency(const char* serviceName, bool add) {
    util::String other = nameOr(serviceName);
    svc::Config config;
    int32_t result = svc::queryConfig(other.c_str(), config);
    if (result != svc::OK) {
        return actionFailed(result, "Failed to lookup depending services for \"%s\"", serviceName_.c_str());
    }
    std::vector<std::string> dependencies;
    for (const std::string& d : config.dependencies) {
        // The list is written back as a whole, so the other dependencies have to be copied over.
        // Removal drops every entry equal to this service's name; if there is none, the list goes
        // back unchanged.
        if (add || d != serviceName_.c_str()) dependencies.push_back(d);
    }
    if (add) dependencies.emplace_back(serviceName_.c_str());
    result = svc::changeDependencies(other.c_str(), dependencies);
    if (result != svc::OK) {
        return actionFailed(result, add ? "Failed to set dependencies for service \"%s\"" : "Failed to remove dependencies from service \"%s\"",
                    other.c_str());
    }
    if (getAppLog().isLoggable(util::Log::INFO)) {
        std::string joined;
        for (const std::string& d : dependencies) joined += (joined.empty() ? "" : ", ") + d;
        std::printf("Service \"%s\" now depending on: %s\n", other.c_str(), joined.c_str());
        std::fflush(stdout);
    }
    return true;
}

bool WindowsService::runAsService() {
    log(util::Log::INFO, "Starting \"%s\" as service...", serviceName_.c_str());
    int32_t result = svc::runDispatcher(serviceName_.c_str(), &WindowsService::serviceMain);
    if (result == svc::OK) {
        // OK means that the dispatcher did its work, not that the service ended well. The stopped
        // event is therefore left out when a failure was marked, though the answer is still true.
        if (getFailed() == 0) reportEvent(events::SUCCESS, EVENT_STOPPED, serviceName_.c_str());
        log(util::Log::INFO, "Service \"%s\" was stopped.", serviceName_.c_str());
        return true;
    }
    printBanner(getName().c_str());
    util::String text;
    text.format("Failed to start service \"%s\"", serviceName_.c_str());
    reportWindowsError(result, text.c_str());
    if (result == svc::ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
        error("%s cannot be run as a console application. When using the -service parameter be sure to "
              "specify one of the valid arguments as listed below.",
              getName().c_str());
        // The message above promises a list of valid arguments, so help is requested and quiet
        // mode is switched off.
        setHelpRequested(true);
        setQuiet(false);
    }
    setFailed(1);
    return false;
}

void WindowsService::serviceMain(int32_t argc, char** argv) {
    WindowsService* app = current();
    if (app == nullptr) return;
    const char* name = app->serviceName_.c_str();
    app->printBanner(app->getName().c_str());
    app->log(util::Log::INFO, "Initializing service \"%s\"...", name);
    if (app->verboseEvents_) app->reportEvent(events::INFORMATION, EVENT_MESSAGE, name, "Initializing serivce...");
    // No handle is stored yet, so this only records the state. The controller first hears of it
    // from the setStatus call at the start of startService.
    app->setStatus(svc::START_PENDING, 0);
    int32_t error = svc::OK;
    svc::StatusHandle handle = svc::registerControlHandler(name, &WindowsService::controlHandler, &error);
    if (handle == 0) {
        util::String text;
        text.format("Failed register service \"%s\"", name);
        app->reportWindowsError(error, text.c_str());
        app->setFailed(1);
    } else {
        {
            // controlHandler can be called as soon as it is registered, so the handle is stored
            // under the lock. A request that arrives before this finds handle 0 and sends no
            // status.
            std::lock_guard<std::mutex> lock(app->statusMutex_);
            app->statusHandle_ = handle;
        }
        if (app->startService(argc, argv)) {
            int code = app->run();
            if (code == 0) {
                app->setStatus(svc::STOPPED, 0);
                return;
            }
            app->log(util::Log::SEVERE, "Service exit code: %d", code);
        } else {
            app->setFailed(1);
        }
    }
    // A failed registration, a failed startService and a run that ends with a nonzero code all
    // arrive here. The run's own code appears only in the log; the status carries one general
    // error. After a failed registration there is no handle, so nothing is sent.
    app->setStatus(svc::STOPPED, svc::ERROR_EXCEPTION_IN_SERVICE);
}

bool WindowsService::startService(int argc, char** argv) {
    setStatus(svc::START_PENDING, 0);
    // The first argument is not an additional one, so a start without parameters has argc 1 and
    // skips initialize.
    if (argc > 1) {
        util::String joined;
        for (int i = 1; i < argc; ++i) joined.append(" ").append(argv[i]);
        log(util::Log::INFO, "Processing additional service parameters (executable <args>):");
        log(util::Log::INFO, "  \"%s\"%s", getExecutablePath().c_str(), joined.c_str());
        // A copy, so that the first entry can be replaced without changing the caller's array.
        // {"demo", "-port", "80"} becomes {<executable>, "-port", "80"}, the form of an ordinary
        // command line.
        std::vector<const char*> arguments(argv, argv + argc);
        arguments[0] = getExecutablePath().c_str();
        if (verboseEvents_) {
            util::String text = util::String("Initialize service with additional parameters: ") +
                                getExecutablePath() + joined;
            reportEvent(events::INFORMATION, EVENT_MESSAGE, serviceName_.c_str(), text.c_str());
        }
        // The state is still START_PENDING on this path; serviceMain reports STOPPED after the
        // false answer.
        if (!initialize(argc, arguments.data())) return false;
    }
    {
        // This block ends before setStatus is called, because setStatus locks the same mutex
        // itself.
        std::lock_guard<std::mutex> lock(statusMutex_);
        status_.win32ExitCode = 0;
        status_.checkPoint = 0;
        status_.waitHint = 0;
    }
    setStatus(svc::RUNNING, 0);
    running_.store(true);
    return true;
}

void WindowsService::onStop() {
    // Only announces the stop and clears the flag. STOPPED is sent by serviceMain, after run has
    // returned.
    setStatus(svc::STOP_PENDING, 0);
    running_.store(false);
}

void WindowsService::controlHandler(int32_t control) {
    WindowsService* app = current();
    if (app == nullptr) return;
    if (app->verboseEvents_) {
        util::String text;
        text.format("Service control request: %s service", controlName(control));
        app->reportEvent(events::INFORMATION, EVENT_MESSAGE, app->serviceName_.c_str(), text.c_str());
    }
    switch (control) {
        case svc::CONTROL_STOP: app->onStop(); break;
        case svc::CONTROL_PAUSE: app->onPause(); break;
        case svc::CONTROL_CONTINUE: app->onContinue(); break;
        case svc::CONTROL_INTERROGATE: app->onInterrogate(); break;
        case svc::CONTROL_SHUTDOWN: app->onShutdown(); break;
        default: break;
    }
    // The status is sent again after every request, even one the switch ignores, so an
    // interrogation is answered whatever onInterrogate does.
    std::lock_guard<std::mutex> lock(app->statusMutex_);
    app->reportStatusLocked();
}

const char* WindowsService::startTypeName(int32_t startType) {
    static const char* const names[] = {"system boot", "system startup", "automatic", "manual", "disabled"};
    // The value is the index, so the order of the names must not change: 2 gives "automatic". The
    // range test comes first, and a negative value gives "<unknown>".
    return startType >= 0 && startType <= 4 ? names[startType] : "<unknown>";
}

util::String WindowsService::startTypeListingName(int32_t startType) {
    static const char* const names[] = {"Boot", "On System Startup", "Automatic", "Manual", "Disabled"};
    // Uses the same order as startTypeName, but a value outside 0 to 4 is shown as its number.
    return startType >= 0 && startType <= 4 ? util::String(names[startType]) : util::String::valueOf(startType);
}

const char* WindowsService::stateName(int32_t state) {
    static const char* const names[] = {"STOPPED", "START PENDING", "STOP PENDING", "RUNNING",
                                        "CONTINUE PENDING", "PAUSE PENDING", "PAUSED"};
    // States count from 1, hence the shift: 4 gives index 3, "RUNNING".
    return state >= 1 && state <= 7 ? names[state - 1] : "<unknown>";
}

const char* WindowsService::stateListingName(int32_t state) {
    static const char* const names[] = {"Stopped", "Start pending", "Stop pending", "STARTED",
                                        "Continue pending", "Pause pending", "Paused"};
    // An unknown state gives an empty string, so its line in the listing ends after the dots and a
    // blank.
    return state >= 1 && state <= 7 ? names[state - 1] : "";
}

const char* WindowsService::controlName(int32_t control) {
    static const char* const names[] = {"STOP", "PAUSE", "CONTINUE", "INTERROGATE", "SHUTDOWN"};
    // Values outside 1 to 5, such as 128, get the last text, which matches the default branch of
    // controlHandler.
    return control >= 1 && control <= 5 ? names[control - 1] : "<user defined> (ignore)";
}

}  // namespace apputil
