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
//
// The fixed-size items are inline: each is one room check against the current chunk and a store;
// moving on to a further chunk is out of line. putFixed writes a run of fixed-size items with
// one room check when the whole run fits the current chunk.
#pragma once

#include <cassert>
#include <cstdint>
#include <cstring>

#include "agent/communication/BufferManager.h"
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

    // Writes a run of fixed-size items of size bytes in all: fields(out) puts them in order
    // through out's putByte, putInt, putInt2, putInt3, putLong, putLong2 and putUnsignedVarInt,
    // and size must be the sum of their sizes. When the run fits the current chunk, room is
    // checked once and out is a Cursor; otherwise out is this buffer and every item is checked
    // as usual. The bytes and the chunk splits are the same either way.
    template <typename Fields>
    void putFixed(uint32_t size, Fields&& fields);
    // putFixed on a chain as acquire gives it (one empty chunk) for a run that fits a chunk: the
    // room needs no check.
    template <typename Fields>
    void putFresh(uint32_t size, Fields&& fields);

    // Stores items at consecutive addresses whose room was reserved beforehand.
    class Cursor {
    public:
        explicit Cursor(uint8_t* at) : at_(at) {}
        void putByte(uint8_t value) { *at_++ = value; }
        void putInt(int32_t value) { at_ = store32(at_, static_cast<uint32_t>(value)); }
        void putInt2(int32_t a, int32_t b) {
            putInt(a);
            putInt(b);
        }
        void putInt3(int32_t a, int32_t b, int32_t c) {
            putInt2(a, b);
            putInt(c);
        }
        void putLong(int64_t value) { at_ = store64(at_, static_cast<uint64_t>(value)); }
        void putLong2(int64_t a, int64_t b) {
            putLong(a);
            putLong(b);
        }
        void putUnsignedVarInt(uint32_t value) { at_ = storeVar(at_, value); }
        uint8_t* position() const { return at_; }

    private:
        uint8_t* at_;
    };

    // Encoded sizes of the varints.
    static uint32_t unsignedVarIntSize(uint32_t value);
    static uint32_t unsignedVarLongSize(uint64_t value);

private:
    EventBuffer() = delete;

    // Room for n bytes in one chunk, moving on first when needed; the bytes count as written.
    uint8_t* reserve(uint32_t n) {
        EventChunk* current = link.current;
        const uint32_t used = current->usedLength;
        if (manager->getChunkSize() - used < n) return reserveInNextChunk(n);
        current->usedLength = used + n;
        if (current != this) next()->link.total += n;
        return current->data() + used;
    }
    // reserve when the current chunk has no room: throws BufferOverflowException for n above the
    // chunk size or when no chunk is free.
    uint8_t* reserveInNextChunk(uint32_t n);
    EventChunk* moveOn();
    void putHeader(int16_t tag, int32_t length);

    static uint8_t* store16(uint8_t* at, uint16_t value) {
        value = static_cast<uint16_t>((value << 8) | (value >> 8));
        std::memcpy(at, &value, 2);
        return at + 2;
    }
    static uint8_t* store32(uint8_t* at, uint32_t value) {
        value = __builtin_bswap32(value);
        std::memcpy(at, &value, 4);
        return at + 4;
    }
    static uint8_t* store64(uint8_t* at, uint64_t value) {
        value = __builtin_bswap64(value);
        std::memcpy(at, &value, 8);
        return at + 8;
    }
    static uint8_t* storeVar(uint8_t* at, uint64_t value) {
        while (value >= 0x80) {
            *at++ = static_cast<uint8_t>(value | 0x80);
            value >>= 7;
        }
        *at++ = static_cast<uint8_t>(value);
        return at;
    }
    static uint32_t floatBits(float value) {
        uint32_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        return bits;
    }
    static uint64_t doubleBits(double value) {
        uint64_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        return bits;
    }
    static uint32_t zigzag32(int32_t value) {
        return (static_cast<uint32_t>(value) << 1) ^ static_cast<uint32_t>(value >> 31);
    }
    static uint64_t zigzag64(int64_t value) {
        return (static_cast<uint64_t>(value) << 1) ^ static_cast<uint64_t>(value >> 63);
    }
};

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the inline stores swap to big-endian");

inline void EventBuffer::putByte(uint8_t value) { *reserve(1) = value; }

inline void EventBuffer::putBytes2(uint8_t a, uint8_t b) {
    uint8_t* at = reserve(2);
    at[0] = a;
    at[1] = b;
}

