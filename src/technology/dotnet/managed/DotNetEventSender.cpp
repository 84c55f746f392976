/*
 * Frames events directly in the shared send buffers: a message is acquired, filled by the header's
 * inline writes, then either committed or released. A length or count known only later is handled
 * by reserving four bytes with skipInt and filling them through fixupInt before the commit. Buffer
 * shortage ends in a null message and a discard count, not in an exception.
 */
#include "technology/dotnet/managed/DotNetEventSender.h"

#include <exception>

#include "agent/Configuration.h"
#include "agent/DebugFlags.h"
#include "agent/communication/BufferManager.h"
#include "agent/communication/EventBuffer.h"
#include "util/Log.h"

namespace technology::dotnet::managed {

DotNetEventSender::DotNetEventSender(technology::shared::SharedAgent* agent, agent::Configuration* configuration,
                                     agent::communication::SendStrategy* strategy)
    : SharedEventSender(agent, configuration, strategy) {}

DotNetEventSender::~DotNetEventSender() {
    // Destructors are noexcept by default, so an exception escaping from shutdown would terminate
    // the process.
    try {
        shutdown();
    } catch (...) {
    }
}

bool DotNetEventSender::isDebugEventSender() const {
    agent::Configuration* configuration = getConfiguration();
    if (configuration == nullptr || configuration->getDebugFlags() == nullptr) return false;
    return configuration->getDebugFlags()->debugEventSenderNative && util::Log::isLoggable(getLog(), util::Log::DEBUG);
}

DotNetEventSender::Message* DotNetEventSender::beginMessage(int32_t eventType) {
    if (isShuttingDown()) return nullptr;
    if (isDebugEventSender())
        getLog()->log(util::Log::DEBUG, "EventSender::beginMessage(%d)", static_cast<int>(eventType));
    Message* message = nullptr;
    // A throwing acquire is turned into null, so both kinds of failure reach the single count
    // below.
    try {
        message = getBufferManager()->acquire(eventType);
    } catch (const std::exception&) {
        message = nullptr;
    }
    if (message == nullptr) countDiscardedEvent(eventType);
    return message;
}

bool DotNetEventSender::commitMessage(Message* message, int32_t eventType) {
    // Read once, so a level change in between cannot log one line without the other.
    const bool debug = isDebugEventSender();
    if (debug) getLog()->log(util::Log::DEBUG, "Committing Message in Buffer");
    if (message != nullptr) getBufferManager()->commit(message);
    if (debug) getLog()->log(util::Log::DEBUG, "EventSender::commitMessage(%d)", static_cast<int>(eventType));
    return true;
}

bool DotNetEventSender::rollbackMessage(Message* message, int32_t eventType) {
    if (message != nullptr) getBufferManager()->release(message);
    countDiscardedEvent(eventType);
    return true;
}

int64_t DotNetEventSender::skipInt(Message* message) {
    uint8_t* address = nullptr;
    if (!append(message, [&](Message& m) { address = m.reserveInt(); })) return -1;
    return static_cast<int64_t>(reinterpret_cast<intptr_t>(address));
}

int32_t DotNetEventSender::fixupInt(int64_t address, int32_t value) {
    // Accepts skipInt's -1 unchecked: nothing is written and value still comes back.
    if (address == 0 || address == -1) return value;
    // Stores 258 as bytes 00 00 01 02, whatever the host's byte order.
    Message::htonlInto(reinterpret_cast<uint8_t*>(static_cast<intptr_t>(address)), static_cast<uint32_t>(value));
    return value;
}

}  // namespace technology::dotnet::managed
