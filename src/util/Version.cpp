/*
 * Builds version numbers from text, from separate parts or from the build's own data, and compares
 * and prints them. Parsing and the test for a version string share one scanner, whose count of
 * parts read serves the test while the constructor ignores it.
 */
#include "util/Version.h"

#include "util/BuildInfo.h"

#include <apr_strings.h>

#include <cstdio>


namespace util {

namespace {

int parse(const char* text, int32_t* major, int32_t* minor, int32_t* revision, int32_t* build) {
    if (text == nullptr) return 0;
    int parts[4] = {0, 0, 0, 0};
    // Scanning stops at the first mismatch: "8.x" counts 1 part and leaves the rest 0. Text after
    // a fourth part is ignored, and an empty text gives a negative count (EOF).
    int read = std::sscanf(text, "%d.%d.%d.%d", &parts[0], &parts[1], &parts[2], &parts[3]);
    // Only major is tested, so a caller must pass either all four pointers or none.
    if (major != nullptr) {
        *major = parts[0];
        *minor = parts[1];
        *revision = parts[2];
        *build = parts[3];
    }
    return read;
}

int compareParts(int32_t a, int32_t b) { return a > b ? 1 : (a < b ? -1 : 0); }

}  // namespace

Version::Version()
    : Version(BuildInfo::getMajorVersion(), BuildInfo::getMinorVersion(), BuildInfo::getRevision(),
              BuildInfo::getBuildNumber()) {}

Version::Version(const char* text) { parse(text, &major_, &minor_, &revision_, &build_); }

Version Version::fromParts(int32_t major, int32_t minor, int32_t revision, int32_t build) {
    return Version(major, minor, revision, build);
}

bool Version::isVersionString(const char* text, int minimumParts) {
    return text != nullptr && parse(text, nullptr, nullptr, nullptr, nullptr) >= minimumParts;
}

int Version::compareTo(const Version& other) const {
    if (int c = compareParts(major_, other.major_)) return c;
    if (int c = compareParts(minor_, other.minor_)) return c;
    if (int c = compareParts(revision_, other.revision_)) return c;
    return compareParts(build_, other.build_);
}

String Version::toString() const {
    char text[64];
    // Four numbers of at most 11 characters, three dots and the terminator need 48 bytes, so 64 is
    // enough.
    apr_snprintf(text, sizeof(text), "%d.%d.%d.%d", major_, minor_, revision_, build_);
    return String(text);
}

}  // namespace util
