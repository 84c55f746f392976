/*
 * Runs the instrumentation channel to the collector: registration within a time budget, handshake,
 * recovery data in both directions, requests, and a thread that pings and reconnects. Registration
 * and reconnection both call the base's connect with a reason code, by which the handshake steps
 * tell them apart. A request and its answer must stay together under the socket mutex; some
 * senders take it themselves, others leave that to the caller. Atomic counters and flags carry the
 * outcome of one attempt over to the next choice of collector. startThread begins the monitoring,
 * and logOff can stop it before the channel is closed.
 */
#include "agent/InstrumentorClient.h"

#include <apr_time.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "agent/AgentOptions.h"
#include "agent/BaseAgent.h"
#include "agent/CollectorList.h"
#include "agent/Configuration.h"
#include "agent/DebugFlags.h"
#include "agent/EndPoint.h"
#include "agent/LoadBalancingClient.h"
#include "agent/communication/BufferManager.h"
#include "agent/communication/EventChunk.h"
#include "agent/communication/EventSender.h"
#include "technology/shared/ClassInfo.h"
#include "technology/shared/RecoveryInformation.h"
#include "util/AprException.h"
#include "util/AutoLock.h"
#include "util/Bin.h"
#include "util/Bitset.h"
#include "util/BuildInfo.h"
#include "util/Condition.h"
#include "util/Connection.h"
#include "util/ConnectionErrorMapping.h"
#include "util/CpuConsumption.h"
#include "util/EntryGuard.h"
#include "util/Exceptions.h"
#include "util/HandOverState.h"
#include "util/Log.h"
#include "util/MemberOfConstEntryLeaveHook.h"
#include "util/Mutex.h"
#include "util/Properties.h"
#include "util/SocketConnection.h"
#include "util/String.h"
#include "util/StringParam.h"
#include "util/ThreadStack.h"
#include "util/TimeProvider.h"

