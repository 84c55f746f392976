/*
 * Speaks the controller channel's wire format: it takes the collector's commands off the
 * connection, turns their payloads into agent settings and writes the answers. A command passes
 * through readCommand for its header, readPayload for its body, then a reader that walks the
 * filled ByteBuffer field by field, and lastly writeReply or one of the senders. List counts
 * inside a payload are checked against the bytes left before they drive a loop or an allocation,
 * and a bad one throws. Several messages are read only to be dropped. Perfmon subscriptions reach
 * the agent's shared repository under its subscription mutex.
 */
#include "agent/ControllerClient.h"

#include <cinttypes>
#include <cstdarg>
#include <memory>
#include <utility>
#include <vector>

#include "agent/BaseAgent.h"
#include "agent/CollectorList.h"
#include "agent/Configuration.h"
#include "agent/ControllerLogFileRequestHandler.h"
#include "agent/CustomSensorProperty.h"
#include "agent/DebugFlags.h"
#include "agent/EndPoint.h"
#include "agent/PerfMonSubscriptionRepository.h"
#include "agent/PerformanceCounters.h"
#include "agent/communication/Buffer.h"
#include "agent/communication/ByteBuffer.h"
#include "technology/shared/RecoveryInformation.h"
#include "util/AutoLock.h"
#include "util/Bin.h"
#include "util/Bitset.h"
#include "util/ConnectionError.h"
#include "util/Exceptions.h"
#include "util/Log.h"
#include "util/Mutex.h"
#include "util/OSPerformanceMetrics.h"
#include "util/PerfMonSubscription.h"
#include "util/Properties.h"
#include "util/SocketConnection.h"
#include "util/TypedLinkedList.h"

