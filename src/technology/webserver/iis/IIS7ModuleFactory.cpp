/*
 * Registers the module with IIS and makes one request object per request. registerModule creates
 * the factory and subscribes it; each GetHttpModule call then goes through ensureSubAgentCore,
 * which builds the process-wide state the first time and returns at once afterwards. The context
 * and the decisions are written under mutex_ and read through getters that take the same mutex.
 * Set-up and request creation are guarded separately, because they fail with different answers to
 * the server.
 */
#include "technology/webserver/iis/IIS7ModuleFactory.h"

#include <exception>
#include <new>

#include "technology/webserver/Request.h"
#include "technology/webserver/SubAgentCore.h"
#include "technology/webserver/foundation/ModuleName.h"
#include "technology/webserver/foundation/WebserverDebugFlags.h"
#include "technology/webserver/iis/IIS7ModuleContext.h"
#include "technology/webserver/iis/IIS7Request.h"
#include "technology/webserver/iis/InjectionMentalist.h"
#include "util/Apr.h"
#include "util/AutoLock.h"
#include "util/EntryGuard.h"
#include "util/Log.h"
#include "util/StringHashSet.h"
#include "util/Utf8.h"

namespace technology::iis {

namespace iis = platform::host::iis;

namespace {

constexpr const char* SOURCE = "src\\technology\\webserver\\iis\\IIS7ModuleFactory";

// A missing server or a missing name gives an empty string, which is then hashed and used as the
// node name like any other.
util::String appPoolNameOf(iis::GlobalServer* server) {
    const char16_t* name = server != nullptr ? server->getAppPoolName() : nullptr;
    return name != nullptr ? util::String(util::utf16ToUtf8(name, -1).c_str()) : util::String();
}

}  // namespace

// With technology code 5 and a name hash of 0x1234ABCD the id is 0x000000051234ABCD, so equal pool
// names under different server versions still get different ids.
uint64_t iisSubAgentId(int32_t technologyCode, const util::String& appPoolName) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(technologyCode)) << 32) | appPoolName.hashCode();
}

// Makes no core yet. pool_ is declared before mutex_ and so exists when the mutex is made from it;
// an empty coreFactory is replaced by the default here, so ensureSubAgentCore can call it without
// a check.
IIS7ModuleFactory::IIS7ModuleFactory(iis::GlobalServer* server, iis::HttpModuleId moduleId, uint32_t serverVersion,
                                     CoreFactory coreFactory)
    : server_(server),
      serverVersion_(serverVersion),
      technologyCode_(technologyCodeOf(serverVersion)),
      appPoolName_(appPoolNameOf(server)),
      pool_(static_cast<apr_pool_t*>(nullptr), ""),
      mutex_(pool_, "IIS7ModuleFactory"),
      moduleId_(moduleId),
      coreFactory_(coreFactory ? std::move(coreFactory) : CoreFactory(ws::createSubAgentCore)) {}

IIS7ModuleFactory::~IIS7ModuleFactory() {
    // The decisions go first: they were made with the random generator of the core that the module
    // context owns.
    delete decisions_;
    delete moduleContext_;
}

IIS7ModuleContext* IIS7ModuleFactory::getModuleContext() {
    util::AutoLock<util::Mutex> guard(mutex_);
    return moduleContext_;
}

InjectionMentalist* IIS7ModuleFactory::getInjectionMentalist() {
    util::AutoLock<util::Mutex> guard(mutex_);
    return decisions_;
}

