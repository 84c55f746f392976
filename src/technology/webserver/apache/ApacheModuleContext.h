// The sub-agent of one server process: its core, the scoreboard metrics and the thread that
// reports them whenever the master asks, and a pool of its own. Made by the post-configuration
// hook of a process that serves, deleted by the configuration pool's clean-up; the deletion stops
// and joins the thread before the metrics and the core go.
//
// Threads: created and deleted on the server's configuration thread.
#pragma once

#include <memory>

#include "util/AprPool.h"

namespace util {
class Log;
}

namespace technology::ws {
class SubAgentCore;
class TriggerReceiverThread;
}  // namespace technology::ws

namespace technology::apache {

class ApacheMetrics;

class ApacheModuleContext {
public:
    explicit ApacheModuleContext(std::unique_ptr<ws::SubAgentCore> core);
    ~ApacheModuleContext();
    ApacheModuleContext(const ApacheModuleContext&) = delete;
    ApacheModuleContext& operator=(const ApacheModuleContext&) = delete;

    ws::SubAgentCore& getCore() { return *core_; }
    ApacheMetrics* getMetrics() { return metrics_.get(); }
    // In a child after a fork: the metrics thread stays the parent's.
    void afterFork();

    // The server's multi-processing module and its limits, at info level.
    static void logMpmSettings(util::Log* log);

private:
    std::unique_ptr<ws::SubAgentCore> core_;
    std::unique_ptr<ApacheMetrics> metrics_;
    std::unique_ptr<ws::TriggerReceiverThread> triggerThread_;
    util::AprPool pool_{static_cast<apr_pool_t*>(nullptr), ""};
};

}  // namespace technology::apache
