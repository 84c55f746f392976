// The byte buffer over a util::Bin: every read, write and absolute access of the buffer family,
// in the wire encoding of channel messages (big-endian integers, tagged strings to the
// collector, 16-bit length strings from it, parity-guarded blobs, bit sets).
//
// Not synchronised: one thread uses a buffer at a time. Invariant: position <= limit <=
// capacity; the storage holds at least limit bytes (capacity bytes unless trimToLimit cut it or
// it was made smaller).
// Every failed check raises before anything is read or written, so the buffer is unchanged;
// the exceptions are putString with a record and the null-or-empty putASCIILenient (bytes, n),
// which write their parts one by one, each with its own check.
// Lengths read from the wire are checked against what remains and against a fixed bound
// before any byte is copied or allocated.
#pragma once

#include <cstdint>

#include "agent/communication/RandomAccessBuffer.h"
#include "util/String.h"

namespace util {
class AbstractBin;
class Bin;
class Bitset;
}  // namespace util

namespace agent {
namespace communication {

class AbstractByteBuffer : public RandomAccessBuffer {
public:
    // Largest UTF-8 text getUTF8 and its forms accept, and largest blob getBin accepts; a
    // longer one raises BufferCorruptionException.
    static constexpr int32_t MAX_STRING_LENGTH = 16 * 1024 * 1024;
    static constexpr int32_t MAX_BIN_LENGTH = 64 * 1024 * 1024;
    // Largest bit count getBitset accepts (255 bytes); a longer or negative count raises
    // BufferCorruptionException.
    static constexpr int32_t MAX_BITSET_BITS = 255 * 8;

    AbstractByteBuffer(const AbstractByteBuffer&) = delete;
    AbstractByteBuffer& operator=(const AbstractByteBuffer&) = delete;
    // Deletes the storage.
    ~AbstractByteBuffer() override;

    uint32_t position() const override { return position_; }
    uint32_t limit() const override { return limit_; }
    uint32_t capacity() const override { return capacity_; }
    uint32_t remaining() const override { return limit_ - position_; }

    void put(const uint8_t* bytes, uint32_t n) override;
    void put(uint8_t byte) override;
    void put(ByteBuffer& other) override;
    void putBoolean(bool value) override;
    void putShort(int16_t value) override;
    void putInt(int32_t value) override;
    void putLong(int64_t value) override;
    void putFloat(float value) override;
    void putDouble(double value) override;
    void putUTF8(const char* text, int32_t maxLength) override;
    void putUTF16(const uint16_t* units, int32_t maxUnits) override;
    // A record with a null text or a negative length is sent as its tag and length -1.
    void putString(const util::StringParam* record) override;
    void skip(uint32_t n) override;
    // Null bytes or n = 0: tag 1209 and -1.
    void putASCIILenient(const char* bytes, uint32_t n) override;
    // Pure ASCII goes out as putUTF8; otherwise the same layout with '?' for every byte of 0x80
    // or more (overflow text of putUTF8). Allocates nothing.
    void putASCIILenient(const char* text) override;

    void get(uint8_t* destination, uint32_t n) override;
    uint8_t get() override;
    bool getBoolean() override;
    int16_t getShort() override;
    int32_t getInt() override;
    int64_t getLong() override;
    util::String getString() override;
    util::Bitset* getBitset() override;
    // A length of 0 or less empties bin; otherwise bin is sized to exactly the length.
    int32_t getBin(util::Bin& bin) override;