// Checking and building happen under one lock, so simultaneous first requests wait for a single
// core. If anything here throws, moduleContext_ stays null and the next request tries again.
void IIS7ModuleFactory::ensureSubAgentCore() {
    util::AutoLock<util::Mutex> guard(mutex_);
    if (moduleContext_ != nullptr) return;
    ws::SubAgentParameters parameters;
    parameters.moduleName = ws::getModuleBaseName();
    parameters.technology = technologyCode_;
    parameters.slaveId = static_cast<int64_t>(iisSubAgentId(technologyCode_, appPoolName_));
    parameters.setNodeName(appPoolName_);
    std::unique_ptr<ws::SubAgentCore> core = coreFactory_(parameters);
    // Keeps the core reachable after the unique_ptr is moved into the context on the next line.
    ws::SubAgentCore& created = *core;
    auto context = std::make_unique<IIS7ModuleContext>(std::move(core), server_, serverVersion_);
    util::Log* log = created.getLog();
    QV_REQUEST_DEBUG(log, ws::WebserverDebugFlags::DEBUG_MODULE, "We have the module name of %s and node name of %s",
                     parameters.moduleName.c_str(), appPoolName_.c_str());
    auto always = std::make_unique<util::StringHashSet>();
    auto never = std::make_unique<util::StringHashSet>();
    parseInjectionSpeedup(log, created.getSettings().iisInjectionSpeedup, *always, *never);
    util::Log::logAt(log, util::Log::CONFIG, "IISInjectionSpeedup: always applying injection speedup for: %s",
                     always->join(", ").c_str());
    util::Log::logAt(log, util::Log::CONFIG, "IISInjectionSpeedup: never applying injection speedup for: %s",
                     never->join(", ").c_str());
    decisions_ = new InjectionMentalist(created.getRandomGenerator(), std::move(always), std::move(never));
    // Set last because a non-null moduleContext_ marks the set-up as done; everything that can
    // throw lies before it, while context still owns the object.
    moduleContext_ = context.release();
}

iis::HRESULT IIS7ModuleFactory::GetHttpModule(iis::HttpModule** module, void*) {
    if (module == nullptr) return iis::E_INVALIDARG;
    *module = nullptr;
    IIS7ModuleContext* context = nullptr;
    InjectionMentalist* decisions = nullptr;
    // Fetches the log when it is asked for, since there is none until the first set-up has
    // succeeded.
    auto logOf = [this]() -> util::Log* {
        IIS7ModuleContext* made = getModuleContext();
        return made != nullptr ? made->getCore().getLog() : nullptr;
    };
    const bool ready = util::guardEntry({"GetHttpModule", SOURCE, __LINE__}, logOf, false, [&] {
        ensureSubAgentCore();
        context = getModuleContext();
        decisions = getInjectionMentalist();
        return true;
    });
    // Failed set-up is reported to the server as an error, unlike a failure to make the request
    // object below.
    if (!ready) return iis::E_FAIL;
    const bool created = util::guardEntry({"GetHttpModule", SOURCE, __LINE__}, logOf, false, [&] {
        // The server ends this object through Dispose, which deletes it.
        auto* request = new IIS7Request(moduleId_, context, decisions);
        *module = request;
        QV_REQUEST_DEBUG(context->getCore().getLog(), ws::WebserverDebugFlags::DEBUG_REQUESTS,
                         "Factory created new module 0x%08x",
                         static_cast<unsigned>(reinterpret_cast<uintptr_t>(request)));
        return true;
    });
    // Without a module the server goes on with the request unmonitored.
    if (!created) *module = nullptr;
    return iis::S_OK;
}

// No member may be touched after this call.
void IIS7ModuleFactory::Terminate() { delete this; }

iis::HRESULT registerModule(uint32_t serverVersion, iis::ModuleRegistrationInfo* info, iis::GlobalServer* server,
                            IIS7ModuleFactory::CoreFactory coreFactory) {
    IIS7ModuleFactory* factory = nullptr;
    try {
        // APR must be ready first, as the factory's constructor makes a pool and a mutex from it.
        util::initializeApr();
        factory = new IIS7ModuleFactory(server, info->getId(), serverVersion, std::move(coreFactory));
    } catch (const std::bad_alloc&) {
        return REGISTRATION_OUT_OF_MEMORY;
    }
    // Read once at registration: changing the flag later does not change which notifications the
    // server sends.
    const bool debug = ws::isDebugFlagSet(ws::WebserverDebugFlags::DEBUG_MODULE);
    iis::HRESULT result =
        info->SetRequestNotifications(factory, debug ? DEBUG_REQUEST_NOTIFICATIONS : REQUEST_NOTIFICATIONS,
                                      debug ? DEBUG_POST_REQUEST_NOTIFICATIONS : 0);
    if (result < 0) {
        // Not subscribed: the server never terminates the factory.
        delete factory;
        return result;
    }
    result = info->SetPriorityForRequestNotification(iis::RQ_BEGIN_REQUEST, u"FIRST");
    // No delete here: the factory is subscribed by now and ends through Terminate.
    if (result < 0) return result;
    return info->SetPriorityForRequestNotification(iis::RQ_SEND_RESPONSE, u"FIRST");
}

}  // namespace technology::iis
