// A loopback HTTP front of the tests' own that plays a server module: every request it accepts
// goes through a technology::ws::Request of its own over the given sub-agent core, is forwarded
// to an origin on 127.0.0.1 (HTTP/1.1, so that the origin may answer chunked), and the origin's
// answer goes back through the request's response side, its body cut into fragments of a
// fragment type of its own; the client gets the origin's framing. A special request (the
// JavaScript agent's file, beacons, ...) is answered by the sub-agent itself, as a module's
// handler hook lets it, and never reaches the origin.
//
// Without a tag the request's own end-user-monitoring sensor decides, as the configuration in the
// segment says, and builds the chain behind the module's layers. With a tag the front end plays
// that decision for every response: the request's compression handler takes the client's gzip or
// deflate Accept-Encoding away, the request appends its stages, and the automatic injector with
// the tag goes last. A
// request header "X-Front-Setup" (not forwarded) changes that for one request, its words:
//   untouched      no filter chain, the Accept-Encoding stays
//   keep-encoding  the Accept-Encoding stays (the origin may compress)
//   no-recompress  a body the origin compressed leaves decompressed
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
    std::string tag;           // the text to inject; none when empty
};

// True when released before the time ran out.
bool serveFrontEnd(technology::ws::SubAgentCore& core, const FrontEndSettings& settings);

}  // namespace testsupport
