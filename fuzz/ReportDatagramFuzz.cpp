// The master's handling of one received datagram: the traffic file's masked copy and the parse of
// every record into the master's collecting visitor. Refusals are a util::ConnectionError or a
// byte buffer exception, no read leaves the datagram, and a masked copy reads back whole.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <sanitizer/asan_interface.h>

#include "agent/communication/Buffer.h"
#include "support/FuzzRuntime.h"
#include "technology/webserver/report/ReportProtocol.h"
#include "util/ConnectionError.h"
#include "wsmaster/WebserverAgentListener.h"
#include "wsmaster/WebserverEventSenderRequestVisitor.h"

namespace {

using technology::ws::ReportProtocol;

// Parses every record of the datagram; false when one was refused.
bool parseAll(ReportProtocol& reader, technology::ws::RequestVisitor& visitor) {
    try {
        uint32_t remaining = 0;
        do {
            reader.parse(&visitor, &remaining);
        } while (remaining > 0);
    } catch (const util::ConnectionError&) {
        return false;
    } catch (const agent::communication::Buffer::BufferCorruptionException&) {
        return false;
    }
    return true;
}

// Takes every call; the masked copy must read back whole through it.
class AcceptingVisitor : public technology::ws::RequestVisitor {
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
    void sendProxyExit(const technology::ws::ProxyExitReport&) override {}
    void sendSubAgentProperties(const technology::ws::SubAgentProperties&) override {}
    void sendWebserverMetrics(const technology::ws::WebserverMetricsReport&) override {}
    void sendSubAgentStatus(uint64_t, uint32_t) override {}
    void putString(uint16_t, const char*) override {}
    void putUtf8String(uint16_t, const char*) override {}
    void putStringPair(uint16_t, const char*, const char*) override {}
    void putLong(uint16_t, int64_t) override {}
    void putInt(uint16_t, int32_t) override {}
    void putBlob(uint16_t, const util::Bin&) override {}
    agent::communication::ByteBuffer* beginEventBlock() override { return &events_; }
    void ensureSpace() override {}
    void endEventBlock() override {}

private:
    agent::communication::ByteBuffer events_{ReportProtocol::CAPACITY};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::rootPool();
    if (size == 0 || size > ReportProtocol::CAPACITY) return 0;
    const std::vector<uint8_t> masked = agent::wsmaster::maskedTrafficCopy(data, static_cast<uint32_t>(size));

    static ReportProtocol reader(nullptr, nullptr);
    static agent::wsmaster::WebserverEventSenderRequestVisitor visitor;
    std::memcpy(reader.getStorage(), data, size);
    reader.prepareParse(static_cast<uint32_t>(size));
    // The storage behind the datagram must never be read.
    ASAN_POISON_MEMORY_REGION(reader.getStorage() + size, ReportProtocol::CAPACITY - size);
    parseAll(reader, visitor);
    ASAN_UNPOISON_MEMORY_REGION(reader.getStorage() + size, ReportProtocol::CAPACITY - size);
    reader.resetAfterParse();

    if (!masked.empty()) {
        std::memcpy(reader.getStorage(), masked.data(), masked.size());
        reader.prepareParse(static_cast<uint32_t>(masked.size()));
        static AcceptingVisitor accepting;
        if (!parseAll(reader, accepting)) std::abort();
        reader.resetAfterParse();
    }
    return 0;
}
