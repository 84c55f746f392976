// Every payload reader of the controller channel over arbitrary bytes: the first byte picks the
// reader, the rest is the payload. A payload that does not fit throws the byte buffer's
// corruption exception (or its memory exception) and nothing else.
#include <cstdint>

#include "agent/AgentParameters.h"
#include "agent/ControllerClient.h"
#include "agent/SpecificInjectionSettings.h"
#include "agent/communication/Buffer.h"
#include "agent/communication/ByteBuffer.h"
#include "support/FuzzAgent.h"
#include "support/FuzzRuntime.h"
#include "util/ArrayList.h"
#include "util/Bin.h"
#include "util/Bitset.h"
#include "util/Properties.h"
#include "util/Published.h"
#include "util/String.h"

using agent::AgentParameters;
using agent::ControllerClient;
using agent::communication::Buffer;
using agent::communication::ByteBuffer;

namespace {

// Made at the first call and shared by all later inputs, never deleted, so whatever a reader
// stores in the client outlives its input. It works on the shared fuzz agent and that agent's own
// configuration.
ControllerClient& client() {
    static ControllerClient* instance = [] {
        fuzz::FuzzAgent& agent = fuzz::FuzzAgent::instance();
        return new ControllerClient(&agent, &agent.configuration(), nullptr);
    }();
    return *instance;
}

// Must stay one more than the highest case in read(). A new case without a higher count is never
// picked, and a higher count without a case makes some inputs read nothing.
constexpr int READERS = 40;

// Runs one reader on the payload. Results land in p, in the client or in locals dropped here;
// exceptions pass through to the entry point, which sorts the expected ones from the rest.
void read(int reader, ControllerClient& c, ByteBuffer& b, AgentParameters& p) {
    switch (reader) {
    case 0: c.readSqlProperties(b, p); break;
    case 1: c.readMsmqProperties(b, p); break;
    case 2: c.readHeapProperties(b, p); break;
    case 3: c.readExceptionProperties(b, p); break;
    case 4: c.readLoggingProperties(b, p); break;
    case 5: c.readAspnetProperties(b, p); break;
    case 6: c.readWebserviceProperties(b, p); break;
    case 7: c.readClientSideWebrequestProperties(b, p); break;
    case 8: {
        util::Properties properties(nullptr, true);
        c.readProperties(b, properties);
        (void)properties.toString();
        break;
    }
    case 9: c.readEjbProperties(b); break;
    case 10: c.readJmsProperties(b); break;
    case 11: c.readTibcoProperties(b); break;
    case 12: c.readJavaScriptInfo(b); break;
    case 13: c.readNetworkInfo(b); break;
    case 14: c.readRenderingProperties(b); break;
    case 15: c.readEndUserTaggingInfo(b, p); break;
    case 16: c.readHeadersList(b, p); break;
    case 17: c.readCustomSensorProperties(b); break;
    case 18: c.readSessionRecordingState(b, p); break;
    case 19: c.readKivoDebuggingState(b, p); break;
    case 20: c.readMongoDbInfo(b); break;
    case 21: c.readHadoopInfo(b); break;
    case 22: {
        util::String mode;
        bool a = false;
        bool bb = false;
        agent::SpecificInjectionSettings settings;
        c.readInjectionMode(b, mode, a, bb, settings);
        break;
    }
    case 23: c.readCassandraConfig(b); break;
    case 24: c.readCollectorList(b, false); break;
    // The caller owns the returned options, so they are deleted at once.
    case 25: delete c.readAgentOptions(b); break;
    case 26: {
        int32_t console = 0;
        int32_t file = 0;
        c.readLogLevels(b, console, file);
        break;
    }
    case 27: {
        // One bit more than the highest method id, so that ids 0 to MAX_METHOD_ID each have a bit.
        util::Bitset bits(ControllerClient::MAX_METHOD_ID + 1);
        c.readMethodList(b, bits);
        break;
    }
    case 28: {
        AgentParameters::SensorTypeList list;
        c.readSensorTypeList(b, list);
        break;
    }
    // Same reader as case 28, but filling the list inside the parameters instead of a local one.
    case 29: c.readSensorTypeList(b, p.sensorTypeCaptureList); break;
    case 30: {
        int32_t mode = 0;
        int64_t interval = 0;
        c.readTransactionSamplingParameters(b, mode, interval);
        break;
    }
    case 31: c.readAmbientSamplingInterval(b); break;
    case 32: {
        util::ArrayList<int32_t> list = c.readIntList(b);
        (void)list.size();
        break;
    }
    case 33: {
        int32_t count = 0;
        int32_t* ids = c.readClearCacheIds(b, count);
        // Touches the last element the count promises, so an array shorter than its count can be
        // caught.
        if (count > 0) (void)ids[count - 1];
        delete[] ids;
        break;
    }
    case 34: c.readSessionRecordingName(b, p); break;
    case 35: c.applyChanges(b); break;
    case 36: c.readMeasureOverheadConfiguration(b); break;
    case 37: c.addPerfMonSubscription(b); break;
    // The count comes from the payload length, not its content, and the multiplication wraps at 32
    // bits to scatter it: 0 bytes left give 0, 1 gives -1640531535 and 2 give 1013904226. Negative
    // counts and counts far beyond the payload are thus both tried.
    case 38: c.addBulkSubscriptions(b, static_cast<int32_t>(b.remaining() * 2654435761u), 0); break;
    case 39: {
        // These calls share one buffer, each starting where the one before stopped. The first to
        // throw skips the rest, so the later ones run only on payloads that satisfy all the
        // earlier ones.
        c.removeSubscription(b);
        c.finishBulkSubscriptions(b);
        c.addJmxSubscription(b);
        c.removeJmxSubscription(b);
        c.updateJmxSubscription(b);
        c.addExtendedPmiSubscription(b);
        c.addExtendedJmxSubscription(b);
        break;
    }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::rootPool();
    if (size < 1 || size > (1u << 16)) return 0;
    ControllerClient& c = client();
    const util::Bin bin(data + 1, static_cast<uint32_t>(size - 1));
    ByteBuffer buffer(bin);
    // Fresh for each input, unlike the client.
    AgentParameters parameters;
    try {
        // A first byte of 65 picks reader 25. As 256 is 6 * 40 + 16, readers 0 to 15 have seven
        // byte values each and the others six.
        read(data[0] % READERS, c, buffer, parameters);
    } catch (const Buffer::BufferCorruptionException&) {
    } catch (const Buffer::OutOfMemoryException&) {
    }
    return 0;
}
