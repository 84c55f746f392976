// The remote agent's road back to the mainframe side: its outbound processor, the agent library it
// serves to a mainframe-side bootstrap over that bootstrap's client connection, and what its
// handlers hand to the agent from the mainframe side (tick counts, the request to log clients).
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "technology/zagent/ZAgent.h"
#include "technology/zagent/ZAgentPorts.h"
#include "technology/zagent/listener/ClientSocketListenerThread.h"
#include "technology/zagent/processor/OutboundProcessor.h"
#include "util/Bin.h"
#include "util/Log.h"

namespace zagent {

namespace {

std::mutex fetcherMutex;
ZAgent::AgentLibraryFetcher& fetcher() {
    static ZAgent::AgentLibraryFetcher installed;
    return installed;
}

// The bootstrap client a bootstrap request came on: the reader that read it.
listener::BootstrapClientSocketListenerThread* bootstrapClientOf(void* client) {
    return dynamic_cast<listener::BootstrapClientSocketListenerThread*>(static_cast<processor::ReaderPort*>(client));
}

}  // namespace

void ZAgent::setAgentLibraryFetcher(AgentLibraryFetcher installed) {
    std::lock_guard<std::mutex> hold(fetcherMutex);
    fetcher() = std::move(installed);
}

bool ZAgent::fetchAgentLibrary(uint8_t os, uint8_t arch, uint8_t apiBits, handler::HandlerAgent::AgentLibrary& library) {
    AgentLibraryFetcher fetch;
    {
        std::lock_guard<std::mutex> hold(fetcherMutex);
        fetch = fetcher();
    }
    // The fetch talks to the collector; it runs outside the lock.
    return fetch ? fetch(os, arch, apiBits, library) : false;
}

void ZAgent::sendBootstrapBlob(void* client, const std::string& blob) {
    listener::BootstrapClientSocketListenerThread* bootstrap = bootstrapClientOf(client);
    if (bootstrap == nullptr) throw std::invalid_argument("not a bootstrap client");
    const util::Bin bin(blob.data(), static_cast<uint32_t>(blob.size()));
    bootstrap->sendBlob(&bin);
}

void ZAgent::closeBootstrapClient(void* client) {
    listener::BootstrapClientSocketListenerThread* bootstrap = bootstrapClientOf(client);
    if (bootstrap == nullptr) return;
    getClientManager().unRegisterBootstrapClient(bootstrap);
    bootstrap->terminate();
}

zos::OutboundChannel* ZAgent::createOutboundProcessor(bool socketMode) {
    // A target is a client thread, as the handlers address it, or the client part of one, as a
    // client announcing its control channel does. Only the client part is looked up as itself:
    // a thread's own address is never the client part of a registered client.
    std::unique_ptr<processor::OutboundProcessor> made =
        processor::openOutboundProcessor(*this, socketMode, [this](void* target) -> zos::ManagedClient* {
            auto* client = static_cast<zos::ManagedClient*>(target);
            if (getClientManager().getState(client) != 0) return client;
            return static_cast<listener::AbstractClientSocketListenerThread*>(target);
        });
    return made.release();
}

// ---- the agent as its handlers see it ----------------------------------------------------------

void ZHandlerAgent::logClients() { agent_.logClients(); }

void ZHandlerAgent::setPellinTickCount(int64_t tickCount) { agent_.getRemoteClock().setTickCount(tickCount); }

bool ZHandlerAgent::fetchAgentLibrary(uint8_t os, uint8_t arch, uint8_t apiBits, AgentLibrary& library) {
    return agent_.fetchAgentLibrary(os, arch, apiBits, library);
}

void ZHandlerAgent::sendBootstrapBlob(void* client, const std::string& blob) { agent_.sendBootstrapBlob(client, blob); }

void ZHandlerAgent::closeBootstrapClient(void* client) { agent_.closeBootstrapClient(client); }

}  // namespace zagent
