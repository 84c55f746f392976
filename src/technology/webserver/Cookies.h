// The parser of a Cookie request header and the operations built on it: read one cookie, replace
// or append one, remove one, read all into a map.
//
// The parser walks the text once: leading blanks of a name are skipped, a value may be quoted
// (a ";" inside the quotes does not split, an unterminated quote swallows the rest), "$" names
// are attributes and not reported, a name followed by ";" without "=" is a cookie with an empty
// value, a last name without "=" is not reported. Blanks after a name and around a value are kept.
#pragma once
#include <cstdint>
#include <map>
#include <string>

#include "util/String.h"

namespace technology::ws {

class CookieConsumer {
public:
    virtual ~CookieConsumer() = default;
    // Positions in header: the name is [nameStart, nameEnd), the value [valueStart, valueEnd)
    // (0 and 0 for a cookie without "="). True stops the parsing.
    virtual bool consume(const util::String& header, int32_t nameStart, int32_t nameEnd, int32_t valueStart,
                         int32_t valueEnd) = 0;
};

class AllCookiesConsumer : public CookieConsumer {
public:
    explicit AllCookiesConsumer(std::map<std::string, std::string>& cookies) : cookies_(cookies) {}
    // A later cookie of the same name replaces the earlier value.
    bool consume(const util::String& header, int32_t nameStart, int32_t nameEnd, int32_t valueStart,
                 int32_t valueEnd) override;

private:
    std::map<std::string, std::string>& cookies_;
};

// Stops at the first cookie of the name (case-sensitive).
class SpecificCookieConsumer : public CookieConsumer {
public:
    explicit SpecificCookieConsumer(const util::String& name) : name_(name) {}
    bool consume(const util::String& header, int32_t nameStart, int32_t nameEnd, int32_t valueStart,
                 int32_t valueEnd) override;
    // -1 until found.
    int32_t getValueStart() const { return valueStart_; }
    int32_t getValueEnd() const { return valueEnd_; }
    int32_t getNameStart() const { return nameStart_; }
    int32_t getNameEnd() const { return nameEnd_; }

private:
    util::String name_;
    int32_t valueStart_ = -1;
    int32_t valueEnd_ = -1;
    int32_t nameStart_ = -1;
    int32_t nameEnd_ = -1;
};

// True when the consumer stopped the parsing.
bool parseCookies(const util::String& header, CookieConsumer& consumer);
// The value of the first cookie of the name; empty when there is none.
util::String getCookie(const util::String& header, const util::String& name);
// Replaces the value of the first cookie of the name (a quoted value keeps its quotes; a cookie
// without "=" becomes name=value in place), else appends "; name=value" (" name=value" after a
// trailing ";", "name=value" to an empty header).
void setCookie(util::String& header, const util::String& name, const util::String& value);
// Cuts every cookie of the name out with one adjacent separator; every other byte of the header
// stays as it was.
void removeCookie(util::String& header, const util::String& name);
// Clears the map and fills it; the result of parseCookies.
bool parseAllCookies(const util::String& header, std::map<std::string, std::string>& cookies);

}  // namespace technology::ws
