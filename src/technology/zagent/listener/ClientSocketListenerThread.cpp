/*
 * Reads framed packages from an agent's socket and feeds them to an event processor, while a
 * second, outbound socket carries events the other way. A reader thread calls runOnce, which
 * receives a frame, inflates it if needed and walks its blocks through the protocol parser; an
 * exception out of runOnce ends the thread. Reading has to be prepared before the thread starts,
 * because preparing it creates the parser over the receive buffer. Other threads look at a
 * listener through atomic pointers to the parser and the address space. On destruction the handler
 * commands must finish before the processor and the address space go.
 */
#include "technology/zagent/listener/ClientSocketListenerThread.h"

#include <apr_network_io.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "agent/DebugFlags.h"
#include "platform/Thread.h"
#include "agent/communication/Buffer.h"
#include "agent/communication/ByteBuffer.h"
#include "technology/zagent/zos/AbstractZosAgent.h"
#include "technology/zagent/zos/SubAgentProperties.h"
#include "technology/zagent/base/ZConfiguration.h"
#include "technology/zagent/base/ZHandshake.h"
#include "technology/zagent/handler/threading/FrameHandOver.h"
#include "technology/zagent/listener/ListenerHost.h"
#include "technology/zagent/listener/PellinBadClockError.h"
#include "technology/zagent/model/OsrAddressSpace.h"
#include "util/SocketReadError.h"
#include "technology/zagent/protocol/osr/StringConv.h"
#include "technology/zagent/processor/ZEventProcessor.h"
#include "technology/zagent/protocol/InstrumentationProtocol.h"
#include "technology/zagent/protocol/osr/communication/Wire.h"
#include "technology/zagent/protocol/osr/outbound/OutboundEvents.h"
#include "util/AprPool.h"
#include "util/ConnectionError.h"
#include "util/Log.h"
#include "util/SocketConnection.h"
#include "util/TimeProvider.h"

