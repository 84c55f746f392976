/*
 * Holds what the agents have in common: the life of the listener threads, the writing of packages,
 * the ping delay, process metrics and the event dump file. Listeners are added, started, checked
 * with allListenersStarted, then joined or terminated, and destroyed by deleteListeners or the
 * destructor. The flags running_, terminating_ and pipeListenerFinished_ steer this, and wakeUp_
 * is the condition the waits sleep on. A null configuration is allowed and counts as no test mode,
 * no data pipe and no dumps.
 */
#include "technology/zagent/zos/AbstractZosAgent.h"

#include <apr_time.h>

#include <atomic>
#include <cctype>
#include <cinttypes>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>

#include "agent/DebugFlags.h"
#include "agent/communication/AbstractByteBuffer.h"
#include "technology/zagent/base/ZConfiguration.h"
#include "technology/zagent/protocol/osr/StringConv.h"
#include "technology/zagent/protocol/osr/communication/MessageHeader.h"
#include "technology/zagent/protocol/osr/outbound/OutboundEvents.h"
#include "util/Condition.h"
#include "util/Log.h"

namespace zagent::zos {

AbstractZosAgent::AbstractZosAgent(base::ZConfiguration* configuration, util::Log* log)
    : pool_(static_cast<apr_pool_t*>(nullptr), "AbstractZosAgent_memoryPool"),
      wakeUp_(new util::Condition(pool_.getPool())),
      clientManager_(log),
      configuration_(configuration) {}

AbstractZosAgent::~AbstractZosAgent() {
    outbound_.reset();
    // A listener is joined before it is deleted; shutdown of a stopped one only logs.
    for (std::unique_ptr<ZosListenerThread>& listener : listeners_) listener->shutdown();
    listeners_.clear();
    clientManager_.disconnectAll();
}

bool AbstractZosAgent::start() {
    started_ = true;
    return true;
}

// The delay is the interval in milliseconds less one second: 5 gives 4000. An interval of 1 leaves
// 0 and, like zero or a negative one, takes DEFAULT_PING_DELAY. Unclamped, 70 would give 69000,
// which 16 bits wrap to 3464.
uint16_t AbstractZosAgent::computePingDelay(int32_t intervalSeconds) {
    // In 32 bits and clamped: a long interval must not wrap to a short delay.
    const int64_t delay = static_cast<int64_t>(intervalSeconds) * 1000 - 1000;
    if (intervalSeconds <= 0 || delay <= 0) return DEFAULT_PING_DELAY;
    return delay > MAX_PING_DELAY ? MAX_PING_DELAY : static_cast<uint16_t>(delay);
}

namespace {

// Shared by all agents of the process, so the count and the spacing of the warnings are common to
// them. lastRefusalLine holds microseconds from apr_time_now, with 0 for no warning yet.
std::atomic<uint64_t> refusedMessages{0};
std::atomic<int64_t> lastRefusalLine{0};
constexpr int64_t REFUSAL_LINE_PERIOD = 60000000;

}  // namespace

uint64_t AbstractZosAgent::getRefusedMessages() { return refusedMessages.load(); }

bool AbstractZosAgent::writePackage(protocol::osr::communication::MessageHeader& message,
                                    agent::communication::AbstractByteBuffer& buffer, uint16_t asid, util::Log* log) {
    // Checked before the first put, so a refused message leaves the buffer as it was.
    if (!message.fitsWireSize()) {
        const uint64_t refused = refusedMessages.fetch_add(1) + 1;
        const int64_t now = static_cast<int64_t>(apr_time_now());
        int64_t last = lastRefusalLine.load();
        // Of several threads that find the minute over, one wins the exchange and logs; the others
        // just count, and their refusals show in the total of a later warning.
        if ((last == 0 || now - last >= REFUSAL_LINE_PERIOD) && lastRefusalLine.compare_exchange_strong(last, now)) {
            util::Log::logAt(log, util::Log::WARNING,
                             "Message[%s] of %i bytes does not fit its 16-bit size (at most %i) and is not sent; %llu "
                             "refused so far.",
                             message.getEventName(), static_cast<int>(message.getWireSize()),
                             static_cast<int>(protocol::osr::communication::MessageHeader::MAX_WIRE_SIZE),
                             static_cast<unsigned long long>(refused));
        }
        return false;
    }
    // The length covers the package header as well as the message. In the next line asid keeps its
    // bits through the signed cast: 0xFFFF goes in as -1, the same 16 bits.
    buffer.putInt(message.getWireSize() + PACKAGE_HEADER_SIZE);
    buffer.putShort(static_cast<int16_t>(asid));
    buffer.putShort(0);
    buffer.putLong(0);
    message.serialize(buffer);
    return true;
}

void AbstractZosAgent::addListener(ZosListenerThread* listener) {
    if (listener != nullptr) listeners_.emplace_back(listener);
}

void AbstractZosAgent::startListeners() {
    util::Log* log = getLog();
    util::Log::logAt(log, util::Log::INFO, "All listener threads are being started...");
    for (std::unique_ptr<ZosListenerThread>& listener : listeners_) listener->start();
    util::Log::logAt(log, util::Log::INFO, "All listener threads have been started, waiting for shutdown...");
    onStarted();
}

// Waits until no listener is opening or the agent stops running, then wants each one both running
// and open. The second loop does not stop at the first failure, so the log covers each listener.
// An empty list gives true.
bool AbstractZosAgent::allListenersStarted() {
    util::Log* log = getLog();
    util::Log::logAt(log, util::Log::INFO, "Checking to see if all listeners have started....");
    const auto opening = [this] {
        for (const std::unique_ptr<ZosListenerThread>& listener : listeners_) {
            if (listener->isOpening()) return true;
        }
        return false;
    };
    while (isRunning() && opening()) wakeUp_->waitFor(OPENING_POLL);
    bool all = true;
    for (std::unique_ptr<ZosListenerThread>& listener : listeners_) {
        const bool running = listener->isRunning();
        const bool open = listener->isOpen();
        util::Log::logAt(log, util::Log::FINE, "Listener[%s] is running=%s.", listener->getName().c_str(),
                         running ? "true" : "false");
        if (!open) {
            util::Log::logAt(log, util::Log::INFO, "Listener[%s] has not opened its channel.",
                             listener->getName().c_str());
        }
        all = all && running && open;
    }
    util::Log::logAt(log, util::Log::INFO, "All listeners have started=%s", all ? "true" : "false");
    return all;
}

bool AbstractZosAgent::allListenersFailed() const {
    // Without this test an agent that has no listeners would count as failed, since the loop would
    // find nothing to object to.
    if (listeners_.empty()) return false;
    for (const std::unique_ptr<ZosListenerThread>& listener : listeners_) {
        if (!listener->hasFailed()) return false;
    }
    return true;
}

void AbstractZosAgent::joinListeners() {
    util::Log* log = getLog();
    for (std::unique_ptr<ZosListenerThread>& listener : listeners_) {
        const util::String name = listener->getName();
        util::Log::logAt(log, util::Log::INFO, "Waiting for listener to finish, from main for %s", name.c_str());
        listener->join();
        util::Log::logAt(log, util::Log::FINE, "Listener is finished, from main for %s", name.c_str());
    }
    util::Log::logAt(log, util::Log::INFO, "All listener threads are finished.");
}

// Each listener is closed and then shut down before the next is touched. The objects stay in
// listeners_, so shutdown meets them again in deleteListeners or the destructor.
void AbstractZosAgent::terminateListeners() {
    util::Log* log = getLog();
    util::Log::logAt(log, util::Log::INFO, "Terminating and shutting down all listener threads...");
    for (std::unique_ptr<ZosListenerThread>& listener : listeners_) {
        const util::String name = listener->getName();
        util::Log::logAt(log, util::Log::INFO, "Terminating... from main for %s", name.c_str());
        listener->close();
        util::Log::logAt(log, util::Log::INFO, "Shutting down... from main for %s", name.c_str());
        listener->shutdown();
        util::Log::logAt(log, util::Log::INFO, "Terminate and shutdown complete for %s", name.c_str());
    }
    util::Log::logAt(log, util::Log::INFO, "All listener threads have been terminated and shut down.");
}

void AbstractZosAgent::deleteListeners() {
    for (std::unique_ptr<ZosListenerThread>& listener : listeners_) listener->shutdown();
    listeners_.clear();
}

// The first caller alone gets past the exchange; a later one returns at once, perhaps while the
// first is still closing listeners. With a data pipe, half a second passes between clearing
// running_ and closing the listeners.
void AbstractZosAgent::terminate() {
    if (terminating_.exchange(true)) return;
    if (!isTestMode()) {
        running_.store(false);
        if (hasDataPipe()) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    util::Log::logAt(getLog(), util::Log::FINE, "void AbstractZosAgent::terminating listeners()");
    terminateListeners();
}

void AbstractZosAgent::signalPipeListenerFinished() {
    pipeListenerFinished_.store(true);
    wakeUp_->signal();
}

// The wait is timed and the flag tested again on each round, so a signal that falls between test
// and wait costs one timeout instead of blocking for good. The loop below shuts down the first
// pipe listener it finds and leaves the others.
void AbstractZosAgent::waitForPlaybackPipeListener() {
    util::Log* log = getLog();
    util::Log::logAt(log, util::Log::INFO, "playback: Waiting for pipe listener to finish....");
    while (!pipeListenerFinished_.load()) wakeUp_->waitFor(1000000);
    util::Log::logAt(log, util::Log::INFO, "playback: ...pipe listener has finished");
    for (std::unique_ptr<ZosListenerThread>& listener : listeners_) {
        if (listener->isPipeListener()) {
            util::Log::logAt(log, util::Log::INFO, "playback: ...pipe listener is being shutdown");
            listener->shutdown();
            break;
        }
    }
}

bool AbstractZosAgent::hasDataPipe() const {
    return configuration_ != nullptr && !configuration_->getDataPipeName().isEmpty();
}

bool AbstractZosAgent::isTestMode() const { return configuration_ != nullptr && configuration_->isTestMode(); }

void AbstractZosAgent::waitForOperatorStart() {
    if (!isTestMode()) return;
    util::Log::logAt(getLog(), util::Log::INFO, "testMode: Waiting for <enter> to start...");
    std::getchar();
}

void AbstractZosAgent::waitForOperatorStop() {
    if (!isTestMode()) return;
    util::Log::logAt(getLog(), util::Log::INFO, "testMode: Waiting for <enter> to terminate...");
    std::getchar();
    // Cleared here because terminate leaves running_ alone in test mode.
    running_.store(false);
    util::Log::logAt(getLog(), util::Log::INFO, "...terminate request received from operator");
}

void AbstractZosAgent::sendPingDelay(void* listener) {
    if (outbound_ == nullptr) return;
    const uint16_t delay = computePingDelay(pingEventInterval_);
    util::Log::logAt(getLog(), util::Log::FINE, "Sending ping delay message to the Osr. PingDelay=%ims", delay);
    outbound_->sendEvent(new protocol::osr::outbound::PingDelayEvent(delay), listener);
}

// The load is the CPU time used since the previous sample over the time elapsed since then,
// divided by the processors: 1 s of CPU in 10 s on 4 processors is 10 / 4 = 2.5 percent. No
// elapsed time or a falling CPU total gives 0, and zero processors skip the division. The sample
// becomes the next baseline in each case, so overlapping calls would spoil each other's
// differences.
void AbstractZosAgent::collectProcessMetrics(const ProcessSample& sample, ProcessUsage& usage) {
    usage.memoryMiB = sample.workingSetBytes / 0x100000;
    const int64_t cpu = sample.kernelNanos + sample.userNanos;
    const int64_t elapsed = sample.elapsedNanos - previousElapsedNanos_;
    double percent = 0;
    if (elapsed > 0) {
        percent = static_cast<double>(cpu - previousCpuNanos_) * 100.0 / static_cast<double>(elapsed);
        if (sample.physicalProcessors > 0) percent /= sample.physicalProcessors;
        if (percent < 0) percent = 0;
    }
    usage.cpuPercent = percent;
    previousCpuNanos_ = cpu;
    previousElapsedNanos_ = sample.elapsedNanos;
    if (configuration_ != nullptr && configuration_->getDebugFlags() != nullptr &&
        configuration_->getDebugFlags()->debugHostMetricsNative) {
        util::Log::logAt(getLog(), util::Log::INFO, "procMemory=%" PRIu64 "MB bytesRead=%i procCpuPercent=%f onlineCpus=%i",
                         usage.memoryMiB, 0, percent, sample.physicalProcessors);
    }
}

bool AbstractZosAgent::dumpFlag() const {
    return configuration_ != nullptr && configuration_->getDebugFlags() != nullptr &&
           configuration_->getDebugFlags()->debugLogZosEventsNative;
}

util::String AbstractZosAgent::getDumpDirectory() {
    return configuration_ != nullptr ? configuration_->getLogDirectory(pool_.getPool()) : util::String(".");
}

// The name is made of the local time, the system id and the SMF id; a null space leaves both ids
// empty and the name ends in "--.dmp". The file is opened for appending, so opening the same name
// within one second extends it. The caller owns the result, which is null when the open fails.
FILE* AbstractZosAgent::openEventDumpFile(DumpedAddressSpace* space) {
    char stamp[64] = {0};
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(stamp, sizeof(stamp), "zosevent-%Y%m%d-%H%M%S", &local);
    std::string systemId;
    std::string smfId;
    if (space != nullptr) {
        const std::string sys = space->getSystemIdEbcdic();
        const std::string smf = space->getSmfIdEbcdic();
        systemId = protocol::osr::StringConv::toAscii(sys.data(), sys.size());
        smfId = protocol::osr::StringConv::toAscii(smf.data(), smf.size());
    }
    // The ids come from the wire: only letters, digits, '-' and '_' reach the file name.
    for (std::string* id : {&systemId, &smfId}) {
        for (char& c : *id) {
            const unsigned char u = static_cast<unsigned char>(c);
            // An id "A/B." becomes "A_B_", so it cannot add a directory to the path.
            if (!(std::isalnum(u) || c == '-' || c == '_')) c = '_';
        }
    }
    const util::String directory = getDumpDirectory();
    char path[DUMP_PATH_LIMIT + 1] = {0};
    std::snprintf(path, sizeof(path), "%s/%s-%s-%s.dmp", directory.c_str(), stamp, systemId.c_str(), smfId.c_str());
    FILE* file = std::fopen(path, "ab");
    const char* error = std::strerror(errno);
    if (file == nullptr) {
        util::Log::logAt(getLog(), util::Log::SEVERE, "Failed to open z/OS events file '%s': %s", path, error);
        return nullptr;
    }
    std::fseek(file, 0, SEEK_END);
    util::Log::logAt(getLog(), util::Log::FINE, "Succesfully opened z/OS events file '%s': %s", path, error);
    return file;
}

// The caller hands the returned pointer in again with the next block: the first block opens the
// file, later ones reuse it, and null means that none is open. Once the debug flag is off, the
// next block that has data closes it.
FILE* AbstractZosAgent::dumpEvents(FILE* file, const uint8_t* data, size_t length, DumpedAddressSpace* space) {
    // Nothing to write: the caller's file stays open and is answered back, never lost.
    if (data == nullptr || length == 0 || space == nullptr) return file;
    if (!dumpFlag()) {
        if (file != nullptr) std::fclose(file);
        return nullptr;
    }
    if (file == nullptr) {
        FILE* opened = openEventDumpFile(space);
        if (opened == nullptr) return nullptr;
        // An override that answers null must leave the file open, since it is closed here.
        // ProxyZosAgent answers null, so no dump file stays open for it.
        file = writeInitMessage(opened, space);
        if (file == nullptr) {
            if (opened != nullptr) std::fclose(opened);
            return nullptr;
        }
    }
    std::fwrite(data, 1, length, file);
    // Flushed block by block, so that what is written so far outlives a sudden end of the process.
    std::fflush(file);
    return file;
}

}  // namespace zagent::zos
