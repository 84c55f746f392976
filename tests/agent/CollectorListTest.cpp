// ctest-labels: threads
#include "agent/CollectorList.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/base/LogCapture.h"
#include "util/Exceptions.h"

namespace {

using agent::CollectorList;
using agent::EndPoint;

// One text for EndPoint::parse with the port to use when the text has no valid one, and the host
// and port that must come out.
struct ParseCase {
    const char* name;
    const char* text;
    int64_t defaultPort;
    const char* host;
    int64_t port;
};

// Ports from 1 to 65535 count; anything else after the last colon gives the default, as with
// "host:0" and 77, while the host is still cut off. A colon in first place is no separator, so
// ":80" stays whole as the host. The twenty-digit port does not fit into 64 bits and must not wrap
// into a valid one.
const ParseCase PARSE_CASES[] = {
    {"hostAndPort", "collector1:9999", 0, "collector1", 9999},
    {"hostOnly", "collector2", 9998, "collector2", 9998},
    {"portZero", "host:0", 77, "host", 77},
    {"portAboveRange", "host:70000", 77, "host", 77},
    {"highestPort", "host:65535", 77, "host", 65535},
    {"negativePort", "host:-1", 77, "host", 77},
    {"portNotANumber", "host:abc", 77, "host", 77},
    {"emptyPort", "host:", 77, "host", 77},
    {"colonFirst", ":80", 77, ":80", 77},
    {"lastColonCounts", "fe80::1:8080", 5, "fe80::1", 8080},
    {"hugePort", "host:99999999999999999999", 5, "host", 5},
    {"empty", "", 5, "", 5},
};

class EndPointParseTest : public testing::TestWithParam<ParseCase> {};

TEST_P(EndPointParseTest, GivesHostAndPort) {
    const ParseCase& c = GetParam();
    EndPoint endPoint = EndPoint::parse(c.text, c.defaultPort);
    EXPECT_STREQ(c.host, endPoint.host.c_str());
    EXPECT_EQ(c.port, endPoint.port);
}

// The case's name field becomes the test's name, so it has to be unique in the table and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Texts, EndPointParseTest, testing::ValuesIn(PARSE_CASES),
                         [](const testing::TestParamInfo<ParseCase>& info) { return info.param.name; });

// The constructor and toString take the port as it is: 5000000000 does not fit into 32 bits and
// still prints in full. The range check belongs to parse.
TEST(EndPointTest, TextFormAndEquality) {
    EXPECT_STREQ("c1:9000", EndPoint("c1", 9000).toString().c_str());
    EXPECT_STREQ("big:5000000000", EndPoint("big", 5000000000LL).toString().c_str());
    EXPECT_TRUE(EndPoint("c1", 9000) == EndPoint("c1", 9000));
    EXPECT_FALSE(EndPoint("c1", 9000) == EndPoint("c1", 9001));
    // Hosts compare byte for byte, not in natural order.
    EXPECT_FALSE(EndPoint("c 1", 9000) == EndPoint("c1 ", 9000));
    EXPECT_FALSE(EndPoint("C1", 9000) == EndPoint("c1", 9000));
}

CollectorList::Group group(std::initializer_list<EndPoint> endPoints) {
    CollectorList::Group g;
    for (const EndPoint& e : endPoints) g.add(e);
    return g;
}

// The steps below start on a:1, the first endpoint of the first group.
class CollectorListTest : public testing::Test {
protected:
    // Groups (a:1, a:2), (b:1); the configured collector cfg:9998 last.
    void SetUp() override {
        // The configured collector must be set before assignLoaded, which appends it as the last
        // group and then overwrites collector_ with the first loaded endpoint.
        collector_ = EndPoint("cfg", 9998);
        CollectorList::Groups loaded;
        loaded.add(group({EndPoint("a", 1), EndPoint("a", 2)}));
        loaded.add(group({EndPoint("b", 1)}));
        list_.assignLoaded(loaded);
    }

