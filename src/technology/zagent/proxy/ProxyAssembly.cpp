/*
 * Connects the relay to the parts that work for it. assembleRelay creates one gate and hands it to
 * the listener factory, the block sink and the config pipe, so blocks from the listeners pass
 * through it to the relay, and their time of arrival is kept in one place. In the other direction,
 * events of the remote agent are queued to the config-pipe processor, which lets the relay act on
 * them and passes on those meant for the data collector. The adapter classes hold references or
 * plain pointers to relay and gate, so both must outlive them.
 */
#include "technology/zagent/proxy/ProxyAssembly.h"

#include <apr_file_io.h>
#include <apr_time.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/communication/Buffer.h"
#include "technology/zagent/base/ZConfiguration.h"
#include "technology/zagent/listener/Listener.h"
#include "technology/zagent/listener/ListenerHost.h"
#include "technology/zagent/processor/OffPlatformEventProcessor.h"
#include "technology/zagent/processor/OutboundProcessor.h"
#include "technology/zagent/processor/ProcessorPorts.h"
#include "technology/zagent/processor/ProxyEventProcessor.h"
#include "technology/zagent/processor/RelayPort.h"
#include "technology/zagent/protocol/OffPlatformProtocol.h"
#include "technology/zagent/protocol/osr/outbound/OutboundEvents.h"
#include "technology/zagent/protocol/osr/outbound/ZEventListEvent.h"
#include "technology/zagent/proxy/ProxyListenerPorts.h"
#include "technology/zagent/proxy/ProxyMessageEvents.h"
#include "technology/zagent/proxy/ProxyZosAgent.h"
#include "util/ConnectionError.h"
#include "util/Log.h"

namespace zagent::proxy {

namespace {

using util::Log;

// Keeps a configured 64-bit size from wrapping: -1 becomes 0, and 5000000000 becomes 4294967295.
uint32_t toSize(int64_t value) {
    return static_cast<uint32_t>(std::clamp<int64_t>(value, 0, std::numeric_limits<uint32_t>::max()));
}

// The relay as the listeners' client threads see the agent: nothing of it parses messages.
class RelayAgentPort : public processor::AgentPort {
public:
    explicit RelayAgentPort(ProxyZosAgent& relay) : relay_(relay) {}
    util::Log* getLog() override { return relay_.getLog(); }
    util::LogMessageThrottler& getThrottler() override { return relay_.getThrottler(); }
    bool isServerConnected() override { return relay_.isServerConnected(); }
    bool isRunning() override { return relay_.isRunning(); }
    // The relay has no separate active state, so this is the running flag again.
    bool isActive() override { return relay_.isRunning(); }
    bool isTerminating() override { return relay_.isTerminating(); }
    // From here on the answers are fixed: no events of its own, no queued mode, no message
    // factories and no address spaces, as the relay hands blocks on as bytes.
    bool canSendEvents() override { return false; }
    bool forwardsLogFileRequests() override { return false; }
    bool isDebugSequenceNumbers() override { return false; }
    bool isQueuedMode() override { return false; }
    handler::MessageFactoryList* getMessageFactories() override { return nullptr; }
    model::AddressSpace* getLoggerAddressSpace() override { return nullptr; }
    model::AddressSpace* getSubAgentByHostNameAsId(const std::string&, uint16_t) override { return nullptr; }

private:
    ProxyZosAgent& relay_;
};

// Gives the listeners the relay and its agent port. The hooks for data collectors, pings, byte
// counts and replies do nothing here, because the relay keeps no such state for its clients.
class RelayListenerHost : public listener::ListenerHost {
public:
    explicit RelayListenerHost(ProxyZosAgent& relay) : relay_(relay), port_(relay) {}
    zos::AbstractZosAgent& getZosAgent() override { return relay_; }
    processor::AgentPort& getAgentPort() override { return port_; }
    zos::ClientDataCollector* asClientDataCollector(model::OsrAddressSpace*) override { return nullptr; }
    void holdDataCollector(model::OsrAddressSpace*) override {}
    void releaseDataCollector(model::OsrAddressSpace*) override {}
    PingTime getLastPingTime() override { return {}; }
    void addReceivedBytes(uint64_t) override {}
    // Numbers the dumps from 0; atomic, so that two client threads cannot get the same number.
    int32_t nextProtocolDump() override { return dumps_.fetch_add(1); }
    void acceptReply(base::ZEventType*) override {}

private:
    ProxyZosAgent& relay_;
    RelayAgentPort port_;
    std::atomic<int32_t> dumps_{0};
};

// The relay as its processors call it: the entry of the data collector's blocks, shared by the
// off-platform processors, which keeps the time of the latest block for the heartbeat check (the
// start time until the first block); the data channel the proxy event processor sends on; the
// relay's side of the remote agent's events that the config-pipe processor reads.
class RelayGate : public processor::RelayPort, public BlockActivity {
public:
    explicit RelayGate(ProxyZosAgent& relay) : relay_(relay), last_(static_cast<int64_t>(apr_time_now())) {}

