// The FastCGI records the driver's pool and the tests' client exchange: a request is
// BEGIN_REQUEST, PARAMS (name-value pairs, then an empty PARAMS), an empty STDIN; the answer is
// STDOUT data, an empty STDOUT and END_REQUEST. One request per connection.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace testsupport::fastcgi {

constexpr uint8_t VERSION = 1;
constexpr uint8_t BEGIN_REQUEST = 1;
constexpr uint8_t END_REQUEST = 3;
constexpr uint8_t PARAMS = 4;
constexpr uint8_t STDIN = 5;
constexpr uint8_t STDOUT = 6;
constexpr uint8_t RESPONDER = 1;
constexpr size_t MAX_CONTENT = 65535;

inline std::string record(uint8_t type, uint16_t id, const std::string& content) {
    std::string out;
    out += static_cast<char>(VERSION);
    out += static_cast<char>(type);
    out += static_cast<char>(id >> 8);
    out += static_cast<char>(id & 0xff);
    out += static_cast<char>((content.size() >> 8) & 0xff);
    out += static_cast<char>(content.size() & 0xff);
    out += '\0';
    out += '\0';
    return out + content;
}

inline void putLength(std::string& out, size_t length) {
    if (length < 128) {
        out += static_cast<char>(length);
        return;
    }
    out += static_cast<char>(((length >> 24) & 0x7f) | 0x80);
    out += static_cast<char>((length >> 16) & 0xff);
    out += static_cast<char>((length >> 8) & 0xff);
    out += static_cast<char>(length & 0xff);
}

inline std::string encodeParams(const std::map<std::string, std::string>& params) {
    std::string out;
    for (const auto& [name, value] : params) {
        putLength(out, name.size());
        putLength(out, value.size());
        out += name + value;
    }
    return out;
}

// Reads pairs until the end or a length beyond the data; false on the latter.
inline bool decodeParams(const std::string& data, std::map<std::string, std::string>& params) {
    size_t at = 0;
    auto length = [&](size_t& value) {
        if (at >= data.size()) return false;
        const auto first = static_cast<uint8_t>(data[at]);
        if (first < 128) {
            value = first;
            at += 1;
            return true;
        }
        if (at + 4 > data.size()) return false;
        value = (static_cast<size_t>(first & 0x7f) << 24) |
                (static_cast<size_t>(static_cast<uint8_t>(data[at + 1])) << 16) |
                (static_cast<size_t>(static_cast<uint8_t>(data[at + 2])) << 8) | static_cast<uint8_t>(data[at + 3]);
        at += 4;
        return true;
    };
    while (at < data.size()) {
        size_t nameLength = 0;
        size_t valueLength = 0;
        if (!length(nameLength) || !length(valueLength) || nameLength + valueLength > data.size() - at) return false;
        params[data.substr(at, nameLength)] = data.substr(at + nameLength, valueLength);
        at += nameLength + valueLength;
    }
    return true;
}

// The whole request a client sends.
inline std::string request(uint16_t id, const std::map<std::string, std::string>& params) {
    const std::string begin{'\0', static_cast<char>(RESPONDER), '\0', '\0', '\0', '\0', '\0', '\0'};
    return record(BEGIN_REQUEST, id, begin) + record(PARAMS, id, encodeParams(params)) + record(PARAMS, id, "") +
           record(STDIN, id, "");
}

}  // namespace testsupport::fastcgi
