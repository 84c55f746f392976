// The plain HTTP/1.1 side of the tests' own servers: a listener on 127.0.0.1 whose port is written
// to a file, one connection at a time, until a release file appears or the time is up; the head
// read and split into its first line and headers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

constexpr size_t MAX_HTTP_HEAD = 65536;

inline bool fileExists(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

inline bool sendAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Reads until the head's blank line (at most MAX_HTTP_HEAD bytes); the bytes after it stay in rest.
inline bool readHttpHead(int fd, std::string& head, std::string& rest) {
    std::string data;
    char buffer[4096];
    while (data.size() < MAX_HTTP_HEAD) {
        const size_t end = data.find("\r\n\r\n");
        if (end != std::string::npos) {
            head = data.substr(0, end + 2);
            rest = data.substr(end + 4);
            return true;
        }
        const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) return false;
        data.append(buffer, static_cast<size_t>(n));
    }
    return false;
}

// The first line of a head; its header lines are added to headers, the value's leading spaces cut.
inline std::string parseHttpHead(const std::string& head, HttpHeaders& headers) {
    size_t at = head.find("\r\n");
    const std::string first = head.substr(0, at);
    while (at != std::string::npos && at + 2 < head.size()) {
        const size_t next = head.find("\r\n", at + 2);
        const std::string line = head.substr(at + 2, next - at - 2);
        const size_t colon = line.find(':');
        if (colon != std::string::npos) {
            size_t value = colon + 1;
            while (value < line.size() && line[value] == ' ') ++value;
            headers.emplace_back(line.substr(0, colon), line.substr(value));
        }
        at = next;
    }
    return first;
}

// Serves connections one at a time with handle(client, port), which reads and answers; the
// connection is then shut down. True when releaseFile ended it, false on a set-up failure or
// when seconds passed first.
template <typename Handle>
bool serveOnLoopback(const std::string& portFile, const std::string& releaseFile, int seconds, Handle handle) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    if (listener < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(listener, 16) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        close(listener);
        return false;
    }
    const uint16_t port = ntohs(address.sin_port);
    const std::string temporary = portFile + ".tmp";
    if (FILE* out = std::fopen(temporary.c_str(), "w")) {
        std::fprintf(out, "%u", static_cast<unsigned>(port));
        std::fclose(out);
        std::rename(temporary.c_str(), portFile.c_str());
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    bool released = false;
    while (std::chrono::steady_clock::now() < deadline) {
        if (fileExists(releaseFile)) {
            released = true;
            break;
        }
        pollfd wait{listener, POLLIN, 0};
        if (poll(&wait, 1, 50) <= 0) continue;
        const int client = accept(listener, nullptr, nullptr);
        if (client < 0) continue;
        handle(client, port);
        shutdown(client, SHUT_WR);
        close(client);
    }
    close(listener);
    return released;
}

}  // namespace testsupport
