/*
 * Brings the Java agent from library load to running on a virtual machine that offers JVMTI. load
 * creates the one instance and loadSteps reads the configuration, registers with the collector and
 * negotiates capabilities and events; a late attach then calls the early callbacks itself. VMStart
 * makes the agent classes available, VMInit either starts the agent or remembers the thread whose
 * ThreadStart will, and on one vendor's machine that start moves to a separate thread, which
 * onUnload joins. The callbacks find the object through instance_, and startThreadRef_, changed
 * under startThreadLock_, carries the pending start from VMInit to ThreadStart.
 */
#include "technology/java/jvmti/JvmtiAgent.h"

#include <apr_time.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "agent/DebugFlags.h"
#include "technology/java/JavaConfiguration.h"
#include "technology/java/JavaInstrumentorClient.h"
#include "technology/java/JniExceptionHelper.h"
#include "technology/java/jvmti/BootstrapClassFiles.h"
#include "technology/java/jvmti/JvmtiError.h"
#include "technology/java/jvmti/JvmtiLoadedClasses.h"
#include "technology/java/jvmti/JvmtiRetransformer.h"
#include "technology/java/jvmti/thread/JvmtiSamplingImpl.h"
#include "technology/java/jvmti/thread/JvmtiThread.h"
#include "technology/shared/thread/Sampling.h"
#include "util/AprPool.h"
#include "technology/shared/Environment.h"
#include "util/AprException.h"
#include "util/EntryGuard.h"
#include "util/Log.h"
#include "util/Properties.h"

