// The events the remote agent sends back to the mainframe side, and the list frame that carries
// several of them. Wire form of one event (big-endian): u16 size of the whole event, u16 type
// word (type OR flags), the body. serialize writes the header first, then the body, then the size
// at its recorded place, and answers the bytes written. The reading constructors take the body
// of an event whose header was read already; reading past the end raises the buffer's underflow.
//
// Threads: an event belongs to one thread at a time (producer, queue, processor).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "technology/zagent/base/ZEventType.h"

namespace agent::communication {
class AbstractByteBuffer;
}

namespace zagent::protocol::osr::outbound {

using Buffer = agent::communication::AbstractByteBuffer;

// The name of an outbound event type, or the empty text for a type without one.
const char* getOutboundEventName(int32_t type);

// Each type number is one class's: the classes below pass their TYPE, and nothing else makes a
// BaseEvent of a type, so an event of a class's TYPE is of that class.
class BaseEvent : public base::ZEventType {
public:
    ~BaseEvent() override = default;

    base::ZEventType* newInstance() const override { return new BaseEvent(*this); }
    std::string toString() const override;
    // Records the size position, writes the size word 4 and the type word; answers 4.
    int32_t serialize(Buffer& buffer) override;
    int32_t getType() const override { return type_; }
    bool isOutboundEvent() const override { return true; }
    virtual bool isControllerEvent() const { return false; }

    // Writes size at the recorded size position and returns to where the buffer was; nothing
    // before serialize recorded one.
    void writeLength(Buffer& buffer, int32_t size) const;

