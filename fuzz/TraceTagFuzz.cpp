// Trace tags in both forms over arbitrary bytes: the binary form (as received from another
// agent), the text form (as carried in a header), and the two static converters with output
// buffers of every small size. An accepted tag is written back in both forms.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "agent/TraceTag.h"
#include "agent/communication/ByteBuffer.h"
#include "support/FuzzAgent.h"
#include "support/FuzzRuntime.h"
#include "util/String.h"

using agent::TraceTag;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::rootPool();
    if (size < 2 || size > 4096) return 0;
    fuzz::FuzzAgent& agent = fuzz::FuzzAgent::instance();
    const uint8_t plan = data[0];
    const uint64_t outputSize = data[1] % 80;
    // The binary readers may read a whole form once its header bytes announce one.
    std::vector<uint8_t> binary(data + 2, data + size);
    if (binary.size() < TraceTag::BINARY_SIZE) binary.resize(TraceTag::BINARY_SIZE, 0);
    const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);

    TraceTag tag(&agent, (plan & 2) != 0 ? -1 : 7);
    const bool accepted = (plan & 1) != 0 ? tag.fromBinary(binary.data(), (plan & 4) != 0) : tag.fromText(text.c_str());
    if (accepted) {
        (void)tag.toText();
        delete tag.toBinary();
    }

    std::vector<char> output(outputSize + 1, '\x5a');
    const int32_t formatted = TraceTag::formatTagString(binary.data(), output.data(), outputSize);
    if (formatted >= 0 && static_cast<uint64_t>(formatted) >= outputSize) __builtin_trap();
    if (formatted >= 0 && std::strlen(output.data()) != static_cast<size_t>(formatted)) __builtin_trap();
    // The guard byte past the given size stays untouched.
    if (output[outputSize] != '\x5a') __builtin_trap();

    std::vector<uint8_t> parsed(outputSize + 1, 0x5a);
    const int32_t length = TraceTag::parseTagString(text.c_str(), parsed.data(), outputSize);
    if (length != -1 && (length != TraceTag::BINARY_SIZE || outputSize < TraceTag::BINARY_SIZE)) __builtin_trap();
    if (parsed[outputSize] != 0x5a) __builtin_trap();
    return 0;
}
