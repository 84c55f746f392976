// The remote agent's road back to the mainframe side: its outbound processor, the agent library
// it serves to a mainframe-side bootstrap, and that bootstrap's client connection.
//
// Threads: the fetcher is set and read under its own mutex from any thread; the rest on the
// handler and reader threads that serve a bootstrap request.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "technology/zagent/handler/HandlerAgent.h"

namespace zagent::zos {
class OutboundChannel;
}

namespace zagent {

class ZAgent;

class ZAgentOutbound {
public:
    // Fetches the library for the operating system, architecture and API bits of a bootstrap
    // request; false when no bootstrapper could be made. The bootstrap lies above this library, so
    // the program that loads the remote agent sets the fetcher (none: false); any thread.
    using AgentLibraryFetcher = std::function<bool(uint8_t os, uint8_t arch, uint8_t apiBits,
                                                   handler::HandlerAgent::AgentLibrary& library)>;
    static void setAgentLibraryFetcher(AgentLibraryFetcher fetcher);

    explicit ZAgentOutbound(ZAgent& agent) : agent_(agent) {}

    bool fetchAgentLibrary(uint8_t os, uint8_t arch, uint8_t apiBits, handler::HandlerAgent::AgentLibrary& library);
    // Writes blob to the bootstrap client (a BootstrapClientSocketListenerThread). False, with
    // the failure's text in error, when the write fails or client is another client.
    bool sendBootstrapBlob(void* client, const std::string& blob, std::string& error);
    // Removes the bootstrap client from the client manager and terminates its thread.
    void closeBootstrapClient(void* client);
    // The outbound processor of the mode: the socket one, else the config pipe's; null (after
    // the severe line) when neither is configured. The caller owns it.
    zos::OutboundChannel* createOutboundProcessor(bool socketMode);

private:
    ZAgent& agent_;
};

}  // namespace zagent
