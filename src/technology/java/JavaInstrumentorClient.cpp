/*
 * Carries a class from a loading thread to the collector and back, and recovers when an answer
 * comes late. TransformClass filters by state, digest and blacklist, writes the request and waits
 * for the first answer byte; readTransformAnswer then decodes what follows the status. On silence
 * owedRequest_ records the missing answer and unresponsive_ makes later calls return early.
 * dropOwedAnswer, reached from lock() or onConnectedCycle, consumes the late answer, while
 * finishHandshake resets both marks for a new connection. The blacklist and the start-up class
 * lists are read over the same connection and share the string reader with the transform answer.
 */
#include "technology/java/JavaInstrumentorClient.h"

#include <apr_time.h>

#include <cerrno>
#include <cinttypes>
#include <new>

#include "agent/DebugFlags.h"
#include "technology/java/JavaAgent.h"
#include "technology/java/JavaConfiguration.h"
#include "technology/shared/ClassInfo.h"
#include "technology/shared/RecoveryInformation.h"
#include "util/AutoLock.h"
#include "util/ConnectionError.h"
#include "util/Log.h"
#include "util/MD5.h"
#include "util/MemberOfConstEntryLeaveHook.h"
#include "util/NonReentrantAtomicLock.h"
#include "util/Properties.h"
#include "util/SocketConnection.h"
#include "util/TimeProvider.h"

