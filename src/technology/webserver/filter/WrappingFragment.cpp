/*
 * Empties a wrapped fragment through its own read.
 */
#include "technology/webserver/filter/WrappingFragment.h"

namespace technology::ws::filter {

void WrappingFragment::drain() {
    uint8_t buffer[DRAIN_BLOCK];
    // read takes length by reference, so the capacity is set anew before each call.
    int64_t length = DRAIN_BLOCK;
    while (read(buffer, length)) length = DRAIN_BLOCK;
}

}  // namespace technology::ws::filter
