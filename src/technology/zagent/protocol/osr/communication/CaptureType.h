// One captured value of a capture message or an SQL attachment: a type code, the value, and for
// texts the bytes and their CCSID.
#pragma once

#include <cstdint>
#include <string>

#include "agent/CapturedArgument.h"
#include "technology/zagent/protocol/osr/communication/Wire.h"

namespace zagent::protocol::osr::communication {

// A captured value as text, by type code (bit 0x80 cleared): 0 and 3 empty, 1 "true" or "false",
// 2 and 6 "%i", 4 "%lf", 5 "%f", 7 decimal, 8 "%hi", 17 its bytes as they are, 19 the character,
// any other code empty.
std::string formatCapturedValue(const agent::CapturedArgument& argument);

class CaptureType {
public:
    enum Code : uint8_t {
        NONE = 0,
        BOOLEAN = 1,
        BYTE = 2,
        DOUBLE = 4,
        FLOAT = 5,
        INT32 = 6,
        INT64 = 7,
        INT16 = 8,
        STRING = 17,
        STRING_NO_CCSID = 18,
        CHAR = 19,
        BCD = 20,
        ARRAY = 21,
    };

    // The display name of a code ("<none>", "boolean", ..., "<9>" to "<16>", "array"; "" above 21).
    static const char* getTypeName(uint8_t code);

    // Reads the code and the value. Codes 3, 9 to 16 and above 21 raise "Unexpected data type
    // detected: ..."; a value cut off by the end of the buffer "Failed to parse data type: ...";
    // a text beyond what remains the text error of the frame. All util::ConnectionError
    // PROTOCOL_ERROR.
    void read(Buffer& buffer);
    void reset();
    // " Capture Type[<describeValue>] ".
    std::string toString() const;
    std::string describeValue() const;
    // The value as a native-kit argument; a text code gives an owned copy (type 17 | 0x80) that
    // the receiver frees with delete[], carrying the value's CCSID for code 17 and defaultCcsid
    // otherwise.
    agent::CapturedArgument toNativeValue(uint16_t defaultCcsid) const;
    // The value as the collector reads it, in UTF-8: a text converted from EBCDIC (a code 17 text
    // of an ASCII or UTF-8 CCSID as it is), an array in hexadecimal, any other value as
    // formatCapturedValue writes it.
    std::string valueText() const;

    uint8_t getCode() const { return code_; }
    bool getBoolean() const { return boolean_; }
    uint8_t getByte() const { return byte_; }
    double getDouble() const { return double_; }
    float getFloat() const { return float_; }
    int32_t getInt32() const { return int32_; }
    int64_t getInt64() const { return int64_; }
    int16_t getInt16() const { return int16_; }
    char getChar() const { return char_; }
    // The bytes of a text code (for BCD the decimal text in EBCDIC).
    const std::string& getText() const { return text_; }
    uint16_t getCcsid() const { return ccsid_; }

private:
    void require(Buffer& buffer, uint32_t n) const;
    void readBcd(Buffer& buffer);

    uint8_t code_ = NONE;
    bool boolean_ = false;
    uint8_t byte_ = 0;
    double double_ = 0;
    float float_ = 0;
    int32_t int32_ = 0;
    int64_t int64_ = 0;
    int16_t int16_ = 0;
    char char_ = 0;
    std::string text_;
    uint16_t ccsid_ = 0;
};

}  // namespace zagent::protocol::osr::communication
