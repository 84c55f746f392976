/*
 * Drives one heap dump over a client connection that it owns. connectClient comes first; the
 * start, statistics, end and raw byte sends then go through that client and report
 * STATUS_NOT_CONNECTED if there is none. Only the abort opens a connection by itself. Results come
 * back as status codes with 0 for success, and most failures are also logged as warnings.
 */
#include "technology/shared/heap/Heap.h"

#include <apr_errno.h>

#include <new>

#include "agent/BaseAgent.h"
#include "agent/Client.h"
#include "agent/Configuration.h"
#include "agent/DebugFlags.h"
#include "technology/shared/heap/MemDumpClient.h"
#include "util/Log.h"
#include "util/OSPerformanceMetrics.h"
#include "util/TimeProvider.h"

namespace technology {
namespace shared {
namespace heap {

Heap::Heap(agent::BaseAgent* agent) : pool_(static_cast<apr_pool_t*>(nullptr), "Heap_mp"), agent_(agent) {}

// The body runs before the members are destroyed, so the client is gone before pool_ is.
Heap::~Heap() { deleteClient(); }

void Heap::deleteClient() {
    delete client_;
    client_ = nullptr;
}

void Heap::logAt(int32_t level, const char* text) const {
    util::Log* log = agent_ != nullptr ? agent_->getLog() : nullptr;
    if (util::Log::isLoggable(log, level)) log->logText(level, text);
}

bool Heap::isMemDumpDebug() const {
    if (agent_ == nullptr) return false;
    agent::Configuration* configuration = agent_->getConfiguration();
    return configuration != nullptr && configuration->getDebugFlags() != nullptr &&
           configuration->getDebugFlags()->debugMemdumpNative;
}

// Replaces an earlier client. That one is deleted and the pointer cleared first, so if
// createClient throws, no stale pointer is left to be deleted a second time.
int32_t Heap::connectClient() {
    deleteClient();
    try {
        client_ = createClient();
    } catch (const std::bad_alloc&) {
        client_ = nullptr;
    }
    // Reached both when createClient returns null and when it runs out of memory; the two are
    // reported alike.
    if (client_ == nullptr) {
        logAt(util::Log::SEVERE, "Heap::connectClient(): Out of memory.");
        return STATUS_OUT_OF_MEMORY;
    }
    logAt(util::Log::INFO, "Connecting HeapDump-Writer");
    // The client is kept even if this fails, so a non-null client_ means that one was created, not
    // that it is connected.
    return client_->connect(agent::Client::REASON_FIRST_CONNECT);
}

int32_t Heap::sendHeapDumpStart(uint8_t dumpKind, int64_t startTicks, int32_t count) {
    const bool debug = isMemDumpDebug();
    if (debug) logAt(util::Log::DEBUG, "Heap::sendHeapDumpStart(): Sending HeapDumpStartEvent");
    const int32_t status = client_ != nullptr ? client_->sendStartDump(dumpKind, startTicks, count)
                                              : MemDumpClient::STATUS_NOT_CONNECTED;
    // debug is true only with a non-null agent, which is why agent_ is used here without a check.
    if (debug) {
        util::Log* log = agent_->getLog();
        if (util::Log::isLoggable(log, util::Log::DEBUG)) {
            log->log(util::Log::DEBUG, "Heap::sendHeapDumpStart(): Sent HeapDumpStartEvent; got Reply: %i",
                     static_cast<int>(status));
        }
    }
    if (status != 0) logAt(util::Log::WARNING, "Heap::sendHeapDumpStart(): Sending \"Start Heap Dump\" failed.");
    return status;
}

// Unlike the start and end sends it leaves no debug trace; only a failure is logged.
int32_t Heap::sendStatisticsUpdate(int32_t count) {
    const int32_t status =
        client_ != nullptr ? client_->sendStatisticsUpdate(count) : MemDumpClient::STATUS_NOT_CONNECTED;
    if (status != 0) {
        logAt(util::Log::WARNING, "Heap::sendHeapDumpEnd(): Sending \"Statistics Update for Heap Dump\" failed.");
    }
    return status;
}

int32_t Heap::sendHeapDumpEnd(int64_t endTicks, int64_t maxHeap, int64_t totalHeap, int64_t freeHeap,
                              int64_t workingSet) {
    const bool debug = isMemDumpDebug();
    if (debug) logAt(util::Log::DEBUG, "Heap::sendHeapDumpEnd(): Sending HeapDumpEndEvent");
    // A missing client takes the same path as a failed send, so its status is traced and returned
    // in the same way.
    const int32_t status = client_ != nullptr
                               ? client_->sendEndDump(endTicks, maxHeap, totalHeap, freeHeap, workingSet)
                               : MemDumpClient::STATUS_NOT_CONNECTED;
    if (debug) {
        util::Log* log = agent_->getLog();
        if (util::Log::isLoggable(log, util::Log::DEBUG)) {
            log->log(util::Log::DEBUG, "Heap::sendHeapDumpEnd(): Sent HeapDumpEndEvent; got Reply: %i",
                     static_cast<int>(status));
        }
    }
    if (status != 0) logAt(util::Log::WARNING, "Heap::sendHeapDumpEnd(): Sending \"End Heap Dump\" failed.");
    return status;
}

// An abort may have to be reported before any connection was made, so it connects on demand. The
// client stays in place afterwards for later sends.
int32_t Heap::sendAbortDump(int32_t code) {
    if (client_ == nullptr) {
        const int32_t status = connectClient();
        if (status != 0) {
            logAt(util::Log::WARNING, "Heap::sendAbortDump(): cannot connect while sending dump abort event");
            return status;
        }
    }
    const int32_t status = client_->sendAbortDump(code);
    if (status != 0) logAt(util::Log::WARNING, "Heap::sendAbortDump(): error while sending dump abort event");
    return status;
}

int32_t Heap::writeWeakRefDump(const void* bytes, uint32_t length) {
    // The order of the checks sets the result: length 0 succeeds even with null bytes or no
    // client, while null bytes with length 16 give APR_EINVAL whether or not a client exists.
    if (length == 0) return 0;
    if (bytes == nullptr) return APR_EINVAL;
    if (client_ == nullptr) return MemDumpClient::STATUS_NOT_CONNECTED;
    return client_->sendBytes(bytes, length);
}

// Two results stand for a missing value: -1 when there is no metrics source, 0 when the source
// could not deliver. The physical memory figures are fetched only because the call returns all
// three together.
int64_t Heap::readWorkingSet(util::OSPerformanceMetrics* metrics) {
    if (metrics == nullptr) return -1;
    int64_t workingSet = 0;
    int64_t totalPhysical = 0;
    int64_t usedPhysical = 0;
    if (!metrics->getMemoryValues(workingSet, totalPhysical, usedPhysical)) return 0;
    return workingSet;
}

// Gives 0 without an agent or a time provider, so a caller can't tell that case from a real tick
// value of 0.
int64_t Heap::currentTicks() const {
    util::TimeProvider* time = agent_ != nullptr ? agent_->getTimeProvider() : nullptr;
    return time != nullptr ? time->getTicks() : 0;
}

}  // namespace heap
}  // namespace shared
}  // namespace technology
