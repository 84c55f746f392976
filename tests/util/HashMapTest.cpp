// ctest-labels: threads
#include "util/HashMap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "util/AprPool.h"
#include "util/Exceptions.h"
#include "util/HashFunctions.h"
#include "util/String.h"

namespace {

// Each key form makes key i twice: as stored, and as a separate object with the same content
// (a different String, a different copy of the text), so lookups must compare content.
struct StringKeys {
    using Map = util::HashMap<util::String, int>;
    // Builds a new String on each call, so two calls with the same number share content but not
    // the object.
    util::String key(int i) { return util::String(("key-" + std::to_string(i)).c_str()); }
    util::String probe(int i) { return key(i); }
};

struct TextKeys {
    using Map = util::HashMap<const char*, int>;
    // Deques, because adding at the end leaves existing elements in place. In a vector, growth
    // would move the strings and the pointers handed out earlier could dangle.
    std::deque<std::string> stored;
    std::deque<std::string> probes;
    const char* key(int i) {
        stored.push_back("text-" + std::to_string(i));
        return stored.back().c_str();
    }
    const char* probe(int i) {
        probes.push_back("text-" + std::to_string(i));
        return probes.back().c_str();
    }
};

// Keys spread over negative and positive values.
struct IntKeys {
    using Map = util::HashMap<int32_t, int, util::intHashFunc>;
    // Key 0 is -50000, key 6 is -2486 and key 7 is 5433. The largest number used, 2999, gives
    // 23699081, well inside 32 bits.
    int32_t key(int i) { return i * 7919 - 50000; }
    int32_t probe(int i) { return key(i); }
};

// Keys that differ only above bit 32, so a map that looked at fewer than 8 bytes would merge them.
struct LongKeys {
    using Map = util::HashMap<int64_t, int, util::longHashFunc>;
    // Key 1 is 0x100000000 and key 2 is 0x200000000; the low half is zero in all of them.
    int64_t key(int i) { return static_cast<int64_t>(i) << 32; }
    int64_t probe(int i) { return key(i); }
};

struct PointerKeys {
    using Map = util::HashMap<const void*, int>;
    // Made-up addresses that are compared but never dereferenced. Bit 3 keeps key 0 from being a
    // null pointer, and the shift by 33 needs a 64-bit uintptr_t.
    const void* key(int i) { return reinterpret_cast<const void*>((static_cast<uintptr_t>(i) << 33) | 8u); }
    const void* probe(int i) { return key(i); }
};

// Runs the same map tests for each key form. The members are built in the order keys, pool, map
// and destroyed in reverse, so the map never outlives the pool it was given.
template <typename Keys>
class HashMapTest : public ::testing::Test {
protected:
    HashMapTest() : pool_(static_cast<apr_pool_t*>(nullptr), "HashMapTest"), map_(pool_.getPool(), false, "TestMap") {}

