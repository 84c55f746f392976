/*
 * Drives one agent service from command line to exit status. agentMain builds the host and lets
 * selectAgentService match the program's file name to an entry, strip the service options and
 * obtain a record; run then starts, runs and releases records until a stop, a failure or the
 * restart limit ends the loop. The run loop and the stop paths meet in the current record, guarded
 * by a mutex, and in a stop flag that the loop checks before and after each start. The process
 * status comes from the failed flag, so a path that must end non-zero has to set it.
 */
#include "launcher/host/AgentHost.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "launcher/apputil/CommandLine.h"
#include "platform/ConsoleControl.h"
#include "platform/EventLog.h"
#include "platform/ServiceControl.h"
#include "util/Apr.h"
#include "util/ExecutablePath.h"
#include "util/HandOverState.h"
#include "util/Path.h"

// The bootstrap's service entries; each is present only in a program that links it.
extern "C" {
AgentService* getHostAgentService(int32_t argc, char** argv) __attribute__((weak));
void releaseHostAgentService(AgentService* service) __attribute__((weak));
AgentService* getWebserverAgentService(int32_t argc, char** argv) __attribute__((weak));
void releaseWebserverAgentService(AgentService* service) __attribute__((weak));
AgentService* getZAgentService(int32_t argc, char** argv) __attribute__((weak));
void releaseZAgentService(AgentService* service) __attribute__((weak));
}

