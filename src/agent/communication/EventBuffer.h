// The writer of one event record: a chain's first chunk seen as a writer. It has no state of its
// own; all of it lives in the chunk headers (EventChunk).
//
// Every write appends at the end of the current chunk. A fixed-size item (everything but put)
// is placed whole in one chunk: when it does not fit, the writer first takes a further chunk
// from the owning manager (the tail of the old chunk stays unused and is not sent). put splits
// its bytes across chunks. When no further chunk is free, BufferOverflowException "no buffer
// available" is thrown; the chain keeps what was written and the producer releases it.
//
// Threads: only the thread that acquired the chain writes to it; no lock is taken. Writing never
// allocates.
#pragma once

#include <cstdint>

#include "agent/communication/EventChunk.h"

namespace util {
struct StringParam;
}

namespace agent {
namespace communication {

class EventBuffer : public EventChunk {
public:
    static constexpr int16_t CCSID_UTF8 = 1209;
    static constexpr int16_t CCSID_ASCII = 367;
    // The largest fixed-size item (putLong3); every chunk holds at least this much.
    static constexpr uint32_t LARGEST_ITEM = 24;

    void putByte(uint8_t value);
    void putBytes2(uint8_t a, uint8_t b);
    void putBytes3(uint8_t a, uint8_t b, uint8_t c);
    // n raw bytes, split across chunks as needed. Null bytes with n above 0 throw
    // BufferCorruptionException.
    void put(const void* bytes, uint32_t n);
    void putShort(int16_t value);
    void putInt(int32_t value);
    void putInt2(int32_t a, int32_t b);
    void putInt3(int32_t a, int32_t b, int32_t c);
    void putLong(int64_t value);
    void putLong2(int64_t a, int64_t b);
    void putLong3(int64_t a, int64_t b, int64_t c);
    void putFloat(float value);
    void putFloat2(float a, float b);
    void putDouble(double value);
    // Zigzag, then base-128 lowest group first (1 to 5 bytes).
    void putVarInt(int32_t value);
    void putVarInt2(int32_t a, int32_t b);
    // Base-128 without zigzag (1 to 5 bytes).
    void putUnsignedVarInt(uint32_t value);
    // Zigzag, then base-128 (1 to 10 bytes).
    void putVarLong(int64_t value);
    void putVarLong2(int64_t a, int64_t b);
    // Tag, then length and bytes: null gives length -1, a length of 0 or less length 0.
    void putBytes(const void* bytes, int32_t length, int16_t tag);
    // putBytes of the record; a null record is tag 367 and length -1.
    void putBytesRecord(const util::StringParam* record);
    // Tag 1209, length and the bytes of at most maxChars characters of a zero-terminated UTF-8
    // text (0 or less: length 0); null gives length -1. Lead bytes from 0x80 to 0xBF, or a zero
    // inside a character, throw UTFDataFormatException after the tag has been written.
    void putUTF8(const char* text, int32_t maxChars);
    // Tag 1209, length, and at most maxUnits units of a zero-terminated UTF-16 text converted to
    // UTF-8 unit by unit (surrogates included); null gives length -1.
    void putUTF16(const uint16_t* units, int32_t maxUnits);
    // Tag 367, length (the smaller of maxLength and the text's length) and the bytes, every byte
    // of 0x80 or more as '?'; null gives length -1.
    void putASCIILenient(const char* text, int32_t maxLength);
    // Reserves n bytes in the current chunk (contents undefined); n above the chunk size throws
    // BufferOverflowException.
    void skip(uint32_t n);
    // Reserves 4 bytes in the current chunk and answers their address (see htonlInto).
    uint8_t* reserveInt();
    // Free bytes in the current chunk.
    uint32_t remaining() const;
    // Stores value big-endian at address and answers the stored word.
    static uint32_t htonlInto(uint8_t* address, uint32_t value);

    // Encoded sizes of the varints.
    static uint32_t unsignedVarIntSize(uint32_t value);
    static uint32_t unsignedVarLongSize(uint64_t value);

private:
    EventBuffer() = delete;

    // Room for n bytes in one chunk, moving on first when needed; the bytes count as written.
    uint8_t* reserve(uint32_t n);
    EventChunk* moveOn();
    void putHeader(int16_t tag, int32_t length);
};

}  // namespace communication
}  // namespace agent
