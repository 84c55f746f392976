/*
 * Encodes the records of a heap dump and sends them to the collector over one channel. Control
 * records (start, statistics, end, abort) go through sendControlRecord and content records through
 * sendDataRecord, which drops them while data is suppressed; sendStringValue makes that test
 * itself. A record is its type byte followed by fields in a fixed order without tags, so the order
 * of the write calls is the wire format. Identifiers pass through writeId with a width set at
 * construction, so one record type can differ in size between technologies.
 */
#include "technology/shared/heap/MemDumpClient.h"

#include <algorithm>
#include <cinttypes>

#include "agent/Configuration.h"
#include "agent/DebugFlags.h"
#include "util/Log.h"
#include "util/SocketConnection.h"

namespace technology {
namespace shared {
namespace heap {

namespace {

// Units encoded per pass in sendStringValue, which makes its stack buffer 4096 bytes. The longest
// string, 65535 units, takes 32 passes: 31 of 2048 and a last one of 2047.
constexpr uint32_t UNIT_CHUNK = 2048;

}  // namespace

MemDumpClient::MemDumpClient(agent::BaseAgent* agent, agent::Configuration* configuration, IdWidth idWidth)
    : RecordClient(agent, configuration, "MemDumpClient"), idWidth_(idWidth) {}

MemDumpClient::~MemDumpClient() = default;

// Lets the base class finish first and logs success for its result 0. The result goes back
// unchanged, so a failed handshake reaches the caller as the base class reported it.
int32_t MemDumpClient::finishHandshake(int32_t reason) {
    debugHandshake("MemDumpClient::finishHandshake");
    const int32_t result = Client::finishHandshake(reason);
    if (result == 0) util::Log::logAt(getLog(), util::Log::INFO, "Memory dump channel connected successfully ");
    return result;
}

// Read afresh for each data record, so a changed flag takes effect in the middle of a dump. The
// control records do not ask, which keeps a dump framed by its start and end even when its content
// is left out.
bool MemDumpClient::isDataSuppressed() const { return getConfiguration()->getDebugFlags()->debugNoMemDumpDataNative; }

// ID_INT32 keeps the low 32 bits of id. ID_NONE leaves the field out with no placeholder, so an
// object record is 13 bytes with int32 identifiers, 21 with int64 and 5 with none.
void MemDumpClient::writeId(int64_t id) {
    switch (idWidth_) {
        case ID_INT32:
            getConnection()->writeInt(static_cast<int32_t>(id));
            break;
        case ID_INT64:
            getConnection()->writeLong(id);
            break;
        default:
            break;
    }
}

int32_t MemDumpClient::sendStartDump(uint8_t dumpKind, int64_t a, int32_t b) {
    return sendControlRecord("sendStartDump", "START_EVENT: Heap dump started successfully",
                             [&](util::SocketConnection& connection) {
                                 connection.writeByte(START_DUMP);
                                 connection.writeByte(dumpKind);
                                 connection.writeLong(a);
                                 connection.writeInt(b);
                             });
}

int32_t MemDumpClient::sendStatisticsUpdate(int32_t value) {
    return sendControlRecord("sendStatisticsUpdate", nullptr, [value](util::SocketConnection& connection) {
        connection.writeByte(STATISTICS_UPDATE);
        connection.writeInt(value);
    });
}

// The five values carry no labels on the wire, so their position gives the meaning. The record is
// 41 bytes: one for the type and eight for each value.
int32_t MemDumpClient::sendEndDump(int64_t v1, int64_t v2, int64_t v3, int64_t v4, int64_t v5) {
    return sendControlRecord("sendEndDump", "END_EVENT: Heap dump ended successfully",
                             [&](util::SocketConnection& connection) {
                                 connection.writeByte(END_DUMP);
                                 for (int64_t v : {v1, v2, v3, v4, v5}) connection.writeLong(v);
                             });
}

int32_t MemDumpClient::sendAbortDump(int32_t code) {
    const int32_t status = sendControlRecord("sendAbortDump", nullptr, [code](util::SocketConnection& connection) {
        connection.writeByte(ABORT_DUMP);
        connection.writeInt(code);
    });
    // This line names the code, so it is formatted here once the record has been written, whereas
    // the start and end records hand over a fixed text.
    if (status == 0) {
        util::Log::logAt(getLog(), util::Log::INFO, "ABORT_EVENT: Heap dump aborted. Code %d", static_cast<int>(code));
    }
    return status;
}

int32_t MemDumpClient::sendClassDumpType(int64_t classId, int64_t superclassId, uint8_t flags, const char* name) {
    return sendDataRecord("sendClassDumpType", [&](util::SocketConnection& connection) {
        connection.writeByte(CLASS_DUMP);
        writeId(classId);
        writeId(superclassId);
        connection.writeByte(flags);
        connection.writeUtf8String(name);
    });
}

// Another layout under the same name; a reader tells the two apart by the type byte CLASS_DUMP_2.
int32_t MemDumpClient::sendClassDumpType(int64_t classId, int32_t a, const char* text1, const char* text2,
                                         const char* text3, int32_t b) {
    return sendDataRecord("sendClassDumpType", [&](util::SocketConnection& connection) {
        connection.writeByte(CLASS_DUMP_2);
        writeId(classId);
        connection.writeInt(a);
        connection.writeUtf8String(text1);
        connection.writeUtf8String(text2);
        connection.writeUtf8String(text3);
        connection.writeInt(b);
    });
}

int32_t MemDumpClient::sendObjectDumpType(int64_t objectId, int64_t classId, int32_t size) {
    return sendDataRecord("sendObjectDumpType", [&](util::SocketConnection& connection) {
        connection.writeByte(OBJECT_DUMP);
        writeId(objectId);
        writeId(classId);
        connection.writeInt(size);
    });
}

int32_t MemDumpClient::sendObjectArrayDumpType(int64_t arrayId, int64_t elementClassId, int32_t length) {
    return sendDataRecord("sendObjectArrayDumpType", [&](util::SocketConnection& connection) {
        connection.writeByte(OBJECT_ARRAY_DUMP);
        writeId(arrayId);
        writeId(elementClassId);
        connection.writeInt(length);
    });
}

int32_t MemDumpClient::sendObjectReference(uint8_t referenceKind, int64_t fromId, int64_t toId, int32_t index) {
    // Clamped before the cast to int16, which would otherwise wrap: 40000 goes out as 32767, where
    // the bare cast would give -25536.
    if (index > INT16_MAX) index = INT16_MAX;
    if (index < INT16_MIN) index = INT16_MIN;
    return sendDataRecord("sendObjectReference", [&](util::SocketConnection& connection) {
        connection.writeByte(OBJECT_REFERENCE);
        connection.writeByte(referenceKind);
        writeId(fromId);
        writeId(toId);
        connection.writeShort(static_cast<int16_t>(index));
    });
}

// The heap-root and stack-reference records name sendPrimitiveArrayDumpType in their failure line.
int32_t MemDumpClient::sendHeapRoot(uint8_t rootKind, int64_t objectId) {
    return sendDataRecord("sendPrimitiveArrayDumpType", [&](util::SocketConnection& connection) {
        connection.writeByte(HEAP_ROOT);
        connection.writeByte(rootKind);
        writeId(objectId);
    });
}

int32_t MemDumpClient::sendStackReference(uint8_t rootKind, int64_t objectId, int64_t secondId) {
    return sendDataRecord("sendPrimitiveArrayDumpType", [&](util::SocketConnection& connection) {
        connection.writeByte(STACK_REFERENCE);
        connection.writeByte(rootKind);
        writeId(objectId);
        writeId(secondId);
    });
}

int32_t MemDumpClient::sendPrimitiveArrayDumpType(int64_t id, int32_t value, const char* text) {
    return sendDataRecord("sendPrimitiveArrayDumpType", [&](util::SocketConnection& connection) {
        connection.writeByte(PRIMITIVE_ARRAY_DUMP);
        writeId(id);
        connection.writeInt(value);
        connection.writeUtf8String(text);
    });
}

int32_t MemDumpClient::sendStringValue(int64_t stringId, int64_t length, const uint16_t* text) {
    // Tested before the checks below, so a suppressed dump logs no lines about bad strings either.
    if (isDataSuppressed()) return 0;
    util::Log* log = getLog();
    // A string that cannot be sent is dropped with answer 0, so one bad value does not look like a
    // failed channel to the dump.
    if (length < 0) {
        if (util::Log::isLoggable(log, util::Log::WARNING)) {
            log->log(util::Log::WARNING, "Error sending String value, invalid length provided by VM: %" PRId64, length);
        }
        return 0;
    }
    if (text == nullptr) {
        if (util::Log::isLoggable(log, util::Log::WARNING)) {
            log->log(util::Log::WARNING, "Error sending String value, NULL - String reported by VM");
        }
        return 0;
    }
    if (reinterpret_cast<uintptr_t>(text) < MIN_TEXT_ADDRESS) {
        if (util::Log::isLoggable(log, util::Log::SEVERE)) {
            log->log(util::Log::SEVERE,
                     "Got a likely invalid pointer while sending string-value: %08x, string-length: %" PRId64
                     ", ignoring string",
                     static_cast<unsigned>(reinterpret_cast<uintptr_t>(text)), length);
        }
        return 0;
    }
    // The cut has to come before the record is begun, because the length field precedes the text
    // and must agree with the units that follow.
    if (length > MAX_STRING_VALUE_LENGTH) {
        if (util::Log::isLoggable(log, util::Log::INFO)) {
            log->log(util::Log::INFO, "Truncating String value from length of %" PRId64 " to %" PRId64, length,
                     MAX_STRING_VALUE_LENGTH);
        }
        length = MAX_STRING_VALUE_LENGTH;
    }
    return sendRecord(Record::DATA, "sendStringValue", [&](util::SocketConnection& connection) {
        connection.writeByte(STRING_VALUE);
        writeId(stringId);
        // Counts UTF-16 units, not bytes: 3 announces six bytes of text. An empty string sends 0
        // and the loop does not run.
        connection.writeInt(static_cast<int32_t>(length));
        uint8_t chunk[UNIT_CHUNK * 2];
        for (int64_t done = 0; done < length;) {
            const uint32_t units = static_cast<uint32_t>(std::min<int64_t>(UNIT_CHUNK, length - done));
            for (uint32_t i = 0; i < units; ++i) {
                const uint16_t unit = text[done + i];
                // High byte first whatever the host's byte order: unit 0x20AC becomes 0x20, 0xAC.
                chunk[2 * i] = static_cast<uint8_t>(unit >> 8);
                chunk[2 * i + 1] = static_cast<uint8_t>(unit & 0xFF);
            }
            connection.write(chunk, units * 2);
            done += units;
        }
    });
}

int32_t MemDumpClient::sendSimpleHeapdumpRecord(const char* text, int64_t a, int32_t b) {
    return sendDataRecord("sendSimpleHeapdumpRecord", [&](util::SocketConnection& connection) {
        connection.writeByte(SIMPLE_RECORD);
        connection.writeUtf8String(text);
        connection.writeLong(a);
        connection.writeInt(b);
    });
}

}  // namespace heap
}  // namespace shared
}  // namespace technology
