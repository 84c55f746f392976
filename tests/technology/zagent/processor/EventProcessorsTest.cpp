// ctest-labels: threads
// The event processors: the sequence rule of a transaction context, the checks that drop a
// message before it reaches its handler, the filtered dispatch, and the threaded processor's
// queueing to the address space's worker, its refusals and its stop.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/base/Eventually.h"
#include "support/zagent/ProcessorDoubles.h"
#include "agent/TraceTag.h"
#include "technology/zagent/handler/threading/HandlerWorkerThreadManager.h"
#include "technology/zagent/handler/threading/events/CommandEvents.h"
#include "technology/zagent/model/CicsAddressSpace.h"
#include "technology/zagent/protocol/osr/communication/PathMessages.h"
#include "technology/zagent/protocol/osr/communication/ServiceMessages.h"

namespace {

namespace oc = zagent::protocol::osr::communication;
namespace tz = testsupport::zagent;
using Calls = std::vector<std::string>;

const uint8_t PATH[8] = {0, 0, 0, 0, 0, 0, 0, 0x42};
const uint8_t NO_PATH[8] = {};
const uint16_t COLLECTOR = 0x0100;
const uint16_t REGION = 0x0123;

// Copies the eight bytes as they lie in memory, so the number depends on the byte order of the
// host. It serves only to look up, through getContext, the same context that the processor uses
// for a message with this path id.
uint64_t keyOf(const uint8_t* pathId) {
    uint64_t key = 0;
    std::memcpy(&key, pathId, sizeof key);
    return key;
}

// Holds its worker until opened.
class Hold : public zagent::handler::threading::events::AbstractCommandEvent {
public:
    // Keeps references only, so both flags must live until the worker has left execute.
    Hold(std::atomic<bool>& open, std::atomic<bool>& entered) : open_(open), entered_(entered) {}
    void execute() override {
        // Set before the wait starts, so that a test which sees it knows the worker is occupied
        // and that whatever it queues next stays queued.
        entered_.store(true);
        while (!open_.load()) std::this_thread::yield();
    }

private:
    std::atomic<bool>& open_;
    std::atomic<bool>& entered_;
};

class EventProcessorsTest : public ::testing::Test {
protected:
    // The factory and the collector are members of the fixture, so the agent and the reader only
    // point at them. A test that needs its own collector replaces the reader's pointer.
    void SetUp() override {
        agent_.defaultFactory = &factory_;
        reader_.collector = &collector_;
    }

    // A message of event id with the space (by default the region) as its owner, first of its
    // package.
    template <typename T>
    std::unique_ptr<T> make(uint16_t sequence, const uint8_t* pathId = PATH, uint16_t asid = REGION,
                            zagent::model::AddressSpace* owner = nullptr) {
        // The message's asid and its owner are set independently, so a test can make them
        // disagree, as with ASID 0 on a registered region. A null owner means the default region
        // here; a message without an address space is made by clearing the owner afterwards with
        // setSpaceOf.
        auto message = std::make_unique<T>();
        message->setHeader(8, asid, pathId);
        message->setSequenceNumber(sequence);
        zagent::model::setSpaceOf(*message, owner == nullptr ? region_ : owner);
        return message;
    }

