/*
 * Stores a matcher as five 4-byte integers, the 20 bytes of MIN_SIZE. Both lists must name the
 * fields in the same order, since no tags tell them apart.
 */
#include "technology/webserver/config/BrowserMatcherCodec.h"

namespace technology::ws::config {

void BrowserMatcherCodec::write(AbstractByteBuffer& buffer, const BrowserMatcher& m) {
    for (int32_t v : {m.browser, m.comparison, m.major, m.minor, m.mobileFilter}) buffer.putInt(v);
}

BrowserMatcher BrowserMatcherCodec::read(AbstractByteBuffer& buffer) {
    BrowserMatcher m;
    for (int32_t* v : {&m.browser, &m.comparison, &m.major, &m.minor, &m.mobileFilter}) *v = buffer.getInt();
    return m;
}

}  // namespace technology::ws::config
