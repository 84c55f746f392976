// ctest-labels: threads
// The broker agent's configuration: the seven debug flags and their values, the agent option
// with the propagate-node filter (entries, messages, matching), the refusal of other
// "WSMBNative" options, the sets in place of the base ones, and the filter replaced while flow
// threads copy it.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/base/LogCapture.h"
#include "support/base/ScratchDirectory.h"
#include "technology/wsmb/MBConfiguration.h"
#include "util/Properties.h"

namespace {

using technology::wsmb::MBAgentOptions;
using technology::wsmb::MBConfiguration;
using technology::wsmb::MBDebugFlags;

TEST(MBDebugFlags, DefaultsAndValues) {
    testsupport::LogCapture capture;
    MBDebugFlags flags(capture.get());
    EXPECT_FALSE(flags.debugDumpToPathWSMBNative);
    EXPECT_FALSE(flags.debugDumpToLogWSMBNative);
    EXPECT_FALSE(flags.debugChainletWSMBNative);
    EXPECT_FALSE(flags.debugIgnoreEmptyHTTPRequestsNative);
    EXPECT_FALSE(flags.debugDisablePropagateNodesMonitoringWSMBNative);
    EXPECT_FALSE(flags.debugMessageFlowWSMBNative);
    // This one starts on while the six above start off, so the cases below must turn it off to
    // show that a value was taken.
    EXPECT_TRUE(flags.debugUseGenericApiWSMBNative);

    struct Case {
        const char* name;
        const char* value;
        bool accepted;
        // Points into the flags object above, so a case reads the member itself after the call,
        // not a value saved with the table.
        const agent::DebugFlag* flag;  // null: none of the seven
        bool expected;
    };
    // The cases run in order on one object, and each starts from what the last one left. "TrUe"
    // sets the generic flag to true just before "yes", so the false after "yes" shows that it was
    // written as false rather than ignored.
    const Case cases[] = {
        {"debugUseGenericApiWSMBNative", "FALSE", true, &flags.debugUseGenericApiWSMBNative, false},
        {"debugUseGenericApiWSMBNative", "TrUe", true, &flags.debugUseGenericApiWSMBNative, true},
        {"debugUseGenericApiWSMBNative", "yes", true, &flags.debugUseGenericApiWSMBNative, false},
        {"debugDumpToLogWSMBNative", "true", true, &flags.debugDumpToLogWSMBNative, true},
        {"debugMessageFlowWSMBNative", "true", true, &flags.debugMessageFlowWSMBNative, true},
        {"debugmessageflowwsmbnative", "true", false, nullptr, false},                  // names match exactly
        {"debugEventSenderNative", "true", true, &flags.debugEventSenderNative, true},  // a base flag
        {"debugNoSuchWSMBNative", "true", false, nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value);
        // The result tells whether the name is known, not whether the value makes sense: "yes" is
        // accepted and still gives false.
        EXPECT_EQ(c.accepted, flags.setOption(c.name, c.value, false));
        if (c.flag != nullptr) {
            EXPECT_EQ(c.expected, c.flag->get());
        }
    }
    EXPECT_TRUE(capture.contains("[AgentOptions] Invalid debug flag: debugNoSuchWSMBNative"));
}

TEST(MBAgentOptions, TheNodeFilterOption) {
    struct Case {
        const char* name;
        const char* value;
        bool accepted;
        // Looked up as a part of the captured text, so a row may give just a piece of the line;
        // null skips the check.
        const char* logged;
        std::vector<std::string> entries;  // the filter afterwards
    };
    const char* const filter = MBAgentOptions::PROPAGATE_NODES_FILTER;
    // One options object goes through all rows, so order matters. The first value splits at its
    // commas into " Compute* ", " " and "Filter?Node"; trimming and dropping the blank piece
    // leaves two entries. "Route" then stays as the expected filter of the rows after it, which
    // must not change it.
    const Case cases[] = {
        {filter,
         " Compute* , ,Filter?Node",
         true,
         "info    [] [MBAgentOptions] Updated node filter list to [ Compute*, Filter?Node ] -> propagate node "
         "filter activated",
         {"Compute*", "Filter?Node"}},
        {filter,
         ",,",
         true,
         "info    [] [MBAgentOptions] No valid node filter string found in ',,' -> propagate node filter "
         "deactivated",
         {}},
        {filter, "Route", true, "Updated node filter list to [ Route ]", {"Route"}},
        {"optionOtherWSMBNative",
         "x",
         false,
         "warning [] [MBAgentOptions] Invalid agent option: optionOtherWSMBNative='x'",
         {"Route"}},
        {"optionApiTokenWSMBNative",
         "s3cr3t",
         false,
         "Invalid agent option: optionApiTokenWSMBNative='***'",
         {"Route"}},
        {"optionOther", "x", true, nullptr, {"Route"}},
    };
    testsupport::LogCapture capture;
    MBAgentOptions options(capture.get());
    EXPECT_TRUE(options.getPropagateNodesFilter().getPatterns().size() == 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value);
        EXPECT_EQ(c.accepted, options.setOption(c.name, c.value, false));
        if (c.logged != nullptr) {
            EXPECT_TRUE(capture.contains(c.logged)) << capture.text();
        }
        // A copy of its own, so the entries read below belong to one state of the filter.
        const util::PatternList copy = options.getPropagateNodesFilter();
        std::vector<std::string> entries;
        for (uint64_t i = 0; i < copy.getPatterns().size(); ++i)
            entries.emplace_back(copy.getPatterns().get(i).c_str());
        // Checked for refused names too: a refusal must leave the earlier filter in place. The
        // order of the entries counts as well.
        EXPECT_EQ(c.entries, entries);
    }
    // Searches the whole log, so the token's value may not turn up in another line beside the
    // masked warning.
    EXPECT_EQ(std::string::npos, capture.text().find("s3cr3t"));
}

