/*
 * Converts bytes, buffers and strings between EBCDIC and ASCII by table lookup, and formats hex
 * dumps, codeset names and clock values. The util functions cover EBCDIC to ASCII and the lower
 * half of the way back; the table here covers the upper half. The shared mutable state is the
 * global pointer, which createGlobal and destroyGlobal change without a lock, so neither may run
 * while another thread uses the instance.
 */
#include "technology/zagent/protocol/osr/StringConv.h"

#include <cstdio>
#include <ctime>

#include "util/Utf8.h"

namespace zagent::protocol::osr {

namespace {

// The EBCDIC bytes of the Latin-1 bytes above 0x7F (the ASCII half is util's conversion).
const uint8_t LATIN1_TO_EBCDIC[128] = {
    0x20, 0x21, 0x22, 0x23, 0x24, 0x15, 0x06, 0x17, 0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x09, 0x0A, 0x1B,
    0x30, 0x31, 0x1A, 0x33, 0x34, 0x35, 0x36, 0x08, 0x38, 0x39, 0x3A, 0x3B, 0x04, 0x14, 0x3E, 0xE1,
    0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57,
    0x58, 0x59, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x70, 0x71, 0x72, 0x73, 0x74, 0x75,
    0x76, 0x77, 0x78, 0x80, 0x8A, 0x8B, 0x8C, 0x8D, 0x8E, 0x8F, 0x90, 0x9A, 0x9B, 0x9C, 0x9D, 0x9E,
    0x9F, 0xA0, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF, 0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7,
    0xB8, 0xB9, 0xBA, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF, 0xCA, 0xCB, 0xCC, 0xCD, 0xCE, 0xCF, 0xDA, 0xDB,
    0xDC, 0xDD, 0xDE, 0xDF, 0xEA, 0xEB, 0xEC, 0xED, 0xEE, 0xEF, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF,
};

struct CodesetName {
    uint32_t ccsid;
    const char* name;
};

// The row for 0 names an unset CCSID IBM-1047; without it the fallback in getCodesetName would
// build IBM-000.
const CodesetName CODESET_NAMES[] = {
    {0, "IBM-1047"},    {813, "ISO8859-7"},   {819, "ISO8859-1"},    {912, "ISO8859-2"},
    {914, "ISO8859-4"}, {915, "ISO8859-5"},   {916, "ISO8859-8"},    {920, "ISO8859-9"},
    {921, "ISO8859-13"}, {923, "ISO8859-15"}, {932, "IBM-EUCJC"},    {950, "BIG5"},
    {964, "IBM-EUCTW"}, {970, "IBM-eucKR"},   {1089, "ISO8859-6"},   {1208, "UTF-8"},
    {1383, "IBM-eucCN"}, {5052, "ISO-2022-JP"}, {13488, "UCS-2"},    {33722, "EUCJP"},
};

StringConv* global = nullptr;

}  // namespace

void StringConv::createGlobal(util::Log* log) {
    // A second call keeps the first instance and ignores the new log.
    if (global == nullptr) global = new StringConv(log);
}

void StringConv::destroyGlobal() {
    delete global;
    // Lets getGlobal answer null and a later createGlobal make a new instance.
    global = nullptr;
}

StringConv* StringConv::getGlobal() { return global; }

uint8_t StringConv::toAsciiByte(uint8_t ebcdic) { return util::ebcdicToAscii(ebcdic); }

uint8_t StringConv::toEbcdicByte(uint8_t ascii) {
    // Byte 0x85 takes entry 5 of the table and becomes 0x15.
    return ascii < 0x80 ? util::asciiToEbcdic(ascii) : LATIN1_TO_EBCDIC[ascii - 0x80];
}

bool StringConv::ebcdicToAscii(util::String& text) {
    if (text.isEmpty()) return true;
    char* bytes = text.getBuffer();
    uint8_t high = 0;
    for (int32_t i = 0; i < text.length() && bytes[i] != 0; ++i) {
        const uint8_t converted = util::ebcdicToAscii(static_cast<uint8_t>(bytes[i]));
        bytes[i] = static_cast<char>(converted);
        // Collects the top bit of the converted bytes, so one byte above 0x7F makes the answer
        // false, yet the conversion still runs to the end.
        high |= converted & 0x80;
    }
    return high == 0;
}

bool StringConv::ebcdicToAsciiBuffer(char* buffer, int16_t length) {
    if (buffer == nullptr || length <= 0) return true;
    return util::convertEbcdicToAscii(buffer, length);
}

char* StringConv::asciiToEbcdicBuffer(char* buffer, int16_t length) {
    if (buffer == nullptr) return buffer;
    for (int32_t i = 0; i < length; ++i) buffer[i] = static_cast<char>(toEbcdicByte(static_cast<uint8_t>(buffer[i])));
    return buffer;
}

uint8_t StringConv::ebcdicCharToAscii(uint8_t byte) {
    if (byte == 0) return 0;
    const uint8_t converted = util::ebcdicToAscii(byte);
    return converted <= 0x7F ? converted : byte;
}

void StringConv::clearHighBits(util::String& text) {
    if (text.isEmpty()) return;
    char* bytes = text.getBuffer();
    for (int32_t i = 0; i < text.length(); ++i) bytes[i] = static_cast<char>(bytes[i] & 0x7F);
}

util::String StringConv::toHex(const void* bytes, int32_t count) {
    if (bytes == nullptr || count <= 0) return util::String();
    static const char DIGITS[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(2 * static_cast<size_t>(count));
    const uint8_t* in = static_cast<const uint8_t*>(bytes);
    for (int32_t i = 0; i < count; ++i) {
        // Byte 0x4B gives '4', then 'B'.
        out.push_back(DIGITS[in[i] >> 4]);
        out.push_back(DIGITS[in[i] & 0x0F]);
    }
    return util::String(out.data(), static_cast<int32_t>(out.size()));
}

char* StringConv::getCodesetName(uint32_t ccsid, char* buffer) {
    for (const CodesetName& entry : CODESET_NAMES) {
        if (entry.ccsid == ccsid) {
            std::snprintf(buffer, CODESET_NAME_SIZE, "%s", entry.name);
            return buffer;
        }
    }
    // CCSID 37 becomes IBM-037. The largest 32-bit number gives 14 characters and the zero byte,
    // which fits CODESET_NAME_SIZE.
    std::snprintf(buffer, CODESET_NAME_SIZE, "IBM-%03u", ccsid);
    return buffer;
}

int32_t StringConv::toCcsid(StringConv* /*conv*/, const util::String& text, uint32_t /*ccsid*/) { return text.length(); }

util::String StringConv::formatStck(uint64_t value) {
    value |= 1ULL << 63;
    char bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((value >> (56 - 8 * i)) & 0xFF);
    // The length is passed explicitly because the bytes may hold zeros: a value of 0 gives 0x80
    // and seven zero bytes.
    return util::String(bytes, 8);
}

int64_t StringConv::parseStck(const uint8_t* bytes) {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = (value << 8) | bytes[i];
    // Dropping the low 12 bits leaves whole microseconds. The shift is unsigned, so a set top bit
    // is not taken for a sign; eight zero bytes give minus TOD_EPOCH_OFFSET.
    return static_cast<int64_t>(value >> 12) - TOD_EPOCH_OFFSET;
}

util::String StringConv::formatTickCount(int64_t micros) {
    // Floor division, so that times before 1970 land on the second they belong to.
    int64_t seconds = micros / 1000000;
    // For -1 the division gives 0 with remainder -1, so the second becomes -1, which is 23:59:59
    // on 1969-12-31.
    if (micros % 1000000 < 0) --seconds;
    const time_t time = static_cast<time_t>(seconds);
    struct tm exploded {};
    char text[100];
    if (gmtime_r(&time, &exploded) == nullptr || std::strftime(text, 99, "%Y-%m-%d %H:%M:%S UTC", &exploded) == 0) {
        return util::String("could not explode tickcount.");
    }
    return util::String(text);
}

std::string StringConv::toAscii(const char* bytes, size_t length) {
    std::string out(bytes, length);
    for (char& c : out) c = static_cast<char>(util::ebcdicToAscii(static_cast<uint8_t>(c)));
    return out;
}

std::string StringConv::toUtf8(const std::string& bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (const char c : toAscii(bytes)) {
        char encoded[4];
        // A byte above 0x7F takes two bytes in UTF-8, so the result may outgrow the space
        // reserved.
        out.append(encoded, util::encodeUtf8(static_cast<uint8_t>(c), encoded));
    }
    return out;
}

std::string StringConv::toEbcdic(const std::string& ascii) {
    std::string out(ascii);
    for (char& c : out) c = static_cast<char>(toEbcdicByte(static_cast<uint8_t>(c)));
    return out;
}

}  // namespace zagent::protocol::osr
