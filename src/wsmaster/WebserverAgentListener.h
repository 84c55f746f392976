// The master's end of the sub-agents' report datagrams: a UDP socket bound to 127.0.0.1 and the
// configured port, and the report queue between receiving and parsing.
//
// receive waits at most one second for datagrams, reads what the socket holds (up to
// RECEIVE_BATCH at once, each into a slot of 65500 bytes of its own), copies each datagram into a
// pooled report buffer sized to it and queues them under one lock with one wake-up (after a read
// that found fewer than a batch, the next one first waits GATHER_MICROS for more to gather);
// processNextReport parses the next record of the oldest datagram into a visitor. With
// the web-server flag debugtraffic every datagram is also appended to the traffic file
// "<log directory>/traffic_<pid>.wstraffic": records of u32 0xCAFECAFE, u32 length and the bytes,
// little-endian, no header. Header values that carry credentials (Authorization,
// Proxy-Authorization, Cookie, Set-Cookie), secret-named parameters and secret-named sub-agent
// properties are written as "***", and so are the values of secret-named parameters inside
// texts and header values (the query of a URL or a referer, a beacon's query text).
//
// The kernel's count of datagrams that the socket dropped for want of room (the master did not
// read in time, or was stopped) comes with every datagram; each drop, and each datagram longer
// than a report buffer, is counted through the skipped-event reporter and the count logged at
// most once a minute.
//
// Threads: the receive loop calls receive, the report thread processNextReport; openTrafficLog
// runs on the receive loop. getQueueSize and the counts on any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "util/AprPool.h"
#include "util/String.h"
#include "wsmaster/HeldReports.h"
#include "wsmaster/ReportBooks.h"
#include "wsmaster/ReportProtocolQueue.h"

namespace util {
class AprSocket;
class Log;
}  // namespace util

namespace platform {
struct ReceivedDatagram;
}

namespace technology::ws {
class ReportProtocol;
class RequestVisitor;
}  // namespace technology::ws

namespace agent::wsmaster {

class SkippedEventReporter;

// The datagram as the traffic file shows it: every record written again with its credentials
// masked, event blocks byte for byte with the secret values in their texts overwritten by '*'.
// A record that cannot be read ends the copy there; a datagram longer than a report buffer gives
// nothing.
std::vector<uint8_t> maskedTrafficCopy(const uint8_t* bytes, uint32_t length);

class WebserverAgentListener {
public:
    static constexpr uint32_t TRAFFIC_MAGIC = 0xCAFECAFE;
    // The traffic file holds what the sub-agents captured: read by the account and, as every log
    // file, by others; written by the account alone.
    static constexpr unsigned TRAFFIC_FILE_MODE = 0644;
    static constexpr int32_t MALFORMED_MESSAGE_INTERVAL_SECONDS = 120;
    static constexpr int64_t RECEIVE_TIMEOUT_MICROS = 1000000;
    static constexpr uint32_t RECEIVE_BATCH = 32;
    // After a read that found fewer than a batch, the next one waits this long first: at a
    // moderate rate datagrams are then read and handed on in groups, not with two wake-ups each.
    static constexpr int64_t GATHER_MICROS = 1000;

    // log and reporter are not owned (either may be null); port 0 takes a free port. Throws
    // util::AprException when the address cannot be had or a socket call fails (a port in use
    // among them), std::bad_alloc.
    WebserverAgentListener(int32_t lowWatermark, int32_t highWatermark, util::Log* log, uint16_t port,
                           SkippedEventReporter* reporter, const util::String& logDirectory,
                           ReportProtocolQueue::Clock clock = nullptr);
    virtual ~WebserverAgentListener();
    WebserverAgentListener(const WebserverAgentListener&) = delete;
    WebserverAgentListener& operator=(const WebserverAgentListener&) = delete;

    // Never throws.
    void receive();
    // The record's size; 0 when no datagram came or the datagram was malformed (dropped whole).
    uint32_t processNextReport(technology::ws::RequestVisitor& visitor);
    // Follows debugtraffic: opens or closes the traffic file.
    void openTrafficLog();
    // With a check (true when the master knows the slave id), the datagrams of a sender process
    // (its socket, by the port they come from, and its slave id) that has not registered with
    // this master under a slave id it knows are held until that registration and then parsed in
    // arrival order (HeldReports): the books learn which process a socket is only from its
    // registration, so no entry of it becomes events before. Null: they are parsed, and dropped
    // by the visitor, at once. Report thread.
    void holdUnknownSenders(std::function<bool(uint64_t)> known) {
        known_ = std::move(known);
        registered_.clear();
    }
    const HeldReports& getHeldReports() const { return held_; }
    // The books the entries handled (parsed or held) go to, by the port they came from and the
    // process that held the port's books slot when the datagram was first looked at (null:
    // none): a port that passed to a new process since is another source, held until that process
    // registers, so that its entries are never taken for the earlier process's, nor the
    // earlier one's for its. Report thread.
    void keepBooks(ReportBooks* books) {
        books_ = books;
        held_.keepBooks(books);
        owners_.clear();
    }

