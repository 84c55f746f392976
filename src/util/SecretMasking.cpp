#include "util/SecretMasking.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "util/Url.h"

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

// The name with its "%XX" escapes decoded, so that "pass%77ord" is judged as "password".
std::string decodedName(const char* name, size_t length) {
    std::string out;
    out.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        const int high = name[i] == '%' && i + 2 < length ? Url::hexDigitValue(name[i + 1]) : -1;
        const int low = high >= 0 ? Url::hexDigitValue(name[i + 2]) : -1;
        if (low >= 0) {
            out += static_cast<char>(high << 4 | low);
            i += 2;
        } else {
            out += name[i];
        }
    }
    return out;
}

// One character of a captured text as it reads: a plain byte, or a "%XX" escape (and "+", a
// blank in form encoding) standing for the byte it encodes.
struct Unit {
    char c;
    size_t length;
    bool encoded;
};

Unit unitAt(const char* text, size_t i, size_t n) {
    if (text[i] == '%' && i + 2 < n) {
        const int high = Url::hexDigitValue(text[i + 1]);
        const int low = high >= 0 ? Url::hexDigitValue(text[i + 2]) : -1;
        if (low >= 0) return {static_cast<char>(high << 4 | low), 3, true};
    }
    if (text[i] == '+') return {' ', 1, true};
    return {text[i], 1, false};
}

// Parameter separators; control bytes end a text too (the structure around texts in a binary
// record).
bool isBreak(char c) {
    return c == '?' || c == '&' || c == ';' || c == '#' || (static_cast<unsigned char>(c) < 0x20 && c != '\t');
}

// A separator of the given level: level 0 counts plain bytes only, level 1 (inside a value that
// was percent-encoded once) escapes as well.
bool isBreakAt(const Unit& u, int level) { return isBreak(u.c) && (!u.encoded || level > 0); }
// Soft separators start a parameter but end a secret value only where the next "name=" follows:
// blanks (connection texts), "$", "|" and "," (beacon and list texts), all common inside
// passwords.
bool isSoft(char c) { return isBlank(c) || c == '$' || c == '|' || c == ','; }
bool isSoftAt(const Unit& u, int level) { return isSoft(u.c) && (!u.encoded || level > 0); }

// True when a name and "=" (plain or escaped) start at i: the next pair of a connection text
// such as "host=h password=p dbname=d".
bool startsPair(const char* text, size_t i, size_t n) {
    size_t nameLength = 0;
    while (i < n) {
        const Unit u = unitAt(text, i, n);
        if (u.c == '=') return nameLength > 0;
        if (isBreak(u.c) || isSoft(u.c) || u.c == '\'' || u.c == '"') return false;
        ++nameLength;
        i += u.length;
    }
    return false;
}

// End of a secret value that starts at i: the next separator of its level, or soft separators
// followed by the next name and "=".
size_t valueEnd(const char* text, size_t i, size_t n, int level) {
    while (i < n) {
        const Unit u = unitAt(text, i, n);
        if (isBreakAt(u, level)) return i;
        if (isSoftAt(u, level)) {
            size_t next = i;
            while (next < n && isSoftAt(unitAt(text, next, n), level)) next += unitAt(text, next, n).length;
            if (next > i && startsPair(text, next, n)) return i;
            i = next;
            continue;
        }
        i += u.length;
    }
    return n;
}

// A stretch of the text that is masked: [first, second), possibly empty.
using Spans = std::vector<std::pair<size_t, size_t>>;

