// The messages that are not bound to a transaction path: registration of an address space (init)
// and its end, ping, statistics, control, the remote time provider and no-op, log information,
// metrics, thread mappings, the bootstrap request and the remote agent's own log-file requests.
// Offsets count from the start of the message; texts keep their received (EBCDIC) bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "technology/zagent/base/ZAgentThreadMapper.h"
#include "technology/zagent/protocol/osr/communication/MessageHeader.h"
#include "util/Connection.h"

namespace zagent::protocol::osr::communication {

// The name of a subsystem type: 1 "CICS" ... 8 "PellinAgent", any other "N/A".
const char* subsystemTypeName(int32_t type);

class PingMessage : public MessageOfKind<MessageHeader, EventId::Ping> {
public:
    bool needsCollector() const override { return false; }
    void reset() override;
    void read(Buffer& buffer) override;
    std::string toString() const override;
    const std::string& getData() const { return data_; }

private:
    std::string data_;
};

class AbstractInitMessage : public MessageHeader {
public:
    bool isInitMessage() const override { return true; }
    bool needsCollector() const override { return false; }
    void reset() override;
    // The address space or listener the init belongs to; not owned.
    virtual void setContext(void* owner) { owner_ = owner; }
    void* getOwner() const { return owner_; }

private:
    void* owner_ = nullptr;
};

class Init56Message;

// The 48-byte init; Init56Message and Init63Message read their extra parts only when the
// version field asks for them.
class InitMessage : public MessageOfKind<AbstractInitMessage, EventId::Init> {
public:
    static constexpr int32_t WIRE_SIZE = 48;
    static constexpr int32_t MIN_SUBSYSTEM_TYPE = 1;
    static constexpr int32_t MAX_SUBSYSTEM_TYPE = 6;

    InitMessage() { clearFields(); }
    int32_t getWireSize() const override { return WIRE_SIZE; }
    void reset() override;
    // An unknown version or a subsystem type outside 1..6 raises util::ConnectionError
    // PROTOCOL_ERROR.
    void read(Buffer& buffer) override;
    int32_t serialize(Buffer& buffer) override;
    std::string toString() const override;

    virtual std::string getCpuModel() const { return std::string(); }
    virtual std::string getCpuSerialNumber() const { return std::string(); }
    virtual std::string getLparName() const { return std::string(); }
    // The init as its 05.06 class; null for an init of the 04.03 class.
    virtual const Init56Message* asInit56() const { return nullptr; }

