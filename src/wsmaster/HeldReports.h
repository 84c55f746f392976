// The datagrams of sender processes that have not registered with this master yet, kept until
// they do: a sub-agent process sends from the moment it sees the master run, and its registration
// comes with its next keepalive. A process is its socket (the source port its datagrams come
// from) and its slave id; the children of one server share a slave id, and each registers on its
// own. Once a process registered its datagrams are handed back in arrival order; what waits
// longer than HOLD_MICROS is counted through the skipped-event reporter (a web-request entry or
// proxy enter as a skipped path, any other record as discarded), and so is what does not fit,
// except for web-request entries while books are kept: an entry the store does not keep is not
// booked, and the books of its process count it at its registration. A sender whose
// registration was refused is not ours: its datagrams are dropped uncounted while it stays
// refused, and its entries leave the books.
//
// With books (keepBooks), every web-request entry kept is noted as held by its source (handled,
// for the counts of a registration), booked once it is parsed or once a ping carries its count,
// and taken out again when dropped uncounted, so that a registration finds exactly the entries of
// its process this master handled.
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

class ReportBooks;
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

    // Books the entries kept and dropped (null: none). Not owned.
    void keepBooks(ReportBooks* books) { books_ = books; }

    // Keeps a copy of the datagram of the process (slaveId, source) (now: microseconds); false
    // when it was not kept: there was no room (counted, see above) or the sender was refused.
    bool hold(uint64_t slaveId, uint32_t source, uint16_t recordId, const uint8_t* bytes, uint32_t length, int64_t now);
    // The datagrams held for the process, oldest first; they leave the store.
    std::vector<std::vector<uint8_t>> take(uint64_t slaveId, uint32_t source);
    // The sender's registration was refused: what its processes sent is dropped uncounted.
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

    using Processes = std::unordered_map<uint32_t, std::deque<Held>>;  // by source

    void count(uint16_t recordId);
    // Drops uncounted; the entries leave the books.
    void dropAll(uint32_t source, std::deque<Held>& held);

    SkippedEventReporter* reporter_;
    ReportBooks* books_ = nullptr;
    std::unordered_map<uint64_t, Processes> held_;  // by slave id
    std::unordered_set<uint64_t> refused_;
    uint64_t bytes_ = 0;
    uint64_t count_ = 0;
    uint64_t counted_ = 0;
    int64_t lastExpiry_ = 0;
};

}  // namespace agent::wsmaster
