/*
 * Carries the Java agent from its option string to its shutdown. initConfiguration comes first,
 * since it creates the configuration, the clock and the thread locks; registerWithCollector then
 * connects within a time budget and fetches the helper classes that defineAgentClasses puts into
 * the JVM. startAgent brings up the Java side, the controller and the event sender under the mutex
 * that shutdown takes as well. From then on class files that pass isExcluded can go through
 * transformClass, which asks the collector for new bytes and builds the class record. The
 * exclusion data is shared between threads under excludeLock_.
 */
#include "technology/java/JavaAgent.h"

#include <apr_time.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "agent/Controller.h"
#include "agent/DebugFlags.h"
#include "agent/LoadBalancingClient.h"
#include "agent/communication/EventBuffer.h"
#include "agent/communication/EventSender.h"
#include "agent/communication/MetricBrowseClient.h"
#include "platform/Module.h"
#include "platform/Thread.h"
#include "technology/java/AutoJniLocalRef.h"
#include "technology/java/AutoJniString.h"
#include "technology/java/ByteCodeParser.h"
#include "technology/java/JavaAgentOptions.h"
#include "technology/java/JavaConfiguration.h"
#include "technology/java/JavaController.h"
#include "technology/java/JavaDebugFlags.h"
#include "technology/java/JavaEnvironment.h"
#include "technology/java/JavaEventSender.h"
#include "technology/java/JavaHeap.h"
#include "technology/java/JavaInstrumentorClient.h"
#include "technology/java/JavaTimeProvider.h"
#include "technology/java/JniExceptionHelper.h"
#include "technology/java/JniUtil.h"
#include "technology/java/shared/ClassUnloadCleanupTask.h"
#include "technology/java/shared/DeadManSwitchTask.h"
#include "technology/java/shared/MetricsTask.h"
#include "technology/shared/ClassInfo.h"
#include "technology/shared/Environment.h"
#include "technology/shared/FixedSizeBufferManager.h"
#include "technology/shared/LoadedClasses.h"
#include "technology/shared/RecoveryInformation.h"
#include "technology/shared/event/DeadManSwitchEventProvider.h"
#include "technology/shared/event/RuntimeSuspensionStatisticsEventProvider.h"
#include "technology/shared/event/SamplingStatisticsEventProvider.h"
#include "technology/shared/event/StandardProviders.h"
#include "util/AutoLock.h"
#include "util/BuildInfo.h"
#include "util/Exceptions.h"
#include "util/HandOverState.h"
#include "util/InvalidCharacters.h"
#include "util/Log.h"
#include "util/Mutex.h"
#include "util/NonReentrantAtomicLock.h"
#include "util/OSPerformanceMetrics.h"
#include "util/ProcessMetricsImpl.h"
#include "util/ReadWriteLock.h"
#include "util/SecretMasking.h"
#include "util/TimeProvider.h"

namespace technology::java {

namespace {

// The agent that code without an agent pointer falls back on. The constructor sets it, and the
// destructor clears it again, so getCurrent can return null.
std::atomic<JavaAgent*> currentJavaAgent{nullptr};

// invokeOptionsMethod picks one of the two signatures by whether it was given a name, so a method
// name and its signature have to change together.
constexpr const char* PUBLISH_METHOD = "publishAgentOption";
constexpr const char* PUBLISH_SIGNATURE = "(Ljava/lang/String;Ljava/lang/String;)V";
constexpr const char* INIT_METHOD = "initAgentOptionsWithDeprecatedSystemProperties";
constexpr const char* INIT_SIGNATURE = "()V";
constexpr int32_t START_LINE_COLUMN = 30;

// The libjvm.so already loaded in the process and the two names of its definition export.
constexpr const char* JVM_MODULE = "libjvm.so";
// The suffix is the 32-bit stdcall decoration, the size of the arguments in bytes: seven arguments
// of four bytes make 28.
constexpr const char* DEFINE_WITH_SOURCE_DECORATED = "_JVM_DefineClassWithSource@28";
constexpr const char* DEFINE_WITH_SOURCE = "JVM_DefineClassWithSource";
using DefineClassWithSource = jclass (*)(JNIEnv*, const char* name, jobject loader, const jbyte* buf, jsize len,
                                         jobject protectionDomain, const char* source);

// Superclasses whose direct subclasses are generated accessors.
const char* const BUILT_IN_SUPERCLASSES[] = {
    "sun/reflect/MethodAccessorImpl",      "sun/reflect/SerializationConstructorAccessorImpl",
    "sun/reflect/ConstructorAccessorImpl", "com/sun/xml/bind/v2/runtime/reflect/Accessor",
    "gw/lang/reflect/gs/FragmentInstance",
};
const char* const GENERATED_PREFIXES[] = {"org/mozilla/javascript/gen/c", "ASMAccessorImpl", "org/apache/derby/exe/"};
// isExcluded looks for these in the last part of the class name only, unlike the prefixes above,
// which are held against the full name.
const char* const PROXY_MARKERS[] = {"CGLIB$$", "EnhancerBy", "FastClassBy"};

// substr cuts at the end of the text, so a text shorter than the prefix simply compares unequal
// and needs no length test.
bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }
bool endsWith(std::string_view text, std::string_view suffix) {
    // The size test has to come first: with a longer suffix the unsigned difference would wrap,
    // and substr would throw.
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}
bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }
// The view points into text, so it must not outlive it or a change to it.
std::string_view view(const util::String& text) {
    return std::string_view(text.c_str(), static_cast<size_t>(text.length()));
}

// (t1 - t0) in microseconds at frequency ticks per second, without overflow.
int64_t elapsedMicros(int64_t t0, int64_t t1, uint64_t frequency) {
    // A frequency of 0 would divide by zero, and ticks that stand still or run backwards count as
    // no time.
    if (frequency == 0 || t1 <= t0) return 0;
    const unsigned __int128 ticks = static_cast<unsigned __int128>(t1 - t0);
    // 3000 ticks at 1000000000 per second give 3 microseconds. The product is formed in 128 bits
    // because at that frequency 64 bits would overflow after about five hours of ticks.
    return static_cast<int64_t>(ticks * 1000000u / frequency);
}

}  // namespace

// The clock and the sleep both work in microseconds and can be replaced through
// setRegistrationClock. connectUntil uses them for its waits, so the two have to agree on the
// unit.
JavaAgent::JavaAgent()
    : SharedAgent(TECHNOLOGY_JAVA, nullptr),
      methodIdLock_(new util::NonReentrantAtomicLock(getPool(), "agentMethodIdsLock")),
      agentMethodIds_(new util::HashSet<jmethodID>(getPool())),
      excludedClassNames_(new util::HashSet<const char*>(getPool())),
      excludedSuperclasses_(new util::HashSet<const char*>(getPool())),
      excludedInterfaces_(new util::HashSet<const char*>(getPool())),
      excludeLock_(new util::NonReentrantAtomicLock(getPool(), "excludeLock")),
      clock_([] { return static_cast<int64_t>(apr_time_now()); }),
      sleep_([](int64_t micros) { apr_sleep(micros); }) {
    currentJavaAgent.store(this);
    shutdownMutex_ = new util::Mutex(getPool(), "ShutdownMutex");
    try {
        // A failure here is reported on stderr and the construction goes on, while a failure of
        // the shutdown mutex above ends it, because startAgent and shutdown both lock that one.
        metricBrowseMutex_ = new util::Mutex(getPool(), "MetricBrowseClientMutex");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Unable to create the metric browse mutex: %s\n", e.what());
    }
    agentClassCache_.reset(new util::HashMap<util::String, util::Bin>(getPool(), true, "agentClassCache"));
    addBuiltInExclusions();
}

// Runs shutdown first, which does nothing when it has run before, and then frees what is left in
// order of use: the threads' owners go before the configuration, and the locks go last.
JavaAgent::~JavaAgent() {
    shutdown();
    weakRefHeap_.reset();
    metricBrowseClient_.reset();
    // startController wires this hook once a controller exists, so it is taken off before the
    // controller is deleted and a late connection loss finds nothing to call.
    if (javaInstrumentorClient_ != nullptr) javaInstrumentorClient_->setConnectionLostHook(nullptr);
    delete controller_;
    controller_ = nullptr;
    delete eventSender_.load();
    eventSender_ = nullptr;
    // instrumentorClient_ is a second pointer to the object that javaInstrumentorClient_ owns, so
    // it is cleared before the owner deletes the client.
    instrumentorClient_ = nullptr;
    javaInstrumentorClient_.reset();
    JavaAgent* self = this;
    // The exchange clears the pointer only while it still names this agent; an agent constructed
    // later stays the current one.
    currentJavaAgent.compare_exchange_strong(self, nullptr);
    // The base class's pointer is cleared before the object behind it is deleted, so the base
    // destructor is not left with a dangling configuration.
    if (configuration_ == javaConfiguration_.get()) configuration_ = nullptr;
    javaConfiguration_.reset();
    delete metricBrowseMutex_;
    delete shutdownMutex_;
    delete agentThreadLock_;
    delete agentDataLock_;
}

