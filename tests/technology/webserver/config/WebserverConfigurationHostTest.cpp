// ctest-labels: threads
#include "technology/webserver/config/WebserverConfigurationHost.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "platform/FileHandle.h"
#include "technology/webserver/report/UdpReportSink.h"
#include "support/base/BuildPaths.h"
#include "support/base/ChildExit.h"
#include "support/base/ChildProgram.h"
#include "support/base/Eventually.h"
#include "support/base/FakeClock.h"
#include "support/base/LogCapture.h"
#include "support/base/ScratchDirectory.h"
#include "util/MappedFile.h"

namespace {

using technology::ws::config::WebserverConfigurationHost;
using Host = WebserverConfigurationHost;

// The heap alone; the segment's file is larger by Host::HEADER_SIZE. The overflow test builds a
// string of exactly this length.
constexpr uint32_t HEAP_SIZE = 65536;
// Put into a status before a check, so that a check that leaves the status alone can be told from
// one that reports something.
constexpr int32_t UNSET = -1;

technology::ws::WebserverOptions settings(uint32_t heapSize = HEAP_SIZE) {
    technology::ws::WebserverOptions options;
    options.sharedMemoryHeapSize = heapSize;
    return options;
}

// A configuration directory with the segment's backing file, and the test's own view of the
// segment's words.
class SegmentTest : public ::testing::Test {
protected:
    // The directory has to exist before the file can be made in it. Opening the view first means
    // that every host of a test meets an existing file whose magic word is still 0, which a host
    // treats as fresh.
    void SetUp() override {
        ASSERT_EQ(mkdir(conf_.c_str(), 0755), 0);
        ASSERT_TRUE(view_.open(util::String(path_.c_str()), HEAP_SIZE + Host::HEADER_SIZE));
    }

    // The settings go in before the attach, because the heap size decides how much of the file is
    // mapped. A test can pass a smaller heap for one host to make it map less than the master
    // writes.
    std::unique_ptr<Host> attached(Host::Role role, util::Log* log = nullptr, uint32_t heapSize = HEAP_SIZE) {
        auto host = std::make_unique<Host>(log, role);
        host->setSettings(settings(heapSize));
        host->attach(util::String(path_.c_str()));
        return host;
    }

    // The offset is in bytes, as the OFFSET constants are. The result refers into the mapped file
    // itself, so an assignment plants a value that the attached hosts see, without going through
    // their lock.
    uint32_t& word(uint32_t offset) { return *reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(view_.getView()) + offset); }
    // A child that holds the segment's mark, published in the segment as the active master of this
    // pid namespace; its pid, or -1.
    pid_t markedMaster();

    // Members are initialised in the order of their declaration: the directory must stand before
    // conf_, and conf_ before path_, as each is built from the one above it.
    testsupport::ScratchDirectory directory_{"qvwsshm"};
    std::string conf_ = directory_.file("conf");
    std::string path_ = conf_ + "/quorVanelWebServerSharedMemory";
    util::MappedFile view_{nullptr};
};

TEST_F(SegmentTest, AFreshFileIsInitialisedAndReadersWaitForTheMastersFirstWrite) {
    testsupport::LogCapture readerLog;
    auto reader = attached(Host::Role::SUB_AGENT, readerLog.get());
    EXPECT_TRUE(readerLog.contains("Initializing config data in fresh shared memory file " + path_ + "."));
    EXPECT_EQ(reader->getSharedMemoryState(), Host::STATE_ATTACHED);
    EXPECT_EQ(word(Host::OFFSET_MAGIC), Host::MAGIC);
    EXPECT_EQ(word(Host::OFFSET_MAGIC2), Host::MAGIC);
    EXPECT_EQ(word(Host::OFFSET_SERIAL_NUMBER), 1U);
    EXPECT_EQ(word(Host::OFFSET_DATA_VALID), 1U);
    EXPECT_EQ(word(Host::OFFSET_HEAP_SIZE), HEAP_SIZE);

    // The reader wrote the header itself while attaching and knows its own stamp, so the check
    // finds no change and leaves the status untouched.
    int32_t status = UNSET;
    EXPECT_FALSE(reader->checkForUpdate(status)) << "the reader's own initialisation is nothing new";
    EXPECT_EQ(status, UNSET);

    // The magic words are set by now, so the master reinitialises where the reader initialised.
    // That makes the data invalid until the first updated(), and a check in between has to return
    // false and keep the reader's snapshot.
    testsupport::LogCapture masterLog;
    auto master = attached(Host::Role::MASTER, masterLog.get());
    EXPECT_TRUE(masterLog.contains("Reinitializing config data in shared memory segment of file " + path_ + "."));
    EXPECT_FALSE(reader->checkForUpdate(status));
    EXPECT_EQ(status, UNSET);
    EXPECT_TRUE(readerLog.contains("Shared memory not initialized yet => cannot update right now"));
    master->onMasterAttached();
    master->getConfiguration()->serverId.set(17);
    EXPECT_EQ(master->updated(), 0);
    EXPECT_EQ(word(Host::OFFSET_REVISION), 1U);
    EXPECT_EQ(word(Host::OFFSET_MASTER_ACTIVE), 1U);

    // Keeps the old snapshot alive across the update. A check swaps in another configuration
    // object and leaves the old one alone, so code that holds a snapshot goes on with consistent
    // values.
    auto before = reader->getConfiguration();
    EXPECT_TRUE(reader->checkForUpdate(status));
    EXPECT_EQ(status, Host::STATUS_OK);
    EXPECT_EQ(reader->getConfiguration()->serverId.get(), 17);
    EXPECT_EQ(before->serverId.get(), 0) << "a snapshot held stays as it was";
    EXPECT_EQ(reader->getRevision(), 1U);
    EXPECT_TRUE(readerLog.contains("Master agent got restarted => re-reading shared memory"));
    status = UNSET;
    EXPECT_FALSE(reader->checkForUpdate(status)) << "nothing new";
    EXPECT_EQ(status, UNSET);

    // The first call compares with 0 and 0, returns false and fills in the current revision and
    // stamp. The second call, with those values, returns true.
    uint32_t revision = 0;
    uint32_t stamp = 0;
    EXPECT_FALSE(reader->isConfigurationCurrent(revision, stamp));
    EXPECT_TRUE(reader->isConfigurationCurrent(revision, stamp));

    master->dump();
    EXPECT_TRUE(masterLog.contains("Web server configurations:"));
    EXPECT_TRUE(masterLog.hasLineEndingWith("Revision .................... 1"));

    // The reader's snapshot is bound to the segment's counters.
    EXPECT_EQ(reader->getConfiguration()->nextSerialNumber(), 1U);
    // The reader drew 1 just before and the master gets 2: both snapshots count on the one word in
    // the segment and not on copies of it.
    EXPECT_EQ(master->getConfiguration()->nextSerialNumber(), 2U);
}