    uint16_t getFlags() const { return flags_; }
    int32_t getSizePosition() const { return sizePosition_; }
    void* getTarget() const { return target_; }
    void setTarget(void* target) { target_ = target; }

protected:
    explicit BaseEvent(int32_t type, uint16_t flags = 0) : type_(type), flags_(flags) {}
    BaseEvent(const BaseEvent& other)
        : base::ZEventType(), type_(other.type_), flags_(other.flags_), target_(other.target_) {}

private:
    int32_t type_;
    uint16_t flags_;
    int32_t sizePosition_ = -1;
    void* target_ = nullptr;
};

// The queue entry as an outbound event, or null (an inbound message).
inline BaseEvent* asOutboundEvent(base::ZEventType* event) {
    return event != nullptr && event->isOutboundEvent() ? static_cast<BaseEvent*>(event) : nullptr;
}

// The queue entry as the event class Event, by its type number, which only that class carries;
// null for any other entry. Event is a class below.
template <typename Event>
Event* outboundEventOf(base::ZEventType* entry) {
    BaseEvent* event = asOutboundEvent(entry);
    return event != nullptr && event->getType() == Event::TYPE ? static_cast<Event*>(event) : nullptr;
}

class PingEvent : public BaseEvent {
public:
    static constexpr int32_t TYPE = 1;
    // The first 8 bytes of data (padded with zeros); asid 0 leaves the ASID off the wire.
    PingEvent(const std::string& data, uint16_t asid);
    PingEvent(Buffer& buffer, bool withAsid);
    base::ZEventType* newInstance() const override { return new PingEvent(*this); }
    std::string toString() const override;
    int32_t serialize(Buffer& buffer) override;
    const std::string& getData() const { return data_; }
    uint16_t getAsid() const { return asid_; }

private:
    PingEvent(const PingEvent&) = default;
    std::string data_;
    uint16_t asid_;
};

struct SensorProperty {
    enum Kind : uint8_t { BOOLEAN = 0, INTEGER = 1, TEXT = 2, TEXT_LIST = 3, INTEGER_LIST = 4 };
    uint8_t kind = BOOLEAN;
    std::string name;
    bool boolValue = false;
    int32_t intValue = 0;
    std::string text;
    std::vector<std::string> texts;
    std::vector<int32_t> ints;
};

// The group of a sensor property, carried in the flags of its type word.
enum SensorGroup : uint16_t {
    CICS_GROUP = 0x000,
    IMS_CONTROL_GROUP = 0x100,
    IMS_GROUP = 0x200,
    IMS_CONNECT_GROUP = 0x300
};

class SensorPropertyEvent : public BaseEvent {
public:
    static constexpr int32_t TYPE = 2;
    SensorPropertyEvent(uint16_t flags, const SensorProperty& property);
    // Reads the body; flags are the group bits of the entry's type word.
    SensorPropertyEvent(Buffer& buffer, uint16_t flags = 0);
    base::ZEventType* newInstance() const override { return new SensorPropertyEvent(*this); }
    std::string toString() const override;
    // Writes nothing (0) for a value that is not sent: an empty text or one beginning with a
    // backslash, a text list without such entries, an empty integer list, an unknown kind.
    int32_t serialize(Buffer& buffer) override;
    const SensorProperty& getProperty() const { return property_; }

private:
    SensorPropertyEvent(const SensorPropertyEvent&) = default;
    SensorProperty property_;
};

class InitDEvent : public BaseEvent {
public:
    static constexpr int32_t TYPE = 5;
    static constexpr int32_t BODY_SIZE = 38;
    InitDEvent(uint16_t asid, const std::string& jobname, const std::string& sysId, const std::string& applId,
               int32_t agentId, uint16_t staleAsid, uint8_t subSystemType);
    explicit InitDEvent(Buffer& buffer);
    base::ZEventType* newInstance() const override { return new InitDEvent(*this); }
    std::string toString() const override;
    int32_t serialize(Buffer& buffer) override;
    uint16_t getAsid() const { return asid_; }
    // The three texts as the address space gave them.
    const std::string& getJobname() const { return jobname_; }
    const std::string& getSysId() const { return sysId_; }
    const std::string& getApplId() const { return applId_; }
    int32_t getAgentId() const { return agentId_; }
    uint16_t getStaleAsid() const { return staleAsid_; }
    uint8_t getSubSystemType() const { return subSystemType_; }
    void setStaleAsid(uint16_t asid) { staleAsid_ = asid; }

private:
    InitDEvent(const InitDEvent&) = default;
    uint16_t asid_;
    std::string jobname_;  // fixed 8
    std::string sysId_;    // fixed 4
    std::string applId_;   // fixed 17
    int32_t agentId_;
    uint16_t staleAsid_;
    uint8_t subSystemType_;
};

class INXI_SensorStatusEvent : public BaseEvent {
public:
    static constexpr int32_t TYPE = 6;
    static constexpr uint32_t SENSOR_CICS = 0xDDC639EC;
    static constexpr uint32_t SENSOR_IMS = 0x6A404A79;
    static constexpr uint32_t SENSOR_IMS_CONTROL = 0xF6DE10C4;
    static constexpr uint32_t SENSOR_IMS_CONNECT = 0xF6DB2451;
    INXI_SensorStatusEvent(uint32_t sensorId, uint32_t status);
    explicit INXI_SensorStatusEvent(Buffer& buffer);
    base::ZEventType* newInstance() const override { return new INXI_SensorStatusEvent(*this); }
    std::string toString() const override;
    int32_t serialize(Buffer& buffer) override;

private:
    INXI_SensorStatusEvent(const INXI_SensorStatusEvent&) = default;
    uint32_t sensorId_;
    uint32_t status_;
};

class UnInitEvent : public BaseEvent {
public:
    static constexpr int32_t TYPE = 7;
    explicit UnInitEvent(uint16_t asid);
    explicit UnInitEvent(Buffer& buffer);
    base::ZEventType* newInstance() const override { return new UnInitEvent(*this); }
    std::string toString() const override;
    int32_t serialize(Buffer& buffer) override;
    uint16_t getAsid() const { return asid_; }

private:
    UnInitEvent(const UnInitEvent&) = default;
    uint16_t asid_;
};

class ConnectEvent : public BaseEvent {
public:
    static constexpr int32_t TYPE = 8;
    explicit ConnectEvent(uint32_t serverId);
    explicit ConnectEvent(Buffer& buffer);
    base::ZEventType* newInstance() const override { return new ConnectEvent(*this); }
    std::string toString() const override;
    int32_t serialize(Buffer& buffer) override;
    uint32_t getServerId() const { return serverId_; }

private:
    ConnectEvent(const ConnectEvent&) = default;
    uint32_t serverId_;
};

class DisconnectEvent : public BaseEvent {
public:
    static constexpr int32_t TYPE = 9;
    DisconnectEvent() : BaseEvent(TYPE) {}
    base::ZEventType* newInstance() const override { return new DisconnectEvent(*this); }

private:
    DisconnectEvent(const DisconnectEvent&) = default;
};

class PingDelayEvent : public BaseEvent {
public:
    static constexpr int32_t TYPE = 10;
    explicit PingDelayEvent(uint16_t delay);
    base::ZEventType* newInstance() const override { return new PingDelayEvent(*this); }
    std::string toString() const override;
    int32_t serialize(Buffer& buffer) override;

private:
    PingDelayEvent(const PingDelayEvent&) = default;
    uint16_t delay_;
};

class TerminationEvent : public BaseEvent {
public:
    static constexpr int32_t TYPE = 12;
    static constexpr uint16_t MISSING_AGENT_PARAMETER = 1;
    static constexpr uint16_t SMO_UNRESPONSIVE = 2;
    static constexpr uint16_t RESTART_REQUESTED = 3;
    explicit TerminationEvent(uint16_t reason);
    explicit TerminationEvent(Buffer& buffer);
    base::ZEventType* newInstance() const override { return new TerminationEvent(*this); }
    std::string toString() const override;
    int32_t serialize(Buffer& buffer) override;
    uint16_t getReason() const { return reason_; }

private:
    TerminationEvent(const TerminationEvent&) = default;
    uint16_t reason_;
};

class LogInfoEvent : public BaseEvent {
public:
    static constexpr int32_t TYPE = 13;
    LogInfoEvent(const std::string& logFileName, const std::string& agentName, const std::string& timeStamp);
    explicit LogInfoEvent(Buffer& buffer);
    base::ZEventType* newInstance() const override { return new LogInfoEvent(*this); }
    std::string toString() const override;
    int32_t serialize(Buffer& buffer) override;
    bool isControllerEvent() const override { return true; }
    bool operator==(const LogInfoEvent& other) const;
    bool operator!=(const LogInfoEvent& other) const { return !(*this == other); }
    const std::string& getLogFileName() const { return logFileName_; }
    const std::string& getAgentName() const { return agentName_; }
    const std::string& getTimeStamp() const { return timeStamp_; }

private:
    LogInfoEvent(const LogInfoEvent&) = default;
    std::string logFileName_;
    std::string agentName_;
    std::string timeStamp_;
};

class AbstractLogFileEvent : public BaseEvent {
public:
    std::string toString() const override;
    int32_t serialize(Buffer& buffer) override;
    bool isControllerEvent() const override { return true; }
    uint16_t getCcsid() const { return ccsid_; }

protected:
    AbstractLogFileEvent(int32_t type, uint16_t ccsid) : BaseEvent(type), ccsid_(ccsid) {}
    AbstractLogFileEvent(const AbstractLogFileEvent&) = default;

private:
    uint16_t ccsid_;
};

class ListLogFilesEvent : public AbstractLogFileEvent {
public:
    static constexpr int32_t TYPE = 96;
    explicit ListLogFilesEvent(uint16_t ccsid) : AbstractLogFileEvent(TYPE, ccsid) {}
    explicit ListLogFilesEvent(Buffer& buffer);
    base::ZEventType* newInstance() const override { return new ListLogFilesEvent(*this); }

private:
    ListLogFilesEvent(const ListLogFilesEvent&) = default;
};

class SendLogFileEvent : public AbstractLogFileEvent {
public:
    static constexpr int32_t TYPE = 97;
    SendLogFileEvent(const std::string& fileName, uint16_t ccsid);
    // Reads the CCSID and the name, which is converted to EBCDIC.
    explicit SendLogFileEvent(Buffer& buffer);
    base::ZEventType* newInstance() const override { return new SendLogFileEvent(*this); }
    std::string toString() const override;
    int32_t serialize(Buffer& buffer) override;
    const std::string& getFileName() const { return fileName_; }

private:
    SendLogFileEvent(const SendLogFileEvent&) = default;
    std::string fileName_;
};

class ControllerNoopEvent : public BaseEvent {
public:
    static constexpr int32_t TYPE = 98;
    ControllerNoopEvent() : BaseEvent(TYPE) {}
    base::ZEventType* newInstance() const override { return new ControllerNoopEvent(*this); }
    // Reads the 8-byte big-endian reply; the connection's errors propagate.
    void readReply(util::Connection& connection) override;
    bool expectsReply() const override { return true; }
    bool isUrgent() const override { return true; }
    bool isControllerEvent() const override { return true; }
    uint64_t getReply() const { return reply_; }

private:
    ControllerNoopEvent(const ControllerNoopEvent&) = default;
    uint64_t reply_ = 0;
};

// Bytes written as they are, without size or type word.
class RawDataEvent : public BaseEvent {
public:
    static constexpr int32_t TYPE = 99;
    RawDataEvent(const void* bytes, uint32_t length);
    base::ZEventType* newInstance() const override { return new RawDataEvent(*this); }
    std::string toString() const override;
    int32_t serialize(Buffer& buffer) override;
    const std::string& getBytes() const { return bytes_; }

private:
    RawDataEvent(const RawDataEvent&) = default;
    std::string bytes_;
};

}  // namespace zagent::protocol::osr::outbound