namespace agent {

namespace {

using SocketHold = util::MemberOfConstEntryLeaveHook<Client>;
using technology::shared::RecoveryInformation;

// Releases a socket mutex that tryLock took, on every way out.
class AdoptedHold {
public:
    // The calling thread must already own the mutex through a successful tryLock; this object does
    // not lock, it just unlocks at the end of the scope.
    explicit AdoptedHold(Client* client) : client_(client) {}
    ~AdoptedHold() { client_->unlock(); }
    AdoptedHold(const AdoptedHold&) = delete;
    AdoptedHold& operator=(const AdoptedHold&) = delete;

private:
    Client* client_;
};

// Clears a connection's call deadline on every way out (declared after the mutex's holder, so
// that it runs under the mutex).
struct CallDeadlineReset {
    util::SocketConnection* connection;
    ~CallDeadlineReset() { connection->setCallDeadline(0); }
};

// The kind number travels with its set, so the receiver does not depend on the position, and a set
// the agent lacks can be left out.
constexpr int32_t CAPABILITY_ORDER[] = {2, 1, 3, 0};

// Defaults of the buffer settings; only settings still at them take the collector's value.
constexpr uint32_t DEFAULT_BUFFER_SATURATION = 80;
// These three constants are compared with the configuration's present values, so they must equal
// its defaults; otherwise the collector's settings would be passed over.
constexpr uint32_t DEFAULT_BUFFER_SIZE = 96;
constexpr int32_t DEFAULT_BUFFER_COUNT = 100000;

// The blocks received after 403, in wire order.
constexpr RecoveryInformation::Block RECEIVED_BLOCKS[] = {
    RecoveryInformation::AGENT_PEER,       RecoveryInformation::AGENT_CONFIG_DATA,
    RecoveryInformation::INSTRUMENTATION,  RecoveryInformation::CLASS_RULE_CACHE,
    RecoveryInformation::METHOD_RULE_CACHE, RecoveryInformation::SENSORS,
    RecoveryInformation::DELEGATION_GROUP_CACHE, RecoveryInformation::METHOD_RULE_REALTIME_CACHE};

// The blocks sent after the capability sets, in wire order.
constexpr RecoveryInformation::Block SENT_BLOCKS[] = {
    RecoveryInformation::AGENT_CONFIG_DATA, RecoveryInformation::API_STRING_DATA,
    RecoveryInformation::INSTRUMENTATION,   RecoveryInformation::CLASS_RULE_CACHE,
    RecoveryInformation::METHOD_RULE_CACHE, RecoveryInformation::SENSORS,
    RecoveryInformation::DELEGATION_GROUP_CACHE, RecoveryInformation::METHOD_RULE_REALTIME_CACHE};

// Serves the debug output alone. A code it does not know gives null, and the caller then logs
// nothing.
const char* instrumentorResponseName(int32_t code) {
    switch (code) {
        case InstrumentorClient::RESPONSE_NEEDRECOVERYINFO:
            return "RESPONSE_NEEDRECOVERYINFO";
        case InstrumentorClient::RESPONSE_RECOVERY:
            return "RESPONSE_RECOVERY";
        case InstrumentorClient::RESPONSE_NORECOVERY:
            return "RESPONSE_NORECOVERY";
        case Client::RESPONSE_LOWMEMORY:
            return "RESPONSE_LOWMEMORY";
        case InstrumentorClient::RESPONSE_NO_PROFILE_MATCH:
            return "RESPONSE_NO_PROFILE_MATCH";
        default:
            return nullptr;
    }
}

// A whole decimal number of the collector's text within [low, high]; false otherwise.
bool parseSetting(const util::String& text, int64_t low, int64_t high, int64_t& value) {
    // The caller's value is written on success alone. errno has to be cleared first, since strtoll
    // reports overflow through it and leaves an old error standing.
    const char* start = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long long parsed = std::strtoll(start, &end, 10);
    // "96" passes; "" fails because nothing was read, "96k" because text is left over, and a
    // number outside the range because of the last two tests.
    if (end == start || *end != '\0' || errno != 0 || parsed < low || parsed > high) return false;
    value = parsed;
    return true;
}

// The chunk size and count as the buffer manager clamps them.
uint32_t clampBufferSize(int64_t size) {
    using Manager = communication::BufferManager;
    // The comparisons are made on the wide value before it is narrowed, so a negative size becomes
    // the minimum and not a huge unsigned number.
    if (size < Manager::MIN_CHUNK_SIZE) return Manager::MIN_CHUNK_SIZE;
    if (size > Manager::MAX_CHUNK_SIZE) return Manager::MAX_CHUNK_SIZE;
    return static_cast<uint32_t>(size);
}

int32_t clampBufferCount(int64_t count, uint32_t chunkSize) {
    using Manager = communication::BufferManager;
    // A chunk takes its header plus the data rounded up to a multiple of 8: a size of 96 stays 96,
    // a size of 100 becomes 104. The largest count follows from how many such strides fit into one
    // block.
    const uint32_t stride = communication::EventChunk::HEADER_SIZE + ((chunkSize + 7u) & ~7u);
    int64_t limit = static_cast<int64_t>(Manager::MAX_BLOCK_BYTES / stride);
    if (limit > Manager::MAX_CHUNK_COUNT) limit = Manager::MAX_CHUNK_COUNT;
    if (count < Manager::MIN_CHUNK_COUNT) return Manager::MIN_CHUNK_COUNT;
    if (count > limit) return static_cast<int32_t>(limit);
    return static_cast<int32_t>(count);
}

int64_t systemNow() { return apr_time_now(); }

// Zero and negative waits return at once, so callers may pass a remaining time that has run out.
void systemSleep(int64_t micros) {
    if (micros > 0) apr_sleep(static_cast<apr_interval_time_t>(micros));
}

}  // namespace

// Starts no thread and opens no connection. The thread pool gets no parent, so its lifetime is
// tied to this object, and stopBackgroundMonitoring may clear it without touching the agent's
// pools.
InstrumentorClient::InstrumentorClient(BaseAgent* agent, Configuration* configuration)
    : Client(agent, configuration),
      threadPool_(static_cast<apr_pool_t*>(nullptr), "IncstrumentorClient_mpThreadMemoryPool"),
      clock_(systemNow),
      sleep_(systemSleep) {}

InstrumentorClient::~InstrumentorClient() {
    try {
        // The monitoring thread is stopped as part of this call, before the members it uses are
        // destroyed. Nothing is left to wake afterwards, hence the last argument.
        logOff(LOGOFF_SHUTDOWN, false, true, false);
    } catch (const std::exception&) {
        // The destructor never throws; logOff has logged what it could.
    }
}

// The arguments are evaluated even when the level is switched off, so costly ones belong behind an
// isLoggable test at the call.
void InstrumentorClient::logAt(int32_t level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    util::Log::vlogAt(getLog(), level, format, args);
    va_end(args);
}

// Serves the retry loop of registerWithCollector. The socket deadlines and the stop logic read
// apr_time_now directly and do not follow a replaced clock.
int64_t InstrumentorClient::now() const { return clock_ ? clock_() : systemNow(); }

void InstrumentorClient::sleepFor(int64_t micros) const {
    if (sleep_) {
        sleep_(micros);
    } else {
        systemSleep(micros);
    }
}

// An empty function restores the system one. Replace both together: the retry loop ends by time
// when now() reaches the deadline, so a substitute sleep has to advance the substitute clock.
void InstrumentorClient::setClock(Clock clock, Sleep sleep) {
    clock_ = clock ? std::move(clock) : Clock(systemNow);
    sleep_ = sleep ? std::move(sleep) : Sleep(systemSleep);
}

util::String InstrumentorClient::currentCollector() const { return getConfiguration()->getCollector().toString(); }

// --- handshake ------------------------------------------------------------------------------

void InstrumentorClient::sendHandshakeProperties(int32_t reason) {
    // Collects all properties in one map first, because their number goes out ahead of them.
    // Anything that adds a property must therefore run before the count is written at the end.
    BaseAgent* agent = getAgent();
    Configuration* configuration = getConfiguration();
    util::Properties properties(nullptr, false);
    util::String text;

    properties.put("agent.instrumentationState", text.format("%i", static_cast<int>(agent->getInstrumentationState())));
    if (util::isBootstrapped()) {
        int32_t major = 0, minor = 0, revision = 0, build = 0;
        util::getBootstrapVersion(&major, &minor, &revision, &build);
        properties.put("agent.bootstrap", util::String().format("%i.%i.%i.%i", static_cast<int>(major),
                                                                static_cast<int>(minor), static_cast<int>(revision),
                                                                static_cast<int>(build)));
    } else {
        properties.put("agent.bootstrap", "not bootstrapped");
    }
    apr_time_exp_t exploded;
    char stamp[64] = {};
    apr_size_t stampLength = 0;
    // The start time is in milliseconds and APR counts microseconds: 1500 becomes 1500000. If
    // either conversion fails, the property is sent with an empty value.
    if (apr_time_exp_gmt(&exploded, static_cast<apr_time_t>(agent->getStartTime()) * 1000) == APR_SUCCESS &&
        apr_strftime(stamp, &stampLength, sizeof(stamp), "%Y-%m-%d %H:%M:%S UTC", &exploded) == APR_SUCCESS) {
        // Keeps the terminator inside the array: a reported length of 64 or more would put it at
        // index 63.
        stamp[stampLength < sizeof(stamp) ? stampLength : sizeof(stamp) - 1] = '\0';
    } else {
        stamp[0] = '\0';
    }
    properties.put("agent.startuptime", stamp);
    properties.put("agent.build.platform",
                   util::String().format("%s %s %d-bit", util::BuildInfo::getOsName(),
                                         util::BuildInfo::getArchitecture(),
                                         static_cast<int>(util::BuildInfo::getBitness())));
    properties.put("agent.build.date", util::BuildInfo::getBuildDate());
    util::Log* log = getLog();
    if (log != nullptr) {
        properties.put("agent.logFileLocation", log->hasFileName() ? log->getFileName() : log->getDirectory());
    }
    // Reports what the collector answered in the previous handshake, so it has a meaning for a
    // reconnection alone.
    if (reason == REASON_RECONNECT) properties.put("agent.recoveryenabled", recoveryEnabled_.load() ? "true" : "false");
    // Set when the agent moved to another collector group or was told to reconnect; it stays set
    // through failed attempts and is cleared once reconnect succeeds.
    if (recoveryRequired_.load()) properties.put("agent.recoveryrequired", "true");
    addTechnologyProperties(reason, properties);
    if (agent->getProperties() != nullptr) properties.putAll(*agent->getProperties());
    if (configuration->getDebugFlags() != nullptr) properties.putAll(configuration->getDebugFlags()->getProperties());
    if (configuration->getAgentOptions() != nullptr) {
        properties.putAll(configuration->getAgentOptions()->getProperties());
    }
    // The entries follow without a count of their own, so this number must equal what
    // sendProperties writes or the collector loses its place in the stream.
    getConnection()->writeInt(static_cast<int32_t>(properties.size()));
    sendProperties(properties);
}

// Hook for derived clients. It runs before the count is written, so whatever it puts into the map
// is counted and sent with the rest.
void InstrumentorClient::addTechnologyProperties(int32_t, util::Properties&) {}

// Reads and writes in a fixed order: timer choice on a first connection, frequency and ticks, the
// collector's response with any recovery exchange, its properties, then the agent's properties and
// capabilities. Moving a step would leave both ends waiting or misreading. Returns 0; failures
// leave as exceptions.
int32_t InstrumentorClient::finishHandshake(int32_t reason) {
    BaseAgent* agent = getAgent();
    util::SocketConnection* connection = getConnection();
    util::TimeProvider* timeProvider = agent->getTimeProvider();

    if (reason == REASON_FIRST_CONNECT) {
        const int32_t timerKind = connection->readInt();
        const int32_t value = connection->readInt();
        // Kind 0 leaves a timer alone whose type is already other than 0; any other combination
        // calibrates. Both numbers are read before the choice, so the stream stays in step either
        // way.
        if (!(timerKind == 0 && timeProvider->getTimerType() != 0)) agent->calibrateTimeProvider(timerKind, value);
    }
    const int64_t ticksPerSecond = static_cast<int64_t>(timeProvider->getFrequency());
    // Taken after a possible calibration, so that frequency and ticks describe the timer now in
    // use.
    const int64_t ticks = timeProvider->getTicks();
    connection->writeLong(ticksPerSecond);
    connection->writeLong(ticks);
    debugHandshake("InstrumentorClient::finishHandshake: sending %" PRId64 " %" PRId64, ticksPerSecond, ticks);
    connection->flush();
    // Stores the very tick value that was sent, which gives both sides the same reference point.
    // The time stamp is taken next to it, so the two belong together.
    agent->setConnectTickCount(ticks);
    agent->setConnectTimeStamp(timeProvider->getTimeNanos());

    // May carry out a whole recovery exchange on this connection, or throw to move on to another
    // collector; the steps below then do not run.
    handleHandshakeResponse(connection->readInt());

    if (agent->getInstrumentationState() == BaseAgent::INSTRUMENTATION_STATE_UNREGISTERED) {
        // A reconnecting agent that already has another state keeps it; the unregistered one alone
        // is replaced.
        agent->setInstrumentationState(0);
    }

    util::Properties collectorProperties(nullptr, false);
    try {
        readProperties(collectorProperties);
    } catch (const util::ConnectionError&) {
        // The stream is out of step (or gone): the handshake cannot go on.
        logAt(util::Log::SEVERE, "InstrumentorClient::readProperties(): Error reading properties");
        connection->close();
        throw;
    }
    // A missing property counts as false. The value is reported back to the collector in the next
    // reconnection's handshake.
    recoveryEnabled_.store(collectorProperties.getBoolean("agent.recoveryenabled", false));
    applyBufferSettings(collectorProperties);
    applyCollectorProperties(reason, collectorProperties);

    util::Properties own(nullptr, false);
    own.put("agent.instrumentationState",
            util::String().format("%i", static_cast<int>(agent->getInstrumentationState())));
    const char* timerName = util::TimeProvider::getTimerName(timeProvider->getTimerType());
    own.put("clock.timer", timerName != nullptr ? timerName : "");
    own.put("clock.ishires", timeProvider->isHighResolution() ? "true" : "false");
    own.put("clock.frequency", util::String().format("%" PRIu64, static_cast<uint64_t>(timeProvider->getFrequency())));
    // Takes the socket mutex again on a thread that holds it for the handshake, as do the
    // capability commands below, so the mutex must allow nested locking. It also merges these
    // values into the agent's own properties.
    sendAgentProperties(own);

    sendCapabilities(false);
    logAt(util::Log::INFO, "Instrumentation channel connected successfully");
    return 0;
}

// Takes the collector's buffer settings where the configuration still has its defaults. Since the
// test looks at the present value, a setting changed by an earlier handshake is no longer replaced
// by a later one.
void InstrumentorClient::applyBufferSettings(const util::Properties& collectorProperties) {
    Configuration* configuration = getConfiguration();
    int64_t value = 0;
    // Answers whether the collector sent a usable number and leaves it in the shared variable
    // value. A missing key is silent, an unreadable or too large number is logged; the present
    // setting stays in both cases.
    auto received = [&](const char* key, int64_t low, int64_t high) {
        util::String name(key);
        if (!collectorProperties.containsKey(name)) return false;
        util::String text = collectorProperties.getStringCopy(name, "");
        if (!parseSetting(text, low, high, value)) {
            logAt(util::Log::WARNING, "InstrumentorClient: ignoring collector setting %s='%s'", key, text.c_str());
            return false;
        }
        return true;
    };
    if (configuration->getBufferSaturationPercent() == DEFAULT_BUFFER_SATURATION &&
        received("agent.buffersaturationthreshold", INT32_MIN, INT32_MAX)) {
        // The threshold is a percentage: 120 becomes 100 and -5 becomes 0, with a warning that
        // names both numbers.
        const int64_t clamped = value < 0 ? 0 : (value > 100 ? 100 : value);
        if (clamped != value) {
            logAt(util::Log::WARNING, "InstrumentorClient: collector buffer setting %s=%" PRId64 " out of range, using %" PRId64,
                  "agent.buffersaturationthreshold", value, clamped);
        }
        configuration->setBufferSaturationPercent(static_cast<uint32_t>(clamped));
    }
    if (configuration->getBufferSize() == DEFAULT_BUFFER_SIZE && received("agent.buffersize", INT32_MIN, INT32_MAX)) {
        const uint32_t clamped = clampBufferSize(value);
        if (clamped != value) {
            logAt(util::Log::WARNING, "InstrumentorClient: collector buffer setting %s=%" PRId64 " out of range, using %u",
                  "agent.buffersize", value, clamped);
        }
        configuration->setBufferSize(clamped);
    }
    if (configuration->getBufferCount() == DEFAULT_BUFFER_COUNT && received("agent.buffercount", INT32_MIN, INT32_MAX)) {
        // The permitted count depends on the chunk size, so this must come after the size has been
        // settled above: larger chunks allow fewer of them.
        const int32_t clamped = clampBufferCount(value, clampBufferSize(configuration->getBufferSize()));
        if (clamped != value) {
            logAt(util::Log::WARNING, "InstrumentorClient: collector buffer setting %s=%" PRId64 " out of range, using %d",
                  "agent.buffercount", value, clamped);
        }
        configuration->setBufferCount(clamped);
    }
}

// Acts on the collector's verdict in the middle of the handshake. A normal return lets the
// handshake go on, even when instrumentation was switched off; an exception ends it.
void InstrumentorClient::handleHandshakeResponse(int32_t code) {
    const char* name = instrumentorResponseName(code);
    if (name != nullptr) debugHandshake("InstrumentorClient::handleHandshakeResponse: got %s", name);
    switch (code) {
        case RESPONSE_NEEDRECOVERYINFO:
            logAt(util::Log::FINE, "Instrumentation channel: Sending recovery info to Server.");
            sendRecoveryInfo();
            return;
        case RESPONSE_RECOVERY:
            logAt(util::Log::FINE, "Instrumentation channel: Receiving recovery data from Server.");
            receiveRecoveryInfo();
            return;
        case RESPONSE_NORECOVERY:
            return;
        // With three groups the first three such answers throw and send the agent to another
        // collector; the fourth makes the count 4, which exceeds 3, and the agent goes on without
        // instrumentation. With one group that happens at the first answer. A successful reconnect
        // sets the count back to 0.
        case RESPONSE_LOWMEMORY: {
            const uint64_t groups = getConfiguration()->getCollectorList().getGroupCount();
            if (groups > 1) {
                const int32_t count = ++lowResourceCount_;
                if (static_cast<uint64_t>(count) <= groups) {
                    throw util::ConnectionError(
                        STATUS_NEXT_COLLECTOR,
                        "Received 'low memory' response from Collector %s, trying to reconnect to next one (%i/%i)",
                        currentCollector().c_str(), static_cast<int>(count), static_cast<int>(groups));
                }
            }
            logAt(util::Log::WARNING, "Starting without instrumentation due to low memory on collector side.");
            // The connection is kept and the handshake completes; the state records why
            // instrumentation is off.
            getAgent()->setInstrumentationEnabled(STATE_LOW_MEMORY);
            return;
        }
        case RESPONSE_NO_PROFILE_MATCH:
            logAt(util::Log::WARNING, "Starting without instrumentation, agent did not match a system profile.");
            getAgent()->setInstrumentationEnabled(STATE_NO_PROFILE_MATCH);
            return;
        default:
            Client::handleHandshakeResponse(code);
    }
}

// --- recovery information -------------------------------------------------------------------

int32_t InstrumentorClient::sendRecoveryInfo() {
    // Sends the agent's recovery data in the collector's fixed layout: values, peer, capability
    // sets, blocks, class infos and runtime version, then reads one answer. The caller is inside
    // the handshake, so the stream belongs to this exchange.
    util::SocketConnection* connection = getConnection();
    RecoveryInformation* info = getAgent()->getRecoveryInformation();
    std::unique_ptr<RecoveryInformation> empty;
    if (info == nullptr) {
        // Without recovery information an empty one is sent in its place, so the number and order
        // of the fields stay the same. The capability sets are then left out, as sendCapabilities
        // asks the agent itself.
        empty.reset(new RecoveryInformation(nullptr));
        info = empty.get();
    }
    const bool debug = util::Log::isLoggable(getLog(), util::Log::DEBUG);

    connection->writeInt(REQUEST_RECOVERY_INFO);
    connection->flush();
    {
        // Held over values, sets and blocks, so that they come from one state and no block is
        // replaced while it is being written. sendCapabilities locks the same mutex again, which
        // therefore has to be nestable.
        util::AutoLock<util::Mutex> hold(info->getMutex());
        for (int32_t i = 0; i < RecoveryInformation::VALUE_COUNT; ++i) connection->writeInt(info->getValue(i));
        connection->flush();
        const util::Bin* peer = info->getAgentPeer();
        if (debug) logAt(util::Log::DEBUG, "Instrumentation channel: Sending AgentPeer (%ib)", static_cast<int>(peer->getLength()));
        connection->writeBlob(peer);
        sendCapabilities(true);
        // The number of sets is not sent beforehand, so this byte tells the collector that no
        // further kind follows.
        connection->writeByte(END_OF_CAPABILITIES);
        for (RecoveryInformation::Block block : SENT_BLOCKS) {
            const util::Bin* bin = info->getBlock(block);
            if (debug) {
                logAt(util::Log::DEBUG, "Instrumentation channel: Sending %s (%ib)", RecoveryInformation::getBlockName(block),
                      static_cast<int>(bin->getLength()));
            }
            connection->writeBlob(bin);
        }
    }
    connection->flush();
    const int32_t status = sendClassInfos();
    // An override of sendClassInfos may report a failure; the exchange then stops before the
    // version and no answer is read.
    if (status != 0) return status;
    sendRuntimeVersion();
    connection->flush();
    // The answer has to be read even though a bad one is merely logged, or it would be taken for
    // the next field of the handshake.
    if (connection->readInt() != RESPONSE_OK) {
        logAt(util::Log::WARNING, "InstrumentorClient::sendRecoveryInfo() ... INVALID RESPONSE");
    }
    return 0;
}

void InstrumentorClient::receiveRecoveryInfo() {
    // Reads the whole answer into local storage before it touches the agent's recovery
    // information. A connection that fails halfway thus leaves the old data complete, and the
    // information's mutex is not held while waiting for the collector.
    util::SocketConnection* connection = getConnection();
    int32_t values[RecoveryInformation::VALUE_COUNT];
    for (int32_t& value : values) value = connection->readInt();
    constexpr size_t count = sizeof(RECEIVED_BLOCKS) / sizeof(RECEIVED_BLOCKS[0]);
    std::unique_ptr<util::Bin> blocks[count];
    for (size_t i = 0; i < count; ++i) {
        const char* name = RecoveryInformation::getBlockName(RECEIVED_BLOCKS[i]);
        util::Bin* bin = nullptr;
        const int32_t length = connection->readBin(&bin);
        blocks[i].reset(bin);
        // A length of 0 on a live connection is a valid empty block; the same 0 on a closed one
        // means that reading failed.
        if (length < 0 || (length == 0 && !connection->isConnected())) {
            // readBin has logged and closed: nothing of this answer is kept.
            logAt(util::Log::WARNING, "Instrumentation channel: recovery block %s unreadable, recovery data discarded",
                  name);
            throw util::ConnectionError(util::Connection::PROTOCOL_ERROR,
                                        "Instrumentation channel: recovery block %s unreadable", name);
        }
        logAt(util::Log::FINE, "Received %s recovery information. Size: %i", name, static_cast<int>(length));
    }
    RecoveryInformation* info = getAgent()->getRecoveryInformation();
    // Tested after reading, because the data must be taken off the stream in any case; the blocks
    // then free themselves.
    if (info == nullptr) return;
    util::AutoLock<util::Mutex> hold(info->getMutex());
    for (int32_t i = 0; i < RecoveryInformation::VALUE_COUNT; ++i) info->setValue(i, values[i]);
    for (size_t i = 0; i < count; ++i) {
        // An empty block leaves the agent's present one in place. release passes the ownership to
        // the information, so the local pointer no longer frees the block.
        if (blocks[i] != nullptr && blocks[i]->getLength() > 0) info->setBlock(RECEIVED_BLOCKS[i], blocks[i].release());
    }
}

// Writes the capability sets either as kind and data inside a running recovery answer, or as
// separate commands after the handshake. The mode must fit the point in the stream: a command
// header within the recovery answer would be read as data.
void InstrumentorClient::sendCapabilities(bool asRecovery) {
    RecoveryInformation* info = getAgent()->getRecoveryInformation();
    if (info == nullptr) return;
    util::SocketConnection* connection = getConnection();
    // The command form takes the socket mutex while this one is held. The handshake already owns
    // the socket mutex at that point; a caller without it would lock the two in the opposite
    // order.
    util::AutoLock<util::Mutex> hold(info->getMutex());
    for (int32_t kind : CAPABILITY_ORDER) {
        const util::Bitset* set = info->getCapabilities(kind);
        if (set == nullptr) continue;
        if (asRecovery) {
            connection->writeByte(static_cast<uint8_t>(kind));
            connection->writeBitset(*set);
            connection->flush();
        } else {
            sendBitsetCommand(static_cast<uint8_t>(kind), *set);
        }
    }
}

// The base has no classes to report. The two zeros are the same header that writeClassInfos
// writes, entries and count, so the collector reads an empty list.
int32_t InstrumentorClient::sendClassInfos() {
    util::SocketConnection* connection = getConnection();
    connection->writeInt(0);
    connection->writeInt(0);
    return 0;
}

// Writes the header and the class records for overrides of sendClassInfos. It neither flushes nor
// takes the mutex: sendRecoveryInfo flushes after the runtime version, within the handshake.
void InstrumentorClient::writeClassInfos(int32_t entries, const technology::shared::ClassInfo* const* infos,
                                         int32_t count) {
    util::SocketConnection* connection = getConnection();
    if (count < 0) count = 0;
    connection->writeInt(entries);
    connection->writeInt(count);
    logAt(util::Log::FINE, "Instrumentation channel: Sending %i ClassInfos", static_cast<int>(count));
    for (int32_t i = 0; i < count; ++i) {
        const technology::shared::ClassInfo* info = infos[i];
        connection->writeInt(info->getLength());
        connection->writeUtf8String(info->getName().c_str());
        // The digest has a fixed size and goes out without a length.
        connection->write(info->getBytes(), technology::shared::ClassInfo::DIGEST_SIZE);
        const util::ArrayList<util::String>& interfaces = info->getInterfaces();
        // The count field has 16 signed bits: 40000 interfaces are sent as 32767. The loop uses
        // the same limited number, so count and names agree.
        const uint64_t interfaceCount = interfaces.size() > INT16_MAX ? INT16_MAX : interfaces.size();
        connection->writeShort(static_cast<int16_t>(interfaceCount));
        for (uint64_t j = 0; j < interfaceCount; ++j) connection->writeUtf8String(interfaces.get(j).c_str());
        connection->writeUtf8String(info->getSourceName().c_str());
        connection->writeShort(static_cast<int16_t>(info->getModifiers()));
        connection->writeBlob(info->getBytecode());
    }
}

// Fills the place of the version in the recovery answer with -1; a derived client can write its
// own.
void InstrumentorClient::sendRuntimeVersion() { getConnection()->writeInt(-1); }

// --- requests -------------------------------------------------------------------------------

int32_t InstrumentorClient::ping() {
    // Turns the result of a ping into one log line by cause. The logging happens after
    // sendPingRequest has released the socket mutex.
    const int32_t status = sendPingRequest();
    // A channel closed meanwhile by another thread's call was logged there.
    if (status == 0 || status == STATUS_NOT_CONNECTED) return status;
    if (status == STATUS_PING_FAILED) {
        logAt(util::Log::WARNING, "Instrumentation channel disconnected: server refused the ping request");
        return status;
    }
    switch (util::classifyConnectionFailure(status)) {
        case util::ConnectionFailure::RESET:
            logAt(util::Log::WARNING, "Instrumentation channel disconnected: connection reset by the collector");
            break;
        case util::ConnectionFailure::CLOSED:
            logAt(util::Log::WARNING, "Instrumentation channel disconnected: connection closed by the collector");
            break;
        case util::ConnectionFailure::TIMED_OUT:
            logAt(util::Log::WARNING, "Instrumentation channel disconnected: server did not reply to ping request");
            break;
        default:
            logAt(util::Log::WARNING, "Instrumentation channel disconnected: ping request failed (%d)",
                  static_cast<int>(status));
    }
    return status;
}

int32_t InstrumentorClient::sendPingRequest() {
    SocketHold hold(this, &Client::lock, &Client::unlock);
    // Looked at under the mutex, because another thread may have closed the channel while this one
    // waited for it.
    if (!isConnectedLocked()) return STATUS_NOT_CONNECTED;
    util::SocketConnection* connection = getConnection();
    try {
        connection->writeInt(REQUEST_PING);
        connection->flush();
        if (connection->readInt() != RESPONSE_OK) return STATUS_PING_FAILED;
        // The channel answers again: monitored threads may wait for it once more.
        requestStalled_.store(false);
        return 0;
    } catch (const util::ConnectionError& error) {
        logAt(util::Log::FINE, "sendPingRequest() --- EXCEPTION: rv:%d, info:<%s>", static_cast<int>(error.getCode()),
              error.what());
        // Failures come back as codes, so the monitoring loop needs no handler around the ping;
        // the error is kept for getLastError.
        setLastError(error);
        return error.getCode();
    } catch (const std::bad_alloc&) {
        logAt(util::Log::SEVERE, "InstrumentorClient::sendPingRequest(): Out of memory.");
        setLastError(util::ConnectionError("Out of memory.", STATUS_OUT_OF_MEMORY));
        return STATUS_OUT_OF_MEMORY;
    }
}

// Fills ids with the method ids of the collector. Any failure leaves the list empty, so a caller
// cannot tell an error from a collector without such methods by looking at the list.
void InstrumentorClient::requestPseudoMethods(int32_t value, util::ArrayList<int32_t>& ids) {
    ids.clear();
    SocketHold hold(this, &Client::lock, &Client::unlock);
    if (!isConnectedLocked()) return;
    util::SocketConnection* connection = getConnection();
    try {
        logAt(util::Log::INFO, "Requesting pseudo methods from server...");
        connection->writeInt(REQUEST_PSEUDO_METHODS);
        connection->writeInt(value);
        connection->flush();
        const int32_t code = connection->readInt();
        if (code != RESPONSE_OK) {
            logAt(util::Log::SEVERE, "Could not retrieve pseudo methods from server");
            return;
        }
        const int32_t count = connection->readInt();
        // The count comes from the wire and steers the loop below, so it is checked before any id
        // is read.
        if (count < 0 || count > MAX_PSEUDO_METHODS) {
            util::String context;
            context.format("requestPseudoMethods(): method count %d outside 0..%d", static_cast<int>(count),
                           static_cast<int>(MAX_PSEUDO_METHODS));
            connection->throwError(util::Connection::PROTOCOL_ERROR, context.c_str(), true);
        }
        // The list grows with the ids that arrive, never ahead of them.
        for (int32_t i = 0; i < count; ++i) ids.add(connection->readInt());
    } catch (const util::ConnectionError& error) {
        logAt(util::Log::WARNING, "requestPseudoMethods(): Error while retrieving methods: %s", error.what());
        setLastError(error);
        // Ids that arrived before the failure are dropped: the caller gets the complete list or
        // none.
        ids.clear();
    } catch (const std::bad_alloc&) {
        logAt(util::Log::WARNING, "requestPseudoMethods(): Out of memory.");
        // Ids may still be waiting unread in the stream, where the next request would take them
        // for its answer; closing makes the channel start afresh.
        connection->close();
        ids.clear();
    }
}

void InstrumentorClient::reportTransformationTime(int64_t classes, int64_t averageTime, int64_t configuredMaximum) {
    SocketHold hold(this, &Client::lock, &Client::unlock);
    util::SocketConnection* connection = getConnection();
    connection->writeInt(REQUEST_REPORT);
    connection->writeShort(0);
    // The length of the data that follows: three longs of 8 bytes. It must change along with them.
    connection->writeShort(24);
    connection->writeLong(classes);
    connection->writeLong(averageTime);
    connection->writeLong(configuredMaximum);
    // No answer is awaited. A ConnectionError goes to the caller, as nothing here catches it.
    connection->flush();
}

void InstrumentorClient::reportResourceExhausted(int32_t flags, const char* text, int32_t a, int32_t b,
                                                 uint8_t answer[4]) {
    SocketHold hold(this, &Client::lock, &Client::unlock);
    util::SocketConnection* connection = getConnection();
    const char* message = text != nullptr ? text : "";
    const size_t length = strlen(message);
    // Limits the text to what one string field may carry, so that the length written matches the
    // bytes sent.
    const int32_t capped = length > static_cast<size_t>(util::Connection::MAX_STRING_LENGTH)
                               ? util::Connection::MAX_STRING_LENGTH
                               : static_cast<int32_t>(length);
    // The 16-bit size field: the text's length plus its tag and length fields.
    const int32_t size = capped + 6 > INT16_MAX ? INT16_MAX : capped + 6;
    connection->writeInt(REQUEST_REPORT);
    connection->writeShort(1);
    // A text of 100 bytes gives 106. The limit of 32767 applied above keeps this cast from turning
    // a long text into a negative size.
    connection->writeShort(static_cast<int16_t>(size));
    connection->writeInt(flags);
    connection->writeString(message, capped, util::Connection::CCSID_UTF8);
    connection->writeInt(a);
    connection->writeInt(b);
    connection->flush();
    // Read under the same hold of the mutex as the request, so no other thread can take these
    // bytes. If the connection fails on the way, the exception leaves answer partly filled.
    for (int i = 0; i < 4; ++i) answer[i] = connection->readByte();
}

void InstrumentorClient::sendAgentProperties(const util::Properties& properties) {
    util::Properties* own = getAgent()->getProperties();
    // Merged before sending, so the values are also part of the properties of later handshakes,
    // even when this transmission fails.
    if (own != nullptr) own->putAll(properties);
    SocketHold hold(this, &Client::lock, &Client::unlock);
    util::SocketConnection* connection = getConnection();
    connection->writeInt(REQUEST_AGENT_PROPERTIES);
    connection->writeInt(static_cast<int32_t>(properties.size()));
    sendProperties(properties);
    connection->flush();
}

// Keeps monitored threads from queueing behind a stalled collector. The first request waits up to
// REQUEST_WAIT; once that failed, later ones try the mutex without waiting, until an answered ping
// or registration or a successful reconnect clears the flag.
bool InstrumentorClient::tryLockForRequest() {
    if (tryLock(requestStalled_.load() ? 0 : REQUEST_WAIT)) return true;
    requestStalled_.store(true);
    return false;
}

int32_t InstrumentorClient::registerSubAgent(int32_t subAgentId, const util::Properties* properties) {
    // No mutex for this look: a thread that holds it may wait on the collector.
    if (!isConnected()) {
        logAt(util::Log::FINE, "Sub-agent not registered: the instrumentation channel is not connected");
        return -1;
    }
    // Fixed before the wait for the mutex, so waiting and exchange share one REQUEST_WAIT: if the
    // mutex took two thirds of it, one third is left for the collector.
    const int64_t deadline = apr_time_now() + REQUEST_WAIT;
    if (!tryLockForRequest()) {
        logAt(util::Log::FINE, "Sub-agent not registered: the instrumentation channel is busy");
        return -1;
    }
    AdoptedHold hold(this);
    util::SocketConnection* connection = getConnection();
    // The channel may have been closed between the first look and getting the mutex.
    if (!isConnected()) return -1;
    // An overdue answer ends the connection: the stream would be out of step.
    connection->setCallDeadline(deadline > apr_time_now() ? deadline : apr_time_now() + 1);
    CallDeadlineReset reset{connection};
    try {
        const bool hasType = properties != nullptr && properties->containsKey(util::String("agent.type"));
        // The type entry is added when the caller gave none: three properties without it make 4, a
        // null map makes 1, and three that include it stay 3.
        const int32_t count = static_cast<int32_t>(properties != nullptr ? properties->size() : 0) + (hasType ? 0 : 1);
        connection->writeInt(REQUEST_REGISTER_SUBAGENT);
        connection->writeInt(subAgentId);
        connection->writeInt(count);
        if (!hasType) {
            connection->writeString("agent.type");
            connection->writeString("sub");
        }
        if (properties != nullptr) sendProperties(*properties);
        connection->flush();
        const int32_t answer = connection->readInt();
        requestStalled_.store(false);
        return answer;
    } catch (const util::ConnectionError& error) {
        // A time-out marks the channel as stalled, so the next request does not wait for the
        // mutex; other errors leave the flag alone.
        if (error.getCode() == APR_TIMEUP) requestStalled_.store(true);
        logAt(util::Log::WARNING, "Failed to register subAgent: rv=%d, exception: %s", static_cast<int>(error.getCode()),
              error.what());
        setLastError(error);
        return -1;
    }
}

// Reports a sub-agent's status and returns the collector's answer, or -1 after a connection error.
// Unlike registerSubAgent it waits for the mutex without a limit and sets no deadline.
int32_t InstrumentorClient::updateSubAgentStatus(int32_t subAgentId, int32_t status) {
    SocketHold hold(this, &Client::lock, &Client::unlock);
    util::SocketConnection* connection = getConnection();
    try {
        connection->writeInt(REQUEST_SUBAGENT_STATUS);
        connection->writeInt(subAgentId);
        connection->writeInt(status);
        connection->flush();
        const int32_t answer = connection->readInt();
        if (answer != RESPONSE_OK) {
            logAt(util::Log::SEVERE,
                  "Non-OK response from collector when updating sub agent status; protocol corruption likely");
        }
        return answer;
    } catch (const util::ConnectionError& error) {
        logAt(util::Log::WARNING, "updateSubAgentStatus(): %s", error.what());
        setLastError(error);
        return -1;
    }
}

// Takes no mutex itself: the caller must hold it across the call, or another thread's request
// could slip in between the question and its answer.
util::Bitset* InstrumentorClient::sendBitsetRequest(uint8_t kind, const util::Bitset& bitset) {
    util::SocketConnection* connection = getConnection();
    connection->writeInt(REQUEST_BITSET);
    connection->writeByte(kind);
    connection->writeBitset(bitset);
    connection->flush();
    return connection->readBitset();
}

// The one-way form: it locks for itself and reads no answer, so the collector must not send one
// for this request code.
void InstrumentorClient::sendBitsetCommand(uint8_t kind, const util::Bitset& bitset) {
    SocketHold hold(this, &Client::lock, &Client::unlock);
    util::SocketConnection* connection = getConnection();
    connection->writeInt(REQUEST_BITSET_COMMAND);
    connection->writeByte(kind);
    connection->writeBitset(bitset);
    connection->flush();
}

// Hook that the monitoring thread calls on each pass with a live connection, before a possible
// ping. run() does not catch its exceptions, so one that leaves here ends the thread.
void InstrumentorClient::onConnectedCycle() {}

// Hook for further settings from the collector. It runs inside the handshake, after the buffer
// settings have been applied and before the agent's properties are sent.
void InstrumentorClient::applyCollectorProperties(int32_t, const util::Properties&) {}

namespace {

// Works on a copy of the record, so the caller's length stays as it was; the text itself is not
// changed.
util::Connection::StringRecord cappedRecord(const util::Connection::StringRecord& record) {
    util::Connection::StringRecord capped = record;
    if (capped.length > util::Connection::MAX_STRING_LENGTH) capped.length = util::Connection::MAX_STRING_LENGTH;
    return capped;
}

}  // namespace

// Sends one method description and returns the collector's answer unchanged. The other overloads
// end here. It does not lock, so the caller holds the socket mutex from the first byte to the
// answer.
int32_t InstrumentorClient::sendTransformation(int32_t id, const util::Connection::StringRecord& a,
                                               const util::Connection::StringRecord& b, int32_t c,
                                               const util::ArrayList<util::Connection::StringRecord>& list) {
    util::SocketConnection* connection = getConnection();
    connection->writeInt(REQUEST_TRANSFORMATION);
    connection->writeInt(id);
    connection->writeString(cappedRecord(a));
    connection->writeString(cappedRecord(b));
    connection->writeInt(c);
    connection->writeInt(static_cast<int32_t>(list.size()));
    for (uint64_t i = 0; i < list.size(); ++i) connection->writeString(cappedRecord(list.get(i)));
    connection->flush();
    return connection->readInt();
}

int32_t InstrumentorClient::sendTransformation(int32_t id, const char* a, const char* b, int32_t c,
                                               const util::ArrayList<util::String>& list) {
    // Plain C strings carry no character set, so they are sent as being in the connection's.
    const uint16_t charset = getConnection()->getCharset();
    auto record = [charset](const char* text) {
        return util::Connection::StringRecord{
            text, text == nullptr ? 0 : static_cast<int32_t>(strnlen(text, util::Connection::MAX_STRING_LENGTH)),
            charset};
    };
    // Given room for one entry at least, so an empty list does not ask for a capacity of 0.
    util::ArrayList<util::Connection::StringRecord> records(list.size() > 0 ? list.size() : 1);
    for (uint64_t i = 0; i < list.size(); ++i) records.add(record(list.get(i).c_str()));
    return sendTransformation(id, record(a), record(b), c, records);
}

int32_t InstrumentorClient::sendNamedId(int32_t id, const char* text) {
    util::SocketConnection* connection = getConnection();
    connection->writeInt(REQUEST_NAMED_ID);
    connection->writeInt(id);
    connection->writeString(text);
    connection->flush();
    return connection->readInt();
}

// For texts that bring their own length and character set. With a count of 0 or less texts is not
// read, and an empty list is sent.
int32_t InstrumentorClient::sendTransformation(int32_t id, const util::StringParam& first,
                                               const util::StringParam& second, int32_t number,
                                               const util::StringParam* texts, int32_t count) {
    auto record = [](const util::StringParam& text) {
        return util::Connection::StringRecord{text.text, text.length, text.ccsid};
    };
    util::ArrayList<util::Connection::StringRecord> records(count > 0 ? static_cast<uint64_t>(count) : 1);
    for (int32_t i = 0; i < count; ++i) records.add(record(texts[i]));
    return sendTransformation(id, record(first), record(second), number, records);
}

int32_t InstrumentorClient::sendNamedId(int32_t id, const util::StringParam& text) {
    util::SocketConnection* connection = getConnection();
    connection->writeInt(REQUEST_NAMED_ID);
    connection->writeInt(id);
    connection->writeString(text.text, text.length, text.ccsid);
    connection->flush();
    return connection->readInt();
}

int32_t InstrumentorClient::sendArguments(int32_t id, const util::ArrayList<int32_t>& values) {
    // Checked before the first byte goes out, so the exception leaves the stream intact. The count
    // field has 16 signed bits and could not hold more.
    if (values.size() > static_cast<uint64_t>(INT16_MAX)) throw util::OutOfRangeException();
    util::SocketConnection* connection = getConnection();
    connection->writeInt(REQUEST_ARGUMENTS);
    connection->writeInt(id);
    connection->writeShort(static_cast<int16_t>(values.size()));
    // One byte per value is sent, the lowest: 300 arrives as 44 and -1 as 255.
    for (uint64_t i = 0; i < values.size(); ++i) connection->writeByte(static_cast<uint8_t>(values.get(i) & 0xFF));
    connection->flush();
    return connection->readInt();
}

int32_t InstrumentorClient::sendArgumentFlag(int32_t id, int32_t flag) {
    util::SocketConnection* connection = getConnection();
    connection->writeInt(REQUEST_ARGUMENT_FLAG);
    connection->writeInt(id);
    connection->writeByte(static_cast<uint8_t>(flag));
    connection->flush();
    return connection->readInt();
}

// --- registration ---------------------------------------------------------------------------

bool InstrumentorClient::registerWithCollector(const std::function<bool()>& shutdownCheck) {
    // Tries to connect until it succeeds, is refused, is told to stop or has used up its time. At
    // least one attempt is made, even with a budget of 0, because the deadline is looked at after
    // a failure.
    BaseAgent* agent = getAgent();
    int64_t budget = getConfiguration()->getConnectionWait();
    // Time already spent waiting before the agent was loaded counts against the budget: of 60
    // seconds with 45 consumed, 15 remain. More consumed than allowed gives 0.
    if (util::isWaitConsumed()) budget -= util::getConsumedWait();
    if (budget < 0) budget = 0;
    const int64_t deadline = now() + budget;
    logAt(util::Log::INFO, "Trying to connect to Server/Collector for up to %" PRId64 " seconds", budget / 1000000);

    try {
        if (peerListQuery_) {
            peerListQuery_();
        } else {
            LoadBalancingClient peers(agent, getConfiguration());
            peers.readConfiguration(true);
        }
    } catch (const std::exception& error) {
        // The peer list is optional: without it the registration goes on with the collectors
        // already configured.
        logAt(util::Log::WARNING, "InstrumentorClient: peer list query failed: %s", error.what());
    }

    bool registered = false;
    for (;;) {
        int32_t code = 0;
        try {
            code = connect(REASON_FIRST_CONNECT);
        } catch (const util::ConnectionError&) {
            // Gives a thrown failure a code of its own, so that it takes the same way through the
            // tests below and is retried.
            code = STATUS_CONNECT_THREW;
        }
        // A registration that went through stands even when a stop came meanwhile: the agent
        // then logs off as registered, with the end of its event stream.
        if (code == 0) {
            registered = true;
            break;
        }
        if (shutdownCheck && shutdownCheck()) {
            setLastError(util::ConnectionError("Shutting down the agent", APR_EGENERAL));
            break;
        }
        if (code == STATUS_REFUSED || !isCommunicationEnabled()) break;
        const int64_t remaining = deadline - now();
        if (remaining <= 0) break;
        // The budget holds: the last wait ends at the deadline.
        const int64_t wait = code == STATUS_NO_INSTRUMENTATION_CHANNEL ? RETRY_WAIT_NO_CHANNEL : RETRY_WAIT;
        // With 2 seconds left and a wait of 5 the thread sleeps 2. The clock is read again
        // afterwards, so no attempt starts past the deadline.
        sleepFor(wait < remaining ? wait : remaining);
        if (now() >= deadline) break;
    }

    if (!registered) {
        const util::ConnectionError error = getLastError();
        logAt(util::Log::SEVERE, "%s", error.what());
        agent->setInstrumentationState(0);
        const char* suffix = "";
        if (agent->isManagedRuntime()) {
            suffix = ", CONTINUING WITHOUT INSTRUMENTATION.";
            // A managed runtime keeps running without a collector; the state tells the rest of the
            // agent that instrumentation is off for that reason.
            agent->setInstrumentationEnabled(STATE_NO_COLLECTOR);
        }
        logAt(util::Log::WARNING, "Unable to register with Server/Collector%s", suffix);
        return false;
    }
    if (util::Log::isLoggable(getLog(), util::Log::FINE)) {
        const EndPoint collector = getConfiguration()->getCollector();
        logAt(util::Log::FINE, "Native Agent registered with Server/Collector %s:%i", collector.host.c_str(),
              static_cast<int>(collector.port));
    }
    return true;
}

// --- reconnecting thread --------------------------------------------------------------------

int32_t InstrumentorClient::reconnect() {
    // Stands as the result when an exception skips the assignment below, so the caller does not
    // mistake it for success.
    int32_t code = APR_EGENERAL;
    try {
        logAt(util::Log::FINE, "InstrumentorClient: reconnecting to: %s", currentCollector().c_str());
        code = connect(REASON_RECONNECT);
        if (code == 0) {
            reconnectFailures_.store(0);
            lowResourceCount_.store(0);
            recoveryRequired_.store(false);
            requestStalled_.store(false);
        } else if (code == STATUS_NEXT_COLLECTOR) {
            // The move to the next group is made right here; the negative count tells run() not to
            // move on once more before the next attempt.
            reconnectFailures_.store(-1);
            getConfiguration()->getCollectorList().nextGroup();
            recoveryRequired_.store(true);
        } else {
            const int32_t failures = ++reconnectFailures_;
            logAt(isCommunicationEnabled() ? util::Log::FINE : util::Log::WARNING,
                  "Instrumentation channel reconnect failed: %s (%d retries)", getLastError().what(),
                  static_cast<int>(failures));
        }
    } catch (const std::exception& error) {
        logAt(util::Log::WARNING, "Exception occurred during reconnect: %s", error.what());
    }
    return code;
}

// Starts the monitoring once; a call while a thread exists changes nothing and reports success. A
// failed start removes the condition again, so a later call begins anew.
apr_status_t InstrumentorClient::startThread() {
    if (thread_ != nullptr) return APR_SUCCESS;
    try {
        condition_ = new util::Condition(threadPool_.getPool());
    } catch (const std::exception&) {
        return APR_ENOMEM;
    }
    // Has to be reset before the start, since a flag left from an earlier stop would end the new
    // thread in its first pass.
    stopRequested_.store(false);
    const apr_status_t status =
        util::AprThread::startInto(thread_, &body_, threadPool_.getPool(), util::getRequiredThreadStackSize());
    if (status != APR_SUCCESS) {
        delete condition_;
        condition_ = nullptr;
    }
    return status;
}

apr_status_t InstrumentorClient::stopBackgroundMonitoring() {
    if (thread_ == nullptr) return STATUS_NO_THREAD;
    logAt(util::Log::FINE, "Stopping background monitoring of instrumentation channel...");
    // Set before the signal, so that the awakened thread finds the request and does not begin
    // another cycle.
    stopRequested_.store(true);
    condition_->signal();
    // A reconnect or ping stalled on the collector holds the socket mutex until its time-out:
    // after STOP_GRACE its socket is ended (again while a reconnect is on its way to one, for at
    // most a second more).
    const apr_time_t begin = apr_time_now();
    // Looks every 10 milliseconds whether the exchange has ended. The loop gives up one second
    // after STOP_GRACE, and join then waits for the rest.
    while (inExchange_.load()) {
        const apr_time_t waited = apr_time_now() - begin;
        if (waited >= STOP_GRACE + 1000000) break;
        if (waited >= STOP_GRACE) shutdownConnection();
        apr_sleep(10000);
    }
    apr_status_t joined = APR_SUCCESS;
    try {
        if (thread_->isRunning()) thread_->join();
    } catch (const util::AprException& e) {
        joined = e.getStatus();
    }
    thread_.reset();  // its pool is a child of the one cleared below
    // After the join, because run() waits on this condition, and before the pool it was made in is
    // cleared. The cleared pool can then serve another startThread.
    delete condition_;
    condition_ = nullptr;
    logAt(util::Log::FINE, "Background monitoring of instrumentation channel stopped");
    apr_pool_clear(threadPool_.getPool());
    return joined;
}

// Keeps exceptions of the loop inside the thread; they are reported through the client's log.
void InstrumentorClient::threadBody() {
    util::guardEntry(
        {"InstrumentorClient::threadMain", "src\\agent\\InstrumentorClient", __LINE__}, [this] { return getLog(); },
        [&] { run(); });
}

// Loops while communication is enabled: a connected pass runs the hook and may ping, an
// unconnected one closes the other channels, picks a collector and reconnects. Between passes it
// sleeps on the condition, which a stop or a log-off can cut short.
void InstrumentorClient::run() {
    BaseAgent* agent = getAgent();
    Configuration* configuration = getConfiguration();
    if (util::Log::isLoggable(getLog(), util::Log::FINE) ||
        configuration->getDebugFlags()->debugLogInternalCPUMetricsNative) {
        logAt(util::Log::INFO, "InstrumentorClient: thread started");
    }
    reconnectFailures_.store(0);
    lowResourceCount_.store(0);
    util::CpuConsumption* cpu = agent->getCpuConsumption();
    if (cpu != nullptr) cpu->registerCurrentThread(util::String("instrumentor"));

    while (isCommunicationEnabled()) {
        if (isConnected()) {
            onConnectedCycle();
            // The counter runs 0, 1, 2, 0, so one connected pass in three pings. The reset on a
            // lost connection makes the first pass after a reconnect a pinging one.
            if (pingCycle_ == 0 && !stopRequested_.load()) {
                inExchange_.store(true);
                ping();
                inExchange_.store(false);
            }
            pingCycle_ = (pingCycle_ + 1) % 3;
        } else {
            logAt(isDebugHandshake() ? util::Log::DEBUG : util::Log::FINE,
                  "InstrumentorClient: socket *not* connected, reconnecting...");
            pingCycle_ = 0;
            try {
                // The other channels belong to the lost session and are closed before a new one is
                // negotiated. A failure here is logged and does not prevent the reconnect.
                communication::EventSender* sender = agent->getEventSender();
                if (sender != nullptr) {
                    if (sender->getBufferManager() != nullptr) sender->getBufferManager()->setDiscardPending(false);
                    sender->shutdownConnection();
                }
                // Held during the call, so the hook cannot be exchanged while it runs, and the
                // hook must not lock this std::mutex itself.
                std::lock_guard<std::mutex> guard(connectionLostHookMutex_);
                if (connectionLostHook_) connectionLostHook_();
            } catch (const std::exception& error) {
                logAt(util::Log::WARNING, "InstrumentorClient: closing the other channels failed: %s", error.what());
            }
            CollectorList& list = configuration->getCollectorList();
            const int32_t failures = reconnectFailures_.load();
            try {
                // A negative count keeps the present collector, MAX_RECONNECT_FAILURES moves to
                // the next group and starts counting again, and anything between tries the group's
                // next address, including the first attempt after a loss with its count of 0.
                if (failures < 0) {
                    recoveryRequired_.store(true);
                } else if (failures >= MAX_RECONNECT_FAILURES) {
                    list.nextGroup();
                    recoveryRequired_.store(true);
                    reconnectFailures_.store(0);
                } else if (list.getEndPointCount() > 0) {
                    list.nextEndPoint(false);
                }
            } catch (const util::OutOfRangeException&) {
                // An empty group: the configured collector stays in use.
            }
            // Set before the stop flag is read, while the stopping thread sets its flag before it
            // reads this one. So at least one side notices the other: either no connect begins, or
            // the stop sees it and can end its socket.
            inExchange_.store(true);
            // A stop requested meanwhile has found no connect to end: none is begun.
            const int32_t status = stopRequested_.load() ? 0 : reconnect();
            inExchange_.store(false);
            // The next group is already chosen, so it is tried without the usual pause.
            if (status == STATUS_NEXT_COLLECTOR) continue;
        }
        if (cpu != nullptr) {
            cpu->updateCurrentThread();
            cpu->printThreadTimings();
        }
        int64_t wait = cycleWait_.load();
        // A negative cycle wait means that none was set; the connect timeout then serves as the
        // pause.
        if (wait < 0) wait = configuration->getConnectTimeout();
        if (condition_->waitFor(wait) && stopRequested_.load()) break;
        // Covers a stop that came while the wait was timing out. A wake-up without a stop request
        // falls through and begins the next pass early.
        if (stopRequested_.load()) break;
    }
    logAt(util::Log::FINE, "InstrumentorClient: thread terminating");
}

// --- log-off --------------------------------------------------------------------------------

int32_t InstrumentorClient::logOff(uint8_t reason, bool afterFork, bool stopThread, bool wakeThread) {
    // In a forked child the socket is shared with the parent and the monitoring thread does not
    // exist, so no request is sent and nothing is joined; the base's step below still runs.
    if (!afterFork) {
        // Stopped first, so the thread can neither compete for the mutex nor reconnect while the
        // agent logs off.
        if (stopThread) stopBackgroundMonitoring();
        // Bounded both ways: a holder of the mutex stalled on the collector, or a collector that
        // stops reading, costs at most LOGOFF_WAIT; the close below ends what is left.
        const int64_t deadline = apr_time_now() + LOGOFF_WAIT;
        if (isConnected() && tryLock(LOGOFF_WAIT)) {
            AdoptedHold hold(this);
            util::SocketConnection* connection = getConnection();
            connection->setCallDeadline(deadline > apr_time_now() ? deadline : apr_time_now() + 1);
            CallDeadlineReset reset{connection};
            logAt(util::Log::FINE, "Client::logOff(): REQUEST_LOGOFF start");
            bool sent = false;
            try {
                connection->writeInt(REQUEST_LOGOFF);
                connection->writeByte(reason);
                connection->flush();
                // Separates the two failures: a request that could not be sent is a warning, while
                // a missing answer after a sent one is a minor matter.
                sent = true;
            } catch (const util::ConnectionError& error) {
                logAt(util::Log::WARNING, "ConnectionError during logoff: %s", error.what());
            }
            if (sent) {
                try {
                    const int32_t answer = connection->readInt();
                    logAt(util::Log::FINE, "Logged off from Server, got response: %d", static_cast<int>(answer));
                } catch (const util::ConnectionError& error) {
                    logAt(util::Log::FINE, "ConnectionError during logoff: %s", error.what());
                }
            }
        }
    }
    const int32_t result = Client::logOff(afterFork);
    if (wakeThread) {
        // Makes run() keep the present collector and ask for recovery at its next attempt. The
        // signal ends the pause at once; without a monitoring thread there is no condition to
        // signal.
        reconnectFailures_.store(-1);
        if (condition_ != nullptr) condition_->signal();
    }
    return result;
}

}  // namespace agent
