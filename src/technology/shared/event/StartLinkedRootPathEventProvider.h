// StartLinkedRootPath (42): the StartPath payload under its own type.
#pragma once

#include <cstdint>

#include "agent/communication/event/SendArguments.h"
#include "technology/shared/event/StartPathEventProvider.h"
#include "technology/shared/event/TypedEventProvider.h"

namespace technology {
namespace shared {
namespace event {

using StartLinkedRootPathEventProvider =
    RetypedEventProvider<StartPathEventProvider, agent::communication::event::EVENT_START_LINKED_ROOT_PATH,
                         agent::communication::event::StartLinkedRootPathArguments>;

}  // namespace event
}  // namespace shared
}  // namespace technology
