// The master's replay of one event block: every event type with its attachments and arguments,
// the attachment walks, the pool and method id maps, the statistics and the autosensor frames.
// Refusals are a util::ConnectionError or a byte buffer exception; the block lies in storage of
// exactly its size, so a read past it is a sanitizer report.
//
// The sub-agent of slave id 0 is registered (its events are replayed), and the configuration
// holds autosensor revision 0, so both are within the fuzzer's easy reach.
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>

#include "agent/communication/Buffer.h"
#include "agent/communication/ByteBuffer.h"
#include "support/FuzzAgent.h"
#include "support/FuzzRuntime.h"
#include "technology/webserver/config/WebserverConfigurationHost.h"
#include "technology/webserver/foundation/WebserverDebugFlags.h"
#include "util/ConnectionError.h"
#include "util/Log.h"
#include "util/Properties.h"
#include "wsmaster/LightweightChainletParser.h"
#include "wsmaster/MasterConfiguration.h"
#include "wsmaster/SubAgentRegistry.h"
#include "wsmaster/WebserverAgentConfiguration.h"
#include "wsmaster/WebserverAgentImpl.h"

namespace {

using agent::wsmaster::LightweightChainletParser;

constexpr uint64_t SLAVE = 0;
constexpr uint32_t MAX_BLOCK = 0x10000;

// The master's web-server configuration, never attached to a segment.
struct Published {
    Published() : host(nullptr, technology::ws::config::WebserverConfigurationHost::Role::MASTER), master(host, nullptr) {}
    technology::ws::config::WebserverConfigurationHost host;
    agent::wsmaster::MasterConfiguration master;
};

// A master that is never started: nothing is sent, every read and map is exercised. One per
// input, so that the chainlets of paths that never end go with it.
std::unique_ptr<agent::wsmaster::WebserverAgentImpl> newMaster() {
    static Published published;
    static fuzz::EmptyEnvironment environment;
    // Back at 0 for every input, so that later inputs still reach the frames.
    published.master.setRecoveryRevision(0);
    // Only the statistics and the autosensor flags.
    technology::ws::WebserverDebugFlags::set(~uint64_t{0}, false);
    technology::ws::WebserverDebugFlags::set(
        LightweightChainletParser::DEBUG_METHOD_ENTER_PLUS_EXIT_EVENTS | LightweightChainletParser::DEBUG_AUTOSENSOR, true);
    auto* configuration = new agent::wsmaster::WebserverAgentConfiguration(nullptr);
    configuration->setEnvironment(&environment);
    util::Properties properties(nullptr, true);
    properties.put("storage", fuzz::scratchDirectory().c_str());
    properties.put("agentname", "wsmasterfuzz");
    configuration->applyOptions(properties, false);
    auto* log = new util::Log(nullptr);
    log->setFileLevel(util::Log::FINEST);
    log->setConsoleLevel(util::Log::NONE);
    std::unique_ptr<agent::wsmaster::WebserverAgentImpl> made(
        new agent::wsmaster::WebserverAgentImpl(nullptr, &published.master, configuration, log));
    made->getSubAgentRegistry().add(7, SLAVE, false, 0);
    if (made->getSubAgentRegistry().lookup(SLAVE) != 7) std::abort();
    return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::rootPool();
    if (size == 0 || size > MAX_BLOCK) return 0;
    static LightweightChainletParser parser;
    agent::communication::ByteBuffer block(static_cast<uint32_t>(size));
    block.put(data, static_cast<uint32_t>(size));
    block.flip();
    std::unique_ptr<agent::wsmaster::WebserverAgentImpl> master = newMaster();
    try {
        parser.parse(block, master.get());
    } catch (const util::ConnectionError&) {
    } catch (const agent::communication::Buffer::BufferCorruptionException&) {
    }
    return 0;
}
