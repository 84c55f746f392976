// ctest-labels: threads
// The handler workers: the default count, the assignment of address spaces, the order of one
// address space's batches posted from two readers, the refusals (stopped, full ring), the
// message batch against a processor that stopped accepting, reaping on the worker (reaps that
// release other workers' spaces, the wait for a pass still in a released space), drain, and a
// reader's frame handed over as one batch per worker.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "support/base/Eventually.h"
#include "support/base/LogCapture.h"
#include "technology/zagent/handler/threading/FrameHandOver.h"
#include "technology/zagent/handler/threading/HandlerWorkerThreadManager.h"
#include "technology/zagent/handler/threading/events/CommandEvents.h"
#include "technology/zagent/protocol/osr/StringConv.h"
#include "technology/zagent/processor/ZEventProcessor.h"
#include "technology/zagent/protocol/osr/communication/ServiceMessages.h"

namespace {

namespace ht = zagent::handler::threading;
namespace ev = zagent::handler::threading::events;
using testsupport::eventually;

std::atomic<int> deletedMessages{0};

class CountedPing : public zagent::protocol::osr::communication::PingMessage {
public:
    CountedPing(uint16_t asid, uint16_t index) {
        setHeader(8, asid, nullptr);
        setSequenceNumber(index);
    }
    ~CountedPing() override { deletedMessages.fetch_add(1); }
};

// Records what it handles; the workers write the records under a lock.
class RecordingProcessor : public zagent::processor::AgentEventProcessor {
public:
    RecordingProcessor() : AgentEventProcessor(nullptr, 100, nullptr) {}
    void processEvent(zagent::base::ZEventType*) override {}
    void handleEvent(zagent::base::ZEventType*) override {}
    void handleMessage(zagent::base::CommandMessage* command) override {
        auto* message = dynamic_cast<zagent::protocol::osr::communication::MessageHeader*>(command);
        std::lock_guard<std::mutex> hold(recordsMutex);
        records.emplace_back(message->getAsid(), message->getSequenceNumber());
        threads.push_back(std::this_thread::get_id());
        handled.fetch_add(1, std::memory_order_release);
    }
    bool accepts(const zagent::base::ZEventType*) override { return accepting.load(); }
    void removePending() override { pending.fetch_sub(1); }

    std::mutex recordsMutex;
    std::vector<std::pair<uint16_t, uint16_t>> records;
    std::vector<std::thread::id> threads;
    std::atomic<int> handled{0};
    std::atomic<int> pending{0};
    std::atomic<bool> accepting{true};
};

class Space : public ht::Reapable {
public:
    void reap(int64_t now) override {
        lastReap.store(now);
        reaper = std::this_thread::get_id();
        reaps.fetch_add(1, std::memory_order_release);
    }
    std::atomic<int64_t> lastReap{0};
    std::atomic<int> reaps{0};
    std::thread::id reaper;
};

// Holds the worker until released.
class Gate : public ev::AbstractCommandEvent {
public:
    explicit Gate(std::atomic<bool>& open, std::atomic<bool>& entered) : open_(open), entered_(entered) {}
    void execute() override {
        entered_.store(true);
        while (!open_.load()) std::this_thread::yield();
    }

private:
    std::atomic<bool>& open_;
    std::atomic<bool>& entered_;
};

class Flag : public ev::AbstractCommandEvent {
public:
    explicit Flag(std::atomic<int>& runs, std::atomic<int>* deletes = nullptr) : runs_(runs), deletes_(deletes) {}
    ~Flag() override {
        if (deletes_ != nullptr) deletes_->fetch_add(1);
    }
    void execute() override { runs_.fetch_add(1); }

private:
    std::atomic<int>& runs_;
    std::atomic<int>* deletes_;
};

// Raises its reason (a std::runtime_error), or an int without one.
class Failing : public ev::AbstractCommandEvent {
public:
    explicit Failing(const char* reason) : reason_(reason) {}
    void execute() override {
        if (reason_ == nullptr) throw 7;
        throw std::runtime_error(reason_);
    }

private:
    const char* reason_;
};

ev::MessageListCommandEvent* batch(uint16_t asid, uint16_t from, uint16_t count, zagent::processor::AgentEventProcessor* to) {
    std::vector<zagent::base::CommandMessage*> messages;
    for (uint16_t i = 0; i < count; ++i) messages.push_back(new CountedPing(asid, static_cast<uint16_t>(from + i)));
    return new ev::MessageListCommandEvent(std::move(messages), to);
}

TEST(HandlerWorkerThreadsTest, DefaultCountIsHalfTheProcessorsLessOne) {
    const std::pair<uint32_t, uint16_t> table[] = {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 1}, {5, 1}, {8, 3}, {16, 7}};
    for (const auto& row : table) EXPECT_EQ(ht::defaultWorkerThreadCount(row.first), row.second) << row.first;
}

