/*
 * Compares the build's constants with fixed texts and the library versions with expected prefixes.
 * The version string is also rebuilt from its four numbers, so text and numbers cannot drift
 * apart. The platform texts hold for one target only, a 64-bit x86 Linux build.
 */
#include "util/BuildInfo.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "util/Version.h"

namespace {

using util::BuildInfo;

TEST(BuildInfoTest, VersionTextAgreesWithItsParts) {
    char expected[64];
    std::snprintf(expected, sizeof(expected), "%d.%d.%d.%d", BuildInfo::getMajorVersion(),
                  BuildInfo::getMinorVersion(), BuildInfo::getRevision(), BuildInfo::getBuildNumber());
    EXPECT_STREQ(expected, BuildInfo::getVersionString());
    // The literal pins the current version and has to change together with it.
    EXPECT_STREQ("7.2.0.1697", BuildInfo::getVersionString());
    EXPECT_TRUE(util::Version::isVersionString(BuildInfo::getVersionString(), 4));
}

TEST(BuildInfoTest, PlatformTextsOfThisBuild) {
    EXPECT_EQ(64, BuildInfo::getBitness());
    EXPECT_STREQ("Linux", BuildInfo::getOsName());
    EXPECT_STREQ("x86", BuildInfo::getArchitecture());
    EXPECT_STREQ("linux-x86-64", BuildInfo::getPlatform());
    EXPECT_STREQ("Quorvanel", BuildInfo::getVendorName());
    // The compiler's own forms: "Mmm dd yyyy" and "hh:mm:ss".
    EXPECT_EQ(11u, std::strlen(BuildInfo::getCompileDate()));
    // Only the lengths can be checked, as the values differ from build to build.
    EXPECT_EQ(8u, std::strlen(BuildInfo::getCompileTime()));
}

// The libraries report what is linked, not a version fixed in the text.
TEST(BuildInfoTest, LinkedLibraryVersions) {
    struct Case {
        const char* name;
        const char* text;
        const char* prefix;
    } cases[] = {
        {"Apr", BuildInfo::getAprVersion(), "1."},
        {"AprUtil", BuildInfo::getAprUtilVersion(), "1."},
        {"OpenSsl", BuildInfo::getOpenSslVersion(), "OpenSSL 3."},
        {"Zlib", BuildInfo::getZlibVersion(), "1."},
    };
    for (const Case& c : cases) {
        // The assertion ends the test on null, before strncmp would read through the pointer.
        ASSERT_NE(nullptr, c.text) << c.name;
        EXPECT_EQ(0, std::strncmp(c.text, c.prefix, std::strlen(c.prefix))) << c.name << ": " << c.text;
    }
}

}  // namespace
