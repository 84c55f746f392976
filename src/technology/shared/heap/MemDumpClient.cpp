#include "technology/shared/heap/MemDumpClient.h"

#include <apr_network_io.h>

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

constexpr uint32_t UNIT_CHUNK = 2048;

}  // namespace

MemDumpClient::MemDumpClient(agent::BaseAgent* agent, agent::Configuration* configuration, IdWidth idWidth)
    : Client(agent, configuration), idWidth_(idWidth) {}

MemDumpClient::~MemDumpClient() = default;

int32_t MemDumpClient::connect(int32_t reason) {
    const int32_t result = Client::connect(reason);
    if (result == 0) getConnection()->setSocketOption(APR_TCP_NODELAY, 0);
    return result;
}

int32_t MemDumpClient::finishHandshake(int32_t reason) {
    debugHandshake("MemDumpClient::finishHandshake");
    const int32_t result = Client::finishHandshake(reason);
    util::Log* log = getLog();
    if (result == 0 && util::Log::isLoggable(log, util::Log::INFO)) {
        log->log(util::Log::INFO, "Memory dump channel connected successfully ");
    }
    return result;
}

bool MemDumpClient::isDataSuppressed() const { return getConfiguration()->getDebugFlags()->debugNoMemDumpDataNative; }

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

int32_t MemDumpClient::dataFailed(const char* operation, const util::ConnectionError& error) {
    util::Log* log = getLog();
    if (util::Log::isLoggable(log, util::Log::FINE)) {
        log->log(util::Log::FINE, "ConnectionError at MemDumpClient::%s(): %s", operation, error.what());
    }
    setLastError(error);
    return error.getCode();
}

int32_t MemDumpClient::controlFailed(const char* operation, const util::ConnectionError& error) {
    util::Log* log = getLog();
    if (util::Log::isLoggable(log, util::Log::FINE)) {
        log->log(util::Log::FINE, "MemDumpClient::%s() --- EXCEPTION: rv:%d, info:<%s>", operation,
                 static_cast<int>(error.getCode()), error.what());
    }
    setLastError(error);
    return error.getCode();
}

int32_t MemDumpClient::sendStartDump(uint8_t dumpKind, int64_t a, int32_t b) {
    if (!isConnected()) return STATUS_NOT_CONNECTED;
    util::SocketConnection* connection = getConnection();
    try {
        connection->writeByte(START_DUMP);
        connection->writeByte(dumpKind);
        connection->writeLong(a);
        connection->writeInt(b);
        connection->flush();
    } catch (const util::ConnectionError& error) {
        return controlFailed("sendStartDump", error);
    }
    util::Log* log = getLog();
    if (util::Log::isLoggable(log, util::Log::INFO)) log->log(util::Log::INFO, "START_EVENT: Heap dump started successfully");
    return 0;
}

int32_t MemDumpClient::sendStatisticsUpdate(int32_t value) {
    if (!isConnected()) return STATUS_NOT_CONNECTED;
    util::SocketConnection* connection = getConnection();
    try {
        connection->writeByte(STATISTICS_UPDATE);
        connection->writeInt(value);
        connection->flush();
    } catch (const util::ConnectionError& error) {
        return controlFailed("sendStatisticsUpdate", error);
    }
    return 0;
}

int32_t MemDumpClient::sendEndDump(int64_t v1, int64_t v2, int64_t v3, int64_t v4, int64_t v5) {
    if (!isConnected()) return STATUS_NOT_CONNECTED;
    util::SocketConnection* connection = getConnection();
    try {
        connection->writeByte(END_DUMP);
        for (int64_t v : {v1, v2, v3, v4, v5}) connection->writeLong(v);
        connection->flush();
    } catch (const util::ConnectionError& error) {
        return controlFailed("sendEndDump", error);
    }
    util::Log* log = getLog();
    if (util::Log::isLoggable(log, util::Log::INFO)) log->log(util::Log::INFO, "END_EVENT: Heap dump ended successfully");
    return 0;
}

