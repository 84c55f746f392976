// Writes the send buffer to the event channel's connection with one exact send.
#pragma once

#include <atomic>
#include <cstdint>

#include "agent/communication/SendStrategy.h"

namespace util {
class Connection;
}

namespace technology {
namespace shared {

using agent::communication::ByteBuffer;
using agent::communication::EventChannel;

class NonBlockingSendStrategy : public agent::communication::SendStrategy {
public:
    static constexpr int32_t SEND_BUFFER_BYTES = 131072;
    // How long a write with a listener waits for room at a time.
    static constexpr int ROOM_WAIT_MILLIS = 100;
    // A room at which a write is cut even where the listener would keep the bytes whole.
    static constexpr int64_t WHOLE_ROOM = SEND_BUFFER_BYTES / 4;
    // The room a write to the socket takes whole (platform::sendRoom's contract).
    using RoomProbe = int64_t (*)(int64_t socket, int waitMillis);

    // room: platform::sendRoom unless given (a test's probe).
    explicit NonBlockingSendStrategy(EventChannel* eventSender, RoomProbe room = nullptr);

    // Takes the channel's current connection and, on a socket connection, sets its send-buffer
    // size to SEND_BUFFER_BYTES.
    void attach() override;
    // 0 without a connection or without bytes; otherwise Connection::sendExact between the
    // channel's lock and unlock. The connection's exception propagates, with the buffer's
    // position after the bytes that went out before it. A send that finds the peer closed writes
    // one byte first, which ends it with the socket's error once the peer's reset has come.
    uint32_t send(ByteBuffer& buffer) override;
    // As send; with a listener each write on a socket takes only what the socket's buffer has
    // room for (sendRoom), so that what the listener is told before it is taken whole, and ends
    // where the listener keeps it whole (keepWhole) unless the room is WHOLE_ROOM or more; while
    // the room takes nothing whole the write waits for more, ROOM_WAIT_MILLIS at a time, telling
    // nothing; once the peer has closed (or abort closed the connection) a write of one byte
    // ends it with the socket's error.
    uint32_t send(ByteBuffer& buffer, agent::communication::WriteListener* listener) override;
    // Closes the attached connection, which ends a write blocked in the send thread.
    void abort() override;
    // From the attached connection, when it is a socket connection (plain TCP only).
    int64_t unacknowledgedBytes() override;
    int64_t lostAtClose() override;

    util::Connection* getConnection() const { return connection_.load(std::memory_order_acquire); }

private:
    std::atomic<util::Connection*> connection_{nullptr};  // not owned
    const RoomProbe room_;
};

}  // namespace shared
}  // namespace technology
