#include "technology/webserver/report/UdpReportSink.h"

#include <apr.h>
#include <apr_errno.h>
#include <apr_network_io.h>
#include <apr_time.h>


#include <cerrno>
#include <exception>

#include "platform/DatagramSocket.h"
#include "platform/FileHandle.h"
#include "technology/webserver/foundation/WebserverDebugFlags.h"
#include "technology/webserver/report/ReportProtocol.h"
#include "util/AutoLock.h"
#include "util/Log.h"

namespace technology::ws {

namespace {

const char* errorText(apr_status_t status, char* buffer, apr_size_t size) {
    return apr_strerror(status, buffer, size);
}

// Releases a mutex taken by a successful try.
class Held {
public:
    explicit Held(util::Mutex& mutex) : mutex_(mutex) {}
    ~Held() {
        try {
            mutex_.unlock();
        } catch (const std::exception&) {
        }
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

private:
    util::Mutex& mutex_;
};

}  // namespace

UdpReportSink::UdpReportSink(apr_pool_t* parent, util::Log* log, uint16_t port, MasterProbe probe,
                             int64_t readingAgeMicros)
    : log_(log),
      memory_(parent, "UdpReportSink"),
      mutex_(memory_.getPool(), "UdpReportSink"),
      port_(port),
      order_(std::make_unique<std::shared_mutex>()),
      probe_(std::move(probe)),
      watchMutex_(memory_.getPool(), "UdpReportSinkWatch"),
      readingAge_(readingAgeMicros > 0 ? readingAgeMicros : 0) {
    connect();
}

void UdpReportSink::connect() {
    auto connection = std::make_unique<util::SocketConnection>(log_, "127.0.0.1", port_, 0, 0, 65536);
    connection->connect(util::SocketConnection::TRANSPORT_PLAIN, nullptr, SOCK_DGRAM);
    connection->setSocketOption(APR_SO_NONBLOCK, 1);
    const apr_status_t status = connection->setSocketOption(APR_SO_SNDBUF, SEND_BUFFER_SIZE);
    if (status != APR_SUCCESS && util::Log::isLoggable(log_, util::Log::WARNING)) {
        char text[256];
        log_->log(util::Log::WARNING, "Could not raise UdpReportSink send buffer to 64 kB: %s",
                  errorText(status, text, sizeof(text)));
    }
    connection_ = std::move(connection);
    socket_ = connection_->getOsSocketFD();
}

UdpReportSink::~UdpReportSink() = default;

void UdpReportSink::afterForkChild() {
    mutex_.create();
    watchMutex_.create();
    watch_.forget();
    readPid_ = 0;
    // A lock one of the parent's threads held stays held in this copy: left as it is.
    order_.release();
    order_ = std::make_unique<std::shared_mutex>();
    // The master tells the processes' datagrams apart by their sockets. The parent's stays open
    // for the parent: this copy of it is only closed, never shut down (its object is left as it is).
    const int64_t inherited = socket_;
    util::SocketConnection* parents = connection_.release();
    try {
        connect();
        if (inherited >= 0) platform::closeDescriptor(static_cast<int>(inherited));
    } catch (const std::exception& e) {
        connection_.reset(parents);
        socket_ = inherited;
        util::Log::logAt(log_, util::Log::WARNING,
                         "Could not make the child's UDP report socket (%s); sending on the parent's", e.what());
    }
    sentEntries_.store(0, std::memory_order_relaxed);
    skippedPaths_.store(0, std::memory_order_relaxed);
    discarded_.store(0, std::memory_order_relaxed);
    skippedPathsAcknowledged_.store(0, std::memory_order_relaxed);
    discardedAcknowledged_.store(0, std::memory_order_relaxed);
}

uint16_t UdpReportSink::localPort() const { return platform::localPort(socket_); }

UdpReportSink::Losses UdpReportSink::getLosses() const {
    Losses losses;
    // The acknowledged counts first: read after the counts they could exceed them.
    losses.skippedPathsAcknowledged = skippedPathsAcknowledged_.load(std::memory_order_acquire);
    losses.discardedAcknowledged = discardedAcknowledged_.load(std::memory_order_acquire);
    losses.skippedPaths = skippedPaths_.load(std::memory_order_acquire);
    losses.discarded = discarded_.load(std::memory_order_acquire);
    return losses;
}

namespace {

// Raises acknowledged to the count whose low 32 bits are low, the nearest one at most total
// (nothing when there is none). acknowledged only grows.
void raiseAcknowledged(std::atomic<uint64_t>& acknowledged, uint64_t total, uint32_t low) {
    const uint64_t behind = static_cast<uint32_t>(static_cast<uint32_t>(total) - low);
    const uint64_t value = behind <= total ? total - behind : 0;
    uint64_t held = acknowledged.load(std::memory_order_relaxed);
    while (held < value && !acknowledged.compare_exchange_weak(held, value, std::memory_order_release)) {
    }
}

}  // namespace

void UdpReportSink::acknowledge(uint32_t skippedPaths, uint32_t discarded) {
    raiseAcknowledged(skippedPathsAcknowledged_, skippedPaths_.load(std::memory_order_acquire), skippedPaths);
    raiseAcknowledged(discardedAcknowledged_, discarded_.load(std::memory_order_acquire), discarded);
}

bool UdpReportSink::masterReads(bool wait) {
    if (!probe_) return true;
    // A thread that finds a reading under way takes the last one instead of waiting behind it:
    // the reading goes to /proc, and a server thread asleep on the lock behind it is slow to wake.
    // Its send counts as one made just before that reading.
    if (wait) {
        watchMutex_.lock();
    } else if (!watchMutex_.tryLockOnce()) {
        return lastReading_.load(std::memory_order_relaxed);
    }
    const Held held(watchMutex_);
    const int32_t pid = probe_();
    if (pid == 0) {
        lastReading_.store(true, std::memory_order_relaxed);
        return true;
    }
    std::chrono::steady_clock::time_point now;
    if (refused_.exchange(false, std::memory_order_relaxed)) readPid_ = 0;
    if (readingAge_ > 0 && pid > 0) {
        now = std::chrono::steady_clock::now();
        if (pid == readPid_ && now - readAt_ < std::chrono::microseconds(readingAge_)) return true;
    }
    const platform::ProcessWatch::State state = pid < 0 ? platform::ProcessWatch::State::GONE : watch_.check(pid);
    const bool there = state != platform::ProcessWatch::State::GONE && state != platform::ProcessWatch::State::STOPPED;
    readPid_ = there && readingAge_ > 0 ? pid : 0;
    readAt_ = now;
    lastReading_.store(there, std::memory_order_relaxed);
    return there;
}

uint16_t UdpReportSink::recordId(const uint8_t* bytes, uint64_t size) {
    return size >= 10 ? static_cast<uint16_t>(bytes[8] << 8 | bytes[9]) : UINT16_MAX;
}

void UdpReportSink::countLoss(uint16_t id, LossReason why) {
    static const char* const reasons[] = {"no master is reading", "the send failed", "the master was gone",
                                          "capture was off until a master had its collector's settings"};
    if (id == ReportProtocol::SUB_AGENT_PROPERTIES || id == UINT16_MAX) return;
    if (id == ReportProtocol::WEB_REQUEST_ENTRY) {
        skippedPaths_.fetch_add(1, std::memory_order_relaxed);
    } else {
        discarded_.fetch_add(1, std::memory_order_relaxed);
    }
    uint64_t folded = 0;
    util::AutoLock<util::Mutex> lock(mutex_);
    if (lossLines_[static_cast<int>(why)].admit(static_cast<int64_t>(apr_time_now()), folded)) {
        util::Log::logAt(
            log_, util::Log::WARNING,
            "Report records not sent (%s): %" APR_UINT64_T_FMT " requests and %" APR_UINT64_T_FMT
            " other records since start (%" APR_UINT64_T_FMT " more since the last message; suppressing for 60 s)",
            reasons[static_cast<int>(why)], static_cast<apr_uint64_t>(skippedPaths_.load(std::memory_order_relaxed)),
            static_cast<apr_uint64_t>(discarded_.load(std::memory_order_relaxed)), static_cast<apr_uint64_t>(folded));
    }
}

void UdpReportSink::countUncapturedRequest() {
    countLoss(ReportProtocol::WEB_REQUEST_ENTRY, LossReason::CAPTURE_UNSET);
}

bool UdpReportSink::send(const uint8_t* bytes, uint64_t size) {
    // A registration hands the counts over: it waits for a reading under way rather than take
    // the last one.
    const uint16_t id = recordId(bytes, size);
    const bool registration = id == ReportProtocol::SUB_AGENT_PROPERTIES;
    if (!masterReads(registration)) {
        countLoss(id, LossReason::NO_MASTER_READING);
        return false;
    }
    // A registration's sender holds the cut.
    if (registration) return sendCounted(id, bytes, size);
    const std::shared_lock<std::shared_mutex> order(*order_);
    return sendCounted(id, bytes, size);
}

bool UdpReportSink::sendCounted(uint16_t id, const uint8_t* bytes, uint64_t size) {
    const bool sent = sendOnce(bytes, size);
    if (!sent) {
        countLoss(id, LossReason::SEND_FAILED);
    } else if (id == ReportProtocol::WEB_REQUEST_ENTRY) {
        sentEntries_.fetch_add(1, std::memory_order_relaxed);
    }
    return sent;
}

bool UdpReportSink::sendOnce(const uint8_t* bytes, uint64_t size) {
    int32_t errorNumber = 0;
    const int64_t sent = platform::sendDatagram(socket_, bytes, size, errorNumber);
    if (sent < 0 && errorNumber == ECONNREFUSED) {
        // A datagram before this one found no socket on the port: the master is gone, and that
        // datagram is lost as well. Which one it was is a guess when threads send at once, so an
        // entry stays among the sent ones, which the next master's books count once; another
        // record is counted here.
        {
            util::AutoLock<util::Mutex> guard(watchMutex_);
            readPid_ = 0;
        }
        refused_.store(true, std::memory_order_relaxed);
        const uint16_t refused = lastSentId_.exchange(UINT16_MAX, std::memory_order_relaxed);
        if (refused != ReportProtocol::WEB_REQUEST_ENTRY) countLoss(refused, LossReason::MASTER_GONE);
    }
    if (sent >= 0) lastSentId_.store(recordId(bytes, size), std::memory_order_relaxed);
    if (sent < 0) {
        if (util::Log::isLoggable(log_, util::Log::WARNING)) {
            char text[256];
            log_->log(util::Log::WARNING, "Could not send UDP report data (%" APR_UINT64_T_FMT " B): %s",
                      static_cast<apr_uint64_t>(size), errorText(APR_FROM_OS_ERROR(errorNumber), text, sizeof(text)));
        }
        return false;
    }
    if (static_cast<uint64_t>(sent) == size) {
        if (isDebugFlagSet(WebserverDebugFlags::DEBUG_REPORT_PROTOCOL)) {
            util::Log::logAt(log_, util::Log::DEBUG, "Sent UDP report. report size=%" APR_UINT64_T_FMT,
                             static_cast<apr_uint64_t>(size));
        }
        return true;
    }
    util::Log::logAt(log_, util::Log::WARNING, "Couldn't send entire UDP report. report size=%" APR_UINT64_T_FMT ", sent size=%" APR_UINT64_T_FMT,
                     static_cast<apr_uint64_t>(size), static_cast<apr_uint64_t>(sent));
    return false;
}

}  // namespace technology::ws
