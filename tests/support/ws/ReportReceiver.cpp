/*
 * Receives UDP datagrams on a loopback port and turns them into text that a test can search.
 * describeReport copies a datagram into a ReportProtocol and lets it parse into a
 * RecordingVisitor, which adds one line per callback in the order of the calls. A datagram the
 * parser rejects becomes a "refused" text instead of an exception. ReportReceiver owns the socket,
 * and awaitRecord joins the two halves by describing each datagram it receives until one matches.
 */
#include "support/ws/ReportReceiver.h"

#include <chrono>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "agent/communication/Buffer.h"
#include "util/ConnectionError.h"

namespace testsupport {

using technology::ws::ReportProtocol;

namespace {

// Null gives a bare null, while an empty string gives "[]", so the two stay distinct. Control
// bytes and bytes from 0x80 up are written in hex: a line break becomes \x0A, which keeps each
// recorded call on one line, and a two-byte UTF-8 character shows as two escapes.
std::string quoted(const char* text) {
    if (text == nullptr) return "null";
    std::string out = "[";
    for (const char* p = text; *p != 0; ++p) {
        const uint8_t b = static_cast<uint8_t>(*p);
        if (b >= 0x80 || b < 0x20) {
            char hex[8];
            std::snprintf(hex, sizeof(hex), "\\x%02X", b);
            out += hex;
        } else {
            out += static_cast<char>(b);
        }
    }
    return out + "]";
}

// Goes through c_str, so the text ends at the first zero byte.
std::string quoted(const util::String& text) { return quoted(text.c_str()); }

std::string number(uint64_t v) { return std::to_string(v); }

}  // namespace

// The event buffer is as large as the size to which describeReport cuts a datagram.
RecordingVisitor::RecordingVisitor() : events_(ReportProtocol::CAPACITY) {}

void RecordingVisitor::beginWebRequestEntry(uint64_t id) { add("beginWebRequestEntry " + number(id)); }
void RecordingVisitor::endWebRequestEntry() { add("endWebRequestEntry"); }
void RecordingVisitor::beginWebRequestExit(uint64_t id) { add("beginWebRequestExit " + number(id)); }
void RecordingVisitor::endWebRequestExit() { add("endWebRequestExit"); }
void RecordingVisitor::beginEndUserAction(uint64_t id) { add("beginEndUserAction " + number(id)); }
void RecordingVisitor::endEndUserAction() { add("endEndUserAction"); }
void RecordingVisitor::beginMobileEndUserAction(uint64_t id) { add("beginMobileEndUserAction " + number(id)); }
void RecordingVisitor::endMobileEndUserAction() { add("endMobileEndUserAction"); }

// The fields carry no names in the line, so their order is the format: text that is matched
// against these lines depends on it.
void RecordingVisitor::sendProxyEnter(const technology::ws::ProxyEnterReport& r) {
    add("sendProxyEnter " + number(r.id) + " " + number(r.start) + " " + number(r.cpuTime) + " " +
        number(r.sequenceNumber) + " " + number(r.tagNumber) + " " + number(r.subAgentId) + " " +
        number(r.requestTagNumber) + " " + number(r.constant) + " " + number(r.originAgentId) + " " +
        number(r.originTagId));
}

void RecordingVisitor::sendProxyExit(const technology::ws::ProxyExitReport& r) {
    add("sendProxyExit " + number(r.id) + " " + number(r.end) + " " + number(r.cpuTime) + " " +
        number(r.sequenceNumber) + " " + number(r.tagNumber) + " " + number(r.sharedCounter) + " " + quoted(r.uri) +
        " " + quoted(r.query) + " " + quoted(r.method) + " " + number(r.status));
}

// The properties come in braces as [name]=[value]; in the order of the container, followed by the
// plain numbers. With no properties the braces remain, empty.
void RecordingVisitor::sendSubAgentProperties(const technology::ws::SubAgentProperties& p) {
    std::string line = "sendSubAgentProperties " + number(p.id) + " " + quoted(p.name) + " {";
    for (const auto& [name, value] : p.properties) line += quoted(name.c_str()) + "=" + quoted(value.c_str()) + ";";
    line += "}";
    for (uint64_t v : p.values) line += " " + number(v);
    add(line);
}

void RecordingVisitor::sendWebserverMetrics(const technology::ws::WebserverMetricsReport& r) {
    std::string line = "sendWebserverMetrics " + number(r.id) + " " + number(r.requests) + " " + number(r.bytes) + " " +
                       number(r.idleWorkers) + " " + number(r.busyWorkers) + " " + number(r.maxWorkers) + " " +
                       number(r.startTime) + " " + number(r.sampleTime) + " " + number(r.uptime);
    for (uint32_t v : r.extra) line += " " + number(v);
    add(line);
}

void RecordingVisitor::sendSubAgentStatus(uint64_t id, uint32_t status) {
    add("sendSubAgentStatus " + number(id) + " " + number(status));
}

void RecordingVisitor::putString(uint16_t key, const char* text) { add("string " + number(key) + " " + quoted(text)); }
// Recorded with the same word as putString, so the text does not show which of the two was called.
void RecordingVisitor::putUtf8String(uint16_t key, const char* text) {
    add("string " + number(key) + " " + quoted(text));
}
void RecordingVisitor::putStringPair(uint16_t key, const char* name, const char* value) {
    add("pair " + number(key) + " " + quoted(name) + " " + quoted(value));
}
// The signed value does not go through number, which takes an unsigned argument and would print -1
// as 18446744073709551615.
void RecordingVisitor::putLong(uint16_t key, int64_t value) { add("long " + number(key) + " " + std::to_string(value)); }
void RecordingVisitor::putInt(uint16_t key, int32_t value) { add("int " + number(key) + " " + std::to_string(value)); }

// The length stands before the bytes, so an empty blob is visible too: key 5 with the bytes 0a and
// ff gives "blob 5 2:0aff".
void RecordingVisitor::putBlob(uint16_t key, const util::Bin& blob) {
    std::string line = "blob " + number(key) + " " + number(blob.getLength()) + ":";
    for (uint32_t i = 0; i < blob.getLength(); ++i) {
        char hex[4];
        std::snprintf(hex, sizeof(hex), "%02x", blob.getData()[i]);
        line += hex;
    }
    add(line);
}

// The caller gets a pointer to the visitor's own buffer, which must not be freed and is valid only
// as long as the visitor. endEventBlock reads the block back from it.
agent::communication::ByteBuffer* RecordingVisitor::beginEventBlock() {
    add("beginEventBlock");
    return &events_;
}

void RecordingVisitor::ensureSpace() { add("ensureSpace"); }

void RecordingVisitor::endEventBlock() {
    std::string line = "endEventBlock " + number(events_.limit()) + ":";
    // Runs from index 0 to the buffer's limit and ignores the current position, so the limit has
    // to mark the end of the block by the time of this call.
    for (uint32_t i = 0; i < events_.limit(); ++i) {
        char hex[4];
        std::snprintf(hex, sizeof(hex), "%02x", events_.array()[i]);
        line += hex;
    }
    add(line);
}

std::string RecordingVisitor::text() const {
    std::string out;
    for (const std::string& line : lines_) out += line + "\n";
    return out;
}

std::string describeReport(const std::vector<uint8_t>& datagram) {
    ReportProtocol reader(nullptr, nullptr);
    // A longer datagram is cut to the protocol's capacity, so the copy stays within its storage;
    // the parser then sees only the first part.
    const uint32_t size = static_cast<uint32_t>(datagram.size() < ReportProtocol::CAPACITY ? datagram.size()
                                                                                            : ReportProtocol::CAPACITY);
    // The data pointer of an empty vector may be null, which memcpy must not be given even for
    // zero bytes.
    if (size > 0) std::memcpy(reader.getStorage(), datagram.data(), size);
    reader.prepareParse(size);
    RecordingVisitor visitor;
    try {
        uint32_t remaining = 0;
        reader.parse(&visitor, &remaining);
    } catch (const util::ConnectionError& e) {
        // The lines recorded before the error are dropped: a refused datagram yields this text
        // alone. Buffer corruption is reported with code 0.
        return "refused " + std::to_string(e.getCode()) + ": " + e.getMessage();
    } catch (const agent::communication::Buffer::BufferCorruptionException& e) {
        return std::string("refused 0: ") + e.what();
    }
    return visitor.text();
}

ReportReceiver::ReportReceiver() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // Asks for 1 MiB, so that reports arriving while the test is busy can queue up. The system may
    // grant less without an error.
    int big = 1 << 20;
    // The address is bound with port 0, which lets the system choose a free one; getsockname then
    // writes the chosen port back into the same structure.
    if (fd_ < 0 || ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big)) != 0 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("ReportReceiver");
        std::abort();
    }
    port_ = ntohs(address.sin_port);
}