namespace technology::java::jvmti {

namespace {

constexpr const char* AGENT_SOURCE = "src/technology/java/jvmti/JvmtiAgent.cpp";
constexpr int32_t START_LINE_COLUMN = 30;

// A JVMTI version packs the interface type into the top bits, then major, minor and micro. For
// 0x30010203 the shift leaves 0x3001, and the mask 0x0FFF removes the type digit 3, giving major
// 1; minor is 2 and micro 3.
int major(jint version) { return (version >> 16) & 0x0FFF; }
int minor(jint version) { return (version >> 8) & 0xFF; }
int micro(jint version) { return version & 0xFF; }

// JVMTI 1.2 or later (major 1 minor 2, or any later major).
bool atLeast12(jint version) { return major(version) > 1 || minor(version) >= 2; }
bool atLeast11(jint version) { return major(version) > 1 || minor(version) >= 1; }

// The line is a parameter so that the message names the catch site, which passes its own __LINE__,
// and not this helper.
void logCaught(util::Log* log, int line, const char* what) {
    util::Log::logAt(log, util::Log::SEVERE, "Caught exception at %s:%i - %s", AGENT_SOURCE, line, what);
}

}  // namespace

// The shipped library keeps this definition; the test build of the library links a strong one
// that answers 1, so that JVMTI 9 and later count as supported there.
extern "C" __attribute__((weak)) int qv_jvmti_test_build_supports_modern_versions(void) { return 0; }

std::atomic<JvmtiAgent*> JvmtiAgent::instance_{nullptr};

JvmtiAgent::JvmtiAgent() : reportedMessageIds_(getPool()), methodClassMapLock_(getPool(), "MethodClassMapLock") {
    // From here getInstance returns this object although load has still to set jvmti_ and the
    // loaded-classes registry. The callbacks are registered late in loadSteps, after those are in
    // place.
    instance_.store(this, std::memory_order_release);
}

// The shared agent holds a plain pointer to the thread object that jvmtiThread_ owns. It is reset
// here because the unique_ptr members are destroyed right after this body, before the base class
// destructor runs.
JvmtiAgent::~JvmtiAgent() {
    setSampler(nullptr);
    setThread(nullptr);
    JvmtiAgent* self = this;
    // The exchange clears the pointer if it still names this object, so the destruction of one
    // agent cannot unpublish another.
    instance_.compare_exchange_strong(self, nullptr);
    setLoadedClasses(nullptr);
}

bool JvmtiAgent::debug() const {
    // The null test lets debug() be asked before initConfiguration has supplied a configuration.
    return configuration_ != nullptr && configuration_->getDebugFlags()->debugJavaAgentNative;
}

jint JvmtiAgent::onLoad(JavaVM* vm, const char* options) { return load(vm, options, 0); }

jint JvmtiAgent::load(JavaVM* vm, const char* options, jint alreadyLoaded) {
    // An existing agent is left untouched. onLoad passes 0, so a repeated load counts as success;
    // onAttach passes -1, which makes it return before it replays the early events a second time.
    if (getInstance() != nullptr) return alreadyLoaded;
    jvmtiEnv* jvmti = nullptr;
    // Version 1.0 is the lowest JVMTI version, so old virtual machines hand out an environment
    // too; loadSteps reads the real version afterwards. A failure goes to standard error because
    // no agent, and so no log, exists yet.
    if (vm == nullptr || vm->GetEnv(reinterpret_cast<void**>(&jvmti), JVMTI_VERSION_1_0) != JNI_OK ||
        jvmti == nullptr) {
        std::fprintf(stderr, "Error in obtaining jvmti interface pointer!\n");
        return -1;
    }
    // Declared outside the guarded body so that the guard's log lambda can reach it. The lambda
    // gives null as long as the constructor has not returned.
    JvmtiAgent* agent = nullptr;
    return util::guardEntry<jint>(
        {"JvmtiAgent::load", AGENT_SOURCE, __LINE__, util::EntrySite::STANDARD_ERROR},
        [&agent] { return agent != nullptr ? agent->getLog() : nullptr; }, -1,
        [&] {
            agent = new JvmtiAgent();
            agent->setJavaVM(vm);
            agent->jvmti_ = jvmti;
            agent->setJvmtiEnvironment(jvmti);
            agent->jvmtiLoadedClasses_ = new JvmtiLoadedClasses(agent, jvmti, &agent->reportedMessageIds_);
            agent->setLoadedClasses(agent->jvmtiLoadedClasses_);
            return agent->loadSteps(vm, options);
        });
}

// Runs the load in dependency order: configuration first, then the properties, then registration
// and the negotiations with the collector. A failed configuration or virtual machine check returns
// -1, while failures in the start-up logging, the optional properties or the bootstrap search path
// are passed over and the load goes on.
jint JvmtiAgent::loadSteps(JavaVM* vm, const char* options) {
    jint version = 0;
    const bool haveVersion = jvmti_->GetVersionNumber(&version) == JVMTI_ERROR_NONE;
    if (haveVersion && atLeast12(version)) addExcludedClassName("java/io/ObjectInputStream");
    if (initConfiguration(INTERFACE_JVMTI, vm, options) == -1) return -1;

    JavaConfiguration* configuration = getJavaConfiguration();
    if (configuration->isEnvironmentDetection()) {
        if (technology::shared::Environment* environment = getEnvironment()) {
            std::unique_ptr<util::Properties> properties(environment->createProperties());
            if (properties != nullptr && properties->getBoolean("agent.environment.hasCommandLine", false)) {
                const util::String commandLine = properties->getStringCopy("agent.environment.commandLine", "");
                // Both flags are found by substring, so an option with a suffix such as
                // -verbose:class matches as well.
                setVerboseClassLoading(std::strstr(commandLine.c_str(), "-verbose") != nullptr);
                setTraceClassLoading(std::strstr(commandLine.c_str(), "-XX:+TraceClassLoading") != nullptr);
            }
        }
    } else {
        util::Log::logAt(log_, util::Log::INFO, "Skipping environment detection as requested");
    }
    openLogFile();

    // An unsupported version does not end the load. The state becomes 17, and since it is not 0
    // instrumentationDisabled() holds, while registration and negotiation below still run.
    if (haveVersion && major(version) >= 9 && qv_jvmti_test_build_supports_modern_versions() == 0) {
        util::Log::logAt(log_, util::Log::WARNING, "Java 9 is not supported by this Agent!");
        util::Log::logAt(log_, util::Log::INFO, "It's recommended to switch to Vantoril.");
        setInstrumentationState(REASON_UNSUPPORTED_JAVA_VERSION);
    }

    logStartupInfo(options);
    if (util::Log::isLoggable(log_, util::Log::INFO)) {
        if (haveVersion) {
            log_->logAligned(util::Log::INFO, START_LINE_COLUMN, "Interface type", "JVMTI %i.%i.%i", major(version),
                             minor(version), micro(version));
        } else {
            log_->logAligned(util::Log::INFO, START_LINE_COLUMN, "Interface type", "JVMTI");
        }
    }
    if (debug()) util::Log::logAt(log_, util::Log::DEBUG, "Agent_OnLoad");

    // This has its own try block because the output is informational: an exception here is logged
    // and the load continues, whereas one in the next block ends it with -1.
    try {
        logProcessId();
        logJvmInfo(nullptr, jvmti_);
    } catch (const std::exception& e) {
        util::Log::logAt(log_, util::Log::SEVERE, "Exception occurred during system property checks.");
        logCaught(log_, __LINE__, e.what());
    }

    try {
        const int32_t generation = checkJvmVersion(vm);
        setVmGeneration(generation);
        if (generation == VM_GENERATION_14) util::Log::logAt(log_, util::Log::INFO, "Java 1.4 VM started as JVMTI Agent.");
        // The Java version is derived from the JVMTI version: 1.0 gives "1.5", 1.1 gives "1.6",
        // and 1.2 or later keeps "1.7" unless an IBM machine also offers JNI 1.8. If the version
        // could not be read it is still 0, so major and minor are 0 and the result is "1.5".
        // Generation 1.4 takes precedence over all of these.
        const char* javaVersion = "1.7";
        if (generation == VM_GENERATION_14) {
            javaVersion = "1.4";
        } else if (!atLeast11(version)) {
            javaVersion = "1.5";
        } else if (!atLeast12(version)) {
            javaVersion = "1.6";
        } else {
            std::unique_ptr<char[]> vendor = JvmtiUtil::getSystemProperty(jvmti_, "java.vm.vendor");
            JNIEnv* env = nullptr;
            if (vendor != nullptr && std::strcmp(vendor.get(), "IBM Corporation") == 0 &&
                vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_8) == JNI_OK) {
                javaVersion = "1.8";
            }
        }
        properties_->put(util::String("java.version"), util::String(javaVersion));
    } catch (const std::exception& e) {
        logCaught(log_, __LINE__, e.what());
        return -1;
    }