// The default count of a thread allowed on the first `allowed` processors of the test's own mask
// (the count reads the calling thread's mask, which a new thread inherits); -1 when the mask has
// fewer processors.
int defaultCountOn(int allowed) {
    cpu_set_t mine;
    CPU_ZERO(&mine);
    if (sched_getaffinity(0, sizeof mine, &mine) != 0 || CPU_COUNT(&mine) < allowed) return -1;
    cpu_set_t some;
    CPU_ZERO(&some);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < allowed; ++cpu) {
        if (CPU_ISSET(cpu, &mine)) {
            CPU_SET(cpu, &some);
            ++taken;
        }
    }
    int count = -2;
    std::thread pinned([&] {
        if (pthread_setaffinity_np(pthread_self(), sizeof some, &some) == 0) count = ht::defaultWorkerThreadCount();
    });
    pinned.join();
    return count;
}

// Pinned to fewer processors than the machine has, the agent starts the workers of those.
TEST(HandlerWorkerThreadsTest, DefaultCountFollowsTheProcessorsTheProcessMayRunOn) {
    EXPECT_EQ(0, defaultCountOn(1));
    // A mask this process does not have (a run pinned to fewer processors) is not tried.
    for (const auto& [allowed, workers] : {std::pair{2, 0}, std::pair{4, 1}}) {
        const int count = defaultCountOn(allowed);
        if (count != -1) {
            EXPECT_EQ(workers, count) << allowed << " processors";
        }
    }
}

TEST(HandlerWorkerThreadsTest, AssignmentFillsTheWorkersInTurnAndReusesAReleasedOne) {
    ht::HandlerWorkerThreadManager none(0, 16);
    Space lonely;
    EXPECT_EQ(none.assign(&lonely), nullptr);

    ht::HandlerWorkerThreadManager manager(3, 16);
    Space spaces[5];
    std::vector<ht::HandlerWorkerThread*> chosen;
    for (int i = 0; i < 4; ++i) chosen.push_back(manager.assign(&spaces[i]));
    EXPECT_EQ(chosen, (std::vector<ht::HandlerWorkerThread*>{manager.getWorker(0), manager.getWorker(1),
                                                             manager.getWorker(2), manager.getWorker(0)}));
    EXPECT_EQ(manager.assign(&spaces[0]), manager.getWorker(0)) << "an assigned space keeps its worker";
    EXPECT_EQ(manager.getWorker(0)->getLoad(), 2u);

    manager.release(&spaces[1]);  // loads 2, 0, 1
    EXPECT_EQ(manager.getWorker(1)->getLoad(), 0u);
    EXPECT_EQ(manager.assign(&spaces[4]), manager.getWorker(1));
    manager.release(&spaces[4]);
    manager.release(&spaces[4]);
}