    ReportProtocolQueue& getQueue() { return *queue_; }
    uint32_t getQueueSize() const { return queue_->size(); }
    // Datagrams dropped as malformed since construction (report thread).
    uint64_t getMalformedCount() const { return malformed_.load(std::memory_order_relaxed); }
    // Datagrams the socket dropped before they were read, as the kernel counted them.
    uint64_t getSocketDropCount() const { return socketDrops_.load(std::memory_order_relaxed); }
    // Datagrams longer than a report buffer, dropped whole.
    uint64_t getOversizedCount() const { return oversized_.load(std::memory_order_relaxed); }
    static constexpr int64_t LOSS_MESSAGE_INTERVAL_MICROS = 60 * 1000000LL;
    // The bound port.
    uint16_t getPort() const { return port_; }
    // "<log directory>/traffic_<pid>.wstraffic"; empty without a log directory.
    util::String getTrafficFilePath() const;

private:
    bool takesDebug(uint64_t flag) const;
    // The process on source registered with this master as slaveId, which the master knows.
    bool registered(uint32_t source, uint64_t slaveId) const;
    // The books' source of a datagram from port: the port with, above its bits, which of the
    // port's slot owners in turn held the slot now (ReportBooks::noteOwner).
    uint32_t ownedSource(uint32_t port);
    void dumpTraffic(const uint8_t* bytes, uint32_t length);
    void dropCurrent();
    // Parses every record of the datagram held from source into visitor; malformed data ends it,
    // counted. A held entry is handled either way.
    void parseHeld(uint32_t source, const std::vector<uint8_t>& datagram, technology::ws::RequestVisitor& visitor);
    void countMalformed(const std::exception& error);
    // Counts a datagram's losses and, when it is whole, copies it into report and dumps it; true
    // when it is to be queued.
    bool takeDatagram(technology::ws::ReportProtocol* report, const uint8_t* bytes,
                      const platform::ReceivedDatagram& datagram);
    // Counts what the kernel and the size check lost; logs at most once a minute.
    void countLosses(uint64_t socketDrops, uint64_t oversized);

    util::AprPool pool_;
    util::Log* log_;  // not owned
    util::String logDirectory_;
    std::unique_ptr<ReportProtocolQueue> queue_;
    std::unique_ptr<util::AprSocket> socket_;
    uint16_t port_ = 0;
    technology::ws::ReportProtocol* current_ = nullptr;  // the report thread's
    std::FILE* traffic_ = nullptr;
    ReportProtocolQueue::Clock clock_;
    int64_t lastMalformedMessage_ = 0;
    std::atomic<uint64_t> malformed_{0};
    SkippedEventReporter* reporter_;  // not owned
    int64_t nativeSocket_ = -1;
    bool dropCountEnabled_ = false;
    uint32_t lastDropCount_ = 0;  // the receive loop's
    std::atomic<uint64_t> socketDrops_{0};
    std::atomic<uint64_t> oversized_{0};
    bool gather_ = false;               // the receive loop's
    std::unique_ptr<uint8_t[]> slots_;  // the receive loop's: RECEIVE_BATCH datagrams of 65500 bytes
    uint64_t unloggedSocketDrops_ = 0;  // the receive loop's
    uint64_t unloggedOversized_ = 0;
    int64_t lastLossMessage_ = 0;
    util::String malformedSuffix_;
    std::function<bool(uint64_t)> known_;  // the report thread's
    ReportBooks* books_ = nullptr;         // the report thread's
    HeldReports held_;                     // the report thread's
    // The report thread's: the slave id of the process registered on each source.
    std::unordered_map<uint32_t, uint64_t> registered_;
    // The report thread's, by port: the slot's owner last seen and its turn (a source's high bits,
    // which come round after OWNER_TURNS owners).
    struct PortOwner {
        uint32_t pid = 0;
        uint32_t token = 0;
        uint32_t turn = 0;
    };
    static constexpr uint32_t OWNER_TURNS = 4;
    std::unordered_map<uint32_t, PortOwner> owners_;
};

}  // namespace agent::wsmaster
