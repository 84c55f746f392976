// InsertAsyncLink (37): the InsertLink payload under its own type.
#pragma once

#include <cstdint>

#include "agent/communication/event/SendArguments.h"
#include "technology/shared/event/InsertLinkEventProvider.h"
#include "technology/shared/event/TypedEventProvider.h"

namespace technology {
namespace shared {
namespace event {

using InsertAsyncLinkEventProvider =
    RetypedEventProvider<InsertLinkEventProvider, agent::communication::event::EVENT_INSERT_ASYNC_LINK,
                         agent::communication::event::InsertAsyncLinkArguments>;

}  // namespace event
}  // namespace shared
}  // namespace technology
