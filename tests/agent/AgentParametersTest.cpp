// ctest-labels: threads
#include "agent/AgentParameters.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using agent::AgentParameters;
using agent::SensorPatterns;

// The two capture lists start differently: methodCaptureList is a null pointer, while
// sensorTypeCaptureList already gives a list that can be read and counts 0.
TEST(AgentParametersTest, FreshRecordHoldsTheInitialValues) {
    AgentParameters parameters;
    EXPECT_TRUE(parameters.capture);
    EXPECT_EQ(100000, parameters.chainletPercentage);
    EXPECT_EQ(2, parameters.captureCpuTimesMode);
    EXPECT_EQ(250, parameters.stringCaptureLength);
    EXPECT_EQ(4096, parameters.sqlValue);
    EXPECT_TRUE(parameters.webRequestFlag2);
    EXPECT_TRUE(parameters.loggingFlag);
    EXPECT_EQ(30, parameters.exceptionValue1);
    EXPECT_EQ(100, parameters.exceptionValue2);
    EXPECT_EQ(nullptr, parameters.methodCaptureList.load());
    EXPECT_EQ(0, parameters.sensorTypeCaptureList.get()->count());
    const auto patterns = parameters.webRequestPatterns.get();
    EXPECT_EQ(0u, patterns->size());
    EXPECT_EQ(AgentParameters::LIST_CAPACITY, patterns->getCapacity());
    EXPECT_TRUE(parameters.sessionRecordingName.get()->isEmpty());
}

// At most 255 ids are kept, which leaves index 255 for the closing zero. A zero inside the input
// ends the list early: 5, 6, 0, 7 keeps two ids and loses the 7. A null array or a negative count
// gives an empty list.
TEST(AgentParametersTest, SensorTypeListsEndWithAZero) {
    std::vector<int32_t> many(300);
    for (size_t i = 0; i < many.size(); ++i) many[i] = static_cast<int32_t>(i + 1);
    const int32_t early[] = {5, 6, 0, 7};
    const struct {
        const char* name;
        const int32_t* ids;
        int32_t count;
        int32_t kept;
    } cases[] = {
        {"more than fit", many.data(), 300, 255},
        {"exactly 255", many.data(), 255, 255},
        {"zero ends early", early, 4, 2},
        {"none", nullptr, 3, 0},
        {"negative count", many.data(), -4, 0},
    };
    for (const auto& c : cases) {
        AgentParameters::SensorTypeList list;
        // With 99 in the first slot, the cases that keep nothing pass only if the call writes the
        // zero itself.
        list.ids[0] = 99;
        EXPECT_EQ(c.kept, AgentParameters::makeSensorTypeList(c.ids, c.count, list)) << c.name;
        EXPECT_EQ(c.kept, list.count()) << c.name;
        EXPECT_EQ(0, list.ids[c.kept]) << c.name;
        // With nothing kept the index would be -1, and in one case ids is null.
        if (c.kept > 0) {
            EXPECT_EQ(c.ids[c.kept - 1], list.ids[c.kept - 1]) << c.name;
        }
    }
}

// Every change after the copy goes to the original only, so a list or string shared between the
// two would show up in the copy's values.
TEST(AgentParametersTest, CopiedKivoPropertyOwnsItsLists) {
    agent::KivoProperty original;
    original.name = "shop";
    uint8_t address[16] = {0};
    address[15] = 1;
    original.ipRangeStarts.add(agent::ByteArray<16>(address));
    original.ipRangeEnds.add(agent::ByteArray<16>(address));
    original.browserMatchers.add(agent::BrowserMatcherDesc(1, 2, 3, 4, 5));
    SensorPatterns pattern;
    pattern.pattern1 = "/cart";
    original.patterns.add(pattern);

    agent::KivoProperty copy = original;
    original.ipRangeStarts.get(0).bytes[15] = 9;
    original.browserMatchers.get(0).value3 = 30;
    original.patterns.get(0).pattern1.append("/x");
    original.patterns.add(pattern);
    original.name.append("-2");

    EXPECT_STREQ("shop", copy.name.c_str());
    EXPECT_EQ(1, copy.ipRangeStarts.get(0).bytes[15]);
    // Both ranges were filled from the same address, so the copy's start must still equal its end
    // although the original's start now ends in 9.
    EXPECT_TRUE(copy.ipRangeStarts.get(0) == copy.ipRangeEnds.get(0));
    EXPECT_EQ(3, copy.browserMatchers.get(0).value3);
    // ASSERT rather than EXPECT, because the next check reads element 0.
    ASSERT_EQ(1u, copy.patterns.size());
    EXPECT_STREQ("/cart", copy.patterns.get(0).pattern1.c_str());
    EXPECT_STREQ("quorVanelMonitor", copy.monitorName.c_str());
}

// The controller thread publishes lists of n patterns, each carrying n; readers on other threads
// must only ever see whole lists: a list of size n whose every element says n. A list emptied
// and refilled in place shows a reader sizes and contents that disagree.
TEST(AgentParametersTest, ReadersSeeOnlyWholeListsWhileTheWriterReplacesThem) {
    AgentParameters parameters;
    constexpr int kReaders = 3;
    constexpr int kLists = 400;
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::atomic<int> seen{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&] {
            while (!done.load()) {
                // Each round takes its list and name once and checks only those, so a publish in
                // the middle of a round must not affect them. The list of a fresh record is empty
                // and passes without a check.
                const auto list = parameters.exceptionPatterns.get();
                const auto name = parameters.sessionRecordingName.get();
                const uint64_t n = list->size();
                for (uint64_t i = 0; i < n; ++i) {
                    const SensorPatterns& p = list->get(i);
                    if (p.match1 != static_cast<int32_t>(n) || p.pattern1.length() != static_cast<int32_t>(n)) {
                        torn.fetch_add(1);
                    }
                }
                // Both published names begin with r; the empty initial name is let through by the
                // length test.
                if (name->length() != 0 && name->c_str()[0] != 'r') torn.fetch_add(1);
                seen.fetch_add(1);
            }
        });
    }
    for (int n = 1; n <= kLists; ++n) {
        util::ArrayList<SensorPatterns> next(AgentParameters::LIST_CAPACITY);
        // Sizes run from 1 to 40 and change with every publish: n = 39 gives 40 and n = 40 gives
        // 1. A size and contents from two neighbouring lists therefore cannot agree.
        const int32_t size = 1 + n % 40;
        for (int32_t i = 0; i < size; ++i) {
            SensorPatterns p;
            p.match1 = size;
            p.pattern1.fill('x', size);
            next.add(p);
        }
        // The list is complete before it is published; filling it afterwards would expose the
        // partial states this test looks for.
        parameters.exceptionPatterns.publish(next);
        parameters.sessionRecordingName.publish(util::String(n % 2 == 0 ? "recording" : "run"));
        parameters.chainletPercentage = n;
    }
    // The writer may finish before the readers have run at all, so it waits for 60 rounds in
    // total. The 20 seconds bound that wait if the readers make no progress.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (seen.load() < kReaders * 20 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    // Has to come before the joins, since the readers loop until they see it.
    done.store(true);
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(0, torn.load());
    // The last list is the one for n = 400, and 1 + 400 % 40 is 1.
    EXPECT_EQ(static_cast<uint64_t>(1 + kLists % 40), parameters.exceptionPatterns.get()->size());
}

}  // namespace
