// A Pool made over a util::Factory: its capacity and limit from the initial capacity, the growth
// of its array, the halving when it is full, and that it deletes only the objects it holds and
// disposes its factory.
#include "util/Pool.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Counts live objects, creations and the factory's disposal through pointers into one Counts,
// which lets the tests tell a reused object from a new one and a kept object from a deleted one.
// Objects are taken out of an empty pool first, so the factory makes each of them, and are then
// given back to drive growth and halving. The counters must outlive the pool, because its
// destruction still writes to them.
struct Tracked {
    explicit Tracked(int* alive) : alive_(alive) { ++*alive_; }
    ~Tracked() { --*alive_; }
    int* alive_;
};

class CountingFactory : public util::Factory<Tracked> {
public:
    CountingFactory(int* alive, int* created, bool* disposed) : alive_(alive), created_(created), disposed_(disposed) {}
    Tracked* create() override {
        ++*created_;
        return new Tracked(alive_);
    }
    void dispose() override {
        *disposed_ = true;
        // Has to come last: the flag is written through a member, and nothing may use the factory
        // afterwards.
        delete this;
    }

private:
    int* alive_;
    int* created_;
    bool* disposed_;
};

struct Counts {
    int alive = 0;
    int created = 0;
    bool disposed = false;
    // The factory keeps pointers to these fields, so a Counts must not be copied or moved once it
    // has handed one out.
    CountingFactory* factory() { return new CountingFactory(&alive, &created, &disposed); }
};

TEST(PoolTest, CapacityAndLimitFromTheInitialCapacity) {
    struct Case {
        uint32_t initial;
        uint32_t capacity;
        uint32_t limit;
    };
    // Below 128 the limit stays at 128; from there on it is twice the initial capacity, as 200
    // gives 400. An initial 0 still gets one slot.
    for (const Case& c : std::vector<Case>{
             {0, 1, 128}, {1, 1, 128}, {50, 50, 128}, {127, 127, 128}, {128, 128, 256}, {200, 200, 400}}) {
        Counts counts;
        util::Pool<Tracked> pool(c.initial, counts.factory());
        EXPECT_EQ(pool.capacity(), c.capacity) << c.initial;
        EXPECT_EQ(pool.limit(), c.limit) << c.initial;
        EXPECT_EQ(pool.size(), 0u);
    }
}

TEST(PoolTest, GrowsToItsLimitThenKeepsHalf) {
    Counts counts;
    {
        util::Pool<Tracked> pool(50, counts.factory());
        std::vector<Tracked*> out;
        // One more than the limit of 128, so that the last release meets a full pool.
        for (int i = 0; i < 129; ++i) out.push_back(pool.acquire());
        EXPECT_EQ(counts.created, 129) << "an empty pool asks the factory";
        // The 51st object does not fit into 50 slots, so the array doubles to 100.
        for (int i = 0; i < 51; ++i) pool.release(out[i]);
        EXPECT_EQ(pool.capacity(), 100u);
        // The 101st object needs more room again; doubling would give 200, but the limit caps it
        // at 128.
        for (int i = 51; i < 101; ++i) pool.put(out[i]);
        EXPECT_EQ(pool.capacity(), 128u);
        for (int i = 101; i < 128; ++i) pool.release(out[i]);
        EXPECT_EQ(pool.size(), 128u);
        // Full at the limit: 64 objects stay, while the other 64 and the incoming one are deleted,
        // so 129 - 65 = 64 are alive.
        pool.release(out[128]);
        EXPECT_EQ(pool.size(), 64u);
        EXPECT_EQ(counts.alive, 64);
        // The halving keeps the objects released first, out[0] to out[63], so the top one is
        // out[63].
        Tracked* reused = pool.acquire();
        EXPECT_EQ(reused, out[63]) << "last in, first out";
        EXPECT_EQ(counts.created, 129);
        delete reused;  // out of the pool: not its to delete
        EXPECT_FALSE(counts.disposed);
    }
    EXPECT_EQ(counts.alive, 0);
    EXPECT_TRUE(counts.disposed);
}

TEST(PoolTest, GrowthAndTrimTable) {
    struct Case {
        uint32_t initial;
        int released;  // objects given back to an empty pool, one by one
        uint32_t capacity;
        uint32_t kept;
    };
    // With {1, 194} the 129th release cuts 128 down to 64, the next 64 fill the pool again at 193,
    // and the 194th cuts it to 64 once more.
    const std::vector<Case> cases = {
        {1, 1, 1, 1},        {1, 2, 2, 2},       {1, 3, 4, 3},         {1, 65, 128, 65},     {1, 128, 128, 128},
        {1, 129, 128, 64},   {1, 193, 128, 128}, {1, 194, 128, 64},    {50, 50, 50, 50},     {50, 51, 100, 51},
        {50, 101, 128, 101}, {50, 129, 128, 64}, {200, 201, 400, 201}, {200, 400, 400, 400}, {200, 401, 400, 200},
    };
    for (const Case& c : cases) {
        Counts counts;
        {
            util::Pool<Tracked> pool(c.initial, counts.factory());
            std::vector<Tracked*> out;
            for (int i = 0; i < c.released; ++i) out.push_back(pool.acquire());
            for (Tracked* object : out) pool.release(object);
            EXPECT_EQ(pool.capacity(), c.capacity) << c.initial << " " << c.released;
            EXPECT_EQ(pool.size(), c.kept) << c.initial << " " << c.released;
            EXPECT_EQ(counts.alive, static_cast<int>(c.kept)) << "the others are deleted";
            std::vector<Tracked*> again;
            for (uint32_t i = 0; i < c.kept; ++i) again.push_back(pool.acquire());
            EXPECT_EQ(counts.created, c.released) << "the kept objects are reused";
            EXPECT_EQ(pool.size(), 0u);
            // Given back so that the pool's destructor deletes them; otherwise the count of live
            // objects would not reach 0.
            for (Tracked* object : again) pool.release(object);
        }
        EXPECT_EQ(counts.alive, 0) << c.initial << " " << c.released;
    }
}

}  // namespace
