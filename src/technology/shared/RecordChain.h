// What a buffer manager reads of a committed chain: its record's type, and whether it carries any
// byte (a released chain carries none).
#pragma once

#include <cstdint>

#include "agent/communication/EventChunk.h"

namespace technology {
namespace shared {

constexpr uint8_t PING_TYPE = 29;

// The event type of a chain's record (its first chunk holds the record header).
inline uint8_t recordType(const agent::communication::EventChunk* first) {
    return first->length() >= 4 ? first->data()[3] : 0;
}

// The bytes of a chain's record.
inline uint64_t chainLength(const agent::communication::EventChunk* chunk) {
    uint64_t total = 0;
    for (; chunk != nullptr; chunk = chunk->next()) total += chunk->length();
    return total;
}

inline bool hasBytes(const agent::communication::EventChunk* chunk) {
    for (; chunk != nullptr; chunk = chunk->next()) {
        if (chunk->length() != 0) return true;
    }
    return false;
}

}  // namespace shared
}  // namespace technology