JavaAgent* JavaAgent::getCurrent() { return currentJavaAgent.load(); }

// javaConfiguration_ owns the object, and configuration_ is the same pointer for the base class.
// An earlier configuration is deleted, so pointers taken from it, its debug flags included, must
// not be used afterwards.
void JavaAgent::setJavaConfiguration(JavaConfiguration* configuration) {
    javaConfiguration_.reset(configuration);
    configuration_ = configuration;
}

void JavaAgent::logAt(int32_t level, const char* format, ...) {
    if (!util::Log::isLoggable(log_, level)) return;
    va_list args;
    va_start(args, format);
    util::Log::vlogAt(log_, level, format, args);
    va_end(args);
}

void JavaAgent::startLine(const char* label, const char* format, ...) {
    if (!util::Log::isLoggable(log_, util::Log::INFO)) return;
    // vsnprintf cuts longer values at 1023 characters and still ends the text with a zero.
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    // The finished text goes through "%s" because it may hold percent signs, for example from the
    // option string, which must not be read as format directives.
    log_->logAligned(util::Log::INFO, START_LINE_COLUMN, label, "%s", text);
}

const agent::DebugFlags* JavaAgent::getDebugFlags() const {
    return configuration_ != nullptr ? configuration_->getDebugFlags() : nullptr;
}

void JavaAgent::noteCodeFromCollector() {
    if (configuration_ == nullptr || configuration_->isUseSsl()) return;
    // exchange returns the old value, so of several threads that arrive together one logs the
    // warning. The tests above come first so that a call before the configuration exists, or over
    // TLS, does not use up the single warning.
    if (unauthenticatedCodeWarningGiven_.exchange(true)) return;
    logAt(util::Log::WARNING,
          "Code received from the collector over an unauthenticated connection; use TLS to authenticate the collector");
}

bool JavaAgent::isDebugJavaAgent() const {
    const agent::DebugFlags* flags = getDebugFlags();
    return flags != nullptr && flags->debugJavaAgentNative;
}

// ---------------------------------------------------------------------------------------------
// Overrides

agent::InstrumentorClient* JavaAgent::getInstrumentorClient() { return javaInstrumentorClient_.get(); }

technology::shared::Environment* JavaAgent::getEnvironment() {
    // The environment is created on first use, and the mutex keeps two threads from creating two.
    // When the construction throws, the pointer stays null, so the caller gets null and the next
    // call tries again.
    std::lock_guard<std::mutex> guard(environmentMutex_);
    if (environment_ == nullptr) {
        try {
            environment_ = new JavaEnvironment(log_, this);
        } catch (const std::exception& e) {
            logAt(util::Log::WARNING, "Caught exception at %s:%i - %s", __FILE__, __LINE__, e.what());
        }
    }
    return environment_;
}

// Null without a configuration; startEventSender takes that as nothing to start, not as a failure.
agent::communication::EventSender* JavaAgent::createEventSender() {
    if (javaConfiguration_ == nullptr) return nullptr;
    return new JavaEventSender(this, javaConfiguration_.get(), this);
}

bool JavaAgent::isZingVm() const {
    // zingVm_ has three states: negative for not yet known, 0 for no and 1 for yes.
    const int32_t known = zingVm_.load();
    if (known >= 0) return known != 0;
    jvmtiEnv* jvmti = nullptr;
    if (javaVM_ == nullptr || javaVM_->GetEnv(reinterpret_cast<void**>(&jvmti), JVMTI_VERSION_1_1) != JNI_OK ||
        jvmti == nullptr) {
        return false;
    }
    char* vendor = nullptr;
    char* name = nullptr;
    const bool read = jvmti->GetSystemProperty("java.vm.vendor", &vendor) == JVMTI_ERROR_NONE &&
                      jvmti->GetSystemProperty("java.vm.name", &name) == JVMTI_ERROR_NONE && vendor != nullptr &&
                      name != nullptr;
    const bool zing = read && std::strcmp(vendor, "Azul Systems, Inc.") == 0 && std::strncmp(name, "Zing", 4) == 0;
    // Both strings were allocated by JVMTI and have to go back through Deallocate, also when only
    // one of them could be read. The environment was obtained just for this question and is
    // disposed of as well.
    if (vendor != nullptr) jvmti->Deallocate(reinterpret_cast<unsigned char*>(vendor));
    if (name != nullptr) jvmti->Deallocate(reinterpret_cast<unsigned char*>(name));
    jvmti->DisposeEnvironment();
    // The answer is kept only when both properties were read. A call that comes too early in the
    // JVM's start gives false for now, and a later one asks again.
    if (read) zingVm_.store(zing ? 1 : 0);
    return zing;
}

// The first reason that applies wins: a heap dump before a thread dump, and both before the
// reasons of the shared agent. reason may be null when the caller only wants to know whether the
// agent is suspended.
bool JavaAgent::getSuspensionReason(int32_t* reason) {
    if (memoryDumpInProgress_.load()) {
        if (reason != nullptr) *reason = REASON_HEAP_DUMP;
        return true;
    }
    if (threadDumpRunning_.load()) {
        if (reason != nullptr) *reason = REASON_THREAD_DUMP;
        return true;
    }
    return SharedAgent::getSuspensionReason(reason);
}

void JavaAgent::setInstrumentationEnabled(int32_t state) {
    JNIEnv* env = nullptr;
    // The Java field can be reached only when the agent classes exist and the calling thread is
    // attached to the JVM, which is when GetEnv gives JNI_OK. Otherwise, and also when setting the
    // field fails, the native state below is still changed.
    if (agentClassesDefined_.load() && javaVM_ != nullptr &&
        javaVM_->GetEnv(reinterpret_cast<void**>(&env), JniUtil::JNI_ENV_VERSION) == JNI_OK && env != nullptr) {
        try {
            jvalue value;
            value.z = JNI_FALSE;
            JniUtil::setStaticField(this, env, AGENT_CLASS, "instrumentationEnabled", "Z", 'z', value);
        } catch (const std::exception& e) {
            logAt(util::Log::WARNING, "Could not disable instrumentation on the Java side: %s", e.what());
        }
    }
    SharedAgent::setInstrumentationEnabled(state);
    technology::shared::LoadedClasses* registry = getLoadedClasses();
    if (registry != nullptr) {
        // The registry does not lock by itself here: clearClassLoaders is called between lock and
        // unlock so that other threads see the loaders either before or after the clearing.
        registry->lock();
        registry->clearClassLoaders();
        registry->unlock();
    }
}

void JavaAgent::logStartupInfo(const char* options) {
    SharedAgent::logStartupInfo("Java");
    if (!util::Log::isLoggable(log_, util::Log::INFO) || javaConfiguration_ == nullptr) return;
    JavaConfiguration& configuration = *javaConfiguration_;
    // The option string can hold passwords and similar values, so it is masked before it reaches
    // the log. The lines after it report settings only where they are switched off or not 0.
    startLine("Options string", "%s", util::maskSecrets(options).c_str());
    configuration.printOptions();
    if (!configuration.isExcludeClasses()) startLine("Exclude classes", "disabled");
    if (configuration.getClassUnloading() == JavaConfiguration::NO) startLine("Class unload tracking", "disabled");
    if (configuration.getThreadDumpSuspension() == JavaConfiguration::NO) {
        startLine("Thread dump suspend threads", "disabled");
    }
    if (configuration.getTransformationTotalWarning() != 0) {
        // The threshold is kept in microseconds and logged in milliseconds: 5000000 appears as
        // 5000 ms.
        startLine("Transformation total warn", "%" PRId64 " ms", configuration.getTransformationTotalWarning() / 1000);
    }
    if (configuration.getTransformationRoundtripWarning() != 0) {
        startLine("Transformation roundtrip warn", "%" PRId64 " ms",
                  configuration.getTransformationRoundtripWarning() / 1000);
    }
}

