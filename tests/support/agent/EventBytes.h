// Expected event records, byte for byte: a big-endian builder of the payload as the agent writes
// it, and the whole record around it; and the collector stand-in's decoding of written records.
// For tests only.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace agent::communication {
class BufferManager;
namespace event {
class EventProvider;
struct EventArguments;
}  // namespace event
}  // namespace agent::communication

namespace testsupport {

using Bytes = std::vector<uint8_t>;

class EventBytes {
public:
    EventBytes& u8(uint32_t v) { return push(v, 1); }
    EventBytes& i16(int32_t v) { return push(static_cast<uint16_t>(v), 2); }
    EventBytes& i32(int64_t v) { return push(static_cast<uint32_t>(v), 4); }
    EventBytes& i64(int64_t v) { return push(static_cast<uint64_t>(v), 8); }
    EventBytes& f32(float v) {
        uint32_t bits;
        std::memcpy(&bits, &v, 4);
        return push(bits, 4);
    }
    EventBytes& raw(std::initializer_list<uint8_t> v) {
        bytes.insert(bytes.end(), v);
        return *this;
    }
    // Pairs of hexadecimal digits; blanks are skipped.
    EventBytes& hex(const char* digits) {
        std::string clean;
        for (const char* p = digits; *p; ++p) {
            if (*p != ' ') clean += *p;
        }
        for (size_t i = 0; i + 1 < clean.size(); i += 2) {
            bytes.push_back(static_cast<uint8_t>(std::stoi(clean.substr(i, 2), nullptr, 16)));
        }
        return *this;
    }
    // Tag, length (-1 for null) and the bytes.
    EventBytes& text(int32_t tag, const char* s) {
        i16(tag);
        if (s == nullptr) return i32(-1);
        i32(static_cast<int64_t>(std::strlen(s)));
        bytes.insert(bytes.end(), s, s + std::strlen(s));
        return *this;
    }
    // A cached string's definition: -1, id, tag 1209, length, bytes.
    EventBytes& define(int32_t id, const std::string& s) {
        i16(-1).i16(id).i16(1209).i32(static_cast<int64_t>(s.size()));
        bytes.insert(bytes.end(), s.begin(), s.end());
        return *this;
    }

    Bytes bytes;

private:
    EventBytes& push(uint64_t v, int n) {
        for (int i = n - 1; i >= 0; --i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
};

// The whole record: 24-bit length, type byte, payload.
inline Bytes eventRecord(int type, const EventBytes& payload) {
    const size_t length = payload.bytes.size() + 4;
    Bytes out{static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length),
              static_cast<uint8_t>(type)};
    out.insert(out.end(), payload.bytes.begin(), payload.bytes.end());
    return out;
}

// The record the event sender would commit for arguments: type word, payload, stamped length,
// in a buffer of manager that is given back. Empty when the provider's prepare declines; throws
// std::runtime_error when no buffer is free or the provider does not write.
Bytes writtenRecord(agent::communication::BufferManager& manager, agent::communication::event::EventProvider& provider,
                    const agent::communication::event::EventArguments& arguments);

// The lines the stand-in's decoder (tools/collector/decode_events.py) prints for a file of
// records, one JSON object per record; status is its exit status (-1 when it did not run).
std::vector<std::string> decodeRecordFile(const std::string& file, int& status);
// A decoded line without its framing keys "length" and "offset".
std::string withoutFraming(std::string line);

}  // namespace testsupport