    // The version as ASCII text, and its number (43 ... 72).
    const std::string& getVersion() const { return version_; }
    int32_t getVersionNumber() const { return protocolVersionNumber(version_.data(), version_.size()); }
    uint8_t getSubsystemType() const { return subsystemType_; }
    uint16_t getCcsid() const { return ccsid_; }
    const std::string& getSubsystem() const { return subsystem_; }
    const std::string& getJobname() const { return jobname_; }
    const std::string& getSnaId() const { return snaId_; }
    const std::string& getSmfId() const { return smfId_; }
    bool isPellinAgent() const { return subsystemType_ == 4; }
    bool isCics() const { return subsystemType_ == 1; }
    bool isImsControl() const { return subsystemType_ == 3; }
    bool isImsApplication() const { return subsystemType_ == 5; }
    bool isImsConnect() const { return subsystemType_ == 6; }

protected:
    void clearFields();
    std::string version_;
    uint8_t subsystemType_ = 0;
    uint16_t ccsid_ = 0;
    std::string subsystem_;
    std::string jobname_;
    std::string snaId_;
    std::string smfId_;
};

class Init56Message : public InitMessage {
public:
    static constexpr int32_t WIRE_SIZE = 52;
    int32_t getWireSize() const override { return WIRE_SIZE; }
    void reset() override;
    void read(Buffer& buffer) override;
    int32_t serialize(Buffer& buffer) override;
    std::string toString() const override;
    const Init56Message* asInit56() const override { return this; }
    const std::string& getAddressSpaceVersion() const { return addressSpaceVersion_; }
    uint16_t getRegionId() const { return regionId_; }

protected:
    void readInit56(Buffer& buffer);
    void write56(Buffer& buffer);
    std::string addressSpaceVersion_;
    uint16_t regionId_ = 0;
};

class Init63Message : public Init56Message {
public:
    static constexpr int32_t WIRE_SIZE = 70;
    int32_t getWireSize() const override { return WIRE_SIZE; }
    void reset() override;
    void read(Buffer& buffer) override;
    int32_t serialize(Buffer& buffer) override;
    std::string toString() const override;
    std::string getCpuModel() const override { return cpuModel_; }
    std::string getCpuSerialNumber() const override { return cpuSerialNumber_; }
    std::string getLparName() const override { return lparName_; }

protected:
    std::string cpuModel_;
    std::string cpuSerialNumber_;
    std::string lparName_;
};

// An Init63Message the remote agent fills itself. Texts are given in their mainframe bytes; the
// version as ASCII text, "07.02.00" at first. It is written in the form its version reads (48,
// 52 or 70 bytes; 70 for a version not known), so that a dump of it replays.
class MutableInit63Message : public Init63Message {
public:
    MutableInit63Message() { version_ = "07.02.00"; }
    int32_t getWireSize() const override;
    int32_t serialize(Buffer& buffer) override;
    void setVersion(const std::string& text) { version_ = text.substr(0, 8); }
    void setSubsystemType(uint8_t type) { subsystemType_ = type; }
    void setCcsid(uint16_t ccsid) { ccsid_ = ccsid; }
    void setSubsystem(const std::string& text) { subsystem_ = text; }
    void setJobname(const std::string& text) { jobname_ = text; }
    void setSnaId(const std::string& text) { snaId_ = text; }
    void setSmfId(const std::string& text) { smfId_ = text; }
    void setAddressSpaceVersion(const std::string& text) { addressSpaceVersion_ = text; }
    void setRegionId(uint16_t id) { regionId_ = id; }
    void setCpuModel(const std::string& text) { cpuModel_ = text; }
    void setCpuSerialNumber(const std::string& text) { cpuSerialNumber_ = text; }
    void setLparName(const std::string& text) { lparName_ = text; }
};

class UnInitMessage : public MessageOfKind<MessageHeader, EventId::UnInit> {
public:
    bool needsCollector() const override { return false; }
};

class StatisticsMessage : public MessageOfKind<MessageHeader, EventId::Statistics> {
public:
    static constexpr uint32_t ENTRY_SIZE = 34;
    struct Entry {
        uint16_t id;
        uint64_t count;
        uint64_t minimum;
        uint64_t maximum;
        uint64_t sum;
    };
    bool needsCollector() const override { return false; }
    void reset() override {
        MessageHeader::reset();
        entries_.clear();
    }
    // A count beyond what remains raises util::ConnectionError PROTOCOL_ERROR.
    void read(Buffer& buffer) override;
    std::string toString() const override;
    const std::vector<Entry>& getEntries() const { return entries_; }

private:
    std::vector<Entry> entries_;
};

class TestForSMOMessage : public MessageOfKind<MessageHeader, EventId::TestForSMO> {};

class ControlMessage : public MessageOfKind<MessageHeader, EventId::Control> {
public:
    static constexpr int32_t WIRE_SIZE = 5;
    // What receive reads first: package header, message header and the action byte.
    static constexpr uint32_t RECEIVE_HEADER_SIZE = 21;
    static constexpr uint32_t PAYLOAD_CAPACITY = 2048;
    static constexpr uint8_t ACTION_VALUE = 4;
    static constexpr uint8_t ACTION_KEY_VALUE = 5;
    static constexpr uint8_t DEFAULT_VALUE = 4;

    ControlMessage() = default;
    explicit ControlMessage(uint8_t action) : action_(action) {}

    int32_t getWireSize() const override { return WIRE_SIZE; }
    bool needsCollector() const override { return false; }
    void reset() override;
    // The payload length is the wire size minus 5; one below 5, or a payload beyond what remains
    // or beyond PAYLOAD_CAPACITY, is refused with a log line (util::ConnectionError
    // PROTOCOL_ERROR).
    void read(Buffer& buffer) override;
    // Header and the action byte; answers 5.
    int32_t serialize(Buffer& buffer) override;
    std::string toString() const override;

