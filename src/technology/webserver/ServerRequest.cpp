/*
 * Takes the first usable entry of an ordered header list, so the order of names decides, and
 * leaves no text from a failed lookup in value.
 */
#include "technology/webserver/ServerRequest.h"

namespace technology::ws {

bool listedHeader(ServerRequest& server, const util::ArrayList<util::String>& names, util::String& value) {
    for (uint64_t i = 0; i < names.size(); ++i) {
        if (server.getRequestHeader(names.get(i).c_str(), value) && !value.isEmpty()) {
            const int32_t comma = value.indexOf(',');
            if (comma >= 0) value = value.substring(0, comma);
            return true;
        }
    }
    value.clear();
    return false;
}

}  // namespace technology::ws
