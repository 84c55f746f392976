/*
 * Checks the byte form of the web-server sensor settings and the rules that act on them: header
 * normalisation, chainlet shares, browser matching and the module's base name. Data moves through
 * two small helpers: bytesOf writes an attribute into bytes, and bufferOf turns bytes into a
 * buffer ready for readFrom, so a test can compare a written form with a literal or feed it to a
 * second object. Comparing whole byte vectors covers members that a test does not name. The last
 * test replaces the process-wide module lookup and must put the real one back before it ends.
 */
#include "technology/webserver/config/BrowserMatcherCodec.h"
#include "technology/webserver/config/DefaultSensorConfig.h"
#include "technology/webserver/config/IpRangeCodec.h"
#include "technology/webserver/config/SpecificInjectionSettingsAttribute.h"
#include "technology/webserver/config/StringPatternCodec.h"
#include "technology/webserver/config/WSSensorConfig.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/communication/Buffer.h"
#include "agent/communication/ByteBuffer.h"
#include "platform/Module.h"
#include "technology/webserver/foundation/ModuleName.h"

namespace {

using agent::communication::Buffer;
using agent::communication::ByteBuffer;
using namespace technology::ws::config;
using technology::ws::UserAgent;

// The position after writing is the number of bytes written, so the unused rest of the 4096 is
// left out. An attribute used here has to fit into that size.
std::vector<uint8_t> bytesOf(const AttributeBase& attribute) {
    ByteBuffer buffer(4096);
    attribute.writeTo(buffer);
    return std::vector<uint8_t>(buffer.array(), buffer.array() + buffer.position());
}

// The capacity is one more than the data, so an empty vector still asks for a buffer of one byte.
// The flip then sets the limit to the bytes put, which lets a test use remaining() to see whether
// a read took everything.
std::unique_ptr<ByteBuffer> bufferOf(const std::vector<uint8_t>& bytes) {
    auto buffer = std::make_unique<ByteBuffer>(static_cast<uint32_t>(bytes.size() + 1));
    if (!bytes.empty()) buffer->put(bytes.data(), static_cast<uint32_t>(bytes.size()));
    buffer->flip();
    return buffer;
}

util::Header header(const char* name, int32_t source) {
    util::Header h;
    h.name = name;
    h.source = source;
    return h;
}

// Gives "name/source " per entry in list order. Each entry ends with a space, so the expected
// strings below end with one too.
std::string headersOf(const WSSensorConfig& config) {
    std::string out;
    const auto& list = config.capturedHeaders.get();
    for (uint64_t i = 0; i < list.size(); ++i) {
        out += std::string(list.get(i).name.c_str()) + "/" + std::to_string(list.get(i).source) + " ";
    }
    return out;
}

// Pins the defaults and the member order together: swapping two members or changing a default
// shifts these bytes. Integers are big-endian, so the WSSensorConfig form opens with 15 and the
// DefaultSensorConfig form with 1.
TEST(SensorConfigTest, WebserverSensorDefaultsInWireOrder) {
    WSSensorConfig config;
    EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                    0, 0, 0, 1, 0, 0, 0, 0}),
              bytesOf(config));
    DefaultSensorConfig defaults;
    EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 1, 0}), bytesOf(defaults));
}

TEST(SensorConfigTest, ConfigurationRoundTripAndCopy) {
    WSSensorConfig written;
    written.captureRequests.set(true);
    written.capturedHeaders.get().add(header("User-Agent", 0));
    written.urlPatterns.get().add(agent::UrlPattern(true, "host", 1, "/path", 2, "q=", 3));
    written.sessionRecordingStart.set("RS1");
    written.setChainletPercentage(25000);
    WSSensorConfig read;
    // The read object starts from defaults, so each value that differs from them must have come
    // through the bytes. No remaining bytes means the reader consumed exactly what the writer
    // produced.
    auto buffer = bufferOf(bytesOf(written));
    read.readFrom(*buffer);
    EXPECT_EQ(0u, buffer->remaining());
    EXPECT_EQ(bytesOf(written), bytesOf(read));
    EXPECT_STREQ("/path", read.urlPatterns.get().get(0).getPathText().c_str());
    EXPECT_EQ(3, read.urlPatterns.get().get(0).getQueryType());
    WSSensorConfig copy(read);
    EXPECT_EQ(bytesOf(written), bytesOf(copy));
}

