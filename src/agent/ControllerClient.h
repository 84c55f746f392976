// The controller channel (kind 103): reports the agent properties at every connect, reads the
// collector's command frames and payloads, decodes the settings payloads into the controller's
// AgentParameters or the agent's own stores, and writes the replies the controller decides on.
//
// Threads: everything runs on the controller thread, except putAgentProperty, which any thread
// may call (the property set is synchronised; a connect reports a copy taken under its lock).
// The socket is serialised by the channel's socket mutex, which the controller takes around
// connect and close.
//
// Payload readers take the command's payload already flipped for reading. Every count and length
// they read is checked against what remains in the payload and against a fixed bound before
// anything is allocated; a short or inconsistent payload throws the byte buffer's underflow or
// corruption exception (the controller's command loop then reconnects). Settings readers build
// their new values apart and publish them whole only once the message has been read completely,
// so a message that fails or carries an unknown entry kind leaves the previous settings in place.
#pragma once

#include <cstdint>

#include "agent/AgentParameters.h"
#include "agent/Client.h"
#include "agent/LogFileRequestHandler.h"
#include "util/AprPool.h"
#include "util/ArrayList.h"
#include "util/FaultEpisode.h"
#include "util/String.h"

namespace util {
class Bin;
class Bitset;
class Properties;
}  // namespace util

namespace agent {

class Controller;
class SpecificInjectionSettings;

namespace communication {
class ByteBuffer;
}

class ControllerClient : public Client {
public:
    // Defined in agent/ControllerLogFileRequestHandler.h.
    class ControllerLogFileRequestHandler;

    // Time-out of every read on this channel once connected: a command read that waits this
    // long without data fails and the controller reconnects.
    static constexpr int64_t HANDSHAKE_TIMEOUT_MICROS = 300000000;
    // Largest payload a command frame may announce; a larger or negative size is refused.
    static constexpr int32_t MAX_FRAME_SIZE = 16 * 1024 * 1024;
    // Largest element count of any list in a payload.
    static constexpr int32_t MAX_LIST_COUNT = 65536;
    // Method ids that readMethodList accepts: 0 .. MAX_METHOD_ID.
    static constexpr int32_t MAX_METHOD_ID = 0x3fff;
    // Results of readSensorTypeList.
    static constexpr int32_t LIST_CHANGED = 1;
    static constexpr int32_t LIST_UNCHANGED = 2;
    // Results of readAspnetProperties.
    static constexpr int32_t WEBREQUEST_NONE = 0;
    static constexpr int32_t WEBREQUEST_FLAGS_CHANGED = 1;
    static constexpr int32_t WEBREQUEST_FLAGS_UNCHANGED = 2;
    // Default port of collector list entries without one.
    static constexpr int64_t DEFAULT_COLLECTOR_PORT = 9998;

    // agent, configuration and controller are not owned and outlive the client. Throws
    // AprException or std::bad_alloc.
    ControllerClient(BaseAgent* agent, Configuration* configuration, Controller* controller);
    // Deletes the property set, then the log-file handler and the pool. No other thread may use
    // the client.
    ~ControllerClient() override;

    // Virtual operations, in slot order after those of Client.

    // The agent property set (writeAgentProperties). Throws util::ConnectionError.
    void sendHandshakeProperties(int32_t reason) override;
    int32_t getChannelKind() override { return CHANNEL_CONTROLLER; }
    // The log-file handler's collect rule.
    virtual bool isLogFileToCollect(const apr_finfo_t& info, const util::String& baseName,
                                    bool allProcesses);
    // Appends further files (records with fname, the full path) to a listing; nothing in the
    // base.
    virtual void addExtraLogFiles(LogFileRequestHandler::FileInfoList& files);

    // Subscriptions. JMX and PMI are collected elsewhere: those readers consume and drop.
    virtual void addJmxSubscription(communication::ByteBuffer& payload);
    virtual void removeJmxSubscription(communication::ByteBuffer& payload);
    virtual void updateJmxSubscription(communication::ByteBuffer& payload);
    virtual void addExtendedPmiSubscription(communication::ByteBuffer& payload);
    virtual void addExtendedJmxSubscription(communication::ByteBuffer& payload);
    // Object, counter, instance, one ignored byte, runtime id. Stored only when the agent has
    // performance counters.
    virtual void addPerfMonSubscription(communication::ByteBuffer& payload);
    // count: the frame's value, the number of subscriptions the message holds. An unknown
    // entry kind ends the message with a log line.
    virtual void addBulkSubscriptions(communication::ByteBuffer& payload, int32_t count,
                                      int32_t command);
    virtual void removeSubscription(communication::ByteBuffer& payload);
    virtual void finishBulkSubscriptions(communication::ByteBuffer& payload);

