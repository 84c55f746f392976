// The heap-dump channel (kind 104): streams a heap dump to the collector as typed records.
// Identifiers are written in the id width the owning agent gives: int32 for Java, int64 for .NET,
// not at all for a technology without object identifiers.
//
// Threads: one dump thread uses a client at a time. Every record operation returns 0,
// STATUS_NOT_CONNECTED without a connection, or the status of the connection error, which also
// becomes the last error; none throws. While debugNoMemDumpDataNative is set, the data records
// (9, 10, 11, 12, 13, 14, 32, 33, 35, 36) are skipped and answer 0.
#pragma once

#include <cstdint>
#include <utility>

#include "agent/communication/RecordClient.h"

namespace technology {
namespace shared {
namespace heap {

class MemDumpClient : public agent::communication::RecordClient {
public:
    // Longest string value sent, in UTF-16 units.
    static constexpr int64_t MAX_STRING_VALUE_LENGTH = 65535;
    // String texts at addresses below this are taken as the runtime's garbage.
    static constexpr uintptr_t MIN_TEXT_ADDRESS = 1000;

    enum RecordType : uint8_t {
        START_DUMP = 1,
        END_DUMP = 2,
        ABORT_DUMP = 4,
        STATISTICS_UPDATE = 5,
        CLASS_DUMP = 9,
        OBJECT_DUMP = 10,
        OBJECT_REFERENCE = 11,
        OBJECT_ARRAY_DUMP = 12,
        PRIMITIVE_ARRAY_DUMP = 13,
        SIMPLE_RECORD = 14,
        CLASS_DUMP_2 = 32,
        STRING_VALUE = 33,
        HEAP_ROOT = 35,
        STACK_REFERENCE = 36,
    };

    // Bytes of an identifier on the wire.
    enum IdWidth : uint8_t {
        ID_NONE = 0,
        ID_INT32 = 4,
        ID_INT64 = 8,
    };

    // As agent::Client; not connected yet.
    MemDumpClient(agent::BaseAgent* agent, agent::Configuration* configuration, IdWidth idWidth);
    ~MemDumpClient() override;

    int32_t getChannelKind() override { return CHANNEL_HEAPDUMP; }
    int32_t finishHandshake(int32_t reason) override;

    // Flushed records.
    int32_t sendStartDump(uint8_t dumpKind, int64_t a, int32_t b);
    int32_t sendStatisticsUpdate(int32_t value);
    int32_t sendEndDump(int64_t v1, int64_t v2, int64_t v3, int64_t v4, int64_t v5);
    int32_t sendAbortDump(int32_t code);
    // Raw bytes: RecordClient::sendBytes.

    // Data records (buffered). Texts are UTF-8; null sends the null string.
    int32_t sendClassDumpType(int64_t classId, int64_t superclassId, uint8_t flags, const char* name);
    int32_t sendClassDumpType(int64_t classId, int32_t a, const char* text1, const char* text2, const char* text3,
                              int32_t b);
    int32_t sendObjectDumpType(int64_t objectId, int64_t classId, int32_t size);
    int32_t sendObjectArrayDumpType(int64_t arrayId, int64_t elementClassId, int32_t length);
    // index is sent as int16, clamped to -32768..32767.
    int32_t sendObjectReference(uint8_t referenceKind, int64_t fromId, int64_t toId, int32_t index);
    int32_t sendHeapRoot(uint8_t rootKind, int64_t objectId);
    int32_t sendStackReference(uint8_t rootKind, int64_t objectId, int64_t secondId);
    int32_t sendPrimitiveArrayDumpType(int64_t id, int32_t value, const char* text);
    // length UTF-16 units at text. A negative length, a null text or a text address below
    // MIN_TEXT_ADDRESS is logged and sends nothing (answer 0); a length above
    // MAX_STRING_VALUE_LENGTH is cut to it (logged at info level).
    int32_t sendStringValue(int64_t stringId, int64_t length, const uint16_t* text);
    int32_t sendSimpleHeapdumpRecord(const char* text, int64_t a, int32_t b);

protected:
    // The identifier in the id width.
    void writeId(int64_t id);
    // The debug flag debugNoMemDumpDataNative.
    bool isDataSuppressed() const;
    // A buffered data record (sendRecord with Record::DATA); 0 without writing while
    // isDataSuppressed.
    template <typename Write>
    int32_t sendDataRecord(const char* operation, Write&& write) {
        if (isDataSuppressed()) return 0;
        return sendRecord(Record::DATA, operation, std::forward<Write>(write));
    }

private:
    const IdWidth idWidth_;
};

}  // namespace heap
}  // namespace shared
}  // namespace technology