JavaInstrumentorClient* JavaAgent::createJavaInstrumentorClient() {
    // Works on the current agent and gives null until there is one with a configuration. The
    // caller owns the new client and normally passes it to setJavaInstrumentorClient, which takes
    // it over.
    JavaAgent* agent = getCurrent();
    if (agent == nullptr || agent->javaConfiguration_ == nullptr) return nullptr;
    return new JavaInstrumentorClient(agent, agent->javaConfiguration_.get());
}

agent::Controller* JavaAgent::createJavaController() {
    if (javaConfiguration_ == nullptr) return nullptr;
    return new JavaController(this, javaConfiguration_.get(), this);
}

void JavaAgent::initAgentOptions(JNIEnv*& env) {
    // The null name selects the method without arguments. The result is dropped: a failure has
    // been logged by then, and the start goes on with the options as they are.
    invokeOptionsMethod(env, AGENT_OPTIONS_CLASS, INIT_METHOD, nullptr, nullptr);
}

bool JavaAgent::readJavaOption(const char* name, const char* value, JNIEnv*& env, bool debugFlag) {
    // A null name must become an empty string here, because invokeOptionsMethod takes a null name
    // as the request for the method without arguments.
    return invokeOptionsMethod(env, debugFlag ? DEBUG_FLAGS_CLASS : AGENT_OPTIONS_CLASS, PUBLISH_METHOD,
                               name != nullptr ? name : "", value != nullptr ? value : "");
}

bool JavaAgent::invokeOptionsMethod(JNIEnv*& env, const char* className, const char* method, const char* name,
                                    const char* value) {
    // env is an in-out parameter: getJniEnv fills it for the calling thread, and the caller can go
    // on using it. A thread for which no environment can be had gets false.
    if (JniUtil::getJniEnv(this, &env) == nullptr) return false;
    const char* signature = name != nullptr ? PUBLISH_SIGNATURE : INIT_SIGNATURE;
    try {
        if (name == nullptr) {
            JniUtil::callStaticMethod(this, env, className, method, signature, 'v');
        } else {
            // Both strings must live until the call has returned, since their destructors delete
            // the local references that are passed to Java.
            AutoJniString javaName(this, env, name);
            AutoJniString javaValue(this, env, value);
            JniUtil::callStaticMethod(this, env, className, method, signature, 'v', javaName.getJavaString(),
                                      javaValue.getJavaString());
        }
        return true;
    } catch (const std::exception& e) {
        logAt(util::Log::SEVERE, "[AgentOptions] Unable to invoke %s.%s%s: %s", className, method, signature, e.what());
        return false;
    }
}

// ---------------------------------------------------------------------------------------------
// Start-up

int32_t JavaAgent::initConfiguration(int32_t kind, JavaVM* vm, const char* optionString) {
    // Returns -1 when the option string cannot be parsed, before the clock and the two thread
    // locks are set up. To be called once per agent, as the destructor frees one lock of each
    // kind.
    interfaceKind_ = kind;
    // A null vm keeps the one that was set earlier.
    if (vm != nullptr) javaVM_ = vm;
    setJavaConfiguration(new JavaConfiguration(log_, "qvagentcore", this));
    if (!javaConfiguration_->parseOptionString(optionString != nullptr ? optionString : "")) return -1;
    isTscEnabled();
    if (javaConfiguration_->getConsoleLogLevel() >= 0) log_->setConsoleLevel(javaConfiguration_->getConsoleLogLevel());
    JavaTimeProvider* time = new JavaTimeProvider(log_, getPool(), this);
    // The thread time mode is carried over from the provider that is deleted on the next line; all
    // other settings of the clock are chosen anew from the configuration.
    time->setThreadTimeMode(timeProvider_->getThreadTimeMode());
    delete timeProvider_;
    timeProvider_ = time;
    timeProvider_->select(javaConfiguration_->getTimerKind(), javaConfiguration_->getTimerCounter());
    // The start ticks are read only after select, so that they come from the same counter as the
    // ticks read later. Ticks of two different counters cannot be subtracted from each other.
    startTicks_ = timeProvider_->getTicks();
    collectRuntimeProperties();
    agentThreadLock_ = new util::ReadWriteLock(getPool(), "AgentThreadLock");
    agentDataLock_ = new util::Mutex(getPool(), "AgentDataLock");
    return 0;
}

void JavaAgent::logProcessId() { startLine("Process ID", "%d", static_cast<int>(platform::currentProcessId())); }

std::string JavaAgent::propertyOrNotAvailable(JNIEnv* env, jvmtiEnv* jvmti, const char* name) {
    std::unique_ptr<char[]> value = getSystemProperty(env, jvmti, name);
    return std::string(value != nullptr ? value.get() : "N/A");
}

void JavaAgent::logJvmInfo(JNIEnv* env, jvmtiEnv* jvmti) {
    const std::string name = propertyOrNotAvailable(env, jvmti, "java.vm.name");
    const std::string version = propertyOrNotAvailable(env, jvmti, "java.vm.version");
    const std::string vendor = propertyOrNotAvailable(env, jvmti, "java.vm.vendor");
    const std::string info = propertyOrNotAvailable(env, jvmti, "java.vm.info");
    startLine("JVM name", "%s %s", name.c_str(), version.c_str());
    startLine("JVM vendor", "%s", vendor.c_str());
    startLine("JVM info", "%s", info.c_str());
}

void JavaAgent::logPlatform(JNIEnv* env, jvmtiEnv* jvmti) {
    const std::string name = propertyOrNotAvailable(env, jvmti, "os.name");
    const std::string version = propertyOrNotAvailable(env, jvmti, "os.version");
    const std::string architecture = propertyOrNotAvailable(env, jvmti, "os.arch");
    startLine("Platform", "%s %s, %s", name.c_str(), version.c_str(), architecture.c_str());
}

// Asks JVMTI first and falls back to a Java call. Either of jvmti and env may be null, which
// leaves out that way; when both fail the result is null. The caller owns the returned text.
std::unique_ptr<char[]> JavaAgent::getSystemProperty(JNIEnv* env, jvmtiEnv* jvmti, const char* name) {
    if (name == nullptr) return nullptr;
    if (jvmti != nullptr) {
        char* value = nullptr;
        if (jvmti->GetSystemProperty(name, &value) == JVMTI_ERROR_NONE && value != nullptr) {
            const size_t length = std::strlen(value);
            // The value is copied because its memory has to go back to JVMTI, while the unique_ptr
            // frees what it holds with delete[].
            std::unique_ptr<char[]> copy(new char[length + 1]);
            std::memcpy(copy.get(), value, length + 1);
            jvmti->Deallocate(reinterpret_cast<unsigned char*>(value));
            return copy;
        }
    }
    if (env == nullptr) return nullptr;
    try {
        return JniUtil::getSystemProperty(this, env, name);
    } catch (const std::exception& e) {
        logAt(util::Log::FINE, "System property %s unreadable: %s", name, e.what());
        return nullptr;
    }
}

// Tells the VM generation from the version property. The two failures throw
// UnsupportedVMVersionError: a VM that offers neither JVMTI nor JNI in the versions asked for,
// also a null vm, and one that does not give its version.
int32_t JavaAgent::checkJvmVersion(JavaVM* vm) {
    jvmtiEnv* jvmti = nullptr;
    if (vm == nullptr || vm->GetEnv(reinterpret_cast<void**>(&jvmti), JVMTI_VERSION_CHECKED) != JNI_OK ||
        jvmti == nullptr) {
        JNIEnv* env = nullptr;
        if (vm != nullptr && vm->GetEnv(reinterpret_cast<void**>(&env), JniUtil::JNI_ENV_VERSION) == JNI_OK) {
            // JVMTI came with Java 5, so a VM that offers JNI but not JVMTI is taken as generation
            // 1.4.
            return VM_GENERATION_14;
        }
        throw util::UnsupportedVMVersionError("Java versions below 1.4 are not supported!");
    }
    std::unique_ptr<char[]> version = getSystemProperty(nullptr, jvmti, "java.vm.version");
    if (version == nullptr) {
        jvmti->DisposeEnvironment();
        throw util::UnsupportedVMVersionError("Couldn't get java.vm.version system property!");
    }
    // The vendor only refines the answer. Failing to read it is ignored, and vmGenerationOf gets
    // null and goes by the version text.
    std::unique_ptr<char[]> vendor;
    try {
        vendor = getSystemProperty(nullptr, jvmti, "java.vm.vendor");
    } catch (const std::exception&) {
    }
    jvmti->DisposeEnvironment();
    return vmGenerationOf(vendor.get(), version.get());
}