    // Settings readers (ControllerClientSettings.cpp).
    virtual void readSqlProperties(communication::ByteBuffer& payload, AgentParameters& parameters);
    virtual void readMsmqProperties(communication::ByteBuffer& payload, AgentParameters& parameters);
    virtual void readHeapProperties(communication::ByteBuffer& payload, AgentParameters& parameters);
    // Always true.
    virtual bool readExceptionProperties(communication::ByteBuffer& payload, AgentParameters& parameters);
    // Always true.
    virtual bool readLoggingProperties(communication::ByteBuffer& payload, AgentParameters& parameters);
    // WEBREQUEST_NONE for a negative count or a dropped message, else whether one of the two
    // flags changed.
    virtual int32_t readAspnetProperties(communication::ByteBuffer& payload, AgentParameters& parameters);
    // Always true.
    virtual bool readWebserviceProperties(communication::ByteBuffer& payload, AgentParameters& parameters);
    // Always true.
    virtual bool readClientSideWebrequestProperties(communication::ByteBuffer& payload,
                                                    AgentParameters& parameters);

    // int16 count and count key/value pairs merged into properties (under its lock when it has
    // one). Always true.
    virtual bool readProperties(communication::ByteBuffer& payload, util::Properties& properties);
    // Consume and drop.
    virtual void readEjbProperties(communication::ByteBuffer& payload);
    virtual void readJmsProperties(communication::ByteBuffer& payload);
    virtual void readTibcoProperties(communication::ByteBuffer& payload);
    virtual void readJavaScriptInfo(communication::ByteBuffer& payload);
    virtual void readNetworkInfo(communication::ByteBuffer& payload);
    virtual void readRenderingProperties(communication::ByteBuffer& payload);

    virtual void readEndUserTaggingInfo(communication::ByteBuffer& payload, AgentParameters& parameters);
    virtual void readHeadersList(communication::ByteBuffer& payload, AgentParameters& parameters);
    // Hands one sensor's properties to the agent's property callback. An unknown property type
    // drops the message with a warning.
    virtual void readCustomSensorProperties(communication::ByteBuffer& payload);
    // Writes cloud type and hypervisor type, then flushes. Throws util::ConnectionError.
    virtual void sendVirtualizationInfo(int32_t cloudType, int32_t hypervisorType);
    virtual void readSessionRecordingState(communication::ByteBuffer& payload, AgentParameters& parameters);
    virtual void readKivoDebuggingState(communication::ByteBuffer& payload, AgentParameters& parameters);
    virtual void readMongoDbInfo(communication::ByteBuffer& payload);
    virtual void readHadoopInfo(communication::ByteBuffer& payload);
    // Defaults "auto", false, true and an empty settings list; the payload's flags word says
    // which parts follow.
    virtual void readInjectionMode(communication::ByteBuffer& payload, util::String& mode, bool& flagA,
                                   bool& flagB, SpecificInjectionSettings& settings);
    virtual void readCassandraConfig(communication::ByteBuffer& payload);
    // int16 count of collector groups ("host[:port]|host[:port]..."), stored through the
    // configuration; reconnect selects the first endpoint of the first group. A failure of the
    // store is logged; the command still succeeds.
    virtual void readCollectorList(communication::ByteBuffer& payload, bool reconnect);

    // Command I/O. Failures of the connection throw util::ConnectionError.

    // The frame's command, value and size. A size below 0 or above MAX_FRAME_SIZE is logged,
    // closes the connection and throws util::ConnectionError (status 22) before anything is
    // allocated for it.
    void readCommand(int32_t& command, int32_t& value, int32_t& size);
    // Exactly size bytes into buffer, position at size (the caller flips). Throws
    // util::OutOfRangeException when size is negative or above the buffer's capacity.
    void readPayload(communication::ByteBuffer& buffer, int32_t size);
    void writeReply(int32_t code);
    void writeLong(int64_t value);
    void writeString(const util::String& text);
    void sendBytes(const void* bytes, uint32_t length);
    // int32 -1, int32 -1, int64 -1, int64 a, int64 b.
    void sendStatistics(int64_t a, int64_t b);
    void closeChannelConnection();
    // The log-file listing / answer on this channel's connection. handleLogFileRequest answers
    // false when the name is a remote one that the controller must relay.
    void sendLogFileList(bool allProcesses);
    bool handleLogFileRequest(communication::ByteBuffer& payload);
    // The byte 0, flushed.
    void sendLogFileUnavailable();
    // A relayed sub-agent's log file as it is, flushed.
    void sendSubAgentLogFile(const util::Bin& file);

