#include "technology/webserver/foundation/LayoutVersion.h"

namespace technology::ws {

util::String LayoutVersion::toString() const {
    util::String text;
    text.format("%d.%d.%d.%d", major, minor, revision, build);
    return text;
}

}  // namespace technology::ws
