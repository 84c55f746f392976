// Typed reads of a socket connection over arbitrary peer bytes, in an order the input picks,
// delivered in pieces of a size the input picks. A read the bytes cannot satisfy throws
// ConnectionError and nothing else; the target reconnects and reads on.
#include <cstdint>
#include <cstring>

#include "support/FuzzAgent.h"
#include "support/FuzzRuntime.h"
#include "support/FuzzSocket.h"
#include "util/Bin.h"
#include "util/Bitset.h"
#include "util/ConnectionError.h"
#include "util/String.h"

// The first two bytes steer the run and the rest is what the peer sends. Each step makes one read,
// until the peer's bytes are used up or 256 steps have passed; the step limit also ends a run
// whose reads stop taking bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::rootPool();
    if (size < 2 || size > (1u << 16)) return 0;
    util::Log* log = fuzz::FuzzAgent::instance().getLog();
    // Gives 1 to 16, never 0: a first byte of 35 gives 4.
    const size_t maxReceive = 1 + data[0] % 16;
    const uint8_t plan = data[1];
    fuzz::FuzzConnection connection(log, std::string(reinterpret_cast<const char*>(data + 2), size - 2),
                                    maxReceive);
    // Kept across steps, so a later case 7 read is handed the Bin an earlier one left, while case
    // 8 starts from null each time.
    util::Bin* reused = nullptr;
    for (int step = 0; step < 256 && connection.consumed() < size - 2; ++step) {
        try {
            // Inside the try, so a ConnectionError from connecting also just ends the step.
            if (!connection.isConnected()) connection.connect(util::SocketConnection::TRANSPORT_PLAIN, nullptr);
            // With plan 5, step 0 picks case 5; if that took 6 bytes, step 1 gives 5 + 7 + 6 = 18
            // and picks case 7.
            switch ((plan + step * 7 + connection.consumed()) % 11) {
            case 0: connection.readInt(); break;
            case 1: connection.readShort(); break;
            case 2: connection.readLong(); break;
            case 3: connection.readByte(); break;
            case 4: connection.readBoolean(); break;
            case 5: {
                util::String text;
                connection.readString(text);
                (void)text.length();
                break;
            }
            case 6: {
                char buffer[64];
                const int32_t n = connection.readString(buffer, sizeof buffer);
                // Walks the text to its terminator, so a missing one can show up as a read past
                // the array.
                if (n >= 0 && n < static_cast<int32_t>(sizeof buffer)) (void)std::strlen(buffer);
                break;
            }
            case 7: connection.readBin(&reused); break;
            case 8: {
                util::Bin* fresh = nullptr;
                connection.readBin(&fresh);
                delete fresh;
                break;
            }
            case 9: delete connection.readBitset(); break;
            case 10: {
                char buffer[13];
                connection.receiveExact(buffer, sizeof buffer, (step & 1) != 0);
                break;
            }
            }
        } catch (const util::ConnectionError&) {
        }
    }
    delete reused;
    return 0;
}
