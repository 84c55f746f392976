/*
 * Agrees with the collector on the JVMTI capabilities and events the agent uses, and then switches
 * them on in the virtual machine. Both negotiations take the same path: the potential set is sent,
 * the answer is cut down by local rules, the result is requested or enabled, and the possessed set
 * is reported and kept for the recovery. Without a client, everything potential is allowed. The
 * capabilities must be negotiated first, because some events cannot be enabled without their
 * capability and because the class-unloading setting may be changed there and is read again for
 * the events.
 */
#include "technology/java/jvmti/JvmtiNegotiation.h"

#include <cstring>
#include <memory>

#include "agent/DebugFlags.h"
#include "technology/java/JavaConfiguration.h"
#include "technology/java/JavaInstrumentorClient.h"
#include "technology/java/jvmti/JvmtiAgent.h"
#include "technology/java/jvmti/JvmtiError.h"
#include "technology/shared/Environment.h"
#include "technology/shared/RecoveryInformation.h"
#include "util/ConnectionError.h"
#include "util/Log.h"
#include "util/MemberOfConstEntryLeaveHook.h"
#include "util/Properties.h"
#include "util/TimeProvider.h"

namespace technology::java::jvmti {

namespace negotiation {

namespace {

// When a capability is requested (if allowed) and when its absence is warned about.
enum class Request { ALWAYS, CLASS_UNLOADING };
enum class Warn { NEVER, ALWAYS, INSTRUMENTATION, UNLOADING_NO_AND_INSTRUMENTATION, JVMTI11 };

// The capability fields are bit-fields, to which C++ has no pointers, so each row carries a getter
// and a setter function instead.
struct CapabilityRow {
    bool (*get)(const jvmtiCapabilities&);
    void (*set)(jvmtiCapabilities&, bool);
    Request request;
    Warn warn;
    const char* warning;
};

// Expands to the first two members of a row. The lambdas capture nothing and therefore convert to
// the plain function pointers that the row stores.
#define QV_CAPABILITY(name) \
    [](const jvmtiCapabilities& c) { return c.name != 0; }, [](jvmtiCapabilities& c, bool on) { c.name = on ? 1u : 0u; }

// The order matters: warnMissingCapabilities walks the rows from top to bottom and acts at two
// fixed positions, so a row added above them shifts the row constants below. A row may leave its
// warning null only with Warn::NEVER, since the text is otherwise passed to the log.
const CapabilityRow CAPABILITIES[] = {
    {QV_CAPABILITY(can_redefine_classes), Request::ALWAYS, Warn::INSTRUMENTATION,
     "Capability can_redefine_classes not available. Hot Sensor placement is not available in this virtual machine."},
    {QV_CAPABILITY(can_redefine_any_class), Request::ALWAYS, Warn::ALWAYS,
     "Capability can_redefine_any_class not available. There may be problems with Hot Sensor placement."},
    {QV_CAPABILITY(can_generate_all_class_hook_events), Request::ALWAYS, Warn::ALWAYS,
     "Capability can_generate_all_class_hook_events not available. Class transformations are not possible."},
    {QV_CAPABILITY(can_get_current_thread_cpu_time), Request::ALWAYS, Warn::NEVER, nullptr},
    {QV_CAPABILITY(can_get_thread_cpu_time), Request::ALWAYS, Warn::ALWAYS,
     "Capability can_get_thread_cpu_time not available. The Thread View will not have any cpu time informations."},
    {QV_CAPABILITY(can_get_owned_monitor_info), Request::ALWAYS, Warn::ALWAYS,
     "Capability can_get_owned_monitor_info not available."},
    {QV_CAPABILITY(can_get_current_contended_monitor), Request::ALWAYS, Warn::ALWAYS,
     "Capability can_get_current_contended_monitor not available."},
    {QV_CAPABILITY(can_get_monitor_info), Request::ALWAYS, Warn::ALWAYS,
     "Capability can_get_monitor_info not available."},
    {QV_CAPABILITY(can_suspend), Request::ALWAYS, Warn::ALWAYS,
     "Capability can_suspend not available, this is often due to another agent running (e.g. jdwp). Suspending "
     "threads might be unreliable."},
    {QV_CAPABILITY(can_get_line_numbers), Request::ALWAYS, Warn::ALWAYS,
     "Capability can_get_line_numbers not available."},
    {QV_CAPABILITY(can_get_source_file_name), Request::ALWAYS, Warn::ALWAYS,
     "Capability can_get_source_file_name not available."},
    {QV_CAPABILITY(can_tag_objects), Request::ALWAYS, Warn::ALWAYS, "Capability can_tag_objects not available."},
    {QV_CAPABILITY(can_generate_object_free_events), Request::CLASS_UNLOADING, Warn::UNLOADING_NO_AND_INSTRUMENTATION,
     "Capability can_generate_object_free_events not available."},
    {QV_CAPABILITY(can_generate_garbage_collection_events), Request::ALWAYS, Warn::INSTRUMENTATION,
     "Capability can_generate_garbage_collection_events not available."},
    // Classes that load untransformed while the channel does not answer are retransformed later.
    {QV_CAPABILITY(can_retransform_classes), Request::ALWAYS, Warn::JVMTI11,
     "Capability can_retransform_classes not available."},
    {QV_CAPABILITY(can_retransform_any_class), Request::ALWAYS, Warn::JVMTI11,
     "Capability can_retransform_any_class not available."},
    {QV_CAPABILITY(can_generate_resource_exhaustion_heap_events), Request::ALWAYS, Warn::JVMTI11,
     "Capability can_generate_resource_exhaustion_heap_events not available."},
    {QV_CAPABILITY(can_generate_resource_exhaustion_threads_events), Request::ALWAYS, Warn::JVMTI11,
     "Capability can_generate_resource_exhaustion_threads_events not available."},
};

#undef QV_CAPABILITY

// The rows of can_generate_all_class_hook_events and can_tag_objects.
constexpr size_t CLASS_HOOK_ROW = 2;
constexpr size_t TAG_OBJECTS_ROW = 11;

// Decides whether a row is copied into the request at all; a row that is not requested keeps
// whatever the environment already possesses.
bool requested(Request request, const LocalRules& rules) {
    switch (request) {
        case Request::ALWAYS:
            return true;
        case Request::CLASS_UNLOADING:
            return rules.classUnloading != CLASS_UNLOADING_NO;
    }
    return false;
}

bool warned(Warn warn, const LocalRules& rules) {
    switch (warn) {
        case Warn::NEVER:
            return false;
        case Warn::ALWAYS:
            return true;
        case Warn::INSTRUMENTATION:
            return rules.instrumentationEnabled;
        case Warn::UNLOADING_NO_AND_INSTRUMENTATION:
            return rules.classUnloading == CLASS_UNLOADING_NO && rules.instrumentationEnabled;
        // The retransformation and resource-exhaustion capabilities came with JVMTI 1.1, so an
        // older virtual machine lacks them as a matter of course and no warning is due.
        case Warn::JVMTI11:
            return rules.jvmti11;
    }
    return false;
}

enum class When { ALWAYS, INSTRUMENTATION, UNLOADING_AND_INSTRUMENTATION, DEBUG_EXCEPTION };

// The two texts belong to different outcomes: notAllowed is logged when the allowed set lacks the
// event, failed when the virtual machine refuses to enable it.
struct EventRow {
    jvmtiEvent event;
    When when;
    const char* failed;
    const char* notAllowed;
};

const EventRow EVENTS[] = {
    {JVMTI_EVENT_CLASS_FILE_LOAD_HOOK, When::INSTRUMENTATION,
     "JVMTI based class load interception *FAILED*\nContinuing with uninstrumented program execution.",
     "JVMTI based class load interception not available\nContinuing with uninstrumented program execution."},
    {JVMTI_EVENT_VM_START, When::ALWAYS, "JVMTI VMStart event *FAILED*", "JVMTI VMStart event not available"},
    {JVMTI_EVENT_VM_INIT, When::ALWAYS, "JVMTI VMInit event *FAILED*", "JVMTI VMInit event not available"},
    {JVMTI_EVENT_VM_DEATH, When::ALWAYS, "JVMTI VMDeath event *FAILED*", "JVMTI VMDeath event not available"},
    {JVMTI_EVENT_THREAD_START, When::ALWAYS, "JVMTI ThreadStart event *FAILED*",
     "JVMTI ThreadStart event not available"},
    {JVMTI_EVENT_THREAD_END, When::ALWAYS, "JVMTI ThreadEnd event *FAILED*", "JVMTI ThreadEnd event not available"},
    {JVMTI_EVENT_CLASS_LOAD, When::UNLOADING_AND_INSTRUMENTATION, "JVMTI ClassLoad event *FAILED*",
     "JVMTI ClassLoad event not available"},
    {JVMTI_EVENT_CLASS_PREPARE, When::INSTRUMENTATION, "JVMTI ClassPrepare event *FAILED*",
     "JVMTI ClassPrepare event not available"},
    {JVMTI_EVENT_DATA_DUMP_REQUEST, When::ALWAYS, "JVMTI DataDumpRequest event *FAILED*",
     "JVMTI DataDumpRequest event not available"},
    {JVMTI_EVENT_EXCEPTION, When::DEBUG_EXCEPTION, "JVMTI Exception event *FAILED*",
     "JVMTI Exception event not available"},
    {JVMTI_EVENT_OBJECT_FREE, When::UNLOADING_AND_INSTRUMENTATION,
     "JVMTI ObjectFree event *FAILED*\nUnloaded classes won't be freed at the server and may cause memory problems.",
     "JVMTI ObjectFree event not available\nUnloaded classes won't be freed at the server and may cause memory "
     "problems."},
    {JVMTI_EVENT_GARBAGE_COLLECTION_START, When::INSTRUMENTATION, "JVMTI GarbageCollectionStart event *FAILED*",
     "JVMTI GarbageCollectionStart event not available"},
    {JVMTI_EVENT_GARBAGE_COLLECTION_FINISH, When::INSTRUMENTATION, "JVMTI GarbageCollectionFinish event *FAILED*",
     "JVMTI GarbageCollectionFinish event not available"},
    {JVMTI_EVENT_RESOURCE_EXHAUSTED, When::ALWAYS, "JVMTI ResourceExchausted event *FAILED*",
     "JVMTI ResourceExchausted event not available"},
};

// An event whose condition is not met is left out silently, while one that applies but cannot be
// had is warned about in enableEvents.
bool applies(When when, const LocalRules& rules) {
    switch (when) {
        case When::ALWAYS:
            return true;
        case When::INSTRUMENTATION:
            return rules.instrumentationEnabled;
        case When::UNLOADING_AND_INSTRUMENTATION:
            return rules.classUnloading != CLASS_UNLOADING_NO && rules.instrumentationEnabled;
        case When::DEBUG_EXCEPTION:
            return rules.debugException;
    }
    return false;
}

// The events that instrumentation disabled leaves out.
const jvmtiEvent INSTRUMENTATION_EVENTS[] = {JVMTI_EVENT_CLASS_FILE_LOAD_HOOK,
                                             JVMTI_EVENT_CLASS_PREPARE,
                                             JVMTI_EVENT_CLASS_LOAD,
                                             JVMTI_EVENT_OBJECT_FREE,
                                             JVMTI_EVENT_GARBAGE_COLLECTION_START,
                                             JVMTI_EVENT_GARBAGE_COLLECTION_FINISH};

}  // namespace

// The set is a raw copy of the structure's memory, so a bit's position follows from the layout of
// jvmtiCapabilities and not from a list kept here. The assertion ties SET_BITS to 128, that is 16
// bytes.
util::Bitset toBitset(const jvmtiCapabilities& capabilities) {
    static_assert(sizeof(jvmtiCapabilities) == SET_BITS / 8, "the capability structure is 16 bytes");
    return util::Bitset(SET_BITS, &capabilities);
}

// The reverse of toBitset, byte by byte, so that a set converted there and back gives the same
// capabilities.
jvmtiCapabilities fromBitset(const util::Bitset& bits) {
    jvmtiCapabilities capabilities;
    std::memset(&capabilities, 0, sizeof capabilities);
    uint8_t* bytes = reinterpret_cast<uint8_t*>(&capabilities);
    for (int32_t i = 0; i < static_cast<int32_t>(sizeof capabilities); ++i) bytes[i] = bits.getByte(i);
    return capabilities;
}

void restrictAllowed(jvmtiCapabilities& allowed, const jvmtiCapabilities& potential, const LocalRules& rules) {
    uint8_t* bytes = reinterpret_cast<uint8_t*>(&allowed);
    const uint8_t* possible = reinterpret_cast<const uint8_t*>(&potential);
    // A capability survives only if both sides have it: an allowed byte 0xFF with a potential byte
    // 0x0F becomes 0x0F. This drops bits that the collector allows but this virtual machine does
    // not offer.
    for (size_t i = 0; i < sizeof allowed; ++i) bytes[i] &= possible[i];
    if (!rules.instrumentationEnabled) {
        allowed.can_redefine_classes = 0;
        allowed.can_generate_object_free_events = 0;
        allowed.can_generate_garbage_collection_events = 0;
    }
    // Leaves thread suspension to the debugger agent, as a virtual machine may not grant this
    // capability to two agents at once.
    if (rules.jdwpOnCommandLine) allowed.can_suspend = 0;
}

// Compares the first 8 characters only, so a version with a suffix after "14.0-b16" matches too. A
// null or shorter version does not match.
bool isBrokenRedefinitionVersion(const char* vmVersion) {
    return vmVersion != nullptr && std::strlen(vmVersion) >= 8 &&
           (std::strncmp(vmVersion, "14.0-b16", 8) == 0 || std::strncmp(vmVersion, "14.1-b02", 8) == 0);
}

jvmtiCapabilities capabilityRequest(const jvmtiCapabilities& possessed, const jvmtiCapabilities& allowed,
                                    const jvmtiCapabilities& potential, const LocalRules& rules) {
    // Starts from what the environment possesses, so capabilities outside the table stay in the
    // set that is later reported. For requested rows the allowed value overwrites the possessed
    // one in both directions: possessed 1 and allowed 0 gives 0 in the request.
    jvmtiCapabilities request = possessed;
    for (const CapabilityRow& row : CAPABILITIES) {
        if (requested(row.request, rules)) row.set(request, row.get(allowed));
    }
    // Taken from the potential set and not from the allowed one, so the debug flag works whatever
    // the collector answered.
    if (rules.debugException && potential.can_generate_exception_events != 0) request.can_generate_exception_events = 1;
    return request;
}

void warnMissingCapabilities(util::Log* log, const jvmtiCapabilities& allowed, LocalRules& rules,
                             const std::function<void()>& betweenHookAndCpuTime) {
    for (size_t i = 0; i < sizeof CAPABILITIES / sizeof CAPABILITIES[0]; ++i) {
        const CapabilityRow& row = CAPABILITIES[i];
        const bool missing = !row.get(allowed);
        if (missing && warned(row.warn, rules)) util::Log::logAt(log, util::Log::WARNING, "%s", row.warning);
        // Runs after the class-hook row whether or not that capability is missing, which places
        // the callback before the rows about cpu time are checked. An empty function is skipped.
        if (i == CLASS_HOOK_ROW && betweenHookAndCpuTime) betweenHookAndCpuTime();
        // Class unloading depends on tagged objects, so it is switched off in the caller's rules.
        // The change already counts for the next row: if object-free events are missing as well
        // and instrumentation is on, that row now gives its warning.
        if (missing && i == TAG_OBJECTS_ROW) rules.classUnloading = CLASS_UNLOADING_NO;
    }
}

// Event sets are indexed by the jvmtiEvent value itself, which is why the functions below can pass
// an event directly as a bit number.
util::Bitset potentialEvents() {
    util::Bitset events(SET_BITS);
    events.setRange(FIRST_EVENT, LAST_EVENT, true);
    return events;
}

// The intersection removes bits that the collector may have set outside the range of JVMTI events.
void restrictAllowedEvents(util::Bitset& allowed, const LocalRules& rules) {
    const util::Bitset potential = potentialEvents();
    allowed.andWith(potential);
    if (!rules.instrumentationEnabled) {
        // Cleared here although applies would skip these events too, so that the stored allowed
        // set agrees with what can be enabled.
        for (jvmtiEvent event : INSTRUMENTATION_EVENTS) allowed.unset(event);
    }
}

// Returns the events that the virtual machine really switched on, which may be fewer than allowed.
// A refusal is logged and the loop goes on, so one unavailable event does not cost the others. An
// event that needs a capability is refused unless the capability was added before.
util::Bitset enableEvents(jvmtiEnv* jvmti, util::Log* log, const util::Bitset& allowed, const LocalRules& rules) {
    util::Bitset possessed(SET_BITS);
    for (const EventRow& row : EVENTS) {
        if (!applies(row.when, rules)) continue;
        if (!allowed.isSet(row.event)) {
            util::Log::logAt(log, util::Log::WARNING, "%s", row.notAllowed);
        } else if (jvmti->SetEventNotificationMode(JVMTI_ENABLE, row.event, nullptr) == JVMTI_ERROR_NONE) {
            possessed.set(row.event);
        } else {
            util::Log::logAt(log, util::Log::WARNING, "%s", row.failed);
        }
    }
    return possessed;
}

}  // namespace negotiation

namespace {

using SocketHold = util::MemberOfConstEntryLeaveHook<agent::Client>;
// Returned by negotiateCapabilities when JVMTI cannot tell the potential or the current
// capabilities.
constexpr int32_t STATUS_NO_CAPABILITIES = 20014;
constexpr uint8_t KIND_CAPABILITIES = 1;
constexpr uint8_t KIND_EVENTS = 3;
// The thread-time mode of JVMTI's thread CPU clock.
constexpr int32_t THREAD_TIME_MODE_JVMTI = 5;

// The texts of one exchange of kind.
struct Exchange {
    // The kind goes with both the request and the later report, and it is also the key under which
    // the recovery keeps the possessed set.
    uint8_t kind;
    const char* offline;
    const char* sending;
    const char* receiving;
    const char* requestFailed;  // logged with ": " and the error's text
    const char* sendFailed;
};

const Exchange CAPABILITY_EXCHANGE = {KIND_CAPABILITIES,
                                      "No connection to server; setting default allowed capabilities",
                                      "Sending potential capabilities to server",
                                      "Receiving allowed capabilities from server",
                                      "Error getting capabilities from server",
                                      "Error sending possessed capabilities to server"};
const Exchange EVENT_EXCHANGE = {KIND_EVENTS,
                                 "No connection to server; setting default allowed event notifications",
                                 "Sending potential event notifications to server",
                                 "Receiving allowed event notifications from server",
                                 "Error getting event notifications from server",
                                 "Error sending possessed notifications to server"};

// What the collector allows of potential (everything without a client); 0, or the status of the
// connection error (logged).
int32_t askAllowed(util::Log* log, JavaInstrumentorClient* client, const Exchange& exchange,
                   const util::Bitset& potential, util::Bitset& allowed) {
    // Offline the agent decides alone: the whole potential set is allowed, and the local rules of
    // the caller still cut it down.
    if (client == nullptr) {
        util::Log::logAt(log, util::Log::FINE, "%s", exchange.offline);
        allowed.copyFrom(potential);
        return 0;
    }
    try {
        // Holds the client's lock until the try block is left, so it covers the request together
        // with its answer and is released when sending throws.
        SocketHold hold(client, &agent::Client::lock, &agent::Client::unlock);
        util::Log::logAt(log, util::Log::FINE, "%s", exchange.sending);
        std::unique_ptr<util::Bitset> answer(client->sendBitsetRequest(exchange.kind, potential));
        util::Log::logAt(log, util::Log::FINE, "%s", exchange.receiving);
        // Without an answer the set stays as the caller passed it, and the result is still 0.
        if (answer != nullptr) allowed.copyFrom(*answer);
        return 0;
    } catch (const util::ConnectionError& error) {
        util::Log::logAt(log, util::Log::SEVERE, "%s: %s", exchange.requestFailed, error.what());
        // Only a connection error becomes a status; any other exception passes through to the
        // caller of the negotiation.
        return error.getCode();
    }
}

// The possessed set kept for the recovery and sent to the collector (when there is a client);
// 0, or the status of the connection error (logged).
int32_t reportPossessed(util::Log* log, JavaInstrumentorClient* client, const Exchange& exchange,
                        technology::shared::RecoveryInformation* recovery, const util::Bitset& possessed) {
    // Stored before the client is looked at, so the recovery has the set even when the agent is
    // offline or the send below fails. It gets a copy of its own because possessed belongs to the
    // caller.
    if (recovery != nullptr) recovery->setCapabilities(exchange.kind, new util::Bitset(possessed));
    if (client == nullptr) return 0;
    try {
        client->sendBitsetCommand(exchange.kind, possessed);
        return 0;
    } catch (const util::ConnectionError& error) {
        util::Log::logAt(log, util::Log::SEVERE, "%s: %s", exchange.sendFailed, error.what());
        return error.getCode();
    }
}

}  // namespace

// A null client is how both negotiations learn that they run offline; askAllowed and
// reportPossessed each test for it.
JavaInstrumentorClient* JvmtiAgent::negotiationClient() const {
    return noConnection() ? nullptr : getJavaInstrumentorClient();
}

// Returns 0 or a status. The steps build on each other: allowed is cut down completely before the
// request is derived from it, and the request is reported before it is added. An early return
// leaves the virtual machine's capabilities as they were.
int32_t JvmtiAgent::negotiateCapabilities() {
    jvmtiCapabilities potential;
    std::memset(&potential, 0, sizeof potential);
    if (JvmtiUtil::logIfError(log_, util::Log::WARNING, jvmti_, jvmti_->GetPotentialCapabilities(&potential),
                              "Could not get potential capabilities.", true)) {
        return STATUS_NO_CAPABILITIES;
    }
    // Asked for only if the vendor is not known yet. A failure is logged at FINE and does not stop
    // the negotiation.
    if (getVmVendor() == nullptr) {
        try {
            std::unique_ptr<char[]> vendor = JvmtiUtil::getSystemProperty(jvmti_, "java.vm.vendor");
            setVmVendor(vendor.get());
        } catch (const std::exception& e) {
            util::Log::logAt(log_, util::Log::FINE, "Could not get java vendor system property: %s", e.what());
        }
    }
    const util::Bitset potentialBits = negotiation::toBitset(potential);
    JavaInstrumentorClient* client = negotiationClient();
    util::Bitset allowedBits(negotiation::SET_BITS);
    // A status other than 0 ends the negotiation before the stored allowed set is replaced.
    if (const int32_t status = askAllowed(log_, client, CAPABILITY_EXCHANGE, potentialBits, allowedBits)) return status;

    JavaConfiguration* configuration = getJavaConfiguration();
    const agent::DebugFlags* flags = configuration->getDebugFlags();
    jint version = 0;
    negotiation::LocalRules rules;
    rules.instrumentationEnabled = !instrumentationDisabled();
    rules.classUnloading = configuration->getClassUnloading();
    rules.debugException = flags->debugExceptionNative;
    // The version number has the major part in bits 16 to 27 and the minor part in bits 8 to 15;
    // the mask cuts off the interface type above them. 0x30010100 gives 1 and 1, so the flag is
    // set; 0x30010000 gives 1 and 0, so it is not; 0x30090000 has major 9 and passes whatever its
    // minor part is. If the version cannot be read, the flag stays false.
    rules.jvmti11 = jvmti_->GetVersionNumber(&version) == JVMTI_ERROR_NONE &&
                    (((version >> 16) & 0x0FFF) > 1 || ((version >> 8) & 0xFF) >= 1);
    if (configuration->isEnvironmentDetection()) {
        if (technology::shared::Environment* environment = getEnvironment()) {
            std::unique_ptr<util::Properties> properties(environment->createProperties());
            if (properties != nullptr && properties->getBoolean("agent.environment.hasCommandLine", false)) {
                const util::String commandLine = properties->getStringCopy("agent.environment.commandLine", "");
                // Looks for the text anywhere in the command line, so every way of loading the
                // debugger agent by that name is found, as is any other argument containing it.
                // Without environment detection or a command line the rule keeps its default.
                rules.jdwpOnCommandLine = std::strstr(commandLine.c_str(), "jdwp") != nullptr;
            }
        }
    }

    allowedCapabilities_.reset(new jvmtiCapabilities(negotiation::fromBitset(allowedBits)));
    // A reference into the stored set, so the restrictions made below are also seen by later
    // readers of allowedCapabilities_.
    jvmtiCapabilities& allowed = *allowedCapabilities_;
    negotiation::restrictAllowed(allowed, potential, rules);
    try {
        std::unique_ptr<char[]> vmVersion = JvmtiUtil::getSystemProperty(jvmti_, "java.vm.version");
        // Must come before capabilityRequest and before the check that sets the redefinition flag,
        // as both read this bit.
        if (negotiation::isBrokenRedefinitionVersion(vmVersion.get())) {
            allowed.can_redefine_classes = 0;
            util::Log::logAt(log_, util::Log::WARNING,
                             "The capability can_redefine_classes was disabled because of a bug in Sun 1.6.0_14 / "
                             "1.6.0_15 JVM.");
        }
    } catch (const std::exception&) {
        // Without the version the rule does not apply.
    }

    jvmtiCapabilities possessed;
    std::memset(&possessed, 0, sizeof possessed);
    if (JvmtiUtil::logIfError(log_, util::Log::WARNING, jvmti_, jvmti_->GetCapabilities(&possessed),
                              "Could not get capabilities.", true)) {
        return STATUS_NO_CAPABILITIES;
    }
    jvmtiCapabilities request = negotiation::capabilityRequest(possessed, allowed, potential, rules);
    // The flag is only ever raised here; if redefinition is not allowed, the configuration keeps
    // the value it had.
    if (allowed.can_redefine_classes != 0) configuration->setRedefinitionAvailable(true);
    // Takes the rules by reference and may switch class unloading off in them. The callback
    // selects JVMTI's thread cpu clock if there is a time provider.
    negotiation::warnMissingCapabilities(log_, allowed, rules, [this] {
        if (util::TimeProvider* time = getTimeProvider()) time->setThreadTimeMode(THREAD_TIME_MODE_JVMTI);
    });
    // Writes back what the warnings step may have changed. negotiateEvents reads the value from
    // the configuration, so with unloading off it leaves out the ClassLoad and ObjectFree events.
    configuration->setClassUnloading(rules.classUnloading);

    // What is reported is the request, sent before the virtual machine is asked. A connection
    // error at this point returns without any capability being added.
    if (const int32_t status = reportPossessed(log_, client, CAPABILITY_EXCHANGE, getRecoveryInformation(),
                                               negotiation::toBitset(request))) {
        return status;
    }
    util::Log::logAt(log_, util::Log::FINE, "Adding capabilities");
    // A failure is only logged and the result is still 0. Events that depend on a capability not
    // granted are then refused one by one in enableEvents, each with its own warning.
    JvmtiUtil::logIfError(log_, util::Log::WARNING, jvmti_, jvmti_->AddCapabilities(&request),
                          "Could not set capabilities.", true);
    return 0;
}

int32_t JvmtiAgent::negotiateEvents() {
    JavaInstrumentorClient* client = negotiationClient();
    // A fresh set for each negotiation, so nothing allowed by an earlier answer carries over.
    allowedEvents_.reset(new util::Bitset(negotiation::SET_BITS));
    if (const int32_t status =
            askAllowed(log_, client, EVENT_EXCHANGE, negotiation::potentialEvents(), *allowedEvents_)) {
        return status;
    }
    JavaConfiguration* configuration = getJavaConfiguration();
    // Only the three rules that the event functions read are filled in; the JVMTI version and the
    // debugger rule matter for capabilities alone.
    negotiation::LocalRules rules;
    rules.instrumentationEnabled = !instrumentationDisabled();
    rules.classUnloading = configuration->getClassUnloading();
    rules.debugException = configuration->getDebugFlags()->debugExceptionNative;
    negotiation::restrictAllowedEvents(*allowedEvents_, rules);

    jvmtiEventCallbacks callbacks;
    // JVMTI sends no event whose callback is null, so the structure has to be cleared before the
    // wanted entries are set.
    std::memset(&callbacks, 0, sizeof callbacks);
    callbacks.VMInit = &JvmtiAgent::VMInit;
    callbacks.VMDeath = &JvmtiAgent::VMDeath;
    callbacks.ThreadStart = &JvmtiAgent::ThreadStart;
    callbacks.ThreadEnd = &JvmtiAgent::ThreadEnd;
    callbacks.ClassFileLoadHook = &JvmtiAgent::ClassFileLoadHook;
    callbacks.ClassLoad = &JvmtiAgent::ClassLoad;
    callbacks.ClassPrepare = &JvmtiAgent::ClassPrepare;
    callbacks.VMStart = &JvmtiAgent::VMStart;
    // Uses the same flag as the Exception row of the event table, so the callback and the event
    // are switched on together.
    if (rules.debugException) callbacks.Exception = &JvmtiAgent::Exception;
    callbacks.DataDumpRequest = &JvmtiAgent::DataDumpRequest;
    callbacks.ResourceExhausted = &JvmtiAgent::ResourceExhausted;
    callbacks.GarbageCollectionStart = &JvmtiAgent::GarbageCollectionStart;
    callbacks.GarbageCollectionFinish = &JvmtiAgent::GarbageCollectionFinish;
    callbacks.ObjectFree = &JvmtiAgent::ObjectFree;
    // The callbacks are installed before the events are enabled, so that no early event is lost.
    // Without them no event could reach the agent, which is why this failure ends the negotiation
    // while a refused single event does not. The size tells the virtual machine how many entries
    // this structure has.
    if (JvmtiUtil::logIfError(log_, util::Log::SEVERE, jvmti_,
                              jvmti_->SetEventCallbacks(&callbacks, static_cast<jint>(sizeof callbacks)),
                              "Could not set callbacks. Exiting.", true)) {
        return -1;
    }

    const util::Bitset possessed = negotiation::enableEvents(jvmti_, log_, *allowedEvents_, rules);
    // Here the report follows the enabling, so it names the events that are really on. If the send
    // fails, its status is returned although the events stay enabled.
    return reportPossessed(log_, client, EVENT_EXCHANGE, getRecoveryInformation(), possessed);
}

}  // namespace technology::java::jvmti