int32_t JavaAgent::vmGenerationOf(const char* vendor, const char* version) {
    const std::string_view text(version != nullptr ? version : "");
    if (vendor != nullptr && std::strcmp(vendor, "SAP AG") == 0) {
        return startsWith(text, "4.1.") ? VM_GENERATION_14 : VM_GENERATION_5;
    }
    return contains(text, "1.4.") ? VM_GENERATION_14 : VM_GENERATION_5;
}

// Replaces the configured agent name by the one the environment derives from it and the given
// properties. Without properties, a configuration or an environment the configured name stays.
void JavaAgent::applyEnvironmentAgentName(util::Properties* properties) {
    if (properties == nullptr || javaConfiguration_ == nullptr) return;
    technology::shared::Environment* environment = getEnvironment();
    if (environment == nullptr) return;
    util::String name =
        environment->getDetectedAppServerProperty(javaConfiguration_->getAgentName().c_str(), properties);
    util::replaceInvalidCharacters(name, "_-.[]");
    javaConfiguration_->setAgentName(name);
}

// Takes ownership of the client and gives the base class the same pointer. An earlier client is
// deleted.
void JavaAgent::setJavaInstrumentorClient(JavaInstrumentorClient* client) {
    javaInstrumentorClient_.reset(client);
    instrumentorClient_ = client;
}

void JavaAgent::setRegistrationClock(Clock clock, Sleep sleep) {
    clock_ = std::move(clock);
    sleep_ = std::move(sleep);
}

// Returns a block that the caller has to free, or null when the option is off or no size worked.
// Each round tries a large block and then keeps one that is smaller by the reserve, so that this
// much of the range just found stays available.
void* JavaAgent::preallocateHeap() {
    if (javaConfiguration_ == nullptr || !javaConfiguration_->isPreallocateHeap()) return nullptr;
    // n is unsigned, so the start value has to be a multiple of the step: the loop ends when n is
    // exactly 0 and would wrap around otherwise.
    for (uint64_t n = PREALLOCATION_START; n > 0; n -= PREALLOCATION_STEP) {
        void* probe = std::malloc(n);
        if (probe == nullptr) continue;
        std::free(probe);
        void* kept = std::malloc(n - PREALLOCATION_RESERVE);
        if (kept == nullptr) continue;
        // The 64 is the reserve in megabytes, so it has to change together with
        // PREALLOCATION_RESERVE. For n of 512 MB the line reports 448MB.
        logAt(util::Log::INFO, "Preallocated %" PRIu64 "MB of continuous heap", n / (1024 * 1024) - 64);
        return kept;
    }
    logAt(util::Log::WARNING, "Preallocation of heap failed");
    return nullptr;
}

// Makes at least one attempt and repeats it until it succeeds, the collector refuses the agent,
// communication is switched off or the deadline passes. deadline is on the scale of clock_, in
// microseconds. Returns the status of the last attempt, 0 for success.
int32_t JavaAgent::connectUntil(int64_t deadline) {
    int32_t status = JavaInstrumentorClient::STATUS_NOT_SENT;
    JavaInstrumentorClient* client = javaInstrumentorClient_.get();
    for (;;) {
        try {
            status = client->connect(agent::Client::REASON_FIRST_CONNECT);
        } catch (const std::exception&) {
            // An exception becomes a status of its own, so it is retried like other failures
            // instead of ending the registration.
            status = agent::InstrumentorClient::STATUS_CONNECT_THREW;
        }
        if (status == 0 || status == agent::Client::STATUS_REFUSED || !client->isCommunicationEnabled()) break;
        // A budget that is spent (also one of 0) ends after the attempt just made.
        const int64_t left = deadline - clock_();
        if (left <= 0) break;
        const int64_t wait =
            status == agent::Client::STATUS_NO_INSTRUMENTATION_CHANNEL ? RETRY_WAIT_NO_CHANNEL : RETRY_WAIT;
        // The sleep never goes past the deadline: with 3 seconds left and a longer retry wait, it
        // lasts 3 seconds.
        sleep_(std::min(left, wait));
        // Waking exactly at the deadline still allows one last attempt, after which nothing is
        // left and the loop ends. Waking later ends it at once.
        if (clock_() > deadline) break;
    }
    return status;
}

bool JavaAgent::registerWithCollector() {
    if (javaConfiguration_ == nullptr || javaInstrumentorClient_ == nullptr) return false;
    JavaConfiguration& configuration = *javaConfiguration_;
    // The block is held while the connection is being made and given back right after it, before
    // the agent classes are fetched.
    void* reserved = preallocateHeap();

    int64_t budget = configuration.getConnectionWait();
    // Time that was spent waiting before this point counts against the budget: of 60 seconds with
    // 45 consumed, 15 are left. It does not go below 0, and a budget of 0 still gets one attempt.
    if (util::isWaitConsumed()) budget = std::max<int64_t>(0, budget - util::getConsumedWait());
    logAt(util::Log::INFO, "Trying to connect to Server/Collector for up to %" PRId64 " seconds", budget / 1000000);
    const int64_t now = clock_();
    // Written as a subtraction because now + budget itself could overflow for a very long
    // configured wait.
    const bool fits = budget <= INT64_MAX - now;
    const int64_t deadline = fits ? now + budget : INT64_MAX;
    // Every read and write of the registration ends by the deadline.
    configuration.setStartupDeadline(fits ? std::max<int64_t>(deadline, 1) : 0);
    // Takes the deadline back on each way out, exceptions included. It stays in force for the
    // class request below, but must not limit the reads and writes of the running agent
    // afterwards.
    struct DeadlineReset {
        JavaConfiguration& configuration;
        ~DeadlineReset() { configuration.setStartupDeadline(0); }
    } deadlineReset{configuration};

    try {
        agent::LoadBalancingClient balancer(this, &configuration);
        // A failure here is logged at a low level only, and the registration goes on with the
        // collector that the configuration names.
        balancer.readConfiguration(true);
    } catch (const std::exception& e) {
        logAt(util::Log::FINE, "%s", e.what());
    }

    const int32_t status = fits ? connectUntil(deadline) : JavaInstrumentorClient::STATUS_NOT_SENT;
    std::free(reserved);

    const agent::EndPoint collector = configuration.getCollector();
    if (status != 0) {
        logAt(util::Log::SEVERE, "%s", javaInstrumentorClient_->getLastError().what());
        logAt(util::Log::WARNING, "Unable to register with Server/Collector %s:%i, CONTINUING WITHOUT INSTRUMENTATION.",
              collector.host.c_str(), static_cast<int>(collector.port));
        return false;
    }
    logAt(util::Log::FINE, "Native Agent registered with Server %s:%i", collector.host.c_str(),
          static_cast<int>(collector.port));
    // Success needs both steps. An agent that is registered but did not get its classes also
    // returns false, since defineAgentClasses would have nothing to define.
    if (javaInstrumentorClient_->requestAgentClasses() == 0) {
        logAt(util::Log::FINE, "Agent class caching completed");
        return true;
    }
    logAt(util::Log::SEVERE, "%s", javaInstrumentorClient_->getLastError().what());
    logAt(util::Log::WARNING, "Unable to load agent classes from server");
    return false;
}

void JavaAgent::startBackgroundMonitoring() {
    if (javaInstrumentorClient_ == nullptr) return;
    if (javaInstrumentorClient_->startThread() == 0) {
        logAt(util::Log::FINE, "Background monitoring of instrumentation channel started");
    } else {
        logAt(util::Log::SEVERE, "Unable to start background monitoring of instrumentation channel");
    }
}

void JavaAgent::startAgent(JNIEnv* env) {
    // Held for the whole start, so a shutdown from another thread waits until the start is over
    // and then finds each started part to stop.
    util::AutoLock<util::Mutex> guard(shutdownMutex_);
    try {
        if (agentClassesDefined_.load()) {
            // The order counts: the native methods are bound and the properties and options set
            // before Introspection.startAgent runs Java code that may use them. Without agent
            // classes this block is skipped, and the native parts below start alone.
            registerNatives(env);
            setBootstrapAgentProperties(env);
            defineDebugOptions(env);
            logAt(util::Log::FINE, "Calling Introspection.startAgent()");
            JniUtil::callStaticMethod(this, env, INTROSPECTION_CLASS, "startAgent", "()V", 'v');
        }
        createAgentThreadGroup(env);
        startSampling();
        // The controller comes before the event sender, because startEventSender reads the
        // controller's parameters.
        startController();
        startEventSender();
        setInitialized(true);
    } catch (const std::exception& e) {
        // An exception leaves the agent not marked as initialised. Parts that were started before
        // it keep running until shutdown stops them.
        logAt(util::Log::SEVERE, "Could not start agent! %s", e.what());
    }
}

