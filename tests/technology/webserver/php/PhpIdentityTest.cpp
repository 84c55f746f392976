#include "technology/webserver/php/PhpIdentity.h"

#include <gtest/gtest.h>

#include <cstring>

#include "technology/sdk/SDKAgent.h"
#include "technology/webserver/SubAgentCore.h"

namespace {

namespace php = technology::php;
namespace ws = technology::ws;
using technology::sdk::SDKAgent;

// The kit keeps its own PHP number and profile texts; they must be the identity's.
TEST(PhpIdentityTest, TheKitsPhpSubTechnologyIsTheIdentitys) {
    static_assert(SDKAgent::SUBTECHNOLOGY_PHP == php::KIT_SUBTECHNOLOGY);
    const SDKAgent::Profile& profile = SDKAgent::getProfile(php::KIT_SUBTECHNOLOGY);
    EXPECT_EQ(php::KIT_SUBTECHNOLOGY, profile.subTechnology);
    EXPECT_STREQ(php::KIT_NAME, profile.name);
    EXPECT_STREQ(php::NAME, profile.label);
}

// The PHP rows of the kinds table are named after the identity on both sides.
TEST(PhpIdentityTest, ThePhpKindsCarryTheIdentitysName) {
    int rows = 0;
    for (const ws::WebserverKind& kind : ws::WEBSERVER_KINDS) {
        if (kind.family != php::FAMILY) continue;
        ++rows;
        EXPECT_STREQ(php::NAME, ws::technologyFamilyName(kind.code)) << kind.code;
        EXPECT_EQ(0, std::strncmp(php::NAME, kind.masterName, std::strlen(php::NAME))) << kind.masterName;
    }
    EXPECT_LE(1, rows);
}

}  // namespace
