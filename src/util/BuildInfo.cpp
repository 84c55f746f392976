/*
 * Answers questions about the build from fixed values and about the linked libraries by asking
 * them. Version numbers, build date and change number come from macros that compile definitions
 * can override, so they are settled when this file is compiled. The last four methods call into
 * APR, APR-util, OpenSSL and zlib instead. The texts are static storage, so callers must not free
 * them.
 */
#include "util/BuildInfo.h"

#include <apr_version.h>
#include <apu_version.h>
#include <openssl/crypto.h>
#include <zlib.h>

// The build may pass the version and build facts as compile definitions.
#ifndef QV_VERSION_MAJOR
#define QV_VERSION_MAJOR 7
#endif
#ifndef QV_VERSION_MINOR
#define QV_VERSION_MINOR 2
#endif
#ifndef QV_VERSION_REVISION
#define QV_VERSION_REVISION 0
#endif
#ifndef QV_VERSION_BUILD
#define QV_VERSION_BUILD 1697
#endif
#ifndef QV_BUILD_DATE
// A definition of this or of the change number must include its own quotes, since the text is
// returned as it stands; the version numbers must be bare.
#define QV_BUILD_DATE "2018.10.04"
#endif
#ifndef QV_CHANGE_NUMBER
#define QV_CHANGE_NUMBER "810176"
#endif

// Two levels are needed: # takes its argument unexpanded, so one macro alone would yield
// "QV_VERSION_MAJOR" instead of "7". The defaults join to "7.2.0.1697".
#define QV_STRINGIFY2(x) #x
#define QV_STRINGIFY(x) QV_STRINGIFY2(x)

#if !defined(__linux__) || !defined(__x86_64__)
#error "this build supports Linux on x86-64 only"
#endif

namespace util {

int32_t BuildInfo::getBitness() { return static_cast<int32_t>(sizeof(void*) * 8); }
const char* BuildInfo::getOsName() { return "Linux"; }
const char* BuildInfo::getArchitecture() { return "x86"; }
const char* BuildInfo::getPlatform() { return "linux-x86-64"; }

int32_t BuildInfo::getMajorVersion() { return QV_VERSION_MAJOR; }
int32_t BuildInfo::getMinorVersion() { return QV_VERSION_MINOR; }
int32_t BuildInfo::getRevision() { return QV_VERSION_REVISION; }
int32_t BuildInfo::getBuildNumber() { return QV_VERSION_BUILD; }

const char* BuildInfo::getVersionString() {
    return QV_STRINGIFY(QV_VERSION_MAJOR) "." QV_STRINGIFY(QV_VERSION_MINOR) "." QV_STRINGIFY(
        QV_VERSION_REVISION) "." QV_STRINGIFY(QV_VERSION_BUILD);
}

const char* BuildInfo::getBuildDate() { return QV_BUILD_DATE; }
const char* BuildInfo::getChangeNumber() { return QV_CHANGE_NUMBER; }
// Changes only when this file is compiled again.
const char* BuildInfo::getCompileDate() { return __DATE__; }
const char* BuildInfo::getCompileTime() { return __TIME__; }
const char* BuildInfo::getLegalNotice() { return "Copyright (c) Quorvanel. All rights reserved."; }
const char* BuildInfo::getVendorName() { return "Quorvanel"; }
const char* BuildInfo::getVendorUrl() { return "https://www.quorvanel.example"; }

const char* BuildInfo::getAprVersion() { return apr_version_string(); }
const char* BuildInfo::getAprUtilVersion() { return apu_version_string(); }
const char* BuildInfo::getOpenSslVersion() { return OpenSSL_version(OPENSSL_VERSION); }
const char* BuildInfo::getZlibVersion() { return zlibVersion(); }

}  // namespace util
