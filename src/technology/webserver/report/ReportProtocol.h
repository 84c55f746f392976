// The report records that sub-agents send to the master, one record per loopback UDP datagram,
// big-endian: u32 version 20130703, u32 record size (from the version to the record's last byte),
// u16 record id, the body. ReportProtocol writes records (it is the RequestVisitor that a
// sub-agent calls) and reads them back, driving another RequestVisitor with the same calls.
//
// Threads: one thread at a time uses a ReportProtocol; sub-agents borrow one from the report
// pool for the life of a record.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "agent/communication/ByteBuffer.h"
#include "util/Bin.h"
#include "util/String.h"

namespace agent::communication {
class ByteReader;
}

namespace util {
class Log;
}

namespace technology::ws {

class ReportSink;

// Record 7: registration and keepalive of a sub-agent.
struct SubAgentProperties {
    uint64_t id = 0;
    // The shared-memory file name that the sub-agent uses.
    util::String name;
    std::map<std::string, std::string> properties;
    uint64_t values[4] = {0, 0, 0, 0};
};

// Record 5, fields in wire order.
struct WebserverMetricsReport {
    uint64_t id = 0;
    uint64_t requests = 0;
    uint64_t bytes = 0;
    uint32_t idleWorkers = 0;
    uint32_t busyWorkers = 0;
    uint32_t maxWorkers = 0;
    uint64_t startTime = 0;
    uint64_t sampleTime = 0;
    uint64_t uptime = 0;
    uint32_t extra[6] = {0, 0, 0, 0, 0, 0};
};

// Record 9, fields in wire order.
struct ProxyEnterReport {
    uint64_t id = 0;
    uint64_t start = 0;
    uint64_t cpuTime = 0;
    uint32_t sequenceNumber = 0;
    uint32_t tagNumber = 0;
    uint32_t subAgentId = 0;
    uint32_t requestTagNumber = 0;
    uint32_t constant = 2;
    uint32_t originAgentId = 0;
    uint32_t originTagId = 0;
};

// Record 10, fields in wire order.
struct ProxyExitReport {
    uint64_t id = 0;
    uint64_t end = 0;
    uint64_t cpuTime = 0;
    uint32_t sequenceNumber = 0;
    uint32_t tagNumber = 0;
    uint32_t sharedCounter = 0;
    util::String uri;
    util::String query;
    util::String method;
    uint32_t status = 0;
};

// The calls of which a record consists. Texts handed to a visitor by the reader point into the
// received datagram and are valid only during the call; null stands for a null text.
class RequestVisitor {
public:
    virtual void beginWebRequestEntry(uint64_t slaveId) = 0;
    virtual void endWebRequestEntry() = 0;
    virtual void beginWebRequestExit(uint64_t slaveId) = 0;
    virtual void endWebRequestExit() = 0;
    virtual void beginEndUserAction(uint64_t slaveId) = 0;
    virtual void endEndUserAction() = 0;
    virtual void beginMobileEndUserAction(uint64_t slaveId) = 0;
    virtual void endMobileEndUserAction() = 0;
    virtual void sendProxyEnter(const ProxyEnterReport& report) = 0;
    virtual void sendProxyExit(const ProxyExitReport& report) = 0;
    virtual void sendSubAgentProperties(const SubAgentProperties& properties) = 0;
    virtual void sendWebserverMetrics(const WebserverMetricsReport& report) = 0;
    virtual void sendSubAgentStatus(uint64_t slaveId, uint32_t status) = 0;
    // Every byte of 0x80 or above goes out as '?'.
    virtual void putString(uint16_t key, const char* text) = 0;
    // Valid UTF-8 goes out unchanged.
    virtual void putUtf8String(uint16_t key, const char* text) = 0;
    virtual void putStringPair(uint16_t key, const char* name, const char* value) = 0;
    virtual void putLong(uint16_t key, int64_t value) = 0;
    virtual void putInt(uint16_t key, int32_t value) = 0;
    virtual void putBlob(uint16_t key, const util::Bin& blob) = 0;
    // The buffer that event bytes are written into directly.
    virtual agent::communication::ByteBuffer* beginEventBlock() = 0;
    virtual void ensureSpace() = 0;
    virtual void endEventBlock() = 0;
    virtual ~RequestVisitor() = default;
};

class ReportProtocol : public RequestVisitor {
public:
    static constexpr uint32_t VERSION = 20130703;
    static constexpr uint32_t CAPACITY = 65500;
    static constexpr uint16_t UTF8_MARKER = 1209;
    // The status of every refusal of the reader (a util::ConnectionError).
    static constexpr int32_t PARSE_ERROR = 70024;
    // An event block is sent and begun anew below this many free bytes.
    static constexpr uint32_t EVENT_BLOCK_RESERVE = 1000;
    // An optional field (a captured header or parameter) is written only when this many bytes
    // stay free after it, for the mandatory keys that follow.
    static constexpr uint32_t MANDATORY_RESERVE = 1024;