// "scheme://user:password@host": the password of every such user-info (the delimiters may be
// escaped).
void addUserInfoSpans(const char* text, size_t n, Spans& spans) {
    for (size_t i = 0; i < n;) {
        const Unit colon = unitAt(text, i, n);
        size_t j = i + colon.length;
        if (colon.c != ':' || j >= n || unitAt(text, j, n).c != '/') {
            i = j;
            continue;
        }
        j += unitAt(text, j, n).length;
        if (j >= n || unitAt(text, j, n).c != '/') {
            i = j;
            continue;
        }
        j += unitAt(text, j, n).length;
        // The authority runs to the next "/", separator or blank; its last "@" ends the user-info.
        const size_t authority = j;
        size_t at = n, passwordStart = n;
        size_t k = authority;
        for (; k < n;) {
            const Unit u = unitAt(text, k, n);
            if (u.c == '/' || isBreak(u.c) || isBlank(u.c)) break;
            if (u.c == '@') at = k;
            k += u.length;
        }
        if (at != n) {
            for (size_t m = authority; m < at;) {
                const Unit u = unitAt(text, m, n);
                if (u.c == ':') {
                    passwordStart = m + u.length;
                    break;
                }
                m += u.length;
            }
        }
        if (passwordStart < at) spans.emplace_back(passwordStart, at);
        i = k;
    }
}

// The values of secret-named parameters. Each parameter starts after a separator; one that is
// escaped sits inside an encoded value (level 1), where escaped separators end a secret value too.
void addParameterSpans(const char* p, size_t n, Spans& spans) {
    int level = 0;
    size_t i = 0;
    while (i < n) {
        const Unit first = unitAt(p, i, n);
        if (isBreak(first.c) || isSoft(first.c)) {
            level = first.encoded ? 1 : 0;
            i += first.length;
            continue;
        }
        // The name ends at the first plain "=", or else at the first escaped one.
        size_t end = i;
        size_t equals = n;
        size_t equalsLength = 0;
        while (end < n) {
            const Unit u = unitAt(p, end, n);
            if (isBreak(u.c) || isSoft(u.c)) break;
            if (u.c == '=' && (equals == n || (equalsLength == 3 && !u.encoded))) {
                equals = end;
                equalsLength = u.length;
            }
            end += u.length;
        }
        if (equals != n) {
            const std::string name = decodedName(p + i, equals - i);
            if (containsSecretWord(name.c_str(), name.size())) {
                const size_t value = equals + equalsLength;
                i = valueEnd(p, value, n, level);
                spans.emplace_back(value, i);
                continue;
            }
        }
        i = end;
    }
}

// Every stretch to mask, in order, overlapping ones joined.
Spans secretSpans(const char* text, size_t n) {
    Spans spans;
    addUserInfoSpans(text, n, spans);
    addParameterSpans(text, n, spans);
    std::sort(spans.begin(), spans.end());
    Spans joined;
    for (const auto& span : spans) {
        if (!joined.empty() && span.first < joined.back().second) {
            joined.back().second = std::max(joined.back().second, span.second);
        } else {
            joined.push_back(span);
        }
    }
    return joined;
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
    return text == nullptr ? String() : maskQuerySecrets(text, std::strlen(text));
}

String maskQuerySecrets(const char* text, size_t length) {
    if (text == nullptr) return String();
    std::string out;
    out.reserve(length);
    size_t copied = 0;
    for (const auto& span : secretSpans(text, length)) {
        out.append(text + copied, span.first - copied);
        out += MASK;
        copied = span.second;
    }
    out.append(text + copied, length - copied);
    return String(out.c_str(), static_cast<int32_t>(out.size()));
}

String maskQuerySecrets(const String& text) {
    const size_t length = std::strlen(text.c_str());
    if (length == static_cast<size_t>(text.length()) && secretSpans(text.c_str(), length).empty()) return text;
    return maskQuerySecrets(text.c_str(), length);
}

bool containsQuerySecrets(const char* text, size_t length) {
    return text != nullptr && !secretSpans(text, length).empty();
}

void maskQuerySecretsInPlace(char* bytes, size_t length) {
    if (bytes == nullptr) return;
    for (const auto& span : secretSpans(bytes, length)) std::memset(bytes + span.first, '*', span.second - span.first);
}

String maskQuerySecrets(const char* name, const char* value) {
    if (value == nullptr) return String();
    if (name != nullptr) {
        const std::string decoded = decodedName(name, std::strlen(name));
        if (containsSecretWord(decoded.c_str(), decoded.size())) return String(MASK);
    }
    return maskQuerySecrets(value);
}

}  // namespace util
