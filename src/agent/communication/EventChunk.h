// One slot of a buffer manager's block: a 24-byte header followed by the data area (the manager's
// chunk size). Chunks of one event form a chain; the chain's used bytes, in chain order, are one
// event record.
//
// Threads: a chain belongs to the one thread that acquired it until it is committed or released;
// the header is then read and reset only by the buffer manager's consumer (see
// FixedSizeBufferManager).
#pragma once

#include <cstdint>
#include <cstring>

namespace agent {
namespace communication {

class BufferManager;

struct EventChunk {
    static constexpr uint32_t HEADER_SIZE = 24;
    // Longest record the 24-bit length of the record header can carry.
    static constexpr uint32_t MAX_RECORD_LENGTH = 0xFFFFFF;

    // 0 for the last chunk of its chain, else this chunk's address minus the next one's.
    int32_t nextOffset;
    // Bytes used in this chunk's data area.
    uint32_t usedLength;
    // The manager that carved this chunk; set once.
    BufferManager* manager;
    // First chunk of a chain: its current (last) chunk, itself while the chain has one chunk.
    // Second chunk: the record's total length over all chunks. Unused in later chunks.
    union {
        EventChunk* current;
        uint32_t total;
    } link;

    uint8_t* data() { return reinterpret_cast<uint8_t*>(this) + HEADER_SIZE; }
    const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(this) + HEADER_SIZE; }

    uint32_t length() const { return usedLength; }
    // Null for the last chunk.
    EventChunk* next() const {
        if (nextOffset == 0) return nullptr;
        return reinterpret_cast<EventChunk*>(reinterpret_cast<intptr_t>(this) - nextOffset);
    }
    // On a chain's first chunk: the record's length over all chunks.
    uint32_t totalLength() const {
        const EventChunk* second = next();
        return second != nullptr ? second->link.total : usedLength;
    }
    // On a chain's first chunk: ORs the total length, shifted left by 8, into the first four bytes
    // (big-endian), so that they read length-high, length-middle, length-low, type. False, and
    // nothing changed, when the record is longer than MAX_RECORD_LENGTH or shorter than its
    // four header bytes.
    bool stampLength() { return stampLength(totalLength()); }
    // The same with the total length already read.
    bool stampLength(uint32_t total) {
        if (total > MAX_RECORD_LENGTH || usedLength < 4) return false;
        // One word: the length's three bytes, big-endian, over the first three (the type byte
        // takes an OR of 0).
        uint32_t header;
        std::memcpy(&header, data(), 4);
        header |= __builtin_bswap32(total << 8);
        std::memcpy(data(), &header, 4);
        return true;
    }
    // The state of a free chunk: no next chunk, nothing used, current pointing to itself.
    void reset() {
        nextOffset = 0;
        usedLength = 0;
        link.current = this;
    }
};

static_assert(sizeof(EventChunk) == EventChunk::HEADER_SIZE, "chunk header must be 24 bytes");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "stampLength swaps to big-endian");

}  // namespace communication
}  // namespace agent
