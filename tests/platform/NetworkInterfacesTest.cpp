/*
 * Checks the network counters parsed from text, the attributes read from a fixture tree, and the
 * interface list of the machine the tests run on. The first two have fixed expected values; the
 * last can only ask for something the running system has.
 */
#include "platform/NetworkInterfaces.h"
#include "support/base/BuildPaths.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

const std::string kFixtures = std::string(QV_SOURCE_DIR) + "/tests/fixtures/hostmetrics/";

// Received bytes are the first number after the colon and transmitted bytes the ninth. Both eth0
// values exceed 2^32, so a 32-bit counter would show. The line with one number and the name
// containing a space are dropped, while "eth1:100" is valid without a blank after the colon.
TEST(NetDevTest, KeepsSixtyFourBitCountersAndSkipsBrokenLines) {
    std::istringstream in(
        "Inter-|   Receive |  Transmit\n"
        " face |bytes packets|bytes packets\n"
        "  eth0: 6000000000 5000000 0 0 0 0 0 0 4300000000 4000000 0 0 0 0 0 0\n"
        "  bad0: 12\n"
        "eth1:100 1 0 0 0 0 0 0 200 2 0 0 0 0 0 0\n"
        "  two words: 1 1 0 0 0 0 0 0 1 1 0 0 0 0 0 0\n");
    std::map<std::string, platform::InterfaceCounters> counters;
    ASSERT_TRUE(platform::parseNetDev(in, counters));
    // Checked before the lookups, because operator[] on the map would add a missing interface with
    // fresh counters.
    ASSERT_EQ(2u, counters.size());
    EXPECT_EQ(6000000000ull, counters["eth0"].receivedBytes);
    EXPECT_EQ(4300000000ull, counters["eth0"].transmittedBytes);
    EXPECT_EQ(100u, counters["eth1"].receivedBytes);
}

TEST(NetDevTest, RefusesAFileWithoutHeader) {
    std::istringstream in("  eth0: 1 1 0 0 0 0 0 0 1 1 0 0 0 0 0 0\n");
    std::map<std::string, platform::InterfaceCounters> counters;
    EXPECT_FALSE(platform::parseNetDev(in, counters));
}

TEST(NetworkInterfacesTest, ReadsAttributesBelowTheRoot) {
    platform::NetworkInterfaces network(kFixtures + "host-a");
    struct {
        const char* name;
        bool found;
        int32_t type;
        const char* operState;
        int64_t speedMbps;
        bool wireless;
        // The literal for eth2 is split after \xBC because a hex escape takes every hex digit that
        // follows, and the "be" of "ber" would be read as part of it.
        const char* alias;
    } cases[] = {
        {"eth0", true, 1, "up", 10000, false, ""},
        {"wlan0", true, 1, "up", 300, true, ""},
        {"eth2", true, 1, "up", -1, false, "Uplink \xC3\xBC" "ber \xC3\x84"},
        {"tun0", true, 65534, "unknown", -1, false, ""},
        {"lo", true, 772, "unknown", -1, false, ""},
        {"ghost0", false, -1, "", -1, false, ""},
        {"..", false, -1, "", -1, false, ""},
    };
    for (const auto& c : cases) {
        platform::InterfaceAttributes attributes;
        ASSERT_EQ(c.found, network.readAttributes(c.name, attributes)) << c.name;
        if (!c.found) continue;
        EXPECT_EQ(c.type, attributes.type) << c.name;
        EXPECT_EQ(c.operState, attributes.operState) << c.name;
        EXPECT_EQ(c.speedMbps, attributes.speedMbps) << c.name;
        EXPECT_EQ(c.wireless, attributes.wireless) << c.name;
        EXPECT_EQ(c.alias, attributes.alias) << c.name;
    }
}

TEST(NetworkInterfacesTest, ListsTheRunningSystemsLoopback) {
    std::vector<platform::InterfaceLink> links;
    ASSERT_EQ(0, platform::NetworkInterfaces::system().listInterfaces(links));
    bool loopback = false;
    for (const auto& link : links) {
        // Recognised by its flag, not by its name.
        if ((link.flags & platform::InterfaceLink::FLAG_LOOPBACK) != 0) loopback = true;
    }
    EXPECT_TRUE(loopback);
}

}  // namespace
