// Whether the far end of a connected stream socket has gone.
#pragma once

#include <cstdint>

namespace platform {

// True when the peer of socket (an OS descriptor) has closed or reset the connection and no
// unread bytes come before the end: writing would only fill a buffer nobody reads. Never
// blocks; false when the socket is readable with data, idle, or not a valid descriptor.
bool hasPeerClosed(int64_t socket);

}  // namespace platform
