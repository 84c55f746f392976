// The web-server master library libqvwsagent.so: the master agent's areas linked in whole, with
// the hand-over exports of qvhandover.h (src/agent/HandOverExports.cpp), the bootstrap's
// directory and the master's service record (declared in qvwsagent.h); no exception leaves them.
#include <qvwsagent.h>

#include <memory>
#include <new>
#include <string>

#include "platform/ProcessSelf.h"
#include "technology/webserver/foundation/WebserverAgentPaths.h"
#include "util/Apr.h"
#include "util/EntryGuard.h"
#include "wsmaster/BootstrapAgentPath.h"
#include "wsmaster/WebserverAgentHostImpl.h"

namespace {

using agent::wsmaster::WebserverAgentHostImpl;

constexpr const char* SOURCE = "src\\qvwsagent";
constexpr int32_t MAX_PATH_CHARACTERS = 8191;

// The cast holds because getWebserverAgentService stores the context from a WebserverAgentHostImpl
// pointer; storing a pointer of another class there would break every service function.
WebserverAgentHostImpl* hostOf(void* context) { return static_cast<WebserverAgentHostImpl*>(context); }

// Null for a null context, so asking for the log never touches a missing host.
util::Log* logOf(void* context) { return context != nullptr ? hostOf(context)->getLog() : nullptr; }

// The false is the fallback for an exception, so a throw in start() looks to the caller like a
// failed start.
bool webserverServiceStart(void* context) noexcept {
    return util::guardEntry({"webserverServiceStart", SOURCE, __LINE__}, [context] { return logOf(context); }, false,
                            [&] { return hostOf(context)->start(); });
}

int32_t webserverServiceRun(void* context) noexcept {
    return util::guardEntry<int32_t>({"webserverServiceRun", SOURCE, __LINE__}, [context] { return logOf(context); }, 0,
                                     [&] { return hostOf(context)->run(); });
}

// True is both the normal answer and the fallback after an exception, so the result does not tell
// the caller how stopping went.
bool webserverServiceStop(void* context) noexcept {
    return util::guardEntry({"webserverServiceStop", SOURCE, __LINE__}, [context] { return logOf(context); }, true,
                            [&] {
                                hostOf(context)->stop();
                                return true;
                            });
}

// The directory of the running program, with forward slashes; a drive root keeps its slash.
std::string programDirectory() {
    std::string path;
    if (!platform::ProcessSelfSource::current().readExecutablePath(path)) return std::string();
    // The cut comes before the search for the slash, so an overlong path yields the last directory
    // that ends within the first 8191 characters.
    if (path.size() > static_cast<size_t>(MAX_PATH_CHARACTERS)) path.resize(MAX_PATH_CHARACTERS);
    for (char& c : path) {
        if (c == '\\') c = '/';
    }
    // For "C:\qv\agent.exe" the last slash is at 5 and the result is "C:/qv". For "C:\agent.exe"
    // it is at 2, after the colon, and the first three characters, "C:/", are kept, since "C:"
    // alone would mean the drive's current directory.
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return std::string();
    if (slash == 2 && path[1] == ':') return path.substr(0, 3);
    return path.substr(0, slash);
}

}  // namespace

extern "C" {

// The IIS and PHP libraries export the same name but pass the path to technology::ws; here it goes
// to the master agent's own store.
__attribute__((visibility("default"))) void setBootstrapAgentPath(const char* path) {
    util::guardEntry({"setBootstrapAgentPath", "src\\qvwsagent", __LINE__, util::EntrySite::STANDARD_ERROR},
                     util::noLog, [&] { agent::wsmaster::storeBootstrapAgentPath(path); });
}

__attribute__((visibility("default"))) AgentService* getWebserverAgentService(int32_t argc, char** argv) {
    return util::guardEntry<AgentService*>(
        {"getWebserverAgentService", SOURCE, __LINE__, util::EntrySite::STANDARD_ERROR}, util::noLog, nullptr,
        [&]() -> AgentService* {
            util::initializeApr();
            std::unique_ptr<WebserverAgentHostImpl> host(
                new WebserverAgentHostImpl(std::make_unique<agent::wsmaster::LogCreatorImpl>("qvwsagent.exe")));
            technology::ws::WebserverAgentPathsImpl paths{util::String()};
            if (argc > 0) paths.setAgentPath(util::String(programDirectory().c_str()));
            if (!host->initialize(paths, argc, argv)) return nullptr;
            // Allocated while the unique_ptr still owns the host: if this fails, the return
            // destroys the host. Only release() below hands it to the record, and from then on
            // releaseWebserverAgentService has to free both.
            AgentService* service = new (std::nothrow) AgentService();
            if (service == nullptr) return nullptr;
            service->context = host.release();
            service->start = &webserverServiceStart;
            service->run = &webserverServiceRun;
            service->stop = &webserverServiceStop;
            return service;
        });
}

__attribute__((visibility("default"))) void releaseWebserverAgentService(AgentService* service) {
    util::guardEntry({"releaseWebserverAgentService", SOURCE, __LINE__, util::EntrySite::STANDARD_ERROR}, util::noLog,
                     [&] {
                         if (service == nullptr) return;
                         delete hostOf(service->context);
                         delete service;
                         // Last, so that the host's destructor still runs with APR initialised. A
                         // null service returns earlier and leaves APR as it is.
                         util::terminateApr();
                     });
}

}  // extern "C"
