/*
 * Reads and edits the text of a Cookie header in place of building a parsed model. parseCookies
 * walks the header once and reports each cookie to a consumer as positions in that text; the
 * consumer returns true to stop the walk. Lookup and replacement stop at the first cookie of a
 * name, while removal and the full map let the walk run to the end. Positions hold only for the
 * header that was parsed, so an edit must not reuse them carelessly afterwards.
 */
#include "technology/webserver/Cookies.h"

#include <cstring>
#include <vector>

namespace technology::ws {

namespace {

enum State { NAME, VALUE, QUOTED, ATTRIBUTE, ATTRIBUTE_VALUE, AFTER_QUOTE };

bool isBlank(int c) { return c == ' ' || c == '\t'; }

// Collects the extent of every cookie of one name: from its name to the end of its value,
// closing quote included.
class ExtentConsumer : public CookieConsumer {
public:
    explicit ExtentConsumer(const util::String& name) : name_(name) {}
    // Returns false even on a match, so that repeated cookies of the name are all collected.
    bool consume(const util::String& header, int32_t nameStart, int32_t nameEnd, int32_t valueStart,
                 int32_t valueEnd) override {
        if (nameEnd - nameStart != name_.length() ||
            std::memcmp(header.c_str() + nameStart, name_.c_str(), static_cast<size_t>(name_.length())) != 0) {
            return false;
        }
        int32_t end = nameEnd;
        if (valueEnd > 0 || valueStart > 0) {
            end = valueEnd;
            // The character before an unquoted value is "=", so this holds only for quoted ones,
            // and these are reported only at their closing quote; valueEnd is therefore a valid
            // index here. In a="1"x; b=2 the value is 3 to 4 and the extent 0 to 6.
            if (valueStart > 0 && header.charAt(valueStart - 1) == '"' && header.charAt(valueEnd) == '"') {
                // What follows the closing quote up to the next ";" belongs to this cookie.
                const int32_t separator = header.indexOf(';', valueEnd + 1);
                end = separator >= 0 ? separator : header.length();
            }
        }
        extents.push_back({nameStart, end});
        return false;
    }
    std::vector<std::pair<int32_t, int32_t>> extents;

private:
    util::String name_;
};

}  // namespace

// k is the start of the name, n its end and v the start of the value; ends are exclusive. For a=1;
// b="x;y" the consumer gets (0, 1, 2, 3) and then (5, 6, 8, 11): the blank at 4 moves k on, and
// the ";" inside the quotes does not split. The result is true only if the consumer stopped the
// walk.
bool parseCookies(const util::String& header, CookieConsumer& consumer) {
    const char* text = header.c_str();
    const int32_t length = header.length();
    State state = NAME;
    int32_t k = 0;
    int32_t n = -1;
    int32_t v = -1;
    // The extra step past the end supplies a '\0' that closes a last unquoted value. A quoted
    // value without its closing quote is not reported.
    for (int32_t i = 0; i <= length; ++i) {
        const char c = i < length ? text[i] : '\0';
        switch (state) {
            case NAME:
                if (isBlank(c)) {
                    if (i == k) k = i + 1;
                } else if (c == '=') {
                    n = i;
                    v = i + 1;
                    state = VALUE;
                } else if (c == '$') {
                    // Only a leading "$" starts an attribute such as $Version=1, which is skipped
                    // and not reported; elsewhere "$" is part of the name.
                    if (i == k) state = ATTRIBUTE;
                } else if (c == ';') {
                    // Zero for both value positions marks a cookie without "=". A real value
                    // starts at 1 or later, as "=" comes before it, so the two cannot be confused.
                    if (consumer.consume(header, k, i, 0, 0)) return true;
                    k = i + 1;
                }
                break;
            case VALUE:
                if (c == '"') {
                    // A quote counts only as the first character of the value; later ones belong
                    // to it, as does any further "=".
                    if (i == v) {
                        v = i + 1;
                        state = QUOTED;
                    }
                } else if (c == ';' || c == '\0') {
                    if (consumer.consume(header, k, n, v, i)) return true;
                    k = i + 1;
                    state = NAME;
                }
                break;
            case QUOTED:
                if (c == '"' && i < length) {
                    if (consumer.consume(header, k, n, v, i)) return true;
                    state = AFTER_QUOTE;
                }
                break;
            case ATTRIBUTE:
                if (c == '=') state = ATTRIBUTE_VALUE;
                break;
            case ATTRIBUTE_VALUE:
                if (c == ';' || c == '\0') {
                    k = i + 1;
                    state = NAME;
                }
                break;
            case AFTER_QUOTE:
                if (c == ';') {
                    k = i + 1;
                    state = NAME;
                }
                break;
        }
    }
    return false;
}

// A repeated name keeps its last value, unlike getCookie, which gives the first. A cookie without
// "=" gets an empty value.
bool AllCookiesConsumer::consume(const util::String& header, int32_t nameStart, int32_t nameEnd, int32_t valueStart,
                                 int32_t valueEnd) {
    const char* text = header.c_str();
    cookies_[std::string(text + nameStart, static_cast<size_t>(nameEnd - nameStart))] =
        std::string(text + valueStart, static_cast<size_t>(valueEnd - valueStart));
    return false;
}

bool SpecificCookieConsumer::consume(const util::String& header, int32_t nameStart, int32_t nameEnd, int32_t valueStart,
                                     int32_t valueEnd) {
    // The lengths are compared first, so that memcmp stays inside both texts; the match is
    // case-sensitive.
    if (nameEnd - nameStart != name_.length()) return false;
    if (std::memcmp(header.c_str() + nameStart, name_.c_str(), static_cast<size_t>(name_.length())) != 0) return false;
    nameStart_ = nameStart;
    nameEnd_ = nameEnd;
    valueStart_ = valueStart;
    valueEnd_ = valueEnd;
    return true;
}

// The value comes without its quotes. An absent cookie, an empty value and a name without "=" all
// give an empty text.
util::String getCookie(const util::String& header, const util::String& name) {
    SpecificCookieConsumer consumer(name);
    if (!parseCookies(header, consumer)) return util::String();
    return header.substring(consumer.getValueStart(), consumer.getValueEnd());
}

// Changes only the first cookie of the name. The positions lie inside the quotes, so a="1" set to
// 2 becomes a="2".
void setCookie(util::String& header, const util::String& name, const util::String& value) {
    SpecificCookieConsumer consumer(name);
    if (parseCookies(header, consumer)) {
        if (consumer.getValueStart() == 0 && consumer.getValueEnd() == 0) {
            // A cookie without "=": the bare name becomes name=value.
            header = header.substring(0, consumer.getNameEnd()) + "=" + value + header.substring(consumer.getNameEnd());
        } else {
            header = header.substring(0, consumer.getValueStart()) + value + header.substring(consumer.getValueEnd());
        }
        return;
    }
    // Avoids a doubled separator: both "a=1" and "a=1;" end up as "a=1; b=2".
    if (!header.isEmpty()) header.append(header.endsWith(";") ? " " : "; ");
    header.append(name).append("=").append(value);
}

// Each cookie goes together with one separator, so that no empty item is left: removing b from
// "a=1; b=2; c=3" cuts from 5 to 10 and leaves "a=1; c=3".
void removeCookie(util::String& header, const util::String& name) {
    ExtentConsumer consumer(name);
    parseCookies(header, consumer);
    // From the last one back, so that the earlier positions stay valid.
    for (auto it = consumer.extents.rbegin(); it != consumer.extents.rend(); ++it) {
        const int32_t length = header.length();
        int32_t begin = it->first;
        int32_t end = it->second;
        int32_t after = end;
        while (after < length && isBlank(header.charAt(after))) ++after;
        if (after < length && header.charAt(after) == ';') {
            // The separator after the cookie and the blanks before the next one.
            end = after + 1;
            while (end < length && isBlank(header.charAt(end))) ++end;
        } else {
            // The last cookie: the separator before it goes.
            int32_t before = begin;
            while (before > 0 && isBlank(header.charAt(before - 1))) --before;
            if (before > 0 && header.charAt(before - 1) == ';') {
                begin = before - 1;
                // A cookie without "=" before it counts only while a ";" ends it.
                const int32_t previous = header.lastIndexOf(';', begin);
                const util::String segment = header.substring(previous + 1, begin);
                // begin then lies right after the ";", which stays and keeps the cookie before it
                // readable for parseCookies; only the blanks go.
                if (segment.indexOf('=') < 0) begin = before;
            }
            end = after;
        }
        header = header.substring(0, begin) + header.substring(end);
    }
}

// The consumer never stops the walk, so the result is false whatever was found; the map, emptied
// first, holds the outcome.
bool parseAllCookies(const util::String& header, std::map<std::string, std::string>& cookies) {
    cookies.clear();
    AllCookiesConsumer consumer(cookies);
    return parseCookies(header, consumer);
}

}  // namespace technology::ws
