// The mainframe remote agent library libqvzagent.so: the remote agent's area linked in whole,
// with the service record of qvzagent.h; no exception leaves the exports.
#include <qvzagent.h>

#include <memory>
#include <new>

#include "technology/zagent/QvzAgent.h"
#include "technology/zagent/ZAgent.h"
#include "util/Apr.h"
#include "util/EntryGuard.h"
#include "util/Log.h"

namespace {

using zagent::QvzAgent;

constexpr const char* SOURCE = "src\\qvzagent";

// The library's remote agent, unless the process named a factory of its own.
zagent::ZAgentFactory remoteAgentFactory;

// The remote agent made here sends its outbound events through its outbound processor.
zagent::ZAgent::Seams makeRemoteAgentSeams() {
    zagent::ZAgent::Seams seams;
    // The lambda captures nothing and works on the agent passed to it, so one seams object can
    // serve more than one agent.
    seams.createOutboundProcessor = [](zagent::ZAgent& agent, bool socketMode) {
        return agent.getOutbound().createOutboundProcessor(socketMode);
    };
    return seams;
}
// Kept at namespace scope because getZAgentService hands out its address; a local object would be
// gone when that function returns.
const zagent::ZAgent::Seams remoteAgentSeams = makeRemoteAgentSeams();

// The library the fetch found, as the remote agent's handlers take it.
bool fetchThrough(ZAgentLibraryFetch fetch, void* context, uint8_t os, uint8_t arch, uint8_t apiBits,
                  zagent::handler::HandlerAgent::AgentLibrary& library) {
    // Value-initialised: zero status, empty path, no digest.
    std::unique_ptr<ZAgentLibrary> found(new ZAgentLibrary());
    // A false from the fetch leaves the caller's library record untouched. A true only means that
    // the record was filled: the status is copied below whatever its value.
    if (!fetch(context, os, arch, apiBits, found.get())) return false;
    library.status = found->status;
    // The fetch may have filled the whole array, so the last byte is overwritten with a terminator
    // before the path is read as text.
    found->path[sizeof(found->path) - 1] = '\0';
    library.path = found->path;
    // A reported length beyond the digest array is cut to the array's size, which keeps the copy
    // below inside the record.
    const uint32_t digestLength =
        found->digestLength < sizeof(found->digest) ? found->digestLength : static_cast<uint32_t>(sizeof(found->digest));
    // The digest is binary, so it is passed with its length; a zero byte in it does not end it.
    library.hash.assign(reinterpret_cast<const char*>(found->digest), digestLength);
    return true;
}

// Relies on getZAgentService storing a QvzAgent pointer in the context, and on no other type being
// put there.
QvzAgent* agentOf(void* context) { return static_cast<QvzAgent*>(context); }

util::Log* logOf(void* context) { return context != nullptr ? &agentOf(context)->getLog() : nullptr; }

// A null context and an exception both give false, and so does a failed init().
bool zagentServiceStart(void* context) noexcept {
    return util::guardEntry({"zagentServiceStart", SOURCE, __LINE__}, [context] { return logOf(context); }, false,
                            [&] { return context != nullptr && agentOf(context)->init(); });
}

// 0 stands for a missing agent and for an exception as well as for a run that itself returned 0.
int32_t zagentServiceRun(void* context) noexcept {
    return util::guardEntry<int32_t>({"zagentServiceRun", SOURCE, __LINE__}, [context] { return logOf(context); }, 0,
                                     [&] { return context != nullptr ? agentOf(context)->run() : 0; });
}

// Stopping without an agent counts as success, unlike starting without one, and an exception also
// reports true.
bool zagentServiceStop(void* context) noexcept {
    return util::guardEntry({"zagentServiceStop", SOURCE, __LINE__}, [context] { return logOf(context); }, true,
                            [&] { return context == nullptr || agentOf(context)->stop(); });
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) AgentService* getZAgentService(int32_t argc, char** argv) {
    return util::guardEntry<AgentService*>(
        {"getZAgentService", SOURCE, __LINE__, util::EntrySite::STANDARD_ERROR}, util::noLog, nullptr,
        [&]() -> AgentService* {
            // A failure is printed by the runtime's own start; the entry goes on.
            util::initializeApr();
            // The factory and its seams are installed together and before the QvzAgent is made. A
            // process that has set its own factory keeps its own seams too.
            if (QvzAgent::getAgentFactory() == nullptr) {
                QvzAgent::setAgentFactory(&remoteAgentFactory);
                zagent::ZAgent::setDefaultSeams(&remoteAgentSeams);
            }
            std::unique_ptr<AgentService> service(new (std::nothrow) AgentService());
            if (service == nullptr) {
                // Each failure path from here on undoes initializeApr itself, because the caller
                // gets no service to release.
                util::terminateApr();
                return nullptr;
            }
            try {
                service->context = new QvzAgent(argc, argv);
            } catch (...) {
                util::terminateApr();
                // Rethrown so that the guard handles it and returns null; the unique_ptr frees the
                // service record on the way out.
                throw;
            }
            service->start = &zagentServiceStart;
            service->run = &zagentServiceRun;
            service->stop = &zagentServiceStop;
            return service.release();
        });
}

// Takes the service apart in order: the agent first, while APR is still initialised, then APR,
// then the record. For a null service nothing happens, not even the APR termination.
__attribute__((visibility("default"))) void releaseZAgentService(AgentService* service) {
    util::guardEntry({"releaseZAgentService", SOURCE, __LINE__, util::EntrySite::STANDARD_ERROR}, util::noLog, [&] {
        if (service == nullptr) return;
        delete agentOf(service->context);
        service->context = nullptr;
        util::terminateApr();
        delete service;
    });
}

// The fetcher is set on the ZAgentOutbound class, not on one agent, so no service is needed to
// call this. A null fetch removes it.
__attribute__((visibility("default"))) void setZAgentLibraryFetch(ZAgentLibraryFetch fetch, void* context) {
    util::guardEntry({"setZAgentLibraryFetch", SOURCE, __LINE__, util::EntrySite::STANDARD_ERROR}, util::noLog, [&] {
        if (fetch == nullptr) {
            zagent::ZAgentOutbound::setAgentLibraryFetcher(nullptr);
            return;
        }
        // Both values are captured by copy because the lambda runs after this call has returned.
        // Only the pointer is copied, so whatever context points at has to live as long as the
        // fetcher is set.
        zagent::ZAgentOutbound::setAgentLibraryFetcher(
            [fetch, context](uint8_t os, uint8_t arch, uint8_t apiBits, zagent::handler::HandlerAgent::AgentLibrary& library) {
                return fetchThrough(fetch, context, os, arch, apiBits, library);
            });
    });
}

}  // extern "C"
