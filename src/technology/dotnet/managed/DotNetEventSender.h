// The .NET agent's event channel: the shared event sender with message framing for the managed
// agent, which writes its events straight into the event buffers. A caller opens a message for
// an event type (beginMessage), appends its bytes through the write family and then commits the
// message or rolls it back. The first value of every message is the event type as a big-endian
// 32-bit integer: commit turns that word into the record header.
//
// Every write appends in place: a multi-value write reserves room for all its values in one chunk,
// so the bytes of one call are never split across chunks. A write that finds no further chunk
// answers false and leaves the message as far as it got; the caller rolls it back.
//
// Threads: any thread frames messages, concurrently with the send thread; one message handle is
// used by one thread at a time. No lock is added to the buffer manager's. Nothing throws.
#pragma once

#include <cstdint>
#include <exception>

#include "agent/communication/EventBuffer.h"
#include "technology/shared/SharedEventSender.h"

namespace technology::dotnet::managed {

class DotNetEventSender : public technology::shared::SharedEventSender {
public:
    using Message = agent::communication::EventBuffer;

    // As SharedEventSender.
    DotNetEventSender(technology::shared::SharedAgent* agent, agent::Configuration* configuration,
                      agent::communication::SendStrategy* strategy = nullptr);
    // Shuts the sender down first (timer and ping threads, buffer manager, channel).
    ~DotNetEventSender() override;

    // A buffer for one event of type, or null while shutting down (nothing counted) or when no
    // buffer is free (counted as discarded for type).
    Message* beginMessage(int32_t eventType);
    // Hands the message to the buffer manager for sending; always true.
    bool commitMessage(Message* message, int32_t eventType);
    // Gives the buffer back unsent and counts the event as discarded for type; always true.
    bool rollbackMessage(Message* message, int32_t eventType);

    // The write family: true when the values were appended. A null message answers false. Each is
    // inlined into its caller (the exports).
    __attribute__((always_inline)) static bool writeByte(Message* message, int32_t value) {
        return append(message, [&](Message& m) { m.putByte(static_cast<uint8_t>(value)); });
    }
    __attribute__((always_inline)) static bool writeByte2(Message* message, int32_t a, int32_t b) {
        return append(message, [&](Message& m) { m.putBytes2(static_cast<uint8_t>(a), static_cast<uint8_t>(b)); });
    }
    __attribute__((always_inline)) static bool writeByte3(Message* message, int32_t a, int32_t b, int32_t c) {
        return append(message, [&](Message& m) {
            m.putBytes3(static_cast<uint8_t>(a), static_cast<uint8_t>(b), static_cast<uint8_t>(c));
        });
    }
    __attribute__((always_inline)) static bool writeShort(Message* message, int32_t value) {
        return append(message, [&](Message& m) { m.putShort(static_cast<int16_t>(value)); });
    }
    __attribute__((always_inline)) static bool writeInt(Message* message, int32_t value) {
        return append(message, [&](Message& m) { m.putInt(value); });
    }
    __attribute__((always_inline)) static bool writeInt2(Message* message, int32_t a, int32_t b) {
        return append(message, [&](Message& m) { m.putInt2(a, b); });
    }
    __attribute__((always_inline)) static bool writeVarInt(Message* message, int32_t value) {
        return append(message, [&](Message& m) { m.putVarInt(value); });
    }
    __attribute__((always_inline)) static bool writeVarInt2(Message* message, int32_t a, int32_t b) {
        return append(message, [&](Message& m) { m.putVarInt2(a, b); });
    }
    __attribute__((always_inline)) static bool writeVarUInt(Message* message, uint32_t value) {
        return append(message, [&](Message& m) { m.putUnsignedVarInt(value); });
    }
    __attribute__((always_inline)) static bool writeLong(Message* message, int64_t value) {
        return append(message, [&](Message& m) { m.putLong(value); });
    }

    // Runs the appends of one write (the put calls of the message, in order): false when message
    // is null or an append found no further chunk (any standard exception), the bytes before it
    // staying in the message. Inlined into every write: its try costs nothing until a throw.
    template <typename Appends>
    __attribute__((always_inline)) static bool append(Message* message, Appends&& appends) noexcept {
        if (message == nullptr) return false;
        try {
            appends(*message);
            return true;
        } catch (const std::exception&) {
            return false;
        } catch (...) {
            return false;
        }
    }

    // Four bytes reserved in the message, their address as an integer; -1 when they could not be
    // reserved.
    static int64_t skipInt(Message* message);
    // Stores value big-endian at an address skipInt gave; answers value.
    static int32_t fixupInt(int64_t address, int32_t value);

private:
    bool isDebugEventSender() const;
};

}  // namespace technology::dotnet::managed
