/*
 * Builds the sub-agent that runs inside a web server process and keeps it working across forks.
 * createSubAgentCore reads the ini file, opens the log, attaches the shared-memory segment and
 * gathers the properties, then hands log, host and a copy of the properties to SubAgentCoreImpl.
 * The core registers with the master through sendSubAgentProperties, which the keepalive thread
 * calls, and takes new configuration from the segment in checkForConfigurationUpdate. The fork
 * hooks cover the log locks at the fork itself; checkForFork later renews what a child inherited,
 * so a child must call it before it relies on the core. mutex_ guards the properties and the last
 * status, which several threads use.
 */
#include "technology/webserver/SubAgentCore.h"

#include <apr_time.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "agent/StartupInfo.h"
#include "agent/config/ConfigFile.h"
#include "agent/crashhandler/WindowsCrashHandler.h"
#include "platform/Module.h"
#include "platform/Thread.h"
#include "technology/webserver/CookieDomainResolver.h"
#include "technology/webserver/KeepaliveThread.h"
#include "technology/webserver/WsaTag.h"
#include "technology/webserver/config/WebserverConfiguration.h"
#include "technology/webserver/config/WebserverConfigurationHost.h"
#include "technology/webserver/foundation/LayoutVersion.h"
#include "technology/webserver/foundation/WebserverDebugFlags.h"
#include "technology/webserver/report/ReportLosses.h"
#include "technology/webserver/report/ReportPool.h"
#include "technology/webserver/report/UdpReportSink.h"
#include "util/AprException.h"
#include "util/AprPool.h"
#include "util/AutoLock.h"
#include "util/BuildInfo.h"
#include "util/EntryGuard.h"
#include "util/HandOverState.h"
#include "util/Log.h"
#include "util/Mutex.h"
#include "util/PlatformInfo.h"
#include "util/RandomGenerator.h"
#include "util/TimeProvider.h"
#include "util/UtcTime.h"

