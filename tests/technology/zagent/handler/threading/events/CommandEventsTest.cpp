// The log command writes its text as it stands at its level, and nothing without a log.
#include "technology/zagent/handler/threading/events/CommandEvents.h"

#include <gtest/gtest.h>

#include "support/base/LogCapture.h"
#include "util/Log.h"

namespace {

using handler::threading::events::LogCommandEvent;

TEST(CommandEventsTest, LogCommandWritesItsTextAtItsLevel) {
    testsupport::LogCapture log;
    LogCommandEvent(log.get(), "disk at 100% %s %n", util::Log::WARNING).execute();
    LogCommandEvent(log.get(), "quiet line", util::Log::FINE).execute();
    EXPECT_TRUE(log.contains("warning [] disk at 100% %s %n")) << log.text();
    EXPECT_TRUE(log.contains("fine    [] quiet line")) << log.text();
    LogCommandEvent(nullptr, "nowhere", util::Log::SEVERE).execute();
}

}  // namespace
