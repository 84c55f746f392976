// The choice of the outbound processor from the agent's settings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/base/LogCapture.h"
#include "technology/zagent/protocol/osr/outbound/OutboundChoice.h"

namespace {

namespace ob = zagent::protocol::osr::outbound;

TEST(OutboundChoiceTest, OutboundProcessorChoice) {
    struct Case {
        bool sockets;
        // May be null or empty; both mean that no pipe name is set.
        const char* pipeName;
        int64_t descriptor;
        ob::OutboundProcessorKind kind;
        const char* line;
    };
    // The first rows set more than one choice at once to show the order: with sockets on, the name
    // and descriptor 5 are ignored, and with a name given, descriptor 5 is ignored. The last two
    // rows show that neither 0 nor a negative descriptor is usable.
    const std::vector<Case> cases = {
        {true, "/tmp/cfg", 5, ob::OutboundProcessorKind::SOCKET, "Opening socket outbound processor."},
        {false, "/tmp/cfg", 5, ob::OutboundProcessorKind::PIPE_BY_NAME,
         "Opening config pipe outbound processor with name: /tmp/cfg"},
        {false, "", 5, ob::OutboundProcessorKind::PIPE_BY_DESCRIPTOR, "Opening config pipe outbound processor with fd: 5"},
        {false, nullptr, 0, ob::OutboundProcessorKind::NONE,
         "configPipeName must be specified or configPipeFD must be set to a value greater than 0."},
        {false, nullptr, -3, ob::OutboundProcessorKind::NONE,
         "configPipeName must be specified or configPipeFD must be set to a value greater than 0."},
    };
    for (const Case& c : cases) {
        // A new log for each case, since two rows expect the same line and an earlier one would
        // hide its absence.
        testsupport::LogCapture log;
        EXPECT_EQ(ob::chooseOutboundProcessor(c.sockets, c.pipeName, c.descriptor, log.get()), c.kind) << c.line;
        EXPECT_TRUE(log.hasLineEndingWith(c.line)) << log.text();
    }
}

}  // namespace
