// A channel's handshake against arbitrary collector answers, over a scripted socket: the two
// answer codes, the character set, the collector's property set and, on the controller channel,
// the command frames and payloads that follow. connect never throws; the reads after it throw
// ConnectionError (or OutOfRangeException for a payload beyond the buffer) and nothing else.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "agent/Client.h"
#include "agent/Configuration.h"
#include "agent/ControllerClient.h"
#include "agent/InstrumentorClient.h"
#include "agent/communication/ByteBuffer.h"
#include "support/FuzzAgent.h"
#include "support/FuzzRuntime.h"
#include "support/FuzzSocket.h"
#include "util/ConnectionError.h"
#include "util/Exceptions.h"
#include "util/Properties.h"

using agent::Client;
using agent::ControllerClient;

namespace {

// A channel of any kind with the base handshake.
class Channel : public Client {
public:
    Channel(agent::BaseAgent* agent, agent::Configuration* configuration, int32_t kind)
        : Client(agent, configuration), kind_(kind) {}
    int32_t getChannelKind() override { return kind_; }
    void use(util::SocketConnection* connection) { replaceConnection(connection); }

private:
    int32_t kind_;
};

class Controller : public ControllerClient {
public:
    Controller(agent::BaseAgent* agent, agent::Configuration* configuration)
        : ControllerClient(agent, configuration, nullptr) {}
    void use(util::SocketConnection* connection) { replaceConnection(connection); }
};

// The agent's instrumentation channel, connected as far as the other channels ask: without one
// their connect returns before it reads a byte.
class ConnectedInstrumentation : public agent::InstrumentorClient {
public:
    using InstrumentorClient::InstrumentorClient;
    bool isConnected() override { return true; }
};

void readFrames(ControllerClient& client) {
    agent::communication::ByteBuffer buffer(4096);
    for (int frame = 0; frame < 16; ++frame) {
        int32_t command = 0;
        int32_t value = 0;
        int32_t size = 0;
        client.readCommand(command, value, size);
        if (size > static_cast<int32_t>(buffer.capacity())) {
            try {
                client.readPayload(buffer, size);
                __builtin_trap();  // a payload beyond the buffer must be refused
            } catch (const util::OutOfRangeException&) {
            }
            return;
        }
        client.readPayload(buffer, size);
        buffer.flip();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::rootPool();
    if (size < 2 || size > (1u << 16)) return 0;
    fuzz::FuzzAgent& agent = fuzz::FuzzAgent::instance();
    // Made once and never deleted, as the agent.
    static ConnectedInstrumentation* instrumentation = [&agent] {
        auto* channel = new ConnectedInstrumentation(&agent, &agent.configuration());
        agent.setInstrumentationChannel(channel);
        return channel;
    }();
    (void)instrumentation;
    const uint8_t plan = data[0];
    const size_t maxReceive = 1 + data[1] % 32;
    const int32_t reason = (plan & 2) != 0 ? Client::REASON_RECONNECT : Client::REASON_FIRST_CONNECT;
    auto* connection = new fuzz::FuzzConnection(agent.getLog(),
                                                std::string(reinterpret_cast<const char*>(data + 2), size - 2),
                                                maxReceive);
    if ((plan & 1) != 0) {
        Controller client(&agent, &agent.configuration());
        client.use(connection);
        if (client.connect(reason) != 0) return 0;
        try {
            readFrames(client);
        } catch (const util::ConnectionError&) {
        }
        return 0;
    }
    // Kinds 102 to 109; the instrumentation and load-balancing channels have targets of their own.
    Channel channel(&agent, &agent.configuration(), Client::CHANNEL_EVENTSENDER + (plan >> 2) % 8);
    channel.use(connection);
    if (channel.connect(reason) != 0) return 0;
    try {
        util::Properties properties(nullptr, true);
        channel.readProperties(properties);
    } catch (const util::ConnectionError&) {
    }
    return 0;
}
