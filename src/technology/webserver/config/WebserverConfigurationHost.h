// The owner of the shared configuration segment and of the current configuration snapshot, in
// the master (the only writer) and in every web-server process (readers). The master serialises
// its configuration into the segment's heap under the segment's spinlock and a new revision;
// a reader notices a new revision or a new writer stamp, copies the bytes out under the
// spinlock and deserialises them into a fresh snapshot.
//
// Segment layout (32-bit words in the machine's byte order; heap size + HEADER_SIZE bytes): see
// the offsets below. The counters and the per-application tables are used through the
// snapshot's fixup.
//
// Threads: any thread may call getConfiguration, checkForUpdate and the counters. Lock order:
// the reader's in-process busy word, the host mutex, the segment's spinlock. The snapshot held
// by a caller stays valid after a newer one is installed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/FileHandle.h"
#include "technology/webserver/config/Attribute.h"
#include "technology/webserver/config/IWebserverConfigurationHost.h"
#include "technology/webserver/config/WebserverConfiguration.h"
#include "technology/webserver/foundation/WebserverOptions.h"
#include "util/AprPool.h"
#include "util/MappedFile.h"
#include "util/Mutex.h"
#include "util/String.h"

namespace agent::communication {
class ByteBuffer;
}
namespace platform {
class Clock;
}
namespace util {
class Log;
}

namespace technology::ws::config {

// The current snapshot behind a shared reference.
class WebserverConfigurationAttribute : public AttributeBase {
public:
    WebserverConfigurationAttribute(util::Log* log, IWebserverConfigurationHost* host);

    // Requires a snapshot.
    void writeTo(AbstractByteBuffer& buffer) const override;
    // Reads a new snapshot (with the current one's clock) and only then replaces the current
    // one; a failure keeps the current snapshot and passes the exception on.
    void readFrom(AbstractByteBuffer& buffer) override;
    ~WebserverConfigurationAttribute() override = default;
    virtual void reset() { snapshot_.reset(); }

    const std::shared_ptr<WebserverConfiguration>& get() const { return snapshot_; }
    void set(std::shared_ptr<WebserverConfiguration> snapshot) { snapshot_ = std::move(snapshot); }

private:
    util::Log* log_;
    IWebserverConfigurationHost* host_;
    std::shared_ptr<WebserverConfiguration> snapshot_;
};

class WebserverConfigurationHost : public AttributeCollection, public Triggerable, public IWebserverConfigurationHost {
public:
    enum class Role { SUB_AGENT, MASTER };

    static constexpr uint32_t MAGIC = 0xC00C1E00;
    static constexpr uint32_t VERSION[4] = {7, 0, 0, 368};
    static constexpr uint32_t HEADER_SIZE = 20112;
    static constexpr uint32_t MAX_APPLICATION_SLOTS = 1000;
    static constexpr uint32_t OFFSET_MAGIC = 0;
    static constexpr uint32_t OFFSET_VERSION = 4;
    static constexpr uint32_t OFFSET_STAMP = 20;
    static constexpr uint32_t OFFSET_SPINLOCK = 24;
    // 1 while the master that attached last keeps capture off for want of its collector's
    // settings: from its attach until the settings of its collector's first set-up are published,
    // and from its stop on. 0 before any master attached and while the collector's settings hold.
    static constexpr uint32_t OFFSET_CAPTURE_UNSET = 28;
    static constexpr uint32_t OFFSET_FLAGS = 36;
    static constexpr uint32_t OFFSET_REVISION = 48;
    // The low 32 bits of the pid namespace id of the master that attached last.
    static constexpr uint32_t OFFSET_MASTER_NAMESPACE = 4052;
    static constexpr uint32_t OFFSET_SLOT_COUNT = 4056;
    static constexpr uint32_t OFFSET_SAMPLING_TABLE = 4060;
    static constexpr uint32_t OFFSET_SHARED_COUNTER = 8060;
    static constexpr uint32_t OFFSET_MAGIC2 = 8064;
    static constexpr uint32_t OFFSET_MASTER_ACTIVE = 8068;
    static constexpr uint32_t OFFSET_DATA_VALID = 8072;
    static constexpr uint32_t OFFSET_HEAP_SIZE = 8076;
    static constexpr uint32_t OFFSET_USED_HEAP = 8080;
    // The process id of the master that attached last (kept when it detaches), 0 before any.
    static constexpr uint32_t OFFSET_MASTER_PID = 8084;
    static constexpr uint32_t OFFSET_RESERVED_TABLE = 8088;
    static constexpr uint32_t OFFSET_TRIGGER = 12088;
    static constexpr uint32_t OFFSET_CRASH_MINUTE_TABLE = 12092;
    static constexpr uint32_t OFFSET_CRASH_COUNT_TABLE = 16092;
    static constexpr uint32_t OFFSET_SERIAL_NUMBER = 20092;
    static constexpr uint32_t OFFSET_REQUEST_NUMBER = 20096;
    static constexpr uint32_t OFFSET_CAPTURE_PERCENTAGE = 20100;
    static constexpr uint32_t OFFSET_HEAP = 20104;
    static constexpr uint32_t FLAG_UPDATING = 1;