    // A value above the limit (setPosition) or the capacity (setLimit) is taken as that bound;
    // setLimit also pulls the position down to the new limit.
    void setPosition(uint32_t n) override;
    void setLimit(uint32_t n) override;
    void mark() override { mark_ = position_; }
    // A mark beyond the limit returns to the limit.
    void reset() override;
    void clear() override;
    void flip() override;
    int32_t getInt(uint32_t index) override;
    void put(uint32_t index, const uint8_t* bytes, uint32_t n) override;
    void put(uint32_t index, uint8_t byte) override;
    void putBoolean(uint32_t index, bool value) override;
    void putShort(uint32_t index, int16_t value) override;
    void putInt(uint32_t index, int32_t value) override;
    void putLong(uint32_t index, int64_t value) override;
    void putFloat(uint32_t index, float value) override;
    void putDouble(uint32_t index, double value) override;
    // Need remaining (from the position) to cover the whole string, else BufferOverflowException;
    // then the bytes index .. index + size - 1 below the limit, else IndexOutOfBoundsException
    // with the text of the first part that would not fit. Nothing is written on failure.
    void putUTF8(uint32_t index, const char* text) override;
    void putUTF16(uint32_t index, const uint16_t* units, int32_t count) override;

    // Tag 1209, count + 1, the bytes and a 0 byte; null: tag 1209 and -1.
    void putNullTerminatedUTF8(const char* text, int32_t maxLength);
    // putNullTerminatedUTF8 with '?' for every byte of 0x80 or more.
    void putNullTerminatedASCIILenient(const char* text);

    float getFloat();
    double getDouble();
    // Tag (must be 1209, else UTFDataFormatException "CCSID_UTF8 mismatch"), signed 32-bit
    // length, bytes. A length of 0 or less gives the empty String.
    util::String getUTF8();
    // As getUTF8; bytes that are not valid UTF-8 come back with '?' for every byte of 0x80 or
    // more.
    util::String getUTF8Lenient();
    // The text getUTF8Lenient gives for these bytes (getUTF8Pointer's); empty for null.
    static util::String lenientUTF8(const char* text, int32_t length);
    // As getUTF8 but without copying: the address of the bytes inside the buffer (no
    // terminator), valid until the buffer changes; null for a length of 0 or less. length (when
    // not null) receives the byte count, 0 for null.
    const char* getUTF8Pointer(int32_t* length = nullptr);

    // Cuts the storage to the limit; setLimit grows it again as far as the new limit needs, clear
    // to the capacity.
    void trimToLimit();
    // The bytes the storage holds now: the capacity, or less (see trimToLimit).
    uint32_t storageSize() const;

protected:
    // Limit = capacity, position and mark 0, no storage: the subclass provides it.
    explicit AbstractByteBuffer(uint32_t capacity);

    uint8_t* bytes();
    const uint8_t* bytes() const;

    util::AbstractBin* storage_ = nullptr;  // owned
    uint32_t limit_;
    uint32_t position_ = 0;
    uint32_t capacity_;
    uint32_t mark_ = 0;

private:
    void requireRemaining(uint64_t n, const char* text) const;
    void requireReadable(uint64_t n, const char* text) const;
    void requireIndex(uint32_t index, uint64_t width, const char* text) const;
    void ensureStorage(uint32_t n);

    // Unchecked stores and loads at an absolute offset below the limit.
    void storeBytes(uint32_t at, const void* source, uint32_t n);
    void storeShort(uint32_t at, int16_t value);
    void storeInt(uint32_t at, int32_t value);
    void storeLong(uint32_t at, int64_t value);
    int16_t loadShort(uint32_t at) const;
    int32_t loadInt(uint32_t at) const;
    int64_t loadLong(uint32_t at) const;
    // The value Load finds at the position, checked against the limit first (text names the
    // underflow), and the position past it.
    template <typename Value, Value (AbstractByteBuffer::*Load)(uint32_t) const>
    Value take(const char* text);

    // Writes tag and count at the position and advances past them.
    void putHeader(int16_t ccsid, int32_t count);
    // Writes n text bytes at the position, '?' for bytes of 0x80 or more when lenient.
    void putTextBytes(const char* text, uint32_t n, bool lenient);
    void putUTF8Layout(const char* text, uint64_t count, bool lenient, const char* overflowText);
    void putNullTerminatedLayout(const char* text, uint64_t count, bool lenient);
    // Checks the tag and length of a UTF-8 string at the position without moving it; returns
    // the length (0 for a length of 0 or less).
    int32_t peekUTF8Length() const;
};

}  // namespace communication
}  // namespace agent
