/*
 * Runs the agent inside the runtime: construction reads the settings, initializeSteps connects to
 * the collector, agrees the event mask and starts the channels, and shutdownSteps takes them down.
 * Requests for dumps, app domains and transformed methods go on to runtime_, managed_ and
 * modules_. Order matters at start-up: the outcome of the connection sets the instrumentation
 * state from which the event mask is built, and the event sender reads parameters from the
 * controller. Forced collections run on a thread of their own, reached through gcRequest_ and
 * gcDone_ with the counters under gcMutex_.
 */
#include "technology/dotnet/Profiler.h"

#include <apr_dso.h>
#include <apr_time.h>

#include <cstdarg>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "agent/DebugFlags.h"
#include "agent/LoadBalancingClient.h"
#include "agent/communication/EventSender.h"
#include "arch/win32/CrashDumpHandler.h"
#include "platform/Registry.h"
#include "platform/Thread.h"
#include "technology/dotnet/managed/DotNetController.h"
#include "technology/dotnet/managed/DotNetEventSender.h"
#include "technology/dotnet/managed/ManagedAgentBridge.h"
#include "technology/dotnet/modules/DotNetInstrumentorClient.h"
#include "technology/dotnet/modules/DotNetLoadedClasses.h"
#include "technology/dotnet/modules/ModuleInstrumentation.h"
#include "technology/dotnet/modules/TransformedMethodMap.h"
#include "technology/dotnet/runtime/DotNetHeap.h"
#include "technology/dotnet/runtime/DotNetThread.h"
#include "technology/dotnet/runtime/DotNetThreadMap.h"
#include "technology/dotnet/runtime/RuntimeEvents.h"
#include "technology/dotnet/runtime/ThreadDumpData.h"
#include "technology/dotnet/runtime/thread/DotNetSamplingImpl.h"
#include "technology/runtimes/dotnet/AgentRegSetting.h"
#include "technology/runtimes/dotnet/DotNetConfiguration.h"
#include "technology/runtimes/dotnet/DotNetEnvironment.h"
#include "technology/shared/RecoveryInformation.h"
#include "technology/shared/event/PerformanceCounterEventProvider.h"
#include "technology/shared/event/RuntimeSuspensionStatisticsEventProvider.h"
#include "technology/shared/event/SamplingStatisticsEventProvider.h"
#include "technology/shared/event/StandardProviders.h"
#include "technology/shared/thread/Sampling.h"
#include "util/AprException.h"
#include "util/Bitset.h"
#include "util/Condition.h"
#include "util/ConnectionError.h"
#include "util/EnvironmentVariables.h"
#include "util/HandOverState.h"
#include "util/InvalidCharacters.h"
#include "util/Log.h"
#include "util/Mutex.h"
#include "util/Properties.h"
#include "util/TimeProvider.h"
#include "util/Utf8.h"

namespace technology::dotnet {

using namespace platform::host::clr;

// Set by the constructor and cleared by compare-exchange, so a profiler takes out only its own
// pointer and not that of a later one.
std::atomic<Profiler*> Profiler::current_{nullptr};
// Raised from COMServer.cpp when the process is ending; the destructor then leaves out Shutdown
// and does not delete the channels.
std::atomic<bool> Profiler::processTerminating_{false};

namespace {

// Every bit the collector may withhold, in the order the warnings are written.
struct MaskBit {
    DWORD bit;
    const char* text;
};
// Checked only while the instrumentation state is 0, since the reduced mask is used otherwise.
constexpr MaskBit INSTRUMENTING_BITS[] = {
    {Profiler::MASK_MODULE_LOADS, "Module Load Events not available."},
    {Profiler::MASK_JIT_COMPILATION, "JIT Compilation Events not available."},
    {Profiler::MASK_CACHE_SEARCHES, "Cache Search Events not available."},
    {Profiler::MASK_SUSPENDS, "Suspend Events not available."},
    {Profiler::MASK_GC, "GC Events not available."},
    {Profiler::MASK_PROFILE_IMAGES, "Use Profile Images not available."},
    {Profiler::MASK_APPDOMAIN_LOADS, "AppDomain Load Events not available."},
};
// Checked in every instrumentation state.
constexpr MaskBit EVERY_STATE_BITS[] = {
    {Profiler::MASK_THREADS, "Thread Events not available."},
    {Profiler::MASK_STACK_SNAPSHOT, "Enable Stack Snapshot not available."},
};
// Checked only when isDebug holds, because only then does buildEventMask ask for DEBUG_EVENT_BITS.
constexpr MaskBit DEBUG_BITS[] = {
    {Profiler::MASK_EXCEPTIONS, "Exception Events not available."},
    {Profiler::MASK_CLR_EXCEPTIONS, "CLR Exception Exception Events not available."},
};

// Empty parts are kept: "a..b" gives "a", "" and "b", and an empty text gives one empty part, so
// the result is never empty. StripBaseNetVersion relies on the number of parts.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return parts;
        start = end + 1;
    }
}

}  // namespace

