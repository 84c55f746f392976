// Sample statistics (median, the report lines and the reset after a report, a report below its
// minimum count) and the last-message time's boundary.
#include "util/Statistic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "support/base/LogCapture.h"

namespace {

TEST(StatisticTest, Median) {
    struct Case {
        std::vector<int64_t> samples;
        int64_t median;
    };
    // An even number of samples gives the mean of the middle two, cut towards zero: 2 and 3 give
    // 2, -4 and -3 give -3, and 4 and 5 give 4.
    const std::vector<Case> cases = {{{5, 1, 3}, 3}, {{1, 2, 3, 4}, 2}, {{7}, 7}, {{-3, -4}, -3}, {{9, 9, 1, 9}, 9},
                                     {{10, 1, 2, 30, 4, 5}, 4}};
    for (const Case& c : cases) {
        util::Statistic statistic("latency", "ms");
        for (int64_t sample : c.samples) statistic.addSample(sample);
        EXPECT_EQ(statistic.getMedian(), c.median);
        EXPECT_EQ(statistic.size(), c.samples.size());
        // The samples are kept in ascending order, so the first element is the smallest whatever
        // the order of adding.
        EXPECT_EQ(statistic.first()->element, *std::min_element(c.samples.begin(), c.samples.end()));
    }
}

TEST(StatisticTest, ReportsAndStartsAfresh) {
    testsupport::LogCapture log;
    util::Statistic statistic("Latency", "us");
    for (int64_t sample : {10, 40, 20, 31}) statistic.addSample(sample);
    // Four samples are fewer than the required five, so the call must neither write a line nor
    // reset the samples.
    statistic.format(5, log.get());
    EXPECT_EQ(statistic.getCount(), 4u);
    EXPECT_FALSE(log.contains("Latency")) << "below its minimum count nothing is reported";

    statistic.format(4, log.get());
    // The sum is 101, and 101 / 4 is cut to 25. The median lies between 20 and 31 and is cut to 25
    // as well.
    EXPECT_TRUE(log.hasLineEndingWith("Mean    Latency: 25 us"));
    EXPECT_TRUE(log.hasLineEndingWith("Median  Latency: 25 us "));
    EXPECT_TRUE(log.hasLineEndingWith("Minimum Latency: 10 us "));
    EXPECT_TRUE(log.hasLineEndingWith("Maximum Latency: 40 us "));
    EXPECT_EQ(statistic.getCount(), 0u);
    EXPECT_EQ(statistic.size(), 0u);
    // The empty state holds the opposite extremes, so the next sample, 3 below, replaces both
    // minimum and maximum.
    EXPECT_EQ(statistic.getMinimum(), INT64_MAX);
    EXPECT_EQ(statistic.getMaximum(), INT64_MIN);

    statistic.addSample(3);
    statistic.format(1, log.get());
    EXPECT_TRUE(log.hasLineEndingWith("Mean    Latency: 3 us"));
    EXPECT_TRUE(log.hasLineEndingWith("Maximum Latency: 3 us "));
    EXPECT_EQ(log.countLines("Mean    Latency"), 2);
    statistic.format(1, nullptr);  // nothing to report, no log: no effect
}

TEST(StatisticTest, LastMessageTimeBoundary) {
    util::LastMessageTime watch(1000, 660000000);
    // The limit itself still counts as in time; one unit more is a time-out.
    EXPECT_FALSE(watch.hasTimedOut(1000 + 660000000));
    EXPECT_TRUE(watch.hasTimedOut(1000 + 660000001));
    watch.touch();
    EXPECT_FALSE(watch.hasTimedOut());
    EXPECT_GT(watch.getLastTime(), 1000);
}

}  // namespace