TEST(SensorConfigTest, NormalizeCapturedHeaders) {
    struct Case {
        std::vector<util::Header> headers;
        bool allRequest, allResponse, allParameters;
        const char* list;
    } cases[] = {
        {{}, false, false, false, "Location/1 "},
        {{header("*", 1)}, false, true, false, "*/1 "},
        {{header("Location", 1)}, false, false, false, "Location/1 "},
        {{header("Location", 0)}, false, false, false, "Location/0 Location/1 "},
        {{header("*", 0), header("*", 2), header("Host", 0)}, true, false, true, "*/0 */2 Host/0 Location/1 "},
    };
    for (const Case& c : cases) {
        WSSensorConfig config;
        // The flag starts out true, so the cases that expect false show that normalising works the
        // flags out anew from the list.
        config.captureAllResponseHeaders.set(true);  // cleared first
        for (const util::Header& h : c.headers) config.capturedHeaders.get().add(h);
        config.normalizeCapturedHeaders();
        EXPECT_EQ(c.allRequest, config.captureAllRequestHeaders.get()) << c.list;
        EXPECT_EQ(c.allResponse, config.captureAllResponseHeaders.get()) << c.list;
        EXPECT_EQ(c.allParameters, config.captureAllRequestParameters.get()) << c.list;
        EXPECT_EQ(c.list, headersOf(config));
    }
}

// The share is out of 100000 and is stored as a reduced pass:block ratio: 25000 leaves 75000
// blocked, and dividing both by 25000 gives 1 and 3. 33333 and 66667 have no common divisor and
// stay as they are. A negative share counts as 0.
TEST(SensorConfigTest, ChainletShares) {
    struct Case {
        int32_t share, pass, block;
    } splits[] = {{100000, 1, 0}, {0, 0, 1}, {-5, 0, 1}, {50000, 1, 1}, {25000, 1, 3}, {33333, 33333, 66667},
                  {99999, 99999, 1}};
    for (const Case& c : splits) {
        WSSensorConfig config;
        config.setChainletPercentage(c.share);
        EXPECT_EQ(c.pass, config.chainletPassShare.get()) << c.share;
        EXPECT_EQ(c.block, config.chainletBlockShare.get()) << c.share;
    }
    WSSensorConfig config;
    config.chainletPassShare.set(1);
    config.chainletBlockShare.set(0);
    for (uint32_t v : {0u, 1u, 4294967295u}) EXPECT_FALSE(config.isChainletBlocked(v));
    config.chainletPassShare.set(0);
    config.chainletBlockShare.set(1);
    for (uint32_t v : {0u, 1u, 4294967295u}) EXPECT_TRUE(config.isChainletBlocked(v));
    config.chainletPassShare.set(1);
    config.chainletBlockShare.set(3);
    // With shares 1 and 3 the numbers run in cycles of four: 0 and 4 pass, 1 to 3 and 5 to 7 are
    // blocked.
    std::string pattern;
    for (uint32_t v = 0; v < 8; ++v) pattern += config.isChainletBlocked(v) ? "B" : "p";
    EXPECT_EQ("pBBBpBBB", pattern);
    // Both shares 0 give a cycle of length zero, which must not be divided by; the chainlet passes
    // then.
    config.chainletPassShare.set(0);
    config.chainletBlockShare.set(0);
    EXPECT_FALSE(config.isChainletBlocked(5));
}

