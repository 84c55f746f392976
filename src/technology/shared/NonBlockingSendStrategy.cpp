#include "technology/shared/NonBlockingSendStrategy.h"

#include <apr_network_io.h>
#include <apr_time.h>

#include "agent/communication/ByteBuffer.h"
#include "agent/communication/EventChannel.h"
#include "platform/SocketPeer.h"
#include "util/ConnectionError.h"
#include "util/SocketConnection.h"

namespace technology {
namespace shared {

using namespace agent::communication;

namespace {

// The wait between two looks at a room too small for the write.
constexpr apr_interval_time_t ROOM_STEP_MICROS = 1000;

// Holds the channel's write lock for one send, released on every exit.
class ChannelGuard {
public:
    explicit ChannelGuard(EventChannel* channel) : channel_(channel) {
        if (channel_ != nullptr) channel_->lock();
    }
    ~ChannelGuard() {
        if (channel_ != nullptr) channel_->unlock();
    }
    ChannelGuard(const ChannelGuard&) = delete;
    ChannelGuard& operator=(const ChannelGuard&) = delete;

private:
    EventChannel* channel_;
};

}  // namespace

NonBlockingSendStrategy::NonBlockingSendStrategy(EventChannel* eventSender, RoomProbe room)
    : SendStrategy(eventSender), room_(room != nullptr ? room : platform::sendRoom) {}

void NonBlockingSendStrategy::attach() {
    EventChannel* channel = getEventSender();
    util::Connection* connection = channel != nullptr ? channel->getConnection() : nullptr;
    if (auto* socket = dynamic_cast<util::SocketConnection*>(connection)) {
        socket->setSocketOption(APR_SO_SNDBUF, SEND_BUFFER_BYTES);
        // What the close of this connection leaves unsent is counted as dropped: it must never
        // arrive afterwards.
        socket->countLossAtClose();
    }
    connection_.store(connection, std::memory_order_release);
    SendStrategy::attach();
}

uint32_t NonBlockingSendStrategy::send(ByteBuffer& buffer) { return send(buffer, nullptr); }

uint32_t NonBlockingSendStrategy::send(ByteBuffer& buffer, WriteListener* listener) {
    util::Connection* connection = getConnection();
    if (connection == nullptr || buffer.remaining() == 0) return 0;
    const uint32_t n = buffer.remaining();
    {
        ChannelGuard guard(getEventSender());
        int64_t handle = -1;
        if (auto* socket = dynamic_cast<util::SocketConnection*>(connection)) {
            try {
                handle = socket->getOsSocketFD();
            } catch (const util::ConnectionError&) {
            }
        }
        // The collector sends nothing on this channel after the handshake, so an end of input
        // means it has gone. The send's first write is then one byte, which fails with the
        // socket's own error once the peer's reset has come (that close counts what the peer
        // never acknowledged); closing here, before the reset, took all of it as delivered.
        bool peerClosed = handle >= 0 && platform::hasPeerClosed(handle);
        if (!connection->isConnected()) {
            throw util::ConnectionError("sendExact() ... not connected", util::Connection::SOCKET_NOT_AVAILABLE);
        }
        connection->flush();
        // Piece by piece, so that a failure leaves the position after the bytes that went out:
        // the records before it reached the collector.
        const char* bytes = reinterpret_cast<const char*>(buffer.array());
        while (buffer.remaining() > 0) {
            apr_size_t count = peerClosed ? 1 : buffer.remaining();
            peerClosed = false;
            if (listener != nullptr) {
                const uint32_t at = buffer.position();
                // The listener is told a write only once the socket has room for it: a write
                // told and then left waiting for room would be lost by a kill during the wait.
                for (;;) {
                    const int64_t room = handle >= 0 ? room_(handle, ROOM_WAIT_MILLIS) : -1;
                    if (room < 0 || static_cast<uint64_t>(room) >= count) break;
                    const uint32_t end = listener->keepWhole(at, at + static_cast<uint32_t>(room));
                    if (end > at) {
                        count = end - at;
                        break;
                    }
                    // A room this large that still ends no write whole is cut where it ends.
                    if (room >= WHOLE_ROOM) {
                        count = static_cast<apr_size_t>(room);
                        break;
                    }
                    // A peer gone or a connection closed meanwhile: a byte's write fails with the
                    // socket's own error, whose close counts what the peer never acknowledged.
                    if (platform::hasPeerClosed(handle) || !connection->isConnected()) {
                        count = 1;
                        break;
                    }
                    // Some room, too little: the probe waits only while there is none.
                    if (room > 0) apr_sleep(ROOM_STEP_MICROS);
                }
                listener->onWriting(at + static_cast<uint32_t>(count));
            }
            connection->sendExactOnce(bytes + buffer.position(), &count);
            if (count > buffer.remaining()) count = buffer.remaining();
            buffer.setPosition(buffer.position() + static_cast<uint32_t>(count));
        }
    }
    buffer.clear();
    return n;
}

void NonBlockingSendStrategy::abort() {
    util::Connection* connection = getConnection();
    if (connection != nullptr) connection->close();
}

int64_t NonBlockingSendStrategy::unacknowledgedBytes() {
    auto* socket = dynamic_cast<util::SocketConnection*>(getConnection());
    return socket != nullptr ? socket->getUnacknowledgedBytes() : -1;
}

int64_t NonBlockingSendStrategy::lostAtClose() {
    auto* socket = dynamic_cast<util::SocketConnection*>(getConnection());
    return socket != nullptr ? socket->getLostAtClose() : -1;
}

}  // namespace shared
}  // namespace technology