bool JavaAgent::startController() {
    controller_ = createJavaController();
    if (controller_ == nullptr) return false;
    // The hook is wired before start so that it is in place when the controller begins its work.
    wireConnectionLostHook();
    return controller_->start() == 0;
}

bool JavaAgent::startEventSender() {
    eventSender_ = createEventSender();
    if (eventSender_ == nullptr) return true;
    // eventSender_ is atomic; the reference loads it once for the rest of the method.
    agent::communication::EventSender& sender = *eventSender_.load();
    const agent::DebugFlags* flags = getDebugFlags();
    // The Java side's periodic tasks run between the metrics and the statistics.
    auto addJavaTasks = [this, &sender] {
        // The Java tasks call into agent classes, so without those classes none is created.
        if (!agentClassesDefined_.load()) return;
        JavaEventSender* javaSender = dynamic_cast<JavaEventSender*>(eventSender_.load());
        // The agent owns the tasks and the sender gets plain pointers to them, so they have to
        // outlive the sender. The destructor sees to that by deleting the sender before the
        // members go.
        metricsTask_.reset(new shared::MetricsTask(this, log_));
        classUnloadCleanupTask_.reset(new shared::ClassUnloadCleanupTask(this, javaConfiguration_.get()));
        auto* deadManSwitch = new technology::shared::event::DeadManSwitchEventProvider(this);
        sender.addTimerRunnable(deadManSwitch);
        deadManSwitchTask_.reset(new shared::DeadManSwitchTask(deadManSwitch));
        // createEventSender may give a sender of another type, which has no addTask; the cast is
        // then null and the tasks are not scheduled.
        if (javaSender != nullptr) {
            javaSender->addTask(metricsTask_.get());
            javaSender->addTask(classUnloadCleanupTask_.get());
            javaSender->addTask(deadManSwitchTask_.get());
        }
    };
    technology::shared::event::registerStandardProviders(sender, *this, flags,
                                                         technology::shared::event::StandardProviders(), addJavaTasks);
    sender.addTimerRunnable(new technology::shared::event::SamplingStatisticsEventProvider(this));
    runtimeSuspensionStatistics_ = new technology::shared::event::RuntimeSuspensionStatisticsEventProvider(this);
    sender.addTimerRunnable(runtimeSuspensionStatistics_);
    if (controller_ != nullptr) {
        sender.setCaptureEventStatistics(controller_->getAgentParameters().captureEventStatistics.load());
    }
    // Still the start-up road: the wait budget holds; the sender's thread reconnects later.
    if (javaConfiguration_ != nullptr) sender.capNextOpening(javaConfiguration_->getStartupBudgetEnd());
    // The result of the connection is not looked at: a sender that could not connect now still
    // counts as started.
    sender.connect(agent::Client::REASON_FIRST_CONNECT);
    return true;
}

void JavaAgent::shutdown() {
    util::AutoLock<util::Mutex> guard(shutdownMutex_);
    // The exchange lets one call do the work; later ones, such as the destructor's, return here.
    // transformClass reads the same flag without the mutex and stops sending classes as soon as it
    // is set.
    if (shutDown_.exchange(true)) return;
    // Monitoring stops first, before the other channels are closed. The controller follows, then
    // the event sender, and the log-off from the collector comes after both.
    if (javaInstrumentorClient_ != nullptr) javaInstrumentorClient_->stopBackgroundMonitoring();
    stopSampling();
    if (controller_ != nullptr) {
        shutdownController();
        if (javaInstrumentorClient_ != nullptr) javaInstrumentorClient_->setConnectionLostHook(nullptr);
        delete controller_;
        controller_ = nullptr;
    }
    shutdownEventSender();
    logOffInstrumentor();
    shutdownMetrics();
    guard.unlock();
    logAt(util::Log::INFO, "Shutdown successful");
}

bool JavaAgent::isInstrumentorConnected() {
    // No socket mutex: a reconnect or a request of another thread may hold it.
    return javaInstrumentorClient_ != nullptr && javaInstrumentorClient_->isConnected();
}

// The lock exists only after initConfiguration; until then this method and the next two do
// nothing. This one takes it for writing and keeps out the readers of lockAgentThreads;
// unlockAgentThreads releases both kinds.
void JavaAgent::lockAgentThreadsExclusive() {
    if (agentThreadLock_ != nullptr) agentThreadLock_->lock();
}

void JavaAgent::lockAgentThreads() {
    if (agentThreadLock_ != nullptr) agentThreadLock_->readLock();
}

void JavaAgent::unlockAgentThreads() {
    if (agentThreadLock_ != nullptr) agentThreadLock_->unlock();
}

void JavaAgent::addStackTrace(JNIEnv*, agent::communication::EventBuffer* buffer, int32_t, int32_t) {
    // A single 0 is written whatever thread is asked for, so the buffer still has a value in the
    // place of the trace.
    if (buffer != nullptr) buffer->putVarInt(0);
}

JavaStackTrace& JavaAgent::createStackTrace(JavaStackTrace& frames, JNIEnv*, int32_t, bool, int32_t) {
    // The caller's list may hold the frames of an earlier call, so it is emptied before it is
    // returned.
    frames.clear();
    return frames;
}

void JavaAgent::storeApiStringData(const util::Bin& bin) {
    // Empty data is ignored, so the string data stored before stays in place.
    if (bin.getLength() == 0 || recoveryInformation_ == nullptr) return;
    try {
        // A copy on the heap is handed over, which leaves the caller's bin independent of it.
        recoveryInformation_->setApiStringData(new util::Bin(bin));
    } catch (const std::exception& e) {
        logAt(util::Log::SEVERE, "Caught exception at %s:%i - %s", __FILE__, __LINE__, e.what());
    }
}

// ---------------------------------------------------------------------------------------------
// The agent classes

void JavaAgent::defineClass(JNIEnv* env, const char* name, jobject loader, const uint8_t* bytes, int32_t length) {
    const char* vendor = getVmVendor();
    // With class-load tracing on, the class is defined through the JVM's own export, which takes a
    // source name that DefineClass has no parameter for. When the symbol cannot be found, the
    // plain JNI call below is used. On both ways a failure stays pending as a Java exception, and
    // the caller has to test for it.
    if ((verboseClassLoading_ || traceClassLoading_) && vmGeneration_ == VM_GENERATION_5 && vendor != nullptr &&
        (std::strcmp(vendor, "Sun Microsystems Inc.") == 0 || std::strcmp(vendor, "Oracle Corporation") == 0)) {
        void* symbol = nullptr;
        if (!platform::findLoadedSymbol(JVM_MODULE, DEFINE_WITH_SOURCE_DECORATED, &symbol)) {
            platform::findLoadedSymbol(JVM_MODULE, DEFINE_WITH_SOURCE, &symbol);
        }
        logAt(util::Log::FINE, symbol != nullptr ? "Resolved JVM_DefineClassWithSource dynamically"
                                                 : "Could not resolve JVM_DefineClassWithSource dynamically");
        if (symbol != nullptr) {
            auto define = reinterpret_cast<DefineClassWithSource>(symbol);
            jclass defined =
                define(env, name, loader, reinterpret_cast<const jbyte*>(bytes), length, nullptr, DEFINE_SOURCE_NAME);
            if (defined != nullptr) env->DeleteLocalRef(defined);
            return;
        }
    }
    jclass defined = env->DefineClass(name, loader, reinterpret_cast<const jbyte*>(bytes), length);
    // The reference is deleted at once because one native call can define many classes, and their
    // references would pile up until it returns.
    if (defined != nullptr) env->DeleteLocalRef(defined);
}