namespace agent {

using communication::Buffer;
using communication::ByteBuffer;

namespace {

// Subscription kinds inside a bulk message (command codes).
constexpr int32_t BULK_EXTENDED_JMX = 54;
constexpr int32_t BULK_EXTENDED_PMI = 55;
constexpr int32_t BULK_PERF_MON = 58;
constexpr int32_t BULK_PROCESS_PERFORMANCE = 62;

// Smallest encodings of the payload fields, for count checks.
constexpr uint32_t STRING_BYTES = 2;
constexpr uint32_t INT_BYTES = 4;
constexpr uint32_t SHORT_BYTES = 2;

// Steps over strings whose content is not needed, so that the next read starts at the right field.
// A count of zero or less reads nothing.
void skipStrings(ByteBuffer& payload, int32_t count) {
    for (int32_t i = 0; i < count; ++i) payload.getString();
}

// use(agent, its subscription repository or null) under the agent's subscription mutex, when it
// has one.
template <typename Use>
void withSubscriptions(BaseAgent& agent, Use use) {
    // The agent may have no mutex, and then the guard is told not to lock. With one, it stays held
    // for the whole of use, so code passed in must not take the same mutex again unless that mutex
    // is re-entrant. The repository handed on may be null and each caller has to test it.
    util::Mutex* mutex = agent.getPerfMonSubscriptionMutex();
    util::AutoLock<util::Mutex> guard(mutex, mutex != nullptr);
    use(agent, agent.getPerfMonSubscriptionRepository());
}
}  // namespace

ControllerClient::ControllerClient(BaseAgent* agent, Configuration* configuration, Controller* controller)
    : Client(agent, configuration),
      clientPool_(static_cast<apr_pool_t*>(nullptr), "ControllerClient_pool"),
      controller_(controller) {
    // The controller's thread connects and then waits for commands: the start-up deadline is
    // not its to keep (Controller::start bounds the start-up's wait for it instead).
    getConnection()->setDeadlineSource(nullptr);
    agentProperties_ = new util::Properties(clientPool_.getPool(), true);
    try {
        // A constructor that throws never gets its destructor run, so the raw agentProperties_
        // pointer has to be deleted by hand when making the handler fails.
        logFileRequestHandler_ = new ControllerLogFileRequestHandler(getLog(), clientPool_.getPool());
    } catch (...) {
        delete agentProperties_;
        throw;
    }
    storeHandshakeTimeout(HANDSHAKE_TIMEOUT_MICROS);
}

ControllerClient::~ControllerClient() {
    delete agentProperties_;
    delete logFileRequestHandler_;
}

bool ControllerClient::isDebugController() const {
    return getConfiguration()->getDebugFlags()->debugControllerNative &&
           util::Log::isLoggable(getLog(), util::Log::DEBUG);
}

// Returns before any formatting when controller debugging is off, so calls on busy paths cost
// little. The finished text goes to logText and not to log, which would take a percent sign inside
// it for a format directive.
void ControllerClient::debugController(const char* format, ...) {
    if (!isDebugController()) return;
    va_list args;
    va_start(args, format);
    util::String text;
    text.vformat(format, args);
    va_end(args);
    getLog()->logText(util::Log::DEBUG, text);
}

// Returns count unchanged when it can be true for this payload, otherwise logs and throws. It must
// be neither negative nor above MAX_LIST_COUNT, and its smallest possible encoding must fit in the
// bytes left: 5 entries of at least 4 bytes need 20, so with 18 remaining the count is refused.
// Passing does not prove that the list is complete, since strings may be longer than their
// minimum; the later reads find that out.
int32_t ControllerClient::checkCount(ByteBuffer& payload, int32_t count, uint32_t minElementBytes,
                                     const char* what) {
    // The product is formed in 64 bits because a large count times the element size would wrap in
    // 32 and could then look small enough. A negative count is taken as 0 here only to keep the
    // cast meaningful; the next line still refuses it.
    const uint64_t needed = static_cast<uint64_t>(count < 0 ? 0 : count) * minElementBytes;
    if (count >= 0 && count <= MAX_LIST_COUNT && needed <= payload.remaining()) return count;
    if (util::Log::isLoggable(log(), util::Log::WARNING)) {
        log()->log(util::Log::WARNING,
                   "ControllerClient: refusing %s count %d (%u payload bytes left, at most %d entries)", what,
                   static_cast<int>(count), static_cast<unsigned>(payload.remaining()),
                   static_cast<int>(MAX_LIST_COUNT));
    }
    throw Buffer::BufferUnderflowException("payload count out of range", payload.position(), payload.limit());
}

// For lists where a negative count means an empty list. Positive counts go through the same check
// as in checkCount and throw in the same way.
int32_t ControllerClient::checkCountOrZero(ByteBuffer& payload, int32_t count, uint32_t minElementBytes,
                                           const char* what) {
    return count < 0 ? 0 : checkCount(payload, count, minElementBytes, what);
}

// ---------------------------------------------------------------------------------------------
// Handshake and agent properties

void ControllerClient::sendHandshakeProperties(int32_t) {
    debugHandshake("ControllerClient::sendHandshakeProperties");
    writeAgentProperties();
}

// May be called while the controller thread is sending a handshake: writeAgentProperties works on
// a copy. A pair put after that copy was taken goes out with the next handshake.
void ControllerClient::putAgentProperty(const util::String& key, const util::String& value) {
    agentProperties_->put(key, value);
}

void ControllerClient::writeAgentProperties() {
    // A copy taken under the map's lock, so that a pair put meanwhile by another thread neither
    // disturbs the walk nor waits for the network.
    std::vector<std::pair<util::String, util::String>> pairs;
    {
        util::AutoLock<util::Mutex> guard(agentProperties_->getMutex(), agentProperties_->getMutex() != nullptr);
        pairs.reserve(static_cast<size_t>(agentProperties_->size()));
        for (auto it = agentProperties_->iterator(); it.hasNext();) {
            const auto* entry = it.next();
            pairs.emplace_back(entry->key, entry->value);
        }
    }
    const bool debug = isDebugHandshake();
    // Taken from the copy and not from the live map, so the number announced always equals the
    // number of pairs written after it. Were they to differ, the receiver would read the following
    // bytes out of step.
    const int32_t count = static_cast<int32_t>(pairs.size());
    if (debug) {
        getLog()->log(util::Log::DEBUG, "ControllerClient::writeAgentProperties: sending %d properties",
                      static_cast<int>(count));
    }
    util::Connection* connection = getConnection();
    connection->writeInt(count);
    for (const auto& pair : pairs) {
        // Both the debug line and the connection get the result of maskedValue, so the raw value
        // must not be used below this point.
        const util::String value = Configuration::maskedValue(pair.first.c_str(), pair.second);
        if (debug) {
            getLog()->log(util::Log::DEBUG, "ControllerClient::writeAgentProperties() key:'%s' value:'%s'",
                          pair.first.c_str(), value.c_str());
        }
        connection->writeString(pair.first.c_str());
        connection->writeString(value.c_str());
    }
}

// ---------------------------------------------------------------------------------------------
// Command I/O

void ControllerClient::readCommand(int32_t& command, int32_t& value, int32_t& size) {
    util::Connection* connection = getConnection();
    // The header is three ints: command, value and payload size. They go into locals first, so the
    // caller's variables keep their old contents when a read fails or the size is refused.
    const int32_t readCommand = connection->readInt();
    const int32_t readValue = connection->readInt();
    const int32_t readSize = connection->readInt();
    // The size is judged before any payload byte is read. Zero is valid and means a command
    // without a payload; MAX_FRAME_SIZE itself is still accepted.
    if (readSize < 0 || readSize > MAX_FRAME_SIZE) {
        // Once per episode: the collector may send the same at every reconnect.
        if (refusedFrames_.first() && util::Log::isLoggable(log(), util::Log::WARNING)) {
            log()->log(util::Log::WARNING,
                       "ControllerClient::readCommand: refusing command %d with payload size %d (at most %d)",
                       static_cast<int>(readCommand), static_cast<int>(readSize),
                       static_cast<int>(MAX_FRAME_SIZE));
        }
        // The refused payload is still unread in the stream, and its bytes would be taken for the
        // next header. The connection therefore cannot be used further and is closed before the
        // throw.
        connection->close();
        throw util::ConnectionError(STATUS_INVALID, "ControllerClient::readCommand: payload size %d refused",
                                    static_cast<int>(readSize));
    }
    // An acceptable header ends the episode of refusals. The number of repeats that were not
    // logged one by one is reported here once, and the next refusal is logged again.
    const uint32_t repeats = refusedFrames_.end();
    if (repeats > 0 && util::Log::isLoggable(log(), util::Log::INFO)) {
        log()->log(util::Log::INFO, "ControllerClient::readCommand: payload sizes were refused %u more times",
                   static_cast<unsigned>(repeats));
    }
    command = readCommand;
    value = readValue;
    size = readSize;
}

// Fills buffer with exactly size bytes of payload. A size that is negative or above the buffer's
// capacity throws before anything is received, so the buffer is never written past its end; the
// payload is then still waiting in the stream.
void ControllerClient::readPayload(ByteBuffer& buffer, int32_t size) {
    if (size < 0 || static_cast<uint32_t>(size) > buffer.capacity()) throw util::OutOfRangeException();
    buffer.clear();
    if (size > 0) getConnection()->receiveExact(reinterpret_cast<char*>(buffer.array()), size, false);
    // The bytes were received straight into the backing array, which does not move the position.
    // Setting it by hand leaves the buffer as if the payload had been put into it, with the
    // position just behind the last byte.
    buffer.setPosition(static_cast<uint32_t>(size));
}

void ControllerClient::writeReply(int32_t code) { getConnection()->writeInt(code); }

void ControllerClient::writeLong(int64_t value) { getConnection()->writeLong(value); }

void ControllerClient::writeString(const util::String& text) { getConnection()->writeString(text.c_str()); }

void ControllerClient::sendBytes(const void* bytes, uint32_t length) { getConnection()->write(bytes, length); }

// Writes two ints and three longs, 32 bytes in a fixed order, where -1 fills the first three
// fields. Nothing is flushed here, unlike in sendVirtualizationInfo, so the caller has to see to
// the flush.
void ControllerClient::sendStatistics(int64_t a, int64_t b) {
    util::Connection* connection = getConnection();
    connection->writeInt(-1);
    connection->writeInt(-1);
    connection->writeLong(-1);
    connection->writeLong(a);
    connection->writeLong(b);
}

void ControllerClient::sendVirtualizationInfo(int32_t cloudType, int32_t hypervisorType) {
    util::Connection* connection = getConnection();
    connection->writeInt(cloudType);
    connection->writeInt(hypervisorType);
    connection->flush();
}

void ControllerClient::closeChannelConnection() { getConnection()->close(); }

void ControllerClient::sendLogFileList(bool allProcesses) {
    // The handler keeps a connection of its own to write to, so it is given the client's current
    // one before each use. The same step precedes retrieveLogFile below.
    logFileRequestHandler_->setConnection(getConnection());
    logFileRequestHandler_->listLogFiles(allProcesses, this);
}

bool ControllerClient::handleLogFileRequest(ByteBuffer& payload) {
    logFileRequestHandler_->setConnection(getConnection());
    return logFileRequestHandler_->retrieveLogFile(payload);
}

// The whole answer is a single zero byte, flushed at once so that the collector does not wait for
// a file.
void ControllerClient::sendLogFileUnavailable() {
    getConnection()->writeByte(0);
    getConnection()->flush();
}

void ControllerClient::sendSubAgentLogFile(const util::Bin& file) {
    if (util::Log::isLoggable(log(), util::Log::FINER)) {
        log()->log(util::Log::FINER, "about to write remote agent log file, size=%i",
                   static_cast<int>(file.getLength()));
    }
    // An empty file writes no bytes at all, but the flush below still runs and pushes out whatever
    // was written before this call.
    if (file.getLength() > 0) getConnection()->write(file.getData(), file.getLength());
    getConnection()->flush();
    if (util::Log::isLoggable(log(), util::Log::FINER)) {
        log()->log(util::Log::FINER, "flushed remote agent log file");
    }
}

bool ControllerClient::isLogFileToCollect(const apr_finfo_t& info, const util::String& baseName,
                                          bool allProcesses) {
    return logFileRequestHandler_->shouldCollect(info, baseName, allProcesses);
}

void ControllerClient::addExtraLogFiles(LogFileRequestHandler::FileInfoList&) {}

// ---------------------------------------------------------------------------------------------
// Generic readers

bool ControllerClient::readProperties(ByteBuffer& payload, util::Properties& properties) {
    // Each pair takes two strings, so the check asks for at least 4 bytes per property. Pairs are
    // put one by one, which means that those read before a failure stay in the caller's map. The
    // result is true on every normal return; a malformed payload shows as an exception.
    const int32_t count = checkCountOrZero(payload, payload.getShort(), 2 * STRING_BYTES, "property");
    for (int32_t i = 0; i < count; ++i) {
        const util::String key = payload.getString();
        const util::String value = payload.getString();
        properties.put(key, value);
    }
    return true;
}

// Returns a new map that the caller owns and must delete. Unlike in readProperties the count is an
// int, and a failure part way through leaves the caller with nothing, because the partly filled
// map is freed with the exception.
util::Properties* ControllerClient::readAgentOptions(ByteBuffer& payload) {
    const int32_t count = checkCountOrZero(payload, payload.getInt(), 2 * STRING_BYTES, "agent option");
    // Its own pool: the caller may keep the map beyond the client.
    std::unique_ptr<util::Properties> options(new util::Properties(nullptr, false));
    for (int32_t i = 0; i < count; ++i) {
        const util::String key = payload.getString();
        const util::String value = payload.getString();
        options->put(key, value);
    }
    return options.release();
}

// Both levels are read before either output is set, so a payload that ends after the first int
// leaves the caller's pair as it was. readTransactionSamplingParameters works the same way.
void ControllerClient::readLogLevels(ByteBuffer& payload, int32_t& consoleLevel, int32_t& fileLevel) {
    const int32_t console = payload.getInt();
    const int32_t file = payload.getInt();
    consoleLevel = console;
    fileLevel = file;
}

void ControllerClient::readMethodList(ByteBuffer& payload, util::Bitset& bitset) {
    // Checked before the bits are cleared, so a refused list leaves the old one.
    const int32_t count = checkCountOrZero(payload, payload.getInt(), SHORT_BYTES, "method id");
    bitset.clearAll();
    for (int32_t i = 0; i < count; ++i) {
        const int32_t id = payload.getShort();
        // Ids outside the range are skipped without an error and the rest of the list still
        // counts. The test against bitset.size() matters when the set passed in is smaller than
        // MAX_METHOD_ID would need.
        if (id >= 0 && id <= MAX_METHOD_ID && id < bitset.size()) bitset.set(id);
    }
}

// Updates list in place and tells whether its meaning changed, so that callers can skip publishing
// an identical list. The ids end at the first 0, and what lies behind that 0 may be left over from
// an earlier, longer list.
int32_t ControllerClient::readSensorTypeList(ByteBuffer& payload, AgentParameters::SensorTypeList& list) {
    const int32_t count = payload.getInt();
    // Clearing the first id is enough to make the list empty. The others stay behind the
    // terminator and are overwritten or cut off by later updates.
    if (count <= 0) {
        const bool hadIds = list.ids[0] != 0;
        list.ids[0] = 0;
        return hadIds ? LIST_CHANGED : LIST_UNCHANGED;
    }
    checkCount(payload, count, INT_BYTES, "sensor type");
    // Ids beyond the limit are dropped, but the loop still reads them so that the payload is used
    // up to the end of the list. Since kept can equal MAX_SENSOR_TYPES, the ids array must have
    // one more element for the closing 0.
    const int32_t kept = count < AgentParameters::MAX_SENSOR_TYPES ? count : AgentParameters::MAX_SENSOR_TYPES;
    if (kept < count && util::Log::isLoggable(log(), util::Log::WARNING)) {
        log()->log(util::Log::WARNING,
                   "ControllerClient::readSensorTypeList: %d sensor types received, keeping the first %d",
                   static_cast<int>(count), static_cast<int>(kept));
    }
    int32_t result = LIST_UNCHANGED;
    for (int32_t i = 0; i < count; ++i) {
        const int32_t id = payload.getInt();
        if (i >= kept) continue;
        if (list.ids[i] != id) {
            list.ids[i] = id;
            result = LIST_CHANGED;
        }
    }
    // Cuts off a longer previous list. With 5, 7, 9 stored and 5, 7 received, the loop finds no
    // difference, but ids[2] is still 9; it becomes 0 and the result is LIST_CHANGED. With 5, 7
    // stored, ids[2] is already 0 and the result stays LIST_UNCHANGED.
    if (list.ids[kept] != 0) {
        list.ids[kept] = 0;
        result = LIST_CHANGED;
    }
    return result;
}

int32_t ControllerClient::readSensorTypeList(ByteBuffer& payload,
                                             util::Published<AgentParameters::SensorTypeList>& list) {
    // Edits a private copy, so readers of the published list do not see it half updated and a
    // payload that throws leaves it untouched. Copy, edit and publish are separate steps, so two
    // simultaneous callers could lose one update; commands arrive one at a time on the controller
    // thread.
    AgentParameters::SensorTypeList next = *list.get();
    const int32_t result = readSensorTypeList(payload, next);
    if (result == LIST_CHANGED) list.publish(next);
    return result;
}

void ControllerClient::readTransactionSamplingParameters(ByteBuffer& payload, int32_t& mode, int64_t& interval) {
    const int32_t readMode = payload.getInt();
    const int64_t readInterval = payload.getLong();
    mode = readMode;
    interval = readInterval;
}

int32_t ControllerClient::readAmbientSamplingInterval(ByteBuffer& payload) { return payload.getInt(); }

util::ArrayList<int32_t> ControllerClient::readIntList(ByteBuffer& payload) {
    // The check comes before the list is sized, so a corrupt count cannot ask for a huge
    // allocation.
    const int32_t count = checkCountOrZero(payload, payload.getInt(), INT_BYTES, "int list");
    util::ArrayList<int32_t> list(static_cast<uint64_t>(count));
    for (int32_t i = 0; i < count; ++i) list.add(payload.getInt());
    return list;
}

// The payload holds the first id, then the number of further ids, then those ids: 7, 2, 8, 9 gives
// the array 7, 8, 9 and a count of 3. At least one id is therefore always returned. A negative
// number is refused here, not taken as empty. The array comes from new[] and belongs to the
// caller, and count is set only once all ids are read.
int32_t* ControllerClient::readClearCacheIds(ByteBuffer& payload, int32_t& count) {
    const int32_t first = payload.getInt();
    const int32_t n = checkCount(payload, payload.getInt(), INT_BYTES, "cache-clear id");
    std::unique_ptr<int32_t[]> ids(new int32_t[static_cast<size_t>(n) + 1]);
    ids[0] = first;
    for (int32_t i = 1; i <= n; ++i) ids[i] = payload.getInt();
    count = n + 1;
    return ids.release();
}

void ControllerClient::applyChanges(ByteBuffer& payload) {
    // Both arrays are read before either is applied, so a short payload changes nothing.
    std::unique_ptr<util::Bin> configData(new util::Bin());
    payload.getBin(*configData);
    std::unique_ptr<util::Bin> realtimeCache(new util::Bin());
    payload.getBin(*realtimeCache);
    technology::shared::RecoveryInformation* recovery = getAgent()->getRecoveryInformation();
    // Without a recovery store both arrays are simply freed by their owners on return.
    if (recovery == nullptr) return;
    // An empty array means no new data and leaves what the store already holds. release hands the
    // object over, so it must not be touched here afterwards.
    if (configData->getLength() > 0) recovery->setAgentConfigData(configData.release());
    if (realtimeCache->getLength() > 0) recovery->setMethodRuleRealtimeCache(realtimeCache.release());
}

void ControllerClient::readMeasureOverheadConfiguration(ByteBuffer& payload) {
    // The set is decoded only for the debug line and freed on return; no setting changes.
    std::unique_ptr<util::Bitset> bitset(payload.getBitset());
    if (bitset && isDebugController()) debugController("Configure Overhead: %s", bitset->toString().c_str());
}

// ---------------------------------------------------------------------------------------------
// Subscriptions

void ControllerClient::addJmxSubscription(ByteBuffer& payload) {
    // The fields are read and dropped, as in the other JMX and PMI readers here. Their order and
    // widths must still match the message, because a wrong width would make a valid payload run
    // out or leave fields unread.
    payload.getString();
    payload.getLong();
    payload.getLong();
    payload.getShort();
}

void ControllerClient::removeJmxSubscription(ByteBuffer& payload) {
    payload.getString();
    payload.getLong();
    payload.getLong();
}

void ControllerClient::updateJmxSubscription(ByteBuffer& payload) {
    payload.getString();
    payload.getString();
    payload.getLong();
    payload.getLong();
    payload.getShort();
}

void ControllerClient::addExtendedPmiSubscription(ByteBuffer& payload) {
    skipStrings(payload, checkCountOrZero(payload, payload.getInt(), STRING_BYTES, "PMI path"));
    payload.getString();
    payload.getString();
    payload.getLong();
    payload.getLong();
}

void ControllerClient::addExtendedJmxSubscription(ByteBuffer& payload) {
    payload.getString();
    // Each key comes with a second string, so the number of strings is twice the count: 3 keys
    // mean 6 strings, for which the check asks at least 12 bytes.
    skipStrings(payload, 2 * checkCountOrZero(payload, payload.getInt(), 2 * STRING_BYTES, "JMX key"));
    payload.getString();
    payload.get();
    payload.getString();
    payload.getLong();
    payload.getLong();
}

// Takes one subscription from the payload, stores it and opens its counter. It also serves the
// perfmon entries of a bulk message. All fields are read before the mutex is taken, so a short
// payload throws without touching the repository, and a bulk message stays in step even when the
// subscription cannot be stored.
void ControllerClient::addPerfMonSubscription(ByteBuffer& payload) {
    const util::String object = payload.getString();
    const util::String counter = payload.getString();
    const util::String instance = payload.getString();
    payload.get();
    const int32_t runtimeId = payload.getInt();
    const util::PerfMonSubscription subscription(runtimeId, object, counter, instance);
    withSubscriptions(*getAgent(), [&](BaseAgent& agent, PerfMonSubscriptionRepository* repository) {
        PerformanceCounters* counters = agent.getPerformanceCounters();
        if (counters == nullptr || repository == nullptr) {
            if (util::Log::isLoggable(log(), util::Log::FINE)) {
                log()->log(
                    util::Log::FINE,
                    "No performance counters: perfmon subscription {Instance=%s,Counter=%s,Object=%s,runtimeId=%d} "
                    "not stored",
                    instance.c_str(), counter.c_str(), object.c_str(), static_cast<int>(runtimeId));
            }
            return;
        }
        // The repository gets the texts as received, with their placeholders. The expanded forms
        // below depend on the current process instance and runtime version and serve only to open
        // the counter.
        repository->addSubscription(subscription);
        util::String processInstance;
        counters->getProcessInstanceName(processInstance);
        const util::String runtimeVersion = agent.getRuntimeVersion();
        util::String expandedObject;
        util::String expandedCounter;
        util::String expandedInstance;
        counters->replacePerfMonPlaceholders(object, expandedObject, processInstance, runtimeVersion);
        counters->replacePerfMonPlaceholders(counter, expandedCounter, processInstance, runtimeVersion);
        counters->replacePerfMonPlaceholders(instance, expandedInstance, processInstance, runtimeVersion);
        // Opens the counter before the first sampling; the value is not used.
        int64_t value = 0;
        counters->getCounterValue(value, nullptr, expandedObject.c_str(), expandedCounter.c_str(),
                                  expandedInstance.c_str(), PerformanceCounters::DEFAULT_FORMAT, true);
    });
}

void ControllerClient::removeSubscription(ByteBuffer& payload) {
    const int32_t runtimeId = payload.getInt();
    withSubscriptions(*getAgent(), [runtimeId](BaseAgent&, PerfMonSubscriptionRepository* repository) {
        if (repository != nullptr) repository->removeSubscription(runtimeId);
    });
}

void ControllerClient::finishBulkSubscriptions(ByteBuffer& payload) {
    // Read before the lock and whether or not there is a repository to take it. The value is
    // stored only when the agent has both performance counters and a repository.
    const int64_t value = payload.getLong();
    withSubscriptions(*getAgent(), [value](BaseAgent& agent, PerfMonSubscriptionRepository* repository) {
        if (agent.getPerformanceCounters() != nullptr && repository != nullptr) repository->setCompletion(value);
    });
}

void ControllerClient::addBulkSubscriptions(ByteBuffer& payload, int32_t count, int32_t) {
    // Entries carry no length of their own: each starts with its kind and an int that is not used,
    // and the fields that follow depend on the kind. Every case must therefore consume exactly its
    // own fields, or the next kind would be read from the middle of an entry.
    for (int32_t taken = 0; taken < count; ++taken) {
        const int32_t kind = payload.getInt();
        payload.getInt();
        switch (kind) {
            case BULK_EXTENDED_JMX: {
                payload.getString();
                skipStrings(payload, 2 * checkCountOrZero(payload, payload.getInt(), 2 * STRING_BYTES, "JMX key"));
                skipStrings(payload, checkCountOrZero(payload, payload.getInt(), STRING_BYTES, "JMX attribute"));
                payload.getString();
                payload.get();
                payload.getString();
                skipStrings(payload,
                            2 * checkCountOrZero(payload, payload.getInt(), 2 * STRING_BYTES, "JMX property"));
                payload.getInt();
                break;
            }
            case BULK_EXTENDED_PMI: {
                skipStrings(payload, checkCountOrZero(payload, payload.getInt(), STRING_BYTES, "PMI path"));
                payload.getString();
                payload.getString();
                skipStrings(payload,
                            2 * checkCountOrZero(payload, payload.getInt(), 2 * STRING_BYTES, "PMI property"));
                payload.getInt();
                break;
            }
            case BULK_PERF_MON:
                addPerfMonSubscription(payload);
                break;
            case BULK_PROCESS_PERFORMANCE: {
                debugController("got COMMAND_EXTENDED_ADD_PROC_PERF_SUBSCRIPTIONS");
                std::unique_ptr<util::Bitset> bitset(payload.getBitset());
                const int32_t bits = bitset ? bitset->count() : 0;
                util::OSPerformanceMetrics* metrics = getAgent()->getOSPerformanceMetrics();
                // The metrics object takes over the set, and receives null when the payload held
                // none. Without a metrics object nothing is released and the set is freed here,
                // which is why the bits are counted beforehand.
                if (metrics != nullptr) metrics->setProcessPerformanceSubscriptions(bitset.release());
                const int64_t position = static_cast<int64_t>(taken) + bits - 1;
                if (position != count) {
                    debugController("missing %i subscriptions - probably doubly set bits - assuming command end",
                                    static_cast<int>(count - position));
                }
                // A process performance entry is the last one looked at, whatever the count says,
                // since its single set stands for several subscriptions.
                return;
            }
            default:
                if (util::Log::isLoggable(log(), util::Log::WARNING)) {
                    log()->log(util::Log::WARNING,
                               "ControllerClient::addBulkSubscriptions: unknown subscription kind %d after %d of %d "
                               "- ignoring the rest of the message",
                               static_cast<int>(kind), static_cast<int>(taken), static_cast<int>(count));
                }
                // The length of an unknown entry cannot be known, so nothing after it can be
                // located. Subscriptions added from earlier entries stay in force.
                return;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Messages that are consumed and dropped

void ControllerClient::readEjbProperties(ByteBuffer& payload) {
    // These readers take the message apart and keep nothing. A payload shorter than its layout
    // still fails here like that of any other command.
    payload.getBoolean();
    payload.getBoolean();
}

void ControllerClient::readJmsProperties(ByteBuffer& payload) { payload.getBoolean(); }

void ControllerClient::readTibcoProperties(ByteBuffer& payload) { payload.getBoolean(); }

void ControllerClient::readJavaScriptInfo(ByteBuffer& payload) {
    for (int i = 0; i < 8; ++i) payload.getBoolean();
    payload.getInt();
    // An entry is an int and a string, at least 6 bytes, so a count of 3 needs 18 bytes left in
    // the payload.
    const int32_t count = checkCountOrZero(payload, payload.getInt(), INT_BYTES + STRING_BYTES, "JavaScript entry");
    for (int32_t i = 0; i < count; ++i) {
        payload.getInt();
        payload.getString();
    }
}

void ControllerClient::readNetworkInfo(ByteBuffer& payload) {
    for (int i = 0; i < 3; ++i) payload.getBoolean();
    // This count is a short while the one for the entries below is an int; swapping the two would
    // shift every field after them.
    skipStrings(payload, checkCountOrZero(payload, payload.getShort(), STRING_BYTES, "network text"));
    payload.getInt();
    const int32_t count = checkCountOrZero(payload, payload.getInt(), INT_BYTES + STRING_BYTES, "network entry");
    for (int32_t i = 0; i < count; ++i) {
        payload.getInt();
        payload.getString();
    }
}

void ControllerClient::readRenderingProperties(ByteBuffer& payload) { payload.getBoolean(); }

void ControllerClient::readMongoDbInfo(ByteBuffer& payload) {
    payload.get();
    payload.getShort();
}

void ControllerClient::readHadoopInfo(ByteBuffer& payload) {
    skipStrings(payload, checkCountOrZero(payload, payload.getInt(), STRING_BYTES, "Hadoop text"));
}

void ControllerClient::readCassandraConfig(ByteBuffer& payload) {
    payload.get();
    payload.getShort();
}

// ---------------------------------------------------------------------------------------------
// Custom sensor properties and the collector list

void ControllerClient::readCustomSensorProperties(ByteBuffer& payload) {
    const util::String sensor = payload.getString();
    const int32_t count = payload.getInt();
    // Logged with the count as received, before it is checked, so a count that is then refused can
    // be seen together with its sensor.
    if (util::Log::isLoggable(log(), util::Log::FINE)) {
        log()->log(util::Log::FINE, "%s [%d]:", sensor.c_str(), static_cast<int>(count));
    }
    // The smallest property is an empty name of 2 bytes and a type byte, hence 3 bytes per entry.
    const int32_t entries = checkCountOrZero(payload, count, STRING_BYTES + 1, "custom property");
    util::TypedLinkedList<CustomSensorProperty> properties;
    CustomSensorProperty working;
    for (int32_t i = 0; i < entries; ++i) {
        // One working object serves all entries. Without the reset, strings and ints added for an
        // earlier property would show up in the next one.
        working.reset();
        working.name = payload.getString();
        const int32_t type = payload.get();
        switch (type) {
            case CustomSensorProperty::TYPE_BOOL:
                working.setBool(payload.getBoolean());
                break;
            case CustomSensorProperty::TYPE_INT:
                working.value = payload.getInt();
                break;
            case CustomSensorProperty::TYPE_STRING:
                working.strings.add(payload.getString());
                break;
            case CustomSensorProperty::TYPE_STRING_LIST: {
                const int32_t k = checkCountOrZero(payload, payload.getInt(), STRING_BYTES, "custom string");
                for (int32_t j = 0; j < k; ++j) working.strings.add(payload.getString());
                break;
            }
            case CustomSensorProperty::TYPE_INT_LIST: {
                const int32_t k = checkCountOrZero(payload, payload.getInt(), INT_BYTES, "custom int");
                for (int32_t j = 0; j < k; ++j) working.ints.add(payload.getInt());
                break;
            }
            default:
                // What follows cannot be read in step: the whole message is dropped.
                if (util::Log::isLoggable(log(), util::Log::WARNING)) {
                    log()->log(util::Log::WARNING, "Unknown type of custom property received: type=%d, name=%s",
                               static_cast<int>(type), working.name.c_str());
                }
                // Returning here skips the callback, so properties already read from this message
                // are not handed on either.
                return;
        }
        working.type = type;
        if (util::Log::isLoggable(log(), util::Log::FINE)) {
            log()->logAligned(util::Log::FINE, 30, working.name.c_str(), "%s", working.toString().c_str());
        }
        properties.add(working);
    }
    // Reached only when every entry was understood, so the callback gets the complete set or is
    // not called. The list is a local, and the pointer must not be kept beyond the call.
    getAgent()->callPropertyCallback(sensor, &properties);
}

void ControllerClient::readCollectorList(ByteBuffer& payload, bool reconnect) {
    // A negative count is refused here rather than read as an empty list, so it cannot replace the
    // stored collectors with nothing. A count of 0 is accepted and passes on an empty list.
    const int32_t count = checkCount(payload, payload.getShort(), STRING_BYTES, "collector group");
    CollectorList::Groups groups(static_cast<uint64_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        const util::String text = payload.getString();
        CollectorList::Group group;
        Configuration::parseEndPoints(text, group, DEFAULT_COLLECTOR_PORT);
        // A text that yields no end point is left out, so fewer groups than count may be stored.
        if (group.size() > 0) groups.add(group);
    }
    // Only the storing is guarded: a failure there is logged and the command goes on, while a
    // malformed payload has already thrown above and reaches the caller.
    try {
        getConfiguration()->storeCollectorList(groups, reconnect, true);
    } catch (const std::exception& e) {
        if (util::Log::isLoggable(log(), util::Log::WARNING)) {
            log()->log(util::Log::WARNING, "Exception setting collector peer list: %s", e.what());
        }
    }
}

}  // namespace agent