namespace technology::java {

namespace {

using SocketHold = util::MemberOfConstEntryLeaveHook<agent::Client>;

constexpr const char* INVALID_RESPONSE_TEXT = "Closing connection due to an invalid response from collector.";
// Bytes a blacklist entry counts besides its name.
constexpr uint64_t BLACKLIST_ENTRY_OVERHEAD = 24;

// Set while this thread reads the channel's state or drops the owed answer itself: its lock()
// then leaves an owed answer alone.
thread_local int ownDropDepth = 0;

// A depth count instead of a flag lets scopes nest: when an inner one ends, the depth goes from 2
// to 1 and the outer scope still holds off the drop in lock().
struct OwnDrop {
    OwnDrop() { ++ownDropDepth; }
    ~OwnDrop() { --ownDropDepth; }
};

// A time-out can surface as APR's own status or as a raw errno; a socket with a receive time-out
// reports EAGAIN when it expires. Callers use this to tell a late answer from a broken connection.
bool isTimeout(int32_t code) { return APR_STATUS_IS_TIMEUP(code) || code == ETIMEDOUT || code == EAGAIN; }

// The connection's own deadline for one exchange, cleared on every way out.
class CallDeadline {
public:
    // when is an absolute time on the apr_time_now() clock, in microseconds, not a duration; 0
    // removes the deadline.
    CallDeadline(util::SocketConnection* connection, int64_t when) : connection_(connection) {
        connection_->setCallDeadline(when);
    }
    ~CallDeadline() { connection_->setCallDeadline(0); }
    CallDeadline(const CallDeadline&) = delete;
    CallDeadline& operator=(const CallDeadline&) = delete;

private:
    util::SocketConnection* connection_;
};

// The socket mutex taken with tryLock, released on every way out.
class HeldMutex {
public:
    // Adopts a mutex the caller has already taken and does not lock by itself, so construct it
    // only after tryLock has succeeded.
    explicit HeldMutex(agent::Client* client) : client_(client) {}
    ~HeldMutex() {
        if (client_ != nullptr) client_->unlock();
    }
    HeldMutex(const HeldMutex&) = delete;
    HeldMutex& operator=(const HeldMutex&) = delete;

private:
    agent::Client* client_;
};

}  // namespace

JavaInstrumentorClient::JavaInstrumentorClient(JavaAgent* agent, JavaConfiguration* configuration)
    : SharedInstrumentorClient(agent, configuration),
      javaAgent_(agent),
      agentClassList_(new AgentClassList()),
      blacklist_(new Blacklist(agent->getPool(), true, "blacklist")),
      blacklistLock_(new util::NonReentrantAtomicLock(agent->getPool(), "blackListLock")) {}

JavaInstrumentorClient::~JavaInstrumentorClient() { clearAgentClassCache(); }

int32_t JavaInstrumentorClient::finishHandshake(int32_t reason) {
    // The base step comes first and its result is what the caller gets, whether or not a blacklist
    // follows.
    const int32_t result = SharedInstrumentorClient::finishHandshake(reason);
    // A new connection owes nothing; a channel that was unresponsive has answered again.
    owedRequest_ = 0;
    // The exchange lets only a handshake that really ends an unresponsive phase report it. The
    // hook is not called here because the socket mutex is held; answeredAgain_ defers it to the
    // next onConnectedCycle.
    if (unresponsive_.exchange(false)) {
        answeredAgain_.store(true);
        util::Log::logAt(getLog(), util::Log::INFO, "Instrumentor channel answers again; classes are transformed");
    }
    // Handshakes with another reason stop here, so a reconnect neither requests the blacklist nor
    // changes the entries already in the map.
    if (reason != REASON_FIRST_CONNECT || getConfiguration()->getDebugFlags()->debugDisableBlackListNative) {
        return result;
    }
    util::SocketConnection* connection = getConnection();
    try {
        connection->writeInt(REQUEST_BLACKLIST);
        connection->flush();
        util::AutoLock<util::NonReentrantAtomicLock> guard(blacklistLock_.get());
        readBlacklist();
    } catch (const std::bad_alloc&) {
        // Entries may still be unread on the stream. Closing drops them, and the allocation
        // failure goes on as a ConnectionError, the type the connection code throws for its own
        // failures.
        connection->close();
        throw util::ConnectionError("Out of memory while reading the instrumentation blacklist.",
                                    STATUS_OUT_OF_MEMORY);
    }
    return result;
}

// The answer is a count, then for each entry a short string and DIGEST_SIZE raw digest bytes. A
// negative count passes the bound check, runs the loop zero times and is logged as 0.
void JavaInstrumentorClient::readBlacklist() {
    util::SocketConnection* connection = getConnection();
    const int32_t count = connection->readInt();
    if (count > MAX_BLACKLIST_ENTRIES) {
        util::String context;
        context.format("Blacklist of %d classes exceeds %d", static_cast<int>(count),
                       static_cast<int>(MAX_BLACKLIST_ENTRIES));
        connection->throwError(util::Connection::PROTOCOL_ERROR, context.c_str(), true);
    }
    uint64_t total = 0;
    for (int32_t i = 0; i < count; ++i) {
        technology::shared::MetaClassKey key;
        readShortString(key.name);
        // TransformClass looks the name up exactly as it is passed, so keys are stored with
        // slashes: java.lang.String becomes java/lang/String.
        key.name.replace('.', '/');
        connection->receiveExact(reinterpret_cast<char*>(key.digest), DIGEST_SIZE, false);
        // Only feeds the log line. A 40-character name counts 40 + 24 = 64 bytes, so 32 such
        // entries give 2048 bytes, logged as 2 KiB; the division drops a remainder, and 15 entries
        // (960 bytes) show as 0.
        total += static_cast<uint64_t>(key.name.length()) + BLACKLIST_ENTRY_OVERHEAD;
        // The first entry for a name stays.
        blacklist_->putIfAbsent(key.name, key);
    }
    // Skipped when the collector did not send the property, which leaves the agent's exclusions as
    // they are; a property sent empty is still handed over as an empty string.
    if (collectorExcludesGiven_) javaAgent_->setExclusions(collectorExcludes_.c_str());
    util::Log::logAt(getLog(), util::Log::INFO, "Received instrumentation blacklist (%d classes, %" PRIu64 " KiB)",
                     static_cast<int>(count < 0 ? 0 : count), total / 1024);
}

// Must run before readBlacklist in the same handshake. Both fields are overwritten each time, so a
// value from an earlier handshake does not linger when the property is now absent.
void JavaInstrumentorClient::applyCollectorProperties(int32_t, const util::Properties& collectorProperties) {
    const util::String key("agent.exclude");
    collectorExcludesGiven_ = collectorProperties.containsKey(key);
    collectorExcludes_ = collectorProperties.getStringCopy(key, "");
}

int32_t JavaInstrumentorClient::ping() {
    // While an answer is owed the ping's own answer could not be told from it; onConnectedCycle
    // watches the channel meanwhile.
    const int32_t result = unresponsive_.load() ? 0 : SharedInstrumentorClient::ping();
    // Taken on each ping, even while instrumentation is off, so errors do not add up across pings:
    // two before one ping and two before the next stay under the limit, three before a single ping
    // reach it.
    const int32_t errors = javaAgent_->takeOutOfMemoryCount();
    // The state check keeps an earlier reason for disabling from being overwritten by
    // STATE_OUT_OF_MEMORY.
    if (javaAgent_->getInstrumentationState() == 0 && errors >= OUT_OF_MEMORY_LIMIT) {
        util::Log::logAt(getLog(), util::Log::WARNING, "Disabling instrumentation due to too many out of memory errors");
        javaAgent_->setInstrumentationEnabled(STATE_OUT_OF_MEMORY);
    }
    return result;
}

// The cheap refusals come first and take no socket mutex here for the unresponsive case, then the
// digest and blacklist, then the exchange itself. result is reset only after the argument check,
// so with invalid input just its error changes and the other fields keep what the caller left in
// them.
int32_t JavaInstrumentorClient::TransformClass(const util::String& className, int32_t classLoaderId,
                                               const uint8_t* bytes, int32_t length, TransformResult* result,
                                               int64_t* collectorTime) {
    if (bytes == nullptr || length <= 0 || result == nullptr) {
        util::Log::logAt(getLog(), util::Log::FINE, "JavaInstrumentorClient::TransformClass() ... invalid input parameters");
        if (result != nullptr) {
            result->error =
                util::ConnectionError("skipping class instrumentation due to invalid input parameters", STATUS_INVALID);
        }
        return STATUS_INVALID;
    }
    *result = TransformResult();
    if (javaAgent_->getInstrumentationState() != 0) return STATUS_NOT_SENT;
    if (!isConnected()) {
        util::Log::logAt(getLog(), util::Log::FINE, "Class not transformed -> disconnected");
        return STATUS_NOT_SENT;
    }
    // A quick look without the mutex, so that loading threads do not queue up for a silent
    // channel. It may be outdated by the time the mutex is taken, hence the second check below.
    if (unresponsive_.load()) {
        result->unanswered = true;
        return STATUS_NOT_SENT;
    }
    util::SocketConnection* connection = getConnection();
    // Tells the outer bad_alloc handler whether request bytes may be on the stream. A failure
    // before that, such as allocating the digest, leaves the connection open.
    bool exchangeStarted = false;
    try {
        result->digest.reset(new uint8_t[DIGEST_SIZE]);
        util::MD5::Context md5;
        util::MD5::init(md5);
        util::MD5::update(md5, bytes, length);
        util::MD5::final(md5, result->digest.get());

        {
            util::AutoLock<util::NonReentrantAtomicLock> guard(blacklistLock_.get());
            Blacklist::Entry* entry = blacklist_->get(className);
            // Name and digest must both match: a class with a listed name but other bytes is still
            // sent for transformation.
            if (entry != nullptr && entry->value.matches(result->digest.get())) {
                SocketHold hold(this, &Client::lock, &Client::unlock);
                // This notice has no answer to read, so it cannot leave one owed, and the class
                // counts as not transformed.
                connection->writeInt(REQUEST_BLACKLISTED_LOADED);
                connection->writeUtf8String(className.c_str());
                connection->writeInt(classLoaderId);
                connection->write(result->digest.get(), DIGEST_SIZE);
                return STATUS_NOT_TRANSFORMED;
            }
        }

        const int64_t wait = answerWait();
        // Fixed before the mutex is tried, so both waits share one budget: with 2 s in total, 1.5
        // s spent on the mutex leaves 0.5 s for writing the request and receiving the answer.
        const int64_t deadline = apr_time_now() + wait;
        // Another exchange holds the channel: this class does not wait longer than for an answer
        // of its own, and, as after an answer that does not come, later classes do not wait for
        // the channel until it has answered again.
        if (!tryLock(wait)) {
            util::Log::logAt(getLog(), util::Log::FINE, "Class %s not transformed -> instrumentor channel busy",
                             className.c_str());
            // This call sent nothing and leaves no answer owed. onConnectedCycle lowers the flag
            // once it gets the mutex and finds a live connection with nothing outstanding.
            markUnresponsive();
            result->unanswered = true;
            return STATUS_NOT_SENT;
        }
        HeldMutex held(this);
        // Checked again under the mutex, because the exchange this thread waited for may itself
        // have timed out and left its answer on the stream. This class overrides lock() but not
        // tryLock, so the owed answer has to be looked for here.
        if (unresponsive_.load() || owedRequest_ != 0) {
            result->unanswered = true;
            return STATUS_NOT_SENT;
        }
        // The code also fixes the layout of the answer: only the timed request gets a leading
        // processing time, which dropOwedAnswer must know later.
        const int32_t request = collectorTime != nullptr ? REQUEST_TRANSFORM_TIMED : REQUEST_TRANSFORM;
        // Declared after held, so it is destroyed first: the deadline is cleared before another
        // thread can take the mutex and inherit it.
        CallDeadline bounded(connection, deadline);
        exchangeStarted = true;
        try {
            connection->writeInt(request);
            connection->writeInt(length);
            connection->write(bytes, static_cast<uint32_t>(length));
            connection->writeInt(classLoaderId);
            connection->write(result->digest.get(), DIGEST_SIZE);
            // Without the flush the request could stay in the buffer and the wait below would run
            // out for an answer nobody was asked for.
            connection->flush();

            uint8_t first = 0;
            // The first byte is awaited alone because it separates two cases: before it the stream
            // still stands at the start of an answer and can be picked up later, after it a
            // time-out leaves the stream in mid-answer.
            if (!awaitFirstByte(&first)) {
                // Nothing of the answer has arrived: it stays owed on the stream and is dropped
                // when it comes.
                owedRequest_ = request;
                owedSince_ = apr_time_now();
                util::Log::logAt(getLog(), util::Log::FINE, "Class %s not transformed -> no answer within %d ms",
                                 className.c_str(), static_cast<int>(wait / 1000));
                markUnresponsive();
                result->unanswered = true;
                return STATUS_NOT_SENT;
            }
            uint8_t rest[3];
            connection->receiveExact(reinterpret_cast<char*>(rest), sizeof rest, false);
            // Puts the big-endian status together from the byte already taken and the three that
            // follow: 00 00 01 02 gives 258. The bytes are widened to unsigned first so that a
            // leading byte of 0x80 or more does not shift into the sign bit.
            const int32_t status = static_cast<int32_t>((static_cast<uint32_t>(first) << 24) |
                                                        (static_cast<uint32_t>(rest[0]) << 16) |
                                                        (static_cast<uint32_t>(rest[1]) << 8) | rest[2]);
            if (status != RESPONSE_OK) {
                util::Log::logAt(getLog(), util::Log::FINE,
                                 "JavaInstrumentorClient::TransformClass() ... INVALID RESPONSE");
                result->error = util::ConnectionError(INVALID_RESPONSE_TEXT, STATUS_INVALID_RESPONSE);
                // Nothing after the status is read, so the connection cannot be used for another
                // exchange.
                connection->close();
                return STATUS_INVALID_RESPONSE;
            }
            return readTransformAnswer(collectorTime != nullptr, result, collectorTime, true);
        } catch (const util::ConnectionError& error) {
            // Still under the mutex, so that no other exchange begins on what is left.
            if (isTimeout(error.getCode())) {
                // The request or its answer stopped in the middle: the connection is closed (the
                // rest could never be told apart from the next answer), and the channel is
                // unresponsive until it has been made anew.
                connection->close();
                // owedRequest_ stays 0 here, but onConnectedCycle does not lower the flag on a
                // closed connection; finishHandshake does it after the reconnect.
                markUnresponsive();
                result->unanswered = true;
            }
            // The outer handler stores the error and returns its code, so a time-out in
            // mid-exchange yields that code together with unanswered, not STATUS_NOT_SENT.
            throw;
        } catch (const std::bad_alloc&) {
            // The rest of the answer must not be read by the next exchange.
            connection->close();
            throw;
        }
    } catch (const util::ConnectionError& error) {
        util::Log::logAt(getLog(), util::Log::FINE, "JavaInstrumentorClient::TransformClass() --- EXCEPTION: rv:%d, info:<%s>",
                         static_cast<int>(error.getCode()), error.what());
        result->error =
            util::ConnectionError(error.getCode(), "Exception during class transformation: info:<%s>", error.what());
        return error.getCode();
    } catch (const std::bad_alloc&) {
        util::Log::logAt(getLog(), util::Log::SEVERE, "JavaInstrumentorClient::transformClass(): Out of memory");
        result->error = util::ConnectionError("Out of memory.", STATUS_OUT_OF_MEMORY);
        // The rest of the answer must not be read by the next exchange.
        if (exchangeStarted) connection->close();
        return STATUS_OUT_OF_MEMORY;
    }
}

// Fields come in a fixed order: optional time, class, additional names, extra class, recovery
// data. Each is read even when the caller will discard it, since a skipped field would shift
// everything after it.
int32_t JavaInstrumentorClient::readTransformAnswer(bool timed, TransformResult* result, int64_t* collectorTime,
                                                    bool keepRecovery) {
    util::SocketConnection* connection = getConnection();
    if (timed) {
        // Read whenever the request was timed, even with a null collectorTime, as when a late
        // answer is dropped.
        const int64_t time = connection->readLong();
        if (collectorTime != nullptr) *collectorTime = time;
    }
    int32_t status = STATUS_NOT_TRANSFORMED;
    const int32_t transformedLength = connection->readInt();
    // Zero and negative lengths both mean that no transformed class follows, and status stays
    // STATUS_NOT_TRANSFORMED. The remaining fields are still present and still read.
    if (transformedLength > 0) {
        const int32_t n = readLength("transformed class", MAX_CLASS_LENGTH, transformedLength);
        result->bytes = readBytes(n);
        result->length = n;
        status = 0;
    }
    const int16_t additional = connection->readShort();
    // The count is a signed 16-bit value, so at most 32767 names can follow; a negative one ends
    // the exchange before the list is allocated.
    if (additional < 0) failAllocation();
    result->additionalClasses.reset(new util::ArrayList<util::String>(static_cast<uint64_t>(additional)));
    for (int16_t i = 0; i < additional; ++i) {
        util::String name;
        readShortString(name);
        result->additionalClasses->add(name);
    }
    const int32_t extraLength = connection->readInt();
    if (extraLength > 0) {
        const int32_t n = readLength("extra class", MAX_CLASS_LENGTH, extraLength);
        result->extraClass = readBytes(n);
        result->extraLength = n;
    }
    if (isRecoveryEnabled()) {
        util::Bin* transformations = nullptr;
        const int32_t size = connection->readBin(&transformations);
        // Owned before the connection check, so the Bin is freed if the throw below is taken.
        result->transformations.reset(transformations);
        // A parity mismatch or a failed allocation closed the connection.
        if (!connection->isConnected()) {
            throw util::ConnectionError("Transformations recovery information unreadable", util::Connection::PROTOCOL_ERROR);
        }
        // The second block, the API strings, is read only after a non-empty first one; with size 0
        // the answer ends here.
        if (size > 0) {
            util::Log::logAt(getLog(), util::Log::FINER, "Received Transformations recovery information. Size: %i",
                             static_cast<int>(size));
            util::Bin* apiStrings = nullptr;
            const int32_t apiSize = connection->readBin(&apiStrings);
            std::unique_ptr<util::Bin> owned(apiStrings);
            if (!connection->isConnected()) {
                throw util::ConnectionError("ApiStringData recovery information unreadable",
                                            util::Connection::PROTOCOL_ERROR);
            }
            if (apiSize > 0 && keepRecovery) {
                util::Log::logAt(getLog(), util::Log::FINER, "Received ApiStringData recovery information. Size: %i",
                                 static_cast<int>(apiSize));
                technology::shared::RecoveryInformation* recovery = javaAgent_->getRecoveryInformation();
                // release() gives the Bin away. Without recovery information, or with keepRecovery
                // false, owned keeps it and frees it at the end of the block.
                if (recovery != nullptr) recovery->setApiStringData(owned.release());
            }
        }
    }
    return status;
}

// With a socket time-out of 500000 the wait is 500000 microseconds, with 30000000 it is
// ANSWER_WAIT (2000000). A time-out of 0 or less counts as none and also gives ANSWER_WAIT.
int64_t JavaInstrumentorClient::answerWait() const {
    const int64_t socketTimeout = getConnection()->getSocketTimeoutValue();
    return socketTimeout > 0 && socketTimeout < ANSWER_WAIT ? socketTimeout : ANSWER_WAIT;
}

void JavaInstrumentorClient::markUnresponsive() {
    // Several loading threads can get here at once, some without the mutex; the atomic exchange
    // lets just the one that raises the flag log the warning.
    if (!unresponsive_.exchange(true)) {
        util::Log::logAt(getLog(), util::Log::WARNING,
                         "Instrumentor channel did not answer within %d ms; classes load untransformed until it "
                         "answers again",
                         static_cast<int>(answerWait() / 1000));
    }
}

// A one-byte read either completes or takes nothing, which is why a false result leaves the stream
// usable for a later attempt.
bool JavaInstrumentorClient::awaitFirstByte(uint8_t* byte) {
    util::SocketConnection* connection = getConnection();
    try {
        connection->receiveExact(reinterpret_cast<char*>(byte), 1, true);
        return true;
    } catch (const util::ConnectionError& error) {
        if (isTimeout(error.getCode())) return false;
        connection->close();
        throw;
    }
}

bool JavaInstrumentorClient::dropOwedAnswer(int64_t wait, bool closeWhenSilent) {
    if (owedRequest_ == 0) return true;
    util::SocketConnection* connection = getConnection();
    // Remembered now, because owedRequest_ is zeroed before the rest of the answer is decoded.
    const bool timed = owedRequest_ == REQUEST_TRANSFORM_TIMED;
    // The owed answer went with its connection, so nothing is left to wait for.
    if (!connection->isConnected()) {
        owedRequest_ = 0;
        return true;
    }
    try {
        uint8_t first = 0;
        bool arrived = false;
        {
            // The inner block ends the deadline once the first byte is settled, so it does not cut
            // off the reads that follow.
            CallDeadline bounded(connection, apr_time_now() + wait);
            arrived = awaitFirstByte(&first);
        }
        if (!arrived) {
            // Leaves owedRequest_ set, so the next cycle can try again; the other branch gives up
            // the connection instead.
            if (!closeWhenSilent) return false;
            util::Log::logAt(getLog(), util::Log::FINE,
                             "Closing the instrumentor channel: a late transformation answer did not arrive");
            connection->close();
            owedRequest_ = 0;
            return false;
        }
        // The rest is read with the socket time-out and dropped: it belongs to a class that has
        // loaded untransformed.
        owedRequest_ = 0;
        uint8_t rest[3];
        connection->receiveExact(reinterpret_cast<char*>(rest), sizeof rest, false);
        const uint32_t status = (static_cast<uint32_t>(first) << 24) | (static_cast<uint32_t>(rest[0]) << 16) |
                                (static_cast<uint32_t>(rest[1]) << 8) | rest[2];
        // Returns true although the connection is closed, since the result only says that nothing
        // is owed. Callers that need a live channel check isConnected() themselves.
        if (static_cast<int32_t>(status) != RESPONSE_OK) {
            util::Log::logAt(getLog(), util::Log::FINE, "JavaInstrumentorClient::TransformClass() ... INVALID RESPONSE");
            connection->close();
            return true;
        }
        TransformResult dropped;
        // Decoded into a throwaway result just to move the stream to the end of this answer;
        // keepRecovery is false so the agent's recovery information stays untouched.
        readTransformAnswer(timed, &dropped, nullptr, false);
        util::Log::logAt(getLog(), util::Log::FINE, "Dropped a late transformation answer");
        return true;
    } catch (const util::ConnectionError& error) {
        util::Log::logAt(getLog(), util::Log::FINE, "Dropping a late transformation answer failed: %s", error.what());
        connection->close();
    } catch (const std::bad_alloc&) {
        connection->close();
    }
    owedRequest_ = 0;
    return true;
}

// Returns with the mutex held whatever the drop achieved. The drop's result is ignored: either the
// stream is at an answer boundary or the connection has been closed.
void JavaInstrumentorClient::lock() {
    SharedInstrumentorClient::lock();
    // An exchange that reads must not take the owed answer for its own.
    if (owedRequest_ != 0 && ownDropDepth == 0) dropOwedAnswer(answerWait(), true);
}

bool JavaInstrumentorClient::isConnectedLocked() {
    // Keeps a mere connection check from waiting for the late answer, or closing the channel over
    // it, if the base goes through lock().
    OwnDrop own;
    return SharedInstrumentorClient::isConnectedLocked();
}

void JavaInstrumentorClient::onConnectedCycle() {
    SharedInstrumentorClient::onConnectedCycle();
    // Taking the mark and clearing it in one step makes the hook run once for a reconnect.
    bool answered = answeredAgain_.exchange(false);
    if (unresponsive_.load()) {
        // Must come before hold: taking the mutex calls lock(), which would otherwise drop the
        // answer with closeWhenSilent set and close a channel that is merely slow.
        OwnDrop own;
        SocketHold hold(this, &Client::lock, &Client::unlock);
        util::SocketConnection* connection = getConnection();
        if (owedRequest_ != 0 && !dropOwedAnswer(answerWait(), false)) {
            const int64_t socketTimeout = connection->getSocketTimeoutValue();
            // owedSince_ is the moment the loading thread gave up, so its own wait is not counted.
            // With a socket time-out of 0 or less the channel is never closed here and each cycle
            // simply tries again.
            if (socketTimeout > 0 && apr_time_now() - owedSince_ >= socketTimeout) {
                // As any exchange whose answer does not come within the socket time-out.
                util::Log::logAt(getLog(), util::Log::FINE,
                                 "Closing the instrumentor channel: no transformation answer within the socket "
                                 "time-out");
                connection->close();
                owedRequest_ = 0;
            }
        }
        // Also reached when nothing was owed, as after a loading thread found the channel busy. A
        // connection closed above leaves the flag raised for finishHandshake.
        if (owedRequest_ == 0 && connection->isConnected()) {
            unresponsive_.store(false);
            answered = true;
            util::Log::logAt(getLog(), util::Log::INFO, "Instrumentor channel answers again; classes are transformed");
        }
    }
    if (!answered) return;
    AnsweredHook hook;
    {
        std::lock_guard<std::mutex> guard(answeredHookMutex_);
        // Copied under its mutex and called outside it, so the hook may itself call
        // setAnsweredHook, and replacing it does not destroy the function while it runs.
        hook = answeredHook_;
    }
    if (hook) hook();
}

// A cycle that copied the previous hook just before the replacement can still call that one once.
void JavaInstrumentorClient::setAnsweredHook(AnsweredHook hook) {
    std::lock_guard<std::mutex> guard(answeredHookMutex_);
    answeredHook_ = std::move(hook);
}

// Both lists belong to one answer and must be read in this order. The new agent class list
// replaces the old one only after the second has been read, so a failure keeps the previous list,
// though classes already passed to the agent's cache stay there.
int32_t JavaInstrumentorClient::requestAgentClasses() {
    SocketHold hold(this, &Client::lock, &Client::unlock);
    util::SocketConnection* connection = getConnection();
    try {
        connection->writeInt(REQUEST_AGENT_CLASSES);
        connection->flush();
        if (connection->readInt() != RESPONSE_OK) {
            util::Log::logAt(getLog(), util::Log::FINE, "JavaInstrumentorClient::requestAgentClasses() ... INVALID RESPONSE");
            setLastError(util::ConnectionError(INVALID_RESPONSE_TEXT, STATUS_INVALID));
            connection->close();
            return STATUS_INVALID_RESPONSE;
        }
        std::unique_ptr<AgentClassList> list(new AgentClassList());
        readAgentClassList(list.get());
        readAgentClassList(nullptr);
        agentClassList_ = std::move(list);
        return 0;
    } catch (const util::ConnectionError& error) {
        util::Log::logAt(getLog(), util::Log::FINE, "requestAgentClasses() --- EXCEPTION: rv:%d, info:<%s>",
                         static_cast<int>(error.getCode()), error.what());
        setLastError(error);
        return error.getCode();
    } catch (const std::bad_alloc&) {
        util::Log::logAt(getLog(), util::Log::SEVERE, "JavaInstrumentorClient::requestAgentClasses(): Out of memory");
        setLastError(util::ConnectionError("Out of memory.", STATUS_OUT_OF_MEMORY));
        connection->close();
        return STATUS_OUT_OF_MEMORY;
    }
}

// The list's names and classes are parallel: the same index belongs to one class, and count
// follows their size.
void JavaInstrumentorClient::readAgentClassList(AgentClassList* list) {
    util::SocketConnection* connection = getConnection();
    const int32_t count = connection->readInt();
    if (count < 0) failAllocation();
    if (count > MAX_AGENT_CLASSES) {
        util::String context;
        context.format("Agent class list of %d classes exceeds %d", static_cast<int>(count),
                       static_cast<int>(MAX_AGENT_CLASSES));
        connection->throwError(util::Connection::PROTOCOL_ERROR, context.c_str(), true);
    }
    const bool debug = getConfiguration()->getDebugFlags()->debugJavaAgentNative;
    for (int32_t i = 0; i < count; ++i) {
        util::String name;
        readShortString(name);
        const int32_t announced = connection->readInt();
        util::Bin bytes;
        // An entry announced with 0 bytes or fewer is kept with an empty Bin, and its name stays
        // as received, without the change to slashes.
        if (announced > 0) {
            const int32_t n = readLength("agent class", MAX_CLASS_LENGTH, announced);
            bytes.resize(static_cast<uint32_t>(n));
            connection->receiveExact(reinterpret_cast<char*>(bytes.getData()), static_cast<apr_size_t>(n), false);
            name.replace('.', '/');
        }
        if (list != nullptr) {
            list->names.push_back(name);
            list->classes.push_back(bytes);
            list->count = static_cast<int32_t>(list->names.size());
        } else {
            if (debug) {
                util::Log::logAt(getLog(), util::Log::DEBUG, "Remembering agent class '%s' of size %i for later",
                                 name.c_str(), static_cast<int>(bytes.getLength()));
            }
            javaAgent_->cacheAgentClass(name, bytes);
        }
    }
}

// A length of 0 or less leaves the text empty and reads nothing more. The text is sized before the
// bytes are received straight into its buffer.
void JavaInstrumentorClient::readShortString(util::String& text) {
    util::SocketConnection* connection = getConnection();
    const int16_t length = connection->readShort();
    text.clear();
    if (length <= 0) return;
    text.setLength(length);
    connection->receiveExact(text.getBuffer(), static_cast<apr_size_t>(length), false);
}

// Called before allocating, so that a bad length cannot request a huge buffer: for a class
// 67108864 bytes still pass and 67108865 end the exchange.
int32_t JavaInstrumentorClient::readLength(const char* what, int32_t maximum, int32_t value) {
    if (value < 0) failAllocation();
    if (value > maximum) {
        util::String context;
        context.format("Length %d of the %s exceeds %d", static_cast<int>(value), what, static_cast<int>(maximum));
        getConnection()->throwError(util::Connection::PROTOCOL_ERROR, context.c_str(), true);
    }
    return value;
}

// The array is owned before the read starts and is freed if receiving throws.
std::unique_ptr<uint8_t[]> JavaInstrumentorClient::readBytes(int32_t n) {
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[static_cast<size_t>(n)]);
    getConnection()->receiveExact(reinterpret_cast<char*>(bytes.get()), static_cast<apr_size_t>(n), false);
    return bytes;
}