int32_t MemDumpClient::sendAbortDump(int32_t code) {
    if (!isConnected()) return STATUS_NOT_CONNECTED;
    util::SocketConnection* connection = getConnection();
    try {
        connection->writeByte(ABORT_DUMP);
        connection->writeInt(code);
        connection->flush();
    } catch (const util::ConnectionError& error) {
        return controlFailed("sendAbortDump", error);
    }
    util::Log* log = getLog();
    if (util::Log::isLoggable(log, util::Log::INFO)) {
        log->log(util::Log::INFO, "ABORT_EVENT: Heap dump aborted. Code %d", static_cast<int>(code));
    }
    return 0;
}

int32_t MemDumpClient::sendBytes(const void* bytes, uint32_t n) {
    if (!isConnected()) return STATUS_NOT_CONNECTED;
    if (n == 0 || bytes == nullptr) return 0;
    util::SocketConnection* connection = getConnection();
    try {
        connection->write(bytes, n);
        connection->flush();
    } catch (const util::ConnectionError& error) {
        return dataFailed("sendBytes", error);
    }
    return 0;
}

int32_t MemDumpClient::sendClassDumpType(int64_t classId, int64_t superclassId, uint8_t flags, const char* name) {
    if (isDataSuppressed()) return 0;
    if (!isConnected()) return STATUS_NOT_CONNECTED;
    util::SocketConnection* connection = getConnection();
    try {
        connection->writeByte(CLASS_DUMP);
        writeId(classId);
        writeId(superclassId);
        connection->writeByte(flags);
        connection->writeUtf8String(name);
    } catch (const util::ConnectionError& error) {
        return dataFailed("sendClassDumpType", error);
    }
    return 0;
}

int32_t MemDumpClient::sendClassDumpType(int64_t classId, int32_t a, const char* text1, const char* text2,
                                         const char* text3, int32_t b) {
    if (isDataSuppressed()) return 0;
    if (!isConnected()) return STATUS_NOT_CONNECTED;
    util::SocketConnection* connection = getConnection();
    try {
        connection->writeByte(CLASS_DUMP_2);
        writeId(classId);
        connection->writeInt(a);
        connection->writeUtf8String(text1);
        connection->writeUtf8String(text2);
        connection->writeUtf8String(text3);
        connection->writeInt(b);
    } catch (const util::ConnectionError& error) {
        return dataFailed("sendClassDumpType", error);
    }
    return 0;
}

int32_t MemDumpClient::sendObjectDumpType(int64_t objectId, int64_t classId, int32_t size) {
    if (isDataSuppressed()) return 0;
    if (!isConnected()) return STATUS_NOT_CONNECTED;
    util::SocketConnection* connection = getConnection();
    try {
        connection->writeByte(OBJECT_DUMP);
        writeId(objectId);
        writeId(classId);
        connection->writeInt(size);
    } catch (const util::ConnectionError& error) {
        return dataFailed("sendObjectDumpType", error);
    }
    return 0;
}

int32_t MemDumpClient::sendObjectArrayDumpType(int64_t arrayId, int64_t elementClassId, int32_t length) {
    if (isDataSuppressed()) return 0;
    if (!isConnected()) return STATUS_NOT_CONNECTED;
    util::SocketConnection* connection = getConnection();
    try {
        connection->writeByte(OBJECT_ARRAY_DUMP);
        writeId(arrayId);
        writeId(elementClassId);
        connection->writeInt(length);
    } catch (const util::ConnectionError& error) {
        return dataFailed("sendObjectArrayDumpType", error);
    }
    return 0;
}

int32_t MemDumpClient::sendObjectReference(uint8_t referenceKind, int64_t fromId, int64_t toId, int32_t index) {
    if (isDataSuppressed()) return 0;
    if (!isConnected()) return STATUS_NOT_CONNECTED;
    if (index > INT16_MAX) index = INT16_MAX;
    if (index < INT16_MIN) index = INT16_MIN;
    util::SocketConnection* connection = getConnection();
    try {
        connection->writeByte(OBJECT_REFERENCE);
        connection->writeByte(referenceKind);
        writeId(fromId);
        writeId(toId);
        connection->writeShort(static_cast<int16_t>(index));
    } catch (const util::ConnectionError& error) {
        return dataFailed("sendObjectReference", error);
    }
    return 0;
}