    // The books of sub-agent processes live in a file of their own beside the segment's (its name
    // and BOOKS_FILE_SUFFIX), one slot for each UDP port: a process takes the slot of its report
    // socket's local port, which no other running process's socket has, so that every process has
    // a slot however many there are. A slot is BOOKS_SLOT_BYTES: {process id, process token, the
    // entries a master booked, 0, process id, process token, skipped paths, discarded records},
    // the second half the loss acknowledgement (see writeLossAcknowledgement). Its owner holds a
    // record lock on the slot's first byte of that file (platform::RecordLocks), which the kernel
    // drops when the owner ends: a slot is judged by that lock, never by a pid (a process in
    // another pid namespace cannot see its owner's).
    static constexpr uint32_t BOOKS_SLOTS = 65536;
    static constexpr uint32_t BOOKS_SLOT_BYTES = 32;
    static constexpr const char* BOOKS_FILE_SUFFIX = ".books";

    // Statuses of checkForUpdate.
    static constexpr int32_t STATUS_OK = 0;
    static constexpr int32_t STATUS_VERSION_MISMATCH = 1;
    static constexpr int32_t STATUS_HEAP_TOO_LARGE = 6;
    static constexpr int32_t STATUS_CORRUPT = 7;
    static constexpr int32_t STATUS_FAILED = 8;
    // Results of updated.
    static constexpr int32_t UPDATE_TOO_SMALL = 7;
    static constexpr int32_t UPDATE_CONFLICT = 13;

    // States of getSharedMemoryState; the first non-zero one stays.
    static constexpr int32_t STATE_ATTACHED = 0;
    static constexpr int32_t STATE_OTHER_VERSION = 1;
    static constexpr int32_t STATE_NO_LOCATION = 2;
    static constexpr int32_t STATE_NOT_MAPPED = 3;
    static constexpr int32_t STATE_NULL_MAPPING = 4;

    // How hard the spinlock is tried; tests shorten the writer's pauses.
    struct SpinlockTiming {
        int32_t writerAttempts = 5;
        int64_t writerTries = 10000000;
        int64_t readerTries = 10;
        int64_t writerPauseMicros = 1000000;
        platform::Clock* clock = nullptr;  // null: the system's
    };

    // log may be null. Installs a default snapshot.
    explicit WebserverConfigurationHost(util::Log* log, Role role = Role::SUB_AGENT);
    ~WebserverConfigurationHost() override;
    WebserverConfigurationHost(const WebserverConfigurationHost&) = delete;
    WebserverConfigurationHost& operator=(const WebserverConfigurationHost&) = delete;

    void setSettings(const WebserverOptions& settings);
    void setSpinlockTiming(const SpinlockTiming& timing) { timing_ = timing; }
    // Maps or creates the segment backed by the file at path (a private copy when that fails).
    void attach(const util::String& path);
    bool isAttached() const { return segment_ != nullptr; }
    bool usesPrivateCopy() const { return privateCopy_ != nullptr; }

