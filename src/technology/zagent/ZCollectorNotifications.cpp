/*
 * Turns what the collector reports to the agent into outbound events for the mainframe-side
 * clients. registerCallbacks gives the agent plain functions with this object as their untyped
 * argument; each casts it back and calls the matching handler. Two atomic flags hold the
 * connection and capture state, and both a capture switch-off and a disconnect command end in
 * publishDisconnect. Sensor states and property sets travel as event lists: a copy is kept first,
 * then the list itself is given to the agent to send. Most handlers that send do nothing while
 * there is no outbound channel.
 */
#include "technology/zagent/ZCollectorNotifications.h"

#include <cinttypes>
#include <cstring>
#include <string>
#include <vector>

#include "technology/zagent/QvzAgent.h"
#include "technology/zagent/ZAgent.h"
#include "technology/zagent/handler/ChainletFilter.h"
#include "technology/zagent/model/AbstractSubAgentAddressSpace.h"
#include "technology/zagent/protocol/osr/StringConv.h"
#include "technology/zagent/protocol/osr/outbound/OutboundEvents.h"
#include "technology/zagent/protocol/osr/outbound/ZEventListEvent.h"
#include "util/Log.h"

namespace zagent {

namespace {

// 5000000 microseconds are 5 seconds, the wait in onRestart between the termination event and the
// restart request to the service.
constexpr int64_t RESTART_PAUSE_MICROS = 5000000;
// The disconnection commands the reason line names.
constexpr int32_t COMMAND_INSTRUMENTATION_DISABLED = 82;
constexpr int32_t COMMAND_FAILOVER = 116;

// The closing 0 is no sensor type but marks the end, as registerSensorStateCallbacks is given no
// count beside the array. A new type has to go before it.
const int32_t SENSOR_TYPES[] = {
    static_cast<int32_t>(protocol::osr::outbound::INXI_SensorStatusEvent::SENSOR_CICS),
    static_cast<int32_t>(protocol::osr::outbound::INXI_SensorStatusEvent::SENSOR_IMS),
    static_cast<int32_t>(protocol::osr::outbound::INXI_SensorStatusEvent::SENSOR_IMS_CONNECT),
    static_cast<int32_t>(protocol::osr::outbound::INXI_SensorStatusEvent::SENSOR_IMS_CONTROL), 0};

// The sensors' names as the sensor-state lines show them.
struct SensorName {
    uint32_t type;
    const char* label;
};
// Used for the log line only: a type without a row here is still sent to the clients, but is
// logged as unknown with a warning.
const SensorName SENSOR_NAMES[] = {
    {protocol::osr::outbound::INXI_SensorStatusEvent::SENSOR_CICS, "SENSOR_CICS ................."},
    {protocol::osr::outbound::INXI_SensorStatusEvent::SENSOR_IMS_CONNECT, "SENSOR_IMS_CONNECT .........."},
    {protocol::osr::outbound::INXI_SensorStatusEvent::SENSOR_IMS_CONTROL, "SENSOR_IMS_CONTROL  ........."},
    {protocol::osr::outbound::INXI_SensorStatusEvent::SENSOR_IMS, "SENSOR_IMS .................."}};

// The four property sets the collector sends and the group each goes to the mainframe side in.
struct PropertySet {
    const char* name;
    uint16_t group;
};
// Read in two places: registerCallbacks registers one callback for each row, and
// onSensorProperties finds the group by the name. A set without a row is neither asked for nor
// accepted.
const PropertySet PROPERTY_SETS[] = {{"CICS_SENSOR_PROPERTIES", protocol::osr::outbound::CICS_GROUP},
                                     {"IMS_SENSOR_PROPERTIES", protocol::osr::outbound::IMS_GROUP},
                                     {"IMS_CONNECT_SENSOR_PROPERTIES", protocol::osr::outbound::IMS_CONNECT_GROUP},
                                     {"IMS_CONTROL_SENSOR_PROPERTIES", protocol::osr::outbound::IMS_CONTROL_GROUP}};

// Each entry of a list property in order, after a line when the list is empty.
template <typename List, typename Each>
void forEachEntry(util::Log* log, const char* propertyName, const List& list, Each each) {
    // No return is needed here, since the loop below makes no pass over an empty list.
    if (list.size() == 0) {
        util::Log::logAt(log, util::Log::CONFIG, "SensorProperty: %s contains an empty list.", propertyName);
    }
    for (uint32_t i = 0; i < list.size(); ++i) each(static_cast<int>(i), list.get(i));
}

}  // namespace

// The log is asked for once, here, so the agent must have it by now. The agent is held by
// reference and has to outlive this object.
ZCollectorNotifications::ZCollectorNotifications(ZAgent& agent) : agent_(agent), log_(agent.getLog()) {}

// Defined here and not in the header because the header only declares ZEventType, and the
// unique_ptr members need the complete type to delete their lists.
ZCollectorNotifications::~ZCollectorNotifications() = default;

// The two pointers have no lock, so this belongs on the thread that fills them in onSensorStatus
// and onSensorProperties.
void ZCollectorNotifications::forgetSensorData() {
    lastSensorProperties_.reset();
    lastSensorStatus_.reset();
}

void ZCollectorNotifications::registerCallbacks() {
    // The lambdas capture nothing, which lets them pass as plain function pointers; the object
    // comes back through the void pointer. It must therefore stay alive for as long as the agent
    // can still call any of these callbacks.
    agent_.setCaptureCallback(
        [](bool capture, void* self) { static_cast<ZCollectorNotifications*>(self)->onCapture(capture); }, this);
    agent_.setServerIdCallback([](void* self) { static_cast<ZCollectorNotifications*>(self)->onServerId(); }, this);
    agent_.setDisconnectCallback(
        [](void* self, int32_t code) { static_cast<ZCollectorNotifications*>(self)->onDisconnect(code); }, this);
    agent_.setRestartCallback([](void* self) { static_cast<ZCollectorNotifications*>(self)->onRestart(); }, this);
    agent_.setChainletPercentageCallback(
        [](int32_t percentage, void* self) {
            static_cast<ZCollectorNotifications*>(self)->onChainletPercentage(percentage);
        },
        this);
    agent_.setLogFileRequestCallback(
        [](const char* name, void* self) { static_cast<ZCollectorNotifications*>(self)->onSendLogFile(name); }, this);
    agent_.setLogFileListCallback([](void* self) { static_cast<ZCollectorNotifications*>(self)->onListLogFiles(); },
                                  this);
    // The rows share one callback; the name passed to it tells onSensorProperties which set has
    // arrived.
    for (const PropertySet& set : PROPERTY_SETS) {
        agent_.registerPropertyCallback(
            util::String(set.name),
            [](const util::String& name, util::TypedLinkedList<agent::CustomSensorProperty>* properties, void* self) {
                static_cast<ZCollectorNotifications*>(self)->onSensorProperties(name, properties);
            },
            this);
    }
    agent_.registerSensorStateCallbacks(
        SENSOR_TYPES,
        [](int32_t type, int32_t state, void* self) {
            static_cast<ZCollectorNotifications*>(self)->onSensorStatus(type, state);
        },
        this);
}

// Tells the clients first and tears down afterwards: the event is sent while they still count as
// connected, then they are marked and the threads of the disconnected ones deleted. Without an
// outbound channel only the sending is left out; the marking and the deletion still take place.
void ZCollectorNotifications::publishDisconnect() {
    if (agent_.getOutboundChannel() != nullptr) {
        util::Log::logAt(log_, util::Log::INFO,
                         "Publishing disconnect message to all the Pellin Agents, ServerID[%x], ",
                         static_cast<unsigned>(agent_.getServerId()));
        agent_.sendToAll(new protocol::osr::outbound::DisconnectEvent());
    }
    agent_.markAllDisconnected();
    agent_.getClientManager().deleteDisconnectedThreads();
}

void ZCollectorNotifications::onCapture(bool capture) {
    util::Log::logAt(log_, util::Log::CONFIG, "ZAgent capturing ............ %s", capture ? "enabled" : "disabled");
    // exchange stores the new value and returns the old one in a single step, so only a real
    // change acts. Off to on publishes a connect event, on to off a disconnect, and a repeated on
    // does nothing. Of two threads switching the same way at once, only one sees the change.
    const bool was = captureFlag_.exchange(capture);
    if (capture && !was) {
        agent_.publishConnectEvent(nullptr);
    } else if (!capture && was) {
        publishDisconnect();
    }
}

void ZCollectorNotifications::onServerId() {
    // Set before the connect event goes out, so that code asking isServerConnected during the
    // publishing already sees true. Unlike onCapture there is no test for a change: each server id
    // publishes again.
    collectorConnected_.store(true);
    agent_.publishConnectEvent(nullptr);
}

// The command code only picks the wording of the reason; the steps are the same for all codes. The
// capture flag is left as it was, so a later capture switch-off still runs publishDisconnect.
void ZCollectorNotifications::onDisconnect(int32_t commandCode) {
    util::Log::logAt(log_, util::Log::INFO, "Agent disconnected by command: %d", commandCode);
    collectorConnected_.store(false);
    // 82 and 116 have their own texts; any other code, such as 1, is logged as a plain collector
    // disconnection.
    const char* reason = commandCode == COMMAND_INSTRUMENTATION_DISABLED ? "instrumentation disabled."
                         : commandCode == COMMAND_FAILOVER                ? "a collector failover"
                                                                          : "a collector disconnection";
    util::Log::logAt(log_, util::Log::INFO, "The TolvarAgent was disconnected from the collector due to %s.", reason);
    publishDisconnect();
}

void ZCollectorNotifications::onRestart() {
    util::Log::logAt(log_, util::Log::INFO, "Sending a restart event to the PellinAgent.");
    agent_.sendToAll(
        new protocol::osr::outbound::TerminationEvent(protocol::osr::outbound::TerminationEvent::RESTART_REQUESTED));
    // Blocks the calling thread, which gives the termination event above time to go out before the
    // restart is requested.
    agent_.pause(RESTART_PAUSE_MICROS);
    util::Log::logAt(log_, util::Log::INFO, "Agent restart is requested, restarting TolvarAgent");
    // Without a service there is nobody to ask, and the method ends after the event and the wait.
    if (agent_.getService() != nullptr) agent_.getService()->requestRestart();
}

void ZCollectorNotifications::onChainletPercentage(int32_t thousandths) {
    // A negative value would wrap to a huge one, which the filter refuses as above 100 %.
    const uint16_t old = handler::setKeepPercentage(static_cast<uint32_t>(thousandths));
    // Read back instead of taken from the argument: after a refused value now equals old, and no
    // change is logged.
    const uint16_t now = handler::getKeepPercentage();
    if (now != old) {
        util::Log::logAt(log_, util::Log::INFO, "Chainlet (keep) percentage changed from %d%% to %d%%", old, now);
    }
}

void ZCollectorNotifications::onListLogFiles() {
    util::Log::logAt(log_, util::Log::FINE, "Handling list log files message to be sent to the PellinAgent.");
    if (agent_.getOutboundChannel() == nullptr) return;
    util::Log::logAt(log_, util::Log::FINE, "Publishing list log files message to PellinAgent.");
    agent_.sendToAll(new protocol::osr::outbound::ListLogFilesEvent(ZAgent::ASCII_CCSID));
}

// The name has the form client!file and is split at the first '!'. For "abc!x!y" the client is
// "abc" and the file "x!y", so a file name may itself contain the character. Only the client named
// gets the event, where the other handlers send to all.
void ZCollectorNotifications::onSendLogFile(const char* name) {
    util::Log::logAt(log_, util::Log::FINE, "Handling send log file message to be sent to the PellinAgent.");
    if (agent_.getOutboundChannel() == nullptr || name == nullptr) return;
    const char* bang = std::strchr(name, '!');
    // A name without '!' says nothing about which client is meant, so the request is dropped
    // without a log line.
    if (bang == nullptr) return;
    // The length bang - name leaves out the '!' itself; for "abc!x" it is 3.
    const util::String hostNamePid(std::string(name, static_cast<size_t>(bang - name)).c_str());
    const std::string fileName(bang + 1);
    zos::ManagedClient* client = agent_.getClientByHostNamePid(hostNamePid);
    if (client == nullptr) {
        util::Log::logAt(log_, util::Log::WARNING, "No mainframe-side agent %s for the log file request.",
                         hostNamePid.c_str());
        return;
    }
    // One of the two lines is logged, not both: the detailed one with client and file at FINEST,
    // otherwise the short one at FINE.
    if (util::Log::isLoggable(log_, util::Log::FINEST)) {
        util::Log::logAt(log_, util::Log::FINEST,
                         "Publishing send log file message to Proxy Agent[%s], listener=0x%" PRIxPTR ", localfName=%s",
                         hostNamePid.c_str(), reinterpret_cast<uintptr_t>(client), fileName.c_str());
    } else {
        util::Log::logAt(log_, util::Log::FINE, "Publishing send log file message to Proxy Agent.");
    }
    agent_.sendEventToClient(client, new protocol::osr::outbound::SendLogFileEvent(fileName, ZAgent::ASCII_CCSID));
}

void ZCollectorNotifications::onSensorStatus(int32_t sensorType, int32_t state) {
    if (agent_.getOutboundChannel() == nullptr) return;
    const uint32_t type = static_cast<uint32_t>(sensorType);
    using Status = protocol::osr::outbound::INXI_SensorStatusEvent;
    const SensorName* known = nullptr;
    // known stays null when no row matches, and this only changes the log line below; the status
    // is sent in either case.
    for (const SensorName& candidate : SENSOR_NAMES) {
        if (candidate.type == type) known = &candidate;
    }
    if (known != nullptr) {
        util::Log::logAt(log_, util::Log::CONFIG, "%s %02x", known->label, state);
    } else {
        util::Log::logAt(log_, util::Log::WARNING, "Sensor state for unknown sensorType received: %d, state: %02x",
                         sensorType, state);
    }
    auto* list = new protocol::osr::outbound::ZEventListEvent();
    list->addEvent(new Status(type, static_cast<uint32_t>(state)));
    // The copy has to be taken before sendToAll, because the list is handed over there and must
    // not be touched afterwards. It replaces the copy of the previous status.
    lastSensorStatus_.reset(list->newInstance());
    agent_.sendToAll(list);
}

// Works in three steps: converts each property into an event of one list, keeps a copy and sends
// the list, then applies the roll-up switches to the sub-agents. The last step waits for the end
// of the walk because a switch may stand before or after the integer lists that name the
// sub-agents.
void ZCollectorNotifications::onSensorProperties(const util::String& name,
                                util::TypedLinkedList<agent::CustomSensorProperty>* properties) {
    const PropertySet* set = nullptr;
    for (const PropertySet& candidate : PROPERTY_SETS) {
        if (name == candidate.name) set = &candidate;
    }
    if (set == nullptr || properties == nullptr) return;
    using Property = protocol::osr::outbound::SensorProperty;
    using protocol::osr::StringConv;
    // The unique_ptr owns the list until release hands it to sendToAll, so it is freed if anything
    // throws during the conversion.
    std::unique_ptr<protocol::osr::outbound::ZEventListEvent> list(new protocol::osr::outbound::ZEventListEvent());
    std::vector<int32_t> subAgents;
    // Bit 1 stands for the DB2 switch and bit 2 for the DL/I one, so both together give 3. A
    // switch that is false or absent leaves its bit clear, which later turns that roll-up off.
    uint32_t rollup = 0;
    for (util::TypedLinkedList<agent::CustomSensorProperty>::Iterator walk(*properties); walk.hasNext();) {
        const agent::CustomSensorProperty& received = walk.next();
        const char* propertyName = received.name.c_str();
        // Made anew in each pass, so the lists and values of one property cannot run into the
        // next.
        Property converted;
        converted.name = StringConv::toEbcdic(propertyName);
        switch (received.type) {
            case agent::CustomSensorProperty::TYPE_BOOL:
                converted.kind = Property::BOOLEAN;
                converted.boolValue = received.getBool();
                util::Log::logAt(log_, util::Log::CONFIG, "SensorProperty: %s = %s [%s]", propertyName,
                                 converted.boolValue ? "true" : "false", "bool");
                // Compared with the name as received; converted.name is already in EBCDIC and
                // would not match these literals.
                if (std::strcmp(propertyName, "DB2.RollupEnabled") == 0 && converted.boolValue) rollup |= 1;
                if (std::strcmp(propertyName, "DLI.RollupEnabled") == 0 && converted.boolValue) rollup |= 2;
                break;
            case agent::CustomSensorProperty::TYPE_INT:
                converted.kind = Property::INTEGER;
                converted.intValue = received.value;
                util::Log::logAt(log_, util::Log::CONFIG, "SensorProperty: %s = %d [%s]", propertyName, received.value,
                                 "int32");
                break;
            case agent::CustomSensorProperty::TYPE_STRING: {
                converted.kind = Property::TEXT;
                // Entry 0 is read only if there is one; otherwise the literal stands in.
                const char* text = received.strings.size() > 0 ? received.strings.get(0).c_str() : "";
                converted.text = StringConv::toEbcdic(text);
                // Only the log line depends on this test; the property is added to the list either
                // way.
                if (*text != '\0') {
                    util::Log::logAt(log_, util::Log::CONFIG, "SensorProperty: %s = %s [%s]", propertyName, text,
                                     "string");
                }
                break;
            }
            case agent::CustomSensorProperty::TYPE_STRING_LIST:
                converted.kind = Property::TEXT_LIST;
                // forEachEntry calls the lambda before it returns, so capturing the locals by
                // reference is sound here and in the integer case.
                forEachEntry(log_, propertyName, received.strings, [&](int index, const util::String& entry) {
                    const char* text = entry.c_str();
                    converted.texts.push_back(StringConv::toEbcdic(text));
                    util::Log::logAt(log_, util::Log::CONFIG, "SensorProperty: %s[%d] = %s [%s]", propertyName, index,
                                     text, "string from string list");
                });
                break;
            case agent::CustomSensorProperty::TYPE_INT_LIST:
                converted.kind = Property::INTEGER_LIST;
                forEachEntry(log_, propertyName, received.ints, [&](int index, int32_t value) {
                    converted.ints.push_back(value);
                    // The integers of a list count as sub-agent ids as well, whatever the property
                    // is called. The log shows them as eight hex digits, 255 as 000000FF.
                    subAgents.push_back(value);
                    util::Log::logAt(log_, util::Log::CONFIG, "SensorProperty: %s[%i] = %08X [%s]", propertyName, index,
                                     static_cast<unsigned>(value), "integer from integer list");
                });
                break;
            // The continue applies to the loop, not the switch, so addEvent below is skipped.
            default:
                // A property of a type the mainframe side does not know is not sent.
                continue;
        }
        list->addEvent(new protocol::osr::outbound::SensorPropertyEvent(set->group, converted));
    }
    // Copied while the list is still owned here; after release the pointer is empty.
    lastSensorProperties_.reset(list->newInstance());
    agent_.sendToAll(list.release());
    // With only DB2 switched on rollup is 1, so each sub-agent found gets DB2 true and DL/I false.
    // A set without integer lists changes no sub-agent, and an id listed twice just sets the same
    // values again.
    for (int32_t id : subAgents) {
        auto* space = model::subAgentOf(agent_.getClientManager().getSubAgentBySubAgentId(id));
        // An id that leads to no known sub-agent is passed over, and the remaining ones are still
        // handled.
        if (space == nullptr) continue;
        space->setDb2RollupEnabled((rollup & 1) != 0);
        space->setDliRollupEnabled((rollup & 2) != 0);
        const std::string description = space->toString();
        util::Log::logAt(log_, util::Log::FINE, "DB2AggEnabled=%s for %s", (rollup & 1) != 0 ? "true" : "false",
                         description.c_str());
        util::Log::logAt(log_, util::Log::FINE, "DLIAggEnabled=%s for %s", (rollup & 2) != 0 ? "true" : "false",
                         description.c_str());
    }
}

}  // namespace zagent
