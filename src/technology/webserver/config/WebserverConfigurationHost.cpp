/*
 * Carries the web-server configuration from a master process to sub-agent processes through a
 * file-backed segment: a header of 32-bit words, then a heap with the serialised snapshot. attach
 * comes first, as it maps the segment, takes over its stamp and binds the snapshot's counters to
 * header words; without a usable file a private copy stands in. The master's updated serialises
 * under the segment's spinlock and then stores the new revision; checkForUpdate compares revision
 * and stamp, copies the heap out under that lock and builds a fresh snapshot from the copy. Inside
 * one process the host's mutex guards the current snapshot and is taken before the spinlock. A
 * books file beside the segment holds per-process count slots, each owned through a record lock
 * and marked with a pid and a token.
 */
#include "technology/webserver/config/WebserverConfigurationHost.h"

#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>

#include "agent/communication/Buffer.h"
#include "agent/communication/ByteBuffer.h"
#include "platform/Clock.h"
#include "platform/ProcessWatch.h"
#include "platform/SharedFileMapping.h"
#include "platform/Thread.h"
#include "technology/webserver/config/SharedWord.h"
#include "util/AutoLock.h"
#include "util/EntryGuard.h"
#include "util/Log.h"

namespace technology::ws::config {

using agent::communication::Buffer;
using agent::communication::ByteBuffer;

constexpr uint32_t WebserverConfigurationHost::VERSION[4];

namespace {

// The text lives in the object, so it must outlast the log call that is handed its pointer;
// checkForUpdate keeps both versions as locals for that reason.
struct VersionText {
    // Enough for the longest case: four numbers of 11 characters such as -2147483648, three dots
    // and the terminating zero make 44 + 3 + 1 = 48.
    char text[48];
    explicit VersionText(const uint32_t* words) {
        std::snprintf(text, sizeof text, "%d.%d.%d.%d", static_cast<int>(words[0]), static_cast<int>(words[1]),
                      static_cast<int>(words[2]), static_cast<int>(words[3]));
    }
};

// Clears the reader's busy word on every way out.
class BusyGuard {
public:
    explicit BusyGuard(std::atomic<int32_t>& busy) : busy_(busy) {}
    ~BusyGuard() { busy_.store(0); }
    BusyGuard(const BusyGuard&) = delete;
    BusyGuard& operator=(const BusyGuard&) = delete;

private:
    std::atomic<int32_t>& busy_;
};

}  // namespace

// The segment's spinlock word as one holder sees it: released at the end when it was taken.
class WebserverConfigurationHost::Spinlock {
public:
    // Only notes the word; nothing is locked until tryLock succeeds or force is called.
    explicit Spinlock(uint32_t* word) : word_(word) {}
    ~Spinlock() { release(); }
    Spinlock(const Spinlock&) = delete;
    Spinlock& operator=(const Spinlock&) = delete;

    // Spins without a pause, so the count of tries bounds the wait; 0 or fewer tries fail at once.
    // The acquire order makes what the previous holder wrote visible to this one.
    bool tryLock(int64_t tries) {
        for (int64_t i = 0; i < tries; ++i) {
            // Reset on each pass, because a failed exchange overwrites it with the value found;
            // left at 1 it would match a lock that another process holds.
            uint32_t expected = 0;
            if (__atomic_compare_exchange_n(word_, &expected, 1U, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
                owning_ = true;
                return true;
            }
        }
        return false;
    }
    // Takes the word whatever it holds. The later release stores 0, so a lock left behind by a
    // process that died holding it is gone after one forced round.
    void force() {
        __atomic_exchange_n(word_, 1U, __ATOMIC_ACQUIRE);
        owning_ = true;
    }
    // May be called early and again by the destructor: the second call finds owning_ false and
    // leaves the word alone, which by then may belong to another process.
    void release() {
        if (!owning_) return;
        __atomic_exchange_n(word_, 0U, __ATOMIC_RELEASE);
        owning_ = false;
    }

private:
    uint32_t* word_;
    bool owning_ = false;
};

// The books file as this process has it: one mapping, and one descriptor for the slots' record
// locks, for every host of the process that attaches beside the same segment's file, unmapped and
// closed when the last of them goes. Each host takes and gives up the lock of its own slot's byte,
// which leaves the other hosts' slots locked. Mapping, opening and closing happen under the
// registry's mutex, so that no close of one file's descriptor meets a lock taken through another.
class WebserverConfigurationHost::BooksFile {
public:
    // The process's books file at name, mapped by the first host that asks (created with
    // permissions when missing); null, with a warning, when it cannot be mapped. A file whose
    // descriptor for the locks cannot be opened is still mapped, its locks() closed.
    static std::shared_ptr<BooksFile> open(const util::String& name, uint32_t permissions, util::Log* log) {
        // The function-local static registers the hooks once per process, and before the mutex is
        // first taken here, so a fork during a later open finds them in place.
        static const bool forkSafe = platform::registerForkHooks(&lockRegistry, &unlockRegistry, &unlockRegistry);
        (void)forkSafe;
        std::lock_guard<std::mutex> guard(registryMutex());
        // A new name gets an empty weak pointer here. The registry holds no ownership: once the
        // last host lets go, the entry is expired and the next open maps the file afresh.
        std::weak_ptr<BooksFile>& entry = registry()[std::string(name.c_str())];
        if (std::shared_ptr<BooksFile> shared = entry.lock()) return shared;
        platform::MappingStep failed = platform::MappingStep::NONE;
        std::string error;
        void* view = nullptr;
        const uint64_t size = static_cast<uint64_t>(BOOKS_SLOTS) * BOOKS_SLOT_BYTES;
        if (!platform::mapSharedFile(name.c_str(), size, permissions, &view, failed, error) || view == nullptr) {
            util::Log::logAt(log, util::Log::WARNING,
                             "Could not map the books file %s of web-server processes (%s): what a master killed "
                             "before it sent on their reports is not counted",
                             name.c_str(), error.c_str());
            // The entry stays empty, so a later call for the same name tries the mapping again.
            return nullptr;
        }
        // The deleter takes the registry's mutex itself, since the last host lets go outside this
        // function. The last reference must therefore not be dropped while that mutex is held: it
        // is not recursive and the thread would wait for itself.
        std::shared_ptr<BooksFile> shared(new BooksFile(static_cast<uint8_t*>(view), size), [](BooksFile* books) {
            std::lock_guard<std::mutex> closing(registryMutex());
            delete books;
        });
        // Opened here, before any fork: a server's child may run under an account that may not open it.
        const int lockError = shared->locks_.open(name.c_str());
        if (lockError != 0) {
            util::Log::logAt(log, util::Log::WARNING,
                             "Could not open the books file %s of web-server processes for its locks (%s): what a "
                             "master killed before it sent on this process's reports is not counted",
                             name.c_str(), std::strerror(lockError));
        }
        entry = shared;
        return shared;
    }

