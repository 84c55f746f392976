// The datagrams of senders the master does not know yet, kept until they register: a sub-agent
// sends from the moment it sees the master run, and its registration comes with its next
// keepalive. Once it is registered its datagrams are handed back in arrival order; what does not
// fit, and what waits longer than HOLD_MICROS, is counted through the skipped-event reporter
// (a web-request entry or proxy enter as a skipped path, any other record as discarded). A sender
// whose registration was refused is not ours: its datagrams are dropped uncounted while it stays
// refused.
//
// Entries and proxy enters are kept while the datagrams held take less than MAX_BYTES; the other
// records get another quarter of it, so that the exits of the entries kept find room.
//
// Threads: the report thread alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace agent::wsmaster {

class SkippedEventReporter;

class HeldReports {
public:
    static constexpr uint64_t MAX_BYTES = 32ull * 1024 * 1024;
    static constexpr int64_t HOLD_MICROS = 30 * 1000000LL;
    static constexpr size_t MAX_REFUSED = 4096;

    // reporter is not owned (may be null).
    explicit HeldReports(SkippedEventReporter* reporter) : reporter_(reporter) {}

    // The record id and slave id of a datagram whose records are routed by their sender; false
    // for the others (registrations, event blocks, end-user actions, short datagrams).
    static bool routedSender(const uint8_t* bytes, uint32_t length, uint16_t& recordId, uint64_t& slaveId);

    // Keeps a copy of the datagram (now: microseconds), or counts it when there is no room or the
    // sender was refused.
    void hold(uint64_t slaveId, uint16_t recordId, const uint8_t* bytes, uint32_t length, int64_t now);
    // The datagrams held for slaveId, oldest first; they leave the store.
    std::vector<std::vector<uint8_t>> take(uint64_t slaveId);
    // The sender's registration was refused: what it sent is dropped uncounted.
    void refuse(uint64_t slaveId);
    // The sender registered.
    void accept(uint64_t slaveId) { refused_.erase(slaveId); }
    // Counts and drops what waited longer than HOLD_MICROS.
    void expire(int64_t now);

    uint64_t heldBytes() const { return bytes_; }
    uint64_t heldCount() const { return count_; }
    // Counted since construction: kept for too long or without room.
    uint64_t countedCount() const { return counted_; }

private:
    struct Held {
        int64_t since;
        uint16_t recordId;
        std::vector<uint8_t> bytes;
    };

    void count(uint16_t recordId);
    // Drops uncounted.
    void dropAll(std::deque<Held>& held);

    SkippedEventReporter* reporter_;
    std::unordered_map<uint64_t, std::deque<Held>> held_;
    std::unordered_set<uint64_t> refused_;
    uint64_t bytes_ = 0;
    uint64_t count_ = 0;
    uint64_t counted_ = 0;
    int64_t lastExpiry_ = 0;
};

}  // namespace agent::wsmaster