namespace launcher::host {

namespace events = platform::eventlog;

namespace {

// The console handler is a plain function without a context argument, so it finds its host through
// this pointer. The constructor sets it and the destructor clears it.
std::atomic<AgentHost*> processHost{nullptr};

constexpr const char* RELEASED_WARNING = "Trying to terminate service, but service was already released!";

bool isHelp(const char* argument) {
    const util::String text(argument);
    return text.equals("-?") || text.equals("/?") || text.equals("-h") || text.equals("--help");
}

// Matches the text anywhere in the argument, so both "debugflags" and "-x=debugflags" count.
bool mentionsDebugFlags(const char* argument) { return util::String(argument).indexOf("debugflags") >= 0; }

bool onConsoleEvent(int32_t event) {
    AgentHost* host = AgentHost::current();
    return host != nullptr && host->handleConsoleEvent(event);
}

// The clock of the service's shared restart bound.
int64_t restartClock() { return platform::service::monotonicMicros(); }

}  // namespace

const char* const AgentHost::OPTIONS_TEXT =
    "\nAvailable options:\n   -?                 Print this help message\n   -instance <name>   Instance name\n"
    "   -service           install/uninstall  (un)install Windows Service\n"
    "                      (uninstall might require you to log off)\n";

// An entry that is not linked has a null address here. It stays in the table, so its program name
// is still recognised and selectAgentService can report that the service is not carried.
std::vector<ServiceEntry> AgentHost::programServices() {
    return {
        {"qvhostagent", "Quorvanel Host Agent", &getHostAgentService, &releaseHostAgentService},
        {"qvwsagent", "Quorvanel Web Server Agent", &getWebserverAgentService, &releaseWebserverAgentService},
        {"qvzagent", "Quorvanel Tolvar Agent", &getZAgentService, &releaseZAgentService},
    };
}

AgentHost::AgentHost(std::vector<ServiceEntry> services)
    : WindowsService("", 0, nullptr), services_(std::move(services)), clock_(&restartClock) {
    processHost.store(this);
}

// Console events that still wait are woken first. The pointer is cleared only if it still names
// this host, so a host constructed later stays current.
AgentHost::~AgentHost() {
    markRunEnded();
    AgentHost* self = this;
    processHost.compare_exchange_strong(self, nullptr);
}

AgentHost* AgentHost::current() { return processHost.load(); }

// For example "/opt/bin/QvHostAgent.bin" gives "qvhostagent", while ".profile" keeps its leading
// dot. Only the last suffix goes: "qvzagent.1.bin" becomes "qvzagent.1", which matches no entry.
// The cast to unsigned char matters because tolower is undefined for negative values other than
// EOF.
util::String AgentHost::baseNameOf(const util::String& programPath) {
    util::String name = programPath.substring(programPath.lastIndexOf('/') + 1);
    int32_t dot = name.lastIndexOf('.');
    if (dot > 0) name = name.substring(0, dot);
    std::string lower(name.c_str());
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return util::String(lower.c_str());
}

bool AgentHost::hasService() {
    std::lock_guard<std::mutex> lock(serviceMutex_);
    return service_ != nullptr;
}

// Runs once before the loop and again for each restart. A false result covers help, a completed
// service action, an unknown name, a service that is not carried and a null record; of these, this
// method sets the failed flag only for the unknown name and the service that is not carried.
bool AgentHost::selectAgentService(int argc, char** argv) {
    // On a restart argv points into the strings of arguments_ itself. Appending again would double
    // the arguments and could move the strings while they are being read.
    if (!argumentsKept_) {
        argumentsKept_ = true;
        for (int i = 0; i < argc && argv != nullptr; ++i) arguments_.emplace_back(argv[i] != nullptr ? argv[i] : "");
    }
    util::String program;
    {
        char* path = nullptr;
        apr_size_t length = 0;
        if (util::getExecutablePath(nullptr, &path, &length) == APR_SUCCESS) {
            program = util::String(path, static_cast<int32_t>(length > PROGRAM_PATH_LIMIT ? PROGRAM_PATH_LIMIT : length));
            std::free(path);
        }
    }
    program = util::Path::normalize(program);
    util::storeAgentCorePath(program.c_str());
    const util::String baseName = baseNameOf(program);

    const ServiceEntry* chosen = nullptr;
    for (const ServiceEntry& entry : services_) {
        if (chosen == nullptr && baseName.equals(entry.baseName)) chosen = &entry;
    }
    if (chosen == nullptr) {
        std::fprintf(stderr, "%s is an unknown Agent Launcher\n", baseName.c_str());
        setFailed(1);
        return false;
    }
    setName(chosen->applicationName);
    setServiceName("");
    // Kept together with the chosen entry, so that releaseCurrent gives the record back to the
    // service that made it.
    releaseService_ = chosen->release;
    refreshExecutablePath();

    // The kept copies stay as they are: the options are removed from a vector of pointers.
    // A program started without even its own name gets an empty one.
    static char noName[] = "";
    std::vector<char*> pointers;
    for (int i = 0; i < argc && argv != nullptr; ++i) pointers.push_back(argv[i]);
    // parseServiceOptions sets argc to at least 1 and writes a null at argv[argc]. Without this
    // entry the vector would hold just the terminator and that write would fall past its end.
    if (pointers.empty()) pointers.push_back(noName);
    pointers.push_back(nullptr);
    int count = static_cast<int>(pointers.size()) - 1;
    if (parseServiceOptions(count, pointers.data())) {
        if (shouldPrintUsage()) std::printf("Usage: %s [options]\n%s", baseName.c_str(), OPTIONS_TEXT);
        return false;
    }
    if (chosen->get == nullptr) {
        std::fprintf(stderr, "%s: this program does not carry the service %s\n", baseName.c_str(), chosen->applicationName);
        setFailed(1);
        return false;
    }
    // The record is obtained without the lock, so a stop that arrives meanwhile is not held up. It
    // finds no record, but leaves the stop flag set for run to see.
    AgentService* record = chosen->get(count, pointers.data());
    std::lock_guard<std::mutex> lock(serviceMutex_);
    service_ = record;
    return record != nullptr;
}

// Compacts argv in place: the arguments to keep are collected first, then written back behind
// argv[0]. The caller must provide a writable slot at argv[argc] for the terminator. Help returns
// before argc, argv or the service mode is changed.
bool AgentHost::parseServiceOptions(int& argc, char** argv) {
    bool serviceGiven = false;
    bool verbose = false;
    util::String action;
    char* actionArgument = nullptr;
    util::String instance;
    std::vector<char*> kept;
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        if (argument == nullptr) continue;
        if (mentionsDebugFlags(argument)) verbose = true;
        if (isHelp(argument)) {
            setHelpRequested(true);
            return true;
        }
        const util::String text(argument);
        const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
        if (text.equals("-service")) {
            serviceGiven = true;
            // A repeated -service starts afresh, so "-service install -service" ends with no
            // action.
            action.clear();
            actionArgument = nullptr;
            // A "--" after -service is consumed and means that no action follows. Any other value
            // starting with '-' is left for the next pass as an option of its own.
            if (next != nullptr && util::String(next).equals("--")) {
                ++i;
            } else if (next != nullptr && next[0] != '-') {
                action = util::String(next);
                actionArgument = argv[i + 1];
                // The value is skipped by the loop, so it has to be checked for the debug flags
                // here.
                if (mentionsDebugFlags(next)) verbose = true;
                ++i;
            }
        } else if (text.equals("-instance")) {
            instance.clear();
            if (next != nullptr && next[0] != '-') {
                instance = util::String(next);
                if (mentionsDebugFlags(next)) verbose = true;
                ++i;
            }
        } else {
            kept.push_back(argv[i]);
        }
    }
    argc = 1 + static_cast<int>(kept.size());
    for (size_t k = 0; k < kept.size(); ++k) argv[1 + k] = kept[k];
    argv[argc] = nullptr;

