/*
 * Writes one primitive field of a dumped object as a tagged binary record, inside a callback that
 * the base client runs with its connection. The record consists of tag, kind, object id, field
 * index and value type, followed by a value whose size depends on that type.
 */
#include "technology/java/JavaMemDumpClient.h"

#include "util/SocketConnection.h"

namespace technology::java {

namespace {

// Bytes of the value per type 1 .. 8.
constexpr int VALUE_WIDTHS[] = {1, 1, 2, 2, 4, 8, 4, 8};

}  // namespace

JavaMemDumpClient::JavaMemDumpClient(agent::BaseAgent* agent, agent::Configuration* configuration)
    : MemDumpClient(agent, configuration, ID_INT32) {}

JavaMemDumpClient::~JavaMemDumpClient() = default;

int32_t JavaMemDumpClient::sendPrimitiveFieldValue(uint8_t kind, int32_t objectId, uint16_t fieldIndex,
                                                   uint8_t valueType, int64_t value) {
    return sendDataRecord("sendPrimitiveFieldValue", [&](util::SocketConnection& connection) -> int32_t {
        // Checked before the first write, and it also keeps the table index below within 0 .. 7.
        if (valueType < TYPE_BOOLEAN || valueType > TYPE_DOUBLE) return STATUS_BAD_TYPE;
        connection.writeByte(PRIMITIVE_FIELD_VALUE);
        connection.writeByte(kind);
        connection.writeInt(objectId);
        connection.writeShort(static_cast<int16_t>(fieldIndex));
        connection.writeByte(valueType);
        // Type 3 gives index 2 and width 2, so 0x12345 goes out as 0x2345.
        switch (VALUE_WIDTHS[valueType - 1]) {
            case 1:
                connection.writeByte(static_cast<uint8_t>(value));
                break;
            case 2:
                connection.writeShort(static_cast<int16_t>(value));
                break;
            case 4:
                connection.writeInt(static_cast<int32_t>(value));
                break;
            default:
                connection.writeLong(value);
                break;
        }
        return 0;
    });
}

}  // namespace technology::java