// A restarted master counts its revisions from 1 again, so the revision alone would look unchanged
// to a reader that has read revision 1. The stamp tells the two masters apart.
TEST_F(SegmentTest, AMasterRestartWithTheSameRevisionIsReadAgain) {
    auto reader = attached(Host::Role::SUB_AGENT);
    {
        // The block ends the first master before the second one attaches.
        auto master = attached(Host::Role::MASTER);
        master->getConfiguration()->serverId.set(1);
        ASSERT_EQ(master->updated(), 0);
    }
    int32_t status = UNSET;
    ASSERT_TRUE(reader->checkForUpdate(status));
    const uint32_t firstStamp = reader->getStamp();

    auto restarted = attached(Host::Role::MASTER);
    // The stamp changes with the attach, before the new master has written any configuration.
    EXPECT_NE(word(Host::OFFSET_STAMP), firstStamp);
    restarted->getConfiguration()->serverId.set(2);
    ASSERT_EQ(restarted->updated(), 0);
    EXPECT_EQ(word(Host::OFFSET_REVISION), 1U) << "the same revision number as before";
    EXPECT_TRUE(reader->checkForUpdate(status));
    EXPECT_EQ(reader->getConfiguration()->serverId.get(), 2);
}

// A sub-agent process's loss acknowledgement is read by that process only (pid and token), and
// stays when a next master takes the segment over, also one that reinitialises it: the books'
// own file is their owners', and what a process is booked at and who holds its slot stay with it.
TEST_F(SegmentTest, LossAcknowledgementsBelongToOneProcessAndOutliveTheirMaster) {
    auto reader = attached(Host::Role::SUB_AGENT);
    std::map<uint32_t, int32_t> slots;
    // An empty vector means that the read was refused; {0, 0} means an owner with nothing
    // acknowledged yet. A pid without an entry in the map is looked up at slot 0.
    const auto read = [&](uint32_t pid, uint32_t token) {
        uint32_t skipped = UINT32_MAX;
        uint32_t discarded = UINT32_MAX;
        if (!reader->readLossAcknowledgement(slots[pid], pid, token, skipped, discarded)) return std::vector<uint32_t>{};
        return std::vector<uint32_t>{skipped, discarded};
    };
    {
        auto master = attached(Host::Role::MASTER);
        // Both processes carry the token 7, so the reads below can tell them apart only by slot
        // and pid.
        slots[101] = reader->claimBooksSlot(40101, 101, 7);
        slots[102] = reader->claimBooksSlot(40102, 102, 7);
        EXPECT_EQ(read(101, 7), (std::vector<uint32_t>{0, 0})) << "none written yet";
        master->writeLossAcknowledgement(slots[101], 101, 7, 5, 2);
        master->writeLossAcknowledgement(slots[102], 102, 7, 1, 0);
        // Replaces the earlier 5 and 2: an acknowledgement holds the latest totals and does not
        // add to them.
        master->writeLossAcknowledgement(slots[101], 101, 7, 9, 3);
        // The slot belongs to token 7, so this write under token 8 has no effect: the reads below
        // still give 9 and 3 for token 7 and nothing for token 8.
        master->writeLossAcknowledgement(slots[101], 101, 8, 4, 4);
        master->writeBooked(slots[101], 101, 7, 12);
        EXPECT_EQ(read(101, 7), (std::vector<uint32_t>{9, 3}));
        EXPECT_EQ(read(101, 8), std::vector<uint32_t>{}) << "an earlier process under the same pid";
        EXPECT_EQ(read(102, 7), (std::vector<uint32_t>{1, 0}));
        EXPECT_EQ(read(0, 0), std::vector<uint32_t>{});
    }
    auto next = attached(Host::Role::MASTER);
    EXPECT_EQ(read(101, 7), (std::vector<uint32_t>{9, 3})) << "the next master keeps them";
    next.reset();
    // A cleared second magic word makes the next attach reinitialise the segment. The books must
    // survive that, since they lie in a file of their own.
    word(Host::OFFSET_MAGIC2) = 0;
    auto fresh = attached(Host::Role::MASTER);
    EXPECT_EQ(read(101, 7), (std::vector<uint32_t>{9, 3})) << "a reinitialised segment leaves the books";
    uint32_t booked = 0;
    EXPECT_TRUE(fresh->readBooked(slots[101], 101, 7, booked));
    EXPECT_EQ(12u, booked);
    uint32_t pid = 0;
    uint32_t token = 0;
    EXPECT_TRUE(fresh->readBooksOwner(slots[102], pid, token));
    EXPECT_EQ(102u, pid);
}

// A child that waits until it is killed; its pid, or -1. With a path, it holds the mark of that
// file first (as an attached master does), and the pid comes once it does; with a books file, the
// lock of a books slot (as the slot's owner does).
pid_t waitingChild(const std::string& path = std::string(), const std::string& books = std::string(),
                   uint64_t offset = 0) {
    // The child writes its byte only after it holds what it was asked to take. Once the parent has
    // read the byte, the mark or the lock is in place, and a test can rely on it without sleeping.
    int ready[2];
    if (pipe(ready) != 0) return -1;
    const pid_t child = fork();
    if (child == 0) {
        // Both objects live in the child until it is killed, as its loop below never ends. The
        // kernel then drops the locks, which is how a master or an owner that dies without
        // cleaning up is played.
        platform::ProcessMark mark;
        platform::RecordLocks locks;
        if (!path.empty() && mark.take(path.c_str()) != 0) _exit(1);
        if (!books.empty() && (locks.open(books.c_str()) != 0 || locks.lock(offset) != 0)) _exit(1);
        if (write(ready[1], "x", 1) != 1) _exit(1);
        for (;;) pause();
    }
    char byte = 0;
    // The pid is tested first: after a failed fork nobody would write the byte, and the read would
    // wait for it without end.
    const bool up = child > 0 && read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    close(ready[1]);
    return up ? child : -1;
}

