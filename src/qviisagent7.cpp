// The IIS module library libqviisagent7.so: the IIS module's areas linked in whole, with the
// hand-over exports of qvhandover.h (src/agent/HandOverExports.cpp), the bootstrap's directory
// and the server's RegisterModule, which the bootstrap forwards; no exception leaves them.
#include "platform/host/Iis.h"
#include "technology/webserver/foundation/WebserverAgentPaths.h"
#include "technology/webserver/iis/IIS7ModuleFactory.h"
#include "util/EntryGuard.h"

namespace iis = platform::host::iis;

extern "C" {

__attribute__((visibility("default"))) void setBootstrapAgentPath(const char* path) {
    util::guardEntry({"setBootstrapAgentPath", "src\\qviisagent7", __LINE__, util::EntrySite::STANDARD_ERROR},
                     util::noLog, [&] { technology::ws::setBootstrapAgentPathText(path); });
}

// The type the bootstrap resolves it with.
__attribute__((visibility("default"))) iis::HRESULT RegisterModule(uint32_t serverVersion,
                                                                   iis::ModuleRegistrationInfo* info,
                                                                   iis::GlobalServer* server) {
    return util::guardEntry<iis::HRESULT>(
        {"RegisterModule", "src\\qviisagent7", __LINE__, util::EntrySite::STANDARD_ERROR}, util::noLog,
        util::EntryFallback<iis::HRESULT>{iis::E_FAIL, iis::E_OUTOFMEMORY}, [&]() -> iis::HRESULT {
            if (info == nullptr) return iis::E_INVALIDARG;
            return technology::iis::registerModule(serverVersion, info, server);
        });
}

}  // extern "C"