// Comparison 1 means at most 10.2, 2 exactly 10.2 and 3 at least 10.2. The major version decides
// first, so 9.9 lies below 10.2 although its minor is larger. Mobile filter 1 wants a mobile
// browser, 2 refuses one, and the value 7 does not keep a mobile one out.
TEST(SensorConfigTest, BrowserMatcherComparisons) {
    struct Case {
        int32_t comparison, mobileFilter;
        const char* userAgent;
        bool matches;
    } cases[] = {
        {1, 0, "Mozilla/5.0 Chrome/10.2", true},   {1, 0, "Mozilla/5.0 Chrome/9.9", true},
        {1, 0, "Mozilla/5.0 Chrome/10.3", false},  {1, 0, "Mozilla/5.0 Chrome/11.0", false},
        {3, 0, "Mozilla/5.0 Chrome/10.2", true},   {3, 0, "Mozilla/5.0 Chrome/10.1", false},
        {3, 0, "Mozilla/5.0 Chrome/11.0", true},   {2, 0, "Mozilla/5.0 Chrome/10.2", true},
        {2, 0, "Mozilla/5.0 Chrome/10.3", false},  {3, 1, "Mozilla/5.0 Chrome/12.0", false},
        {3, 1, "Mozilla/5.0 Chrome/12.0 Mobile/1", true}, {3, 2, "Mozilla/5.0 Chrome/12.0 Mobile/1", false},
        {3, 2, "Mozilla/5.0 Chrome/12.0", true},   {3, 7, "Mozilla/5.0 Chrome/12.0 Mobile/1", true},
    };
    for (const Case& c : cases) {
        BrowserMatcher matcher{UserAgent::CHROME, c.comparison, 10, 2, c.mobileFilter};
        EXPECT_EQ(c.matches, matcher.matches(UserAgent(c.userAgent))) << matcher.toString() << " " << c.userAgent;
    }
    EXPECT_EQ("BrowserMatcher[2,1,10.2,0]", (BrowserMatcher{2, 1, 10, 2, 0}).toString());
}

// A list is a four-byte count followed by its entries. A string inside an entry is the tag 04 B9,
// a four-byte length and its bytes without a terminator.
TEST(SensorConfigTest, ListFormsAreGolden) {
    HeaderListAttribute headers;
    headers.get().add(header("Via", 1));
    EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 1, 0x04, 0xB9, 0, 0, 0, 3, 'V', 'i', 'a', 0, 0, 0, 1}), bytesOf(headers));

    BrowserMatcherListAttribute matchers;
    // The minor version -1 is written in two's complement, as four FF bytes.
    matchers.get().add(BrowserMatcher{8, 3, 18, -1, 2});
    EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 1, 0, 0, 0, 8, 0, 0, 0, 3, 0, 0, 0, 18, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 2}),
              bytesOf(matchers));

    StringPatternListAttribute patterns;
    // The pattern text is written in lower case: "ABC" goes in and "abc" comes out. The match type
    // 3 takes four bytes, the two flags one byte each.
    patterns.get().add(StringPatternEx{agent::InjectionPattern("ABC", 3, true), true});
    EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 1, 0x04, 0xB9, 0, 0, 0, 3, 'a', 'b', 'c', 0, 0, 0, 3, 1, 1}),
              bytesOf(patterns));

    IpRangeListAttribute ranges;
    uint8_t address[16];
    uint8_t mask[16];
    ASSERT_TRUE(util::IpRange::parse("0:0:0:0:0:ffff:a00:0/120", address, mask));
    ranges.get().add(util::IpRange(address, mask));
    const std::vector<uint8_t> rangeBytes = bytesOf(ranges);
    // 36 bytes are the four of the count plus 16 of address and 16 of mask.
    ASSERT_EQ(36u, rangeBytes.size());
    IpRangeListAttribute readRanges;
    auto rangeBuffer = bufferOf(rangeBytes);
    readRanges.readFrom(*rangeBuffer);
    ASSERT_EQ(1u, readRanges.get().size());
    EXPECT_EQ(rangeBytes, bytesOf(readRanges));
}

