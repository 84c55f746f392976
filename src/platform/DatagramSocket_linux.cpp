/*
 * Wraps the socket calls for datagrams and reports failures through return values. Sending never
 * waits for room; receiving waits once in poll and then drains what is queued with a single
 * recvmmsg. The drop count has two routes: enableDropCount makes the kernel attach it to
 * datagrams, where receiveDatagrams picks it up, while readDropCount asks the socket directly. No
 * state is kept between calls.
 */
#include "platform/DatagramSocket.h"

#include <linux/sock_diag.h>
#include <netinet/in.h>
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
    // errno means something only after a failure, so it is read here and errorNumber otherwise
    // stays 0.
    if (sent < 0) errorNumber = errno;
    return sent;
}

uint16_t localPort(int64_t socket) {
    // Large enough for an address of either family; the family and the returned length are checked
    // before a port is read from it.
    sockaddr_storage address;
    socklen_t length = sizeof address;
    if (socket < 0 || getsockname(static_cast<int>(socket), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return 0;
    }
    if (address.ss_family == AF_INET && length >= sizeof(sockaddr_in)) {
        // The port is in network byte order: the bytes 0x1F 0x90 give 8080.
        return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
    }
    if (address.ss_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
    }
    return 0;
}

bool enableDropCount(int64_t socket) {
    const int on = 1;
    return setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on) == 0;
}

bool readDropCount(int64_t socket, uint32_t& dropCount) {
    uint32_t values[SK_MEMINFO_VARS] = {};
    socklen_t length = sizeof values;
    // The kernel sets length to the bytes it filled in. The drop count is used only when its entry
    // lies within them; the + 1 turns its index into a number of entries.
    if (getsockopt(static_cast<int>(socket), SOL_SOCKET, SO_MEMINFO, values, &length) != 0 ||
        length < (SK_MEMINFO_DROPS + 1) * sizeof(uint32_t)) {
        return false;
    }
    dropCount = values[SK_MEMINFO_DROPS];
    return true;
}

int32_t receiveDatagrams(int64_t socket, DatagramSlot* slots, uint32_t count, int32_t timeoutMillis,
                         int32_t& errorNumber) {
    errorNumber = 0;
    // The arrays below are sized for the maximum, so a larger request is cut to it; the caller
    // calls again for the rest.
    if (count > DATAGRAM_BATCH_MAXIMUM) count = DATAGRAM_BATCH_MAXIMUM;
    if (count == 0) return 0;
    pollfd wait{static_cast<int>(socket), POLLIN, 0};
    const int ready = poll(&wait, 1, timeoutMillis);
    if (ready == 0 || (ready < 0 && errno == EINTR)) return 0;
    if (ready < 0) {
        errorNumber = errno;
        return -1;
    }
    // Room for one 32-bit control value, the drop count, aligned because the kernel puts a cmsghdr
    // at its start.
    struct Control {
        alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(uint32_t))];
    };
    iovec vectors[DATAGRAM_BATCH_MAXIMUM];
    Control controls[DATAGRAM_BATCH_MAXIMUM];
    sockaddr_storage sources[DATAGRAM_BATCH_MAXIMUM];
    mmsghdr messages[DATAGRAM_BATCH_MAXIMUM];
    for (uint32_t i = 0; i < count; ++i) {
        // Clears what an earlier batch left, also in slots that receive nothing this time.
        slots[i].received = ReceivedDatagram();
        vectors[i] = iovec{slots[i].buffer, static_cast<size_t>(slots[i].capacity)};
        messages[i] = mmsghdr{};
        messages[i].msg_hdr.msg_iov = &vectors[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        messages[i].msg_hdr.msg_control = controls[i].bytes;
        messages[i].msg_hdr.msg_controllen = sizeof controls[i].bytes;
        messages[i].msg_hdr.msg_name = &sources[i];
        messages[i].msg_hdr.msg_namelen = sizeof sources[i];
    }
    // MSG_TRUNC: each length is the datagram's own, not what fitted. An error after the first
    // datagram comes back on the next call.
    const int got = recvmmsg(static_cast<int>(socket), messages, count, MSG_TRUNC | MSG_DONTWAIT, nullptr);
    if (got < 0) {
        // poll saying ready is no promise: another reader may have taken the datagram in between.
        // That counts as nothing received, not as an error.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
        errorNumber = errno;
        return -1;
    }
    for (int i = 0; i < got; ++i) {
        msghdr& message = messages[i].msg_hdr;
        ReceivedDatagram& received = slots[i].received;
        received.length = messages[i].msg_len;
        // A 1500-byte datagram in a slot of 1000 gives length 1500 and truncated true, so a reader
        // of the buffer must stop at capacity, not at length.
        received.truncated = (message.msg_flags & MSG_TRUNC) != 0 || received.length > slots[i].capacity;
        if (message.msg_namelen >= sizeof(sockaddr_in) && sources[i].ss_family == AF_INET) {
            received.sourcePort = ntohs(reinterpret_cast<const sockaddr_in*>(&sources[i])->sin_port);
        } else if (message.msg_namelen >= sizeof(sockaddr_in6) && sources[i].ss_family == AF_INET6) {
            received.sourcePort = ntohs(reinterpret_cast<const sockaddr_in6*>(&sources[i])->sin6_port);
        }
        // Without a drop count message on the datagram, dropCountKnown stays false and dropCount
        // says nothing.
        for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
             header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SO_RXQ_OVFL &&
                header->cmsg_len >= CMSG_LEN(sizeof(uint32_t))) {
                // Copied bytewise, since CMSG_DATA need not be aligned for a uint32_t.
                std::memcpy(&received.dropCount, CMSG_DATA(header), sizeof(uint32_t));
                received.dropCountKnown = true;
            }
        }
    }
    return got;
}

}  // namespace platform
