// ExceptionWithErrorType (28): the Exception payload, then i32 error type.
#pragma once

#include <cstdint>

#include "agent/communication/event/EventProvider.h"
#include "agent/communication/event/SendArguments.h"
#include "technology/shared/event/ExceptionEventProvider.h"

namespace agent {
class BaseAgent;
namespace communication {
class EventBuffer;
}
}  // namespace agent

namespace technology {
namespace shared {
namespace event {

class ExceptionEventProviderWithErrorType : public ExceptionEventProvider {
public:
    static constexpr int32_t EVENT_TYPE = agent::communication::event::EVENT_EXCEPTION_WITH_ERROR_TYPE;

    using Arguments = agent::communication::event::ExceptionWithErrorTypeArguments;

    ExceptionEventProviderWithErrorType() : ExceptionEventProvider(EVENT_TYPE) {}

    bool write(agent::communication::EventBuffer& buffer,
               const agent::communication::event::EventArguments& arguments) override;
};

}  // namespace event
}  // namespace shared
}  // namespace technology