namespace zagent::listener {

using protocol::osr::communication::formatText;
using util::Log;

// Feeds the log lines written at creation and cleanup; nothing in this code is decided by it.
std::atomic<int32_t> DataClientSocketListenerThread::liveCount_{0};

namespace {

constexpr int32_t REPLY_EVENT = 98;

// A status listed here lets a runOnce that sees it in a ConnectionError return quietly and be
// called again. The set has no code in common with isPeerClosed, so the order of the two tests
// does not matter.
bool isReadTimeout(int32_t status) { return status == 70007 || status == 720258 || status == 730060; }

// For these codes runOnce first drains the processor, so that messages received before the end are
// still handled, and it requests no protocol dump.
bool isPeerClosed(int32_t status) {
    switch (status) {
        case 106:
        case 108:
        case 70014:
        case 720064:
        case 730053:
        case 730054:
            return true;
        default:
            return false;
    }
}

// Most significant byte first whatever the host's own order: the bytes 00 00 01 2C give 300. The
// casts come before the shifts because a byte of 0x80 or more shifted by 24 would not fit a signed
// int.
uint32_t readU32(const uint8_t* at) {
    return (static_cast<uint32_t>(at[0]) << 24) | (static_cast<uint32_t>(at[1]) << 16) |
           (static_cast<uint32_t>(at[2]) << 8) | static_cast<uint32_t>(at[3]);
}

// The two-byte counterpart: 01 02 gives 258.
uint16_t readU16(const uint8_t* at) { return static_cast<uint16_t>((at[0] << 8) | at[1]); }

// Inverse of readU16, used to put an asid into a received block in the byte order the parser
// reads.
void writeU16(uint8_t* at, uint16_t value) {
    at[0] = static_cast<uint8_t>(value >> 8);
    at[1] = static_cast<uint8_t>(value);
}

bool debugPing(base::ZConfiguration* configuration) {
    return configuration != nullptr && configuration->getDebugFlags() != nullptr &&
           configuration->getDebugFlags()->debugPingNative;
}

// A package reader whose storage grows with the largest block read, up to its capacity.
class GrowingInstrumentationProtocol : public protocol::InstrumentationProtocol {
public:
    using InstrumentationProtocol::InstrumentationProtocol;

protected:
    std::unique_ptr<agent::communication::AbstractByteBuffer> createBuffer() override {
        return std::make_unique<agent::communication::ByteBuffer>(capacity_, 0);
    }
    // Asks the buffer each time and keeps no pointer, because growing the storage can move it
    // between two packages.
    const uint8_t* storage() const override {
        auto* buffer = static_cast<agent::communication::ByteBuffer*>(buffer_.get());
        return buffer == nullptr ? nullptr : buffer->array();
    }
    // A log channel's package holds a whole log file, up to the reader's capacity.
    uint32_t maxPackageSize() const override { return capacity_; }
};

// Adds the bytes a read loop took to the agent's total however the loop ends.
struct ReceivedBytes {
    ListenerHost& host;
    uint64_t count = 0;
    // The agent's total moves only when a read loop ends, so the bytes of a loop still running are
    // not in it yet.
    ~ReceivedBytes() {
        if (count != 0) host.addReceivedBytes(count);
    }
};

// The package reader ran out of bytes: the line and where protocol's buffer stood.
void logBufferUnderflow(Log* log, const protocol::BaseProtocol* protocol) {
    agent::communication::AbstractByteBuffer* buffer = protocol == nullptr ? nullptr : protocol->getBuffer();
    Log::logAt(log, Log::SEVERE, "Error while parsing package: %s", "buffer underflow");
    if (buffer != nullptr) {
        Log::logAt(log, Log::SEVERE, "buffer.pos=%d, buffer.limit=%d, buffer.remaining=%d",
                   static_cast<int>(buffer->position()), static_cast<int>(buffer->limit()),
                   static_cast<int>(buffer->remaining()));
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------

AbstractClientSocketListenerThread::AbstractClientSocketListenerThread(ListenerHost& host,
                                                                       std::unique_ptr<util::SocketConnection> connection)
    : base::AbstractThread(host.getZosAgent().getLog(), nullptr),
      connection_(std::move(connection)),
      host_(host),
      agent_(host.getZosAgent()) {}

// Takes things down in the order of their use: handler commands first, because they touch the
// processor and the address space, then the connection and the parser, then the processor, and the
// address space last.
AbstractClientSocketListenerThread::~AbstractClientSocketListenerThread() {
    const bool idle = awaitProcessorCommands();
    connection_.reset();
    // Cleared before the parser is freed, so that getHostName on another thread finds null and not
    // a pointer to a deleted reader.
    publishedProtocol_.store(nullptr);
    protocol_.reset();
    Log* log = getLog();
    if (!idle) {
        // A handler worker still runs commands of this client: what they touch is left to them.
        processor::AgentEventProcessor* kept = processor_.release();
        // Taken out without releaseDataCollector, so the hold on the space stays and the commands
        // still running keep a valid object.
        model::OsrAddressSpace* space = dataCollector_.exchange(nullptr);
        Log::logAt(log, Log::SEVERE,
                   "Client listener[%p]: %i handler commands did not finish within %i ms; its processor[%p] and osr "
                   "address space[%p] are kept.",
                   static_cast<void*>(this), static_cast<int>(kept->getCommandsInFlight()),
                   static_cast<int>(commandWait_ / 1000), static_cast<void*>(kept), static_cast<void*>(space));
        return;
    }
    processor_.reset();
    if (model::OsrAddressSpace* space = swapDataCollector(nullptr)) {
        // Logged before the release, which may delete the space.
        Log::logAt(log, Log::FINE, "deleting osr address space: %s", space->toString().c_str());
        host_.releaseDataCollector(space);
    } else {
        Log::logAt(log, Log::FINE, "deleting osr address space: N/A");
    }
    Log::logAt(log, Log::FINE, "The osr has been removed.");
}

apr_status_t AbstractClientSocketListenerThread::createThread() { return startRuntimeThread(); }

// Also waits for the handler commands. The result can be ignored, because the destructor asks
// again and deals with commands that did not finish.
void AbstractClientSocketListenerThread::shutdown() {
    AbstractThread::shutdown();
    awaitProcessorCommands();
}

// Polls first and then waits the full commandWait_ at most once per listener. Shutdown and the
// destructors all come through here, and without commandWaitPassed_ a command that hangs would
// cost each of them the whole wait. False means commands may still be using the processor. The
// wait is in microseconds: 2,000,000 would appear in the destructor's log line as 2000 ms.
bool AbstractClientSocketListenerThread::awaitProcessorCommands() {
    if (processor_ == nullptr) return true;
    if (processor_->awaitCommands(0)) return true;
    if (commandWaitPassed_) return false;
    Log::logAt(getLog(), Log::FINE, "Client listener[%p]: waiting for %i handler commands of its processor.",
               static_cast<void*>(this), static_cast<int>(processor_->getCommandsInFlight()));
    if (processor_->awaitCommands(commandWait_)) return true;
    commandWaitPassed_ = true;
    return false;
}

void AbstractClientSocketListenerThread::onStop() {
    Log::logAt(getLog(), Log::FINE, "%s is stopped", getName().c_str());
    // Locked a second time inside disconnect, which works because the mutex is recursive.
    std::lock_guard<std::recursive_mutex> lock(socketMutex_);
    disconnect();
}

void AbstractClientSocketListenerThread::disconnect() {
    std::lock_guard<std::recursive_mutex> lock(socketMutex_);
    // Only shuts the connection down. The object itself stays until the destructor, so a reader
    // thread inside a receive keeps a valid pointer and gets an error from it.
    if (connection_ != nullptr) connection_->shutdown();
}

void AbstractClientSocketListenerThread::registerOsrAddressSpace(model::OsrAddressSpace* /*space*/) {}

void AbstractClientSocketListenerThread::startReading() {
    std::lock_guard<std::recursive_mutex> lock(socketMutex_);
    // A listener built without an inbound connection, such as the pipe one, returns here before
    // reading_ is set and starts no thread.
    if (connection_ == nullptr) return;
    // The exchange lets one of several simultaneous callers see false, so the thread is not
    // started twice.
    const bool started = reading_.exchange(true);
    // A second control channel of the same agent finds the thread reading already.
    if (!started && !AbstractThread::isRunning()) start();
}

// Clearing reading_ ends a read loop at its next test, between two frames; it does not interrupt a
// receive that is already waiting. It also makes sendEvent refuse further events. The bootstrap
// listener extends this by shutting its socket first.
void AbstractClientSocketListenerThread::terminate() {
    Log* log = getLog();
    Log::logAt(log, Log::FINE, "%s is terminated", getName().c_str());
    reading_.store(false);
    if (processor_ != nullptr) {
        Log::logAt(log, Log::FINE, "Terminating processor.");
        processor_->stop();
    }
}

util::String AbstractClientSocketListenerThread::getHostName() const {
    // Goes through the atomic pointer because callers may be on other threads than the one that
    // creates protocol_. The name is empty until the parser has been published.
    protocol::BaseProtocol* reader = publishedProtocol_.load();
    return reader == nullptr ? util::String() : util::String(reader->getHostName().c_str());
}

uint16_t AbstractClientSocketListenerThread::getAsid() const {
    model::OsrAddressSpace* space = dataCollector_.load();
    // 0 means not known yet: the parser is not published or no address space has been adopted.
    return publishedProtocol_.load() == nullptr || space == nullptr ? 0 : space->getAsid();
}

zos::ClientDataCollector* AbstractClientSocketListenerThread::getOsrAddressSpace() {
    model::OsrAddressSpace* space = dataCollector_.load();
    return space == nullptr ? nullptr : host_.asClientDataCollector(space);
}

void AbstractClientSocketListenerThread::setOsrAddressSpace(model::OsrAddressSpace* space) {
    if (space == dataCollector_.load()) return;
    // Held before it is published, so that a lookup cannot find a space this listener has no hold
    // on. The hold on the previous one is released only after the swap.
    if (space != nullptr) host_.holdDataCollector(space);
    adoptOsrAddressSpace(space);
}

// Takes over a hold the caller already has; setOsrAddressSpace is the way in for a caller without
// one. Null gives the current space up.
void AbstractClientSocketListenerThread::adoptOsrAddressSpace(model::OsrAddressSpace* space) {
    model::OsrAddressSpace* previous = swapDataCollector(space);
    if (previous != nullptr) host_.releaseDataCollector(previous);
}

model::OsrAddressSpace* AbstractClientSocketListenerThread::swapDataCollector(model::OsrAddressSpace* space) {
    // The client manager's lookups read the collector under its map mutex: once the swap is done
    // under it, none still uses the one given up, which the release may delete.
    model::OsrAddressSpace* previous = nullptr;
    agent_.getClientManager().withoutLookups([&] { previous = dataCollector_.exchange(space); });
    return previous;
}

// ---------------------------------------------------------------------------------------------

AbstractDataClientSocketListenerThread::AbstractDataClientSocketListenerThread(
    ListenerHost& host, std::unique_ptr<util::SocketConnection> connection)
    : AbstractClientSocketListenerThread(host, std::move(connection)) {
    processor::AgentPort& port = host.getAgentPort();
    base::ZConfiguration* c = agent_.getConfiguration();
    const int64_t queueSize = c == nullptr ? 0 : c->getAgentQueueSize();
    // Limits the 64-bit setting to what the processor takes: -5 becomes 0 and 5,000,000,000
    // becomes 4,294,967,295, where a bare cast would wrap. Without a configuration the capacity is
    // 0.
    const auto capacity = static_cast<uint32_t>(std::clamp<int64_t>(queueSize, 0, std::numeric_limits<uint32_t>::max()));
    // The threaded processor needs both conditions. An agent that does not forward log file
    // requests gets the plain one even in queued mode.
    if (agent_.forwardsLogFileRequests() && port.isQueuedMode()) {
        Log::logAt(getLog(), Log::INFO, "Creating AgentInstrumentationThreadedEventProcessor");
        processor_ = std::make_unique<processor::AgentInstrumentationThreadedEventProcessor>(&port, capacity, this);
    } else {
        Log::logAt(getLog(), Log::INFO, "Creating AgentInstrumentationEventProcessor");
        processor_ = std::make_unique<processor::AgentInstrumentationEventProcessor>(&port, capacity, this);
    }
    // Scaled by a million: a timeout of 30 becomes an interval of 30,000,000. Without a
    // configuration the processor keeps its own interval.
    if (c != nullptr) processor_->setReapInterval(c->getTransactionTimeout() * 1000000);
}

// ---------------------------------------------------------------------------------------------

DataClientSocketListenerThread::DataClientSocketListenerThread(ListenerHost& host,
                                                               std::unique_ptr<util::SocketConnection> connection,
                                                               const util::String& remoteHost, int32_t processId)
    : AbstractDataClientSocketListenerThread(host, std::move(connection)),
      outboundBuffer_(std::make_unique<agent::communication::ByteBuffer>(OUTBOUND_BUFFER_SIZE)),
      remoteHost_(remoteHost),
      hostNamePid_(base::makeClientKey(remoteHost, processId)),
      processId_(processId),
      compressed_(BUFFER_SIZE),
      buffer_(BUFFER_SIZE) {
    // fetch_add answers the value before the addition, so the added 1 makes the logged number
    // include this listener. The destructor subtracts 1 for the same reason.
    const int32_t live = liveCount_.fetch_add(1) + 1;
    Log::logAt(getLog(), Log::FINE, "Created client socket listener thread[%i], this=0x%016lX, processor=0x%016lX",
               static_cast<int>(live), static_cast<unsigned long>(reinterpret_cast<uintptr_t>(this)),
               static_cast<unsigned long>(reinterpret_cast<uintptr_t>(processor_.get())));
}

DataClientSocketListenerThread::~DataClientSocketListenerThread() {
    // The client manager joins a registered thread before it deletes it; this covers the rest.
    AbstractThread::shutdown();
    // The processor was given a pointer to this listener, so its commands are waited for while the
    // members of this class still exist. The wait in the base destructor comes after they are
    // gone.
    awaitProcessorCommands();
    const int32_t live = liveCount_.fetch_sub(1) - 1;
    Log* log = getLog();
    Log::logAt(log, Log::INFO, "The Pellin Agent[%s] listener's resources are being cleaned up.....", hostNamePid_.c_str());
    closeOutboundConnection();
    Log::logAt(log, Log::INFO, "The Pellin Agent[%s] listener's resources have been fully cleaned up. %i  still executing.",
               hostNamePid_.c_str(), static_cast<int>(live));
}

std::unique_ptr<protocol::BaseProtocol> DataClientSocketListenerThread::createProtocol() {
    // The parser works directly on buffer_, the same bytes readFrames receives into, so nothing is
    // copied. In return buffer_ must not be resized or replaced while the parser lives.
    return std::make_unique<protocol::OverlayByteBufferInstrumentationProtocol>(getLog(), BUFFER_SIZE, buffer_.data(),
                                                                                this);
}

void DataClientSocketListenerThread::prepareReading() {
    std::lock_guard<std::mutex> lock(outboundSocketMutex_);
    if (connection_ != nullptr) connection_->setSocketTimeoutValue(READ_SOCKET_TIMEOUT);
    // A repeated call only renews the socket time-out. Replacing the parser would pull it away
    // from a thread that may be reading with it.
    if (protocol_ != nullptr) return;
    protocol_ = createProtocol();
    protocol_->init();
    protocol_->setHostName(remoteHost_.c_str());
    // Published last, after init and the host name, so that other threads do not see a
    // half-prepared reader.
    publishedProtocol_.store(protocol_.get());
}

void DataClientSocketListenerThread::startReading() {
    // Preparation is left out once reading has begun, since protocol_ then belongs to the reading
    // thread.
    if (!isReading() && !AbstractThread::isRunning()) prepareReading();
    AbstractClientSocketListenerThread::startReading();
}

// Prepares everything and marks the listener as reading without starting a thread; the caller has
// to drive the reads on its own.
void DataClientSocketListenerThread::beginReadingInPlace() {
    prepareReading();
    setReading(true);
}

// Takes over the peer's clock, texts and ids. The clock test comes before the texts, so when it
// throws PellinBadClockError the tick counts are already set, while the frequency, the system
// texts, the version and the process id keep their old values.
void DataClientSocketListenerThread::applyHandshake(const base::ZHandshake& handshake) {
    Log* log = getLog();
    base::ZConfiguration* c = agent_.getConfiguration();
    const bool debug = debugPing(c);
    util::TimeProvider* time = agent_.getTimeProvider();
    const int64_t ownTicks = time == nullptr ? 0 : time->getTicks();
    tickCount_ = handshake.getTickCount();
    // The peer's tick count and the agent's own are kept as a pair taken at the same handshake;
    // describe passes both on, so that one clock can be related to the other.
    pingPeerTicks_ = tickCount_;
    pingAgentTicks_ = ownTicks;
    if (debug) {
        Log::logAt(log, Log::INFO,
                   "DataClientSocketListenerThread::setTickCount PellinTickCount: %" PRId64 ", TLVTickCount:%" PRId64
                   ", apr_time_now()=%" PRId64 ", timeProvider=0x%016lX",
                   tickCount_, ownTicks, static_cast<int64_t>(apr_time_now()),
                   static_cast<unsigned long>(reinterpret_cast<uintptr_t>(time)));
    }
    Log::logAt(log, Log::FINE, "setting handshake TickCount=%" PRId64, tickCount_);
    // Only a data channel has its clock tested, against the latest ping the host knows of. If
    // either tick count is 0 there is nothing to compare and the channel is let in.
    if (handshake.getChannelType() == base::ZHandshake::CHANNEL_DATA) {
        const int64_t t = tickCount_;
        const ListenerHost::PingTime ping = host_.getLastPingTime();
        const int64_t p = ping.tickCount;
        Log::logAt(log, Log::FINE, "PellinAgent tickcount=%" PRId64 " most recent PellinAgent ping event time=%" PRId64, t,
                   p);
        const int64_t frequency = handshake.getTickFrequency();
        // Ticks of another clock (a relay's own beside a z/OS clock) tell nothing of this one's.
        const bool sameClock = ping.frequency == 0 || ping.frequency == frequency;
        if (t != 0 && p != 0 && frequency > 0 && !sameClock) {
            Log::logAt(log, Log::FINE,
                       "The PellinAgent[%s] counts %" PRId64 " ticks a second, the most recent ping %" PRId64
                       ": another clock, not checked.",
                       hostNamePid_.c_str(), frequency, ping.frequency);
        } else if (t != 0 && p != 0 && frequency > 0) {
            const int64_t diff = t - p;
            // With t = 10,000,000, p = 4,000,000 and a frequency of 1,000,000 the difference is
            // 6,000,000 ticks, or 6 seconds. The division drops fractions towards zero, so a clock
            // running ahead and one running behind are measured alike.
            const int64_t seconds = diff / frequency;
            Log::logAt(log, Log::FINE, "PellinTickFreq=%" PRId64 " diff=%" PRId64 " secDiff=%d", frequency, diff,
                       static_cast<int>(std::clamp<int64_t>(seconds, INT32_MIN, INT32_MAX)));
            // Tests both directions; a difference of exactly MAX_CLOCK_SECONDS still passes.
            if (seconds > MAX_CLOCK_SECONDS || seconds < -MAX_CLOCK_SECONDS) {
                // The exception carries 16 bits. Clamping reports 100,000 seconds as 32,767, where
                // a plain cast would turn it into -31,072 and reverse the direction.
                throw PellinBadClockError("The PellinAgent connection was not allowed due to a radically different clock.",
                                          static_cast<int16_t>(std::clamp<int64_t>(seconds, INT16_MIN, INT16_MAX)));
            }
        } else if (t != 0 && p != 0) {
            // Without a tick frequency the difference cannot be told in seconds: no check.
            Log::logAt(log, Log::WARNING,
                       "The PellinAgent[%s] reported no tick frequency; its clock is not checked.", hostNamePid_.c_str());
        }
    }
    tickFrequency_ = handshake.getTickFrequency();
    // The registration properties read these texts as EBCDIC: an ASCII or UTF-8 one is turned
    // into EBCDIC here (the table maps every byte, so UTF-8 comes back whole).
    auto mainframeText = [&handshake](const util::String& text, base::ZHandshake::PropertyText which) {
        // A text whose code page is not ASCII-like is passed on unchanged, on the understanding
        // that it is EBCDIC already.
        if (!protocol::osr::communication::isAsciiCcsid(handshake.getPropertyCcsid(which))) return text;
        // Built from pointer and length on both sides, without relying on a terminating zero.
        const std::string ebcdic = protocol::osr::StringConv::toEbcdic(std::string(text.c_str(), text.length()));
        return util::String(ebcdic.data(), static_cast<int32_t>(ebcdic.size()));
    };
    using Text = base::ZHandshake;
    osName_ = mainframeText(handshake.getOsName(), Text::OS_NAME);
    architecture_ = mainframeText(handshake.getArchitecture(), Text::ARCHITECTURE);
    osVersion_ = mainframeText(handshake.getOsVersion(), Text::OS_VERSION);
    buildOsName_ = mainframeText(handshake.getBuildDescription(), Text::BUILD_DESCRIPTION);
    buildPlatform_ = mainframeText(handshake.getPlatformText(), Text::PLATFORM_TEXT);
    processorCount_ = handshake.getProcessorCount();
    version_ = handshake.getPeerVersion();
    // Replaces the id given to the constructor. hostNamePid_ is not rebuilt and keeps the key made
    // from the earlier id.
    processId_ = handshake.getProcessId();
}

void DataClientSocketListenerThread::attachOutboundConnection(std::unique_ptr<util::SocketConnection> connection) {
    setOutboundConnection(std::move(connection));
    // Published after the channel is in place, so that whoever reacts to the event by sending
    // finds an outbound connection.
    agent_.publishConnectEvent(static_cast<zos::ManagedClient*>(this));
}

void DataClientSocketListenerThread::setOutboundConnection(std::unique_ptr<util::SocketConnection> connection) {
    std::unique_ptr<util::SocketConnection> previous;
    {
        std::lock_guard<std::mutex> lock(outboundSocketMutex_);
        // Exchanged under the lock but closed after it. A sender holds the same lock for its whole
        // exchange, so none is using the old connection by then, and a slow close does not hold up
        // the new one.
        previous = std::move(outbound_);
        outbound_ = std::move(connection);
    }
    if (previous != nullptr) previous->close();
}

void DataClientSocketListenerThread::closeOutboundConnection() {
    // Cleared before the lock is requested, so that new senders give up at their isReading test
    // and do not queue for a channel that is going away. A send already running finishes first,
    // because the close needs its mutex. The read loop ends by the same flag.
    setReading(false);
    std::lock_guard<std::mutex> lock(outboundSocketMutex_);
    if (outbound_ == nullptr) return;
    Log::logAt(getLog(), Log::INFO, "Tolvar agent channel connection is terminated. host=%s", remoteHost_.c_str());
    outbound_->close();
    outbound_.reset();
}

bool DataClientSocketListenerThread::hasOutboundConnection() {
    std::lock_guard<std::mutex> lock(outboundSocketMutex_);
    return outbound_ != nullptr;
}

// Takes ownership of the event and deletes it on every path, refusals included. True means the
// event was written and flushed and, where one is expected, its reply was read. After a connection
// error the channel is terminated; an event that does not fit the buffer fails alone and leaves
// the channel working.
bool DataClientSocketListenerThread::sendEvent(protocol::osr::outbound::BaseEvent* event) {
    Log* log = getLog();
    if (event == nullptr) {
        Log::logAt(log, Log::SEVERE, "Update to the Pellin Agent failed. The outbound event was NULL.");
        return false;
    }
    std::unique_ptr<protocol::osr::outbound::BaseEvent> owned(event);
    base::ZConfiguration* c = agent_.getConfiguration();
    // Refuses without a log line, unlike the cases below: a stopping listener and test mode are
    // expected states.
    if (isStopped() || (c != nullptr && c->isTestMode())) return false;
    if (!isReading()) {
        Log::logAt(log, Log::SEVERE, "Update to the Pellin Agent failed. The outbound channel has been marked for deletion.");
        return false;
    }
    bool failed = false;
    try {
        // Held from the first write until the reply has been read, so that two senders cannot mix
        // their bytes or take each other's replies. A slow reply therefore also delays closing or
        // replacing the channel.
        std::lock_guard<std::mutex> lock(outboundSocketMutex_);
        if (outbound_ == nullptr) {
            Log::logAt(log, Log::SEVERE, "Update to the Pellin Agent failed. The outbound channel has been broken.");
            return false;
        }
        // Thrown to reach the handler below, so that a connection found dead and one that fails
        // during the write end the same way.
        if (!outbound_->isConnected()) throw util::ConnectionError("The socket connection has been broken");
        if (Log::isLoggable(log, Log::FINER)) {
            Log::logAt(log, Log::FINER, "DataClientSocketListenerThread::sendEvent sending an event[%s] to the PellinAgent.",
                       owned->toString().c_str());
        }
        // One buffer serves all events, which works because the mutex is held. It is cleared first
        // so that an event does not follow the bytes of the previous one.
        outboundBuffer_->clear();
        const int32_t n = owned->serialize(*outboundBuffer_);
        if (Log::isLoggable(log, Log::FINEST)) {
            Log::logAt(log, Log::FINEST, "socket outbound processor[0x%016lX] ByteStream=%s",
                       static_cast<unsigned long>(reinterpret_cast<uintptr_t>(this)),
                       protocol::osr::communication::hexText(std::string(reinterpret_cast<const char*>(outboundBuffer_->array()), static_cast<size_t>(n))).c_str());
        }
        // The length goes out ahead of the bytes: an event of 20 bytes is sent as the integer 20
        // followed by those 20 bytes. The flush makes sure it has left before a reply is awaited.
        outbound_->writeInt(n);
        outbound_->write(outboundBuffer_->array(), static_cast<uint32_t>(n));
        outbound_->flush();
        if (owned->expectsReply()) {
            owned->readReply(*outbound_);
            // A reply that arrives after reading was switched off is dropped, since the listener
            // is already on its way out.
            if (isReading()) {
                base::ZEventType* reply = owned->getReplyEvent();
                // A missing reply or one of another type is only logged. The event itself was
                // delivered, so the method still answers true.
                if (reply != nullptr && reply->getType() == REPLY_EVENT) {
                    host_.acceptReply(reply);
                } else {
                    Log::logAt(log, Log::SEVERE, "Trying to read/handle an event response for a non synchronous event call.");
                }
            }
        }
        return true;
    } catch (const util::ConnectionError& error) {
        // A broken outbound channel says nothing about the inbound buffer, so no protocol dump is
        // requested.
        dumpFlag_.store(false);
        if (!isStopped() && agent_.isRunning()) {
            Log::logAt(log, Log::SEVERE, "Update to the Pellin Agent failed, msg=%s. Resetting the connection.", error.what());
        }
        failed = true;
    } catch (const agent::communication::Buffer::BufferOverflowException& error) {
        // Serialising comes before the first write, so an event that overflows the buffer has put
        // nothing on the socket. The peer is still in step, and failed stays false to keep the
        // channel.
        if (!isStopped() && agent_.isRunning()) {
            Log::logAt(log, Log::SEVERE, "Update to the Pellin Agent failed, msg=%s. Event[%s] was not sent.", error.what(),
                       owned->toString().c_str());
        }
    }
    // Done outside the try block, when the outbound mutex has been let go. The bootstrap version
    // takes the socket mutex and stops the processor, neither of which should happen under the
    // sender's lock.
    if (failed) terminate();
    return false;
}

// A plain return lets the timer loop call again; an exception ends the thread. The handlers also
// settle dumpFlag_, which onStop reads later to decide whether the received bytes are written to a
// file. Each failure is therefore sorted here and then passed on.
void DataClientSocketListenerThread::runOnce() {
    Log* log = getLog();
    const bool bootstrap = isBootstrap();
    try {
        readFramesCounted();
    } catch (const util::ConnectionError& error) {
        const int32_t status = error.getCode();
        // A quiet read time-out: the timer loop reads again.
        if (isReadTimeout(status)) return;
        Log::logAt(log, Log::INFO, "%s", error.what());
        if (isPeerClosed(status)) {
            drainProcessor();
            if (!agent_.isTerminating()) {
                Log::logAt(log, Log::INFO, "The %s was terminated.",
                           agent_.forwardsLogFileRequests() ? "Pellin Agent (OSR) socket connection had an error and therefore"
                                                            : getPeerName().c_str());
            }
        } else if (!isStopped()) {
            // An error outside both code sets asks for a dump of the buffer, except on a bootstrap
            // channel.
            dumpFlag_.store(!bootstrap);
            Log::logAt(log, Log::SEVERE, "%s", error.what());
        }
        Log::logAt(log, Log::FINE, "Terminating %s, this=0x%016lX", getName().c_str(),
                   static_cast<unsigned long>(reinterpret_cast<uintptr_t>(this)));
        throw;
    } catch (const util::SocketReadError& error) {
        // Drained before the exception goes on, because onStop then stops the processor, and
        // messages still queued would miss their turn.
        drainProcessor();
        if (!agent_.isTerminating() && !bootstrap) {
            const int32_t status = error.getStatus();
            if (isReadTimeout(status)) {
                Log::logAt(log, Log::SEVERE,
                           "The socket connection to the PellinAgent timed out. Verify the priority of the Osr task to "
                           "ensure its responsiveness.");
            } else if (isPeerClosed(status)) {
                Log::logAt(log, Log::INFO, "The PellinAgent closed the socket connection (end of stream).");
            } else {
                Log::logAt(log, Log::SEVERE, "The socket connection to the PellinAgent failed: %s", error.what());
            }
            Log::logAt(log, Log::INFO, "The %s was terminated.",
                       agent_.forwardsLogFileRequests() ? "Pellin Agent (OSR) socket connection had an error and therefore"
                                                        : getPeerName().c_str());
        }
        // The socket failed, not the parsing, so the buffer holds nothing worth a dump.
        dumpFlag_.store(false);
        throw;
    } catch (const agent::communication::Buffer::BufferUnderflowException&) {
        // The parser wanted more bytes than its block had; the dump made in onStop shows the data
        // up to where it stood.
        dumpFlag_.store(true);
        logBufferUnderflow(log, protocol_.get());
        throw;
    } catch (const std::exception&) {
        dumpFlag_.store(true);
        throw;
    }
    // The reader returns only when it cannot read on: a thread that was terminated (a broken
    // outbound channel, a dead data collector) or lost its connection ends its timer loop, so
    // that it is unregistered and deleted instead of polling an unread socket for ever.
    if (!isStopped()) {
        Log::logAt(log, Log::FINE, "Terminating %s, this=0x%016lX", getName().c_str(),
                   static_cast<unsigned long>(reinterpret_cast<uintptr_t>(this)));
        throw util::ConnectionError("The channel was terminated; its listener thread ends.");
    }
}

int64_t DataClientSocketListenerThread::readFramesCounted() { return readFrames(); }

// Puts host and asid into the message but keeps the original status code, which runOnce needs to
// tell a time-out from a closed connection. The format must take a string, an integer and a
// string, in that order.
util::SocketReadError DataClientSocketListenerThread::readError(const char* format,
                                                                const util::ConnectionError& error) const {
    return util::SocketReadError(
        formatText(format, remoteHost_.c_str(), static_cast<int>(getAsid()), error.what()).c_str(), error.getCode());
}

// Reads frames until reading is switched off, the connection is gone or an error is thrown. Each
// frame has a short header, with a four-byte length and then a flag byte, followed by that many
// bytes, plain or compressed. In both cases the plain bytes end up at the start of buffer_, and
// walkBlocks parses them before the next receive overwrites them.
int64_t DataClientSocketListenerThread::readFrames() {
    ReceivedBytes received{host_};
    const bool bootstrap = isBootstrap();
    Log* log = getLog();
    while (true) {
        if (!isReading() || isStopped() || connection_ == nullptr || !connection_->isConnected() || protocol_ == nullptr) {
            return 0;
        }
        agent::communication::AbstractByteBuffer& buffer = *protocol_->getBuffer();
        uint8_t* storage = buffer_.data();
        try {
            connection_->receiveExact(reinterpret_cast<char*>(storage), FRAME_HEADER_SIZE, true);
        } catch (const util::ConnectionError& error) {
            // On a bootstrap channel the error passes unchanged, so runOnce treats a read time-out
            // as quiet and reads again. On the others it becomes a SocketReadError, and there a
            // time-out ends the thread.
            if (bootstrap) throw;
            throw readError(
                "DataClientSocketListenerThread[%s:%i]::error while reading data socket for the buffer length. "
                "Error: %s.",
                error);
        }
        received.count += FRAME_HEADER_SIZE;
        buffer.setPosition(0);
        // Length and flags are copied out now, because the payload is written over the header in
        // the same storage. A header starting 00 00 02 00 announces 512 bytes.
        const uint32_t length = readU32(storage);
        const uint8_t flags = storage[4];
        // The length comes from the peer and is tested before anything is received. The same limit
        // protects compressed_, which is created with the same BUFFER_SIZE.
        if (length > buffer.capacity()) {
            buffer.setLimit(0);
            throw util::ConnectionError("Error in the socket read routine. Data block size is too large.");
        }
        if (length < 1) {
            buffer.setLimit(0);
            throw util::SocketReadError("Error in the socket read routine. Data block size is 0.");
        }
        uint32_t payload = length;
        if ((flags & FLAG_COMPRESSED) != 0) {
            Log::logAt(log, Log::FINER, "compressed blockSize=%i", static_cast<int>(length));
            try {
                connection_->receiveExact(reinterpret_cast<char*>(compressed_.data()), length, true);
            } catch (const util::ConnectionError& error) {
                throw readError(
                    "DataClientSocketListenerThread[%s:%i]::error while reading data socket for the buffer "
                    "compresssed data. Error: %s.",
                    error);
            }
            received.count += length;
            // Unpacks from compressed_ into storage and replaces payload with the plain length, so
            // a frame of 400 bytes may be walked as 1200. The two buffers must be separate, as the
            // output would otherwise overwrite input not yet read.
            const int status = inflateFrame(compressed_.data(), length, (flags & FLAG_RAW_DEFLATE) != 0, storage,
                                            buffer.capacity(), payload, log);
            if (status != Z_OK) throw util::ConnectionError("Error in the decompression routine.");
            Log::logAt(log, Log::FINEST, "Inflated     blockSize=%i", static_cast<int>(payload));
        } else {
            Log::logAt(log, Log::FINER, "Uncompressed blockSize=%i", static_cast<int>(length));
            if (isStopped()) throw util::ConnectionError("");
            try {
                connection_->receiveExact(reinterpret_cast<char*>(storage), length, true);
                received.count += length;
            } catch (const util::ConnectionError& error) {
                if (!isStopped()) {
                    throw readError(
                        "[%s:%i]:error while reading data socket for the buffer uncompressed data. Error: %s.", error);
                }
                Log::logAt(log, Log::INFO, "DataClientSocketListenerThread[%s:%i]::error while shutting down. ",
                           remoteHost_.c_str(), static_cast<int>(getAsid()));
            }
        }
        walkBlocks(payload);
    }
}

// Walks the packages packed back to back in one frame. Each starts with its own four-byte size and
// a two-byte asid. For a frame of 300 bytes with packages of 100 and 200, at goes 0, 100, 300 and
// remaining goes 300, 200, 0. Packages handed over before an error is found are not taken back.
void DataClientSocketListenerThread::walkBlocks(uint32_t length) {
    Log* log = getLog();
    agent::communication::AbstractByteBuffer& buffer = *protocol_->getBuffer();
    uint8_t* storage = buffer_.data();
    const uint32_t capacity = buffer.capacity();
    buffer.setLimit(length);
    buffer.setPosition(0);
    int64_t remaining = length;
    // One more than the length, so that the first test of remaining < previous passes. After that
    // every round must shrink remaining, which rules out an endless walk. The 64-bit type keeps
    // the addition from wrapping.
    int64_t previous = static_cast<int64_t>(length) + 1;
    uint32_t at = 0;
    // The frame's batches reach the workers once the walk ends, however it ends.
    handler::threading::FrameHandOver handOver(processor_.get(), log);
    while (!isStopped() && remaining > 0 && remaining < previous) {
        previous = remaining;
        Log::logAt(log, Log::FINER, "zLibBlockSize=%i", static_cast<int>(remaining));
        if (!agent_.isRunning() || agent_.isTerminating()) throw util::SocketReadError("Agent shutdown is in progress.");
        const uint32_t d = at;
        // Size and asid are read only if the whole block header lies inside both the storage and
        // the frame. The sum is made in 64 bits so that it cannot wrap and pass by mistake.
        if (static_cast<uint64_t>(d) + BLOCK_HEADER_SIZE > capacity ||
            static_cast<int64_t>(BLOCK_HEADER_SIZE) > remaining) {
            throw util::ConnectionError("Error in the parsing routine, block start position is invalid.");
        }
        const uint32_t size = readU32(storage + d);
        const uint16_t asid = readU16(storage + d + 4);
        // A block is parsed only when it is at least a package header and ends inside the frame.
        if (size < MIN_BLOCK_SIZE || size > remaining) {
            throw util::ConnectionError(util::ConnectionError::GENERAL_ERROR,
                                        "Error in the parsing routine, block size %u is invalid (%u bytes remain in the "
                                        "frame).",
                                        static_cast<unsigned>(size), static_cast<unsigned>(remaining));
        }
        // The protocol is told the asid as it was received, 0 included, before the bytes are
        // changed below.
        protocol_->setReceivedAsid(asid);
        if (asid == 0) {
            // Looked up once and then kept. If the agent has no asid for the data thread yet, the
            // value stays 0 and the next such block asks again.
            if (registeredAsid_.load() == 0) {
                registeredAsid_.store(agent_.getAsid(getDataThread()));
                Log::logAt(log, Log::FINER, "Adjusting  message asid to: %i", static_cast<int>(registeredAsid_.load()));
            }
            // Written into the received bytes themselves, because the parser reads the asid from
            // there.
            writeU16(storage + d + 4, registeredAsid_.load());
        }
        // Ends the readable range at this block, so a malformed package runs into the limit and
        // does not consume bytes of the next one.
        buffer.setLimit(d + size);
        buffer.setPosition(d);
        if (!agent_.isRunning() || agent_.isTerminating()) {
            Log::logAt(log, Log::WARNING, "No agent event processor was located. %s",
                       "Possible corrupt chainlets. Data block is skipped");
        } else {
            const uint32_t parsed = protocol_->processBlock(processor_.get(), size, d);
            if (parsed != size) {
                Log::logAt(log, Log::WARNING,
                           "Error in the parsing routine. Parsed size %i not equal to blocksize %i. Message is skipped.",
                           static_cast<int>(parsed), static_cast<int>(size));
                // The rest of the frame cannot be trusted: it is dropped, the next frame is read.
                remaining = 0;
                break;
            }
        }
        // Advances by the size the block states, which at this point equals the parsed size unless
        // the block was skipped.
        at = d + size;
        remaining -= size;
    }
    if (remaining < 0) throw util::ConnectionError("Error in the parsing routine, block size is negative.");
    if (remaining > 0) throw util::ConnectionError("Error in the parsing routine. Bytes remain in the data block.");
}

// Unpacks one complete stream in a single call. Z_OK means the stream ended within capacity and
// outLength holds its size; with any other result outLength is 0 and out may contain part of the
// data. The caller keeps both buffers.
int DataClientSocketListenerThread::inflateFrame(const uint8_t* in, uint32_t inLength, bool rawDeflate, uint8_t* out,
                                                 uint32_t capacity, uint32_t& outLength, util::Log* log) {
    outLength = 0;
    z_stream stream{};
    // The zlib field is not const unless zlib is configured so; inflate only reads from the input.
    stream.next_in = const_cast<Bytef*>(in);
    stream.avail_in = inLength;
    stream.next_out = out;
    stream.avail_out = capacity;
    // Negative window bits tell zlib to expect bare deflate data without header and checksum;
    // positive ones expect the zlib wrapper. Taking one for the other makes inflate fail.
    int status = inflateInit2(&stream, rawDeflate ? -MAX_WBITS : MAX_WBITS);
    if (status != Z_OK) {
        Log::logAt(log, Log::SEVERE,
                   rawDeflate ? "Error in zLib inflateInit2 from zIIP. rc=%i" : "Error in zLib inflateInit from PellinAgent. rc=%i",
                   status);
        return status;
    }
    status = inflate(&stream, Z_FINISH);
    const uLong total = stream.total_out;
    // Released before the status is looked at, so that none of the returns below can leak the
    // state zlib allocated.
    inflateEnd(&stream);
    if (status == Z_STREAM_END) {
        outLength = static_cast<uint32_t>(total);
        return Z_OK;
    }
    if (status == Z_BUF_ERROR || status == Z_STREAM_ERROR) {
        Log::logAt(log, Log::SEVERE, "Error in zLib inflate. rc=%i", status);
    } else {
        Log::logAt(log, Log::SEVERE, "Error in zLib decompression. rc=%i", status);
    }
    // A stream that did not end inside the frame (truncated, or larger than the buffer) fails.
    return status == Z_OK ? Z_BUF_ERROR : status;
}

void DataClientSocketListenerThread::drainProcessor() {
    // What the peer sent before its connection ended is handled before the processor stops.
    if (processor_ == nullptr || processor_->drain()) return;
    Log::logAt(getLog(), Log::WARNING,
               "The Pellin Agent[%s]: messages of the ended connection were still pending after %i seconds.",
               hostNamePid_.c_str(),
               static_cast<int>(processor::AgentInstrumentationThreadedEventProcessor::FLUSH_WAIT / 1000000));
}

void DataClientSocketListenerThread::onStop() {
    // Only the first call gets past this, so the dump and the unregistering below happen once.
    if (stopped_.exchange(true)) return;
    AbstractClientSocketListenerThread::onStop();
    terminate();
    if (dumpFlag_.load()) writeProtocolDump();
    Log* log = getLog();
    Log::logAt(log, Log::INFO, "The Pellin Agent[%s] listener is unregistering with the ClientManager.",
               hostNamePid_.c_str());
    if (isStopped()) {
        Log::logAt(log, Log::INFO,
                   "The Pellin Agent[%s] listener is skipping unregistering with the ClientManager, since we are in a "
                   "shutdown.",
                   hostNamePid_.c_str());
    } else {
        // Comes last, because an unregistered listener is on its way to being deleted.
        agent_.removeClient(this);
    }
}

void DataClientSocketListenerThread::writeProtocolDump() {
    Log* log = getLog();
    // The counter belongs to the host, so the limit covers its listeners together. The number also
    // goes into the file name and keeps the dumps of one process apart.
    const int32_t n = host_.nextProtocolDump();
    if (n >= MAX_PROTOCOL_DUMPS) {
        Log::logAt(log, Log::SEVERE,
                   "Maximinum number of protocol dumps[%i] created for this TolvarAgent. Restart is required to reset the "
                   "counter.",
                   MAX_PROTOCOL_DUMPS);
        return;
    }
    base::ZConfiguration* c = agent_.getConfiguration();
    util::AprPool pool(static_cast<apr_pool_t*>(nullptr), "protocolDump");
    const util::String directory = c == nullptr ? util::String(".") : c->getLogDirectory(pool.getPool());
    const util::String agentName = c == nullptr ? util::String("") : c->getAgentName();
    // One byte longer than the size passed to apr_gethostname; the initialiser leaves that last
    // byte zero, so the name is terminated even at full length.
    char localHost[257] = {};
    if (apr_gethostname(localHost, static_cast<int>(sizeof(localHost) - 1), pool.getPool()) != APR_SUCCESS) {
        localHost[0] = '\0';
    }
    std::string name = formatText("%s/%s_%s_%i_%i%s", directory.c_str(), agentName.c_str(), localHost,
                                  static_cast<int>(platform::currentProcessId()), static_cast<int>(n), ".prtdmp");
    if (name.size() > DUMP_PATH_LIMIT) name.resize(DUMP_PATH_LIMIT);
    // The position is where the parser stopped, so the dump covers the buffer from its start up to
    // that point and not the bytes after it. With no parser or nothing parsed the file is created
    // empty.
    const uint32_t length = protocol_ == nullptr ? 0 : protocol_->getBuffer()->position();
    Log::logAt(log, Log::INFO, "Writing protocol dump file: %s, length=%i", name.c_str(), static_cast<int>(length));
    // Append mode keeps what an earlier dump may have written under the same name.
    FILE* file = std::fopen(name.c_str(), "ab");
    if (file == nullptr) {
        Log::logAt(log, Log::SEVERE, "Failed to open protocol dump file '%s': %s", name.c_str(), std::strerror(errno));
        return;
    }
    if (length != 0) std::fwrite(buffer_.data(), 1, length, file);
    std::fflush(file);
    std::fclose(file);
}

// Adopts the space and brings the client's registration in line with its asid. An unchanged asid
// needs nothing more; a different one is first unregistered, so the client is not listed under
// two. The space stays adopted even if the registration fails.
void DataClientSocketListenerThread::registerOsrAddressSpace(model::OsrAddressSpace* space) {
    Log* log = getLog();
    if (space == nullptr) {
        Log::logAt(log, Log::SEVERE, "Trying to register a null osr address space.");
        return;
    }
    setOsrAddressSpace(space);
    const uint16_t a = space->getAsid();
    const uint16_t b = agent_.getAsid(this);
    if (a == b) return;
    if (b != 0) agent_.removeClient(this);
    if (agent_.registerClientAsid(this, a)) {
        // Stored only after success, since walkBlocks writes this value into blocks that arrive
        // with asid 0.
        registeredAsid_.store(a);
        Log::logAt(log, Log::INFO, "Registering the Pellin connection hostName:asid[%s:%i]",
                   space->getHostName().c_str(), static_cast<int>(a));
        // Both parts must hold: 6.1 gets the ping delay, 6.0 and 5.2 do not.
        if (space->getMajor() > 5 && space->getMinor() != 0) {
            agent_.sendPingDelay(static_cast<zos::ManagedClient*>(this));
        }
    } else {
        agent_.removeClient(this);
        Log::logAt(log, Log::SEVERE, "OSR Registration failed.");
    }
}

void DataClientSocketListenerThread::describe(zos::SubAgentClient& client) const {
    client.hostAddress = remoteHost_.c_str();
    client.clockFrequency = tickFrequency_;
    client.hasPingProvider = true;
    client.pellinTickCount = static_cast<uint64_t>(pingPeerTicks_);
    client.agentTickCount = static_cast<uint64_t>(pingAgentTicks_);
    // The build and system texts go out as applyHandshake stored them, so an ASCII or UTF-8 text
    // from the peer is EBCDIC by now.
    client.buildPlatform = buildPlatform_.c_str();
    client.buildOsName = buildOsName_.c_str();
    client.osName = osName_.c_str();
    client.osArch = architecture_.c_str();
    client.osVersion = osVersion_.c_str();
    client.processors = processorCount_;
}

// ---------------------------------------------------------------------------------------------

BootstrapClientSocketListenerThread::BootstrapClientSocketListenerThread(
    ListenerHost& host, std::unique_ptr<util::SocketConnection> connection, const util::String& remoteHost,
    int32_t processId)
    : DataClientSocketListenerThread(host, std::move(connection), remoteHost, processId) {
    // Registered at construction, without waiting for an address space as a data channel does.
    agent_.registerBootstrapClient(this);
}

BootstrapClientSocketListenerThread::~BootstrapClientSocketListenerThread() {
    Log::logAt(getLog(), Log::FINE, "~BootstrapClientSocketListenerThread");
}

// Only adopts the space. The asid and client key registration of the data listener is left out,
// because this listener was registered by its constructor.
void BootstrapClientSocketListenerThread::registerOsrAddressSpace(model::OsrAddressSpace* space) {
    if (space == nullptr) {
        Log::logAt(getLog(), Log::SEVERE, "Trying to register a null osr address space.");
        return;
    }
    setOsrAddressSpace(space);
    Log::logAt(getLog(), Log::INFO, "Registering the bootstrap request connection");
}

void BootstrapClientSocketListenerThread::terminate() {
    Log::logAt(getLog(), Log::FINE, "BootstrapClientSocketListenerThread::terminate, interrupting the client socket.");
    {
        // Shutting the socket wakes a reader blocked in a receive, which clearing the reading flag
        // alone would not do. The lock ends with this block, so the processor is stopped without
        // holding it.
        std::lock_guard<std::recursive_mutex> lock(socketMutex_);
        if (connection_ != nullptr) connection_->shutdown();
    }
    DataClientSocketListenerThread::terminate();
}

void BootstrapClientSocketListenerThread::onStop() {
    if (stopped_.exchange(true)) return;
    Log::logAt(getLog(), Log::FINE, "BootstrapClientSocketListenerThread::threadStopped %s, this=0x%016lX.",
               getName().c_str(), static_cast<unsigned long>(reinterpret_cast<uintptr_t>(this)));
    setReading(false);
    // Goes past the data listener's onStop on purpose of this class's own path: no protocol dump
    // is written and the client manager is not asked to remove the client.
    AbstractClientSocketListenerThread::onStop();
}

void BootstrapClientSocketListenerThread::sendBlob(const util::Bin* blob) {
    // Writes to the inbound connection, not to the outbound one sendEvent uses. The lock keeps two
    // blobs from mixing; without a connection the blob is silently dropped.
    std::lock_guard<std::recursive_mutex> lock(socketMutex_);
    if (connection_ == nullptr) return;
    connection_->writeBlob(blob);
    connection_->flush();
}

// ---------------------------------------------------------------------------------------------

PellinClientSocketListenerThread::PellinClientSocketListenerThread(ListenerHost& host,
                                                                   std::unique_ptr<util::SocketConnection> connection,
                                                                   const util::String& remoteHost, int32_t processId,
                                                                   const util::String& channelName)
    : DataClientSocketListenerThread(host, std::move(connection), remoteHost, processId), channelName_(channelName) {}

PellinClientSocketListenerThread::~PellinClientSocketListenerThread() {
    Log::logAt(getLog(), Log::FINE, "~PellinLogClientSocketListenerThread");
}

std::unique_ptr<protocol::BaseProtocol> PellinClientSocketListenerThread::createProtocol() {
    // Uses a buffer of its own that grows up to LOG_BUFFER_SIZE, so the log channel does not read
    // into buffer_ as the data channel does.
    return std::make_unique<GrowingInstrumentationProtocol>(getLog(), LOG_BUFFER_SIZE, this);
}

void PellinClientSocketListenerThread::startReading() { DataClientSocketListenerThread::startReading(); }

void PellinClientSocketListenerThread::onStop() {
    if (stopped_.exchange(true)) return;
    Log::logAt(getLog(), Log::FINE, "%s is stopped", getName().c_str());
    AbstractClientSocketListenerThread::onStop();
    // The listener goes onto the agent's list of dead ones in place of the direct removal a data
    // listener uses. It comes last, as the agent may act on the entry from another thread.
    agent_.addDeadClientListener(this);
}

void PellinClientSocketListenerThread::runOnce() {
    Log* log = getLog();
    try {
        readLogMessages();
    } catch (const util::ConnectionError& error) {
        const int32_t status = error.getCode();
        // The receive errors of readLogMessages arrive here unwrapped, so an idle log channel
        // simply reads again.
        if (isReadTimeout(status)) return;
        // This code only changes the log level; the exception is passed on and the thread ends as
        // for other failures.
        if (status == 70014) {
            Log::logAt(log, Log::FINE, "quorVanel Pellin Agent log channel was terminated normally.");
        } else {
            Log::logAt(log, Log::SEVERE, "%s", error.what());
        }
        Log::logAt(log, Log::FINE, "Terminating PellinLogClientSocketListenerThread, this=0x%016lX",
                   static_cast<unsigned long>(reinterpret_cast<uintptr_t>(this)));
        throw;
    } catch (const agent::communication::Buffer::BufferUnderflowException&) {
        logBufferUnderflow(log, protocol_.get());
        throw;
    }
}

// Reads one package per message, with no compression and no walk over several blocks. A four-byte
// message size comes first, then the package with its own size and asid. If the message has 120
// bytes and the package states 100, the first 100 are parsed and the other 20 are dropped. Returns
// once reading is switched off or the connection is gone.
int64_t PellinClientSocketListenerThread::readLogMessages() {
    Log* log = getLog();
    if (processor_ == nullptr) {
        Log::logAt(log, Log::SEVERE,
                   "Terminating the quorVanel Pellin Agent log channel since it did not have an event processor available");
        throw util::ConnectionError(
            "Terminating the quorVanel Pellin Agent log channel since it did not have an event processor available");
    }
    ReceivedBytes received{host_};
    while (isReading() && !isStopped() && connection_ != nullptr && connection_->isConnected() && protocol_ != nullptr) {
        // The cast holds because createProtocol of this class builds a reader whose createBuffer
        // makes exactly this type; a change there has to be matched here.
        auto& buffer = static_cast<agent::communication::ByteBuffer&>(*protocol_->getBuffer());
        uint8_t header[4];
        connection_->receiveExact(reinterpret_cast<char*>(header), sizeof(header), true);
        received.count += sizeof(header);
        const uint32_t size = readU32(header);
        Log::logAt(log, Log::FINER, "PellinLogClient messageSize=%i", static_cast<int>(size));
        if (size > buffer.capacity()) {
            buffer.setLimit(0);
            throw util::ConnectionError("Error in the log channel read routine. The log channel buffer size is too large.");
        }
        if (size == 0) {
            buffer.setLimit(0);
            throw util::ConnectionError("Error in the log channel read routine. The log channel buffer size is 0.");
        }
        Log::logAt(log, Log::FINER, "PellinLogClient reading %i bytes...", static_cast<int>(size));
        buffer.setLimit(size);  // grows the storage to the message
        // The array is fetched after setLimit, because growing may have moved the storage.
        connection_->receiveExact(reinterpret_cast<char*>(buffer.array()), size, true);
        received.count += size;
        Log::logAt(log, Log::FINER, "....PellinLogClient finished %i bytes", static_cast<int>(size));
        buffer.setPosition(0);
        // A shorter message has no complete size and asid, and reading them would pick up bytes
        // left from an earlier message.
        if (size < BLOCK_HEADER_SIZE) {
            throw util::ConnectionError("Error in the log channel parsing routine, the buffer start position is invalid.");
        }
        uint8_t* storage = buffer.array();
        const uint32_t blockSize = readU32(storage);
        const uint16_t asid = readU16(storage + 4);
        if (asid == 0) {
            if (registeredAsid_.load() == 0) registeredAsid_.store(agent_.getAsid(getDataThread()));
            writeU16(storage + 4, registeredAsid_.load());
        }
        // The block must be a whole package inside the message read.
        if (blockSize < MIN_BLOCK_SIZE || blockSize > size) {
            buffer.setLimit(0);
            throw util::ConnectionError("Error in the log channel parsing routine, the block start position is invalid.");
        }
        // Narrows the range from the message to the package, so the parser cannot run into
        // trailing bytes.
        buffer.setLimit(blockSize);
        buffer.setPosition(0);
        Log::logAt(log, Log::FINER, "PellinLogClient parsing %i bytes", static_cast<int>(blockSize));
        const uint32_t parsed = protocol_->processBlock(processor_.get(), blockSize, 0);
        Log::logAt(log, Log::FINER, "....PellinLogClient finished %i bytes", static_cast<int>(parsed));
        // A warning is enough: the whole message has been received, so the next one starts cleanly
        // at its own size.
        if (parsed != blockSize) {
            Log::logAt(log, Log::WARNING,
                       "Error in the log channel parsing routine. Parsed size %i not equal to blocksize %i. Message is "
                       "skipped.",
                       static_cast<int>(parsed), static_cast<int>(blockSize));
        }
    }
    return 0;
}



// ---------------------------------------------------------------------------------------------

PipeClientSocketListenerThread::PipeClientSocketListenerThread(ListenerHost& host)
    : DataClientSocketListenerThread(host, nullptr, util::String(), static_cast<int32_t>(platform::currentProcessId())) {
    // Created in the constructor, so the listener can parse as soon as it exists. A later
    // prepareReading finds protocol_ set and leaves it alone.
    protocol_ = std::make_unique<protocol::OverlayByteBufferInstrumentationProtocol>(getLog(), BUFFER_SIZE,
                                                                                     buffer_.data(), this);
    protocol_->init();
    protocol_->setHostName(remoteHost_.c_str());
    publishedProtocol_.store(protocol_.get());
}

PipeClientSocketListenerThread::~PipeClientSocketListenerThread() {
    Log::logAt(getLog(), Log::INFO, "~PipeClientSocketListenerThread");
    // The parser lies over buffer_, a member of the data listener that is destroyed before the
    // base class would free protocol_. It is dropped here while its storage still exists, after
    // other threads have lost sight of it.
    publishedProtocol_.store(nullptr);
    protocol_.reset();
}

void PipeClientSocketListenerThread::registerOsrAddressSpace(model::OsrAddressSpace* space) {
    Log* log = getLog();
    if (space == nullptr) {
        Log::logAt(log, Log::SEVERE, "Trying to register a null osr address space.");
        return;
    }
    const auto address = static_cast<unsigned long>(reinterpret_cast<uintptr_t>(space));
    // Compares identity, not content: another object with the same host and asid goes through a
    // full registration.
    if (getDataCollector() == space) {
        Log::logAt(log, Log::INFO, "Osr addressSpace[0x%016lX] is current - skip registration", address);
        return;
    }
    Log::logAt(log, Log::INFO, "Osr addressSpace[0x%016lX] is new - registering ...", address);
    setOsrAddressSpace(space);
    const uint16_t asid = space->getAsid();
    const util::String key = base::makeClientKey(util::String(space->getHostName().c_str()), asid);
    // Registers twice, first under the key made of host name and asid, then under the asid alone.
    // Both must succeed before the client counts as registered.
    if (!agent_.registerClient(this, key)) {
        agent_.removeClient(this);
        Log::logAt(log, Log::SEVERE, "OSR Registration of client failed.");
        return;
    }
    if (agent_.registerClientAsid(this, asid)) {
        registeredAsid_.store(asid);
        Log::logAt(log, Log::INFO, "Registering the pipe listener connection hostName:asid[%s]", key.c_str());
    } else {
        // Also takes back the key registration made just above, so that a failure does not leave
        // the client half registered.
        agent_.removeClient(this);
        Log::logAt(log, Log::SEVERE, "OSR Registration of clientASID failed.");
    }
}

}  // namespace zagent::listener
