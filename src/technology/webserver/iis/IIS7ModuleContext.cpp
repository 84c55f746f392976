/*
 * Finds the table row for an IIS version, and builds and dismantles the state one worker process
 * keeps. The constructor takes over the core and logs the version; if web-server metrics are
 * enabled it makes the metrics object and then the thread that triggers it. The destructor goes
 * the opposite way, because the thread works through a plain pointer to the metrics.
 */
#include "technology/webserver/iis/IIS7ModuleContext.h"

#include <cstring>

#include "technology/webserver/foundation/WebserverKinds.h"
#include "technology/webserver/SubAgentCore.h"
#include "technology/webserver/TriggerReceiver.h"
#include "technology/webserver/iis/IIS7Metrics.h"
#include "util/Log.h"

namespace technology::iis {

namespace {

// The IIS row of a server version word; null for a version the table does not know.
const ws::WebserverKind* find(uint32_t serverVersion) {
    // Family and version must both match; the first such row wins.
    for (const ws::WebserverKind& kind : ws::WEBSERVER_KINDS) {
        if (kind.family == ws::WebserverFamily::IIS && kind.serverVersion == serverVersion) return &kind;
    }
    return nullptr;
}

}  // namespace

int32_t technologyCodeOf(uint32_t serverVersion) {
    const ws::WebserverKind* kind = find(serverVersion);
    return kind != nullptr ? kind->code : 0;
}

const char* versionNameOf(uint32_t serverVersion) {
    const ws::WebserverKind* kind = find(serverVersion);
    return kind != nullptr ? kind->version : "";
}

IIS7ModuleContext::IIS7ModuleContext(std::unique_ptr<ws::SubAgentCore> core, platform::host::iis::GlobalServer* server,
                                     uint32_t serverVersion)
    : core_(std::move(core)), serverVersion_(serverVersion) {
    // Taken from core_, because the parameter has been moved from and is null by now.
    util::Log* log = core_->getLog();
    const char* name = versionNameOf(serverVersion);
    if (*name != '\0') {
        util::Log::logAt(log, util::Log::INFO, "IIS version: %s (0x%X)", name, serverVersion);
    } else {
        util::Log::logAt(log, util::Log::SEVERE, "IIS version: unknown (0x%X)", serverVersion);
    }
    util::Log::logAt(log, util::Log::FINE, "IIS7ModuleContext: setting up");
    if (core_->getSettings().enableWebserverMetrics) {
        metrics_ = std::make_unique<IIS7Metrics>(log, core_->getReportPool(), server, serverVersion);
        trigger_ = std::make_unique<ws::TriggerReceiverThread>(metrics_.get(), ws::TriggerReceiver::fromCore(*core_));
    } else {
        util::Log::logAt(log, util::Log::INFO, "IIS web server metrics disabled");
    }
}

IIS7ModuleContext::~IIS7ModuleContext() {
    util::Log::logAt(core_->getLog(), util::Log::FINE, "IIS7ModuleContext: tearing down");
    // The thread must have stopped before metrics_ is released, or a late trigger would run on a
    // deleted object.
    if (trigger_ != nullptr) trigger_->stop();
    trigger_.reset();
    metrics_.reset();
    // Released last, since the metrics were built with this core's log and report pool.
    core_.reset();
}

}  // namespace technology::iis
