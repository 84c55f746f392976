// The collector's notifications to the remote agent turned into outbound events for the
// mainframe side: the capture switch, the server id, a disconnection, a restart, the chainlet
// percentage, the log-file requests, the sensor states and the sensor-property sets. It keeps
// whether the collector is connected, whether capture is on, and copies of the last sensor lists
// sent.
//
// Threads: the notifications on the controller thread (registered at start; callable directly);
// the flags are atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "agent/CustomSensorProperty.h"
#include "util/TypedLinkedList.h"
#include "util/String.h"

namespace util {
class Log;
}
namespace zagent::base {
class ZEventType;
}

namespace zagent {

class ZAgent;

class ZCollectorNotifications {
public:
    explicit ZCollectorNotifications(ZAgent& agent);
    ~ZCollectorNotifications();

    // Registers the notifications with the agent's collector channels.
    void registerCallbacks();

    void onCapture(bool capture);
    void onServerId();
    void onDisconnect(int32_t commandCode);
    void onRestart();
    void onChainletPercentage(int32_t thousandths);
    void onListLogFiles();
    void onSendLogFile(const char* name);
    void onSensorStatus(int32_t sensorType, int32_t state);
    // One of the four sensor-property sets ("CICS_SENSOR_PROPERTIES", "IMS_SENSOR_PROPERTIES",
    // "IMS_CONNECT_SENSOR_PROPERTIES", "IMS_CONTROL_SENSOR_PROPERTIES"): each property converted
    // to EBCDIC as one event of a list for every client; the DB2 and DL/I roll-up switches applied
    // to the sub-agents the set's integer lists name. Other names are ignored.
    void onSensorProperties(const util::String& name, util::TypedLinkedList<agent::CustomSensorProperty>* properties);

    bool isServerConnected() const { return collectorConnected_.load(); }
    bool isCaptureOn() const { return captureFlag_.load(); }
    // The copies of the last sensor lists sent go.
    void forgetSensorData();

private:
    void publishDisconnect();

    ZAgent& agent_;
    util::Log* log_;
    std::atomic<bool> collectorConnected_{false};
    std::atomic<bool> captureFlag_{false};
    // The last lists sent, kept as copies (controller thread only).
    std::unique_ptr<base::ZEventType> lastSensorProperties_;
    std::unique_ptr<base::ZEventType> lastSensorStatus_;
};

}  // namespace zagent
