// ctest-labels: threads fork
#include "technology/webserver/php/Autosensor.h"

#include <apr_thread_proc.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/communication/ByteBuffer.h"
#include "support/base/ChildExit.h"
#include "support/base/Eventually.h"
#include "support/base/LogCapture.h"
#include "support/base/Sanitizers.h"
#include "technology/webserver/RequestFixture.h"
#include "technology/webserver/foundation/FrameKey.h"
#include "technology/webserver/foundation/WebserverDebugFlags.h"
#include "technology/webserver/php/PhpEventSender.h"
#include "technology/webserver/php/PhpEventWriter.h"

namespace technology::php::autosensor {
namespace {

using Bytes = std::vector<uint8_t>;

// Keeps every datagram; the worker thread sends while the test reads.
class LockedSink : public ws::ReportSink {
public:
    // Copies the datagram without its first ten bytes, so offsets in the tests count from byte 10
    // of what was sent. A datagram must hold at least those ten bytes.
    bool send(const uint8_t* bytes, uint64_t size) override {
        std::lock_guard<std::mutex> guard(mutex_);
        datagrams_.emplace_back(bytes + 10, bytes + size);
        return true;
    }
    // Returns a copy made under the lock, so a test can walk through it while the worker thread
    // appends more.
    std::vector<Bytes> blocks() {
        std::lock_guard<std::mutex> guard(mutex_);
        return datagrams_;
    }

private:
    std::mutex mutex_;
    std::vector<Bytes> datagrams_;
};

// Each acquire builds a new protocol object and release deletes it, so the sink with its lock is
// all that users of the pool share.
class LockedPool : public ws::ReportPool {
public:
    ws::ReportProtocol* acquire() override { return new ws::ReportProtocol(nullptr, &sink); }
    void release(ws::ReportProtocol* report) override { delete report; }
    uint64_t getSubAgentId() const override { return testsupport::MemoryReportPool::SLAVE_ID; }
    LockedSink sink;
};

class SamplingCore : public testsupport::MemoryCore {
public:
    // The revision has to be set before a stack is created, because it goes into the samples:
    // 1700000000 appears in the expected blocks as 6553F100.
    SamplingCore() { configuration->phpConfig.recoveryRevision.set(REVISION); }
    ws::ReportPool* getReportPool() override { return &locked; }
    static constexpr int32_t REVISION = 1700000000;
    LockedPool locked;
};

// Two upper-case hex digits for each byte, high half first: 0x2D becomes "2D".
std::string show(const Bytes& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Drops the blanks, so that expected bytes can be written in readable groups and still compare
// equal to the output of show.
std::string compact(std::string text) {
    std::string out;
    for (char c : text) {
        if (c != ' ') out += c;
    }
    return out;
}

// One call site: its key cell and flag.
struct Site {
    const char* file;
    const char* className;
    const char* function;
    // Factory::push gets the addresses of both cells and writes the frame's key into this one, so
    // a site that is pushed again brings its earlier key along.
    uint32_t key = 0;
    bool known = false;
};

// Mind the order: the factory takes the function before file and class, while Site and frameKey
// start with the file.
void push(Factory& factory, SampledStack* stack, Site& site, bool traced = false) {
    factory.push(stack, site.function, site.file, site.className, traced, &site.key, &site.known);
}

// Takes one round of snapshots and lets worker handle them in order.
void sampleAndSend(Factory& factory, SnapShotWorker& worker) {
    // Sampling and sending both run on the calling thread here, since the factory was never
    // started. That makes the number and order of blocks predictable. The loop ends when
    // takeOldest returns null for an empty queue.
    factory.takeSnapshots();
    agent::communication::ByteBuffer buffer(ENCODE_BUFFER_SIZE);
    while (std::unique_ptr<Snapshot> snapshot = factory.takeOldest()) worker.process(*snapshot, buffer);
}

TEST(AutosensorTest, FrameKeysAreTheGoldenOnesOnTheAgentSide) {
    struct Row {
        const char* file;
        const char* className;
        const char* function;
        uint32_t key;
    } rows[] = {
        {"-", nullptr, "PHP Execution", 0xF9FA5F1D},
        {"/var/www/index.php", "", "main", 0x40761926},
        {"/var/www/cart.php", "Cart", "add", 0xE0593E5A},
        {"a.php", "K", "m", 0x60169D2D},
        {"/srv/\xC3\xA9t\xC3\xA9.php", "Caf\xC3\xA9", "r\xC3\xA9sum\xC3\xA9", 0x90F9C102},
        {"low.php", nullptr, "f112196", 0xED840000},
        // Not UTF-8: the master repairs what it reads, and the key is that of the repaired names.
        {"/srv/\xE9t\xE9.php", "Caf\xE9", "r\xE9sum\xE9", 0x370C2997},
        {"/srv/\xC3\xA9t\xC3\xA9.php", "Caf\xE9", "ok\xC3\xA9", 0x03B2FE9C},
    };
    SamplingCore core;
    Factory factory(core, nullptr);
    // The interval is in microseconds and must be set before a stack is created; while it is 0,
    // createSampledStack returns null.
    factory.setInterval(1000);
    SampledStack* stack = factory.createSampledStack(1, core.configuration, nullptr, nullptr, nullptr);
    ASSERT_NE(stack, nullptr);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.function);
        // The key is checked on three ways that have to agree: computed directly, written into the
        // call site by push, and used to look up the names.
        EXPECT_EQ(ws::frameKey(row.file, row.className, row.function), row.key);
        Site site{row.file, row.className, row.function};
        push(factory, stack, site);
        EXPECT_EQ(site.key, row.key);
        MethodNames names;
        ASSERT_TRUE(factory.lookupNames(row.key, names));
        // The factory keeps the name as the caller passed it, even where the key is that of the
        // repaired name.
        EXPECT_EQ(names.function, row.function);
    }
    factory.deleteSampledStack(stack);
}

TEST(AutosensorTest, NamesTravelWithAKeysFirstSampleOnly) {
    SamplingCore core;
    Factory factory(core, nullptr);
    factory.setInterval(1000);
    SnapShotWorker worker(factory, core);
    SampledStack* stack = factory.createSampledStack(9, core.configuration, nullptr, nullptr, nullptr);
    ASSERT_NE(stack, nullptr);
    Site method{"a.php", "K", "m"};
    push(factory, stack, method);

    sampleAndSend(factory, worker);
    sampleAndSend(factory, worker);
    const std::vector<Bytes> blocks = core.locked.sink.blocks();
    ASSERT_EQ(blocks.size(), 2u);
    // Bytes 12 to 15 hold the revision, 16 to 19 the path id 9, and the last two the frame count:
    // 2, for the root and the pushed method.
    const std::string head = "00000041 0000000800000011 6553F100 00000009 FFFFFFFFFFFFFFFF 0002";
    // A frame's first byte has its high bit set when names follow. Each name has its length in
    // front: 1 byte for "-", 13 for "PHP Execution", 5 for "a.php", 4 for "K::m", where class and
    // function are joined.
    EXPECT_EQ(show(blocks[0]), compact(head + " 81 04B9 00000001 2D 04B9 0000000D 50485020457865637574696F6E" +
                                       " 80 04B9 00000005 612E706870 04B9 00000004 4B3A3A6D"));
    // The second sample of the same frames has the high bit clear, and the four-byte key stands in
    // place of the names.
    EXPECT_EQ(show(blocks[1]), compact(head + " 01 F9FA5F1D 00 60169D2D"));
    factory.deleteSampledStack(stack);
}

TEST(AutosensorTest, DeepStacksAreClampedAndKeepTheirDepth) {
    SamplingCore core;
    Factory factory(core, nullptr);
    factory.setInterval(1000);
    SnapShotWorker worker(factory, core);
    SampledStack* stack = factory.createSampledStack(3, core.configuration, nullptr, nullptr, nullptr);
    ASSERT_NE(stack, nullptr);
    Site recursive{"r.php", nullptr, "down"};
    // 1029 calls on top of the root that the new stack already holds make a depth of 1030. The
    // depth goes on counting past MAX_FRAMES, so that later pops still match their pushes.
    for (int i = 1; i < 1030; ++i) push(factory, stack, recursive, i % 2 == 0);
    EXPECT_EQ(stack->depth.load(), 1030);

    factory.takeSnapshots();
    std::unique_ptr<Snapshot> snapshot = factory.takeOldest();
    ASSERT_NE(snapshot, nullptr);
    EXPECT_EQ(snapshot->depth, SampledStack::MAX_FRAMES);
    // The frames nearest the root are kept and the deepest six dropped; the last slot kept is
    // already one of the recursive calls.
    EXPECT_EQ(snapshot->keys[SampledStack::MAX_FRAMES - 1], recursive.key);
    agent::communication::ByteBuffer buffer(ENCODE_BUFFER_SIZE);
    worker.process(*snapshot, buffer);
    const std::vector<Bytes> blocks = core.locked.sink.blocks();
    ASSERT_EQ(blocks.size(), 1u);
    // The frame count is stored high byte first: 4 << 8 | 0 is 1024.
    EXPECT_EQ(blocks[0][28] << 8 | blocks[0][29], 1024);
    // The root with its names, the first call with its names, then 1022 keys.
    EXPECT_EQ(blocks[0].size(), 30u + 1 + 7 + 19 + 1 + 11 + 10 + 1022u * 5);

    // One pop more than there were pushes, because the root is a frame too. At depth 0 the stack
    // still exists, but a round of snapshots queues nothing for it.
    for (int i = 0; i < 1030; ++i) factory.pop(stack);
    EXPECT_EQ(stack->depth.load(), 0);
    factory.takeSnapshots();
    EXPECT_EQ(factory.getQueuedCount(), 0u);
    factory.deleteSampledStack(stack);
}

TEST(AutosensorTest, AKeyWithoutLowBitsIsSampledLikeAnyOther) {
    SamplingCore core;
    Factory factory(core, nullptr);
    factory.setInterval(1000);
    SnapShotWorker worker(factory, core);
    SampledStack* stack = factory.createSampledStack(4, core.configuration, nullptr, nullptr, nullptr);
    Site low{"low.php", nullptr, "f112196"};
    push(factory, stack, low);
    // Guards the premise of the test: should the key of these names ever change, the test stops
    // here and does not pass without covering the case.
    ASSERT_EQ(low.key & 0xFFFF, 0u);
    sampleAndSend(factory, worker);
    const std::vector<Bytes> blocks = core.locked.sink.blocks();
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_NE(show(blocks[0]).find(compact("80 04B9 00000007 6C6F772E706870 04B9 00000007 66313132313936")),
              std::string::npos);
    factory.deleteSampledStack(stack);
}

TEST(AutosensorTest, ARevisionChangeDiscardsOlderSnapshotsAndSendsTheNamesAgain) {
    testsupport::LogCapture capture;
    // Only the one debug flag is put back at the end, so the earlier value is kept here.
    const uint64_t before = ws::WebserverDebugFlags::getFlags();
    ws::WebserverDebugFlags::set(DEBUG_AUTOSENSOR, true);
    SamplingCore core;
    core.log = capture.get();
    Factory factory(core, nullptr);
    factory.setInterval(1000);
    SnapShotWorker worker(factory, core);
    SampledStack* first = factory.createSampledStack(5, core.configuration, nullptr, nullptr, nullptr);
    Site method{"a.php", "K", "m"};
    push(factory, first, method);
    sampleAndSend(factory, worker);
    factory.takeSnapshots();  // queued under the old revision

    // Changing the value alone does nothing visible yet; the factory notices it when the next
    // stack is created, and clears its cache then.
    core.configuration->phpConfig.recoveryRevision.set(SamplingCore::REVISION + 1);
    SampledStack* second = factory.createSampledStack(6, core.configuration, nullptr, nullptr, nullptr);
    EXPECT_TRUE(capture.contains("clearing autosensor cache; new recovery revision = 1700000001"));
    // The call site registered under the old revision; the cleared cache takes its names again.
    push(factory, second, method);
    agent::communication::ByteBuffer buffer(ENCODE_BUFFER_SIZE);
    while (std::unique_ptr<Snapshot> stale = factory.takeOldest()) worker.process(*stale, buffer);
    // The current revision is printed first, the snapshot's own second.
    EXPECT_TRUE(capture.contains("discarding snapshot(1): recovery revision does not match: 1700000001 != 1700000000"));
    // Without this the next round would sample the first stack as well, and there would be more
    // than two blocks.
    factory.deleteSampledStack(first);
    sampleAndSend(factory, worker);

    // One block from before the change and one from after it; the discarded snapshot sent nothing.
    const std::vector<Bytes> blocks = core.locked.sink.blocks();
    ASSERT_EQ(blocks.size(), 2u);
    // The new revision's sample describes both frames again.
    EXPECT_EQ(show(Bytes(blocks[1].begin() + 12, blocks[1].begin() + 20)), compact("6553F101 00000006"));
    // Byte 30 opens the first frame. Its high bit shows that the root is described by names again,
    // although the old revision had already sent them.
    EXPECT_EQ(blocks[1][30], 0x81);
    EXPECT_NE(show(blocks[1]).find(compact("80 04B9 00000005 612E706870 04B9 00000004 4B3A3A6D")), std::string::npos);
    factory.deleteSampledStack(second);
    ws::WebserverDebugFlags::set(DEBUG_AUTOSENSOR, (before & DEBUG_AUTOSENSOR) != 0);
}

TEST(AutosensorTest, RateZeroMakesNoStack) {
    SamplingCore core;
    Factory factory(core, nullptr);
    EXPECT_EQ(Factory::intervalOfRate(0), 0);
    // The rate is in samples per second: 1000000 / 50 gives 20000 microseconds. Rate 0 maps to
    // interval 0, which means no sampling.
    EXPECT_EQ(Factory::intervalOfRate(50), 20000);
    factory.setInterval(Factory::intervalOfRate(0));
    EXPECT_EQ(factory.createSampledStack(1, core.configuration, nullptr, nullptr, nullptr), nullptr);
    factory.takeSnapshots();
    EXPECT_EQ(factory.getQueuedCount(), 0u);
}

TEST(AutosensorTest, ANestedPathGetsItsOwnStackUnderTheExecutionRoot) {
    SamplingCore core;
    Factory factory(core, nullptr);
    factory.setInterval(1000);
    PhpEventSender sender;
    sender.openRequest(core);
    // The sender creates the stack for the nested path in the given factory. The request itself
    // was opened without one, so the only snapshot is that of the nested path.
    sender.beginNestedPath("testAdd", "CartTest", &factory);
    const int32_t nested = sender.getPathId();
    factory.takeSnapshots();
    std::unique_ptr<Snapshot> snapshot = factory.takeOldest();
    ASSERT_NE(snapshot, nullptr);
    EXPECT_EQ(snapshot->pathId, nested);
    EXPECT_EQ(snapshot->keys[0], ws::frameKey(ROOT_FILE, nullptr, ROOT_FUNCTION));
    // Ending the path has to take its stack away from the factory, or the next round would still
    // queue a snapshot.
    sender.endNestedPath();
    factory.takeSnapshots();
    EXPECT_EQ(factory.getQueuedCount(), 0u);
    sender.closeRequest();
}

// Thread starts through apr_thread_create, with the stack size each thread got.
std::atomic<size_t> smallestStack{0};
// Raised only after a thread has recorded its stack size, so a test that sees 2 here can rely on
// smallestStack covering both threads.
std::atomic<int> threadsSeen{0};

// Carries the real thread body and its data through the one pointer that a thread start accepts.
// It is allocated by the creating thread and freed by the new one.
struct Start {
    apr_thread_start_t body;
    void* data;
};

// Runs on the new thread in place of the real body: it records the size of the stack, then calls
// the body and passes on its result.
void* APR_THREAD_FUNC measured(apr_thread_t* thread, void* data) {
    std::unique_ptr<Start> start(static_cast<Start*>(data));
    pthread_attr_t attributes;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        pthread_attr_getstacksize(&attributes, &size);
        pthread_attr_destroy(&attributes);
    }
    size_t seen = smallestStack.load();
    // Keeps the minimum without a lock; 0 means that nothing is recorded yet. A failed exchange
    // reloads seen, so the comparison is made again: if another thread has stored a smaller size
    // meanwhile, the loop ends and leaves it.
    while ((seen == 0 || size < seen) && !smallestStack.compare_exchange_weak(seen, size)) {
    }
    ++threadsSeen;
    return start->body(thread, start->data);
}