    // Reads one control message straight from the control pipe. A wire size below 5 or a payload
    // beyond PAYLOAD_CAPACITY is refused with a log line: the payload is read and dropped so that
    // the stream stays in step, and the answer is false. Connection errors propagate.
    bool receive(util::Connection& connection);
    // Interprets a payload of the message's action (action 4: the value; action 5: the pair).
    void parsePayload(const uint8_t* payload, uint32_t length);

    uint8_t getAction() const { return action_; }
    uint32_t getPayloadLength() const { return payloadLength_; }
    uint8_t getValue() const { return value_; }
    const std::string& getKey() const { return key_; }
    const std::string& getKeyValue() const { return keyValue_; }
    const std::string& getErrorText() const { return errorText_; }
    bool isValid() const { return errorText_.empty(); }

private:
    void validate();
    uint8_t action_ = 0;
    uint32_t payloadLength_ = 0;
    uint8_t value_ = DEFAULT_VALUE;
    std::string key_;
    std::string keyValue_;
    std::string errorText_;
};

class RemoteTimeProviderMessage : public MessageOfKind<MessageHeader, EventId::RemoteTimeProvider> {
public:
    static constexpr int32_t WIRE_SIZE = 12;
    RemoteTimeProviderMessage() = default;
    explicit RemoteTimeProviderMessage(uint64_t tick) : clockTick_(tick) {}
    int32_t getWireSize() const override { return WIRE_SIZE; }
    bool isSubAgentMessage() const override { return false; }
    bool needsCollector() const override { return false; }
    const char* getEventName() const override { return "Remote Time Provider"; }
    void reset() override {
        MessageHeader::reset();
        clockTick_ = 0;
    }
    void read(Buffer& buffer) override;
    int32_t serialize(Buffer& buffer) override;
    std::string toString() const override;
    uint64_t getClockTick() const { return clockTick_; }

private:
    uint64_t clockTick_ = 0;
};

class NoopMessage : public MessageOfKind<RemoteTimeProviderMessage, EventId::Noop> {
public:
    using MessageOfKind::MessageOfKind;
    const char* getEventName() const override { return "Controller NOOP"; }
};

// A message whose payload is written through the connection operations (big-endian; a string as
// u16 character set 367, u32 length and the bytes). It has no transport: it is always connected
// and sends or receives nothing.
class AbstractRemoteAgentMessage : public MessageHeader, public util::Connection {
public:
    static constexpr size_t INITIAL_CAPACITY = 1024;
    // Largest payload read accepts.
    static constexpr uint64_t MAX_PAYLOAD = 16 * 1024 * 1024;

    AbstractRemoteAgentMessage();
    int32_t getWireSize() const override { return static_cast<int32_t>(12 + payload_.size()); }
    bool carriesOwnLength() const override { return true; }
    bool isLengthChecked() const override { return false; }
    bool isSequenced() const override { return false; }
    void reset() override {
        MessageHeader::reset();
        payload_.clear();
    }
    // u64 length (checked against what remains and MAX_PAYLOAD) and the bytes.
    void read(Buffer& buffer) override;
    int32_t serialize(Buffer& buffer) override;

    apr_status_t sendTo(const char* bytes, apr_size_t* n) override;
    apr_status_t receiveFrom(char* buffer, apr_size_t* n) override;
    bool isConnected() override { return true; }
    apr_status_t sendExactOnce(const char* bytes, apr_size_t* n) override;
    void receiveExact(char* buffer, apr_size_t n, bool keepOpen) override;
    using util::Connection::writeString;
    void writeInt(int32_t value) override;
    void writeShort(int16_t value) override;
    void writeString(const char* text) override;
    void write(const void* bytes, uint32_t n) override;
    void writeLong(int64_t value) override;
    void writeByte(uint8_t value) override;

