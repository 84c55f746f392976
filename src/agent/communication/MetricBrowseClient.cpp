#include "agent/communication/MetricBrowseClient.h"

#include <apr_network_io.h>

#include <cstring>

#include "util/Log.h"
#include "util/SocketConnection.h"

namespace agent {
namespace communication {

namespace {

constexpr uint8_t START_BROWSE = 1;
constexpr uint8_t END_BROWSE = 2;
constexpr uint8_t CANCEL_BROWSE = 3;
constexpr uint8_t OBJECT_DESCRIPTION = 6;

void logInfo(util::Log* log, const char* text) {
    if (util::Log::isLoggable(log, util::Log::INFO)) log->log(util::Log::INFO, "%s", text);
}

}  // namespace

MetricBrowseClient::MetricBrowseClient(BaseAgent* agent, Configuration* configuration)
    : Client(agent, configuration) {}

MetricBrowseClient::~MetricBrowseClient() = default;

int32_t MetricBrowseClient::connect(int32_t reason) {
    const int32_t result = Client::connect(reason);
    if (result == 0) getConnection()->setSocketOption(APR_TCP_NODELAY, 0);
    return result;
}

int32_t MetricBrowseClient::finishHandshake(int32_t reason) {
    debugHandshake("MetricBrowseClient::finishHandshake");
    const int32_t result = Client::finishHandshake(reason);
    if (result == 0) logInfo(getLog(), "Metric browse channel connected successfully ");
    return result;
}

int32_t MetricBrowseClient::flushFailed(const char* operation, const util::ConnectionError& error) {
    util::Log* log = getLog();
    if (util::Log::isLoggable(log, util::Log::FINE)) {
        log->log(util::Log::FINE, "MetricBrowseClient::%s() --- EXCEPTION: rv:%d, info:<%s>", operation,
                 static_cast<int>(error.getCode()), error.what());
    }
    setLastError(error);
    return error.getCode();
}

int32_t MetricBrowseClient::sendStartBrowse(int32_t a, int32_t b) {
    if (!isConnected()) return STATUS_NOT_CONNECTED;
    util::SocketConnection* connection = getConnection();
    try {
        connection->writeByte(START_BROWSE);
        connection->writeInt(a);
        connection->writeInt(b);
        connection->flush();
    } catch (const util::ConnectionError& error) {
        return flushFailed("Flush", error);
    }
    logInfo(getLog(), "START_EVENT: Metric browse started successfully");
    return 0;
}

int32_t MetricBrowseClient::sendEndBrowse() {
    if (!isConnected()) return STATUS_NOT_CONNECTED;
    util::SocketConnection* connection = getConnection();
    try {
        connection->writeByte(END_BROWSE);
        connection->flush();
    } catch (const util::ConnectionError& error) {
        return flushFailed("Flush", error);
    }
    logInfo(getLog(), "END_EVENT: Metric browse ended successfully");
    return 0;
}

int32_t MetricBrowseClient::sendCancelBrowse(uint8_t reason) {
    if (!isConnected()) return STATUS_NOT_CONNECTED;
    util::SocketConnection* connection = getConnection();
    try {
        connection->writeByte(CANCEL_BROWSE);
        connection->writeByte(reason);
        connection->flush();
    } catch (const util::ConnectionError& error) {
        return flushFailed("sendCancelBrowse", error);
    }
    logInfo(getLog(), "ABORT_EVENT: Metric browse aborted");
    return 0;
}

util::ArrayList<util::String> MetricBrowseClient::splitNames(const util::String& names) {
    util::ArrayList<util::String> list;
    const char* at = names.c_str();
    const char* end = at + names.length();
    while (at < end && *at != '\0') {
        const size_t n = strnlen(at, static_cast<size_t>(end - at));
        list.add(util::String(at, static_cast<int32_t>(n)));
        at += n + 1;
    }
    return list;
}

int32_t MetricBrowseClient::sendObjectDescription(const util::String& objectName, const util::String& counterNames,
                                                  const util::ArrayList<util::String>& values,
                                                  const util::ArrayList<int64_t>& numbers,
                                                  const util::String& instanceNames) {
    if (!isConnected()) return STATUS_NOT_CONNECTED;
    const util::ArrayList<util::String> counters = splitNames(counterNames);
    const util::ArrayList<util::String> instances = splitNames(instanceNames);
    if (values.size() < counters.size() || numbers.size() < counters.size() || counters.size() > MAX_NAMES ||
        instances.size() > MAX_NAMES) {
        util::Log* log = getLog();
        if (util::Log::isLoggable(log, util::Log::WARNING)) {
            log->log(util::Log::WARNING,
                     "MetricBrowseClient::sendObjectDescription(): %d counter names with %d values and %d numbers, "
                     "%d instance names; object '%s' not sent",
                     static_cast<int>(counters.size()), static_cast<int>(values.size()),
                     static_cast<int>(numbers.size()), static_cast<int>(instances.size()), objectName.c_str());
        }
        return STATUS_INVALID;
    }
    util::SocketConnection* connection = getConnection();
    try {
        connection->writeByte(OBJECT_DESCRIPTION);
        connection->writeUtf8String(objectName.c_str());
        connection->writeInt(static_cast<int32_t>(counters.size()));
        for (uint64_t i = 0; i < counters.size(); ++i) {
            connection->writeUtf8String(counters.get(i).c_str());
            const util::String& value = values.get(i);
            if (value.isEmpty()) {
                connection->writeShort(-1);
            } else {
                connection->writeUtf8String(value.c_str());
            }
            connection->writeLong(numbers.get(i));
        }
        connection->writeInt(static_cast<int32_t>(instances.size()));
        for (uint64_t i = 0; i < instances.size(); ++i) connection->writeUtf8String(instances.get(i).c_str());
        connection->flush();
    } catch (const util::ConnectionError& error) {
        util::Log* log = getLog();
        if (util::Log::isLoggable(log, util::Log::FINE)) {
            log->log(util::Log::FINE, "ConnectionError at MetricBrowseClient::sendBytes(): %s", error.what());
        }
        setLastError(error);
        return error.getCode();
    }
    return 0;
}

int32_t MetricBrowseClient::sendBytes(const void* bytes, uint32_t n) {
    if (!isConnected()) return STATUS_NOT_CONNECTED;
    if (n == 0 || bytes == nullptr) return 0;
    util::SocketConnection* connection = getConnection();
    try {
        connection->write(bytes, n);
        connection->flush();
    } catch (const util::ConnectionError& error) {
        util::Log* log = getLog();
        if (util::Log::isLoggable(log, util::Log::FINE)) {
            log->log(util::Log::FINE, "ConnectionError at MetricBrowseClient::sendBytes(): %s", error.what());
        }
        setLastError(error);
        return error.getCode();
    }
    return 0;
}

}  // namespace communication
}  // namespace agent