namespace technology::ws {

namespace {

constexpr const char* INI_FILE = "qvwsagent.ini";
// The default segment file in the agent's configuration directory; a sharedMemoryFileName among
// the ini options takes precedence over it.
constexpr const char* SHARED_MEMORY_FILE = "quorVanelWebServerSharedMemory";
constexpr const char* MASTER_PROGRAM = "qvwsagent";
constexpr int32_t CRASH_DUMP_KIND = 4;
// One bit of the debug flags: when set, createSubAgentCore replaces the monitor hook with delayed
// threads.
constexpr uint64_t DEBUG_WORKER_THREADS = 0x4000;
constexpr int64_t LOG_LINE_FLAGS = util::Log::FLAG_MICROS | util::Log::FLAG_PID | util::Log::FLAG_TID;

util::String decimal(int64_t value) { return util::String::valueOf(value); }

// Copies by length rather than up to a terminating zero, so a value with a zero byte inside
// arrives whole. A second call with the same name replaces the value, which is how a child
// corrects its pid.
void setProperty(SubAgentProperties& properties, const char* name, const util::String& value) {
    properties.properties[name] = std::string(value.c_str(), static_cast<size_t>(value.length()));
}

// The level's name without surrounding blanks, for the aligned lines of the banner.
util::String levelName(int32_t level) {
    util::String name(util::Log::getLevelName(level));
    return name.trim();
}

util::String timeStamp() {
    char text[64];
    const size_t length = util::formatUtcStamp(apr_time_now(), text, sizeof(text));
    return util::String(text, static_cast<int32_t>(length));
}

util::String buildPlatform() {
    util::String text;
    text.format("%s %s %d-bit", util::BuildInfo::getOsName(), util::BuildInfo::getArchitecture(),
                static_cast<int>(util::BuildInfo::getBitness()));
    return text;
}

// The agent directory: the bootstrap's, else the directory of the module holding this code.
std::unique_ptr<WebserverAgentPaths> makePaths() {
    std::string module;
    // The address of a function in this code identifies the module that contains it, so a library
    // loaded into the server finds its own directory and not that of the server's executable. The
    // lookup runs only when the bootstrap gave no path; if it fails too, the paths object is built
    // without a module.
    if (getBootstrapAgentPath().isEmpty() &&
        platform::findModuleContaining(reinterpret_cast<const void*>(&createSubAgentCore), module)) {
        return std::make_unique<WebserverAgentPathsImpl>(util::String(module.c_str()));
    }
    return std::make_unique<WebserverAgentPathsImpl>();
}

void logConfigurationError(util::Log* log, const char* what, agent::config::ConfigFile& ini) {
    util::Log::logAt(log, util::Log::SEVERE, "Error in configuration: %s", what);
    util::Log::logAt(log, util::Log::SEVERE, "Parsed configuration:");
    ini.dump(log, util::Log::SEVERE, 0);
}

// Reads the ini file into ini; false when the sub-agent goes on without one.
bool readIni(agent::config::ConfigFile& ini, const WebserverAgentPaths& paths, util::Log* log) {
    util::String path;
    try {
        // The lookup of the path stands inside the try as well, because a failure there must end
        // in a log line and not in a failed server start. path is declared outside so that the
        // handler can name the file.
        path = paths.getConfigFile(INI_FILE);
        util::Log::logAt(log, util::Log::INFO, "Reading configuration file: %s", path.c_str());
        ini.load(path, log);
        return true;
    } catch (const agent::config::ConfigException& e) {
        // A configuration error still counts as having an ini file: the caller goes on with the
        // tree as parsed so far, which the dump shows. Input/output and other errors return false
        // instead, and the caller then keeps its defaults.
        logConfigurationError(log, e.what(), ini);
        return true;
    } catch (const util::AprException& e) {
        util::Log::logAt(log, util::Log::SEVERE, "Input/output error while reading configuration file '%s': %s",
                         path.c_str(), e.what());
    } catch (const std::exception& e) {
        util::Log::logAt(log, util::Log::SEVERE, "Failed to read configuration: %s", e.what());
    }
    return false;
}

// Opens the log file and sets the thresholds; the log directory.
util::String configureLog(util::Log& log, const agent::config::ConfigNode& root, const SubAgentParameters& parameters) {
    util::String agentPath;
    if (parameters.paths && parameters.paths->hasAgentPath()) agentPath = parameters.paths->getAgentPath();
    const SubAgentLogSettings settings =
        SubAgentLogSettings::read(&root, parameters.moduleName, parameters.nodeName, agentPath);
    // An empty directory means no log file is opened; the thresholds below are set all the same.
    if (!settings.directory.isEmpty()) {
        const util::String file = settings.filePath();
        log.setFile(false, file, settings.maxFileSize, false, true);
        // This line and the next are written before the thresholds of the ini file are set, so a
        // strict loglevel there does not yet apply to them.
        log.log(util::Log::INFO, "Initialized logfile: %s", file.c_str());
        log.log(util::Log::INFO, "Max. logfile size: %" APR_UINT64_T_FMT " bytes",
                static_cast<apr_uint64_t>(log.getMaxFileSize()));
    }
    log.setFileLevel(settings.fileLevel);
    log.setConsoleLevel(settings.consoleLevel);
    return settings.directory;
}

// The sub-agents' logs around a fork of the process. A server forks its children while a thread
// of the parent (the keepalive) may be half-way through a line: the child's copy of the held log
// lock would never be released, and the child's first line would wait for ever. The prepare hook
// takes every log's lock in the forking thread; the child takes a fresh one.
std::mutex forkLogsMutex;
std::vector<util::Log*>& forkLogs() {
    static std::vector<util::Log*>* logs = new std::vector<util::Log*>();  // outlives every core
    return *logs;
}
// Each log resumes in the parent or the child, then the list is free again.
void resumeForkLogs(void (util::Log::*resume)()) {
    // Runs in the thread that called forkPrepare, or in its copy in the child, and so may unlock
    // the mutex that forkPrepare locked. The argument selects the parent's or the child's way of
    // resuming a log.
    for (util::Log* log : forkLogs()) (log->*resume)();
    forkLogsMutex.unlock();
}
// The list's mutex is taken first and stays locked until resumeForkLogs. No log can therefore join
// or leave between the two steps; one that did would be resumed without having been prepared, or
// would stay locked.
void forkPrepare() {
    util::guardEntry(
        {"forkPrepare", "src\\technology\\webserver\\SubAgentCore", __LINE__, util::EntrySite::STANDARD_ERROR},
        util::noLog, [&] {
            forkLogsMutex.lock();
            for (util::Log* log : forkLogs()) log->prepareFork();
        });
}
void forkParent() {
    util::guardEntry(
        {"forkParent", "src\\technology\\webserver\\SubAgentCore", __LINE__, util::EntrySite::STANDARD_ERROR},
        util::noLog, [&] { resumeForkLogs(&util::Log::afterForkParent); });
}
void forkChild() {
    util::guardEntry(
        {"forkChild", "src\\technology\\webserver\\SubAgentCore", __LINE__, util::EntrySite::STANDARD_ERROR},
        util::noLog, [&] { resumeForkLogs(&util::Log::afterForkChild); });
}
// The hooks are registered once per process, at the first call, because the static is initialised
// once even with several threads. A failed registration is remembered and not retried, and no log
// is watched then.
void watchLogAcrossForks(util::Log* log) {
    static const bool registered = platform::registerForkHooks(&forkPrepare, &forkParent, &forkChild);
    if (!registered || log == nullptr) return;
    std::lock_guard<std::mutex> guard(forkLogsMutex);
    forkLogs().push_back(log);
}
// Must run before the log is destroyed, since the next fork would otherwise call through a
// dangling pointer. A log that was not in the list changes nothing, so the destructor can call it
// without checking whether the log was watched.
void forgetLogAcrossForks(util::Log* log) {
    std::lock_guard<std::mutex> guard(forkLogsMutex);
    std::vector<util::Log*>& logs = forkLogs();
    logs.erase(std::remove(logs.begin(), logs.end(), log), logs.end());
}

class SubAgentCoreImpl : public SubAgentCore, public agent::crashhandler::CrashHandlerConfig {
public:
    // Takes ownership of log and host and copies the properties, so later changes to the caller's
    // parameters do not reach the core. The steps in the body depend on each other: the port needs
    // the settings, the token and the sink must exist before claimBooks, and the report pool takes
    // over the sink at the end.
    SubAgentCoreImpl(uint64_t slaveId, std::unique_ptr<util::Log> log,
                     std::unique_ptr<config::WebserverConfigurationHost> host, const util::String& dumpDirectory,
                     int32_t mode, int32_t technology, const SubAgentProperties& properties, void* crashHandlerValue,
                     agent::crashhandler::CustomCrashHandler* customCrashHandler)
        : log_(std::move(log)),
          host_(std::move(host)),
          pool_(static_cast<apr_pool_t*>(nullptr), "SubAgentCore_pool"),
          random_(),
          slaveId_(slaveId),
          pid_(platform::currentProcessId()),
          crashHandlerValue_(crashHandlerValue),
          customCrashHandler_(customCrashHandler),
          cookieDomains_(pool_.getPool()),
          dumpDirectory_(dumpDirectory),
          mutex_(pool_.getPool(), "SubAgentCoreMutex"),
          properties_(properties),
          mode_(mode),
          technology_(technology) {
        // The parameter log is null after the move in the initialiser list, so the body must go
        // through the member.
        util::Log* log_p = log_.get();
        util::Log::logAt(log_p, util::Log::FINE, "using slave agent ID: 0x%" APR_UINT64_T_HEX_FMT,
                         static_cast<apr_uint64_t>(slaveId_));
        util::Log::logAt(log_p, util::Log::FINE, "using %s%s for communication to master",
                         mode_ == SubAgentParameters::MODE_MONITOR_HOOK ? "the monitor hook" : "threads",
                         mode_ == SubAgentParameters::MODE_DELAYED_THREADS ? " (delayed)" : "");
        logBanner();
        // The report pool does not exist yet, so a status found here is remembered in lastStatus_
        // but not sent.
        checkForConfigurationUpdate(true);
        uint16_t port = host_->getSettings().masterAgentPort;
        if (port == 0) port = WebserverOptions::DEFAULT_PORT;
        // The sink's callback keeps this plain pointer to ask the segment for the master's pid.
        // The host must therefore outlive the sink, which is why the destructor resets the report
        // pool before the host.
        config::WebserverConfigurationHost* segment = host_.get();
        auto sink = std::make_unique<UdpReportSink>(
            pool_.getPool(), log_p, port, [segment] { return segment->getMasterPid(); },
            UdpReportSink::MASTER_READING_AGE_MICROS);
        // Kept before ownership moves into the report pool, because the loss counts and the local
        // port are read from the sink directly. The pointer is valid as long as reportPool_ holds
        // its pool.
        sink_ = sink.get();
        // Drawn before claimBooks, which passes the token to the host together with the pid.
        processToken_.store(drawToken());
        claimBooks();
        reportPool_ = std::make_unique<ReportPoolImpl>(pool_.getPool(), log_p, std::move(sink), slaveId_);
        watchLogAcrossForks(log_p);  // last: a constructor that throws leaves nothing watched
    }