TEST(HandlerWorkerThreadsTest, BatchesOfOneAddressSpaceFromTwoReadersRunInPostingOrderOnOneWorker) {
    ht::HandlerWorkerThreadManager manager(3, 4096);
    Space space;
    ht::HandlerWorkerThread* worker = manager.assign(&space);
    ASSERT_NE(worker, nullptr);
    RecordingProcessor processor;
    constexpr int BATCHES = 200;
    constexpr uint16_t PER_BATCH = 5;
    auto reader = [&](uint16_t asid) {
        for (int b = 0; b < BATCHES; ++b) {
            ev::MessageListCommandEvent* command =
                batch(asid, static_cast<uint16_t>(b * PER_BATCH), PER_BATCH, &processor);
            while (!worker->post(command)) std::this_thread::yield();
        }
    };
    const int before = deletedMessages.load();
    std::thread first(reader, 1);
    std::thread second(reader, 2);
    first.join();
    second.join();
    const int total = 2 * BATCHES * PER_BATCH;
    ASSERT_TRUE(eventually([&] { return processor.handled.load(std::memory_order_acquire) == total; }));
    ASSERT_TRUE(eventually([&] { return worker->isIdle(); }));
    EXPECT_EQ(deletedMessages.load() - before, total);

    uint16_t next[3] = {0, 0, 0};
    for (const auto& record : processor.records) {
        ASSERT_EQ(record.second, next[record.first]) << "asid " << record.first;
        ++next[record.first];
    }
    for (const std::thread::id& id : processor.threads) ASSERT_EQ(id, processor.threads.front());
    EXPECT_NE(processor.threads.front(), std::this_thread::get_id());
}

TEST(HandlerWorkerThreadsTest, AStoppedWorkerOrAFullRingRefusesAndTheCallerKeepsTheCommand) {
    std::atomic<int> runs{0};
    std::atomic<int> deletes{0};
    {
        ht::WorkerThread stopped(8);
        stopped.stop();
        Flag refused(runs);
        EXPECT_FALSE(stopped.post(&refused));
        stopped.setDraining();
        EXPECT_TRUE(stopped.post(new Flag(runs, &deletes))) << "a draining worker still takes commands";
    }
    EXPECT_EQ(deletes.load(), 1) << "run by the final drain or freed with the ring, once";
    runs = 0;

    ht::WorkerThread worker(2);
    std::atomic<bool> open{false};
    std::atomic<bool> entered{false};
    ASSERT_TRUE(worker.post(new Gate(open, entered)));
    ASSERT_TRUE(eventually([&] { return entered.load(); }));
    EXPECT_FALSE(worker.isIdle()) << "a running command keeps the worker busy";
    EXPECT_TRUE(worker.post(new Flag(runs)));
    EXPECT_TRUE(worker.post(new Flag(runs)));
    Flag overflow(runs);
    EXPECT_FALSE(worker.post(&overflow)) << "a full ring refuses; nothing is overwritten";
    open.store(true);
    ASSERT_TRUE(eventually([&] { return worker.isIdle(); }));
    EXPECT_EQ(runs.load(), 2);
}

TEST(HandlerWorkerThreadsTest, AFailedCommandLogsItsReasonOnceAPeriodAndTheWorkerGoesOn) {
    testsupport::LogCapture log;
    zagent::protocol::osr::StringConv::createGlobal(log.get());
    std::atomic<int> runs{0};
    {
        ht::WorkerThread worker(16);
        for (const char* reason :
             {"no address space 7", "no address space 7", "record too short", "no address space 7"}) {
            ASSERT_TRUE(worker.post(new Failing(reason)));
        }
        ASSERT_TRUE(worker.post(new Failing(nullptr)));
        ASSERT_TRUE(worker.post(new Flag(runs)));
        ASSERT_TRUE(eventually([&] { return worker.isIdle(); }));
    }
    EXPECT_EQ(runs.load(), 1) << "the command after the failures still runs";
    EXPECT_EQ(log.countLines("Worker command failed: no address space 7"), 1) << log.text();
    EXPECT_EQ(log.countLines("Worker command failed: record too short"), 1) << log.text();
    EXPECT_EQ(log.countLines("Worker command failed: unknown exception"), 1) << log.text();
    zagent::protocol::osr::StringConv::destroyGlobal();
    log.log().closeFile();
    EXPECT_TRUE(log.contains("repeated 2 more times")) << log.text();
}

