// The master's books of the web-request entries of each sub-agent process: how many of them this
// master handled (turned into events, counted as skipped, or held until their sender registered),
// told apart by the socket they came from (its port); each process's registration tells how many
// it sent before it on that socket, and the entries it sent that no master handled (they were in
// the socket or the queue of a master that was killed, or sent to no socket) are counted as
// skipped paths once. What a process's entries are booked up to goes into the segment's books
// slot of the process as each is handled, so that the next master, which takes the books over,
// never books an entry twice; what a killed master had handled but not yet sent on goes with it.
//
// Threads: the report thread's (one mutex guards the books all the same).
#pragma once

#include <cstdint>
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
    // The source of the registration the report thread parses now (0: none).
    void setCurrentSource(uint32_t source);
    // A registration of process from the current source, which had sent sentEntries entries before
    // it. bookedBefore: the low 32 bits of what earlier masters booked for it (from its slot); absent
    // when it has no slot. The entries to count as skipped paths; afterwards the process's entries
    // are booked up to sentEntries.
    uint64_t registration(const Process& process, uint64_t sentEntries, bool bookedBeforeKnown, uint32_t bookedBefore);

private:
    struct Book {
        Process process;
        uint64_t offset = 0;  // booked = handled of the source + offset (modulo 2^64)
    };
    Writer writer_;
    std::mutex mutex_;
    uint32_t current_ = 0;
    std::unordered_map<uint32_t, uint64_t> handled_;  // by source
    std::unordered_map<uint32_t, Book> books_;        // by source
};

}  // namespace agent::wsmaster