    // Takes the parts down from user to used. The keepalive thread goes first because it calls
    // sendSubAgentProperties, which needs the report pool, the sink and the host; the log goes
    // last, after the fork hooks have dropped it, because the other parts write to it.
    ~SubAgentCoreImpl() override {
        if (keepalive_) {
            // An exception that left a destructor would end the whole server process, so a failed
            // stop is logged and the shutdown goes on.
            try {
                keepalive_->stop();
            } catch (const std::exception& e) {
                util::Log::logAt(log_.get(), util::Log::WARNING, "Failed to terminate keepalive thread: %s", e.what());
            }
            keepalive_.reset();
        }
        crashHandler_.reset();
        reportPool_.reset();
        host_.reset();
        util::Log::logAt(log_.get(), util::Log::FINE, "Shutdown complete.");
        forgetLogAcrossForks(log_.get());
        log_.reset();
    }

    void createCrashHandler() {
        // Reset before the new handler is built: a plain assignment would construct the new one
        // while the old one still exists. checkForFork calls this again so that a child gets its
        // own handler.
        crashHandler_.reset();
        crashHandler_ =
            std::make_unique<agent::crashhandler::WindowsCrashHandler>(log_.get(), dumpDirectory_.c_str(), this, this);
    }

    // Sends one registration at once, then starts the thread.
    void startKeepaliveThread(KeepaliveThread::Start how) {
        // The object is created at first use and then kept; after a fork the same object is
        // started again once forgetAfterFork has run. Its callback captures this, so the thread
        // must be stopped before the core goes away.
        if (!keepalive_) {
            keepalive_ =
                std::make_unique<KeepaliveThread>(pool_.getPool(), log_.get(), [this] { sendSubAgentProperties(); });
        }
        if (keepalive_->isRunning()) {
            util::Log::logAt(log_.get(), util::Log::WARNING, "Keepalive thread already running");
            return;
        }
        if (isDebugFlagSet(WebserverDebugFlags::DEBUG_REQUESTS)) {
            util::Log::logAt(log_.get(), util::Log::DEBUG, "startKeepaliveThread()");
        }
        keepalive_->start(how);
    }

    // CrashHandlerConfig
    int32_t isCrashHandlerEnabled(bool) override {
        // A zero switches the crash dump off; the argument plays no part in the answer.
        return isDebugFlagSet(WebserverDebugFlags::DEBUG_SUPPRESS_CRASH_DUMP) ? 0 : CRASH_DUMP_KIND;
    }
    void onCrash(util::Log* log) override {
        if (customCrashHandler_ != nullptr) customCrashHandler_->crashed(log);
    }