    Keys keys_;  // outlives the map: text keys are not copied
    util::AprPool pool_;
    typename Keys::Map map_;
};

using KeyForms = ::testing::Types<StringKeys, TextKeys, IntKeys, LongKeys, PointerKeys>;
// Each TYPED_TEST below is built once per key form. The base class depends on the type, which is
// why the tests reach its members through this->.
TYPED_TEST_SUITE(HashMapTest, KeyForms);

TYPED_TEST(HashMapTest, PutOfExistingKeyReplacesValueAndKeepsOneEntry) {
    EXPECT_TRUE(this->map_.put(this->keys_.key(1), 10));
    // The key is a second object with equal content. Replacing also returns true, so the result of
    // put does not tell an insert from a replacement.
    EXPECT_TRUE(this->map_.put(this->keys_.key(1), 11));
    EXPECT_EQ(1u, this->map_.size());
    auto* entry = this->map_.getEntry(this->keys_.probe(1));
    ASSERT_NE(nullptr, entry);
    EXPECT_EQ(11, entry->value);
    // A key that was never stored gives a null pointer and not a default value.
    EXPECT_EQ(nullptr, this->map_.get(this->keys_.probe(2)));
}

TYPED_TEST(HashMapTest, RemoveOfAbsentKeyGivesFalse) {
    EXPECT_FALSE(this->map_.remove(this->keys_.probe(3)));
    this->map_.put(this->keys_.key(3), 30);
    this->map_.put(this->keys_.key(4), 40);
    EXPECT_TRUE(this->map_.remove(this->keys_.probe(3)));
    // The second removal finds nothing, and the neighbouring key must survive both.
    EXPECT_FALSE(this->map_.remove(this->keys_.probe(3)));
    EXPECT_FALSE(this->map_.containsKey(this->keys_.probe(3)));
    EXPECT_TRUE(this->map_.containsKey(this->keys_.probe(4)));
    EXPECT_EQ(1u, this->map_.size());
}

TYPED_TEST(HashMapTest, PutIfAbsentKeepsThePresentValue) {
    EXPECT_TRUE(this->map_.putIfAbsent(this->keys_.key(5), 50));
    // The refused call returns false and drops its value, so 50 stays.
    EXPECT_FALSE(this->map_.putIfAbsent(this->keys_.key(5), 51));
    EXPECT_EQ(50, this->map_.getEntry(this->keys_.probe(5))->value);
    EXPECT_EQ(1u, this->map_.size());
}

// Many entries make the table grow; every entry is walked exactly once, with its own value.
TYPED_TEST(HashMapTest, IterationVisitsEveryEntryOnceAndClearEmpties) {
    // Each value equals the number its key was made from, so the walk below can rebuild the key
    // from the value alone.
    const int count = 3000;
    for (int i = 0; i < count; ++i) this->map_.put(this->keys_.key(i), i);
    // Takes out the even numbers, which leaves 1500 odd ones and gaps in the grown table for the
    // iterator to skip.
    for (int i = 0; i < count; i += 2) ASSERT_TRUE(this->map_.remove(this->keys_.probe(i)));

    std::set<int> seen;
    auto it = this->map_.iterator();
    while (it.hasNext()) {
        auto* entry = it.next();
        EXPECT_TRUE(seen.insert(entry->value).second) << "entry walked twice: " << entry->value;
        // Compares entry addresses: the walk must give the same entry that a look-up of the
        // rebuilt key finds, which ties each value to its own key.
        EXPECT_EQ(entry, this->map_.getEntry(this->keys_.probe(entry->value)));
    }
    // Stepping past the end throws; callers have to ask hasNext first.
    EXPECT_THROW(it.next(), util::OutOfRangeException);
    ASSERT_EQ(static_cast<size_t>(count / 2), seen.size());
    // The set is sorted, so this looks at the smallest value seen, which would be 0 if the
    // removals had been lost.
    EXPECT_EQ(1, *seen.begin() % 2);

    this->map_.clear();
    EXPECT_EQ(0u, this->map_.size());
    EXPECT_FALSE(this->map_.iterator().hasNext());
    EXPECT_EQ(nullptr, this->map_.getEntry(this->keys_.probe(1)));
    // A cleared map stays usable, and a key it held before can be put again.
    EXPECT_TRUE(this->map_.put(this->keys_.key(1), 1));
    EXPECT_EQ(1u, this->map_.size());
}

TEST(HashMapTextKeyTest, TextIsNotCopiedAndNullKeysAreRefused) {
    util::AprPool pool(static_cast<apr_pool_t*>(nullptr), "HashMapTextKeyTest");
    util::HashMap<const char*, int> map(pool.getPool(), true, "TextMap");
    const char* text = "alpha";
    // Same characters at another address, so finding the entry proves that the look-up compares
    // text.
    std::string sameText = "alpha";
    map.put(text, 1);
    auto* entry = map.getEntry(sameText.c_str());
    ASSERT_NE(nullptr, entry);
    // For const char* this compares the pointers and not the characters: the entry holds the
    // caller's own pointer, so the caller must keep the text alive as long as the entry.
    EXPECT_EQ(text, entry->key);

    // A null key is refused by each operation without throwing, and the size stays at 1.
    EXPECT_FALSE(map.put(nullptr, 2));
    EXPECT_FALSE(map.putIfAbsent(nullptr, 2));
    EXPECT_EQ(nullptr, map.getEntry(nullptr));
    EXPECT_FALSE(map.remove(nullptr));
    EXPECT_EQ(1u, map.size());
}

// Every change moves the revision on; look-ups and refused changes leave it.
TEST(HashMapRevisionTest, MovesOnWithEachChangeOnly) {
    util::AprPool pool(static_cast<apr_pool_t*>(nullptr), "HashMapRevisionTest");
    util::HashMap<const char*, int> map(pool.getPool(), true, "RevisionMap");
    uint64_t last = map.getRevision();
    // Tells whether the revision differs from the last call and then takes the new one as the
    // base, so each call covers only the steps since the one before.
    const auto moved = [&] {
        const uint64_t now = map.getRevision();
        const bool changed = now != last;
        last = now;
        return changed;
    };
    map.put("a", 1);
    EXPECT_TRUE(moved()) << "insert";
    map.put("a", 2);
    EXPECT_TRUE(moved()) << "replace";
    map.getEntry("a");
    map.getEntry("b");
    // Refused because "a" is present; the removal of "b" and the null put after it change nothing
    // either, so all five calls are checked together.
    map.putIfAbsent("a", 3);
    map.remove("b");
    map.put(nullptr, 4);
    EXPECT_FALSE(moved()) << "look-ups and refused changes";
    map.putIfAbsent("b", 5);
    EXPECT_TRUE(moved()) << "putIfAbsent of a new key";
    map.remove("a");
    EXPECT_TRUE(moved()) << "remove";
    // Still holds "b" at this point, so clearing is a real change.
    map.clear();
    EXPECT_TRUE(moved()) << "clear";
}

// Several walks of one unchanging map may run at once.
TEST(HashMapIteratorTest, NestedWalksAreIndependent) {
    util::AprPool pool(static_cast<apr_pool_t*>(nullptr), "HashMapIteratorTest");
    util::HashMap<int32_t, int, util::intHashFunc> map(pool.getPool(), false, "NestedMap");
    for (int i = 0; i < 20; ++i) map.put(i, i);
    int pairs = 0;
    // Each of the 20 outer steps runs a full inner walk, 20 * 20 = 400 pairs. If both iterators
    // shared one position, the inner walk would use up the outer one.
    for (auto outer = map.iterator(); outer.hasNext();) {
        outer.next();
        for (auto inner = map.iterator(); inner.hasNext();) {
            inner.next();
            ++pairs;
        }
    }
    EXPECT_EQ(400, pairs);
}

// Threads put, replace and remove their own keys and race for shared keys with putIfAbsent.
// The final content must be exactly what the operations imply, and each shared key has one winner.
TEST(HashMapConcurrencyTest, SynchronisedMapEndsWithTheExpectedContent) {
    util::AprPool pool(static_cast<apr_pool_t*>(nullptr), "HashMapConcurrencyTest");
    util::HashMap<util::String, int> map(pool.getPool(), true, "SharedMap");
    const int threads = 6;
    const int perThread = 400;
    const int shared = 50;
    // One slot per thread, so the workers count without a lock; the slots are read only after the
    // joins.
    std::vector<int> wins(threads, 0);

    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&map, &wins, t] {
            for (int i = 0; i < perThread; ++i) {
                util::String own(("own-" + std::to_string(t) + "-" + std::to_string(i)).c_str());
                // A placeholder that the next put must replace. If a replacement were lost, the -1
                // would show up in the final check.
                map.put(own, -1);
                // The value encodes its owner: thread 2 with i = 5 stores 2 * 400 + 5 = 805, and
                // 805 / 400 = 2 and 805 % 400 = 5 give the key back.
                map.put(own, t * perThread + i);
                if (i % 3 == 0) map.remove(own);
                util::String common(("shared-" + std::to_string(i % shared)).c_str());
                // Each thread tries every shared key 400 / 50 = 8 times, but over all threads only
                // one attempt per key may succeed. Shared keys are never removed, so a winner
                // stays.
                if (map.putIfAbsent(common, t)) ++wins[t];
                map.containsKey(common);
            }
        });
    }
    for (std::thread& worker : workers) worker.join();

    int totalWins = 0;
    for (int w : wins) totalWins += w;
    EXPECT_EQ(shared, totalWins);

    std::set<std::string> expected;
    for (int t = 0; t < threads; ++t) {
        for (int i = 0; i < perThread; ++i) {
            // Each thread keeps the 266 of its 400 keys whose number is not a multiple of three: 6
            // * 266 + 50 shared = 1646 entries.
            if (i % 3 != 0) expected.insert("own-" + std::to_string(t) + "-" + std::to_string(i));
        }
    }
    for (int s = 0; s < shared; ++s) expected.insert("shared-" + std::to_string(s));

    std::set<std::string> actual;
    for (auto it = map.iterator(); it.hasNext();) {
        auto* entry = it.next();
        std::string key = entry->key.c_str();
        actual.insert(key);
        // Values of shared keys hold the winning thread, which depends on timing, so only the
        // threads' own keys are checked.
        if (key.rfind("own-", 0) == 0) {
            EXPECT_EQ(key, "own-" + std::to_string(entry->value / perThread) + "-" +
                               std::to_string(entry->value % perThread));
        }
    }
    EXPECT_EQ(expected, actual);
    // The set would hide an entry walked twice or a wrong counter, so the map's own size is
    // compared too.
    EXPECT_EQ(expected.size(), map.size());
}

}  // namespace
