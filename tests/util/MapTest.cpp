/*
 * Pins down what callers may rely on in the hash containers: bucket choice, growth, iteration
 * order, replacement and copying. Tests put keys chosen for their low bits or equal hashes, then
 * compare the walk order that keysOf collects with a literal list. Growth tests read
 * getBucketCount after a put, because the table doubles when a put finds it three quarters full.
 * Each test builds its own containers, so no state passes between them.
 */
#include "util/Map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <type_traits>
#include <vector>

#include "util/Exceptions.h"
#include "util/Set.h"
#include "util/String.h"

namespace {

using util::Map;
using util::Set;
using util::String;

// Keys in iteration order.
template <typename Table>
std::vector<std::string> keysOf(const Table& table) {
    // Branches are picked at compile time because the entry types differ: a Set<String> entry is
    // the key itself, a Map entry is a pair with the key in first. With a plain if, the branches
    // for the other types would have to compile too.
    std::vector<std::string> keys;
    for (typename Table::Iterator it(table); it.hasNext();) {
        const auto& entry = it.next();
        if constexpr (std::is_same<Table, Set<String>>::value) {
            keys.emplace_back(entry.c_str());
        } else if constexpr (std::is_same<Table, Map<String, String>>::value) {
            keys.emplace_back(entry.first.c_str());
        } else {
            // Numeric keys become decimal text, so maps of either key type compare against the
            // same kind of string list.
            keys.push_back(std::to_string(entry.first));
        }
    }
    return keys;
}

// Two distinct keys with the same hash ("Aa" and "BB" both hash to 2112), so they share a bucket
// at every table size.
TEST(MapTest, CollidingStringKeysKeepInsertionOrderWithinTheirBucket) {
    // Fatal on purpose: the order checks below mean nothing unless the two hashes are equal.
    ASSERT_EQ(String("Aa").hashCode(), String("BB").hashCode());
    Map<String, String> map;
    // "BB" goes in before "Aa" so that insertion order is the reverse of alphabetical order; a
    // bucket that sorted its keys would fail the walk below.
    map.put("BB", "second-inserted-first");
    map.put("Aa", "first");
    EXPECT_EQ(2u, map.size());
    EXPECT_EQ(map.bucketIndex("Aa"), map.bucketIndex("BB"));
    EXPECT_EQ((std::vector<std::string>{"BB", "Aa"}), keysOf(map));
    ASSERT_NE(nullptr, map.get("Aa"));
    EXPECT_STREQ("first", map.get("Aa")->c_str());
    EXPECT_STREQ("second-inserted-first", map.get("BB")->c_str());
    // A missing key is answered with a null pointer, not with an exception or an inserted default.
    EXPECT_EQ(nullptr, map.get("Ab"));
}

TEST(MapTest, StringKeysHashOverEveryCharacterAndCompareByteForByte) {
    // Keys that differ only late in the text, and keys that natural order would call equal.
    Map<String, int32_t> map;
    // Six keys stay below the twelve that fill 16 buckets to three quarters, so the table keeps
    // its initial size throughout this test.
    const char* keys[] = {"prefix-0000000001", "prefix-0000000002", "a1", "a01", "a 1", ""};
    for (int32_t i = 0; i < 6; ++i) map.put(keys[i], i);
    EXPECT_EQ(6u, map.size());
    for (int32_t i = 0; i < 6; ++i) {
        ASSERT_NE(nullptr, map.get(keys[i])) << keys[i];
        EXPECT_EQ(i, *map.get(keys[i])) << keys[i];
    }
    EXPECT_EQ(0u, map.bucketIndex(""));
    // The index is the low four bits of the hash while there are 16 buckets. Converting to
    // uint64_t first keeps those bits unchanged even for a negative hash.
    EXPECT_EQ(static_cast<uint64_t>(String("prefix-0000000001").hashCode()) & 15u,
              map.bucketIndex("prefix-0000000001"));
}

TEST(MapTest, GrowsAtThreeQuartersAndClearReturnsToSixteenBuckets) {
    Map<int32_t, int32_t> map;
    struct Step {
        int32_t keysPut;
        uint64_t buckets;
    };
    // The steps come in pairs around a threshold. With 16 buckets it is 12: the 12th put finds 11
    // entries and leaves the size alone, the 13th finds 12 and doubles to 32. The next thresholds
    // are 24 of 32 and 48 of 64.
    const Step steps[] = {{12, 16}, {13, 32}, {24, 32}, {25, 64}, {48, 64}, {49, 128}};
    // Carries over from step to step, so one map grows through the sizes instead of being refilled
    // for each row.
    int32_t next = 0;
    for (const Step& step : steps) {
        while (next < step.keysPut) {
            map.put(next * 7, next);
            ++next;
        }
        EXPECT_EQ(static_cast<uint64_t>(step.keysPut), map.size()) << step.keysPut;
        EXPECT_EQ(step.buckets, map.getBucketCount()) << "after " << step.keysPut << " keys";
    }
    // By now the table has been rehashed three times, from 16 to 128 buckets; each of the 49 keys
    // must still lead to its own value.
    for (int32_t i = 0; i < next; ++i) {
        ASSERT_NE(nullptr, map.get(i * 7));
        EXPECT_EQ(i, *map.get(i * 7));
    }
    map.clear();
    EXPECT_EQ(0u, map.size());
    // Clearing also gives up the grown table: 128 buckets go back to 16.
    EXPECT_EQ(16u, map.getBucketCount());
    EXPECT_FALSE(map.containsKey(0));
}

TEST(MapTest, AFourBucketStringMapGrowsOnTheFourthAndSeventhPut) {
    // The URL parameters' map: 4 buckets, String keys.
    Map<String, String> map(4);
    EXPECT_FALSE(map.containsKey("a"));
    EXPECT_EQ(nullptr, map.get("a"));
    // Three quarters of 4 is 3, so the fourth put finds 3 entries and doubles to 8. Three quarters
    // of 8 is 6, so the seventh finds 6 and doubles to 16.
    const uint64_t buckets[] = {4, 4, 4, 8, 8, 8, 16};
    for (int i = 0; i < 7; ++i) {
        map.put(String::valueOf(static_cast<int32_t>(i)), "v");
        EXPECT_EQ(buckets[i], map.getBucketCount()) << "after put " << i + 1;
    }
    // The key "3" exists already, so the count stays at 7 and only the value changes.
    map.put("3", "w");
    EXPECT_EQ(7u, map.size());
    EXPECT_STREQ("w", map.get("3")->c_str());

    // Keys of one bucket come back in insertion order; past the last entry the walk throws.
    Map<String, String> one(4);
    std::vector<std::string> inserted;
    // Searches upward from "100" for three keys that fall into bucket 0. The third put finds only
    // 2 entries, below the limit of 3, so the table stays at 4 buckets and the indexes computed
    // earlier remain valid.
    for (int i = 0; inserted.size() < 3; ++i) {
        const String key = String::valueOf(static_cast<int32_t>(100 + i));
        if (one.bucketIndex(key) == 0) {
            one.put(key, "v");
            inserted.push_back(key.c_str());
        }
    }
    EXPECT_EQ(inserted, keysOf(one));
    auto it = one.iterator();
    for (int i = 0; i < 3; ++i) it.next();
    EXPECT_THROW(it.next(), util::OutOfRangeException);
}

TEST(MapTest, ReplacingPutKeepsCountAndPlaceButMayGrowFirst) {
    Map<int32_t, String> map;
    for (int32_t key : {3, 19, 35, 4}) map.put(key, "old");  // 3, 19, 35 share bucket 3
    // Snapshot of the order; a replacement done as remove and append would move 19 behind 35 and
    // differ from it.
    const std::vector<std::string> before = keysOf(map);
    map.put(19, "new");
    EXPECT_EQ(4u, map.size());
    EXPECT_EQ(before, keysOf(map));
    EXPECT_STREQ("new", map.get(19)->c_str());

    // With 12 entries in 16 buckets even a put that only replaces grows the table first.
    Map<int32_t, String> full;
    // The 12th put finds 11 entries, so filling stops just short of growth and leaves the table at
    // its threshold.
    for (int32_t key = 0; key < 12; ++key) full.put(key, "v");
    ASSERT_EQ(16u, full.getBucketCount());
    // The load is tested before the key is looked up: 12 entries in 16 buckets double the table to
    // 32, and only then is key 5 found and its value replaced. The count stays at 12.
    full.put(5, "replaced");
    EXPECT_EQ(12u, full.size());
    EXPECT_EQ(32u, full.getBucketCount());
    EXPECT_STREQ("replaced", full.get(5)->c_str());
}

TEST(MapTest, PutOfAnEntryTakenFromTheMapSurvivesTheGrowth) {
    Map<String, String> map;
    for (int32_t i = 0; i < 12; ++i) map.put(String::valueOf(static_cast<int64_t>(i)), "value");
    // The pointer leads into the map's own storage and is good only until the table is rebuilt,
    // which the next put causes because 12 entries are present.
    const util::Pair<String, String>* entry = map.find("7");
    ASSERT_NE(nullptr, entry);
    map.put(*entry);  // rehashes while entry points into the old buckets
    EXPECT_EQ(12u, map.size());
    EXPECT_STREQ("value", map.get("7")->c_str());
}

struct IntKeyCase {
    // Becomes the suffix of the test's name through the generator below, so it must be unique and
    // made of letters and digits.
    const char* name;
    int32_t key;
    uint64_t bucket;
};

class IntKeyBucketTest : public ::testing::TestWithParam<IntKeyCase> {};

// Negative keys count by their bit pattern: -1 ends in 1111 and gives 15, -16 ends in 0000 and
// gives 0. A signed remainder would give -1 for -1 % 16, which is no bucket.
TEST_P(IntKeyBucketTest, IntKeysFallIntoTheBucketOfTheirLowBits) {
    Map<int32_t, int32_t> map;
    map.put(GetParam().key, 1);
    EXPECT_EQ(GetParam().bucket, map.bucketIndex(GetParam().key));
    // Checks where the entry was really stored, not just what bucketIndex computes.
    EXPECT_EQ(1u, map.getBucket(GetParam().bucket).size());
}

INSTANTIATE_TEST_SUITE_P(Keys, IntKeyBucketTest,
                         ::testing::Values(IntKeyCase{"zero", 0, 0}, IntKeyCase{"fifteen", 15, 15},
                                           IntKeyCase{"sixteen", 16, 0},
                                           IntKeyCase{"minusOne", -1, 15},
                                           IntKeyCase{"minusSixteen", -16, 0},
                                           IntKeyCase{"intMin", INT32_MIN, 0}),
                         [](const ::testing::TestParamInfo<IntKeyCase>& info) { return info.param.name; });

TEST(MapTest, IterationIsBucketOrderThenInsertionOrderAndReproducible) {
    Map<int32_t, int32_t> a;
    Map<int32_t, int32_t> b;
    // With 16 buckets, 17, 1 and 33 share the low bits 0001, 2 stands alone, and -1 and 15 share
    // 1111. Two buckets thus show insertion order while the whole list shows bucket order.
    const int32_t keys[] = {17, 1, 33, 2, -1, 15};
    for (int32_t key : keys) a.put(key, key);
    // Same keys with other values: the order must depend on the keys and their insertion alone.
    for (int32_t key : keys) b.put(key, -key);
    // Bucket 1 holds 17, 1, 33 in insertion order; bucket 15 holds -1 before 15.
    EXPECT_EQ((std::vector<std::string>{"17", "1", "33", "2", "-1", "15"}), keysOf(a));
    EXPECT_EQ(keysOf(a), keysOf(b));
    EXPECT_EQ(keysOf(a), keysOf(Map<int32_t, int32_t>(a)));

    Map<int32_t, int32_t>::Iterator it(a);
    for (size_t i = 0; i < 6; ++i) it.next();
    EXPECT_FALSE(it.hasNext());
    EXPECT_THROW(it.next(), util::OutOfRangeException);

    Map<int32_t, int32_t> empty;
    Map<int32_t, int32_t>::Iterator none(empty);
    EXPECT_FALSE(none.hasNext());
    EXPECT_THROW(none.next(), util::OutOfRangeException);
    // Valid indexes run from 0 to 15, so 16 is the first one out of range.
    EXPECT_THROW(empty.getBucket(16), util::OutOfRangeException);
}

TEST(MapTest, CopiesAndAssignmentsAreDeep) {
    Map<String, String> original;
    original.put("key", "value");
    Map<String, String> copy(original);
    Map<String, String> assigned;
    // This entry has to vanish in the assignment, which replaces the content instead of merging
    // into it.
    assigned.put("other", "x");
    assigned = original;
    // The original is changed in three ways, by replacing, by adding and by writing through the
    // pointer from get; none may show in the copies.
    original.put("key", "changed");
    original.put("added", "y");
    *original.get("key") += "!";
    for (Map<String, String>* m : {&copy, &assigned}) {
        EXPECT_EQ(1u, m->size());
        EXPECT_STREQ("value", m->get("key")->c_str());
        EXPECT_FALSE(m->containsKey("added"));
        EXPECT_FALSE(m->containsKey("other"));
    }
    Map<String, Map<String, String>> nested;
    nested.put("inner", copy);
    Map<String, Map<String, String>> nestedCopy(nested);
    // Writes into the inner map in place, so a copy that shared inner maps would show "mutated".
    nested.get("inner")->put("key", "mutated");
    EXPECT_STREQ("value", nestedCopy.get("inner")->get("key")->c_str());
}

TEST(MapTest, PutAllKeepsTheOtherMapsOrderAndReplacesEqualKeys) {
    Map<int32_t, String> target;
    target.put(1, "one");
    Map<int32_t, String> source;
    source.put(17, "seventeen");
    source.put(1, "uno");
    source.put(2, "two");
    target.putAll(source);
    // Here the map is both source and target. Its three keys exist already, so this must only
    // replace values, leaving count and order as they were.
    target.putAll(target);
    EXPECT_EQ(3u, target.size());
    EXPECT_STREQ("uno", target.get(1)->c_str());
    EXPECT_EQ((std::vector<std::string>{"1", "17", "2"}), keysOf(target));
}

TEST(MapTest, TextForms) {
    struct Case {
        const char* name;
        // Owns its text because the strings returned by toString are temporaries that end with the
        // array's initialisation; a bare pointer would dangle in the loop.
        std::string actual;
        const char* expected;
    };
    Map<int32_t, String> single;
    single.put(5, "x");
    Map<int32_t, String> two;
    // 2 is put before 1 yet prints after it, since text follows bucket order.
    two.put(2, "b");
    two.put(1, "a");
    Map<String, int32_t> counts;
    counts.put("neg", -3);
    Map<String, Set<String>> nested;
    Set<String> inner;
    inner.put("p");
    inner.put("q");
    nested.put("k", inner);
    Set<String> set;
    set.put("x");
    // The empty forms have two spaces inside because the opening and the closing part each bring
    // their own.
    const Case cases[] = {
        {"single", single.toString().c_str(), "{ 5: x }"},
        {"two", two.toString().c_str(), "{ 1: a, 2: b }"},
        {"emptyMap", Map<int32_t, String>().toString().c_str(), "{  }"},
        {"intValue", counts.toString().c_str(), "{ neg: -3 }"},
        {"nested", nested.toString().c_str(), "{ k: [ p, q ] }"},
        {"set", set.toString().c_str(), "[ x ]"},
        {"emptySet", Set<int32_t>().toString().c_str(), "[  ]"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.expected, c.actual) << c.name;
}

TEST(SetTest, KeepsEachKeyOnceInBucketThenInsertionOrder) {
    Set<String> set;
    for (const char* key : {"BB", "Aa", "BB", "zz", "Aa"}) set.put(key);
    EXPECT_EQ(3u, set.size());
    EXPECT_TRUE(set.containsKey("Aa"));
    EXPECT_FALSE(set.containsKey("aa"));
    ASSERT_NE(nullptr, set.find("zz"));
    EXPECT_EQ(nullptr, set.find("z"));
    const std::vector<std::string> keys = keysOf(set);
    // "Aa" follows "BB" inside their shared bucket wherever that bucket sits.
    auto bb = std::find(keys.begin(), keys.end(), "BB");
    auto aa = std::find(keys.begin(), keys.end(), "Aa");
    ASSERT_TRUE(bb != keys.end() && aa != keys.end());
    // They are direct neighbours even if "zz" shared the bucket, since it was inserted after "Aa".
    EXPECT_EQ(aa, bb + 1);

    Set<String> copy(set);
    set.clear();
    EXPECT_EQ(0u, set.size());
    EXPECT_EQ(16u, set.getBucketCount());
    EXPECT_EQ(3u, copy.size());
    // Adds 13 new keys to the 3 copied ones. The put that finds 12 entries doubles the table to
    // 32, and the final 16 stay below its limit of 24.
    for (int32_t i = 0; i < 13; ++i) copy.put(String::valueOf(static_cast<int64_t>(i)));
    EXPECT_EQ(32u, copy.getBucketCount());
}

}  // namespace
