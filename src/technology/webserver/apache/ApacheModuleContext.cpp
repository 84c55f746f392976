/*
 * Ties the agent core, the metrics object and an optional metrics thread to one server process,
 * and logs the limits of the server's process model. The constructor builds on what it made
 * before: the metrics get the core's log and report pool, the thread gets a plain pointer to the
 * metrics, so the destructor goes the opposite way. A forked child drops the thread object without
 * stopping it. The limits come from a table whose rows decide for themselves which kind of server
 * they suit.
 */
#include "technology/webserver/apache/ApacheModuleContext.h"

#include <cstring>

#include "technology/webserver/SubAgentCore.h"
#include "technology/webserver/TriggerReceiver.h"
#include "technology/webserver/apache/ApacheMetrics.h"
#include "technology/webserver/apache/ServerFunctions.h"
#include "util/EntryGuard.h"
#include "util/Log.h"

namespace technology::apache {

namespace {

// APR takes one function for the end of the pool and another for a child process; only the second
// has work here, so this one fills the first place.
apr_status_t noCleanup(void*) { return APR_SUCCESS; }

// When the agent's runtime prepares a child process, the server's pools get their clean-ups for
// exec too. Where the agent shares the server's runtime library, the runtime does that itself.
apr_status_t serverCleanupForExec(void*) {
    return util::guardEntry<apr_status_t>(
        {"serverCleanupForExec", "src\\technology\\webserver\\apache\\ApacheModuleContext", __LINE__}, util::noLog,
        APR_SUCCESS, [&]() -> apr_status_t {
            // The addresses are compared because this function itself runs inside the clean-up
            // walk: calling the same copy of the runtime would enter that walk again.
            void (*serverFunction)() = server().apr_pool_cleanup_for_exec;
            if (serverFunction != nullptr && serverFunction != &::apr_pool_cleanup_for_exec) serverFunction();
            return APR_SUCCESS;
        });
}

struct MpmSetting {
    const char* name;
    int query;
    const char* suffix;
    const char* unit;
    // Which servers the line is for.
    bool (*applies)(bool prefork, bool winnt);
};

// The two rows with the same name exclude each other. With a query result of 16, a prefork server
// logs "16 [procs]", while a server that is neither prefork nor winnt logs "16*ThreadsPerChild
// [threads]".
const MpmSetting MPM_SETTINGS[] = {
    {"ServerLimit", 4, "", "procs", [](bool, bool winnt) { return !winnt; }},
    {"ThreadLimit", 5, "", "threads/proc", [](bool prefork, bool) { return !prefork; }},
    {"MaxClients==MaxRequestWorkers", 1, "", "procs", [](bool prefork, bool winnt) { return prefork && !winnt; }},
    {"ThreadsPerChild", 6, "", "threads/proc", [](bool prefork, bool) { return !prefork; }},
    {"MaxClients==MaxRequestWorkers", 12, "*ThreadsPerChild", "threads",
     [](bool prefork, bool winnt) { return !prefork && !winnt; }},
    {"MinSpareThreads", 8, "", "threads", [](bool prefork, bool winnt) { return !prefork && !winnt; }},
    {"MaxSpareThreads", 10, "", "threads", [](bool prefork, bool winnt) { return !prefork && !winnt; }},
    {"MinSpareServers", 7, "", "procs", [](bool prefork, bool) { return prefork; }},
    {"MaxSpareServers", 9, "", "procs", [](bool prefork, bool) { return prefork; }},
    {"MaxRequestsPerChild", 11, "", "reqs", [](bool, bool) { return true; }},
};

}  // namespace

ApacheModuleContext::ApacheModuleContext(std::unique_ptr<ws::SubAgentCore> core) : core_(std::move(core)) {
    server().apr_pool_cleanup_register(pool_.getPool(), nullptr, &noCleanup, &serverCleanupForExec);
    util::Log* log = core_->getLog();
    util::Log::logAt(log, util::Log::FINE, "ApacheModuleContext: setting up");
    metrics_ = std::make_unique<ApacheMetrics>(log, core_->getReportPool());
    // In other modes, or with the metrics switched off, triggerThread_ stays null, which is why
    // the destructor and afterFork test it first.
    if (core_->getMode() == ws::SubAgentParameters::MODE_THREADS) {
        if (core_->getSettings().enableWebserverMetrics) {
            triggerThread_ =
                std::make_unique<ws::TriggerReceiverThread>(metrics_.get(), ws::TriggerReceiver::fromCore(*core_));
        } else {
            util::Log::logAt(log, util::Log::INFO, "Apache web server metrics disabled");
        }
    }
    logMpmSettings(log);
}

ApacheModuleContext::~ApacheModuleContext() {
    util::Log::logAt(core_->getLog(), util::Log::FINE, "ApacheModuleContext: tearing down");
    // The thread works with a plain pointer to the metrics, so it must have ended before they go.
    // The core is last because the metrics were built with its log and report pool.
    if (triggerThread_) {
        triggerThread_->stop();
        triggerThread_.reset();
    }
    metrics_.reset();
    core_.reset();
}

void ApacheModuleContext::afterFork() {
    // A fork copies only the calling thread, so in the child this object stands for a thread that
    // does not run. It is told so before it is destroyed, and the destructor later finds a null
    // pointer and has nothing to stop.
    if (triggerThread_) triggerThread_->forgetAfterFork();
    triggerThread_.reset();
}

void ApacheModuleContext::logMpmSettings(util::Log* log) {
    if (!util::Log::isLoggable(log, util::Log::INFO)) return;
    bool compiledIn = false;
    const char* name = findMpmModuleName(compiledIn);
    // With an unknown module both flags are false, so the rows for a threaded server that is not
    // winnt are logged.
    const bool prefork = name != nullptr && std::strstr(name, "prefork") != nullptr;
    const bool winnt = name != nullptr && std::strstr(name, "winnt") != nullptr;
    log->log(util::Log::INFO, "Apache MPM settings:");
    log->log(util::Log::INFO, "- MPM module: %s (%s)", name != nullptr ? name : "<unknown MPM module>",
             compiledIn ? "compiled-in" : "from a DSO");
    for (const MpmSetting& setting : MPM_SETTINGS) {
        if (!setting.applies(prefork, winnt)) continue;
        int value = 0;
        // A limit the server cannot answer for is left out of the log, and so is a negative one; a
        // zero is printed.
        if (server().ap_mpm_query == nullptr || server().ap_mpm_query(setting.query, &value) != APR_SUCCESS ||
            value < 0) {
            continue;
        }
        log->log(util::Log::INFO, "- %s: %d%s [%s]", setting.name, value, setting.suffix, setting.unit);
    }
}

}  // namespace technology::apache
