#include "technology/sdk/SDKInstrumentorClient.h"

#include <cinttypes>
#include <cstdarg>

#include "technology/sdk/SDKAgent.h"
#include "technology/sdk/SDKMethodInfo.h"
#include "util/ConnectionError.h"
#include "util/Log.h"
#include "util/String.h"

namespace technology::sdk {

namespace {

// Releases the socket mutex taken by the constructor on every way out.
class SendLock {
public:
    explicit SendLock(agent::Client& client) : client_(client) { client_.lock(); }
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

void SDKInstrumentorClient::sendMethod(int32_t methodId, const SDKMethodInfo* info) {
    using Record = util::Connection::StringRecord;
    util::ArrayList<Record> apis(1);
    apis.add(Record{info->getApiName(), info->getApiLength(), info->getApiCharset()});
    sendTransformation(methodId, Record{info->getMethodName(), info->getNameLength(), info->getNameCharset()},
                       Record{info->getSourceFile(), info->getSourceLength(), info->getSourceCharset()},
                       info->getLine(), apis);
}

template <typename Send>
int32_t SDKInstrumentorClient::registerRequest(const char* disconnectedMessage, const char* exceptionMessage,
                                               Send send) {
    if (!isConnectedLocked()) {
        logFine("%s", disconnectedMessage);
        return STATUS_DISCONNECTED;
    }
    SendLock hold(*this);
    try {
        send();
        flush();
        return 0;
    } catch (const util::ConnectionError& error) {
        logFine(exceptionMessage, static_cast<int>(error.getCode()), error.what());
        setLastError(error);
        return error.getCode();
    } catch (const std::exception& error) {
        // Memory or a type list longer than the request can carry: nothing usable was sent.
        logFine(exceptionMessage, static_cast<int>(STATUS_INVALID), error.what());
        setLastError(util::ConnectionError(error.what(), STATUS_INVALID));
        return STATUS_INVALID;
    }
}

int32_t SDKInstrumentorClient::registerTransformation(int32_t methodId, const SDKMethodInfo* info) {
    if (info == nullptr) return STATUS_INVALID;
    return registerRequest("Transformation not registered due to disconnected Instrumentation channel",
                           "registerTransformation() --- EXCEPTION: rv:%d, info:<%s>",
                           [&] { sendMethod(methodId, info); });
}

int32_t SDKInstrumentorClient::registerArguments(int32_t methodId, const util::ArrayList<int32_t>& captureTypes) {
    return registerRequest("Arguments not registered due to disconnected Instrumentation channel",
                           "registerArguments() --- EXCEPTION: rv:%d, info:<%s>",
                           [&] { sendArguments(methodId, captureTypes); });
}

int32_t SDKInstrumentorClient::registerArguments(int32_t methodId, int32_t returnType) {
    return registerRequest("Arguments not registered due to disconnected Instrumentation channel",
                           "registerArguments() --- EXCEPTION: rv:%d, info:<%s>",
                           [&] { sendArgumentFlag(methodId, returnType); });
}

int32_t SDKInstrumentorClient::connect(int32_t reason) {
    const int32_t status = agent::InstrumentorClient::connect(reason);
    if (status != 0 || reason != REASON_RECONNECT || sdkAgent_ == nullptr) return status;

    // The registry grows on application threads meanwhile: work from a copy. Methods added
    // after the copy find the channel connected and announce themselves.
    util::ArrayList<SDKAgent::MethodSnapshot> methods;
    try {
        if (!sdkAgent_->snapshotMethods(methods)) return 0;
    } catch (const std::exception& error) {
        logFine("registerTransformation() --- EXCEPTION: rv:%d, info:<%s>", static_cast<int>(STATUS_INVALID),
                error.what());
        return 0;
    }
    util::Log* log = getLog();
    if (util::Log::isLoggable(log, util::Log::INFO)) {
        log->log(util::Log::INFO, "Instrumentation channel: Sending %" APR_UINT64_T_FMT " Transformations",
                 static_cast<apr_uint64_t>(methods.size()));
    }
    SendLock hold(*this);
    try {
        for (uint64_t i = 0; i < methods.size(); ++i) {
            const SDKAgent::MethodSnapshot& method = methods.get(i);
            sendMethod(method.methodId, method.info);
            // A type list the request cannot carry was refused at its first registration.
            if (method.argumentsRegistered && method.captureTypes.size() <= static_cast<uint64_t>(INT16_MAX)) {
                sendArguments(method.methodId, method.captureTypes);
            }
            if (method.returnTypeRegistered) sendArgumentFlag(method.methodId, method.returnType);
        }
        flush();
    } catch (const util::ConnectionError& error) {
        logFine("registerTransformation() --- EXCEPTION: rv:%d, info:<%s>", static_cast<int>(error.getCode()),
                error.what());
        setLastError(error);
        shutdownConnection();
        return error.getCode() != 0 ? error.getCode() : STATUS_INVALID;
    } catch (const std::exception& error) {
        logFine("registerTransformation() --- EXCEPTION: rv:%d, info:<%s>", static_cast<int>(STATUS_INVALID),
                error.what());
        setLastError(util::ConnectionError(error.what(), STATUS_INVALID));
        shutdownConnection();
        return STATUS_INVALID;
    }
    return 0;
}

}  // namespace technology::sdk