TEST(SensorConfigTest, SpecificInjectionSettingsForm) {
    SpecificInjectionSettingsAttribute settings;
    settings.get().addSetting(agent::InjectionPattern("/A", 1, true), agent::InjectionBehavior(2, "x"));
    const std::vector<uint8_t> bytes = {0, 0, 0, 1, 0, 0, 0, 1, 0x04, 0xB9, 0, 0, 0, 2, '/', 'a', 1,
                                        0, 0, 0, 2, 0x04, 0xB9, 0, 0, 0, 1, 'x'};
    EXPECT_EQ(bytes, bytesOf(settings));
    SpecificInjectionSettingsAttribute read;
    // An entry from before the read must be gone afterwards. If the read appended, the size below
    // would be 2.
    read.get().addSetting(agent::InjectionPattern("old", 1, false), agent::InjectionBehavior(1, ""));
    auto buffer = bufferOf(bytes);
    read.readFrom(*buffer);
    ASSERT_EQ(1u, read.get().size());
    // "/a/b" is found through the lower-case pattern "/a" that was read, and gives its behaviour
    // type 2.
    EXPECT_EQ(2, read.get().findBehavior("/a/b").getType());
    EXPECT_EQ(bytes, bytesOf(read));
}

TEST(SensorConfigTest, ListReadsAreBoundedAndReplace) {
    HeaderListAttribute headers;
    headers.get().add(header("Old", 0));
    auto empty = bufferOf({0, 0, 0, 0});
    headers.readFrom(*empty);
    EXPECT_EQ(0u, headers.get().size());

    // The second tag byte is BA where B9 is expected. The message is checked too, hence the try
    // block, and FAIL covers a read that returns normally.
    auto wrongTag = bufferOf({0, 0, 0, 1, 0x04, 0xBA, 0, 0, 0, 0, 0, 0, 0, 1});
    try {
        headers.readFrom(*wrongTag);
        FAIL() << "wrong tag accepted";
    } catch (const Buffer::UTFDataFormatException& e) {
        EXPECT_STREQ("CCSID_UTF8 mismatch", e.what());
    }
    // The count claims 0x10000000 entries while the ten bytes after it hold one. It must be
    // refused as corrupt, as must the count of -1 below.
    auto huge = bufferOf({0x10, 0, 0, 0, 0x04, 0xB9, 0, 0, 0, 0, 0, 0, 0, 1});
    EXPECT_THROW(headers.readFrom(*huge), Buffer::BufferCorruptionException);
    auto negative = bufferOf({0xFF, 0xFF, 0xFF, 0xFF});
    EXPECT_THROW(headers.readFrom(*negative), Buffer::BufferCorruptionException);
}

// The path that fakeLookup reports; null makes the lookup fail.
const char* g_modulePath = nullptr;

bool fakeLookup(const void*, std::string& path) {
    if (g_modulePath == nullptr) return false;
    path = g_modulePath;
    return true;
}

// The name loses its directory and only its last extension, so "libqvwsagent.so.1" keeps ".so". A
// failed lookup gives an empty name.
TEST(SensorConfigTest, ModuleBaseName) {
    struct Case {
        const char* path;
        const char* name;
    } cases[] = {
        {"/usr/lib/apache2/modules/libqvapacheagent24.so", "libqvapacheagent24"},
        {"libqvphpagent56.so", "libqvphpagent56"},
        {"/opt/qv/lib/libqvwsagent.so.1", "libqvwsagent.so"},
        {"/opt/qv/agent", "agent"},
        {nullptr, ""},
    };
    platform::setModuleLookup(&fakeLookup);
    for (const Case& c : cases) {
        g_modulePath = c.path;
        EXPECT_STREQ(c.name, technology::ws::getModuleBaseName().c_str()) << (c.path ? c.path : "none");
    }
    // g_modulePath is null after the last case, so the fake lookup would give an empty name. A
    // name with some length shows that the real lookup is back.
    platform::setModuleLookup(nullptr);
    EXPECT_GT(technology::ws::getModuleBaseName().length(), 0);
}

}  // namespace