    setJavaInstrumentorClient(createJavaInstrumentorClient());

    std::unique_ptr<char[]> vendor;
    // Unlike the three properties below, a vendor that cannot be read ends the load: the
    // JvmtiError leaves loadSteps for the guard in load. A vendor that is merely absent comes back
    // as null and is just not put into the properties.
    try {
        vendor = JvmtiUtil::getSystemProperty(jvmti_, "java.vm.vendor");
    } catch (const JvmtiError&) {
        throw JvmtiError(jvmti_, JVMTI_ERROR_INTERNAL, "Error getting System Property java.vendor");
    }
    setVmVendor(vendor.get());
    if (vendor != nullptr) properties_->put(util::String("java.vm.vendor"), util::String(vendor.get()));
    for (const char* name : {"java.vm.version", "java.vm.info", "java.runtime.version"}) {
        try {
            std::unique_ptr<char[]> value = JvmtiUtil::getSystemProperty(jvmti_, name);
            if (value != nullptr) properties_->put(util::String(name), util::String(value.get()));
        } catch (const std::exception&) {
            // Missing properties only leave the handshake without them.
        }
    }

    // State 1 is the one noConnection() tests for. The agent stays loaded without a collector, and
    // the negotiations below then have no client to talk to.
    if (!registerWithCollector()) setInstrumentationEnabled(1);

    if (configuration->isUseBootstrapLoader() ||
        configuration->getDebugFlags()->debugUseBootstrapClassLoaderSearchNative) {
        try {
            setupBootstrapClassLoader();
        } catch (const std::exception& e) {
            util::Log::logAt(log_, util::Log::WARNING, "Could not set bootstrap classloader search path: %s", e.what());
        }
    }

    // Either result leaves the agent loaded; the negotiations log their failures.
    negotiateCapabilities();
    // Set after the capabilities, on which retransforming depends, and before the events, so that
    // the hook is in place when the class-file load hook begins to record classes the instrumentor
    // left unanswered.
    if (JavaInstrumentorClient* client = getJavaInstrumentorClient()) {
        client->setAnsweredHook([this] { retransformUnanswered(); });
    }
    negotiateEvents();
    jvmtiThread_ = std::make_unique<thread::JvmtiThread>(this, jvmti_);
    // The shared agent gets a plain pointer; jvmtiThread_ keeps the ownership, and the destructor
    // takes the pointer back.
    setThread(jvmtiThread_.get());
    return 0;
}

