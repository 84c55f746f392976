// The common frame of the mainframe protocol: the text encodings every message body uses, the
// event-name and attachment-type tables, the protocol versions and the correlation tag data.
//
// Texts stay in their received bytes (EBCDIC unless a CCSID says otherwise); display converts
// them. Every length read from the wire is checked against what remains before anything is
// copied; a bad one raises util::ConnectionError PROTOCOL_ERROR with the buffer unchanged.
//
// Threads: the name tables and the versions are constants.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "technology/zagent/protocol/osr/communication/MessageKinds.h"

namespace agent::communication {
class AbstractByteBuffer;
}
namespace util {
class Log;
}

namespace zagent::protocol::osr::communication {

using Buffer = agent::communication::AbstractByteBuffer;

// The status of every refusal of malformed mainframe input.
constexpr int32_t PROTOCOL_ERROR = 70024;
// The staging area a byte run passes through; a longer run is refused.
constexpr uint32_t BYTE_RUN_CAPACITY = 32704;
constexpr uint32_t PACKAGE_HEADER_SIZE = 16;
constexpr uint32_t MESSAGE_HEADER_SIZE = 4;
constexpr uint8_t BLANK = 0x40;

// The wire's 16, 32 and 64-bit fields as unsigned numbers.
uint16_t getU16(Buffer& buffer);
uint32_t getU32(Buffer& buffer);
uint64_t getU64(Buffer& buffer);

// Fixed text(n); trimmed, trailing blanks are cut unless every byte is a blank.
std::string readFixedText(Buffer& buffer, uint32_t n, bool trim);
// A text of length bytes (readText) or a u16 length and its bytes (readShortText), trailing
// blanks cut except the first byte. A length beyond what remains raises "Corrupted string value
// detected, ..." with the position where it was before the call.
std::string readText(Buffer& buffer, uint32_t length);
std::string readShortText(Buffer& buffer);
// u16 CCSID, u32 length, the bytes trimmed as a short text and converted from that CCSID to
// ASCII (unchanged for the ASCII and UTF-8 sets). ccsid (when not null) receives the CCSID.
std::string readCcsidText(Buffer& buffer, uint16_t* ccsid = nullptr);
// u16 length and that many raw bytes. A run over BYTE_RUN_CAPACITY is refused with a log line.
std::string readByteRun(Buffer& buffer);
// u16 length and the bytes; answers length + 2.
int32_t writeShortText(Buffer& buffer, const std::string& text);
void writeByteRun(Buffer& buffer, const std::string& bytes);
// Fixed text(n): the bytes, padded with blanks (or cut) to n.
void writeFixedText(Buffer& buffer, const std::string& text, uint32_t n);
// Trailing blanks cut, the first byte kept.
void trimShortText(std::string& text);

// The character sets whose texts are ASCII or UTF-8 (367, 819, 1208, 1209).
bool isAsciiCcsid(uint16_t ccsid);
// A text of the CCSID reads as UTF-8 as it stands: 367 (ASCII), 1208 and 1209 (UTF-8).
bool isUtf8Ccsid(uint16_t ccsid);
// The shown form of a received text: converted to ASCII, up to its first zero byte.
std::string displayText(const std::string& ebcdic);
// Upper-case hexadecimal digits of the bytes.
std::string hexText(const std::string& bytes);
// printf into a std::string.
std::string formatText(const char* format, ...) __attribute__((__format__(__printf__, 1, 2)));
const char* boolText(bool value);

// The log the readers report refusals to: the process-wide converter's (none before it exists).
util::Log* protocolLog();

// The two name tables (MessageKinds.def's names; 1 "Messaging" ... 9 "DLI"); an unknown key gives
// the empty text.
constexpr const char* getEventName(uint16_t id) { return eventNameOf(id); }
const char* getAttachmentTypeName(uint16_t type);

// The protocol versions of ProtocolVersions.def, by number (43 ... 72) and text ("04.03.00" ...
// "07.02.00"), oldest first.
constexpr int32_t PROTOCOL_VERSIONS[] = {
#define Z_PROTOCOL_VERSION(Number, ...) Number,
#include "technology/zagent/protocol/osr/communication/ProtocolVersions.def"
};
constexpr const char* PROTOCOL_VERSION_TEXTS[] = {
#define Z_PROTOCOL_VERSION(Number, Text, ...) Text,
#include "technology/zagent/protocol/osr/communication/ProtocolVersions.def"
};
constexpr size_t PROTOCOL_VERSION_COUNT = sizeof(PROTOCOL_VERSIONS) / sizeof(PROTOCOL_VERSIONS[0]);
// The newest version: its factory is the agent's default.
constexpr int32_t NEWEST_PROTOCOL_VERSION = PROTOCOL_VERSIONS[PROTOCOL_VERSION_COUNT - 1];
// The number of an eight-character version text, 0 when it is none of the rows.
int32_t protocolVersionNumber(const char* text, size_t length);
const char* protocolVersionText(int32_t number);
// The version whose message factory serves an address space of version number (the row's
// ServedBy); the oldest version for a number that is none of the rows.
int32_t servingProtocolVersion(int32_t number);
// The row of version number in ProtocolVersions.def plus one (a message header's handler row);
// 0 for a number that is none of the rows.
uint8_t protocolVersionRow(int32_t number);

// The correlation tag bytes of Start Linked Path and Insert Link.
struct TagData {
    static constexpr uint8_t ASYNCHRONOUS = 1;
    static constexpr uint8_t CUSTOM_TAG = 2;
    static constexpr uint8_t ROOT_PATH = 4;
    static constexpr uint8_t STRING_TAG = 8;

    uint8_t sensorId = 0;
    uint8_t flags = 0;

    void read(Buffer& buffer);
    bool isStringTag() const { return (flags & STRING_TAG) != 0; }
    std::string toString() const;
};

}  // namespace zagent::protocol::osr::communication
