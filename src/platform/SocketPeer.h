// Whether the far end of a connected stream socket has gone.
#pragma once

#include <cstdint>

namespace platform {

// True when the peer of socket (an OS descriptor) has closed or reset the connection and no
// unread bytes come before the end: writing would only fill a buffer nobody reads. Never
// blocks; false when the socket is readable with data, idle, or not a valid descriptor.
bool hasPeerClosed(int64_t socket);

// The bytes a write to the stream socket takes whole at once: half the room its send buffer has
// (SO_MEMINFO; the rest is for the system's accounting of its buffers), after waiting up to
// waitMillis for some room while there is none. -1 when the system cannot tell.
int64_t sendRoom(int64_t socket, int waitMillis);

}  // namespace platform