    // The time is stored before the block is forwarded, so a block whose forwarding is slow or
    // fails still counts as activity.
    void forwardBlock(const uint8_t* bytes, uint32_t length) override {
        last_.store(static_cast<int64_t>(apr_time_now()));
        relay_.forwardBlock(bytes, length);
    }
    int64_t getLastActivityTime() const override { return last_.load(); }

    util::Log* getLog() override { return relay_.getLog(); }
    bool isConnectedToTolvarAgent() override { return relay_.isConnected(); }
    // The configuration is asked for on each call and may be null; that reads as not enabled here
    // and as size 0 below.
    bool isZiipEnabled() override { return configuration() != nullptr && configuration()->isZiipEnabled(); }
    uint32_t getBufferSize() override {
        return configuration() != nullptr ? toSize(configuration()->getPellinBufferSize()) : 0;
    }
    uint32_t getCompressBoundary() override {
        return configuration() != nullptr ? toSize(configuration()->getPellinCompressionBoundary()) : 0;
    }
    void sendOnDataChannel(const uint8_t* bytes, uint32_t length) override { relay_.sendOnDataChannel(bytes, length); }
    int32_t sendEventToSmo(const uint8_t* bytes, uint32_t length) override {
        return static_cast<int32_t>(relay_.sendEventToSmo(bytes, length));
    }
    // The relay counts what sendOnDataChannel writes.
    void countSent(uint64_t, uint64_t) override {}
    void disconnect() override { relay_.disconnect(); }

    void setOsrInitialized(bool initialized) override { relay_.setOsrInitialized(initialized); }
    void onServerConnected(uint32_t serverId) override { relay_.setServerId(serverId); }
    // Takes back what setOsrInitialized and onServerConnected have set, so that the relay does not
    // go on with the id of a server that has gone.
    void onServerDisconnected() override {
        relay_.setOsrInitialized(false);
        relay_.setServerId(0);
    }
    void listLogFiles(bool flag) override { relay_.listLogFiles(flag); }
    void sendThreadMapping() override { relay_.sendThreadMapping(); }
    void requestRestart() override { relay_.requestRestart(); }
    void handleLogInfo(const protocol::osr::outbound::LogInfoEvent& event) override {
        relay_.handleLogInfo(event.getLogFileName(), event.getAgentName(), event.getTimeStamp());
    }
    void sendLogFile(const std::string& name, uint16_t ccsid) override { relay_.sendLogFile(name, ccsid); }
    void provideTickCount() override { relay_.provideTickCount(); }

private:
    base::ZConfiguration* configuration() const { return relay_.getConfiguration(); }
    ProxyZosAgent& relay_;
    std::atomic<int64_t> last_;
};

// Makes the listeners with two factory functions: one lays a protocol over a client's memory, the
// other makes an event processor. The host is a member, so it lasts as long as the factory and not
// just for the call.
class RelayListenerFactory : public ProxyListenerFactory {
public:
    RelayListenerFactory(ProxyZosAgent& relay, RelayGate* gate) : host_(relay), gate_(gate) {}

    bool createListeners(ProxyZosAgent& agent) override {
        util::Log* log = agent.getLog();
        // Copied into a local so that the lambdas below capture plain pointers by value and do not
        // depend on this factory.
        RelayGate* gate = gate_;
        listener::RelayParts parts;
        parts.makeProtocol = [log](uint8_t* memory, uint32_t capacity) -> std::unique_ptr<protocol::BaseProtocol> {
            // The protocol takes capacity and memory in the reverse order of the lambda's
            // parameters.
            return std::make_unique<protocol::OverlayByteBufferOffPlatformProtocol>(log, capacity, memory);
        };
        parts.makeProcessor = [log, gate]() -> std::unique_ptr<processor::AgentEventProcessor> {
            // Each call makes a new processor, but all of them get the same gate, which is how
            // they share one time of the latest block.
            return std::make_unique<processor::OffPlatformEventProcessor>(gate, log, PROCESSOR_CAPACITY, nullptr);
        };
        std::vector<std::unique_ptr<listener::Listener>> made;
        // On failure the vector destroys the listeners made so far, and the relay has been given
        // none.
        if (!listener::createListeners(made, host_, parts)) return false;
        // release gives up ownership, so from here the relay is responsible for the listener.
        for (std::unique_ptr<listener::Listener>& listener : made) agent.addListener(listener.release());
        // Success with no listener made is reported as false too, unless the relay already had
        // one.
        return agent.getListenerCount() != 0;
    }

private:
    static constexpr uint32_t PROCESSOR_CAPACITY = 1000;
    RelayListenerHost host_;
    RelayGate* gate_;
};

// Feeds data blocks to the proxy event processor, which sends them through the gate. terminate
// only makes accepts answer false; the processor lives until the sink is destroyed, so cleanUp and
// the count of dropped blocks can still be asked for.
class ProxyEventSink : public ProxyBlockSink {
public:
    ProxyEventSink(ProxyZosAgent& relay, RelayGate* gate) : processor_(gate, PROCESSOR_CAPACITY), log_(relay.getLog()) {}

