// The relay's control-channel reader port over the listeners' control client thread: the first
// attach starts the thread, later ones hand it the new connection; detach suspends it.
#pragma once

#include <memory>

#include "technology/zagent/proxy/ControlClientSocketListenerThread.h"
#include "technology/zagent/proxy/ProxyPorts.h"

namespace zagent::proxy {

class ProxyZosAgent;

class ControlClientReader : public ControlChannelReader {
public:
    // sink: the relay's config-pipe processor (not owned).
    ControlClientReader(ProxyZosAgent& relay, ConfigPipeSink* sink);
    ~ControlClientReader() override;

    void attach(util::SocketConnection* connection, Client* client) override;
    void notifyChannelsUp() override;
    void detach() override;
    void shutdown() override;

    proxy::ControlClientSocketListenerThread& getThread() { return *thread_; }

private:
    std::unique_ptr<proxy::ControlClientSocketListenerThread> thread_;
    util::Log* log_;
    bool started_ = false;
};

}  // namespace zagent::proxy
