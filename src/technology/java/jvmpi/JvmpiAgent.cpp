/*
 * Ties the agent to a virtual machine through JVMPI. onLoad creates the single agent object, and
 * loadSteps configures it, registers with the collector and agrees on the allowed events before
 * enabling the first of them. From then on the machine calls notifyEvent, which passes the record
 * through dispatch and the event table to a handler. Event_JVMInitDone finishes what needs a
 * running machine. The handlers share the allowed event set, the record of requested events and
 * the thread list; the agent data lock and the agent thread lock guard them, and a handler that
 * needs both takes the data lock first.
 */
#include "technology/java/jvmpi/JvmpiAgent.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "agent/DebugFlags.h"
#include "technology/java/JavaConfiguration.h"
#include "technology/java/JavaInstrumentorClient.h"
#include "technology/java/JniExceptionHelper.h"
#include "technology/java/jvmpi/JvmpiLoadedClasses.h"
#include "technology/java/jvmpi/thread/JvmpiSamplingImpl.h"
#include "technology/java/jvmpi/thread/JvmpiThread.h"
#include "technology/java/jvmpi/thread/JvmpiThreadData.h"
#include "technology/shared/thread/Sampling.h"
#include "technology/shared/Environment.h"
#include "technology/shared/RecoveryInformation.h"
#include "util/AutoLock.h"
#include "util/Bitset.h"
#include "util/ConnectionError.h"
#include "util/EntryGuard.h"
#include "util/Log.h"
#include "util/Mutex.h"
#include "util/Properties.h"
#include "util/ReadWriteLock.h"
#include "util/TimeProvider.h"