    const std::string& getPayload() const { return payload_; }
    // For a log file written into the payload (available byte 1, the name as a string, three
    // times, the content length, its parity word, the content): turns the content from ASCII
    // into EBCDIC, the form the remote agent takes a mainframe-side agent's log file in. Any
    // other payload stays as it is.
    void convertFileContentToEbcdic();

private:
    void append(uint64_t value, int bytes);
    std::string payload_;
};

class ListLogFilesMessage : public MessageOfKind<AbstractRemoteAgentMessage, EventId::ListLogFiles> {
public:
    const char* getEventName() const override { return "List Log Files"; }
};

class SendLogFileMessage : public MessageOfKind<AbstractRemoteAgentMessage, EventId::SendLogFile> {
public:
    const char* getEventName() const override { return "Send Log File"; }
};

class BootstrapRequestMessage : public MessageOfKind<AbstractInitMessage, EventId::BootstrapRequest> {
public:
    bool isSubAgentMessage() const override { return false; }
    const char* getEventName() const override { return "Bootstrap request"; }
    void reset() override;
    void read(Buffer& buffer) override;
    std::string toString() const override;
    uint8_t getOs() const { return os_; }
    uint8_t getArch() const { return arch_; }
    uint8_t getApiBits() const { return apiBits_; }
    uint8_t getTechType() const { return techType_; }

private:
    uint8_t os_ = 0;
    uint8_t arch_ = 0;
    uint8_t apiBits_ = 0;
    uint8_t techType_ = 0;
};

class LogInfoMessage : public MessageOfKind<MessageHeader, EventId::LogInfo> {
public:
    LogInfoMessage() = default;
    LogInfoMessage(std::string timeStamp, std::string agentName, std::string logFileName)
        : timeStamp_(std::move(timeStamp)), agentName_(std::move(agentName)), logFileName_(std::move(logFileName)) {}
    int32_t getWireSize() const override;
    bool isSubAgentMessage() const override { return false; }
    bool needsCollector() const override { return false; }
    void reset() override;
    void read(Buffer& buffer) override;
    int32_t serialize(Buffer& buffer) override;
    std::string toString() const override;
    const std::string& getTimeStamp() const { return timeStamp_; }
    const std::string& getAgentName() const { return agentName_; }
    const std::string& getLogFileName() const { return logFileName_; }

private:
    std::string timeStamp_;
    std::string agentName_;
    std::string logFileName_;
};

class MetricMessage : public MessageOfKind<MessageHeader, EventId::Metric> {
public:
    static constexpr uint32_t ENTRY_SIZE = 12;
    // Ids above this one are shown in hexadecimal.
    static constexpr uint32_t LAST_DECIMAL_ID = 68;
    using Metric = std::pair<uint32_t, uint64_t>;

    MetricMessage() = default;
    // A later pair with the same id replaces the earlier one.
    explicit MetricMessage(const std::vector<Metric>& metrics);
    int32_t getWireSize() const override { return static_cast<int32_t>(6 + ENTRY_SIZE * metrics_.size()); }
    bool isSubAgentMessage() const override { return false; }
    bool needsCollector() const override { return false; }
    void reset() override {
        MessageHeader::reset();
        metrics_.clear();
    }
    // A count beyond what remains raises util::ConnectionError PROTOCOL_ERROR.
    void read(Buffer& buffer) override;
    int32_t serialize(Buffer& buffer) override;
    std::string toString() const override;
    const std::vector<Metric>& getMetrics() const { return metrics_; }

private:
    void add(uint32_t id, uint64_t value);
    std::vector<Metric> metrics_;
};

class PellinThreadMappingMessage : public MessageOfKind<MessageHeader, EventId::ThreadMapping> {
public:
    static constexpr uint32_t ENTRY_SIZE = 8;
    PellinThreadMappingMessage() = default;
    // A copy of mapper's pairs.
    explicit PellinThreadMappingMessage(const base::AbstractThreadMapper& mapper) { mapper_.assignFrom(mapper); }
    int32_t getWireSize() const override { return static_cast<int32_t>(6 + ENTRY_SIZE * mapper_.pairs().size()); }
    bool isSubAgentMessage() const override { return false; }
    bool needsCollector() const override { return false; }
    void reset() override {
        MessageHeader::reset();
        mapper_.clear();
    }
    // A count beyond what remains raises util::ConnectionError PROTOCOL_ERROR.
    void read(Buffer& buffer) override;
    int32_t serialize(Buffer& buffer) override;
    std::string toString() const override;
    const base::ZAgentThreadMapper& getMapper() const { return mapper_; }

private:
    base::ZAgentThreadMapper mapper_;
};

}  // namespace zagent::protocol::osr::communication