    // The order of the members matters: the collector needs the host, the region is created
    // through the collector, and the processor comes last because it takes the agent and the
    // reader. They are destroyed in the reverse order.
    tz::SpaceHost host_;
    tz::FakeAgent agent_;
    tz::RecordingHandler handler_;
    tz::DecodingFactory factory_{&handler_};
    tz::TestCollector collector_{host_, COLLECTOR};
    tz::TestRegion* region_ = tz::addRegion(collector_, host_, REGION);
    tz::FakeReader reader_;
    zagent::processor::AgentInstrumentationEventProcessor plain_{&agent_, 100, &reader_};
};

// The rows run on one context and build on each other, so their order is part of the test: each
// starts from the expected number and the corruption the row before left.
TEST_F(EventProcessorsTest, TheSequenceRuleOfOneTransaction) {
    enum Kind { START, EXIT, LINKED };
    struct Row {
        const char* what;
        Kind kind;
        uint16_t number;
        bool active;  // the path's state when the message arrives
        bool ignore;
        bool handled;
        bool corruptAfter;
        uint16_t expectedAfter;
    };
    // After a message is taken the expected number is its own plus one: start 10 gives 11, exit 11
    // gives 12. With the ignore flag neither check nor update takes place, so 99 leaves 12. Exit
    // 17 against 12 marks the context corrupt and keeps 12; the following exit finds it corrupt,
    // is dropped and leaves 0. Start 19 is then accepted whatever was expected and gives 20.
    const Row rows[] = {
        {"a wrong number on an inactive path starts", START, 10, false, false, true, false, 11},
        {"the expected exit", EXIT, 11, true, false, true, false, 12},
        {"a later message of the package is not checked", EXIT, 99, true, true, true, false, 12},
        {"an exit at expected + 5 corrupts", EXIT, 17, true, false, false, true, 12},
        {"the next exit is dropped", EXIT, 18, true, false, false, true, 0},
        {"the next start resets and is taken", START, 19, false, false, true, false, 20},
        {"a linked start on an active path ends it", LINKED, 20, true, false, false, true, 20},
    };
    // Created with 3, the context expects 4 next, so the 10 of the first row really is a wrong
    // number and is taken only because the path is inactive.
    zagent::context::CicsContext* context = region_->getContext(keyOf(PATH), 3);
    size_t calls = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The state of the path is forced before each message instead of being left to the
        // previous row, since the handler only records calls and starts or ends no path itself.
        // The null check covers a context that has no path yet.
        if (row.active) {
            testsupport::ModelTestHost::start(context->getOrCreateChainletId(&host_, PATH, region_));
        } else if (context->getPath() != nullptr) {
            context->getPath()->getTag()->reset();
        }
        std::unique_ptr<oc::MessageHeader> message;
        if (row.kind == START) message = make<oc::StartPathMessage>(row.number);
        if (row.kind == EXIT) message = make<oc::ExitMessage>(row.number);
        if (row.kind == LINKED) message = make<oc::StartLinkedPath51Message>(row.number);
        message->setIgnoreSequenceNumber(row.ignore);
        plain_.processEvent(message.get());
        // A drop shows only as a call count that did not grow. The count is read again after each
        // row, so one wrong row does not make the later ones fail too.
        EXPECT_EQ(handler_.count(), calls + (row.handled ? 1 : 0));
        calls = handler_.count();
        EXPECT_EQ(context->isCorrupt(), row.corruptAfter);
        EXPECT_EQ(context->getExpectedSequenceNumber(), row.expectedAfter);
    }
    // Only exit 17 counts as a sequence error. The linked start carries exactly the expected 20;
    // it corrupts the context because the path is still active, not because of its number.
    EXPECT_EQ(region_->getSequenceErrorCount(), 1u);
    EXPECT_EQ(host_.callsStartingWith("removeChainlet").size(), 1u)
        << "the reset of the corrupt context with a path gave it back";
    EXPECT_EQ(host_.callsStartingWith("endPath(9)").size(), 1u);
    EXPECT_EQ(agent_.log.countLines("Sequence error parsing event[Exit]"), 1) << agent_.log.text();
    EXPECT_EQ(agent_.log.countLines("Forcing an endPath event: addressSpace[" + region_->toString() + "] tag_id=9"), 1)
        << agent_.log.text();
    EXPECT_EQ(agent_.log.countLines("Context was NOT startable for seqNumber=18, event=Exit"), 1) << agent_.log.text();
    EXPECT_EQ(agent_.log.countLines("Context was NOT startable"), 1) << "the repeat is throttled";
}

