// A loopback HTTP front of the tests' own that plays a server module: every request it accepts
// goes through a technology::ws::Request of its own over the given sub-agent core, is forwarded
// to an origin on 127.0.0.1, and the origin's answer goes back through the request's response
// side, its body cut into fragments of a fragment type of its own.
#pragma once
#include <cstdint>
#include <string>

namespace technology::ws {
class SubAgentCore;
}

namespace testsupport {

struct FrontEndSettings {
    std::string portFile;     // the listening port, written once it listens
    std::string releaseFile;  // serving ends once it exists
    int seconds = 60;         // or after this long
    uint16_t originPort = 0;
    int64_t fragmentSize = 7;  // the body goes through the chain in pieces of this many bytes
};

// True when released before the time ran out.
bool serveFrontEnd(technology::ws::SubAgentCore& core, const FrontEndSettings& settings);

}  // namespace testsupport