namespace technology::java::jvmpi {

namespace jvmpi = platform::host::jvmpi;

namespace {

constexpr const char* SOURCE = "src\\technology\\java\\jvmpi\\JvmpiAgent";
constexpr int32_t START_LINE_COLUMN = 30;
// Ends in "::" because logOutOfMemory and the dump handlers append the bare handler name directly
// behind it.
constexpr const char* HANDLER_PREFIX = "technology::java::jvmpi::JvmpiAgent::";

// One row per event number: the handler with the event record's fields; null for an event that
// is ignored without a word.
struct EventRow {
    jint number;
    // A plain function pointer, so a row can hold a lambda as long as it captures nothing; the
    // agent therefore comes in as the first argument.
    void (*handle)(JvmpiAgent& agent, jvmpi::Event& event, bool requested);
};

// An event number without a row is logged as invalid by dispatch, whereas a row with a null
// handler is dropped silently. Every lambda may read just the union member that belongs to its own
// event number, since the other members overlay the same memory.
constexpr EventRow EVENT_TABLE[] = {
    {jvmpi::EVENT_OBJECT_ALLOC,
     [](JvmpiAgent& a, jvmpi::Event& e, bool requested) {
         const jvmpi::ObjectAllocRecord& r = e.u.objectAlloc;
         a.Event_ObjectAlloc(e.envId, requested, r.arenaId, r.classId, r.isArray, r.size);
     }},
    {jvmpi::EVENT_THREAD_START,
     [](JvmpiAgent& a, jvmpi::Event& e, bool requested) {
         const jvmpi::ThreadStartRecord& r = e.u.threadStart;
         a.Event_ThreadStart(e.envId, requested, r.threadName, r.groupName, r.parentName, r.threadId, r.threadEnvId);
     }},
    {jvmpi::EVENT_THREAD_END, [](JvmpiAgent& a, jvmpi::Event& e, bool) { a.Event_ThreadEnd(e.envId); }},
    {jvmpi::EVENT_CLASS_LOAD_HOOK,
     [](JvmpiAgent& a, jvmpi::Event& e, bool) {
         // A non-const reference, unlike the other records: the handler gets the addresses of
         // newClassData and newClassDataLength and can write replacement class bytes straight into
         // the machine's record.
         jvmpi::ClassLoadHookRecord& r = e.u.classLoadHook;
         a.Event_ClassLoadHook(e.envId, r.classData, r.classDataLength, &r.newClassData, &r.newClassDataLength,
                               r.allocate);
     }},
    {jvmpi::EVENT_HEAP_DUMP,
     [](JvmpiAgent& a, jvmpi::Event& e, bool requested) {
         const jvmpi::HeapDumpRecord& r = e.u.heapDump;
         a.Event_HeapDump(e.envId, requested, r.dumpLevel, r.begin, r.end);
     }},
    {jvmpi::EVENT_CLASS_LOAD,
     [](JvmpiAgent& a, jvmpi::Event& e, bool requested) {
         const jvmpi::ClassLoadRecord& r = e.u.classLoad;
         a.Event_ClassLoad(e.envId, requested, r.className, r.sourceName, r.numInterfaces, r.numMethods, r.methods,
                           r.numStaticFields, r.statics, r.numInstanceFields, r.instances);
     }},
    {jvmpi::EVENT_CLASS_UNLOAD,
     [](JvmpiAgent& a, jvmpi::Event& e, bool) { a.Event_ClassUnload(e.envId, e.u.classUnload.classId); }},
    {jvmpi::EVENT_DATA_DUMP_REQUEST, nullptr},
    {jvmpi::EVENT_JVM_INIT_DONE, [](JvmpiAgent& a, jvmpi::Event& e, bool) { a.Event_JVMInitDone(e.envId); }},
    {jvmpi::EVENT_JVM_SHUT_DOWN, [](JvmpiAgent& a, jvmpi::Event& e, bool) { a.Event_JVMShutDown(e.envId); }},
    {jvmpi::EVENT_OBJECT_DUMP,
     [](JvmpiAgent& a, jvmpi::Event& e, bool requested) {
         a.Event_ObjectDump(e.envId, requested, e.u.objectDump.dataLength, e.u.objectDump.data);
     }},
    {jvmpi::EVENT_MONITOR_CONTENDED_ENTER, nullptr},
    {jvmpi::EVENT_MONITOR_CONTENDED_ENTERED, nullptr},
    {jvmpi::EVENT_MONITOR_WAIT, nullptr},
    {jvmpi::EVENT_MONITOR_WAITED, nullptr},
    {jvmpi::EVENT_MONITOR_DUMP,
     [](JvmpiAgent& a, jvmpi::Event& e, bool requested) {
         const jvmpi::MonitorDumpRecord& r = e.u.monitorDump;
         a.Event_MonitorDump(e.envId, requested, r.begin, r.end, r.numTraces, r.traces, r.threadStatus);
     }},
    {jvmpi::EVENT_GC_START, [](JvmpiAgent& a, jvmpi::Event& e, bool) { a.Event_GCStart(e.envId); }},
    {jvmpi::EVENT_GC_FINISH, [](JvmpiAgent& a, jvmpi::Event& e,
                                bool) { a.Event_GCFinish(e.envId, e.u.gc.usedObjects, e.u.gc.usedObjectSpace); }},
};

// Linear search that stops at the first match, so a second row for the same number would have no
// effect. Null means the number is not in the table.
const EventRow* findEvent(jint number) {
    for (const EventRow& row : EVENT_TABLE) {
        if (row.number == number) return &row;
    }
    return nullptr;
}

// The events enabled at load, in order: the first two only while instrumentation is on.
struct LoadEvent {
    jint number;
    bool instrumentationOnly;
    // Used directly as the format string with the error code as its one argument, so it must hold
    // exactly one %d. The text in notAvailable is printed through "%s" and takes no argument.
    const char* failed;  // severe, with the code
    const char* notAvailable;
};

// Collection finish and class unload are absent here because Event_JVMInitDone enables them later,
// once system properties can be read to decide whether they are wanted.
constexpr LoadEvent LOAD_EVENTS[] = {
    {jvmpi::EVENT_CLASS_LOAD_HOOK, true,
     "JVMPI based class load interception *FAILED* with code %d.\nContinuing with uninstrumented program execution.",
     "JVMPI based class load interception not available.\nContinuing with uninstrumented program execution."},
    {jvmpi::EVENT_CLASS_LOAD, true, "JVMPI based class load *FAILED* with code %d",
     "JVMPI based class load not available."},
    {jvmpi::EVENT_JVM_SHUT_DOWN, false, "JVMPI based VM shutdown *FAILED* with code %d.",
     "JVMPI based VM shutdown not available."},
    {jvmpi::EVENT_JVM_INIT_DONE, false, "JVMPI based VM init done *FAILED* with code %d",
     "JVMPI based VM init done not available."},
    {jvmpi::EVENT_THREAD_START, false, "JVMPI based thread start *FAILED* with code %d",
     "JVMPI based thread start not available"},
    {jvmpi::EVENT_THREAD_END, false, "JVMPI based thread end *FAILED* with code %d",
     "JVMPI based thread end not available"},
    {jvmpi::EVENT_GC_START, false, "JVMPI based gc start *FAILED* with code %d", "JVMPI based gc start not available"},
};

// A null text counts as not containing the part, so callers can pass a property that may be unset
// without testing it first.
bool contains(const char* text, const char* part) { return text != nullptr && std::strstr(text, part) != nullptr; }

// Both variants have the same size, EVENT_SET_SIZE, and bits are indexed by event number. With all
// set, the range from FIRST_EVENT to LAST_EVENT is switched on; otherwise the set is meant to be
// filled by the caller.
std::unique_ptr<util::Bitset> eventSet(bool all) {
    auto set = std::make_unique<util::Bitset>(JvmpiAgent::EVENT_SET_SIZE);
    if (all) set->setRange(jvmpi::FIRST_EVENT, jvmpi::LAST_EVENT, true);
    return set;
}

}  // namespace

std::atomic<JvmpiAgent*> JvmpiAgent::instance_{nullptr};

// Publishes the object at once, so getInstance finds it before onLoad has finished its setup.
// Events still cannot reach it at this point, because NotifyEvent is installed much later, in
// loadSteps.
JvmpiAgent::JvmpiAgent() {
    instance_.store(this, std::memory_order_release);
    requestedEvent_.setLog(getLog());
}

// The instance pointer goes first, so that an event arriving from then on finds no agent in
// notifyEvent and is ignored. Sampling is stopped before the thread implementation and the thread
// list are taken away.
JvmpiAgent::~JvmpiAgent() {
    // A local copy is needed because a failed compare_exchange_strong writes the current value
    // into its first argument. The exchange leaves the pointer alone when it refers to another
    // agent.
    JvmpiAgent* self = this;
    instance_.compare_exchange_strong(self, nullptr);
    stopAndDeleteSampling();
    setThread(nullptr);
    threadDataList_.clear();
    setLoadedClasses(nullptr);
}

// False until a configuration exists, which lets early code ask without a null test of its own.
bool JvmpiAgent::debug() const {
    return configuration_ != nullptr && configuration_->getDebugFlags()->debugJavaAgentNative;
}

// The line is passed in by the caller as __LINE__, so the message names the place of the catch
// block and not this helper.
void JvmpiAgent::logCaught(int line, const char* what) {
    util::Log::logAt(log_, util::Log::SEVERE, "Caught exception at %s:%i - %s", SOURCE, line, what);
}

void JvmpiAgent::logOutOfMemory(const char* handler) {
    util::Log::logAt(log_, util::Log::SEVERE, "%s%s: Out of memory.", HANDLER_PREFIX, handler);
}

// Gives the environment of the calling thread, or null when the machine is not known yet, the
// thread is not attached or the version is not supported. It does not attach the thread, so every
// caller has to handle null.
JNIEnv* JvmpiAgent::currentEnv(jint version) {
    JNIEnv* env = nullptr;
    JavaVM* vm = getJavaVM();
    if (vm == nullptr || vm->GetEnv(reinterpret_cast<void**>(&env), version) != JNI_OK) return nullptr;
    return env;
}

// Replaces an existing entry in place, which keeps one entry per name. A null value is stored as a
// null pointer and means "report this property as unset"; it does not remove the override.
void JvmpiAgent::setPropertyOverride(const char* name, const char* value) {
    for (auto& entry : propertyOverrides_) {
        if (entry.first == name) {
            entry.second.reset(value != nullptr ? new std::string(value) : nullptr);
            return;
        }
    }
    propertyOverrides_.emplace_back(name, value != nullptr ? std::make_unique<std::string>(value) : nullptr);
}

// An override wins over the machine's own property. A stored null ends the search with null,
// without asking the machine, while a name that has no entry falls through to System.getProperty.
std::unique_ptr<char[]> JvmpiAgent::property(JNIEnv* env, const char* name) {
    for (const auto& entry : propertyOverrides_) {
        if (entry.first != name) continue;
        if (entry.second == nullptr) return nullptr;
        // One extra byte for the terminator: "1.4" has size 3, so 4 bytes are allocated and
        // copied, including the zero at the end. The caller owns the copy, just as it owns the
        // result of getSystemProperty.
        std::unique_ptr<char[]> copy(new char[entry.second->size() + 1]);
        std::memcpy(copy.get(), entry.second->c_str(), entry.second->size() + 1);
        return copy;
    }
    return getSystemProperty(env, nullptr, name);
}

// ---------------------------------------------------------------------------------------------
// Start-up

jint JvmpiAgent::onLoad(JavaVM* vm, const char* options) {
    if (getInstance() != nullptr) return 0;
    jvmpi::Interface* jvmpi = nullptr;
    if (vm == nullptr || vm->GetEnv(reinterpret_cast<void**>(&jvmpi), jvmpi::VERSION_1) != JNI_OK || jvmpi == nullptr) {
        std::fprintf(stderr, "Error in obtaining jvmpi interface pointer!\n");
        return -1;
    }
    // Captured by reference in both lambdas below: the log getter gives null until the constructor
    // has returned, and the agent's log for a failure in any later step.
    JvmpiAgent* agent = nullptr;
    return util::guardEntry<jint>(
        {"JvmpiAgent::onLoad", SOURCE, __LINE__, util::EntrySite::STANDARD_ERROR},
        [&agent] { return agent != nullptr ? agent->getLog() : nullptr; }, -1,
        [&] {
            agent = new JvmpiAgent();
            agent->setJavaVM(vm);
            agent->jvmpi_ = jvmpi;
            agent->setJvmpiThreadCpuTime(jvmpi->GetCurrentThreadCpuTime);
            agent->loadedClasses_ = new JvmpiLoadedClasses(agent);
            agent->setLoadedClasses(agent->loadedClasses_);
            // Before any event can arrive, so that no two first requests race to make it.
            agent->requestedEvent_.createLock(jvmpi);
            return agent->loadSteps(vm, options);
        });
}

// Runs the start-up in a fixed order: configuration, log, version, registration, events, then
// classes and threads. A result of -1 comes from a failed configuration, a lost connection while
// negotiating events or a missing JNI environment; a failed registration alone does not stop the
// load.
jint JvmpiAgent::loadSteps(JavaVM* vm, const char* options) {
    if (initConfiguration(INTERFACE_JVMPI, vm, options) == -1) return -1;
    JavaConfiguration* configuration = getJavaConfiguration();

    // Stays null when detection is switched off or there is no environment object, so later uses
    // must allow for null, as the test below and the call of applyEnvironmentAgentName do.
    std::unique_ptr<util::Properties> properties;
    if (configuration->isEnvironmentDetection()) {
        if (technology::shared::Environment* environment = getEnvironment()) {
            properties.reset(environment->createProperties());
        }
        if (properties != nullptr && properties->getBoolean("agent.environment.hasCommandLine", false)) {
            const util::String commandLine = properties->getStringCopy("agent.environment.commandLine", "");
            const char* text = commandLine.c_str();
            for (const char* option : {"-XX:+UseParallelGC", "-XX:+AggressiveHeap", "-XX:ParallelGCThreads",
                                       "-XX:+CMSClassUnloadingEnabled"}) {
                // Substring tests, so an option is also found with a value attached:
                // "-XX:ParallelGCThreads=4" matches "-XX:ParallelGCThreads". In the same way
                // "-verbose:gc" triggers the "-verbose" warning below.
                if (contains(text, option)) setProblematicVmOption(true);
            }
            if (contains(text, "-verbose")) {
                setVerboseClassLoading(true);
                util::Log::logAt(log_, util::Log::WARNING,
                                 "Using the \"-verbose\" JVM flag might cause a crash during startup on some Java 1.4 "
                                 "VMs if memory sensors are active.");
            }
        }
    } else {
        util::Log::logAt(log_, util::Log::INFO, "Skipping environment detection as requested");
    }
    applyEnvironmentAgentName(properties.get());
    openLogFile();
    logStartupInfo(options);

    if (debug()) util::Log::logAt(log_, util::Log::DEBUG, "JVM_OnLoad");
    if (util::Log::isLoggable(log_, util::Log::INFO)) {
        log_->logAligned(util::Log::INFO, START_LINE_COLUMN, "Interface type", "JVMPI");
    }

    try {
        setVmGeneration(checkJvmVersion(vm));
    } catch (const std::exception&) {
        util::Log::logAt(log_, util::Log::WARNING, "Couldn't detect Java version - using fallback");
        // Generation 0 stands for "not known yet". Event_JVMInitDone sees it and decides again
        // from java.vm.version, which needs a JNI environment of the initialized machine.
        setVmGeneration(0);
    }
    if (getVmGeneration() == VM_GENERATION_5) {
        util::Log::logAt(log_, util::Log::SEVERE,
                         "Detected Java version 1.5+ - please use the agentlib/agentpath option!");
    }
    // Generation 0 is reported as "1.4" here, since just VM_GENERATION_5 selects "1.5". The later
    // decision in Event_JVMInitDone does not update this entry.
    properties_->put(util::String("java.version"), util::String(getVmGeneration() == VM_GENERATION_5 ? "1.5" : "1.4"));

    setJavaInstrumentorClient(createJavaInstrumentorClient());
    // The reconnect thread may connect the channel at any moment from here on; the rest of the
    // load goes by what registration found, so its outcome never depends on that thread's timing.
    const bool registered = registerWithCollector();
    // Must come before negotiateEvents, which reads the instrumentation state to decide whether
    // the class events stay allowed.
    if (!registered) setInstrumentationEnabled(1);
    startBackgroundMonitoring();

    // Installed before any event is enabled, because the machine may deliver an event as soon as
    // EnableEvent has succeeded.
    jvmpi_->NotifyEvent = &JvmpiAgent::notifyEvent;
    if (!negotiateEvents(registered)) return -1;

    JNIEnv* env = currentEnv(JNI_VERSION_1_1);
    if (env == nullptr) {
        util::Log::logAt(log_, util::Log::SEVERE, "Unable to get the jni environment");
        return -1;
    }
    // The earlier registration result and the present connection are both required: registered may
    // still be true although the channel has been lost in the meantime.
    if (configuration->isDefineAgentOnLoad() && registered && isInstrumentorConnected()) {
        util::Log::logAt(log_, util::Log::INFO, "jvm onload: defining agent classes...");
        setAgentClassesDefined(defineAgentClasses(env));
    }
    installThreadImplementation();
    return 0;
}

// Settles which events may be used and enables the first group. With a registered client the
// server chooses from the full set; without one the full set is allowed. False means that the
// exchange with the server failed, and it makes the load fail.
bool JvmpiAgent::negotiateEvents(bool registered) {
    std::unique_ptr<util::Bitset> potential = eventSet(true);
    JavaInstrumentorClient* client = getJavaInstrumentorClient();
    if (client != nullptr && registered) {
        // Holds the client for the whole request and answer, so that no other thread that locks it
        // can put its own traffic in between.
        util::AutoLock<JavaInstrumentorClient> hold(client);
        try {
            util::Log::logAt(log_, util::Log::FINE, "Sending potential capabilities to server");
            std::unique_ptr<util::Bitset> answer(client->sendBitsetRequest(EVENT_KIND, *potential));
            util::Log::logAt(log_, util::Log::FINE, "Receiving allowed capabilities from server");
            // Starts from an empty set of the standard size and copies the answer in. A null
            // answer therefore leaves nothing allowed, and enableEvent then logs each event it is
            // asked for as not available.
            allowedEvents_ = eventSet(false);
            if (answer != nullptr) allowedEvents_->copyFrom(*answer);
        } catch (const util::ConnectionError& e) {
            util::Log::logAt(log_, util::Log::SEVERE, "Error getting capabilities from server: %s", e.what());
            return false;
        }
    } else {
        util::Log::logAt(log_, util::Log::FINE, "No connection to server; setting default allowed capabilities");
        allowedEvents_ = std::make_unique<util::Bitset>(*potential);
    }
    const bool instrumenting = getInstrumentationState() == 0;
    if (!instrumenting) {
        // Taking the class events out of the allowed set also affects later steps:
        // Event_JVMInitDone asks for class unload through the same set and is refused there.
        for (jint number : {jvmpi::EVENT_CLASS_LOAD_HOOK, jvmpi::EVENT_CLASS_LOAD, jvmpi::EVENT_CLASS_UNLOAD}) {
            allowedEvents_->unset(number);
        }
    }
    std::unique_ptr<util::Bitset> enabled = eventSet(false);
    // With instrumentation on, all seven rows are tried. With state 1, as after a failed
    // registration, the first two are skipped without a warning and the other five remain.
    for (const LoadEvent& event : LOAD_EVENTS) {
        if (event.instrumentationOnly && !instrumenting) continue;
        enableEvent(event.number, util::Log::SEVERE, event.failed, event.notAvailable, *enabled);
    }
    if (technology::shared::RecoveryInformation* recovery = getRecoveryInformation()) {
        // Ownership is given up here and so the set must not be used afterwards. Without a
        // recovery object the unique_ptr frees it as usual.
        recovery->setCapabilities(EVENT_KIND, enabled.release());
    }
    return true;
}

// Adds the number to enabled only after the machine has accepted it, so that set tells what really
// runs and not what was asked for. An event that is not allowed gives a warning, or nothing when
// notAvailable is null; failureLevel applies to a refusal by the machine.
void JvmpiAgent::enableEvent(jint number, int32_t failureLevel, const char* failed, const char* notAvailable,
                             util::Bitset& enabled) {
    if (allowedEvents_ == nullptr || !allowedEvents_->isSet(number)) {
        if (notAvailable != nullptr) util::Log::logAt(log_, util::Log::WARNING, "%s", notAvailable);
        return;
    }
    const jint code = jvmpi_->EnableEvent(number, nullptr);
    if (code == jvmpi::SUCCESS) {
        enabled.set(number);
    } else {
        util::Log::logAt(log_, failureLevel, failed, static_cast<int>(code));
    }
}

// ---------------------------------------------------------------------------------------------
// Dispatch

void JvmpiAgent::notifyEvent(jvmpi::Event* event) {
    JvmpiAgent* agent = getInstance();
    if (agent == nullptr || event == nullptr) return;
    util::guardEntry(
        {nullptr, SOURCE, __LINE__}, [agent] { return agent->log_; },
        [&] {
            try {
                if (agent->debug())
                    util::Log::logAt(agent->log_, util::Log::DEBUG, "notifyEvent: %i",
                                     static_cast<int>(event->eventType));
                agent->dispatch(*event);
            } catch (const std::bad_alloc&) {
                util::Log::logAt(agent->log_, util::Log::SEVERE,
                                 "Cannot handle out of memory in notifyEvent (event type: %d).",
                                 static_cast<int>(event->eventType));
                // Most handlers deal with a lack of memory themselves. One that gets this far is
                // logged with its event type, which the guard does not know, and then passed on to
                // the guard.
                throw;
            }
        });
}

// The event type carries a flag bit next to the number. The bit says that the agent asked for this
// event, and it must be masked off before the table search, or no requested event would match a
// row.
void JvmpiAgent::dispatch(jvmpi::Event& event) {
    const bool requested = (event.eventType & jvmpi::REQUESTED) != 0;
    const jint number = event.eventType & ~jvmpi::REQUESTED;
    const EventRow* row = findEvent(number);
    if (row == nullptr) {
        util::Log::logAt(log_, util::Log::FINE, "notifyEvent() ... INVALID event type: %d",
                         static_cast<int>(event.eventType));
        return;
    }
    if (row->handle != nullptr) row->handle(*this, event, requested);
}

// ---------------------------------------------------------------------------------------------
// The machine's life cycle, threads and collections

void JvmpiAgent::Event_JVMInitDone(JNIEnv*) {
    util::AutoLock<util::Mutex> guard(getAgentDataLock());
    util::Log::logAt(log_, util::Log::FINE, "JVM is initialized");
    JNIEnv* env = currentEnv(JNI_VERSION_1_2);
    if (env == nullptr) {
        util::Log::logAt(log_, util::Log::SEVERE, "Unable to get the jni environment");
        return;
    }
    std::unique_ptr<char[]> vendor = property(env, "java.vendor");
    setVmVendor(vendor.get());
    if (getVmGeneration() == 0) {
        try {
            std::unique_ptr<char[]> version = property(env, "java.vm.version");
            // A version such as "1.4.2" contains "1.4." and gives VM_GENERATION_14. Any other
            // text, and also an unset property, gives VM_GENERATION_5.
            setVmGeneration(contains(version.get(), "1.4.") ? VM_GENERATION_14 : VM_GENERATION_5);
        } catch (const std::exception& e) {
            util::Log::logAt(log_, util::Log::SEVERE, "A exception occoured during VM detection.");
            logCaught(__LINE__, e.what());
        }
        if (getVmGeneration() == VM_GENERATION_5) {
            util::Log::logAt(log_, util::Log::SEVERE,
                             "Detected Java version 1.5+ - please use the agentlib/agentpath option!");
        }
    }

    technology::shared::RecoveryInformation* recovery = getRecoveryInformation();
    // Failures in this block are logged and do not end the start: the steps after it run even when
    // the server could not be told about the events.
    try {
        // A copy: the recovery mutex is never held while the channel is used.
        std::unique_ptr<util::Bitset> enabled = eventSet(false);
        if (recovery != nullptr) {
            util::AutoLock<util::Mutex> hold(recovery->getMutex());
            if (const util::Bitset* kept = recovery->getCapabilities(EVENT_KIND)) enabled->copyFrom(*kept);
        }
        if (!isGcTimesRecordingDisabled(env)) {
            enableEvent(jvmpi::EVENT_GC_FINISH, util::Log::WARNING,
                        "Enabling of JVMPI_EVENT_GC_FINISH Event failed. Error Code: %d",
                        "JVMPI_EVENT_GC_FINISH not available", *enabled);
        }
        if (!isClassUnloadTrackingDisabled(env)) {
            enableEvent(jvmpi::EVENT_CLASS_UNLOAD, util::Log::WARNING,
                        "Enabling of JVMPI_EVENT_CLASS_UNLOAD Event failed. Error Code: %d",
                        getInstrumentationState() == 0 ? "JVMPI_EVENT_CLASS_UNLOAD not available" : nullptr, *enabled);
        }
        // Stores a separate copy, since the local set is still needed for the command to the
        // server below and is freed at the end of the block.
        if (recovery != nullptr) recovery->setCapabilities(EVENT_KIND, new util::Bitset(*enabled));
        timeProvider_->setThreadTimeMode(THREAD_TIME_MODE_OS);
        JavaInstrumentorClient* client = getJavaInstrumentorClient();
        if (getInstrumentationState() != 1 && client != nullptr) client->sendBitsetCommand(EVENT_KIND, *enabled);
    } catch (const std::bad_alloc&) {
        util::Log::logAt(log_, util::Log::SEVERE,
                         "Out of memory occurred during auto detection. Some features are disabled.");
    } catch (const util::ConnectionError& e) {
        util::Log::logAt(log_, util::Log::SEVERE, "Error sending possessed capabilities to server: %s", e.what());
    }

    try {
        logProcessId();
        logJvmInfo(env, nullptr);
        logPlatform(env, nullptr);
    } catch (const std::exception& e) {
        util::Log::logAt(log_, util::Log::SEVERE, "Exception occurred during system property checks.");
        logCaught(__LINE__, e.what());
    }
    // The counterpart of the step in loadSteps. Both test the same option with opposite sense, so
    // the classes are defined in one of the two places and not in both.
    if (!getJavaConfiguration()->isDefineAgentOnLoad() && getInstrumentationState() != 1) {
        util::Log::logAt(log_, util::Log::FINE, "defining agent classes");
        setAgentClassesDefined(defineAgentClasses(env));
    }
    // Released before the agent starts, so that handlers needing the data lock, for example
    // Event_GCStart, do not have to wait for the whole of startAgent.
    guard.unlock();
    try {
        startAgent(env);
    } catch (const JniExceptionHelper::JniException& e) {
        util::Log::logAt(log_, util::Log::SEVERE, "Couldn't start Agent. \n%s", e.what());
    }
}

void JvmpiAgent::Event_JVMShutDown(JNIEnv*) {
    try {
        {
            util::AutoLock<util::Mutex> guard(getAgentDataLock());
            util::Log::logAt(log_, util::Log::FINE, "JVMPI_EVENT_JVM_SHUT_DOWN");
            // Null when the load ended before the events were negotiated. The loop goes by the
            // allowed set, which can include events that were not enabled.
            if (allowedEvents_ != nullptr) {
                for (jint number = 0; number < allowedEvents_->size(); ++number) {
                    if (allowedEvents_->isSet(number)) jvmpi_->DisableEvent(number, nullptr);
                }
            }
        }
        // Outside the data lock: the shut-down joins threads that may be waiting for it.
        shutdown();
    } catch (const std::bad_alloc&) {
        logOutOfMemory("Event_JVMShutDown");
    }
}

// Serves two cases. A requested event is an answer to the agent: it is stored and refreshes the
// names in the existing thread data. An ordinary one announces a new thread and creates its data.
void JvmpiAgent::Event_ThreadStart(JNIEnv* env, bool requested, const char* threadName, const char* groupName,
                                   const char*, jvmpi::ObjectId, JNIEnv* threadEnv) {
    try {
        // The event may be delivered on a different thread from the one it describes, so the
        // environment in the record is preferred and the caller's is the fallback.
        JNIEnv* thread = threadEnv != nullptr ? threadEnv : env;
        if (requested) {
            util::AutoLock<util::Mutex> guard(getAgentDataLock());
            util::Log::logAt(log_, util::Log::FINEST, "request JVMPI_EVENT_THREAD_START event! NAME: %s GROUP NAME: %s",
                             threadName != nullptr ? threadName : "(NULL)",
                             groupName != nullptr ? groupName : "(NULL)");
            requestedEvent_.storeThreadStart(threadName, groupName);
            auto* data = static_cast<thread::JvmpiThreadData*>(jvmpi_->GetThreadLocalStorage(thread));
            if (data != nullptr) {
                data->setThreadName(threadName);
                data->setThreadGroupName(groupName);
            } else {
                util::Log::logAt(log_, util::Log::WARNING,
                                 "request JVMPI_EVENT_THREAD_START on a thread without a ThreadData object!");
            }
            return;
        }
        // A thread that already has data is left alone, so a repeated start event neither replaces
        // the object nor adds a second list entry.
        if (jvmpi_->GetThreadLocalStorage(thread) != nullptr) return;
        auto data = std::make_unique<thread::JvmpiThreadData>(this, thread, timeProvider_->getTicks());
        data->setThreadName(threadName);
        data->setThreadGroupName(groupName);
        util::AutoLock<util::ReadWriteLock> guard(getAgentThreadLock());
        // The list gets the bare pointer while the unique_ptr still owns the object: if push_back
        // runs out of memory, the data is freed and nothing refers to it. Ownership passes to the
        // thread's local storage afterwards, and Event_ThreadEnd deletes it.
        threadDataList_.push_back(data.get());
        jvmpi_->SetThreadLocalStorage(thread, data.release());
    } catch (const std::bad_alloc&) {
        logOutOfMemory("Event_ThreadStart");
    }
}

// Removes the data from the local storage and the list under the thread lock and deletes it after
// that. In this order, code that walks the list under the lock cannot meet a freed object. A
// thread without data is ignored.
void JvmpiAgent::Event_ThreadEnd(JNIEnv* env) {
    try {
        auto* data = static_cast<thread::JvmpiThreadData*>(jvmpi_->GetThreadLocalStorage(env));
        if (data == nullptr) return;
        {
            util::AutoLock<util::ReadWriteLock> guard(getAgentThreadLock());
            jvmpi_->SetThreadLocalStorage(env, nullptr);
            for (auto at = threadDataList_.begin(); at != threadDataList_.end(); ++at) {
                if (*at == data) {
                    threadDataList_.erase(at);
                    break;
                }
            }
        }
        delete data;
    } catch (const std::bad_alloc&) {
        logOutOfMemory("Event_ThreadEnd");
    }
}

// Enabled at load, while collection finish is enabled later and only if times are wanted.
// gcStartedNow can therefore run without a matching gcFinished.
void JvmpiAgent::Event_GCStart(JNIEnv*) {
    try {
        util::AutoLock<util::Mutex> guard(getAgentDataLock());
        gcStartedNow(REASON_GC);
    } catch (const std::bad_alloc&) {
        logOutOfMemory("Event_GCStart");
    }
}

void JvmpiAgent::Event_GCFinish(JNIEnv*, jlong, jlong) {
    try {
        // The machine's start may switch the option off meanwhile, under the same lock.
        util::AutoLock<util::Mutex> guard(getAgentDataLock());
        // The event can still arrive after the option has become NO, so the check is repeated for
        // each collection.
        if (getJavaConfiguration()->getGcTimes() == JavaConfiguration::NO) return;
        gcFinished();
    } catch (const std::bad_alloc&) {
        logOutOfMemory("Event_GCFinish");
    }
}

// ---------------------------------------------------------------------------------------------
// Requested events

void JvmpiAgent::Event_ObjectAlloc(JNIEnv*, bool requested, jint, jvmpi::ObjectId classId, jint, jint size) {
    if (!requested) return;
    try {
        util::AutoLock<util::Mutex> guard(getAgentDataLock());
        requestedEvent_.storeObjectAlloc(classId, size);
    } catch (const std::bad_alloc&) {
        logOutOfMemory("Event_ObjectAlloc");
    }
}

void JvmpiAgent::Event_HeapDump(JNIEnv*, bool requested, jint dumpLevel, char* begin, char* end) {
    if (!requested) return;
    try {
        util::AutoLock<util::Mutex> guard(getAgentDataLock());
        util::Log::logAt(log_, util::Log::FINEST, "request JVMPI_EVENT_HEAP_DUMP event");
        if (dumpLevel != jvmpi::HEAP_DUMP_LEVEL_0) {
            util::Log::logAt(log_, util::Log::FINEST, "%sEvent_HeapDump: wrong heap dump format!", HANDLER_PREFIX);
            return;
        }
        // Taken after the data lock, and held during the whole evaluation so that threads cannot
        // enter or leave the list meanwhile. Code that needs both locks must keep this order, or
        // two threads could block each other.
        util::AutoLock<util::ReadWriteLock> threads(getAgentThreadLock());
        if (getCurrentHeapDump() == nullptr) {
            util::Log::logAt(log_, util::Log::FINEST, "%sEvent_HeapDump: heap dump object is NULL!", HANDLER_PREFIX);
        } else {
            heapDumpEvent(begin, end);
        }
    } catch (const std::bad_alloc&) {
        logOutOfMemory("Event_HeapDump");
    }
}

void JvmpiAgent::Event_ObjectDump(JNIEnv*, bool requested, jint dataLength, const char* data) {
    if (!requested) return;
    try {
        util::AutoLock<util::Mutex> guard(getAgentDataLock());
        // Stored before the null test, so the request is recorded even when the machine delivers
        // no data. The element result is added only while a heap dump is in progress.
        requestedEvent_.storeObjectDump(dataLength, data);
        if (data == nullptr) {
            util::Log::logAt(log_, util::Log::FINE, "%sEvent_ObjectDump: data = NULL", HANDLER_PREFIX);
        } else if (getCurrentHeapDump() != nullptr) {
            requestedEvent_.setElementResult(heapElementDump(data, dataLength));
        }
    } catch (const std::bad_alloc&) {
        logOutOfMemory("Event_ObjectDump");
    }
}

void JvmpiAgent::Event_MonitorDump(JNIEnv*, bool requested, const char* begin, const char* end, jint numTraces,
                                   const jvmpi::CallTrace* traces, const jint* threadStatus) {
    if (!requested) return;
    try {
        util::AutoLock<util::Mutex> guard(getAgentDataLock());
        util::Log::logAt(log_, util::Log::FINEST, "request JVMPI_EVENT_MONITOR_DUMP event!");
        requestedEvent_.storeMonitorDump(begin, end, numTraces, traces, threadStatus);
    } catch (const std::bad_alloc&) {
        logOutOfMemory("Event_MonitorDump");
    }
}

// ---------------------------------------------------------------------------------------------
// Machine checks and overrides

bool JvmpiAgent::isGcTimesRecordingDisabled(JNIEnv* env) {
    JavaConfiguration* configuration = getJavaConfiguration();
    const int32_t option = configuration->getGcTimes();
    if (option == JavaConfiguration::NO) {
        util::Log::logAt(log_, util::Log::INFO, "GC time measuring disabled.");
        return true;
    }
    if (option == JavaConfiguration::YES) {
        util::Log::logAt(log_, util::Log::INFO, "GC time measuring enabled. VM detection has been disabled.");
        return false;
    }
    try {
        std::unique_ptr<char[]> vendor = property(env, "java.vendor");
        if (vendor == nullptr) {
            util::Log::logAt(log_, util::Log::SEVERE, "Property java.vendor not set, gc times recording disabled.");
            configuration->setGcTimes(JavaConfiguration::NO);
            return true;
        }
        if (std::strcmp(vendor.get(), "Sun Microsystems Inc.") == 0 ||
            std::strcmp(vendor.get(), "Hewlett-Packard Co.") == 0) {
            util::Log::logAt(log_, util::Log::WARNING,
                             "Recording gc times has been disabled due to overhead issues. Recording can be enabled "
                             "with the 'gctimes=true' option.");
            // Written back to the configuration because Event_GCFinish consults the option and not
            // this method's result.
            configuration->setGcTimes(JavaConfiguration::NO);
            return true;
        }
        return false;
    } catch (const std::bad_alloc&) {
        // Separated from the general handler below so that a lack of memory reaches the caller,
        // which has its own message for it.
        throw;
    } catch (const std::exception& e) {
        util::Log::logAt(log_, util::Log::SEVERE,
                         "Exception during overhead detection, gc times recording is disabled.");
        logCaught(__LINE__, e.what());
        return true;
    }
}

// Leans towards true: without an environment, a vendor or the machine's info text, sampling counts
// as unsafe. IBM machines are refused in general, BEA machines only when their name contains
// "R24.4", and other vendors pass. The force option skips every check.
bool JvmpiAgent::isSamplingUnsafe() {
    if (getJavaConfiguration()->isForceEnableAutoSensors()) return false;
    JNIEnv* env = currentEnv(JNI_VERSION_1_4);
    if (env == nullptr) return true;
    std::unique_ptr<char[]> vendor = property(env, "java.vendor");
    std::unique_ptr<char[]> info = property(env, "java.vm.info");
    if (vendor == nullptr || info == nullptr) return true;
    if (std::strcmp(vendor.get(), "BEA Systems, Inc.") == 0) {
        std::unique_ptr<char[]> name = property(env, "java.vm.name");
        if (contains(name.get(), "R24.4")) return true;
    }
    return std::strcmp(vendor.get(), "IBM Corporation") == 0;
}

bool JvmpiAgent::runGarbageCollector() {
    try {
        util::Log::logAt(log_, util::Log::FINEST, "Run Garbage Collector JVMPI");
        jvmpi_->RunGC();
        // RunGC returns no status, so true means that the call came back without a C++ exception,
        // not that memory was freed.
        return true;
    } catch (const std::exception& e) {
        logCaught(__LINE__, e.what());
        return false;
    }
}

// Accepts a change only while the state is 0 or -1; any other value is final. Once the state is 1,
// for example, a later request for 0 logs a warning and leaves both the state and the recovery
// information as they are.
void JvmpiAgent::setInstrumentationEnabled(int32_t state) {
    const int32_t current = getInstrumentationState();
    if (current != 0 && current != -1) {
        util::Log::logAt(log_, util::Log::WARNING,
                         "Instrumentation already disabled (state %d), ignoring request to change it",
                         static_cast<int>(current));
        return;
    }
    JavaAgent::setInstrumentationEnabled(state);
    if (technology::shared::RecoveryInformation* recovery = getRecoveryInformation()) {
        // The recovery information is shared with other threads, so it is cleared under its own
        // mutex. During the load this happens before negotiateEvents stores the enabled events
        // there.
        util::AutoLock<util::Mutex> hold(recovery->getMutex());
        recovery->clear();
    }
}

}  // namespace technology::java::jvmpi
