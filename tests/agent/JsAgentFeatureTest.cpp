/*
 * Checks how a JavaScript agent payload is written to a ByteBuffer, read back and verified against
 * its keyed MD5 digest. Most tests serialize a known feature or assemble the bytes by hand, then
 * feed them to readVerified and look at the result, the feature's contents and the log. Two kinds
 * of refusal are kept apart: a payload that parses but fails its digest empties the feature, while
 * one that cannot be parsed leaves it as it was. The remaining tests cover the printed summary and
 * the configuration setting that supplies the digest key.
 */
#include "agent/JsAgentFeature.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "agent/Configuration.h"
#include "agent/communication/ByteBuffer.h"
#include "support/agent/TestChannels.h"
#include "util/MD5.h"

namespace {

using agent::JsAgentFeature;
using agent::communication::ByteBuffer;
using testsupport::ChannelAgent;
using testsupport::OptionList;

// The length is explicit because the data holds zero bytes at offsets 2 and 4, where a plain C
// string would end.
const util::String kGzipped("\x1f\x8b\x00\x01\x00z", 6);

JsAgentFeature sample() { return JsAgentFeature("app-key", "min();", "debug(){ return 1; }", kGzipped); }

// The bytes of the buffer between its start and its limit.
std::string contents(ByteBuffer& buffer) {
    // Takes the bytes from the start of the array up to the limit, so the buffer has to be flipped
    // first; before that the limit is not the end of what was written.
    return std::string(reinterpret_cast<const char*>(buffer.array()), buffer.limit());
}

// A buffer holding bytes, ready for reading.
std::unique_ptr<ByteBuffer> bufferOf(const std::string& bytes) {
    // The capacity is exactly the number of bytes, so a reader that goes past the payload meets
    // the end of the buffer and not spare room.
    std::unique_ptr<ByteBuffer> buffer(new ByteBuffer(static_cast<uint32_t>(bytes.size())));
    buffer->put(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
    // Turns the write position into the limit and starts again at 0, so remaining() equals the
    // payload's size.
    buffer->flip();
    return buffer;
}

std::string written(const JsAgentFeature& feature, const util::String& secret) {
    ByteBuffer buffer(4096);
    feature.write(buffer, secret);
    buffer.flip();
    return contents(buffer);
}

// Computes the expected digest directly with util::MD5, so the layout test does not lean on the
// feature's own computation.
std::string md5(const std::string& bytes) {
    util::MD5::Context context;
    uint8_t digest[util::MD5::DIGEST_LENGTH];
    util::MD5::init(context);
    util::MD5::update(context, bytes.data(), static_cast<int64_t>(bytes.size()));
    util::MD5::final(context, digest);
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

class JsAgentFeatureTest : public ::testing::Test {
protected:
    ChannelAgent agent{OptionList{{"agentname", "x"}}};
    util::String secret{JsAgentFeature::DEFAULT_DIGEST_KEY};
};

TEST_F(JsAgentFeatureTest, WrittenPayloadReadsBackVerified) {
    const std::string bytes = written(sample(), secret);
    JsAgentFeature received;
    auto buffer = bufferOf(bytes);

    ASSERT_TRUE(received.readVerified(*buffer, secret, agent.getLog()));

    // Nothing may be left over: the reader has to consume the digest as well as the texts.
    EXPECT_EQ(0u, buffer->remaining());
    EXPECT_STREQ("app-key", received.getKey().c_str());
    EXPECT_STREQ("min();", received.getMinified().c_str());
    EXPECT_STREQ("debug(){ return 1; }", received.getDebug().c_str());
    ASSERT_EQ(6, received.getGzipped().length());
    // Compared with memcmp over the full length, since a string comparison would stop at the first
    // zero byte and miss the rest.
    EXPECT_EQ(0, std::memcmp(kGzipped.c_str(), received.getGzipped().c_str(), 6));
    EXPECT_TRUE(received.getDigest().equals(sample().computeDigest(secret)));
}

// One flipped byte anywhere the digest covers, in the digest itself, or a reader with another
// key: the payload is refused, logged and emptied.
TEST_F(JsAgentFeatureTest, TamperedPayloadIsRefusedAndLogged) {
    const std::string good = written(sample(), secret);
    // The digest is the last thing in the payload, so its start is found by counting back from the
    // end.
    const size_t digestStart = good.size() - JsAgentFeature::DIGEST_LENGTH;
    const struct {
        const char* name;
        size_t offset;  // flipped byte; npos: none
        util::String readerSecret;
    } cases[] = {
        {"minified text", good.find("min();") + 2, secret},
        {"debug text", good.find("debug()") + 19, secret},
        {"gzipped data", good.find(std::string(kGzipped.c_str(), 6)) + 2, secret},
        {"digest", digestStart + 15, secret},
        {"another key", std::string::npos, util::String("another key")},
    };
    for (const auto& c : cases) {
        std::string bytes = good;
        // Flipping the lowest bit changes content only. The lengths stay intact, so the payload
        // still parses and the digest check is what refuses it.
        if (c.offset != std::string::npos) bytes[c.offset] = static_cast<char>(bytes[c.offset] ^ 0x01);
        auto buffer = bufferOf(bytes);
        JsAgentFeature received;
        // A fresh agent for each case gives an empty log, so the count of exactly one line belongs
        // to this case.
        ChannelAgent reader(OptionList{{"agentname", "x"}});

        EXPECT_FALSE(received.readVerified(*buffer, c.readerSecret, reader.getLog())) << c.name;

        EXPECT_EQ(1, reader.countLogLines("JavaScript agent payload \"app-key\" does not match its digest; refused"))
            << c.name;
        EXPECT_TRUE(received.getMinified().isEmpty()) << c.name;
        EXPECT_TRUE(received.getGzipped().isEmpty()) << c.name;
        EXPECT_FALSE(received.verifyDigest(secret)) << c.name;
    }
}

// An empty gzipped form is int32 0 and no bytes; the digest still covers the key four times.
TEST_F(JsAgentFeatureTest, EmptyGzippedFormAndTheDigestLayout) {
    const JsAgentFeature feature("k", "m", "d", "");
    const std::string bytes = written(feature, secret);
    const std::string key(JsAgentFeature::DEFAULT_DIGEST_KEY);
    ASSERT_EQ(107u, key.size());
    // The key stands before each of the three parts and once more at the end. With the gzipped
    // part empty, the last two keys are adjacent.
    const std::string expectedDigest = md5(key + "m" + key + "d" + key + key);

    // The last 24 bytes are the gzipped length (4 bytes, 0), the digest length (4 bytes, 0x10 for
    // 16) and the 16 digest bytes.
    const std::string tail = bytes.substr(bytes.size() - 24);
    EXPECT_EQ(std::string("\0\0\0\0\0\0\0\x10", 8), tail.substr(0, 8));
    EXPECT_EQ(expectedDigest, tail.substr(8));
    // Without an argument the built-in key is used, so the result has to match the digest written
    // with that same key.
    const util::Bin computed = feature.computeDigest();
    EXPECT_EQ(expectedDigest, std::string(reinterpret_cast<const char*>(computed.getData()), computed.getLength()));
}

// Lengths that do not fit what remains are refused before anything is taken; the feature keeps
// its earlier contents.
TEST_F(JsAgentFeatureTest, CorruptLengthsAreRefusedWithTheFeatureUnchanged) {
    ByteBuffer head(256);
    head.putUTF8("k", -1);
    head.putUTF8("m", -1);
    head.putUTF8("d", -1);
    head.flip();
    // Three well-formed texts, so that the cases built on it fail at the lengths that follow and
    // not earlier.
    const std::string prefix = contents(head);
    // Big-endian, high byte first. The conversion to unsigned keeps the shifts well defined for
    // negative values: -5 becomes FF FF FF FB.
    auto int32 = [](int32_t v) {
        const uint32_t u = static_cast<uint32_t>(v);
        return std::string{static_cast<char>(u >> 24), static_cast<char>(u >> 16), static_cast<char>(u >> 8),
                           static_cast<char>(u)};
    };
    // A text as the payload carries it: tag 1209, int32 length, the bytes.
    auto utf8 = [&int32](const std::string& text) {
        return std::string("\x04\xB9", 2) + int32(static_cast<int32_t>(text.size())) + text;
    };
    // The case with 4096 digest bytes supplies them in full, so only the bound on the digest
    // length can refuse it. The one with "short" stays within the bound and fails because 5 bytes
    // follow where 16 are announced.
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"gzipped length beyond what remains", prefix + int32(1000) + "abc"},
        {"negative gzipped length", prefix + int32(-5) + "abc"},
        {"huge gzipped length", prefix + int32(0x7FFFFFFF)},
        {"digest length beyond what remains", prefix + int32(0) + int32(16) + "short"},
        {"digest length above its bound", prefix + int32(0) + int32(4096) + std::string(4096, 'x')},
        {"cut inside the texts", prefix.substr(0, prefix.size() - 1)},
        // A zero byte would cut the text when the feature is written again.
        {"zero byte in a text", utf8(std::string("k")) + utf8(std::string("m\0d", 3)) + utf8(std::string("d")) +
                                    int32(0) + int32(0)},
    };
    for (const auto& c : cases) {
        // Starts filled, so that a partial read would show as a changed key or text.
        JsAgentFeature feature = sample();
        ChannelAgent reader(OptionList{{"agentname", "x"}});
        auto buffer = bufferOf(c.bytes);

        EXPECT_FALSE(feature.readVerified(*buffer, secret, reader.getLog())) << c.name;

        EXPECT_EQ(1, reader.countLogLines("JavaScript agent payload is corrupt; refused")) << c.name;
        EXPECT_STREQ("app-key", feature.getKey().c_str()) << c.name;
        EXPECT_STREQ("min();", feature.getMinified().c_str()) << c.name;
    }
}

TEST_F(JsAgentFeatureTest, PrintShowsTheKeyAndTheSizes) {
    sample().print(agent.getLog());
    const std::string log = agent.logText();
    // The sizes follow from sample(): "min();" has 6 characters and the debug text 20. The gzipped
    // data is 6 bytes as well, so "6 bytes" does not tell those two apart.
    for (const char* text : {"    JS Agent key ", "\"app-key\"", "        minified ", "6 bytes", "        debug ",
                             "20 bytes", "        gzipped "}) {
        EXPECT_NE(std::string::npos, log.find(text)) << text;
    }
}

// The digest key is a setting whose default is the built-in key.
TEST(JsAgentDigestSecretTest, DefaultIsTheBuiltInKeyAndTheSettingReplacesIt) {
    // An empty setting counts as not set and falls back to the built-in key.
    const struct {
        const char* name;
        OptionList options;
        const char* expected;
    } cases[] = {
        {"not set", {{"agentname", "x"}}, JsAgentFeature::DEFAULT_DIGEST_KEY},
        {"set", {{"agentname", "x"}, {"jsagentdigestsecret", "s3cr3t"}}, "s3cr3t"},
        {"set empty", {{"agentname", "x"}, {"jsagentdigestsecret", ""}}, JsAgentFeature::DEFAULT_DIGEST_KEY},
    };
    for (const auto& c : cases) {
        ChannelAgent agent(c.options);
        EXPECT_STREQ(c.expected, agent.configuration().getJsAgentDigestSecret().c_str()) << c.name;
    }
}

}  // namespace
