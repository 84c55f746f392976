/*
 * Sends method and type registrations over the instrumentation channel with a bounded wait, and
 * makes up later for those that found it busy. A register operation runs through registerRequest,
 * which takes the socket mutex within a deadline, sends the kept requests, then its own, and
 * flushes. If the mutex is not free in time, the operation stores a request code and method id in
 * kept_, and sendKept later resolves them against the agent's published records. After a
 * reconnect, connect drops that list and announces a copy of the registry instead. These paths
 * share stalled_, which decides whether a registration waits for the mutex at all.
 */
#include "technology/sdk/SDKInstrumentorClient.h"

#include <apr_time.h>

#include <cinttypes>
#include <cstdarg>

#include "technology/sdk/SDKAgent.h"
#include "technology/sdk/SDKMethodInfo.h"
#include "util/ConnectionError.h"
#include "util/NonReentrantAtomicLock.h"
#include "util/SocketConnection.h"
#include "util/Log.h"
#include "util/String.h"

namespace technology::sdk {

namespace {

// Request codes as the kept requests name them.
constexpr int32_t KEPT_METHOD = 24;
constexpr int32_t KEPT_ARGUMENTS = 29;
constexpr int32_t KEPT_RETURN_TYPE = 30;

// Releases the socket mutex taken by the constructor (or adopted from a successful tryLock) on
// every way out.
class SendLock {
public:
    explicit SendLock(agent::Client& client) : client_(client) { client_.lock(); }
    // Takes no lock: the caller must already hold the mutex, which the destructor then releases.
    SendLock(agent::Client& client, std::adopt_lock_t) : client_(client) {}
    ~SendLock() { client_.unlock(); }
    SendLock(const SendLock&) = delete;
    SendLock& operator=(const SendLock&) = delete;

private:
    agent::Client& client_;
};

}  // namespace

SDKInstrumentorClient::SDKInstrumentorClient(SDKAgent* agent, agent::Configuration* configuration)
    : agent::InstrumentorClient(agent, configuration), sdkAgent_(agent) {}

SDKInstrumentorClient::~SDKInstrumentorClient() = default;

void SDKInstrumentorClient::logFine(const char* format, ...) {
    va_list args;
    va_start(args, format);
    util::Log::vlogAt(getLog(), util::Log::FINE, format, args);
    va_end(args);
}

void SDKInstrumentorClient::logFailure(const char* operation, int32_t rv, const char* what) {
    logFine("%s() --- EXCEPTION: rv:%d, info:<%s>", operation, static_cast<int>(rv), what);
}

void SDKInstrumentorClient::sendMethod(int32_t methodId, const SDKMethodInfo* info) {
    using Record = util::Connection::StringRecord;
    util::ArrayList<Record> apis(1);
    apis.add(Record{info->getApiName(), info->getApiLength(), info->getApiCharset()});
    sendTransformation(methodId, Record{info->getMethodName(), info->getNameLength(), info->getNameCharset()},
                       Record{info->getSourceFile(), info->getSourceLength(), info->getSourceCharset()},
                       info->getLine(), apis);
}

// Keeps neither a pointer nor the types, so the request later carries what the published record
// holds at that time. Entries stay in the order in which the registrations found the channel busy.
void SDKInstrumentorClient::keep(int32_t request, int32_t methodId) {
    std::lock_guard<std::mutex> guard(keptMutex_);
    kept_.emplace_back(request, methodId);
}

// Swaps the list out first, so that keep on another thread does not wait for the socket. When a
// send throws, the swapped-out entries are not put back; the re-send after a reconnect covers
// them.
void SDKInstrumentorClient::sendKept() {
    std::vector<std::pair<int32_t, int32_t>> requests;
    {
        std::lock_guard<std::mutex> guard(keptMutex_);
        requests.swap(kept_);
    }
    for (const auto& request : requests) {
        const SDKMethodInfo* info = sdkAgent_ != nullptr ? sdkAgent_->findPublishedMethod(request.second) : nullptr;
        if (info == nullptr) continue;
        if (request.first == KEPT_METHOD) {
            sendMethod(request.second, info);
        } else if (request.first == KEPT_ARGUMENTS) {
            // A list of 32767 types goes out and one of 32768 is passed over. Letting
            // sendArguments throw for it would also lose the requests behind it.
            if (info->getCaptureTypes().size() <= static_cast<uint64_t>(INT16_MAX)) {
                sendArguments(request.second, info->getCaptureTypes());
            }
        } else if (request.first == KEPT_RETURN_TYPE) {
            sendArgumentFlag(request.second, info->getReturnType());
        }
    }
}

void SDKInstrumentorClient::onConnectedCycle() {
    {
        // Leaves an idle cycle before it touches the locks that registrations need. The guard ends
        // with this block because sendKept takes the same non-recursive mutex again.
        std::lock_guard<std::mutex> guard(keptMutex_);
        if (kept_.empty()) return;
    }
    if (sdkAgent_ == nullptr || sdkAgent_->getTransformationLock() == nullptr) return;
    util::NonReentrantAtomicLock* transformationLock = sdkAgent_->getTransformationLock();
    // Transformation lock first, then the socket mutex, the order that the register operations
    // use. It is released by hand below, so a return added in between would leave it held.
    transformationLock->lock();
    try {
        // Declared inside the try block, so the socket mutex is already free when a handler logs
        // and stores the error.
        SendLock hold(*this);
        if (isConnected()) {
            sendKept();
            flush();
            stalled_.store(false);
        }
    } catch (const util::ConnectionError& error) {
        logFailure("registerTransformation", error.getCode(), error.what());
        setLastError(error);
    } catch (const std::exception& error) {
        logFailure("registerTransformation", STATUS_INVALID, error.what());
    }
    transformationLock->unlock();
}

// Runs one request of a register operation and turns its outcome into a status. It does not keep
// the request itself; the caller does that on STATUS_PENDING.
template <typename Send>
int32_t SDKInstrumentorClient::registerRequest(const char* disconnectedMessage, const char* operation, Send send) {
    // No mutex for this look: a thread that holds it may wait on the collector.
    if (!isConnected()) {
        logFine("%s", disconnectedMessage);
        return STATUS_DISCONNECTED;
    }
    // One deadline covers the mutex and the request: if the mutex takes 150000 of the 200000
    // microseconds, 50000 remain for the calls. If nothing remains, they get a deadline 1
    // microsecond ahead.
    const int64_t deadline = apr_time_now() + REGISTRATION_WAIT;
    if (!tryLock(stalled_.load() ? 0 : REGISTRATION_WAIT)) {
        stalled_.store(true);
        return STATUS_PENDING;
    }
    SendLock hold(*this, std::adopt_lock);
    // The channel may have gone down during the wait for the mutex, and the connection is used
    // from here on.
    if (!isConnected()) {
        logFine("%s", disconnectedMessage);
        return STATUS_DISCONNECTED;
    }
    util::SocketConnection* connection = getConnection();
    // An overdue answer ends the connection; the re-send after the reconnect covers the rest.
    connection->setCallDeadline(deadline > apr_time_now() ? deadline : apr_time_now() + 1);
    try {
        // Older requests go first, so a method kept earlier is announced before the types sent
        // now.
        sendKept();
        send();
        flush();
        // Clears the deadline, as both handlers do, so that it does not cut short later calls on
        // this connection.
        connection->setCallDeadline(0);
        stalled_.store(false);
        return 0;
    } catch (const util::ConnectionError& error) {
        connection->setCallDeadline(0);
        stalled_.store(true);
        logFailure(operation, error.getCode(), error.what());
        setLastError(error);
        return error.getCode();
    } catch (const std::exception& error) {
        // Memory or a type list longer than the request can carry: nothing usable was sent.
        connection->setCallDeadline(0);
        // stalled_ stays as it was: the request failed, not the channel.
        logFailure(operation, STATUS_INVALID, error.what());
        setLastError(util::ConnectionError(error.what(), STATUS_INVALID));
        return STATUS_INVALID;
    }
}

int32_t SDKInstrumentorClient::registerTransformation(int32_t methodId, const SDKMethodInfo* info) {
    if (info == nullptr) return STATUS_INVALID;
    const int32_t status = registerRequest("Transformation not registered due to disconnected Instrumentation channel",
                                           "registerTransformation", [&] { sendMethod(methodId, info); });
    // A disconnected or failed channel needs no keep, because connect announces the registry again
    // after the reconnect.
    if (status == STATUS_PENDING) keep(KEPT_METHOD, methodId);
    return status;
}

int32_t SDKInstrumentorClient::registerArguments(int32_t methodId, const util::ArrayList<int32_t>& captureTypes) {
    const int32_t status = registerRequest("Arguments not registered due to disconnected Instrumentation channel",
                                           "registerArguments", [&] { sendArguments(methodId, captureTypes); });
    if (status == STATUS_PENDING) keep(KEPT_ARGUMENTS, methodId);
    return status;
}

int32_t SDKInstrumentorClient::registerArguments(int32_t methodId, int32_t returnType) {
    const int32_t status = registerRequest("Arguments not registered due to disconnected Instrumentation channel",
                                           "registerArguments", [&] { sendArgumentFlag(methodId, returnType); });
    if (status == STATUS_PENDING) keep(KEPT_RETURN_TYPE, methodId);
    return status;
}

int32_t SDKInstrumentorClient::connect(int32_t reason) {
    const int32_t status = agent::InstrumentorClient::connect(reason);
    if (status != 0 || reason != REASON_RECONNECT || sdkAgent_ == nullptr) return status;

    // The registry grows on application threads meanwhile: work from a copy, taken under the
    // socket mutex (registrations wait for it with a bound only, so the reverse lock order is
    // safe). Methods added after the copy find the channel busy and are kept for later.
    SendLock hold(*this);
    util::ArrayList<SDKAgent::MethodSnapshot> methods;
    try {
        {
            // Cleared before the copy: a request kept in between may go out twice, while clearing
            // afterwards could lose a method that the copy does not contain.
            std::lock_guard<std::mutex> guard(keptMutex_);
            kept_.clear();
        }
        if (!sdkAgent_->snapshotMethods(methods)) return 0;
    } catch (const std::exception& error) {
        logFailure("registerTransformation", STATUS_INVALID, error.what());
        return 0;
    }
    util::Log* log = getLog();
    if (util::Log::isLoggable(log, util::Log::INFO)) {
        log->log(util::Log::INFO, "Instrumentation channel: Sending %" APR_UINT64_T_FMT " Transformations",
                 static_cast<apr_uint64_t>(methods.size()));
    }
    try {
        for (uint64_t i = 0; i < methods.size(); ++i) {
            const SDKAgent::MethodSnapshot& method = methods.get(i);
            // Each method goes out before its types.
            sendMethod(method.methodId, method.info);
            // A type list the request cannot carry was refused at its first registration.
            if (method.argumentsRegistered && method.captureTypes.size() <= static_cast<uint64_t>(INT16_MAX)) {
                sendArguments(method.methodId, method.captureTypes);
            }
            if (method.returnTypeRegistered) sendArgumentFlag(method.methodId, method.returnType);
        }
        flush();
        stalled_.store(false);
    } catch (const util::ConnectionError& error) {
        logFailure("registerTransformation", error.getCode(), error.what());
        setLastError(error);
        // Part of the registry may be out already, so the connection is closed and the next
        // reconnect sends it from the start.
        shutdownConnection();
        // A code of 0 would read as success to the caller.
        return error.getCode() != 0 ? error.getCode() : STATUS_INVALID;
    } catch (const std::exception& error) {
        logFailure("registerTransformation", STATUS_INVALID, error.what());
        setLastError(util::ConnectionError(error.what(), STATUS_INVALID));
        shutdownConnection();
        return STATUS_INVALID;
    }
    return 0;
}

}  // namespace technology::sdk
