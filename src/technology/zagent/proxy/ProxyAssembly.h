// The relay put together from the rooms' parts: its listeners (the data pipe of datapipename, and
// the data-space and memory-object listeners its configuration asks for) over the off-platform
// protocol and processor, which hand each block of the data collector to forwardBlock; the proxy
// event processor that frames the blocks onto the data channel; the config-pipe processor that
// writes the remote agent's outbound events into the data collector's config pipe (none in
// playback mode or without a config pipe); and the control channel's reader.
//
// Threads: assembleRelay runs on the service thread before the relay starts; the parts' threads
// are those of the parts.
#pragma once

namespace zagent::proxy {

class ProxyZosAgent;

// Gives relay its parts; call once, before start.
void assembleRelay(ProxyZosAgent& relay);

}  // namespace zagent::proxy
