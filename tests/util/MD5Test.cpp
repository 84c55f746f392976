/*
 * Checks a streaming MD5 interface against known digests, comparing them as lowercase hex text.
 * Each vector is hashed once in a single update, then again cut in two at several points with zero
 * and negative lengths in between. A separate test covers calls made before init and after final.
 */
#include "util/MD5.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>

namespace {

using util::MD5;

std::string hex(const uint8_t* digest) {
    std::string out;
    char two[3];
    for (int i = 0; i < MD5::DIGEST_LENGTH; ++i) {
        // The zero padding keeps two digits per byte: 0x0c gives "0c", not "c", so the text stays
        // aligned with the expected digest.
        std::snprintf(two, sizeof(two), "%02x", digest[i]);
        out += two;
    }
    return out;
}

struct Vector {
    const char* name;
    const char* message;
    const char* digest;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Vector.
void PrintTo(const Vector& c, std::ostream* os) { *os << c.name; }

// The test suite of RFC 1321, appendix A.5.
const Vector kVectors[] = {
    {"Empty", "", "d41d8cd98f00b204e9800998ecf8427e"},
    {"A", "a", "0cc175b9c0f1b6a831c399e269772661"},
    {"Abc", "abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"MessageDigest", "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"Alphabet", "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"AlphaNumeric", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"Digits",
     "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

class MD5VectorTest : public ::testing::TestWithParam<Vector> {};

TEST_P(MD5VectorTest, WholeMessage) {
    const Vector& v = GetParam();
    MD5::Context context;
    uint8_t digest[MD5::DIGEST_LENGTH];
    ASSERT_TRUE(MD5::init(context));
    ASSERT_TRUE(MD5::update(context, v.message, static_cast<int64_t>(std::strlen(v.message))));
    ASSERT_TRUE(MD5::final(context, digest));
    EXPECT_EQ(hex(digest), v.digest);
}

TEST_P(MD5VectorTest, SplitAndEmptyUpdatesGiveTheSameDigest) {
    const Vector& v = GetParam();
    const int64_t length = static_cast<int64_t>(std::strlen(v.message));
    MD5::Context context;
    uint8_t digest[MD5::DIGEST_LENGTH];
    // The same context serves every split, through init after final.
    for (int64_t split = 0; split <= length; split += 7) {
        // Splits advance by 7, so the 80-byte message is cut at 0, 7, up to 77, on both sides of
        // MD5's 64-byte block boundary. The empty message still gets one pass, at 0.
        ASSERT_TRUE(MD5::init(context));
        ASSERT_TRUE(MD5::update(context, v.message, split));
        ASSERT_TRUE(MD5::update(context, v.message + split, 0));
        // A negative length must succeed and leave the digest unchanged, just like zero.
        ASSERT_TRUE(MD5::update(context, v.message + split, -5));
        ASSERT_TRUE(MD5::update(context, v.message + split, length - split));
        ASSERT_TRUE(MD5::final(context, digest));
        EXPECT_EQ(hex(digest), v.digest) << "split at " << split;
    }
}

// The names become part of the test names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(Rfc1321, MD5VectorTest, ::testing::ValuesIn(kVectors),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MD5Test, ContextNotStartedReportsFailure) {
    MD5::Context context;
    uint8_t digest[MD5::DIGEST_LENGTH];
    // The nonzero fill proves that the failing final itself writes the zeros expected below.
    std::memset(digest, 0xee, sizeof(digest));
    EXPECT_FALSE(MD5::update(context, "abc", 3));
    EXPECT_FALSE(MD5::final(context, digest));
    EXPECT_EQ(hex(digest), std::string(32, '0'));

    ASSERT_TRUE(MD5::init(context));
    ASSERT_TRUE(MD5::final(context, digest));
    EXPECT_FALSE(MD5::final(context, digest));  // ended: a second final is not a digest
}

}  // namespace
