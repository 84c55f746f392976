// The chainlet filter: the keep-percentage setter, everything passing at 100, every asked event
// refused at 0, thinning that starts after the first 101 linked paths, what a thinned path lets
// through, the children of a thinned path dropped whole, and tracked paths outliving a drop to 0.
#include "technology/zagent/handler/ChainletFilter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "agent/LinkId.h"
#include "support/base/LogCapture.h"
#include "technology/zagent/protocol/osr/communication/MessageHeader.h"

namespace {

using zagent::handler::ChainletFilterHandler;

// Type numbers as the messages report them through getType. The two that can carry a link come
// last, and AllOrNothingAtTheEnds relies on that when it compares a type with START_LINKED_PATH.
enum : int32_t {
    ENTER = 20,
    EXIT = 21,
    EXIT_EXCEPTION = 22,
    CAPTURE = 30,
    ATTACHMENT = 40,
    END_PATH = 51,
    START_LINKED_PATH = 52,
    INSERT_LINK = 53
};

class Message : public zagent::protocol::osr::communication::MessageHeader {
public:
    // Builds the 8-byte path id from 0xAB, three zero bytes and the path number in big-endian
    // order, so path 1 shows up in the log as AB00000000000001.
    Message(int32_t type, uint32_t path) : type_(type) {
        uint8_t id[PATH_ID_SIZE] = {0xAB,
                                    0,
                                    0,
                                    0,
                                    static_cast<uint8_t>(path >> 24),
                                    static_cast<uint8_t>(path >> 16),
                                    static_cast<uint8_t>(path >> 8),
                                    static_cast<uint8_t>(path)};
        setHeader(static_cast<int32_t>(zagent::protocol::osr::communication::MESSAGE_HEADER_SIZE), 7, id);
    }
    int32_t getType() const override { return type_; }

private:
    int32_t type_;
};

const uint8_t CUSTOM[] = {0x01, 0x02, 0xFE};
const uint8_t STANDARD[] = {0x10, 0x20, 0x30};

class ChainletFilterTest : public ::testing::Test {
protected:
    // The keep percentage belongs to the process, not to a handler, so it goes back to 100 percent
    // here or the next test would start with this one's share.
    ~ChainletFilterTest() override { zagent::handler::setKeepPercentage(100000); }

    // The handler made once the keep percentage is set.
    ChainletFilterHandler& make(uint32_t percent) {
        zagent::handler::setKeepPercentage(percent * 1000);
        filter = std::make_unique<ChainletFilterHandler>(log.get());
        return *filter;
    }
    bool accept(int32_t type, uint32_t path, const agent::LinkId* link = nullptr) {
        const Message message(type, path);
        return filter->accept(&message, link);
    }