// The connect clock and the pause both count in microseconds, as APR does; setConnectClock can
// replace them.
Profiler::Profiler(const GUID& clsid)
    : BaseProfiler(clsid),
      SharedAgent(TECHNOLOGY_DOTNET, nullptr),
      gcThreadPool_(getPool(), "Profiler_mpGCThreadPool"),
      runtime_(std::make_unique<runtime::RuntimeEvents>(*this)),
      managed_(std::make_unique<managed::ManagedAgentBridge>(*this)),
      modules_(std::make_unique<modules::ModuleInstrumentation>(*this)),
      clock_([] { return static_cast<int64_t>(apr_time_now()); }),
      sleep_([](int64_t micros) { apr_sleep(micros); }) {
    current_.store(this, std::memory_order_release);
    // Quiet is the default when the variable is not set: the log is off while the settings are
    // read and is switched on again at the end of the constructor.
    const bool quiet = util::getEnvironmentBoolean(nullptr, "QV_DISABLEINITIALLOGGING", true);
    if (quiet && log_ != nullptr) log_->setEnabled(false);

    dotNetConfiguration_ = new DotNetConfiguration(log_, "qvagentcore", nullptr);
    configuration_ = dotNetConfiguration_;

    registrySettings_ = std::make_unique<AgentRegSetting>(log_, platform::Registry::fromEnvironment());
    // A failed read does not stop construction; Initialize later decides by isActive whether the
    // agent runs.
    if (!registrySettings_->readSettings(*dotNetConfiguration_)) {
        logAt(util::Log::SEVERE, "cannot read process info from registry");
    }

    // Detection serves only to apply an agent name here; with it switched off, the configured
    // settings stand as read.
    if (dotNetConfiguration_->isEnvironmentDetection()) {
        if (technology::shared::Environment* environment = getEnvironment()) {
            applyDetectedAgentName(*dotNetConfiguration_, *environment);
        }
    } else {
        logAt(util::Log::INFO, "Skipping environment detection as requested");
    }
    isTscEnabled();
    // An inactive agent opens no log file.
    if (dotNetConfiguration_->isActive()) openLogFile();

    // Made here and not with the collection thread, so that runGarbageCollector can take the lock
    // and refuse even when that thread was never started.
    gcMutex_ = new util::Mutex(getPool(), "GCMutex");
    setLoadedClasses(new modules::DotNetLoadedClasses(this));

    if (quiet && log_ != nullptr) log_->setEnabled(true);
}

// Two roads lead through here. On an unload the profiler is shut down and its channels are
// deleted; at process end both steps are left out, because threads of the agent may still be using
// them. The remaining members are released on both roads.
Profiler::~Profiler() {
    Profiler* self = this;
    current_.compare_exchange_strong(self, nullptr);
    if (isProcessTerminating()) {
        logAt(util::Log::INFO, "Shutting down CLR... %d (by ExitProcess)",
              static_cast<int>(platform::currentThreadId()));
    } else {
        // Does no harm after the runtime's own Shutdown: shutdownSteps counts its calls and does
        // its work only on the first.
        Shutdown();
        // Shut down but kept until now: the managed agents' threads may still have called
        // through the exports while the runtime shut the profiler down.
        delete controller_;
        controller_ = nullptr;
        delete eventSender_.load();
        eventSender_ = nullptr;
    }
    runtime_->setHeapDump(nullptr);
    setSampler(nullptr);
    // sampling_ goes before samplingImpl_, because createSampler gave it a raw pointer to the
    // implementation.
    sampling_.reset();
    samplingImpl_.reset();
    setThread(nullptr);
    // Points at the client that modules_ made, so it is cleared before modules_ releases what it
    // holds and is not deleted here.
    instrumentorClient_ = nullptr;
    modules_->release();
    registrySettings_.reset();
    // configuration_ and dotNetConfiguration_ name the same object; it is deleted once, through
    // the latter.
    configuration_ = nullptr;
    delete dotNetConfiguration_;
    dotNetConfiguration_ = nullptr;
    crashDumpHandler_.reset();
    // A collection thread still running (the process is exiting) keeps what it waits on.
    if (gcThread_ == nullptr) {
        delete gcRequest_;
        delete gcDone_;
        delete gcMutex_;
    } else {
        gcThread_->detach();
        gcThread_.release();  // the thread still reads it
    }
    setLoadedClasses(nullptr);
}

// Both functions work in microseconds and steer only the retry loop of connectWithinBudget; the
// deadline given to the sockets still comes from apr_time_now.
void Profiler::setConnectClock(std::function<int64_t()> clock, std::function<void(int64_t)> sleep) {
    clock_ = std::move(clock);
    sleep_ = std::move(sleep);
}

// The level is tested before the arguments are touched, so a message below the log level costs no
// formatting.
void Profiler::logAt(int32_t level, const char* format, ...) {
    if (!util::Log::isLoggable(log_, level)) return;
    va_list args;
    va_start(args, format);
    util::Log::vlogAt(log_, level, format, args);
    va_end(args);
}

// False as well while there is no configuration, so it can be asked before the constructor has
// made one.
bool Profiler::isDebug() const {
    return dotNetConfiguration_ != nullptr && dotNetConfiguration_->getDebugFlags()->debugCLRProfilerNative;
}

// Made on the first call and kept; with environment detection switched off, the constructor does
// not make it.
technology::shared::Environment* Profiler::getEnvironment() {
    if (environment_ == nullptr) environment_ = new DotNetEnvironment(log_);
    return environment_;
}

agent::InstrumentorClient* Profiler::getInstrumentorClient() { return modules_->getClient(); }

util::String Profiler::getRuntimeVersion() { return baseClrVersion_; }

