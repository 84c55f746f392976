// The master's books of the web-request entries of each sub-agent process: how many of them this
// master handled (turned into events, counted as skipped, or held until their sender registered),
// told apart by the socket they came from (its port); each process's registration tells how many
// it sent before it on that socket, and the entries it sent that no master handled (they were in
// the socket or the queue of a master that was killed, or sent to no socket) are counted as
// skipped paths once. What a process's entries are booked up to goes into the segment's books
// slot of the process as each is handled, and the entries counted at a registration once a ping
// that carries their count is about to be written, so that the next master, which takes the
// books over, never books an entry twice; what a killed master had handled but not yet sent on
// goes with it.
//
// Threads: noteEntry, forgetEntry, setCurrentSource, registration and markCounted on the report
// thread; onPingsWriting on the event sender's consumer thread. One mutex guards everything.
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

    // writer null: nothing is written.
    explicit ReportBooks(Writer writer = nullptr) : writer_(std::move(writer)) {}

    // An entry record from source handled.
    void noteEntry(uint32_t source);
    // An entry noted before was dropped uncounted after all (held for a sender then refused).
    void forgetEntry(uint32_t source);
    // The source of the registration the report thread parses now (0: none).
    void setCurrentSource(uint32_t source);
    // A registration of process from the current source, which had sent sentEntries entries before
    // it. bookedBefore: the low 32 bits of what earlier masters booked for it (from its slot); absent
    // when it has no slot. The entries to count as skipped paths; afterwards the process's entries
    // are booked up to sentEntries.
    uint64_t registration(const Process& process, uint64_t sentEntries, bool bookedBeforeKnown, uint32_t bookedBefore);
    // The count of the last registration's entries has been counted at the event sender, up to its
    // skipped-path mark (EventSender::getCountedDropMark): they are booked once a ping that carries
    // the skipped paths up to it is about to be written, at once when the last ping written since
    // already carries them (it was taken while they were being counted). Uncounted ones stay for
    // the next master.
    void markCounted(uint64_t skippedMark);
    // Just before pings carrying skipped paths up to skipped (cumulative) are written.
    void onPingsWriting(uint64_t skipped);

private:
    struct Counted {
        uint64_t mark;  // UINT64_MAX until markCounted
        uint64_t entries;
    };
    struct Book {
        Process process;
        uint64_t offset = 0;  // handled of the source + offset: what this master took (modulo 2^64)
        std::deque<Counted> counted;  // taken, their count not yet in a ping being written
        uint64_t waiting = 0;         // the sum of counted
    };
    void write(uint32_t source, const Book& book);
    // Books the counted entries that the pings written carry.
    void release(uint32_t source, Book& book);
    Writer writer_;
    std::mutex mutex_;
    uint32_t current_ = 0;
    // The skipped paths of the last pings written.
    uint64_t pinged_ = 0;
    std::unordered_map<uint32_t, uint64_t> handled_;  // by source
    std::unordered_map<uint32_t, Book> books_;        // by source
};

}  // namespace agent::wsmaster
