// The metric-browse channel (kind 108): streams the answer to one metric browse request.
//
// Threads: one thread uses a client at a time. Every operation returns 0, STATUS_NOT_CONNECTED
// without a connection, or the status of the connection error (also the last error); none
// throws.
#pragma once

#include <cstdint>

#include "agent/communication/RecordClient.h"
#include "util/ArrayList.h"
#include "util/String.h"

namespace agent {
namespace communication {

class MetricBrowseClient : public RecordClient {
public:
    // Longest list of counter or instance names an object description sends.
    static constexpr int32_t MAX_NAMES = 65536;

    MetricBrowseClient(BaseAgent* agent, Configuration* configuration);
    ~MetricBrowseClient() override;

    int32_t getChannelKind() override { return CHANNEL_METRICBROWSER; }
    int32_t finishHandshake(int32_t reason) override;

    int32_t sendStartBrowse(int32_t a, int32_t b);
    int32_t sendEndBrowse();
    int32_t sendCancelBrowse(uint8_t reason);
    // counterNames and instanceNames hold names one after another, each ended by a zero byte,
    // the whole ended by an empty name or the text's end. values and numbers hold one entry per
    // counter name; an empty value is sent as int16 -1. Lists shorter than the counter names,
    // or more than MAX_NAMES names, are logged and refused with Client::STATUS_INVALID before
    // anything is sent.
    int32_t sendObjectDescription(const util::String& objectName, const util::String& counterNames,
                                  const util::ArrayList<util::String>& values, const util::ArrayList<int64_t>& numbers,
                                  const util::String& instanceNames);

    // The names of a zero-separated list as described above.
    static util::ArrayList<util::String> splitNames(const util::String& names);
};

}  // namespace communication
}  // namespace agent
