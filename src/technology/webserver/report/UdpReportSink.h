// Sends each finished report record as one datagram to the master on 127.0.0.1 and its port.
// The socket is connected once and non-blocking, and each send asks not to wait, so a server
// thread never waits for the network; a record that cannot go out at once is lost and logged.
//
// With a master probe (the master's process id from the segment) no record is sent while no
// master is there to read it: the last one detached, or its process is gone or stopped; before
// any master attached every record is sent. Such records, and those whose send failed, are
// counted by kind: web-request entries as skipped paths, every other record but the registration
// (which the keepalive repeats) as discarded. The entries that went out are counted as well: the
// registration carries their number as of its own send (RegistrationCut orders it among the
// process's sends), so that a master books those that reached no master. The counts run from the
// process start and stay the
// sub-agent's own until a master acknowledges them: the acknowledged counts are those a master
// told the collector of (it writes them into the segment once a ping carried them), so that any
// master takes only the rest, and a master killed before its ping leaves its part to the next
// one. The registration carries both, under the names of
// technology/webserver/report/ReportLosses.h. The losses are logged at most once a minute.
//
// Threads: send may be called from any thread. The master's state is read and applied under the
// watch's mutex, so states apply in the order they were read; a send that finds a reading under
// way takes the last reading rather than wait for it (a registration waits). With a reading age, a running master's
// state read less than that long ago holds for the sends after it (a master stopped meanwhile
// finds their datagrams in its socket when it goes on); the master's process id is read at every
// send. A send the kernel answers with "connection refused" tells that a datagram sent before
// found no master (it was killed within the reading's age): that one is counted as lost too, by
// the kind of the last record that went out (an entry leaves the sent ones), and the next send
// reads the master's state again. The datagrams go out under the shared side of the order lock
// (the kernel sends each whole on the one socket), a registration under its exclusive side; the
// sink's mutex guards the loss lines. A child after a fork sends on a socket of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "platform/ProcessWatch.h"
#include "technology/webserver/report/ReportSink.h"
#include "util/AprPool.h"
#include "util/LinePeriod.h"
#include "util/Mutex.h"
#include "util/SocketConnection.h"

namespace util {
class Log;
}

namespace technology::ws {

class UdpReportSink : public ReportSink {
public:
    static constexpr uint16_t DEFAULT_PORT = 8001;
    static constexpr int32_t SEND_BUFFER_SIZE = 65536;
    // The active master's process id; its negative once it detached; 0 before any attached.
    using MasterProbe = std::function<int32_t()>;

    // Held while a registration is written and sent: the entries counted as sent are those that
    // went out before it on the socket.
    class RegistrationCut {
    public:
        explicit RegistrationCut(UdpReportSink& sink) : lock_(*sink.order_), sink_(sink) {}
        uint64_t sentEntries() const { return sink_.sentEntries_.load(std::memory_order_relaxed); }

    private:
        std::unique_lock<std::shared_mutex> lock_;
        UdpReportSink& sink_;
    };

    struct Losses {
        uint64_t skippedPaths = 0;
        uint64_t discarded = 0;
        // The parts of the counts a master acknowledged.
        uint64_t skippedPathsAcknowledged = 0;
        uint64_t discardedAcknowledged = 0;
    };

    // How long a sub-agent's sends take a running master's state as read (the reading of /proc
    // costs about as much as the send itself; a process that sends a datagram a millisecond or
    // more apart, a PHP worker for one, would read it at nearly every send with a shorter age).
    static constexpr int64_t MASTER_READING_AGE_MICROS = 10000;

    // Raises util::ConnectionError when the socket cannot be made. Without a probe every record
    // is sent. readingAgeMicros 0: the master's state is read for every send.
    UdpReportSink(apr_pool_t* parent, util::Log* log, uint16_t port, MasterProbe probe = nullptr,
                  int64_t readingAgeMicros = 0);
    ~UdpReportSink() override;

    bool send(const uint8_t* bytes, uint64_t size) override;
    // The child's counts start at 0: the parent's are its own. It reads the master's state
    // through a file of its own.
    void afterForkChild() override;

    // A web request that was not captured while no master had its collector's settings: a
    // skipped path, as an entry that no master read.
    void countUncapturedRequest();

    // The local port of the report socket (0 when unknown): no other running process's socket
    // has it.
    uint16_t localPort() const;

    Losses getLosses() const;
    // A master's acknowledgement: the low 32 bits of the counts it told the collector of. The
    // acknowledged counts only grow, and never past the counts.
    void acknowledge(uint32_t skippedPaths, uint32_t discarded);

private:
    // Reads the master's state and applies it: false while no master is there to read. Without
    // wait a reading under way answers with the last one.
    bool masterReads(bool wait);
    static uint16_t recordId(const uint8_t* bytes, uint64_t size);
    bool sendOnce(const uint8_t* bytes, uint64_t size);
    bool sendCounted(uint16_t recordId, const uint8_t* bytes, uint64_t size);
    void connect();
    // Why a record was not sent; each reason's line has a period of its own, so that one reason's
    // line never holds back another's.
    enum class LossReason { NO_MASTER_READING, SEND_FAILED, MASTER_GONE, CAPTURE_UNSET, COUNT };
    void countLoss(uint16_t recordId, LossReason why);

    util::Log* log_;
    util::AprPool memory_;
    util::Mutex mutex_;
    uint16_t port_;
    std::unique_ptr<util::SocketConnection> connection_;
    // Shared by the sends, exclusive for a registration (RegistrationCut). A child after a fork
    // makes its own (the parent's may have been held by one of its threads).
    std::unique_ptr<std::shared_mutex> order_;
    std::atomic<uint64_t> sentEntries_{0};
    int64_t socket_ = -1;  // connection_'s descriptor, connected to the master's address
    MasterProbe probe_;
    util::Mutex watchMutex_;
    platform::ProcessWatch watch_;  // under watchMutex_
    int64_t readingAge_;            // microseconds
    int32_t readPid_ = 0;           // the pid of the last reading of a running master, under watchMutex_
    std::chrono::steady_clock::time_point readAt_;  // when that reading was made, under watchMutex_
    std::atomic<bool> lastReading_{true};  // what the last reading answered; written under watchMutex_
    // The kernel refused a datagram sent before (no socket on the master's port): the reading
    // held for its age is read again.
    std::atomic<bool> refused_{false};
    std::atomic<uint16_t> lastSentId_{UINT16_MAX};  // the record id of the last datagram that went out
    std::atomic<uint64_t> skippedPaths_{0};
    std::atomic<uint64_t> discarded_{0};
    std::atomic<uint64_t> skippedPathsAcknowledged_{0};
    std::atomic<uint64_t> discardedAcknowledged_{0};
    util::LinePeriod lossLines_[static_cast<int>(LossReason::COUNT)];  // by reason, under mutex_
};

}  // namespace technology::ws
