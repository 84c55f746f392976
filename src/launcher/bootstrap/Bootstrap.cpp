/*
 * Picks an agent library, loads it and passes start-up facts to it. loadAgent runs loadAgentSteps,
 * which opens the log, creates the storage and then takes the local library or calls
 * resolveAgentBinary, with the newest stored library as the fallback. loadAgentBinary checks and
 * loads the file and calls its exports through getSymbol. The last-used path and the endpoint URLs
 * are kept in files for later runs; the helpers that name those files need configuration_, which
 * loadAgent resets when it ends.
 */
#include "launcher/bootstrap/Bootstrap.h"

#include <apr_file_io.h>
#include <apr_time.h>

#include <atomic>
#include <cinttypes>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <new>

#include "agent/Configuration.h"
#include "agent/DebugFlags.h"
#include "platform/Module.h"
#include "platform/RealPath.h"
#include "util/AprException.h"
#include "util/Bin.h"
#include "util/FileUtil.h"
#include "util/HandOverState.h"
#include "util/InvalidCharacters.h"
#include "util/Log.h"
#include "util/Path.h"
#include "util/PlatformInfo.h"
#include "util/Properties.h"
#include "util/SocketConnection.h"
#include "util/ThreadStack.h"

namespace launcher::bootstrap {

namespace {

constexpr const char* PRODUCT_NAME = "Quorvanel";
constexpr const char* LOAD_AGENT = "Bootstrap::loadAgent";

void* defaultAllocate(uint64_t size) { return std::malloc(static_cast<std::size_t>(size)); }
std::atomic<Bootstrap::Allocator> allocator{&defaultAllocate};
std::atomic<Bootstrap::LoadSeam> loadSeam{nullptr};

apr_pool_t* createRootPool() {
    apr_pool_t* pool = nullptr;
    if (apr_pool_create(&pool, nullptr) != APR_SUCCESS || pool == nullptr) throw std::bad_alloc();
    return pool;
}

// True when path lies inside directory, also after resolving links.
bool isInside(const util::String& path, const util::String& directory) {
    util::String prefix = directory;
    // The closing slash keeps siblings out: with directory /opt/store, the path /opt/store2/lib.so
    // does not start with /opt/store/.
    if (!prefix.endsWith("/")) prefix.append('/');
    if (!path.startsWith(prefix.c_str())) return false;
    std::string realPath;
    std::string realDirectory;
    if (!platform::resolveRealPath(path.c_str(), realPath)) return true;  // missing: judged as written
    if (!platform::resolveRealPath(directory.c_str(), realDirectory)) return false;
    // Compares one character more than the directory's length to include the slash. A link
    // /opt/store/lib.so that resolves to /usr/lib/lib.so passes the textual test above but fails
    // here.
    return realPath.compare(0, realDirectory.size() + 1, realDirectory + "/") == 0;
}

}  // namespace

// Members are initialized in declaration order, not in the order of this list. runtimeStatus_ is
// declared before portableRuntime_, whose initializer reads it, and that order must stay.
Bootstrap::Bootstrap()
    : target_(Platform::current()),
      runtimeStatus_(util::initializeApr()),
      portableRuntime_(runtimeStatus_ != APR_SUCCESS),
      bootstrapVersion_(util::Version::fromParts(7, 2, 0, 1697)),
      endpointUrls_(16) {
    if (runtimeStatus_ != APR_SUCCESS) throw util::AprException(runtimeStatus_);
    // What this library creates in the storage tree, the accounts of the storage's group share.
    agent::Configuration::setStorageDirectoryPermissions(AgentStorage::DIRECTORY_PERMISSIONS);
    pool_ = createRootPool();
    try {
        // An object whose constructor throws never runs its destructor, so the pool has to be
        // destroyed here when the log cannot be created.
        log_.reset(new util::Log(pool_));
    } catch (...) {
        apr_pool_destroy(pool_);
        throw;
    }
    apr_size_t stack = util::getThreadStackSize();
    if (stack != 0 && stack < util::getRequiredThreadStackSize()) {
        log(util::Log::WARNING,
            "Maximum stack size is %" APR_UINT64_T_FMT " bytes - if strange crashes occur, try increasing it",
            static_cast<apr_uint64_t>(stack));
    }
}

// The storage goes first because it was given both the pool and the log, and the log goes before
// the pool it was created with. For Java the function returns early and keeps the pool, because
// destroying it would run the cleanup that unloads the library.
Bootstrap::~Bootstrap() {
    closeCollectorConnection();
    releaseSessionState();
    storage_.reset();
    if (technologyType_ == TECHNOLOGY_JAVA) {
        debugLog("Skipping pool destruction / termination of APR to not cause unloading of the agent");
        portableRuntime_.setKeep(true);
        libraryFile_.keepOpen();
        log_.reset();
        return;
    }
    debugLog("Destroying pool and terminating APR");
    log_.reset();
    apr_pool_destroy(pool_);
}

void Bootstrap::log(int32_t level, const char* format, ...) {
    if (!util::Log::isLoggable(log_.get(), level)) return;
    va_list args;
    va_start(args, format);
    log_->vlog(level, format, args);
    va_end(args);
}

// Needs both the debug flag and the DEBUG level. debug_ starts as false and loadAgentSteps reads
// it from the configuration.
void Bootstrap::debugLog(const char* format, ...) {
    if (!debug_ || !util::Log::isLoggable(log_.get(), util::Log::DEBUG)) return;
    va_list args;
    va_start(args, format);
    log_->vlog(util::Log::DEBUG, format, args);
    va_end(args);
}

// preallocateHeap releases the blocks with std::free, so a replacement must hand out memory that
// std::free accepts.
void Bootstrap::setPreallocationAllocator(Allocator allocate) {
    allocator.store(allocate != nullptr ? allocate : &defaultAllocate);
}

void Bootstrap::setLoadSeam(LoadSeam seam) { loadSeam.store(seam); }

// These strings become part of the file name that getLastAgentPathFile builds, so after changing
// one, paths recorded under the old name are no longer found.
const char* Bootstrap::getTechnologyName(int32_t technologyType) {
    switch (technologyType) {
        case 1:
            return "java";
        case 2:
            return "dotnet";
        case 4:
            return "sdk";
        case 16:
            return "webserver";
        case 32:
            return "nodejs";
        case -128:
            return "php";
        default:
            return "unknown";
    }
}

util::String Bootstrap::getLibraryFileName() const {
    if (!collectorFileName_.isEmpty()) return collectorFileName_;
    util::String name;
    name.format("%s%s.%s", util::getLibraryPrefix(target_.os), libraryBaseName_.c_str(),
                util::getLibrarySuffix(target_.os));
    return name;
}

// Derives the name from the configured log file, else from the agent name; configuration_ must be
// set. The configured /var/log/agent.log becomes /var/log/agent_bootstrap.log, or
// /store/log/agent_bootstrap.log when directory is /store/log. Without a configured file, the
// agent shop[1] gets qv_shop_1_bootstrap.log.
util::String Bootstrap::getBootstrapLogName(const util::String& directory) const {
    const util::String& configured = configuration_->getLogFile();
    if (!configured.isEmpty()) {
        util::String name = configured;
        if (!directory.isEmpty()) name = directory + "/" + util::Path::getFileName(configured);
        int32_t dot = name.lastIndexOf('.');
        int32_t slash = name.lastIndexOf('/');
        // A dot before the last slash belongs to a directory: /opt/v7.2/agent has no extension and
        // becomes /opt/v7.2/agent_bootstrap.
        if (dot < 0 || dot < slash) return name + "_bootstrap";
        return name.substring(0, dot) + "_bootstrap" + name.substring(dot);
    }
    util::String agentName = configuration_->getAgentName();
    agentName.replaceAll(util::String("["), util::String("_"));
    agentName.replaceAll(util::String("]"), util::String(""));
    util::String folder = directory;
    if (folder.isEmpty()) {
        util::AprPool pool(pool_, "Bootstrap_log");
        folder = configuration_->getLogDirectory(pool.getPool());
    }
    return folder + "/qv_" + agentName + "_bootstrap.log";
}

// With file level NONE no file is opened and the result is success, so loadAgentSteps does not try
// a second place. The levels are set even when opening the file fails, so the console level still
// takes effect.
apr_status_t Bootstrap::openLog(const util::String& directory) {
    apr_status_t status = APR_SUCCESS;
    if (configuration_->getFileLogLevel() != util::Log::NONE) {
        log_->setSharedAppend(sharedLog_);
        status = log_->setFile(configuration_->getDebugFlags()->debugLogAgingNative, getBootstrapLogName(directory),
                               configuration_->getLogFileSize(), !sharedLog_, true);
    }
    log_->setFileLevel(configuration_->getFileLogLevel());
    log_->setConsoleLevel(configuration_->getConsoleLogLevel());
    return status;
}

void* Bootstrap::preallocateHeap() {
    Allocator allocate = allocator.load();
    // The start is exactly 15 steps of 128 MiB, so the unsigned n reaches 0 and cannot wrap. Each
    // round frees its probe and asks again for 64 MiB less: a successful probe of 1920 MiB leaves
    // 1856 MiB reserved. The caller has to free the kept block.
    for (uint64_t n = PREALLOCATION_START; n > 0; n -= PREALLOCATION_STEP) {
        void* probe = allocate(n);
        if (probe == nullptr) continue;
        std::free(probe);
        void* kept = allocate(n - PREALLOCATION_MARGIN);
        if (kept == nullptr) continue;
        log(util::Log::INFO, "Preallocated %" APR_UINT64_T_FMT "MB of continuous heap",
            static_cast<apr_uint64_t>(n / 1048576 - 64));
        return kept;
    }
    log(util::Log::WARNING, "Preallocation of heap failed");
    return nullptr;
}

// openLog builds the file name from configuration_, so the pointer is set for that one call. A
// failure stays in logFailed_, which makes loadAgentSteps retry below the storage directory.
void Bootstrap::prepareLog(agent::Configuration& configuration) {
    configuration_ = &configuration;
    logFailed_ = openLog(util::String()) != APR_SUCCESS;
    configuration_ = nullptr;
    logPrepared_ = true;
}

// A destructor resets configuration_, so this happens on each return of loadAgentSteps and also
// when an exception leaves it.
apr_status_t Bootstrap::loadAgent(int32_t technologyType, agent::Configuration& configuration,
                                  const util::String& libraryBaseName, const util::String& addInfo,
                                  PrepareCallback prepare, void* optionHolder) {
    // The configuration is the entry's and ends with it.
    struct Forget {
        agent::Configuration*& configuration;
        ~Forget() { configuration = nullptr; }
    } forget{configuration_};
    return loadAgentSteps(technologyType, configuration, libraryBaseName, addInfo, prepare, optionHolder);
}

// Stores the inputs in members first, because the log name, the endpoints file and the library
// file name are built from them.
apr_status_t Bootstrap::loadAgentSteps(int32_t technologyType, agent::Configuration& configuration,
                                       const util::String& libraryBaseName, const util::String& addInfo,
                                       PrepareCallback prepare, void* optionHolder) {
    technologyType_ = technologyType;
    configuration_ = &configuration;
    libraryBaseName_ = libraryBaseName;
    addInfo_ = addInfo;
    debug_ = configuration.getDebugFlags()->debugBootstrapNative;
    if (!logPrepared_) logFailed_ = openLog(util::String()) != APR_SUCCESS;

    log(util::Log::INFO, "%s Bootstrap Agent %s", PRODUCT_NAME, bootstrapVersion_.toString().c_str());
    debugLog("%s: load agent (libName: '%s', techType: %d, addInfo: '%s')", LOAD_AGENT, libraryBaseName.c_str(),
             static_cast<int>(technologyType), addInfo.c_str());
    {
        util::AprPool pool(pool_, "Bootstrap_config");
        debugLog("%s: configuration (config file path: '%s', agent name: '%s')", LOAD_AGENT,
                 configuration.getConfigDirectory(pool.getPool()).c_str(), configuration.getAgentName().c_str());
    }
    endpointUrls_ = buildEndpointUrls(readEndpoints());

    try {
        agentDirectory_ = configuration.getAgentPath(pool_);
    } catch (const std::exception& e) {
        debugLog("%s: agent path unknown: %s", LOAD_AGENT, e.what());
    }
    storage_.reset(new AgentStorage(configuration, pool_, log_.get(), debug_));

    // Second try for the log, possible only now because the storage directory is asked from
    // storage_.
    if (logFailed_) logFailed_ = openLog(storage_->getStorageDirectory() + "/log") != APR_SUCCESS;
    log(util::Log::INFO, "Log file is %s", logFailed_ || !log_->hasFileName() ? "disabled" : log_->getFileName().c_str());

    // This branch returns before the heap reservation, the collector contact and the wait
    // accounting. It passes 0 as the consumed wait and does not record the path as last used.
    if (configuration.isNoBootstrap()) {
        log(util::Log::INFO, "Configured to not download module - loading local module");
        util::String path;
        try {
            path = storage_->getLibraryPath(getLibraryFileName(), target_);
        } catch (const util::AprException& e) {
            log(util::Log::SEVERE, "Failed to retrieve agent path.");
            return e.getStatus();
        }
        debugLog("%s: no bootstrap -> load local agent '%s'", LOAD_AGENT, path.c_str());
        if (path.isEmpty()) {
            log(util::Log::SEVERE, "No valid agent binary found!");
            return STATUS_NOT_FOUND;
        }
        return loadAgentBinary(path, 0, prepare, optionHolder);
    }

    void* reserved = nullptr;
    // The block is held while resolveAgentBinary runs and is given back before the library is
    // loaded. In other cases reserved stays null, which std::free accepts.
    if (technologyType == TECHNOLOGY_JAVA && preallocateHeap_) reserved = preallocateHeap();

    int64_t budget = configuration.getConnectionWait();
    int64_t consumed = 0;
    // Wait already recorded is taken off the budget, but not below 0: of 10000000 microseconds
    // with 4000000 consumed, 6000000 remain. If resolving then takes 1000000, the loaded library
    // is told 5000000.
    if (util::isWaitConsumed()) {
        consumed = util::getConsumedWait();
        budget = budget > consumed ? budget - consumed : 0;
    }
    util::String path;
    apr_time_t start = apr_time_now();
    apr_status_t status = resolveAgentBinary(budget, path);
    consumed += static_cast<int64_t>(apr_time_now() - start);
    std::free(reserved);

    if (path.isEmpty()) {
        log(util::Log::INFO, "Agent binary not found. Looking for latest local agent binary.");
        // getLibraryFileName prefers the collector's name, so it is cleared to make the search use
        // the name built from libraryBaseName_.
        collectorFileName_.clear();
        if (namedVersion_ != util::Version::fromParts(0, 0, 0, 0)) {
            // The collector's choice holds: nothing newer than the version it named.
            const int32_t build = namedVersion_.getBuild();
            // A named version 7.2.0.1697 gives the limit 7.2.0.1698, so the named build itself
            // lies below the limit. A build of INT32_MAX is kept because adding one would
            // overflow.
            const util::Version limit =
                util::Version::fromParts(namedVersion_.getMajor(), namedVersion_.getMinor(),
                                         namedVersion_.getRevision(), build < INT32_MAX ? build + 1 : build);
            path = storage_->findLatestLocalAgentBinary(getLibraryFileName(), target_, limit);
        } else {
            path = storage_->findLatestLocalAgentBinary(getLibraryFileName(), target_);
        }
        if (path.isEmpty()) {
            log(util::Log::SEVERE, "No valid agent binary found!");
            return STATUS_NOT_FOUND;
        }
        log(util::Log::INFO, "Latest agent binary found is %s", path.c_str());
    }
    if (fetchOnly_) {
        fetchOnlyResult_ = path;
    } else {
        // This status replaces that of the connection attempt, so an unreachable collector does
        // not make the call fail once a stored library loads.
        status = loadAgentBinary(path, consumed, prepare, optionHolder);
    }
    // A fetch-only bootstrap serves a library (perhaps of another platform) it does not use.
    if (status == APR_SUCCESS && !fetchOnly_) persistLastAgentPath(path);
    return status;
}

// The answer to the collector goes out first, whether or not a last-used library exists. path
// changes only when one exists and passes verification; if it is still empty afterwards,
// loadAgentSteps searches for the newest stored library.
void Bootstrap::useLastUsedAgentBinary(util::String& path) {
    sendResponseOk();
    util::String last = readLastAgentPath();
    if (last.isEmpty()) return;
    // A downloaded library that no longer matches its verified digest counts as missing.
    if (storage_->verifyStoredLibrary(last) != APR_SUCCESS) {
        log(util::Log::INFO, "Last used agent binary %s not found!", last.c_str());
        return;
    }
    path = last;
    vantorilHandOver_ = AgentStorage::isVantorilPath(path);
}

// A missing preparation callback or hand-over export only logs a warning. Just a failed check or a
// failed load gives a nonzero result, and both leave libraryHandle_ null.
apr_status_t Bootstrap::loadAgentBinary(const util::String& path, int64_t consumed, PrepareCallback prepare,
                                        void* optionHolder) {
    if (vantorilHandOver_) {
        debugLog("Preparing configuration for Vantoril");
        if (prepare != nullptr) {
            PreparationContext context{log_.get(), debug_, endpointUrls_, configuration_, optionHolder};
            prepare(context);
        } else {
            log(util::Log::WARNING, "No callback for preparing Vantoril configuration passed in for technology type %i",
                static_cast<int>(technologyType_));
        }
    }
    log(util::Log::INFO, "Start loading local agent binary");
    // A downloaded library is loaded only while it matches the digest verified when it was stored,
    // and what is loaded is the file that was checked: from its descriptor, not its path.
    platform::OpenedFile file;
    apr_status_t verified = storage_->openStoredLibrary(path, file);
    if (verified != APR_SUCCESS) {
        log(util::Log::SEVERE, "Failed to load agent binary %s", path.c_str());
        // Forgets the handle of an earlier attempt, so that getDsoErrorText does not add loader
        // text unrelated to this failure.
        errorHandle_ = nullptr;
        libraryHandle_ = nullptr;
        return verified;
    }
    if (LoadSeam seam = loadSeam.load()) seam(path);
    apr_dso_handle_t* handle = nullptr;
    apr_status_t status = apr_dso_load(&handle, platform::descriptorLoadName(file.descriptor()).c_str(), pool_);
    // Stored before the status is tested, because getDsoErrorText reads the loader's text through
    // this handle after a failed load.
    errorHandle_ = handle;
    if (status != APR_SUCCESS) {
        log(util::Log::SEVERE, "Failed to load agent binary %s", path.c_str());
        libraryHandle_ = nullptr;
        return status;
    }
    libraryHandle_ = handle;
    libraryFile_.take(file);
    callSetBootstrapped();
    util::String fullPath = path;
    try {
        // If the absolute path cannot be built, the library receives the path as it was passed in.
        fullPath = util::Path::makeAbsolute(path, util::Path::getCurrentDirectory());
    } catch (const std::exception&) {
    }
    callSetAgentCorePath(fullPath);
    callSetWaitConsumed(consumed);
    log(util::Log::INFO, "Successfully loaded agent binary %s", path.c_str());
    return APR_SUCCESS;
}

void Bootstrap::callSetBootstrapped() {
    int32_t major = bootstrapVersion_.getMajor();
    int32_t minor = bootstrapVersion_.getMinor();
    int32_t revision = bootstrapVersion_.getRevision();
    int32_t build = bootstrapVersion_.getBuild();
    // When a bootstrap version is already recorded in this process, it is passed on in place of
    // this bootstrap's own 7.2.0.1697.
    if (util::isBootstrapped()) util::getBootstrapVersion(&major, &minor, &revision, &build);
    if (vantorilHandOver_) {
        void (*setBootstrapped2)(int32_t, int32_t, int32_t, int32_t, const char*) = nullptr;
        if (getSymbol(setBootstrapped2, "setBootstrapped2") == APR_SUCCESS) {
            debugLog("Setting bootstrapped");
            setBootstrapped2(major, minor, revision, build, "");
            return;
        }
        debugLog("setBootstrapped2 not found - trying setBootstrapped");
    }
    void (*setBootstrapped)(int32_t, int32_t, int32_t, int32_t) = nullptr;
    if (getSymbol(setBootstrapped, "setBootstrapped") != APR_SUCCESS) {
        log(util::Log::WARNING, "setBootstrapped not found");
        return;
    }
    debugLog("Setting bootstrapped");
    setBootstrapped(major, minor, revision, build);
}

void Bootstrap::callSetAgentCorePath(const util::String& path) {
    void (*setAgentCorePath)(const char*) = nullptr;
    if (getSymbol(setAgentCorePath, "setAgentCorePath") != APR_SUCCESS) {
        log(util::Log::WARNING, "setAgentCorePath not found");
        return;
    }
    debugLog("Setting agentCorePath");
    setAgentCorePath(path.c_str());
}

// The value is passed on in microseconds; only the debug line divides it, so 2500000 is logged as
// 2s.
void Bootstrap::callSetWaitConsumed(int64_t consumed) {
    void (*setWaitConsumed)(int64_t) = nullptr;
    if (getSymbol(setWaitConsumed, "setWaitConsumed") != APR_SUCCESS) {
        log(util::Log::WARNING, "setWaitConsumed not found");
        return;
    }
    debugLog("Setting waitConsumed(%" APR_INT64_T_FMT "s)", static_cast<apr_int64_t>(consumed / 1000000));
    setWaitConsumed(consumed);
}

// The pointer is nulled first, so it is null after a failure too. Without a loaded library
// apr_dso_sym is not called.
apr_status_t Bootstrap::getSymbol(void** function, const char* name) {
    *function = nullptr;
    debugLog("Getting symbol '%s'", name);
    if (libraryHandle_ == nullptr) return STATUS_NO_SYMBOL;
    apr_dso_handle_sym_t symbol = nullptr;
    apr_status_t status = apr_dso_sym(&symbol, libraryHandle_, name);
    if (status == APR_SUCCESS) *function = reinterpret_cast<void*>(symbol);
    return status;
}

// One buffer serves both texts, so result has to be built from the status text before
// apr_dso_error overwrites it.
util::String Bootstrap::getDsoErrorText(apr_status_t status) {
    char text[1024];
    apr_strerror(status, text, sizeof(text));
    util::String result(text);
    if (errorHandle_ != nullptr) {
        result.append(" - ");
        result.append(apr_dso_error(errorHandle_, text, sizeof(text)));
    }
    return result;
}

// errorHandle_ is dropped first because it may equal libraryHandle_, which the unload makes
// invalid. If the unload fails, the handle and the open file stay and isLoaded() remains true. A
// Java library is left loaded and the result is still 0.
apr_status_t Bootstrap::unloadAgent() {
    errorHandle_ = nullptr;
    if (libraryHandle_ == nullptr) return APR_SUCCESS;
    if (technologyType_ == TECHNOLOGY_JAVA) {
        debugLog("Not unloading of the agent");
        return APR_SUCCESS;
    }
    debugLog("Unloading the agent");
    apr_status_t status = apr_dso_unload(libraryHandle_);
    if (status == APR_SUCCESS) {
        libraryHandle_ = nullptr;
        libraryFile_.close();
    }
    return status;
}

// Outside fetch-only mode the storage is searched on each call, so the answer can differ from the
// library that was loaded. Before loadAgent has created storage_ the result is empty.
util::String Bootstrap::getAgentBinaryPath() {
    if (fetchOnly_) return fetchOnlyResult_;
    if (storage_ == nullptr) return util::String();
    return storage_->findLatestLocalAgentBinary(getLibraryFileName());
}

// For Java, base name qvagent and agent shop, the name is agent_java_qvagent_, then the target
// platform's text, then .shop. Each part keeps records apart: entries that differ in technology,
// library or platform do not overwrite each other's last-used path.
util::String Bootstrap::getLastAgentPathFile() {
    if (configuration_ == nullptr) return util::String();
    util::AprPool pool(pool_, "Bootstrap_conf");
    util::String name = configuration_->getAgentName();
    agent::Configuration::sanitizeAgentName(name);
    util::String file = configuration_->getConfigDirectory(pool.getPool());
    file.append("/agent_");
    file.append(getTechnologyName(technologyType_));
    file.append("_");
    if (!libraryBaseName_.isEmpty()) {
        file.append(libraryBaseName_);
        file.append("_");
    }
    file.append(target_.toString());
    file.append(".");
    file.append(name);
    return file;
}

// Unlike the last-used file, this name carries no technology or platform, so entries with the same
// configuration directory and agent name share one list.
util::String Bootstrap::getEndpointsFile() {
    if (configuration_ == nullptr) return util::String();
    util::AprPool pool(pool_, "Bootstrap_conf");
    util::String name = configuration_->getAgentName();
    agent::Configuration::sanitizeAgentName(name);
    return configuration_->getConfigDirectory(pool.getPool()) + "/endpoints." + name;
}

// Reports a failure by throwing; both callers run it inside their try block.
void Bootstrap::ensureParentDirectories(const util::String& file) {
    util::AprPool pool(pool_, "Bootstrap_conf");
    apr_status_t status = util::Path::makeDirectories(util::Path::getParent(file), AgentStorage::DIRECTORY_PERMISSIONS,
                                                      pool.getPool());
    if (status != APR_SUCCESS) throw util::AprException(status);
}

// The recorded text is made absolute against the storage directory, the reverse of what
// persistLastAgentPath does. A missing record, a failed check or an exception gives an empty
// string, which callers treat as no last-used library.
util::String Bootstrap::readLastAgentPath() {
    util::String file = getLastAgentPathFile();
    if (storage_ == nullptr || file.isEmpty()) return util::String();
    debugLog("Reading agent binary path from %s", file.c_str());
    try {
        util::String text = util::readFileToString(file);
        text.trim();
        const util::String& storage = storage_->getStorageDirectory();
        util::String path = util::Path::makeAbsolute(text, storage);
        if (!isInside(path, storage)) {
            log(util::Log::WARNING, "Ignoring persisted agent binary path '%s' as it lies outside the storage directory %s",
                path.c_str(), storage.c_str());
            return util::String();
        }
        apr_finfo_t info;
        util::AprPool pool(pool_, "Bootstrap_conf");
        // apr_stat follows links, so the type tested is that of the target and not of the link.
        if (apr_stat(&info, path.c_str(), APR_FINFO_TYPE, pool.getPool()) == APR_SUCCESS && info.filetype == APR_REG &&
            storage_->isReadable(path) == APR_SUCCESS) {
            debugLog("Found agent binary path %s", path.c_str());
            return path;
        }
        log(util::Log::WARNING, "Cannot use persisted agent binary path '%s' as it is not readable", path.c_str());
    } catch (const std::exception& e) {
        log(util::Log::INFO, "Could not read persisted agent binary path: %s", e.what());
    }
    return util::String();
}

// Records /opt/store/7.2/lib.so as 7.2/lib.so when the storage directory is /opt/store, so the
// record still fits after the whole directory moves. A failure is only logged, because the library
// is already loaded by then.
void Bootstrap::persistLastAgentPath(const util::String& path) {
    try {
        util::String file = getLastAgentPathFile();
        if (storage_ == nullptr || file.isEmpty()) return;
        util::String absolute = util::Path::makeAbsolute(path, util::Path::getCurrentDirectory());
        if (!isInside(absolute, storage_->getStorageDirectory())) {
            debugLog("Not persisting agent binary path %s outside the storage directory", absolute.c_str());
            return;
        }
        util::String text = util::Path::relativize(absolute, storage_->getStorageDirectory());
        debugLog("Persisting agent binary path %s to %s", text.c_str(), file.c_str());
        ensureParentDirectories(file);
        util::AprPool pool(pool_, "Bootstrap_conf");
        util::writeFileAtomically(file, text.c_str(), static_cast<apr_size_t>(text.length()), pool.getPool());
        apr_file_perms_set(file.c_str(), AgentStorage::FILE_PERMISSIONS);
    } catch (const std::exception& e) {
        log(util::Log::WARNING, "Could not persist agent binary path: %s", e.what());
    }
}

// Joins the URLs with the same ';' that readEndpoints splits on, so the two must change together.
void Bootstrap::persistEndpoints(const util::ArrayList<util::String>& urls) {
    try {
        util::String file = getEndpointsFile();
        if (file.isEmpty()) return;
        debugLog("Persisting endpoint urls to %s", file.c_str());
        ensureParentDirectories(file);
        util::String text = util::String::join(urls, ';', true);
        util::AprPool pool(pool_, "Bootstrap_conf");
        util::writeFileAtomically(file, text.c_str(), static_cast<apr_size_t>(text.length()), pool.getPool());
        apr_file_perms_set(file.c_str(), AgentStorage::FILE_PERMISSIONS);
    } catch (const std::exception& e) {
        log(util::Log::WARNING, "Could not persist endpoint urls: %s", e.what());
    }
}

util::ArrayList<util::String> Bootstrap::buildEndpointUrls(const util::ArrayList<util::String>& urls) {
    static const char* const TEMPLATES[] = {"https://%s:8043/communication", "http://%s:8042/communication",
                                            "https://%s:8041/communication", "http://%s:8040/communication"};
    util::ArrayList<util::String> result(16);
    auto addOnce = [&result](const util::String& url) {
        for (uint64_t i = 0; i < result.size(); ++i) {
            if (result.get(i).equals(url)) return;
        }
        result.add(url);
    };
    for (uint64_t i = 0; i < urls.size(); ++i) addOnce(urls.get(i));
    if (configuration_ == nullptr) return result;
    agent::CollectorList::Groups groups = configuration_->getCollectorList().getGroups();
    for (uint64_t g = 0; g < groups.size(); ++g) {
        for (uint64_t e = 0; e < groups.get(g).size(); ++e) {
            for (const char* pattern : TEMPLATES) {
                util::String url;
                url.format(pattern, groups.get(g).get(e).host.c_str());
                addOnce(url);
            }
        }
    }
    return result;
}

// A record that cannot be read gives an empty list, and buildEndpointUrls then supplies only the
// URLs of the configured hosts.
util::ArrayList<util::String> Bootstrap::readEndpoints() {
    util::ArrayList<util::String> urls(16);
    try {
        util::String file = getEndpointsFile();
        if (file.isEmpty()) return urls;
        debugLog("Reading endpoint urls from %s", file.c_str());
        util::String text = util::readFileToString(file);
        text.trim();
        debugLog("Found endpoint urls %s", text.c_str());
        text.split(';', true, urls);
    } catch (const std::exception& e) {
        log(util::Log::INFO, "Could not read persisted endpoint urls: %s", e.what());
        // Drops entries that were added before the exception, so a partial list is not returned.
        urls.clear();
    }
    return urls;
}

}  // namespace launcher::bootstrap
