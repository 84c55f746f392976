// MethodException (3): the MethodExit payload under its own type.
#pragma once

#include <cstdint>

#include "agent/communication/event/SendArguments.h"
#include "technology/shared/event/MethodExitEventProvider.h"
#include "technology/shared/event/TypedEventProvider.h"

namespace technology {
namespace shared {
namespace event {

using MethodExceptionEventProvider =
    RetypedEventProvider<MethodExitEventProvider, agent::communication::event::EVENT_METHOD_EXCEPTION,
                         agent::communication::event::MethodExceptionArguments>;

}  // namespace event
}  // namespace shared
}  // namespace technology
