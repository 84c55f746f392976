/*
 * Blocking IPv4 socket helpers for 127.0.0.1. The port finders bind port 0, ask the kernel which
 * port it picked and close the socket again; httpGet sends one request and collects bytes until
 * the peer closes, and httpBody cuts the head off such a response.
 */
#include "support/base/HttpGet.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

namespace {

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

int freePort(int type) {
    int fd = socket(AF_INET, type, 0);
    if (fd < 0) return -1;
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof(address);
    int port = -1;
    // getsockname overwrites address with the kernel's choice, in network byte order. A failure of
    // either call leaves port at -1.
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    close(fd);
    return port;
}

}  // namespace

int freeLoopbackPort() { return freePort(SOCK_STREAM); }

int freeLoopbackUdpPort() { return freePort(SOCK_DGRAM); }

std::string httpGet(int port, const std::string& path, int timeoutSeconds, const std::string& headers) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return "";
    timeval timeout{timeoutSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    std::string response;
    sockaddr_in address = loopback(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
        // HTTP/1.0 without keep-alive has the server close after its answer, which ends the read
        // loop below. The last "\r\n" is the blank line that ends the head.
        const std::string request = "GET " + path + " HTTP/1.0\r\nHost: localhost\r\n" + headers + "\r\n";
        if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
            char buffer[4096];
            // A timeout or error ends the loop like the end of the stream does, so the response
            // can be partial.
            for (ssize_t n; (n = read(fd, buffer, sizeof(buffer))) > 0;)
                response.append(buffer, static_cast<size_t>(n));
        }
    }
    close(fd);
    return response;
}

std::string httpBody(const std::string& response) {
    const size_t end = response.find("\r\n\r\n");
    return end == std::string::npos ? "" : response.substr(end + 4);
}

}  // namespace testsupport
