/*
 * Receives report datagrams on a loopback UDP socket, queues them in pooled buffers and feeds
 * their records one at a time to a visitor. The receive loop and the report thread meet at the
 * queue: one fills buffers and pushes them, the other pops one and keeps it in current_ until its
 * last record is read. Once holdUnknownSenders has set a check, datagrams of unregistered
 * processes are set aside and replayed after their registration. Once keepBooks has set the books,
 * the parse of an entry is bracketed by calls to them. Traffic logging writes its masked copy on
 * the receiving side, before the datagram is queued.
 */
#include "wsmaster/WebserverAgentListener.h"

#include <apr_errno.h>
#include <apr_network_io.h>
#include <apr_time.h>

#include <cstring>
#include <string>
#include <vector>

#include "agent/communication/Buffer.h"
#include "platform/DatagramSocket.h"
#include "platform/FileHandle.h"
#include "platform/Thread.h"
#include "technology/webserver/foundation/WebserverDebugFlags.h"
#include "technology/webserver/report/ReportProtocol.h"
#include "technology/webserver/report/ReportSink.h"
#include "util/AprException.h"
#include "util/AprSocket.h"
#include "util/ConnectionError.h"
#include "util/Log.h"
#include "util/SecretMasking.h"
#include "wsmaster/SubAgentRegistry.h"

