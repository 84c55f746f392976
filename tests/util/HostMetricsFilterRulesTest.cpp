// ctest-labels: threads
#include <apr_time.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "support/base/LogCapture.h"
#include "util/AprPool.h"
#include "util/HostMetrics.h"

namespace {

// Smallest owner a HostMetrics needs here: only the log and the debug flag vary between tests, and
// the other features are off.
class QuietOwner : public util::HostMetrics::Owner {
public:
    explicit QuietOwner(util::Log* log = nullptr, bool debug = false) : log_(log), debug_(debug) {}
    util::Log* getLog() override { return log_; }
    util::TimeProvider* getTimeProvider() override { return nullptr; }
    bool isDebugEnabled() override { return debug_; }
    bool isPassTraceEnabled() override { return false; }
    bool isNetworkDriveMonitoringEnabled() override { return false; }
    bool isWifiMonitoringDisabled() override { return false; }

private:
    util::Log* log_;
    bool debug_;
};

class FilterRulesTest : public ::testing::Test {
protected:
    // Each test must call this before it uses metrics_, which is null until then. The metrics
    // object takes ownership of the new owner.
    void make(util::Log* log = nullptr, bool debug = false) {
        metrics_.reset(new util::HostMetrics(std::unique_ptr<util::HostMetrics::Owner>(new QuietOwner(log, debug)),
                                             pool_.getPool()));
    }
    // Declared before metrics_, so the pool is still there when the metrics object is destroyed.
    util::AprPool pool_{static_cast<apr_pool_t*>(nullptr), "FilterRulesTest"};
    std::unique_ptr<util::HostMetrics> metrics_;
};

// A disk rule has four parts and a nic rule three, counting the keyword and the platform; a star
// stands for any platform. Keyword and platform match in any case, spaces around parts are dropped
// and text after the closing parenthesis is ignored. A rule for another platform is valid but adds
// nothing.
TEST(FilterRuleParseTest, SplitsAtParenthesesAndCommasWithTrimming) {
    struct {
        const char* rule;
        bool parsed;
        const char* disks;  // the lists' descriptions after the rule
        const char* nics;
    } cases[] = {
        {"disk(windows,NTFS,C:\\*)", true, "", ""},              // another platform: no effect
        {"DISK(*, ntfs , c:\\*)", true, "ntfs,c:\\*", ""},
        {"disk(LINUX,ext4,/)", true, "ext4,/", ""},
        {"disk(windows,NTFS)", false, "", ""},                   // four parts
        {"disk(*,a,b,c)", false, "", ""},
        {"nic(linux,eth0)", true, "", "eth0"},
        {"nic(*,eth0) ignored tail", true, "", "eth0"},
        {"nic(*,a,b)", false, "", ""},
        {"nic", false, "", ""},
        {"volume(*,x)", false, "", ""},
    };
    for (const auto& c : cases) {
        util::ArrayList<util::SymmetricPair<util::String>> disks;
        util::ArrayList<util::String> nics;
        // The platform is passed in, so the outcome does not depend on the machine that runs the
        // test.
        EXPECT_EQ(c.parsed, util::HostMetrics::FilterRules::parseRule(c.rule, disks, nics, "linux")) << c.rule;
        std::string diskText, nicText;
        for (uint64_t i = 0; i < disks.size(); ++i) {
            // One rule adds at most one entry, so the entries are joined without a separator and a
            // surplus one would break the comparison.
            diskText += std::string(disks.get(i).getFirst().c_str()) + "," + disks.get(i).getSecond().c_str();
        }
        for (uint64_t i = 0; i < nics.size(); ++i) nicText += nics.get(i).c_str();
        EXPECT_EQ(c.disks, diskText) << c.rule;
        EXPECT_EQ(c.nics, nicText) << c.rule;
    }
}

// Something is excluded only if an exclusion matches and no inclusion does. With nic(*,Ethernet*)
// inside nic(*,*), "ethernet 2" is kept and "wlan0" goes; an inclusion without exclusions has no
// effect. A disk rule needs both file system and path to match, so ext4 on /srv passes a rule for
// xfs.
TEST_F(FilterRulesTest, DecisionsFollowInclusionsInsideExclusions) {
    make();
    struct {
        const char* name;
        const char* inclusions;
        const char* exclusions;
        bool parsed;
        const char* nic;
        bool nicExcluded;
        const char* fileSystem;
        const char* path;
        bool diskExcluded;
    } cases[] = {
        {"no rules", "", "", true, "eth0", false, "ext4", "/", false},
        {"empty pieces", "", "disk(*,ext4,/data*);;", true, "eth0", false, "EXT4", "/data/x", true},
        {"loopback excluded", "", "nic(*,lo*)", true, "lo", true, "ext4", "/", false},
        {"other interface kept", "", "nic(*,lo*)", true, "eth0", false, "ext4", "/", false},
        {"inclusion inside exclusion", "nic(*,Ethernet*)", "nic(*,*)", true, "ethernet 2", false, "ext4", "/", false},
        {"outside the inclusion", "nic(*,Ethernet*)", "nic(*,*)", true, "wlan0", true, "ext4", "/", false},
        {"inclusion alone keeps all", "nic(*,eth0)", "", true, "wlan0", false, "ext4", "/", false},
        {"disk needs both patterns", "", "disk(*,xfs,/srv*)", true, "eth0", false, "ext4", "/srv", false},
        {"malformed rule, others apply", "", "disk(windows,NTFS); nic(*,eth*)", false, "eth1", true, "ext4", "/", false},
        {"other platform has no effect", "", "nic(windows,*)", true, "eth0", false, "ext4", "/", false},
    };
    for (const auto& c : cases) {
        // All cases share one metrics object, so each call must replace the rules and decisions of
        // the case before. False reports a malformed rule, yet the valid rules beside it still
        // apply.
        EXPECT_EQ(c.parsed, metrics_->setFilterRules(c.inclusions, c.exclusions)) << c.name;
        EXPECT_EQ(c.nicExcluded, metrics_->isNicExcluded(c.nic)) << c.name;
        EXPECT_EQ(c.diskExcluded, metrics_->isDiskExcluded(c.fileSystem, c.path)) << c.name;
    }
}

TEST_F(FilterRulesTest, AMalformedRuleIsLoggedWithItsText) {
    testsupport::LogCapture capture;
    make(capture.get());
    // Both lists hold a bad rule: the first error must not stop the parsing, and each message
    // names its list and the rule's text.
    EXPECT_FALSE(metrics_->setFilterRules("disk(windows,NTFS);nic(*,eth0)", "bogus"));
    EXPECT_TRUE(capture.contains("Error parsing inclusions rule disk(windows,NTFS)"));
    EXPECT_TRUE(capture.contains("Error parsing exclusions rule bogus"));
}

TEST_F(FilterRulesTest, DecisionsAreCachedPerKeyUntilTheRulesChange) {
    testsupport::LogCapture capture;
    // Debug is switched on because the test reads the cache descriptions from the log.
    make(capture.get(), true);
    ASSERT_TRUE(metrics_->setFilterRules("", "disk(*,ext4,*)"));
    EXPECT_TRUE(metrics_->isDiskExcluded("ext4", "/data"));
    EXPECT_FALSE(metrics_->isDiskExcluded("xfs", "/data"));  // another type, another key
    EXPECT_TRUE(metrics_->isDiskExcluded("ext4", "/data"));
    // Three questions but two cache updates: the repeated ext4 question is answered from the
    // cache. The key joins kind, file system and path, so the same path under xfs gets its own
    // entry.
    EXPECT_EQ(2, capture.countLines("in-/exclusions (updated cache):  {"));
    EXPECT_TRUE(capture.contains("disk|ext4|/data: true"));
    EXPECT_TRUE(capture.contains("disk|xfs|/data: false"));

    ASSERT_TRUE(metrics_->setFilterRules("", ""));
    EXPECT_FALSE(metrics_->isDiskExcluded("ext4", "/data")) << "new rules, new decision";
    // The description after the change shows empty lists and an empty cache, so no earlier
    // decision is carried over.
    EXPECT_TRUE(capture.contains(
        "in-/exclusions (applied filter):  filterRules: { inclusions: { disk: [  ], nic: [  ] }, exclusions: "
        "{ disk: [  ], nic: [  ] }, cache: {  } }"));
}

// Another thread plays a running pass by holding the mutex while this one tries to change the
// rules.
TEST_F(FilterRulesTest, GivesUpAfterFiveSecondsWhileAPassHoldsTheMutex) {
    testsupport::LogCapture capture;
    make(capture.get());
    ASSERT_TRUE(metrics_->setFilterRules("", "nic(*,eth0)"));
    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
    std::thread pass([&] {
        metrics_->getMutex().lock();
        // Set only once the mutex is held, so the main thread can't try the update before the lock
        // is taken.
        held = true;
        while (!release) apr_sleep(1000);
        metrics_->getMutex().unlock();
    });
    while (!held) apr_sleep(1000);
    apr_time_t start = apr_time_now();
    EXPECT_FALSE(metrics_->setFilterRules("", ""));
    apr_time_t waited = apr_time_now() - start;
    // Let go before the checks, so the thread can finish and be joined; destroying a joinable
    // std::thread would end the process.
    release = true;
    pass.join();
    // One second of slack below the five, in microseconds as APR counts time. There is no upper
    // limit, so a slow machine does not fail the test.
    EXPECT_GE(waited, 4 * APR_USEC_PER_SEC);
    EXPECT_TRUE(capture.contains("Unable to acquire mutex for updating inclusion/exclusion rules - collecting host "
                                 "metrics taking long or hanging?"));
    // The refused update asked for empty rules, under which eth0 would be kept, so true means the
    // earlier exclusion still applies.
    EXPECT_TRUE(metrics_->isNicExcluded("eth0")) << "the old rules stay";
}

}  // namespace
