// The IIS module's registration and its module factory: the server asks the factory for one
// module object (an IIS7Request) per request; the first request of the worker process makes the
// sub-agent core, the module context and the speed-up decisions, once, under the factory's
// mutex. The server ends the factory with Terminate.
//
// Threads: GetHttpModule on many server threads at once; registration and Terminate on one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/host/Iis.h"
#include "util/AprPool.h"
#include "util/Mutex.h"
#include "util/String.h"

namespace technology::ws {
class SubAgentCore;
struct SubAgentParameters;
}  // namespace technology::ws

namespace technology::iis {

class IIS7ModuleContext;
class InjectionMentalist;

// The notifications the module subscribes to, and with the debug flag debugmodule.
constexpr uint32_t REQUEST_NOTIFICATIONS = 0x20000001;
constexpr uint32_t DEBUG_REQUEST_NOTIFICATIONS = 0xB0000CFF;
constexpr uint32_t DEBUG_POST_REQUEST_NOTIFICATIONS = 7;
// What registration answers when the factory could not be made: not a failure to the server,
// which then runs without the module's notifications.
constexpr platform::host::iis::HRESULT REGISTRATION_OUT_OF_MEMORY = 8;

// The sub-agent id of a worker: the technology code in the high half, the 32-bit text hash of
// the application pool's name in the low half.
uint64_t iisSubAgentId(int32_t technologyCode, const util::String& appPoolName);

class IIS7ModuleFactory : public platform::host::iis::HttpModuleFactory {
public:
    // Makes the sub-agent core from filled parameters; the default is ws::createSubAgentCore.
    using CoreFactory = std::function<std::unique_ptr<ws::SubAgentCore>(ws::SubAgentParameters&)>;

    IIS7ModuleFactory(platform::host::iis::GlobalServer* server, platform::host::iis::HttpModuleId moduleId,
                      uint32_t serverVersion, CoreFactory coreFactory = nullptr);
    virtual ~IIS7ModuleFactory();
    IIS7ModuleFactory(const IIS7ModuleFactory&) = delete;
    IIS7ModuleFactory& operator=(const IIS7ModuleFactory&) = delete;

    // S_OK with the new module (null when it could not be made); E_FAIL when the process's
    // set-up failed.
    platform::host::iis::HRESULT GetHttpModule(platform::host::iis::HttpModule** module, void* allocator) override;
    // Deletes the factory.
    void Terminate() override;

    // Makes the core, the module context and the decision object, once; throws what the core's
    // creation throws.
    void ensureSubAgentCore();

    int32_t getTechnologyCode() const { return technologyCode_; }
    const util::String& getAppPoolName() const { return appPoolName_; }
    platform::host::iis::HttpModuleId getModuleId() const { return moduleId_; }
    // Null until the first request.
    IIS7ModuleContext* getModuleContext();
    InjectionMentalist* getInjectionMentalist();

private:
    platform::host::iis::GlobalServer* server_;
    uint32_t serverVersion_;
    int32_t technologyCode_;
    util::String appPoolName_;
    IIS7ModuleContext* moduleContext_ = nullptr;
    util::AprPool pool_;
    util::Mutex mutex_;
    InjectionMentalist* decisions_ = nullptr;
    platform::host::iis::HttpModuleId moduleId_;
    CoreFactory coreFactory_;
};

// The module's registration as the server calls it (the export RegisterModule forwards here).
platform::host::iis::HRESULT registerModule(uint32_t serverVersion, platform::host::iis::ModuleRegistrationInfo* info,
                                            platform::host::iis::GlobalServer* server,
                                            IIS7ModuleFactory::CoreFactory coreFactory = nullptr);

}  // namespace technology::iis
