// Conversions for the mainframe side: EBCDIC to ASCII and back through two fixed tables, the
// codeset name of a CCSID, hexadecimal dumps, and the mainframe TOD clock (bit 51 is one
// microsecond, epoch 1900-01-01) to and from microseconds since 1970.
//
// Threads: every operation but createGlobal and destroyGlobal works on its arguments alone and may
// run on any thread; the process-wide instance is made at agent start and deleted at agent stop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "util/String.h"

namespace util {
class Log;
}

namespace zagent::protocol::osr {

class StringConv {
public:
    // The EBCDIC blank that pads fixed-width mainframe fields.
    static constexpr uint8_t EBCDIC_BLANK = 0x40;
    // Microseconds from 1900-01-01 to 1970-01-01, with the 25 leap seconds of the TOD clock.
    static constexpr int64_t TOD_EPOCH_OFFSET = 2208988825000000LL;
    static constexpr size_t CODESET_NAME_SIZE = 16;

    explicit StringConv(util::Log* log) : log_(log) {}
    virtual ~StringConv() = default;

    StringConv(const StringConv&) = delete;
    StringConv& operator=(const StringConv&) = delete;

    // Makes the process-wide instance unless one exists; log is not owned.
    static void createGlobal(util::Log* log);
    static void destroyGlobal();
    // The process-wide instance, or null.
    static StringConv* getGlobal();

    // Converts up to the terminating zero byte in place; true when no result byte is above 0x7F.
    static bool ebcdicToAscii(util::String& text);
    // Converts length bytes in place; a length of 0 or less converts nothing and answers true.
    static bool ebcdicToAsciiBuffer(char* buffer, int16_t length);
    static char* asciiToEbcdicBuffer(char* buffer, int16_t length);
    // 0 stays 0; a byte whose table entry lies above 0x7F stays unchanged.
    static uint8_t ebcdicCharToAscii(uint8_t byte);
    static void clearHighBits(util::String& text);
    // Two upper-case digits a byte, high nibble first; empty for a count of 0 or less.
    static util::String toHex(const void* bytes, int32_t count);
    // Writes the name into buffer (at least CODESET_NAME_SIZE bytes) and returns it.
    static char* getCodesetName(uint32_t ccsid, char* buffer);
    // The remote agent's texts are already in the encoding every caller asks for (1208): the text
    // stays as it is; answers its length in bytes.
    static int32_t toCcsid(StringConv* conv, const util::String& text, uint32_t ccsid);

    // The eight bytes of value with bit 63 set, most significant first.
    static util::String formatStck(uint64_t value);
    // Eight TOD-clock bytes to microseconds since 1970.
    static int64_t parseStck(const uint8_t* bytes);
    // "%Y-%m-%d %H:%M:%S UTC", or "could not explode tickcount." when it cannot be formatted.
    static util::String formatTickCount(int64_t micros);

    // Byte-wise table lookups, and copies converted to ASCII (of any length).
    static uint8_t toAsciiByte(uint8_t ebcdic);
    static uint8_t toEbcdicByte(uint8_t ascii);
    static std::string toAscii(const char* bytes, size_t length);
    static std::string toAscii(const std::string& bytes) { return toAscii(bytes.data(), bytes.size()); }
    static std::string toEbcdic(const std::string& ascii);
    // EBCDIC bytes as UTF-8 (CCSID 1209): toAscii, each byte above 0x7F its Latin-1 character.
    static std::string toUtf8(const std::string& bytes);

    util::Log* getLog() const { return log_; }

private:
    util::Log* log_;
};

}  // namespace zagent::protocol::osr