    // SubAgentCore
    ReportPool* getReportPool() override { return reportPool_.get(); }
    std::shared_ptr<config::WebserverConfiguration> getConfiguration() override { return host_->getConfiguration(); }
    WebserverOptions getSettings() override { return host_->getSettings(); }

    // Returns true only when the host delivered a new configuration, which is then adjusted to
    // this web server before the log levels are taken from it. A status is reported in either
    // case, so the master also hears of a check that brought no new configuration.
    bool checkForConfigurationUpdate(bool force) override {
        int32_t status = NO_STATUS;
        const bool fresh = host_->checkForUpdate(status);
        if (status != NO_STATUS) reportStatus(status);
        util::Log* log = log_.get();
        if (!fresh) {
            // At a forced check, as in the constructor, the configuration in force is dumped even
            // though it is not new.
            if (force && util::Log::isLoggable(log, util::Log::FINE)) host_->dump();
            return false;
        }
        std::shared_ptr<config::WebserverConfiguration> snapshot = host_->getConfiguration();
        // Clears the features in the shared snapshot itself, so later callers of getConfiguration
        // see the reduced configuration as long as it is current. The next fresh configuration
        // passes through here again.
        if (!wantsJsAgents(JS_AGENTS)) {
            util::Log::logAt(log, util::Log::FINE,
                             "removing JS agent from configuration because the Sub Agent does not want them");
            snapshot->kivoSensorConfig.jsAgentFeatures.clear();
        }
        if (!wantsJsAgents(PRECOMPRESSED_JS_AGENTS)) {
            util::Log::logAt(log, util::Log::FINE, "Disabling delivery of pre-compressed JS agent");
            snapshot->kivoSensorConfig.sendAgentCompressed.set(false);
        }
        // Levels from the segment replace those of the ini file, but only when the configuration
        // really sets them; otherwise the ini file's thresholds stay.
        if (log != nullptr && snapshot->logLevelsConfigured.get()) {
            log->setConsoleLevel(snapshot->consoleLogLevel.get());
            log->setFileLevel(snapshot->fileLogLevel.get());
        }
        if (util::Log::isLoggable(log, util::Log::FINE)) host_->dump();
        return true;
    }

    util::Log* getLog() override { return log_.get(); }

    // Compares the current pid with the one the state was prepared for, so a call without a fork
    // costs just that comparison. In a child the order matters: locks first, then the seed, the
    // token drawn from it, the books claimed with that token, and the keepalive thread last,
    // because it sends all of this.
    int32_t checkForFork(bool restartKeepalive) override {
        const int32_t pid = platform::currentProcessId();
        if (pid == pid_) return pid;
        // Locks that a thread of the parent may have held at the fork.
        host_->getMutex().create();
        mutex_.create();
        if (reportPool_) reportPool_->afterForkChild();
        // Threads other than the forking one do not exist in a child, so the inherited object must
        // drop its record of the parent's thread before it can be started again.
        if (keepalive_) keepalive_->forgetAfterFork();
        // The pid fills both halves so that it affects all 64 bits of the seed: pid 5 gives
        // 0x0000000500000005.
        const uint64_t ids = (static_cast<uint64_t>(static_cast<uint32_t>(pid)) << 32) | static_cast<uint32_t>(pid);
        const uint64_t ticks = static_cast<uint64_t>(host_->getConfiguration()->getTimeProvider().getTicks());
        // A child inherits the generator's state, and without a new seed siblings would draw the
        // same tokens and session ids. When ticks equals ids the exclusive or would be zero, so
        // the pid alone is the seed then.
        random_.seed(ticks != ids ? ticks ^ ids : static_cast<uint64_t>(pid));
        processToken_.store(drawToken());
        {
            // The lock is the one just created anew; sendSubAgentProperties copies the properties
            // under it.
            util::AutoLock<util::Mutex> guard(mutex_);
            setProperty(properties_, "subagent.pid", decimal(pid));
        }
        claimBooks();
        createCrashHandler();
        // Set only after the state has been renewed: if a step above throws, the next call still
        // sees a foreign pid and repeats the work.
        pid_ = pid;
        // The master learns of the child at once, not only at the thread's first send.
        if (mode_ == SubAgentParameters::MODE_DELAYED_THREADS && !keepalive_) {
            // In delayed mode the parent has no thread, so the first child to get here creates one
            // regardless of restartKeepalive. A keepalive inherited from the parent is restarted
            // only when the caller asks for it, and with the monitor hook there is none to
            // restart.
            startKeepaliveThread(KeepaliveThread::Start::AFTER_FORK);
        } else if (restartKeepalive && keepalive_) {
            startKeepaliveThread(KeepaliveThread::Start::AFTER_FORK);
        }
        return pid;
    }

    uint32_t getSubAgentConfigurationId() override {
        return static_cast<uint32_t>(
            getConfiguration()->getSubAgentConfiguration(static_cast<int64_t>(slaveId_)).subAgentId);
    }
    uint64_t getSubAgentId() override { return slaveId_; }
    util::String getCookieDomain(const util::String& host) override { return cookieDomains_.getCookieDomain(host); }
    bool isConfigurationCurrent(uint32_t& revision, uint32_t& stamp) override {
        return host_->isConfigurationCurrent(revision, stamp);
    }
    std::unique_ptr<WsaTag> createTag() override { return std::make_unique<WsaTag>(); }
    util::RandomGenerator& getRandomGenerator() override { return random_; }

