// Whether the far end of a connected stream socket has gone, and what it has taken of what was
// written.
#pragma once

#include <cstdint>

namespace platform {

// True when the peer of socket (an OS descriptor) has closed or reset the connection and no
// unread bytes come before the end: writing would only fill a buffer nobody reads. Never
// blocks; false when the socket is readable with data, idle, or not a valid descriptor.
bool hasPeerClosed(int64_t socket);

// Bytes written to a TCP socket that the peer has not acknowledged, whether sent or still queued;
// the count stays readable after the connection was reset. -1 when the system cannot tell (not a
// connected TCP socket, an invalid descriptor).
int64_t unacknowledgedBytes(int64_t socket);

// Whether the system has ended a TCP connection (reset by the peer, failed): nothing written to it
// reaches the peer any more. False for an open connection, one being closed, or when unknown.
bool hasConnectionEnded(int64_t socket);

// Bytes written to a TCP socket that never reach the peer if the socket is reset now: those the
// system has not sent yet, or, once the connection has ended, all the peer had not acknowledged.
// A FIN queued by a shut-down of this side while the connection was open (finQueued) is no byte
// written. -1 when the system cannot tell.
int64_t bytesLostOnReset(int64_t socket, bool finQueued);

// The bytes a write to the stream socket takes whole at once: half the room its send buffer has
// (SO_MEMINFO; the rest is for the system's accounting of its buffers), after waiting up to
// waitMillis for some room while there is none. -1 when the system cannot tell.
int64_t sendRoom(int64_t socket, int waitMillis);

}  // namespace platform
