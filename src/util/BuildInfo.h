// Constants of this build: version, dates, platform texts, and the versions of the libraries
// actually linked.
#pragma once

#include <cstdint>

namespace util {

class BuildInfo {
public:
    static int32_t getBitness();
    // "Linux".
    static const char* getOsName();
    // The processor family, "x86", also in the 64-bit build.
    static const char* getArchitecture();
    // "linux-x86-64".
    static const char* getPlatform();

    static int32_t getMajorVersion();
    static int32_t getMinorVersion();
    static int32_t getRevision();
    static int32_t getBuildNumber();
    // "major.minor.revision.build".
    static const char* getVersionString();
    static const char* getBuildDate();
    static const char* getChangeNumber();
    // The compiler's date ("Oct  4 2018") and time ("15:10:01") of this file.
    static const char* getCompileDate();
    static const char* getCompileTime();
    static const char* getLegalNotice();
    static const char* getVendorName();
    static const char* getVendorUrl();

    // Versions reported by the linked libraries at run time.
    static const char* getAprVersion();
    static const char* getAprUtilVersion();
    static const char* getOpenSslVersion();
    static const char* getZlibVersion();
};

}  // namespace util