// SIGKILL leaves the child no chance to tidy up. The wait reaps it, so on return its locks are
// dropped and its pid no longer names a process.
void killChild(pid_t child) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

pid_t SegmentTest::markedMaster() {
    const pid_t master = waitingChild(path_);
    if (master <= 0) return -1;
    // The child only holds the mark and does not attach, so these words are written on its behalf.
    // The active word comes last, after the namespace and pid that it vouches for.
    word(Host::OFFSET_MASTER_NAMESPACE) = static_cast<uint32_t>(platform::pidNamespaceId());
    word(Host::OFFSET_MASTER_PID) = static_cast<uint32_t>(master);
    word(Host::OFFSET_MASTER_ACTIVE) = 1;
    return master;
}

// The master is the process that holds the segment's mark: a process that took a gone master's
// pid (here: a running one put in its place) is not taken for it, nor is a master that detached.
// A held mark stands for its age, a free one is read again at once.
TEST_F(SegmentTest, OnlyTheProcessThatHoldsTheSegmentsMarkIsTheMaster) {
    // A mark read as held may be reused for this long, and the report sink works with the same
    // age; the two constants must change together.
    static_assert(Host::MASTER_MARK_AGE_MICROS == technology::ws::UdpReportSink::MASTER_READING_AGE_MICROS);
    auto reader = attached(Host::Role::SUB_AGENT);
    // The timing's clock also measures the age of the mark's reading, so the test steps over that
    // age without waiting for it.
    testsupport::FakeClock clock;
    Host::SpinlockTiming timing;
    timing.clock = &clock;
    reader->setSpinlockTiming(timing);
    EXPECT_EQ(0, reader->getMasterPid()) << "before any master";
    const pid_t master = markedMaster();
    ASSERT_GT(master, 0);
    EXPECT_EQ(master, reader->getMasterPid());
    // Another namespace gives 0 and not a negative pid: 0 says that no usable pid is known, a
    // negative one that the master under this pid is gone. The word is put back for the steps
    // below.
    word(Host::OFFSET_MASTER_NAMESPACE) += 1;
    EXPECT_EQ(0, reader->getMasterPid()) << "a master in another pid namespace runs, its pid says nothing here";
    word(Host::OFFSET_MASTER_NAMESPACE) -= 1;
    killChild(master);
    // The mark was last read as held before the kill. Ten microseconds short of the age that
    // reading still stands, and the ten that follow complete the age and make the host read the
    // mark again.
    clock.sleepMicros(Host::MASTER_MARK_AGE_MICROS - 10);
    EXPECT_EQ(master, reader->getMasterPid()) << "killed within the age of the mark's reading";
    clock.sleepMicros(10);
    EXPECT_EQ(-master, reader->getMasterPid()) << "killed, once that age passed";
    // Started without a path, so it runs but holds no mark. The pid being alive is not enough to
    // make it the master.
    const pid_t successor = waitingChild();
    ASSERT_GT(successor, 0);
    word(Host::OFFSET_MASTER_PID) = static_cast<uint32_t>(successor);
    EXPECT_EQ(-successor, reader->getMasterPid()) << "a running process under the master's pid";
    killChild(successor);

    // The reader's last reading found the mark free. It must not be kept, or this new master would
    // stay unseen until the age has passed; the clock is not moved here.
    auto attachedMaster = attached(Host::Role::MASTER);
    attachedMaster->onMasterAttached();
    EXPECT_EQ(getpid(), reader->getMasterPid()) << "a free mark is not taken as read";
    attachedMaster->onMasterGone();
    EXPECT_EQ(-getpid(), reader->getMasterPid());
}

// Capture is off for want of the collector's settings from a master's attach until a configuration
// with them is written, and again from its stop; a master killed leaves the collector's settings.
// A reader's snapshot tells what the segment said when it was read.
TEST_F(SegmentTest, ASnapshotTellsWhetherCaptureWasOffForWantOfTheCollectorsSettings) {
    auto reader = attached(Host::Role::SUB_AGENT);
    // The result of the check is ignored on purpose: where nothing new was written, the answer
    // comes from the snapshot the reader already has.
    const auto readUnset = [&] {
        int32_t status = 0;
        reader->checkForUpdate(status);
        return reader->getConfiguration()->isCaptureUnset();
    };
    EXPECT_FALSE(reader->isCaptureUnset()) << "before any master";
    {
        auto master = attached(Host::Role::MASTER);
        master->onMasterAttached();
        EXPECT_TRUE(readUnset()) << "attached, its collector's settings not yet there";
        master->updated();
        EXPECT_TRUE(readUnset()) << "a configuration written before the settings";
        // The change stays with the master until updated() writes it. The reader's host must go on
        // saying unset in between, as the segment still holds a configuration without the
        // collector's settings.
        master->setCaptureUnset(false);
        EXPECT_TRUE(reader->isCaptureUnset()) << "told before the configuration with the settings is written";
        master->updated();
        EXPECT_FALSE(readUnset()) << "the configuration with the collector's settings";
    }
    // Leaving the block destroys the master without onMasterGone(), which is how a killed master
    // looks to the reader.
    EXPECT_FALSE(readUnset()) << "a master gone without its stop leaves the collector's settings";
    auto master = attached(Host::Role::MASTER);
    master->onMasterAttached();
    master->setCaptureUnset(false);
    master->updated();
    // The stop itself must reach the readers: the check after it has to pick up the change with no
    // further updated() from the test.
    master->onMasterGone();
    EXPECT_TRUE(readUnset()) << "stopped";
    EXPECT_FALSE(reader->getConfiguration()->wsSensorConfig.captureRequests.get());
}