    ~BooksFile() {
        locks_.close();
        platform::unmapSharedFile(view_, size_);
    }
    BooksFile(const BooksFile&) = delete;
    BooksFile& operator=(const BooksFile&) = delete;

    uint8_t* view() const { return view_; }
    platform::RecordLocks& locks() { return locks_; }

private:
    // Takes over the mapping: the destructor unmaps the view with this same size.
    BooksFile(uint8_t* view, uint64_t size) : view_(view), size_(size) {}

    // Both outlive every host: a host may go in a static's destructor.
    static std::mutex& registryMutex() {
        static std::mutex* mutex = new std::mutex();
        return *mutex;
    }
    static std::map<std::string, std::weak_ptr<BooksFile>>& registry() {
        static auto* files = new std::map<std::string, std::weak_ptr<BooksFile>>();
        return *files;
    }
    // Held across a fork, so that a child never inherits it taken by another thread.
    static void lockRegistry() {
        util::guardEntry({"booksForkPrepare", "src\\technology\\webserver\\config\\WebserverConfigurationHost",
                          __LINE__, util::EntrySite::STANDARD_ERROR},
                         util::noLog, [] { registryMutex().lock(); });
    }
    static void unlockRegistry() {
        util::guardEntry({"booksForkResume", "src\\technology\\webserver\\config\\WebserverConfigurationHost",
                          __LINE__, util::EntrySite::STANDARD_ERROR},
                         util::noLog, [] { registryMutex().unlock(); });
    }

