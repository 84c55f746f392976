#include "platform/SocketPeer.h"

#include <linux/sock_diag.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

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

int64_t unacknowledgedBytes(int64_t socket) {
    if (socket < 0) return -1;
    // write_seq - snd_una: unsent and unacknowledged bytes alike.
    int count = 0;
    if (ioctl(static_cast<int>(socket), SIOCOUTQ, &count) != 0 || count < 0) return -1;
    return count;
}

namespace {

// The system's TCP state of socket, -1 when it has none.
int tcpState(int64_t socket) {
    if (socket < 0) return -1;
    tcp_info info{};
    socklen_t length = sizeof(info);
    if (getsockopt(static_cast<int>(socket), IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return -1;
    return info.tcpi_state;
}

int64_t roomNow(int socket) {
    uint32_t values[SK_MEMINFO_VARS] = {};
    socklen_t length = sizeof values;
    if (getsockopt(socket, SOL_SOCKET, SO_MEMINFO, values, &length) != 0 ||
        length < sizeof(uint32_t) * (SK_MEMINFO_WMEM_QUEUED + 1)) {
        return -1;
    }
    const uint32_t limit = values[SK_MEMINFO_SNDBUF];
    const uint32_t queued = values[SK_MEMINFO_WMEM_QUEUED];
    return limit > queued ? (limit - queued) / 2 : 0;
}

}  // namespace

bool hasConnectionEnded(int64_t socket) { return tcpState(socket) == TCP_CLOSE; }

int64_t bytesLostOnReset(int64_t socket, bool finQueued) {
    const int state = tcpState(socket);
    if (state < 0) return -1;
    // Open: what was sent has reached the peer's system or is on its way ahead of the reset
    // (write_seq - snd_nxt is not). Ended: nothing more arrives (write_seq - snd_una).
    int count = 0;
    if (ioctl(static_cast<int>(socket), state == TCP_CLOSE ? SIOCOUTQ : SIOCOUTQNSD, &count) != 0 || count < 0) {
        return -1;
    }
    // A queued FIN takes the last sequence number: counted while not sent (open) or not
    // acknowledged (ended).
    if (finQueued && count > 0) --count;
    return count;
}

int64_t sendRoom(int64_t socket, int waitMillis) {
    if (socket < 0) return -1;
    const int64_t room = roomNow(static_cast<int>(socket));
    if (room != 0 || waitMillis <= 0) return room;
    pollfd waiting{static_cast<int>(socket), POLLOUT, 0};
    int ready = 0;
    do {
        ready = poll(&waiting, 1, waitMillis);
    } while (ready < 0 && errno == EINTR);
    return roomNow(static_cast<int>(socket));
}

}  // namespace platform
