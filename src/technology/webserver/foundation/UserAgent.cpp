/*
 * Classifies a browser header. The constructor lower-cases it and walks RULES in order; the first
 * rule whose keyword occurs, along with its version key where it needs one, sets the browser,
 * version and mobile flag. readVersion splits the version text at its first dot, and readInt turns
 * the parts into numbers, -1 standing for an unreadable one.
 */
#include "technology/webserver/foundation/UserAgent.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace technology::ws {

namespace {

// A rule's version key: none, the keyword itself, or another key.
struct Rule {
    // Must be lower-case, since it is searched in the lower-cased header.
    const char* keyword;
    int32_t browser;
    bool versioned;
    const char* versionKey;  // null: the keyword
};

// The order decides where headers share keywords: Chrome's also contains "safari/", and an "edge/"
// header contains "chrome/" too, so the more specific keyword has to stand first.
constexpr Rule RULES[] = {
    {"bot", UserAgent::ROBOT, false, nullptr},
    {"crawl", UserAgent::ROBOT, false, nullptr},
    {"spider", UserAgent::ROBOT, false, nullptr},
    {"google", UserAgent::ROBOT, false, nullptr},
    {"firefox/", UserAgent::FIREFOX, true, nullptr},
    {"opera mini", UserAgent::OPERA, true, "version/"},
    {"opera ", UserAgent::OPERA, true, nullptr},
    {"opr/", UserAgent::OPERA, true, nullptr},
    {"msie ", UserAgent::INTERNET_EXPLORER, true, nullptr},
    {"trident/", UserAgent::INTERNET_EXPLORER, true, "rv:"},
    {"edge/", UserAgent::EDGE, true, nullptr},
    {"firefox ", UserAgent::FIREFOX, true, nullptr},
    {"firefox(", UserAgent::FIREFOX, true, nullptr},
    {"chrome/", UserAgent::CHROME, true, nullptr},
    {"android webkit", UserAgent::ANDROID, true, nullptr},
    {"android ", UserAgent::ANDROID, true, "version/"},
    {"safari/", UserAgent::SAFARI, true, "version/"},
    {"safari/", UserAgent::SAFARI, true, nullptr},
    {"applewebkit/", UserAgent::SAFARI, false, nullptr},
    {"opera/", UserAgent::OPERA, true, "version/"},
    {"opera/", UserAgent::OPERA, true, nullptr},
};

// As the C library's %d reads it (leading blanks and a sign allowed, leading digits suffice);
// -1 when nothing can be read. Values beyond 32 bits are clamped.
int32_t readInt(const std::string& text) {
    const char* start = text.c_str();
    char* end = nullptr;
    errno = 0;
    // strtol saturates at the limits of long on overflow, so the clamps below hold for any number
    // of digits.
    const long value = std::strtol(start, &end, 10);
    if (end == start) return -1;
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

}  // namespace

UserAgent::UserAgent(const char* header) {
    if (header == nullptr || *header == 0) return;
    std::string text(header);
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const bool mobile = text.find("android ") != std::string::npos || text.find("mobile/") != std::string::npos;
    for (const Rule& rule : RULES) {
        if (text.rfind(rule.keyword) == std::string::npos) continue;
        browser_ = rule.browser;
        if (rule.versioned) {
            const std::string key = rule.versionKey != nullptr ? rule.versionKey : rule.keyword;
            // The last occurrence counts. "chrome/120.0.1 safari/537" yields the text "120.0.1",
            // hence major 120 and minor 0.
            const size_t at = text.rfind(key);
            if (at == std::string::npos) {
                // Undoes the browser set above, so a rule without its version key leaves no trace.
                // The search goes on: "safari/" without "version/" reaches the next row, which
                // reads the number behind "safari/" itself.
                browser_ = UNKNOWN;
                continue;
            }
            const size_t begin = at + key.size();
            // A blank is preferred even when a semicolon comes first: "msie 9.0; windows" yields
            // "9.0;", which readVersion still reads as 9 and 0.
            size_t end = text.find(' ', begin);
            if (end == std::string::npos) end = text.find(';', begin);
            if (end == std::string::npos) end = text.size();
            readVersion(text.substr(begin, end - begin));
        }
        mobile_ = mobile;
        return;
    }
    // Reached when no rule fitted in full. A header that ends in the bare word counts as Firefox,
    // with version and mobile flag left at their initial values.
    const std::string tail = "firefox";
    if (text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0) browser_ = FIREFOX;
}

void UserAgent::readVersion(const std::string& text) {
    // Without a dot only the major number is set; the minor one keeps its initial value.
    const size_t dot = text.find('.');
    if (dot == std::string::npos) {
        major_ = readInt(text);
        return;
    }
    major_ = readInt(text.substr(0, dot));
    const std::string rest = text.substr(dot + 1);
    if (major_ == -1 || rest.empty()) {
        minor_ = readInt(rest);
        return;
    }
    size_t digits = 0;
    while (digits < rest.size() && std::isdigit(static_cast<unsigned char>(rest[digits]))) ++digits;
    // Only leading digits count here, so "5.-3" gives minor -1, where readInt alone would accept
    // the sign and give -3.
    minor_ = digits == 0 ? -1 : readInt(rest.substr(0, digits));
}

std::string UserAgent::toString() const {
    // Large enough for the longest result: three numbers of 11 characters each and "false" make 52
    // characters and the terminator.
    char text[96];
    std::snprintf(text, sizeof(text), "UserAgent[%d,%d.%d,%s]", browser_, major_, minor_, mobile_ ? "true" : "false");
    return text;
}

}  // namespace technology::ws