TEST(MBAgentOptions, TheFilterMatchesWholeLabelsWithoutRegardToCase) {
    // The star may stand for nothing ("Compute") or for more text ("ComputeOrders"). The question
    // mark takes exactly one character: "FilterANode" fits, "FilterNode" has none to give and
    // "FilterXYNode" has one too many. Text before or after the pattern, as in "MyCompute" or
    // "FilterXNode2", prevents a match.
    const util::PatternList filter(util::String(" Compute* , ,Filter?Node"));
    const struct {
        const char* label;
        bool matches;
    } cases[] = {{"Compute", true},        {"ComputeOrders", true},
                 {"compute orders", true}, {"FilterANode", true},
                 {"filterxnode", true},    {"MyCompute", false},
                 {"FilterNode", false},    {"FilterXYNode", false},
                 {"FilterXNode2", false},  {"", false}};
    for (const auto& c : cases) {
        EXPECT_EQ(c.matches, filter.matches(util::String(c.label))) << c.label;
    }
    // A list without entries matches nothing, so a value of bare commas filters no node instead of
    // every node.
    EXPECT_FALSE(util::PatternList(util::String(",,")).matches(util::String("anything")));
}

TEST(MBConfiguration, TheBrokersSetsTakeTheDebugFlagListAndTheOptions) {
    testsupport::LogCapture capture;
    MBConfiguration configuration(capture.get());
    ASSERT_NE(nullptr, configuration.getMBDebugFlags());
    ASSERT_NE(nullptr, configuration.getMBAgentOptions());
    // Both getters must lead to one object; with two, flags set through the base would not reach
    // code that reads the broker's set.
    EXPECT_EQ(static_cast<agent::DebugFlags*>(configuration.getMBDebugFlags()), configuration.getDebugFlags());
    testsupport::ScratchDirectory storage("qvwsmbconf");
    util::Properties properties(nullptr, true);
    properties.put("storage", storage.path().c_str());
    // Both values are the opposite of the defaults, so neither check below can pass unless the
    // list was applied.
    properties.put("debugflags", "debugDumpToLogWSMBNative=true,debugUseGenericApiWSMBNative=false");
    // The name is spelled out here instead of using the constant, so renaming the option breaks
    // this test.
    properties.put("optionPropagateNodesFilterWSMBNative", "Log*");
    configuration.applyOptions(properties, true);
    EXPECT_TRUE(configuration.getMBDebugFlags()->debugDumpToLogWSMBNative);
    EXPECT_FALSE(configuration.getMBDebugFlags()->debugUseGenericApiWSMBNative);
    EXPECT_TRUE(configuration.getMBAgentOptions()->getPropagateNodesFilter().matches(util::String("LogMessage")));
}

TEST(MBAgentOptions, FlowThreadsCopyAWholeFilterWhileItIsReplaced) {
    MBAgentOptions options(nullptr);
    // The values differ in text and in number of patterns, two against one, so a copy mixing the
    // old text with the new patterns shows up as a wrong count.
    const char* const values[] = {"A*,B*", "C?"};
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                const util::PatternList copy = options.getPropagateNodesFilter();
                const std::string text = copy.getText().c_str();
                // Zero covers the time before the first replacement, when the filter is still
                // empty. Any unknown text also expects zero, so garbled text that comes with
                // patterns counts as torn.
                const uint64_t expected = text == values[0] ? 2 : (text == values[1] ? 1 : 0);
                if (copy.getPatterns().size() != expected) ++torn;
            }
        });
    }
    // Even rounds set "A*,B*" and odd ones "C?", so each call changes both the text and the count
    // under the readers.
    for (int i = 0; i < 2000; ++i) {
        options.setOption(MBAgentOptions::PROPAGATE_NODES_FILTER, values[i % 2], false);
    }
    // Must come before the joins, since the readers loop until they see it. They also use locals
    // of this test by reference, so all must be joined before it returns.
    stop.store(true);
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(0, torn.load());
}

}  // namespace
