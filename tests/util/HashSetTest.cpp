/*
 * Checks that a set of strings finds members by content and keeps one entry per member.
 */
#include "util/HashSet.h"

#include <gtest/gtest.h>

#include "util/AprPool.h"
#include "util/String.h"

namespace {

TEST(HashSetTest, MembershipFollowsAddAndRemove) {
    util::AprPool pool(static_cast<apr_pool_t*>(nullptr), "HashSetTest");
    util::HashSet<util::String> set(pool.getPool());
    EXPECT_FALSE(set.contains("a"));
    EXPECT_TRUE(set.add("a"));
    // Adding a present member also returns true; only the size shows that nothing was added.
    EXPECT_TRUE(set.add("a"));
    EXPECT_TRUE(set.add("b"));
    EXPECT_EQ(2u, set.size());
    EXPECT_TRUE(set.contains(util::String("a")));
    EXPECT_TRUE(set.remove("a"));
    EXPECT_FALSE(set.remove("a"));
    EXPECT_FALSE(set.contains("a"));
    EXPECT_TRUE(set.contains("b"));
}

}  // namespace