TEST(HandlerWorkerThreadsTest, ABatchForAProcessorThatStoppedAcceptingIsDeletedUnhandled) {
    RecordingProcessor processor;
    processor.accepting = false;
    processor.pending = 3;
    const int before = deletedMessages.load();
    std::unique_ptr<ev::MessageListCommandEvent>(batch(7, 0, 3, &processor))->execute();
    delete batch(7, 0, 2, &processor);  // deleted without having run
    EXPECT_EQ(processor.handled.load(), 0);
    EXPECT_EQ(processor.pending.load(), 0);
    EXPECT_EQ(deletedMessages.load() - before, 5);
}

TEST(HandlerWorkerThreadsTest, ReapAllReapsEachSpaceOnItsWorkerAndDrainReturns) {
    ht::HandlerWorkerThreadManager manager(2, 64);
    Space spaces[2];
    ht::HandlerWorkerThread* workers[2] = {manager.assign(&spaces[0]), manager.assign(&spaces[1])};
    ASSERT_NE(workers[0], workers[1]);
    manager.reapAll();
    for (Space& space : spaces)
        ASSERT_TRUE(eventually([&] { return space.reaps.load(std::memory_order_acquire) == 1; }));
    EXPECT_NE(spaces[0].reaper, spaces[1].reaper);
    EXPECT_GT(spaces[0].lastReap.load(), 0);

    std::atomic<int> runs{0};
    EXPECT_TRUE(manager.postGeneral(new Flag(runs)));
    for (ht::HandlerWorkerThread* worker : workers) ASSERT_TRUE(worker->post(new Flag(runs)));
    manager.drain();
    EXPECT_TRUE(workers[0]->isIdle());
    EXPECT_TRUE(workers[1]->isIdle());
    manager.shutdown();
    EXPECT_EQ(manager.getWorkerCount(), 0u);
    EXPECT_EQ(runs.load(), 3);
}

// An address space whose reap lets another one go, as a data collector's region does when its
// reap unregisters regions of another worker: it waits (bounded) until the other's reap has begun,
// so that both workers are inside a reap when each lets the other's space go.
class Releasing : public ht::Reapable {
public:
    void reap(int64_t) override {
        entered.store(true);
        eventually([&] { return other->entered.load(); }, std::chrono::seconds(5));
        manager->release(other);
        reaps.fetch_add(1);
    }
    ht::HandlerWorkerThreadManager* manager = nullptr;
    Releasing* other = nullptr;
    std::atomic<bool> entered{false};
    std::atomic<int> reaps{0};
};

// Two workers each reaping a space that lets the other worker's space go. A worker that held its
// lock through its reaps would wait for the other's lock, which waits for its own: a hang here
// (and a lock-order inversion under the thread sanitizer). A hang ends the test program.
TEST(HandlerWorkerThreadsTest, TwoWorkersReapingSpacesThatReleaseEachOtherDoNotWaitForEachOther) {
    ht::HandlerWorkerThreadManager manager(2, 64);
    for (int round = 0; round < 200; ++round) {
        Releasing spaces[2];
        for (int i = 0; i < 2; ++i) {
            spaces[i].manager = &manager;
            spaces[i].other = &spaces[1 - i];
        }
        ASSERT_EQ(manager.assign(&spaces[0]), manager.getWorker(0));
        ASSERT_EQ(manager.assign(&spaces[1]), manager.getWorker(1));
        manager.reapAll();
        // A command behind each reap pass runs once that pass has ended.
        std::atomic<int> passed{0};
        for (uint32_t i = 0; i < 2; ++i) ASSERT_TRUE(manager.getWorker(i)->post(new Flag(passed)));
        if (!eventually([&] { return passed.load() == 2; })) {
            ADD_FAILURE() << "round " << round << ": the two workers wait for each other";
            std::fflush(nullptr);
            std::_Exit(1);
        }
        EXPECT_EQ(1, spaces[0].reaps.load()) << round;
        EXPECT_EQ(1, spaces[1].reaps.load()) << round;
        EXPECT_EQ(0u, manager.getWorker(0)->getLoad()) << round;
        EXPECT_EQ(0u, manager.getWorker(1)->getLoad()) << round;
    }
}

