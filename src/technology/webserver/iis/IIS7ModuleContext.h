// The IIS module's state of one worker process: its sub-agent core, the server version it was
// registered under and, when the settings enable web-server metrics, the metrics object with the
// thread that runs it whenever the master asks for a cycle. Made by the module factory at the
// first request, deleted by its Terminate (the thread stopped and joined, then the metrics, then
// the core).
#pragma once

#include <cstdint>
#include <memory>

#include "platform/host/Iis.h"

namespace technology::ws {
class SubAgentCore;
class TriggerReceiverThread;
}  // namespace technology::ws

namespace technology::iis {

// The technology code of a server version (1 to 5 for IIS 7.0 to 10.0), 0 for an unknown one.
int32_t technologyCodeOf(uint32_t serverVersion);
// "7.0" ... "10.0"; empty for an unknown version.
const char* versionNameOf(uint32_t serverVersion);

class IIS7Metrics;

class IIS7ModuleContext {
public:
    // Logs the server version (severe when it is unknown) to the core's log.
    IIS7ModuleContext(std::unique_ptr<ws::SubAgentCore> core, platform::host::iis::GlobalServer* server,
                      uint32_t serverVersion);
    ~IIS7ModuleContext();
    IIS7ModuleContext(const IIS7ModuleContext&) = delete;
    IIS7ModuleContext& operator=(const IIS7ModuleContext&) = delete;

    ws::SubAgentCore& getCore() { return *core_; }
    uint32_t getServerVersion() const { return serverVersion_; }
    // Null when web-server metrics are disabled.
    IIS7Metrics* getMetrics() const { return metrics_.get(); }

private:
    std::unique_ptr<ws::SubAgentCore> core_;
    std::unique_ptr<IIS7Metrics> metrics_;
    std::unique_ptr<ws::TriggerReceiverThread> trigger_;
    uint32_t serverVersion_;
};

}  // namespace technology::iis
