#include "technology/zagent/ZAgentOutbound.h"

#include <memory>
#include <mutex>
#include <utility>

#include "technology/zagent/ZAgent.h"
#include "technology/zagent/listener/ClientSocketListenerThread.h"
#include "technology/zagent/processor/OutboundProcessor.h"
#include "util/Bin.h"
#include "util/ConnectionError.h"
#include "util/Log.h"

namespace zagent {

namespace {

std::mutex fetcherMutex;
ZAgentOutbound::AgentLibraryFetcher& fetcher() {
    static ZAgentOutbound::AgentLibraryFetcher installed;
    return installed;
}

// The bootstrap client a bootstrap request came on: the reader that read it, which the request
// names only as the codec may (an opaque owner); any other reader is no bootstrap client.
listener::BootstrapClientSocketListenerThread* bootstrapClientOf(void* client) {
    return dynamic_cast<listener::BootstrapClientSocketListenerThread*>(static_cast<processor::ReaderPort*>(client));
}

}  // namespace

void ZAgentOutbound::setAgentLibraryFetcher(AgentLibraryFetcher installed) {
    std::lock_guard<std::mutex> hold(fetcherMutex);
    fetcher() = std::move(installed);
}

bool ZAgentOutbound::fetchAgentLibrary(uint8_t os, uint8_t arch, uint8_t apiBits,
                                       handler::HandlerAgent::AgentLibrary& library) {
    AgentLibraryFetcher fetch;
    {
        std::lock_guard<std::mutex> hold(fetcherMutex);
        fetch = fetcher();
    }
    // The fetch talks to the collector; it runs outside the lock.
    return fetch ? fetch(os, arch, apiBits, library) : false;
}

bool ZAgentOutbound::sendBootstrapBlob(void* client, const std::string& blob, std::string& error) {
    listener::BootstrapClientSocketListenerThread* bootstrap = bootstrapClientOf(client);
    if (bootstrap == nullptr) {
        error = "not a bootstrap client";
        return false;
    }
    const util::Bin bin(blob.data(), static_cast<uint32_t>(blob.size()));
    try {
        bootstrap->sendBlob(&bin);
    } catch (const util::ConnectionError& failed) {
        error = failed.what();
        return false;
    }
    return true;
}

void ZAgentOutbound::closeBootstrapClient(void* client) {
    listener::BootstrapClientSocketListenerThread* bootstrap = bootstrapClientOf(client);
    if (bootstrap == nullptr) return;
    agent_.getClientManager().unRegisterBootstrapClient(bootstrap);
    bootstrap->terminate();
}

zos::OutboundChannel* ZAgentOutbound::createOutboundProcessor(bool socketMode) {
    // A target is a client thread, as the handlers address it, or the client part of one, as a
    // client announcing its control channel does. Only the client part is looked up as itself:
    // a thread's own address is never the client part of a registered client.
    std::unique_ptr<processor::OutboundProcessor> made =
        processor::openOutboundProcessor(agent_, socketMode, [this](void* target) -> zos::ManagedClient* {
            auto* client = static_cast<zos::ManagedClient*>(target);
            if (agent_.getClientManager().getState(client) != 0) return client;
            return static_cast<listener::AbstractClientSocketListenerThread*>(target);
        });
    return made.release();
}

}  // namespace zagent
