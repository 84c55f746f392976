/*
 * Sends the metric browse channel's records to the collector: start, end and cancel of a browse as
 * control records, and one data record for each described object. Each send operation hands a
 * lambda to the inherited sendControlRecord or sendRecord, and the lambda writes the payload to
 * the connection it is given, beginning with a one-byte code. Counter and instance names arrive
 * packed in single strings, which are split and checked against the parallel value and number
 * lists before the object's first byte is written.
 */
#include "agent/communication/MetricBrowseClient.h"

#include <cstring>

#include "util/Log.h"
#include "util/SocketConnection.h"

namespace agent {
namespace communication {

namespace {

// The codes tell the receiver how to read the bytes that follow, so a changed value or a reused
// one breaks the stream's format.
constexpr uint8_t START_BROWSE = 1;
constexpr uint8_t END_BROWSE = 2;
constexpr uint8_t CANCEL_BROWSE = 3;
constexpr uint8_t OBJECT_DESCRIPTION = 6;

}  // namespace

MetricBrowseClient::MetricBrowseClient(BaseAgent* agent, Configuration* configuration)
    : RecordClient(agent, configuration, "MetricBrowseClient") {}

MetricBrowseClient::~MetricBrowseClient() = default;

int32_t MetricBrowseClient::finishHandshake(int32_t reason) {
    debugHandshake("MetricBrowseClient::finishHandshake");
    // The base does the whole handshake; its status is passed on unchanged, and only 0 is logged
    // as a connection.
    const int32_t result = Client::finishHandshake(reason);
    if (result == 0) util::Log::logAt(getLog(), util::Log::INFO, "Metric browse channel connected successfully ");
    return result;
}

int32_t MetricBrowseClient::sendStartBrowse(int32_t a, int32_t b) {
    return sendControlRecord("Flush", "START_EVENT: Metric browse started successfully",
                             [a, b](util::SocketConnection& connection) {
                                 connection.writeByte(START_BROWSE);
                                 connection.writeInt(a);
                                 connection.writeInt(b);
                             });
}

int32_t MetricBrowseClient::sendEndBrowse() {
    return sendControlRecord("Flush", "END_EVENT: Metric browse ended successfully",
                             [](util::SocketConnection& connection) { connection.writeByte(END_BROWSE); });
}

int32_t MetricBrowseClient::sendCancelBrowse(uint8_t reason) {
    return sendControlRecord("sendCancelBrowse", "ABORT_EVENT: Metric browse aborted",
                             [reason](util::SocketConnection& connection) {
                                 connection.writeByte(CANCEL_BROWSE);
                                 connection.writeByte(reason);
                             });
}

// Splits names separated by NUL bytes. An empty name ends the list: "cpu\0mem\0\0disk" gives cpu
// and mem, and disk is ignored. An empty string gives an empty list.
util::ArrayList<util::String> MetricBrowseClient::splitNames(const util::String& names) {
    util::ArrayList<util::String> list;
    const char* at = names.c_str();
    const char* end = at + names.length();
    while (at < end && *at != '\0') {
        // Bounded by end, so the last name needs no separator within the length: for the four
        // bytes "a\0bc", n is 1, then 2, and at passes end, which stops the loop.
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
    // The failure line names sendBytes.
    return sendRecord(Record::DATA, "sendBytes", [&](util::SocketConnection& connection) -> int32_t {
        const util::ArrayList<util::String> counters = splitNames(counterNames);
        const util::ArrayList<util::String> instances = splitNames(instanceNames);
        // Values and numbers are matched to counters by index, so shorter lists would be read past
        // their end below; surplus entries are allowed and not sent.
        if (values.size() < counters.size() || numbers.size() < counters.size() || counters.size() > MAX_NAMES ||
            instances.size() > MAX_NAMES) {
            util::Log::logAt(getLog(), util::Log::WARNING,
                             "MetricBrowseClient::sendObjectDescription(): %d counter names with %d values and %d "
                             "numbers, %d instance names; object '%s' not sent",
                             static_cast<int>(counters.size()), static_cast<int>(values.size()),
                             static_cast<int>(numbers.size()), static_cast<int>(instances.size()), objectName.c_str());
            return STATUS_INVALID;
        }
        connection.writeByte(OBJECT_DESCRIPTION);
        connection.writeUtf8String(objectName.c_str());
        // The count goes ahead of the entries so that the receiver knows how many to read; the
        // instances follow the same pattern.
        connection.writeInt(static_cast<int32_t>(counters.size()));
        for (uint64_t i = 0; i < counters.size(); ++i) {
            connection.writeUtf8String(counters.get(i).c_str());
            const util::String& value = values.get(i);
            if (value.isEmpty()) {
                // An empty value is sent as the short -1 in place of a string; the number follows
                // in both cases, which keeps the entries aligned.
                connection.writeShort(-1);
            } else {
                connection.writeUtf8String(value.c_str());
            }
            connection.writeLong(numbers.get(i));
        }
        connection.writeInt(static_cast<int32_t>(instances.size()));
        for (uint64_t i = 0; i < instances.size(); ++i) connection.writeUtf8String(instances.get(i).c_str());
        connection.flush();
        return 0;
    });
}

}  // namespace communication
}  // namespace agent
