// The master's instrumentation channel: after each successful first connect or reconnect it
// registers the master's pseudo methods, the identities under which the collector shows web
// requests (method 1), proxy requests (method 13) and the PHP and Node.js sub-agents' method
// events. The agent numbers new methods from 1 and answers known ones with their id, so a fresh
// master gets ids 1 to 13 and keeps them over reconnects. The first refused registration stops
// the rest and disables instrumentation for good (reason 9); the connection stays.
//
// Threads: registration runs on the thread that connects the channel, after the connect has
// released the channel's socket mutex.
#pragma once

#include <cstdint>

#include "agent/INXIInstrumentorClient.h"

namespace agent::wsmaster {

class WebserverInstrumentorClient : public INXIInstrumentorClient {
public:
    static constexpr int32_t PSEUDO_METHOD_COUNT = 13;
    static constexpr int32_t REASON_REGISTRATION_FAILED = 9;

    struct PseudoMethod {
        const char* api;
        const char* className;
        const char* method;
    };
    // In registration order.
    static const PseudoMethod PSEUDO_METHODS[PSEUDO_METHOD_COUNT];

    WebserverInstrumentorClient(Agent* agent, Configuration* configuration)
        : INXIInstrumentorClient(agent, configuration) {}

    // The base's connect; when it succeeded for reason 2 or 8, the pseudo methods. The connect's
    // status in every case.
    int32_t connect(int32_t reason) override;

    // Registers the table in order up to the first failure; true when all were registered.
    bool registerPseudoMethods();
};

}  // namespace agent::wsmaster
