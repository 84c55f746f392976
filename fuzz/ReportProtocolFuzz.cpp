// The report reader over arbitrary datagrams: every refusal is a util::ConnectionError or a byte
// buffer exception, and no read leaves the datagram.
#include <cstdint>
#include <cstring>

#include <sanitizer/asan_interface.h>

#include "agent/communication/Buffer.h"
#include "support/FuzzRuntime.h"
#include "technology/webserver/report/ReportProtocol.h"
#include "util/ConnectionError.h"

namespace {

using technology::ws::ReportProtocol;

// Touches every text and blob it is given, so that an over-read shows under ASan.
class TouchingVisitor : public technology::ws::RequestVisitor {
public:
    void beginWebRequestEntry(uint64_t) override {}
    void endWebRequestEntry() override {}
    void beginWebRequestExit(uint64_t) override {}
    void endWebRequestExit() override {}
    void beginEndUserAction(uint64_t) override {}
    void endEndUserAction() override {}
    void beginMobileEndUserAction(uint64_t) override {}
    void endMobileEndUserAction() override {}
    void sendProxyEnter(const technology::ws::ProxyEnterReport&) override {}
    void sendProxyExit(const technology::ws::ProxyExitReport& r) override { sum_ += r.uri.length() + r.query.length(); }
    void sendSubAgentProperties(const technology::ws::SubAgentProperties& p) override { sum_ += p.properties.size(); }
    void sendWebserverMetrics(const technology::ws::WebserverMetricsReport&) override {}
    void sendSubAgentStatus(uint64_t, uint32_t) override {}
    void putString(uint16_t, const char* text) override { touch(text); }
    void putUtf8String(uint16_t, const char* text) override { touch(text); }
    void putStringPair(uint16_t, const char* name, const char* value) override {
        touch(name);
        touch(value);
    }
    void putLong(uint16_t, int64_t) override {}
    void putInt(uint16_t, int32_t) override {}
    // A blob carries its own length and may hold zero bytes, so it is read byte by byte up to that
    // length instead of through touch(). An empty blob reads nothing.
    void putBlob(uint16_t, const util::Bin& blob) override {
        for (uint32_t i = 0; i < blob.getLength(); ++i) sum_ += blob.getData()[i];
    }
    agent::communication::ByteBuffer* beginEventBlock() override { return &events_; }
    void ensureSpace() override {}
    void endEventBlock() override {}

    // Gives the reads somewhere to go. The total is not checked, and unsigned wraparound is well
    // defined.
    uint64_t sum_ = 0;

private:
    // strlen reads up to and including the terminator, so a text without one runs on into whatever
    // follows it. Null is skipped because strlen must not be given it.
    void touch(const char* text) {
        if (text != nullptr) sum_ += std::strlen(text);
    }
    agent::communication::ByteBuffer events_{1024};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::rootPool();
    // Keeps the copy inside the reader's storage and the poisoned length from wrapping: at
    // CAPACITY + 1 the unsigned subtraction below would give a huge value. An empty input is let
    // through and still gets one parse call.
    if (size > ReportProtocol::CAPACITY) return 0;
    // One reader serves all inputs, so each run has to hand its storage back unpoisoned and its
    // parse state reset.
    static ReportProtocol reader(nullptr, nullptr);
    std::memcpy(reader.getStorage(), data, size);
    reader.prepareParse(static_cast<uint32_t>(size));
    // The storage behind the datagram must never be read.
    ASAN_POISON_MEMORY_REGION(reader.getStorage() + size, ReportProtocol::CAPACITY - size);
    TouchingVisitor visitor;
    // Either expected refusal ends the parse but still falls through to the cleanup below. Any
    // other exception leaves the function and ends the run as a finding.
    try {
        uint32_t remaining = 0;
        // One datagram can hold several records. Each parse call reports through remaining whether
        // to go on, and the first call is made unconditionally.
        do {
            reader.parse(&visitor, &remaining);
        } while (remaining > 0);
    } catch (const util::ConnectionError&) {
    } catch (const agent::communication::Buffer::BufferCorruptionException&) {
    }
    // Must happen before the next input is copied in: after a 10-byte datagram, a 200-byte one
    // would otherwise write bytes 10 to 199 into poisoned memory.
    ASAN_UNPOISON_MEMORY_REGION(reader.getStorage() + size, ReportProtocol::CAPACITY - size);
    reader.resetAfterParse();
    return 0;
}