namespace agent::wsmaster {

namespace {

using technology::ws::ReportProtocol;
using technology::ws::WebserverDebugFlags;
using technology::ws::RequestVisitor;

// The text is written into the caller's buffer, so the result is valid only as long as that buffer
// is.
const char* statusText(apr_status_t status, char* buffer, apr_size_t size) { return apr_strerror(status, buffer, size); }

// Needs four readable bytes. Each byte is widened before its shift so that the top one cannot run
// into a sign bit: 00 00 01 02 gives 258.
uint32_t bigEndian32(const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
           static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
}

// Takes the low byte first, whatever the byte order of the machine: 0xCAFECAFE is appended as FE
// CA FE CA.
void putLittleEndian(std::vector<uint8_t>& out, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

// Gathers what a report writer sends in memory; several sends simply follow one another in out.
class CaptureSink : public technology::ws::ReportSink {
public:
    bool send(const uint8_t* bytes, uint64_t size) override {
        out.insert(out.end(), bytes, bytes + size);
        return true;
    }
    std::vector<uint8_t> out;
};

// Writes what it is told again through a report writer, with credentials as "***".
class MaskingVisitor : public RequestVisitor {
public:
    explicit MaskingVisitor(ReportProtocol& writer) : w_(writer) {}

    void beginWebRequestEntry(uint64_t slaveId) override { w_.beginWebRequestEntry(slaveId); }
    void endWebRequestEntry() override { w_.endWebRequestEntry(); }
    void beginWebRequestExit(uint64_t slaveId) override { w_.beginWebRequestExit(slaveId); }
    void endWebRequestExit() override { w_.endWebRequestExit(); }
    void beginEndUserAction(uint64_t slaveId) override { w_.beginEndUserAction(slaveId); }
    void endEndUserAction() override { w_.endEndUserAction(); }
    void beginMobileEndUserAction(uint64_t slaveId) override { w_.beginMobileEndUserAction(slaveId); }
    void endMobileEndUserAction() override { w_.endMobileEndUserAction(); }
    void sendProxyEnter(const technology::ws::ProxyEnterReport& report) override { w_.sendProxyEnter(report); }
    void sendProxyExit(const technology::ws::ProxyExitReport& report) override { w_.sendProxyExit(report); }
    // The report is const and belongs to the parser, so the values are masked in a copy and the
    // copy is written.
    void sendSubAgentProperties(const technology::ws::SubAgentProperties& properties) override {
        technology::ws::SubAgentProperties masked = properties;
        for (auto& entry : masked.properties) {
            entry.second = util::maskPropertyValue(entry.first.c_str(), entry.second.c_str()).c_str();
        }
        w_.sendSubAgentProperties(masked);
    }
    void sendWebserverMetrics(const technology::ws::WebserverMetricsReport& report) override {
        w_.sendWebserverMetrics(report);
    }
    void sendSubAgentStatus(uint64_t slaveId, uint32_t status) override { w_.sendSubAgentStatus(slaveId, status); }
    // URLs, queries, referers and beacon texts carry parameters: secret-named ones are masked
    // in every text.
    void putString(uint16_t key, const char* text) override { putUtf8String(key, text); }
    void putUtf8String(uint16_t key, const char* text) override {
        // The masked temporary lives until the end of this full expression, so its c_str() is
        // still valid during the call. A null text is passed on as null and not masked.
        w_.putUtf8String(key, text != nullptr ? util::maskQuerySecrets(text).c_str() : text);
    }
    void putStringPair(uint16_t key, const char* name, const char* value) override {
        // A null value has nothing to mask and is written as null, so the copy still shows that it
        // was absent.
        if (value == nullptr) {
            w_.putStringPair(key, name, value);
        } else {
            w_.putStringPair(key, name, util::maskDebugHeaderValue(name, value).c_str());
        }
    }
    void putLong(uint16_t key, int64_t value) override { w_.putLong(key, value); }
    void putInt(uint16_t key, int32_t value) override { w_.putInt(key, value); }
    void putBlob(uint16_t key, const util::Bin& blob) override { w_.putBlob(key, blob); }
    // Event blocks are copied by maskedTrafficCopy itself.
    communication::ByteBuffer* beginEventBlock() override { return nullptr; }
    void ensureSpace() override {}
    void endEventBlock() override {}

private:
    ReportProtocol& w_;
};

}  // namespace

// Walks the datagram record by record. The reader works on its own copy of the bytes at the same
// offsets, which is why its position can be used as an index into the original. Ordinary records
// are parsed and written anew, so their size may change; event records are copied with their size
// kept. Fewer than ten bytes left over, too few for a record header, are not copied.
std::vector<uint8_t> maskedTrafficCopy(const uint8_t* bytes, uint32_t length) {
    std::vector<uint8_t> out;
    // Checked before the memcpy, as the reader's storage is taken to hold no more than CAPACITY
    // bytes.
    if (length > ReportProtocol::CAPACITY) return out;
    ReportProtocol reader(nullptr, nullptr);
    std::memcpy(reader.getStorage(), bytes, length);
    reader.prepareParse(length);
    try {
        uint32_t remaining = length;
        while (remaining >= 10) {
            const uint32_t start = reader.getBuffer().position();
            // The header has the version in bytes 0 to 3, the size in 4 to 7 and the record id in
            // 8 and 9, all big-endian.
            const uint16_t id = static_cast<uint16_t>(bytes[start + 8] << 8 | bytes[start + 9]);
            if (id == ReportProtocol::REPORT_LINXI) {
                const uint32_t size = bigEndian32(bytes + start + 4);
                // The size comes from the datagram, so it is bounded on both sides before it is
                // used: below 10 the subtraction of the header would wrap around, and above
                // remaining the copy would read past the input.
                if (bigEndian32(bytes + start) != ReportProtocol::VERSION || size < 10 || size > remaining) break;
                // Events are kept byte for byte; the captured values in their texts become '*'.
                const size_t at = out.size();
                out.insert(out.end(), bytes + start, bytes + start + size);
                // Only the part after the ten header bytes is masked: a record of 50 bytes has 40
                // scanned. Masking in place keeps the length, so the size in the copied header
                // still holds.
                util::maskQuerySecretsInPlace(reinterpret_cast<char*>(out.data() + at + 10), size - 10);
                // The reader did not parse this record, so its position is moved by hand, in step
                // with remaining; otherwise the next turn would look at the same record again.
                reader.getBuffer().setPosition(start + size);
                remaining -= size;
                continue;
            }
            // Each record gets a sink of its own, appended only after parse has returned. A record
            // that throws halfway therefore leaves no fragment in the copy.
            CaptureSink sink;
            ReportProtocol writer(nullptr, &sink);
            MaskingVisitor masking(writer);
            reader.parse(&masking, &remaining);
            out.insert(out.end(), sink.out.begin(), sink.out.end());
        }
    } catch (const std::exception&) {
        // What was read so far is kept.
    }
    return out;
}

// Sets up the queue, the receive slots and the bound socket. If a step throws, the destructor does
// not run and the members already built clean up after themselves; the traffic file, a raw handle,
// is therefore opened as the very last step.
WebserverAgentListener::WebserverAgentListener(int32_t lowWatermark, int32_t highWatermark, util::Log* log,
                                               uint16_t port, SkippedEventReporter* reporter,
                                               const util::String& logDirectory, ReportProtocolQueue::Clock clock)
    : pool_(static_cast<apr_pool_t*>(nullptr), "WebserverAgentListener"),
      log_(log),
      logDirectory_(logDirectory),
      clock_(clock ? clock : [] { return static_cast<int64_t>(apr_time_now()); }),
      reporter_(reporter),
      held_(reporter) {
    queue_ = std::make_unique<ReportProtocolQueue>(log, lowWatermark, highWatermark, reporter, clock);
    // Not zeroed: the pages a datagram never reaches are not taken.
    slots_.reset(new uint8_t[static_cast<size_t>(RECEIVE_BATCH) * ReportProtocol::CAPACITY]);

    // The sub-agents send to 127.0.0.1; "localhost" may resolve to ::1 first.
    apr_sockaddr_t* address = nullptr;
    apr_status_t status = apr_sockaddr_info_get(&address, "127.0.0.1", APR_INET, port, 0, pool_);
    if (status != APR_SUCCESS) {
        if (log_ != nullptr) {
            log_->log(util::Log::WARNING, "Can't resolve '127.0.0.1' (error = %d) => aborting",
                      static_cast<int>(status));
        }
        throw util::AprException(status);
    }
    socket_ = std::make_unique<util::AprSocket>(APR_INET, SOCK_DGRAM, APR_PROTO_UDP, pool_);
    // No reuse-address: another local process must not share the port and read the reports.
    status = socket_->bind(address);
    if (status != APR_SUCCESS) throw util::AprException(status);

    // Tried from the largest down, and the first size the socket accepts is kept: 2 GiB less one
    // byte, 1 MiB, 512 KiB, 256 KiB. Refusal of all four is only logged, since the socket works
    // with its default too.
    static const apr_int32_t sizes[] = {0x7fffffff, 0x100000, 0x80000, 0x40000};
    bool sized = false;
    for (apr_int32_t size : sizes) {
        if (socket_->setOption(APR_SO_RCVBUF, size) == APR_SUCCESS) {
            sized = true;
            break;
        }
    }
    if (!sized && log_ != nullptr) {
        log_->log(util::Log::WARNING, "Can't set socket receive buffer length; using OS default setting");
    }
    status = socket_->setTimeout(RECEIVE_TIMEOUT_MICROS);
    if (status != APR_SUCCESS) throw util::AprException(status);
    // Batched reads and the drop count go through the platform layer, which takes the native
    // handle, not the APR socket.
    apr_os_sock_t native = -1;
    status = socket_->getNativeHandle(&native);
    if (status != APR_SUCCESS) throw util::AprException(status);
    nativeSocket_ = static_cast<int64_t>(native);
    dropCountEnabled_ = platform::enableDropCount(nativeSocket_);
    if (!dropCountEnabled_ && log_ != nullptr) {
        log_->log(util::Log::WARNING,
                  "Can't have the UDP socket's drop count; report datagrams the socket drops are not counted");
    }

    // The port is read back from the socket because a configured port of 0 leaves the choice to
    // the system.
    apr_sockaddr_t* bound = nullptr;
    if (socket_->getAddress(&bound, APR_LOCAL) == APR_SUCCESS && bound != nullptr) {
        port_ = static_cast<uint16_t>(bound->port);
    }
    openTrafficLog();
}

// The report in current_ was popped from the queue and is deleted here. The socket was made from
// pool_, so it is let go while the pool still exists; pool_ is the first member and so is
// destroyed last. Both loops must have ended before this runs.
WebserverAgentListener::~WebserverAgentListener() {
    if (traffic_ != nullptr) std::fclose(traffic_);
    delete current_;
    queue_.reset();
    socket_.reset();
}

// Callers write to log_ without a null check after a true result, so they rely on isLoggable
// refusing a null log.
bool WebserverAgentListener::takesDebug(uint64_t flag) const {
    return WebserverDebugFlags::isSet(flag) && util::Log::isLoggable(log_, util::Log::DEBUG);
}

util::String WebserverAgentListener::getTrafficFilePath() const {
    if (logDirectory_.isEmpty()) return util::String();
    return util::String().format("%s/traffic_%d.wstraffic", logDirectory_.c_str(),
                                 static_cast<int>(platform::currentProcessId()));
}

// Brings the file into line with the flag and does nothing when they already agree. It runs for
// every datagram that is to be queued, so a changed flag takes effect with the next one, and a
// file that could not be opened is tried again then.
void WebserverAgentListener::openTrafficLog() {
    const bool on = WebserverDebugFlags::isSet(WebserverDebugFlags::DEBUG_TRAFFIC);
    if (!on) {
        if (traffic_ != nullptr) {
            if (util::Log::isLoggable(log_, util::Log::DEBUG)) {
                log_->log(util::Log::DEBUG, "[debugTraffic] Stopping UDP traffic logging");
            }
            std::fclose(traffic_);
            traffic_ = nullptr;
        }
        return;
    }
    if (traffic_ != nullptr) return;
    const util::String path = getTrafficFilePath();
    const bool debug = util::Log::isLoggable(log_, util::Log::DEBUG);
    if (path.isEmpty()) {
        if (debug) log_->log(util::Log::DEBUG, "[debugTraffic] Unable to log traffic, path could not be established");
        return;
    }
    std::string error;
    traffic_ = platform::openForAppend(path.c_str(), TRAFFIC_FILE_MODE, error);
    if (traffic_ != nullptr) {
        if (debug) log_->log(util::Log::DEBUG, "[debugTraffic] Logging all UDP traffic to %s", path.c_str());
    } else if (debug) {
        log_->log(util::Log::DEBUG, "[debugTraffic] Unable to open traffic logging file %s: %s", path.c_str(),
                  error.c_str());
    }
}

// Needs an open traffic_. The length written is that of the masked copy, not of the datagram: a
// copy of 40 bytes makes a record of 48, and a datagram of which nothing could be read makes a
// record of length 0.
void WebserverAgentListener::dumpTraffic(const uint8_t* bytes, uint32_t length) {
    const std::vector<uint8_t> masked = maskedTrafficCopy(bytes, length);
    std::vector<uint8_t> record;
    record.reserve(8 + masked.size());
    putLittleEndian(record, TRAFFIC_MAGIC);
    putLittleEndian(record, static_cast<uint32_t>(masked.size()));
    record.insert(record.end(), masked.begin(), masked.end());
    std::fwrite(record.data(), 1, record.size(), traffic_);
    // Flushed after each record, so that the file can be followed while the master runs and does
    // not lag behind by a stdio buffer.
    std::fflush(traffic_);
}

// Keeps two sets of counts: atomic totals that other threads may read, and plain ones since the
// last message that belong to the receive loop alone. The reporter is told at once, whether or not
// a message is due.
void WebserverAgentListener::countLosses(uint64_t socketDrops, uint64_t oversized) {
    if (socketDrops > 0) {
        socketDrops_.fetch_add(socketDrops, std::memory_order_relaxed);
        unloggedSocketDrops_ += socketDrops;
    }
    if (oversized > 0) {
        oversized_.fetch_add(oversized, std::memory_order_relaxed);
        unloggedOversized_ += oversized;
    }
    if (reporter_ != nullptr) reporter_->reportCount(socketDrops + oversized);
    const int64_t now = clock_();
    // What is lost in the quiet time stays in the unlogged counts. With 5 drops logged at 0 s, 3
    // more at 20 s and 4 at 70 s, the second message comes at 70 s and says 7, and 12 since start.
    if (now - lastLossMessage_ < LOSS_MESSAGE_INTERVAL_MICROS) return;
    lastLossMessage_ = now;
    if (log_ != nullptr) {
        log_->log(util::Log::WARNING,
                  "Lost %" APR_UINT64_T_FMT
                  " report datagrams that the UDP socket dropped before they were read and %" APR_UINT64_T_FMT
                  " longer than %u bytes (%" APR_UINT64_T_FMT " and %" APR_UINT64_T_FMT
                  " since start; counted as discarded events; suppressing for the next 60 s)",
                  static_cast<apr_uint64_t>(unloggedSocketDrops_), static_cast<apr_uint64_t>(unloggedOversized_),
                  static_cast<unsigned>(ReportProtocol::CAPACITY),
                  static_cast<apr_uint64_t>(socketDrops_.load(std::memory_order_relaxed)),
                  static_cast<apr_uint64_t>(oversized_.load(std::memory_order_relaxed)));
    }
    unloggedSocketDrops_ = 0;
    unloggedOversized_ = 0;
}

bool WebserverAgentListener::takeDatagram(ReportProtocol* report, const uint8_t* bytes,
                                          const platform::ReceivedDatagram& datagram) {
    // The kernel's count moves forward only; a datagram queued before a later reading of the
    // count carries an older value, which is passed over.
    uint64_t drops = 0;
    // The difference is taken modulo 2^32 and read as signed, so it survives the counter's wrap:
    // from 0xFFFFFFFE to 3 is 5 ahead. From 10 back to 8 is -2, an older reading that leaves
    // lastDropCount_ alone.
    const int32_t ahead = static_cast<int32_t>(datagram.dropCount - lastDropCount_);
    if (datagram.dropCountKnown && ahead > 0) {
        drops = static_cast<uint64_t>(ahead);
        lastDropCount_ = datagram.dropCount;
    }
    const uint64_t oversized = datagram.truncated ? 1 : 0;
    // Done before the datagram itself is judged, because even one that is thrown away can carry
    // news of earlier drops.
    if (drops > 0 || oversized > 0) countLosses(drops, oversized);
    if (datagram.length > 0 && !datagram.truncated) {
        const auto length = static_cast<uint32_t>(datagram.length);
        // From here on the report has its own contents; the slot behind bytes is reused by the
        // next read.
        ReportProtocolQueue::load(report, bytes, length);
        report->setSource(datagram.sourcePort);
        openTrafficLog();
        if (traffic_ != nullptr) dumpTraffic(bytes, length);
        return true;
    }
    if (takesDebug(WebserverDebugFlags::DEBUG_REPORT_PROTOCOL)) {
        char text[256];
        log_->log(util::Log::DEBUG, "WebserverAgentListener: Error while receiving data: %s",
                  statusText(APR_SUCCESS, text, sizeof(text)));
    }
    return false;
}

// Reads one batch and pushes what is usable. Buffers change hands step by step: acquire fills
// reports, each pointer is cleared there when its datagram is taken up, and it ends either in
// ready or back in the pool.
void WebserverAgentListener::receive() {
    ReportProtocol* reports[RECEIVE_BATCH];
    ReportProtocol* ready[RECEIVE_BATCH];
    uint32_t taken = 0;
    uint32_t readyCount = 0;
    // The socket goes on collecting during this sleep, so the wait delays datagrams but does not
    // itself discard them.
    if (gather_) apr_sleep(GATHER_MICROS);
    gather_ = false;
    try {
        platform::DatagramSlot slots[RECEIVE_BATCH];
        for (uint32_t i = 0; i < RECEIVE_BATCH; ++i) {
            slots[i].buffer = slots_.get() + static_cast<size_t>(i) * ReportProtocol::CAPACITY;
            slots[i].capacity = ReportProtocol::CAPACITY;
        }
        int32_t error = 0;
        const int32_t got = platform::receiveDatagrams(nativeSocket_, slots, RECEIVE_BATCH,
                                                       static_cast<int32_t>(RECEIVE_TIMEOUT_MICROS / 1000), error);
        if (got < 0) {
            const apr_status_t status = APR_FROM_OS_ERROR(error);
            // A timeout or an empty socket is the normal idle case and is not worth a message.
            if (!APR_STATUS_IS_TIMEUP(status) && !APR_STATUS_IS_EAGAIN(status) &&
                takesDebug(WebserverDebugFlags::DEBUG_REPORT_PROTOCOL)) {
                char text[256];
                log_->log(util::Log::DEBUG, "WebserverAgentListener: Error while receiving data: %s",
                          statusText(status, text, sizeof(text)));
            }
        } else if (got == 0) {
            // Drop counts otherwise arrive with datagrams. When none came, the socket is asked
            // directly, so that drops after the last datagram are not left uncounted until another
            // one arrives.
            uint32_t dropCount = lastDropCount_;
            const int32_t ahead = dropCountEnabled_ && platform::readDropCount(nativeSocket_, dropCount)
                                      ? static_cast<int32_t>(dropCount - lastDropCount_)
                                      : 0;
            if (ahead > 0) {
                lastDropCount_ = dropCount;
                countLosses(static_cast<uint64_t>(ahead), 0);
            }
        }
        // Having read 5 of 32, the socket was nearly empty and the next call waits. A full batch
        // suggests that more is queued already, and after an idle read there is nothing to group,
        // so neither of these waits.
        gather_ = got > 0 && static_cast<uint32_t>(got) < RECEIVE_BATCH;
        if (got > 0) {
            // taken is set only after acquire has returned. If it throws, taken stays 0 and the
            // clean-up loop below does not touch the uninitialised pointers.
            queue_->acquire(reports, static_cast<uint32_t>(got));
            taken = static_cast<uint32_t>(got);
        }
        // Each datagram in arrival order; a buffer not queued goes back.
        for (uint32_t i = 0; i < taken; ++i) {
            ReportProtocol* report = reports[i];
            // Cleared before the datagram is handled, so that the clean-up loop below cannot
            // release the same buffer a second time.
            reports[i] = nullptr;
            bool queue = false;
            // The inner try confines a failure to its own datagram: that buffer goes back and the
            // rest of the batch is still queued.
            try {
                queue = takeDatagram(report, slots[i].buffer, slots[i].received);
            } catch (const util::ConnectionError& failure) {
                if (log_ != nullptr) {
                    log_->log(util::Log::SEVERE, "Connection error during communication: %s", failure.what());
                }
            } catch (const std::exception& failure) {
                if (log_ != nullptr) {
                    log_->log(util::Log::SEVERE, "exception occurred during communication: %s", failure.what());
                }
            }
            if (queue) {
                ready[readyCount++] = report;
            } else {
                queue_->release(report);
            }
        }
    } catch (const util::ConnectionError& failure) {
        if (log_ != nullptr) log_->log(util::Log::SEVERE, "Connection error during communication: %s", failure.what());
    } catch (const std::exception& failure) {
        if (log_ != nullptr) log_->log(util::Log::SEVERE, "exception occurred during communication: %s", failure.what());
    }
    // Entries the loop has dealt with are null by now; only buffers it did not reach are still to
    // be given back.
    for (uint32_t i = 0; i < taken; ++i) queue_->release(reports[i]);
    if (readyCount == 0) return;
    try {
        queue_->push(ready, readyCount);
    } catch (const std::exception& failure) {
        if (log_ != nullptr) log_->log(util::Log::SEVERE, "exception occurred during communication: %s", failure.what());
    }
}

// current_ is cleared before the release, because a buffer back in the pool may be refilled by the
// receive loop at once.
void WebserverAgentListener::dropCurrent() {
    ReportProtocol* report = current_;
    current_ = nullptr;
    queue_->release(report);
}

// Every malformed datagram is counted, but at most one message is written per 120 s. Unlike the
// loss message, it gives only the error at hand and not how many were suppressed.
void WebserverAgentListener::countMalformed(const std::exception& error) {
    malformed_.fetch_add(1, std::memory_order_relaxed);
    const int64_t now = clock_();
    if (now - lastMalformedMessage_ > MALFORMED_MESSAGE_INTERVAL_SECONDS * 1000000LL) {
        lastMalformedMessage_ = now;
        if (malformedSuffix_.isEmpty()) {
            malformedSuffix_ =
                util::String().format("(suppressing for the next %d s)", MALFORMED_MESSAGE_INTERVAL_SECONDS);
        }
        if (log_ != nullptr) {
            log_->log(util::Log::WARNING, "Ignoring malformed data retrieved over UDP: %s %s", error.what(),
                      malformedSuffix_.c_str());
        }
    }
}

// Uses a buffer of its own and not current_, which still holds the registration datagram that set
// off the replay.
void WebserverAgentListener::parseHeld(uint32_t source, const std::vector<uint8_t>& datagram,
                                       RequestVisitor& visitor) {
    // Bytes 8 and 9 are the id of the first record, and that record alone decides whether the
    // books treat the datagram as an entry.
    const bool entry = books_ != nullptr && datagram.size() >= 10 &&
                       static_cast<uint16_t>(datagram[8] << 8 | datagram[9]) ==
                           technology::ws::ReportProtocol::WEB_REQUEST_ENTRY;
    ReportProtocol* report = queue_->acquire();
    if (entry) books_->beginEntry(source);
    try {
        ReportProtocolQueue::load(report, datagram.data(), static_cast<uint32_t>(datagram.size()));
        // Any value above 0 starts the loop; parse then puts the bytes still unread here. A parse
        // that reads nothing ends the loop too, so a stuck datagram cannot spin.
        uint32_t remaining = 1;
        while (remaining > 0 && report->parse(&visitor, &remaining) > 0) {
        }
    } catch (const std::exception& error) {
        countMalformed(error);
    }
    // Outside the try on purpose: the beginEntry above needs its counterpart even when the data
    // was malformed.
    if (entry) books_->heldHandled(source);
    queue_->release(report);
}

// The check is asked again each time, so a slave id the master no longer knows counts as
// unregistered although its source is still in the map. Callers must make sure known_ is set, as
// calling an empty std::function throws.
bool WebserverAgentListener::registered(uint32_t source, uint64_t slaveId) const {
    const auto found = registered_.find(source);
    return found != registered_.end() && found->second == slaveId && known_(slaveId);
}

// Needs books_. The first owner seen on port 40000 gets source 40000, the next one 40000 with turn
// 1 above the port bits, and so on up to turn 3, after which the turn is 0 again.
uint32_t WebserverAgentListener::ownedSource(uint32_t port) {
    ReportBooks::Process owner;
    // Having no slot owner is treated as an owner of its own, with default values, so gaining or
    // losing one also starts a new turn.
    if (!books_->slotOwner(port, owner)) owner = ReportBooks::Process{};
    const auto found = owners_.find(port);
    if (found == owners_.end()) {
        owners_.emplace(port, PortOwner{owner.pid, owner.token, 0});
        books_->noteOwner(port, owner);
        return port;
    }
    PortOwner& last = found->second;
    if (last.pid != owner.pid || last.token != owner.token) {
        last = PortOwner{owner.pid, owner.token, (last.turn + 1) % OWNER_TURNS};
        const uint32_t source = port | last.turn << ReportBooks::PORT_BITS;
        // Turns repeat, so this source number may still carry the registration of a process four
        // owners ago. Without the erase the new process would pass for registered.
        registered_.erase(source);
        books_->noteOwner(source, owner);
        return source;
    }
    return port | last.turn << ReportBooks::PORT_BITS;
}

// Handles one record per call. current_ and its read position carry over between calls, so a
// datagram of three records takes three calls; a datagram that is held or malformed is used up in
// one.
uint32_t WebserverAgentListener::processNextReport(RequestVisitor& visitor) {
    if (known_) held_.expire(clock_());
    if (current_ == nullptr) {
        current_ = queue_->pop();
        if (current_ == nullptr) return 0;
    }
    try {
        // A datagram's first look: a process not registered with this master yet is held whole
        // until it registers.
        const uint8_t* bytes = current_->getStorage();
        const uint32_t length = current_->getBuffer().limit();
        const uint32_t at = current_->getBuffer().position();
        const bool first = at == 0;
        // Its later records (a datagram of several) keep the source of the first look.
        if (first && known_ && books_ != nullptr) current_->setSource(ownedSource(current_->getSource()));
        // Read after setSource, which may have replaced the port by the port and its turn. That is
        // also why only the first look converts it: a second conversion would take the combined
        // number for a port.
        const uint32_t source = current_->getSource();
        uint16_t recordId = 0;
        uint64_t slaveId = 0;
        if (known_ && first && HeldReports::routedSender(bytes, length, recordId, slaveId) &&
            !registered(source, slaveId)) {
            // bytes points into the buffer of current_, so the datagram is handed to held_ before
            // the buffer is released. The full length is returned because 0 would tell the caller
            // that nothing came.
            held_.hold(slaveId, source, recordId, bytes, length, clock_());
            dropCurrent();
            return length;
        }
        // An entry is handled once parsed (its events committed); the books follow their write.
        const uint16_t kind = at + 10 <= length ? static_cast<uint16_t>(bytes[at + 8] << 8 | bytes[at + 9]) : UINT16_MAX;
        const bool entry = books_ != nullptr && kind == technology::ws::ReportProtocol::WEB_REQUEST_ENTRY;
        // Eighteen bytes are the header of ten and the slave id of eight that follows it.
        const bool registration = known_ && first && length >= 18 &&
                                  static_cast<uint16_t>(bytes[8] << 8 | bytes[9]) ==
                                      technology::ws::ReportProtocol::SUB_AGENT_PROPERTIES;
        if (registration) {
            // Big-endian. Eight shifts of 8 bits push out whatever routedSender left in slaveId,
            // so it needs no reset.
            for (uint32_t i = 0; i < 8; ++i) slaveId = slaveId << 8 | bytes[10 + i];
        }
        if (books_ != nullptr && kind == technology::ws::ReportProtocol::SUB_AGENT_PROPERTIES) {
            // Set before the parse, so that the source is in place while the visitor handles the
            // properties.
            books_->setCurrentSource(source);
        }
        uint32_t remaining = 0;
        uint32_t read = 0;
        if (entry) books_->beginEntry(source);
        try {
            read = current_->parse(&visitor, &remaining);
        } catch (...) {
            if (entry) books_->noteEntry(source);
            throw;
        }
        if (entry) books_->noteEntry(source);
        if (takesDebug(WebserverDebugFlags::DEBUG_REPORT_PROTOCOL)) {
            log_->log(util::Log::DEBUG, "Read %d bytes from protocol. Remaining after parsing: %d.",
                      static_cast<int>(read), static_cast<int>(remaining));
        }
        if (registration) {
            // Asked only after the parse, so the answer takes in whatever the visitor did with
            // this registration.
            if (known_(slaveId)) {
                held_.accept(slaveId);
                // A port's process stays until another registers on it.
                registered_[source] = slaveId;
                // The source is marked as registered first; its held datagrams are then parsed
                // within this same call, ahead of anything still waiting in the queue.
                for (const std::vector<uint8_t>& datagram : held_.take(slaveId, source)) parseHeld(source, datagram, visitor);
            } else {
                held_.refuse(slaveId);
            }
        }
        // The datagram is kept only if progress was made and bytes remain. With nothing read,
        // keeping it would bring the next call back to the same spot.
        if (read > 0 && remaining > 0) return read;
        dropCurrent();
        return read;
    } catch (const std::exception& error) {
        // After an error the start of the next record is unknown, so the rest goes too: if the
        // second of three records is malformed, the first has been handled, this call returns 0
        // and the third is not parsed.
        countMalformed(error);
        dropCurrent();
        return 0;
    }
}

}  // namespace agent::wsmaster
