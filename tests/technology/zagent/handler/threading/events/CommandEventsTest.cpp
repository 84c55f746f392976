// The log command writes its text as it stands at its level, and nothing without a log; a
// message list counts among its processor's commands in flight until it ran or was deleted unrun.
#include "technology/zagent/handler/threading/events/CommandEvents.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "support/base/LogCapture.h"
#include "technology/zagent/base/CommandMessage.h"
#include "technology/zagent/processor/ZEventProcessor.h"
#include "util/Apr.h"
#include "util/Log.h"

namespace {

using zagent::base::CommandMessage;
using zagent::handler::threading::events::LogCommandEvent;
using zagent::handler::threading::events::MessageListCommandEvent;

TEST(CommandEventsTest, LogCommandWritesItsTextAtItsLevel) {
    testsupport::LogCapture log;
    // The text holds percent signs on purpose: had it been taken as a format string, %s and %n
    // would have reached for arguments that do not exist.
    LogCommandEvent(log.get(), "disk at 100% %s %n", util::Log::WARNING).execute();
    LogCommandEvent(log.get(), "quiet line", util::Log::FINE).execute();
    EXPECT_TRUE(log.contains("warning [] disk at 100% %s %n")) << log.text();
    // The level name is padded to the width of "warning", so "fine" is followed by four spaces.
    EXPECT_TRUE(log.contains("fine    [] quiet line")) << log.text();
    LogCommandEvent(nullptr, "nowhere", util::Log::SEVERE).execute();
}

TEST(CommandEventsTest, MessageListLeavesItsProcessorOnceRunOrDeletedUnrun) {
    // The inner block makes the processor go out of scope before APR is shut down.
    util::initializeApr();
    {
        zagent::processor::AgentInstrumentationEventProcessor processor(nullptr, 0, nullptr);
        for (const bool run : {true, false}) {
            SCOPED_TRACE(run ? "run" : "deleted unrun");
            auto command = std::make_unique<MessageListCommandEvent>(
                std::vector<CommandMessage*>{new CommandMessage(), new CommandMessage()}, &processor);
            // The count rises on construction, before anything is executed.
            EXPECT_EQ(1, processor.getCommandsInFlight());
            // A wait of 0 reports the present state: false with one command in flight, true once
            // it has run.
            EXPECT_FALSE(processor.awaitCommands(0));
            if (run) {
                command->execute();
                EXPECT_EQ(0u, command->size());
                EXPECT_TRUE(processor.awaitCommands(0));
            }
            // After a run the count is already 0, so the destructor must not lower it again to -1.
            command.reset();
            EXPECT_EQ(0, processor.getCommandsInFlight());
        }
        MessageListCommandEvent(std::vector<CommandMessage*>{new CommandMessage()}, nullptr).execute();
    }
    util::terminateApr();
}

}  // namespace
