// ctest-labels: threads
#include "util/HandOverState.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// The state is process-wide: one test walks it from the start, in order.
TEST(HandOverStateTest, StartsUnsetAndKeepsWhatTheBootstrapHandsOver) {
    EXPECT_FALSE(util::isBootstrapped());
    EXPECT_FALSE(util::isWaitConsumed());
    EXPECT_FALSE(util::hasAgentCorePath());
    EXPECT_STREQ("0.0.0.0", util::getBootstrapVersionString().c_str());
    EXPECT_TRUE(util::getAgentCorePath().isEmpty());

    util::setBootstrapped(7, 2, 0, 1697);
    EXPECT_TRUE(util::isBootstrapped());
    int32_t parts[4] = {-1, -1, -1, -1};
    util::getBootstrapVersion(&parts[0], &parts[1], &parts[2], &parts[3]);
    EXPECT_EQ(7, parts[0]);
    EXPECT_EQ(2, parts[1]);
    EXPECT_EQ(0, parts[2]);
    EXPECT_EQ(1697, parts[3]);
    util::getBootstrapVersion(nullptr, nullptr, nullptr, &parts[3]);
    EXPECT_STREQ("7.2.0.1697", util::getBootstrapVersionString().c_str());

    // Signed 64-bit microseconds: values beyond 32 bits and below zero survive.
    const int64_t waits[] = {6000000000LL, -1, 0, INT64_MAX};
    for (int64_t wait : waits) {
        util::setWaitConsumed(wait);
        EXPECT_TRUE(util::isWaitConsumed());
        EXPECT_EQ(wait, util::getConsumedWait());
    }

    char path[] = "/opt/agent/lib/libqvagentcore.so";
    util::storeAgentCorePath(path);
    std::memset(path, 'x', sizeof(path) - 1);  // the stored path is a copy
    EXPECT_TRUE(util::hasAgentCorePath());
    EXPECT_STREQ("/opt/agent/lib/libqvagentcore.so", util::getAgentCorePath().c_str());
    // A path too long to keep leaves the stored one.
    const std::string tooLong(8192, 'a');
    util::storeAgentCorePath(tooLong.c_str());
    EXPECT_STREQ("/opt/agent/lib/libqvagentcore.so", util::getAgentCorePath().c_str());
    util::storeAgentCorePath(nullptr);
    EXPECT_TRUE(util::hasAgentCorePath());
    EXPECT_TRUE(util::getAgentCorePath().isEmpty());
}

// Readers see the four version numbers of one call, never a mixture of two.
TEST(HandOverStateTest, VersionAndPathReadConsistentlyWhileWritten) {
    util::setBootstrapped(0, 0, 0, 0);
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (!done.load()) {
                int32_t a, b, c, d;
                util::getBootstrapVersion(&a, &b, &c, &d);
                if (a != b || b != c || c != d) torn.fetch_add(1);
                util::String path = util::getAgentCorePath();
                if (path.length() != 0 && path.length() != 8 && path.length() != 16) torn.fetch_add(1);
            }
        });
    }
    for (int i = 0; i < 5000; ++i) {
        util::setBootstrapped(i, i, i, i);
        util::storeAgentCorePath(i % 2 == 0 ? "/a/b/c/d" : "/a/b/c/d/e/f/g/h");
    }
    done.store(true);
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(0, torn.load());
}

}  // namespace
