// IP ranges: the IPv4 and IPv6 texts the address filters accept and refuse, their 16-byte form
// as printed, prefix masks and containment across both families.
#include "util/IpRange.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

namespace {

using util::IpRange;

// Turns address texts into a 16-byte address and mask and checks the outcome through the printed
// form. A named table drives one parameterised test that calls IpRange::parse and compares
// toString with the expected text. The later tests call prefixToMask directly, or parse a range
// first and hand it to contains together with a second text. Tests share no state: each fills its
// own buffers, so a new case is one more table row.
struct ParseCase {
    const char* name;
    const char* text;
    const char* expected;  // toString of the parsed range; null: refused
};

// GoogleTest finds this overload by argument lookup and shows the case name in its output; without
// it a struct parameter would be dumped as raw bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class IpRangeParseTest : public ::testing::TestWithParam<ParseCase> {};

// The expected column decides the branch: a null demands a refusal with both buffers untouched,
// anything else a successful parse whose address and prefix length print exactly as given.
TEST_P(IpRangeParseTest, ParsesOrRefusesTheText) {
    const ParseCase& c = GetParam();
    uint8_t address[IpRange::SIZE];
    uint8_t mask[IpRange::SIZE];
    // Both buffers start with a non-zero pattern, so a write during a refused parse shows up, and
    // so does a byte that a successful parse forgot to set.
    std::memset(address, 0xAA, sizeof(address));
    std::memset(mask, 0xAA, sizeof(mask));
    const bool parsed = IpRange::parse(c.text, address, mask);
    if (c.expected == nullptr) {
        EXPECT_FALSE(parsed);
        for (int i = 0; i < IpRange::SIZE; ++i) {
            ASSERT_EQ(0xAA, address[i]) << "a refused text leaves the address alone";
            ASSERT_EQ(0xAA, mask[i]) << "a refused text leaves the mask alone";
        }
        return;
    }
    ASSERT_TRUE(parsed);
    EXPECT_EQ(std::string(c.expected), IpRange(address, mask).toString().c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Texts, IpRangeParseTest,
    ::testing::Values(
        ParseCase{"ipv4_with_prefix", "10.1.2.3/8", "2002:a01:203:0:0:0:0:0/24"},
        ParseCase{"ipv4_without_prefix", "192.168.1.1", "2002:c0a8:101:0:0:0:0:0/128"},
        ParseCase{"ipv4_prefix_0_keeps_the_6to4_prefix", "0.0.0.0/0", "2002:0:0:0:0:0:0:0/16"},
        ParseCase{"ipv4_prefix_32", "10.0.0.1/32", "2002:a00:1:0:0:0:0:0/48"},
        ParseCase{"ipv4_prefix_beyond_the_mask", "1.2.3.4/200", "2002:102:304:0:0:0:0:0/128"},
        ParseCase{"ipv4_negative_prefix_is_none", "1.2.3.4/-3", "2002:102:304:0:0:0:0:0/128"},
        ParseCase{"ipv4_runs_of_dots_are_one", "1..2.3.4", "2002:102:304:0:0:0:0:0/128"},
        ParseCase{"loopback_with_prefix", "127.0.0.1/8", "0:0:0:0:0:0:0:1/128"},
        ParseCase{"loopback_any_address", "127.9.9.9", "0:0:0:0:0:0:0:1/128"},
        ParseCase{"ipv4_three_parts", "192.168.1", nullptr},
        ParseCase{"ipv4_five_parts", "192.168.1.1.1", nullptr},
        ParseCase{"ipv4_octet_too_large", "300.1.1.1", nullptr},
        ParseCase{"ipv4_negative_octet", "1.2.3.-1", nullptr},
        ParseCase{"ipv4_letters", "a.b.c.d", nullptr},
        ParseCase{"ipv4_leading_dot", ".1.2.3.4", nullptr},
        ParseCase{"no_dot_no_colon", "1234", nullptr},
        ParseCase{"empty", "", nullptr},
        ParseCase{"ipv6_with_prefix", "fe80::1/64", "fe80:0:0:0:0:0:0:1/64"},
        ParseCase{"ipv6_in_brackets", "[fe80::1]", "fe80:0:0:0:0:0:0:1/128"},
        ParseCase{"ipv6_upper_case", "2001:DB8::/32", "2001:db8:0:0:0:0:0:0/32"},
        ParseCase{"ipv6_eight_groups", "1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8/128"},
        ParseCase{"ipv6_eight_groups_prefix_128", "1:2:3:4:5:6:7:8/128", "1:2:3:4:5:6:7:8/128"},
        ParseCase{"ipv6_all_zero_groups_prefix_0", "0:0:0:0:0:0:0:0/0", "0:0:0:0:0:0:0:0/0"},
        ParseCase{"ipv6_loopback", "::1", "0:0:0:0:0:0:0:1/128"},
        ParseCase{"ipv6_prefix_0", "::1/0", "0:0:0:0:0:0:0:1/0"},
        ParseCase{"ipv6_prefix_beyond_128", "fe80::1/129", "fe80:0:0:0:0:0:0:1/128"},
        ParseCase{"ipv6_trailing_compression", "1::", "1:0:0:0:0:0:0:0/128"},
        ParseCase{"ipv6_compression_for_the_last_group", "1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0/128"},
        ParseCase{"ipv6_compression_for_the_first_group", "::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8/128"},
        ParseCase{"ipv6_unclosed_bracket", "[fe80::1", nullptr},
        ParseCase{"ipv6_only_compression", "::", nullptr},
        ParseCase{"ipv6_nine_groups", "1:2:3:4:5:6:7:8:9", nullptr},
        ParseCase{"ipv6_seven_groups", "1:2:3:4:5:6:7", nullptr},
        ParseCase{"ipv6_eight_groups_and_compression", "1:2:3:4:5:6:7:8::", nullptr},
        ParseCase{"ipv6_compression_among_eight_groups", "1::2:3:4:5:6:7:8", nullptr},
        ParseCase{"ipv6_two_compressions", "1::2::3", nullptr},
        ParseCase{"ipv6_three_colons", "1:::2", nullptr},
        ParseCase{"ipv6_group_too_large", "12345::1", nullptr},
        ParseCase{"ipv6_not_hexadecimal", "g::1", nullptr}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

// The address is zero in each row, so just the number after the slash varies; it is read back from
// the mask. Out-of-range input is clamped: 300 bits give 128 and -1 gives 0.
TEST(IpRangeTest, PrefixMasksHaveTheLeadingOneBits) {
    struct Row {
        int bits;
        const char* expected;  // as printed by toString over a zero address
    } rows[] = {
        {0, "0:0:0:0:0:0:0:0/0"},
        {1, "0:0:0:0:0:0:0:0/1"},
        {12, "0:0:0:0:0:0:0:0/12"},
        {64, "0:0:0:0:0:0:0:0/64"},
        {127, "0:0:0:0:0:0:0:0/127"},
        {128, "0:0:0:0:0:0:0:0/128"},
        {300, "0:0:0:0:0:0:0:0/128"},
        {-1, "0:0:0:0:0:0:0:0/0"},
    };
    const uint8_t zero[IpRange::SIZE] = {};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.bits);
        // One byte more than a mask needs, holding a marker that prefixToMask must not overwrite.
        uint8_t mask[IpRange::SIZE + 1];
        mask[IpRange::SIZE] = 0x5A;
        IpRange::prefixToMask(row.bits, mask);
        EXPECT_EQ(0x5A, mask[IpRange::SIZE]) << "nothing beyond the 16 mask bytes";
        EXPECT_STREQ(row.expected, IpRange(zero, mask).toString().c_str());
    }
    // The printed form shows a bit count and not the bytes, so one mask is checked directly: 12
    // bits are 8 + 4, which gives FF, F0 and then 00.
    uint8_t mask[IpRange::SIZE];
    IpRange::prefixToMask(12, mask);
    EXPECT_EQ(0xFF, mask[0]);
    EXPECT_EQ(0xF0, mask[1]);
    EXPECT_EQ(0x00, mask[2]);
    EXPECT_STREQ("0:0:0:0:0:0:0:0/0", IpRange().toString().c_str());
}

TEST(IpRangeTest, ContainsAddressesOfItsNetworkInBothFamilies) {
    struct Row {
        const char* range;
        const char* text;
        bool expected;
    } rows[] = {
        {"10.0.0.0/8", "10.200.1.1", true},
        {"10.0.0.0/8", "11.0.0.1", false},
        {"10.0.0.0/8", "10.0.0.1/30", true},  // the text's own prefix is not used
        {"10.0.0.0/8", "2002:a01::", true},   // the same address written as 6to4
        {"10.0.0.0/8", "::1", false},
        {"10.0.0.0/8", "garbage", false},
        {"10.0.0.0/8", "", false},
        {"0.0.0.0/0", "8.8.8.8", true},
        {"0.0.0.0/0", "2001:db8::1", false},
        {"0:0:0:0:0:0:0:0/0", "2001:db8::1", true},
        {"0:0:0:0:0:0:0:0/0", "8.8.8.8", true},
        {"127.0.0.1", "127.5.5.5", true},
        {"127.0.0.1", "::1", true},
        {"fe80::/10", "fe80::1234", true},
        {"fe80::/10", "febf::1", true},
        {"fe80::/10", "fec0::1", false},
        {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8", true},
        {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:9", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.range) + " " + row.text);
        uint8_t address[IpRange::SIZE];
        uint8_t mask[IpRange::SIZE];
        // A range that fails to parse must end the test here, since the buffers would otherwise
        // reach contains uninitialised.
        ASSERT_TRUE(IpRange::parse(row.range, address, mask));
        EXPECT_EQ(row.expected, IpRange::contains(IpRange(address, mask), row.text));
    }
    // A null text is refused even by a default range, whose zero mask accepts any address that
    // parses.
    EXPECT_FALSE(IpRange::contains(IpRange(), nullptr));
    EXPECT_TRUE(IpRange::contains(IpRange(), "1.2.3.4")) << "a zero mask takes every address";
}

}  // namespace