    uint8_t* view_;
    uint64_t size_;
    platform::RecordLocks locks_;
};

WebserverConfigurationAttribute::WebserverConfigurationAttribute(util::Log* log, IWebserverConfigurationHost* host)
    : log_(log), host_(host) {}

// Needs a snapshot to be set; the host's constructor sets a default one, so the host can serialise
// before anything has been read.
void WebserverConfigurationAttribute::writeTo(AbstractByteBuffer& buffer) const { snapshot_->writeTo(buffer); }

// Fills a new snapshot and swaps it in at the end. A read that throws leaves the old one in place,
// and threads that share the old one see no change to it. The clock is adopted before the read,
// because the read applies the clock mode.
void WebserverConfigurationAttribute::readFrom(AbstractByteBuffer& buffer) {
    auto fresh = std::make_shared<WebserverConfiguration>(log_, host_);
    if (snapshot_) fresh->adoptClock(*snapshot_);
    fresh->readFrom(buffer);
    snapshot_ = std::move(fresh);
}

// mutex_ is made from pool_, so the pool has to be constructed first and outlive it.
WebserverConfigurationHost::WebserverConfigurationHost(util::Log* log, Role role)
    : log_(log),
      role_(role),
      pool_(static_cast<apr_pool_t*>(nullptr), "WebserverConfigurationHost"),
      mutex_(pool_, "WebserverConfigurationHost"),
      file_(log),
      configuration_(log, this) {
    // Gives attach a usable heap size when setSettings has not been called.
    settings_.sharedMemoryHeapSize = WebserverOptions::DEFAULT_HEAP_SIZE;
    // From here on the collection's own readFrom and writeTo go through this attribute, which is
    // how the snapshot gets into and out of the heap.
    add(&configuration_);
    configuration_.set(std::make_shared<WebserverConfiguration>(log_, this));
    if (segment_ != nullptr) rebind();
}

// The snapshot goes first because it holds plain pointers into the segment. For the same reason a
// snapshot obtained from getConfiguration must not use its counters once the host is gone.
WebserverConfigurationHost::~WebserverConfigurationHost() {
    configuration_.reset();
    probe_.close();
    masterMark_.release();
    // The file stays open while another host of the process uses it: its slot's lock goes alone.
    releaseBooksSlot();
    // Points into the mapping that booksFile_ may take down on the next line.
    books_ = nullptr;
    booksFile_.reset();
    file_.close();
    segment_ = nullptr;
}

// Belongs before attach, which takes the heap size and the file permissions from here. With a
// segment present it only binds the counters again; the mapping keeps its size.
void WebserverConfigurationHost::setSettings(const WebserverOptions& settings) {
    settings_ = settings;
    if (segment_ != nullptr) rebind();
}

WebserverOptions WebserverConfigurationHost::getSettings() const { return settings_; }

// Mixes the process id with both halves of the time in microseconds, to tell one initialisation of
// the segment from the next. The low half alone comes round after 2^32 microseconds, about 72
// minutes. The result is compared for equality, so its order means nothing.
uint32_t WebserverConfigurationHost::makeStamp() {
    const uint64_t now = static_cast<uint64_t>(platform::Clock::system().nowMicros());
    return static_cast<uint32_t>(platform::currentProcessId()) ^ static_cast<uint32_t>(now >> 32) ^
           static_cast<uint32_t>(now);
}

// Keeps the first problem: once the state has left STATE_ATTACHED, later calls change nothing.
void WebserverConfigurationHost::recordState(int32_t state) {
    if (state_ == STATE_ATTACHED) state_ = state;
}

// The four words must match exactly, so a segment of a newer version is refused just like one of
// an older. Needs a mapped segment.
bool WebserverConfigurationHost::versionMatches() const {
    for (uint32_t i = 0; i < 4; ++i) {
        if (loadWord(word(OFFSET_VERSION + 4 * i)) != VERSION[i]) return false;
    }
    return true;
}

void WebserverConfigurationHost::attach(const util::String& path) {
    // Only a proposal: it enters the header when this process initialises the segment. The stamp
    // that counts is read back below, so a sub-agent joining a running master takes over the
    // master's.
    const uint32_t stamp = makeStamp();
    segment_ = mapSegment(path, settings_.sharedMemoryHeapSize, stamp);
    // A mismatch is recorded only while a master is active. With an inactive one it may be left
    // over from an earlier run, and a starting master writes its own version when it initialises
    // the segment.
    if (role_ == Role::SUB_AGENT && !versionMatches() && loadWord(word(OFFSET_MASTER_ACTIVE)) == 1) {
        recordState(STATE_OTHER_VERSION);
    }
    stamp_ = loadWord(word(OFFSET_STAMP));
    if (role_ == Role::SUB_AGENT && privateCopy_ == nullptr && !probe_.isOpen()) {
        probe_.open(file_.getName().c_str(), false);
    }
    if (privateCopy_ == nullptr && books_ == nullptr) mapBooks();
    util::AutoLock<util::Mutex> guard(&mutex_);
    fixupSnapshot(*configuration_.get());
}

// Returns a segment in every case, the file's view or a private copy. A sub-agent that finds the
// magic words right uses the file as it is; a master initialises it anew even then, which gives
// the segment a new stamp.
uint8_t* WebserverConfigurationHost::mapSegment(const util::String& path, uint32_t heapSize, uint32_t stamp) {
    // A repeated attach keeps the mapping and does not initialise it again.
    if (file_.getView() != nullptr) return static_cast<uint8_t*>(file_.getView());
    if (path.isEmpty()) {
        util::Log::logAt(log_, util::Log::SEVERE, "Unable to establish a shared memory location");
        recordState(STATE_NO_LOCATION);
        return usePrivateCopy(path, heapSize, stamp);
    }
    util::Log::logAt(log_, util::Log::INFO, "Using SHM location: %s", path.c_str());
    // The size is widened to 64 bits before the header is added, so that a heap size near the
    // 32-bit limit does not wrap to a tiny file.
    if (!file_.open(path, static_cast<uint64_t>(heapSize) + HEADER_SIZE,
                    WebserverOptions::safeFilePermissions(settings_.sharedMemoryFilePermissions))) {
        util::Log::logAt(log_, util::Log::SEVERE,
                         "Could not create or attach to shared memory segment. Using private data instead.");
        recordState(STATE_NOT_MAPPED);
        return usePrivateCopy(path, heapSize, stamp);
    }
    if (file_.getView() == nullptr) {
        file_.close();
        util::Log::logAt(log_, util::Log::SEVERE, "Shared memory segment was mapped to NULL. Using private data instead.");
        recordState(STATE_NULL_MAPPING);
        return usePrivateCopy(path, heapSize, stamp);
    }
    // Set before the return, because the checks and the initialisation below reach the header
    // through it.
    segment_ = static_cast<uint8_t*>(file_.getView());
    if (magicRight() && role_ == Role::SUB_AGENT) {
        util::Log::logAt(log_, util::Log::INFO, "Successfully attached to shared memory file %s", path.c_str());
        return segment_;
    }
    // Every initialisation holds the spinlock, and a sub-agent looks at the magic words again
    // under it: a master and a web-server process that find a fresh file at the same moment
    // then never write the header over each other, so the master keeps its stamp.
    Spinlock lock(word(OFFSET_SPINLOCK));
    // A master waits and in the end forces the lock. A sub-agent gives up after its tries and
    // returns the segment perhaps still blank; checkForUpdate turns that away until the data is
    // marked valid and the magic words are right.
    if (role_ == Role::MASTER) {
        lockSegment(lock);
    } else if (!lock.tryLock(timing_.readerTries)) {
        util::Log::logAt(log_, util::Log::FINE,
                         "Shared memory segment of file %s is locked by another process; leaving its "
                         "initialization to it.",
                         path.c_str());
        return segment_;
    } else if (magicRight()) {
        util::Log::logAt(log_, util::Log::INFO, "Successfully attached to shared memory file %s", path.c_str());
        return segment_;
    }
    // Right magic words here mean a master, since a sub-agent has already returned with them. Both
    // words 0 count as a fresh file, anything else as a damaged one.
    if (magicRight()) {
        util::Log::logAt(log_, util::Log::INFO, "Reinitializing config data in shared memory segment of file %s.",
                         path.c_str());
    } else if (loadWord(word(OFFSET_MAGIC)) != 0 || loadWord(word(OFFSET_MAGIC2)) != 0) {
        util::Log::logAt(log_, util::Log::WARNING,
                         "Config data in shared memory segment of file %s is corrupt, reinitializing.", path.c_str());
    } else {
        util::Log::logAt(log_, util::Log::INFO, "Initializing config data in fresh shared memory file %s.", path.c_str());
    }
    initSegment(stamp, heapSize);
    return segment_;
}

// The name is derived from the segment's file, so processes attached to the same segment meet in
// the same books file. If mapping fails, books_ stays null and the slot methods below do nothing
// or report failure.
void WebserverConfigurationHost::mapBooks() {
    // A fresh file is all free slots; a slot's claim clears what an earlier owner left.
    booksFile_ = BooksFile::open(file_.getName() + BOOKS_FILE_SUFFIX,
                                 WebserverOptions::safeFilePermissions(settings_.sharedMemoryFilePermissions), log_);
    if (booksFile_) books_ = booksFile_->view();
}

// One right word is not enough: a header with only one of the two counts as not initialised.
bool WebserverConfigurationHost::magicRight() const {
    return loadWord(word(OFFSET_MAGIC)) == MAGIC && loadWord(word(OFFSET_MAGIC2)) == MAGIC;
}

// Keeps the process working on its own: counters count within this process, and no configuration
// from a master arrives here.
uint8_t* WebserverConfigurationHost::usePrivateCopy(const util::String& path, uint32_t heapSize, uint32_t stamp) {
    util::Log::logAt(log_, util::Log::SEVERE,
                     "This means the shared memory segment used for communication between the web server agent and "
                     "the web server module could not be created or attached to. Try deleting the file and make sure "
                     "the agent has write permissions to it. The backing file used was: %s",
                     path.c_str());
    // The empty parentheses zero the array. That matters because initSegment does not store every
    // header word, the spinlock among them.
    privateCopy_.reset(new uint8_t[static_cast<size_t>(heapSize) + HEADER_SIZE]());
    segment_ = privateCopy_.get();
    initSegment(stamp, heapSize);
    return segment_;
}

// Leaves a header that says valid but empty: with the used heap at 0, checkForUpdate refuses to
// read, so the old heap bytes need no clearing. Needs segment_ set.
void WebserverConfigurationHost::initSegment(uint32_t stamp, uint32_t heapSize) {
    storeWord(word(OFFSET_MAGIC), MAGIC);
    storeWord(word(OFFSET_MAGIC2), MAGIC);
    for (uint32_t i = 0; i < 4; ++i) storeWord(word(OFFSET_VERSION + 4 * i), VERSION[i]);
    storeWord(word(OFFSET_STAMP), stamp);
    // The spinlock word is left to its holder: a file is initialised under the lock, whose
    // release stores the 0; a private copy starts zeroed.
    for (uint32_t offset :
         {OFFSET_FLAGS, OFFSET_REVISION, OFFSET_SLOT_COUNT, OFFSET_SHARED_COUNTER, OFFSET_MASTER_ACTIVE,
          OFFSET_MASTER_PID, OFFSET_TRIGGER, OFFSET_USED_HEAP, OFFSET_REQUEST_NUMBER}) {
        storeWord(word(offset), 0);
    }
    storeWord(word(OFFSET_DATA_VALID), 1);
    storeWord(word(OFFSET_SERIAL_NUMBER), 1);
    storeWord(word(OFFSET_HEAP_SIZE), heapSize);
    for (uint32_t table :
         {OFFSET_SAMPLING_TABLE, OFFSET_RESERVED_TABLE, OFFSET_CRASH_MINUTE_TABLE, OFFSET_CRASH_COUNT_TABLE}) {
        // Each table has one 4-byte word per application slot.
        std::memset(segment_ + table, 0, 4 * MAX_APPLICATION_SLOTS);
    }
}

// A slot consists of two halves of four words, each led by pid and token: the booked count follows
// in half 0, the loss acknowledgement in half 4, which starts 16 bytes into the slot. The result
// is null unless that half carries exactly this pid and token. A pid of 0 is refused because it
// marks a free slot, which would otherwise match a token of 0.
uint32_t* WebserverConfigurationHost::ownedSlot(uint32_t half, int32_t slot, uint32_t pid, uint32_t token) const {
    if (books_ == nullptr || pid == 0 || slot < 0 || static_cast<uint32_t>(slot) >= BOOKS_SLOTS) return nullptr;
    uint32_t* words = reinterpret_cast<uint32_t*>(books_ + BOOKS_SLOT_BYTES * static_cast<uint32_t>(slot)) + half;
    if (loadWord(words) != pid || loadWord(words + 1) != token) return nullptr;
    return words;
}

// The exchange lets just one of several callers see the claim and unlock it. The slot's words stay
// as they are, so its counts can still be read until another process claims it.
void WebserverConfigurationHost::releaseBooksSlot() {
    const int32_t claimed = claimedSlot_.exchange(-1);
    if (claimed >= 0 && booksFile_) {
        booksFile_->locks().unlock(static_cast<uint64_t>(BOOKS_SLOT_BYTES) * static_cast<uint32_t>(claimed));
    }
}

// Asks for the claimed slot's lock again and returns whether this process still owns the slot.
// False also when nothing was claimed.
bool WebserverConfigurationHost::keepBooksSlot() {
    const int32_t claimed = claimedSlot_.load();
    if (claimed < 0 || !booksFile_) return false;
    const int error = booksFile_->locks().lock(static_cast<uint64_t>(BOOKS_SLOT_BYTES) * static_cast<uint32_t>(claimed));
    if (error == 0) return true;
    // The claim is forgotten so that a later releaseBooksSlot does not unlock a slot that is no
    // longer this process's.
    claimedSlot_.store(-1);
    util::Log::logAt(log_, util::Log::WARNING,
                     "Books slot %d of web-server processes was taken by another process (%s): what a master "
                     "killed before it sent on this process's reports is not counted",
                     static_cast<int>(claimed), std::strerror(error));
    return false;
}

// Gives up the earlier slot first, so a host holds at most one and ends with none when this claim
// fails. Returns the slot, or -1.
int32_t WebserverConfigurationHost::claimBooksSlot(int32_t slot, uint32_t pid, uint32_t token) {
    releaseBooksSlot();
    // booksFile_ needs no check of its own: books_ is set only from an open books file.
    if (books_ == nullptr || !booksFile_->locks().isOpen() || pid == 0 || slot < 0 ||
        static_cast<uint32_t>(slot) >= BOOKS_SLOTS) {
        return -1;
    }
    // Serves twice: as the place of the slot's words in the mapping and as the byte that stands
    // for the slot's lock. Slot 0 is locked at byte 0.
    const uint64_t offset = static_cast<uint64_t>(BOOKS_SLOT_BYTES) * static_cast<uint32_t>(slot);
    const int error = booksFile_->locks().lock(offset);
    if (error != 0) {
        util::Log::logAt(log_, util::Log::WARNING,
                         "Books slot %d of web-server processes is held by another process (%s): what a master "
                         "killed before it sent on this process's reports is not counted",
                         static_cast<int>(slot), std::strerror(error));
        return -1;
    }
    claimedSlot_ = slot;
    // The lock makes the slot this process's; the pid and token words last, so that a master that
    // finds them has the fresh counts.
    uint32_t* books = reinterpret_cast<uint32_t*>(books_ + offset);
    // Each half's pid goes to 0 before its token and counts change, so while they do no reader can
    // match the half by pid and token.
    for (uint32_t half : {0U, 4U}) {
        storeWord(books + half, 0);
        storeWord(books + half + 1, token);
        storeWord(books + half + 2, 0);
        storeWord(books + half + 3, 0);
    }
    // The acknowledgement's half gets its pid first. A master recognises the slot's owner by the
    // first half, and by then the second is ready as well.
    storeWord(books + 4, pid);
    storeWord(books, pid);
    return slot;
}

// Does nothing once the slot belongs to another pid or token, so a late writer cannot spoil the
// new owner's count.
void WebserverConfigurationHost::writeBooked(int32_t slot, uint32_t pid, uint32_t token, uint32_t booked) {
    if (uint32_t* books = ownedSlot(0, slot, pid, token)) storeWord(books + 2, booked);
}

// On false, booked keeps the caller's value.
bool WebserverConfigurationHost::readBooked(int32_t slot, uint32_t pid, uint32_t token, uint32_t& booked) const {
    const uint32_t* books = ownedSlot(0, slot, pid, token);
    if (books == nullptr) return false;
    booked = loadWord(books + 2);
    return true;
}

// For a free slot it returns false but has still set pid to 0 and token to what the slot holds;
// for a slot out of range or without books both stay untouched.
bool WebserverConfigurationHost::readBooksOwner(int32_t slot, uint32_t& pid, uint32_t& token) const {
    if (books_ == nullptr || slot < 0 || static_cast<uint32_t>(slot) >= BOOKS_SLOTS) return false;
    const uint32_t* books = reinterpret_cast<const uint32_t*>(books_ + BOOKS_SLOT_BYTES * static_cast<uint32_t>(slot));
    pid = loadWord(books);
    token = loadWord(books + 1);
    return pid != 0;
}

// Checks the owner in the first half but writes to the second, so booked count and acknowledgement
// have separate writers' words. An acknowledgement for a process that has lost the slot is
// dropped.
void WebserverConfigurationHost::writeLossAcknowledgement(int32_t slot, uint32_t pid, uint32_t token,
                                                          uint32_t skippedPaths, uint32_t discarded) {
    if (ownedSlot(0, slot, pid, token) == nullptr) return;
    uint32_t* acknowledgement =
        reinterpret_cast<uint32_t*>(books_ + BOOKS_SLOT_BYTES * static_cast<uint32_t>(slot)) + 4;
    // The pid word marks the slot as another's while the others change: a reader that finds the
    // same pid and token before and after its reads has counts of that process.
    if (loadWord(acknowledgement) != pid || loadWord(acknowledgement + 1) != token) {
        storeWord(acknowledgement, 0);
        storeWord(acknowledgement + 1, token);
    }
    storeWord(acknowledgement + 2, skippedPaths);
    storeWord(acknowledgement + 3, discarded);
    storeWord(acknowledgement, pid);
}

bool WebserverConfigurationHost::readLossAcknowledgement(int32_t slot, uint32_t pid, uint32_t token,
                                                         uint32_t& skippedPaths, uint32_t& discarded) const {
    const uint32_t* acknowledgement = ownedSlot(4, slot, pid, token);
    if (acknowledgement == nullptr) return false;
    // Read into locals and handed out only after the owner has been checked again, so a slot that
    // changes hands in between leaves the caller's values untouched.
    const uint32_t skipped = loadWord(acknowledgement + 2);
    const uint32_t others = loadWord(acknowledgement + 3);
    if (loadWord(acknowledgement) != pid || loadWord(acknowledgement + 1) != token) return false;
    skippedPaths = skipped;
    discarded = others;
    return true;
}

// Lends the snapshot pointers to header words, which makes its numbers count across the processes
// that share the file. A snapshot has null pointers until this has run.
void WebserverConfigurationHost::fixupSnapshot(WebserverConfiguration& snapshot) {
    snapshot.fixup(word(OFFSET_SERIAL_NUMBER), word(OFFSET_SLOT_COUNT), word(OFFSET_SAMPLING_TABLE),
                   word(OFFSET_REQUEST_NUMBER), word(OFFSET_CRASH_MINUTE_TABLE), word(OFFSET_CRASH_COUNT_TABLE),
                   word(OFFSET_CAPTURE_PERCENTAGE));
}

// The slot count returns to 0 before the binding, so the new snapshot's applications get table
// words from the start. Otherwise they would continue behind the previous snapshot's and could
// reach the limit of 1000, past which fixup hands out none.
void WebserverConfigurationHost::rebind() {
    if (segment_ == nullptr) return;
    storeWord(word(OFFSET_SLOT_COUNT), 0);
    fixupSnapshot(*configuration_.get());
}

// The read has replaced the snapshot, and the new one has no counters yet, so the binding has to
// follow it.
void WebserverConfigurationHost::readFrom(AbstractByteBuffer& buffer) {
    AttributeCollection::readFrom(buffer);
    rebind();
}

// Ends with the lock held in every case. It makes up to writerAttempts rounds of writerTries
// tries, sleeping after each failed round, and then takes the lock by force, so a dead holder
// cannot block the master for good.
void WebserverConfigurationHost::lockSegment(Spinlock& lock) {
    platform::Clock& clock = timing_.clock != nullptr ? *timing_.clock : platform::Clock::system();
    for (int32_t attempt = 0; attempt < timing_.writerAttempts; ++attempt) {
        if (lock.tryLock(timing_.writerTries)) return;
        clock.sleepMicros(timing_.writerPauseMicros);
    }
    util::Log::logAt(log_, util::Log::WARNING, "Could not lock shared memory. Overwriting without lock.");
    lock.force();
}

// Serialises the collection into the heap. When it does not fit, writeTo throws before the segment
// has been touched, and the caller decides what the header then says.
void WebserverConfigurationHost::writeSegment() {
    const uint32_t capacity = settings_.sharedMemoryHeapSize;
    // Serialized aside first, so that a configuration too large for the heap leaves it whole.
    if (!staging_ || staging_->capacity() != capacity) staging_ = std::make_unique<ByteBuffer>(capacity);
    ByteBuffer& buffer = *staging_;
    // The buffer is reused while the capacity stays the same; this sets it back to the start, also
    // after a write that broke off halfway.
    buffer.clear();
    writeTo(buffer);
    const uint32_t written = buffer.position();
    std::memcpy(segment_ + OFFSET_HEAP, buffer.array(), written);
    storeWord(word(OFFSET_USED_HEAP), written);
    // With the bytes it goes with, so that a reader takes the two together.
    storeWord(word(OFFSET_CAPTURE_UNSET), captureUnset_.load() ? 1 : 0);
    // With 1536 bytes used of 4096 this logs 37.50% (1k/4k). A capacity of 0 is caught so that
    // nothing is divided by it.
    util::Log::logAt(log_, util::Log::FINE, "Synchronization buffer saturation: %3.2f%% (%dk/%dk)",
                     capacity == 0 ? 0.0 : static_cast<double>(written) / capacity * 100, static_cast<int>(written / 1024),
                     static_cast<int>(capacity / 1024));
}

// Publishes the current configuration under the next revision. Returns 0 when it was written, when
// there is no segment or when the segment already has this revision; otherwise the reason it was
// not published.
int32_t WebserverConfigurationHost::updated() {
    const uint32_t mine = ++revision_;
    if (segment_ == nullptr) return 0;
    const uint32_t theirStamp = loadWord(word(OFFSET_STAMP));
    if (theirStamp != stamp_) {
        util::Log::logAt(log_, util::Log::WARNING,
                         "Someone else is modifying SHM -- timestamp unexpectedly changed (is: %d, was: %d)",
                         static_cast<int>(theirStamp), static_cast<int>(stamp_.load()));
        // Taking over the foreign stamp ends the conflict for the next call; this call leaves the
        // segment as it is.
        stamp_ = theirStamp;
        return UPDATE_CONFLICT;
    }
    const uint32_t theirs = loadWord(word(OFFSET_REVISION));
    if (theirs == mine) return 0;
    if (theirs > mine) {
        util::Log::logAt(log_, util::Log::WARNING,
                         "Someone else is modifying SHM -- revision unexpectedly increased (is: %d, was: %d)",
                         static_cast<int>(theirs), static_cast<int>(mine));
        // Goes on from the higher number. With an own revision of 6 and 9 in the segment, this
        // call reports a conflict and the next one publishes as 10.
        revision_ = theirs;
        return UPDATE_CONFLICT;
    }
    util::Log::logAt(log_, util::Log::FINE, "Synchronizing config data into shared memory: Mine: %d -> Theirs: %d",
                     static_cast<int>(mine), static_cast<int>(theirs));
    util::AutoLock<util::Mutex> guard(&mutex_);
    // Raised before the spinlock is asked for: a sub-agent that gets the lock in the meantime sees
    // the flag and leaves without copying, which shortens the master's wait.
    storeWord(word(OFFSET_FLAGS), loadWord(word(OFFSET_FLAGS)) | FLAG_UPDATING);
    Spinlock lock(word(OFFSET_SPINLOCK));
    lockSegment(lock);
    int32_t result = 0;
    try {
        writeSegment();
        // Follows the bytes, because checkForUpdate compares the revision without the lock first:
        // one that sees the new number and then gets the lock finds the data complete.
        storeWord(word(OFFSET_REVISION), mine);
        storeWord(word(OFFSET_DATA_VALID), 1);
        util::Log::logAt(log_, util::Log::FINE, "Synchronizing config data into shared memory successful");
    } catch (const Buffer::BufferOverflowException&) {
        util::Log::logAt(log_, util::Log::SEVERE,
                         "Exception while synchronizing configuration data with shared memory. The shared memory file "
                         "is too small. Use the sharedmemoryheapsize directive to increase its size.");
        // Sub-agents keep the snapshot they have: with the data marked invalid they return at
        // their first check. The next publication that succeeds marks it valid again.
        storeWord(word(OFFSET_USED_HEAP), 0);
        storeWord(word(OFFSET_DATA_VALID), 0);
        result = UPDATE_TOO_SMALL;
    } catch (const std::bad_alloc&) {
        util::Log::logAt(log_, util::Log::SEVERE,
                         "Could not synchronize configuration with shared memory object: The shared memory object is "
                         "too small. The shared memory file is too small. Use the sharedmemoryheapsize directive to "
                         "increase its size.");
        storeWord(word(OFFSET_USED_HEAP), 0);
        storeWord(word(OFFSET_DATA_VALID), 0);
        result = UPDATE_TOO_SMALL;
    } catch (const std::exception& e) {
        util::Log::logAt(log_, util::Log::SEVERE, "updated(): Exception while synchronizing data: %s", e.what());
        // The next call's revision is then higher than the segment's, so it goes through to a new
        // write.
        storeWord(word(OFFSET_REVISION), 0);
        storeWord(word(OFFSET_USED_HEAP), 0);
        storeWord(word(OFFSET_DATA_VALID), 0);
        result = UPDATE_CONFLICT;
    }
    // Cleared while the lock is still held, so that the next reader to take it does not turn away
    // because of a finished update.
    storeWord(word(OFFSET_FLAGS), loadWord(word(OFFSET_FLAGS)) & ~FLAG_UPDATING);
    lock.release();
    return result;
}

// The order matters to getMasterPid: the mark, the namespace and the pid are in place before the
// active word says 1. A sub-agent that saw 1 first could find the mark free and report a running
// master as gone.
void WebserverConfigurationHost::onMasterAttached() {
    if (segment_ == nullptr) return;
    // A private copy has no file to mark, and a mark already held is kept.
    if (privateCopy_ == nullptr && !masterMark_.held()) {
        const int error = masterMark_.take(file_.getName().c_str());
        if (error != 0) {
            util::Log::logAt(log_, util::Log::WARNING,
                             "Could not mark shared memory file %s as this master's (%s); web-server processes "
                             "will take the master for gone",
                             file_.getName().c_str(), std::strerror(error));
        }
    }
    storeWord(word(OFFSET_MASTER_NAMESPACE), static_cast<uint32_t>(platform::pidNamespaceId()));
    storeWord(word(OFFSET_MASTER_PID), static_cast<uint32_t>(platform::currentProcessId()));
    // Its configuration has capture off until its collector's settings arrive.
    captureUnset_.store(true);
    storeWord(word(OFFSET_MASTER_ACTIVE), 1);
    util::AutoLock<util::Mutex> guard(&mutex_);
    try {
        // Leaves the revision word as it is: sub-agents that know another stamp or revision pick
        // these bytes up.
        writeSegment();
    } catch (const std::exception& e) {
        util::Log::logAt(log_, util::Log::SEVERE, "updated(): Exception while synchronizing data: %s", e.what());
        // Makes sub-agents treat the heap as not filled yet.
        storeWord(word(OFFSET_USED_HEAP), 0);
    }
}

// Runs once; later calls return at the first line. The capture state is set before disable,
// because disable publishes and writeSegment stores that state along with the snapshot.
void WebserverConfigurationHost::onMasterGone() {
    if (masterGone_) return;
    masterGone_ = true;
    setCaptureUnset(true);
    std::shared_ptr<WebserverConfiguration> snapshot = getConfiguration();
    snapshot->disable();
    if (segment_ != nullptr) {
        // Capture is off from here on, also where the snapshot had been disabled before.
        storeWord(word(OFFSET_CAPTURE_UNSET), 1);
        storeWord(word(OFFSET_MASTER_ACTIVE), 0);
    }
    // Released after the active word is 0, so a sub-agent learns from the header that the master
    // is gone before the mark comes free.
    masterMark_.release();
}

// Changes only this process's value; it reaches the segment with the next writeSegment.
void WebserverConfigurationHost::setCaptureUnset(bool unset) { captureUnset_.store(unset); }

// Reads the segment's word, not the value set through setCaptureUnset, so a sub-agent gets the
// master's state. False without a segment.
bool WebserverConfigurationHost::isCaptureUnset() const {
    return segment_ != nullptr && loadWord(word(OFFSET_CAPTURE_UNSET)) == 1;
}

// The sign carries the state: with master pid 4120 it returns 4120 while the master runs and -4120
// once it is gone. 0 means that no pid is known, or that the master runs in another pid namespace,
// where its number would name a different process here.
int32_t WebserverConfigurationHost::getMasterPid() const {
    if (segment_ == nullptr) return 0;
    const int32_t pid = static_cast<int32_t>(loadWord(word(OFFSET_MASTER_PID)));
    if (pid <= 0) return 0;
    if (loadWord(word(OFFSET_MASTER_ACTIVE)) != 1) return -pid;
    // Without the file (a private copy) only the pid tells.
    if (!probe_.isOpen()) return pid;
    if (!masterMarkHeld()) return -pid;
    // Its pid means nothing in another pid namespace: running, in a state this process cannot see.
    static const uint32_t ownNamespace = static_cast<uint32_t>(platform::pidNamespaceId());
    return loadWord(word(OFFSET_MASTER_NAMESPACE)) == ownNamespace ? pid : 0;
}

// Spares the system a query on every call: the last reading is kept as one number, positive for
// held and negative for free, whose amount is the time it was taken. Only a held reading is
// reused, and only while younger than the age limit; after a free one each call asks again, so a
// new master is noticed at once.
bool WebserverConfigurationHost::masterMarkHeld() const {
    platform::Clock& clock = timing_.clock != nullptr ? *timing_.clock : platform::Clock::system();
    const int64_t now = clock.monotonicNanos();
    // Without a positive time the sign could not be told from the reading, so nothing is kept.
    if (now <= 0) return platform::markHeld(probe_.descriptor());
    int64_t last = markReading_.load(std::memory_order_acquire);
    // A reading another thread stamped after now also holds.
    if (last > 0 && now - last < MASTER_MARK_AGE_MICROS * 1000) return true;
    const bool held = platform::markHeld(probe_.descriptor());
    const int64_t reading = held ? now : -now;
    // Stores the reading only over an older one: with 500 stored and this thread's time at 300,
    // the loop ends at once. A failed exchange loads the present value into last, so the times are
    // compared anew.
    while ((last < 0 ? -last : last) < now &&
           !markReading_.compare_exchange_weak(last, reading, std::memory_order_acq_rel)) {
    }
    return held;
}

// Returns true only when a new snapshot was installed. The first checks run without any lock, to
// keep the usual case of no change cheap; what decides the copy is checked again under the lock.
// status keeps the caller's value on the paths that find nothing to judge.
bool WebserverConfigurationHost::checkForUpdate(int32_t& status) {
    if (segment_ == nullptr) return false;
    if (loadWord(word(OFFSET_DATA_VALID)) == 0) {
        util::Log::logAt(log_, util::Log::FINER, "Shared memory data not valid right now, not synchronizing");
        return false;
    }
    if (loadWord(word(OFFSET_MAGIC)) != MAGIC || loadWord(word(OFFSET_MAGIC2)) != MAGIC) {
        if (!corruptWarned_) {
            util::Log::logAt(log_, util::Log::WARNING,
                             "Config data in shared memory corrupted, not synchronizing (suppressing this warning)");
            corruptWarned_ = true;
        }
        status = STATUS_CORRUPT;
        return false;
    }
    corruptWarned_ = false;
    // The stamp is compared too, because a restarted master counts revisions afresh and can arrive
    // at the same number.
    if (loadWord(word(OFFSET_REVISION)) == revision_ && loadWord(word(OFFSET_STAMP)) == stamp_) return false;
    if (loadWord(word(OFFSET_USED_HEAP)) == 0) {
        util::Log::logAt(log_, util::Log::FINE, "Shared memory not initialized yet => cannot update right now");
        return false;
    }
    int32_t idle = 0;
    // One thread reads at a time; others carry on with the snapshot they have instead of waiting.
    if (!busy_.compare_exchange_strong(idle, 1)) return false;
    // Declared before the two locks and so destroyed after them: the next thread is let in when
    // both are free.
    BusyGuard busy(busy_);
    // Mutex before spinlock, as in updated; the opposite order could leave two threads of one
    // process waiting for each other.
    util::AutoLock<util::Mutex> guard(&mutex_);
    Spinlock lock(word(OFFSET_SPINLOCK));
    // Giving up costs nothing lasting: revision_ is unchanged, so the next call sees the
    // difference again.
    if (!lock.tryLock(timing_.readerTries)) {
        util::Log::logAt(log_, util::Log::FINE,
                         "Could not acquire configuration spinlock after 10 tries. Not syncing this time.");
        return false;
    }
    if (loadWord(word(OFFSET_DATA_VALID)) == 0) {
        util::Log::logAt(log_, util::Log::FINER,
                         "Wanted to update from shared memory but it's not valid anymore; not synchronizing");
        return false;
    }
    const uint32_t theirs = loadWord(word(OFFSET_REVISION));
    const uint32_t theirStamp = loadWord(word(OFFSET_STAMP));
    if (theirs == revision_ && theirStamp == stamp_) return false;
    if ((loadWord(word(OFFSET_FLAGS)) & FLAG_UPDATING) != 0) {
        util::Log::logAt(log_, util::Log::FINE, "Shared memory update in progress => cannot update right now");
        return false;
    }
    // During a lasting mismatch every call gets this far, as the revision is not taken over; the
    // flag keeps the log from filling.
    if (!versionWarned_) {
        util::Log::logAt(log_, util::Log::FINE, "Synchronizing config data from shared memory: Mine: %d <- Theirs: %d",
                         static_cast<int>(revision_.load()), static_cast<int>(theirs));
    }
    status = STATUS_OK;
    if (!versionMatches()) {
        uint32_t segmentVersion[4];
        for (uint32_t i = 0; i < 4; ++i) segmentVersion[i] = loadWord(word(OFFSET_VERSION + 4 * i));
        const VersionText theirVersion(segmentVersion);
        const VersionText ownVersion(VERSION);
        // With nothing read yet and no active master, the mismatch is expected at startup and
        // status stays STATUS_OK.
        if (revision_ == 0 && loadWord(word(OFFSET_MASTER_ACTIVE)) == 0) {
            if (!versionWarned_) {
                util::Log::logAt(log_, util::Log::INFO,
                                 "Detected shared memory version mismatch on worker startup while master still "
                                 "inactive: assuming first startup after an agent update. Not syncing, waiting for "
                                 "master to start up. (SHM version %s, this agent's version %s)",
                                 theirVersion.text, ownVersion.text);
            }
        } else {
            if (!versionWarned_) {
                util::Log::logAt(log_, util::Log::WARNING,
                                 "Detected version mismatch in shared memory segment. This agent has version: %s, SHM "
                                 "is written with version: %s. Not syncing. When rolling out a new quorVanel version "
                                 "(or fixpack), make sure to bounce both the web server agent service and the web "
                                 "server itself (Apache/IIS). Waiting for agent to re-initialize the data. Suppressing "
                                 "this warning.",
                                 ownVersion.text, theirVersion.text);
            }
            status = STATUS_VERSION_MISMATCH;
        }
        versionWarned_ = true;
        // What was read before is dropped for a default snapshot. revision_ and stamp_ stay as
        // they are, so later calls look again until the versions agree.
        configuration_.set(std::make_shared<WebserverConfiguration>(log_, this));
        return false;
    }
    versionWarned_ = false;
    const uint32_t used = loadWord(word(OFFSET_USED_HEAP));
    const uint32_t heapSize = settings_.sharedMemoryHeapSize;
    // Keeps the copy below inside the mapping: with 5000 bytes used and 4000 mapped, it would read
    // past the end.
    if (used > heapSize) {
        if (!heapWarned_) {
            util::Log::logAt(log_, util::Log::WARNING,
                             "The used heap in the shared memory segment is larger than the memory mapped to the address "
                             "space. This happens when you change the sharedmemoryheapsize setting and requires a "
                             "restart of the web server. Used heap: %d. Mapped to address space: %d. Suppressing this "
                             "warning.",
                             static_cast<int>(used), static_cast<int>(heapSize));
            heapWarned_ = true;
        }
        status = STATUS_HEAP_TOO_LARGE;
        return false;
    }
    heapWarned_ = false;
    // Under one stamp revisions only rise. If this process has 7 and the segment says 4, the call
    // reports corruption and sets revision_ to 0; the next one sees 4 against 0 and reads the
    // data. After a new stamp a lower number is normal.
    if (theirStamp == stamp_ && theirs < revision_) {
        util::Log::logAt(log_, util::Log::SEVERE, "Shared memory corruption -- revision unexpectedly decreased (is: %d, was: %d)",
                         static_cast<int>(theirs), static_cast<int>(revision_.load()));
        revision_ = 0;
        status = STATUS_CORRUPT;
        return false;
    }
    if (theirStamp != stamp_) {
        util::Log::logAt(log_, util::Log::FINE,
                         "Master agent got restarted => re-reading shared memory (timestamp: mine:%d, theirs:%d)",
                         static_cast<int>(stamp_.load()), static_cast<int>(theirStamp));
        stamp_ = theirStamp;
    }
    try {
        // Sized to what the master wrote, not to the segment's whole heap: in a server's child the
        // freed buffer stays resident in its thread's arena.
        ByteBuffer buffer(used);
        std::memcpy(buffer.array(), segment_ + OFFSET_HEAP, used);
        buffer.setLimit(used);
        // Read with the bytes it goes with: the master changes it only outside a write.
        const bool captureUnset = isCaptureUnset();
        util::Log::logAt(log_, util::Log::FINE, "Sync buffer size: %u", used);
        // From here on the work is on the private copy, so the master waits for the memcpy at
        // most, not for the parsing.
        lock.release();
        // The host's own readFrom: it replaces the snapshot and binds the new one's counters.
        readFrom(buffer);
        // Under the host mutex, which getConfiguration takes.
        configuration_.get()->setCaptureUnset(captureUnset);
        // Taken over only after the read has succeeded.
        revision_ = theirs;
        util::Log::logAt(log_, util::Log::FINE, "Synchronizing config from shared memory successful");
        readExceptionWarned_ = false;
        return true;
    } catch (const Buffer::BufferCorruptionException& e) {
        util::Log::logAt(log_, util::Log::SEVERE,
                         "checkForUpdate(): BufferCorruptionException while synchronizing data: %s", e.what());
        status = STATUS_CORRUPT;
        // The damaged revision counts as seen, so the same bytes are not parsed again on each
        // call; the next publication brings a new try. After other exceptions revision_ keeps its
        // old value.
        revision_ = theirs;
    } catch (const std::exception& e) {
        if (!readExceptionWarned_) {
            util::Log::logAt(log_, util::Log::SEVERE,
                             "checkForUpdate(): Exception while synchronizing data: %s (suppressing this log)", e.what());
            readExceptionWarned_ = true;
        }
        status = STATUS_FAILED;
    }
    return false;
}

// The mutex covers the copying of the pointer. The caller shares ownership, so its snapshot stays
// whole and unchanged when checkForUpdate installs another.
std::shared_ptr<WebserverConfiguration> WebserverConfigurationHost::getConfiguration() {
    util::AutoLock<util::Mutex> guard(&mutex_);
    return configuration_.get();
}

// Callers pass what they saw last and get the present pair back on false, so the same variables
// serve the next call. The stamp is part of it because a restarted master can reach the same
// revision: revision 3 under another stamp is another configuration.
bool WebserverConfigurationHost::isConfigurationCurrent(uint32_t& revision, uint32_t& stamp) {
    util::AutoLock<util::Mutex> guard(&mutex_);
    if (revision == revision_ && stamp == stamp_) return true;
    revision = revision_;
    stamp = stamp_;
    return false;
}

// Reads the counter without advancing it; -1 tells that there is no segment.
int32_t WebserverConfigurationHost::getSharedCounter() {
    return segment_ != nullptr ? static_cast<int32_t>(loadWord(word(OFFSET_SHARED_COUNTER))) : -1;
}

int32_t WebserverConfigurationHost::nextSharedCounter() {
    return segment_ != nullptr ? static_cast<int32_t>(nextWrapping(word(OFFSET_SHARED_COUNTER))) : -1;
}

void WebserverConfigurationHost::trigger() {
    if (segment_ == nullptr) return;
    // After the highest value the count goes on at 1, so 0 is left to mean that nothing has been
    // triggered yet.
    const uint32_t value = *word(OFFSET_TRIGGER);
    *word(OFFSET_TRIGGER) = value == 0xFFFFFFFFU ? 1U : value + 1;
}

// 0 without a segment, the same as before the first trigger.
uint32_t WebserverConfigurationHost::getTriggerCount() const {
    return segment_ != nullptr ? loadWord(word(OFFSET_TRIGGER)) : 0;
}

// Writes nothing without a log. The mutex keeps the snapshot from being replaced while it is
// written out.
void WebserverConfigurationHost::dump() {
    util::AutoLock<util::Mutex> guard(&mutex_);
    if (log_ == nullptr) return;
    log_->log(util::Log::FINE, "Web server configurations:");
    log_->logAligned(util::Log::FINE, util::Log::LABEL_COLUMN, "Revision", "%u", revision_.load());
    log_->log(util::Log::FINE, "Web server configuration");
    configuration_.get()->dump(log_);
}

}  // namespace technology::ws::config
