// The collector's payload reads: every getter over arbitrary bytes, in an order the input picks.
// A read past the end throws the buffer's underflow exception and nothing else.
#include <cstdint>
#include <cstring>

#include "agent/communication/Buffer.h"
#include "agent/communication/ByteBuffer.h"
#include "support/FuzzRuntime.h"
#include "util/Bin.h"
#include "util/Bitset.h"
#include "util/String.h"

using agent::communication::Buffer;
using agent::communication::ByteBuffer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::rootPool();
    if (size < 1 || size > (1u << 20)) return 0;
    const uint8_t plan = data[0];
    const util::Bin bin(data + 1, static_cast<uint32_t>(size - 1));
    ByteBuffer buffer(bin);
    try {
        for (int step = 0; step < 64 && buffer.remaining() > 0; ++step) {
            switch ((plan + step * buffer.position()) % 9) {
            case 0: buffer.get(); break;
            case 1: buffer.getShort(); break;
            case 2: buffer.getInt(); break;
            case 3: buffer.getLong(); break;
            case 4: { util::String s = buffer.getString(); (void)s.length(); break; }
            case 5: { util::Bin b; buffer.getBin(b); break; }
            case 6: { util::Bitset* b = buffer.getBitset(); delete b; break; }
            case 7: buffer.getBoolean(); break;
            case 8: buffer.getFloat(); break;
            }
        }
    } catch (const Buffer::BufferCorruptionException&) {
    } catch (const Buffer::OutOfMemoryException&) {
    }
    return 0;
}