    // Declared before list_, which keeps its address and writes the current endpoint through it.
    EndPoint collector_;
    CollectorList list_{&collector_};
};

// Three groups are the two loaded ones plus the configured one; four endpoints are 2 + 1 + 1.
TEST_F(CollectorListTest, LoadedGroupsEndWithTheConfiguredCollector) {
    EXPECT_EQ(3u, list_.getGroupCount());
    EXPECT_EQ(4u, list_.getEndPointCount());
    CollectorList::Groups groups = list_.getGroups();
    EXPECT_STREQ("a:1|a:2", CollectorList::formatGroup(groups[0]).c_str());
    EXPECT_STREQ("b:1", CollectorList::formatGroup(groups[1]).c_str());
    EXPECT_STREQ("cfg:9998", CollectorList::formatGroup(groups[2]).c_str());
    EXPECT_EQ(EndPoint("a", 1), collector_);
}

TEST_F(CollectorListTest, SteppingSequences) {
    struct Step {
        const char* operation;  // "endpoint", "endpoint+switch", "group"
        const char* expected;
    };
    // Without the switch a step wraps inside its group: a:2, a:1, a:2. With it, a step past the
    // group's last endpoint goes to the next group, so a:2 leads to b:1, then to cfg:9998 and
    // round to a:1. In the last line the switch stays in the group because a:1 still has a
    // successor.
    const Step steps[] = {
        {"endpoint", "a:2"},        {"endpoint", "a:1"},        {"endpoint", "a:2"},
        {"endpoint+switch", "b:1"}, {"endpoint+switch", "cfg:9998"}, {"endpoint+switch", "a:1"},
        {"group", "b:1"},           {"group", "cfg:9998"},      {"group", "a:1"},
        {"endpoint+switch", "a:2"}, {"group", "b:1"},           {"endpoint", "b:1"},
    };
    int index = 0;
    for (const Step& step : steps) {
        std::string operation = step.operation;
        EndPoint reached = operation == "group"      ? list_.nextGroup()
                           : operation == "endpoint" ? list_.nextEndPoint(false)
                                                     : list_.nextEndPoint(true);
        EXPECT_STREQ(step.expected, reached.toString().c_str()) << "step " << index << " " << operation;
        // The returned endpoint, the variable handed to the constructor and getCollector must
        // agree after a step.
        EXPECT_EQ(reached, collector_) << "step " << index;
        EXPECT_EQ(reached, list_.getCollector()) << "step " << index;
        ++index;
    }
}

// Loading an empty list still adds the configured collector, so there is one group with one
// endpoint, and any kind of step comes back to it.
TEST(CollectorListSingleGroupTest, NextGroupReturnsItsFirstEndPointAgain) {
    EndPoint collector("only", 1);
    CollectorList list(&collector);
    list.assignLoaded(CollectorList::Groups());
    EXPECT_STREQ("only:1", list.nextGroup().toString().c_str());
    EXPECT_STREQ("only:1", list.nextGroup().toString().c_str());
    EXPECT_STREQ("only:1", list.nextEndPoint(true).toString().c_str());
}

// Here assignLoaded has not run, so the list lacks even the configured group. Stepping has no
// target and replace has no last group to keep; both throw, and the collector variable stays as it
// was.
TEST(CollectorListEmptyTest, SteppingAndReplacingAnEmptyListThrow) {
    EndPoint collector("c", 1);
    CollectorList list(&collector);
    EXPECT_THROW(list.nextGroup(), util::OutOfRangeException);
    EXPECT_THROW(list.nextEndPoint(false), util::OutOfRangeException);
    EXPECT_THROW(list.replace(CollectorList::Groups(), true), util::OutOfRangeException);
    EXPECT_EQ(0u, list.getEndPointCount());
    EXPECT_EQ(EndPoint("c", 1), collector);
}