    // Without -service, an -instance option and its value are still removed, but the name is not
    // used.
    if (!serviceGiven) {
        setServiceMode(false);
        return false;
    }
    setServiceMode(true);
    setServiceName(instance.c_str());
    setVerboseEvents(verbose);
    const char* name = getServiceName().c_str();
    // A bare -service asks for no action: the agent is to run in service mode.
    if (action.isEmpty()) return false;
    if (action.equals("install")) {
        // Works on a copy of the pointers, so replacing entry 0 leaves the program name in argv[0]
        // intact. What remains after the service options were removed becomes the parameters
        // passed to install.
        std::vector<const char*> arguments(argv, argv + argc);
        arguments[0] = "--";
        apputil::CommandLine commandLine;
        commandLine.parse(argc, arguments.data());
        util::TypedLinkedList<apputil::ConfValue> parameters;
        for (apputil::ConfValue* value = commandLine.first(); value != nullptr; value = commandLine.next()) {
            parameters.add(*value);
        }
        if (install(parameters)) std::printf("Service \"%s\" installed successfully.\n", name);
    } else if (action.equals("uninstall")) {
        if (uninstall(nullptr)) std::printf("Service \"%s\" uninstalled.\n", name);
    } else if (action.equals("uninstallall")) {
        uninstallAll();
    } else if (action.equals("start")) {
        std::printf("The \"%s\" service is starting...\n", name);
        std::fflush(stdout);
        if (start(0, nullptr)) std::printf("The \"%s\" service was started successfully.\n", name);
    } else if (action.equals("stop")) {
        if (stop(nullptr)) std::printf("The \"%s\" service was stopped successfully.\n", name);
    } else if (action.equals("list")) {
        list();
    } else if (action.equals("listall")) {
        listAll();
    } else {
        // Not an action: an argument of the service, which runs.
        argv[argc++] = actionArgument;
        argv[argc] = nullptr;
        return false;
    }
    std::fflush(stdout);
    return true;
}

// Detaches the record under the lock and releases it outside. A concurrent requestStop has either
// finished with the record or finds null, and a second call here does nothing.
void AgentHost::releaseCurrent() {
    AgentService* record = nullptr;
    {
        std::lock_guard<std::mutex> lock(serviceMutex_);
        record = service_;
        service_ = nullptr;
    }
    if (record != nullptr && releaseService_ != nullptr) releaseService_(record);
}

// The flag changes under the mutex so that a waiter cannot miss the wake-up between its check and
// its sleep. It is never reset, so repeated calls are harmless.
void AgentHost::markRunEnded() {
    std::lock_guard<std::mutex> lock(endMutex_);
    runEnded_ = true;
    endCondition_.notify_all();
}

void AgentHost::publishRestartsLeft(int32_t left) {
    // Set between runs only, while no agent of this program runs and reads the environment.
    setenv(QV_RESTARTS_LEFT_VARIABLE, std::to_string(left).c_str(), 1);
}

