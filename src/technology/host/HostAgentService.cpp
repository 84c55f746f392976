/*
 * Runs the host agent as a service behind a record of three callbacks that getHostAgentService
 * hands to the launcher. start creates and initialises the agent, run blocks until the running
 * flag is cleared, then destroys the agent and returns the exit code, and stop clears that flag
 * while run is waiting. All of them share one static state, whose mutex guards the options and the
 * agent pointer. The callbacks are noexcept and go through guardEntry, which gets the result to
 * return on a failure.
 */
#include "technology/host/HostAgentService.h"

#include <apr_time.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "technology/host/HostAgent.h"
#include "util/EntryGuard.h"
#include "util/Log.h"

namespace technology::host {

namespace {

struct ServiceState {
    std::mutex mutex;
    std::vector<std::string> options;  // under mutex
    HostAgent* agent = nullptr;        // under mutex
    // Set by start and cleared by stop or by a start that throws; atomic because run polls it
    // without the mutex.
    std::atomic<bool> running{false};
};

// Destroyed with the library: the launcher loads and unloads the agent library once per run of
// the service, and state kept on the heap would be lost at every unload. By then the run has
// destroyed the agent, so nothing uses the state any more.
ServiceState& state() {
    static ServiceState instance;
    return instance;
}

}  // namespace

// Copies the texts, so the caller's array need not outlive the call. Null entries are skipped, and
// a null array leaves an empty list.
void HostAgentService::setOptions(int32_t count, const char* const* options) {
    std::vector<std::string> copies;
    for (int32_t i = 0; options != nullptr && i < count; ++i) {
        if (options[i] != nullptr) copies.emplace_back(options[i]);
    }
    ServiceState& service = state();
    std::lock_guard<std::mutex> guard(service.mutex);
    // The swap keeps the lock short: the copies were made before it, and the old strings are freed
    // after the guard has released it.
    service.options.swap(copies);
}

bool HostAgentService::start(void*) {
    ServiceState& service = state();
    // Set before the agent exists, so that a stop arriving during init is not overwritten and run
    // then ends at once.
    service.running.store(true);
    HostAgent* previous = nullptr;
    try {
        std::vector<std::string> options;
        {
            std::lock_guard<std::mutex> guard(service.mutex);
            options = service.options;
            previous = service.agent;
            service.agent = nullptr;
        }
        // An agent left by an earlier start is deleted outside the lock, because its destructor
        // shuts channels down and stop would have to wait for it.
        delete previous;
        previous = nullptr;
        HostAgent* agent = new HostAgent(nullptr);
        const char* restartsLeft = std::getenv(QV_RESTARTS_LEFT_VARIABLE);
        // Only the exact text "0" forbids a restart; an unset variable or "3" allows it.
        agent->setRestartAllowed(restartsLeft == nullptr || std::strcmp(restartsLeft, "0") != 0);
        {
            std::lock_guard<std::mutex> guard(service.mutex);
            // Stored before init, so the entry guard can reach the agent's log when init throws.
            // The agent then stays here until the next start or run removes it.
            service.agent = agent;
        }
        std::vector<const char*> arguments;
        arguments.reserve(options.size());
        // These pointers refer to the local copy of the options, so a concurrent setOptions cannot
        // invalidate them during init.
        for (const std::string& option : options) arguments.push_back(option.c_str());
        return agent->init(static_cast<int32_t>(arguments.size()), arguments.data(),
                           technology::sdk::SDKAgent::SUBTECHNOLOGY_HOST);
    } catch (...) {
        // Reported by the entry's guard.
        service.running.store(false);
        throw;
    }
}

int32_t HostAgentService::run(void*) {
    ServiceState& service = state();
    while (service.running.load()) apr_sleep(POLL_MICROS);
    HostAgent* agent = nullptr;
    {
        std::lock_guard<std::mutex> guard(service.mutex);
        agent = service.agent;
        // From here on the agent belongs to run alone: a later stop or getCurrentAgent finds null.
        service.agent = nullptr;
    }
    if (agent == nullptr) return 0;
    // Read before the agent is deleted; EXIT_RESTART passes the restart request on to the
    // launcher.
    const int32_t code = agent->isRestartRequested() ? EXIT_RESTART : 0;
    try {
        util::Log* log = agent->getLog();
        // A restart command's shutdown has closed the log file; the lines of the end go there too.
        if (log != nullptr) log->reopen();
        if (util::Log::isLoggable(log, util::Log::INFO)) {
            log->log(util::Log::INFO, "HostAgent terminated, return code: %d", static_cast<int>(code));
        }
        delete agent;
    } catch (...) {
        // The agent's destructor reports its own failures; the exit code stands.
    }
    return code;
}

// Only signals the end; run notices it after its current sleep of POLL_MICROS. The mutex is held
// while logging, so run cannot take the agent out and delete it meanwhile.
bool HostAgentService::stop(void*) {
    ServiceState& service = state();
    std::lock_guard<std::mutex> guard(service.mutex);
    if (service.agent != nullptr) {
        util::Log* log = service.agent->getLog();
        if (util::Log::isLoggable(log, util::Log::INFO)) log->log(util::Log::INFO, "Stopping HostAgent Service...");
    }
    service.running.store(false);
    return true;
}

// The lock covers only the reading of the pointer, which stays owned by the service; run deletes
// the agent once running is cleared.
HostAgent* HostAgentService::getCurrentAgent() {
    ServiceState& service = state();
    std::lock_guard<std::mutex> guard(service.mutex);
    return service.agent;
}

bool HostAgentService::isRunning() { return state().running.load(); }

namespace {

constexpr const char* SOURCE = "src\\technology\\host\\HostAgentService";

// Handed to the guard as a function because start creates the agent only after the guard has been
// entered.
util::Log* agentLog() {
    HostAgent* agent = HostAgentService::getCurrentAgent();
    return agent != nullptr ? agent->getLog() : nullptr;
}

bool startService(void* context) noexcept {
    return util::guardEntry({"start", SOURCE, __LINE__}, agentLog, false,
                            [&] { return HostAgentService::start(context); });
}

int32_t runService(void* context) noexcept {
    return util::guardEntry<int32_t>({"run", SOURCE, __LINE__}, agentLog, 0,
                                     [&] { return HostAgentService::run(context); });
}

bool stopService(void* context) noexcept {
    return util::guardEntry({"stop", SOURCE, __LINE__}, agentLog, false,
                            [&] { return HostAgentService::stop(context); });
}

}  // namespace

}  // namespace technology::host

// Runs ahead of start, so the guard gets noLog and the standard-error site. Null comes back when
// the record cannot be allocated or an exception was caught.
extern "C" AgentService* getHostAgentService(int32_t argc, char** argv) {
    return util::guardEntry<AgentService*>(
        {"getHostAgentService", technology::host::SOURCE, __LINE__, util::EntrySite::STANDARD_ERROR}, util::noLog,
        nullptr, [&]() -> AgentService* {
            technology::host::HostAgentService::setOptions(argc, argv);
            AgentService* service = new (std::nothrow) AgentService();
            if (service == nullptr) return nullptr;
            service->context = nullptr;
            service->start = &technology::host::startService;
            service->run = &technology::host::runService;
            service->stop = &technology::host::stopService;
            return service;
        });
}

// Frees the record only; the agent is deleted by run or by a following start.
extern "C" void releaseHostAgentService(AgentService* service) {
    delete service;
}
