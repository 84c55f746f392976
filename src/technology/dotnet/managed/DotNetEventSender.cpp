#include "technology/dotnet/managed/DotNetEventSender.h"

#include <exception>

#include "agent/Configuration.h"
#include "agent/DebugFlags.h"
#include "agent/communication/BufferManager.h"
#include "agent/communication/EventBuffer.h"
#include "util/Log.h"

namespace technology::dotnet::managed {

namespace {

// Runs one append; any standard exception (no further chunk, above all) becomes false.
template <typename Append>
bool append(DotNetEventSender::Message* message, Append&& write) noexcept {
    if (message == nullptr) return false;
    try {
        write(*message);
        return true;
    } catch (const std::exception&) {
        return false;
    } catch (...) {
        return false;
    }
}

}  // namespace

DotNetEventSender::DotNetEventSender(technology::shared::SharedAgent* agent, agent::Configuration* configuration,
                                     agent::communication::SendStrategy* strategy)
    : SharedEventSender(agent, configuration, strategy) {}

DotNetEventSender::~DotNetEventSender() {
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
    try {
        message = getBufferManager()->acquire(eventType);
    } catch (const std::exception&) {
        message = nullptr;
    }
    if (message == nullptr) countDiscardedEvent(eventType);
    return message;
}

bool DotNetEventSender::commitMessage(Message* message, int32_t eventType) {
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

bool DotNetEventSender::writeByte(Message* message, int32_t value) {
    return append(message, [&](Message& m) { m.putByte(static_cast<uint8_t>(value)); });
}

bool DotNetEventSender::writeByte2(Message* message, int32_t a, int32_t b) {
    return append(message, [&](Message& m) { m.putBytes2(static_cast<uint8_t>(a), static_cast<uint8_t>(b)); });
}

bool DotNetEventSender::writeByte3(Message* message, int32_t a, int32_t b, int32_t c) {
    return append(message, [&](Message& m) {
        m.putBytes3(static_cast<uint8_t>(a), static_cast<uint8_t>(b), static_cast<uint8_t>(c));
    });
}

bool DotNetEventSender::writeShort(Message* message, int32_t value) {
    return append(message, [&](Message& m) { m.putShort(static_cast<int16_t>(value)); });
}

bool DotNetEventSender::writeInt(Message* message, int32_t value) {
    return append(message, [&](Message& m) { m.putInt(value); });
}

bool DotNetEventSender::writeInt2(Message* message, int32_t a, int32_t b) {
    return append(message, [&](Message& m) { m.putInt2(a, b); });
}

bool DotNetEventSender::writeVarInt(Message* message, int32_t value) {
    return append(message, [&](Message& m) { m.putVarInt(value); });
}

bool DotNetEventSender::writeVarInt2(Message* message, int32_t a, int32_t b) {
    return append(message, [&](Message& m) { m.putVarInt2(a, b); });
}

bool DotNetEventSender::writeVarUInt(Message* message, uint32_t value) {
    return append(message, [&](Message& m) { m.putUnsignedVarInt(value); });
}

bool DotNetEventSender::writeLong(Message* message, int64_t value) {
    return append(message, [&](Message& m) { m.putLong(value); });
}

int64_t DotNetEventSender::skipInt(Message* message) {
    uint8_t* address = nullptr;
    if (!append(message, [&](Message& m) { address = m.reserveInt(); })) return -1;
    return static_cast<int64_t>(reinterpret_cast<intptr_t>(address));
}

int32_t DotNetEventSender::fixupInt(int64_t address, int32_t value) {
    if (address == 0 || address == -1) return value;
    Message::htonlInto(reinterpret_cast<uint8_t*>(static_cast<intptr_t>(address)), static_cast<uint32_t>(value));
    return value;
}

}  // namespace technology::dotnet::managed
