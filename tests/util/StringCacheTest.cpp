/*
 * Checks a cache that keeps one zero-terminated copy per distinct text and counts the references
 * to it. intern() returns the copy and adds a reference; release() finds the entry by its text,
 * not by its address, and drops one. The entry goes when its last reference is dropped, so interns
 * and releases have to balance. The tests compare returned addresses to see sharing and use
 * getCount() for the number of distinct texts.
 */
#include "util/StringCache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using util::StringCache;

TEST(StringCacheTest, EqualTextsShareOneReferenceCountedCopy) {
    StringCache cache;
    std::string first = "select * from t";
    std::string second = first;  // equal text at another address
    const char* a = cache.intern(first.c_str());
    const char* b = cache.intern(second.c_str(), static_cast<int32_t>(second.size()));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, first.c_str());
    EXPECT_STREQ(a, "select * from t");
    EXPECT_EQ(cache.getCount(), 1);

    cache.release(first.c_str());  // one reference left
    EXPECT_EQ(cache.getCount(), 1);
    EXPECT_STREQ(a, "select * from t");
    // This brings the references back to two, which is why it takes both releases below to empty
    // the cache.
    EXPECT_EQ(cache.intern(first.c_str()), a);  // still the same copy

    cache.release(a);
    cache.release(second.c_str());  // the last reference frees the entry
    EXPECT_EQ(cache.getCount(), 0);
    cache.release(first.c_str());  // no longer cached: nothing
    EXPECT_EQ(cache.getCount(), 0);
}

TEST(StringCacheTest, LengthSelectsTheBytes) {
    StringCache cache;
    const char* prefix = cache.intern("abcdef", 3);
    EXPECT_STREQ(prefix, "abc");  // a zero-terminated copy of the three bytes
    EXPECT_EQ(cache.intern("abc"), prefix);
    EXPECT_NE(cache.intern("abcd"), prefix);
    EXPECT_NE(cache.intern("ab"), prefix);
    const char* withZero = cache.intern("a\0b", 3);
    // The fourth byte compared is the terminator behind the given length; the zero inside the text
    // is ordinary content.
    EXPECT_EQ(std::memcmp(withZero, "a\0b\0", 4), 0);
    EXPECT_NE(withZero, cache.intern("a"));
    const char* empty = cache.intern("");
    EXPECT_STREQ(empty, "");
    EXPECT_EQ(cache.intern("xyz", 0), empty);
    // The six entries are abc, abcd, ab, a with an embedded zero and b, a, and the empty text.
    EXPECT_EQ(cache.getCount(), 6);
    // Remaining entries are freed by the destructor (the leak checker watches this).
}

TEST(StringCacheTest, BadArgumentsDoNothing) {
    StringCache cache;
    EXPECT_EQ(cache.intern(nullptr), nullptr);
    EXPECT_EQ(cache.intern(nullptr, 4), nullptr);
    EXPECT_EQ(cache.intern("abc", -2), nullptr);
    cache.release(nullptr);
    cache.release("never interned");
    cache.release("abc", -7);
    EXPECT_EQ(cache.getCount(), 0);
}

TEST(StringCacheTest, ManyTextsReleasedInAnyOrder) {
    StringCache cache;
    const int n = 500;
    for (int round = 0; round < 2; ++round) {
        // The temporary string dies at the end of the statement, so this works only because the
        // cache copies the text. Two rounds leave two references per text.
        for (int i = 0; i < n; ++i) cache.intern(std::to_string(i).c_str());
    }
    EXPECT_EQ(cache.getCount(), n);
    for (int i = n - 1; i >= 0; --i) cache.release(std::to_string(i).c_str());
    // One of two references is gone everywhere, so no entry may have been freed yet.
    EXPECT_EQ(cache.getCount(), n);
    for (int i = 0; i < n; i += 2) cache.release(std::to_string(i).c_str());
    EXPECT_EQ(cache.getCount(), n / 2);
    for (int i = 1; i < n; i += 2) {
        const std::string text = std::to_string(i);
        // Odd texts are still cached: intern raises the count to two and release lowers it to one,
        // so 250 entries remain.
        ASSERT_STREQ(cache.intern(text.c_str()), text.c_str());
        cache.release(text.c_str());
    }
    EXPECT_EQ(cache.getCount(), n / 2);
}

}  // namespace