int32_t MemDumpClient::sendHeapRoot(uint8_t rootKind, int64_t objectId) {
    if (isDataSuppressed()) return 0;
    if (!isConnected()) return STATUS_NOT_CONNECTED;
    util::SocketConnection* connection = getConnection();
    try {
        connection->writeByte(HEAP_ROOT);
        connection->writeByte(rootKind);
        writeId(objectId);
    } catch (const util::ConnectionError& error) {
        return dataFailed("sendPrimitiveArrayDumpType", error);
    }
    return 0;
}

int32_t MemDumpClient::sendStackReference(uint8_t rootKind, int64_t objectId, int64_t secondId) {
    if (isDataSuppressed()) return 0;
    if (!isConnected()) return STATUS_NOT_CONNECTED;
    util::SocketConnection* connection = getConnection();
    try {
        connection->writeByte(STACK_REFERENCE);
        connection->writeByte(rootKind);
        writeId(objectId);
        writeId(secondId);
    } catch (const util::ConnectionError& error) {
        return dataFailed("sendPrimitiveArrayDumpType", error);
    }
    return 0;
}

int32_t MemDumpClient::sendPrimitiveArrayDumpType(int64_t id, int32_t value, const char* text) {
    if (isDataSuppressed()) return 0;
    if (!isConnected()) return STATUS_NOT_CONNECTED;
    util::SocketConnection* connection = getConnection();
    try {
        connection->writeByte(PRIMITIVE_ARRAY_DUMP);
        writeId(id);
        connection->writeInt(value);
        connection->writeUtf8String(text);
    } catch (const util::ConnectionError& error) {
        return dataFailed("sendPrimitiveArrayDumpType", error);
    }
    return 0;
}

int32_t MemDumpClient::sendStringValue(int64_t stringId, int64_t length, const uint16_t* text) {
    if (isDataSuppressed()) return 0;
    util::Log* log = getLog();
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
    if (length > MAX_STRING_VALUE_LENGTH) {
        if (util::Log::isLoggable(log, util::Log::INFO)) {
            log->log(util::Log::INFO, "Truncating String value from length of %" PRId64 " to %" PRId64, length,
                     MAX_STRING_VALUE_LENGTH);
        }
        length = MAX_STRING_VALUE_LENGTH;
    }
    if (!isConnected()) return STATUS_NOT_CONNECTED;
    util::SocketConnection* connection = getConnection();
    try {
        connection->writeByte(STRING_VALUE);
        writeId(stringId);
        connection->writeInt(static_cast<int32_t>(length));
        uint8_t chunk[UNIT_CHUNK * 2];
        for (int64_t done = 0; done < length;) {
            const uint32_t units = static_cast<uint32_t>(std::min<int64_t>(UNIT_CHUNK, length - done));
            for (uint32_t i = 0; i < units; ++i) {
                const uint16_t unit = text[done + i];
                chunk[2 * i] = static_cast<uint8_t>(unit >> 8);
                chunk[2 * i + 1] = static_cast<uint8_t>(unit & 0xFF);
            }
            connection->write(chunk, units * 2);
            done += units;
        }
    } catch (const util::ConnectionError& error) {
        return dataFailed("sendStringValue", error);
    }
    return 0;
}

int32_t MemDumpClient::sendSimpleHeapdumpRecord(const char* text, int64_t a, int32_t b) {
    if (isDataSuppressed()) return 0;
    if (!isConnected()) return STATUS_NOT_CONNECTED;
    util::SocketConnection* connection = getConnection();
    try {
        connection->writeByte(SIMPLE_RECORD);
        connection->writeUtf8String(text);
        connection->writeLong(a);
        connection->writeInt(b);
    } catch (const util::ConnectionError& error) {
        return dataFailed("sendSimpleHeapdumpRecord", error);
    }
    return 0;
}

}  // namespace heap
}  // namespace shared
}  // namespace technology