// Used for negative counts and lengths. TransformClass and requestAgentClasses turn the bad_alloc
// into STATUS_OUT_OF_MEMORY, finishHandshake into a ConnectionError, and dropOwedAnswer absorbs
// it.
void JavaInstrumentorClient::failAllocation() {
    getConnection()->close();
    throw std::bad_alloc();
}

int32_t JavaInstrumentorClient::unloadClass(const technology::shared::ClassInfo* info) {
    if (info == nullptr) {
        util::Log::logAt(getLog(), util::Log::FINE, "JavaInstrumentorClient::unloadClass() ... invalid input parameters");
        setLastError(util::ConnectionError("skipping class unload due to invalid input parameters", STATUS_INVALID));
        return STATUS_INVALID;
    }
    if (javaAgent_->getInstrumentationState() != 0) return STATUS_NOT_SENT;
    // The unresponsive check comes before the mutex because lock() would wait for the owed answer
    // and could close the connection, all for an event that may be skipped.
    if (!isConnected() || unresponsive_.load()) {
        if (javaAgent_->markClassUnloadWarningGiven()) {
            util::Log::logAt(getLog(), util::Log::WARNING,
                             "Could not send class unload events because instrumentor channel isn't connected. Events "
                             "will be skipped.");
        }
        return STATUS_NOT_SENT;
    }
    try {
        SocketHold hold(this, &Client::lock, &Client::unlock);
        util::SocketConnection* connection = getConnection();
        connection->writeInt(REQUEST_CLASS_UNLOADED);
        connection->writeUtf8String(info->getName().c_str());
        // The Java agent's class records carry the class-loader id as their registration key.
        connection->writeInt(info->getValue());
        connection->write(info->getBytes(), DIGEST_SIZE);
        connection->writeLong(javaAgent_->getTimeProvider()->getTicks());
        return 0;
    } catch (const util::ConnectionError& error) {
        return error.getCode();
    }
}