    enum RecordId : uint16_t {
        WEB_REQUEST_ENTRY = 0,
        WEB_REQUEST_EXIT = 1,
        END_USER_ACTION = 2,
        MOBILE_END_USER_ACTION = 3,
        REPORT_LINXI = 4,
        WEBSERVER_METRICS = 5,
        SUB_AGENT_PROPERTIES = 7,
        SUB_AGENT_STATUS = 8,
        PROXY_ENTER = 9,
        PROXY_EXIT = 10
    };

    enum FieldType : uint8_t { TYPE_INT = 1, TYPE_LONG = 2, TYPE_STRING = 3, TYPE_STRING_PAIR = 4, TYPE_BLOB = 5 };

    // Both may be null; the sink is not owned.
    ReportProtocol(util::Log* log, ReportSink* sink);
    // A reader whose buffer starts with storage bytes and grows only as far as the datagrams
    // put into it need (the capacity stays CAPACITY); position and limit 0.
    ReportProtocol(util::Log* log, uint32_t storage);
    ~ReportProtocol() override = default;
    ReportProtocol(const ReportProtocol&) = delete;
    ReportProtocol& operator=(const ReportProtocol&) = delete;

    void beginWebRequestEntry(uint64_t slaveId) override;
    void endWebRequestEntry() override;
    void beginWebRequestExit(uint64_t slaveId) override;
    void endWebRequestExit() override;
    void beginEndUserAction(uint64_t slaveId) override;
    void endEndUserAction() override;
    void beginMobileEndUserAction(uint64_t slaveId) override;
    void endMobileEndUserAction() override;
    void sendProxyEnter(const ProxyEnterReport& report) override;
    void sendProxyExit(const ProxyExitReport& report) override;
    void sendSubAgentProperties(const SubAgentProperties& properties) override;
    void sendWebserverMetrics(const WebserverMetricsReport& report) override;
    void sendSubAgentStatus(uint64_t slaveId, uint32_t status) override;
    void putString(uint16_t key, const char* text) override;
    void putUtf8String(uint16_t key, const char* text) override;
    void putStringPair(uint16_t key, const char* name, const char* value) override;
    void putLong(uint16_t key, int64_t value) override;
    void putInt(uint16_t key, int32_t value) override;
    void putBlob(uint16_t key, const util::Bin& blob) override;
    agent::communication::ByteBuffer* beginEventBlock() override;
    void ensureSpace() override;
    void endEventBlock() override;

    // Reads one record from the buffer's position to its limit and calls visitor (none: the
    // record is skipped); returns the record size and sets remaining to the bytes left after the
    // record, where the position then stands. Every read stays inside the record. Refusals raise
    // util::ConnectionError with PARSE_ERROR; a record that runs past the limit raises
    // Buffer::BufferUnderflowException "Buffer does not contain complete message"; a string
    // without its marker the buffer's "CCSID_UTF8 mismatch".
    uint32_t parse(RequestVisitor* visitor, uint32_t* remaining);

    agent::communication::ByteBuffer& getBuffer() { return buffer_; }
    // Receiving: the storage for one datagram, then prepareParse with its size.
    uint8_t* getStorage() { return buffer_.array(); }
    void prepareParse(uint32_t size);
    void resetAfterParse();
    // Receiving: a tag of the datagram's sender (the master's listener: its port), 0 when unknown.
    void setSource(uint32_t source) { source_ = source; }
    uint32_t getSource() const { return source_; }

    uint32_t getLastRecordSize() const { return lastRecordSize_; }
    // Whether the last record begun went out whole: false when it was dropped for want of room
    // or the sink refused it.
    bool wasLastRecordSent() const { return lastRecordSent_; }
    // Optional fields skipped because they did not fit, since construction.
    uint64_t getSkippedFieldCount() const { return skippedFields_; }
    bool isWriting() const { return writing_; }

private:
    uint32_t source_ = 0;

    void beginRecord(uint16_t id);
    void beginTypedRecord(uint16_t id, uint64_t slaveId);
    void finishRecord();
    // False, after giving up the record, when needed bytes do not fit; reported is the size the
    // log line names.
    bool fits(uint64_t needed, uint64_t reported);
    bool fitsOptional(uint64_t needed);
    void putFieldHeader(FieldType type, uint16_t key);
    void putTypedText(const char* text, uint64_t length, bool lenient);
    void putPlainText(const util::String& text);

    void parseTyped(uint16_t id, RequestVisitor& visitor, uint32_t end);
    void parseEventBlock(RequestVisitor& visitor, uint32_t end);
    void parseProperties(RequestVisitor& visitor);
    void parseProxyExit(RequestVisitor& visitor);
    // A typed-field text: null for a length of -1 (or below 1), else the bytes in place, which
    // must end with their 0 byte inside the record.
    const char* readTypedText(agent::communication::ByteReader& in, uint32_t end);
    util::String readPlainText();
    util::String readCheckedText(const char* what);

    agent::communication::ByteBuffer buffer_;
    util::Log* log_;
    ReportSink* sink_;
    bool writing_ = false;
    uint16_t recordId_ = 0;
    uint32_t skippedInRecord_ = 0;
    uint64_t skippedFields_ = 0;
    uint32_t lastRecordSize_ = 0;
    bool lastRecordSent_ = false;
};

}  // namespace technology::ws
