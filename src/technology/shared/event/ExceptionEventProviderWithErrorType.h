// ExceptionWithErrorType (28): the Exception payload, then i32 error type.
#pragma once

#include <cstdint>

#include "agent/communication/event/SendArguments.h"
#include "technology/shared/event/ExceptionEventProvider.h"
#include "technology/shared/event/TypedEventProvider.h"

namespace technology {
namespace shared {
namespace event {

using ExceptionEventProviderWithErrorType =
    PayloadEventProvider<agent::communication::event::EVENT_EXCEPTION_WITH_ERROR_TYPE,
                         agent::communication::event::ExceptionWithErrorTypeArguments>;
template <>
void ExceptionEventProviderWithErrorType::writePayload(agent::communication::EventBuffer& buffer, const Arguments& a);

}  // namespace event
}  // namespace shared
}  // namespace technology