// Writes the agent classes as files and adds their directory to the bootstrap search path. The
// classes are marked as defined as the very last step, so after an early return or an exception
// the mark is not set and VMStart defines the classes through JNI instead.
void JvmtiAgent::setupBootstrapClassLoader() {
    util::AprPool pool(getPool(), "JvmtiAgent_bootstrapClassLoader");
    const util::String directory =
        BootstrapClassFiles::classDirectory(getJavaConfiguration()->getAgentPath(pool.getPool()));
    if (directory.isEmpty()) return;
    JavaInstrumentorClient* client = getJavaInstrumentorClient();
    JavaInstrumentorClient::AgentClassList* list = client != nullptr ? client->getAgentClassList() : nullptr;
    if (list == nullptr) {
        util::Log::logAt(log_, util::Log::WARNING, "Agent Bootstrap ClassLoader workaround not available.");
        return;
    }
    if (list->names.empty()) util::Log::logAt(log_, util::Log::WARNING, "No agent classes to define.");
    const apr_fileperms_t permissions = BootstrapClassFiles::directoryPermissions(directory, pool.getPool());
    // Names and bytes are parallel lists matched by index, and the shorter one ends the loop: with
    // three names and two byte arrays, two files are written.
    for (size_t i = 0; i < list->names.size() && i < list->classes.size(); ++i) {
        const util::String& name = list->names[i];
        const util::Bin& bytes = list->classes[i];
        BootstrapClassFiles::writeClassFile(directory, name.c_str(), static_cast<size_t>(name.length()),
                                            bytes.getData(), bytes.getLength(), permissions, pool.getPool(), log_);
    }
    const jvmtiError error = jvmti_->AddToBootstrapClassLoaderSearch(directory.c_str());
    if (error != JVMTI_ERROR_NONE) {
        throw JvmtiError(jvmti_, error, "Could not add boostrap class loader search path");
    }
    // VMStart tests this mark and skips defineAgentClasses, which would otherwise define the same
    // classes again.
    setAgentClassesDefined(true);
}

// In a running virtual machine VMStart and VMInit have already passed, so they are called here by
// hand in their usual order. VMInit normally stores the current thread as the start thread, and
// the ThreadStart call with the same thread then matches it and starts the agent. If VMInit
// started the agent itself, ThreadStart finds no stored reference and just creates the thread's
// data.
jint JvmtiAgent::onAttach(JavaVM* vm, const char* options) {
    const jint loaded = load(vm, options, -1);
    if (loaded != 0) return loaded;
    JvmtiAgent* agent = getInstance();
    try {
        JNIEnv* env = nullptr;
        const jint got = vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_4);
        // The JNI error is handed on unchanged, for example JNI_EDETACHED (-2) when the calling
        // thread is not attached.
        if (got != JNI_OK) return got;
        if (env == nullptr) return -1;
        jthread thread = nullptr;
        agent->jvmti_->GetCurrentThread(&thread);
        VMStart(agent->jvmti_, env);
        VMInit(agent->jvmti_, env, thread);
        ThreadStart(agent->jvmti_, env, thread);
        if (thread != nullptr) env->DeleteLocalRef(thread);
        // Without this debug flag the attach is complete here. With it, a separate thread is
        // started and given ClassLoad as its callback; failing to create that thread makes the
        // attach report -1 although the agent itself is already set up.
        if (!agent->getJavaConfiguration()->getDebugFlags()->debugRetransformNative) return 0;
        util::Log::logAt(agent->getLog(), util::Log::INFO, "Starting retransform Thread.");
        const apr_status_t status = JvmtiRetransformer::start(agent, agent->jvmti_, &JvmtiAgent::ClassLoad);
        if (status != APR_SUCCESS) {
            char text[256];
            apr_strerror(status, text, sizeof text);
            util::Log::logAt(agent->getLog(), util::Log::WARNING,
                             "JvmtiAgent::Agent_OnAttach0(): Error creating Thread #0x%x - %s",
                             static_cast<unsigned>(status), text);
            return -1;
        }
        return 0;
    } catch (const std::exception& e) {
        logCaught(agent->getLog(), __LINE__, e.what());
        return -1;
    }
}

