#include "technology/webserver/iis/IIS7ModuleContext.h"

#include <cstring>

#include "technology/webserver/SubAgentCore.h"
#include "technology/webserver/TriggerReceiver.h"
#include "technology/webserver/iis/IIS7Metrics.h"
#include "util/Log.h"

namespace technology::iis {

namespace {

struct Version {
    uint32_t serverVersion;
    int32_t technology;
    const char* name;
};

constexpr Version VERSIONS[] = {
    {0x7, ws::TECHNOLOGY_IIS_70, "7.0"},       {0x50007, ws::TECHNOLOGY_IIS_75, "7.5"},
    {0x80000, ws::TECHNOLOGY_IIS_80, "8.0"},   {0x80005, ws::TECHNOLOGY_IIS_85, "8.5"},
    {0xA0000, ws::TECHNOLOGY_IIS_100, "10.0"},
};

const Version* find(uint32_t serverVersion) {
    for (const Version& version : VERSIONS) {
        if (version.serverVersion == serverVersion) return &version;
    }
    return nullptr;
}

}  // namespace

int32_t technologyCodeOf(uint32_t serverVersion) {
    const Version* version = find(serverVersion);
    return version != nullptr ? version->technology : 0;
}

const char* versionNameOf(uint32_t serverVersion) {
    const Version* version = find(serverVersion);
    return version != nullptr ? version->name : "";
}

IIS7ModuleContext::IIS7ModuleContext(std::unique_ptr<ws::SubAgentCore> core, platform::host::iis::GlobalServer* server,
                                     uint32_t serverVersion)
    : core_(std::move(core)), serverVersion_(serverVersion) {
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
    if (trigger_ != nullptr) trigger_->stop();
    trigger_.reset();
    metrics_.reset();
    core_.reset();
}

}  // namespace technology::iis