// Reaped until the gate opens.
class HeldInReap : public ht::Reapable {
public:
    void reap(int64_t) override {
        entered.store(true);
        eventually([&] { return open.load(); });
        ended.store(true);
    }
    std::atomic<bool> open{false};
    std::atomic<bool> entered{false};
    std::atomic<bool> ended{false};
};

// Lets the held space go from inside its own reap, then waits for the held space's worker.
class ReleasesHeld : public ht::Reapable {
public:
    void reap(int64_t) override {
        eventually([&] { return held->entered.load(); });
        manager->release(held);
        manager->awaitReapPasses(heldWorker);
        fenced.store(true);
    }
    ht::HandlerWorkerThreadManager* manager = nullptr;
    HeldInReap* held = nullptr;
    ht::HandlerWorkerThread* heldWorker = nullptr;
    std::atomic<bool> fenced{false};
};

// A space that another worker's reap lets go while its own reap still runs: the wait for its
// worker's passes returns at once inside a reap (a wait there could close a circle), and outside
// one only once that reap has ended, so whoever deletes the space waits it out.
TEST(HandlerWorkerThreadsTest, AReleasedSpaceOutlivesThePassThatStillReapsIt) {
    ht::HandlerWorkerThreadManager manager(2, 64);
    ReleasesHeld releasing;
    HeldInReap held;
    releasing.manager = &manager;
    releasing.held = &held;
    ASSERT_EQ(manager.assign(&releasing), manager.getWorker(0));
    releasing.heldWorker = manager.assign(&held);
    ASSERT_EQ(releasing.heldWorker, manager.getWorker(1));
    manager.reapAll();
    ASSERT_TRUE(eventually([&] { return releasing.fenced.load(); })) << "the wait inside a reap returned";
    EXPECT_EQ(0u, manager.getWorker(1)->getLoad());
    std::atomic<bool> endedAtReturn{false};
    std::thread deleter([&] {
        manager.awaitReapPasses(releasing.heldWorker);
        endedAtReturn.store(held.ended.load());
    });
    held.open.store(true);
    deleter.join();
    EXPECT_TRUE(endedAtReturn.load());
}

}  // namespace

namespace {

// The messages of one package of asid, held for worker.
void holdPackage(ht::FrameHandOver& frame, ht::HandlerWorkerThread* worker, uint16_t asid, uint16_t from,
                 uint16_t count) {
    std::vector<zagent::base::CommandMessage*> package;
    for (uint16_t i = 0; i < count; ++i) package.push_back(new CountedPing(asid, static_cast<uint16_t>(from + i)));
    frame.hold(worker, package.begin(), package.end());
}

}  // namespace

