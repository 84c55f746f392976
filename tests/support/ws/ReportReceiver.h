// The receiving end of a sub-agent's report datagrams, for tests: a UDP socket on 127.0.0.1, the
// report reader, and a visitor that records every call it receives as one line of text, so that
// what a sub-agent sent can be printed and compared.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "technology/webserver/report/ReportProtocol.h"

namespace testsupport {

// One line per call: the operation's name and its arguments, texts in brackets, null as "null",
// bytes of 0x80 and above as "\xNN".
class RecordingVisitor : public technology::ws::RequestVisitor {
public:
    RecordingVisitor();

    void beginWebRequestEntry(uint64_t slaveId) override;
    void endWebRequestEntry() override;
    void beginWebRequestExit(uint64_t slaveId) override;
    void endWebRequestExit() override;
    void beginEndUserAction(uint64_t slaveId) override;
    void endEndUserAction() override;
    void beginMobileEndUserAction(uint64_t slaveId) override;
    void endMobileEndUserAction() override;
    void sendProxyEnter(const technology::ws::ProxyEnterReport& report) override;
    void sendProxyExit(const technology::ws::ProxyExitReport& report) override;
    void sendSubAgentProperties(const technology::ws::SubAgentProperties& properties) override;
    void sendWebserverMetrics(const technology::ws::WebserverMetricsReport& report) override;
    void sendSubAgentStatus(uint64_t slaveId, uint32_t status) override;
    // Recorded as "string": the reader hands every typed text to putUtf8String.
    void putString(uint16_t key, const char* text) override;
    void putUtf8String(uint16_t key, const char* text) override;
    void putStringPair(uint16_t key, const char* name, const char* value) override;
    void putLong(uint16_t key, int64_t value) override;
    void putInt(uint16_t key, int32_t value) override;
    void putBlob(uint16_t key, const util::Bin& blob) override;
    agent::communication::ByteBuffer* beginEventBlock() override;
    void ensureSpace() override;
    void endEventBlock() override;

    const std::vector<std::string>& lines() const { return lines_; }
    std::string text() const;
    void clear() { lines_.clear(); }

private:
    void add(std::string line) { lines_.push_back(std::move(line)); }

    std::vector<std::string> lines_;
    agent::communication::ByteBuffer events_;
};

// The datagram read by a ReportProtocol into a RecordingVisitor: its lines, or on a refusal one
// line "refused <status>: <message>" (status 0 for the byte buffer's exceptions).
std::string describeReport(const std::vector<uint8_t>& datagram);

class ReportReceiver {
public:
    // Binds an ephemeral port on 127.0.0.1; aborts the test program when it cannot.
    ReportReceiver();
    ~ReportReceiver();
    ReportReceiver(const ReportReceiver&) = delete;
    ReportReceiver& operator=(const ReportReceiver&) = delete;

    uint16_t port() const { return port_; }
    // The next datagram, waiting at most timeoutMillis; false when none came.
    // sourcePort (when not null): the port the datagram came from.
    bool receive(std::vector<uint8_t>& datagram, int timeoutMillis = 5000, uint16_t* sourcePort = nullptr);
    // The description (describeReport) of the next datagram whose first line begins with begin
    // and that holds part, skipping the others, waiting at most timeoutSeconds; empty when none
    // came.
    std::string awaitRecord(const std::string& begin, const std::string& part = std::string(),
                            int timeoutSeconds = 30);

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

}  // namespace testsupport