void JvmtiAgent::onUnload() {
    JvmtiAgent* agent = getInstance();
    if (agent == nullptr) return;
    // A failure goes to Agent_OnUnload's guard.
    if (agent->debug()) util::Log::logAt(agent->getLog(), util::Log::DEBUG, "Agent_OnUnload");
    // The starter thread executes code of this library, so it has to finish before the library can
    // be unloaded. An AprException from the join is ignored, and the thread object is released
    // either way.
    if (agent->agentStarterThread_ != nullptr) {
        try {
            if (agent->agentStarterThread_->isRunning()) agent->agentStarterThread_->join();
        } catch (const util::AprException&) {
        }
        agent->agentStarterThread_.reset();
    }
}

// A missing property also becomes a util::String, because the callers hand c_str() to strcmp
// without a null check.
util::String JvmtiAgent::startVendor(JNIEnv* env) {
    if (!vendorOverride_.isEmpty()) return vendorOverride_;
    std::unique_ptr<char[]> vendor = getSystemProperty(env, jvmti_, "java.vm.vendor");
    return util::String(vendor != nullptr ? vendor.get() : "");
}

// Just JNI exceptions are handled here. Any other exception passes through to the catch block of
// the calling callback or of runAgentStarter.
void JvmtiAgent::startOn(JNIEnv* env, bool oneLine) {
    try {
        startAgent(env);
    } catch (const JniExceptionHelper::JniException& e) {
        if (oneLine) {
            util::Log::logAt(log_, util::Log::SEVERE, "Could not start Agent.\n%s", e.what());
            return;
        }
        util::Log::logAt(log_, util::Log::SEVERE, "Could not start Agent.");
        logCaught(log_, __LINE__, e.what());
    }
}

void JNICALL JvmtiAgent::VMStart(jvmtiEnv*, JNIEnv* env) {
    util::guardEntry({"JvmtiAgent::VMStart", AGENT_SOURCE, __LINE__}, instanceLog, [&] {
        JvmtiAgent* agent = getInstance();
        if (agent == nullptr) return;
        try {
            if (agent->debug()) util::Log::logAt(agent->getLog(), util::Log::DEBUG, "VMStart");
            agent->startBackgroundMonitoring();
            // The classes are already defined when setupBootstrapClassLoader succeeded during the
            // load. Otherwise the result of defineAgentClasses becomes the new mark.
            if (!agent->areAgentClassesDefined()) agent->setAgentClassesDefined(agent->defineAgentClasses(env));
        } catch (const std::bad_alloc&) {
            // std::bad_alloc derives from std::exception, so this handler must stand before the
            // general one, or the advice about the heap size would never be logged.
            util::Log::logAt(agent->getLog(), util::Log::SEVERE,
                             "::VMStart(): Out of memory(!). Try reducing the application's heap size.");
        } catch (const std::exception& e) {
            logCaught(agent->getLog(), __LINE__, e.what());
        }
    });
}

