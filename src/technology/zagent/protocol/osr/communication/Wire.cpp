/*
 * Turns the primitive fields of message bodies into strings and numbers and back, moving the
 * buffer's position as it goes. The length-prefixed readers note the position, read the length and
 * compare it with what remains; on a mismatch they put the position back before throwing. Short
 * and CCSID texts then pass through readText, which trims them, while byte runs are taken raw.
 * Version lookups search parallel tables generated from one list, so an index found in one is
 * valid in the other.
 */
#include "technology/zagent/protocol/osr/communication/Wire.h"

#include <cstdarg>
#include <cstdio>

#include "agent/communication/AbstractByteBuffer.h"
#include "technology/zagent/protocol/osr/StringConv.h"
#include "util/ConnectionError.h"
#include "util/Log.h"

namespace zagent::protocol::osr::communication {

// The casts keep the bits: a length field of 0xFFFF arrives as 65535, not -1, so comparisons with
// the unsigned remainder hold.
uint16_t getU16(Buffer& buffer) { return static_cast<uint16_t>(buffer.getShort()); }
uint32_t getU32(Buffer& buffer) { return static_cast<uint32_t>(buffer.getInt()); }
uint64_t getU64(Buffer& buffer) { return static_cast<uint64_t>(buffer.getLong()); }

namespace {

// Allocates n bytes before reading, so a length from the wire has to be compared with what remains
// before it gets here.
std::string getBytes(Buffer& buffer, uint32_t n) {
    std::string bytes(n, '\0');
    if (n > 0) buffer.get(reinterpret_cast<uint8_t*>(&bytes[0]), n);
    return bytes;
}

[[noreturn]] void corruptedString(uint32_t size, uint32_t remaining) {
    throw util::ConnectionError(PROTOCOL_ERROR,
                                "Corrupted string value detected, string size[%d] is greater than buffer remaining[%d]",
                                static_cast<int32_t>(size), static_cast<int32_t>(remaining));
}

// Indexed by the wire's type number, so the order is fixed; the empty entry at 0 keeps type 1 on
// "Messaging".
constexpr const char* ATTACHMENT_TYPE_NAMES[] = {"",
                                                 "Messaging",
                                                 "Cics Trans",
                                                 "JDBC",
                                                 "SQL",
                                                 "Static SQL",
                                                 "IMS Control Trans",
                                                 "IMS Application Trans",
                                                 "Connection pool",
                                                 "DLI"};

}  // namespace

bool isAsciiCcsid(uint16_t ccsid) { return ccsid == 367 || ccsid == 819 || ccsid == 1208 || ccsid == 1209; }

// 819 is missing here on purpose: its bytes above 0x7F are single characters, not UTF-8 sequences.
bool isUtf8Ccsid(uint16_t ccsid) { return ccsid == 367 || ccsid == 1208 || ccsid == 1209; }

// Stopping at 1 turns three blanks into one blank and leaves an empty text empty.
void trimShortText(std::string& text) {
    size_t end = text.size();
    while (end > 1 && static_cast<uint8_t>(text[end - 1]) == BLANK) --end;
    text.resize(end);
}

std::string readFixedText(Buffer& buffer, uint32_t n, bool trim) {
    std::string text = getBytes(buffer, n);
    if (trim) {
        size_t end = text.size();
        while (end > 0 && static_cast<uint8_t>(text[end - 1]) == BLANK) --end;
        // An end of 0 means that nothing but blanks was found; the field then keeps its full
        // width, unlike trimShortText, which would leave one blank.
        if (end > 0) text.resize(end);
    }
    return text;
}

std::string readText(Buffer& buffer, uint32_t length) {
    if (length > buffer.remaining()) corruptedString(length, buffer.remaining());
    std::string text = getBytes(buffer, length);
    trimShortText(text);
    return text;
}

std::string readShortText(Buffer& buffer) {
    const uint32_t start = buffer.position();
    const uint16_t length = getU16(buffer);
    // Checked here although readText checks again: by then the two length bytes are consumed, and
    // its exception would leave the position behind them.
    if (length > buffer.remaining()) {
        // Taken before rewinding, which would count the length field again: a length of 10 with 4
        // bytes left is reported as 4, not 6.
        const uint32_t remaining = buffer.remaining();
        buffer.setPosition(start);
        corruptedString(length, remaining);
    }
    return readText(buffer, length);
}

std::string readCcsidText(Buffer& buffer, uint16_t* ccsidOut) {
    const uint32_t start = buffer.position();
    const uint16_t ccsid = getU16(buffer);
    // As an unsigned number a negative length becomes huge and fails the comparison below.
    const uint32_t length = static_cast<uint32_t>(buffer.getInt());
    if (length > buffer.remaining()) {
        const uint32_t remaining = buffer.remaining();
        buffer.setPosition(start);
        corruptedString(length, remaining);
    }
    std::string text = readText(buffer, length);
    // Set only once the text has been read, so a refused text leaves the caller's variable as it
    // was.
    if (ccsidOut != nullptr) *ccsidOut = ccsid;
    return isAsciiCcsid(ccsid) ? text : protocol::osr::StringConv::toAscii(text);
}

std::string readByteRun(Buffer& buffer) {
    const uint32_t start = buffer.position();
    const uint16_t length = getU16(buffer);
    // The capacity is tested before the remainder, so a run that breaks both limits is reported as
    // too long. 32704 bytes still pass, 32705 do not.
    if (length > BYTE_RUN_CAPACITY) {
        buffer.setPosition(start);
        util::Log::logAt(protocolLog(), util::Log::WARNING,
                         "Refusing a byte run of %u bytes, longer than its staging area of %u bytes",
                         static_cast<unsigned>(length), static_cast<unsigned>(BYTE_RUN_CAPACITY));
        throw util::ConnectionError(PROTOCOL_ERROR, "Byte run of %u bytes is longer than its staging area of %u bytes",
                                    static_cast<unsigned>(length), static_cast<unsigned>(BYTE_RUN_CAPACITY));
    }
    if (length > buffer.remaining()) {
        const uint32_t remaining = buffer.remaining();
        buffer.setPosition(start);
        corruptedString(length, remaining);
    }
    return getBytes(buffer, length);
}

int32_t writeShortText(Buffer& buffer, const std::string& text) {
    // Cutting at 65535 keeps the prefix equal to the bytes that follow: a text of 70000 bytes is
    // written as 65535, and the answer is 65537.
    const uint16_t length = static_cast<uint16_t>(text.size() > 0xFFFF ? 0xFFFF : text.size());
    buffer.putShort(static_cast<int16_t>(length));
    if (length > 0) buffer.put(reinterpret_cast<const uint8_t*>(text.data()), length);
    return length + 2;
}

void writeByteRun(Buffer& buffer, const std::string& bytes) { writeShortText(buffer, bytes); }

void writeFixedText(Buffer& buffer, const std::string& text, uint32_t n) {
    // substr cuts a long text and resize pads a short one, so exactly n bytes go out: C1 C2 with n
    // = 4 becomes C1 C2 40 40.
    std::string field = text.substr(0, n);
    field.resize(n, static_cast<char>(BLANK));
    if (n > 0) buffer.put(reinterpret_cast<const uint8_t*>(field.data()), n);
}

std::string displayText(const std::string& ebcdic) {
    const size_t end = ebcdic.find('\0');
    return protocol::osr::StringConv::toAscii(ebcdic.data(), end == std::string::npos ? ebcdic.size() : end);
}

std::string hexText(const std::string& bytes) {
    const util::String hex = protocol::osr::StringConv::toHex(bytes.data(), static_cast<int32_t>(bytes.size()));
    return std::string(hex.c_str(), static_cast<size_t>(hex.length()));
}

// Formats twice, first to measure and then to write. The measuring pass uses up its argument list,
// hence the copy. The extra byte holds the terminating zero and is cut off again. An empty result
// or a formatting error gives an empty string.
std::string formatText(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    const int needed = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string out;
    if (needed > 0) {
        out.resize(static_cast<size_t>(needed) + 1);
        std::vsnprintf(&out[0], out.size(), format, args);
        out.resize(static_cast<size_t>(needed));
    }
    va_end(args);
    return out;
}

const char* boolText(bool value) { return value ? "true" : "false"; }

// Looked up on every call, so refusals find the log as soon as the converter exists.
util::Log* protocolLog() {
    protocol::osr::StringConv* conv = protocol::osr::StringConv::getGlobal();
    return conv == nullptr ? nullptr : conv->getLog();
}

const char* getAttachmentTypeName(uint16_t type) {
    return type < sizeof(ATTACHMENT_TYPE_NAMES) / sizeof(ATTACHMENT_TYPE_NAMES[0]) ? ATTACHMENT_TYPE_NAMES[type] : "";
}

int32_t protocolVersionNumber(const char* text, size_t length) {
    // Guards the eight-byte read below; characters after the eighth are ignored.
    if (text == nullptr || length < 8) return 0;
    for (size_t i = 0; i < PROTOCOL_VERSION_COUNT; ++i) {
        if (std::string(text, 8) == PROTOCOL_VERSION_TEXTS[i]) return PROTOCOL_VERSIONS[i];
    }
    return 0;
}

// Answers null for an unknown number, not an empty text as the name tables do, so check it before
// printing.
const char* protocolVersionText(int32_t number) {
    for (size_t i = 0; i < PROTOCOL_VERSION_COUNT; ++i) {
        if (PROTOCOL_VERSIONS[i] == number) return PROTOCOL_VERSION_TEXTS[i];
    }
    return nullptr;
}

// Each row of the list expands to one if statement, so a new version is served without a change
// here.
int32_t servingProtocolVersion(int32_t number) {
#define Z_PROTOCOL_VERSION(Number, Text, Init, LinkedPath, Attachments, Handler, ServedBy) \
    if (number == Number) return ServedBy;
#include "technology/zagent/protocol/osr/communication/ProtocolVersions.def"
    return PROTOCOL_VERSIONS[0];
}

uint8_t protocolVersionRow(int32_t number) {
    for (size_t row = 0; row < PROTOCOL_VERSION_COUNT; ++row) {
        // Adding one keeps 0 free for "not found": version 43, the first row, gives 1.
        if (PROTOCOL_VERSIONS[row] == number) return static_cast<uint8_t>(row + 1);
    }
    return 0;
}

// The sensor id comes first on the wire. Flag bits are stored undecoded: flags of 9 mean
// asynchronous plus string tag.
void TagData::read(Buffer& buffer) {
    sensorId = buffer.get();
    flags = buffer.get();
}

std::string TagData::toString() const {
    return formatText("tag data[sensorId=%x, asynch=%s, customTag=%s, rootPath=%s, stringTag=%s]", sensorId,
                      boolText((flags & ASYNCHRONOUS) != 0), boolText((flags & CUSTOM_TAG) != 0),
                      boolText((flags & ROOT_PATH) != 0), boolText((flags & STRING_TAG) != 0));
}

}  // namespace zagent::protocol::osr::communication
