/*
 * Decodes one typed value from the agent's byte stream and turns it into text or into a collector
 * argument. read takes a type code and stores the value in the field for that code, and every
 * later method switches on the same code to find it. Strings, packed decimals and byte arrays
 * share one text field, which keeps strings in their received encoding. describeValue gives the
 * diagnostic form, valueText the plain value in readable form, and toNativeValue an
 * agent::CapturedArgument, which formatCapturedValue can print.
 */
#include "technology/zagent/protocol/osr/communication/CaptureType.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "agent/communication/AbstractByteBuffer.h"
#include "technology/zagent/protocol/osr/StringConv.h"
#include "util/ConnectionError.h"

namespace zagent::protocol::osr::communication {

// The table is indexed by the code itself, so its entries must stay in code order and reach up to
// ARRAY. Codes 3 and 19 share the name "char", but read refuses 3.
const char* CaptureType::getTypeName(uint8_t code) {
    static const char* const NAMES[] = {"<none>", "boolean", "byte", "char", "double", "float", "int32", "int64",
                                        "int16",  "<9>",     "<10>", "<11>", "<12>",   "<13>",  "<14>",  "<15>",
                                        "<16>",   "string",  "string_no_ccsid", "char", "bcd",  "array"};
    return code <= ARRAY ? NAMES[code] : "";
}

// read fills only the fields of the code it meets, so an object used again would otherwise keep
// values of its previous type. A string without a CCSID, for example, reports ccsid 0 because of
// this.
void CaptureType::reset() {
    code_ = NONE;
    boolean_ = false;
    byte_ = 0;
    double_ = 0;
    float_ = 0;
    int32_ = 0;
    int64_ = 0;
    int16_ = 0;
    char_ = 0;
    text_.clear();
    ccsid_ = 0;
}

// Checks without consuming anything. The message takes the type name from code_, so read must set
// code_ before the first call.
void CaptureType::require(Buffer& buffer, uint32_t n) const {
    if (buffer.remaining() < n) {
        throw util::ConnectionError(PROTOCOL_ERROR, "Failed to parse data type: %s, remaining data: %d",
                                    getTypeName(code_), static_cast<int>(buffer.remaining()));
    }
}

void CaptureType::read(Buffer& buffer) {
    reset();
    const uint8_t code = buffer.get();
    // The refusal comes before code_ is set, so after this error the object still stands at NONE.
    if (code == 3 || (code >= 9 && code <= 16) || code > ARRAY) {
        throw util::ConnectionError(PROTOCOL_ERROR, "Unexpected data type detected: %d, remaining data: %d",
                                    static_cast<int>(code), static_cast<int>(buffer.remaining()));
    }
    code_ = code;
    switch (code_) {
        case NONE: break;
        case BOOLEAN: require(buffer, 1); boolean_ = buffer.get() != 0; break;
        case BYTE: require(buffer, 1); byte_ = buffer.get(); break;
        case DOUBLE: require(buffer, 8); double_ = buffer.getDouble(); break;
        case FLOAT: require(buffer, 4); float_ = buffer.getFloat(); break;
        case INT32: require(buffer, 4); int32_ = buffer.getInt(); break;
        case INT64: require(buffer, 8); int64_ = buffer.getLong(); break;
        case INT16: require(buffer, 2); int16_ = buffer.getShort(); break;
        case STRING:
            // Two bytes for the CCSID and two more for the start of the text that readShortText
            // takes.
            require(buffer, 4);
            ccsid_ = static_cast<uint16_t>(buffer.getShort());
            text_ = readShortText(buffer);
            break;
        case STRING_NO_CCSID:
            require(buffer, 2);
            text_ = readShortText(buffer);
            break;
        // The character is converted here, once, so char_ holds ASCII and the later methods use it
        // as it is.
        case CHAR: require(buffer, 1); char_ = static_cast<char>(protocol::osr::StringConv::ebcdicCharToAscii(buffer.get())); break;
        case BCD: readBcd(buffer); break;
        case ARRAY: require(buffer, 2); text_ = readByteRun(buffer); break;
        default: break;
    }
}

// Reads a packed decimal: a digit count, a scale, then two digits per byte with the sign in the
// last half byte. The result is kept as EBCDIC text, so valueText can convert it just like a
// string without a CCSID.
void CaptureType::readBcd(Buffer& buffer) {
    require(buffer, 2);
    const uint8_t digits = buffer.get();
    const uint8_t scale = buffer.get();
    // Room for the digits and the sign, rounded up to whole bytes: 5 digits take 3 bytes, and 4
    // digits also take 3, with a spare leading half byte. The count runs from 1 (0 digits) to 128
    // (255 digits), so it fits packed and a last byte exists for the sign.
    const uint32_t count = (static_cast<uint32_t>(digits) + 2) / 2;
    require(buffer, count);
    uint8_t packed[129];
    buffer.get(packed, count);

    // A bad half byte only clears this flag. The bytes are already consumed, so the buffer stands
    // at the next value whether or not this one is a number.
    bool valid = true;
    std::string number;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t high = packed[i] >> 4;
        const uint8_t low = packed[i] & 0x0F;
        if (high > 9) valid = false;
        number.push_back(static_cast<char>('0' + (high & 0x0F)));
        // The low half of the last byte is the sign, so it is kept out of the digits.
        if (i + 1 < count) {
            if (low > 9) valid = false;
            number.push_back(static_cast<char>('0' + low));
        }
    }
    const uint8_t sign = packed[count - 1] & 0x0F;
    if (!valid) return;  // not a number: the text stays empty

