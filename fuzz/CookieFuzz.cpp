// The Cookie header parser over arbitrary text: every reported bound lies inside the text and in
// order; removing a cookie leaves every other cookie as it was reported, in the same order, and
// no cookie of that name; setting one makes it readable with the new value.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "technology/webserver/Cookies.h"
#include "util/String.h"

namespace {

using Cookies = std::vector<std::pair<std::string, std::string>>;

class Collector : public technology::ws::CookieConsumer {
public:
    bool consume(const util::String& header, int32_t nameStart, int32_t nameEnd, int32_t valueStart,
                 int32_t valueEnd) override {
        const int32_t length = header.length();
        if (nameStart < 0 || nameStart > nameEnd || nameEnd > length) __builtin_trap();
        if (valueStart < 0 || valueStart > valueEnd || valueEnd > length) __builtin_trap();
        const std::string text(header.c_str(), static_cast<size_t>(length));
        cookies.emplace_back(text.substr(nameStart, nameEnd - nameStart),
                             text.substr(valueStart, valueEnd - valueStart));
        return false;
    }
    Cookies cookies;
};

Cookies parse(const util::String& header) {
    Collector collector;
    technology::ws::parseCookies(header, collector);
    return collector.cookies;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    std::string text(reinterpret_cast<const char*>(data), size);
    for (char& c : text) {
        if (c == '\0') c = ' ';
    }
    const util::String header(text.c_str());
    const Cookies before = parse(header);
    for (const auto& cookie : before) {
        util::String removed = header;
        technology::ws::removeCookie(removed, cookie.first.c_str());
        Cookies expected;
        for (const auto& other : before) {
            if (other.first != cookie.first) expected.push_back(other);
        }
        if (parse(removed) != expected) __builtin_trap();

        util::String changed = header;
        technology::ws::setCookie(changed, cookie.first.c_str(), "v9");
        if (!cookie.first.empty() && cookie.first.find_first_of("\"; $=") == std::string::npos &&
            std::string(technology::ws::getCookie(changed, cookie.first.c_str()).c_str()) != "v9") {
            __builtin_trap();
        }
    }
    return 0;
}
