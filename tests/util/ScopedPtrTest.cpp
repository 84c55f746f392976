#include "util/ScopedPtr.h"

#include <gtest/gtest.h>

#include "util/Exceptions.h"

namespace {

class Base {
public:
    virtual ~Base() {}
    virtual int id() const = 0;
};

// Counts its destructions in the given counter.
class Tracked : public Base {
public:
    Tracked(int id, int* destroyed) : id_(id), destroyed_(destroyed) {}
    ~Tracked() override { ++*destroyed_; }
    int id() const override { return id_; }

private:
    int id_;
    int* destroyed_;
};

TEST(ScopedPtrTest, DeletesThroughTheVirtualDestructorExactlyOnce) {
    int destroyed = 0;
    {
        util::ScopedPtr<Base> holder(new Tracked(1, &destroyed));
        EXPECT_EQ(1, holder->id());
        holder.reset(new Tracked(2, &destroyed));
        EXPECT_EQ(1, destroyed);
        EXPECT_EQ(2, (*holder).id());
        holder.reset(holder.get());
        EXPECT_EQ(1, destroyed);
    }
    EXPECT_EQ(2, destroyed);
}

TEST(ScopedPtrTest, ReleaseGivesUpOwnershipAndEmptyHoldersRefuseDereference) {
    int destroyed = 0;
    Base* released = nullptr;
    {
        util::ScopedPtr<Base> holder(new Tracked(3, &destroyed));
        released = holder.release();
        EXPECT_TRUE(holder.isNull());
        EXPECT_FALSE(holder);
        EXPECT_THROW(holder->id(), util::NullPointerException);
        EXPECT_THROW(*holder, util::NullPointerException);
    }
    EXPECT_EQ(0, destroyed);
    delete released;
    EXPECT_EQ(1, destroyed);
}

}  // namespace