bool JavaAgent::defineAgentClasses(JNIEnv* env) {
    // Defines the fetched classes in the bootstrap loader and returns true when each of them was
    // defined. The result is only returned: agentClassesDefined_, which startAgent tests, is not
    // set here.
    if (env == nullptr || getInstrumentationState() == agent::InstrumentorClient::STATE_NO_COLLECTOR) return false;
    JavaInstrumentorClient* client = javaInstrumentorClient_.get();
    JavaInstrumentorClient::AgentClassList* list = client != nullptr ? client->getAgentClassList() : nullptr;
    if (list == nullptr) {
        logAt(util::Log::INFO, "Agent class cache is not available");
        return false;
    }
    const size_t count = list->names.size();
    // An empty list gives a warning but still ends as a success, as nothing remains to be defined.
    if (count == 0) logAt(util::Log::WARNING, "No agent classes to define.");
    if (count > 0) noteCodeFromCollector();
    const bool debug = isDebugJavaAgent();
    std::vector<bool> defined(count, false);
    size_t remaining = count;
    // A class cannot be defined before its superclass, and the list is in no fixed order, so
    // failed ones are tried again. For C, B, A, where C extends B and B extends A, the first pass
    // defines A, the second B and the third C. As many passes as classes are enough for the worst
    // order.
    for (size_t pass = 0; pass < count && remaining > 0; ++pass) {
        const bool last = pass + 1 == count;
        for (size_t i = 0; i < count; ++i) {
            if (defined[i]) continue;
            const char* name = list->names[i].c_str();
            const util::Bin& bytes = list->classes[i];
            if (debug) {
                logAt(util::Log::DEBUG, "Defining agent class '%s' of size %i", name,
                      static_cast<int>(bytes.getLength()));
            }
            defineClass(env, name, nullptr, bytes.getData(), static_cast<int32_t>(bytes.getLength()));
            jthrowable pending = env->ExceptionOccurred();
            if (pending != nullptr) {
                // Failures in earlier passes are expected and show up only with the debug flag; in
                // the last pass they are final and logged as severe.
                if (last) {
                    env->ExceptionClear();
                    logAt(util::Log::SEVERE, "Agent class '%s' cannot be defined.", name);
                } else if (debug) {
                    try {
                        JniUtil::checkJniException(this, env);
                    } catch (const std::exception& e) {
                        logAt(util::Log::DEBUG, "Agent class '%s' cannot be defined: %s", name, e.what());
                    }
                }
                // The exception has to be gone before the next class is defined, since most JNI
                // functions must not be called with one pending.
                env->ExceptionClear();
                env->DeleteLocalRef(pending);
                continue;
            }
            defined[i] = true;
            --remaining;
            if (debug) logAt(util::Log::DEBUG, "Successfully defined agent class '%s'", name);
        }
    }
    const bool all = remaining == 0;
    if (all) {
        logAt(util::Log::INFO, "Agent classes defined successfully");
    } else {
        logAt(util::Log::SEVERE, "There have been errors while defining the agent classes.");
    }
    // client is not null here because the list came from it. The cache is dropped also after
    // errors, so list must not be used below this line.
    client->clearAgentClassCache();
    return all;
}

void JavaAgent::defineAgentClass(JNIEnv* env, jobject loader, const util::String& name, const uint8_t* bytes,
                                 int32_t length) {
    const bool debug = isDebugJavaAgent();
    // The lower 32 bits of the reference, used only to tell loaders apart in the log lines. It is
    // not the loader id of the class registry.
    const int loaderId = static_cast<int>(reinterpret_cast<intptr_t>(loader));
    auto loaderName = [&]() -> util::String {
        if (loader == nullptr) return util::String("bootstrap");
        try {
            return JniUtil::getObjectClassName(this, env, loader);
        } catch (const std::exception&) {
            // The name is only for the log, and an exception from asking for it must not stay
            // pending when the class is defined next.
            JniUtil::clearPendingException(env);
            return util::String("unknown");
        }
    };
    if (debug) {
        logAt(util::Log::DEBUG, "Defining Agent class '%s' for ClassLoader %i (%s)", name.c_str(), loaderId,
              loaderName().c_str());
    }
    noteCodeFromCollector();
    try {
        defineClass(env, name.c_str(), loader, bytes, length);
        JniUtil::checkJniException(this, env);
    } catch (const std::exception& e) {
        const std::string_view text(e.what());
        // A class that the loader already has is the normal case when it was defined on an earlier
        // occasion, so it is logged for debugging only. JNI gives no code for this, which is why
        // the exception text is compared.
        if (contains(text, "duplicate class definition") || contains(text, "violates loader constraints") ||
            contains(text, "already defined in loader")) {
            if (debug)
                logAt(util::Log::DEBUG, "Agent class '%s' already defined for ClassLoader %i", name.c_str(), loaderId);
        } else if (contains(text, "java.lang.NoClassDefFoundError") && contains(text, view(name))) {
            if (debug) {
                logAt(util::Log::DEBUG, "Agent class '%s' probably already defined for ClassLoader %i", name.c_str(),
                      loaderId);
            }
        } else {
            // The failure ends here as a warning; the caller gets neither a result nor an
            // exception.
            logAt(util::Log::WARNING, "Exception defining Agent class '%s' for ClassLoader %i (%s): %s", name.c_str(),
                  loaderId, loaderName().c_str(), e.what());
        }
    }
}

void JavaAgent::defineCachedAgentClass(JNIEnv* env, jobject loader, const char* name) {
    util::Bin bytes;
    bool found = false;
    if (name != nullptr) {
        // The bytes are taken out under the mutex, and the class is defined after it is released,
        // because the definition calls into the JVM and can take long or lead back into the agent.
        util::AutoLock<util::Mutex> guard(agentClassCache_->getMutex());
        auto* entry = agentClassCache_->get(util::String(name));
        if (entry != nullptr) {
            bytes = entry->value;
            found = true;
        }
    }
    if (!found) {
        logAt(util::Log::WARNING, "Agent class '%s' cannot be found", name != nullptr ? name : "(null)");
        return;
    }
    defineAgentClass(env, loader, util::String(name), bytes.getData(), static_cast<int32_t>(bytes.getLength()));
}

bool JavaAgent::cacheAgentClass(const util::String& name, const util::Bin& bytes) {
    return agentClassCache_->putIfAbsent(name, bytes);
}

void JavaAgent::setNativeClassTables(const NativeClassTable* tables, int count) {
    // The tables are not copied and must stay valid for as long as registerNatives may run. Null
    // goes back to the built-in tables, whatever the count says.
    nativeTables_ = tables;
    nativeTableCount_ = tables != nullptr ? count : 0;
}

void JavaAgent::registerNatives(JNIEnv* env) {
    int count = nativeTableCount_;
    const NativeClassTable* tables = nativeTables_ != nullptr ? nativeTables_ : getNativeClassTables(&count);
    int found = 0;
    try {
        for (int i = 0; i < count; ++i) {
            const NativeClassTable& table = tables[i];
            logAt(util::Log::FINE, "%s", table.logBefore);
            jclass clazz = env->FindClass(table.className);
            // A class that cannot be found leaves an exception, which is thrown from here and ends
            // the whole registration, so the tables after it are not registered.
            JniUtil::checkJniException(this, env);
            if (clazz == nullptr) continue;
            ++found;
            // An empty table counts as success without a call.
            const jint result = table.count > 0 ? env->RegisterNatives(clazz, table.methods, table.count) : JNI_OK;
            // Deleting a local reference is allowed while an exception is pending, so it can be
            // done before the test and is not lost when the test throws.
            env->DeleteLocalRef(clazz);
            JniUtil::checkJniException(this, env);
            // The table's warning text is used as the format and has to take one integer.
            if (result != JNI_OK) logAt(util::Log::WARNING, table.warning, static_cast<int>(result));
        }
    } catch (const JniExceptionHelper::JniException& e) {
        logAt(util::Log::WARNING, "Could not register native methods: %s (%d)", e.what(), found);
        // Thrown on as a standard exception, which makes startAgent give up before
        // Introspection.startAgent is called.
        throw std::runtime_error(e.what());
    }
}

