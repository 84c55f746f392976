// The instrumentation channel against arbitrary collector answers, over a scripted socket: the
// handshake (timer answer, final code, recovery information, collector properties), then the
// requests whose answers the agent decodes (ping, pseudo methods, capability sets, sub-agents,
// resource report) in an order the input picks. Requests that take no mutex of their own are
// made under the channel's lock, as their callers do. Nothing but ConnectionError escapes.
#include <cstdint>
#include <memory>
#include <string>

#include "agent/Client.h"
#include "agent/Configuration.h"
#include "agent/InstrumentorClient.h"
#include "support/FuzzAgent.h"
#include "support/FuzzRuntime.h"
#include "support/FuzzSocket.h"
#include "util/ArrayList.h"
#include "util/Bitset.h"
#include "util/ConnectionError.h"
#include "util/Properties.h"

using agent::InstrumentorClient;

namespace {

class Channel : public InstrumentorClient {
public:
    Channel(agent::BaseAgent* agent, agent::Configuration* configuration) : InstrumentorClient(agent, configuration) {}
    void use(util::SocketConnection* connection) { replaceConnection(connection); }
};

void request(Channel& channel, int which) {
    switch (which) {
    case 0: channel.sendPingRequest(); break;
    case 1: {
        util::ArrayList<int32_t> ids;
        channel.requestPseudoMethods(3, ids);
        break;
    }
    case 2: {
        util::Bitset sent(64);
        channel.lock();
        try {
            delete channel.sendBitsetRequest(1, sent);
        } catch (...) {
            channel.unlock();
            throw;
        }
        channel.unlock();
        break;
    }
    case 3: {
        util::Properties properties(nullptr, true);
        properties.put("agent.type", "sub");
        channel.registerSubAgent(5, &properties);
        break;
    }
    case 4: channel.updateSubAgentStatus(5, 1); break;
    case 5: {
        uint8_t answer[4] = {};
        channel.reportResourceExhausted(1, "memory", 2, 3, answer);
        break;
    }
    case 6: channel.reconnect(); break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::rootPool();
    if (size < 3 || size > (1u << 16)) return 0;
    fuzz::FuzzAgent& agent = fuzz::FuzzAgent::instance();
    const uint8_t plan = data[0];
    const uint8_t order = data[1];
    const size_t maxReceive = 1 + data[2] % 32;
    std::unique_ptr<agent::Configuration> configuration(fuzz::newConfiguration(agent.getLog()));
    {
        Channel channel(&agent, configuration.get());
        channel.use(new fuzz::FuzzConnection(agent.getLog(),
                                             std::string(reinterpret_cast<const char*>(data + 3), size - 3),
                                             maxReceive));
        agent.setInstrumentationChannel(&channel);
        const int32_t reason =
            (plan & 1) != 0 ? agent::Client::REASON_RECONNECT : agent::Client::REASON_FIRST_CONNECT;
        if (channel.connect(reason) == 0) {
            for (int step = 0; step < 8; ++step) {
                try {
                    request(channel, (order + step * (plan | 1)) % 7);
                } catch (const util::ConnectionError&) {
                }
            }
        }
        agent.setInstrumentationChannel(nullptr);
    }
    // The handshake stores the agent's properties in the agent, whose maps live in pool memory
    // that the leak checker does not scan: cleared per input so that none reads as a leak.
    agent.getProperties()->clear();
    return 0;
}