    // Declared before filter, which is given its logger, so that the log is destroyed after the
    // filter.
    testsupport::LogCapture log;
    std::unique_ptr<ChainletFilterHandler> filter;
    // Custom and standard differ in the third constructor argument as well as in their bytes;
    // empty points at the same bytes as custom but has length 0.
    const agent::LinkId custom{CUSTOM, sizeof CUSTOM, false, false};
    const agent::LinkId standard{STANDARD, sizeof STANDARD, true, false};
    const agent::LinkId empty{CUSTOM, 0, false, false};
};

// The rows build on each other: the old value of a row is the value the row before left.
// Thousandths are cut, not rounded, before the range check, so 100999 becomes 100 and is taken,
// while 101000 becomes 101 and leaves the 50 in force.
TEST_F(ChainletFilterTest, KeepPercentageTakesThousandthsWithinRange) {
    struct Case {
        uint32_t thousandths;
        uint16_t old;
        uint16_t now;
    } const cases[] = {
        {50000, 100, 50}, {150000, 50, 50}, {101000, 50, 50}, {100999, 50, 100}, {0, 100, 0}, {999, 0, 0}, {1000, 0, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.old, zagent::handler::setKeepPercentage(c.thousandths)) << c.thousandths;
        EXPECT_EQ(c.now, zagent::handler::getKeepPercentage()) << c.thousandths;
    }
}

TEST_F(ChainletFilterTest, AllOrNothingAtTheEnds) {
    const int32_t asked[] = {ENTER,      EXIT,     EXIT_EXCEPTION,    CAPTURE,
                             ATTACHMENT, END_PATH, START_LINKED_PATH, INSERT_LINK};
    for (uint32_t percent : {100u, 0u}) {
        make(percent);
        for (uint32_t path = 1; path <= 3; ++path) {
            for (int32_t type : asked) {
                EXPECT_EQ(percent == 100, accept(type, path, type >= START_LINKED_PATH ? &custom : nullptr))
                    << percent << "% type " << type;
            }
        }
        // At both ends no path needs a state of its own, so nothing is tracked even though starts
        // and link inserts went through.
        EXPECT_EQ(0u, filter->getTrackedCount()) << percent;
        EXPECT_TRUE(filter->isTrivial()) << percent;
    }
}

TEST_F(ChainletFilterTest, HalfThinsFromThe102ndLinkedPathThenApproachesHalf) {
    make(50);
    uint32_t path = 0;
    for (; path < 101; ++path) {
        ASSERT_TRUE(accept(START_LINKED_PATH, path)) << path;
        ASSERT_EQ(0u, filter->getTrackedCount()) << path;
    }
    // The 102nd start passes as well, but its path is now thinned: it is counted as filtered and
    // tracked until its end path arrives.
    EXPECT_TRUE(accept(START_LINKED_PATH, path++));
    EXPECT_EQ(1u, filter->getTrackedCount());
    EXPECT_EQ(101u, filter->getFilter().getPassed());
    EXPECT_EQ(1u, filter->getFilter().getFiltered());
    EXPECT_TRUE(accept(END_PATH, path - 1));
    for (; path < 2000; ++path) {
        ASSERT_TRUE(accept(START_LINKED_PATH, path));
        // The result does not matter here; the end path is sent so that a thinned path leaves the
        // tracked set, which must be empty after the loop.
        accept(END_PATH, path);
    }
    const int64_t passed = filter->getFilter().getPassed();
    const int64_t filtered = filter->getFilter().getFiltered();
    EXPECT_EQ(2000, passed + filtered);
    // The 101 paths kept at the start are made up for by thinning more of the later ones, so of
    // 2000 paths about 1000 end on either side.
    EXPECT_LE(std::llabs(passed - filtered), 1);
    EXPECT_EQ(0u, filter->getTrackedCount());
}

TEST_F(ChainletFilterTest, ThinnedPathKeepsItsFirstLevelsAndDropsItsCustomTagChildren) {
    make(50);
    // Without a minimum sample the share applies at once. One path counted as passed makes it 100
    // percent, above the 50 wanted, so the first start in the table is thinned.
    filter->getFilter().setMinimumSample(0);
    filter->getFilter().countPassed();  // the next new linked path is thinned
    // LATER passes but is tracked: by then A was filtered and two paths count as passed, the one
    // counted by hand and STANDARD_CHILD. Two of three is above half, so LATER is thinned. The
    // refused CHILD is in neither count.
    const uint32_t A = 1, CHILD = 2, STANDARD_CHILD = 3, LATER = 4;
    // The tracked field is the number of tracked paths after the step. The steps share one filter,
    // so their order is part of the test and a new step shifts the depth and the share for those
    // after it.
    struct Step {
        int32_t type;
        uint32_t path;
        const agent::LinkId* link;
        bool passes;
        size_t tracked;
    } const steps[] = {
        {START_LINKED_PATH, A, nullptr, true, 1},
        {ENTER, A, nullptr, true, 1},
        {ATTACHMENT, A, nullptr, true, 1},
        {CAPTURE, A, nullptr, false, 1},
        {EXIT_EXCEPTION, A, nullptr, false, 1},
        {ENTER, A, nullptr, true, 1},
        {ATTACHMENT, A, nullptr, false, 1},  // two enters passed
        {ENTER, A, nullptr, false, 1},
        {EXIT, A, nullptr, false, 1},  // open depth 2
        {EXIT, A, nullptr, true, 1},
        {INSERT_LINK, A, &custom, true, 1},
        {INSERT_LINK, A, &standard, true, 1},
        {INSERT_LINK, A, &empty, true, 1},
        {START_LINKED_PATH, CHILD, &custom, false, 2},
        {ENTER, CHILD, nullptr, false, 2},
        {INSERT_LINK, CHILD, &custom, false, 2},
        {END_PATH, CHILD, nullptr, false, 1},
        // Linked by a standard tag: not a child, and the share so far (one of two) keeps it whole.
        {START_LINKED_PATH, STANDARD_CHILD, &standard, true, 1},
        {ENTER, STANDARD_CHILD, nullptr, true, 1},
        {EXIT, A, nullptr, true, 1},
        {ENTER, A, nullptr, false, 1},
        {EXIT, A, nullptr, false, 1},  // two exits passed
        {END_PATH, A, nullptr, true, 0},
        // A's child tag went with it: a path linked by it now is a new path of its own.
        {START_LINKED_PATH, LATER, &custom, true, 1},
    };
    int index = 0;
    for (const Step& s : steps) {
        EXPECT_EQ(s.passes, accept(s.type, s.path, s.link)) << "step " << index;
        EXPECT_EQ(s.tracked, filter->getTrackedCount()) << "step " << index;
        ++index;
    }
    EXPECT_TRUE(log.contains("ppfhId[AB00000000000001] - add childTag[0102FE]"));
    EXPECT_TRUE(log.contains("ppfhId[AB00000000000002] - filter child start-path with childTag[0102FE]"));
    // The four enters and four exits of A balance, refused ones included, so its depth is zero at
    // the end path and no complaint is logged.
    EXPECT_FALSE(log.contains("at path end"));
}

TEST_F(ChainletFilterTest, TrackedPathsOutliveADropToZero) {
    make(50);
    filter->getFilter().setMinimumSample(0);
    filter->getFilter().countPassed();
    ASSERT_TRUE(accept(START_LINKED_PATH, 1));
    ASSERT_TRUE(accept(INSERT_LINK, 1, &custom));
    zagent::handler::setKeepPercentage(0);
    EXPECT_TRUE(accept(ENTER, 1));
    EXPECT_FALSE(accept(START_LINKED_PATH, 2));
    // The tag inserted by path 1 still marks this start as a child, and at 0 percent it is refused
    // and leaves no tracked path behind.
    EXPECT_FALSE(accept(START_LINKED_PATH, 3, &custom));
    EXPECT_TRUE(accept(END_PATH, 1));
    // Path 1 had one enter and no exit, which is the depth of 1 reported. The end path still
    // passes and removes the path.
    EXPECT_TRUE(log.contains("ppfhId[AB00000000000001] - invalid method stack depth [1] at path end"));
    EXPECT_EQ(0u, filter->getTrackedCount());
    EXPECT_FALSE(accept(ENTER, 4));
    EXPECT_TRUE(filter->isTrivial());
    // Back to a share: the first message after it moved clears the trivial flag.
    zagent::handler::setKeepPercentage(50000);
    EXPECT_TRUE(accept(ENTER, 4));
    EXPECT_FALSE(filter->isTrivial());
    EXPECT_FALSE(filter->accept(nullptr, nullptr));
}

}  // namespace
