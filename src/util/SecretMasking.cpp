#include "util/SecretMasking.h"

#include <cctype>
#include <cstring>
#include <string>

namespace util {

namespace {

const char* const SECRET_WORDS[] = {"password", "passwd", "pwd", "secret", "token", "apikey", "api_key"};

const char MASK[] = "***";

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Characters that end a name when walking back from "=": list and query separators, an earlier
// "=", the ":" of "-option:value" and quotes.
bool isNameSeparator(char c) {
    return c == ',' || c == ';' || c == '&' || c == '?' || c == ':' || c == '=' || c == '"';
}

bool containsSecretWord(const char* name, size_t length) {
    std::string lower(name, length);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* word : SECRET_WORDS) {
        if (lower.find(word) != std::string::npos) return true;
    }
    return false;
}

// Length of the parameter at text: up to a blank outside double quotes or the end.
size_t parameterLength(const char* text) {
    bool quoted = false;
    size_t n = 0;
    for (; text[n] != '\0'; ++n) {
        if (text[n] == '"') {
            quoted = !quoted;
        } else if (!quoted && isBlank(text[n])) {
            break;
        }
    }
    return n;
}

bool isOption(const char* parameter, size_t length) {
    size_t i = (length > 0 && parameter[0] == '"') ? 1 : 0;
    return i < length && parameter[i] == '-';
}

// Appends the value part of a masked parameter: "***", plus the closing quote when the parameter
// was quoted as a whole.
void appendMask(std::string& out, const char* parameter, size_t length) {
    out += MASK;
    if (length > 1 && parameter[0] == '"' && parameter[length - 1] == '"') out += '"';
}

// Appends one parameter, masked where it carries a secret value. Sets maskNext when the
// parameter is a secret option whose value is the next parameter.
void appendParameter(std::string& out, const char* parameter, size_t length, bool& maskNext) {
    maskNext = false;
    bool sawEquals = false;
    for (size_t i = 0; i < length; ++i) {
        if (parameter[i] != '=') continue;
        sawEquals = true;
        size_t begin = i;
        while (begin > 0 && !isNameSeparator(parameter[begin - 1])) --begin;
        if (containsSecretWord(parameter + begin, i - begin)) {
            out.append(parameter, i + 1);
            appendMask(out, parameter, length);
            return;
        }
    }
    if (!sawEquals && isOption(parameter, length)) {
        // "-name:value" carries its value inline; "-name" takes the next parameter.
        const char* colon = static_cast<const char*>(std::memchr(parameter, ':', length));
        size_t nameLength = colon != nullptr ? static_cast<size_t>(colon - parameter) : length;
        if (containsSecretWord(parameter, nameLength)) {
            if (colon != nullptr) {
                out.append(parameter, nameLength + 1);
                appendMask(out, parameter, length);
                return;
            }
            maskNext = true;
        }
    }
    out.append(parameter, length);
}

bool isQuerySeparator(char c) { return c == '?' || c == '&' || c == ';' || c == '#'; }

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The name with its "%XX" escapes decoded, so that "pass%77ord" is judged as "password".
std::string decodedName(const char* name, size_t length) {
    std::string out;
    out.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        const int high = name[i] == '%' && i + 2 < length ? hexDigit(name[i + 1]) : -1;
        const int low = high >= 0 ? hexDigit(name[i + 2]) : -1;
        if (low >= 0) {
            out += static_cast<char>(high << 4 | low);
            i += 2;
        } else {
            out += name[i];
        }
    }
    return out;
}

}  // namespace

bool isSecretName(const char* name) { return name != nullptr && containsSecretWord(name, std::strlen(name)); }

String maskSecrets(const char* commandLine) {
    if (commandLine == nullptr) return String();
    std::string out;
    out.reserve(std::strlen(commandLine));
    bool maskNext = false;
    const char* p = commandLine;
    while (*p != '\0') {
        if (isBlank(*p)) {
            out += *p++;
            continue;
        }
        size_t length = parameterLength(p);
        if (maskNext && !isOption(p, length)) {
            maskNext = false;
            out += MASK;
        } else {
            appendParameter(out, p, length, maskNext);
        }
        p += length;
    }
    return String(out.c_str(), static_cast<int32_t>(out.size()));
}

String maskSecrets(const String& commandLine) { return maskSecrets(commandLine.c_str()); }

String maskPropertyValue(const char* key, const char* value) {
    if (value == nullptr) return String();
    if (isSecretName(key)) return String(MASK);
    return maskSecrets(value);
}

String maskQuerySecrets(const char* text) {
    if (text == nullptr) return String();
    std::string out;
    out.reserve(std::strlen(text));
    const char* p = text;
    while (*p != '\0') {
        // One parameter: up to the next separator.
        size_t length = 0;
        while (p[length] != '\0' && !isQuerySeparator(p[length])) ++length;
        const char* equals = static_cast<const char*>(std::memchr(p, '=', length));
        if (equals != nullptr) {
            const std::string name = decodedName(p, static_cast<size_t>(equals - p));
            if (containsSecretWord(name.c_str(), name.size())) {
                out.append(p, static_cast<size_t>(equals - p) + 1);
                out += MASK;
            } else {
                out.append(p, length);
            }
        } else {
            out.append(p, length);
        }
        p += length;
        if (*p != '\0') out += *p++;
    }
    return String(out.c_str(), static_cast<int32_t>(out.size()));
}

}  // namespace util
