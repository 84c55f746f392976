/*
 * Forwards the WriteBuffer calls to the event buffer, which does the chunk handling and byte
 * order. What is added here is a default budget for negative text limits and a lenient text form
 * that carries the UTF-8 tag instead of the ASCII one EventBuffer uses.
 */
#include "agent/communication/EventBufferBridge.h"

#include <cstring>

#include "agent/communication/ByteBuffer.h"
#include "agent/communication/EventBuffer.h"

namespace agent {
namespace communication {

void EventBufferBridge::put(const uint8_t* bytes, uint32_t n) { buffer_->put(bytes, n); }

void EventBufferBridge::put(uint8_t byte) { buffer_->putByte(byte); }

void EventBufferBridge::put(ByteBuffer& other) { buffer_->put(other.array(), other.position()); }

void EventBufferBridge::putBoolean(bool value) { buffer_->putByte(value ? 1 : 0); }

void EventBufferBridge::putShort(int16_t value) { buffer_->putShort(value); }

void EventBufferBridge::putInt(int32_t value) { buffer_->putInt(value); }

void EventBufferBridge::putLong(int64_t value) { buffer_->putLong(value); }

void EventBufferBridge::putFloat(float value) { buffer_->putFloat(value); }

void EventBufferBridge::putDouble(double value) { buffer_->putDouble(value); }

void EventBufferBridge::putUTF8(const char* text, int32_t maxLength) {
    // Only a negative limit selects the default; 0 is passed on and writes length 0.
    buffer_->putUTF8(text, maxLength < 0 ? DEFAULT_BUDGET : maxLength);
}

void EventBufferBridge::putUTF16(const uint16_t* units, int32_t maxUnits) {
    buffer_->putUTF16(units, maxUnits < 0 ? DEFAULT_BUDGET : maxUnits);
}

void EventBufferBridge::putString(const util::StringParam* record) { buffer_->putBytesRecord(record); }

void EventBufferBridge::skip(uint32_t n) { buffer_->skip(n); }

void EventBufferBridge::putLenient(const char* bytes, uint32_t n) {
    buffer_->putShort(CCSID_UTF8);
    // The length can go out before the conversion because each input byte yields exactly one
    // output byte.
    buffer_->putInt(static_cast<int32_t>(n));
    char staging[128];
    for (uint32_t done = 0; done < n;) {
        uint32_t piece = n - done;
        if (piece > sizeof staging) piece = sizeof staging;
        for (uint32_t i = 0; i < piece; ++i) {
            const char c = bytes[done + i];
            // The cast matters where char is signed: bytes of 0x80 and above would compare as
            // negative and pass unreplaced.
            staging[i] = static_cast<unsigned char>(c) >= 0x80 ? '?' : c;
        }
        buffer_->put(staging, piece);
        done += piece;
    }
}

void EventBufferBridge::putASCIILenient(const char* bytes, uint32_t n) {
    if (bytes == nullptr || n == 0) {
        buffer_->putShort(CCSID_UTF8);
        buffer_->putInt(-1);
        return;
    }
    putLenient(bytes, n);
}

void EventBufferBridge::putASCIILenient(const char* text) {
    if (text == nullptr) {
        buffer_->putShort(CCSID_UTF8);
        buffer_->putInt(-1);
        return;
    }
    // Goes straight to putLenient, since the overload taking a count would turn an empty text into
    // length -1 instead of 0.
    putLenient(text, static_cast<uint32_t>(std::strlen(text)));
}

}  // namespace communication
}  // namespace agent
