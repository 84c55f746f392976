// The load-balancing exchange (kind 110): asks the collector for its peer list on a fresh
// connection, without the channel handshake, and stores the list through the configuration
// (which writes the peer list file).
//
// Threads: readConfiguration holds the socket mutex for each whole exchange; any thread may
// call it, usually the agent's start-up thread before its registration.
#pragma once

#include <apr_errno.h>

#include <cstdint>

#include "agent/Client.h"

namespace agent {

class LoadBalancingClient : public Client {
public:
    static constexpr int32_t REQUEST_LOAD_BALANCING = 38;
    static constexpr int32_t STATUS_NO_COLLECTOR = 11;
    // Most groups a peer list may announce; more ends the exchange as a protocol error.
    static constexpr int16_t MAX_GROUPS = 1024;
    static constexpr int64_t DEFAULT_PEER_PORT = 9998;

    LoadBalancingClient(BaseAgent* agent, Configuration* configuration);
    ~LoadBalancingClient() override;

    int32_t getChannelKind() override { return CHANNEL_LOADBALANCING; }

    // Tries each endpoint of the collector list once, from the current one on, until one
    // exchange succeeds. Returns 0, STATUS_NO_COLLECTOR when the list is empty,
    // STATUS_OUT_OF_MEMORY, or the last connection error's status. A failed or cut-short
    // exchange closes the connection, logs, keeps the last error and moves the list to its
    // next endpoint. print: the stored list is logged.
    int32_t readConfiguration(bool print);

private:
    // One exchange with the configuration's current collector; throws util::ConnectionError.
    // Under the socket mutex.
    void exchange(bool print);
    // Reads the groups, hands them to the configuration and acknowledges.
    void readPeerList(bool print);
    // A collector string (signed 16-bit length, bytes); a negative length closes and throws.
    util::String readPeerString();
    // A value of the peer list that cannot be: logs it, closes and throws util::ConnectionError
    // (PROTOCOL_ERROR) with the same text.
    [[noreturn]] void refusePeerList(const char* format, int value);
    int getTransport() const;
};

}  // namespace agent