    // Sends the base properties plus the counts of the moment. These go into a local copy, so
    // properties_ never holds stale counts. Acknowledgements are read from the segment before
    // getLosses, so this record already tells the master which of its acknowledgements have
    // arrived.
    void sendSubAgentProperties() override {
        if (!reportPool_) return;
        SubAgentProperties properties;
        {
            // Held just for the copy; reading the segment and sending happen without it and do not
            // hold up a status report.
            util::AutoLock<util::Mutex> guard(mutex_);
            properties = properties_;
        }
        // What could not be sent while no master read it, for the master that reads this: the
        // counts and the parts a master acknowledged in the segment, which no master takes again.
        const uint32_t pid = static_cast<uint32_t>(platform::currentProcessId());
        const uint32_t token = processToken_.load();
        // The slot's lock again: a descriptor of the books file closed in this process drops it.
        if (booksSlot_.load() >= 0 && !host_->keepBooksSlot()) booksSlot_.store(-1);
        const int32_t slot = booksSlot_.load();
        uint32_t skippedAcknowledged = 0;
        uint32_t discardedAcknowledged = 0;
        // Slot, pid and token together identify this process, so an acknowledgement meant for an
        // earlier process with the same pid is not taken for this one.
        if (host_->readLossAcknowledgement(slot, pid, token, skippedAcknowledged, discardedAcknowledged)) {
            sink_->acknowledge(skippedAcknowledged, discardedAcknowledged);
        }
        // The entries sent are counted up to this record's place among the process's datagrams.
        const UdpReportSink::RegistrationCut cut(*sink_);
        // The cut is declared before the borrowed report and so is destroyed after it; it spans
        // the sending of the record whose place it fixes.
        setProperty(properties, SENT_ENTRIES_PROPERTY, decimal(static_cast<int64_t>(cut.sentEntries())));
        // A slot of -1 tells that this process holds none.
        setProperty(properties, BOOKS_SLOT_PROPERTY, decimal(slot));
        const UdpReportSink::Losses losses = sink_->getLosses();
        setProperty(properties, SKIPPED_PATHS_PROPERTY, decimal(static_cast<int64_t>(losses.skippedPaths)));
        setProperty(properties, DISCARDED_RECORDS_PROPERTY, decimal(static_cast<int64_t>(losses.discarded)));
        setProperty(properties, SKIPPED_PATHS_ACKNOWLEDGED_PROPERTY,
                    decimal(static_cast<int64_t>(losses.skippedPathsAcknowledged)));
        setProperty(properties, DISCARDED_RECORDS_ACKNOWLEDGED_PROPERTY,
                    decimal(static_cast<int64_t>(losses.discardedAcknowledged)));
        setProperty(properties, PROCESS_TOKEN_PROPERTY, decimal(static_cast<int64_t>(token)));
        BorrowedReport report(*reportPool_);
        report->sendSubAgentProperties(properties);
    }

    int32_t getMode() override { return mode_; }

    void countUncapturedRequest() override {
        if (sink_ != nullptr) sink_->countUncapturedRequest();
    }

    // For JS_AGENTS the kind of web server decides; other kinds are accepted.
    bool wantsJsAgents(int32_t kind) override {
        if (kind == JS_AGENTS) return webserverKind(technology_).jsAgents;
        return true;
    }

private:
    // The slot of the report socket's port, whose mark the host takes (a child gives up its copy
    // of its parent's first).
    void claimBooks() {
        // Released first, and on every path, so that a child does not keep its parent's slot when
        // it cannot claim one itself. It needs the sink and the current token, so it runs after
        // both are set.
        host_->releaseBooksSlot();
        const uint16_t port = sink_ != nullptr ? sink_->localPort() : 0;
        if (port == 0 || !host_->hasBooks()) {
            booksSlot_.store(-1);
            // Warns only if the host has books but the socket has no port; without books there is
            // nothing this process could have claimed.
            if (host_->hasBooks()) {
                util::Log::logAt(log_.get(), util::Log::WARNING,
                                 "The UDP report socket has no port: what a master killed before it sent on this "
                                 "process's reports is not counted");
            }
            return;
        }
        booksSlot_.store(host_->claimBooksSlot(port, static_cast<uint32_t>(platform::currentProcessId()),
                                               processToken_.load()));
    }

    // Puts four random bytes together with the first as the lowest: 01 02 03 04 gives 0x04030201.
    // In a child random_ must have been reseeded before, or the token would come from the sequence
    // inherited from the parent.
    uint32_t drawToken() {
        uint8_t bytes[4] = {0, 0, 0, 0};
        random_.nextBytes(bytes, 4);
        return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
               static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
    }

    void reportStatus(int32_t status) {
        util::AutoLock<util::Mutex> guard(mutex_);
        // Sends a status only when it differs from the last one: after 0, the sequence 2, 2, 3
        // sends two reports. Comparison, sending and the update below share one lock, so two
        // threads cannot both report the same change.
        if (reportPool_ && status != lastStatus_) {
            BorrowedReport report(*reportPool_);
            report->sendSubAgentStatus(slaveId_, static_cast<uint32_t>(status));
        }
        lastStatus_ = status;
    }

