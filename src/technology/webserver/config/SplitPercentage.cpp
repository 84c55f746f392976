/*
 * Turns a share into the smallest whole-number cycle of passes and blocks, by dividing both parts
 * by their greatest common divisor.
 */
#include "technology/webserver/config/SplitPercentage.h"

namespace technology::ws::config {

void splitPercentage(int32_t share, int32_t& pass, int32_t& block) {
    if (share >= 100000) {
        pass = 1;
        block = 0;
        return;
    }
    if (share <= 0) {
        pass = 0;
        block = 1;
        return;
    }
    int32_t a = share;
    int32_t b = 100000 - share;
    // Euclid's algorithm leaves the divisor in a. For 75000 the pair (75000, 25000) becomes
    // (25000, 0), giving pass 3 and block 1.
    while (b != 0) {
        const int32_t r = a % b;
        a = b;
        b = r;
    }
    pass = share / a;
    block = (100000 - share) / a;
}

void setSplitPercentage(int32_t share, IntAttribute& pass, IntAttribute& block) {
    int32_t passCount = 0;
    int32_t blockCount = 0;
    splitPercentage(share, passCount, blockCount);
    pass.set(passCount);
    block.set(blockCount);
}

}  // namespace technology::ws::config