inline void EventBuffer::putBytes3(uint8_t a, uint8_t b, uint8_t c) {
    uint8_t* at = reserve(3);
    at[0] = a;
    at[1] = b;
    at[2] = c;
}

inline void EventBuffer::putShort(int16_t value) { store16(reserve(2), static_cast<uint16_t>(value)); }

inline void EventBuffer::putInt(int32_t value) { store32(reserve(4), static_cast<uint32_t>(value)); }

inline void EventBuffer::putInt2(int32_t a, int32_t b) {
    store32(store32(reserve(8), static_cast<uint32_t>(a)), static_cast<uint32_t>(b));
}

inline void EventBuffer::putInt3(int32_t a, int32_t b, int32_t c) {
    uint8_t* at = store32(store32(reserve(12), static_cast<uint32_t>(a)), static_cast<uint32_t>(b));
    store32(at, static_cast<uint32_t>(c));
}

inline void EventBuffer::putLong(int64_t value) { store64(reserve(8), static_cast<uint64_t>(value)); }

inline void EventBuffer::putLong2(int64_t a, int64_t b) {
    store64(store64(reserve(16), static_cast<uint64_t>(a)), static_cast<uint64_t>(b));
}

inline void EventBuffer::putLong3(int64_t a, int64_t b, int64_t c) {
    uint8_t* at = store64(store64(reserve(24), static_cast<uint64_t>(a)), static_cast<uint64_t>(b));
    store64(at, static_cast<uint64_t>(c));
}

inline void EventBuffer::putFloat(float value) { store32(reserve(4), floatBits(value)); }

inline void EventBuffer::putFloat2(float a, float b) { store32(store32(reserve(8), floatBits(a)), floatBits(b)); }

inline void EventBuffer::putDouble(double value) { store64(reserve(8), doubleBits(value)); }

inline uint32_t EventBuffer::unsignedVarIntSize(uint32_t value) { return unsignedVarLongSize(value); }

inline uint32_t EventBuffer::unsignedVarLongSize(uint64_t value) {
    uint32_t n = 1;
    while (value >= 0x80) {
        value >>= 7;
        ++n;
    }
    return n;
}

inline void EventBuffer::putVarInt(int32_t value) {
    const uint32_t v = zigzag32(value);
    storeVar(reserve(unsignedVarIntSize(v)), v);
}

inline void EventBuffer::putVarInt2(int32_t a, int32_t b) {
    const uint32_t va = zigzag32(a);
    const uint32_t vb = zigzag32(b);
    storeVar(storeVar(reserve(unsignedVarIntSize(va) + unsignedVarIntSize(vb)), va), vb);
}

inline void EventBuffer::putUnsignedVarInt(uint32_t value) { storeVar(reserve(unsignedVarIntSize(value)), value); }

inline void EventBuffer::putVarLong(int64_t value) {
    const uint64_t v = zigzag64(value);
    storeVar(reserve(unsignedVarLongSize(v)), v);
}

inline void EventBuffer::putVarLong2(int64_t a, int64_t b) {
    const uint64_t va = zigzag64(a);
    const uint64_t vb = zigzag64(b);
    storeVar(storeVar(reserve(unsignedVarLongSize(va) + unsignedVarLongSize(vb)), va), vb);
}

// Always inline: its caller's fields then are written in place, without a call per record.
template <typename Fields>
__attribute__((always_inline)) inline void EventBuffer::putFixed(uint32_t size, Fields&& fields) {
    EventChunk* current = link.current;
    const uint32_t used = current->usedLength;
    if (manager->getChunkSize() - used < size) {
        fields(*this);
        return;
    }
    current->usedLength = used + size;
    if (current != this) next()->link.total += size;
    Cursor out(current->data() + used);
    fields(out);
    assert(out.position() == current->data() + used + size);
}

template <typename Fields>
__attribute__((always_inline)) inline void EventBuffer::putFresh(uint32_t size, Fields&& fields) {
    assert(link.current == this && usedLength == 0 && size <= manager->getChunkSize());
    usedLength = size;
    Cursor out(data());
    fields(out);
    assert(out.position() == data() + size);
}

inline void EventBuffer::skip(uint32_t n) { reserve(n); }

inline uint8_t* EventBuffer::reserveInt() { return reserve(4); }

inline uint32_t EventBuffer::remaining() const { return manager->getChunkSize() - link.current->usedLength; }

}  // namespace communication
}  // namespace agent
