// A WriteBuffer over an event buffer, so that anything that writes itself into a WriteBuffer
// (attachments) can write into an event record. Owns nothing; position, limit, capacity and
// remaining answer 0. Same thread rules as EventBuffer.
#pragma once

#include <cstdint>

#include "agent/communication/WriteBuffer.h"

namespace agent {
namespace communication {

class EventBuffer;

class EventBufferBridge : public WriteBuffer {
public:
    // The budget putUTF8 and putUTF16 use for a negative maximum.
    static constexpr int32_t DEFAULT_BUDGET = 32767;

    explicit EventBufferBridge(EventBuffer* buffer) : buffer_(buffer) {}

    uint32_t position() const override { return 0; }
    uint32_t limit() const override { return 0; }
    uint32_t capacity() const override { return 0; }
    uint32_t remaining() const override { return 0; }

    void put(const uint8_t* bytes, uint32_t n) override;
    void put(uint8_t byte) override;
    // The first position() bytes of other's array; other is not changed.
    void put(ByteBuffer& other) override;
    void putBoolean(bool value) override;
    void putShort(int16_t value) override;
    void putInt(int32_t value) override;
    void putLong(int64_t value) override;
    void putFloat(float value) override;
    void putDouble(double value) override;
    void putUTF8(const char* text, int32_t maxLength) override;
    void putUTF16(const uint16_t* units, int32_t maxUnits) override;
    void putString(const util::StringParam* record) override;
    void skip(uint32_t n) override;
    // The layout of the byte buffers: tag 1209, the length and the bytes with every byte of
    // 0x80 or more as '?'; null bytes or n = 0 give length -1.
    void putASCIILenient(const char* bytes, uint32_t n) override;
    // As above for a zero-terminated text; null gives length -1, an empty text length 0.
    void putASCIILenient(const char* text) override;

    EventBuffer* getEventBuffer() const { return buffer_; }

private:
    void putLenient(const char* bytes, uint32_t n);

    EventBuffer* buffer_;  // not owned
};

}  // namespace communication
}  // namespace agent
