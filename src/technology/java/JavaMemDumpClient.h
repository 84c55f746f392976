// The Java form of the heap-dump channel: the heap-dump records, and the value of one primitive
// field of an object (record 34), which the Java heap dump writes.
//
// Threads: as MemDumpClient (the dumping thread only).
#pragma once

#include <cstdint>

#include "technology/shared/heap/MemDumpClient.h"

namespace technology::java {

class JavaMemDumpClient : public technology::shared::heap::MemDumpClient {
public:
    static constexpr uint8_t PRIMITIVE_FIELD_VALUE = 34;
    // Value types: 1 boolean, 2 byte, 3 char, 4 short, 5 int, 6 long, 7 float, 8 double.
    static constexpr uint8_t TYPE_BOOLEAN = 1;
    static constexpr uint8_t TYPE_DOUBLE = 8;
    static constexpr int32_t STATUS_BAD_TYPE = -1;

    // As MemDumpClient, with the Java agent's 32-bit identifiers.
    JavaMemDumpClient(agent::BaseAgent* agent, agent::Configuration* configuration);
    ~JavaMemDumpClient() override;

    // Record 34 (buffered): 0; nothing with debugNoMemDumpDataNative; 106 without connection;
    // STATUS_BAD_TYPE for a type outside 1 .. 8 (nothing written); else the connection error's
    // code. The value's low-order bytes are sent in the type's width.
    int32_t sendPrimitiveFieldValue(uint8_t kind, int32_t objectId, uint16_t fieldIndex, uint8_t valueType,
                                    int64_t value);
};

}  // namespace technology::java