// A master killed after its mark was read held is seen gone by every thread and by a child forked
// after that reading, each within the reading's age.
TEST_F(SegmentTest, AKilledMastersMarkIsSeenFreeByEveryThreadAndAForkedChild) {
    auto reader = attached(Host::Role::SUB_AGENT);
    const pid_t master = markedMaster();
    ASSERT_GT(master, 0);
    // This reading, with the mark held, has to come before the kill. It is what the threads and
    // the forked child start from, and what each of them must give up in time.
    ASSERT_EQ(master, reader->getMasterPid());
    killChild(master);
    const auto seenGone = [&] { return reader->getMasterPid() == -master; };
    // The fork comes before the threads are started, because a child gets only the thread that
    // called fork, and a lock held by another one would stay locked in it. It leaves through
    // _exit, so the test's destructors do not run twice.
    const pid_t child = fork();
    if (child == 0) _exit(testsupport::eventually(seenGone, std::chrono::seconds(10)) ? 0 : 1);
    ASSERT_GT(child, 0);
    std::atomic<int> gone{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            if (testsupport::eventually(seenGone, std::chrono::seconds(10))) gone.fetch_add(1);
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(4, gone.load());
    int status = 0;
    // The 20 seconds exceed the 10 that the child allows itself, so a child that never sees the
    // master gone ends with 1 and is not cut off.
    ASSERT_TRUE(testsupport::childEndsWithin(child, status, std::chrono::seconds(20)));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A books slot is its owner's while the owner holds its lock, whatever its pid says to the
// claimant (one of another pid namespace, which no process here has): only an owner gone passes it
// on, with fresh counts. Every port has a slot.
TEST_F(SegmentTest, ABooksSlotIsTakenOnlyFromAnOwnerThatHoldsNoLock) {
    auto master = attached(Host::Role::MASTER);
    auto claimant = attached(Host::Role::SUB_AGENT);
    // The books lie beside the segment, in a file whose name is the segment's path with a suffix.
    const std::string books = path_ + Host::BOOKS_FILE_SUFFIX;
    util::MappedFile view(nullptr);
    ASSERT_TRUE(view.open(util::String(books.c_str()), uint64_t{Host::BOOKS_SLOTS} * Host::BOOKS_SLOT_BYTES));
    constexpr uint32_t UNSEEN = 0x3FFFFFF0;  // above any pid_max
    // The first and the last slot are tried along with two between them, so a wrong offset at
    // either end of the file would show.
    for (const int32_t slot : {0, 250, 40000, static_cast<int32_t>(Host::BOOKS_SLOTS - 1)}) {
        SCOPED_TRACE(slot);
        // The child locks the slot's first byte, at slot size times slot number. A claim has to
        // ask for the lock at that same offset to notice the owner.
        const pid_t owner = waitingChild("", books, uint64_t{Host::BOOKS_SLOT_BYTES} * slot);
        ASSERT_GT(owner, 0);
        // The view is stepped in four-byte words, so the slot size is divided by 4. The first two
        // words are the owner's pid and token, written here by hand because the child takes only
        // the lock.
        uint32_t* words = static_cast<uint32_t*>(view.getView()) + Host::BOOKS_SLOT_BYTES / 4 * slot;
        words[0] = UNSEEN;
        words[1] = 5;
        master->writeBooked(slot, UNSEEN, 5, 12);
        // The claimed pid and token differ from the owner's, and the owner's pid belongs to no
        // process here. Only the held lock can make this claim fail.
        EXPECT_EQ(-1, claimant->claimBooksSlot(slot, 4242, 9)) << "its owner lives";
        uint32_t booked = 0;
        EXPECT_TRUE(master->readBooked(slot, UNSEEN, 5, booked));
        EXPECT_EQ(12u, booked) << "the owner's books stay";
        killChild(owner);
        // The same claim succeeds as soon as the lock is free. It has to clear the counts as well,
        // or the new owner would start with the 12 booked for the old one.
        EXPECT_EQ(slot, claimant->claimBooksSlot(slot, 4242, 9)) << "its owner is gone";
        EXPECT_TRUE(master->readBooked(slot, 4242, 9, booked));
        EXPECT_EQ(0u, booked) << "fresh counts";
        EXPECT_FALSE(master->readBooked(slot, UNSEEN, 5, booked)) << "not the gone owner's";
    }
    // The slots run from 0 to BOOKS_SLOTS - 1, so -1 and BOOKS_SLOTS lie just outside. Pid 0 is
    // refused even for a valid slot.
    EXPECT_EQ(-1, claimant->claimBooksSlot(-1, 4242, 9));
    EXPECT_EQ(-1, claimant->claimBooksSlot(Host::BOOKS_SLOTS, 4242, 9));
    EXPECT_EQ(-1, claimant->claimBooksSlot(7, 0, 9)) << "no pid";
}

// A server's child after its fork, under an account that may not open the books file: it cannot
// take its parent's slot, and takes its own through the descriptor it inherited.
TEST_F(SegmentTest, AForkedChildTakesItsOwnBooksSlotAndNotItsParents) {
    auto master = attached(Host::Role::MASTER);
    auto parent = attached(Host::Role::SUB_AGENT);
    ASSERT_EQ(30000, parent->claimBooksSlot(30000, static_cast<uint32_t>(getpid()), 1));
    const std::string books = path_ + Host::BOOKS_FILE_SUFFIX;
    // Only root can switch to another account. Otherwise the child keeps its account and the file
    // its mode, and just the two claims are tested.
    const bool asRoot = geteuid() == 0;
    if (asRoot) {
        ASSERT_EQ(0, chmod(books.c_str(), 0600));
    }
    const pid_t child = fork();
    if (child == 0) {
        // The group is given up before the user, because after setuid the process may no longer
        // change its group.
        if (asRoot && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(10);
        const uint32_t pid = static_cast<uint32_t>(getpid());
        const bool parentsRefused = parent->claimBooksSlot(30000, pid, 2) == -1;
        const bool ownTaken = parent->claimBooksSlot(30001, pid, 2) == 30001;
        // Each claim has its own bit, so the status tells which one went wrong: 1 for the parent's
        // slot taken, 2 for its own slot not taken, 3 for both. The 10 of a failed account switch
        // also has the bit of 2 set, which is why it is checked by itself below.
        _exit((parentsRefused ? 0 : 1) | (ownTaken ? 0 : 2));
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_TRUE(testsupport::childEndsWithin(child, status, std::chrono::seconds(20)));
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(0, WEXITSTATUS(status) & 1) << "the child took its parent's slot";
    EXPECT_EQ(0, WEXITSTATUS(status) & 2) << "the child could not take its own slot";
    EXPECT_NE(10, WEXITSTATUS(status));
    // Starts at 1 so that the 0 expected below must have been written by the read. getpid() is the
    // parent's here, and its entry must be untouched by the child's refused claim.
    uint32_t booked = 1;
    EXPECT_TRUE(master->readBooked(30000, static_cast<uint32_t>(getpid()), 1, booked)) << "the parent's stays";
    EXPECT_EQ(0u, booked);
}

TEST_F(SegmentTest, ALowerRevisionUnderTheSameStampIsCorruptionAndReadAgainNextTime) {
    testsupport::LogCapture log;
    auto reader = attached(Host::Role::SUB_AGENT, log.get());
    auto master = attached(Host::Role::MASTER);
    master->getConfiguration()->serverId.set(1);
    ASSERT_EQ(master->updated(), 0);
    master->getConfiguration()->serverId.set(2);
    ASSERT_EQ(master->updated(), 0);
    int32_t status = UNSET;
    ASSERT_TRUE(reader->checkForUpdate(status));
    ASSERT_EQ(reader->getRevision(), 2U);

    // Under one stamp revisions only go up, so a 1 after the reader has seen 2 cannot come from a
    // working master.
    word(Host::OFFSET_REVISION) = 1;
    status = UNSET;
    EXPECT_FALSE(reader->checkForUpdate(status));
    EXPECT_EQ(status, Host::STATUS_CORRUPT);
    EXPECT_TRUE(log.contains("Shared memory corruption -- revision unexpectedly decreased (is: 1, was: 2)"));
    // Falling back to 0 is what lets the reader recover: at the next check revision 1 counts as
    // new and is read.
    EXPECT_EQ(reader->getRevision(), 0U);
    EXPECT_TRUE(reader->checkForUpdate(status));
    EXPECT_EQ(reader->getRevision(), 1U);
}

TEST_F(SegmentTest, AConfigurationBeyondTheHeapFailsAndReadersKeepTheirSnapshot) {
    testsupport::LogCapture masterLog;
    auto master = attached(Host::Role::MASTER, masterLog.get());
    auto reader = attached(Host::Role::SUB_AGENT);
    master->getConfiguration()->serverId.set(5);
    ASSERT_EQ(master->updated(), 0);
    int32_t status = UNSET;
    ASSERT_TRUE(reader->checkForUpdate(status));

    // The text alone is as long as the heap, so with its name and the other settings the
    // configuration cannot fit.
    master->getConfiguration()->kivoSensorConfig.jsAgentFeatures.put(agent::JsAgentFeature(
        util::String("big"), util::String(std::string(HEAP_SIZE, 'x').c_str()), util::String(), util::String()));
    master->getConfiguration()->serverId.set(6);
    EXPECT_EQ(master->updated(), Host::UPDATE_TOO_SMALL);
    EXPECT_TRUE(masterLog.contains("The shared memory file is too small. Use the sharedmemoryheapsize directive"));
    // A failed write must leave the segment usable: no used heap and data marked invalid, so that
    // readers do not take a partial configuration, and neither the updating flag nor the spinlock
    // left behind for the next writer to wait on.
    EXPECT_EQ(word(Host::OFFSET_USED_HEAP), 0U);
    EXPECT_EQ(word(Host::OFFSET_DATA_VALID), 0U);
    EXPECT_EQ(word(Host::OFFSET_FLAGS) & Host::FLAG_UPDATING, 0U);
    EXPECT_EQ(word(Host::OFFSET_SPINLOCK), 0U);

    status = UNSET;
    // Invalid data is no error for the reader. It reports nothing and stays on server id 5.
    EXPECT_FALSE(reader->checkForUpdate(status));
    EXPECT_EQ(status, UNSET);
    EXPECT_EQ(reader->getConfiguration()->serverId.get(), 5);
}

TEST_F(SegmentTest, AHeapLargerThanTheReaderMapsIsRefused) {
    auto master = attached(Host::Role::MASTER);
    // 8192 characters fit into the master's heap of 65536 but not into the 4096 that the reader
    // maps below. Reading on would run past the end of the reader's mapping, so the size has to be
    // checked first.
    master->getConfiguration()->kivoSensorConfig.jsAgentFeatures.put(agent::JsAgentFeature(
        util::String("mid"), util::String(std::string(8192, 'x').c_str()), util::String(), util::String()));
    ASSERT_EQ(master->updated(), 0);
    testsupport::LogCapture log;
    auto reader = attached(Host::Role::SUB_AGENT, log.get(), 4096);
    int32_t status = UNSET;
    EXPECT_FALSE(reader->checkForUpdate(status));
    EXPECT_EQ(status, Host::STATUS_HEAP_TOO_LARGE);
    EXPECT_TRUE(log.contains("Mapped to address space: 4096"));
}

TEST_F(SegmentTest, AnotherVersionGivesDefaultsAndStatusOneWhileAMasterIsActive) {
    auto master = attached(Host::Role::MASTER);
    master->onMasterAttached();
    master->getConfiguration()->serverId.set(3);
    ASSERT_EQ(master->updated(), 0);
    // The version is stored as four-byte words, so byte 12 is the last of its four parts: 368
    // becomes 367. It is changed before the reader attaches, because the attach already compares
    // versions.
    word(Host::OFFSET_VERSION + 12) = 367;
    testsupport::LogCapture log;
    auto reader = attached(Host::Role::SUB_AGENT, log.get());
    EXPECT_EQ(reader->getSharedMemoryState(), Host::STATE_OTHER_VERSION);
    int32_t status = UNSET;
    EXPECT_FALSE(reader->checkForUpdate(status));
    EXPECT_EQ(status, Host::STATUS_VERSION_MISMATCH);
    // The segment holds server id 3. The 0 shows that nothing was taken from a layout the reader
    // does not know.
    EXPECT_EQ(reader->getConfiguration()->serverId.get(), 0);
    EXPECT_TRUE(log.contains("This agent has version: 7.0.0.368, SHM is written with version: 7.0.0.367."));
}

TEST_F(SegmentTest, AByteBufferFailureIsStatusSevenAndThatRevisionIsNotReadAgain) {
    auto master = attached(Host::Role::MASTER);
    master->getConfiguration()->serverId.set(8);
    ASSERT_EQ(master->updated(), 0);
    // On a little-endian machine this value lies in memory as 0, 0, 0, 5, which the buffer reads
    // as a count of 5.
    word(Host::OFFSET_HEAP) = 0x05000000;  // the host's member count, in the machine's order here
    testsupport::LogCapture log;
    auto reader = attached(Host::Role::SUB_AGENT, log.get());
    int32_t status = UNSET;
    EXPECT_FALSE(reader->checkForUpdate(status));
    EXPECT_EQ(status, Host::STATUS_CORRUPT);
    EXPECT_TRUE(log.contains("checkForUpdate(): BufferCorruptionException while synchronizing data: Cannot synchronize "
                             "from shared memory: Attribute size mismatch."));
    // The revision is remembered although reading it failed. The next check therefore finds
    // nothing new and does not parse and log the same broken data again.
    EXPECT_EQ(reader->getRevision(), 1U);
    status = UNSET;
    EXPECT_FALSE(reader->checkForUpdate(status));
    EXPECT_EQ(status, UNSET);
}

// Sleeps by counting.
class CountingClock : public platform::Clock {
public:
    // Returns at once and only notes the length asked for, so a wait of several seconds costs no
    // time and can be compared exactly.
    void sleepMicros(int64_t micros) override { slept.push_back(micros); }
    std::vector<int64_t> slept;
};

TEST_F(SegmentTest, AStaleSpinlockMakesTheWriterOverwriteAfterItsAttemptsAndTheReaderGiveUp) {
    testsupport::LogCapture masterLog;
    testsupport::LogCapture readerLog;
    auto master = attached(Host::Role::MASTER, masterLog.get());
    auto reader = attached(Host::Role::SUB_AGENT, readerLog.get());
    master->getConfiguration()->serverId.set(1);
    ASSERT_EQ(master->updated(), 0);

    // No process holds the lock, so nobody will clear this word. The two roles must differ here: a
    // reader may skip a check, but a master that waited for good could not publish any more.
    word(Host::OFFSET_SPINLOCK) = 1;  // a holder that died
    int32_t status = UNSET;
    EXPECT_FALSE(reader->checkForUpdate(status));
    EXPECT_TRUE(readerLog.contains("Could not acquire configuration spinlock after 10 tries. Not syncing this time."));

    CountingClock clock;
    Host::SpinlockTiming timing;
    // Few tries per round keep the spinning short. The writer sleeps a second between rounds, five
    // in all, as the recorded sleeps show, and then writes without the lock.
    timing.writerTries = 100;
    timing.clock = &clock;
    master->setSpinlockTiming(timing);
    master->getConfiguration()->serverId.set(2);
    EXPECT_EQ(master->updated(), 0);
    EXPECT_EQ(clock.slept, std::vector<int64_t>(5, 1000000));
    EXPECT_TRUE(masterLog.contains("Could not lock shared memory. Overwriting without lock."));
    // The overwriting writer also clears the word, so the stale lock is gone and the reader's next
    // check succeeds.
    EXPECT_EQ(word(Host::OFFSET_SPINLOCK), 0U);
    EXPECT_TRUE(reader->checkForUpdate(status));
    EXPECT_EQ(reader->getConfiguration()->serverId.get(), 2);
}

TEST_F(SegmentTest, AFreshFileIsInitialisedOnlyByTheSpinlocksHolder) {
    word(Host::OFFSET_SPINLOCK) = 1;  // another process initialising the file at this moment
    testsupport::LogCapture readerLog;
    // A reader that finds the lock taken attaches without touching the header. Two processes
    // writing the header at once could leave it with mixed contents.
    auto early = attached(Host::Role::SUB_AGENT, readerLog.get());
    EXPECT_EQ(word(Host::OFFSET_MAGIC), 0U) << "the header is left to the lock's holder";
    EXPECT_EQ(word(Host::OFFSET_STAMP), 0U);
    EXPECT_EQ(word(Host::OFFSET_SPINLOCK), 1U);
    EXPECT_TRUE(readerLog.contains("is locked by another process; leaving its initialization to it."));

    CountingClock clock;
    Host::SpinlockTiming timing;
    timing.writerTries = 100;
    timing.clock = &clock;
    testsupport::LogCapture masterLog;
    // Built by hand and not by attached(), because the timing must be set before the attach, which
    // already waits for the lock.
    Host master(masterLog.get(), Host::Role::MASTER);
    master.setSettings(settings());
    master.setSpinlockTiming(timing);
    master.attach(util::String(path_.c_str()));
    EXPECT_EQ(clock.slept, std::vector<int64_t>(5, 1000000)) << "a master waits for the holder as a writer does";
    EXPECT_TRUE(masterLog.contains("Could not lock shared memory. Overwriting without lock."));
    EXPECT_TRUE(masterLog.contains("Initializing config data in fresh shared memory file " + path_ + "."));
    EXPECT_EQ(word(Host::OFFSET_SPINLOCK), 0U);
    EXPECT_EQ(word(Host::OFFSET_MAGIC), Host::MAGIC);
    const uint32_t stamp = word(Host::OFFSET_STAMP);
    EXPECT_EQ(master.getStamp(), stamp);

    testsupport::LogCapture lateLog;
    // The header is valid now, so this reader attaches without initialising. A new stamp from it
    // would make the master's next write look like a conflict.
    auto late = attached(Host::Role::SUB_AGENT, lateLog.get());
    EXPECT_TRUE(lateLog.contains("Successfully attached to shared memory file " + path_));
    EXPECT_EQ(word(Host::OFFSET_STAMP), stamp) << "a reader never writes over the master's header";
    master.onMasterAttached();
    master.getConfiguration()->serverId.set(9);
    EXPECT_EQ(master.updated(), 0);
    // The early reader attached before there was a header and must still find the master's
    // configuration without attaching again.
    for (Host* reader : {early.get(), late.get()}) {
        int32_t status = UNSET;
        EXPECT_TRUE(reader->checkForUpdate(status));
        EXPECT_EQ(reader->getConfiguration()->serverId.get(), 9);
    }
}

TEST_F(SegmentTest, ASecondWriterBacksOffWithThirteen) {
    testsupport::LogCapture log;
    auto master = attached(Host::Role::MASTER, log.get());
    auto intruder = attached(Host::Role::MASTER);  // reinitialises with its own stamp
    // The master still has its own stamp and finds the intruder's in the segment. It must not
    // write over the other's data, so it returns the conflict.
    EXPECT_EQ(master->updated(), Host::UPDATE_CONFLICT);
    EXPECT_TRUE(log.contains("Someone else is modifying SHM -- timestamp unexpectedly changed"));
    // The intruder's revision goes to 3. The master took over the new stamp with its first
    // conflict, so this time the revision gives the other writer away.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(intruder->updated(), 0);
    EXPECT_EQ(master->updated(), Host::UPDATE_CONFLICT) << "revision 3 of the other writer is ahead of 2";
    EXPECT_TRUE(log.contains("Someone else is modifying SHM -- revision unexpectedly increased (is: 3, was: 2)"));
    // The second conflict made the master take up the other's count as well. With no write in
    // between, its third call goes through as revision 4.
    EXPECT_EQ(master->updated(), 0);
    EXPECT_EQ(word(Host::OFFSET_REVISION), 4U);
}

// The trigger word planted in the segment, and the count expected after one trigger().
struct Trigger {
    uint32_t before;
    uint32_t after;
};

// The fixture already derives from ::testing::Test, so the parameter is added through
// WithParamInterface.
class TriggerWord : public SegmentTest, public ::testing::WithParamInterface<Trigger> {};

// Adding 1 to 0xFFFFFFFF wraps an unsigned 32-bit word to 0, and the trigger must go on to 1
// instead. The word is planted after the attach, since a master's attach reinitialises the
// segment.
TEST_P(TriggerWord, NeverBecomesZeroAfterAWrap) {
    auto master = attached(Host::Role::MASTER);
    word(Host::OFFSET_TRIGGER) = GetParam().before;
    master->trigger();
    EXPECT_EQ(master->getTriggerCount(), GetParam().after);
}

INSTANTIATE_TEST_SUITE_P(Words, TriggerWord, ::testing::Values(Trigger{0, 1}, Trigger{41, 42}, Trigger{0xFFFFFFFE, 0xFFFFFFFF},
                                                               Trigger{0xFFFFFFFF, 1}));

// The call returns the value from before the increment: 0 is handed out and 1 is left in the word.
// At 0x7FFFFFFF the counter starts over, so the largest signed value is not handed out and the
// result does not turn negative.
TEST_F(SegmentTest, TheSharedCounterWrapsBelowTheSignedLimit) {
    auto reader = attached(Host::Role::SUB_AGENT);
    EXPECT_EQ(reader->nextSharedCounter(), 0);
    EXPECT_EQ(reader->getSharedCounter(), 1);
    word(Host::OFFSET_SHARED_COUNTER) = 0x7FFFFFFF;
    EXPECT_EQ(reader->nextSharedCounter(), 0);
    EXPECT_EQ(reader->nextSharedCounter(), 1);
}

TEST(SegmentLocation, WithoutAUsableFileTheProcessWorksOnAPrivateCopy) {
    testsupport::ScratchDirectory directory("qvwsshm");
    struct Case {
        std::string path;
        int32_t state;
        const char* message;
    };
    // Both cases end in private data but with different states, so a caller can tell them apart.
    // In the second the directory "missing" does not exist, so the file cannot be created in it.
    for (const Case& c : {Case{"", Host::STATE_NO_LOCATION, "Unable to establish a shared memory location"},
                          Case{directory.file("missing/segment"), Host::STATE_NOT_MAPPED,
                               "Could not create or attach to shared memory segment. Using private data instead."}}) {
        testsupport::LogCapture log;
        Host host(log.get(), Host::Role::MASTER);
        host.setSettings(settings());
        host.attach(util::String(c.path.c_str()));
        EXPECT_EQ(host.getSharedMemoryState(), c.state) << c.path;
        EXPECT_TRUE(host.usesPrivateCopy());
        EXPECT_TRUE(log.contains(c.message));
        EXPECT_TRUE(log.contains("The backing file used was: " + c.path));
        // Code that uses the host need not know about the fallback: publishing succeeds and the
        // counters work, with serial numbers starting at 1.
        host.getConfiguration()->serverId.set(4);
        EXPECT_EQ(host.updated(), 0) << "a master writes where nobody reads";
        EXPECT_EQ(host.getConfiguration()->nextSerialNumber(), 1U);
    }
}

// Repeated 50 times because the threads do not overlap in the same way each round. Both may see
// the new revision, but only one may read it and return true, so that work done on an update is
// done once.
TEST_F(SegmentTest, TwoThreadsCheckingTogetherReadEachRevisionOnce) {
    auto master = attached(Host::Role::MASTER);
    auto reader = attached(Host::Role::SUB_AGENT);
    for (int round = 1; round <= 50; ++round) {
        master->getConfiguration()->serverId.set(round);
        ASSERT_EQ(master->updated(), 0);
        std::atomic<int> ready{0};
        std::atomic<int> reads{0};
        auto check = [&] {
            // Each thread reports in and spins until the other has too, so the two checks start as
            // close together as possible.
            ready.fetch_add(1);
            while (ready.load() < 2) {
            }
            int32_t status = UNSET;
            if (reader->checkForUpdate(status)) reads.fetch_add(1);
        };
        std::thread first(check);
        std::thread second(check);
        first.join();
        second.join();
        // Checked after both joins, so the losing thread has returned as well. The snapshot must
        // be the new one no matter which thread read it.
        ASSERT_EQ(reads.load(), 1) << "round " << round;
        ASSERT_EQ(reader->getConfiguration()->serverId.get(), round);
    }
}

TEST(SegmentFile, HasTheConfiguredModeWhateverTheUmaskAndNeverGrantsOthers) {
    struct Case {
        const char* name;
        uint32_t configured;
        mode_t mode;
    };
    // The bits for others are cut, so 0666 becomes 0660, and the owner keeps read and write, so
    // 0007 becomes 0600. Group bits are used as configured.
    const Case cases[] = {
        {"default", technology::ws::WebserverOptions::DEFAULT_FILE_PERMISSIONS, 0660},
        {"group reads", 0640, 0640},
        {"owner only", 0600, 0600},
        {"world-writable in the record", 0666, 0660},
        {"others only", 0007, 0600},
    };
    for (const Case& c : cases) {
        // A mask of 077 takes the group bits from a newly created file, so a 0660 result shows
        // that the mode is set explicitly and not left to the creation.
        for (mode_t mask : {mode_t(0), mode_t(022), mode_t(077)}) {
            testsupport::ScratchDirectory directory("qvwsshm");
            const std::string path = directory.file("segment");
            // The mask belongs to the whole process; the previous one is put back once both roles
            // have run under this one.
            const mode_t previous = umask(mask);
            for (Host::Role role : {Host::Role::MASTER, Host::Role::SUB_AGENT}) {
                technology::ws::WebserverOptions options = settings();
                options.sharedMemoryFilePermissions = c.configured;
                Host host(nullptr, role);
                host.setSettings(options);
                host.attach(util::String(path.c_str()));
                ASSERT_FALSE(host.usesPrivateCopy()) << c.name;
                struct stat info {};
                ASSERT_EQ(stat(path.c_str(), &info), 0);
                EXPECT_EQ(info.st_mode & 07777, c.mode) << c.name << ", umask " << mask;
                // Removes the file so that the next role has to create it itself; otherwise the
                // sub-agent would only open the master's file.
                ASSERT_EQ(unlink(path.c_str()), 0);
            }
            umask(previous);
        }
    }
}

TEST(SegmentFile, AnAccountOutsideTheGroupCannotOpenIt) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another account";
    testsupport::ScratchDirectory directory("qvwsshm");
    ASSERT_EQ(chmod(directory.path().c_str(), 0755), 0);  // only the file's mode may stop the other account
    const std::string path = directory.file("segment");
    {
        // Creates the file and detaches at the end of the block. The file stays behind for the
        // child to try.
        Host host(nullptr);
        host.setSettings(settings());
        host.attach(util::String(path.c_str()));
    }
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // nobody, without supplementary groups and without root's group.
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        const int writable = open(path.c_str(), O_RDWR);
        // Only a refusal for lack of permission counts. Another error, such as a missing file,
        // would prove nothing about the mode, so it ends in the same failure status as a
        // successful open.
        if (writable >= 0 || errno != EACCES) _exit(1);
        const int readable = open(path.c_str(), O_RDONLY);
        if (readable >= 0 || errno != EACCES) _exit(2);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: opened for writing, 2: opened for reading, 3: could not drop to nobody";
}

// Splits a child's output into rows and drops empty ones, so the number of rows is the number of
// results printed.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) result.push_back(line);
    }
    return result;
}

// Runs master and watchers as real processes, since hosts within one process would not show that
// the segment works across address spaces.
TEST_F(SegmentTest, WatchersInOtherProcessesReadTheRevisionsAMasterProcessPublishes) {
    constexpr int WATCHERS = 3;
    constexpr int REVISIONS = 5;
    constexpr int FIRST_ID = 100;
    const std::string heap = std::to_string(HEAP_SIZE);
    // Sized in advance, so each thread writes its own element and no lock is needed; the results
    // are read after the joins.
    std::vector<testsupport::ChildResult> watched(WATCHERS);
    std::vector<std::thread> watchers;
    for (int i = 0; i < WATCHERS; ++i) {
        // The index is captured by value because the loop changes i while the threads run.
        watchers.emplace_back([&, i] {
            // Bound: how long a watcher waits for the last revision.
            watched[i] = testsupport::runChild(
                {QV_SEGMENT_PEER, "watch", path_, heap, std::to_string(FIRST_ID + REVISIONS - 1), "60"}, {});
        });
    }
    const testsupport::ChildResult published = testsupport::runChild(
        {QV_SEGMENT_PEER, "publish", path_, heap, std::to_string(FIRST_ID), std::to_string(REVISIONS)}, {});
    for (std::thread& t : watchers) t.join();
    EXPECT_EQ(published.exitStatus, 0) << published.output;
    EXPECT_EQ(lines(published.output).size(), static_cast<size_t>(REVISIONS)) << published.output;
    // The watchers wait for the last id, 100 + 5 - 1 = 104. How many reads that took is not
    // checked, because a watcher that is slower than the master may miss revisions in between.
    for (const testsupport::ChildResult& w : watched) {
        EXPECT_EQ(w.exitStatus, 0) << w.output;
        EXPECT_NE(w.output.find("seen " + std::to_string(FIRST_ID + REVISIONS - 1)), std::string::npos) << w.output;
    }
    EXPECT_EQ(word(Host::OFFSET_REVISION), static_cast<uint32_t>(REVISIONS));
}

// Four processes draw 2000 times each from the same three counters. If two of them read a counter
// before either had written it back, both would get the same number.
TEST_F(SegmentTest, ProcessesDrawingTogetherNeverGetTheSameNumber) {
    constexpr int PROCESSES = 4;
    constexpr int DRAWS = 2000;
    auto reader = attached(Host::Role::SUB_AGENT);  // initialises the segment before the race
    std::vector<testsupport::ChildResult> drawn(PROCESSES);
    std::vector<std::thread> drawers;
    for (int i = 0; i < PROCESSES; ++i) {
        drawers.emplace_back([&, i] {
            drawn[i] = testsupport::runChild(
                {QV_SEGMENT_PEER, "draw", path_, std::to_string(HEAP_SIZE), std::to_string(DRAWS)}, {});
        });
    }
    for (std::thread& t : drawers) t.join();
    std::set<uint32_t> serials;
    std::set<int64_t> shared;
    std::set<uint32_t> requests;
    for (const testsupport::ChildResult& d : drawn) {
        ASSERT_EQ(d.exitStatus, 0) << d.output;
        const std::vector<std::string> rows = lines(d.output);
        ASSERT_EQ(rows.size(), static_cast<size_t>(DRAWS));
        for (const std::string& row : rows) {
            std::istringstream in(row);
            uint32_t serial = 0;
            int64_t counter = 0;
            uint32_t request = 0;
            ASSERT_TRUE(static_cast<bool>(in >> serial >> counter >> request)) << row;
            // insert().second is false for a value that is already in the set, so a number drawn
            // twice fails at its second appearance, whichever process drew it.
            EXPECT_TRUE(serials.insert(serial).second) << "serial " << serial;
            EXPECT_TRUE(shared.insert(counter).second) << "shared counter " << counter;
            EXPECT_TRUE(requests.insert(request).second) << "request number " << request;
            EXPECT_NE(request, 0U);
        }
    }
    EXPECT_EQ(serials.size(), static_cast<size_t>(PROCESSES * DRAWS));
    // The shared counter starts at 0 and goes up by one per draw, so 4 times 2000 draws must leave
    // 8000. A smaller value would mean that increments were lost.
    EXPECT_EQ(word(Host::OFFSET_SHARED_COUNTER), static_cast<uint32_t>(PROCESSES * DRAWS));
}

}  // namespace
