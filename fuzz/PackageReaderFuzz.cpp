// The instrumentation package reader over arbitrary package streams, walked as a connection's
// reader walks them: the first byte sets the agent's state (connected, active, the sub-agent
// registered, fine logging), the rest is the stream, copied to memory of its exact size so that
// a read past its end is a finding. Each processBlock must consume at least a package header and
// never more than remains; a refused package must be counted, and ends the stream. Messages are
// read with the protocol-07.02.00 classes and handled by the plain processor over the tests'
// doubles.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <sanitizer/lsan_interface.h>

#include "agent/communication/Buffer.h"
#include "support/FuzzRuntime.h"
#include "support/zagent/ProcessorDoubles.h"
#include "technology/zagent/protocol/InstrumentationProtocol.h"
#include "technology/zagent/base/InstrumentationProtocolError.h"
#include "util/ConnectionError.h"

namespace {

namespace oc = zagent::protocol::osr::communication;
namespace tz = testsupport::zagent;

struct World {
    World() : pool(fuzz::rootPool(), "PackageReaderFuzz") {
        agent.defaultFactory = &factory;
        host.log.log().setFileLevel(util::Log::SEVERE);
        unregistered->setRegistered(false);
        reader.collector = &collector;
        // The throttler keeps its entries in pool memory, which the leak checker does not scan:
        // every id the reader and the processor throttle is made here, with the checker off.
        // Found only through stray copies of their addresses, they were reported now and then.
        __lsan::ScopedDisabler lasting;
        for (const char* id : {"USS00004", "USS00005", "USS00006", "USS00007", "USS00008", "USS00011", "USS00013",
                               "USS00014", "ZREFUSED"}) {
            agent.getThrottler().shouldLog(util::String(id));
        }
    }
    util::AprPool pool;
    tz::SpaceHost host;
    tz::FakeAgent agent;
    zagent::handler::MessageHandler handler;  // handles nothing, keeps nothing
    tz::DecodingFactory factory{&handler};
    tz::TestCollector collector{host, 0x0123};
    tz::TestRegion* registered = tz::addRegion(collector, host, 0x0456);
    tz::TestRegion* unregistered = tz::addRegion(collector, host, 0x0789);
    tz::FakeReader reader;
};

// Made before the first input and destroyed at exit.
World& world() {
    static World made;
    return made;
}

[[noreturn]] void finding(const char* what) {
    std::fprintf(stderr, "finding: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    world();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 65536) return 0;
    World& w = world();
    const uint8_t mode = data[0];
    w.agent.connected = (mode & 1) == 0;
    w.agent.active = (mode & 2) == 0;
    w.registered->setRegistered((mode & 4) == 0);
    w.host.calls.clear();
    w.agent.log.log().setFileLevel((mode & 8) != 0 ? util::Log::FINE : util::Log::SEVERE);
    // A new throttle window for every input.
    w.agent.now += 3600LL * 1000 * 1000;

    std::vector<uint8_t> stream(data + 1, data + size);
    zagent::processor::AgentInstrumentationEventProcessor processor(&w.agent, 100, &w.reader);
    zagent::protocol::OverlayByteBufferInstrumentationProtocol reading(w.agent.getLog(), static_cast<uint32_t>(stream.size()),
                                                               stream.empty() ? nullptr : stream.data(), &w.reader);
    reading.init();
    agent::communication::AbstractByteBuffer& buffer = *reading.getBuffer();
    const uint32_t end = static_cast<uint32_t>(stream.size());
    uint32_t at = 0;
    while (at < end) {
        buffer.setLimit(end);
        buffer.setPosition(at);
        const uint64_t corruptBefore = reading.getCorruptPackageCount();
        try {
            const uint32_t consumed = reading.processBlock(&processor, 0, at);
            if (consumed < zagent::protocol::InstrumentationProtocol::MIN_PACKAGE_SIZE || consumed > end - at) {
                finding("a package consumed fewer bytes than its header or more than remained");
            }
            if (buffer.position() > at + consumed) finding("the reader went past the package's end");
            at += consumed;
        } catch (const zagent::base::InstrumentationProtocolError& error) {
            if (std::strncmp(error.what(), "Invalid package size", 20) == 0 &&
                reading.getCorruptPackageCount() != corruptBefore + 1) {
                finding("a refused package was not counted");
            }
            break;
        } catch (const util::ConnectionError&) {
            break;
        }
    }
    return 0;
}