    void logBanner() {
        util::Log* log = log_.get();
        // Checked once up front, because gathering the command line and the system's names is
        // wasted work when no line would be written.
        if (!util::Log::isLoggable(log, util::Log::INFO)) return;
        util::String title;
        title.format("quorVanel%sAgent for %s Web Server %s %s, %s", " ", technologyFamilyName(technology_),
                     util::BuildInfo::getLegalNotice(), util::BuildInfo::getVendorName(),
                     util::BuildInfo::getVendorUrl());
        util::String rule;
        // The rule is as long as the title, so the title must be formatted first.
        rule.fill('-', title.length());
        log->logText(util::Log::INFO, rule);
        log->logText(util::Log::INFO, title);
        log->logText(util::Log::INFO, rule);
        const int32_t column = util::Log::LABEL_COLUMN;
        log->logAligned(util::Log::INFO, column, "Version", "%s, build date %s %s, svn rev. %s",
                        util::BuildInfo::getVersionString(), util::BuildInfo::getCompileDate(),
                        util::BuildInfo::getCompileTime(), util::BuildInfo::getChangeNumber());
        log->logAligned(util::Log::INFO, column, "SHM layout", "%s", LayoutVersion().toString().c_str());
        log->log(util::Log::INFO, "Command line is %s", agent::getMaskedCommandLine(pool_.getPool()).c_str());
        // Comes from the build's own data, whereas the platform lines below ask the system the
        // process is running on.
        log->logAligned(util::Log::INFO, column, "Build platform", "%s", buildPlatform().c_str());
        char osName[256];
        char osVersion[256];
        char architecture[256];
        util::getOsName(osName, sizeof(osName));
        util::getOsVersion(osVersion, sizeof(osVersion));
        util::getProcessorArchitecture(architecture, sizeof(architecture));
        log->logAligned(util::Log::INFO, column, "Platform", "%s %s %s", osName, osVersion, architecture);
        log->logAligned(util::Log::INFO, column, "OS edition", "%s", agent::getOsEditionText().c_str());
        log->logAligned(util::Log::INFO, column, "OS productId", "%s", agent::getOsProductIdText().c_str());
        log->logAligned(util::Log::INFO, column, "Hyper-V friendly name", "%s",
                        agent::getVirtualMachineNameText().c_str());
        if (util::isBootstrapped()) {
            log->logAligned(util::Log::INFO, column, "Bootstrap version", "%s",
                            util::getBootstrapVersionString().c_str());
        } else {
            log->logAligned(util::Log::WARNING, column, "Bootstrap version", "%s", "not bootstrapped");
        }
        log->logAligned(util::Log::INFO, column, "Log level console", "%s", levelName(log->getConsoleLevel()).c_str());
        log->logAligned(util::Log::INFO, column, "Log level file", "%s", levelName(log->getFileLevel()).c_str());
        log->logAligned(util::Log::INFO, column, "Log file", "%s",
                        log->hasFileName() ? log->getFileName().c_str() : "disabled");
        log->logAligned(util::Log::FINE, column, "APR version", "%s", util::BuildInfo::getAprVersion());
    }