    // The collection's read, then rebind.
    void readFrom(AbstractByteBuffer& buffer) override;
    // Resets the shared slot count and binds the current snapshot to the segment.
    void rebind();

    // Reader: true when a new configuration was read and installed. status is set to one of
    // the STATUS_ values when there is something to report.
    bool checkForUpdate(int32_t& status);
    // Writer: 0 written or nothing to write, 7 segment too small, 13 conflict or failure.
    int32_t updated() override;
    // Master start: marks the master active (with its process id) and serialises the current
    // snapshot at once.
    void onMasterAttached();
    // Master stop: disables the snapshot once and marks the master gone.
    void onMasterGone();
    // Master: whether the configuration has capture off only for want of the collector's
    // settings (the word at OFFSET_CAPTURE_UNSET), written with the next configuration written
    // (under the segment's spinlock, with its bytes), so that a reader's snapshot tells it
    // (WebserverConfiguration::isCaptureUnset). Set at the attach and the stop.
    void setCaptureUnset(bool unset);
    // Any process: the word in the segment; false without a segment.
    bool isCaptureUnset() const;
    // The process id of the master marked active, as this process sees it; its negative once it
    // detached or when its process is gone; 0 before any master attached, and for a master that
    // runs in a pid namespace this process cannot see (any thread). An attached master holds a
    // platform::ProcessMark on the segment's file: a process that took a gone master's pid does
    // not hold it. A held mark is taken as read for MASTER_MARK_AGE_MICROS after its reading (a
    // master killed is seen within that age), a mark found free is read again at the next call.
    int32_t getMasterPid() const;
    // How long a held mark stands: the report sink's reading age of the master's process state
    // (UdpReportSink::MASTER_READING_AGE_MICROS).
    static constexpr int64_t MASTER_MARK_AGE_MICROS = 10000;

    // Sub-agent: claims slot (the local port of the process's report socket) of the books for the
    // process (pid and the token it drew at start), by taking its lock through the books file
    // opened at the attach (a child after a fork takes its own through its parent's descriptor);
    // a slot this process claimed before through this host is given up. The slot, or -1 when
    // another process holds its lock (a running one, whatever its pid namespace) or there is no
    // books file. Its counts start at 0.
    int32_t claimBooksSlot(int32_t slot, uint32_t pid, uint32_t token);
    // Sub-agent: gives up the slot claimed (a child after a fork holds none of its parent's).
    void releaseBooksSlot();
    // Sub-agent: takes the claimed slot's lock again, which the process loses if anything closes
    // a descriptor of the books file (the hosts of a process share one mapping and descriptor of
    // it, so none of them does); false, the slot given up, when another process took it in
    // between or none was claimed.
    bool keepBooksSlot();
    bool hasBooks() const { return books_ != nullptr; }
    // Master: the low 32 bits of the process's entries that this and earlier masters booked (sent
    // on as path events or counted as skipped paths); nothing when the slot is another process's.
    void writeBooked(int32_t slot, uint32_t pid, uint32_t token, uint32_t booked);
    bool readBooked(int32_t slot, uint32_t pid, uint32_t token, uint32_t& booked) const;
    // Master: the process that holds the slot now (its pid and token words); false for a slot
    // out of range or never claimed.
    bool readBooksOwner(int32_t slot, uint32_t& pid, uint32_t& token) const;

    // Master: the loss counts of a sub-agent process (its pid and the token it drew at start)
    // that a ping carries to the collector, as their low 32 bits, in the process's books slot;
    // nothing when the slot is another process's. The tables outlive a master: the next one keeps
    // them when it takes over an intact segment.
    void writeLossAcknowledgement(int32_t slot, uint32_t pid, uint32_t token, uint32_t skippedPaths,
                                  uint32_t discarded);
    // Sub-agent: the last acknowledgement written for the process; false when its slot holds
    // another process's (any thread).
    bool readLossAcknowledgement(int32_t slot, uint32_t pid, uint32_t token, uint32_t& skippedPaths,
                                 uint32_t& discarded) const;

