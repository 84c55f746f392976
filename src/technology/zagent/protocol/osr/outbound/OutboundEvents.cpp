/*
 * Turns events for the mainframe side into wire messages, reads them back and renders them as
 * text. A derived serialize first calls the base one, which remembers where the message starts and
 * writes the header, then adds its body, counts the bytes and patches the total through
 * writeLength. The constructors that take a buffer read the body alone, so the header must be
 * consumed before them. SensorPropertyEvent may write nothing and return 0, and RawDataEvent goes
 * out without a header. Serializing changes the event's own fields, so two threads must not
 * serialize one event at once.
 */
#include "technology/zagent/protocol/osr/outbound/OutboundEvents.h"

#include <cstring>

#include "agent/communication/AbstractByteBuffer.h"
#include "technology/zagent/protocol/osr/StringConv.h"
#include "technology/zagent/protocol/osr/communication/Wire.h"
#include "util/Connection.h"

namespace zagent::protocol::osr::outbound {

namespace oc = protocol::osr::communication;
using oc::getU16;
using oc::getU32;

namespace {

// The u16 total length and the u16 type with its flags; the length counts these 4 bytes too.
constexpr int32_t HEADER_SIZE = 4;

// The buffer's put methods take signed integers. The cast keeps the bits, so 0xFFFE is passed as
// -2 and still goes out as 0xFFFE.
void putU16(Buffer& buffer, uint32_t value) { buffer.putShort(static_cast<int16_t>(value & 0xFFFF)); }
void putU32(Buffer& buffer, uint32_t value) { buffer.putInt(static_cast<int32_t>(value)); }

std::string getRaw(Buffer& buffer, uint32_t n) {
    // Sized before the read so that get can fill the string's own storage. Zero bytes in the data
    // are kept, as the length comes from n.
    std::string bytes(n, '\0');
    if (n > 0) buffer.get(reinterpret_cast<uint8_t*>(&bytes[0]), n);
    return bytes;
}

// u16 length and the bytes, untrimmed.
std::string getShortBytes(Buffer& buffer) { return getRaw(buffer, getU16(buffer)); }

// A text value that may be sent: not empty and not beginning with a backslash.
bool sendable(const std::string& text) { return !text.empty() && text[0] != '\\'; }

// An unlisted reason gives an empty text and not null, because toString formats the result with
// %s; the number is shown there in either case.
const char* terminationText(uint16_t reason) {
    switch (reason) {
        case TerminationEvent::MISSING_AGENT_PARAMETER:
            return "Missing TolvarAgent parameter";
        case TerminationEvent::SMO_UNRESPONSIVE:
            return "SMO is unresponsive.";
        case TerminationEvent::RESTART_REQUESTED:
            return "Restart requested.";
        default:
            return "";
    }
}

std::string fixedShown(const std::string& text) { return oc::displayText(text); }

}  // namespace

// Types without a name, 4 among them, give an empty string and not null; BaseEvent::toString tests
// the first character to notice this.
const char* getOutboundEventName(int32_t type) {
    switch (type) {
        case 1:
            return "Ping";
        case 2:
            return "Sensor Property";
        case 3:
            return "Flow Control";
        case 5:
            return "InitD";
        case 6:
            return "Sensor Status";
        case 7:
            return "UnInit";
        case 8:
            return "Connect";
        case 9:
            return "Disconnect";
        case 10:
            return "Ping Delay";
        case 11:
            return "Sensor List";
        case 12:
            return "Termination";
        case 13:
            return "Log Info";
        case 96:
            return "List Log Files";
        case 97:
            return "Send Log File";
        case 98:
            return "Controller Noop";
        default:
            return "";
    }
}

// ---- BaseEvent

std::string BaseEvent::toString() const {
    const char* name = getOutboundEventName(type_);
    if (*name != '\0') return name;
    return oc::formatText("No event type definition available for type=%i", type_);
}

int32_t BaseEvent::serialize(Buffer& buffer) {
    // Kept so that writeLength can come back to the two skipped bytes once the size of the body is
    // known.
    sizePosition_ = static_cast<int32_t>(buffer.position());
    buffer.skip(2);
    // The flags are merged into type_ itself: type 2 with flags 0x8000 is written, and kept, as
    // 0x8002. Serializing again repeats the same OR and changes nothing.
    type_ = static_cast<int32_t>(static_cast<uint32_t>(type_) | flags_);
    putU16(buffer, static_cast<uint32_t>(type_));
    // An event without a body goes out as a complete header; a body's writer overwrites this.
    writeLength(buffer, HEADER_SIZE);
    return HEADER_SIZE;
}

// Writes at the remembered position and not at the current one, so it can be called again as the
// body grows, and the last call decides. With a negative position there is no length field to
// fill. The low 16 bits are stored, so a message has to stay within 65535 bytes for the field to
// hold its true length.
void BaseEvent::writeLength(Buffer& buffer, int32_t size) const {
    if (sizePosition_ < 0) return;
    buffer.putShort(static_cast<uint32_t>(sizePosition_), static_cast<int16_t>(size & 0xFFFF));
}

// ---- PingEvent

PingEvent::PingEvent(const std::string& data, uint16_t asid) : BaseEvent(TYPE), data_(data.substr(0, 8)), asid_(asid) {
    // With the substr above this gives exactly 8 bytes, the number serialize copies without
    // checking: a text of 3 bytes gets five zero bytes, one of 10 loses its last two.
    data_.resize(8, '\0');
}

// The 8 data bytes do not tell whether an asid follows, so the caller has to say so; without one
// asid_ is 0, which serialize takes as absent.
PingEvent::PingEvent(Buffer& buffer, bool withAsid) : BaseEvent(TYPE), data_(getRaw(buffer, 8)), asid_(0) {
    if (withAsid) asid_ = getU16(buffer);
}

std::string PingEvent::toString() const {
    // Shown as hex because the data may hold zero or unprintable bytes.
    const std::string hex = oc::hexText(data_);
    return oc::formatText("asid=%i, %*.*s", asid_, static_cast<int>(hex.size()), static_cast<int>(hex.size()),
                          hex.c_str());
}

int32_t PingEvent::serialize(Buffer& buffer) {
    int32_t size = BaseEvent::serialize(buffer);
    buffer.put(reinterpret_cast<const uint8_t*>(data_.data()), 8);
    size += 8;
    // The asid is optional on the wire: the message is 12 bytes long without it and 14 with it.
    if (asid_ != 0) {
        putU16(buffer, asid_);
        size += 2;
    }
    writeLength(buffer, size);
    return size;
}

// ---- SensorPropertyEvent

SensorPropertyEvent::SensorPropertyEvent(uint16_t flags, const SensorProperty& property)
    : BaseEvent(TYPE, flags), property_(property) {}

// Reads the kind, the name and then a value whose layout depends on the kind, mirroring serialize.
// For an unknown kind reading stops after the name, and whatever follows stays in the buffer.
SensorPropertyEvent::SensorPropertyEvent(Buffer& buffer, uint16_t flags) : BaseEvent(TYPE, flags) {
    property_.kind = buffer.get();
    property_.name = getShortBytes(buffer);
    switch (property_.kind) {
        case SensorProperty::BOOLEAN:
            property_.boolValue = buffer.get() != 0;
            break;
        case SensorProperty::INTEGER:
            property_.intValue = buffer.getInt();
            break;
        case SensorProperty::TEXT:
            property_.text = getShortBytes(buffer);
            break;
        case SensorProperty::TEXT_LIST:
            // The count is read once, when the loop starts; 0 leaves the list empty.
            for (uint16_t n = getU16(buffer); n > 0; --n) property_.texts.push_back(getShortBytes(buffer));
            break;
        case SensorProperty::INTEGER_LIST:
            for (uint16_t n = getU16(buffer); n > 0; --n) property_.ints.push_back(buffer.getInt());
            break;
        default:
            break;
    }
}

std::string SensorPropertyEvent::toString() const {
    std::string text = property_.name + "=";
    switch (property_.kind) {
        case SensorProperty::BOOLEAN:
            return text + oc::boolText(property_.boolValue);
        case SensorProperty::INTEGER:
            return text + std::to_string(property_.intValue);
        case SensorProperty::TEXT:
            return text + property_.text;
        case SensorProperty::TEXT_LIST:
            for (size_t i = 0; i < property_.texts.size(); ++i) text += (i > 0 ? "," : "") + property_.texts[i];
            return text;
        case SensorProperty::INTEGER_LIST:
            for (size_t i = 0; i < property_.ints.size(); ++i)
                text += (i > 0 ? "," : "") + std::to_string(property_.ints[i]);
            return text;
        default:
            return text;
    }
}

// Works in two passes. The first decides whether there is anything to send and returns 0 before
// the buffer is touched, so a refused property leaves no half-written message; the second writes.
// Callers must take 0 as no message.
int32_t SensorPropertyEvent::serialize(Buffer& buffer) {
    std::vector<const std::string*> entries;
    switch (property_.kind) {
        case SensorProperty::BOOLEAN:
        case SensorProperty::INTEGER:
            break;
        case SensorProperty::TEXT:
            if (!sendable(property_.text)) return 0;
            break;
        case SensorProperty::TEXT_LIST:
            for (const std::string& entry : property_.texts) {
                // Unsendable entries are dropped and the rest keep their order, up to the 65535
                // that a u16 count can express. The pointers refer into property_.texts, which
                // must not change before the second pass has used them.
                if (sendable(entry) && entries.size() < 0xFFFF) entries.push_back(&entry);
            }
            if (entries.empty()) return 0;
            break;
        case SensorProperty::INTEGER_LIST:
            if (property_.ints.empty()) return 0;
            break;
        default:
            return 0;
    }
    int32_t size = BaseEvent::serialize(buffer);
    buffer.put(property_.kind);
    size += 1 + oc::writeShortText(buffer, property_.name);
    switch (property_.kind) {
        case SensorProperty::BOOLEAN:
            buffer.put(static_cast<uint8_t>(property_.boolValue ? 1 : 0));
            size += 1;
            break;
        case SensorProperty::INTEGER:
            buffer.putInt(property_.intValue);
            size += 4;
            break;
        case SensorProperty::TEXT:
            size += oc::writeShortText(buffer, property_.text);
            break;
        case SensorProperty::TEXT_LIST:
            // Counts the entries kept, not those in the property: of "a", an empty text and one
            // beginning with a backslash, one is sent and the count is 1.
            putU16(buffer, static_cast<uint32_t>(entries.size()));
            size += 2;
            for (const std::string* entry : entries) size += oc::writeShortText(buffer, *entry);
            break;
        // Only INTEGER_LIST gets here, since the first switch has returned for unknown kinds. A
        // new kind needs a case in both switches.
        default: {
            const size_t count = property_.ints.size() > 0xFFFF ? 0xFFFF : property_.ints.size();
            putU16(buffer, static_cast<uint32_t>(count));
            for (size_t i = 0; i < count; ++i) buffer.putInt(property_.ints[i]);
            // Two bytes for the count and four for each value: three integers add 14.
            size += 2 + 4 * static_cast<int32_t>(count);
            break;
        }
    }
    writeLength(buffer, size);
    return size;
}

// ---- InitDEvent

InitDEvent::InitDEvent(uint16_t asid, const std::string& jobname, const std::string& sysId, const std::string& applId,
                       int32_t agentId, uint16_t staleAsid, uint8_t subSystemType)
    : BaseEvent(TYPE),
      asid_(asid),
      jobname_(jobname),
      sysId_(sysId),
      applId_(applId),
      agentId_(agentId),
      staleAsid_(staleAsid),
      subSystemType_(subSystemType) {}

// The fields have fixed widths and no length prefixes, so the order and the widths 8, 4 and 17
// must match serialize exactly; one wrong width shifts all the fields after it. The texts are kept
// with their padding.
InitDEvent::InitDEvent(Buffer& buffer) : BaseEvent(TYPE) {
    asid_ = getU16(buffer);
    jobname_ = getRaw(buffer, 8);
    sysId_ = getRaw(buffer, 4);
    applId_ = getRaw(buffer, 17);
    agentId_ = buffer.getInt();
    staleAsid_ = getU16(buffer);
    subSystemType_ = buffer.get();
}

std::string InitDEvent::toString() const {
    const std::string job = fixedShown(jobname_), sys = fixedShown(sysId_), appl = fixedShown(applId_);
    // Each text is passed with its length as both width and precision, so it is printed without
    // extra padding.
    return oc::formatText(
        "asid=%d, jobname=%*.*s, sysId=%*.*s, applId=%*.*s, agentId=%d, stale_asid=%d, subSystemType=%x", asid_,
        static_cast<int>(job.size()), static_cast<int>(job.size()), job.c_str(), static_cast<int>(sys.size()),
        static_cast<int>(sys.size()), sys.c_str(), static_cast<int>(appl.size()), static_cast<int>(appl.size()),
        appl.c_str(), agentId_, staleAsid_, subSystemType_);
}

int32_t InitDEvent::serialize(Buffer& buffer) {
    int32_t size = BaseEvent::serialize(buffer);
    putU16(buffer, asid_);
    oc::writeFixedText(buffer, jobname_, 8);
    oc::writeFixedText(buffer, sysId_, 4);
    oc::writeFixedText(buffer, applId_, 17);
    buffer.putInt(agentId_);
    putU16(buffer, staleAsid_);
    buffer.put(subSystemType_);
    // BODY_SIZE has to equal the bytes written above: 2 + 8 + 4 + 17 + 4 + 2 + 1 = 38, which makes
    // a message of 42. Change it together with the fields.
    size += BODY_SIZE;
    writeLength(buffer, size);
    return size;
}

// ---- INXI_SensorStatusEvent

INXI_SensorStatusEvent::INXI_SensorStatusEvent(uint32_t sensorId, uint32_t status)
    : BaseEvent(TYPE), sensorId_(sensorId), status_(status) {}

INXI_SensorStatusEvent::INXI_SensorStatusEvent(Buffer& buffer) : BaseEvent(TYPE) {
    sensorId_ = getU32(buffer);
    status_ = getU32(buffer);
}

// A sensor id other than these two gives an empty text.
std::string INXI_SensorStatusEvent::toString() const {
    if (sensorId_ == SENSOR_CICS) return oc::formatText("SENSOR_CICS: %02x", status_);
    if (sensorId_ == SENSOR_IMS) return oc::formatText("SENSOR_IMS: %02x", status_);
    return std::string();
}

int32_t INXI_SensorStatusEvent::serialize(Buffer& buffer) {
    // The base call must come before the fields, as it writes the header in front of them: 4
    // bytes, plus two u32 values, is 12.
    const int32_t size = BaseEvent::serialize(buffer) + 8;
    putU32(buffer, sensorId_);
    putU32(buffer, status_);
    writeLength(buffer, size);
    return size;
}

// ---- UnInitEvent, ConnectEvent, PingDelayEvent, TerminationEvent

UnInitEvent::UnInitEvent(uint16_t asid) : BaseEvent(TYPE), asid_(asid) {}
UnInitEvent::UnInitEvent(Buffer& buffer) : BaseEvent(TYPE), asid_(getU16(buffer)) {}
std::string UnInitEvent::toString() const { return oc::formatText("asid=%d", asid_); }
// The total is known before the body is written, 4 + 2 = 6, but the base call has put 4 in the
// length field, so writeLength must still replace it.
int32_t UnInitEvent::serialize(Buffer& buffer) {
    const int32_t size = BaseEvent::serialize(buffer) + 2;
    putU16(buffer, asid_);
    writeLength(buffer, size);
    return size;
}

ConnectEvent::ConnectEvent(uint32_t serverId) : BaseEvent(TYPE), serverId_(serverId) {}
ConnectEvent::ConnectEvent(Buffer& buffer) : BaseEvent(TYPE), serverId_(getU32(buffer)) {}
std::string ConnectEvent::toString() const { return oc::formatText("%X", serverId_); }
// The server id takes four bytes, so the message is 8 long.
int32_t ConnectEvent::serialize(Buffer& buffer) {
    const int32_t size = BaseEvent::serialize(buffer) + 4;
    putU32(buffer, serverId_);
    writeLength(buffer, size);
    return size;
}

PingDelayEvent::PingDelayEvent(uint16_t delay) : BaseEvent(TYPE), delay_(delay) {}
std::string PingDelayEvent::toString() const { return oc::formatText("%i", delay_); }
int32_t PingDelayEvent::serialize(Buffer& buffer) {
    const int32_t size = BaseEvent::serialize(buffer) + 2;
    putU16(buffer, delay_);
    writeLength(buffer, size);
    return size;
}

TerminationEvent::TerminationEvent(uint16_t reason) : BaseEvent(TYPE), reason_(reason) {}
TerminationEvent::TerminationEvent(Buffer& buffer) : BaseEvent(TYPE), reason_(getU16(buffer)) {}
// An unlisted reason still shows its hex number, followed by an empty text.
std::string TerminationEvent::toString() const {
    return oc::formatText("TerminationEvent[%X]: %s", reason_, terminationText(reason_));
}
int32_t TerminationEvent::serialize(Buffer& buffer) {
    const int32_t size = BaseEvent::serialize(buffer) + 2;
    putU16(buffer, reason_);
    writeLength(buffer, size);
    return size;
}

// ---- LogInfoEvent

LogInfoEvent::LogInfoEvent(const std::string& logFileName, const std::string& agentName, const std::string& timeStamp)
    : BaseEvent(TYPE), logFileName_(logFileName), agentName_(agentName), timeStamp_(timeStamp) {}

// Nothing but the order tells the three texts apart, so it must stay the same as in serialize.
LogInfoEvent::LogInfoEvent(Buffer& buffer) : BaseEvent(TYPE) {
    logFileName_ = getShortBytes(buffer);
    agentName_ = getShortBytes(buffer);
    timeStamp_ = getShortBytes(buffer);
}

std::string LogInfoEvent::toString() const {
    return oc::formatText("logFileName=%s, tlvAgentName=%s, tlvTimeStamp=%s", logFileName_.c_str(), agentName_.c_str(),
                          timeStamp_.c_str());
}

int32_t LogInfoEvent::serialize(Buffer& buffer) {
    int32_t size = BaseEvent::serialize(buffer);
    size += oc::writeShortText(buffer, logFileName_);
    size += oc::writeShortText(buffer, agentName_);
    size += oc::writeShortText(buffer, timeStamp_);
    writeLength(buffer, size);
    return size;
}

// Compares the type and the three texts; the buffer position remembered by serialize plays no
// part.
bool LogInfoEvent::operator==(const LogInfoEvent& other) const {
    return getType() == other.getType() && logFileName_ == other.logFileName_ && agentName_ == other.agentName_ &&
           timeStamp_ == other.timeStamp_;
}

// ---- log-file requests

std::string AbstractLogFileEvent::toString() const { return oc::formatText("ccsid[%i]", ccsid_); }

// Serves as the first part of a longer message too: it leaves a complete 6-byte message, which a
// derived event may extend and measure again.
int32_t AbstractLogFileEvent::serialize(Buffer& buffer) {
    const int32_t size = BaseEvent::serialize(buffer) + 2;
    putU16(buffer, ccsid_);
    writeLength(buffer, size);
    return size;
}

ListLogFilesEvent::ListLogFilesEvent(Buffer& buffer) : AbstractLogFileEvent(TYPE, getU16(buffer)) {}

SendLogFileEvent::SendLogFileEvent(const std::string& fileName, uint16_t ccsid)
    : AbstractLogFileEvent(TYPE, ccsid), fileName_(fileName) {}

// The base constructor runs first and takes the ccsid, so the buffer stands at the name's length
// when the body starts; this is the order serialize writes.
SendLogFileEvent::SendLogFileEvent(Buffer& buffer) : AbstractLogFileEvent(TYPE, getU16(buffer)) {
    fileName_ = protocol::osr::StringConv::toEbcdic(getShortBytes(buffer));
}

std::string SendLogFileEvent::toString() const {
    return oc::formatText("%s fName=%s", AbstractLogFileEvent::toString().c_str(), fileName_.c_str());
}

int32_t SendLogFileEvent::serialize(Buffer& buffer) {
    int32_t size = AbstractLogFileEvent::serialize(buffer);
    size += oc::writeShortText(buffer, fileName_);
    // Replaces the length of 6 that the base class stored, now that the file name is counted.
    writeLength(buffer, size);
    return size;
}

// ---- ControllerNoopEvent, RawDataEvent

void ControllerNoopEvent::readReply(util::Connection& connection) {
    uint8_t bytes[8] = {};
    connection.receiveExact(reinterpret_cast<char*>(bytes), sizeof(bytes), false);
    uint64_t value = 0;
    // Puts the first byte received in the highest place, whatever the byte order of the host: six
    // zero bytes, then 01 and 02, give 0x0102, which is 258.
    for (uint8_t byte : bytes) value = (value << 8) | byte;
    reply_ = value;
}

// A null pointer gives an empty event whatever length says, so the length is not used with it.
RawDataEvent::RawDataEvent(const void* bytes, uint32_t length)
    : BaseEvent(TYPE), bytes_(static_cast<const char*>(bytes), bytes == nullptr ? 0 : length) {}

std::string RawDataEvent::toString() const {
    return oc::formatText("len=%i, buffer=%s", static_cast<int>(bytes_.size()), oc::hexText(bytes_).c_str());
}

// Skips BaseEvent::serialize, so no header is added and no length patched: the bytes must already
// form whatever the receiver expects. An empty event writes nothing and returns 0.
int32_t RawDataEvent::serialize(Buffer& buffer) {
    if (!bytes_.empty())
        buffer.put(reinterpret_cast<const uint8_t*>(bytes_.data()), static_cast<uint32_t>(bytes_.size()));
    return static_cast<int32_t>(bytes_.size());
}

}  // namespace zagent::protocol::osr::outbound