int32_t JavaInstrumentorClient::notifyUntrackedClassLoad() { return sendNotice(REQUEST_UNTRACKED_LOADED); }

int32_t JavaInstrumentorClient::notifyUntrackedClassUnload() { return sendNotice(REQUEST_UNTRACKED_UNLOADED); }

// Writes the code with no fields and reads no answer, so a notice cannot leave one owed.
int32_t JavaInstrumentorClient::sendNotice(int32_t request) {
    if (!isConnected() || unresponsive_.load()) return STATUS_NOT_SENT;
    try {
        SocketHold hold(this, &Client::lock, &Client::unlock);
        getConnection()->writeInt(request);
        return 0;
    } catch (const util::ConnectionError& error) {
        return error.getCode();
    }
}

// Frees the list filled by requestAgentClasses, not the classes handed to the agent through
// cacheAgentClass. A repeated call does nothing.
void JavaInstrumentorClient::clearAgentClassCache() {
    if (agentClassList_ == nullptr) return;
    util::Log::logAt(getLog(), util::Log::FINER, "Clearing agent class cache.");
    agentClassList_.reset();
}

// Afterwards no class is held back by the blacklist, and a reconnect does not refill it, since
// only the first connect requests the entries.
void JavaInstrumentorClient::clearBlacklist() {
    util::AutoLock<util::NonReentrantAtomicLock> guard(blacklistLock_.get());
    blacklist_->clear();
}

}  // namespace technology::java
