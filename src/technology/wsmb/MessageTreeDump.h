// The readable dump of the message trees a callback receives:
//   |<dump name> called: for <node type> <label>          (or: from <source type> <label>
//   |message                                                <terminal> to <target ...>)
//     <name>|... one line per element: "|<indented name>:<element type>:<value type>:<value>"
// The trees are message, localEnvironment, environment and exceptionList, each from its root
// with indentation 2, children 2 deeper. Values of elements whose names look secret (and of the
// Authorization, Proxy-Authorization, Cookie and Set-Cookie headers) are "***"; secrets inside
// other texts are masked as captured values are.
//
// Broker calls that fail are logged on the agent's log and end the element, its children or the
// dump as each step says; nothing is thrown out of dumpCallbackData. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/host/Broker.h"
#include "util/String.h"

namespace agent {
class Agent;
}

namespace technology::wsmb {

// Appends the dump to output. node is the callback's node (the source node when target and
// connection are given); any tree may be null (left out).
void dumpCallbackData(agent::Agent& agent, const char* dumpName, platform::host::broker::Node* node,
                      platform::host::broker::Node* target, platform::host::broker::Message* message,
                      platform::host::broker::Message* localEnvironment, platform::host::broker::Message* exceptionList,
                      platform::host::broker::Message* environment, platform::host::broker::Connection* connection,
                      util::String& output);

// The value of element (of valueType) as dump text into buffer (256 bytes). Failing reads throw
// MBException naming the call; a failing state read is logged (warning) on agent's log.
constexpr size_t VALUE_TEXT_SIZE = 256;
void formatElementValue(agent::Agent& agent, int32_t valueType, platform::host::broker::Element* element,
                        char (&buffer)[VALUE_TEXT_SIZE]);

// The names of element types (by the type shifted right 24 bits) and value types; "UNKNOWN"
// outside the known ones.
const char* elementTypeName(int32_t elementType);
const char* valueTypeName(int32_t valueType);

}  // namespace technology::wsmb
