/*
 * Forwards the relay's control-channel calls to a single listener thread object, which is built
 * with the reader and serves one connection after another.
 */
#include "technology/zagent/proxy/ProxyListenerPorts.h"

#include "technology/zagent/proxy/ProxyZosAgent.h"
#include "util/Log.h"

namespace zagent::proxy {

ControlClientReader::ControlClientReader(ProxyZosAgent& relay, ConfigPipeSink* sink)
    : thread_(std::make_unique<proxy::ControlClientSocketListenerThread>(
          relay.getLog(), relay.getConfiguration(), &relay, sink, &relay.getThreadMapper())),
      log_(relay.getLog()) {}

ControlClientReader::~ControlClientReader() { shutdown(); }

void ControlClientReader::attach(util::SocketConnection* connection, Client* client) {
    // The connection is handed over before the first start, so it is set by the time the thread
    // runs.
    thread_->reconnect(connection, client);
    if (!started_) {
        started_ = true;
        thread_->start();
    }
}

void ControlClientReader::notifyChannelsUp() {
    util::Log::logAt(log_, util::Log::FINE, "The control channel is up; %s reads it.", thread_->getName().c_str());
}

void ControlClientReader::detach() { thread_->suspend(); }

// The destructor calls this again after an explicit shutdown, so both calls must tolerate
// repetition.
void ControlClientReader::shutdown() {
    thread_->terminate();
    thread_->shutdown();
}

}  // namespace zagent::proxy
