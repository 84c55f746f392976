// Line and field readers shared by the procfs and sysfs parsers of the host metrics layers.
// Every reader bounds what it keeps, so a file with endless lines cannot grow memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <limits>
#include <string>
#include <vector>

namespace platform {
namespace text {

// Longest line the parsers keep; the rest of a longer line is dropped.
constexpr std::size_t MAX_LINE = 4096;
// Most lines a parser reads from one file; the rest is ignored.
constexpr std::size_t MAX_LINES = 100000;

// One line of at most MAX_LINE characters without its end; false at the end of the stream. Reads
// through the stream buffer a line at a time; the stream ends with eofbit and failbit set, as
// after reading it character by character.
inline bool readLine(std::istream& in, std::string& line) {
    line.clear();
    char buffer[MAX_LINE + 1];
    in.getline(buffer, sizeof buffer);
    std::streamsize count = in.gcount();
    if (count == 0) return false;
    if (in.eof()) {
        // The last line without its end.
        line.assign(buffer, static_cast<std::size_t>(count));
        in.setstate(std::ios::failbit);
        return true;
    }
    if (!in.fail()) {
        line.assign(buffer, static_cast<std::size_t>(count - 1));  // without the newline taken
        return true;
    }
    // Longer than MAX_LINE: keep the first MAX_LINE characters, drop the rest with the newline.
    line.assign(buffer, static_cast<std::size_t>(count));
    in.clear(in.rdstate() & ~std::ios::failbit);
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    if (in.eof()) in.setstate(std::ios::failbit);
    return true;
}

// The fields of line separated by blanks and tabs.
inline void splitFields(const std::string& line, std::vector<std::string>& fields) {
    fields.clear();
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
        std::size_t begin = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
        if (i > begin) fields.push_back(line.substr(begin, i - begin));
    }
}

// A run of decimal digits that makes up the whole text; false on anything else or overflow.
inline bool parseUnsigned(const std::string& text, uint64_t& result) {
    if (text.empty()) return false;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        uint64_t digit = static_cast<uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    result = value;
    return true;
}

// An optionally negative decimal number that makes up the whole text, nothing around it; false
// otherwise.
inline bool parseSignedExact(const std::string& text, int64_t& result) {
    bool negative = !text.empty() && text[0] == '-';
    uint64_t magnitude = 0;
    if (!parseUnsigned(negative ? text.substr(1) : text, magnitude)) return false;
    if (magnitude > static_cast<uint64_t>(INT64_MAX)) return false;
    result = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
    return true;
}

// As parseSignedExact, with trailing white space allowed.
inline bool parseSigned(const std::string& text, int64_t& result) {
    std::size_t end = text.find_last_not_of(" \t\r\n");
    if (end == std::string::npos) return false;
    return parseSignedExact(text.substr(0, end + 1), result);
}

// A name the kernel lists (a block device, a network interface) that can be joined to a path as
// one file name: not empty, not "." or "..", without "/".
inline bool isPlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// value * factor, false when the product overflows.
inline bool multiply(uint64_t value, uint64_t factor, uint64_t& result) {
    if (factor != 0 && value > UINT64_MAX / factor) return false;
    result = value * factor;
    return true;
}

}  // namespace text
}  // namespace platform