// Has the signature of apr_thread_create, so it can take its place as the create function.
apr_status_t measuringCreate(apr_thread_t** thread, apr_threadattr_t* attributes, apr_thread_start_t body, void* data,
                             apr_pool_t* pool) {
    return apr_thread_create(thread, attributes, measured, new Start{body, data}, pool);
}

TEST(AutosensorTest, ThreadsSampleAndSendAndStopWithinABound) {
    SamplingCore core;
    Factory factory(core, nullptr);
    util::AprThread::setCreateFunction(measuringCreate);
    factory.setInterval(1000);
    factory.start();
    // Both threads are created inside start, so the hook can be removed at once and does not reach
    // other tests.
    util::AprThread::setCreateFunction(nullptr);
    EXPECT_TRUE(factory.isStarted());
    SampledStack* stack = factory.createSampledStack(11, core.configuration, nullptr, nullptr, nullptr);
    Site method{"a.php", "K", "m"};
    push(factory, stack, method);
    // Two blocks show that sampling repeats on its own and that the worker sends each time.
    EXPECT_TRUE(testsupport::eventually([&] { return core.locked.sink.blocks().size() >= 2; }));
    factory.deleteSampledStack(stack);
    EXPECT_TRUE(testsupport::eventually([&] { return threadsSeen.load() == 2; }));
    EXPECT_GE(smallestStack.load(), THREAD_STACK_SIZE);

    const auto begin = std::chrono::steady_clock::now();
    factory.stop();
    // stop has to wake threads that may be waiting and see them end; the bound catches a stop that
    // hangs or waits too long.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
    EXPECT_FALSE(factory.isStarted());
}