    // The point goes scale digits from the right, with zeros in front when scale exceeds them.
    if (scale > 0) {
        // With scale 5, "123" gets three zeros to become "000123" and then "0.00123". With scale
        // 2, "12345" needs none and becomes "123.45".
        if (number.size() <= scale) number.insert(0, scale - number.size() + 1, '0');
        number.insert(number.size() - scale, 1, '.');
    }
    // B and D mark a negative number; every other sign value leaves it positive.
    if (sign == 0x0B || sign == 0x0D) number.insert(0, 1, '-');
    char* end = nullptr;
    const double value = std::strtod(number.c_str(), &end);
    if (end == number.c_str() || *end != '\0') return;
    // The digit count is the minimum width, so a short number is padded with blanks on the left: 7
    // digits with scale 2 turn 123.45 into " 123.45".
    text_ = protocol::osr::StringConv::toEbcdic(formatText("%*.*f", static_cast<int>(digits), static_cast<int>(scale), value));
}

// Strings and arrays are shown in hexadecimal, since their bytes are still in the received
// encoding.
std::string CaptureType::describeValue() const {
    switch (code_) {
        case BOOLEAN: return formatText("boolean, value=%s", boolText(boolean_));
        case BYTE: return formatText("byte, value=%i", static_cast<int>(byte_));
        case DOUBLE: return formatText("double, value=%lf", double_);
        case FLOAT: return formatText("float, value=%f", static_cast<double>(float_));
        case INT32: return formatText("int32, value=%i", int32_);
        case INT64: return formatText("int64, value=%" PRId64, int64_);
        case INT16: return formatText("int16, value=%i", static_cast<int>(int16_));
        case STRING: {
            const std::string hex = hexText(text_);
            return formatText("string (ccsid), ccsid=%d, value=%s", static_cast<int>(ccsid_), hex.c_str());
        }
        case STRING_NO_CCSID: {
            const std::string hex = hexText(text_);
            return formatText("string (no ccsid), ccsid=%d, value=%s", static_cast<int>(ccsid_), hex.c_str());
        }
        case CHAR: return formatText("char, value=%c", char_);
        case BCD: return "bcd value=\"" + displayText(text_) + "\"";
        case ARRAY: return formatText("array, value=%s", hexText(text_).c_str());
        default: return formatText("unknown, type=%d", static_cast<int>(code_));
    }
}

std::string CaptureType::valueText() const {
    switch (code_) {
        case STRING:
            return isUtf8Ccsid(ccsid_) ? text_ : protocol::osr::StringConv::toUtf8(text_);
        case STRING_NO_CCSID:
        case BCD: return protocol::osr::StringConv::toUtf8(text_);
        case ARRAY: return hexText(text_);
        // The four codes for which toNativeValue allocates a copy are handled above, so the
        // temporary argument made here owns no memory.
        default: return formatCapturedValue(toNativeValue(0));
    }
}

std::string CaptureType::toString() const { return formatText(" Capture Type[%s] ", describeValue().c_str()); }