TEST_F(CollectorListTest, ReplaceKeepsTheConfiguredGroupLastAndDropsEmptyGroups) {
    list_.nextGroup();
    list_.nextGroup();  // now on cfg:9998
    CollectorList::Groups received;
    // An empty group among the received ones would be a place with no endpoint to step to, so
    // replace has to drop it.
    received.add(CollectorList::Group());
    received.add(group({EndPoint("n", 7)}));
    list_.replace(received, false);
    EXPECT_EQ(EndPoint("cfg", 9998), collector_) << "without select-first the endpoint stays";
    // The position goes back to group 0, endpoint 0 although the endpoint in use is still
    // cfg:9998; the two agree again after the next step or a replace that selects the first.
    EXPECT_EQ(0u, list_.getCurrentGroup());
    EXPECT_EQ(0u, list_.getCurrentEndPoint());
    CollectorList::Groups groups = list_.getGroups();
    ASSERT_EQ(2u, groups.size());
    EXPECT_STREQ("n:7", CollectorList::formatGroup(groups[0]).c_str());
    EXPECT_STREQ("cfg:9998", CollectorList::formatGroup(groups[1]).c_str());

    list_.replace(received, true);
    EXPECT_EQ(EndPoint("n", 7), collector_);
    // n:7 is alone in its group, so the switching step moves on to the configured group.
    EXPECT_STREQ("cfg:9998", list_.nextEndPoint(true).toString().c_str());
}

TEST_F(CollectorListTest, PrintLogsOneLinePerGroup) {
    testsupport::LogCapture capture;
    list_.print(capture.get());
    EXPECT_EQ(3, capture.countLines("Server/Collector"));
    EXPECT_TRUE(capture.contains("a:1|a:2"));
    EXPECT_TRUE(capture.contains("cfg:9998"));
    // A null log is allowed and must simply print nothing.
    list_.print(nullptr);
}

// A store replacing the groups while another thread steps: every endpoint the stepping thread
// sees belongs to one of the lists that were stored, and the configured group stays last.
TEST_F(CollectorListTest, ReplacingWhileAnotherThreadStepsNeverShowsAForeignEndPoint) {
    // Both values are shared between the threads, hence atomic. The stepper only counts, and the
    // assertion runs after the join.
    std::atomic<bool> done{false};
    std::atomic<int> foreign{0};
    std::thread stepper([&] {
        while (!done.load()) {
            try {
                EndPoint e = list_.nextEndPoint(true);
                std::string host = e.host.c_str();
                // The stepper may still see the groups of the fixture, so their hosts count as
                // known next to the "r" names stored below.
                bool known = host == "cfg" || host == "a" || host == "b" || host.rfind("r", 0) == 0;
                if (!known || e.port < 1) foreign.fetch_add(1);
                EndPoint seen = list_.getCollector();
                if (seen.host.isEmpty()) foreign.fetch_add(1);
            } catch (const std::exception&) {
                // An exception is counted here because one that leaves a thread's function ends
                // the program.
                foreign.fetch_add(1);
            }
        }
    });
    for (int round = 0; round < 2000; ++round) {
        CollectorList::Groups received;
        // The sizes change from round to round, so a position valid in one list may lie outside
        // the next. Round 5 stores three groups of two endpoints, from r5_0:1000 to r5_2:1001.
        int groups = 1 + round % 3;
        for (int g = 0; g < groups; ++g) {
            CollectorList::Group next;
            for (int e = 0; e <= round % 4; ++e) {
                next.add(EndPoint(util::String().format("r%d_%d", round, g), 1000 + e));
            }
            received.add(next);
        }
        list_.replace(received, round % 2 == 0);
    }
    done.store(true);
    stepper.join();
    EXPECT_EQ(0, foreign.load());
    CollectorList::Groups last = list_.getGroups();
    EXPECT_STREQ("cfg:9998", CollectorList::formatGroup(last[last.size() - 1]).c_str());
}

}  // namespace