TEST_F(EventProcessorsTest, MessagesThatMayNotBeHandledAreDropped) {
    struct Row {
        const char* what;
        std::function<void()> arrange;
        std::unique_ptr<oc::MessageHeader> message;
        const char* logged;  // null: dropped silently
    };
    // This region is not added to the collector. The message reaches it through its owner pointer
    // alone, and its id 0x0456 is the 1110 of the logged line.
    tz::TestRegion unregistered(host_, 0x0456);
    unregistered.setRegistered(false);
    std::vector<Row> rows;
    rows.push_back({"ASID 0", [] {}, make<oc::PingMessage>(1, PATH, 0), "Zero is not a valid address space id."});
    {
        // The owner has to be cleared after the message is made, because a null owner passed to
        // make stands for the default region.
        auto orphan = make<oc::PingMessage>(1);
        zagent::model::setSpaceOf(*orphan, nullptr);
        rows.push_back({"no address space", [] {}, std::move(orphan),
                        "The message does not contain a valid address space. Message=Ping[1]"});
    }
    rows.push_back({"unregistered", [] {}, make<oc::ExitMessage>(1, PATH, 0x0456, &unregistered),
                    "Trying to process a message[Exit] for an unregistered address space[1110]."});
    for (Row& row : rows) {
        SCOPED_TRACE(row.what);
        agent_.connected = true;
        row.arrange();
        // Only the text added by this row is searched, so a line logged by an earlier row cannot
        // satisfy a later one.
        const std::string before = agent_.log.text();
        plain_.processEvent(row.message.get());
        EXPECT_TRUE(handler_.calls().empty());
        const std::string added = agent_.log.text().substr(before.size());
        if (row.logged != nullptr) {
            EXPECT_NE(added.find(row.logged), std::string::npos) << added;
        } else {
            EXPECT_EQ(added, "");
        }
    }
    // Each drop is counted; their line is folded into one for the throttler's window.
    EXPECT_EQ(plain_.getRefusedCount(), rows.size());
    EXPECT_EQ(agent_.log.countLines("] dropped"), 1) << agent_.log.text();
    // A refusal while the agent is connected does not count as unsent; that list is for messages
    // lost because no collector was there.
    EXPECT_TRUE(agent_.unsent().empty());
    // Disconnected, a message for the collector is dropped and counted as unsent, by its type;
    // a ping is none and is still handled.
    agent_.connected = false;
    auto exit = make<oc::ExitMessage>(1);
    plain_.processEvent(exit.get());
    EXPECT_TRUE(handler_.calls().empty());
    EXPECT_EQ(agent_.unsent(), std::vector<int32_t>{21});
    auto ping = make<oc::PingMessage>(1);
    plain_.processEvent(ping.get());
    // The handler records a call as name, event type and sequence number, so this is a ping of
    // type 1 with sequence 1. The 21 in the unsent list is likewise the type of the exit.
    EXPECT_EQ(handler_.calls(), Calls{"ping 1 1"});
    EXPECT_EQ(agent_.unsent(), std::vector<int32_t>{21});
}

// The reader hands a message over with its address space and the handler of the factory that read
// it: the processor looks the factory not up again. An init always goes to the default handler.
TEST_F(EventProcessorsTest, AMessageCarriesTheAddressSpaceAndTheHandlerItsReaderResolved) {
    // The row ties two settings together: the processor keeps a handler for each row, and the
    // message carries the row its reader resolved. Both must use the same value, or the carried
    // handler is not found.
    const uint8_t CARRIED_ROW = oc::protocolVersionRow(72);
    tz::RecordingHandler carried;
    struct Row {
        const char* what;
        std::unique_ptr<oc::MessageHeader> message;
        bool route;  // the reader's handler goes with the message
        tz::RecordingHandler* expectedHandler;
        const char* call;
        int factoryListLookups;
    };
    std::vector<Row> rows;
    rows.push_back({"carried", make<oc::PingMessage>(1, NO_PATH), true, &carried, "ping 1 1", 0});
    rows.push_back({"address space alone", make<oc::PingMessage>(1, NO_PATH), false, &handler_, "ping 1 1", 1});
    // This init carries the same route as the first row, yet it must go to the default handler, at
    // the price of one look-up in the factory list.
    rows.push_back({"init", make<oc::InitMessage>(0, NO_PATH), true, &handler_, "init 2 0", 1});
    for (Row& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.route) {
            plain_.setRowHandler(CARRIED_ROW, &carried);
            zagent::model::setSpaceOf(*row.message, region_, CARRIED_ROW);
        }
        const int factories = agent_.factoryListLookups.load();
        // The handler that was not chosen is watched as well, so a message delivered to both would
        // be noticed.
        tz::RecordingHandler& other = row.expectedHandler == &carried ? handler_ : carried;
        const size_t expectedBefore = row.expectedHandler->count();
        const size_t otherBefore = other.count();
        plain_.processEvent(row.message.get());
        ASSERT_EQ(row.expectedHandler->count(), expectedBefore + 1);
        EXPECT_EQ(row.expectedHandler->calls().back(), row.call);
        EXPECT_EQ(other.count(), otherBefore);
        EXPECT_EQ(agent_.factoryListLookups.load() - factories, row.factoryListLookups);
    }
}