void JavaAgent::setBootstrapAgentProperties(JNIEnv* env) {
    jclass clazz = env->FindClass(BOOTSTRAP_AGENT_CLASS);
    if (clazz == nullptr || env->ExceptionCheck()) {
        logAt(util::Log::SEVERE, "Unable to load the class com.quorvanel.diagnostics.agent.BootstrapAgent");
        // The exception is cleared and the start goes on; the Java side then keeps its own values
        // for these fields.
        env->ExceptionClear();
        return;
    }
    const bool pci = javaConfiguration_ != nullptr && javaConfiguration_->isEnforcePci();
    JniUtil::setBootstrapAgentIntField(this, env, clazz, "agentConsoleLogLevel", log_->getConsoleLevel());
    JniUtil::setBootstrapAgentIntField(this, env, clazz, "agentLogfileLogLevel", log_->getFileLevel());
    // The Java side gets the frequency of the provider chosen in initConfiguration. A provider
    // exchanged after this point would leave it with an outdated value.
    JniUtil::setBootstrapAgentLongField(this, env, clazz, "tickFrequency",
                                        static_cast<jlong>(timeProvider_->getFrequency()));
    JniUtil::setBootstrapAgentBooleanField(this, env, clazz, "enforcepci", pci ? JNI_TRUE : JNI_FALSE);
    JniUtil::setBootstrapAgentIntField(this, env, clazz, "agentId", static_cast<jint>(getAgentId()));
    JniUtil::setBootstrapAgentIntField(this, env, clazz, "nativeAgentVersionMajor", util::BuildInfo::getMajorVersion());
    JniUtil::setBootstrapAgentIntField(this, env, clazz, "nativeAgentVersionMinor", util::BuildInfo::getMinorVersion());
    JniUtil::setBootstrapAgentIntField(this, env, clazz, "nativeAgentVersionRevision", util::BuildInfo::getRevision());
    JniUtil::setBootstrapAgentIntField(this, env, clazz, "nativeAgentVersionBuild", util::BuildInfo::getBuildNumber());
    env->DeleteLocalRef(clazz);
    logAt(util::Log::FINE, "Properties set in bootstrap agent");
}

void JavaAgent::defineDebugOptions(JNIEnv* env) {
    if (javaConfiguration_ == nullptr) return;
    logAt(util::Log::FINE, "defining agent debug options");
    // The static casts here and below rely on the configuration being a JavaConfiguration that
    // holds the Java kinds of options and flags.
    auto* options = static_cast<JavaAgentOptions*>(javaConfiguration_->getAgentOptions());
    if (options != nullptr) options->applyDefaults(env);
    logAt(util::Log::FINE, "defining agent debug flags");
    auto* flags = static_cast<JavaDebugFlags*>(javaConfiguration_->getDebugFlags());
    if (flags != nullptr) flags->applyDefaults(env);
}

jobject JavaAgent::createAgentThreadGroup(JNIEnv* env) {
    jclass clazz = JniUtil::findClass(this, env, "java/lang/ThreadGroup");
    AutoJniLocalRef<jclass> classRef(env, clazz);
    jmethodID constructor = JniUtil::getMethodID(this, env, clazz, "<init>", "(Ljava/lang/String;)V");
    AutoJniString name(this, env, THREAD_GROUP_NAME);
    jobject group = env->NewObject(clazz, constructor, name.getJavaString());
    JniUtil::checkJniException(this, env);
    if (group == nullptr) throw util::NullPointerException("ThreadGroup not created");
    // A local reference ends with the native call that made it, while the group is kept in the
    // agent, so a global one is needed.
    jobject global = env->NewGlobalRef(group);
    env->DeleteLocalRef(group);
    JniUtil::checkJniException(this, env);
    if (global == nullptr) throw util::NullPointerException("ThreadGroup reference not created");
    // The old group is released only when the new one exists; the failures above throw and leave
    // it in place.
    if (agentThreadGroup_ != nullptr) env->DeleteGlobalRef(agentThreadGroup_);
    agentThreadGroup_ = global;
    return global;
}

bool JavaAgent::isAgentClassName(const char* name) {
    if (name == nullptr) return false;
    const size_t prefix = std::strlen(AGENT_PACKAGE);
    for (size_t i = 0; i < prefix; ++i) {
        // Accepts both the dotted and the slashed form. A name shorter than the package differs at
        // its ending zero, so the loop stops before reading past it.
        const char c = name[i] == '.' ? '/' : name[i];
        if (c != AGENT_PACKAGE[i]) return false;
    }
    return true;
}

bool JavaAgent::isAgentClassSignature(const char* signature) {
    return signature != nullptr && startsWith(signature, AGENT_SIGNATURE_PREFIX);
}

// ---------------------------------------------------------------------------------------------
// Exclusion and transformation

void JavaAgent::addBuiltInExclusions() {
    util::AutoLock<util::NonReentrantAtomicLock> guard(excludeLock_.get());
    for (const char* name : BUILT_IN_SUPERCLASSES) excludedSuperclasses_->add(name);
}

void JavaAgent::addExcludedClassName(const char* name) {
    // The exclusion lock is not reentrant, so this must not be called by code that already holds
    // it.
    util::AutoLock<util::NonReentrantAtomicLock> guard(excludeLock_.get());
    excludedClassNames_->add(name);
}

// name, superclass and interfaces are in the slashed form of the class file. True means that the
// class is left as it is. The fixed rules come first and the configured patterns last, all under
// the lock because the collector can add patterns meanwhile.
bool JavaAgent::isExcluded(const util::String& name, const util::String& superclass, int32_t interfaceCount,
                           const util::String* interfaces) {
    util::AutoLock<util::NonReentrantAtomicLock> guard(excludeLock_.get());
    const agent::DebugFlags* flags = getDebugFlags();
    const bool groovy = flags != nullptr && flags->debugEnableGroovyNative;
    if (excludedClassNames_->contains(name.c_str())) return true;
    if (excludedSuperclasses_->contains(superclass.c_str())) return true;
    if (!groovy && (superclass == "groovy/lang/Script" || superclass == "groovy/lang/Closure")) return true;
    if (interfaceCount > 0 && interfaces != nullptr && excludedInterfaces_->size() > 0) {
        for (int32_t i = 0; i < interfaceCount; ++i) {
            if (excludedInterfaces_->contains(interfaces[i].c_str())) return true;
            if (!groovy && interfaces[i] == "groovy/lang/GroovyObject") return true;
        }
    }
    const std::string_view text = view(name);
    for (const char* prefix : GENERATED_PREFIXES) {
        if (startsWith(text, prefix)) return true;
    }
    if (endsWith(text, "$$qvt")) return true;
    const size_t slash = text.rfind('/');
    // The part from the last slash on: for "com/acme/Foo$$EnhancerByX" it is "/Foo$$EnhancerByX".
    // A marker in a package name therefore does not exclude the class.
    const std::string_view tail = slash != std::string_view::npos && slash > 0 ? text.substr(slash) : text;
    for (const char* marker : PROXY_MARKERS) {
        if (contains(tail, marker)) return true;
    }
    if (endsWith(tail, "_WeldClientProxy")) return true;
    const agent::Configuration::KeyValueList* list =
        javaConfiguration_ != nullptr ? javaConfiguration_->getExclusions() : nullptr;
    if (list == nullptr) return false;
    for (agent::Configuration::KeyValueList::Iterator it(*list); it.hasNext();) {
        const auto& pair = it.next();
        // The pattern is a copy, so the configured entry keeps its dots. "com.acme." becomes
        // "com/acme/" and then matches "com/acme/Foo" under the key "starts".
        util::String pattern(pair.value);
        pattern.replace('.', '/');
        const std::string_view wanted = view(pattern);
        // A pair with another key matches nothing, while an empty value would match each class
        // under all three keys.
        if (pair.key == "starts"     ? startsWith(text, wanted)
            : pair.key == "contains" ? contains(text, wanted)
            : pair.key == "ends"     ? endsWith(text, wanted)
                                     : false) {
            return true;
        }
    }
    return false;
}

void JavaAgent::setExclusions(const char* text) {
    util::AutoLock<util::NonReentrantAtomicLock> guard(excludeLock_.get());
    agent::Configuration::KeyValueList* list =
        javaConfiguration_ != nullptr ? javaConfiguration_->getExclusions() : nullptr;
    if (list == nullptr || text == nullptr) {
        logAt(util::Log::WARNING, "Could not set exclusions: %s", text != nullptr ? text : "(null)");
        return;
    }
    util::String exclusions(text);
    // The dots are replaced in the whole text before it is split into pairs, which are added to
    // the list that isExcluded reads under the same lock.
    exclusions.replace('.', '/');
    const agent::DebugFlags* flags = getDebugFlags();
    if (flags != nullptr && flags->debugExcludeNative)
        logAt(util::Log::DEBUG, "Adding exclusions: %s", exclusions.c_str());
    agent::Configuration::parseKeyValueList(exclusions, list);
}