    bool accepts() const override { return !terminated_.load(); }
    // A block the processor cannot take is counted by it; the listener goes on with the next.
    void processEvent(const ProxyOsrBlockMessageEvent& event) override {
        // Only these two failures are absorbed. An exception of another type goes through to the
        // caller.
        try {
            processor_.processBlock(event.getBytes(), event.getLength());
        } catch (const util::ConnectionError&) {
            // The processor has disconnected the relay; its frame waits for the next connection.
        } catch (const agent::communication::Buffer::BufferOverflowException&) {
            Log::logAt(log_, Log::SEVERE, "A data block of %u bytes does not fit the send buffer; it is dropped.",
                       static_cast<unsigned>(event.getLength()));
        }
    }
    void cleanUp() override { processor_.cleanUp(static_cast<int64_t>(apr_time_now())); }
    void terminate() override { terminated_.store(true); }
    int64_t getDroppedCount() const override { return static_cast<int64_t>(processor_.getDroppedCount()); }

private:
    static constexpr uint32_t PROCESSOR_CAPACITY = 1000;
    processor::ProxyEventProcessor processor_;
    util::Log* log_;
    std::atomic<bool> terminated_{false};
};

// The relay's config-pipe processor. The remote agent sends an event list, or a single event, as
// one control-channel message; a message that is no list but one whole event is acted on as a
// list of that event, and the data collector gets its bytes as they came.
class RelayConfigPipeProcessor : public processor::ProxyAgentPipeOutboundProcessor {
public:
    using ProxyAgentPipeOutboundProcessor::ProxyAgentPipeOutboundProcessor;
    // Has to happen here and not only in a base destructor: the queue's thread calls the virtual
    // handleEvent, and this class's part of the object must still exist while it does.
    ~RelayConfigPipeProcessor() override { shutdownQueue(); }

    // Owns the event and takes one of three ways: what is not a single raw event goes to the base
    // class unchanged, a controller event ends here once the relay has acted on it, and another
    // single event is handled by the relay and then passed on.
    void handleEvent(base::ZEventType* event) override {
        const auto* raw = protocol::osr::outbound::outboundEventOf<protocol::osr::outbound::RawDataEvent>(event);
        std::unique_ptr<protocol::osr::outbound::ZEventListEvent> single;
        // The list reading is tried first, so bytes that can be read as a list are not wrapped a
        // second time.
        if (raw != nullptr && accepts(event) && !readsAsList(raw->getBytes())) single = asList(raw->getBytes());
        if (single == nullptr) {
            ProxyAgentPipeOutboundProcessor::handleEvent(event);
            return;
        }
        // A reference into the list, valid only while single lives.
        protocol::osr::outbound::BaseEvent& entry = *single->getEvent(0);
        handleRelayEvent(entry);
        if (entry.isControllerEvent()) {
            // The base class does not get this event, so it has to be deleted here.
            delete event;
            return;
        }
        // Goes past the direct base class, which would treat the event as a list, and hands on the
        // original event rather than the wrapped one.
        OutboundProcessor::handleEvent(event);
    }

private:
    static constexpr uint32_t EVENT_HEADER_SIZE = 4;