// Decides when the agent starts. If the thread's start event has already passed, or the vendor is
// BEA, it starts right here; otherwise the thread is remembered and its ThreadStart does the
// start.
void JNICALL JvmtiAgent::VMInit(jvmtiEnv* jvmti, JNIEnv* env, jthread thread) {
    util::guardEntry({"JvmtiAgent::VMInit", AGENT_SOURCE, __LINE__}, instanceLog, [&] {
        JvmtiAgent* agent = getInstance();
        if (agent == nullptr) return;
        try {
            jint version = 0;
            JNIEnv* env18 = nullptr;
            if (jvmti->GetVersionNumber(&version) == JVMTI_ERROR_NONE && atLeast12(version) &&
                agent->getJavaVM()->GetEnv(reinterpret_cast<void**>(&env18), JNI_VERSION_1_8) == JNI_OK) {
                // FindClass is called for its effect of loading this class, one of the two
                // critical ones, and the reference is dropped at once. The exception of a failed
                // lookup is cleared because the JNI calls that follow must not run with one
                // pending. env18 serves just to test that JNI 1.8 is offered.
                jclass lookup = env->FindClass("java/lang/invoke/MethodHandles$Lookup");
                env->ExceptionClear();
                if (lookup != nullptr) env->DeleteLocalRef(lookup);
            }
            if (agent->debug()) {
                jclass system = env->FindClass("java/lang/System");
                jint hash = 0;
                if (system != nullptr) {
                    jmethodID identity = env->GetStaticMethodID(system, "identityHashCode", "(Ljava/lang/Object;)I");
                    if (identity != nullptr) hash = env->CallStaticIntMethod(system, identity, thread);
                    env->DeleteLocalRef(system);
                }
                env->ExceptionClear();
                util::Log::logAt(agent->getLog(), util::Log::DEBUG, "VMInit (0x%08x)", static_cast<unsigned>(hash));
            }
            // The inner try keeps a failure in the platform logging from skipping the start
            // decision below.
            try {
                agent->logPlatform(env, jvmti);
            } catch (const std::exception& e) {
                util::Log::logAt(agent->getLog(), util::Log::SEVERE,
                                 "Exception occurred during system property checks.");
                logCaught(agent->getLog(), __LINE__, e.what());
            }
            const util::String vendor = agent->startVendor(env);
            void* data = nullptr;
            // Data in the thread's local storage shows that createThreadData has already run for
            // it. Its ThreadStart is therefore over, and waiting for that event would leave the
            // agent unstarted.
            const bool threadSeen = jvmti->GetThreadLocalStorage(thread, &data) == JVMTI_ERROR_NONE && data != nullptr;
            if (threadSeen || std::strcmp(vendor.c_str(), "BEA Systems, Inc.") == 0) {
                agent->startOn(env, true);
            } else {
                std::lock_guard<std::mutex> guard(agent->startThreadLock_);
                // The thread argument is a local reference that ends with this callback, so a
                // global one is needed for the later comparison in ThreadStart, which also deletes
                // it.
                agent->startThreadRef_.store(env->NewGlobalRef(thread), std::memory_order_release);
            }
            if (agent->getJavaConfiguration()->isUseBootstrapLoader()) agent->registerAgentClassMethods();
        } catch (const std::exception& e) {
            logCaught(agent->getLog(), __LINE__, e.what());
        }
    });
}

// Runs on each new thread: the one remembered by VMInit starts the agent, and every thread that
// gets through without an exception receives its thread data at the end.
void JNICALL JvmtiAgent::ThreadStart(jvmtiEnv* jvmti, JNIEnv* env, jthread thread) {
    JvmtiAgent* agent = getInstance();
    if (agent == nullptr) return;
    try {
        if (agent->debug()) {
            jint hash = 0;
            jvmti->GetObjectHashCode(thread, &hash);
            util::Log::logAt(agent->getLog(), util::Log::DEBUG, "ThreadStart (0x%08x)", static_cast<unsigned>(hash));
        }
        // Threads start on many threads at once: the reference is compared and deleted under the
        // lock, so that no thread compares with a reference another has deleted.
        bool isStartThread = false;
        if (agent->startThreadRef_.load(std::memory_order_acquire) != nullptr) {
            std::lock_guard<std::mutex> guard(agent->startThreadLock_);
            // The reference is read again because it may have gone since the test outside the
            // lock. If threads A and B both saw it set and A matches first, A deletes it and B
            // reads null here and moves on. Relaxed order is enough, as the mutex orders these
            // accesses.
            jobject start = agent->startThreadRef_.load(std::memory_order_relaxed);
            if (start != nullptr && env->IsSameObject(start, thread)) {
                env->DeleteGlobalRef(start);
                agent->startThreadRef_.store(nullptr, std::memory_order_relaxed);
                isStartThread = true;
            }
        }
        // The start happens after the lock is released. Starting the agent can create further
        // threads, whose own ThreadStart might otherwise wait for the lock this thread still held.
        if (isStartThread) {
            const util::String vendor = agent->startVendor(env);
            if (std::strcmp(vendor.c_str(), "FUJITSU LIMITED") == 0) {
                // Caught here and not by the outer handler, so that this thread still gets its
                // data below when the starter thread cannot be created.
                try {
                    agent->agentStarter();
                } catch (const util::AprException& e) {
                    util::Log::logAt(agent->getLog(), util::Log::SEVERE, "Could not start agentStarter.");
                    logCaught(agent->getLog(), __LINE__, e.what());
                }
            } else {
                agent->startOn(env);
            }
        }
        agent->createThreadData(jvmti, env, thread);
    } catch (const std::exception& e) {
        logCaught(agent->getLog(), __LINE__, e.what());
    }
}

