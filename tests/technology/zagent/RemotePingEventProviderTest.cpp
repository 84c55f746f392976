// The pings of the mainframe sub-agents: the record carries the mainframe tick count in place of
// the local time, the registry grows its table and keeps every provider findable, and a provider
// is deleted only on the second clean-up after its ping was written (never while unwritten). A
// ping carries what the agent's event sender dropped, once.
#include "technology/zagent/RemotePingEventProvider.h"

#include <gtest/gtest.h>

#include <vector>

#include "agent/communication/EventSender.h"
#include "support/agent/EventBytes.h"
#include "support/agent/TestChannels.h"
#include "technology/shared/FixedSizeBufferManager.h"
#include "util/Apr.h"

namespace {

using zagent::RemotePingEventProvider;
using zagent::RemotePingProviders;
using testsupport::EventBytes;

class RemotePingEventProviderTest : public ::testing::Test {
protected:
    RemotePingEventProviderTest() { util::initializeApr(); }
    ~RemotePingEventProviderTest() override { util::terminateApr(); }
};

TEST_F(RemotePingEventProviderTest, WritesTheTickCountOnce) {
    technology::shared::FixedSizeBufferManager manager(nullptr, nullptr, 4, 100, 256, 4);
    RemotePingEventProvider provider(nullptr);
    provider.setTickCount(0xC1D2E3F405060708ULL);
    provider.setPending(true);
    const RemotePingEventProvider::Arguments arguments(12);
    EXPECT_EQ(testsupport::eventRecord(29, EventBytes().i64(static_cast<int64_t>(0xC1D2E3F405060708ULL)).i32(0).i32(0).u8(0)),
              testsupport::writtenRecord(manager, provider, arguments));
    EXPECT_EQ(0u, provider.getTickCount());
    EXPECT_FALSE(provider.isPendingWrite());
    // A record made for another event type is refused without a byte written.
    const agent::communication::event::EventArguments other(94);
    agent::communication::EventBuffer* buffer = manager.acquire(29);
    ASSERT_NE(nullptr, buffer);
    EXPECT_FALSE(provider.write(*buffer, other));
    manager.release(buffer);
}

TEST_F(RemotePingEventProviderTest, CarriesTheDropsOfAFullQueueOnce) {
    testsupport::ChannelAgent agent({{"buffers", "2"}, {"agentname", "z"}});
    agent::communication::EventSender sender(&agent, &agent.configuration());
    agent::communication::BufferManager& queue = *sender.getBufferManager();
    // The queue is full: every chunk is held, so the next events find no buffer.
    std::vector<agent::communication::EventBuffer*> held;
    while (agent::communication::EventBuffer* chunk = queue.acquire(1)) held.push_back(chunk);
    ASSERT_FALSE(held.empty());
    RemotePingEventProvider dropped(nullptr, &sender);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(sender.sendEvent(dropped, RemotePingEventProvider::Arguments(5)));
    // A mainframe path start that found no collector counts as a skipped path.
    sender.countDiscardedEvent(agent::communication::event::EVENT_START_PATH);

    technology::shared::FixedSizeBufferManager manager(nullptr, nullptr, 4, 100, 256, 4);
    RemotePingEventProvider provider(nullptr, &sender);
    provider.setTickCount(0x1122334455667788ULL);
    EXPECT_EQ(testsupport::eventRecord(29, EventBytes().i64(0x1122334455667788LL).i32(3).i32(1).u8(0)),
              testsupport::writtenRecord(manager, provider, RemotePingEventProvider::Arguments(12)));
    // The counts went with that ping; the next one carries none.
    provider.setTickCount(9);
    EXPECT_EQ(testsupport::eventRecord(29, EventBytes().i64(9).i32(0).i32(0).u8(0)),
              testsupport::writtenRecord(manager, provider, RemotePingEventProvider::Arguments(12)));
    for (agent::communication::EventBuffer* chunk : held) queue.release(chunk);
}

TEST_F(RemotePingEventProviderTest, TableGrowsAndKeepsEveryProvider) {
    RemotePingProviders registry;
    std::vector<RemotePingEventProvider*> added;
    for (int i = 1; i <= 17; ++i) {
        added.push_back(registry.add(nullptr, static_cast<uint64_t>(i)));
        EXPECT_EQ(i < 13 ? 16u : 32u, registry.bucketCount()) << "insert " << i;
    }
    EXPECT_EQ(17u, registry.size());
    for (RemotePingEventProvider* provider : added) {
        EXPECT_TRUE(registry.contains(provider));
        EXPECT_TRUE(provider->isPendingWrite());
    }
}

TEST_F(RemotePingEventProviderTest, DeletedOnTheSecondCleanUpAfterItsWrite) {
    technology::shared::FixedSizeBufferManager manager(nullptr, nullptr, 4, 100, 256, 4);
    RemotePingProviders registry;
    RemotePingEventProvider* written = registry.add(nullptr, 77);
    RemotePingEventProvider* unwritten = registry.add(nullptr, 78);
    // Nothing written yet: nothing is marked or deleted, however often the task runs.
    EXPECT_EQ(0u, registry.deleteFinished());
    EXPECT_FALSE(written->isMarked());

    testsupport::writtenRecord(manager, *written, RemotePingEventProvider::Arguments(3));
    EXPECT_EQ(0u, registry.deleteFinished());  // marked only
    EXPECT_TRUE(written->isMarked());
    EXPECT_TRUE(registry.contains(written));
    EXPECT_EQ(1u, registry.deleteFinished());
    EXPECT_FALSE(registry.contains(written));
    for (int run = 0; run < 3; ++run) EXPECT_EQ(0u, registry.deleteFinished());
    EXPECT_TRUE(registry.contains(unwritten));
    EXPECT_FALSE(unwritten->isMarked());
    EXPECT_EQ(1u, registry.size());
    // The unwritten one goes with the registry (the leak check sees it).
}

}  // namespace
