// CompilationTime (83): i32 value; three i64; a text as bytes.
#pragma once

#include <cstdint>

#include "agent/communication/event/SendArguments.h"
#include "technology/shared/event/TypedEventProvider.h"
#include "util/StringParam.h"

namespace technology {
namespace shared {
namespace event {

using CompilationTimeEventProvider = PayloadEventProvider<agent::communication::event::EVENT_COMPILATION_TIME,
                                                          agent::communication::event::CompilationTimeArguments>;
template <>
void CompilationTimeEventProvider::writePayload(agent::communication::EventBuffer& buffer, const Arguments& a);

}  // namespace event
}  // namespace shared
}  // namespace technology
