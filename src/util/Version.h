// A four-part version number: major.minor.revision.build.
#pragma once

#include <cstdint>

#include "util/String.h"

namespace util {

class Version {
public:
    // This build's version.
    Version();
    // Parts read with "%d.%d.%d.%d"; parts that do not parse stay 0. A null text gives 0.0.0.0.
    explicit Version(const char* text);
    virtual ~Version() {}

    static Version fromParts(int32_t major, int32_t minor, int32_t revision, int32_t build);
    // True when at least minimumParts parts parse with "%d.%d.%d.%d".
    static bool isVersionString(const char* text, int minimumParts);

    // 1 when this is greater, -1 when smaller, 0 when all four parts are equal.
    int compareTo(const Version& other) const;
    // "%d.%d.%d.%d".
    String toString() const;

    int32_t getMajor() const { return major_; }
    int32_t getMinor() const { return minor_; }
    int32_t getRevision() const { return revision_; }
    int32_t getBuild() const { return build_; }

    bool operator==(const Version& other) const { return compareTo(other) == 0; }
    bool operator!=(const Version& other) const { return compareTo(other) != 0; }

private:
    Version(int32_t major, int32_t minor, int32_t revision, int32_t build)
        : major_(major), minor_(minor), revision_(revision), build_(build) {}

    int32_t major_ = 0;
    int32_t minor_ = 0;
    int32_t revision_ = 0;
    int32_t build_ = 0;
};

}  // namespace util
