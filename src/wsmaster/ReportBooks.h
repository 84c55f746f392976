// The master's books of the web-request entries of each sub-agent process: how many of them this
// master handled (turned into events, counted as skipped, or held until their sender registered),
// told apart by the socket they came from (its port, and which of the port's owners in turn); each
// process's registration tells how many
// it sent before it on that socket, and the entries it sent that no master wrote to the collector
// (they were in the socket, the queue or the event sender of a master that was killed, or sent to
// no socket) are counted as skipped paths once. What a process's entries are booked up to goes
// into the segment's books slot of the process: an entry once its events are being written (each
// entry handed over takes the commit mark of the report thread's records at the event sender, and
// is booked when the sender, just before a write, tells that lane written that far: what the
// kernel took of a killed master's writes still goes out), a held one only once parsed; the
// entries counted at a registration, and held ones counted for waiting too long, once a ping that
// carries their count is about to be written. The next master, which takes the books over, thus
// counts what no master wrote, once.
//
// Threads: noteOwner, noteEntry, noteHeld, heldHandled, heldCounted, forgetEntry,
// setCurrentSource, registration and markCounted on the report thread; onLaneWriting and
// onPingsWriting on the event sender's consumer thread; setCommitMarks on either; slotOwner on
// any. One mutex guards everything; the commit mark is taken outside it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <unordered_map>

namespace agent::wsmaster {

class ReportBooks {
public:
    struct Process {
        uint32_t pid = 0;
        uint32_t token = 0;
        int32_t slot = -1;  // the process's slot of the segment's books table, -1: none
        bool operator==(const Process& other) const {
            return pid == other.pid && token == other.token && slot == other.slot;
        }
    };
    // Writes what a process's entries are booked up to (the low 32 bits) into its slot.
    using Writer = std::function<void(const Process& process, uint32_t booked)>;
    // The process whose books slot is that of a port (the slot of that number) and what its
    // entries are booked up to there (the low 32 bits); false when no process holds the slot.
    using Owner = std::function<bool(uint32_t port, Process& process, uint32_t& booked)>;
    // The calling thread's commit mark at the event sender (BufferManager::getCommitMark); false
    // when its records have none (they are then taken as written when handed over).
    using CommitMark = std::function<bool(uint64_t& lane, uint64_t& records)>;

    // Handed-over entries waiting for their write (at least; setCommitMarks raises it to what the
    // event sender can hold), and held ones counted waiting for their ping, at most each; past it
    // the oldest are booked.
    static constexpr size_t MAX_UNWRITTEN = 1u << 16;

    // A source is the port its datagrams come from (the low PORT_BITS bits) and which of the
    // port's owners in turn sent them (the bits above, see noteOwner): a port that a gone process
    // had and a new one took is another source, whose entries are the new process's alone.
    static constexpr uint32_t PORT_BITS = 16;
    static uint32_t portOf(uint32_t source) { return source & ((1u << PORT_BITS) - 1); }

    // writer null: nothing is written.
    explicit ReportBooks(Writer writer = nullptr) : writer_(std::move(writer)) {}
    // How the process that holds the slot of a port is found (null: it is not). Set before use.
    void setOwner(Owner owner) { owner_ = std::move(owner); }
    // The process that holds the slot of port now; false when none does or there is no Owner
    // (any thread: it reads the slot and nothing of the books).
    bool slotOwner(uint32_t port, Process& owner) const;
    // Entries from source are owner's (the process that held its port's slot when the first of
    // them came, which the listener reads before it hands any over): the source starts afresh,
    // and what its held entries are booked at goes to owner's slot while owner holds it.
    void noteOwner(uint32_t source, const Process& owner);

    // marks null: entries are booked as they are handed over. capacity: the most records the event
    // sender holds unwritten (its buffer manager's chunks): each entry waiting for its write holds
    // one at least, so that none is booked before its write however far the sender runs behind.
    void setCommitMarks(CommitMark marks, size_t capacity = 0);