int AgentHost::run() {
    reportEvent(events::SUCCESS, EVENT_RUN_LOOP, getServiceName().c_str());
    // Marks the run as ended on every way out of this method, exceptions included.
    struct Ended {
        AgentHost& host;
        ~Ended() { host.markRunEnded(); }
    } ended{*this};
    // The first record was obtained before the loop; it reads the variable when it starts.
    // As a service, the restarts of this program and those of the service's supervisor count
    // against one bound.
    platform::service::RestartLimit ownLimit;
    platform::service::SharedRestartLimit serviceLimit(getServiceName().c_str());
    const bool shared = isServiceMode();
    auto left = [&] { return shared ? serviceLimit.left() : ownLimit.left(); };
    publishRestartsLeft(left());
    for (;;) {
        // The first pass normally finds the record from agentMain. After a restart releaseCurrent
        // has left none, so the kept arguments go through the whole selection again.
        if (!hasService()) {
            std::vector<char*> copies;
            for (std::string& argument : arguments_) copies.push_back(&argument[0]);
            copies.push_back(nullptr);
            selectAgentService(static_cast<int>(copies.size()) - 1, copies.data());
        }
        AgentService* record = nullptr;
        {
            // The pointer may be used after the lock is dropped because only this loop releases
            // records. The lock covers the handover to the stopping threads.
            std::lock_guard<std::mutex> lock(serviceMutex_);
            record = service_;
        }
        if (stopRequested_.load()) {
            // A record obtained for a run that will not come is given back.
            releaseCurrent();
            return 0;
        }
        if (record == nullptr) {
            setFailed(1);
            return 1;
        }
        if (!record->start(record->context)) {
            // What the failed start left (an agent, its threads) ends with the record's own
            // stop and run before the record is given back.
            record->stop(record->context);
            record->run(record->context);
            releaseCurrent();
            setFailed(1);
            return 1;
        }
        // A stop that came between the selection and the start found a service not yet
        // running; it is passed on now that the service runs.
        if (stopRequested_.load()) record->stop(record->context);
        // Blocks until the service ends. The record is released before the code is judged, so a
        // restart always begins without one.
        const int32_t code = record->run(record->context);
        releaseCurrent();
        if (code != EXIT_RESTART) {
            // A run that ended with a failure ends the program with it, for the supervisor.
            if (code != 0) setFailed(code);
            return code;
        }
        // Only exit code 23 gets here. The claim comes before publishing, so the number the next
        // record reads already counts this restart.
        if (!(shared ? serviceLimit.claim(clock_()) : ownLimit.claim(clock_()))) break;
        publishRestartsLeft(left());
    }
    std::fprintf(stderr, "Too many restart tries during last 10 minutes. Terminating %s.\n",
                 arguments_.empty() ? "" : arguments_[0].c_str());
    setFailed(1);
    return 1;
}

// The flag is set before the lock is taken, so a stop that finds no record still ends the loop at
// its next check. The lock is held during the record's stop, which keeps releaseCurrent from
// taking the record away; that stop must therefore not call back into methods that take
// serviceMutex_, which is not recursive.
void AgentHost::requestStop() {
    stopRequested_.store(true);
    std::lock_guard<std::mutex> lock(serviceMutex_);
    if (service_ != nullptr) {
        service_->stop(service_->context);
    } else {
        reportEvent(events::WARNING, EVENT_MESSAGE, RELEASED_WARNING);
    }
}

void AgentHost::onStop() {
    WindowsService::onStop();
    requestStop();
}

// Returns true for a handled event whether the run ended or the wait timed out. If the run is
// already over, the predicate holds and there is no wait.
bool AgentHost::handleConsoleEvent(int32_t event) {
    if (event != platform::console::CTRL_C && event != platform::console::CTRL_BREAK &&
        event != platform::console::CLOSE) {
        return false;
    }
    requestStop();
    // The service gets time to end; here the answer does not end the process, so it comes as
    // soon as the run loop is over.
    std::unique_lock<std::mutex> lock(endMutex_);
    endCondition_.wait_for(lock, std::chrono::milliseconds(CONSOLE_STOP_WAIT_MILLIS), [this] { return runEnded_; });
    return true;
}

}  // namespace launcher::host

int agentMain(int argc, char** argv) {
    using launcher::host::AgentHost;
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    // Declared outside the try block, so the runtime outlives the host that is destroyed inside
    // it.
    util::AprInitializer runtime;
    // Stays 1 when constructing the host throws, since no failed flag exists to read then.
    int status = 1;
    try {
        auto host = std::make_unique<AgentHost>();
        platform::console::setControlHandler(&launcher::host::onConsoleEvent);
        try {
            if (host->selectAgentService(argc, argv)) {
                if (host->isServiceMode()) {
                    // A service has no console; its stop comes from the dispatcher.
                    platform::console::removeControlHandler();
                    host->runAsService();
                } else {
                    // The return value is not needed: run also puts its non-zero codes in the
                    // failed flag, which is read below.
                    host->run();
                }
            }
        } catch (const std::exception& e) {
            util::String text;
            text.format("Error while running agent: %s", e.what());
            if (text.length() > AgentHost::ERROR_TEXT_LIMIT) text = text.substring(0, AgentHost::ERROR_TEXT_LIMIT);
            std::fprintf(stderr, "%s", text.c_str());
            host->reportEvent(platform::eventlog::ERROR, AgentHost::EVENT_MESSAGE, text.c_str());
            host->setFailed(1);
        }
        status = host->getFailed();
        // Needed when run was never entered, for example after help, as a console event may be
        // waiting for the end. The handler is removed before the host it would look up is
        // destroyed.
        host->markRunEnded();
        platform::console::removeControlHandler();
        host.reset();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Error while running agent: %.1000s", e.what());
    }
    return status;
}
