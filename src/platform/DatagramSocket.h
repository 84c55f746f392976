// Sending a datagram on a connected socket without waiting, and receiving datagrams with what the
// kernel knows about them: the true length of a datagram cut to the buffer, and the count of
// datagrams the socket dropped for want of room.
#pragma once

#include <cstdint>

namespace platform {

struct ReceivedDatagram {
    uint64_t length = 0;     // the datagram's own length, also when it was longer than the buffer
    bool truncated = false;  // longer than the buffer: only the buffer's bytes arrived
    bool dropCountKnown = false;
    uint32_t dropCount = 0;  // the socket's drops since it was made (wraps at 2^32)
    uint16_t sourcePort = 0;  // the sender's port (IPv4 or IPv6), 0 when unknown
};

// Sends size bytes as one datagram on socket (an OS descriptor, connected) without waiting for
// room (MSG_DONTWAIT) and without SIGPIPE; retried when a signal interrupts it. The bytes sent, or
// -1 with errorNumber holding errno (EAGAIN when the send buffer is full).
int64_t sendDatagram(int64_t socket, const uint8_t* bytes, uint64_t size, int32_t& errorNumber);

// The local port the socket (an OS descriptor) is bound to; 0 when it has none or the system
// cannot tell.
uint16_t localPort(int64_t socket);

// Asks the kernel to hand the socket's drop count along with every datagram (SO_RXQ_OVFL). False
// when the system has no such count.
bool enableDropCount(int64_t socket);

// The socket's drops since it was made, read at once (SO_MEMINFO); false when the system cannot
// tell. A datagram carries the count as it was when the datagram was queued, so drops after the
// last queued datagram show only here.
bool readDropCount(int64_t socket, uint32_t& dropCount);

// Where one datagram of a batch goes: capacity bytes at buffer, and what the kernel told.
struct DatagramSlot {
    uint8_t* buffer = nullptr;
    uint64_t capacity = 0;
    ReceivedDatagram received;
};

// The most datagrams one receiveDatagrams call takes.
constexpr uint32_t DATAGRAM_BATCH_MAXIMUM = 64;

// Waits at most timeoutMillis for a datagram on socket (an OS descriptor), then receives what is
// queued, at most count (and DATAGRAM_BATCH_MAXIMUM) datagrams, one into each slot in arrival
// order. The number received; 0 when none came in time (or a signal interrupted the wait), -1 on
// an error (errorNumber holds errno).
int32_t receiveDatagrams(int64_t socket, DatagramSlot* slots, uint32_t count, int32_t timeoutMillis,
                         int32_t& errorNumber);

}  // namespace platform
