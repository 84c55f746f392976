// The writer of one PHP path's events: the records of the PHP agent's event encoding, written
// into the event block of a report borrowed from the sub-agent's report pool (record 4 of the
// report protocol), which the master replays into the path's chainlet.
//
// Every record begins with i32 event type and i64 sub-agent id, big-endian. A record that does
// not fit the block is written again into a fresh block (the events so far go out as one
// datagram) with the path's serial as it was before; one that does not fit an empty block either
// is dropped with the warning "BufferOverflowException: Cannot send <event>" and counted by its
// type (getDroppedCount). No record is ever cut between two datagrams.
//
// Threads: one writer belongs to one PHP request thread; the drop counts are process-wide atomics.
#pragma once

#include <cstdint>
#include <vector>

#include "agent/Attachment.h"
#include "agent/CapturedArgument.h"
#include "technology/webserver/foundation/EventBlockTypes.h"

namespace agent::communication {
class ByteBuffer;
}
namespace util {
class Log;
}

namespace technology::ws {
class ReportPool;
class ReportProtocol;
}  // namespace technology::ws

namespace technology::php {

// The memory use of a request, attached to its root exit: i32 memory at request start, i32 peak.
class MemUsageAttachment : public agent::Attachment {
public:
    static constexpr int32_t TYPE = 44;
    MemUsageAttachment(int32_t atStart, int32_t peak) : atStart_(atStart), peak_(peak) {}
    int32_t getType() const override { return TYPE; }
    void write(agent::communication::WriteBuffer& buffer) override;
    void reset() override { atStart_ = peak_ = 0; }

private:
    int32_t atStart_;
    int32_t peak_;
};

// One frame of a PHP exception's trace; null texts are sent as none.
struct PhpStackElement {
    const char* className = nullptr;
    const char* file = nullptr;
    const char* function = nullptr;
    int32_t line = 0;
};

using PhpAttachments = std::vector<agent::Attachment*>;
using PhpCapturedValues = std::vector<agent::CapturedArgument>;

class PhpEventWriter {
public:
    // The block's event types (technology/webserver/foundation/EventBlockTypes.h).
    enum EventType : int32_t { QV_EVENT_BLOCK_TYPES(QV_EVENT_BLOCK_ENUMERATOR) };
    static constexpr int32_t MAX_EVENT_TYPE = ws::MAX_EVENT_BLOCK_TYPE;
    static constexpr uint16_t UTF8_MARKER = 1209;
    // The origin byte of path starts and links.
    static constexpr uint8_t ORIGIN = 0x50;

    // Borrows a report from pool and begins its event block; log may be null.
    PhpEventWriter(util::Log* log, ws::ReportPool& pool, int32_t pathId);
    // Ends the event block (its datagram is sent) and returns the report.
    ~PhpEventWriter();
    PhpEventWriter(const PhpEventWriter&) = delete;
    PhpEventWriter& operator=(const PhpEventWriter&) = delete;

    int32_t getPathId() const { return pathId_; }
    int32_t getSerial() const { return serial_; }
    agent::communication::ByteBuffer& getBuffer() { return *buffer_; }
    ws::ReportProtocol& getReport() { return *report_; }

    // Sends the events so far and begins a new event block.
    void newBlock();
    // Sends the block and begins a new one when little room is left.
    void ensureSpace();

    // Each returns false when the event was dropped. Texts may be null (sent as none).
    bool startRootPath(int64_t time, int32_t tagServerId, int32_t field3, int32_t field4, int32_t field5);
    // fields: tag fields 3 to 7.
    bool startLinkedRootPath(int64_t time, const int32_t fields[5]);
    bool startPath(int64_t time, const int32_t fields[5]);
    bool endPath();
    bool methodEnter(const char* file, const char* className, const char* function, const char* apiName, int32_t line,
                     int32_t methodId, const PhpCapturedValues* arguments, int64_t time, int64_t cpuTime,
                     const char* apiText);
    bool methodEnterById(int32_t pseudoMethodId, int32_t methodId, const PhpAttachments* attachments,
                         const PhpCapturedValues* arguments, int64_t time, int64_t cpuTime);
    // value null: no return value.
    bool methodExit(int32_t methodId, const PhpAttachments* attachments, const agent::CapturedArgument* value,
                    int64_t time, int64_t cpuTime);
    bool methodException(int32_t methodId, const PhpAttachments* attachments, const char* text, int64_t time);
    bool exception(const char* className, const char* message, const std::vector<PhpStackElement>& elements,
                   int64_t time);
    bool error(int32_t phpErrorType, const char* message, const char* file, int32_t line, int64_t time);
    bool log(int32_t loggerKind, int32_t priority, const char* message, const char* loggerName);
    bool insertLink(bool multiHandle, int64_t time);
    bool compile(const char* fileName, int64_t startTime, int64_t endTime, int64_t cpuTime);
    bool connectionPool(int32_t poolId, const char* host, const char* database, const char* vendor,
                        const char* connectionText, const char* user);

    // The name of an event type in the drop warning.
    static const char* eventName(int32_t type);
    // Events dropped by type (0 for types outside 0..MAX_EVENT_TYPE) and in all, since start.
    static uint64_t getDroppedCount(int32_t type);
    static uint64_t getDroppedTotal();

    // Encoding pieces shared with the autosensor's stack-trace events.
    static void putText(agent::communication::ByteBuffer& buffer, const char* text);
    // class::function written in place (putText(function) without a class).
    static void putQualifiedName(agent::communication::ByteBuffer& buffer, const char* className, const char* function);

private:
    class Record;

    template <typename Write>
    bool send(int32_t type, bool serialed, Write write);
    void putHead(Record& record, int32_t type);
    // The linked root path and the path share one layout: the tag fields, then an empty text.
    bool startTaggedPath(int32_t type, int64_t time, const int32_t fields[5]);
    int32_t nextSerial() { return ++serial_; }
    static void putQualifiedName(Record& record, const char* className, const char* function);
    static void putAttachments(Record& record, const PhpAttachments* attachments);
    static void putValue(Record& record, const agent::CapturedArgument& value);
    static void putValues(Record& record, const PhpCapturedValues* values);
    static void putDescriptorText(Record& record, const char* text);

    int32_t serial_ = 0;
    const int32_t pathId_;
    util::Log* log_;
    ws::ReportPool& pool_;
    ws::ReportProtocol* report_;
    agent::communication::ByteBuffer* buffer_;
    const uint64_t subAgentId_;
};

}  // namespace technology::php