// Returns 2 and leaves the four outputs untouched while the first or last number is 0. The numbers
// 4, 0, 30319, 42000 give 0 and are copied; 4, 0, 30319, 0 give 2. A zero in the middle is
// accepted.
int32_t Profiler::getRuntimeVersionNumbers(int32_t& major, int32_t& minor, int32_t& build, int32_t& revision) const {
    if (runtimeVersionNumbers_[0] == 0 || runtimeVersionNumbers_[3] == 0) return 2;
    major = runtimeVersionNumbers_[0];
    minor = runtimeVersionNumbers_[1];
    build = runtimeVersionNumbers_[2];
    revision = runtimeVersionNumbers_[3];
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Initialize

HRESULT Profiler::initializeSteps(IUnknown* info) {
    // State left by an earlier run is cleared first; gcKeepRunning_ in particular, since
    // stopGCThread sets it to false and a new collection thread would end at its first request.
    corProfilerInfo_ = nullptr;
    corProfilerInfo3_ = nullptr;
    modules_->forgetMap();
    gcKeepRunning_.store(true);
    runtime_->clearSuspended();
    logAt(util::Log::FINE, "Profiler::Initialize");
    managed_->prepareSerialNumbers();

    int version = 0;
    void* queried = nullptr;
    // The newest interface is tried first. On success both pointers name the same object under one
    // reference; otherwise corProfilerInfo3_ stays null, which later sends detectClrVersion to the
    // core library instead.
    if (info != nullptr && info->QueryInterface(IID_ICorProfilerInfo3, &queried) == S_OK && queried != nullptr) {
        corProfilerInfo3_ = static_cast<ICorProfilerInfo3*>(queried);
        corProfilerInfo_ = corProfilerInfo3_;
        version = 3;
    } else if (info != nullptr && info->QueryInterface(IID_ICorProfilerInfo, &queried) == S_OK && queried != nullptr) {
        corProfilerInfo_ = static_cast<ICorProfilerInfo*>(queried);
        version = 1;
    }
    logAt(util::Log::FINE, "ProfilerInfo: %x, Version = %i",
          static_cast<unsigned>(reinterpret_cast<uintptr_t>(corProfilerInfo_)), version);
    // Without an information interface no event mask can be set, so the profiler withdraws from
    // current_ and refuses.
    if (corProfilerInfo_ == nullptr) {
        Profiler* self = this;
        current_.compare_exchange_strong(self, nullptr);
        return E_FAIL;
    }

    clrVersion_ = detectClrVersion();
    // The fifth character has to be the dot: "v1.1.4322" is refused, while a text beginning with
    // "v1.10" would pass.
    if (std::strncmp(clrVersion_.c_str(), "v1.1.", 5) == 0) {
        setInstrumentationState(STATE_UNSUPPORTED_CLR);
        logAt(util::Log::WARNING, ".NET Version %s is not supported by this Agent!", clrVersion_.c_str());
        return E_FAIL;
    }

    DotNetConfiguration& configuration = *dotNetConfiguration_;
    // The start-up road (connect, capabilities, the channels' first connections) is bounded by
    // the wait budget that the connect loop sets; nothing after Initialize is.
    struct DeadlineReset {
        DotNetConfiguration& configuration;
        ~DeadlineReset() { configuration.setStartupDeadline(0); }
    } deadlineReset{configuration};
    logStartupInfo(".NET");
    if (!configuration.getExcludedAssemblies().isEmpty()) {
        logAt(util::Log::INFO, "Excluded Assemblies: '%s'", configuration.getExcludedAssemblies().c_str());
    }
    logAt(util::Log::INFO, "CLR version: %s", clrVersion_.c_str());
    baseClrVersion_ = StripBaseNetVersion(clrVersion_);

    // An inactive agent leaves here, before this method has connected, started a thread or
    // installed the crash handler.
    if (!configuration.isActive()) {
        logAt(util::Log::INFO, "Agent has no active settings - running normally");
        Profiler* self = this;
        current_.compare_exchange_strong(self, nullptr);
        eventMask_.store(0);
        // The runtime releases a profiler whose Initialize fails and unloads the library itself;
        // no thread of ours unloads it while the runtime may still call this object.
        return configuration.isKeepDllInMemory() ? S_OK : E_FAIL;
    }

    logAt(util::Log::INFO, "Initializing CLR ...");
    timeProvider_->select(configuration.getTimerKind(), configuration.getTimerCounter());
    configuration.printOptions();
    // The null test keeps a repeated Initialize from installing a second handler.
    if (!configuration.isSuppressCrashDump() && crashDumpHandler_ == nullptr) {
        crashDumpHandler_ = std::make_unique<arch::win32::CrashDumpHandler>(this);
        crashDumpHandler_->install();
    }

    managed_->prepareInstanceIds();
    modules::DotNetInstrumentorClient& client = modules_->createClient();
    instrumentorClient_ = &client;
    setRuntimeProperties();

    const int32_t connectResult = connectWithinBudget();
    const bool connected = connectResult == 0;
    // A missing collector does not fail Initialize. The state has to be changed before
    // buildEventMask below, which chooses the reduced mask by it.
    if (!connected) {
        logAt(util::Log::WARNING, "%s", modules_->getClient()->getLastError().what());
        logAt(util::Log::WARNING, "Unable to connect to Server/Collector - running uninstrumented");
        setInstrumentationEnabled(STATE_NO_COLLECTOR);
    } else {
        modules_->createMap();
    }

    // Started even without a connection; here a failure does end Initialize.
    if (modules_->getClient()->startThread() != APR_SUCCESS) {
        logAt(util::Log::WARNING, "%s", modules_->getClient()->getLastError().what());
        logAt(util::Log::WARNING, "Unable to start background thread for instrumentation channel");
        return E_FAIL;
    }
    if (startGCThread() != APR_SUCCESS) {
        logAt(util::Log::WARNING, "Unable to start background thread for garbage collection");
        return E_FAIL;
    }

    std::unique_ptr<util::Bitset> allowed;
    // Fails only when the connection breaks during the exchange; without a collector the defaults
    // are used.
    if (!exchangeCapabilities(connected, allowed)) return E_FAIL;
    uint32_t allowedMask = 0;
    // Byte 0 holds bits 0 to 7, byte 3 bits 24 to 31: the bytes 0x05, 0x01, 0, 0 give 0x0105.
    for (int32_t i = 0; i < 4; ++i) allowedMask |= static_cast<uint32_t>(allowed->getByte(i)) << (8 * i);

    const DWORD mask = buildEventMask(allowedMask);
    // The mask in force goes back to the collector in the same byte order. It can be smaller than
    // what was allowed, because buildEventMask keeps only the bits this profiler wants.
    auto kept = std::make_unique<util::Bitset>(32);
    for (int32_t i = 0; i < 4; ++i) kept->setByte(i, static_cast<uint8_t>(mask >> (8 * i)));
    if (connected) {
        try {
            modules_->getClient()->sendBitsetCommand(CAPABILITY_KIND, *kept);
        } catch (const util::ConnectionError& e) {
            logAt(util::Log::WARNING, "%s", e.what());
        }
    }
    if (technology::shared::RecoveryInformation* recovery = getRecoveryInformation()) {
        // release gives the set over to the recovery information; when there is none, the
        // unique_ptr frees it at the end of the method.
        recovery->setCapabilities(CAPABILITY_KIND, kept.release());
    }

    // Comes after the steps above that can still refuse, since from here on the runtime may raise
    // the chosen events. eventMask_ is stored only once the runtime has accepted the mask.
    if (corProfilerInfo_->SetEventMask(mask) != S_OK) {
        logAt(util::Log::SEVERE, "Failed to set event mask");
        return E_FAIL;
    }
    eventMask_.store(mask);
    if (runtime::DotNetThread* thread = runtime_->createThreadStructures()) setThread(thread);

    auto* controller = new managed::DotNetController(this, dotNetConfiguration_);
    // Stored before startController, which gives up when controller_ is null, and before
    // startEventSender, which reads the agent parameters from it. The results of both calls are
    // ignored: a channel that does not open leaves Initialize successful.
    controller_ = controller;
    dotNetConfiguration_->setPublisher(controller);
    wireConnectionLostHook();
    startController();
    controller_->setAgentProperty(util::String("runtime.version"), clrVersion_);
    startEventSender();
    createSampler();
    setInitialized(true);
    return S_OK;
}

// Never returns an empty text: when neither source answers, the assumed version stands in, so the
// callers need no check of their own.
util::String Profiler::detectClrVersion() {
    util::String version;
    if (corProfilerInfo3_ != nullptr) {
        version = versionFromInfo3();
    } else {
        version = versionFromCorLibrary();
    }
    if (version.isEmpty()) {
        logAt(util::Log::WARNING, "Unable to determine CLR version - assuming v2.0.50727");
        version = util::String("v2.0.50727");
    }
    return version;
}

util::String Profiler::versionFromInfo3() {
    logAt(util::Log::FINE, "Query Runtime Information from ICorProfilerInfo3");
    USHORT instance = 0;
    COR_PRF_RUNTIME_TYPE type = 0;
    USHORT major = 0;
    USHORT minor = 0;
    USHORT build = 0;
    USHORT qfe = 0;
    const HRESULT result = corProfilerInfo3_->GetRuntimeInformation(&instance, &type, &major, &minor, &build, &qfe);
    logAt(util::Log::FINE, "Query Runtime Information from ICorProfilerInfo3 finished");
    // An empty result makes detectClrVersion fall back to its assumed version.
    if (result != S_OK) {
        logAt(util::Log::WARNING,
              "Detected CLR4 as running platform but \"GetRuntimeInformation\" failed with Code 0x%08X",
              static_cast<unsigned>(result));
        return util::String();
    }
    logAt(util::Log::FINE, "CLR 4 USED for obtaining the Version String");
    // Only the state changes here; detection goes on and the version is still returned. A state
    // other than 0 then leads buildEventMask to the reduced mask.
    if (type == COR_PRF_CORE_CLR) {
        setInstrumentationState(STATE_DOTNET_CORE);
        logAt(util::Log::WARNING, ".NET Core is not supported by this Agent!");
        logAt(util::Log::INFO, "It's recommended to switch to Vantoril.");
    }
    // The numbers 4, 0, 30319, 42000 are written as "v4.0.30319.42000". snprintf keeps within the
    // buffer, and the zero stored afterwards cuts the text at MAX_VERSION3_TEXT characters.
    char text[MAX_VERSION_TEXT + 1];
    std::snprintf(text, sizeof(text), "v%u.%u.%u.%u", static_cast<unsigned>(major), static_cast<unsigned>(minor),
                  static_cast<unsigned>(build), static_cast<unsigned>(qfe));
    text[MAX_VERSION3_TEXT] = '\0';
    return util::String(text);
}

// The road for a runtime that gave only the first information interface. Each failure gives an
// empty text, which the caller replaces.
util::String Profiler::versionFromCorLibrary() {
    util::AprPool pool(getPool(), "Profiler::versionFromCorLibrary");
    apr_dso_handle_t* library = nullptr;
    if (apr_dso_load(&library, "mscoree.dll", pool.getPool()) != APR_SUCCESS) {
        logAt(util::Log::FINE, "Unable to load library mscoree.dll");
        return util::String();
    }
    apr_dso_handle_sym_t symbol = nullptr;
    util::String version;
    if (apr_dso_sym(&symbol, library, "GetCORVersion") != APR_SUCCESS || symbol == nullptr) {
        logAt(util::Log::FINE, "Unable to find GetCORVersion in library mscoree.dll");
    } else {
        WCHAR buffer[64] = {};
        DWORD length = 0;
        auto getVersion = reinterpret_cast<GetCORVersionFunction>(symbol);
        if (getVersion(buffer, 64, &length) == S_OK) {
            // Forces an end mark, so a version that fills the whole buffer is still terminated.
            buffer[63] = 0;
            std::string text = util::utf16ToUtf8(buffer, 64);
            if (text.size() > MAX_VERSION_TEXT) text.resize(MAX_VERSION_TEXT);
            // Built from c_str, so the text ends at the first null and the unused rest of the 64
            // characters is dropped.
            version = util::String(text.c_str());
        }
    }
    // The function pointer is not valid after this, so the version is fetched before; a missing
    // symbol comes through here too.
    apr_dso_unload(library);
    return version;
}

// Drops the fourth part: "v4.0.30319.42000" becomes "v4.0.30319". A version of three parts, such
// as "v2.0.50727", comes back whole, as does one with another number of parts; only the log
// message differs.
util::String Profiler::StripBaseNetVersion(const util::String& version) {
    const std::vector<std::string> parts = split(version.c_str(), '.');
    if (parts.size() == 4) return util::String((parts[0] + "." + parts[1] + "." + parts[2]).c_str());
    if (parts.size() == 3) {
        logAt(util::Log::INFO, "StripBaseNetVersion: no build number included in .Net version %s", version.c_str());
    } else {
        logAt(util::Log::INFO, "StripBaseNetVersion: failed to strip main .Net version of %s", version.c_str());
    }
    return version;
}

// Needs clrVersion_, so it runs after detection. The property carries the full version, while
// getRuntimeVersion returns the stripped one.
void Profiler::setRuntimeProperties() {
    collectRuntimeProperties();
    properties_->put(util::String("runtime.version"), clrVersion_);
    properties_->put(util::String("runtime.vendor"), util::String("Microsoft Corporation"));
    properties_->put(util::String("java.capability.redefineclasses"), util::String("false"));
}

int32_t Profiler::connectWithinBudget() {
    DotNetConfiguration& configuration = *dotNetConfiguration_;
    int64_t budget = configuration.getConnectionWait();
    // Waiting already done elsewhere counts against the budget: of 30 s with 12 s consumed, 18 s
    // remain. It does not fall below 0, and a budget of 0 still gets one attempt.
    if (util::isWaitConsumed()) budget = std::max<int64_t>(0, budget - util::getConsumedWait());
    const int64_t start = clock_();
    logAt(util::Log::INFO, "Trying to connect to Server/Collector for up to %" PRId64 " seconds", budget / 1000000);
    // Tests by subtraction, because start + budget could overflow a signed 64-bit number; a budget
    // too large becomes the latest possible time.
    const bool fits = budget <= INT64_MAX - start;
    const int64_t deadline = fits ? start + budget : INT64_MAX;
    // Every read and write of the start-up road ends by the deadline (on the runtime's clock,
    // which the sockets use); Initialize clears it.
    const int64_t now = apr_time_now();
    // 0 is the value that clears the deadline, so a real one is raised to at least 1, and a budget
    // that would overflow sets none.
    configuration.setStartupDeadline(budget <= INT64_MAX - now ? std::max<int64_t>(now + budget, 1) : 0);

    try {
        // A failure here is only logged; the connection is then tried with the configuration as it
        // stands.
        agent::LoadBalancingClient balancer(this, &configuration);
        balancer.readConfiguration(true);
    } catch (const std::exception& e) {
        logAt(util::Log::FINE, "%s", e.what());
    }

    modules::DotNetInstrumentorClient& client = *modules_->getClient();
    int32_t status = 0;
    for (;;) {
        try {
            status = client.connect(agent::Client::REASON_FIRST_CONNECT);
        } catch (const std::exception&) {
            // An exception becomes a status of its own, so it is retried like other failed
            // attempts.
            status = agent::InstrumentorClient::STATUS_CONNECT_THREW;
        }
        // Retrying ends on success, on a refusal by the server, or when communication has been
        // switched off; other results wait for the next attempt.
        if (status == 0 || status == agent::Client::STATUS_REFUSED || !client.isCommunicationEnabled()) break;
        // Every pause is followed by its attempt, and that attempt has to start inside the budget:
        // one at its end would find no time left on the sockets, so no pause runs into it.
        if (deadline - clock_() <= CONNECT_RETRY_MICROS) break;
        logAt(util::Log::WARNING, "Connect failed ..... retrying in 5 sec");
        // With a pause of 5 s and a budget of 18 s, attempts that fail at once start at 0, 5, 10
        // and 15 s; then only 3 s are left and the loop ends.
        sleep_(CONNECT_RETRY_MICROS);
    }
    return status;
}

bool Profiler::exchangeCapabilities(bool connected, std::unique_ptr<util::Bitset>& allowed) {
    util::Bitset potential(32);
    // The range includes its end, hence the minus 1.
    potential.setRange(0, POTENTIAL_CAPABILITIES - 1, true);
    allowed = std::make_unique<util::Bitset>(32);
    // With nobody to restrict them, all potential capabilities count as allowed; the reduced event
    // mask then does the limiting.
    if (!connected) {
        logAt(util::Log::FINE, "No connection to Server/Collector; setting default allowed capabilities");
        allowed->copyFrom(potential);
        return true;
    }
    modules::DotNetInstrumentorClient& client = *modules_->getClient();
    // Held over both the request and its answer, so that no other user of the lock can come
    // between them. Unlock frees it on the early return and on an exception too.
    client.lock();
    struct Unlock {
        modules::DotNetInstrumentorClient& client;
        ~Unlock() { client.unlock(); }
    } unlock{client};
    try {
        logAt(util::Log::FINE, "Sending potential capabilities to server");
        std::unique_ptr<util::Bitset> answer(client.sendBitsetRequest(CAPABILITY_KIND, potential));
        logAt(util::Log::FINE, "Receiving allowed capabilities from server");
        // A null answer is not an error: allowed stays as it was created and the method still
        // returns true.
        if (answer != nullptr) allowed->copyFrom(*answer);
    } catch (const util::ConnectionError& e) {
        logAt(util::Log::SEVERE, "Error getting capabilities from server: %s", e.what());
        return false;
    }
    return true;
}

// Keeps the bits that are both wanted and allowed. With wanted 0111 and allowed 1101 the mask is
// 0101: bit 0010 was withheld and is warned about, bit 1000 was not wanted and is ignored.
DWORD Profiler::buildEventMask(uint32_t allowed) {
    const bool instrumenting = getInstrumentationState() == 0;
    const bool debug = isDebug();
    DWORD wanted = instrumenting ? NORMAL_EVENT_MASK : REDUCED_EVENT_MASK;
    if (debug) wanted |= DEBUG_EVENT_BITS;
    const DWORD mask = wanted & allowed;
    auto warn = [&](const MaskBit& entry) {
        // An entry made of several bits is reported only when none of them was granted.
        if ((wanted & entry.bit) != 0 && (mask & entry.bit) == 0) logAt(util::Log::WARNING, "%s", entry.text);
    };
    if (instrumenting) {
        for (const MaskBit& entry : INSTRUMENTING_BITS) warn(entry);
    }
    for (const MaskBit& entry : EVERY_STATE_BITS) warn(entry);
    if (debug) {
        for (const MaskBit& entry : DEBUG_BITS) warn(entry);
    }
    return mask;
}

// ---------------------------------------------------------------------------------------------
// Controller, event sender

bool Profiler::startController() {
    if (controller_ == nullptr) {
        logAt(util::Log::INFO, "Tried to start Controller that is not initialized");
        return false;
    }
    // A second call reports success without starting again. A failed start leaves the flag false,
    // so a later call tries once more.
    if (controllerRunning_) {
        logAt(util::Log::INFO, "Tried to start Controller that is already initialized");
        return true;
    }
    logAt(util::Log::FINE, "Starting Controller for Agent %s", dotNetConfiguration_->getAgentName().c_str());
    if (controller_->start() == 0) {
        controllerRunning_ = true;
        logAt(util::Log::INFO, "Controller channel connected successfully");
    }
    return controllerRunning_;
}

agent::communication::EventSender* Profiler::createEventSender() {
    if (dotNetConfiguration_ == nullptr) return nullptr;
    return new managed::DotNetEventSender(this, dotNetConfiguration_);
}

managed::DotNetController* Profiler::getDotNetController() const {
    // The cast holds because initializeSteps stores a DotNetController here; before that the
    // result is null.
    return static_cast<managed::DotNetController*>(controller_);
}

managed::DotNetEventSender* Profiler::getDotNetEventSender() const {
    // createEventSender makes this type, so the cast holds; null until startEventSender has run.
    return static_cast<managed::DotNetEventSender*>(eventSender_.load());
}

// Providers are registered before connect, so they are in place when the channel opens. The result
// is the status of that first connection.
int32_t Profiler::startEventSender() {
    eventSender_ = createEventSender();
    if (eventSender_ == nullptr) return agent::InstrumentorClient::STATUS_NOT_CONNECTED;
    agent::communication::EventSender& sender = *eventSender_.load();
    technology::shared::event::registerStandardProviders(sender, *this, dotNetConfiguration_->getDebugFlags(),
                                                         technology::shared::event::StandardProviders());
    sender.addTimerRunnable(new technology::shared::event::SamplingStatisticsEventProvider(this));
    sender.addTimerRunnable(new technology::shared::event::RuntimeSuspensionStatisticsEventProvider(this));
    if (!dotNetConfiguration_->isDisablePerformanceCounters()) {
        // The names are gathered at each call, not now, so app domains that appear later are
        // included. The function keeps this profiler's pointer and must not be called after its
        // end.
        sender.addTimerRunnable(new technology::shared::event::PerformanceCounterEventProvider(this, [this] {
            std::vector<util::String> names;
            for (const runtime::AppDomainInfo& domain : getAppDomains()) names.push_back(domain.getCounterName());
            return names;
        }));
    }
    if (controller_ != nullptr) {
        sender.setCaptureEventStatistics(controller_->getAgentParameters().captureEventStatistics.load());
    }
    // Still the start-up road: the wait budget holds; the sender's thread reconnects later.
    sender.capNextOpening(dotNetConfiguration_->getStartupBudgetEnd());
    return sender.connect(agent::Client::REASON_FIRST_CONNECT);
}

// ---------------------------------------------------------------------------------------------
// Forced collection

apr_status_t Profiler::startGCThread() {
    // A second start while the thread exists changes nothing.
    if (gcThread_ != nullptr) return APR_SUCCESS;
    try {
        // The two conditions outlive a stopped thread and are used again at the next start; the
        // destructor deletes them.
        if (gcRequest_ == nullptr) gcRequest_ = new util::Condition(gcThreadPool_.getPool());
        if (gcDone_ == nullptr) gcDone_ = new util::Condition(gcThreadPool_.getPool());
    } catch (const util::AprException& e) {
        logAt(util::Log::WARNING, "Error during GC thread creation: %s", e.what());
        return e.getStatus();
    }
    {
        util::AutoLock<util::Mutex> hold(*gcMutex_);
        gcResult_ = false;
    }
    try {
        std::unique_ptr<util::AprThread> thread(new util::AprThread(&gcLoop_, nullptr, gcThreadPool_.getPool()));
        thread->start(0);
        // Stored only after start succeeded, so a gcThread_ that is not null means a thread that
        // can be joined. If start throws, the local pointer frees the object.
        gcThread_ = std::move(thread);
    } catch (const util::AprException& e) {
        logAt(util::Log::WARNING, "Could not create the gc thread: %d", static_cast<int>(e.getStatus()));
        return e.getStatus();
    }
    util::AutoLock<util::Mutex> hold(*gcMutex_);
    // Requests are let in last, once there is a thread to answer them.
    gcAccepting_ = true;
    return APR_SUCCESS;
}

// Needs a started thread; shutdownSteps checks that. New requests are shut out first, so the
// number still to be answered can no longer grow.
void Profiler::stopGCThread() {
    {
        util::AutoLock<util::Mutex> hold(*gcMutex_);
        gcAccepting_ = false;
    }
    // The flag falls before the signal. The other way round, the thread could wake, still read
    // true, collect once more and wait again with no signal to follow, and join would hang.
    gcKeepRunning_.store(false);
    gcRequest_->signal();
    try {
        gcThread_->join();
    } catch (const util::AprException& e) {
        logAt(util::Log::FINER, "Joining GC Thread failed: %s", util::getAprErrorText(e.getStatus()).c_str());
    }
    gcThread_.reset();
    // Requests taken before the stop that the thread no longer answered end with failure.
    util::AutoLock<util::Mutex> hold(*gcMutex_);
    gcResult_ = false;
    // Releases callers still waiting in runGarbageCollector: with 3 requests and 1 answer, two
    // signals are sent, and those callers read the false stored above.
    for (; gcAnswered_ < gcRequested_; ++gcAnswered_) gcDone_->signal();
}

void* Profiler::GCLoop::run(apr_thread_t*, void*) {
    owner->runGCLoop();
    return nullptr;
}

void Profiler::runGCLoop() {
    for (;;) {
        gcRequest_->wait();
        if (!gcKeepRunning_.load()) return;
        // ForceGC must be called from a thread that has never run managed code, which is why
        // callers hand their request to this thread.
        const HRESULT result = corProfilerInfo_->ForceGC();
        if (result != S_OK) {
            logAt(util::Log::WARNING, "mpICorProfilerInfo->ForceGC() returned 0x%08X", static_cast<unsigned>(result));
        }
        // The result is stored before the signal and under the lock, so a woken caller does not
        // read the value from before its collection.
        util::AutoLock<util::Mutex> hold(*gcMutex_);
        gcResult_ = result == S_OK;
        ++gcAnswered_;
        gcDone_->signal();
    }
}

void Profiler::createSampler() {
    try {
        auto sampling = std::make_unique<technology::shared::thread::Sampling>(this);
        const int64_t depth = dotNetConfiguration_ != nullptr
                                  ? dotNetConfiguration_->getMaxSamplingStackDepth()
                                  : technology::shared::thread::SamplingInterface::DEFAULT_MAX_FRAMES;
        // Sampling and its implementation point at each other, so both are made before they are
        // joined by setImplementation.
        samplingImpl_ = std::make_unique<runtime::thread::DotNetSamplingImpl>(sampling.get(), depth, this);
        sampling->setImplementation(samplingImpl_.get());
        sampling_ = std::move(sampling);
        setSampler(sampling_.get());
        agent::DebugFlags* flags = dotNetConfiguration_ != nullptr ? dotNetConfiguration_->getDebugFlags() : nullptr;
        // Without the flag the sampler exists but its native thread does not run. An exception
        // anywhere in here is logged and does not fail Initialize.
        if (flags != nullptr && flags->debugEnableNativeDotnetSamplingNative) {
            logAt(util::Log::INFO,
                  "Starting native sampling Thread - please remember to also use "
                  "debugEnableNativeDotnetSamplingDotnet to disable managed Sampling!");
            sampling_->startSamplingThread();
        } else {
            logAt(util::Log::INFO, "Using default Managed Sampling.");
        }
    } catch (const std::exception& e) {
        logAt(util::Log::WARNING, "Could not start sampling: %s", e.what());
    }
}

// Blocks the caller until the collection is over. The request is counted under the same lock that
// stopGCThread takes to close the door, so it is either refused here or included in what the stop
// releases.
bool Profiler::runGarbageCollector() {
    bool accepted = false;
    {
        util::AutoLock<util::Mutex> hold(*gcMutex_);
        accepted = gcAccepting_;
        if (accepted) ++gcRequested_;
    }
    if (!accepted) {
        logAt(util::Log::WARNING, "Could not run the GC");
        return false;
    }
    gcRequest_->signal();
    gcDone_->wait();
    util::AutoLock<util::Mutex> hold(*gcMutex_);
    // One value serves all callers: it is the outcome of the latest collection, or false after a
    // stop.
    return gcResult_;
}

// ---------------------------------------------------------------------------------------------
// Instrumentation state, shut-down

void Profiler::setInstrumentationEnabled(int32_t state) {
    const int32_t current = getInstrumentationState();
    // Only 0 and -1 may still change; any other state is final, so a later request to enable
    // instrumentation is logged and dropped.
    if (current != 0 && current != -1) {
        logAt(util::Log::WARNING, "Instrumentation already disabled (state %d), ignoring request to change it",
              static_cast<int>(current));
        return;
    }
    SharedAgent::setInstrumentationEnabled(state);
    // There is no controller yet when initializeSteps reports a missing collector, so nothing is
    // published then.
    if (managed::DotNetController* controller = getDotNetController()) controller->publishInstrumentationEnabled();
    if (state == 0) return;
    if (technology::shared::RecoveryInformation* recovery = getRecoveryInformation()) {
        // Switching off also drops what was recorded for recovery and the known class loaders,
        // each under its own lock, one after the other.
        util::AutoLock<util::Mutex> hold(*recovery->getMutex());
        recovery->clear();
    }
    if (technology::shared::LoadedClasses* registry = getLoadedClasses()) {
        registry->lock();
        registry->clearClassLoaders();
        registry->unlock();
    }
}

HRESULT Profiler::shutdownSteps() {
    if (isDebug()) logAt(util::Log::DEBUG, "Profiler::Shutdown()");
    // fetch_add returns the old count, so exactly one caller sees 0 and goes on, even when the
    // runtime and the destructor both call.
    if (shutdownCalls_.fetch_add(1) != 0) {
        logAt(util::Log::DEBUG, "ignoring superfluous call to Profiler::Shutdown()");
        return S_OK;
    }
    logAt(util::Log::INFO, "Shutting down CLR... %d", static_cast<int>(platform::currentThreadId()));
    eventMask_.store(0);
    if (sampling_ != nullptr) {
        // The sampler is withdrawn before its thread stops, so nobody fetches it from the agent
        // while it is ending.
        setSampler(nullptr);
        sampling_->stopSamplingThread();
    }
    if (gcThread_ != nullptr) {
        logAt(util::Log::FINE, "Waiting for GC Thread to finish...");
        // Done while the controller still exists; callers waiting for a collection are released
        // here and do not hold up the steps that follow.
        stopGCThread();
        logAt(util::Log::FINE, "GC Thread finished");
    }
    if (controller_ != nullptr) {
        // Taken off before the controller closes, so a connection lost from here on no longer
        // calls the hook.
        if (modules_->getClient() != nullptr) modules_->getClient()->setConnectionLostHook(nullptr);
        controller_->shutdown();
        // A live-object dump's data thread may still be asking the controller.
        if (std::shared_ptr<runtime::DotNetHeap> heap = runtime_->getHeapDump()) heap->joinDataThread();
        dotNetConfiguration_->setPublisher(nullptr);
        controllerRunning_ = false;
        logAt(util::Log::INFO, "Controller channel disconnected");
    }
    if (eventSender_ != nullptr) {
        // The sender is only shut down; like the controller, it is deleted in the destructor.
        eventSender_.load()->shutdown();
        logAt(util::Log::INFO, "Eventsender channel disconnected");
    }
    modules_->logOff();
    if (technology::shared::LoadedClasses* registry = getLoadedClasses()) {
        registry->lock();
        registry->clearClassLoaders();
        registry->unlock();
    }
    shutdownMetrics();
    return S_OK;
}

// ---------------------------------------------------------------------------------------------
// The parts' services

int32_t Profiler::prepareMemoryDump() { return runtime_->prepareMemoryDump(); }

// The third argument has no effect for this runtime.
void Profiler::createExtendedMemoryDump(bool runGarbageCollection, int32_t captureStrings, int32_t /*captureValues*/) {
    runtime_->createExtendedMemoryDump(runGarbageCollection, captureStrings);
}

void Profiler::createSimpleMemoryDump(bool runGarbageCollection) {
    runtime_->createSimpleMemoryDump(runGarbageCollection);
}

// The shared pointer keeps the dump alive for its user even when the destructor clears runtime_'s
// own.
std::shared_ptr<runtime::DotNetHeap> Profiler::getHeapDump() const { return runtime_->getHeapDump(); }

// The flag is ignored, so this equals startThreadDump.
void Profiler::createThreadDump(bool /*flag*/) { runtime_->startThreadDump(); }

void Profiler::startThreadDump() { runtime_->startThreadDump(); }

bool Profiler::isThreadDumpPending() { return runtime_->isThreadDumpPending(); }

int64_t Profiler::threadStartValue(int64_t createdMicros, int64_t nowMicros, int64_t nowTicks) const {
    return runtime_->threadStartValue(createdMicros, nowMicros, nowTicks);
}

void Profiler::setThreadDumpClock(std::function<int64_t()> clock) { runtime_->setThreadDumpClock(std::move(clock)); }

// Goes to a static function, so it needs no state of runtime_.
util::String Profiler::counterNameOf(const util::String& name) { return runtime::RuntimeEvents::counterNameOf(name); }

std::vector<runtime::AppDomainInfo> Profiler::getAppDomains() { return runtime_->getAppDomains(); }

runtime::DotNetThreadMap* Profiler::getThreadMap() const { return runtime_->getThreadMap(); }

void Profiler::setIdCounters(int32_t serialNumber, int32_t stringCacheId) {
    managed_->setIdCounters(serialNumber, stringCacheId);
}

bool Profiler::hasTransformedCallee(FunctionID functionId) { return modules_->hasTransformedCallee(functionId); }

bool Profiler::isManagedAgentInitializationPossible() const { return modules_->isManagedAgentInitializationPossible(); }

// Can be null before Initialize has created the client, as it has for an inactive agent;
// shutdownSteps tests for that.
modules::DotNetInstrumentorClient* Profiler::getDotNetInstrumentorClient() const { return modules_->getClient(); }

modules::TransformedMethodMap* Profiler::getTransformedMethodMap() const { return modules_->getMap(); }

}  // namespace technology::dotnet