    // Reading is the test: the constructor throws when the bytes are no list, and the list itself
    // is thrown away.
    static bool readsAsList(const std::string& bytes) {
        try {
            protocol::osr::outbound::ZEventListEvent list(bytes.data(), static_cast<uint32_t>(bytes.size()));
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }
    // The list of the one event that bytes hold whole (its size field counts them all); null
    // when they are not such an event.
    static std::unique_ptr<protocol::osr::outbound::ZEventListEvent> asList(const std::string& bytes) {
        // The lower bound makes the two reads of the size field valid; the upper one, 65531, keeps
        // the total with its header within 16 bits.
        if (bytes.size() < EVENT_HEADER_SIZE || bytes.size() > 0xFFFF - EVENT_HEADER_SIZE) return nullptr;
        // Big-endian. The casts to uint8_t keep a byte of 0x80 or more from being extended with
        // its sign.
        const uint32_t size = (static_cast<uint32_t>(static_cast<uint8_t>(bytes[0])) << 8) |
                              static_cast<uint8_t>(bytes[1]);
        if (size != bytes.size()) return nullptr;
        const uint32_t total = size + EVENT_HEADER_SIZE;
        std::string list;
        // An event of 20 bytes gets the header 00 18 00 01, as 20 + 4 is 24, or 0x18.
        list += static_cast<char>(total >> 8);
        list += static_cast<char>(total & 0xFF);
        // The length is given because the text starts with a zero byte, where a plain C string
        // would end.
        list += std::string("\x00\x01", 2);
        list += bytes;
        try {
            auto read = std::make_unique<protocol::osr::outbound::ZEventListEvent>(list.data(), static_cast<uint32_t>(list.size()));
            // Exactly one event is required, so that handleEvent can take entry 0 without a
            // further check.
            if (read->size() == 1) return read;
        } catch (const std::exception&) {
        }
        return nullptr;
    }
};

// The config-pipe processor, made when the relay opens it at start.
class ConfigPipeProcessorSink : public ConfigPipeSink {
public:
    ConfigPipeProcessorSink(ProxyZosAgent& relay, RelayGate* gate) : relay_(relay), gate_(gate) {}
    // Stops the processor again even when the relay has already called terminate, so stop must
    // bear a second call.
    ~ConfigPipeProcessorSink() override { terminate(); }

    void open() override {
        std::lock_guard<std::mutex> lock(mutex_);
        base::ZConfiguration* c = relay_.getConfiguration();
        // A second open changes nothing. The processor also stays set after terminate, so a
        // stopped pipe is not opened again.
        if (processor_ != nullptr || c == nullptr) return;
        // The write flag is added to whatever mode is configured, since events are written to this
        // pipe.
        processor_ = std::make_unique<RelayConfigPipeProcessor>(
            &relay_, gate_, c->getConfigPipeName().c_str(), c->getConfigPipeDescriptor(),
            c->getConfigPipeOpenMode() | APR_FOPEN_WRITE);
        processor_->openConnection();
    }
    void processEvent(protocol::osr::outbound::BaseEvent* event) override { post(event); }
    // Through the queue as well: the processor's serialisation buffer belongs to its queue thread.
    void handleEvent(protocol::osr::outbound::BaseEvent* event) override { post(event); }
    void terminate() override {
        // The same mutex guards open and post, so the processor is not stopped halfway through
        // being made or while an event is being handed to it.
        std::lock_guard<std::mutex> lock(mutex_);
        if (processor_ != nullptr) processor_->stop();
    }

private:
    // Takes ownership in every case: an event that arrives before open is deleted. The owner is
    // declared before the lock, so that deletion happens after the mutex has been released.
    void post(protocol::osr::outbound::BaseEvent* event) {
        std::unique_ptr<protocol::osr::outbound::BaseEvent> owned(event);
        std::lock_guard<std::mutex> lock(mutex_);
        if (processor_ == nullptr || event == nullptr) return;
        // Released only at the hand-over, after the checks that may return early.
        processor_->processEvent(owned.release());
    }

    ProxyZosAgent& relay_;
    RelayGate* gate_;
    std::mutex mutex_;
    std::unique_ptr<RelayConfigPipeProcessor> processor_;
};

bool configuresConfigPipe(const base::ZConfiguration* c) {
    // Either a name or a descriptor of at least 1 is enough; descriptor 0 counts as not set.
    // Playback mode rules the pipe out.
    return c != nullptr && !c->isPlaybackMode() && (!c->getConfigPipeName().isEmpty() || c->getConfigPipeDescriptor() >= 1);
}

}  // namespace

// Runs once per relay, before the relay uses its parts. The gate comes first because the others
// are given its pointer.
void assembleRelay(ProxyZosAgent& relay) {
    // The relay owns the gate as its block activity; it outlives the parts that call it.
    auto* gate = new RelayGate(relay);
    relay.setBlockActivity(gate);
    relay.setListenerFactory(new RelayListenerFactory(relay, gate));
    relay.setBlockSink(new ProxyEventSink(relay, gate));
    // Stays null without a configured pipe, and the control-channel reader is then made with null.
    ConfigPipeSink* configPipe = nullptr;
    if (configuresConfigPipe(relay.getConfiguration())) {
        configPipe = new ConfigPipeProcessorSink(relay, gate);
        relay.setConfigPipe(configPipe);
    }
    // Made last, as it needs the final value of configPipe, which the relay holds as well.
    relay.setControlChannelReader(new ControlClientReader(relay, configPipe));
}

}  // namespace zagent::proxy