    // Agent properties.

    // Stores the pair, replacing the value of an existing key. Any thread.
    void putAgentProperty(const util::String& key, const util::String& value);
    // int32 count, then key and value strings of every pair. Throws util::ConnectionError.
    void writeAgentProperties();
    util::Properties* getAgentProperties() const { return agentProperties_; }

    // Other readers.

    // int32 count and count key/value pairs into a new map (with a pool of its own) the caller
    // owns.
    util::Properties* readAgentOptions(communication::ByteBuffer& payload);
    void readLogLevels(communication::ByteBuffer& payload, int32_t& consoleLevel, int32_t& fileLevel);
    // Clears bitset, then sets the bit of every listed id from 0 to MAX_METHOD_ID.
    void readMethodList(communication::ByteBuffer& payload, util::Bitset& bitset);
    // list: AgentParameters::SENSOR_TYPE_SLOTS ids ended by the first 0. At most
    // MAX_SENSOR_TYPES ids are kept; further ids are consumed and dropped with a warning.
    // LIST_CHANGED or LIST_UNCHANGED.
    int32_t readSensorTypeList(communication::ByteBuffer& payload, AgentParameters::SensorTypeList& list);
    // The same on a published list: reads into a copy and publishes it when it changed.
    int32_t readSensorTypeList(communication::ByteBuffer& payload,
                               util::Published<AgentParameters::SensorTypeList>& list);
    void readTransactionSamplingParameters(communication::ByteBuffer& payload, int32_t& mode,
                                           int64_t& interval);
    int32_t readAmbientSamplingInterval(communication::ByteBuffer& payload);
    // int32 count (negative: empty), then count int32.
    util::ArrayList<int32_t> readIntList(communication::ByteBuffer& payload);
    // The ids of a cache-clear command: int32 first, int32 n, n int32. Returns a new array
    // (delete[] by the caller) of n + 1 ids, first at index 0, and sets count to n + 1. A
    // negative n, or one above MAX_LIST_COUNT or what remains, is logged and throws the
    // buffer's corruption exception before anything is allocated.
    int32_t* readClearCacheIds(communication::ByteBuffer& payload, int32_t& count);
    void readSessionRecordingName(communication::ByteBuffer& payload, AgentParameters& parameters);
    // Two byte arrays; a non-empty one replaces the AgentConfigData, the second the
    // MethodRuleRealtimeCache block of the agent's recovery information.
    void applyChanges(communication::ByteBuffer& payload);
    void readMeasureOverheadConfiguration(communication::ByteBuffer& payload);

    // The JavaScript agent version split: exactly four "."-separated decimal parts a.b.c.d.
    // Above 6.5.0.1031: prefix empty, suffix a*10^12 + b*10^8 + c*10^4 + d; otherwise prefix
    // "abc" and suffix "d". False with error set to "Unable to split version" or "Unable to
    // parse version" for a bad text.
    static bool splitJsAgentVersion(const util::String& version, util::String& prefix,
                                    util::String& suffix, const char** error);
    // The text after the first "=" of the first "|"-piece of options that starts with
    // "reportUrl="; KivoProperty::DEFAULT_MONITOR_NAME when there is none or it is empty.
    static util::String findMonitorName(const util::String& options);

    ControllerLogFileRequestHandler* getLogFileRequestHandler() const { return logFileRequestHandler_; }
    Controller* getController() const { return controller_; }

    using Client::readProperties;

private:
    util::Log* log() const { return getLog(); }
    bool isDebugController() const;
    // Logs at debug level when the debug flag debugControllerNative is set.
    void debugController(const char* format, ...) __attribute__((__format__(__printf__, 2, 3)));
    // count (0 or more) elements of at least minElementBytes each must fit what remains of
    // payload and MAX_LIST_COUNT; otherwise logs a warning naming what and throws the buffer's
    // underflow exception. Returns count.
    int32_t checkCount(communication::ByteBuffer& payload, int32_t count, uint32_t minElementBytes,
                       const char* what);
    // count, with a negative one taken as 0, checked as by checkCount.
    int32_t checkCountOrZero(communication::ByteBuffer& payload, int32_t count,
                             uint32_t minElementBytes, const char* what);

    util::AprPool clientPool_;
    util::Properties* agentProperties_ = nullptr;
    ControllerLogFileRequestHandler* logFileRequestHandler_ = nullptr;
    Controller* controller_;
    util::FaultEpisode refusedFrames_;
};

}  // namespace agent