    // The report thread is about to commit the events of an entry record of source (noteEntry or
    // heldHandled follow): the entry is booked once a write takes its path's start, even while the
    // rest are still being committed or go with a later write, so that a master killed in between
    // does not leave a path written and its entry unbooked.
    void beginEntry(uint32_t source);
    // An entry record from source handled: its events committed (or counted) now.
    void noteEntry(uint32_t source);
    // An entry record from source held for its sender's registration: handled for the counts of
    // a registration, booked only once parsed or counted (heldHandled).
    void noteHeld(uint32_t source);
    // One held entry of source parsed (its events committed) now.
    void heldHandled(uint32_t source);
    // One held entry of source counted as a skipped path now, up to the event sender's
    // skipped-path mark (EventSender::getCountedDropMark; 0: no sender counts it): it is booked
    // once a ping that carries it is about to be written, so that a master killed before leaves
    // it to the next one. A source whose process has not registered is booked in the slot of its
    // port (see Owner), so that the master its registration reaches counts it no more.
    void heldCounted(uint32_t source, uint64_t skippedMark);
    // A held entry was dropped uncounted after all (its sender refused).
    void forgetEntry(uint32_t source);
    // The source of the registration the report thread parses now (0: none).
    void setCurrentSource(uint32_t source);
    // A registration of process from the current source, which had sent sentEntries entries before
    // it. bookedBefore: the low 32 bits of what earlier masters booked for it (from its slot); absent
    // when it has no slot. The entries to count as skipped paths; afterwards the process's entries
    // are taken up to sentEntries.
    uint64_t registration(const Process& process, uint64_t sentEntries, bool bookedBeforeKnown, uint32_t bookedBefore);
    // The count of the last registration's entries has been counted at the event sender, up to its
    // skipped-path mark (EventSender::getCountedDropMark): they are booked once a ping that carries
    // the skipped paths up to it is about to be written, at once when the last ping written since
    // already carries them (it was taken while they were being counted). Uncounted ones stay for
    // the next master.
    void markCounted(uint64_t skippedMark);
    // Just before pings carrying skipped paths up to skipped (cumulative) are written.
    void onPingsWriting(uint64_t skipped);
    // The first records of the event sender's lane are about to be written (or went out, or were
    // dropped and counted): what a master killed after this wrote still reaches the collector.
    void onLaneWriting(uint64_t lane, uint64_t records);

private:
    struct Counted {
        uint64_t mark;  // UINT64_MAX until markCounted
        uint64_t entries;
    };
    struct Source {
        uint64_t handled = 0;  // handed over or held
        uint64_t held = 0;     // among handled, not parsed yet
        uint64_t written = 0;  // among handled, their events written
    };
    struct Book {
        Process process;
        // The source's handled count when the process's book began: those before were a gone
        // process's.
        uint64_t start = 0;
        // The process's entries booked before this master took them, and those it counted.
        uint64_t before = 0;
        std::deque<Counted> counted;  // taken, their count not yet in a ping being written
        uint64_t waiting = 0;         // the sum of counted
    };
    // The entry whose events are being committed.
    struct Begun {
        bool open = false;
        bool known = false;  // its lane and records before it known
        bool booked = false;
        uint32_t source = 0;
        uint64_t lane = 0;
        uint64_t records = 0;
    };
    // A held entry counted as a skipped path, waiting for a ping that carries it.
    struct CountedHeld {
        uint64_t mark;
        uint32_t source;
    };
    // Handed-over entries whose events wait for their lane's write.
    struct Unwritten {
        uint64_t lane;
        uint64_t records;
        uint32_t source;
        uint64_t entries;
    };
    void write(uint32_t source, const Book& book);
    // The book of a source with none yet, from the process that holds its port's slot.
    void bookOwner(uint32_t source);
    // entries of source handed over, with the commit mark taken before (known false: none).
    void handOver(uint32_t source, uint64_t entries, bool known, uint64_t lane, uint64_t records);
    // An entry handed over now: handOver unless a write booked it while it was begun.
    void handOverBegun(uint32_t source, bool known, uint64_t lane, uint64_t records);
    void markWritten(uint32_t source, uint64_t entries);
    void writeBook(uint32_t source);
    bool takeMark(uint64_t& lane, uint64_t& records);
    // Books the counted entries that the pings written carry.
    void release(uint32_t source, Book& book);
    Writer writer_;
    Owner owner_;
    std::mutex marksMutex_;
    CommitMark marks_;  // under marksMutex_
    std::mutex mutex_;
    uint32_t current_ = 0;
    // The skipped paths of the last pings written.
    uint64_t pinged_ = 0;
    std::unordered_map<uint32_t, Source> sources_;  // by source
    std::unordered_map<uint32_t, Book> books_;      // by source
    std::unordered_map<uint32_t, Process> owners_;  // by source, from noteOwner
    std::deque<Unwritten> unwritten_;               // in the order handed over
    size_t unwrittenLimit_ = MAX_UNWRITTEN;
    std::deque<CountedHeld> countedHeld_;           // in the order counted (marks grow)
    Begun begun_;
    std::unordered_map<uint64_t, uint64_t> told_;   // by lane: the records told written
};

}  // namespace agent::wsmaster