    std::unique_ptr<util::Log> log_;
    std::unique_ptr<config::WebserverConfigurationHost> host_;
    // Declared before cookieDomains_ and mutex_, which are built from its APR pool: members are
    // constructed in this order and destroyed in reverse, so the pool outlives both.
    util::AprPool pool_;
    util::RandomGenerator random_;
    std::unique_ptr<ReportPoolImpl> reportPool_;
    UdpReportSink* sink_ = nullptr;  // owned by the report pool
    // Drawn at the process's start (and a child's after the fork): with the pid, the process
    // whose loss counts a master acknowledges.
    std::atomic<uint32_t> processToken_{0};
    // -1 stands for no slot. Atomic because the sending of properties reads and may reset it
    // without holding mutex_.
    std::atomic<int32_t> booksSlot_{-1};
    const uint64_t slaveId_;
    std::unique_ptr<KeepaliveThread> keepalive_;
    std::unique_ptr<agent::crashhandler::WindowsCrashHandler> crashHandler_;
    // The process the state was last prepared for, not necessarily the current one; checkForFork
    // detects a fork by the difference.
    int32_t pid_;
    // Handed to the crash handler's platform part; kept for it.
    [[maybe_unused]] void* crashHandlerValue_;
    agent::crashhandler::CustomCrashHandler* const customCrashHandler_;
    CookieDomainResolver cookieDomains_;
    util::String dumpDirectory_;
    // Read and written under mutex_ in reportStatus. It starts at 0, so a first status of 0 is not
    // sent as a change.
    int32_t lastStatus_ = 0;
    // Guards properties_ and lastStatus_. checkForFork creates it anew in a child, where the
    // thread that held it at the fork may no longer exist.
    util::Mutex mutex_;
    SubAgentProperties properties_;
    const int32_t mode_;
    const int32_t technology_;
};

}  // namespace

const char* technologyFamilyName(int32_t technology) { return webserverFamilyName(webserverKind(technology).family); }

// Has a generator of its own because the slave id is drawn before there is a core. The first byte
// becomes the highest, the reverse of drawToken: 01 02 03 04 gives 0x01020304.
uint32_t randomInt() {
    static util::RandomGenerator generator;
    uint8_t bytes[4];
    generator.nextBytes(bytes, sizeof(bytes));
    return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
           static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
}

// The technology takes the upper 32 bits and the random number the lower: technology 2 and random
// 5 give 0x0000000200000005. Sub-agents of one technology thus differ in the lower half alone.
uint64_t makeSlaveId(int32_t technology, uint32_t random) {
    return static_cast<uint64_t>(static_cast<uint32_t>(technology)) << 32 | random;
}

// All bits set marks an id not yet assigned; createSubAgentCore overwrites it with the slave id.
SubAgentParameters::SubAgentParameters() { properties.id = static_cast<uint64_t>(-1); }

// The name is kept twice: the field goes into the log file's name, the property to the master.
void SubAgentParameters::setNodeName(const util::String& name) {
    nodeName = name;
    setProperty(properties, "agent.environment.detectedNodeName", name);
}

void SubAgentParameters::setExtendedAgentState(const util::String& state) {
    setProperty(properties, "extended.agent.state", state);
}

void SubAgentParameters::setInstrumentationState(int32_t state) {
    setProperty(properties, "agent.instrumentationState", decimal(state));
}

util::String SubAgentLogSettings::filePath() const {
    // No directory gives an empty path. With directory "/var/log" and base name "qv_a_b" the
    // result is "/var/log/qv_a_b.log".
    if (directory.isEmpty()) return util::String();
    util::String path(directory);
    path.append("/").append(baseName).append(".log");
    return path;
}

// Works without a tree: with a null root each setting keeps its default, and only the module, the
// node and the agent path shape the result.
SubAgentLogSettings SubAgentLogSettings::read(const agent::config::ConfigNode* root, const util::String& moduleName,
                                              const util::String& nodeName, const util::String& agentPath) {
    SubAgentLogSettings settings;
    const agent::config::ConfigNode* name = root != nullptr ? root->findChild("name") : nullptr;
    // The underscore after the module is written even when the ini file has no name. Module "m",
    // name "shop" and node "n1" give "qv_m_shop_n1"; without name and node the result is "qv_m_".
    settings.baseName = util::String("qv_") + moduleName + "_" + (name != nullptr ? name->getValue() : util::String());
    if (!nodeName.isEmpty()) settings.baseName = settings.baseName + "_" + nodeName;
    if (const agent::config::ConfigNode* size = root != nullptr ? root->findChild("logfilesize") : nullptr) {
        settings.maxFileSize = size->getSizeValue(DEFAULT_FILE_SIZE);
    }
    // The lower limit applies to a configured size and to the default alike.
    if (settings.maxFileSize < MINIMUM_FILE_SIZE) settings.maxFileSize = MINIMUM_FILE_SIZE;
    if (const agent::config::ConfigNode* level = root != nullptr ? root->findChild("loglevel") : nullptr) {
        settings.fileLevel = level->getLogLevelValue(util::Log::INFO);
    }
    if (const agent::config::ConfigNode* level = root != nullptr ? root->findChild("consoleloglevel") : nullptr) {
        settings.consoleLevel = level->getLogLevelValue(util::Log::NONE);
    }
    const agent::config::ConfigNode* path = root != nullptr ? root->findChild("logfilepath") : nullptr;
    if (path != nullptr) {
        // Taken as written, so an entry with an empty value leaves the directory empty and no log
        // file is opened.
        settings.directory = path->getValue();
    } else if (!agentPath.isEmpty()) {
        // Only '/' counts as a separator here, so the agent path must be written with forward
        // slashes, on Windows too.
        int32_t cut = agentPath.lastIndexOf('/');
        if (cut >= 0) cut = agentPath.lastIndexOf('/', cut);
        settings.directory = (cut >= 0 ? agentPath.substring(0, cut) : util::String()) + "/log";
    }
    return settings;
}

// Fills parameters as well as reading it: paths, shared-memory path, slave id, launch flag and
// properties are written back, and mode and metrics interval may change. The log is created first
// because the later steps report to it, and the paths must be known before the ini file and the
// segment can be found.
std::unique_ptr<SubAgentCore> createSubAgentCore(SubAgentParameters& parameters) {
    // Paths, the shared-memory path, the launch-master flag and the slave id.
    parameters.paths = makePaths();
    // Cleared first, so that a value left by the caller is not used when there is no agent path.
    parameters.sharedMemoryPath = util::String();
    if (parameters.paths->hasAgentPath())
        parameters.sharedMemoryPath = parameters.paths->getConfigFile(SHARED_MEMORY_FILE);
    const int32_t technology = parameters.technology;
    const MasterLaunch launch = webserverKind(technology).masterLaunch;
    // CALLER leaves the caller's flag untouched; the other values overwrite it, with true for
    // ALWAYS and false otherwise.
    if (launch != MasterLaunch::CALLER) parameters.launchMaster = launch == MasterLaunch::ALWAYS;
    // -1 asks for a new id; another value is kept, so a caller can fix the id itself.
    if (parameters.slaveId == -1) parameters.slaveId = static_cast<int64_t>(makeSlaveId(technology, randomInt()));

    auto log = std::make_unique<util::Log>(nullptr);
    log->setOrigin(util::Log::ORIGIN_NATIVE);
    // The console stays silent until configureLog sets the level of the ini file, and remains so
    // when there is no ini file.
    log->setConsoleLevel(util::Log::NONE);
    log->setFlags(LOG_LINE_FLAGS);

    // The ini file, the log settings, the options and the debug flags.
    auto ini = std::make_unique<agent::config::ConfigFile>();
    // Both registrations come before readIni, so that the keys and directives are known when the
    // file is loaded.
    WebserverOptions::registerKeys(*ini);
    WebserverDebugFlags::registerDirectives(*ini);
    const bool haveIni = readIni(*ini, *parameters.paths, log.get());
    WebserverOptions options;
    util::String logDirectory;
    if (haveIni) {
        logDirectory = configureLog(*log, ini->getRoot(), parameters);
        // A bad option is logged and the start goes on, because a configuration mistake must not
        // keep the web server from starting.
        try {
            WebserverOptions::readFromConfig(options, log.get(), ini->getRoot());
        } catch (const agent::config::ConfigException& e) {
            logConfigurationError(log.get(), e.what(), *ini);
        }
        WebserverDebugFlags::apply(log.get(), &ini->getRoot());
    }

    auto host = std::make_unique<config::WebserverConfigurationHost>(log.get());
    // Set before the core is built, whose constructor takes the master's port from these settings.
    host->setSettings(options);

    int32_t mode = parameters.mode;
    // Has to follow WebserverDebugFlags::apply, which may set the flag. The interval of -1 also
    // keeps the metrics properties out of the registration further down, and the new mode is
    // written back so that the caller acts on it as well.
    if (isDebugFlagSet(DEBUG_WORKER_THREADS) && mode == SubAgentParameters::MODE_MONITOR_HOOK) {
        mode = SubAgentParameters::MODE_DELAYED_THREADS;
        parameters.mode = mode;
        parameters.metricsInterval = -1;
        log->log(util::Log::INFO,
                 "overriding webserver agent worker thread configuration; set to use delayed worker threads");
    }
    if (parameters.sharedMemoryPath.isEmpty()) {
        log->log(util::Log::WARNING, "Unable to establish agent/conf location");
    }

    // The segment, and the properties.
    const util::String segment =
        !options.sharedMemoryFileName.isEmpty() ? options.sharedMemoryFileName : parameters.sharedMemoryPath;
    // A reference into parameters, so the caller sees what is added here; the core receives its
    // own copy further down and must therefore be built after the last property is set.
    SubAgentProperties& properties = parameters.properties;
    properties.name = segment;
    // Without a location nothing is attached and the status property says so; the core is still
    // built and runs with the host as it is.
    if (!segment.isEmpty()) host->attach(segment);
    const int32_t state =
        segment.isEmpty() ? config::WebserverConfigurationHost::STATE_NO_LOCATION : host->getSharedMemoryState();
    properties.id = static_cast<uint64_t>(parameters.slaveId);
    setProperty(properties, "agent.bootstrap",
                util::isBootstrapped() ? util::getBootstrapVersionString() : util::String("not bootstrapped"));
    setProperty(properties, "agent.version", util::String(util::BuildInfo::getVersionString()));
    setProperty(properties, "agent.startuptime", timeStamp());
    setProperty(properties, "agent.build.platform", buildPlatform());
    setProperty(properties, "agent.build.date", util::String(util::BuildInfo::getCompileDate()));
    setProperty(properties, "agent.logFileLocation",
                log->hasFileName() ? log->getFileName() : util::String("disabled"));
    setProperty(properties, "subagent.pid", decimal(platform::currentProcessId()));
    setProperty(properties, "subagent.status", decimal(state));
    // -1 means that no metrics are wanted, and both properties are left out rather than sent with
    // a dummy value.
    if (parameters.metricsInterval != -1) {
        setProperty(properties, "subagent.metrics.interval", decimal(parameters.metricsInterval));
        setProperty(properties, "subagent.metrics.sendatonce", util::String("1"));
    }
    if (!parameters.nodeName.isEmpty()) {
        setProperty(properties, "agent.environment.detectedNodeName", parameters.nodeName);
    }

    // Taken before the log moves into the core; the pointer is valid as long as the core lives,
    // which covers the rest of this function.
    util::Log* logPointer = log.get();
    auto core =
        std::make_unique<SubAgentCoreImpl>(static_cast<uint64_t>(parameters.slaveId), std::move(log), std::move(host),
                                           logDirectory, mode, technology, properties, parameters.crashHandlerValue,
                                           parameters.customCrashHandler);
    core->createCrashHandler();
    // Only MODE_THREADS starts the thread here. Delayed threads wait for checkForFork in a child,
    // and with the monitor hook no thread is started.
    if (mode == SubAgentParameters::MODE_THREADS) core->startKeepaliveThread(KeepaliveThread::Start::FIRST);

    if (parameters.configurationCallback != nullptr) {
        // The callback gets null when no ini file was read. The tree is freed when this function
        // returns, so the callback must copy what it wants to keep.
        parameters.configurationCallback->configure(haveIni ? ini.get() : nullptr, logPointer);
    }

    if (parameters.launchMaster && haveIni) {
        if (const agent::config::ConfigNode* installed = ini->getRoot().findChild("ismasteragentserviceinstalled")) {
            // An installed master service takes over the start, so the flag becomes the opposite
            // of the entry. Without the entry the flag keeps its value.
            parameters.launchMaster = !installed->getBooleanValue(true);
        }
    }
    if (parameters.launchMaster) {
        try {
            parameters.paths->getAgentFile(MASTER_PROGRAM);
        } catch (const std::exception& e) {
            logPointer->log(util::Log::SEVERE, "Failed to launch web server master agent: %s", e.what());
        }
    }
    return core;
}

}  // namespace technology::ws
