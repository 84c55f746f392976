// Allocation failures of the allocation functions and of pools become "bad allocation".
#include "util/Memory.h"

#include <apr_pools.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "util/AprPool.h"

// Let the sanitizers' allocators answer null, as the C library does, instead of aborting.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
// The sanitizer runtime finds this function by its plain name, so it needs C linkage and must stay
// outside the unnamed namespace.
extern "C" const char* __tsan_default_options() { return "allocator_may_return_null=1"; }

namespace {

// Too large for an allocator to satisfy, and multiplied by 4 it exceeds SIZE_MAX, which the calloc
// case uses.
constexpr size_t HUGE_SIZE = SIZE_MAX / 2;

void expectBadAllocation(const char* name, const std::function<void()>& call) {
    SCOPED_TRACE(name);
    // Catching the standard base class shows that ordinary handlers work; the cast then checks the
    // concrete type. Other exceptions pass through and fail the test.
    try {
        call();
        FAIL() << "no exception";
    } catch (const std::bad_alloc& e) {
        EXPECT_STREQ("bad allocation", e.what());
        EXPECT_NE(nullptr, dynamic_cast<const util::BadAllocation*>(&e));
    }
}

TEST(MemoryTest, ExhaustionThrowsBadAllocation) {
    struct Case {
        const char* name;
        std::function<void()> call;
    };
    void* kept = util::xmalloc(16);
    // The frees around the calls run only if an allocation unexpectedly succeeds. The realloc case
    // throws before its free, so kept still belongs to this test.
    const Case cases[] = {
        {"malloc", [] { std::free(util::xmalloc(HUGE_SIZE)); }},
        {"calloc overflow", [] { std::free(util::xcalloc(HUGE_SIZE, 4)); }},
        {"realloc", [kept] { std::free(util::xrealloc(kept, HUGE_SIZE)); }},
        {"strdup of null", [] { std::free(util::xstrdup(nullptr)); }},
        {"task allocator", [] { util::xCoTaskMemFree(util::xCoTaskMemAlloc(HUGE_SIZE)); }},
        {"pool allocation", [] { util::checkPoolAllocation(APR_ENOMEM); }},
    };
    for (const Case& c : cases) expectBadAllocation(c.name, c.call);
    // A failed realloc leaves the block in place.
    std::memset(kept, 1, 16);
    std::free(kept);
}

TEST(MemoryTest, ZeroSizesAndCopies) {
    // The C library may answer null for a size of zero. These wrappers promise a real block, so
    // callers can treat null as impossible.
    void* zero = util::xmalloc(0);
    EXPECT_NE(nullptr, zero);
    zero = util::xrealloc(zero, 0);
    EXPECT_NE(nullptr, zero);
    std::free(zero);
    void* none = util::xcalloc(0, 8);
    EXPECT_NE(nullptr, none);
    std::free(none);
    auto* cleared = static_cast<unsigned char*>(util::xcalloc(4, 8));
    for (int i = 0; i < 32; ++i) EXPECT_EQ(0, cleared[i]);
    std::free(cleared);
    char* copy = util::xstrdup("agent");
    EXPECT_STREQ("agent", copy);
    std::free(copy);
}

// Returns instead of throwing, and serves as a function distinct from the default.
int otherAbort(int status) { return status; }

TEST(MemoryTest, CreatedPoolThrowsWhenExhausted) {
    // Only the out-of-memory status turns into an exception; others are handed back unchanged.
    EXPECT_EQ(APR_EINVAL, util::checkPoolAllocation(APR_EINVAL));
    EXPECT_EQ(0, util::checkPoolAllocation(0));

    // The cast selects the constructor for a raw pool, since a bare null would also fit the one
    // taking an AprPool pointer.
    util::AprPool parent(static_cast<apr_pool_t*>(nullptr), "parent");
    apr_pool_t* pool = nullptr;
    ASSERT_EQ(APR_SUCCESS, util::createPool(&pool, parent, nullptr, nullptr));
    EXPECT_EQ(&util::checkPoolAllocation, apr_pool_abort_get(pool));
    // The pool calls its abort function when it gets no memory, so the exception starts inside
    // apr_palloc.
    expectBadAllocation("pool out of memory", [pool] { apr_palloc(pool, HUGE_SIZE); });

    apr_pool_t* own = nullptr;
    ASSERT_EQ(APR_SUCCESS, util::createPool(&own, parent, otherAbort, nullptr));
    EXPECT_EQ(&otherAbort, apr_pool_abort_get(own));
}

TEST(MemoryTest, PoolKeepsNameAndParent) {
    util::AprPool root(static_cast<apr_pool_t*>(nullptr), "root");
    util::AprPool child(&root, "child");
    util::AprPool unnamed(static_cast<apr_pool_t*>(nullptr), nullptr);
    EXPECT_STREQ("child", child.getName().c_str());
    EXPECT_STREQ("", unnamed.getName().c_str());
    EXPECT_EQ(root.getPool(), apr_pool_parent_get(child));
}

}  // namespace