TEST(AutosensorTest, AForkedChildStartsFreshThreads) {
    SKIP_UNDER_SANITIZERS();
    SamplingCore core;
    Factory factory(core, nullptr);
    factory.setInterval(1000);
    factory.start();
    // Only the thread that calls fork exists in the child, while the factory's memory still says
    // that it is started.
    const pid_t child = fork();
    if (child == 0) {
        // The parent's threads are gone here; checkFork must build and start new ones.
        factory.checkFork();
        // The child reports through its exit code, as a failed expectation there would not reach
        // the parent: 1 for a wrong owner or a factory not started, 2 for no new block in time.
        int code = factory.getOwnerPid() == static_cast<int32_t>(getpid()) && factory.isStarted() ? 0 : 1;
        SampledStack* stack = factory.createSampledStack(12, core.configuration, nullptr, nullptr, nullptr);
        // The child inherits a copy of the sink, so only growth beyond this count proves that its
        // own threads are sending.
        const size_t before = core.locked.sink.blocks().size();
        if (stack == nullptr || !testsupport::eventually([&] { return core.locked.sink.blocks().size() > before; },
                                                         std::chrono::seconds(20))) {
            // Keeps an earlier 1, so that the first failure is the one reported.
            code = code == 0 ? 2 : code;
        }
        factory.deleteSampledStack(stack);
        factory.stop();
        // _exit skips the exit handlers and stream buffers inherited from the parent, and keeps
        // the child from running the remaining tests.
        _exit(code);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    // The limit leaves room for the child's own wait of 20 seconds and its stop.
    ASSERT_TRUE(testsupport::childEndsWithin(child, status, std::chrono::seconds(60)));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The parent's own threads go on.
    EXPECT_EQ(factory.getOwnerPid(), static_cast<int32_t>(getpid()));
    EXPECT_TRUE(factory.isStarted());
    factory.checkFork();
    factory.stop();
}

}  // namespace
}  // namespace technology::php::autosensor
