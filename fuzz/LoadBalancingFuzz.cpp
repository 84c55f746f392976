// The load-balancing peer list answer over arbitrary bytes, through a scripted socket: answer
// code, group count and "host:port|..." group texts, stored through a configuration of the
// input's own. readConfiguration never throws.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "agent/Configuration.h"
#include "agent/LoadBalancingClient.h"
#include "support/FuzzAgent.h"
#include "support/FuzzRuntime.h"
#include "support/FuzzSocket.h"

namespace {

class Channel : public agent::LoadBalancingClient {
public:
    Channel(agent::BaseAgent* agent, agent::Configuration* configuration) : LoadBalancingClient(agent, configuration) {}
    void use(util::SocketConnection* connection) { replaceConnection(connection); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::rootPool();
    if (size < 2 || size > (1u << 16)) return 0;
    fuzz::FuzzAgent& agent = fuzz::FuzzAgent::instance();
    // The list the answer stores names arbitrary hosts: a configuration per input, without the
    // peer list file an earlier input stored, keeps every connect on the scripted address.
    std::remove((fuzz::scratchDirectory() + "/collectorlist").c_str());
    std::unique_ptr<agent::Configuration> configuration(fuzz::newConfiguration(agent.getLog()));
    Channel channel(&agent, configuration.get());
    channel.use(new fuzz::FuzzConnection(agent.getLog(), std::string(reinterpret_cast<const char*>(data + 2), size - 2),
                                         1 + data[1] % 32));
    (void)channel.readConfiguration((data[0] & 1) != 0);
    return 0;
}
