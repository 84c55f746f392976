#include "platform/DatagramSocket.h"

#include <linux/sock_diag.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <cstring>

namespace platform {

int64_t sendDatagram(int64_t socket, const uint8_t* bytes, uint64_t size, int32_t& errorNumber) {
    errorNumber = 0;
    ssize_t sent;
    do {
        sent = ::send(static_cast<int>(socket), bytes, static_cast<size_t>(size), MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) errorNumber = errno;
    return sent;
}

bool enableDropCount(int64_t socket) {
    const int on = 1;
    return setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on) == 0;
}

bool readDropCount(int64_t socket, uint32_t& dropCount) {
    uint32_t values[SK_MEMINFO_VARS] = {};
    socklen_t length = sizeof values;
    if (getsockopt(static_cast<int>(socket), SOL_SOCKET, SO_MEMINFO, values, &length) != 0 ||
        length < (SK_MEMINFO_DROPS + 1) * sizeof(uint32_t)) {
        return false;
    }
    dropCount = values[SK_MEMINFO_DROPS];
    return true;
}

int32_t receiveDatagram(int64_t socket, uint8_t* buffer, uint64_t capacity, int32_t timeoutMillis,
                        ReceivedDatagram& received, int32_t& errorNumber) {
    received = ReceivedDatagram();
    errorNumber = 0;
    pollfd wait{static_cast<int>(socket), POLLIN, 0};
    const int ready = poll(&wait, 1, timeoutMillis);
    if (ready == 0 || (ready < 0 && errno == EINTR)) return 0;
    if (ready < 0) {
        errorNumber = errno;
        return -1;
    }
    iovec vector{buffer, static_cast<size_t>(capacity)};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint32_t))];
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // MSG_TRUNC: the answer is the datagram's own length, not what fitted.
    const ssize_t length = recvmsg(static_cast<int>(socket), &message, MSG_TRUNC | MSG_DONTWAIT);
    if (length < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
        errorNumber = errno;
        return -1;
    }
    received.length = static_cast<uint64_t>(length);
    received.truncated = (message.msg_flags & MSG_TRUNC) != 0 || received.length > capacity;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SO_RXQ_OVFL &&
            header->cmsg_len >= CMSG_LEN(sizeof(uint32_t))) {
            std::memcpy(&received.dropCount, CMSG_DATA(header), sizeof(uint32_t));
            received.dropCountKnown = true;
        }
    }
    return 1;
}

}  // namespace platform
