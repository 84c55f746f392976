// A request to the monitor path or an agent file from arbitrary input: the path's last part, the
// query, the method, a Cookie, Referer and Origin header and the body, separated by newlines.
// Whatever it holds, the special request answers without a fault, and an answer that states its
// "Content-Length" carries exactly that many bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/JsAgentFeature.h"
#include "support/FuzzRuntime.h"
#include "technology/webserver/RequestFixture.h"
#include "technology/webserver/config/ApplicationConfiguration.h"
#include "technology/webserver/config/KivoDebuggingState.h"
#include "technology/webserver/config/KivoSensorConfig.h"

namespace {

class BodyRequest : public testsupport::FieldRequest {
public:
    using FieldRequest::FieldRequest;
    // Hands out the smaller of the body's size and the capacity: a 5-byte body with room for 3
    // gives its first 3 bytes and returns 3. An empty body returns 0 and leaves the buffer alone.
    int64_t readRequestBody(uint8_t* buffer, int64_t capacity) override {
        const size_t n = body.size() < static_cast<size_t>(capacity) ? body.size() : static_cast<size_t>(capacity);
        for (size_t i = 0; i < n; ++i) buffer[i] = static_cast<uint8_t>(body[i]);
        return static_cast<int64_t>(n);
    }
    std::string body;
};

// Always returns seven fields, so the caller can index 0 to 6 unchecked. For example, "a", an
// empty line and "GET" give those three fields and four empty ones.
std::vector<std::string> fieldsOf(const uint8_t* data, size_t size) {
    std::vector<std::string> fields(1);
    for (size_t i = 0; i < size; ++i) {
        // Only the first six newlines separate. Once the seventh field is open, later newlines are
        // kept as data, so a body may span several lines.
        if (data[i] == '\n' && fields.size() < 7) {
            fields.emplace_back();
        } else {
            fields.back() += static_cast<char>(data[i]);
        }
    }
    fields.resize(7);
    return fields;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 8192) return 0;
    fuzz::rootPool();
    // Core and configuration are built anew for each input, so no setting or answer from one input
    // can influence the next.
    testsupport::MemoryCore core;
    technology::ws::config::KivoSensorConfig& kivo = core.configuration->kivoSensorConfig;
    kivo.kivoSensorActive.set(true);
    technology::ws::config::ApplicationConfiguration* application = kivo.getDefaultApplication();
    application->bandwidthDetection.set(true);
    application->browserMatchersExclude.set(true);
    // The /x here is also the directory of the monitor path built below; change the two together.
    application->agentOptions.set("monitor=%/x");
    technology::ws::KivoDebuggingState debugging;
    debugging.parse("isDebugPageEnabledOnQuorvanelMonitor=true");
    kivo.debuggingState.set(debugging);
    kivo.jsAgentFeatures.put(agent::JsAgentFeature("qvagent1_a_1", "MIN", "DBG", "GZ"));
    const std::vector<std::string> fields = fieldsOf(data, size);
    // The first field reaches the path only when it starts with 'a': "a_1" gives
    // /js/qvagent1a_1.js. Anything else, including an empty field, selects the fixed monitor path
    // and its text is dropped.
    const std::string path =
        fields[0].size() > 0 && fields[0][0] == 'a' ? "/js/qvagent1" + fields[0] + ".js" : "/x/quorVanelMonitor";
    BodyRequest request(core, path, fields[1]);
    request.method = fields[2].empty() ? "GET" : fields[2];
    // An empty field leaves its header out altogether, so a header that is present with an empty
    // value is not produced here.
    if (!fields[3].empty()) request.requestHeaders.emplace_back("Cookie", fields[3]);
    if (!fields[4].empty()) request.requestHeaders.emplace_back("Referer", fields[4]);
    if (!fields[5].empty()) request.requestHeaders.emplace_back("Origin", fields[5]);
    request.body = fields[6];
    // Method, headers and body are all set before the request starts, and the length check waits
    // until it has finished, when the output is complete.
    request->startRequest(-1);
    request->answerSpecialRequest();
    request->finishRequest();
    const std::string length = testsupport::FieldRequest::header(request.responseHeaders, "Content-Length");
    // Text that is not a number converts to 0 and so passes only with an empty answer. A stated
    // "12" with 11 bytes written traps.
    if (length != "<none>" && std::strtoull(length.c_str(), nullptr, 10) != request.written.size()) __builtin_trap();
    return 0;
}