// A relay lists its log files on a channel that a data collector of an older version owns, whose
// handler does nothing with them: the agent's own address space and handler take them.
TEST_F(EventProcessorsTest, ALogFileListOrRequestGoesToTheAgentsLoggerWhicheverChannelCarriedIt) {
    const uint8_t CARRIED_ROW = oc::protocolVersionRow(72);
    tz::RecordingHandler carried;
    tz::RecordingHandler logged;
    // This handler can be reached only through this factory, which stands beside the default one.
    // Calls recorded in it therefore prove that the factory was chosen for the logger's address
    // space and not for the region that carried the message.
    tz::DecodingFactory loggerFactory{&logged, 43};
    tz::TestCollector logger{host_, 0, "04.03.00"};
    agent_.factories.push_back(&loggerFactory);
    agent_.logger = &logger;
    std::vector<std::unique_ptr<oc::MessageHeader>> messages;
    messages.push_back(make<oc::ListLogFilesMessage>(1, NO_PATH));
    messages.push_back(make<oc::SendLogFileMessage>(2, NO_PATH));
    messages.push_back(make<oc::PingMessage>(3, NO_PATH));
    plain_.setRowHandler(CARRIED_ROW, &carried);
    for (auto& message : messages) {
        // All three messages carry the same region and the same row, so only their type can send
        // the first two elsewhere.
        zagent::model::setSpaceOf(*message, region_, CARRIED_ROW);
        plain_.processEvent(message.get());
    }
    EXPECT_EQ(logged.calls(), (Calls{"listLogFiles 72 1", "sendLogFile 73 2"}));
    EXPECT_EQ(carried.calls(), Calls{"ping 1 3"}) << "the channel's own messages keep its handler";
}

TEST_F(EventProcessorsTest, TheChainletFilterHoldsBackTransactionEventsAndAnUnusedContextIsGivenBack) {
    class Closed : public tz::FakeAgent {
    public:
        // Refuses everything it is asked about, so a call that still reaches the handler was never
        // put to the filter.
        bool passesChainletFilter(zagent::processor::Message&, const agent::LinkId*) override { return false; }
    } agent;
    agent.defaultFactory = &factory_;
    zagent::processor::AgentInstrumentationEventProcessor filtered(&agent, 100, &reader_);
    auto start = make<oc::StartPathMessage>(1);
    filtered.processEvent(start.get());
    auto enter = make<oc::EnterMessage>(2);
    // Without the sequence check a missing call can only come from the filter.
    enter->setIgnoreSequenceNumber(true);
    auto exit = make<oc::ExitMessage>(3);
    exit->setIgnoreSequenceNumber(true);
    filtered.processEvent(enter.get());
    filtered.processEvent(exit.get());
    EXPECT_EQ(handler_.calls(), Calls{"startPath 50 1"}) << "only the unfiltered start reached the handler";
    EXPECT_EQ(region_->getEventCount(20), 1u) << "a filtered message is still counted";

    // An enter answered -1 on a context without aggregation and method stack goes back.
    handler_.enterResult = -1;
    // The start above left a context for this same path in the region, and this enter finds it
    // again. The count of 0 below therefore shows that an existing context was given back, not
    // that none was ever made.
    auto next = make<oc::EnterMessage>(4);
    next->setIgnoreSequenceNumber(true);
    plain_.processEvent(next.get());
    EXPECT_EQ(region_->getContextCount(), 0u);
}