std::vector<std::pair<util::String, util::String>> JavaAgent::copyExclusions() {
    // The pairs are copied so that the caller can go through them without holding the lock;
    // without a list the result is empty.
    std::vector<std::pair<util::String, util::String>> pairs;
    util::AutoLock<util::NonReentrantAtomicLock> guard(excludeLock_.get());
    const agent::Configuration::KeyValueList* list =
        javaConfiguration_ != nullptr ? javaConfiguration_->getExclusions() : nullptr;
    if (list == nullptr) return pairs;
    for (agent::Configuration::KeyValueList::Iterator it(*list); it.hasNext();) {
        const auto& pair = it.next();
        pairs.emplace_back(pair.key, pair.value);
    }
    return pairs;
}

// Sends a class to the collector and returns the record for the registry, which the caller owns,
// or null when there is none to keep. New bytes, if any, come back through newBytes. A class that
// the collector left unchanged still gets a record. std::bad_alloc escapes when the new bytes
// cannot be stored.
technology::shared::ClassInfo* JavaAgent::transformClass(
    int32_t classLoaderId, int32_t* newLength, uint8_t** newBytes, AllocateFunction allocate, jvmtiEnv* jvmti,
    int32_t allocationMode, const ByteCodeParser& parsed,
    std::unique_ptr<util::ArrayList<util::String>>* additionalClasses, int32_t* extraLength,
    std::unique_ptr<uint8_t[]>* extraClass, bool* unanswered) {
    if (unanswered != nullptr) *unanswered = false;
    if (shutDown_.load()) return nullptr;
    const util::String& className = parsed.getClassName();
    // Instrumented code calls the agent classes, so with this check on no class is transformed
    // before they are defined.
    if (javaConfiguration_ != nullptr && javaConfiguration_->isAgentDefinedCheck() && !agentClassesDefined_.load()) {
        logAt(util::Log::FINE, "skipping %s due to not defined agent classes.", className.c_str());
        return nullptr;
    }
    JavaInstrumentorClient* client = javaInstrumentorClient_.get();
    if (client == nullptr) return nullptr;
    const int64_t totalWarning =
        javaConfiguration_ != nullptr ? javaConfiguration_->getTransformationTotalWarning() : 0;
    const int64_t roundtripWarning =
        javaConfiguration_ != nullptr ? javaConfiguration_->getTransformationRoundtripWarning() : 0;

    JavaInstrumentorClient::TransformResult result;
    int64_t collectorTime = 0;
    const int64_t t0 = timeProvider_->getTicks();
    // The collector's own time is asked for only when the round-trip warning needs it; otherwise
    // collectorTime stays 0.
    const int32_t status =
        client->TransformClass(className, classLoaderId, parsed.getClassBytes(), parsed.getClassLength(), &result,
                               roundtripWarning > 0 ? &collectorTime : nullptr);
    const int64_t t1 = timeProvider_->getTicks();
    if (unanswered != nullptr) *unanswered = result.unanswered;
    addTransformationTime(t0, t1);
    if ((totalWarning > 0 || roundtripWarning > 0) && t1 > t0) {
        const int64_t elapsed = elapsedMicros(t0, t1, timeProvider_->getFrequency());
        if (totalWarning > 0 && elapsed > totalWarning) {
            logAt(util::Log::WARNING, "Transformation timeout exceeded for %s (%" PRId64 "ms)", className.c_str(),
                  elapsed / 1000);
        }
        // The round trip is the part not spent in the collector: 800 ms in total with 500 ms of
        // collector time leave 300 ms to compare with the limit.
        if (roundtripWarning > 0 && elapsed - collectorTime > roundtripWarning) {
            logAt(util::Log::WARNING, "Roundtriptime exceeded for %s (%" PRId64 "ms)", className.c_str(),
                  (elapsed - collectorTime) / 1000);
        }
    }
    // From here on null bytes tell the caller to keep the original class. The earlier returns
    // leave both outputs untouched, so the caller has to set them beforehand.
    if (newLength != nullptr) *newLength = 0;
    if (newBytes != nullptr) *newBytes = nullptr;
    if (status == TRANSFORM_NOT_SENT) {
        logAt(util::Log::FINEST, "Class not transformed, using original class: %ld Bytes",
              static_cast<long>(parsed.getClassLength()));
        return nullptr;
    }
    // TRANSFORM_NONE is no error: there are no new bytes, but the class is still recorded below.
    if (status != 0 && status != TRANSFORM_NONE) {
        logAt(util::Log::SEVERE, "%s", result.error.what());
        return nullptr;
    }
    if (additionalClasses != nullptr) *additionalClasses = std::move(result.additionalClasses);
    if (extraLength != nullptr) *extraLength = result.extraLength;
    if (extraClass != nullptr) *extraClass = std::move(result.extraClass);
    if (status == 0 && newLength != nullptr && newBytes != nullptr) {
        noteCodeFromCollector();
        uint8_t* target = nullptr;
        // A class-file-load hook has to return memory from the JVMTI allocator, because the JVM
        // frees it itself. The other mode takes the allocate function that the caller passed.
        if (allocationMode == ALLOCATE_WITH_JVMTI) {
            unsigned char* memory = nullptr;
            if (jvmti == nullptr || jvmti->Allocate(result.length, &memory) != JVMTI_ERROR_NONE || memory == nullptr) {
                logAt(util::Log::SEVERE, "Could not allocate memory for new class.");
                throw std::bad_alloc();
            }
            target = memory;
        } else {
            target = allocate != nullptr ? static_cast<uint8_t*>(allocate(static_cast<unsigned int>(result.length)))
                                         : nullptr;
            if (target == nullptr) {
                logAt(util::Log::SEVERE, "Could not allocate memory for new class.");
                throw std::bad_alloc();
            }
        }
        std::memcpy(target, result.bytes.get(), static_cast<size_t>(result.length));
        *newLength = result.length;
        *newBytes = target;
        // The downloaded copy is no longer needed and is freed before the record is built.
        result.bytes.reset();
        logAt(util::Log::FINEST, "Class transformation succeeded: %ld Bytes",
              static_cast<long>(parsed.getClassLength()));
    }

    // The record: name, digest, the loader id (its registration key), the superclass in the
    // source slot, the interfaces and the access flags.
    try {
        util::ArrayList<util::String> interfaces(static_cast<uint64_t>(parsed.getInterfaceCount()));
        for (int32_t i = 0; i < parsed.getInterfaceCount(); ++i) interfaces.add(parsed.getInterfaceName(i));
        // The unique_ptr deletes the half-filled record if one of the next steps throws; release
        // hands it to the caller only when it is complete.
        std::unique_ptr<technology::shared::ClassInfo> info(
            new technology::shared::ClassInfo(className.c_str(), result.digest.get(), parsed.getClassLength(),
                                              parsed.getSuperClassName().c_str(), interfaces, parsed.getAccessFlags()));
        info->setValue(classLoaderId);
        info->setBytecode(result.transformations.release());
        return info.release();
    } catch (const std::bad_alloc&) {
        // Only the record is lost at this point. New bytes that were handed out above stay in
        // force, so the class can be instrumented without being tracked.
        logAt(util::Log::WARNING, "ByteCodeParser failed to parse class %s",
              className.isEmpty() ? "(null)" : className.c_str());
        logAt(util::Log::WARNING, "\t\textends %s",
              parsed.getSuperClassName().isEmpty() ? "(null)" : parsed.getSuperClassName().c_str());
        for (int32_t i = 0; i < parsed.getInterfaceCount(); ++i) {
            // Two interfaces A and B give the lines "implements A," and "B": the comma follows
            // each name but the last.
            logAt(util::Log::WARNING, "\t\t%s%s%s", i == 0 ? "implements " : "\t", parsed.getInterfaceName(i).c_str(),
                  i + 1 < parsed.getInterfaceCount() ? "," : "");
        }
        logAt(util::Log::WARNING, "Class unloading will not be tracked for this class!");
        return nullptr;
    }
}

void JavaAgent::addAgentMethodId(jmethodID method) {
    // These ids have a lock of their own, so looking up a method does not wait for an exclusion
    // check.
    util::AutoLock<util::NonReentrantAtomicLock> guard(methodIdLock_.get());
    agentMethodIds_->add(method);
}

bool JavaAgent::isAgentMethodId(jmethodID method) {
    util::AutoLock<util::NonReentrantAtomicLock> guard(methodIdLock_.get());
    return agentMethodIds_->contains(method);
}

}  // namespace technology::java