void JNICALL JvmtiAgent::VMDeath(jvmtiEnv*, JNIEnv*) {
    util::guardEntry({"JvmtiAgent::VMDeath", AGENT_SOURCE, __LINE__}, instanceLog, [&] {
        JvmtiAgent* agent = getInstance();
        if (agent == nullptr) return;
        try {
            if (agent->debug()) util::Log::logAt(agent->getLog(), util::Log::DEBUG, "VMDeath");
            // The agent is shut down but not deleted, so getInstance keeps returning it to
            // callbacks that arrive later.
            agent->shutdown();
        } catch (const std::exception& e) {
            logCaught(agent->getLog(), __LINE__, e.what());
        }
    });
}

void JvmtiAgent::agentStarter() {
    // The thread object is placed in agentStarterThread_, where onUnload finds it to join. The
    // runnable is a member too, because it must outlive this call while the new thread uses it.
    const apr_status_t status = util::AprThread::startInto(agentStarterThread_, &agentStarterRunnable_, getPool(), 0);
    if (status != APR_SUCCESS) {
        char text[256];
        apr_strerror(status, text, sizeof text);
        util::Log::logAt(log_, util::Log::WARNING, "JvmtiAgent::agentStarter(): Error creating Thread #0x%x - %s",
                         static_cast<unsigned>(status), text);
        throw util::AprException(status);
    }
}

void JvmtiAgent::agentStarterBody() {
    util::guardEntry(
        {"JvmtiAgent::agentStarterMain", AGENT_SOURCE, __LINE__}, [this] { return getLog(); },
        [&] { runAgentStarter(); });
}

// Attaches the new native thread to the virtual machine, which it needs for a JNI environment of
// its own, and then starts the agent on it. If no attempt succeeds the agent stays loaded but is
// not started.
void JvmtiAgent::runAgentStarter() {
    try {
        if (debug()) {
            util::Log::logAt(log_, util::Log::DEBUG,
                  "Fujitsu JVM 1.5 workaround: Running qvagentstarter thread to start other agent threads...");
            util::Log::logAt(log_, util::Log::DEBUG, "Trying to attach qvagentstarter thread to start other agent threads...");
        }
        JavaVMAttachArgs arguments;
        arguments.version = JNI_VERSION_1_2;
        // JavaVMAttachArgs declares the name as a plain char pointer, hence the cast of the
        // literal.
        arguments.name = const_cast<char*>("qvagentstarter");
        arguments.group = nullptr;
        JNIEnv* env = nullptr;
        bool attached = false;
        // The pause comes before every attempt but the first, so 11 attempts have 10 pauses of 100
        // ms and give up after about one second. Attaching as a daemon keeps this thread from
        // holding up the end of the virtual machine.
        for (int attempt = 0; attempt < ATTACH_ATTEMPTS && !attached; ++attempt) {
            if (attempt > 0) apr_sleep(ATTACH_RETRY_MICROS);
            attached = getJavaVM()->AttachCurrentThreadAsDaemon(reinterpret_cast<void**>(&env), &arguments) == JNI_OK;
        }
        if (!attached) {
            util::Log::logAt(log_, util::Log::SEVERE, "Attaching the qvagentstarter thread failed: the agent cannot start (fatal).");
            return;
        }
        if (debug()) util::Log::logAt(log_, util::Log::DEBUG, "Successfully attached qvagentstarter thread !");
        // A JNIEnv is valid just on the thread it belongs to, so the start has to run here, with
        // the environment this attach returned.
        startOn(env);
    } catch (const std::exception& e) {
        logCaught(log_, __LINE__, e.what());
    }
}

}  // namespace technology::java::jvmti