    std::shared_ptr<WebserverConfiguration> getConfiguration();
    // False, with revision and stamp updated to the host's, when either differs.
    bool isConfigurationCurrent(uint32_t& revision, uint32_t& stamp);
    WebserverOptions getSettings() const override;
    util::Mutex& getMutex() override { return mutex_; }
    virtual int32_t getSharedMemoryState() const { return state_; }
    uint32_t getRevision() const { return revision_.load(); }
    uint32_t getStamp() const { return stamp_.load(); }

    virtual int32_t getSharedCounter();
    int32_t nextSharedCounter() override;
    // The trigger word plus one, or two across 0xFFFFFFFF; never 0 after a wrap.
    void trigger() override;
    uint32_t getTriggerCount() const override;

    void dump();

private:
    class Spinlock;
    class BooksFile;

    uint32_t* word(uint32_t offset) const { return reinterpret_cast<uint32_t*>(segment_ + offset); }
    uint8_t* mapSegment(const util::String& path, uint32_t heapSize, uint32_t stamp);
    uint8_t* usePrivateCopy(const util::String& path, uint32_t heapSize, uint32_t stamp);
    void initSegment(uint32_t stamp, uint32_t heapSize);
    // Maps the books file beside the segment's file.
    void mapBooks();
    // The word of the slot's half (0 the books, 4 the acknowledgement) when slot is in range and
    // that half belongs to pid and token, else null.
    uint32_t* ownedSlot(uint32_t half, int32_t slot, uint32_t pid, uint32_t token) const;
    // Whether a master holds the mark of the segment's file, from a reading within the age or a new one.
    bool masterMarkHeld() const;
    void fixupSnapshot(WebserverConfiguration& snapshot);
    bool versionMatches() const;
    bool magicRight() const;
    void lockSegment(Spinlock& lock);
    void writeSegment();
    void recordState(int32_t state);
    static uint32_t makeStamp();

    util::Log* log_;
    Role role_;
    util::AprPool pool_;
    util::Mutex mutex_;
    util::MappedFile file_;
    platform::ProcessMark masterMark_;  // master: held while attached
    platform::OpenedFile probe_;        // sub-agent: the segment's file, to look for the master's mark
    // The process's mapping of the books file and its descriptor for the slots' locks, shared
    // with the process's other hosts of the same segment (the PHP and Apache cores of one server
    // process): record locks are the process's, and a close of any descriptor of the file drops
    // them all, so the file is mapped and opened once for as long as one host uses it.
    std::shared_ptr<BooksFile> booksFile_;
    uint8_t* books_ = nullptr;          // booksFile_'s view, null without it
    std::atomic<int32_t> claimedSlot_{-1};
    // The last reading of that mark: its monotonic time in nanoseconds, negated when the mark was
    // free; 0 before any. A reading replaces only an older one (any thread; a child after a fork
    // keeps its parent's, which holds for the rest of its age).
    mutable std::atomic<int64_t> markReading_{0};
    uint8_t* segment_ = nullptr;
    std::unique_ptr<uint8_t[]> privateCopy_;
    // The writer's staging copy of the heap, made at the first write and kept (under mutex_).
    std::unique_ptr<agent::communication::ByteBuffer> staging_;
    WebserverOptions settings_;
    SpinlockTiming timing_;
    // Read without the host mutex by the reader's first checks, written under it.
    std::atomic<uint32_t> revision_{0};
    std::atomic<uint32_t> stamp_{0};
    int32_t state_ = STATE_ATTACHED;
    bool versionWarned_ = false;
    bool heapWarned_ = false;
    std::atomic<bool> corruptWarned_{false};
    bool readExceptionWarned_ = false;
    bool masterGone_ = false;
    std::atomic<bool> captureUnset_{false};  // master: the word its next write stores
    std::atomic<int32_t> busy_{0};
    WebserverConfigurationAttribute configuration_;
};

}  // namespace technology::ws::config
