// ThreadInfo (69): i32 thread id; the thread name and its group name as UTF-8 of at most 2048
// characters each (null: length -1).
#pragma once

#include <cstdint>

#include "agent/communication/event/SendArguments.h"
#include "technology/shared/event/TypedEventProvider.h"

namespace technology {
namespace shared {
namespace event {

using ThreadInfoEventProvider = PayloadEventProvider<agent::communication::event::EVENT_THREAD_INFO,
                                                     agent::communication::event::ThreadInfoArguments>;
template <>
void ThreadInfoEventProvider::writePayload(agent::communication::EventBuffer& buffer, const Arguments& a);

}  // namespace event
}  // namespace shared
}  // namespace technology