ReportReceiver::~ReportReceiver() {
    if (fd_ >= 0) ::close(fd_);
}

// Returns false both on a timeout and on an error. A negative timeout waits without limit, and an
// empty datagram counts as received, leaving the vector empty.
bool ReportReceiver::receive(std::vector<uint8_t>& datagram, int timeoutMillis, uint16_t* sourcePort) {
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, timeoutMillis) <= 0) return false;
    // Larger than the biggest UDP payload over IPv4, 65507 bytes, so no datagram is cut; the
    // vector shrinks to the real size afterwards.
    datagram.resize(65536);
    sockaddr_in source{};
    socklen_t length = sizeof source;
    const ssize_t n =
        ::recvfrom(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&source), &length);
    if (n < 0) return false;
    datagram.resize(static_cast<size_t>(n));
    if (sourcePort != nullptr) *sourcePort = length >= sizeof source ? ntohs(source.sin_port) : 0;
    return true;
}

// Datagrams that do not match are consumed and lost to later calls, so reports have to be awaited
// in the order in which they arrive. An empty result means the time ran out.
std::string ReportReceiver::awaitRecord(const std::string& begin, const std::string& part, int timeoutSeconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    while (std::chrono::steady_clock::now() < deadline) {
        std::vector<uint8_t> datagram;
        // The wait is cut into slices of one second to check the deadline in between, so the call
        // may last up to about a second longer than asked.
        if (!receive(datagram, 1000)) continue;
        const std::string record = describeReport(datagram);
        // begin must stand at the very start of the text, hence in the first recorded line, while
        // part may occur in any line of the same datagram.
        if (record.rfind(begin, 0) == 0 && record.find(part) != std::string::npos) return record;
    }
    return std::string();
}

}  // namespace testsupport
