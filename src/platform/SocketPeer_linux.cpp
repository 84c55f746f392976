#include "platform/SocketPeer.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace platform {

bool hasPeerClosed(int64_t socket) {
    if (socket < 0) return false;
    pollfd waiting{static_cast<int>(socket), POLLIN | POLLRDHUP, 0};
    int ready = 0;
    do {
        ready = poll(&waiting, 1, 0);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0 || (waiting.revents & POLLNVAL) != 0) return false;
    char byte = 0;
    ssize_t got = 0;
    do {
        got = recv(static_cast<int>(socket), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got == 0) return true;
    return got < 0 && errno != EAGAIN && errno != EWOULDBLOCK;
}

}  // namespace platform
