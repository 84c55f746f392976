#include "util/SecretMasking.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "util/Url.h"

namespace util {

namespace {

// Words that make a name secret wherever they stand in it, matched with the name's separators
// ("_", "-", ".") taken out, so "api_key", "Api-Key" and "apiKey" read alike.
const char* const SECRET_WORDS[] = {"password",   "passwd",   "pwd",       "secret",   "token",
                                    "apikey",     "credential", "accesskey", "privatekey", "passphrase",
                                    "passcode",   "signature", "jwt",       "bearer",   "authorization",
                                    "sessionid"};
// Words that make a name secret when they are the name or its last part, after a separator or
// a camelCase step ("user_pass", "x-auth", "userPass", "myOTP").
const char* const SECRET_LAST_WORDS[] = {"pass", "pw", "auth", "otp"};

const char MASK[] = "***";

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isAlphanumeric(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
// Blanks and control bytes, NUL included: taken off a name's ends before it is judged.
bool isTrimmed(char c) { return c == ' ' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

// Characters that end a name when walking back from "=": list and query separators, an earlier
// "=", the ":" of "-option:value" and quotes.
bool isNameSeparator(char c) {
    return c == ',' || c == ';' || c == '&' || c == '?' || c == ':' || c == '=' || c == '"';
}

bool containsSecretWord(const char* name, size_t length) {
    size_t begin = 0, end = length;
    while (begin < end && isTrimmed(name[begin])) ++begin;
    while (end > begin && isTrimmed(name[end - 1])) --end;
    std::string joined;
    joined.reserve(end - begin);
    for (size_t i = begin; i < end; ++i) {
        const char c = name[i];
        if (c != '-' && c != '.' && c != '_') joined += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    for (const char* word : SECRET_WORDS) {
        if (joined.find(word) != std::string::npos) return true;
    }
    // The last run of letters and digits before any trailing punctuation ("login[pass]", ":pw"),
    // from its last camelCase step on: a lower-case letter before a capital ("userPass"), or a
    // run of two or more capitals before a capitalized word ("HTTPAuth"; "OAuth" is one word).
    while (end > begin && !isAlphanumeric(name[end - 1])) --end;
    size_t last = end;
    while (last > begin && isAlphanumeric(name[last - 1])) {
        --last;
        if (last == begin || !isUpper(name[last])) continue;
        const char before = name[last - 1];
        if (isLower(before)) break;
        if (isUpper(before) && last + 1 < end && isLower(name[last + 1]) && last >= begin + 2 &&
            isUpper(name[last - 2])) {
            break;
        }
    }
    for (const char* word : SECRET_LAST_WORDS) {
        const size_t n = std::strlen(word);
        if (end - last != n) continue;
        bool same = true;
        for (size_t i = 0; i < n && same; ++i) {
            same = std::tolower(static_cast<unsigned char>(name[last + i])) == word[i];
        }
        if (same) return true;
    }
    return false;
}

// A command-line option's name without its "-D" of a system property ("-Dpass" names "pass").
bool isSecretOptionName(const char* name, size_t length) {
    if (length > 2 && name[0] == '-' && name[1] == 'D') return containsSecretWord(name + 2, length - 2);
    return containsSecretWord(name, length);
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

bool isListSeparator(char c) { return c == ',' || c == ';' || c == '&'; }

// Whether a "name=" starts at i (blanks before it skipped): the next list entry.
bool startsListEntry(const char* parameter, size_t i, size_t length) {
    while (i < length && isBlank(parameter[i])) ++i;
    size_t begin = i;
    while (i < length && !isNameSeparator(parameter[i]) && !isBlank(parameter[i]) && parameter[i] != '\'') ++i;
    return i > begin && i < length && parameter[i] == '=';
}

// The end of the secret value that starts at begin: a value quoted with " or ' runs to its closing
// quote; any other value runs up to a list separator (",", ";", "&" or a blank inside a quoted
// parameter) that is followed by the next "name=", so that a secret holding such a character is
// masked whole. A closing quote of a parameter quoted as a whole is no part of the value.
size_t secretValueEnd(const char* parameter, size_t begin, size_t length) {
    size_t end = length;
    if (length > 1 && parameter[0] == '"' && parameter[length - 1] == '"') --end;
    if (begin < end && (parameter[begin] == '"' || parameter[begin] == '\'')) {
        const void* close = std::memchr(parameter + begin + 1, parameter[begin], end - begin - 1);
        return close != nullptr ? static_cast<size_t>(static_cast<const char*>(close) - parameter) + 1 : end;
    }
    for (size_t i = begin; i < end; ++i) {
        if ((isListSeparator(parameter[i]) || isBlank(parameter[i])) && startsListEntry(parameter, i + 1, end)) {
            return i;
        }
    }
    return end;
}

// Appends one parameter, masked where it carries a secret value. Sets maskNext when the
// parameter is a secret option whose value is the next parameter.
void appendParameter(std::string& out, const char* parameter, size_t length, bool& maskNext) {
    maskNext = false;
    bool sawEquals = false;
    size_t copied = 0;
    for (size_t i = 0; i < length; ++i) {
        if (parameter[i] != '=') continue;
        sawEquals = true;
        size_t begin = i;
        while (begin > copied && !isNameSeparator(parameter[begin - 1]) && !isBlank(parameter[begin - 1])) --begin;
        if (!isSecretOptionName(parameter + begin, i - begin)) continue;
        const size_t valueEnd = secretValueEnd(parameter, i + 1, length);
        out.append(parameter + copied, i + 1 - copied);
        out += MASK;
        copied = valueEnd;
        i = valueEnd - 1;
    }
    if (!sawEquals && isOption(parameter, length)) {
        // "-name:value" carries its value inline; "-name" takes the next parameter.
        const char* colon = static_cast<const char*>(std::memchr(parameter, ':', length));
        size_t nameLength = colon != nullptr ? static_cast<size_t>(colon - parameter) : length;
        if (isSecretOptionName(parameter, nameLength)) {
            if (colon != nullptr) {
                out.append(parameter, nameLength + 1);
                out += MASK;
                if (length > 1 && parameter[0] == '"' && parameter[length - 1] == '"') out += '"';
                return;
            }
            maskNext = true;
        }
    }
    out.append(parameter + copied, length - copied);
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

// The end of the blanks (plain or escaped) and escaped control bytes at i when a "=" follows
// them; i otherwise.
size_t paddingEnd(const char* p, size_t i, size_t n) {
    size_t k = i;
    while (k < n) {
        const Unit u = unitAt(p, k, n);
        if (u.c == '=') return k;
        if (!(u.encoded ? isTrimmed(u.c) : isBlank(u.c))) break;
        k += u.length;
    }
    return i;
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
            if (isBreak(u.c) || isSoft(u.c)) {
                // Blanks or escaped control bytes between a name and its "=" ("password%20=",
                // "pass%00=") belong to the name, which is judged without them.
                const size_t padded = equals == n ? paddingEnd(p, end, n) : end;
                if (padded == end) break;
                end = padded;
                continue;
            }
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
    if (!mayHoldQuerySecret(text, n)) return spans;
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

// The text with each span, in order and apart, replaced by the mask.
String withMasks(const char* text, size_t length, const Spans& spans) {
    std::string out;
    out.reserve(length);
    size_t copied = 0;
    for (const auto& span : spans) {
        out.append(text + copied, span.first - copied);
        out += MASK;
        copied = span.second;
    }
    out.append(text + copied, length - copied);
    return String(out.c_str(), static_cast<int32_t>(out.size()));
}

// ---- SQL texts --------------------------------------------------------------------------

enum class SqlKind { WORD, STRING, QUOTED, OPERATOR, OTHER };

// One token of an SQL text. For STRING (a '...' literal, with any prefix such as N or E) and
// QUOTED ("...", a string in some dialects, a name in others) inner is the text between the
// quotes (to the end when the closing quote is missing); for others inner is the whole token.
struct SqlToken {
    SqlKind kind;
    size_t begin, end;
    size_t innerBegin, innerEnd;
};

bool isWordByte(char c) {
    return isAlphanumeric(c) || c == '_' || c == '$' || static_cast<unsigned char>(c) >= 0x80;
}

bool isOperatorByte(char c) { return c == '=' || c == '<' || c == '>' || c == '!'; }

// The end of a quoted part that opens at i (quote q): a doubled quote and a backslash escape stay
// inside; n when it never closes.
size_t quotedEnd(const char* text, size_t i, size_t n, char q) {
    for (size_t k = i + 1; k < n; ++k) {
        if (text[k] == '\\' && q != '`') {
            ++k;
        } else if (text[k] == q) {
            if (k + 1 < n && text[k + 1] == q) {
                ++k;
                continue;
            }
            return k;
        }
    }
    return n;
}

std::vector<SqlToken> sqlTokens(const char* text, size_t n) {
    std::vector<SqlToken> tokens;
    size_t i = 0;
    while (i < n) {
        const char c = text[i];
        if (std::isspace(static_cast<unsigned char>(c)) != 0) {
            ++i;
        } else if (c == '-' && i + 1 < n && text[i + 1] == '-') {
            while (i < n && text[i] != '\n') ++i;
        } else if (c == '/' && i + 1 < n && text[i + 1] == '*') {
            const char* closing = "*/";
            const char* close = std::search(text + i + 2, text + n, closing, closing + 2);
            i = close != text + n ? static_cast<size_t>(close - text) + 2 : n;
        } else if (c == '\'' || c == '"' || c == '`' || c == '[') {
            const size_t close = c == '[' ? std::min(n, static_cast<size_t>(std::find(text + i, text + n, ']') - text))
                                          : quotedEnd(text, i, n, c);
            const SqlKind kind = c == '\'' ? SqlKind::STRING : c == '"' ? SqlKind::QUOTED : SqlKind::WORD;
            tokens.push_back({kind, i, std::min(n, close + 1), i + 1, close});
            i = std::min(n, close + 1);
        } else if (isWordByte(c)) {
            size_t end = i;
            while (end < n && isWordByte(text[end])) ++end;
            if (end < n && text[end] == '\'' && (end - i <= 2 || c == '_')) {
                // A prefixed literal: N'...', E'...', _utf8'...'.
                const size_t close = quotedEnd(text, end, n, '\'');
                tokens.push_back({SqlKind::STRING, i, std::min(n, close + 1), end + 1, close});
                i = std::min(n, close + 1);
            } else {
                tokens.push_back({SqlKind::WORD, i, end, i, end});
                i = end;
            }
        } else if (isOperatorByte(c)) {
            size_t end = i;
            while (end < n && isOperatorByte(text[end])) ++end;
            tokens.push_back({SqlKind::OPERATOR, i, end, i, end});
            i = end;
        } else {
            tokens.push_back({SqlKind::OTHER, i, i + 1, i, i + 1});
            ++i;
        }
    }
    return tokens;
}

class SqlScan {
public:
    SqlScan(const char* text, size_t n) : text_(text), tokens_(sqlTokens(text, n)), secret_(tokens_.size(), false) {
        markSecretPlaces();
        markInsertLists();
        markClauses();
    }

    // The masked stretches: the secret places' literals (their text between the quotes); inside
    // the other string literals the secrets of captured texts.
    Spans spans() const {
        Spans spans;
        for (size_t k = 0; k < tokens_.size(); ++k) {
            const SqlToken& t = tokens_[k];
            if (secret_[k] && !isPlaceholder(k)) {
                spans.emplace_back(t.innerBegin, t.innerEnd);
            } else if (t.kind == SqlKind::STRING) {
                for (const auto& inner : secretSpans(text_ + t.innerBegin, t.innerEnd - t.innerBegin)) {
                    spans.emplace_back(t.innerBegin + inner.first, t.innerBegin + inner.second);
                }
            }
        }
        return spans;
    }

    SqlSecretPlaceholders placeholders() const {
        SqlSecretPlaceholders found;
        size_t questionMarks = 0;
        for (size_t k = 0; k < tokens_.size(); ++k) {
            if (!isPlaceholder(k)) continue;
            const SqlToken& t = tokens_[k];
            if (isOther(k, '?')) {
                if (secret_[k]) found.positions.push_back(questionMarks);
                ++questionMarks;
            } else if (text_[t.begin] == '$') {
                const size_t number = static_cast<size_t>(std::strtoul(text_ + t.begin + 1, nullptr, 10));
                if (secret_[k] && number > 0) found.positions.push_back(number - 1);
            } else if (secret_[k]) {
                found.names.emplace_back(text_ + t.begin, tokens_[k + 1].end - t.begin);
            }
        }
        return found;
    }

private:
    bool has(size_t k) const { return k < tokens_.size(); }
    // "?", "$1", or the ":" of ":name" or the "@" of "@name".
    bool isPlaceholder(size_t k) const {
        if (!has(k)) return false;
        const SqlToken& t = tokens_[k];
        if (t.kind == SqlKind::WORD && text_[t.begin] == '$') {
            return t.end > t.begin + 1 && std::isdigit(static_cast<unsigned char>(text_[t.begin + 1])) != 0;
        }
        const char mark = text_[t.begin];
        return isOther(k, '?') || ((isOther(k, ':') || isOther(k, '@')) && has(k + 1) &&
                                   tokens_[k + 1].kind == SqlKind::WORD && tokens_[k + 1].begin == t.end &&
                                   !isOther(k - 1, mark));
    }
    // The secret places: after PASSWORD (also "PASSWORD =", "PASSWORD (" and, after "PASSWORD FOR
    // account", the one after "="), after IDENTIFIED [WITH plugin] BY or AS (a bare word too, and
    // the literal after a following REPLACE), either side of a comparison with a secret-named
    // column, and a secret column's place in an INSERT list.
    void markSecretPlaces() {
        bool passwordFor = false;
        for (size_t k = 0; k < tokens_.size(); ++k) {
            if (isOther(k, ';')) passwordFor = false;
            if (isWord(k, "for") && isWord(k - 1, "password")) passwordFor = true;
            const bool value = isLiteral(k, false) || isPlaceholder(k);
            if (!value && tokens_[k].kind != SqlKind::WORD) continue;
            bool secret = false;
            if (value) {
                secret = isWord(k - 1, "password") ||
                         ((isOperator(k - 1, "=") || isOther(k - 1, '(')) && isWord(k - 2, "password")) ||
                         (passwordFor && isOperator(k - 1, "=")) || comparesWithSecretColumn(k);
            }
            if (!secret && afterIdentified(k) && !isWord(k, "password") && !isWord(k, "values")) secret = true;
            if (!secret && isWord(k - 1, "replace") && k >= 2 && secret_[k - 2]) secret = true;
            if (secret && isOperator(k - 1, "=")) passwordFor = false;
            secret_[k] = secret;
        }
    }
    // "INSERT/REPLACE ... (columns) VALUES ... | SELECT ...": every value after a column list
    // that names a secret column, to the end of the statement; without a column list every
    // literal (the placeholders' values are judged by their names).
    void markInsertLists() {
        for (size_t k = 0; k < tokens_.size(); ++k) {
            const bool replace = isWord(k, "replace") && (k == 0 || isOther(k - 1, ';')) && !isOther(k + 1, '(');
            if (!isWord(k, "insert") && !replace) continue;
            size_t open = k + 1;
            while (has(open) && !isOther(open, '(') && !isOther(open, ';') && !isWord(open, "values") &&
                   !isWord(open, "value") && !isWord(open, "select") && !isWord(open, "set") &&
                   !isWord(open, "default")) {
                ++open;
            }
            size_t from = open;
            bool placeholders = true;
            if (isOther(open, '(') && !isWord(open + 1, "select") && !isWord(open + 1, "with") &&
                !isWord(open + 1, "values")) {
                bool secret = false;
                for (from = open + 1; has(from) && !isOther(from, ')') && !isOther(from, ';'); ++from) {
                    secret = secret || isSecretColumn(from);
                }
                if (!secret) continue;
            } else if (!isOther(open, '(') && !isWord(open, "values") && !isWord(open, "value") &&
                       !isWord(open, "select")) {
                continue;
            } else {
                placeholders = false;
            }
            for (; has(from) && !isOther(from, ';'); ++from) {
                if (isValue(from) && (placeholders || !isPlaceholder(from))) secret_[from] = true;
            }
        }
    }
    // Statements that read or change rows: their clauses are masked as a whole.
    bool isRowStatement(size_t k) const {
        for (const char* word : {"select", "insert", "update", "delete", "replace", "with", "merge", "upsert"}) {
            if (isWord(k, word)) return true;
        }
        return false;
    }
    // Words that end one clause of a row statement and start the next.
    bool isClauseWord(size_t k) const {
        for (const char* word : {"where", "and", "or", "on", "having", "set", "when", "then", "else", "end",
                                 "from", "join", "select", "union", "intersect", "except", "order", "group",
                                 "limit", "offset", "returning", "values", "into", "using"}) {
            if (isWord(k, word)) return true;
        }
        return false;
    }
    // In a row statement, every value of a clause that names a secret column: clauses are parted
    // by clause words and "," at their own depth (the "AND" of a BETWEEN and the "FROM" of IS
    // DISTINCT FROM excepted), and take in
    // what they hold in parentheses ("lower(password) = ?", "password IN ('a', 'x')",
    // "password = (SELECT 'x')", "SET (name, password) = ('n', 'x')").
    void markClauses() {
        std::vector<size_t> secretColumns(tokens_.size() + 1, 0);
        for (size_t k = 0; k < tokens_.size(); ++k) {
            secretColumns[k + 1] = secretColumns[k] + (isSecretColumn(k) ? 1 : 0);
        }
        std::vector<int> covered(tokens_.size() + 1, 0);
        struct Clause {
            size_t start;
            bool between;
        };
        std::vector<Clause> open{{0, false}};
        bool rows = false;
        bool first = true;
        auto close = [&](size_t start, size_t end) {
            if (rows && end > start && secretColumns[end] > secretColumns[start]) {
                ++covered[start];
                --covered[end];
            }
        };
        for (size_t k = 0; k < tokens_.size(); ++k) {
            if (isOther(k, ';')) {
                for (const Clause& clause : open) close(clause.start, k);
                open.assign(1, {k + 1, false});
                rows = false;
                first = true;
                continue;
            }
            if (first && tokens_[k].kind == SqlKind::WORD) {
                rows = isRowStatement(k);
                first = false;
            }
            if (isOther(k, '(')) {
                open.push_back({k + 1, false});
            } else if (isOther(k, ')') && open.size() > 1) {
                close(open.back().start, k);
                open.pop_back();
            } else if (isWord(k, "between")) {
                open.back().between = true;
            } else if (isWord(k, "and") && open.back().between) {
                open.back().between = false;
            } else if (isOther(k, ',') || (isClauseWord(k) && !(isWord(k, "from") && isWord(k - 1, "distinct")))) {
                close(open.back().start, k);
                open.back() = {k + 1, false};
            }
        }
        for (const Clause& clause : open) close(clause.start, tokens_.size());
        int depth = 0;
        for (size_t k = 0; k < tokens_.size(); ++k) {
            depth += covered[k];
            if (depth > 0 && isValue(k)) secret_[k] = true;
        }
    }
    // A value to mask where a whole clause is: a string, a number, a placeholder, or a "..." text
    // that does not read as a name (a secret name, a qualified or called one, a table).
    bool isValue(size_t k) const {
        if (!has(k)) return false;
        if (isPlaceholder(k)) return true;
        const SqlToken& t = tokens_[k];
        if (t.kind == SqlKind::STRING) return true;
        if (t.kind == SqlKind::WORD) {
            // The number of "?1" or ":1" is the placeholder's own.
            const bool numbered =
                k > 0 && tokens_[k - 1].end == t.begin && (isOther(k - 1, '?') || isOther(k - 1, ':'));
            return t.begin == t.innerBegin && std::isdigit(static_cast<unsigned char>(text_[t.begin])) != 0 &&
                   !numbered;
        }
        if (t.kind != SqlKind::QUOTED || isSecretColumn(k)) return false;
        if (isOther(k + 1, '.') || isOther(k - 1, '.') || isOther(k + 1, '(')) return false;
        for (const char* word : {"from", "join", "into", "update", "table"}) {
            if (isWord(k - 1, word)) return false;
        }
        return true;
    }
    // Whether the token's text is lower, in any case.
    bool textIs(size_t k, const char* lower) const {
        const SqlToken& t = tokens_[k];
        const size_t n = t.innerEnd - t.innerBegin;
        if (std::strlen(lower) != n) return false;
        for (size_t i = 0; i < n; ++i) {
            if (std::tolower(static_cast<unsigned char>(text_[t.innerBegin + i])) != lower[i]) return false;
        }
        return true;
    }
    bool isWord(size_t k, const char* word) const {
        return has(k) && tokens_[k].kind == SqlKind::WORD && tokens_[k].begin == tokens_[k].innerBegin &&
               textIs(k, word);
    }
    bool isOperator(size_t k, const char* op) const {
        return has(k) && tokens_[k].kind == SqlKind::OPERATOR && textIs(k, op);
    }
    bool isOther(size_t k, char c) const {
        return has(k) && tokens_[k].kind == SqlKind::OTHER && text_[tokens_[k].begin] == c;
    }
    bool isComparison(size_t k) const {
        if (!has(k)) return false;
        if (tokens_[k].kind == SqlKind::OPERATOR) return true;
        return isWord(k, "like") || isWord(k, "ilike");
    }
    // A string, a quoted text or a number; with words, also a bare word (a password as Oracle takes it).
    bool isLiteral(size_t k, bool words) const {
        if (!has(k)) return false;
        const SqlToken& t = tokens_[k];
        if (t.kind == SqlKind::STRING || t.kind == SqlKind::QUOTED) return true;
        return t.kind == SqlKind::WORD && (words || std::isdigit(static_cast<unsigned char>(text_[t.begin])) != 0);
    }
    // A name of a secret column; the name of ":pw" or "@pw" is the placeholder's.
    bool isSecretColumn(size_t k) const {
        if (!has(k) || (tokens_[k].kind != SqlKind::WORD && tokens_[k].kind != SqlKind::QUOTED)) return false;
        if (k > 0 && isPlaceholder(k - 1) && tokens_[k - 1].end == tokens_[k].begin) return false;
        return containsSecretWord(text_ + tokens_[k].innerBegin, tokens_[k].innerEnd - tokens_[k].innerBegin);
    }
    // "column op literal" or "literal op column", with "NOT" before LIKE.
    bool comparesWithSecretColumn(size_t k) const {
        if (k >= 1 && isComparison(k - 1)) {
            size_t column = k - 2;
            if (k >= 2 && isWord(column, "not")) --column;
            if (k >= 2 && isSecretColumn(column)) return true;
        }
        size_t op = k + 1;
        if (isWord(op, "not")) ++op;
        return isComparison(op) && isSecretColumn(op + 1) && tokens_[op + 1].kind == SqlKind::WORD;
    }
    bool afterIdentified(size_t k) const {
        if (!(isWord(k - 1, "by") || isWord(k - 1, "as"))) return false;
        return isWord(k - 2, "identified") || (isWord(k - 3, "with") && isWord(k - 4, "identified"));
    }

    const char* text_;
    std::vector<SqlToken> tokens_;
    std::vector<bool> secret_;
};

// Whether the name, without blanks and control bytes at its ends, is one of the headers, in any case.
bool isHeaderNamed(const char* name, std::initializer_list<const char*> headers) {
    if (name == nullptr) return false;
    size_t begin = 0, end = std::strlen(name);
    while (begin < end && isTrimmed(name[begin])) ++begin;
    while (end > begin && isTrimmed(name[end - 1])) --end;
    const String trimmed(name + begin, static_cast<int32_t>(end - begin));
    for (const char* header : headers) {
        if (trimmed.equalsIgnoreCase(header)) return true;
    }
    return false;
}

}  // namespace

bool isSecretName(const char* name) {
    if (name == nullptr) return false;
    const std::string decoded = decodedName(name, std::strlen(name));
    return containsSecretWord(decoded.c_str(), decoded.size());
}

bool isCredentialHeader(const char* name) { return isHeaderNamed(name, {"Authorization", "Proxy-Authorization"}); }

String maskDebugHeaderValue(const char* name, const char* value) {
    if (value == nullptr) return String();
    if (isHeaderNamed(name, {"Authorization", "Proxy-Authorization", "Cookie", "Set-Cookie"})) return String(MASK);
    return maskQuerySecrets(name, value);
}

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

bool mayHoldQuerySecret(const char* text, size_t length) {
    // A secret needs a "=" or the "@" of a user-info, plain or escaped. A short text (most
    // captured values) costs less in one pass than in three calls of memchr.
    if (length <= 16) {
        for (size_t i = 0; i < length; ++i) {
            if (text[i] == '=' || text[i] == '@' || text[i] == '%') return true;
        }
        return false;
    }
    return std::memchr(text, '=', length) != nullptr || std::memchr(text, '@', length) != nullptr ||
           std::memchr(text, '%', length) != nullptr;
}

String maskQuerySecrets(const char* text) {
    return text == nullptr ? String() : maskQuerySecrets(text, std::strlen(text));
}

String maskQuerySecrets(const char* text, size_t length) {
    return text == nullptr ? String() : withMasks(text, length, secretSpans(text, length));
}

String maskQuerySecrets(const String& text) {
    const size_t length = std::strlen(text.c_str());
    if (length == static_cast<size_t>(text.length()) && secretSpans(text.c_str(), length).empty()) return text;
    return maskQuerySecrets(text.c_str(), length);
}

bool containsQuerySecrets(const char* text, size_t length) {
    // The quick check first clears most texts without building the spans.
    return text != nullptr && mayHoldQuerySecret(text, length) && !secretSpans(text, length).empty();
}

void maskQuerySecretsInPlace(char* bytes, size_t length) {
    if (bytes == nullptr) return;
    for (const auto& span : secretSpans(bytes, length)) std::memset(bytes + span.first, '*', span.second - span.first);
}

String maskQuerySecrets(const char* name, const char* value) {
    if (value == nullptr) return String();
    if (isCredentialHeader(name)) {
        // "Bearer abc" keeps its scheme: the scheme is the value's first word, when more follows.
        const char* scheme = value;
        while (isBlank(*scheme)) ++scheme;
        size_t length = 0;
        while (scheme[length] != '\0' && !isBlank(scheme[length]) && scheme[length] != '=') ++length;
        if (length == 0 || !isBlank(scheme[length])) return String(MASK);
        return String((std::string(scheme, length) + " " + MASK).c_str());
    }
    if (isSecretName(name)) return String(MASK);
    return maskQuerySecrets(value);
}

String maskSqlSecrets(const char* text, size_t length, SqlSecretPlaceholders* places) {
    if (text == nullptr) {
        if (places != nullptr) *places = SqlSecretPlaceholders();
        return String();
    }
    const SqlScan scan(text, length);
    if (places != nullptr) *places = scan.placeholders();
    return withMasks(text, length, scan.spans());
}

String maskSqlSecrets(const char* text) { return text == nullptr ? String() : maskSqlSecrets(text, std::strlen(text)); }

SqlSecretPlaceholders findSqlSecretPlaceholders(const char* text, size_t length) {
    return text == nullptr ? SqlSecretPlaceholders() : SqlScan(text, length).placeholders();
}

}  // namespace util