TEST_F(EventProcessorsTest, TheThreadedProcessorRunsAnAddressSpacesMessagesOnItsWorker) {
    zagent::handler::threading::HandlerWorkerThreadManager manager(2, 64);
    // Must be set before the address spaces below are made, because a worker is assigned when an
    // address space is created. The fixture's own region was made without workers and cannot be
    // used here.
    host_.workers = &manager;
    // Address spaces made once there are workers, each assigned to one.
    tz::TestCollector collector(host_, COLLECTOR);
    tz::TestRegion* region = tz::addRegion(collector, host_, REGION);
    reader_.collector = &collector;
    auto* worker = static_cast<zagent::handler::threading::HandlerWorkerThread*>(region->getHandlerThread());
    ASSERT_NE(worker, nullptr);
    zagent::processor::AgentInstrumentationThreadedEventProcessor threaded(&agent_, 100, &reader_);
    // The processor takes ownership of the raw message, since it outlives this call in the queue.
    // The test must not touch it after handing it over, hence the release.
    threaded.processEvent(make<oc::StartPathMessage>(5, PATH, REGION, region).release());
    auto* enter = make<oc::EnterMessage>(5, PATH, REGION, region).release();
    // The flag and the shared number 5 make the enter a later message of the start's package, so
    // both are held back together.
    enter->setIgnoreSequenceNumber(true);
    threaded.processEvent(enter);
    EXPECT_EQ(region->getPendingCount(), 2u);
    EXPECT_EQ(threaded.getPendingCount(), 2) << "path messages wait for the end of their package";
    // The ping belongs to another package, so the held messages go to the worker ahead of it. The
    // recorded order below shows that it does not overtake them.
    threaded.processEvent(make<oc::PingMessage>(6, NO_PATH, REGION, region).release());
    ASSERT_TRUE(testsupport::eventually([&] { return handler_.count() == 3; }));
    EXPECT_EQ(handler_.calls(), (Calls{"startPath 50 5", "enter 20 5 ignore", "ping 1 6"}));
    // Waited for separately: the handler records its call while the message is still pending, so
    // three calls do not yet mean that the count is back to 0.
    ASSERT_TRUE(testsupport::eventually([&] { return threaded.getPendingCount() == 0; }));

    // Not queued, and deleted: no owning address space, or a message for the collector while none
    // is connected.
    auto* orphan = make<oc::PingMessage>(7, NO_PATH, REGION, region).release();
    zagent::model::setSpaceOf(*orphan, nullptr);
    threaded.processEvent(orphan);
    agent_.connected = false;
    auto* unsent = make<oc::ExitMessage>(8, PATH, REGION, region).release();
    unsent->setIgnoreSequenceNumber(true);
    threaded.processEvent(unsent);
    // Both refusals count as dropped, the orphan and the exit, but only the exit is also entered
    // in the unsent list.
    EXPECT_EQ(threaded.getDroppedCount(), 2u);
    EXPECT_TRUE(agent_.log.contains("Event is not queued, since there is no owning address space."));
    EXPECT_EQ(agent_.unsent(), std::vector<int32_t>{21}) << "the message for the collector is counted unsent";
    agent_.connected = true;

    // stop returns after an interval without progress; what the worker then runs is not handled.
    std::atomic<bool> open{false};
    std::atomic<bool> entered{false};
    // Occupies the region's own worker. Waiting until it is entered makes sure that the next ping
    // stays in the queue, so that exactly one message is pending when stop is called.
    ASSERT_TRUE(worker->post(new Hold(open, entered)));
    ASSERT_TRUE(testsupport::eventually([&] { return entered.load(); }));
    threaded.processEvent(make<oc::PingMessage>(9, NO_PATH, REGION, region).release());
    EXPECT_EQ(threaded.getPendingCount(), 1);
    threaded.stop();
    // The stop gives up on the blocked worker and does not delete the queued message: the worker
    // still holds it and has to finish it.
    EXPECT_EQ(threaded.getPendingCount(), 1);
    EXPECT_TRUE(agent_.log.contains("Flushing pending events[1] from the processor."));
    open = true;
    // Once released, the worker takes the ping from the queue and the pending count falls to 0,
    // although the handler is not called.
    ASSERT_TRUE(testsupport::eventually([&] { return threaded.getPendingCount() == 0; }));
    threaded.processEvent(make<oc::PingMessage>(10, NO_PATH, REGION, region).release());
    // Waits for the workers before the last check. The count of 3 then shows that neither ping 9,
    // queued before the stop, nor ping 10, sent after it, was handled.
    manager.drain();
    EXPECT_EQ(handler_.count(), 3u);
}

}  // namespace
