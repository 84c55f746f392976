/*
 * Writes a web-service call's fields to a buffer and resets them for reuse. They go out without
 * names, so their order is part of the format.
 */
#include "technology/webserver/php/web/WebServiceAttachment.h"

#include "agent/communication/WriteBuffer.h"

namespace technology::php {

void WebServiceAttachment::write(agent::communication::WriteBuffer& buffer) {
    putText(buffer, false, location);
    putText(buffer, false, function);
    putText(buffer, false, tag);
    buffer.putInt(requestSize);
    buffer.putInt(responseSize);
    buffer.put(static_cast<uint8_t>(flag ? 1 : 0));
}

void WebServiceAttachment::reset() {
    location = util::String();
    function = util::String();
    tag = util::String();
    requestSize = -1;
    // Marks the size as unknown, while 0 is a real size.
    responseSize = -1;
    flag = false;
}

}  // namespace technology::php
