// The bootstrap library's and the launcher's own build of agent::Configuration (this program links
// that build): its debug-flag list ignores names that no option table takes, without a warning.
#include <gtest/gtest.h>

#include <string>

#include "agent/Configuration.h"
#include "agent/DebugFlags.h"
#include "support/base/LogCapture.h"
#include "util/Properties.h"

namespace {

TEST(BootstrapConfigurationTest, DebugFlagListIgnoresUnknownNamesQuietly) {
    struct Case {
        const char* list;
        bool handshake;  // debugHandshakeNative afterwards
        bool ssl;        // debugSSLNative afterwards
        int missing;     // lines "missing or invalid debug flag: debugSSLNative=<true|false(default)>"
    } cases[] = {
        {"bogus=true,debugHandshakeNative=true", true, false, 0},
        {"debugHandshakeNative=true,bogus=false,debugSSLNative=true", true, true, 0},
        // A name without a value still ends the walk.
        {"bogus=true,debugHandshakeNative=true,debugSSLNative", true, false, 1},
    };
    for (const Case& c : cases) {
        testsupport::LogCapture capture;
        agent::Configuration configuration(capture.get(), "qvagent");
        util::Properties options(nullptr, true);
        options.put("debugflags", c.list);
        configuration.applyOptions(options, false);
        EXPECT_EQ(c.handshake, configuration.getDebugFlags()->debugHandshakeNative) << c.list;
        EXPECT_EQ(c.ssl, configuration.getDebugFlags()->debugSSLNative) << c.list;
        EXPECT_EQ(c.missing, capture.countLines("missing or invalid debug flag: debugSSLNative=<true|false(default)>"))
            << c.list << "\n"
            << capture.text();
        EXPECT_FALSE(capture.contains("bogus")) << c.list << "\n" << capture.text();
    }
}

}  // namespace