// The value member is a 64-bit slot whose meaning depends on the type: a number, the bits of a
// float or double, or a pointer to text.
std::string formatCapturedValue(const agent::CapturedArgument& argument) {
    char buffer[64] = {};
    // The ownership flag is masked out, so owned and borrowed text print alike. Nothing is
    // released here.
    switch (argument.type & ~agent::CapturedArgument::OWNED_TEXT) {
        case agent::CapturedArgument::TYPE_BOOLEAN:
            return argument.value != 0 ? "true" : "false";
        case agent::CapturedArgument::TYPE_BYTE:
            std::snprintf(buffer, sizeof buffer, "%i", static_cast<int>(static_cast<uint8_t>(argument.value)));
            return buffer;
        case agent::CapturedArgument::TYPE_DOUBLE: {
            double value;
            std::memcpy(&value, &argument.value, sizeof value);
            std::snprintf(buffer, sizeof buffer, "%lf", value);
            return buffer;
        }
        case agent::CapturedArgument::TYPE_FLOAT: {
            float value;
            const auto bits = static_cast<uint32_t>(argument.value);
            std::memcpy(&value, &bits, sizeof value);
            std::snprintf(buffer, sizeof buffer, "%f", static_cast<double>(value));
            return buffer;
        }
        case agent::CapturedArgument::TYPE_INT32:
            std::snprintf(buffer, sizeof buffer, "%i", static_cast<int32_t>(argument.value));
            return buffer;
        case agent::CapturedArgument::TYPE_INT64:
            std::snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(argument.value));
            return buffer;
        case agent::CapturedArgument::TYPE_INT16:
            std::snprintf(buffer, sizeof buffer, "%hi", static_cast<int16_t>(argument.value));
            return buffer;
        case agent::CapturedArgument::TYPE_TEXT: {
            const char* text = reinterpret_cast<const char*>(static_cast<intptr_t>(argument.value));
            if (text == nullptr || argument.length <= 0) return std::string();
            // The length decides where the text ends, so NUL bytes inside it are kept.
            return std::string(text, static_cast<size_t>(argument.length));
        }
        case agent::CapturedArgument::TYPE_CHAR:
            return std::string(1, static_cast<char>(argument.value));
        default:
            return std::string();
    }
}

// Text values are returned as a new[] copy marked OWNED_TEXT, which has to be released with
// delete[]; the other types allocate nothing. defaultCcsid is used only for text that came without
// a CCSID of its own.
agent::CapturedArgument CaptureType::toNativeValue(uint16_t defaultCcsid) const {
    agent::CapturedArgument argument;
    switch (code_) {
        case NONE: break;
        case BOOLEAN: argument.type = agent::CapturedArgument::TYPE_BOOLEAN; argument.value = boolean_ ? 1 : 0; break;
        case BYTE: argument.type = agent::CapturedArgument::TYPE_INT16; argument.value = byte_; break;
        case DOUBLE: {
            argument.type = agent::CapturedArgument::TYPE_DOUBLE;
            std::memcpy(&argument.value, &double_, sizeof double_);
            break;
        }
        case FLOAT: {
            argument.type = agent::CapturedArgument::TYPE_FLOAT;
            // Going through an unsigned 32-bit value leaves the upper half of the slot zero, also
            // for negative floats; formatCapturedValue reads back the low 32 bits.
            uint32_t bits = 0;
            std::memcpy(&bits, &float_, sizeof bits);
            argument.value = bits;
            break;
        }
        case INT32: argument.type = agent::CapturedArgument::TYPE_INT32; argument.value = int32_; break;
        case INT64: argument.type = agent::CapturedArgument::TYPE_INT64; argument.value = int64_; break;
        case INT16: argument.type = agent::CapturedArgument::TYPE_INT16; argument.value = int16_; break;
        case CHAR: argument.type = agent::CapturedArgument::TYPE_CHAR; argument.value = static_cast<uint8_t>(char_); break;
        case STRING:
        case STRING_NO_CCSID:
        case BCD:
        case ARRAY: {
            char* copy = new char[text_.size() + 1];
            if (!text_.empty()) std::memcpy(copy, text_.data(), text_.size());
            // The terminator is an extra byte that length does not count.
            copy[text_.size()] = '\0';
            argument.type = agent::CapturedArgument::TYPE_TEXT | agent::CapturedArgument::OWNED_TEXT;
            argument.value = static_cast<int64_t>(reinterpret_cast<intptr_t>(copy));
            argument.length = static_cast<int32_t>(text_.size());
            // The tag is signed, so a CCSID above 32767 is stored as a negative number and must be
            // cast back to uint16_t when read.
            argument.tag = static_cast<int16_t>(code_ == STRING ? ccsid_ : defaultCcsid);
            break;
        }
        default: break;
    }
    return argument;
}

}  // namespace zagent::protocol::osr::communication