TEST(HandlerWorkerThreadsTest, AFrameWhosePackagesGoToSeveralWorkersIsOneCommandPerWorkerInPackageOrder) {
    ht::HandlerWorkerThreadManager manager(2, 64);
    ht::HandlerWorkerThread* workers[2] = {manager.getWorker(0), manager.getWorker(1)};
    RecordingProcessor processor;
    std::atomic<bool> open{false};
    std::atomic<bool> entered[2] = {{false}, {false}};
    for (int w = 0; w < 2; ++w) ASSERT_TRUE(workers[w]->post(new Gate(open, entered[w])));
    ASSERT_TRUE(eventually([&] { return entered[0].load() && entered[1].load(); }));

    // ASIDs 1 and 3 on the first worker, 2 on the second, their packages interleaved.
    const uint16_t asids[] = {1, 2, 3, 1, 2, 3, 1, 2, 3};
    uint16_t next[4] = {0, 0, 0, 0};
    int total = 0;
    {
        ht::FrameHandOver frame(&processor, nullptr);
        EXPECT_EQ(ht::FrameHandOver::openFor(&processor), &frame);
        RecordingProcessor other;
        EXPECT_EQ(ht::FrameHandOver::openFor(&other), nullptr) << "a frame serves its own processor only";
        ht::FrameHandOver* seen = &frame;
        std::thread([&] { seen = ht::FrameHandOver::openFor(&processor); }).join();
        EXPECT_EQ(seen, nullptr) << "another thread never sees this reader's frame";
        for (uint16_t asid : asids) {
            holdPackage(frame, workers[asid == 2 ? 1 : 0], asid, next[asid], 4);
            next[asid] = static_cast<uint16_t>(next[asid] + 4);
            total += 4;
        }
        EXPECT_EQ(frame.heldCount(), static_cast<size_t>(total));
        EXPECT_EQ(processor.getCommandsInFlight(), 0) << "nothing is posted while the frame is walked";
        processor.pending = total;
    }
    EXPECT_EQ(ht::FrameHandOver::openFor(&processor), nullptr);
    EXPECT_EQ(processor.getCommandsInFlight(), 2) << "one command per worker";
    const int deletedBefore = deletedMessages.load();
    open.store(true);
    ASSERT_TRUE(eventually([&] { return processor.handled.load(std::memory_order_acquire) == total; }));
    ASSERT_TRUE(eventually([&] { return workers[0]->isIdle() && workers[1]->isIdle(); }));
    EXPECT_EQ(deletedMessages.load() - deletedBefore, total);
    EXPECT_EQ(processor.pending.load(), 0);

    uint16_t seenNext[4] = {0, 0, 0, 0};
    std::thread::id threadOf[4];
    for (size_t i = 0; i < processor.records.size(); ++i) {
        const auto& [asid, number] = processor.records[i];
        ASSERT_EQ(number, seenNext[asid]) << "asid " << asid;
        ++seenNext[asid];
        if (threadOf[asid] == std::thread::id()) threadOf[asid] = processor.threads[i];
        ASSERT_EQ(processor.threads[i], threadOf[asid]) << "one address space, one worker";
    }
    EXPECT_EQ(threadOf[1], threadOf[3]);
    EXPECT_NE(threadOf[1], threadOf[2]);
}

TEST(HandlerWorkerThreadsTest, AFrameAWorkerRefusesCountsItsMessagesOffOnceAndDeletesThem) {
    testsupport::LogCapture log;
    ht::HandlerWorkerThread refusing(8);
    refusing.stop();
    ht::HandlerWorkerThreadManager manager(1, 64);
    RecordingProcessor processor;
    processor.pending = 7;
    const int deletedBefore = deletedMessages.load();
    {
        ht::FrameHandOver frame(&processor, log.get());
        holdPackage(frame, &refusing, 5, 0, 3);
        holdPackage(frame, manager.getWorker(0), 6, 0, 4);
        EXPECT_EQ(frame.flush(), 3u);
        EXPECT_EQ(frame.heldCount(), 0u);
        EXPECT_EQ(frame.flush(), 0u) << "what was posted or dropped is not posted again";
    }
    ASSERT_TRUE(eventually([&] { return processor.handled.load(std::memory_order_acquire) == 4; }));
    ASSERT_TRUE(eventually([&] { return manager.getWorker(0)->isIdle(); }));
    EXPECT_EQ(processor.pending.load(), 0);
    EXPECT_EQ(deletedMessages.load() - deletedBefore, 7);
    EXPECT_EQ(log.countLines("The handler thread refused 3 messages; they are dropped."), 1) << log.text();
}
