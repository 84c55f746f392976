/*
 * Turns service messages into fields and back into bytes: ping, registration, statistics, control,
 * clock tick, remote-agent payload, bootstrap request, log information, metrics and thread
 * mapping. Each read takes only the body, and each serialize writes the header first and then its
 * fields. Counts and payload lengths are compared with the remaining bytes before a list or
 * payload is stored, and a bad one throws a ConnectionError. The registration messages build on
 * one another, and the version number read first decides which later fields follow. A control
 * message can also come straight from a connection, and both of its ways in meet in parsePayload.
 */
#include "technology/zagent/protocol/osr/communication/ServiceMessages.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdlib>

#include "agent/communication/AbstractByteBuffer.h"
#include "technology/zagent/protocol/osr/StringConv.h"
#include "util/ConnectionError.h"
#include "util/Log.h"
#include "util/String.h"

namespace zagent::protocol::osr::communication {

namespace {

// Refuses a list of count entries of size bytes that the remaining bytes cannot hold.
void requireEntries(Buffer& buffer, uint32_t count, uint32_t size, const char* what) {
    // The product is formed in 64 bits, because a 32-bit product could wrap to a small number and
    // pass the test.
    if (static_cast<uint64_t>(count) * size > buffer.remaining()) {
        throw util::ConnectionError(PROTOCOL_ERROR, "%s: %u entries of %u bytes exceed the %u bytes remaining", what,
                                    count, size, buffer.remaining());
    }
}

// A list of count entries after a header of header bytes that no writer could have sized in 16
// bits is refused.
void requireWireSize(uint32_t header, uint32_t count, uint32_t size, const char* what) {
    // The cast widens the whole sum to 64 bits. For a list with a header of 6 and 10 entries of 12
    // bytes, 126 is compared with the maximum.
    if (header + static_cast<uint64_t>(count) * size > static_cast<uint64_t>(MessageHeader::MAX_WIRE_SIZE)) {
        throw util::ConnectionError(PROTOCOL_ERROR, "%s: %u entries of %u bytes exceed the largest message size %i",
                                    what, count, size, MessageHeader::MAX_WIRE_SIZE);
    }
}

std::string lowerCase(std::string text) {
    // tolower accepts only EOF and values an unsigned char can hold, so a byte above 0x7F must not
    // arrive as a negative number.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A decimal number of digits only, within low..high.
bool inRange(const std::string& text, long low, long high) {
    // Nine digits give at most 999999999, which fits even a 32-bit long, so strtol cannot overflow
    // below.
    if (text.empty() || text.size() > 9) return false;
    // strtol alone would accept leading blanks and a sign and would stop at the first other
    // character, so texts such as "+60" or "60s" are turned away here.
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    const long value = std::strtol(text.c_str(), nullptr, 10);
    return value >= low && value <= high;
}

}  // namespace

// Serves display only. An unknown number gives "N/A" instead of failing, which matters because a
// message that was just reset has type 0 and may still be printed.
const char* subsystemTypeName(int32_t type) {
    switch (type) {
        case 1: return "CICS";
        case 2: return "DB2";
        case 3: return "IMS Control Region";
        case 4: return "Osr";
        case 5: return "IMS Application Region";
        case 6: return "IMS Connect";
        case 7: return "TolvarAgent";
        case 8: return "PellinAgent";
        default: return "N/A";
    }
}

// Ping

void PingMessage::reset() {
    MessageHeader::reset();
    data_.clear();
}

void PingMessage::read(Buffer& buffer) { data_ = readByteRun(buffer); }

std::string PingMessage::toString() const {
    // The data can hold bytes of any value, including zero, so it is printed as hexadecimal
    // digits.
    const std::string hex = hexText(data_);
    return formatText("%s data=%*.*s", MessageHeader::toString().c_str(), static_cast<int>(hex.size()),
                      static_cast<int>(hex.size()), hex.c_str());
}

// Init

void AbstractInitMessage::reset() {
    MessageHeader::reset();
    // Only the pointer is forgotten; nothing is released here.
    owner_ = nullptr;
}

void InitMessage::clearFields() {
    // The reset value is a full text of 8 characters, the width that serialize writes for the
    // version.
    version_ = "04.03.00";
    subsystemType_ = 0;
    ccsid_ = 0;
    subsystem_.clear();
    jobname_.clear();
    snaId_.clear();
    smfId_.clear();
}

void InitMessage::reset() {
    AbstractInitMessage::reset();
    clearFields();
}

void InitMessage::read(Buffer& buffer) {
    // The version is the one text converted to ASCII on arrival, and serialize turns it back to
    // EBCDIC. The other texts are written out again without a conversion.
    version_ = protocol::osr::StringConv::toAscii(readFixedText(buffer, 8, false));
    // Tested before anything else is read, because the derived messages choose their further
    // fields by this number. A version that yields 0 gives them nothing to choose by.
    if (getVersionNumber() == 0) {
        throw util::ConnectionError(PROTOCOL_ERROR,
                                    "ASID[%i] is trying to register with an invalid protocol version number: %*.*s.",
                                    static_cast<int>(getAsid()), 8, 8, version_.c_str());
    }
    subsystemType_ = buffer.get();
    // The type is already stored when this throws, while the fields after it keep their earlier
    // values. A message whose read failed should therefore be reset before it is used again.
    if (subsystemType_ < MIN_SUBSYSTEM_TYPE || subsystemType_ > MAX_SUBSYSTEM_TYPE) {
        throw util::ConnectionError(
            PROTOCOL_ERROR, "ASID[%i] is trying to register with an invalid subsystem type number: %d, valid range: [%d-%d]",
            static_cast<int>(getAsid()), static_cast<int>(subsystemType_), MIN_SUBSYSTEM_TYPE, MAX_SUBSYSTEM_TYPE);
    }
    ccsid_ = getU16(buffer);
    subsystem_ = readFixedText(buffer, 4, true);
    jobname_ = readFixedText(buffer, 8, false);
    snaId_ = readFixedText(buffer, 17, false);
    smfId_ = readFixedText(buffer, 4, true);
}

// The order and widths must mirror read: 8 + 1 + 2 + 4 + 8 + 17 + 4 makes 44 bytes after the
// header.
int32_t InitMessage::serialize(Buffer& buffer) {
    MessageHeader::serialize(buffer);
    writeFixedText(buffer, protocol::osr::StringConv::toEbcdic(version_), 8);
    buffer.put(subsystemType_);
    buffer.putShort(static_cast<int16_t>(ccsid_));
    writeFixedText(buffer, subsystem_, 4);
    writeFixedText(buffer, jobname_, 8);
    writeFixedText(buffer, snaId_, 17);
    writeFixedText(buffer, smfId_, 4);
    return InitMessage::WIRE_SIZE;
}

std::string InitMessage::toString() const {
    return formatText("%s version=%*.*s, type=%s, CCSID=%d, subsystem=%s, jobname=%s, snaId=%s",
                      MessageHeader::toString().c_str(), 8, 8, version_.c_str(), subsystemTypeName(subsystemType_),
                      static_cast<int>(ccsid_), displayText(subsystem_).c_str(), displayText(jobname_).c_str(),
                      displayText(snaId_).c_str());
}

void Init56Message::reset() {
    InitMessage::reset();
    addressSpaceVersion_.clear();
    regionId_ = 0;
}

// Common part of the reads of Init56Message and Init63Message. For a version below 56 the two
// extra fields are not touched and keep what they held, so a reused message needs a reset first.
void Init56Message::readInit56(Buffer& buffer) {
    InitMessage::read(buffer);
    if (getVersionNumber() >= 56) {
        addressSpaceVersion_ = readFixedText(buffer, 2, true);
        regionId_ = getU16(buffer);
    }
}

void Init56Message::read(Buffer& buffer) { readInit56(buffer); }

// Adds 2 + 2 = 4 bytes to the base form without looking at the version; MutableInit63Message makes
// the choice by version.
void Init56Message::write56(Buffer& buffer) {
    InitMessage::serialize(buffer);
    writeFixedText(buffer, addressSpaceVersion_, 2);
    buffer.putShort(static_cast<int16_t>(regionId_));
}

int32_t Init56Message::serialize(Buffer& buffer) {
    write56(buffer);
    // The size returned by InitMessage::serialize covers only the shorter form, so write56 ignores
    // it and the full size is returned here.
    return Init56Message::WIRE_SIZE;
}

std::string Init56Message::toString() const {
    const std::string region = isPellinAgent() ? std::string("PellinAgent") : formatText("regionId=%i", regionId_);
    return formatText("%s %s, addressSpaceVersion=%s", InitMessage::toString().c_str(), region.c_str(),
                      displayText(addressSpaceVersion_).c_str());
}

void Init63Message::reset() {
    Init56Message::reset();
    cpuModel_.clear();
    cpuSerialNumber_.clear();
    lparName_.clear();
}

void Init63Message::read(Buffer& buffer) {
    readInit56(buffer);
    // The blocks build up by version: 55 has neither extra block, 60 has only the one read by
    // readInit56, and 63 has both.
    if (getVersionNumber() >= 63) {
        cpuModel_ = readFixedText(buffer, 4, true);
        cpuSerialNumber_ = readFixedText(buffer, 6, true);
        lparName_ = readFixedText(buffer, 8, true);
    }
}

int32_t Init63Message::serialize(Buffer& buffer) {
    // The shared 56 fields must come first, as in read; the three texts then add 4 + 6 + 8 = 18
    // bytes.
    write56(buffer);
    writeFixedText(buffer, cpuModel_, 4);
    writeFixedText(buffer, cpuSerialNumber_, 6);
    writeFixedText(buffer, lparName_, 8);
    return Init63Message::WIRE_SIZE;
}

// Has to choose by the same rule as serialize, so that the stated size and the written bytes
// agree. Version 60 selects the Init56Message form in both, and a version number of 0 counts as
// the newest form.
int32_t MutableInit63Message::getWireSize() const {
    const int32_t version = getVersionNumber();
    if (version == 0 || version >= 63) return Init63Message::WIRE_SIZE;
    return version >= 56 ? Init56Message::WIRE_SIZE : InitMessage::WIRE_SIZE;
}

int32_t MutableInit63Message::serialize(Buffer& buffer) {
    const int32_t version = getVersionNumber();
    // The calls name their class to bypass virtual dispatch. A plain call to serialize would land
    // in this method again and never end.
    if (version == 0 || version >= 63) return Init63Message::serialize(buffer);
    return version >= 56 ? Init56Message::serialize(buffer) : InitMessage::serialize(buffer);
}

std::string Init63Message::toString() const {
    return formatText("%s cpuModel=%s, cpuSerialNumber=%s, lparName=%s", Init56Message::toString().c_str(),
                      displayText(cpuModel_).c_str(), displayText(cpuSerialNumber_).c_str(),
                      displayText(lparName_).c_str());
}

// Statistics

void StatisticsMessage::read(Buffer& buffer) {
    // The list is emptied first, so reading into a used message replaces the entries and does not
    // add to them.
    entries_.clear();
    const uint16_t count = getU16(buffer);
    // Checked before reserve, so a false count neither claims memory nor drives the loop past the
    // data. Each pass below takes 2 + 4 * 8 = 34 bytes, which ENTRY_SIZE has to match.
    requireEntries(buffer, count, ENTRY_SIZE, "Statistics");
    entries_.reserve(count);
    for (uint16_t i = 0; i < count; ++i) {
        Entry entry{};
        entry.id = getU16(buffer);
        entry.count = getU64(buffer);
        entry.minimum = getU64(buffer);
        entry.maximum = getU64(buffer);
        entry.sum = getU64(buffer);
        entries_.push_back(entry);
    }
}

std::string StatisticsMessage::toString() const {
    std::string list;
    for (size_t i = 0; i < entries_.size(); ++i) {
        const Entry& e = entries_[i];
        list += formatText("Entry[%i] id=%i, count=%" PRIu64 ", min=%" PRIu64 ", max=%" PRIu64 ", sum=%" PRIu64 " ",
                           static_cast<int>(i), static_cast<int>(e.id), e.count, e.minimum, e.maximum, e.sum);
    }
    return formatText("%s number of statistic entries=%i [%s]", MessageHeader::toString().c_str(),
                      static_cast<int>(entries_.size()), list.c_str());
}

// Control

void ControlMessage::reset() {
    MessageHeader::reset();
    action_ = 0;
    payloadLength_ = 0;
    value_ = DEFAULT_VALUE;
    key_.clear();
    keyValue_.clear();
    errorText_.clear();
}

// Reads from a buffer that already holds the message, using the wire size taken from its header. A
// bad size throws here, whereas receive returns false for it.
void ControlMessage::read(Buffer& buffer) {
    const int32_t wireSize = getReceivedWireSize();
    // This test has to come before the subtraction below, where a negative difference would become
    // a huge unsigned length.
    if (wireSize < WIRE_SIZE) {
        util::Log::logAt(protocolLog(), util::Log::WARNING, "Refusing a control message of wire size %d, below %d",
                         wireSize, WIRE_SIZE);
        throw util::ConnectionError(PROTOCOL_ERROR, "Control message of wire size %d, below %d", wireSize, WIRE_SIZE);
    }
    action_ = buffer.get();
    const uint32_t length = static_cast<uint32_t>(wireSize - WIRE_SIZE);
    // Two limits apply: the local array, which a longer payload would overrun, and the bytes
    // really present. A payload of exactly PAYLOAD_CAPACITY is accepted and leaves no room for an
    // added zero byte, so parsePayload works by length.
    if (length > PAYLOAD_CAPACITY || length > buffer.remaining()) {
        util::Log::logAt(protocolLog(), util::Log::WARNING,
                         "Refusing a control message payload of %u bytes (capacity %u, remaining %u)", length,
                         PAYLOAD_CAPACITY, buffer.remaining());
        throw util::ConnectionError(PROTOCOL_ERROR, "Control message payload of %u bytes exceeds its buffer", length);
    }
    uint8_t payload[PAYLOAD_CAPACITY];
    if (length > 0) buffer.get(payload, length);
    parsePayload(payload, length);
}

// Takes the fixed header and then the payload directly from the connection. False means that the
// size was refused and action_ is 0. A key/value pair with bad content still returns true and is
// reported through the error text only.
bool ControlMessage::receive(util::Connection& connection) {
    reset();
    char bytes[PAYLOAD_CAPACITY] = {};
    connection.receiveExact(bytes, RECEIVE_HEADER_SIZE, false);
    // The size is sent high byte first. The casts keep bytes above 0x7F from turning negative:
    // 0x01 and 0x2C give 256 + 44 = 300.
    const int32_t wireSize =
        (static_cast<uint8_t>(bytes[PACKAGE_HEADER_SIZE]) << 8) | static_cast<uint8_t>(bytes[PACKAGE_HEADER_SIZE + 1]);
    action_ = static_cast<uint8_t>(bytes[RECEIVE_HEADER_SIZE - 1]);
    if (wireSize < WIRE_SIZE) {
        util::Log::logAt(protocolLog(), util::Log::WARNING,
                         "ControlMessage::receive - refusing a control message of wire size %d, below %d", wireSize,
                         WIRE_SIZE);
        action_ = 0;
        return false;
    }
    const uint32_t length = static_cast<uint32_t>(wireSize - WIRE_SIZE);
    if (length > PAYLOAD_CAPACITY) {
        util::Log::logAt(protocolLog(), util::Log::WARNING,
                         "ControlMessage::receive - refusing a control payload of %u bytes, above its buffer of %u",
                         length, PAYLOAD_CAPACITY);
        // Drop the payload so that the next message starts where it should.
        for (uint32_t left = length; left > 0;) {
            // The array is reused as scratch space, one capacity at a time. The 16-bit size bounds
            // the loop, as fewer than 65536 bytes can be left to drop.
            const uint32_t chunk = std::min<uint32_t>(left, PAYLOAD_CAPACITY);
            connection.receiveExact(bytes, chunk, false);
            left -= chunk;
        }
        action_ = 0;
        return false;
    }
    // The array still holds the fixed header, which is wiped before the payload takes its place.
    std::fill(bytes, bytes + sizeof bytes, '\0');
    if (length > 0) connection.receiveExact(bytes, length, false);
    parsePayload(reinterpret_cast<const uint8_t*>(bytes), length);
    return true;
}

// Expects a single byte for ACTION_VALUE, and a key, a zero byte, a value and a zero byte for
// ACTION_KEY_VALUE. Other actions ignore their payload. Bad pairs are recorded in errorText_ and
// do not throw, so callers have to look there.
void ControlMessage::parsePayload(const uint8_t* payload, uint32_t length) {
    payloadLength_ = length;
    if (action_ == ACTION_VALUE) {
        // With another length, value_ keeps what it had, which is DEFAULT_VALUE after a reset, and
        // no error is recorded.
        if (length == 1) value_ = payload[0];
        return;
    }
    if (action_ != ACTION_KEY_VALUE) return;
    // The shortest usable pair has one character each for key and value plus two zero bytes, which
    // makes 4.
    if (length < 4) {
        errorText_ = formatText("Control action[%d] invalid key/value pair - too short", action_);
        return;
    }
    uint32_t keyLength = 0;
    while (keyLength < length && payload[keyLength] != 0) ++keyLength;
    // No zero byte was found, so the key has no end and a value cannot be located.
    if (keyLength >= length) {
        errorText_ = formatText("Control action[%d] invalid key/value pair - wrong format", action_);
        return;
    }
    if (keyLength == 0) {
        errorText_ = formatText("Control action[%d] invalid key/value pair - bad key", action_);
        return;
    }
    // A difference of exactly 2 leaves one byte after the key's zero byte, room for the closing
    // zero only. The key and value then stay as they were, empty after a reset, and validate
    // records the error.
    if (length - keyLength != 2) {
        // A key whose zero byte ends the payload leaves no room for a value.
        const uint32_t most = length - keyLength > 2 ? length - keyLength - 2 : 0;
        // For "osrversion", a zero byte, "1" and a zero byte the length is 13, so most is 13 - 10
        // - 2 = 1. The last payload byte is thus not counted as part of the value.
        const uint8_t* value = payload + keyLength + 1;
        uint32_t valueLength = 0;
        while (valueLength < most && value[valueLength] != 0) ++valueLength;
        // Both texts are lowered because validate compares with lower-case names, which makes the
        // sender's spelling irrelevant.
        key_ = lowerCase(std::string(reinterpret_cast<const char*>(payload), keyLength));
        keyValue_ = lowerCase(std::string(reinterpret_cast<const char*>(value), valueLength));
    }
    validate();
}

// Accepts only the keys listed here. Key and value stay set when they are refused, so a filled
// pair alone does not mean that it was accepted.
void ControlMessage::validate() {
    bool valid = !key_.empty() && !keyValue_.empty();
    if (valid) {
        // These keys take any value that is not empty; no range is checked for them.
        if (key_ == "debugpingnative" || key_ == "debugpellinoutboundnative" || key_ == "osrversion") {
            valid = true;
        } else if (key_ == "plnlatencytimeout") {
            valid = inRange(keyValue_, 10, 30);
        } else if (key_ == "transactiontimeout" || key_ == "osrheartbeatintervalsec") {
            // Both bounds are included: 60 and 300 pass, 59 and 301 do not.
            valid = inRange(keyValue_, 60, 300);
        } else {
            valid = false;
        }
    }
    if (!valid) {
        errorText_ = formatText("Control action[%d] %s=%s is invalid or out of range", action_, key_.c_str(),
                                keyValue_.c_str());
    }
}

// Writes only the header and the action, so the size is fixed whatever value or pair the message
// holds.
int32_t ControlMessage::serialize(Buffer& buffer) {
    MessageHeader::serialize(buffer);
    buffer.put(action_);
    return WIRE_SIZE;
}

std::string ControlMessage::toString() const {
    return formatText("%s action=%x key='%s' value='%s'", MessageHeader::toString().c_str(), action_, key_.c_str(),
                      keyValue_.c_str());
}

// Remote time provider and no-op

void RemoteTimeProviderMessage::read(Buffer& buffer) { clockTick_ = getU64(buffer); }

int32_t RemoteTimeProviderMessage::serialize(Buffer& buffer) {
    MessageHeader::serialize(buffer);
    // The cast only changes the type and keeps all 64 bits, so reading the value as unsigned gives
    // the same number.
    buffer.putLong(static_cast<int64_t>(clockTick_));
    return WIRE_SIZE;
}

std::string RemoteTimeProviderMessage::toString() const {
    return formatText("%s clockTick=%" PRIu64, MessageHeader::toString().c_str(), clockTick_);
}

// Remote-agent payload

AbstractRemoteAgentMessage::AbstractRemoteAgentMessage() : util::Connection(nullptr, 64) {
    // This only saves early reallocations; the payload can grow beyond INITIAL_CAPACITY.
    payload_.reserve(INITIAL_CAPACITY);
    setCharset(util::Connection::CCSID_ASCII);
}

void AbstractRemoteAgentMessage::read(Buffer& buffer) {
    const uint64_t length = getU64(buffer);
    // Both tests use the full 64-bit length, before it is narrowed to 32 bits for the copy.
    if (length > buffer.remaining() || length > MAX_PAYLOAD) {
        throw util::ConnectionError(PROTOCOL_ERROR, "Remote agent payload of %" PRIu64 " bytes, %u remaining", length,
                                    buffer.remaining());
    }
    payload_.assign(static_cast<size_t>(length), '\0');
    if (length > 0) buffer.get(reinterpret_cast<uint8_t*>(&payload_[0]), static_cast<uint32_t>(length));
}

int32_t AbstractRemoteAgentMessage::serialize(Buffer& buffer) {
    MessageHeader::serialize(buffer);
    buffer.putLong(static_cast<int64_t>(payload_.size()));
    if (!payload_.empty()) buffer.put(reinterpret_cast<const uint8_t*>(payload_.data()), static_cast<uint32_t>(payload_.size()));
    return getWireSize();
}

// The transfer calls of this Connection move no data: the three with a status report success with
// zero bytes. Content gets into payload_ through the write methods or through read.
apr_status_t AbstractRemoteAgentMessage::sendTo(const char* /*bytes*/, apr_size_t* n) {
    *n = 0;
    return APR_SUCCESS;
}

apr_status_t AbstractRemoteAgentMessage::receiveFrom(char* /*buffer*/, apr_size_t* n) {
    *n = 0;
    return APR_SUCCESS;
}

apr_status_t AbstractRemoteAgentMessage::sendExactOnce(const char* /*bytes*/, apr_size_t* n) {
    *n = 0;
    return APR_SUCCESS;
}

// Returns without filling the buffer, so a caller finds its old content there.
void AbstractRemoteAgentMessage::receiveExact(char* /*buffer*/, apr_size_t /*n*/, bool /*keepOpen*/) {}

// Converts only the file content, in place and byte for byte, so the length fields stay right. A
// payload that does not start with 1 or is too short for the layout is left unchanged.
void AbstractRemoteAgentMessage::convertFileContentToEbcdic() {
    const auto bigEndian = [this](size_t at, int bytes) {
        uint64_t value = 0;
        for (int i = 0; i < bytes; ++i) value = (value << 8) | static_cast<uint8_t>(payload_[at + static_cast<size_t>(i)]);
        return value;
    };
    // available (1), character set (2), name length (4)
    if (payload_.size() < 7 || payload_[0] != 1) return;
    // The name length sits in bytes 3 to 6, behind the flag byte and the two bytes of the
    // character set.
    const uint64_t nameLength = bigEndian(3, 4);
    // the name, three times (24), content length (4), parity (4)
    if (nameLength > payload_.size() - 7 || payload_.size() - 7 - nameLength < 32) return;
    // The test above ensures that the 24 + 8 = 32 bytes after the name exist. With a name of 5
    // bytes the content length is at 7 + 5 + 24 = 36 and the content starts at 44.
    const size_t lengthAt = 7 + static_cast<size_t>(nameLength) + 24;
    const size_t contentAt = lengthAt + 8;
    // A stated length beyond the end of the payload is cut to the bytes that are there, so the
    // loop stays inside the string.
    const size_t content = std::min<uint64_t>(bigEndian(lengthAt, 4), payload_.size() - contentAt);
    for (size_t i = contentAt; i < contentAt + content; ++i) {
        payload_[i] = static_cast<char>(util::asciiToEbcdic(static_cast<unsigned char>(payload_[i])));
    }
}

// Appends the lowest bytes of the value, highest first, whatever the byte order of the machine:
// 0x0102 in 2 bytes becomes 01 02. The conversion above reads numbers in the same order.
void AbstractRemoteAgentMessage::append(uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) payload_.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

void AbstractRemoteAgentMessage::writeInt(int32_t value) { append(static_cast<uint32_t>(value), 4); }

void AbstractRemoteAgentMessage::writeShort(int16_t value) { append(static_cast<uint16_t>(value), 2); }

void AbstractRemoteAgentMessage::writeLong(int64_t value) { append(static_cast<uint64_t>(value), 8); }

// Carries a flag and not a number: every non-zero value is stored as 1, so 5 arrives as 1.
void AbstractRemoteAgentMessage::writeByte(uint8_t value) { payload_.push_back(static_cast<char>(value != 0 ? 1 : 0)); }

void AbstractRemoteAgentMessage::write(const void* bytes, uint32_t n) {
    if (bytes != nullptr && n > 0) payload_.append(static_cast<const char*>(bytes), n);
}

// Writes the character set, the length and the characters without a closing zero, so "abc" takes 2
// + 4 + 3 = 9 bytes. A null text is written like an empty one and still takes 6 bytes.
void AbstractRemoteAgentMessage::writeString(const char* text) {
    const std::string value = text == nullptr ? std::string() : std::string(text);
    append(util::Connection::CCSID_ASCII, 2);
    append(static_cast<uint32_t>(value.size()), 4);
    payload_.append(value);
}

// Bootstrap request

void BootstrapRequestMessage::reset() {
    AbstractInitMessage::reset();
    os_ = arch_ = apiBits_ = techType_ = 0;
}

void BootstrapRequestMessage::read(Buffer& buffer) {
    os_ = buffer.get();
    arch_ = buffer.get();
    apiBits_ = buffer.get();
    techType_ = buffer.get();
}

std::string BootstrapRequestMessage::toString() const {
    return formatText("%s, os=%x, arch=%x, apiBits=%x, techType=%x", MessageHeader::toString().c_str(), os_, arch_,
                      apiBits_, techType_);
}

// Log information

int32_t LogInfoMessage::getWireSize() const {
    // The size follows the texts and must match what serialize writes. Texts of 8, 4 and 12 bytes
    // give 10 + 24 = 34.
    return static_cast<int32_t>(10 + timeStamp_.size() + agentName_.size() + logFileName_.size());
}

void LogInfoMessage::reset() {
    MessageHeader::reset();
    timeStamp_.clear();
    agentName_.clear();
    logFileName_.clear();
}

void LogInfoMessage::read(Buffer& buffer) {
    timeStamp_ = readShortText(buffer);
    agentName_ = readShortText(buffer);
    logFileName_ = readShortText(buffer);
}

int32_t LogInfoMessage::serialize(Buffer& buffer) {
    // The result is summed from what each write reports, not taken from getWireSize.
    int32_t written = MessageHeader::serialize(buffer);
    written += writeShortText(buffer, timeStamp_);
    written += writeShortText(buffer, agentName_);
    written += writeShortText(buffer, logFileName_);
    return written;
}

std::string LogInfoMessage::toString() const {
    return formatText("%s PellinAgentLogFile=%s, PellinTimeStamp=%s, PellinAgentNamee=%s",
                      MessageHeader::toString().c_str(), displayText(logFileName_).c_str(),
                      displayText(timeStamp_).c_str(), displayText(agentName_).c_str());
}

// Metrics

MetricMessage::MetricMessage(const std::vector<Metric>& metrics) {
    // Goes through add, so of several entries with one id only the last survives.
    for (const Metric& metric : metrics) add(metric.first, metric.second);
}

// Keeps ids unique: an older entry with the id is removed and the new one goes to the end. With
// 1=10 and 2=20 held, adding 1=30 leaves 2=20, 1=30.
void MetricMessage::add(uint32_t id, uint64_t value) {
    metrics_.erase(std::remove_if(metrics_.begin(), metrics_.end(), [id](const Metric& m) { return m.first == id; }),
                   metrics_.end());
    metrics_.emplace_back(id, value);
}

void MetricMessage::read(Buffer& buffer) {
    metrics_.clear();
    const uint16_t count = getU16(buffer);
    // The first check is against the largest possible message, the second against the bytes really
    // received. Both run before the first entry is read.
    requireWireSize(6, count, ENTRY_SIZE, "Metric");
    requireEntries(buffer, count, ENTRY_SIZE, "Metric");
    for (uint16_t i = 0; i < count; ++i) {
        // The id is read in a statement of its own because the order in which function arguments
        // are evaluated is not fixed; two reads inside one call could swap id and value.
        const uint32_t id = getU32(buffer);
        add(id, getU64(buffer));
    }
}

int32_t MetricMessage::serialize(Buffer& buffer) {
    MessageHeader::serialize(buffer);
    // The count travels in 16 bits, so the list must not hold more than 65535 entries.
    buffer.putShort(static_cast<int16_t>(metrics_.size()));
    for (const Metric& metric : metrics_) {
        buffer.putInt(static_cast<int32_t>(metric.first));
        buffer.putLong(static_cast<int64_t>(metric.second));
    }
    return getWireSize();
}

std::string MetricMessage::toString() const {
    std::string text = MessageHeader::toString();
    for (const Metric& metric : metrics_) {
        // Ids above LAST_DECIMAL_ID are printed in hexadecimal, the others in decimal, so equal
        // digits in a log can mean different ids.
        text += metric.first > LAST_DECIMAL_ID ? formatText(" [metricID=%x, value=%" PRIu64 "]", metric.first, metric.second)
                                               : formatText(" [metricID=%i, value=%" PRIu64 "]",
                                                            static_cast<int>(metric.first), metric.second);
    }
    return text;
}

// Thread mapping

void PellinThreadMappingMessage::read(Buffer& buffer) {
    mapper_.clear();
    const uint16_t count = getU16(buffer);
    requireWireSize(6, count, ENTRY_SIZE, "Thread mapping");
    requireEntries(buffer, count, ENTRY_SIZE, "Thread mapping");
    for (uint16_t i = 0; i < count; ++i) {
        // Read ahead of the call for the same reason as the metric id: the first four bytes must
        // end up as the first argument.
        const uint32_t tcb = getU32(buffer);
        mapper_.setMapping(tcb, getU32(buffer));
    }
}

int32_t PellinThreadMappingMessage::serialize(Buffer& buffer) {
    MessageHeader::serialize(buffer);
    buffer.putShort(static_cast<int16_t>(mapper_.pairs().size()));
    // Each pair takes 4 + 4 = 8 bytes, in the order in which read expects them.
    for (const auto& pair : mapper_.pairs()) {
        buffer.putInt(static_cast<int32_t>(pair.first));
        buffer.putInt(static_cast<int32_t>(pair.second));
    }
    return getWireSize();
}

std::string PellinThreadMappingMessage::toString() const {
    std::string text = MessageHeader::toString();
    for (const auto& pair : mapper_.pairs()) {
        text += formatText(" [tcb=%x, metricId=%i]", pair.first, static_cast<int>(pair.second));
    }
    return text;
}

}  // namespace zagent::protocol::osr::communication
