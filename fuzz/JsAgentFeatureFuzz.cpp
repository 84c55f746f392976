// The JavaScript agent payload reader over arbitrary bytes, plain and verified. A payload read
// whole (texts without zero bytes) is written back and must read back to the same forms with a
// digest that verifies.
#include <cstdint>
#include <cstring>

#include "agent/JsAgentFeature.h"
#include "agent/communication/Buffer.h"
#include "agent/communication/ByteBuffer.h"
#include "support/FuzzAgent.h"
#include "support/FuzzRuntime.h"
#include "util/Bin.h"
#include "util/String.h"

using agent::JsAgentFeature;
using agent::communication::Buffer;
using agent::communication::ByteBuffer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::rootPool();
    if (size < 1 || size > (1u << 18)) return 0;
    util::Log* log = fuzz::FuzzAgent::instance().getLog();
    const util::Bin bin(data + 1, static_cast<uint32_t>(size - 1));
    ByteBuffer buffer(bin);
    JsAgentFeature feature(util::String("key"));
    if ((data[0] & 1) != 0) {
        (void)feature.readVerified(buffer, util::String(JsAgentFeature::DEFAULT_DIGEST_KEY), log);
        return 0;
    }
    try {
        feature.read(buffer);
    } catch (const Buffer::BufferCorruptionException&) {
        return 0;
    } catch (const Buffer::OutOfMemoryException&) {
        return 0;
    }
    (void)feature.verifyDigest();
    feature.print(log);
    // The writer sends the texts up to their first zero byte while its digest covers them whole,
    // so a text holding one does not come back; only the others are checked for the round trip.
    for (const util::String& text : {feature.getKey(), feature.getMinified(), feature.getDebug()}) {
        if (std::strlen(text.c_str()) != static_cast<size_t>(text.length())) return 0;
    }
    ByteBuffer out(static_cast<uint32_t>(size * 3 + 128));
    feature.write(out, util::String("other key"));
    out.flip();
    JsAgentFeature again;
    if (!again.readVerified(out, util::String("other key"), log)) __builtin_trap();
    if (!again.getKey().equals(feature.getKey()) || !again.getGzipped().equals(feature.getGzipped())) __builtin_trap();
    return 0;
}
