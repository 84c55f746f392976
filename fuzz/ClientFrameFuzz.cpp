// The data client thread's frame reader and block walk over arbitrary connection bytes: frames
// plain, zlib or raw deflate, their blocks handed to the package reader over the tests' doubles
// of the agent. The first byte picks the connection's registered ASID (for blocks of ASID 0) and
// the log level; the rest is what the connection delivers, after which it reports the peer gone.
// Each input must end the reader (no endless walk) with every byte it took counted, and never
// more taken than was delivered.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include <sanitizer/lsan_interface.h>

#include "support/FuzzRuntime.h"
#include "support/zagent/ListenerDoubles.h"
#include "technology/zagent/listener/ClientSocketListenerThread.h"
#include "technology/zagent/protocol/osr/communication/Wire.h"

namespace {

namespace tz = testsupport::zagent;

struct World {
    World() : pool(fuzz::rootPool(), "ClientFrameFuzz") {
        // The throttler keeps its entries in pool memory, which the leak checker does not scan:
        // every id the block walk throttles is made here, with the checker off.
        __lsan::ScopedDisabler lasting;
        for (const char* id :
             {"USS00004", "USS00005", "USS00006", "USS00007", "USS00008", "USS00011", "USS00013", "USS00014"}) {
            agent.port.getThrottler().shouldLog(util::String(id));
        }
        // No protocol dump files while fuzzing.
        agent.dumps.store(zagent::listener::DataClientSocketListenerThread::MAX_PROTOCOL_DUMPS);
    }
    util::AprPool pool;
    testsupport::LogCapture configLog;
    zagent::base::ZConfiguration configuration{configLog.get(), "qvzagent", "/opt/zagent"};
    tz::ListenerTestAgent agent{configuration};
};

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
    if (size < 1 || size > 300000) return 0;
    World& w = world();
    const uint8_t mode = data[0];
    w.agent.port.log.log().setFileLevel((mode & 0x80) != 0 ? util::Log::FINEST : util::Log::SEVERE);
    const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
    auto connection = std::make_unique<tz::MemoryConnection>(w.agent.getLog(), input);
    tz::MemoryConnection* delivered = connection.get();
    const uint64_t countedBefore = w.agent.receivedBytes.load();
    {
        auto* thread =
            new zagent::listener::DataClientSocketListenerThread(w.agent, std::move(connection), util::String("10.9.8.7"), 7);
        const uint16_t asid = mode & 0x7F;
        if (asid != 0) {
            w.agent.registerClient(thread, thread->getHostNamePid());
            w.agent.registerClientAsid(thread, asid);
        }
        thread->beginReadingInPlace();
        try {
            thread->runOnce();
        } catch (const std::exception&) {
        }
        if (delivered->consumed() > input.size()) finding("read more than the connection delivered");
        if (w.agent.receivedBytes.load() - countedBefore != delivered->consumed()) {
            finding("bytes taken from the connection were not all counted");
        }
        if (asid != 0) {
            w.agent.getClientManager().unRegisterClient(thread);
            w.agent.getClientManager().deleteDisconnectedThreads();
        } else {
            delete thread;
        }
    }
    return 0;
}
