// The browser behind a request's "User-Agent" header: a browser number, a major and a minor
// version and a mobile flag, as the end-user-monitoring browser restrictions compare them.
// Pure values; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace technology::ws {

class UserAgent {
public:
    enum Browser : int32_t {
        UNKNOWN = 0,
        FIREFOX = 1,
        CHROME = 2,
        OPERA = 3,
        INTERNET_EXPLORER = 4,
        SAFARI = 5,
        ANDROID = 6,
        ROBOT = 7,
        EDGE = 8
    };

    UserAgent() = default;
    // Detects from the header text (null or empty: all zeros, not mobile).
    explicit UserAgent(const char* header);

    int32_t getBrowser() const { return browser_; }
    // -1 where the version could not be read; 0 where it was not looked for.
    int32_t getMajor() const { return major_; }
    int32_t getMinor() const { return minor_; }
    bool isMobile() const { return mobile_; }
    // "UserAgent[<browser>,<major>.<minor>,<true|false>]"
    std::string toString() const;

private:
    void readVersion(const std::string& text);

    int32_t browser_ = 0;
    int32_t major_ = 0;
    int32_t minor_ = 0;
    bool mobile_ = false;
};

}  // namespace technology::ws
